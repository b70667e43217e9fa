// Frame channels between two processes: a process's channel table holds one
// end of a channel, so each test forks the other end. Every wait is bounded
// and every child is reaped (killed by pid when it overstays).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx_api.h"
#include "qx_internal.h"
#include "qxapi_channel.h"
#include "socket_2.h"

namespace {

typedef std::chrono::steady_clock Clock;

int PortOf(int i_iChannel)
{
    return QX_CHANNEL_PORT_BASE + i_iChannel;
}

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// ---- frames with contents derived from their counter ----------------------

struct Frame {
    QX_FRAME_HEADER stHeader;
    std::vector<unsigned char> clPixels;
};

Frame MakeFrame(uint32_t i_uiCounter, uint16_t i_uiCols, uint16_t i_uiRows, uint16_t i_uiBpp)
{
    Frame stFrame;
    QX_FRAME_HEADER& h = stFrame.stHeader;
    std::memset(&h, 0, sizeof(h));
    h.version = static_cast<uint16_t>(3 + i_uiCounter % 5);
    h.bytesperpixel = i_uiBpp;
    h.nrows = i_uiRows;
    h.ncols = i_uiCols;
    h.framecounter = i_uiCounter;
    h.lasterrorframe = i_uiCounter ^ 0xA5A5A5A5u;
    h.shutter = 1000 + i_uiCounter;
    h.mode = 0x12345678u;
    h.reportedframerate = 30;
    h.measuredframerate = 29;
    h.temperature = -12 - static_cast<int32_t>(i_uiCounter);
    h.timestamp[0] = 0xDEADBEEFu;
    h.timestamp[1] = 999;
    h.timestamp[2] = 65535;
    h.precision_b = 1023;
    h.format = 0x20D;
    size_t uiBytes = static_cast<size_t>(i_uiCols) * i_uiRows * i_uiBpp;
    stFrame.clPixels.resize(uiBytes);
    for (size_t i = 0; i < uiBytes; ++i)
        stFrame.clPixels[i] = static_cast<unsigned char>(i_uiCounter * 31u + i * 7u + (i >> 9));
    return stFrame;
}

// The sequence of small frames of varying shape used for the in-order run.
Frame MakeRunFrame(uint32_t i_uiCounter)
{
    return MakeFrame(i_uiCounter, static_cast<uint16_t>(1 + i_uiCounter % 50), static_cast<uint16_t>(1 + i_uiCounter % 7),
                     static_cast<uint16_t>(1 + i_uiCounter % 4));
}

QX_Result SendFrame(int i_iChannel, Frame& io_stFrame)
{
    // A frame without data still needs a valid pointer.
    static unsigned char ucNone = 0;
    void* pPixels = io_stFrame.clPixels.empty() ? &ucNone : io_stFrame.clPixels.data();
    return QX_SendFrameToChannel(i_iChannel, &io_stFrame.stHeader, pPixels);
}

// A sender ahead of its receiver has frames refused while the queue is full;
// it offers them again, as an application would.
QX_Result SendFrameWhenTaken(int i_iChannel, Frame& io_stFrame)
{
    Clock::time_point tStart = Clock::now();
    QX_Result iResult;
    while ((iResult = SendFrame(i_iChannel, io_stFrame)) == QX_DEVICE_BUSY && MsSince(tStart) < 10000)
        usleep(200);
    return iResult;
}

// Receives a frame and compares it byte for byte; empty text when it matches.
std::string ReceiveAndCompare(int i_iChannel, const Frame& i_stExpected, std::vector<unsigned char>& io_clBuffer)
{
    QX_FRAME_HEADER stHeader;
    size_t uiLength = io_clBuffer.size();
    QX_Result iResult = QX_GetFrameFromChannel(i_iChannel, &stHeader, io_clBuffer.data(), &uiLength);
    if (iResult != QX_Success)
        return "result " + std::to_string(iResult);
    if (std::memcmp(&stHeader, &i_stExpected.stHeader, sizeof(stHeader)) != 0)
        return "header differs (frame counter " + std::to_string(stHeader.framecounter) + ", expected " +
               std::to_string(i_stExpected.stHeader.framecounter) + ")";
    if (uiLength != i_stExpected.clPixels.size())
        return "length " + std::to_string(uiLength);
    if (uiLength > 0 && std::memcmp(io_clBuffer.data(), i_stExpected.clPixels.data(), uiLength) != 0)
        return "pixels differ in frame " + std::to_string(stHeader.framecounter);
    return "";
}

// The sending end connects once the receiving end listens; keep trying.
bool OpenSenderWithRetry(int i_iChannel, int i_iFlags = QX_CHANNEL_SEND)
{
    Clock::time_point tStart = Clock::now();
    while (MsSince(tStart) < 15000) {
        if (QX_OpenFrameChannel(i_iChannel, i_iFlags) == QX_Success)
            return true;
        usleep(20000);
    }
    return false;
}

// ---- raw sockets standing in for a foreign peer ---------------------------

int RawConnect(const char* i_szAddr, int i_iPort, int* o_piErrno = nullptr)
{
    int hSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(i_iPort));
    inet_pton(AF_INET, i_szAddr, &stAddr.sin_addr);
    timeval stTimeout = {3, 0};
    setsockopt(hSock, SOL_SOCKET, SO_SNDTIMEO, &stTimeout, sizeof(stTimeout));
    if (connect(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        if (o_piErrno)
            *o_piErrno = errno;
        close(hSock);
        return -1;
    }
    return hSock;
}

int RawConnectWithRetry(const char* i_szAddr, int i_iPort)
{
    Clock::time_point tStart = Clock::now();
    while (MsSince(tStart) < 15000) {
        int hSock = RawConnect(i_szAddr, i_iPort);
        if (hSock != -1)
            return hSock;
        usleep(20000);
    }
    return -1;
}

bool WriteAll(int i_hSock, const void* i_pData, size_t i_uiLength)
{
    const char* p = static_cast<const char*>(i_pData);
    while (i_uiLength > 0) {
        ssize_t iSent = send(i_hSock, p, i_uiLength, MSG_NOSIGNAL);
        if (iSent <= 0)
            return false;
        p += iSent;
        i_uiLength -= static_cast<size_t>(iSent);
    }
    return true;
}

// True once something listens on i_iPort (binding the port then fails).
bool WaitUntilListening(int i_iPort, int i_iTimeoutMs)
{
    Clock::time_point tStart = Clock::now();
    while (MsSince(tStart) < i_iTimeoutMs) {
        int hSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in stAddr;
        std::memset(&stAddr, 0, sizeof(stAddr));
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons(static_cast<uint16_t>(i_iPort));
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bTaken = bind(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 && errno == EADDRINUSE;
        close(hSock);
        if (bTaken)
            return true;
        usleep(10000);
    }
    return false;
}

// ---- log capture ------------------------------------------------------------

std::mutex gLogMutex;
std::vector<std::string> gLogLines;

void CaptureLog(char*, char* szMessage)
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    gLogLines.push_back(szMessage);
}

bool Logged(const std::string& i_sLine)
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    for (const std::string& s : gLogLines)
        if (s == i_sLine)
            return true;
    return false;
}

