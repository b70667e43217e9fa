// Faults a camera inflicts on a long-running application: it dies while
// streaming, during a command or during a table upload, it hangs and comes
// back, it reboots; a reader falls behind; devices and the library are
// opened and closed thousands of times. Every case must end in bounded time
// with clean errors and leave no memory, thread or descriptor behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_process.h"
#include "fake_camera.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "test_netns.h"

namespace {

typedef std::chrono::steady_clock Clock;

using qxtest::EmulatorProcess;
using qxtest::FakeCamera;
using qxtest::FakeCommand;
using qxtest::FakeFrame;
using qxtest::LogCapture;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and shadow it: resident memory
// says nothing about leaks there (LeakSanitizer does).
const bool kResidentMemoryMeaningful = false;
#else
const bool kResidentMemoryMeaningful = true;
#endif
#if defined(__SANITIZE_THREAD__)
// Each open maps and shadows the device's 120 MB of frame memory, which
// costs ThreadSanitizer most of a second; the leak checks run in full in
// the other builds.
const int kOpenCloseCycles = 50;
const int kInitExitCycles = 20;
#else
const int kOpenCloseCycles = 1000;
const int kInitExitCycles = 100;
#endif

// The emulator's frame: 640 x 480 pixels of B, Z, X, Y.
const int kEmuCols = 640;
const int kEmuRows = 480;
const size_t kEmuFrameBytes = size_t(kEmuCols) * kEmuRows * 8;

// Command ports of the fake cameras in child processes (any free ports).
const int kFakePort = 1401;

// kill(SIGSTOP) returns before the target has stopped; a command sent at
// once may still be answered. Waits (at most 2 s) until the process shows as
// stopped.
bool StopProcess(pid_t iPid)
{
    if (kill(iPid, SIGSTOP) != 0)
        return false;
    const std::string szStat = "/proc/" + std::to_string(iPid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        if (FILE* f = std::fopen(szStat.c_str(), "r")) {
            char szLine[512] = {0};
            const bool bRead = std::fgets(szLine, sizeof(szLine), f) != nullptr;
            std::fclose(f);
            const char* pEnd = bRead ? std::strrchr(szLine, ')') : nullptr;
            if (pEnd && pEnd[1] == ' ' && (pEnd[2] == 'T' || pEnd[2] == 't'))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

long MsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A plain TCP connection to 127.0.0.1:iPort (-1 when refused).
int ConnectLoopback(int iPort)
{
    int hSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(uint16_t(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(hSock);
        return -1;
    }
    return hSock;
}

// A listener on 127.0.0.1:iPort.
int ListenLoopback(int iPort)
{
    int hSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOne = 1;
    setsockopt(hSock, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(uint16_t(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 || listen(hSock, 4) != 0) {
        close(hSock);
        return -1;
    }
    return hSock;
}

QX_Result Command(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam = nullptr, int iParamLen = 0,
                  void* pReply = nullptr, int* piReplyLen = nullptr)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCmd, pParam, iParamLen, &iResp, pReply, piReplyLen);
}

int16_t Plane16(const std::vector<uint8_t>& aPixels, int iCols, int iRow, int iPlane, int iCol)
{
    int16_t iValue;
    std::memcpy(&iValue, aPixels.data() + (size_t(iRow) * iCols * 4 + size_t(iPlane) * iCols + iCol) * 2, 2);
    return iValue;
}

// The emulator's test pattern at a few places of a delivered frame (default
// format: planar B, Z, X, Y).
bool LooksLikeEmulatorPattern(const std::vector<uint8_t>& aPixels)
{
    return Plane16(aPixels, kEmuCols, 7, 0, 100) == 100 && Plane16(aPixels, kEmuCols, 7, 0, 3) == 7 &&
           Plane16(aPixels, kEmuCols, 7, 1, 100) == 2100 && Plane16(aPixels, kEmuCols, 479, 0, 639) == 639 &&
           Plane16(aPixels, kEmuCols, 479, 3, 639) == (479 - 240) * 14;
}

// The library's state around each test: initialised with the log captured,
// and the descriptors counted before so that leaks show.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "cameras only run in a network namespace of the test's own";
        m_iFdsBefore = qxtest::OpenFileDescriptors();
    }

    void TearDown() override
    {
        QX_Exit();
        qxtest::KillProcess(m_iCameraPid);
        m_clEmulator.Kill();
    }

    void InitLibrary()
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        LogCapture::Clear();
    }

    // After QX_Exit and the camera gone, every descriptor is closed again.
    void ExpectNoDescriptorLeft()
    {
        EXPECT_EQ(qxtest::OpenFileDescriptors(), m_iFdsBefore);
    }

    QX_Result GetEmulatorFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, std::vector<uint8_t>* pPixels)
    {
        pPixels->assign(kEmuFrameBytes, 0);
        size_t iLength = pPixels->size();
        return QX_GetFrame(hDev, pHeader, pPixels->data(), &iLength);
    }

    int m_iFdsBefore = -1;
    pid_t m_iCameraPid = -1;
    EmulatorProcess m_clEmulator;
};

// ---------------------------------------------------------------------------
// The camera dies while streaming, and comes back.

TEST_F(FaultTest, CameraKilledWhileStreamingFailsCleanly)
{
    ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 10000));
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(EmulatorProcess::DevicePath(0).c_str(), 0, &hDev), QX_Success);
    ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
    ASSERT_EQ(GetEmulatorFrame(hDev, &stHeader, &aPixels), QX_Success);
    EXPECT_TRUE(LooksLikeEmulatorPattern(aPixels));

    m_clEmulator.Kill();
    // What was queued may still come out whole; then the frames stop.
    const auto t0 = Clock::now();
    QX_Result iResult = QX_Success;
    for (int i = 0; i < 10 && iResult == QX_Success; ++i) {
        iResult = GetEmulatorFrame(hDev, &stHeader, &aPixels);
        if (iResult == QX_Success) {
            EXPECT_TRUE(LooksLikeEmulatorPattern(aPixels));
        }
    }
    EXPECT_NE(iResult, QX_Success);
    EXPECT_LT(MsSince(t0), 5000);

    EXPECT_TRUE(LogCapture::WaitFor("Image socket is dead, need to reconnect!", 1, 3000, 'W'));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LogCapture::Count("Image socket is dead"), 1) << "reported once, not once per pass";

    auto t1 = Clock::now();
    uint16_t iFps = 0;
    int iLen = sizeof(iFps);
    EXPECT_NE(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_Success);
    EXPECT_NE(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_Success);
    EXPECT_LT(MsSince(t1), 4000);

    t1 = Clock::now();
    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_LT(MsSince(t1), 5000);
    EXPECT_EQ(QX_Close(hDev), QX_BAD_HANDLE);
    EXPECT_EQ(QX_Exit(), QX_Success);
    ExpectNoDescriptorLeft();
}

