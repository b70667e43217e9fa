// A bad link between host and camera: packets lost and delayed, a congested
// link that drops what overflows its queue, a cable pulled for a moment and
// one pulled for good. The cameras (the emulator) run in a network namespace
// of the test's own, joined to the test's namespace by a veth pair; the link
// faults are queueing disciplines on that pair. Frames must still arrive
// whole, commands complete or fail within their limits, and nothing hangs.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_process.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "test_netns.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kCols = 640;
const int kRows = 480;
const size_t kFrameBytes = size_t(kCols) * kRows * 8;
const int kSubnet = 77;
// The far end of the veth pair, inside the cameras' namespace.
const char* const kPeerLink = "qxpeer";

long MsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

bool RunShell(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Output(const std::string& sCommand)
{
    std::string sText;
    FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
    if (!pPipe)
        return sText;
    char acBuf[512];
    while (std::fgets(acBuf, sizeof(acBuf), pPipe))
        sText += acBuf;
    pclose(pPipe);
    return sText;
}

// Sum of the "dropped N" counts in the statistics of `tc -s qdisc show`.
long DroppedPackets(const std::string& sStats)
{
    long iDropped = 0;
    for (size_t iAt = sStats.find("dropped "); iAt != std::string::npos; iAt = sStats.find("dropped ", iAt + 1))
        iDropped += std::strtol(sStats.c_str() + iAt + 8, nullptr, 10);
    return iDropped;
}

int16_t Plane16(const std::vector<uint8_t>& aPixels, int iRow, int iPlane, int iCol)
{
    int16_t iValue;
    std::memcpy(&iValue, aPixels.data() + (size_t(iRow) * kCols * 4 + size_t(iPlane) * kCols + iCol) * 2, 2);
    return iValue;
}

// The emulator's test pattern, checked on every row so that a frame pieced
// together from two shows.
bool WholeEmulatorFrame(const std::vector<uint8_t>& aPixels)
{
    for (int r = 0; r < kRows; ++r) {
        if (Plane16(aPixels, r, 0, 3) != r || Plane16(aPixels, r, 0, 100) != 100 ||
            Plane16(aPixels, r, 1, 639) != 2639 || Plane16(aPixels, r, 2, 639) != (639 - 320) * 14 ||
            Plane16(aPixels, r, 3, 320) != int16_t((r - 240) * 14))
            return false;
    }
    return true;
}

QX_Result Command(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam = nullptr, int iParamLen = 0,
                  void* pReply = nullptr, int* piReplyLen = nullptr)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCmd, pParam, iParamLen, &iResp, pReply, piReplyLen);
}

class LinkFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "the veth pair is made only in a network namespace of the test's own";
        m_iFdsBefore = qxtest::OpenFileDescriptors();
        m_pLink.reset(new VethPeerNamespace(kSubnet));
        if (!m_pLink->Create())
            GTEST_SKIP() << "no second network namespace and veth pair could be made (needs root and ip netns)";
        ASSERT_NO_FATAL_FAILURE(StartEmulatorInPeer());
        m_sDevicePath = m_pLink->PeerAddress() + ":1289";
        ASSERT_EQ(QX_Init(), QX_Success);
    }

    void TearDown() override
    {
        QX_Exit();
        VethPeerNamespace::StopChild(m_iEmulatorPid);
        m_iEmulatorPid = -1;
        if (m_pLink)
            m_pLink->Destroy();
    }

    void StartEmulatorInPeer()
    {
        m_iEmulatorPid = m_pLink->RunInside(
            [](int hReady) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int hNull = open("/dev/null", O_RDWR);
                dup2(hNull, 0);
                dup2(hNull, 1);
                dup2(hNull, 2);
                const char cReady = 1;
                if (write(hReady, &cReady, 1) != 1)
                    return 2;
                execl(QX_EMULATOR_PATH, QX_EMULATOR_PATH, static_cast<char*>(nullptr));
                return 127;
            },
            5000);
        ASSERT_GT(m_iEmulatorPid, 0);
        const auto t0 = Clock::now();
        while (!qxtest::EmulatorPortsListening(m_iEmulatorPid)) {
            ASSERT_LT(MsSince(t0), 10000) << "the emulator did not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string InPeer(const std::string& sCommand) const
    {
        return "ip netns exec " + m_pLink->Name() + " " + sCommand;
    }

    // The camera's side of the cable.
    void SetCameraCable(bool bPluggedIn)
    {
        ASSERT_TRUE(RunShell(InPeer(std::string("ip link set ") + kPeerLink + (bPluggedIn ? " up" : " down"))));
    }

    void OpenAndStart(QX_Device_Handle_t* phDev)
    {
        ASSERT_EQ(QX_Open(m_sDevicePath.c_str(), 0, phDev), QX_Success);
        ASSERT_EQ(Command(*phDev, CMD_DE_SENSOR_START), QX_Success);
    }

    // Reads frames for iMs milliseconds; counts them and those not whole.
    void ReadFramesFor(QX_Device_Handle_t hDev, int iMs, int* piFrames, int* piBroken)
    {
        std::vector<uint8_t> aPixels(kFrameBytes);
        const auto t0 = Clock::now();
        while (MsSince(t0) < iMs) {
            QX_FRAME_HEADER stHeader;
            size_t iLength = aPixels.size();
            if (QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength) != QX_Success)
                continue;
            ++*piFrames;
            if (iLength != kFrameBytes || !WholeEmulatorFrame(aPixels))
                ++*piBroken;
        }
    }

    // A command answered within its limit (3.5 s).
    void ExpectCommandAnswered(QX_Device_Handle_t hDev)
    {
        const auto t0 = Clock::now();
        uint16_t iFps = 0;
        int iLen = sizeof(iFps);
        EXPECT_EQ(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_Success);
        EXPECT_EQ(iFps, 10);
        EXPECT_LT(MsSince(t0), 3500);
    }

    void CloseAndExit(QX_Device_Handle_t hDev, long iCloseLimitMs)
    {
        const auto t0 = Clock::now();
        EXPECT_EQ(QX_Close(hDev), QX_Success);
        EXPECT_LT(MsSince(t0), iCloseLimitMs);
        EXPECT_EQ(QX_Exit(), QX_Success);
        VethPeerNamespace::StopChild(m_iEmulatorPid);
        m_iEmulatorPid = -1;
        EXPECT_EQ(qxtest::OpenFileDescriptors(), m_iFdsBefore);
    }

    std::unique_ptr<VethPeerNamespace> m_pLink;
    pid_t m_iEmulatorPid = -1;
    std::string m_sDevicePath;
    int m_iFdsBefore = -1;
};

TEST_F(LinkFaultTest, LossyDelayedLinkStillDeliversWholeFrames)
{
    const std::string sNetem = " root netem delay 20ms 5ms loss 2%";
    if (!RunShell("tc qdisc add dev " + std::string("qxv") + std::to_string(getpid()) + sNetem))
        GTEST_SKIP() << "netem (sch_netem) is not available in this kernel; the congested-link test below "
                        "loses packets through queue overflow instead";
    ASSERT_TRUE(RunShell(InPeer(std::string("tc qdisc add dev ") + kPeerLink + sNetem)));
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    int iFrames = 0, iBroken = 0;
    for (int i = 0; i < 3; ++i) {
        ReadFramesFor(hDev, 2000, &iFrames, &iBroken);
        ExpectCommandAnswered(hDev);
    }
    EXPECT_GE(iFrames, 3);
    EXPECT_EQ(iBroken, 0);
    CloseAndExit(hDev, 8000);
}