// ---- fixture: forked peers, always reaped -----------------------------------

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        // Messages reach the callback only while some sink is chosen.
        ASSERT_EQ(QX_SetLogging(QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO | QX_LOG_TRACE | QX_LOG_TO_FILE, "/dev/null",
                                CaptureLog),
                  QX_Success);
        std::lock_guard<std::mutex> clLock(gLogMutex);
        gLogLines.clear();
    }

    void TearDown() override
    {
        for (pid_t iPid : m_clChildren) {
            kill(iPid, SIGKILL);
            waitpid(iPid, nullptr, 0);
        }
        for (int i = 0; i < QX_MAX_CHANNELS; ++i)
            QX_CloseFrameChannel(i);
    }

    // Runs i_fnBody in a child process; its result is the child's exit code.
    pid_t Spawn(const std::function<int()>& i_fnBody)
    {
        pid_t iPid = fork();
        if (iPid == 0) {
            alarm(60); // a child never outlives a stuck test
            QX_SetLogging(0, nullptr, nullptr);
            _exit(i_fnBody());
        }
        m_clChildren.push_back(iPid);
        return iPid;
    }

    // The child's exit code; -1 when it had to be killed or died by a signal.
    int Reap(pid_t i_iPid, int i_iTimeoutMs = 20000)
    {
        Clock::time_point tStart = Clock::now();
        int iStatus = 0;
        pid_t iDone = 0;
        while ((iDone = waitpid(i_iPid, &iStatus, WNOHANG)) == 0 && MsSince(tStart) < i_iTimeoutMs)
            usleep(10000);
        if (iDone == 0) {
            kill(i_iPid, SIGKILL);
            waitpid(i_iPid, &iStatus, 0);
        }
        for (size_t i = 0; i < m_clChildren.size(); ++i)
            if (m_clChildren[i] == i_iPid)
                m_clChildren.erase(m_clChildren.begin() + static_cast<long>(i));
        if (iDone == 0 || !WIFEXITED(iStatus))
            return -1;
        return WEXITSTATUS(iStatus);
    }

    std::vector<pid_t> m_clChildren;
};

