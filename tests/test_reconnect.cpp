// Reconnection against the emulator in the test's own network namespace: a
// camera process killed and started again, another camera answering at the
// address, and many kill/restart cycles without anything left behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera_process.h"
#include "emulator_run.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_commands.h"

using qxtest::EmulatorRun;
using qxtest::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kFrameBytes = size_t(640) * 480 * 8;
const char* const kPath = "127.0.0.1:1289";
// The one emulated camera at kPath, unit number "em0".
const std::vector<std::string> kSameCamera = {"--cameras", "1"};
// Camera 1 of two (unit number "em1") at kPath.
const std::vector<std::string> kOtherCamera = {"--cameras", "2", "--base-port", "1287"};

long MsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

int ThreadCount()
{
    int iCount = 0;
    if (DIR* pDir = opendir("/proc/self/task")) {
        while (dirent* pEntry = readdir(pDir))
            iCount += pEntry->d_name[0] != '.';
        closedir(pDir);
    }
    return iCount;
}

class Reconnect : public ::testing::Test {
protected:
    // One run of the emulator program per start (a run reads one console).
    std::unique_ptr<EmulatorRun> pEmu;
    QX_Device_Handle_t h = 0;
    std::vector<uint8_t> aPixels = std::vector<uint8_t>(kFrameBytes);

    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        ASSERT_TRUE(StartEmulator(kSameCamera, 1));
        ASSERT_EQ(QX_Open(kPath, 0, &h), QX_Success);
        ASSERT_EQ(QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr), QX_Success);
        ASSERT_EQ(Get(5000), QX_Success);
    }
    void TearDown() override { QX_Exit(); }

    bool StartEmulator(const std::vector<std::string>& aArgs, int iCameras)
    {
        pEmu.reset(new EmulatorRun());
        return pEmu->Start(aArgs, iCameras);
    }
    void StopEmulator() { pEmu.reset(); }

    QX_Result Get(int iTimeoutMs, QX_FRAME_HEADER* pHeader = nullptr)
    {
        QX_FRAME_HEADER stHeader;
        QX_FRAME_HEADER* pOut = pHeader ? pHeader : &stHeader;
        size_t iLen = aPixels.size();
        QX_Result iResult = QX_GetFrameTimeout(h, pOut, aPixels.data(), &iLen, iTimeoutMs);
        // Whole frames only (of the window when one is set).
        if (iResult == QX_Success) {
            EXPECT_EQ(iLen, size_t(pOut->ncols) * pOut->nrows * pOut->bytesperpixel);
            EXPECT_EQ(pOut->ncols * pOut->nrows == 640 * 480, iLen == kFrameBytes);
        }
        return iResult;
    }
    QX_STREAM_STATS Stats()
    {
        QX_STREAM_STATS st;
        EXPECT_EQ(QX_GetStreamStats(h, &st, sizeof(st)), QX_Success);
        return st;
    }
    // Frames still on the way are taken; then the loss is reported (at the
    // latest once a silent stream has been probed, with reconnection on).
    QX_Result ReadUntilFailure(int iTimeoutMs = 15000)
    {
        QX_Result iResult = QX_Success;
        const auto t0 = Clock::now();
        while ((iResult == QX_Success || iResult == QX_TIMEOUT) && MsSince(t0) < iTimeoutMs)
            iResult = Get(2000);
        if (iResult != QX_CONNECTION_LOST_RESULT) {
            const QX_STREAM_STATS st = Stats();
            ADD_FAILURE() << "state " << st.connection_state << " streaming " << st.streaming << " header time-outs "
                          << st.header_timeouts << " payload time-outs " << st.payload_timeouts;
        }
        return iResult;
    }
    // Waits for a frame; QX_Success when one arrives within iTimeoutMs.
    QX_Result WaitForFrame(int iTimeoutMs)
    {
        const auto t0 = Clock::now();
        QX_Result iResult = QX_TIMEOUT;
        while (iResult != QX_Success && MsSince(t0) < iTimeoutMs) {
            iResult = Get(500);
            if (iResult == QX_CONNECTION_LOST_RESULT)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return iResult;
    }
};

