// test_emu_emulator.cpp - the camera emulator seen from the network: it runs
// as a child process, and the tests talk to it with plain sockets and read
// its console lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qx_camera.h"
#include "qx_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both addresses are loopback addresses, but they differ, so a test can connect from the camera's
// own address or from a second one and see whether the emulator tells them apart.
const char* const kCameraAddress = "127.0.0.2"; // the address the emulator announces
const char* const kOtherAddress = "127.0.0.1";
const int kCameraCount = 15;
const int kFrameCols = 640;
const int kFrameRows = 480;
// Four 16-bit planes per pixel position give 8 bytes: 640 * 480 * 8 = 2457600, the number that
// also appears in the "Sent image" console lines matched further down.
const int kFrameBytes = kFrameCols * kFrameRows * 8;

// Command ports are odd and image ports even, so no two cameras share one: camera 0 has 1289 and
// 1290, camera 14 has 1317 and 1318.
int CommandPort(int n) { return 1289 + 2 * n; }
int ImagePort(int n) { return 1290 + 2 * n; }

long ElapsedMs(Clock::time_point t0)
{
    // Measured on the steady clock, so a change of the system time during a test can't distort a
    // timeout or a timing check.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// ---------------------------------------------------------------------------
// The emulator as a child process whose standard output is read line by line.

class EmulatorProcess {
public:
    // A std::thread that is still joinable when destroyed terminates the program, so the reader
    // has to be joined here if nobody called Stop before.
    ~EmulatorProcess() { Stop(); }

    // True means that the fork worked, not that the emulator runs: if exec fails, the child exits
    // and the reader just sees the end of the output. Meant for one start per object, since
    // m_bEnded and the collected lines are not reset.
    bool Start(const char* szPath)
    {
        int aiPipe[2];
        // With close-on-exec, both original pipe ends vanish from the emulator at exec. The copy
        // that dup2 puts on descriptor 1 doesn't inherit the flag, so standard output stays
        // connected.
        if (pipe2(aiPipe, O_CLOEXEC) != 0)
            return false;
        m_iPid = fork();
        if (m_iPid < 0) {
            close(aiPipe[0]);
            close(aiPipe[1]);
            return false;
        }
        if (m_iPid == 0) {
            // The emulator must not outlive a test program that dies.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Standard input comes from /dev/null, so the emulator can't take input meant for the
            // test program's terminal.
            int hNull = open("/dev/null", O_RDONLY);
            dup2(hNull, 0);
            dup2(aiPipe[1], 1);
            execl(szPath, szPath, static_cast<char*>(nullptr));
            // Reached when execl fails. _exit skips the exit handlers and stdio buffers that the
            // child inherited from the test program; exit would run and flush them a second time.
            _exit(127);
        }
        // The parent must give up its write end. While any copy is open, read never reports end of
        // file, so ReadLines would not finish after the child's death and the join in Stop would
        // hang.
        close(aiPipe[1]);
        m_hOut = aiPipe[0];
        // Started after m_hOut is set, because the thread reads that member without taking the
        // mutex.
        m_clReader = std::thread([this] { ReadLines(); });
        return true;
    }

    // The order matters: killing the child closes the pipe's last writer, which ends ReadLines,
    // which lets the join return; the descriptor is closed after that, so the reader never uses a
    // closed or reused number. Every step checks its own state first, so a second call, such as
    // the destructor's after TearDown, does nothing.
    void Stop()
    {
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            // Waiting reaps the child and also guarantees that it is gone, with its listening
            // ports released, before the next test starts an emulator on the same fixed ports.
            waitpid(m_iPid, nullptr, 0);
            m_iPid = -1;
        }
        if (m_clReader.joinable())
            m_clReader.join();
        if (m_hOut >= 0) {
            close(m_hOut);
            m_hOut = -1;
        }
    }

    // Index of the first line from iFrom on that contains szNeedle, or -1
    // when none arrives within iTimeoutMs.
    long WaitForLine(const std::string& szNeedle, int iTimeoutMs, size_t iFrom = 0)
    {
        // The lock is held during the searches and given up inside wait_until, which is when the
        // reader thread can append lines.
        std::unique_lock<std::mutex> lock(m_clMutex);
        // The deadline is fixed once, so a stream of unrelated lines wakes the loop but doesn't
        // extend the wait.
        auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        for (;;) {
            for (size_t i = iFrom; i < m_aLines.size(); i++)
                if (m_aLines[i].find(szNeedle) != std::string::npos)
                    return static_cast<long>(i);
            iFrom = std::max(iFrom, m_aLines.size());
            // Once the output has ended no further line can come, so there is no point in waiting.
            // After a timeout the new lines are searched once more, because some may have arrived
            // just before the lock was taken again. A timeout of 0 therefore checks what is
            // already there.
            if (m_bEnded || m_clChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (size_t i = iFrom; i < m_aLines.size(); i++)
                    if (m_aLines[i].find(szNeedle) != std::string::npos)
                        return static_cast<long>(i);
                return -1;
            }
        }
    }

    // Counts over the whole output since the start of the process, as far as the reader has
    // received it at this moment; a line printed just now may still be missing.
    int CountLines(const std::string& szNeedle)
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        return static_cast<int>(std::count_if(m_aLines.begin(), m_aLines.end(), [&](const std::string& s) {
            return s.find(szNeedle) != std::string::npos;
        }));
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        // Returns a copy, so the caller can go through the lines without the lock while the reader
        // keeps appending.
        return m_aLines;
    }

private:
    void ReadLines()
    {
        // Holds the unfinished end of a line between reads: after "ab\ncd" the line "ab" is stored
        // and "cd" waits for its newline. Text with no newline at the end of the output is not
        // stored.
        std::string szPartial;
        char acBuf[4096];
        for (;;) {
            // This blocks without the mutex, so the test can search the lines while the emulator
            // is silent. Zero means the writer is gone, a negative value is an error; both end the
            // thread.
            ssize_t iRead = read(m_hOut, acBuf, sizeof(acBuf));
            if (iRead <= 0)
                break;
            szPartial.append(acBuf, static_cast<size_t>(iRead));
            size_t iEnd;
            // Taken after the read and released at the end of the pass, before the next blocking
            // read.
            std::lock_guard<std::mutex> lock(m_clMutex);
            while ((iEnd = szPartial.find('\n')) != std::string::npos) {
                m_aLines.push_back(szPartial.substr(0, iEnd));
                szPartial.erase(0, iEnd + 1);
            }
            m_clChanged.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_clMutex);
        // Set under the mutex so that a waiter can't test the flag, miss the change and then sleep
        // through the notification until its deadline.
        m_bEnded = true;
        m_clChanged.notify_all();
    }

    // -1 stands for no child here and for no pipe in m_hOut; Stop relies on both to know what is
    // left to do.
    pid_t m_iPid = -1;
    int m_hOut = -1;
    std::thread m_clReader;
    std::mutex m_clMutex;
    std::condition_variable m_clChanged;
    // Guarded by m_clMutex, as is m_bEnded. Lines are only appended, never removed, so an index
    // from WaitForLine stays valid and two indexes tell which line was printed first.
    std::vector<std::string> m_aLines;
    bool m_bEnded = false;
};

