// test_emu_options.cpp - the emulator's options seen from the network with
// plain sockets: its command line, cameras on ports of one's choosing beside
// another emulator, a replayed recording, every fault it can act out, and the
// bounds it keeps against a host that floods it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_run.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "recording_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using qxtest::EmulatorRun;

const char* const kHost = "127.0.0.1";
// One image's pixels are 640 * 480 * 8 = 2457600 bytes, the same total the truncate and stall
// console lines give. The image header is read separately and is not part of it.
const int kFrameBytes = 640 * 480 * 8;

// Uses the steady clock, so a change of the system time during a test cannot shorten or stretch a
// timeout.
long ElapsedMs(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// ---------------------------------------------------------------------------
// Plain sockets with bounded waits.

class Fd {
public:
    explicit Fd(int h = -1) : m_h(h) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : m_h(o.m_h) { o.m_h = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        // The handle held so far is closed before the new one is taken over. Otherwise assigning
        // to a Pair member that is already connected would leak the old connection.
        Reset();
        m_h = o.m_h;
        o.m_h = -1;
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_h; }
    void Reset()
    {
        if (m_h >= 0)
            close(m_h);
        // Marking the object empty keeps the destructor from closing the same number again after
        // it may have been given to another descriptor.
        m_h = -1;
    }

private:
    int m_h;
};

sockaddr_in Address(const char* szIP, int iPort)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, szIP, &st.sin_addr);
    return st;
}

// Returns an empty Fd when the connection is refused, so a caller tests Get() < 0. The tests also
// use this to show that nothing listens on a port.
Fd Connect(int iPort, int iRecvBuffer = 0)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The receive buffer has to be set before connect(), because TCP settles its window scaling
    // during the handshake. With 0 the system's own size stays in place.
    if (iRecvBuffer > 0)
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &iRecvBuffer, sizeof(iRecvBuffer));
    sockaddr_in st = Address(kHost, iPort);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&st), sizeof(st)) != 0)
        return Fd();
    return fd;
}

// A closed connection also counts as readable, since recv() would return at once. A false result
// therefore means that neither data nor a close came within the time.
bool WaitReadable(int h, int iTimeoutMs)
{
    pollfd st{h, POLLIN, 0};
    // poll() takes a negative timeout as waiting forever. A deadline that has already passed is
    // raised to 0, which still reports data that is waiting.
    return poll(&st, 1, std::max(iTimeoutMs, 0)) == 1;
}

// Collects exactly iLength bytes, however TCP has split them. The timeout covers the whole read
// and not each piece: with 3000 ms allowed and 1200 ms gone, the next wait gets 1800 ms. A close
// or an error before the last byte gives false, and the buffer then holds only part of the data.
bool ReadExact(int h, void* pBuf, size_t iLength, int iTimeoutMs)
{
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

// Reads until the peer closes (bounded); the bytes read, or -1 on timeout.
long ReadUntilClose(int h, int iTimeoutMs)
{
    auto t0 = Clock::now();
    long iTotal = 0;
    char acBuf[65536];
    for (;;) {
        if (!WaitReadable(h, iTimeoutMs - static_cast<int>(ElapsedMs(t0))))
            return -1;
        ssize_t iRead = recv(h, acBuf, sizeof(acBuf), 0);
        if (iRead <= 0)
            return iTotal;
        iTotal += iRead;
    }
}

// Builds a whole command with its envelope. bParam and not the value decides whether a parameter
// goes along, so that a parameter of 0 can be told from none.
QX_LL_EthCommand MakeCommand(uint32_t iSerial, uint16_t iCode, int16_t iParam = 0, bool bParam = false)
{
    QX_LL_EthCommand st;
    // Clearing comes before the envelope is written, since it would wipe it otherwise. It also
    // leaves bytelen at 0 for commands without a parameter.
    memset(&st, 0, sizeof(st));
    QX_WriteEnvelope(&st, sizeof(st), QX_LL_TYPE_COMMAND);
    st.stCmd.serialn = iSerial;
    st.stCmd.code = iCode;
    st.stCmd.iReturnBytesRequested = 420;
    if (bParam) {
        st.stCmd.bytelen = 2;
        memcpy(st.stCmd.prm, &iParam, 2);
    }
    return st;
}

bool SendCommand(int h, const QX_LL_EthCommand& st)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test program. A command sent only in part counts as failed.
    return send(h, &st, sizeof(st), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(st));
}

// An answer has the same fixed size as a command, so the struct is read whole and no length has to
// be looked at first.
bool ReadAnswer(int h, QX_LL_EthCommand* p, int iTimeoutMs = 3000) { return ReadExact(h, p, sizeof(*p), iTimeoutMs); }

// Sends a command and returns its answer's code (0 when none came).
uint16_t Ask(int h, uint32_t iSerial, uint16_t iCode, int16_t iParam = 0, bool bParam = false,
             QX_LL_EthCommand* pAnswer = nullptr)
{
    QX_LL_EthCommand stAnswer;
    if (!SendCommand(h, MakeCommand(iSerial, iCode, iParam, bParam)) || !ReadAnswer(h, &stAnswer))
        return 0;
    if (pAnswer != nullptr)
        *pAnswer = stAnswer;
    return stAnswer.stCmd.serialn == iSerial ? stAnswer.stCmd.code : 0;
}