TEST_F(FaultTest, RebootedCameraIsOpenedAgain)
{
    ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 10000));
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(EmulatorProcess::DevicePath(3).c_str(), 0, &hDev), QX_Success);
    ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
    ASSERT_EQ(GetEmulatorFrame(hDev, &stHeader, &aPixels), QX_Success);

    m_clEmulator.Kill();
    ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 10000));
    // The old connections are dead for good: the application closes and opens.
    EXPECT_TRUE(LogCapture::WaitFor("Image socket is dead", 1, 3000));
    EXPECT_EQ(QX_Close(hDev), QX_Success);
    ASSERT_EQ(QX_Open(EmulatorProcess::DevicePath(3).c_str(), 0, &hDev), QX_Success);
    ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(GetEmulatorFrame(hDev, &stHeader, &aPixels), QX_Success);
        EXPECT_TRUE(LooksLikeEmulatorPattern(aPixels));
    }
    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
    m_clEmulator.Kill();
    ExpectNoDescriptorLeft();
}

// ---------------------------------------------------------------------------
// The camera dies in the middle of a command exchange, or hangs.

// A camera that dies as it receives the iKillAt-th command of code iCode.
pid_t StartCameraDyingAt(uint16_t iCode, int iKillAt)
{
    return qxtest::StartFakeCameraProcess(kFakePort, [iCode, iKillAt](FakeCamera& clCamera) {
        auto piSeen = std::make_shared<int>(0);
        clCamera.SetCommandHook([iCode, iKillAt, piSeen](const FakeCommand& stCmd) {
            if (stCmd.iCode == iCode && ++*piSeen == iKillAt)
                raise(SIGKILL);
        });
    });
}

std::string FakeCameraPath()
{
    return "127.0.0.1:" + std::to_string(kFakePort);
}