// ---------------------------------------------------------------------------
// Plain socket helpers with bounded waits.

class Fd {
public:
    // Takes ownership of the descriptor, which is closed when the object goes; -1 means it holds
    // none.
    explicit Fd(int h = -1) : m_h(h) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is set to -1 so that exactly one object closes the descriptor.
    Fd(Fd&& o) noexcept : m_h(o.m_h) { o.m_h = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        // The descriptor held so far is closed first, so assigning a new connection to an Fd ends
        // the old one.
        Reset();
        m_h = o.m_h;
        o.m_h = -1;
        return *this;
    }
    int Get() const { return m_h; }
    void Reset()
    {
        if (m_h >= 0)
            close(m_h);
        // Back to -1, so a repeated Reset or the destructor can't close a number that has since
        // been given to another socket.
        m_h = -1;
    }

private:
    int m_h;
};

// Takes a numeric dotted address, since inet_pton does no name lookup. Port 0 leaves the choice of
// a port to bind.
sockaddr_in Address(const char* szIP, int iPort)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, szIP, &st.sin_addr);
    return st;
}

// A TCP connection from szFrom (any port) to szTo:iPort; -1 on failure.
Fd ConnectFrom(const char* szFrom, const char* szTo, int iPort, int iRecvBuffer = 0)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, because TCP agrees on its window scaling during the handshake. 0 leaves
    // the system's default size.
    if (iRecvBuffer > 0)
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &iRecvBuffer, sizeof(iRecvBuffer));
    // Binding explicitly fixes the source address the emulator sees; otherwise the kernel would
    // pick one, and the tests that depend on the peer's address would lose their meaning.
    sockaddr_in stFrom = Address(szFrom, 0);
    sockaddr_in stTo = Address(szTo, iPort);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&stFrom), sizeof(stFrom)) != 0 ||
        connect(fd.Get(), reinterpret_cast<sockaddr*>(&stTo), sizeof(stTo)) != 0)
        return Fd();
    return fd;
}

bool WaitReadable(int h, int iTimeoutMs)
{
    pollfd st{h, POLLIN, 0};
    // poll waits forever on a negative timeout, and callers pass what is left of a budget, which
    // can drop below zero: 2000 - 2003 = -3 becomes 0, a plain check. A closed or broken
    // connection also counts as readable, so the following recv finds out.
    return poll(&st, 1, std::max(iTimeoutMs, 0)) == 1;
}

// Reads exactly iLength bytes within iTimeoutMs.
bool ReadExact(int h, void* pBuf, size_t iLength, int iTimeoutMs)
{
    // One time budget covers the whole block, however many pieces it arrives in. On false, bytes
    // already taken from the socket are lost to later reads, so the stream position is no longer
    // known.
    auto t0 = Clock::now();
    char* p = static_cast<char*>(pBuf);
    size_t iDone = 0;
    while (iDone < iLength) {
        if (!WaitReadable(h, iTimeoutMs - static_cast<int>(ElapsedMs(t0))))
            return false;
        ssize_t iRead = recv(h, p + iDone, iLength - iDone, 0);
        if (iRead <= 0)
            return false;
        iDone += static_cast<size_t>(iRead);
    }
    return true;
}

// True when the peer closes the connection within iTimeoutMs (data before the
// close is discarded).
bool WaitForClose(int h, int iTimeoutMs)
{
    auto t0 = Clock::now();
    char acBuf[4096];
    for (;;) {
        if (!WaitReadable(h, iTimeoutMs - static_cast<int>(ElapsedMs(t0))))
            return false;
        ssize_t iRead = recv(h, acBuf, sizeof(acBuf), 0);
        // An orderly close (0) and a reset (-1) both count as closed.
        if (iRead <= 0)
            return true;
    }
}

bool SendAll(int h, const void* pBuf, size_t iLength)
{
    // The sockets here are blocking, so one send takes the whole buffer unless the connection
    // fails. MSG_NOSIGNAL turns a send on a closed connection into a false result instead of a
    // SIGPIPE that would end the test program.
    return send(h, pBuf, iLength, MSG_NOSIGNAL) == static_cast<ssize_t>(iLength);
}

uint32_t ReadStatusWord(int h)
{
    unsigned char ac[4];
    if (!ReadExact(h, ac, 4, 2000))
        return 0xFFFFFFFFu;
    return QX_ReadBE32(ac);
}

// ---------------------------------------------------------------------------
// Command frames.

QX_LL_EthCommand MakeCommand(uint32_t iSerial, uint16_t iCode, const std::vector<uint8_t>& aPrm = {})
{
    QX_LL_EthCommand st;
    // Cleared first so that no byte of the frame is indeterminate; the replies are later compared
    // with memcmp over the full frame.
    memset(&st, 0, sizeof(st));
    QX_WriteEnvelope(&st, sizeof(st), QX_LL_TYPE_COMMAND);
    st.stCmd.serialn = iSerial;
    st.stCmd.code = iCode;
    st.stCmd.bytelen = static_cast<uint16_t>(aPrm.size());
    // Non-zero values in the fields the tests otherwise don't use: ExpectedReply copies them, so a
    // reply that clears or changes one fails the comparison.
    st.stCmd.offset = 0x1234;
    st.stCmd.padding = 0xBEEF;
    st.stCmd.iReturnBytesRequested = 420;
    // Bytes beyond the parameter carry a pattern that must come back unless
    // the reply overwrites them.
    for (size_t i = 0; i < sizeof(st.stCmd.prm); i++)
        st.stCmd.prm[i] = static_cast<uint8_t>(i * 7 + 3);
    // Copied after the pattern, so that the parameter replaces its beginning. aPrm must not be
    // longer than prm.
    std::copy(aPrm.begin(), aPrm.end(), st.stCmd.prm);
    return st;
}

std::vector<uint8_t> Int16Bytes(int v)
{
    // Low byte first, negative numbers in two's complement: 1000 (0x03E8) gives E8 03, and -7
    // gives F9 FF.
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
}

