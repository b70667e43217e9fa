// Stream statistics, the caller's frame wait and frame receive times against
// the fake camera, whose frames, counters and damage the tests choose byte
// for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common.h"
#include "fake_camera.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "stream_stats.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using qxtest::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// Small frames: the tests are about counting, not about pixels.
FakeFrame Frame(uint32_t iCounter)
{
    FakeFrame f;
    f.iRows = 12;
    f.iCols = 16;
    f.iCounter = iCounter;
    return f;
}

QX_STREAM_STATS Stats(QX_Device_Handle_t h)
{
    QX_STREAM_STATS st;
    std::memset(&st, 0xA5, sizeof(st));
    EXPECT_EQ(QX_GetStreamStats(h, &st, sizeof(st)), QX_Success);
    return st;
}

// Polls the statistics until fnDone holds or iTimeoutMs passes.
template <class F>
bool WaitForStats(QX_Device_Handle_t h, F fnDone, int iTimeoutMs = 10000)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnDone(Stats(h))) {
        if (Clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class StreamStats : public ::testing::Test {
protected:
    FakeCamera clCam;
    QX_Device_Handle_t h = 0;
    std::vector<uint8_t> aPixels = std::vector<uint8_t>(16 * 12 * 8);

    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        ASSERT_TRUE(clCam.Start());
        ASSERT_EQ(QX_Open(clCam.DevicePath().c_str(), 0, &h), QX_Success);
        ASSERT_TRUE(clCam.WaitImageConnection(2000));
        ASSERT_EQ(QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr), QX_Success);
    }
    void TearDown() override { QX_Exit(); }

    QX_Result Get(int iTimeoutMs, QX_FRAME_HEADER* pHeader = nullptr)
    {
        QX_FRAME_HEADER stHeader;
        size_t iLen = aPixels.size();
        return QX_GetFrameTimeout(h, pHeader ? pHeader : &stHeader, aPixels.data(), &iLen, iTimeoutMs);
    }
    void Send(uint32_t iCounter) { ASSERT_TRUE(clCam.SendFrame(Frame(iCounter))); }
};