// Rate-limited both ways with a short queue: TCP fills it, the overflow is
// dropped and resent, the camera skips frames for back-pressure.
TEST_F(LinkFaultTest, CongestedLinkDropsPacketsButFramesStayWhole)
{
    const std::string sTbf = " root tbf rate 40mbit burst 16kb limit 32kb";
    const std::string sLocal = "qxv" + std::to_string(getpid());
    ASSERT_TRUE(RunShell("tc qdisc add dev " + sLocal + sTbf));
    ASSERT_TRUE(RunShell(InPeer(std::string("tc qdisc add dev ") + kPeerLink + sTbf)));
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    int iFrames = 0, iBroken = 0;
    for (int i = 0; i < 3; ++i) {
        ReadFramesFor(hDev, 2000, &iFrames, &iBroken);
        ExpectCommandAnswered(hDev);
    }
    EXPECT_GE(iFrames, 3);
    EXPECT_EQ(iBroken, 0);
    const std::string sStats = Output(InPeer(std::string("tc -s qdisc show dev ") + kPeerLink));
    EXPECT_GT(DroppedPackets(sStats), 0) << "the link lost nothing:\n" << sStats;
    CloseAndExit(hDev, 8000);
}

// The cable is out for a few seconds while streaming: frames stop, then
// resume whole once it is back, and commands work again.
TEST_F(LinkFaultTest, BrieflyPulledCableRecovers)
{
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    int iFrames = 0, iBroken = 0;
    ReadFramesFor(hDev, 1000, &iFrames, &iBroken);
    ASSERT_GE(iFrames, 1);

    ASSERT_NO_FATAL_FAILURE(SetCameraCable(false));
    std::vector<uint8_t> aPixels(kFrameBytes);
    // What was on the way still comes; then the reads time out.
    QX_Result iResult = QX_Success;
    const auto t0 = Clock::now();
    while (iResult == QX_Success && MsSince(t0) < 10000) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        iResult = QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength);
    }
    EXPECT_EQ(iResult, QX_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_NO_FATAL_FAILURE(SetCameraCable(true));

    iFrames = 0;
    iBroken = 0;
    const auto t1 = Clock::now();
    while (iFrames < 5 && MsSince(t1) < 30000)
        ReadFramesFor(hDev, 500, &iFrames, &iBroken);
    EXPECT_GE(iFrames, 5) << "frames did not resume";
    EXPECT_EQ(iBroken, 0);
    ExpectCommandAnswered(hDev);
    CloseAndExit(hDev, 8000);
}