bool Exchange(int h, const QX_LL_EthCommand& stCommand, QX_LL_EthCommand* pReply, int iTimeoutMs = 3000)
{
    // Reads exactly one reply per command, so no earlier reply may still be unread on the
    // connection, or it would be taken for this one.
    return SendAll(h, &stCommand, sizeof(stCommand)) && ReadExact(h, pReply, sizeof(*pReply), iTimeoutMs);
}

// Sends a command and checks that the reply is RESP_DE_OK with no reply data.
void ExpectPlainAck(int h, uint32_t iSerial, uint16_t iCode, const std::vector<uint8_t>& aPrm = {},
                    int iTimeoutMs = 3000)
{
    QX_LL_EthCommand stReply;
    // A failed ASSERT leaves this helper, not the calling test, which carries on with its next
    // line.
    ASSERT_TRUE(Exchange(h, MakeCommand(iSerial, iCode, aPrm), &stReply, iTimeoutMs)) << std::hex << iCode;
    EXPECT_EQ(stReply.stCmd.serialn, iSerial);
    EXPECT_EQ(stReply.stCmd.code, RESP_DE_OK);
    EXPECT_EQ(stReply.stCmd.bytelen, 0);
}

int GetFps(int h, uint32_t iSerial)
{
    QX_LL_EthCommand stReply;
    // -1 covers a failed exchange and a reply of the wrong length; it differs from the rates the
    // tests expect, which run from 1 to 600.
    if (!Exchange(h, MakeCommand(iSerial, CMD_DE_GET_FPS), &stReply) || stReply.stCmd.bytelen != 2)
        return -1;
    return stReply.stCmd.prm16[0];
}

// ---------------------------------------------------------------------------
// A connection pair as the library opens it: command connection, status
// word, image connection to the port it names, both from the same address.

struct Pair {
    // Both connections close when the Pair goes out of scope, which is how a test plays a host
    // that disappears.
    Fd clCommand;
    Fd clImage;
};

::testing::AssertionResult OpenPair(int n, Pair* pPair, int iImageRecvBuffer = 0)
{
    // Assigning to the members closes what the Pair held before. The order is fixed: the image
    // port comes from the status word, so the command connection has to be up and read first.
    pPair->clCommand = ConnectFrom(kCameraAddress, kCameraAddress, CommandPort(n));
    if (pPair->clCommand.Get() < 0)
        return ::testing::AssertionFailure() << "no command connection to camera " << n;
    uint32_t iStatus = ReadStatusWord(pPair->clCommand.Get());
    // This one comparison also catches the busy word 0 and the 0xFFFFFFFF of a status word that
    // never came.
    if (iStatus != static_cast<uint32_t>(ImagePort(n)))
        return ::testing::AssertionFailure() << "status word " << iStatus << " from camera " << n;
    // The receive buffer size applies to the image connection alone; the command connection keeps
    // the default.
    pPair->clImage = ConnectFrom(kCameraAddress, kCameraAddress, static_cast<int>(iStatus), iImageRecvBuffer);
    if (pPair->clImage.Get() < 0)
        return ::testing::AssertionFailure() << "no image connection to camera " << n;
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Image frames.

struct Frame {
    // Envelope and frame header together, the 80 bytes that precede the pixels on the wire.
    QX_LL_EthImageHeader stHeader;
    std::vector<int16_t> aPixels;
};

bool ReadFrame(int h, Frame* pFrame, int iTimeoutMs)
{
    // 1228800 values of 16 bits. With a Frame that is reused the size is already right, and
    // nothing is allocated again.
    pFrame->aPixels.resize(kFrameBytes / 2);
    // Header and pixels each get the full timeout, so a call can take up to twice iTimeoutMs.
    return ReadExact(h, &pFrame->stHeader, sizeof(pFrame->stHeader), iTimeoutMs) &&
           ReadExact(h, pFrame->aPixels.data(), kFrameBytes, iTimeoutMs);
}

uint32_t Counter(const Frame& stFrame) { return stFrame.stHeader.stHeader.processedframecounter; }

int16_t PixelValue(const Frame& stFrame, int iPlane, int y, int x)
{
    // The planes are interleaved by row: each image row holds 640 values of plane 0, then 640 each
    // of planes 1, 2 and 3. Plane 1 at y = 7, x = 100 is at 2560 * 7 + 640 + 100 = 18660.
    return stFrame.aPixels[static_cast<size_t>(4 * kFrameCols * y + iPlane * kFrameCols + x)];
}

// The numbers are the positions of the planes within a row, used by PixelValue and as indexes into
// the expected values of the pattern test.
enum { PLANE_B = 0, PLANE_Z = 1, PLANE_X = 2, PLANE_Y = 3 };

void ExpectEmulatorHeader(const QX_LL_EthImageHeader& st, uint32_t iFps)
{
    ASSERT_TRUE(QX_CheckEnvelope(&st, 80, QX_LL_TYPE_IMAGE));
    QX_FRAME_HEADER_EXT stExpected;
    // Starting from zero makes the memcmp below cover the fields not set here as well: a stray
    // non-zero value in any of them fails the check.
    memset(&stExpected, 0, sizeof(stExpected));
    stExpected.magic_number = 0x3412;
    stExpected.version = 1;
    stExpected.bytesperpixel = 8;
    stExpected.nrows = kFrameRows;
    stExpected.ncols = kFrameCols;
    // Taken from the received header, so the counter always matches here; the tests check its
    // sequence themselves.
    stExpected.processedframecounter = st.stHeader.processedframecounter;
    stExpected.reportedframerate = iFps;
    stExpected.mode = 25;
    EXPECT_EQ(memcmp(&stExpected, &st.stHeader, sizeof(stExpected)), 0) << "header fields beyond the named ones are zero";
}

// ---------------------------------------------------------------------------

// Every test gets a fresh emulator inside the test program's own network
// namespace, where loopback also carries 127.0.0.2.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before the emulator starts, so that in a wrong environment it never opens a
        // socket.
        ASSERT_TRUE(InOwnNetworkNamespace())
            << "run through tests/netns_run.sh: the emulator must not see a real network";
        ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH));
        // All listeners are up once every camera has printed its address.
        auto t0 = Clock::now();
        // Counts just the lines that carry the expected address, so a camera that announces
        // another one keeps the loop waiting until it fails.
        while (m_clEmulator.CountLines(std::string("Camera: ip address (") + kCameraAddress + ")") < kCameraCount) {
            // Also the way out when the emulator could not be executed: no line ever comes, and
            // the test fails after five seconds instead of hanging.
            ASSERT_LT(ElapsedMs(t0), 5000) << "the emulator did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void TearDown() override { m_clEmulator.Stop(); }

    static bool InOwnNetworkNamespace()
    {
        // The list has one entry per interface and address, so "lo" can appear several times, also
        // under alias names such as "lo:1". Any other interface name makes the result false, even
        // without an address.
        ifaddrs* pList = nullptr;
        if (getifaddrs(&pList) != 0)
            return false;
        bool bOnlyLoopback = true;
        bool bHasCameraAddress = false;
        for (ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
            if (strcmp(p->ifa_name, "lo") != 0 && strncmp(p->ifa_name, "lo:", 3) != 0)
                bOnlyLoopback = false;
            // Entries can lack an address, and other families have a different layout, so both are
            // checked before the cast to sockaddr_in.
            if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET) {
                char sz[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, sz, sizeof(sz));
                if (strcmp(sz, kCameraAddress) == 0)
                    bHasCameraAddress = true;
            }
        }
        freeifaddrs(pList);
        return bOnlyLoopback && bHasCameraAddress;
    }

    EmulatorProcess m_clEmulator;
};