TEST_F(FaultTest, CameraKilledDuringCommandFailsThatAndLaterCommands)
{
    m_iCameraPid = StartCameraDyingAt(CMD_DE_GET_FPS, 1);
    ASSERT_GT(m_iCameraPid, 0);
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(FakeCameraPath().c_str(), 0, &hDev), QX_Success);

    auto t0 = Clock::now();
    uint16_t iFps = 0;
    int iLen = sizeof(iFps);
    EXPECT_EQ(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_CMD_RECV_FAILED);
    EXPECT_TRUE(LogCapture::Count("Error reading response") >= 1);
    // Later commands fail at once: the connection is known to be closed.
    EXPECT_EQ(Command(hDev, CMD_DE_GET_DEVICE_TYPE, nullptr, 0, &iFps, &iLen), QX_CMD_SEND_FAILED);
    EXPECT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_CMD_SEND_FAILED);
    EXPECT_LT(MsSince(t0), 4000);

    t0 = Clock::now();
    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_EQ(QX_Exit(), QX_Success);
    qxtest::KillProcess(m_iCameraPid);
    m_iCameraPid = -1;
    ExpectNoDescriptorLeft();
}

TEST_F(FaultTest, CameraKilledDuringTableUploadFailsTheUpload)
{
    m_iCameraPid = StartCameraDyingAt(CMD_DE_SEND_TABLE_BLOCK, 10);
    ASSERT_GT(m_iCameraPid, 0);
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(FakeCameraPath().c_str(), 0, &hDev), QX_Success);

    std::vector<uint8_t> aTable(100 * 400, 0x5A);
    auto t0 = Clock::now();
    QX_Result iResult = QX_SendTable(hDev, SPATIAL_CALTABLE, aTable.data(), int(aTable.size()));
    EXPECT_EQ(iResult, QX_CMD_RECV_FAILED);
    EXPECT_LT(MsSince(t0), 4000);
    EXPECT_EQ(QX_SendTable(hDev, SPATIAL_CALTABLE, aTable.data(), int(aTable.size())), QX_CMD_SEND_FAILED);
    EXPECT_EQ(Command(hDev, CMD_DE_GET_DEVICE_TYPE), QX_CMD_SEND_FAILED);

    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
    qxtest::KillProcess(m_iCameraPid);
    m_iCameraPid = -1;
    ExpectNoDescriptorLeft();
}

// A camera that stops answering (stopped, its connections open) times the
// command out; once it runs again its late answer is skipped and the next
// command gets its own answer.
TEST_F(FaultTest, HungCameraTimesOutAndItsLateAnswerIsSkipped)
{
    m_iCameraPid = qxtest::StartFakeCameraProcess(kFakePort, nullptr);
    ASSERT_GT(m_iCameraPid, 0);
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(FakeCameraPath().c_str(), 0, &hDev), QX_Success);

    ASSERT_TRUE(StopProcess(m_iCameraPid));
    auto t0 = Clock::now();
    char szText[64] = {0};
    int iLen = sizeof(szText);
    EXPECT_EQ(Command(hDev, CMD_DE_GET_CA_VERSION, nullptr, 0, szText, &iLen), QX_CMD_RECV_FAILED);
    const long iMs = MsSince(t0);
    EXPECT_GE(iMs, 3400);
    EXPECT_LT(iMs, 6000);
    ASSERT_EQ(kill(m_iCameraPid, SIGCONT), 0);

    int16_t iType = 0;
    iLen = sizeof(iType);
    EXPECT_EQ(Command(hDev, CMD_DE_GET_DEVICE_TYPE, nullptr, 0, &iType, &iLen), QX_Success);
    EXPECT_EQ(iType, 2);
    EXPECT_EQ(iLen, 2);
    EXPECT_GE(LogCapture::Count("Read command response mismatch, read again", 'W'), 1);

    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
    qxtest::KillProcess(m_iCameraPid);
    m_iCameraPid = -1;
    ExpectNoDescriptorLeft();
}