std::string TextAnswer(const QX_LL_EthCommand& st)
{
    // The text is taken by its length and not up to a terminating zero. The length comes from the
    // other side, so it is capped at the 420 bytes that MakeCommand asks for.
    return std::string(reinterpret_cast<const char*>(st.stCmd.prm), std::min<size_t>(st.stCmd.bytelen, 420));
}

// The two connections of one host. Both close when the object goes out of scope, the image
// connection first because members are destroyed in reverse order.
struct Pair {
    Fd clCommand;
    Fd clImage;
};

// Opens a connection pair as the library does: command connection, status
// word naming the image port, image connection.
::testing::AssertionResult OpenPair(int iCommandPort, Pair* p, int iImageRecvBuffer = 0)
{
    p->clCommand = Connect(iCommandPort);
    if (p->clCommand.Get() < 0)
        return ::testing::AssertionFailure() << "no command connection on " << iCommandPort;
    unsigned char ac[4];
    if (!ReadExact(p->clCommand.Get(), ac, 4, 3000))
        return ::testing::AssertionFailure() << "no status word on " << iCommandPort;
    uint32_t iImagePort = QX_ReadBE32(ac);
    if (iImagePort != static_cast<uint32_t>(iCommandPort + 1))
        return ::testing::AssertionFailure() << "status word " << iImagePort << " on " << iCommandPort;
    p->clImage = Connect(static_cast<int>(iImagePort), iImageRecvBuffer);
    if (p->clImage.Get() < 0)
        return ::testing::AssertionFailure() << "no image connection on " << iImagePort;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Start(Pair& p, int iFps)
{
    if (Ask(p.clCommand.Get(), 1, CMD_DE_SET_FPS, static_cast<int16_t>(iFps), true) != RESP_DE_OK ||
        Ask(p.clCommand.Get(), 2, CMD_DE_SENSOR_START) != RESP_DE_OK)
        return ::testing::AssertionFailure() << "start not acknowledged";
    return ::testing::AssertionSuccess();
}

struct Frame {
    QX_LL_EthImageHeader stHeader;
    std::vector<uint8_t> aPixels;
    uint32_t Counter() const { return stHeader.stHeader.processedframecounter; }
};

// Checks the envelope before reading the pixels, so a stream that is out of step fails at the
// header instead of passing off other bytes as an image. Header and pixels each get the full
// timeout, so a call can take up to twice iTimeoutMs. The pixel buffer can be reused from frame to
// frame.
bool ReadFrame(int h, Frame* p, int iTimeoutMs = 5000)
{
    p->aPixels.resize(kFrameBytes);
    return ReadExact(h, &p->stHeader, sizeof(p->stHeader), iTimeoutMs) &&
           QX_CheckEnvelope(&p->stHeader, sizeof(p->stHeader), QX_LL_TYPE_IMAGE) &&
           ReadExact(h, p->aPixels.data(), p->aPixels.size(), iTimeoutMs);
}

// Numbers the console gives in lines that match szFormat (one %u).
std::set<uint32_t> NumbersInLines(EmulatorRun& clEmu, const char* szFormat)
{
    std::set<uint32_t> a;
    for (const std::string& sz : clEmu.Lines()) {
        unsigned i = 0;
        if (sscanf(sz.c_str(), szFormat, &i) == 1)
            a.insert(i);
    }
    return a;
}

// Waits until at least iCount console lines contain szNeedle.
bool WaitForCount(EmulatorRun& clEmu, const std::string& szNeedle, int iCount, int iTimeoutMs)
{
    auto t0 = Clock::now();
    while (clEmu.CountLines(szNeedle) < iCount) {
        if (ElapsedMs(t0) > iTimeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Takes the resident memory in kB from the VmRSS line of /proc. The result is -1 when the process
// is gone or the line is missing, so callers check for a positive value.
long ResidentKb(pid_t iPid)
{
    FILE* f = fopen(("/proc/" + std::to_string(iPid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    char sz[256];
    long iKb = -1;
    while (fgets(sz, sizeof(sz), f) != nullptr)
        if (sscanf(sz, "VmRSS: %ld kB", &iKb) == 1)
            break;
    fclose(f);
    return iKb;
}

// ---------------------------------------------------------------------------
// Command line

TEST(EmulatorCommandLine, IsCheckedBeforeAnyCameraStarts)
{
    // A readable recording whose images have the wrong size. It reaches the size check, while the
    // nonexistent file in the case before it already fails at opening.
    qxtest::TempRecording clSmall(qxtest::WriteRecording({qxtest::MakeRecordedFrame(0, 160, 120)}));
    ASSERT_FALSE(clSmall.Path().empty());
    // szText only has to appear somewhere in the output, so a case can name the telling part of a
    // message.
    struct Case {
        std::vector<std::string> aArgs;
        int iExit;
        const char* szText;
    };
    const std::vector<Case> aCases = {
        {{"--help"}, 0, "--fault KIND[=VALUE][@CAMERA]"},
        {{"--bogus"}, 2, "usage: qx_emulator"},
        {{"-v"}, 2, "unknown option -v"},
        {{"--cameras", "0"}, 2, "--cameras 0: must be 1 to 15"},
        {{"--cameras", "16"}, 2, "must be 1 to 15"},
        {{"--cameras"}, 2, "--cameras needs a value"},
        {{"--base-port", "65530"}, 2, "do not fit below 65536"},
        {{"--base-port", "12x"}, 2, "must be a port number"},
        {{"--fault", "drop=1.5"}, 2, "unknown kind or bad value"},
        {{"--fault", "drop"}, 2, "unknown kind or bad value"},
        {{"--fault", "fly=1"}, 2, "unknown kind or bad value"},
        {{"--fault", "silent=3"}, 2, "unknown kind or bad value"},
        {{"--fault", "late=0"}, 2, "unknown kind or bad value"},
        {{"--fault", "stall=10@15"}, 2, "must be 0 to 14"},
        {{"--cameras", "2", "--fault", "late=10@2"}, 2, "names camera 2 of only 2"},
        {{"--seed", "-1"}, 2, "--seed -1"},
        {{"--loop"}, 2, "--loop needs --replay"},
        {{"--replay", "/nonexistent/r.3dd"}, 1, "cannot replay /nonexistent/r.3dd"},
        {{"--replay", clSmall.Path()}, 1, "is 160 x 120 pixels of 8 bytes; the emulated camera sends 640 x 480"},
    };
    for (const Case& stCase : aCases) {
        std::string szArgs;
        for (const std::string& sz : stCase.aArgs)
            szArgs += sz + " ";
        // Puts the arguments of the current case into each failure message, as all cases share the
        // same checks.
        SCOPED_TRACE(szArgs);
        EmulatorRun clEmu;
        ASSERT_TRUE(clEmu.Start(stCase.aArgs, 0));
        EXPECT_EQ(clEmu.WaitExit(5000), stCase.iExit);
        std::string szText = clEmu.Text();
        EXPECT_NE(szText.find(stCase.szText), std::string::npos) << szText;
        EXPECT_EQ(szText.find("Emulated camera"), std::string::npos) << "no camera starts";
    }
}

// ---------------------------------------------------------------------------
// Cameras and ports

std::vector<std::vector<uint8_t>> Discover(int iTimeoutMs)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in st = Address(kHost, 0);
    // Port 0 lets the system pick a free port. getsockname() then tells which one it is, and the
    // request must carry that number because the replies are awaited on this socket.
    bind(fd.Get(), reinterpret_cast<sockaddr*>(&st), sizeof(st));
    socklen_t iLen = sizeof(st);
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&st), &iLen);
    uint8_t ac[20];
    QX_WriteEnvelope(ac, 20, QX_LL_TYPE_DISCOVERY_REQUEST);
    // sin_port is in network byte order. ntohs() brings it back to a plain number first, since
    // QX_WriteBE32 does its own conversion and the port would otherwise be swapped twice.
    QX_WriteBE32(ac + 12, ntohs(st.sin_port));
    QX_WriteBE32(ac + 16, 0);
    sockaddr_in stTo = Address(kHost, QX_LL_DISCOVERY_PORT);
    sendto(fd.Get(), ac, sizeof(ac), 0, reinterpret_cast<sockaddr*>(&stTo), sizeof(stTo));
    std::vector<std::vector<uint8_t>> aReplies;
    while (WaitReadable(fd.Get(), iTimeoutMs)) {
        std::vector<uint8_t> a(64);
        ssize_t iRead = recv(fd.Get(), a.data(), a.size(), 0);
        if (iRead <= 0)
            break;
        a.resize(static_cast<size_t>(iRead));
        aReplies.push_back(a);
    }
    return aReplies;
}

TEST(EmulatorCameras, TwoEmulatorsRunSideBySideOnTheirOwnPorts)
{
    EmulatorRun clFirst, clSecond;
    ASSERT_TRUE(clFirst.Start({"--cameras", "2"}, 2)) << clFirst.Text();
    ASSERT_TRUE(clSecond.Start({"--cameras", "3", "--base-port", "1401"}, 3)) << clSecond.Text();

    // The second emulator's camera 2: command port 1401 + 4, image port 1406.
    Pair stSecond;
    ASSERT_TRUE(OpenPair(1405, &stSecond));
    QX_LL_EthCommand stAnswer;
    ASSERT_EQ(Ask(stSecond.clCommand.Get(), 1, CMD_DE_GET_UNIT_NUMBER, 0, false, &stAnswer), RESP_DE_OK);
    EXPECT_EQ(TextAnswer(stAnswer), "em2");
    ASSERT_EQ(Ask(stSecond.clCommand.Get(), 2, CMD_DE_ETH_CONFIG2, 0, false, &stAnswer), RESP_DE_OK);
    uint16_t iPort = 0;
    // The answer holds the command port in bytes 12 and 13 of its parameters. It is copied out
    // because a packed byte position need not be aligned for a 16-bit read.
    memcpy(&iPort, stAnswer.stCmd.prm + 12, 2);
    EXPECT_EQ(iPort, 1405);

    // Both stream at the same time.
    Pair stFirst;
    ASSERT_TRUE(OpenPair(1291, &stFirst));
    ASSERT_TRUE(Start(stFirst, 50));
    ASSERT_TRUE(Start(stSecond, 50));
    Frame stFrame;
    // Reading from the two streams in turn shows that neither camera has to finish before the
    // other can send.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(ReadFrame(stFirst.clImage.Get(), &stFrame));
        ASSERT_TRUE(ReadFrame(stSecond.clImage.Get(), &stFrame));
    }

    // Only the cameras asked for listen.
    EXPECT_LT(Connect(1293).Get(), 0) << "first emulator runs two cameras";
    EXPECT_LT(Connect(1407).Get(), 0) << "second emulator runs three cameras";

    // The first holds the discovery port and answers for its own cameras; the
    // second says it cannot.
    std::vector<std::vector<uint8_t>> aReplies = Discover(500);
    // Two replies are the first emulator's two cameras; one from the second emulator would raise
    // the count. The check must stop the test here, because the next line reads the second reply.
    ASSERT_EQ(aReplies.size(), 2u);
    EXPECT_EQ(QX_ReadBE32(aReplies[1].data() + 16), 1291u);
    EXPECT_GE(clSecond.WaitForLine("[0] Camera: discovery port 1288 in use", 1000), 0);
}

// ---------------------------------------------------------------------------
// Replay

class EmulatorReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; i++)
            m_aRecorded.push_back(qxtest::MakeRecordedFrame(i));
        // A recording cut off in its last record still plays its whole ones.
        m_szPath = qxtest::WriteRecording(m_aRecorded, 1000);
        ASSERT_FALSE(m_szPath.empty());
    }
    void TearDown() override { unlink(m_szPath.c_str()); }

    // Compares the pixels and those header fields that come from the recording. The frame counter
    // and the reported frame rate are left out because the camera sets them itself. The three
    // words of the recorded timestamp appear in the sent header as ExpStartSec, ExpStartMSec and
    // ExpDuration.
    void ExpectRecordedFrame(const Frame& stFrame, int iRecord)
    {
        const qxtest::RecordedFrame& stRec = m_aRecorded[static_cast<size_t>(iRecord)];
        EXPECT_TRUE(stFrame.aPixels == stRec.aPixels) << "pixels of record " << iRecord;
        // Packed fields are copied out before comparing (no references to them).
        const QX_FRAME_HEADER_EXT st = stFrame.stHeader.stHeader;
        const QX_FRAME_HEADER stRecorded = stRec.stHeader;
        EXPECT_EQ(unsigned(st.ncols), 640u);
        EXPECT_EQ(unsigned(st.nrows), 480u);
        EXPECT_EQ(unsigned(st.bytesperpixel), 8u);
        EXPECT_EQ(unsigned(st.version), 1u);
        EXPECT_EQ(uint32_t(st.shutter), uint32_t(stRecorded.shutter));
        EXPECT_EQ(uint32_t(st.mode), uint32_t(stRecorded.mode));
        EXPECT_EQ(int32_t(st.temperature), int32_t(stRecorded.temperature));
        EXPECT_EQ(uint32_t(st.lasterrorframe), uint32_t(stRecorded.lasterrorframe));
        EXPECT_EQ(uint32_t(st.ExpStartSec), uint32_t(stRecorded.timestamp[0]));
        EXPECT_EQ(uint32_t(st.ExpStartMSec), uint32_t(stRecorded.timestamp[1]));
        EXPECT_EQ(uint32_t(st.ExpDuration), uint32_t(stRecorded.timestamp[2]));
    }

    std::vector<qxtest::RecordedFrame> m_aRecorded;
    std::string m_szPath;
};