// ---- frames arrive whole and in order ---------------------------------------

const int kRunFrames = 300;

TEST_F(ChannelTest, FramesArriveWholeInOrderAndATooSmallBufferSkipsOnlyItsFrame)
{
    const int iChannel = 1;
    pid_t iSender = Spawn([] {
        if (!OpenSenderWithRetry(iChannel))
            return 10;
        Frame stKnown = MakeFrame(1, 7, 5, 3);
        Frame stEmpty = MakeFrame(2, 0, 480, 8);
        Frame stRefused = MakeFrame(3, 10, 10, 2);
        Frame stLarge = MakeFrame(4, 640, 480, 8);
        if (SendFrameWhenTaken(iChannel, stKnown) != QX_Success || SendFrameWhenTaken(iChannel, stEmpty) != QX_Success ||
            SendFrameWhenTaken(iChannel, stRefused) != QX_Success || SendFrameWhenTaken(iChannel, stLarge) != QX_Success)
            return 11;
        for (int i = 0; i < kRunFrames; ++i) {
            Frame stFrame = MakeRunFrame(static_cast<uint32_t>(5 + i));
            if (SendFrameWhenTaken(iChannel, stFrame) != QX_Success)
                return 12;
        }
        // Closing lets what is still queued reach the receiver first.
        return QX_CloseFrameChannel(iChannel) == QX_Success ? 0 : 13;
    });

    ASSERT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_Success);
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[1]: Flags 0x02\n"));
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[1]: Recv connection OK\n"));
    // One end per process: a second open of either kind is busy.
    EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_DEVICE_BUSY);
    EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_SEND), QX_DEVICE_BUSY);
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[1]: Channel busy\n"));
    // A receiving end does not send.
    Frame stAny = MakeFrame(9, 1, 1, 1);
    EXPECT_EQ(SendFrame(iChannel, stAny), QX_NOT_SUPPORTED);
    EXPECT_TRUE(Logged("[____] QX_API QX_SendFrameToChannel[1]: Not open to send\n"));

    std::vector<unsigned char> clBuffer(640 * 480 * 8 + 16);
    EXPECT_EQ(ReceiveAndCompare(iChannel, MakeFrame(1, 7, 5, 3), clBuffer), "");
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[1]: Got frame\n"));
    EXPECT_EQ(ReceiveAndCompare(iChannel, MakeFrame(2, 0, 480, 8), clBuffer), "");

    // One byte too small: refused with the header filled in, data skipped.
    QX_FRAME_HEADER stHeader;
    std::memset(&stHeader, 0, sizeof(stHeader));
    size_t uiLength = 199;
    EXPECT_EQ(QX_GetFrameFromChannel(iChannel, &stHeader, clBuffer.data(), &uiLength), QX_BAD_PARAMETERS);
    Frame stRefused = MakeFrame(3, 10, 10, 2);
    EXPECT_EQ(std::memcmp(&stHeader, &stRefused.stHeader, sizeof(stHeader)), 0);
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[1]: Too small buffer (199, need 200)\n"));

    EXPECT_EQ(ReceiveAndCompare(iChannel, MakeFrame(4, 640, 480, 8), clBuffer), "");
    for (int i = 0; i < kRunFrames; ++i) {
        std::string sProblem = ReceiveAndCompare(iChannel, MakeRunFrame(static_cast<uint32_t>(5 + i)), clBuffer);
        ASSERT_EQ(sProblem, "") << "run frame " << i;
    }
    EXPECT_EQ(Reap(iSender), 0);

    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
    EXPECT_TRUE(Logged("[____] QX_API QX_CloseFrameChannel[1]: Not open\n"));
}