// A camera that hangs while streaming: closing and shutting down still end,
// within the time limit of the stop command and the stream switch.
TEST_F(FaultTest, ClosingAHungStreamingCameraEnds)
{
    m_iCameraPid = qxtest::StartFakeCameraProcess(kFakePort, nullptr);
    ASSERT_GT(m_iCameraPid, 0);
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(FakeCameraPath().c_str(), 0, &hDev), QX_Success);
    ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
    ASSERT_EQ(kill(m_iCameraPid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels(160 * 120 * 8);
    size_t iLength = aPixels.size();
    EXPECT_EQ(QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength), QX_TIMEOUT);
    const auto t0 = Clock::now();
    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_LT(MsSince(t0), 6000);
    EXPECT_EQ(QX_Exit(), QX_Success);
    qxtest::KillProcess(m_iCameraPid);
    m_iCameraPid = -1;
    ExpectNoDescriptorLeft();
}

// A camera gone wrong that answers every command at once with RESP_DE_OK and
// no data, except CMD_DE_GET_FPS: that it never answers, but from then on it
// sends well-formed answers for other serial numbers every few milliseconds,
// until stopped.
class StaleAnswerCamera {
public:
    ~StaleAnswerCamera() { Stop(); }

    bool Start(int iPort)
    {
        m_hCommandListen = ListenLoopback(iPort);
        m_hImageListen = ListenLoopback(iPort + 1);
        if (m_hCommandListen < 0 || m_hImageListen < 0)
            return false;
        m_clThread = std::thread([this, iPort] { Serve(iPort + 1); });
        return true;
    }