// ---------------------------------------------------------------------------
// Discovery

Fd UdpSocket(const char* szIP, int* pPort)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int iOn = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn));
    sockaddr_in st = Address(szIP, 0);
    bind(fd.Get(), reinterpret_cast<sockaddr*>(&st), sizeof(st));
    socklen_t iLen = sizeof(st);
    // bind was given port 0, so the port actually chosen has to be asked for afterwards; the
    // requests name it as the reply port.
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&st), &iLen);
    *pPort = ntohs(st.sin_port);
    return fd;
}

std::vector<uint8_t> DiscoveryRequest(uint32_t iReplyPort, uint32_t iCommand = 0)
{
    std::vector<uint8_t> a(sizeof(QX_LL_EthPCtoQXBroadCast));
    // The request is 20 bytes long: the envelope with size at offset 0, magic at 4 and type at 8,
    // then the reply port at 12 and the command at 16, numbers in big-endian order.
    QX_WriteEnvelope(a.data(), 20, QX_LL_TYPE_DISCOVERY_REQUEST);
    QX_WriteBE32(a.data() + 12, iReplyPort);
    QX_WriteBE32(a.data() + 16, iCommand);
    return a;
}

void SendDatagram(int h, const std::vector<uint8_t>& a, const char* szTo)
{
    sockaddr_in st = Address(szTo, QX_LL_DISCOVERY_PORT);
    ASSERT_EQ(sendto(h, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&st), sizeof(st)),
              static_cast<ssize_t>(a.size()));
}

// Collects datagrams until none arrives for iQuietMs (bounded by 5 s).
std::vector<std::vector<uint8_t>> CollectDatagrams(int h, int iQuietMs)
{
    std::vector<std::vector<uint8_t>> aResult;
    auto t0 = Clock::now();
    // Waiting for silence instead of a fixed count means that surplus replies are collected too
    // and show up as a wrong number. The price is at least iQuietMs per call unless the bound cuts
    // it short.
    while (ElapsedMs(t0) < 5000 && WaitReadable(h, iQuietMs)) {
        std::vector<uint8_t> a(4096);
        ssize_t iRead = recv(h, a.data(), a.size(), 0);
        if (iRead < 0)
            break;
        // One recv returns one datagram, so the trimmed size is its exact length, which the
        // callers check.
        a.resize(static_cast<size_t>(iRead));
        aResult.push_back(a);
    }
    return aResult;
}

// The position in the list is taken as the camera number, so the replies must also arrive in
// camera order.
void ExpectFifteenReplies(const std::vector<std::vector<uint8_t>>& aReplies)
{
    ASSERT_EQ(aReplies.size(), static_cast<size_t>(kCameraCount));
    for (int j = 0; j < kCameraCount; j++) {
        const std::vector<uint8_t>& a = aReplies[static_cast<size_t>(j)];
        ASSERT_EQ(a.size(), 36u);
        EXPECT_TRUE(QX_CheckEnvelope(a.data(), 36, 20)) << "device-type code 20";
        // 127.0.0.2 travels as the bytes 2, 0, 0, 127.
        EXPECT_EQ(std::vector<uint8_t>(a.begin() + 12, a.begin() + 16), (std::vector<uint8_t>{2, 0, 0, 127}));
        EXPECT_EQ(QX_ReadBE32(a.data() + 16), static_cast<uint32_t>(CommandPort(j)));
        // One byte longer than the 16-byte field and filled with zeros, so the string ends even if
        // the field is full.
        char szSerial[17] = {};
        memcpy(szSerial, a.data() + 20, 16);
        EXPECT_EQ(std::string(szSerial), "em" + std::to_string(j));
        // Byte 35 is the last of the serial field at 20 to 35, which must keep its terminating
        // zero.
        EXPECT_EQ(a[35], 0);
    }
}

TEST_F(EmulatorTest, DiscoveryAnswersForAllFifteenCamerasAtTheNamedPort)
{
    int iSendPort = 0, iReplyPort = 0;
    // Two sockets, so that an answer sent to the request's source port can be told from one sent
    // to the port named inside it.
    Fd clSender = UdpSocket(kOtherAddress, &iSendPort);
    Fd clReplies = UdpSocket(kOtherAddress, &iReplyPort);

    // Replies go to the sender's address and the port the request names.
    SendDatagram(clSender.Get(), DiscoveryRequest(static_cast<uint32_t>(iReplyPort)), kOtherAddress);
    ExpectFifteenReplies(CollectDatagrams(clReplies.Get(), 500));
    // A short wait is enough here: the replies have already been collected over half a second of
    // silence, so a stray one would be waiting.
    EXPECT_TRUE(CollectDatagrams(clSender.Get(), 50).empty());

    // The loopback broadcast address, as a host would use it that doesn't know where the cameras
    // are. One request must still give fifteen replies, not a second set.
    SendDatagram(clSender.Get(), DiscoveryRequest(static_cast<uint32_t>(iReplyPort)), "127.255.255.255");
    ExpectFifteenReplies(CollectDatagrams(clReplies.Get(), 500));
}