TEST_F(EmulatorReplay, SendsEachRecordOnceWithTheCamerasOwnCounter)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--replay", m_szPath}, 1)) << clEmu.Text();
    // A timeout of 0 means that the line must already be on the console once Start has returned.
    EXPECT_GE(clEmu.WaitForLine("the last 1000 bytes are not a whole frame and are left out", 0), 0);
    EXPECT_GE(clEmu.WaitForLine("Replay: " + m_szPath + ", 3 frames", 0), 0);

    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 100));
    Frame stFrame;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
        EXPECT_EQ(stFrame.Counter(), static_cast<uint32_t>(i));
        EXPECT_EQ(uint32_t(stFrame.stHeader.stHeader.reportedframerate), 100u);
        ExpectRecordedFrame(stFrame, i);
    }
    EXPECT_GE(clEmu.WaitForLine("[0] Camera_img: Recording ended, 3 images sent", 2000), 0);
    // As a close would be readable too, this also shows that the connection stays open after the
    // recording has ended.
    EXPECT_FALSE(WaitReadable(stPair.clImage.Get(), 300)) << "nothing after the last record";
}

TEST_F(EmulatorReplay, LoopStartsOverAndANewConnectionStartsFromTheFirstRecord)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--replay", m_szPath, "--loop"}, 1)) << clEmu.Text();
    {
        Pair stPair;
        ASSERT_TRUE(OpenPair(1289, &stPair));
        ASSERT_TRUE(Start(stPair, 100));
        Frame stFrame;
        // Five frames pass the end of the three records, so the order expected is 0, 1, 2, 0, 1.
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
            ExpectRecordedFrame(stFrame, i % 3);
        }
    }
    // The camera must have let go of the first pair before the next connection. While it is still
    // busy it answers with status word 0, and OpenPair would fail.
    ASSERT_GE(clEmu.WaitForLine("[0] Camera: TCP connections closed", 3000), 0);
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 100));
    Frame stFrame;
    ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
    ExpectRecordedFrame(stFrame, 0);
}