TEST_F(Reconnect, KilledCameraIsReportedLostAndStaysLostWhenReconnectionIsOff)
{
    StopEmulator();
    EXPECT_EQ(ReadUntilFailure(), QX_CONNECTION_LOST_RESULT);
    EXPECT_EQ(Stats().connection_state, uint32_t(QX_CONNECTION_LOST));
    ASSERT_TRUE(StartEmulator(kSameCamera, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Get(0), QX_CONNECTION_LOST_RESULT);
    EXPECT_EQ(Stats().reconnects, 0u);
    // The specified frame call keeps its time-out.
    QX_FRAME_HEADER stHeader;
    size_t iLen = aPixels.size();
    EXPECT_EQ(QX_GetFrame(h, &stHeader, aPixels.data(), &iLen), QX_TIMEOUT);
    EXPECT_EQ(QX_Close(h), QX_Success);
}

TEST_F(Reconnect, KilledAndRestartedCameraStreamsAgain)
{
    ASSERT_EQ(QX_SetFrameDataFmt(h, 10, 20, 100, 50, QX_FMT_DEFAULT), QX_Success);
    ASSERT_EQ(QX_SetReconnect(h, 100), QX_Success);
    StopEmulator();
    EXPECT_EQ(ReadUntilFailure(), QX_CONNECTION_LOST_RESULT);
    EXPECT_EQ(Stats().connection_state, uint32_t(QX_CONNECTION_RECONNECTING));
    // Commands fail at once while the camera is away.
    const auto t0 = Clock::now();
    EXPECT_EQ(QX_IOCtl(h, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr), QX_CONNECTION_LOST_RESULT);
    EXPECT_LT(MsSince(t0), 500);

    ASSERT_TRUE(StartEmulator(kSameCamera, 1));
    QX_FRAME_HEADER stHeader;
    size_t iLen = aPixels.size();
    QX_Result iResult = QX_TIMEOUT;
    for (const auto t1 = Clock::now(); iResult != QX_Success && MsSince(t1) < 20000;) {
        iLen = aPixels.size();
        iResult = QX_GetFrameTimeout(h, &stHeader, aPixels.data(), &iLen, 500);
    }
    ASSERT_EQ(iResult, QX_Success);
    // The format and window chosen before the loss still apply.
    EXPECT_EQ(stHeader.ncols, 100);
    EXPECT_EQ(stHeader.nrows, 50);
    EXPECT_EQ(iLen, size_t(100) * 50 * 8);
    const QX_STREAM_STATS st = Stats();
    EXPECT_EQ(st.connection_state, uint32_t(QX_CONNECTION_CONNECTED));
    EXPECT_EQ(st.reconnects, 1u);
    EXPECT_EQ(LogCapture::Count("QX_LL Reconnect: Reconnected to 127.0.0.1:1289", 'I'), 1);
    uint16_t iFps = 0;
    int iFpsLen = sizeof(iFps);
    QX_CmdRespCode_t iResp = 0;
    EXPECT_EQ(QX_IOCtl(h, CMD_DE_GET_FPS, nullptr, 0, &iResp, &iFps, &iFpsLen), QX_Success);
    EXPECT_EQ(QX_Close(h), QX_Success);
}

TEST_F(Reconnect, AnotherCameraAtTheAddressIsRefused)
{
    ASSERT_EQ(QX_SetReconnect(h, 50), QX_Success);
    StopEmulator();
    EXPECT_EQ(ReadUntilFailure(), QX_CONNECTION_LOST_RESULT);
    ASSERT_TRUE(StartEmulator(kOtherCamera, 2));
    const auto t0 = Clock::now();
    while (Stats().reconnects_refused < 2 && MsSince(t0) < 15000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QX_STREAM_STATS st = Stats();
    EXPECT_GE(st.reconnects_refused, 2u);
    EXPECT_EQ(st.reconnects, 0u);
    EXPECT_EQ(st.connection_state, uint32_t(QX_CONNECTION_RECONNECTING));
    EXPECT_GE(LogCapture::Count("Camera with unit number em1 answers, not em0: refused", 'E'), 2);
    EXPECT_EQ(Get(0), QX_CONNECTION_LOST_RESULT);

    // The right camera back: accepted.
    StopEmulator();
    ASSERT_TRUE(StartEmulator(kSameCamera, 1));
    EXPECT_EQ(WaitForFrame(20000), QX_Success);
    EXPECT_EQ(Stats().reconnects, 1u);
}

// Many reconnections leave no descriptor and no thread behind.
TEST_F(Reconnect, ManyKillRestartCyclesLeakNothing)
{
    ASSERT_EQ(QX_SetReconnect(h, 20), QX_Success);
    // Settled state: streaming, reconnect thread running, emulator up.
    const int iFds = qxtest::OpenFileDescriptors();
    const int iThreads = ThreadCount();
    const int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        StopEmulator();
        ASSERT_EQ(ReadUntilFailure(), QX_CONNECTION_LOST_RESULT) << "cycle " << i;
        ASSERT_TRUE(StartEmulator(kSameCamera, 1)) << "cycle " << i;
        ASSERT_EQ(WaitForFrame(20000), QX_Success) << "cycle " << i;
    }
    EXPECT_EQ(Stats().reconnects, uint64_t(kCycles));
    EXPECT_EQ(qxtest::OpenFileDescriptors(), iFds);
    EXPECT_EQ(ThreadCount(), iThreads);
    EXPECT_EQ(QX_Close(h), QX_Success);
}

} // namespace