TEST_F(EmulatorTest, DiscoveryIgnoresAnythingButAnExactEnumerateRequest)
{
    int iSendPort = 0, iReplyPort = 0;
    Fd clSender = UdpSocket(kOtherAddress, &iSendPort);
    Fd clReplies = UdpSocket(kOtherAddress, &iReplyPort);
    const uint32_t iPort = static_cast<uint32_t>(iReplyPort);

    // Each entry differs from a valid request in a single point, so none can be rejected for
    // another reason than the one under test.
    std::vector<std::vector<uint8_t>> aInvalid;
    aInvalid.push_back(DiscoveryRequest(iPort, 1)); // "reset ip cfg"
    std::vector<uint8_t> a = DiscoveryRequest(iPort);
    a.push_back(0);
    aInvalid.push_back(a); // 21 bytes
    a = DiscoveryRequest(iPort);
    a.pop_back();
    aInvalid.push_back(a); // 19 bytes
    a = DiscoveryRequest(iPort);
    a[4] = 'X';
    aInvalid.push_back(a); // magic
    a = DiscoveryRequest(iPort);
    QX_WriteBE32(a.data() + 8, 1);
    aInvalid.push_back(a); // iType
    a = DiscoveryRequest(iPort);
    // The size field claims 21 while 20 bytes are sent; the earlier entries with 21 and 19 bytes
    // have it the other way round.
    QX_WriteBE32(a.data(), 21);
    aInvalid.push_back(a); // iSize
    // The low 16 bits are the real reply port: for port 40000 the value is 105536, which cut to 16
    // bits is 40000 again. An emulator that just truncates would answer and fail the test.
    aInvalid.push_back(DiscoveryRequest(0x10000u + iPort)); // a port no reply can reach

    for (const std::vector<uint8_t>& aRequest : aInvalid)
        SendDatagram(clSender.Get(), aRequest, kOtherAddress);
    // The requests go out together and are judged by one silence, so a failure shows that some
    // request was answered, not which one.
    EXPECT_TRUE(CollectDatagrams(clReplies.Get(), 400).empty());

    // The same socket still gets answers to a valid request afterwards.
    SendDatagram(clSender.Get(), DiscoveryRequest(iPort), kOtherAddress);
    ExpectFifteenReplies(CollectDatagrams(clReplies.Get(), 500));
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(EmulatorTest, SecondCommandConnectionGetsBusyWordAndIsClosed)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(0, &stPair));

    // At TCP level this connection succeeds; the refusal comes afterwards, as the status word 0
    // followed by the close.
    Fd clSecond = ConnectFrom(kCameraAddress, kCameraAddress, CommandPort(0));
    ASSERT_GE(clSecond.Get(), 0);
    EXPECT_EQ(ReadStatusWord(clSecond.Get()), 0u);
    EXPECT_TRUE(WaitForClose(clSecond.Get(), 2000));
    EXPECT_GE(m_clEmulator.WaitForLine("[0] Camera: Got TCP connection from 127.0.0.2 (denied (busy))", 1000), 0);

    // The first pair goes on.
    EXPECT_EQ(GetFps(stPair.clCommand.Get(), 1), 10);
    // Turning away the second host must not be treated as the end of the first one's connection.
    EXPECT_EQ(m_clEmulator.CountLines("[0] Camera: TCP connections closed"), 0);
}

TEST_F(EmulatorTest, CommandConnectionWithoutImageConnectionClosesAfterTwoSeconds)
{
    Fd clCommand = ConnectFrom(kCameraAddress, kCameraAddress, CommandPort(3));
    ASSERT_GE(clCommand.Get(), 0);
    ASSERT_EQ(ReadStatusWord(clCommand.Get()), static_cast<uint32_t>(ImagePort(3)));
    // The clock starts after the status word has been read, slightly later than the emulator's
    // own, so the lower limit stays 300 ms under two seconds. The upper one leaves room for a busy
    // machine.
    auto t0 = Clock::now();
    ASSERT_TRUE(WaitForClose(clCommand.Get(), 5000));
    long iMs = ElapsedMs(t0);
    EXPECT_GE(iMs, 1700);
    EXPECT_LE(iMs, 3500);

    long iTimeout = m_clEmulator.WaitForLine("[3] Camera: No TCP connection for image socket within timeout", 1000);
    long iClosed = m_clEmulator.WaitForLine("[3] Camera: TCP connections closed", 1000);
    ASSERT_GE(iTimeout, 0);
    // Compares line positions: the timeout must be reported before the close. A missing close line
    // gives -1 and fails as well.
    EXPECT_GT(iClosed, iTimeout);

    // The camera is idle again: a new pair opens at once.
    Pair stPair;
    EXPECT_TRUE(OpenPair(3, &stPair));
    EXPECT_EQ(GetFps(stPair.clCommand.Get(), 1), 10);
}

TEST_F(EmulatorTest, ImageConnectionFromAnotherAddressClosesThePair)
{
    Fd clCommand = ConnectFrom(kCameraAddress, kCameraAddress, CommandPort(5));
    ASSERT_GE(clCommand.Get(), 0);
    ASSERT_EQ(ReadStatusWord(clCommand.Get()), static_cast<uint32_t>(ImagePort(5)));
    // The connection itself is accepted, so ConnectFrom succeeds; the emulator judges the peer
    // address afterwards.
    Fd clImage = ConnectFrom(kOtherAddress, kCameraAddress, ImagePort(5));
    ASSERT_GE(clImage.Get(), 0);

    // 1500 ms is shorter than the two seconds a camera waits for its image connection, so a close
    // within this time comes from the wrong address and not from that timeout.
    EXPECT_TRUE(WaitForClose(clCommand.Get(), 1500));
    EXPECT_TRUE(WaitForClose(clImage.Get(), 1500));
    long iKilled = m_clEmulator.WaitForLine(
        "[5] Camera: Got TCP connection from 127.0.0.1 (invalid connection attempt for image socket -> killed)", 1000);
    ASSERT_GE(iKilled, 0);
    EXPECT_GT(m_clEmulator.WaitForLine("[5] Camera: TCP connections closed", 1000), iKilled);
}

// ---------------------------------------------------------------------------
// Commands

struct CommandCase {
    const char* szName;
    uint16_t iCode;
    std::vector<uint8_t> aPrm; // parameter sent
    // Not always the size of aReply: setting the rate returns bytelen 0, although prm still holds
    // the two bytes that were sent.
    uint16_t iBytelen;         // bytelen of the reply
    std::vector<uint8_t> aReply; // reply bytes at the start of prm
    // ECHO leaves the bytes as sent, ZEROED clears them, and TEXT leaves them as sent except for a
    // zero right after the text and one in the last byte of prm.
    enum { ECHO, TEXT, ZEROED } eRest; // what the rest of prm holds
};

// Without the terminating zero, because bytelen counts the characters alone: 9 for "emuethK41".
std::vector<uint8_t> TextBytes(const char* sz) { return std::vector<uint8_t>(sz, sz + strlen(sz)); }