// ---- channel numbers, flags and states --------------------------------------

TEST_F(ChannelTest, BadChannelsNullArgumentsAndClosedChannels)
{
    QX_FRAME_HEADER stHeader;
    std::memset(&stHeader, 0, sizeof(stHeader));
    unsigned char ucPixels[4] = {0};
    size_t uiLength = sizeof(ucPixels);
    for (int iChannel : {20, -1, 1000, INT_MIN}) {
        SCOPED_TRACE(iChannel);
        EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_BAD_HANDLE);
        EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_BAD_HANDLE);
        EXPECT_EQ(QX_SendFrameToChannel(iChannel, &stHeader, ucPixels), QX_BAD_HANDLE);
        EXPECT_EQ(QX_GetFrameFromChannel(iChannel, &stHeader, ucPixels, &uiLength), QX_BAD_HANDLE);
    }
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[20]: Bad channel\n"));
    EXPECT_TRUE(Logged("[____] QX_API QX_CloseFrameChannel[-1]: Bad channel\n"));
    EXPECT_TRUE(Logged("[____] QX_API QX_SendFrameToChannel[20]: Bad channel\n"));
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[-1]: Bad channel\n"));

    // Null arguments are refused before the state is looked at.
    EXPECT_EQ(QX_SendFrameToChannel(0, nullptr, ucPixels), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_SendFrameToChannel(0, &stHeader, nullptr), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrameFromChannel(0, nullptr, ucPixels, &uiLength), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrameFromChannel(0, &stHeader, nullptr, &uiLength), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrameFromChannel(0, &stHeader, ucPixels, nullptr), QX_BAD_PARAMETERS);
    EXPECT_TRUE(Logged("[____] QX_API QX_SendFrameToChannel[0]: Bad parameters\n"));
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[0]: Bad parameters\n"));

    EXPECT_EQ(QX_SendFrameToChannel(0, &stHeader, ucPixels), QX_NOT_SUPPORTED);
    EXPECT_EQ(QX_GetFrameFromChannel(0, &stHeader, ucPixels, &uiLength), QX_NOT_SUPPORTED);
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[0]: Not open to recv\n"));

    // No role flag: a time-out, and the entry stays closed.
    Clock::time_point tStart = Clock::now();
    EXPECT_EQ(QX_OpenFrameChannel(2, 0), QX_TIMEOUT);
    EXPECT_LT(MsSince(tStart), 2000);
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[2]: Timeout or other socket error\n"));
    EXPECT_EQ(gChannels[2].iState, 0);
    EXPECT_EQ(QX_CloseFrameChannel(2), QX_Success);
    EXPECT_EQ(QX_CloseFrameChannel(2), QX_Success);
}

TEST_F(ChannelTest, LastChannelOpensAndBothFlagsOpenTheSendingEnd)
{
    const int iChannel = 19;
    pid_t iReceiver = Spawn([] {
        if (QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV) != QX_Success)
            return 10;
        std::vector<unsigned char> clBuffer(1024);
        if (!ReceiveAndCompare(iChannel, MakeFrame(77, 9, 9, 3), clBuffer).empty())
            return 11;
        return QX_CloseFrameChannel(iChannel) == QX_Success ? 0 : 12;
    });
    ASSERT_TRUE(OpenSenderWithRetry(iChannel, QX_CHANNEL_SEND | QX_CHANNEL_RECV));
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[19]: Send connection OK\n"));
    EXPECT_EQ(gChannels[iChannel].iState, 4);
    QX_FRAME_HEADER stHeader;
    unsigned char ucPixels[8];
    size_t uiLength = sizeof(ucPixels);
    EXPECT_EQ(QX_GetFrameFromChannel(iChannel, &stHeader, ucPixels, &uiLength), QX_NOT_SUPPORTED);
    EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_SEND), QX_DEVICE_BUSY);
    Frame stFrame = MakeFrame(77, 9, 9, 3);
    EXPECT_EQ(SendFrame(iChannel, stFrame), QX_Success);
    EXPECT_TRUE(Logged("[____] QX_API QX_SendFrameToChannel[19]: Send frame OK\n"));
    EXPECT_EQ(Reap(iReceiver), 0);
    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
    EXPECT_EQ(gChannels[iChannel].iState, 0);
}