TEST(StreamStatsCounting, CounterGapsOnTheWire)
{
    struct Case {
        uint32_t iLast, iThis;
        uint64_t iGap;
    } aCases[] = {
        {1, 2, 0},            {1, 5, 3},          {5, 4, 0} /* backwards: restarted */,
        {7, 7, 0},            {0xFFFFFFFFu, 0, 0} /* wraps */, {0xFFFFFFFEu, 1, 2},
        {1, 0x80000001u, 0} /* half the range: a restart, not lost frames */, {1, 0x80000000u, 0x7FFFFFFEu},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(StatsCounterGap(c.iLast, c.iThis), c.iGap) << c.iLast << " -> " << c.iThis;
}

// A reader that takes about one frame in three from a faster camera: every
// frame the camera sent was either delivered or dropped, and the drops are
// exactly the counter jumps the reader sees.
TEST_F(StreamStats, SlowReaderDropsMatchTheCounterJumpsItSees)
{
    const uint32_t kFrames = 90;
    std::thread clCamera([&] {
        for (uint32_t i = 1; i <= kFrames; ++i) {
            clCam.SendFrame(Frame(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    std::vector<uint32_t> aSeen;
    QX_FRAME_HEADER stHeader;
    // Until the camera is done and the queue is drained.
    while (Get(1500, &stHeader) == QX_Success) {
        aSeen.push_back(stHeader.framecounter);
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    clCamera.join();
    ASSERT_FALSE(aSeen.empty());

    uint64_t iJumps = aSeen.front() - 1;
    for (size_t i = 1; i < aSeen.size(); ++i)
        iJumps += aSeen[i] - aSeen[i - 1] - 1;
    iJumps += kFrames - aSeen.back();
    const QX_STREAM_STATS st = Stats(h);
    EXPECT_EQ(st.size, sizeof(QX_STREAM_STATS));
    EXPECT_EQ(st.frames_completed, kFrames);
    EXPECT_EQ(st.frames_delivered, aSeen.size());
    EXPECT_EQ(st.frames_dropped, iJumps);
    EXPECT_EQ(st.frames_completed, st.frames_delivered + st.frames_dropped);
    EXPECT_GT(st.frames_dropped, 0u) << "the reader kept up: the test shows nothing";
    EXPECT_EQ(st.counter_gaps, 0u);
    EXPECT_EQ(st.connection_state, uint32_t(QX_CONNECTION_CONNECTED));
    EXPECT_EQ(st.streaming, 1u);
}

// Counters the camera skipped show as wire gaps; with nobody reading, the
// queue keeps the newest five and the rest count as dropped. Stopping and
// starting keeps every counter.
TEST_F(StreamStats, SkippedCountersAreWireGapsAndCountersSurviveStartStop)
{
    for (uint32_t i : {1u, 2u, 3u, 5u, 6u, 9u, 4u, 5u})
        Send(i);
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_completed == 8; }));
    QX_STREAM_STATS st = Stats(h);
    EXPECT_EQ(st.counter_gaps, 3u); // 4, 7 and 8 never came; 9 -> 4 is a restart
    EXPECT_EQ(st.frames_dropped, 3u);
    const uint64_t iFrameBytes = Frame(1).Build().size();
    EXPECT_EQ(st.bytes_received, 8 * iFrameBytes);
    EXPECT_NE(st.last_frame_time_ns, 0u);

    ASSERT_EQ(QX_IOCtl(h, CMD_DE_SENSOR_STOP, nullptr, 0, nullptr, nullptr, nullptr), QX_Success);
    EXPECT_EQ(Stats(h).streaming, 0u);
    ASSERT_EQ(QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr), QX_Success);
    // The first frame after a start is no gap, whatever its number.
    Send(100);
    Send(102);
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_completed == 10; }));
    st = Stats(h);
    EXPECT_EQ(st.counter_gaps, 4u);
    EXPECT_EQ(st.frames_dropped, 3u);
    EXPECT_EQ(st.bytes_received, 10 * iFrameBytes);
}

// Damage of every kind is counted under its own name.
TEST_F(StreamStats, DamageIsCountedByKind)
{
    // A camera that sends nothing: the header wait runs out.
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.header_timeouts >= 1; }));
    EXPECT_EQ(Stats(h).payload_timeouts, 0u);

    // Garbage before a good frame: one resynchronisation, the frame kept.
    // (A frame larger than the search window, as real frames are.)
    FakeFrame stGood;
    stGood.iCounter = 1;
    const std::vector<uint8_t> aGood = stGood.Build();
    std::vector<uint8_t> aBytes(100 + aGood.size(), 0x55);
    std::copy(aGood.begin(), aGood.end(), aBytes.begin() + 100);
    ASSERT_TRUE(clCam.SendImageBytes(aBytes.data(), aBytes.size()));
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_completed == 1; }));
    EXPECT_EQ(Stats(h).resyncs, 1u);

    // A header announcing more than a frame can hold.
    FakeFrame stHuge = Frame(2);
    stHuge.iRows = 1280;
    stHuge.iCols = 960;
    stHuge.iBytesPerPixel = 15;
    std::vector<uint8_t> aHuge = stHuge.Build();
    ASSERT_TRUE(clCam.SendImageBytes(aHuge.data(), sizeof(QX_LL_EthImageHeader)));
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_refused == 1; }));

    // Half a payload, then silence: a payload time-out.
    const std::vector<uint8_t> aNext = Frame(3).Build();
    ASSERT_TRUE(clCam.SendImageBytes(aNext.data(), aNext.size() / 2));
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.payload_timeouts >= 1; }));
    EXPECT_EQ(Stats(h).frames_completed, 1u);
}