std::vector<uint8_t> EthConfigBytes(int iPort)
{
    std::vector<uint8_t> a = {127, 0, 0, 2, 255, 255, 255, 0, 127, 0, 0, 1};
    a.push_back(static_cast<uint8_t>(iPort & 0xFF));
    a.push_back(static_cast<uint8_t>(iPort >> 8));
    a.resize(36, 0); // use_dhcp 0, dns 0.0.0.0, reserved zero
    return a;
}

std::vector<uint8_t> CalibStateBytes()
{
    std::vector<uint8_t> a(22, 0);
    a[0] = 0x08;
    a[1] = 0x10;
    return a;
}

// The frame that must come back for stCommand.
QX_LL_EthCommand ExpectedReply(const QX_LL_EthCommand& stCommand, const CommandCase& stCase)
{
    // Starting from the command itself means that serial number, envelope, offset and padding are
    // expected back unchanged.
    QX_LL_EthCommand st = stCommand;
    st.stCmd.code = RESP_DE_OK;
    st.stCmd.bytelen = stCase.iBytelen;
    // Clearing has to come before the copy, which would otherwise be wiped out again.
    if (stCase.eRest == CommandCase::ZEROED)
        memset(st.stCmd.prm, 0, sizeof(st.stCmd.prm));
    std::copy(stCase.aReply.begin(), stCase.aReply.end(), st.stCmd.prm);
    if (stCase.eRest == CommandCase::TEXT) {
        // For "em0" the zero goes to index 3; from index 4 up to the byte before the last, the
        // pattern of the command must still be there.
        st.stCmd.prm[stCase.aReply.size()] = 0;
        st.stCmd.prm[sizeof(st.stCmd.prm) - 1] = 0;
    }
    return st;
}

void RunCommandCases(int hCommand, const std::vector<CommandCase>& aCases, uint32_t iFirstSerial)
{
    uint32_t iSerial = iFirstSerial;
    for (const CommandCase& stCase : aCases) {
        SCOPED_TRACE(stCase.szName);
        // A new serial number per command makes a late reply to an earlier command fail the
        // comparison.
        QX_LL_EthCommand stCommand = MakeCommand(iSerial++, stCase.iCode, stCase.aPrm);
        QX_LL_EthCommand stReply;
        ASSERT_TRUE(Exchange(hCommand, stCommand, &stReply));
        QX_LL_EthCommand stExpected = ExpectedReply(stCommand, stCase);
        // The full comparison below covers these two fields as well; checking them separately
        // makes a failure say what was wrong.
        EXPECT_EQ(stReply.stCmd.code, RESP_DE_OK);
        EXPECT_EQ(stReply.stCmd.bytelen, stCase.iBytelen);
        EXPECT_EQ(memcmp(&stReply, &stExpected, sizeof(stReply)), 0) << "every other byte comes back as sent";
    }
}

TEST_F(EmulatorTest, CommandTableAnswersAndEchoesEverythingElse)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(0, &stPair));
    const auto ECHO = CommandCase::ECHO, TEXT = CommandCase::TEXT, ZEROED = CommandCase::ZEROED;
    // The order of the entries matters: the rate is read first as the default, then after each
    // change, and shows the limits 1 and 600. The window values agree with each other: 165 - 6 + 1
    // = 160 and 125 - 6 + 1 = 120.
    const std::vector<CommandCase> aCases = {
        {"DE version", CMD_DE_GET_DE_VERSION, {}, 26, TextBytes("Emulated eth camera DE 1.0"), TEXT},
        {"CA version", CMD_DE_GET_CA_VERSION, {}, 26, TextBytes("Emulated eth camera CA 1.0"), TEXT},
        {"product code", CMD_DE_GET_PRODUCT_CODE, {}, 9, TextBytes("emuethK41"), TEXT},
        {"unit number", CMD_DE_GET_UNIT_NUMBER, {}, 3, TextBytes("em0"), TEXT},
        {"woi top", CMD_DE_GET_WOI_TOP, {}, 2, Int16Bytes(6), ECHO},
        {"woi bottom", CMD_DE_GET_WOI_BOTTOM, {}, 2, Int16Bytes(125), ECHO},
        {"woi left", CMD_DE_GET_WOI_LEFT, {}, 2, Int16Bytes(6), ECHO},
        {"woi right", CMD_DE_GET_WOI_RIGHT, {}, 2, Int16Bytes(165), ECHO},
        {"woi size", CMD_DE_GET_WOI_SIZE, {}, 4, {160, 0, 120, 0}, ECHO},
        {"config status", CMD_DE_GET_CONFIG_STATUS, {}, 2, Int16Bytes(1), ECHO},
        {"device type", CMD_DE_GET_DEVICE_TYPE, {}, 2, Int16Bytes(2), ECHO},
        {"mac", CMD_DE_ETH_MAC, {}, 6, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, ECHO},
        {"eth config", CMD_DE_ETH_CONFIG2, {}, 36, EthConfigBytes(1289), ECHO},
        {"calib state", CMD_DE_GET_CALIB_STATE, {}, 22, CalibStateBytes(), ECHO},
        {"fps default", CMD_DE_GET_FPS, {}, 2, Int16Bytes(10), ECHO},
        {"set fps 0", CMD_DE_SET_FPS, Int16Bytes(0), 0, Int16Bytes(0), ECHO},
        {"fps 0 -> 1", CMD_DE_GET_FPS, {}, 2, Int16Bytes(1), ECHO},
        {"set fps 1000", CMD_DE_SET_FPS, Int16Bytes(1000), 0, Int16Bytes(1000), ECHO},
        {"fps 1000 -> 600", CMD_DE_GET_FPS, {}, 2, Int16Bytes(600), ECHO},
        {"set fps -7", CMD_DE_SET_FPS, Int16Bytes(-7), 0, Int16Bytes(-7), ECHO},
        {"fps -7 -> 1", CMD_DE_GET_FPS, {}, 2, Int16Bytes(1), ECHO},
        {"set fps 25", CMD_DE_SET_FPS, Int16Bytes(25), 0, Int16Bytes(25), ECHO},
        {"fps 25", CMD_DE_GET_FPS, {}, 2, Int16Bytes(25), ECHO},
        {"set fps div", CMD_DE_SET_FPS_DIV, Int16Bytes(250), 0, Int16Bytes(250), ECHO},
        {"unknown set mode", CMD_DE_SET_MODE, Int16Bytes(3), 0, {}, ZEROED},
        {"unknown 0x8011", CMD_DE_8011, {1, 2, 3, 4}, 0, {}, ZEROED},
        {"unknown 0x7777", 0x7777, {}, 0, {}, ZEROED},
    };
    RunCommandCases(stPair.clCommand.Get(), aCases, 100);

    // Camera 12 speaks for itself.
    Pair stPair12;
    // The pair to camera 0 stays open, so two cameras are in use at once. Camera 0 was left at 25
    // frames per second; camera 12 must still report its default of 10.
    ASSERT_TRUE(OpenPair(12, &stPair12));
    RunCommandCases(stPair12.clCommand.Get(),
                    {{"unit number 12", CMD_DE_GET_UNIT_NUMBER, {}, 4, TextBytes("em12"), TEXT},
                     {"eth config 12", CMD_DE_ETH_CONFIG2, {}, 36, EthConfigBytes(1289 + 24), ECHO},
                     {"fps of its own", CMD_DE_GET_FPS, {}, 2, Int16Bytes(10), ECHO}},
                    200);
}