// ---------------------------------------------------------------------------
// Command faults: one emulator, one fault per camera.

class EmulatorCommandFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_clEmu.Start({"--cameras", "3", "--fault", "stale=2@0", "--fault", "late=400@1", "--fault",
                                   "silent@2"},
                                  3))
            << m_clEmu.Text();
        EXPECT_GE(m_clEmu.WaitForLine("[0] Faults: stale=2", 0), 0);
    }
    EmulatorRun m_clEmu;
};

TEST_F(EmulatorCommandFaults, StaleAnswersComeFirstWithEarlierSerialNumbers)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    for (uint32_t iSerial : {10u, 11u}) {
        ASSERT_TRUE(SendCommand(stPair.clCommand.Get(), MakeCommand(iSerial, CMD_DE_GET_FPS)));
        // With stale=2, the command with serial 10 brings answers 8, 9 and 10, and serial 11
        // brings 9, 10 and 11. The stale answers carry the same code and value as the real one, so
        // the serial number alone tells them apart.
        for (uint32_t iExpected : {iSerial - 2, iSerial - 1, iSerial}) {
            QX_LL_EthCommand stAnswer;
            ASSERT_TRUE(ReadAnswer(stPair.clCommand.Get(), &stAnswer));
            EXPECT_EQ(stAnswer.stCmd.serialn, iExpected);
            EXPECT_EQ(stAnswer.stCmd.code, RESP_DE_OK);
            EXPECT_EQ(stAnswer.stCmd.prm16[0], 10);
        }
    }
    EXPECT_FALSE(WaitReadable(stPair.clCommand.Get(), 200));
    // Two stale answers for each of the two commands give the 4 in this line.
    EXPECT_GE(m_clEmu.WaitForLine("[0] Fault stale: 2 stale answers before the answer to serial 11 (4 so far)", 1000),
              0);
}