TEST_F(StreamStats, FrameWaitOfTheCallersLength)
{
    // Poll: at once.
    auto t0 = Clock::now();
    EXPECT_EQ(Get(0), QX_TIMEOUT);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    // A wait of its own length.
    t0 = Clock::now();
    EXPECT_EQ(Get(300), QX_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
    // Without limit: until a frame comes.
    auto clWaiter = std::async(std::launch::async, [&] { return Get(-1); });
    EXPECT_EQ(clWaiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    Send(1);
    ASSERT_EQ(clWaiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(clWaiter.get(), QX_Success);
    EXPECT_EQ(Get(-2), QX_BAD_PARAMETERS);
}

TEST_F(StreamStats, WaitWithoutLimitEndsWhenTheDeviceCloses)
{
    auto clWaiter = std::async(std::launch::async, [&] { return Get(-1); });
    EXPECT_EQ(clWaiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(QX_Close(h), QX_Success);
    ASSERT_EQ(clWaiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(clWaiter.get(), QX_BAD_HANDLE);
}

// A camera that closes its image connection: frames already queued are still
// delivered, then the loss is reported instead of time-outs for ever; the
// specified QX_GetFrame keeps timing out.
TEST_F(StreamStats, LostConnectionIsReportedAfterTheQueuedFrames)
{
    Send(1);
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_completed == 1; }));
    auto clWaiter = std::async(std::launch::async, [&] {
        QX_Result a = Get(-1);
        return std::make_pair(a, Get(-1));
    });
    clCam.CloseImageConnection();
    ASSERT_EQ(clWaiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto stResults = clWaiter.get();
    EXPECT_EQ(stResults.first, QX_Success);
    EXPECT_EQ(stResults.second, QX_CONNECTION_LOST_RESULT);
    EXPECT_EQ(Get(0), QX_CONNECTION_LOST_RESULT);
    EXPECT_EQ(Stats(h).connection_state, uint32_t(QX_CONNECTION_LOST));
    QX_FRAME_HEADER stHeader;
    size_t iLen = aPixels.size();
    EXPECT_EQ(QX_GetFrame(h, &stHeader, aPixels.data(), &iLen), QX_TIMEOUT);
}

TEST_F(StreamStats, ReceiveTimesOfTheFrameDelivered)
{
    uint64_t iMono = 0, iReal = 0;
    EXPECT_EQ(QX_GetFrameReceiveTime(h, &iMono, &iReal), QX_STREAM_NO_IMAGES);
    const uint64_t iBeforeMono = StatsNowNs(CLOCK_MONOTONIC);
    const uint64_t iBeforeReal = StatsNowNs(CLOCK_REALTIME);
    Send(1);
    ASSERT_TRUE(WaitForStats(h, [](const QX_STREAM_STATS& s) { return s.frames_completed == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Get(1000), QX_Success);
    ASSERT_EQ(QX_GetFrameReceiveTime(h, &iMono, &iReal), QX_Success);
    // Taken when the frame arrived, not when it was delivered 50 ms later.
    EXPECT_GE(iMono, iBeforeMono);
    EXPECT_LT(iMono, StatsNowNs(CLOCK_MONOTONIC) - 40000000u);
    EXPECT_GE(iReal, iBeforeReal);
    EXPECT_EQ(iMono, Stats(h).last_frame_time_ns);
    EXPECT_EQ(QX_GetFrameReceiveTime(h, nullptr, nullptr), QX_Success);
}

TEST_F(StreamStats, RecordSizesAndArguments)
{
    // A caller built against a shorter record gets exactly what fits.
    unsigned char abShort[24];
    std::memset(abShort, 0xA5, sizeof(abShort));
    ASSERT_EQ(QX_GetStreamStats(h, reinterpret_cast<QX_STREAM_STATS*>(abShort), 16), QX_Success);
    uint32_t iSize;
    std::memcpy(&iSize, abShort, sizeof(iSize));
    EXPECT_EQ(iSize, 16u);
    EXPECT_EQ(abShort[16], 0xA5);
    QX_STREAM_STATS st;
    EXPECT_EQ(QX_GetStreamStats(h, &st, 7), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetStreamStats(h, nullptr, sizeof(st)), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetStreamStats(h + 1, &st, sizeof(st)), QX_BAD_HANDLE);
    EXPECT_EQ(QX_GetFrameReceiveTime(h + 1, nullptr, nullptr), QX_BAD_HANDLE);
}

} // namespace