TEST_F(EmulatorTest, InvalidCommandFramesAreDroppedAndSplitFramesAnswered)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(0, &stPair));
    const int h = stPair.clCommand.Get();

    // Three damaged frames, each with one wrong envelope field and its own serial number, so an
    // answer to one of them would be recognised.
    QX_LL_EthCommand stBadMagic = MakeCommand(1, CMD_DE_GET_FPS);
    stBadMagic.szMagic[0] = 'X';
    QX_LL_EthCommand stBadType = MakeCommand(2, CMD_DE_GET_FPS);
    QX_WriteBE32(&stBadType.iType, 3);
    QX_LL_EthCommand stBadSize = MakeCommand(3, CMD_DE_GET_FPS);
    QX_WriteBE32(&stBadSize.iSize, 447);
    for (const QX_LL_EthCommand* p : {&stBadMagic, &stBadType, &stBadSize})
        ASSERT_TRUE(SendAll(h, p, sizeof(*p)));

    // A frame that arrives in two parts is answered once it is whole.
    QX_LL_EthCommand stGood = MakeCommand(4, CMD_DE_GET_FPS);
    ASSERT_TRUE(SendAll(h, &stGood, 200));
    // Silence here covers two things: the half frame is not answered early, and the three damaged
    // ones got no reply.
    EXPECT_FALSE(WaitReadable(h, 100));
    ASSERT_TRUE(SendAll(h, reinterpret_cast<const char*>(&stGood) + 200, sizeof(stGood) - 200));

    QX_LL_EthCommand stReply;
    ASSERT_TRUE(ReadExact(h, &stReply, sizeof(stReply), 2000));
    // Serial number 4 proves that the first reply on the connection belongs to the good frame.
    EXPECT_EQ(stReply.stCmd.serialn, 4u);
    EXPECT_EQ(stReply.stCmd.prm16[0], 10);
    EXPECT_FALSE(WaitReadable(h, 100));
}

// ---------------------------------------------------------------------------
// Streaming

TEST_F(EmulatorTest, StreamsTheTestPatternUntilStopped)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(1, &stPair));
    const int hCommand = stPair.clCommand.Get();
    const int hImage = stPair.clImage.Get();
    ExpectPlainAck(hCommand, 1, CMD_DE_SET_FPS, Int16Bytes(40));
    ExpectPlainAck(hCommand, 2, CMD_DE_SENSOR_START);

    Frame stFrame;
    ASSERT_TRUE(ReadFrame(hImage, &stFrame, 3000));
    ExpectEmulatorHeader(stFrame.stHeader, 40);
    uint32_t iCounter = Counter(stFrame);

    // Named points of the pattern, then the whole pattern.
    EXPECT_EQ(PixelValue(stFrame, PLANE_B, 7, 100), 100);
    // Column 3 lies in the first 16 columns, where all four planes carry the row number, hence 7.
    EXPECT_EQ(PixelValue(stFrame, PLANE_B, 7, 3), 7);
    EXPECT_EQ(PixelValue(stFrame, PLANE_Z, 7, 100), 2100);
    // (16 - 320) * 14 = -4256; the last column gives (639 - 320) * 14 = 4466. In the Y plane, row
    // 0 gives -240 * 14 = -3360 and row 479 gives 239 * 14 = 3346.
    EXPECT_EQ(PixelValue(stFrame, PLANE_X, 0, 16), -4256);
    EXPECT_EQ(PixelValue(stFrame, PLANE_X, 0, 639), 4466);
    EXPECT_EQ(PixelValue(stFrame, PLANE_Y, 0, 16), -3360);
    EXPECT_EQ(PixelValue(stFrame, PLANE_Y, 479, 639), 3346);
    // Counted and checked once, since a wrong pattern could otherwise report more than a million
    // separate failures.
    int iMismatches = 0;
    for (int y = 0; y < kFrameRows; y++)
        for (int x = 0; x < kFrameCols; x++) {
            int aExpected[4] = {y, y, y, y};
            if (x >= 16) {
                aExpected[PLANE_B] = x;
                aExpected[PLANE_Z] = x + 2000;
                aExpected[PLANE_X] = (x - kFrameCols / 2) * 14;
                aExpected[PLANE_Y] = (y - kFrameRows / 2) * 14;
            }
            for (int iPlane = 0; iPlane < 4; iPlane++)
                iMismatches += PixelValue(stFrame, iPlane, y, x) != aExpected[iPlane];
        }
    EXPECT_EQ(iMismatches, 0);

    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ReadFrame(hImage, &stFrame, 3000));
        ExpectEmulatorHeader(stFrame.stHeader, 40);
        // The counter must rise by exactly one, so a skipped frame fails here even if the images
        // themselves are right.
        EXPECT_EQ(Counter(stFrame), ++iCounter);
    }

    // Once the stop is acknowledged no new frame is handed over; what was
    // handed over before arrives whole.
    ExpectPlainAck(hCommand, 3, CMD_DE_SENSOR_STOP);
    // At 40 frames per second a frame is due every 25 ms, so 300 ms of silence means the stream
    // has ended and not that it is between two frames.
    while (WaitReadable(hImage, 300)) {
        ASSERT_TRUE(ReadFrame(hImage, &stFrame, 2000));
        EXPECT_EQ(Counter(stFrame), ++iCounter);
    }
    EXPECT_FALSE(WaitReadable(hImage, 400)) << "frames after the stop";
    // The line travels through the pipe and the reader thread and may arrive after the frame
    // itself, so it is waited for before the lines are counted.
    EXPECT_GE(m_clEmulator.WaitForLine("[1] ***** Camera_img: Sent image " + std::to_string(iCounter) + " (", 1000), 0);
    int iSent = m_clEmulator.CountLines("[1] ***** Camera_img: Sent image ");
    // Numbering starts at 0, so a last counter of 5 means six lines.
    EXPECT_EQ(static_cast<uint32_t>(iSent), iCounter + 1);
    // No waiting time is needed, because the line of the last image, printed later, has already
    // been found.
    EXPECT_GE(m_clEmulator.WaitForLine("[1] ***** Camera_img: Sent image 0 (80 header bytes + 2457600 bytes)", 0), 0);

    // A second start goes on counting.
    ExpectPlainAck(hCommand, 4, CMD_DE_SENSOR_START);
    ASSERT_TRUE(ReadFrame(hImage, &stFrame, 3000));
    EXPECT_EQ(Counter(stFrame), ++iCounter);
    ExpectPlainAck(hCommand, 5, CMD_DE_SENSOR_STOP);
}