TEST_F(EmulatorCommandFaults, LateAnswersKeepTheirOrderAndLeaveOtherWorkAlone)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(1291, &stPair));
    auto t0 = Clock::now();
    ASSERT_TRUE(SendCommand(stPair.clCommand.Get(), MakeCommand(1, CMD_DE_GET_FPS)));
    ASSERT_TRUE(SendCommand(stPair.clCommand.Get(), MakeCommand(2, CMD_DE_GET_DEVICE_TYPE)));
    // While the answers are held, the camera still takes connections.
    Fd clBusy = Connect(1291);
    unsigned char ac[4];
    ASSERT_TRUE(ReadExact(clBusy.Get(), ac, 4, 300));
    // Status word 0 turns this second host away, because the camera already has a pair. That it
    // comes within 300 ms shows that the held answers do not block the camera.
    EXPECT_EQ(QX_ReadBE32(ac), 0u);

    EXPECT_FALSE(WaitReadable(stPair.clCommand.Get(), 300));
    QX_LL_EthCommand stAnswer;
    ASSERT_TRUE(ReadAnswer(stPair.clCommand.Get(), &stAnswer));
    EXPECT_EQ(stAnswer.stCmd.serialn, 1u);
    // The time runs from before the first send, so the 400 ms delay must have passed almost in
    // full. The 10 ms of slack allow for rounding in the timers.
    EXPECT_GE(ElapsedMs(t0), 390);
    ASSERT_TRUE(ReadAnswer(stPair.clCommand.Get(), &stAnswer));
    EXPECT_EQ(stAnswer.stCmd.serialn, 2u);
    EXPECT_EQ(stAnswer.stCmd.prm16[0], 2);
    EXPECT_EQ(m_clEmu.CountLines("[1] Fault late: answer to serial "), 2);
}

TEST_F(EmulatorCommandFaults, SilentCameraTakesConnectionsButAnswersNothing)
{
    Pair stPair;
    ASSERT_TRUE(OpenPair(1293, &stPair));
    ASSERT_TRUE(SendCommand(stPair.clCommand.Get(), MakeCommand(5, CMD_DE_SENSOR_START)));
    EXPECT_FALSE(WaitReadable(stPair.clCommand.Get(), 800)) << "neither an answer nor a close";
    // The 800 ms before this were long enough for an image to arrive, so a look without waiting is
    // enough.
    EXPECT_FALSE(WaitReadable(stPair.clImage.Get(), 0)) << "the start was not carried out";
    EXPECT_GE(m_clEmu.WaitForLine("[2] Fault silent: command 0x4001 (serial 5) not answered (1 so far)", 1000), 0);
}

// ---------------------------------------------------------------------------
// Frame faults, one camera each.