TEST_F(ChannelTest, ReceivingEndWithoutSenderTimesOutAndCanBeReopened)
{
    const int iChannel = 5;
    Clock::time_point tStart = Clock::now();
    EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_TIMEOUT);
    long lElapsed = MsSince(tStart);
    EXPECT_GE(lElapsed, 9500);
    EXPECT_LE(lElapsed, 15000);
    EXPECT_EQ(gChannels[iChannel].iState, 0);
    EXPECT_TRUE(Logged("[____] QX_API QX_OpenFrameChannel[5]: Timeout or other socket error\n"));

    pid_t iSender = Spawn([] {
        if (!OpenSenderWithRetry(iChannel))
            return 10;
        Frame stFrame = MakeFrame(5, 4, 4, 4);
        if (SendFrame(iChannel, stFrame) != QX_Success)
            return 11;
        return QX_CloseFrameChannel(iChannel) == QX_Success ? 0 : 12;
    });
    ASSERT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_Success);
    std::vector<unsigned char> clBuffer(64);
    EXPECT_EQ(ReceiveAndCompare(iChannel, MakeFrame(5, 4, 4, 4), clBuffer), "");
    EXPECT_EQ(Reap(iSender), 0);
}

int OpenDescriptors()
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(ChannelTest, ExitClosesChannelsStillOpen)
{
    const int iChannel = 7;
    const int iBefore = OpenDescriptors();
    pid_t iSender = Spawn([] {
        if (!OpenSenderWithRetry(iChannel))
            return 10;
        Frame stFrame = MakeFrame(1, 2, 2, 2);
        if (SendFrame(iChannel, stFrame) != QX_Success)
            return 11;
        return QX_CloseFrameChannel(iChannel) == QX_Success ? 0 : 12;
    });
    ASSERT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_Success);
    EXPECT_EQ(Reap(iSender), 0);
    EXPECT_GT(OpenDescriptors(), iBefore);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QX_Exit(), QX_Success);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(OpenDescriptors(), iBefore) << "the channel's connection is closed at exit";
    ASSERT_EQ(QX_Init(), QX_Success);
    EXPECT_EQ(gChannels[iChannel].iState, 0);
}

TEST_F(ChannelTest, OpenOnAPortInUseFailsWithoutWaiting)
{
    const int iChannel = 4;
    // Another program holds the port on all addresses.
    int hOther = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(PortOf(iChannel)));
    ASSERT_EQ(bind(hOther, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(hOther, 4), 0);

    Clock::time_point tStart = Clock::now();
    EXPECT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_TIMEOUT);
    EXPECT_LT(MsSince(tStart), 2000);
    EXPECT_EQ(gChannels[iChannel].iState, 0);
    close(hOther);
}

// ---- only this host can reach a receiving end -------------------------------

// Runs in a child inside a network namespace of its own, holding a
// non-loopback address of its own.
int CheckListenerIsLoopbackOnly()
{
    if (unshare(CLONE_NEWNET) != 0)
        return 20;
    if (system("ip link set lo up && ip addr add 127.0.0.2/8 dev lo label lo:1") != 0)
        return 21;
    // A dummy link where the kernel has one, else the address on lo: either
    // way a non-loopback address of this host.
    if (system("ip link add dummy0 type dummy 2>/dev/null && ip addr add 10.203.0.1/24 dev dummy0 && "
               "ip link set dummy0 up") != 0 &&
        system("ip addr add 10.203.0.1/24 dev lo") != 0)
        return 21;
    const int iChannel = 7;
    std::atomic<int> iOpenResult(-1);
    std::thread clOpener([&] { iOpenResult = QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV); });
    int iCode = 0;
    if (!WaitUntilListening(PortOf(iChannel), 9000)) {
        iCode = 22;
    } else {
        for (const char* szAddr : {"10.203.0.1", "127.0.0.2"}) {
            int iErrno = 0;
            int hSock = RawConnect(szAddr, PortOf(iChannel), &iErrno);
            if (hSock != -1) {
                close(hSock);
                iCode = 23;
            } else if (iErrno != ECONNREFUSED) {
                iCode = 24;
            }
        }
        // The loopback address is reachable, and that connection opens the end.
        int hSock = RawConnect("127.0.0.1", PortOf(iChannel));
        if (hSock == -1 && iCode == 0)
            iCode = 25;
        clOpener.join();
        if (iOpenResult != QX_Success && iCode == 0)
            iCode = 26;
        if (hSock != -1)
            close(hSock);
        QX_CloseFrameChannel(iChannel);
        return iCode;
    }
    clOpener.join();
    return iCode;
}