TEST_F(EmulatorTest, FrameRateDividerIsClampedToOneHundred)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(6, &stPair));
    const int hCommand = stPair.clCommand.Get();
    // 600 frames per second is a 1 ms period; the divider 250 becomes 100, so
    // a frame comes every 100 ms (250 would give 250 ms, no divider 1 ms).
    ExpectPlainAck(hCommand, 1, CMD_DE_SET_FPS, Int16Bytes(600));
    ExpectPlainAck(hCommand, 2, CMD_DE_SET_FPS_DIV, Int16Bytes(250));
    ExpectPlainAck(hCommand, 3, CMD_DE_SENSOR_START);

    Frame stFrame;
    // The first frame is read before the clock starts, so the start-up time isn't measured.
    ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 3000));
    // The header reports the rate as set, 600, and not the rate that results from the divider.
    ExpectEmulatorHeader(stFrame.stHeader, 600);
    auto t0 = Clock::now();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 3000));
    long iMs = ElapsedMs(t0);
    // Three periods of 100 ms are about 300 ms. Without a divider it would be about 3 ms and with
    // 250 about 750 ms, both outside the limits.
    EXPECT_GE(iMs, 250);
    EXPECT_LE(iMs, 650);

    // The stop is acknowledged without waiting out the frame pause.
    auto t1 = Clock::now();
    ExpectPlainAck(hCommand, 4, CMD_DE_SENSOR_STOP);
    EXPECT_LE(ElapsedMs(t1), 1000);
}

TEST_F(EmulatorTest, HostThatStopsReadingMakesTheCameraSkipWholeFrames)
{
    Pair stPair;
    // A small receive buffer lets the host's side take little of a 2.4 MB frame, so unsent data
    // soon piles up at the camera.
    ASSERT_TRUE(OpenPair(2, &stPair, 64 * 1024));
    const int hCommand = stPair.clCommand.Get();
    ExpectPlainAck(hCommand, 1, CMD_DE_SET_FPS, Int16Bytes(600));
    ExpectPlainAck(hCommand, 2, CMD_DE_SENSOR_START);

    long iSkip = m_clEmulator.WaitForLine("[2] Camera_img: Too much data buffered (unsent), skipping image ", 10000);
    ASSERT_GE(iSkip, 0);
    // A longer timeout than usual, as the image connection is still blocked at this point and the
    // command must be answered all the same.
    ExpectPlainAck(hCommand, 3, CMD_DE_SENSOR_STOP, {}, 5000);

    // Everything handed over arrives, frame by frame, with whole frames
    // missing where the camera skipped.
    std::vector<uint32_t> aReceived;
    Frame stFrame;
    auto t0 = Clock::now();
    while (ElapsedMs(t0) < 20000 && WaitReadable(stPair.clImage.Get(), 500)) {
        // A frame cut off in the middle would shift the stream, and this read or the header check
        // of the next frame would fail.
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 3000));
        ExpectEmulatorHeader(stFrame.stHeader, 600);
        aReceived.push_back(Counter(stFrame));
    }

    // The console lines are the camera's own account of what it sent and skipped; they are
    // compared with what really arrived.
    std::set<uint32_t> aSent, aSkipped;
    for (const std::string& sz : m_clEmulator.Lines()) {
        unsigned iNr = 0;
        if (sscanf(sz.c_str(), "[2] ***** Camera_img: Sent image %u (80 header bytes + 2457600 bytes)", &iNr) == 1)
            aSent.insert(iNr);
        else if (sscanf(sz.c_str(), "[2] Camera_img: Too much data buffered (unsent), skipping image %u", &iNr) == 1)
            aSkipped.insert(iNr);
    }
    // Without a skipped frame the comparisons below would pass without having tested anything.
    ASSERT_FALSE(aSkipped.empty());
    EXPECT_EQ(std::set<uint32_t>(aReceived.begin(), aReceived.end()), aSent);
    EXPECT_TRUE(std::is_sorted(aReceived.begin(), aReceived.end()));
    // Sent and skipped frames together are every number once.
    for (uint32_t i = 0; i < aSent.size() + aSkipped.size(); i++)
        EXPECT_EQ(aSent.count(i) + aSkipped.count(i), 1u) << i;
}

TEST_F(EmulatorTest, ClosingWhileStartedReturnsTheCameraToIdle)
{
    uint32_t iFirstCounter = 0;
    {
        // The inner block ends both connections while the camera is still streaming; no stop
        // command is sent.
        Pair stPair;
        ASSERT_TRUE(OpenPair(4, &stPair));
        ExpectPlainAck(stPair.clCommand.Get(), 1, CMD_DE_SET_FPS, Int16Bytes(50));
        ExpectPlainAck(stPair.clCommand.Get(), 2, CMD_DE_SENSOR_START);
        Frame stFrame;
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 3000));
        iFirstCounter = Counter(stFrame);
    }
    // The close is noticed by the emulator some time later, so the test waits for it; a new
    // connection before that could get the busy word.
    ASSERT_GE(m_clEmulator.WaitForLine("[4] Camera: TCP connections closed", 3000), 0);

    // A new open works at once; the rate and the frame counter carry over.
    Pair stPair;
    ASSERT_TRUE(OpenPair(4, &stPair));
    EXPECT_EQ(GetFps(stPair.clCommand.Get(), 3), 50);
    ExpectPlainAck(stPair.clCommand.Get(), 4, CMD_DE_SENSOR_START);
    Frame stFrame;
    ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 3000));
    // Greater, not exactly one more: frames handed over after the one read here and before the
    // close have used up numbers too.
    EXPECT_GT(Counter(stFrame), iFirstCounter);
    ExpectPlainAck(stPair.clCommand.Get(), 5, CMD_DE_SENSOR_STOP);
}

} // namespace