TEST(EmulatorFrameFaults, DroppedFramesLeaveGapsInTheCounter)
{
    EmulatorRun clEmu;
    // The fixed seed makes the choice of dropped frames repeatable, so the check for at least one
    // drop does not depend on chance from run to run.
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--seed", "11", "--fault", "drop=0.4"}, 1)) << clEmu.Text();
    EXPECT_GE(clEmu.WaitForLine("Faults: seed 11", 0), 0);
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 100));
    std::vector<uint32_t> aReceived;
    Frame stFrame;
    for (int i = 0; i < 15; i++) {
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
        aReceived.push_back(stFrame.Counter());
    }
    std::set<uint32_t> aDropped = NumbersInLines(clEmu, "[0] Fault drop: image %u left out");
    ASSERT_FALSE(aDropped.empty());
    // Every number up to the last frame received either arrived or was
    // reported dropped, never both.
    std::set<uint32_t> aArrived(aReceived.begin(), aReceived.end());
    EXPECT_TRUE(std::is_sorted(aReceived.begin(), aReceived.end()));
    // Stops at the last frame received, as later images may already be reported dropped while
    // their successors are still on the way. If 0, 1 and 3 arrive, 2 must be in the console lines.
    // A sum of 0 would be an unreported loss, and 2 an image both sent and reported dropped.
    for (uint32_t i = 0; i <= aReceived.back(); i++)
        EXPECT_EQ(aArrived.count(i) + aDropped.count(i), 1u) << i;
}

TEST(EmulatorFrameFaults, SameSeedDropsTheSameFrames)
{
    std::set<uint32_t> aFirstRun;
    for (int iRun = 0; iRun < 2; iRun++) {
        EmulatorRun clEmu;
        ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--seed", "99", "--fault", "drop=0.5"}, 1));
        Pair stPair;
        ASSERT_TRUE(OpenPair(1289, &stPair));
        ASSERT_TRUE(Start(stPair, 100));
        Frame stFrame;
        for (int i = 0; i < 8; i++)
            ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
        std::set<uint32_t> aDropped = NumbersInLines(clEmu, "[0] Fault drop: image %u left out");
        std::set<uint32_t> aBelow;
        for (uint32_t i : aDropped)
            if (i < stFrame.Counter())
                aBelow.insert(i);
        if (iRun == 0)
            aFirstRun = aBelow;
        else
            EXPECT_EQ(aBelow, aFirstRun);
    }
}

TEST(EmulatorFrameFaults, TruncatedFrameEndsWithTheImageConnectionClosed)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--fault", "truncate=1"}, 1));
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 10));
    QX_LL_EthImageHeader stHeader;
    ASSERT_TRUE(ReadExact(stPair.clImage.Get(), &stHeader, sizeof(stHeader), 3000));
    EXPECT_TRUE(QX_CheckEnvelope(&stHeader, sizeof(stHeader), QX_LL_TYPE_IMAGE));
    // The header has been read already, so iRest counts pixel bytes only. That is why it can be
    // put into the console line expected below as it stands.
    long iRest = ReadUntilClose(stPair.clImage.Get(), 5000);
    ASSERT_GE(iRest, 0) << "the image connection is closed";
    EXPECT_LT(iRest, kFrameBytes);
    ASSERT_GE(clEmu.WaitForLine("[0] Fault truncate: image 0 cut after " + std::to_string(iRest) + " of 2457600",
                                2000),
              0)
        << clEmu.Text();
    // The pair closes; the camera takes a new one.
    EXPECT_GE(ReadUntilClose(stPair.clCommand.Get(), 3000), 0);
    ASSERT_GE(clEmu.WaitForLine("[0] Camera: TCP connections closed", 2000), 0);
    Pair stAgain;
    EXPECT_TRUE(OpenPair(1289, &stAgain));
}

TEST(EmulatorFrameFaults, DisconnectClosesBothConnectionsAfterTheFramesAndAcceptsANewPair)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--fault", "disconnect=3"}, 1));
    uint32_t iLast = 0;
    for (int iPair = 0; iPair < 2; iPair++) {
        SCOPED_TRACE(iPair);
        Pair stPair;
        ASSERT_TRUE(OpenPair(1289, &stPair));
        ASSERT_TRUE(Start(stPair, 50));
        Frame stFrame;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
            // The very first frame has no predecessor to compare with. From then on each frame
            // must follow the last one, also from one pair to the next: if the first pair ends
            // with 2, the second starts with 3.
            if (iPair > 0 || i > 0) {
                EXPECT_EQ(stFrame.Counter(), iLast + 1) << "the counter goes on across the reboot";
            }
            iLast = stFrame.Counter();
        }
        // A result of 0 rules out both a fourth frame, which would add bytes, and a connection
        // left open, which would give -1.
        EXPECT_EQ(ReadUntilClose(stPair.clImage.Get(), 3000), 0) << "closed right after the third frame";
        EXPECT_GE(ReadUntilClose(stPair.clCommand.Get(), 3000), 0);
        EXPECT_GE(clEmu.WaitForLine("[0] Fault disconnect: connections closed after 3 images (" +
                                        std::to_string(iPair + 1) + " so far)",
                                    2000),
                  0);
        // The camera is idle again before the next pair opens.
        ASSERT_TRUE(WaitForCount(clEmu, "[0] Camera: TCP connections closed", iPair + 1, 3000));
    }
}