// The same with reconnection on: a cable out for 2 s loses no connection
// for good; frames resume whole and the device ends up connected.
TEST_F(LinkFaultTest, CablePulledForTwoSecondsWithReconnectionOn)
{
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    ASSERT_EQ(QX_SetReconnect(hDev, 200), QX_Success);
    int iFrames = 0, iBroken = 0;
    ReadFramesFor(hDev, 1000, &iFrames, &iBroken);
    ASSERT_GE(iFrames, 1);

    ASSERT_NO_FATAL_FAILURE(SetCameraCable(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_NO_FATAL_FAILURE(SetCameraCable(true));

    std::vector<uint8_t> aPixels(kFrameBytes);
    iFrames = 0;
    const auto t0 = Clock::now();
    while (iFrames < 5 && MsSince(t0) < 30000) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        const QX_Result iResult = QX_GetFrameTimeout(hDev, &stHeader, aPixels.data(), &iLength, 500);
        if (iResult == QX_Success) {
            ++iFrames;
            iBroken += iLength != kFrameBytes || !WholeEmulatorFrame(aPixels);
        } else if (iResult == QX_CONNECTION_LOST_RESULT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_GE(iFrames, 5) << "frames did not resume";
    EXPECT_EQ(iBroken, 0);
    QX_STREAM_STATS stStats;
    ASSERT_EQ(QX_GetStreamStats(hDev, &stStats, sizeof(stStats)), QX_Success);
    EXPECT_EQ(stStats.connection_state, uint32_t(QX_CONNECTION_CONNECTED));
    ExpectCommandAnswered(hDev);
    CloseAndExit(hDev, 8000);
}

// The camera's host goes away whole (its network stack with it, as in a
// power cut) and comes back: the old connections never see a close. With
// reconnection on, the silent stream is probed, the fresh camera resets the
// old connection, and the device is reopened.
TEST_F(LinkFaultTest, CameraThatLostPowerIsReopenedWithReconnectionOn)
{
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    ASSERT_EQ(QX_SetReconnect(hDev, 200), QX_Success);
    int iFrames = 0, iBroken = 0;
    ReadFramesFor(hDev, 1000, &iFrames, &iBroken);
    ASSERT_GE(iFrames, 1);

    // The cable goes first, so nothing of the dying camera's goodbye arrives.
    ASSERT_NO_FATAL_FAILURE(SetCameraCable(false));
    VethPeerNamespace::StopChild(m_iEmulatorPid);
    m_iEmulatorPid = -1;
    m_pLink->Destroy();
    ASSERT_TRUE(m_pLink->Create());
    ASSERT_NO_FATAL_FAILURE(StartEmulatorInPeer());

    std::vector<uint8_t> aPixels(kFrameBytes);
    // Frames queued before the camera went away come first.
    for (QX_Result iResult = QX_Success; iResult == QX_Success;) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        iResult = QX_GetFrameTimeout(hDev, &stHeader, aPixels.data(), &iLength, 0);
    }
    iFrames = 0;
    const auto t0 = Clock::now();
    while (iFrames < 3 && MsSince(t0) < 40000) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        const QX_Result iResult = QX_GetFrameTimeout(hDev, &stHeader, aPixels.data(), &iLength, 500);
        if (iResult == QX_Success) {
            ++iFrames;
            iBroken += iLength != kFrameBytes || !WholeEmulatorFrame(aPixels);
        } else if (iResult == QX_CONNECTION_LOST_RESULT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_GE(iFrames, 3) << "frames did not resume";
    EXPECT_EQ(iBroken, 0);
    QX_STREAM_STATS stStats;
    ASSERT_EQ(QX_GetStreamStats(hDev, &stStats, sizeof(stStats)), QX_Success);
    EXPECT_EQ(stStats.reconnects, 1u);
    EXPECT_EQ(stStats.connection_state, uint32_t(QX_CONNECTION_CONNECTED));
    CloseAndExit(hDev, 8000);
}

// The cable is out for good: reads and commands fail within their limits,
// close and shutdown return, and a new open fails within its own.
TEST_F(LinkFaultTest, CablePulledForGoodFailsWithinLimits)
{
    QX_Device_Handle_t hDev = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(&hDev));
    int iFrames = 0, iBroken = 0;
    ReadFramesFor(hDev, 500, &iFrames, &iBroken);
    ASSERT_GE(iFrames, 1);
    ASSERT_NO_FATAL_FAILURE(SetCameraCable(false));

    std::vector<uint8_t> aPixels(kFrameBytes);
    QX_Result iResult = QX_Success;
    auto t0 = Clock::now();
    for (int i = 0; i < 10 && iResult == QX_Success; ++i) {
        QX_FRAME_HEADER stHeader;
        size_t iLength = aPixels.size();
        iResult = QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength);
    }
    EXPECT_EQ(iResult, QX_TIMEOUT);
    EXPECT_LT(MsSince(t0), 5000);

    t0 = Clock::now();
    uint16_t iFps = 0;
    int iLen = sizeof(iFps);
    EXPECT_EQ(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_CMD_RECV_FAILED);
    long iMs = MsSince(t0);
    EXPECT_GE(iMs, 3400);
    EXPECT_LT(iMs, 5000);

    t0 = Clock::now();
    QX_Device_Handle_t hAgain = 0;
    EXPECT_EQ(QX_Open(m_sDevicePath.c_str(), 0, &hAgain), QX_DEVICE_NOT_FOUND);
    EXPECT_LT(MsSince(t0), 4500); // the 2 s connect limit plus set-up, also under the sanitizers

    // The stop command of the close times out (3.5 s) and the close goes on.
    CloseAndExit(hDev, 8000);
}

} // namespace
