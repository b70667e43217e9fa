// Time limits against cameras that misbehave in time: answers that come late,
// trickle in or never stop coming, frames that trickle, datagrams that flood
// the discovery reply port. Each call must end within its own limit, and a
// stream switched while the camera misbehaved must still follow the last
// switch asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery_responder.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"

namespace {

typedef std::chrono::steady_clock Clock;

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using qxtest::FakeReply;

const int kCommandLimitMs = 3500;
const int kStreamSwitchLimitMs = 5000;
// What a loaded machine (and a sanitizer) may add to a limit.
const int kSlackMs = 1500;

long MsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

QX_Result Command(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCmd, nullptr, 0, &iResp, nullptr, nullptr);
}

class TimeLimitTest : public ::testing::Test {
protected:
    void SetUp() override { InitLibrary(); }

    static void InitLibrary()
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        // Errors only: a flood of skipped answers would fill the output.
        ASSERT_EQ(QX_SetLogging(QX_LOG_ERROR | QX_LOG_TO_STDOUT, nullptr, nullptr), QX_Success);
    }

    void TearDown() override
    {
        // The camera goes first, so a close does not wait for a camera that
        // is still busy misbehaving.
        m_pCam.reset();
        EXPECT_EQ(QX_Exit(), QX_Success);
    }

    void OpenCamera()
    {
        m_pCam.reset(new FakeCamera());
        ASSERT_TRUE(m_pCam->Start());
        ASSERT_EQ(QX_Open(m_pCam->DevicePath().c_str(), QX_OPEN_ALLOW_NO_CALIBCONFIG, &m_hDev), QX_Success);
        ASSERT_TRUE(m_pCam->WaitImageConnection(2000));
    }

    std::unique_ptr<FakeCamera> m_pCam;
    QX_Device_Handle_t m_hDev = 0;
};

// ---------------------------------------------------------------------------
// Command exchanges: however the answers come, each command ends within its
// limit (twice the limit while it skips answers to earlier commands), and a
// single late answer costs one command only.

struct CommandPeer {
    const char* szName;
    std::vector<FakeReply> aReplies; // set in this order; bOnce ones last
    std::vector<QX_Result> aExpected; // results of consecutive commands
    long iMaxMsEach;                  // no command may take longer
};

FakeReply StaleFlood()
{
    FakeReply stReply;
    stReply.iStaleFloodMs = 2 * kCommandLimitMs + 1000; // longer than the command may wait
    stReply.iStaleEveryUs = 400;
    return stReply;
}

FakeReply Trickled()
{
    FakeReply stReply;
    stReply.iTrickleMs = 50; // 448 bytes in 22 s
    return stReply;
}

FakeReply Delayed(int iMs, bool bOnce = false)
{
    FakeReply stReply;
    stReply.iDelayMs = iMs;
    stReply.bOnce = bOnce;
    return stReply;
}

TEST_F(TimeLimitTest, CommandsEndWithinTheirLimitWhateverTheCameraSends)
{
    const CommandPeer aPeers[] = {
        {"stale flood", {StaleFlood()}, {QX_CMD_RECV_FAILED}, 2 * kCommandLimitMs + kSlackMs},
        {"trickled answer", {Trickled()}, {QX_CMD_RECV_FAILED}, kCommandLimitMs + kSlackMs},
        // Answers in 3.3 s, once in 4.0 s: the late answer fails its own
        // command; the next one skips it and still gets its answer in time.
        {"late single answer",
         {Delayed(3300), Delayed(4000, true)},
         {QX_CMD_RECV_FAILED, QX_Success, QX_Success, QX_Success},
         2 * kCommandLimitMs + kSlackMs},
    };
    for (const CommandPeer& stPeer : aPeers) {
        SCOPED_TRACE(stPeer.szName);
        OpenCamera();
        for (const FakeReply& stReply : stPeer.aReplies)
            m_pCam->SetReply(CMD_DE_GET_FPS, stReply);
        std::vector<QX_Result> aResults;
        for (size_t i = 0; i < stPeer.aExpected.size(); ++i) {
            const Clock::time_point t0 = Clock::now();
            aResults.push_back(Command(m_hDev, CMD_DE_GET_FPS));
            EXPECT_LE(MsSince(t0), stPeer.iMaxMsEach) << "command " << i;
        }
        EXPECT_EQ(aResults, stPeer.aExpected);
        m_pCam.reset();
        EXPECT_EQ(QX_Close(m_hDev), QX_Success);
    }
}