TEST(EmulatorFrameFaults, StallPausesInTheMiddleOfTheFrame)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--fault", "stall=500"}, 1));
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 10));
    Frame stFrame;
    stFrame.aPixels.resize(kFrameBytes);
    ASSERT_TRUE(ReadExact(stPair.clImage.Get(), &stFrame.stHeader, sizeof(stFrame.stHeader), 3000));
    // Half an image is 1228800 bytes, the point at which the console line below reports the pause.
    ASSERT_TRUE(ReadExact(stPair.clImage.Get(), stFrame.aPixels.data(), kFrameBytes / 2, 3000));
    auto t0 = Clock::now();
    // The pause starts once the first half has left the camera; this reader
    // may still have been taking it in from its own buffers for a moment.
    EXPECT_FALSE(WaitReadable(stPair.clImage.Get(), 250)) << "the second half waits";
    ASSERT_TRUE(ReadExact(stPair.clImage.Get(), stFrame.aPixels.data() + kFrameBytes / 2, kFrameBytes / 2, 3000));
    // Less than the full 500 ms is asked for because the clock started only when this reader had
    // the first half, by which time part of the pause may be over.
    EXPECT_GE(ElapsedMs(t0), 300);
    // Each row holds 4 * 640 words of 16 bits, with B in the first 640. Row 7, column 100 is word
    // 4 * 640 * 7 + 100 = 18020, so its low byte is at 36040, and there the test image holds the
    // column number.
    EXPECT_EQ(stFrame.aPixels[2 * (4 * 640 * 7 + 100)], 100) << "the frame is whole: B at row 7, column 100";
    EXPECT_GE(clEmu.WaitForLine("[0] Fault stall: image 0 paused for 500 ms after 1228800 of 2457600", 1000), 0);
    // A stop during a stall is acknowledged without waiting it out.
    ASSERT_TRUE(ReadExact(stPair.clImage.Get(), &stFrame.stHeader, sizeof(stFrame.stHeader), 3000));
    auto t1 = Clock::now();
    EXPECT_EQ(Ask(stPair.clCommand.Get(), 3, CMD_DE_SENSOR_STOP), RESP_DE_OK);
    EXPECT_LT(ElapsedMs(t1), 2000);
}

TEST(EmulatorFrameFaults, SlowStreamKeepsToItsBandwidth)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--fault", "slow=5000"}, 1));
    Pair stPair;
    // A small receive buffer keeps this side from taking in much of a frame ahead of time, which
    // would make the measured stream look faster than it is.
    ASSERT_TRUE(OpenPair(1289, &stPair, 64 * 1024));
    ASSERT_TRUE(Start(stPair, 100));
    Frame stFrame;
    // The first frame is read before the clock starts, so that start-up time and the first filling
    // of the buffers stay out of the measurement.
    ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
    // Three more frames of 2457680 bytes at 5000 kB/s take about 1.5 s (at
    // 100 frames per second unpaced, 30 ms).
    auto t0 = Clock::now();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame, 10000));
    // 3 * 2457680 bytes at 5000000 bytes per second come to about 1475 ms. The lower bound leaves
    // room for data already buffered when the clock started.
    EXPECT_GE(ElapsedMs(t0), 1200);
    EXPECT_EQ(stFrame.aPixels[2 * (4 * 640 * 7 + 100)], 100);
}

// ---------------------------------------------------------------------------
// Nothing the emulator opens leaks into a program it might start.

// Descriptors of process iPid (above standard error) without close-on-exec.
std::vector<std::string> InheritableDescriptors(pid_t iPid)
{
    std::vector<std::string> aResult;
    const std::string szDir = "/proc/" + std::to_string(iPid) + "/fdinfo/";
    for (int h = 3; h < 1024; h++) {
        FILE* f = fopen((szDir + std::to_string(h)).c_str(), "r");
        if (f == nullptr)
            continue;
        char sz[256];
        unsigned long iFlags = 0;
        while (fgets(sz, sizeof(sz), f) != nullptr)
            if (sscanf(sz, "flags: %lo", &iFlags) == 1)
                break;
        fclose(f);
        if ((iFlags & 02000000) == 0) { // O_CLOEXEC
            // readlink() adds no terminating zero. The cleared array and the size reduced by one
            // provide it.
            char szTarget[256] = {0};
            ssize_t iLen = readlink(("/proc/" + std::to_string(iPid) + "/fd/" + std::to_string(h)).c_str(), szTarget,
                                    sizeof(szTarget) - 1);
            aResult.push_back(std::to_string(h) + " -> " + (iLen > 0 ? std::string(szTarget) : std::string("?")));
        }
    }
    return aResult;
}