    void Stop()
    {
        m_bStop = true;
        if (m_clThread.joinable())
            m_clThread.join();
        for (int* ph : {&m_hCommandListen, &m_hImageListen}) {
            if (*ph >= 0)
                close(*ph);
            *ph = -1;
        }
    }

private:
    void Serve(int iImagePort)
    {
        const int hCommand = accept4(m_hCommandListen, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t abStatus[4];
        QX_WriteBE32(abStatus, uint32_t(iImagePort));
        if (hCommand < 0 || send(hCommand, abStatus, 4, MSG_NOSIGNAL) != 4)
            return;
        const int hImage = accept4(m_hImageListen, nullptr, nullptr, SOCK_CLOEXEC);
        bool bFlooding = false;
        QX_LL_EthCommand stFrame;
        while (!m_bStop) {
            pollfd stPoll = {hCommand, POLLIN, 0};
            if (poll(&stPoll, 1, 5) == 1) {
                if (recv(hCommand, &stFrame, sizeof(stFrame), MSG_WAITALL) != ssize_t(sizeof(stFrame)))
                    break;
                if (stFrame.stCmd.code == CMD_DE_GET_FPS) {
                    bFlooding = true;
                    stFrame.stCmd.serialn += 1000;
                    continue;
                }
                stFrame.stCmd.code = RESP_DE_OK;
                stFrame.stCmd.bytelen = 0;
                send(hCommand, &stFrame, sizeof(stFrame), MSG_NOSIGNAL);
            } else if (bFlooding) {
                ++stFrame.stCmd.serialn;
                stFrame.stCmd.code = RESP_DE_OK;
                send(hCommand, &stFrame, sizeof(stFrame), MSG_NOSIGNAL);
            }
        }
        close(hCommand);
        if (hImage >= 0)
            close(hImage);
    }

    int m_hCommandListen = -1;
    int m_hImageListen = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_clThread;
};

// Answers to other commands do not hold a command for ever: each skipped
// answer lets the command wait its limit afresh, but never beyond twice the
// limit, and a close after it does not wait for the camera either.
TEST_F(FaultTest, EndlessStaleAnswersDoNotHoldACommand)
{
    StaleAnswerCamera clCamera;
    ASSERT_TRUE(clCamera.Start(kFakePort + 10));
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    const std::string sPath = "127.0.0.1:" + std::to_string(kFakePort + 10);
    ASSERT_EQ(QX_Open(sPath.c_str(), QX_OPEN_ALLOW_NO_CALIBCONFIG, &hDev), QX_Success);

    std::atomic<bool> bDone(false);
    std::atomic<QX_Result> iResult(QX_Success);
    const auto t0 = Clock::now();
    std::thread clCaller([&] {
        uint16_t iFps = 0;
        int iLen = sizeof(iFps);
        iResult = Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen);
        bDone = true;
    });
    while (!bDone && MsSince(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long iMs = MsSince(t0);
    const bool bReturned = bDone;
    clCamera.Stop(); // a command still held is released by the closed connection
    clCaller.join();
    EXPECT_TRUE(bReturned) << "the command was still waiting after " << iMs << " ms";
    EXPECT_EQ(iResult.load(), QX_CMD_RECV_FAILED);
    EXPECT_GE(iMs, 2 * 3500 - 100);
    EXPECT_LT(iMs, 2 * 3500 + 1500);
    EXPECT_GE(LogCapture::Count("Read command response mismatch, read again", 'W'), 10);

    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
    ExpectNoDescriptorLeft();
}

// ---------------------------------------------------------------------------
// A reader that falls behind.

// Frames whose pixels depend on their counter, sent as fast as they go.
TEST_F(FaultTest, SlowReaderGetsWholeFramesAndTheNewestFive)
{
    FakeCamera clCamera;
    ASSERT_TRUE(clCamera.Start());
    InitLibrary();
    QX_Device_Handle_t hDev = 0;
    ASSERT_EQ(QX_Open(clCamera.DevicePath().c_str(), 0, &hDev), QX_Success);
    ASSERT_TRUE(clCamera.WaitImageConnection(2000));
    ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);

    const uint32_t kFrames = 400;
    std::atomic<bool> bSent(false);
    std::atomic<uint32_t> iSentOk(0);
    std::thread clSender([&] {
        for (uint32_t c = 1; c <= kFrames; ++c) {
            FakeFrame stFrame;
            stFrame.iCounter = c;
            stFrame.iSeed = c;
            stFrame.iVersion = (c % 3 == 0) ? 0 : 1; // row headers on some
            if (clCamera.SendFrame(stFrame))
                ++iSentOk;
        }
        bSent = true;
    });

    FakeFrame stShape;
    const size_t iFrameBytes = stShape.Pixels().size();
    std::vector<uint8_t> aPixels(iFrameBytes);
    uint32_t iLastCounter = 0;
    int iTorn = 0;
    int iRead = 0;
    auto CheckFrame = [&](const QX_FRAME_HEADER& stHeader) {
        EXPECT_GT(stHeader.framecounter, iLastCounter) << "frames come oldest first";
        iLastCounter = stHeader.framecounter;
        FakeFrame stExpected;
        stExpected.iCounter = stHeader.framecounter;
        stExpected.iSeed = stHeader.framecounter;
        if (aPixels != stExpected.Pixels())
            ++iTorn;
        ++iRead;
    };
    const auto t0 = Clock::now();
    while (!bSent && MsSince(t0) < 60000) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        if (QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength) == QX_Success) {
            EXPECT_EQ(iLength, iFrameBytes);
            CheckFrame(stHeader);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    clSender.join();
    ASSERT_EQ(iSentOk.load(), kFrames);
    EXPECT_EQ(iTorn, 0) << "a delivered frame mixed two frames";
    EXPECT_GT(iRead, 0);

    // Nobody reads while the stream thread takes in what is still on the way
    // (a few megabytes of socket buffers): then the newest five are queued,
    // oldest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(kResidentMemoryMeaningful ? 1000 : 3000));
    std::vector<uint32_t> aLast;
    for (;;) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        if (QX_FrameAvailable(hDev) != QX_Success)
            break;
        ASSERT_EQ(QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength), QX_Success);
        aLast.push_back(stHeader.framecounter);
        CheckFrame(stHeader);
    }
    EXPECT_EQ(aLast, (std::vector<uint32_t>{kFrames - 4, kFrames - 3, kFrames - 2, kFrames - 1, kFrames}));
    EXPECT_EQ(iTorn, 0);
    QX_FRAME_HEADER stHeader;
    size_t iLength = aPixels.size();
    EXPECT_EQ(QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength), QX_TIMEOUT);

    EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
}

// ---------------------------------------------------------------------------
// Thousands of cycles leave nothing behind.