TEST_F(ChannelTest, ReceivingEndIsNotReachableOnOtherAddresses)
{
#if defined(__SANITIZE_THREAD__)
    // The check runs in a forked child that starts threads and shell commands;
    // under ThreadSanitizer such a child now and then never gets going. The
    // listener's address has nothing to do with threads: the normal and the
    // AddressSanitizer builds cover it.
    GTEST_SKIP() << "forked child with threads is unreliable under ThreadSanitizer";
#endif
    pid_t iChild = Spawn(CheckListenerIsLoopbackOnly);
    int iCode = Reap(iChild, 30000);
    if (iCode == 20 || iCode == 21)
        GTEST_SKIP() << "cannot make a network namespace with a dummy link here";
    EXPECT_EQ(iCode, 0);
}

// ---- a sending end whose receiver stalls or goes ----------------------------

TEST_F(ChannelTest, SenderRefusesFramesBeyondTheQueueBoundAndNoticesAReceiverGone)
{
    const int iChannel = 8;
    int hQuit[2];
    ASSERT_EQ(pipe(hQuit), 0);
    // The receiver opens its end and reads nothing until told to quit.
    pid_t iReceiver = Spawn([&] {
        close(hQuit[1]);
        if (QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV) != QX_Success)
            return 10;
        pollfd stPoll = {hQuit[0], POLLIN, 0};
        poll(&stPoll, 1, 30000);
        return 0;
    });
    close(hQuit[0]);
    ASSERT_TRUE(OpenSenderWithRetry(iChannel));

    Frame stFrame = MakeFrame(1, 640, 480, 8);
    const int kMaxAttempts = 200; // ~490 MB if nothing were bounded
    int iAccepted = 0;
    QX_Result iResult = QX_Success;
    while (iAccepted < kMaxAttempts && (iResult = SendFrame(iChannel, stFrame)) == QX_Success)
        ++iAccepted;
    EXPECT_EQ(iResult, QX_DEVICE_BUSY); // try again later, not a broken channel
    EXPECT_LT(iAccepted, kMaxAttempts);
    // At most (the rest of) one frame of this size waits in the queue.
    EXPECT_LE(static_cast<size_t>(gChannels[iChannel].pclSocket->SendBufferSize()),
              std::max<size_t>(QX_CHANNEL_SEND_QUEUE_LIMIT, sizeof(QX_FRAME_HEADER) + stFrame.clPixels.size()));
    {
        std::lock_guard<std::mutex> clLock(gLogMutex);
        bool bFound = false;
        for (const std::string& s : gLogLines)
            bFound = bFound || s.rfind("[____] QX_API QX_SendFrameToChannel[8]: Send queue full (", 0) == 0;
        EXPECT_TRUE(bFound);
    }
    // A frame that does not fit is refused whole: nothing of it is queued.
    int iQueuedBefore = gChannels[iChannel].pclSocket->SendBufferSize();
    EXPECT_EQ(SendFrame(iChannel, stFrame), QX_DEVICE_BUSY);
    EXPECT_EQ(gChannels[iChannel].pclSocket->SendBufferSize(), iQueuedBefore);

    // The receiver goes: the sender is told at once, and from then on.
    close(hQuit[1]);
    EXPECT_EQ(Reap(iReceiver), 0);
    Frame stSmall = MakeFrame(2, 4, 4, 1);
    EXPECT_EQ(SendFrame(iChannel, stSmall), QX_Failure);
    EXPECT_EQ(SendFrame(iChannel, stSmall), QX_Failure);
    EXPECT_TRUE(Logged("[____] QX_API QX_SendFrameToChannel[8]: Send frame failed\n"));
    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
}