TEST(EmulatorDescriptors, AreAllCloseOnExec)
{
    qxtest::TempRecording clFile(qxtest::WriteRecording({qxtest::MakeRecordedFrame(0)}));
    ASSERT_FALSE(clFile.Path().empty());
    // What this test program inherited itself passes on to the emulator.
    std::set<std::string> aInherited;
    for (const std::string& sz : InheritableDescriptors(getpid()))
        aInherited.insert(sz.substr(0, sz.find(' ')));
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "2", "--replay", clFile.Path(), "--fault", "late=50@1"}, 2));
    // Listeners, discovery sockets, wake-up events, the recording, and a
    // connection pair with its image listener gone.
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    // This host stops after the status word and does not connect to the image port, so that camera
    // 1 goes on listening there while the descriptors are looked at.
    Fd clPending = Connect(1291);
    unsigned char ac[4];
    ASSERT_TRUE(ReadExact(clPending.Get(), ac, 4, 3000)); // camera 1 now holds an image listener
    std::vector<std::string> aLeaks;
    for (const std::string& sz : InheritableDescriptors(clEmu.Pid()))
        if (aInherited.count(sz.substr(0, sz.find(' '))) == 0)
            aLeaks.push_back(sz);
    std::string szLeaks;
    for (const std::string& sz : aLeaks)
        szLeaks += sz + "; ";
    EXPECT_TRUE(aLeaks.empty()) << "inheritable: " << szLeaks;
}

// ---------------------------------------------------------------------------
// A host that floods the camera cannot make it grow.

TEST(EmulatorBounds, InputOnTheImageConnectionIsDiscarded)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1"}, 1));
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    ASSERT_TRUE(Start(stPair, 100));
    Frame stFrame;
    ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
    // Measured after the first frame, so that memory taken up for connecting and streaming does
    // not count as growth.
    long iBefore = ResidentKb(clEmu.Pid());

    // 48 MB written while frames are read.
    std::vector<char> aJunk(1 << 20, 0x42);
    // Writing needs its own thread, because the main thread has to keep taking frames from the
    // same socket meanwhile. The thread uses the test's variables by reference, so it must be
    // joined before they go away.
    std::thread clWriter([&] {
        for (int i = 0; i < 48; i++) {
            size_t iDone = 0;
            auto t0 = Clock::now();
            // Each block of 1 MB gets at most 5 s. Together with the short poll() and the
            // non-blocking send, this keeps a camera that stops reading from hanging the thread.
            while (iDone < aJunk.size() && ElapsedMs(t0) < 5000) {
                pollfd st{stPair.clImage.Get(), POLLOUT, 0};
                if (poll(&st, 1, 100) != 1)
                    continue;
                ssize_t iSent = send(stPair.clImage.Get(), aJunk.data() + iDone, aJunk.size() - iDone,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                if (iSent <= 0 && errno != EAGAIN)
                    return;
                if (iSent > 0)
                    iDone += static_cast<size_t>(iSent);
            }
        }
    });
    auto t0 = Clock::now();
    while (ElapsedMs(t0) < 3000)
        ASSERT_TRUE(ReadFrame(stPair.clImage.Get(), &stFrame));
    clWriter.join();
    long iAfter = ResidentKb(clEmu.Pid());
    ASSERT_GT(iBefore, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow and quarantine make resident memory meaningless
    // there; the frames kept coming all the same.
    (void)iAfter;
#else
    // The limit of 16 MB is a third of what is written, so a camera that stored its input would go
    // well beyond it.
    EXPECT_LT(iAfter - iBefore, 16 * 1024) << "kB grown while the host wrote 48 MB";
#endif
}

TEST(EmulatorBounds, HostThatNeverReadsItsAnswersLosesTheConnection)
{
    EmulatorRun clEmu;
    ASSERT_TRUE(clEmu.Start({"--cameras", "1"}, 1));
    Pair stPair;
    ASSERT_TRUE(OpenPair(1289, &stPair));
    // Commands go out without the answers ever being read, until the camera
    // closes the pair (bounded by time and count).
    const int h = stPair.clCommand.Get();
    auto t0 = Clock::now();
    bool bClosed = false;
    for (uint32_t iSerial = 1; iSerial < 200000 && ElapsedMs(t0) < 20000 && !bClosed; iSerial++) {
        QX_LL_EthCommand st = MakeCommand(iSerial, CMD_DE_GET_FPS);
        pollfd stPoll{h, POLLOUT, 0};
        // A socket that takes no more data for 200 ms means that the buffers between host and
        // camera are full. The console then tells whether the camera has given up; if not, the
        // loop tries again within its limits.
        if (poll(&stPoll, 1, 200) != 1) {
            bClosed = clEmu.CountLines("Host reads no answers") > 0;
            continue;
        }
        // EAGAIN just means that the buffer is full at the moment. Other errors show that the
        // camera has closed the connection.
        if (send(h, &st, sizeof(st), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            bClosed = true;
        // The console is searched only every 256 commands, so that the flood is not slowed down by
        // looking through the lines each time.
        if (iSerial % 256 == 0)
            bClosed = bClosed || clEmu.CountLines("Host reads no answers") > 0;
    }
    // bClosed merely ends the loop. The verdict rests on the console: the camera must name the
    // unread answers as its reason and then report the pair closed.
    EXPECT_GE(clEmu.WaitForLine("[0] Camera: Host reads no answers (", 3000), 0);
    EXPECT_GE(clEmu.WaitForLine("[0] Camera: TCP connections closed", 3000), 0);
    Pair stAgain;
    EXPECT_TRUE(OpenPair(1289, &stAgain)) << "the camera takes the next host";
}

} // namespace