// Opens the fake camera, retrying while it still serves the connection just
// closed (it answers that with the busy word).
QX_Result OpenFakeCamera(QX_Device_Handle_t* phDev)
{
    QX_Result iResult = QX_DEVICE_BUSY;
    for (int iTry = 0; iTry < 200 && iResult == QX_DEVICE_BUSY; ++iTry) {
        iResult = QX_Open(FakeCameraPath().c_str(), 0, phDev);
        if (iResult == QX_DEVICE_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return iResult;
}

TEST_F(FaultTest, OpenCloseCyclesLeaveNothingBehind)
{
    m_iCameraPid = qxtest::StartFakeCameraProcess(kFakePort, nullptr);
    ASSERT_GT(m_iCameraPid, 0);
    InitLibrary();
    QX_SetLogging(0, nullptr, nullptr);

    auto Cycle = [](int i) {
        QX_Device_Handle_t hDev = 0;
        ASSERT_EQ(OpenFakeCamera(&hDev), QX_Success) << "cycle " << i;
        ASSERT_EQ(hDev, 1u) << "handles start at 1 again once all are closed";
        if (i % 2 == 0) {
            ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
        }
        ASSERT_EQ(QX_Close(hDev), QX_Success);
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_NO_FATAL_FAILURE(Cycle(i));
    const int iFds = qxtest::OpenFileDescriptors();
    const long iRss = qxtest::ResidentKb();
    const auto t0 = Clock::now();
    for (int i = 0; i < kOpenCloseCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(Cycle(i));
    RecordProperty("cycle_ms", std::to_string(MsSince(t0) / 1000.0));
    EXPECT_EQ(qxtest::OpenFileDescriptors(), iFds);
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(qxtest::ResidentKb() - iRss, 16 * 1024) << "resident memory grew";
    }
    EXPECT_EQ(QX_Exit(), QX_Success);
}

TEST_F(FaultTest, InitExitCyclesWithOpenStreamingDeviceLeaveNothingBehind)
{
    m_iCameraPid = qxtest::StartFakeCameraProcess(kFakePort, nullptr);
    ASSERT_GT(m_iCameraPid, 0);
    auto Cycle = [](int i) {
        ASSERT_EQ(QX_Init(), QX_Success) << "cycle " << i;
        QX_Device_Handle_t hDev = 0;
        ASSERT_EQ(OpenFakeCamera(&hDev), QX_Success) << "cycle " << i;
        ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);
        // Left open and streaming: the shutdown closes it.
        ASSERT_EQ(QX_Exit(), QX_Success);
        ASSERT_EQ(QX_Exit(), QX_NOT_INITIALIZED);
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(Cycle(i));
    const int iFds = qxtest::OpenFileDescriptors();
    const long iRss = qxtest::ResidentKb();
    for (int i = 0; i < kInitExitCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(Cycle(i));
    EXPECT_EQ(qxtest::OpenFileDescriptors(), iFds);
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(qxtest::ResidentKb() - iRss, 16 * 1024) << "resident memory grew";
    }
}

// An application that shuts the library down with frame channels still open
// (one receiving, one sending end) and starts it again, over and over: the
// shutdown closes them.
TEST_F(FaultTest, InitExitCyclesWithOpenChannelsLeaveNothingBehind)
{
    const int kRecvChannel = 11;
    const int kSendChannel = 12;
    const int hSendPeer = ListenLoopback(5000 + kSendChannel);
    ASSERT_GE(hSendPeer, 0);
    auto Cycle = [&](int i) {
        ASSERT_EQ(QX_Init(), QX_Success) << "cycle " << i;
        QX_SetLogging(0, nullptr, nullptr);
        QX_Result iRecv = QX_Failure;
        std::thread clReceiver([&] { iRecv = QX_OpenFrameChannel(kRecvChannel, QX_CHANNEL_RECV); });
        int hSender = -1;
        const auto t0 = Clock::now();
        while (hSender < 0 && MsSince(t0) < 8000) {
            hSender = ConnectLoopback(5000 + kRecvChannel);
            if (hSender < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        clReceiver.join();
        ASSERT_EQ(iRecv, QX_Success) << "cycle " << i;
        ASSERT_EQ(QX_OpenFrameChannel(kSendChannel, QX_CHANNEL_SEND), QX_Success) << "cycle " << i;
        const int hAccepted = accept4(hSendPeer, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_EQ(QX_Exit(), QX_Success);
        close(hSender);
        close(hAccepted);
    };
    ASSERT_NO_FATAL_FAILURE(Cycle(0));
    const int iFds = qxtest::OpenFileDescriptors();
    for (int i = 1; i <= 50; ++i)
        ASSERT_NO_FATAL_FAILURE(Cycle(i));
    EXPECT_EQ(qxtest::OpenFileDescriptors(), iFds) << "channel connections left open by the shutdown";
    close(hSendPeer);
}

} // namespace