// A receiver that starts reading late: the sender is told to try again (not
// that the channel broke), and the rest of the frame it took reaches the
// receiver without waiting for the sender's next call.
TEST_F(ChannelTest, LateReceiverGetsTheQueuedFrameWhileTheSenderIsToldToTryAgain)
{
    const int iChannel = 10;
    Frame stFirst = MakeFrame(1, 1280, 1000, 8); // 10 MB: more than the system's buffers hold
    Frame stSecond = MakeFrame(2, 1280, 1000, 8);
    int hGo[2];
    ASSERT_EQ(pipe(hGo), 0);
    // The receiver reads nothing until the sender has made its calls.
    pid_t iReceiver = Spawn([&] {
        close(hGo[1]);
        if (QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV) != QX_Success)
            return 10;
        pollfd stPoll = {hGo[0], POLLIN, 0};
        if (poll(&stPoll, 1, 30000) != 1)
            return 11;
        // The sender makes no call meanwhile: the whole frame arrives all the
        // same, before the receive's wait for more bytes runs out.
        std::vector<unsigned char> clBuffer(stFirst.clPixels.size());
        return ReceiveAndCompare(iChannel, stFirst, clBuffer).empty() ? 0 : 12;
    });
    close(hGo[0]);
    ASSERT_TRUE(OpenSenderWithRetry(iChannel));
    std::vector<QX_Result> aResults;
    for (int i = 0; i < 3; ++i)
        aResults.push_back(SendFrame(iChannel, i == 0 ? stFirst : stSecond));
    ASSERT_EQ(write(hGo[1], "g", 1), 1);
    close(hGo[1]);
    EXPECT_EQ(aResults[0], QX_Success);
    EXPECT_EQ(aResults[2], QX_DEVICE_BUSY);
    for (QX_Result iResult : aResults)
        EXPECT_NE(iResult, QX_Failure);
    EXPECT_EQ(Reap(iReceiver, 40000), 0);
    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
}

// ---- a sender that stalls inside a frame ------------------------------------

TEST_F(ChannelTest, SenderStallingInsideAFrameDoesNotDesynchroniseTheReceiver)
{
    const int iChannel = 9;
    Frame stFirst = MakeFrame(1, 100, 10, 2);
    Frame stSecond = MakeFrame(2, 33, 3, 1);
    pid_t iSender = Spawn([&] {
        int hSock = RawConnectWithRetry("127.0.0.1", PortOf(iChannel));
        if (hSock == -1)
            return 10;
        size_t uiHalf = stFirst.clPixels.size() / 2;
        if (!WriteAll(hSock, &stFirst.stHeader, sizeof(stFirst.stHeader)) ||
            !WriteAll(hSock, stFirst.clPixels.data(), uiHalf))
            return 11;
        // Longer than the receiver's wait for the rest.
        usleep((QX_CHANNEL_RECV_TIMEOUT_MS + 1500) * 1000);
        if (!WriteAll(hSock, stFirst.clPixels.data() + uiHalf, stFirst.clPixels.size() - uiHalf) ||
            !WriteAll(hSock, &stSecond.stHeader, sizeof(stSecond.stHeader)) ||
            !WriteAll(hSock, stSecond.clPixels.data(), stSecond.clPixels.size()))
            return 12;
        // Stay until the receiver has closed.
        char c;
        pollfd stPoll = {hSock, POLLIN, 0};
        poll(&stPoll, 1, 20000);
        (void)!read(hSock, &c, 1);
        close(hSock);
        return 0;
    });
    ASSERT_EQ(QX_OpenFrameChannel(iChannel, QX_CHANNEL_RECV), QX_Success);
    std::vector<unsigned char> clBuffer(4096);
    QX_FRAME_HEADER stHeader;
    size_t uiLength = clBuffer.size();
    EXPECT_EQ(QX_GetFrameFromChannel(iChannel, &stHeader, clBuffer.data(), &uiLength), QX_Failure);
    EXPECT_TRUE(Logged("[____] QX_API QX_GetFrameFromChannel[9]: Failed to get frame\n"));
    // The next call completes the frame whose header was already taken.
    EXPECT_EQ(ReceiveAndCompare(iChannel, stFirst, clBuffer), "");
    EXPECT_EQ(ReceiveAndCompare(iChannel, stSecond, clBuffer), "");
    EXPECT_EQ(QX_CloseFrameChannel(iChannel), QX_Success);
    EXPECT_EQ(Reap(iSender), 0);
}

} // namespace