// ---------------------------------------------------------------------------
// A frame that trickles in: a stop, close or exit reaches the stream thread
// inside the payload receive, and a start after it streams again.

// Sends one frame's header and then its payload a byte every 5 ms until
// bNormal is set, then whole frames every 20 ms until bEnd.
void TrickleThenStream(FakeCamera* pCam, std::atomic<bool>* pbNormal, std::atomic<bool>* pbEnd)
{
    FakeFrame stFrame;
    std::vector<uint8_t> aBytes = stFrame.Build();
    size_t iAt = 0;
    while (!*pbNormal && !*pbEnd && iAt < aBytes.size()) {
        const size_t iPiece = iAt == 0 ? 80 : 1;
        if (!pCam->SendImageBytes(aBytes.data() + iAt, iPiece))
            return;
        iAt += iPiece;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (uint32_t iCounter = 100; !*pbEnd; ++iCounter) {
        stFrame.iCounter = iCounter;
        if (!pCam->SendFrame(stFrame))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

enum E_Ending { END_BY_STOP, END_BY_CLOSE, END_BY_EXIT };

TEST_F(TimeLimitTest, TrickledFrameHoldsNeitherStopNorCloseNorExit)
{
    const struct {
        const char* szName;
        E_Ending eEnding;
    } aCases[] = {{"stop", END_BY_STOP}, {"close", END_BY_CLOSE}, {"exit", END_BY_EXIT}};
    for (const auto& stCase : aCases) {
        SCOPED_TRACE(stCase.szName);
        InitLibrary();
        OpenCamera();
        ASSERT_EQ(Command(m_hDev, CMD_DE_SENSOR_START), QX_Success);
        std::atomic<bool> bNormal(false), bEnd(false);
        std::thread clCamera(TrickleThenStream, m_pCam.get(), &bNormal, &bEnd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well inside the payload

        const Clock::time_point t0 = Clock::now();
        QX_Result iResult = stCase.eEnding == END_BY_STOP    ? Command(m_hDev, CMD_DE_SENSOR_STOP)
                            : stCase.eEnding == END_BY_CLOSE ? QX_Close(m_hDev)
                                                             : QX_Exit();
        const long iMs = MsSince(t0);
        EXPECT_EQ(iResult, QX_Success);
        EXPECT_LT(iMs, kStreamSwitchLimitMs) << "the stream thread did not see the request inside the receive";

        if (stCase.eEnding == END_BY_STOP) {
            // The camera streams normally again: a start must bring frames,
            // whatever the stop before it went through.
            bNormal = true;
            EXPECT_EQ(Command(m_hDev, CMD_DE_SENSOR_START), QX_Success);
            std::vector<uint8_t> aPixels(size_t(160) * 120 * 14);
            QX_Result iFrame = QX_Failure;
            const Clock::time_point tFrames = Clock::now();
            while (iFrame != QX_Success && MsSince(tFrames) < 10000) {
                QX_FRAME_HEADER stHeader;
                size_t iLen = aPixels.size();
                iFrame = QX_GetFrame(m_hDev, &stHeader, aPixels.data(), &iLen);
            }
            EXPECT_EQ(iFrame, QX_Success);
            EXPECT_EQ(Command(m_hDev, CMD_DE_SENSOR_STOP), QX_Success);
        }
        bEnd = true;
        clCamera.join();
        m_pCam.reset();
        if (stCase.eEnding != END_BY_EXIT) {
            EXPECT_EQ(QX_Exit(), QX_Success);
        }
    }
    InitLibrary(); // for TearDown's exit
}

// ---------------------------------------------------------------------------
// Discovery: a flood of datagrams on the reply port neither stretches the
// one-second reply window nor hides the camera that answered.

TEST_F(TimeLimitTest, DatagramFloodDoesNotStretchTheReplyWindow)
{
    DiscoveryResponder clCamera;
    clCamera.SetReplies({DiscoveryResponder::MakeReply(1, "127.0.0.1", 1289, "flooded")});
    clCamera.SetFlood(Datagram(1, 0x55), 100, 4000);
    ASSERT_TRUE(clCamera.Start());

    QX_DEVICE_INFO aInfo[4];
    int iNum = 4;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(QX_EnumDevices2(aInfo, &iNum), QX_Success);
    const long iMs = MsSince(t0);
    clCamera.Stop();
    EXPECT_GE(iMs, 1000);
    EXPECT_LT(iMs, 1000 + kSlackMs);
    ASSERT_EQ(iNum, 1);
    EXPECT_STREQ(aInfo[0].szPath, "127.0.0.1:1289");
}

} // namespace
