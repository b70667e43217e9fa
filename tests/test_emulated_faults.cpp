// test_emulated_faults.cpp - the library against an emulated camera that
// misbehaves on request: damaged and dropped frames, frames cut short, a
// cable pulled, stalls, a slow link, late, stale and missing answers, and a
// recording replayed. Each case shows how the library recovers.
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_run.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "recording_file.h"
#include "test_netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using qxtest::EmulatorRun;
using qxtest::LogCapture;

// The pixel helpers below take this frame size as given, so a camera with another geometry would
// make their offsets land on the wrong values.
const int kCols = 640;
const int kRows = 480;
// Eight bytes per pixel are four 16-bit planes, which gives 640 * 480 * 8 = 2457600 bytes for a
// frame.
const size_t kFrameBytes = size_t(kCols) * kRows * 8;

// Measured on the steady clock, so a change of the system time cannot upset a limit; the result is
// cut down to whole milliseconds.
long MsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Cameras sit two ports apart: camera 0 is at 1289 and camera 1 at 1291.
std::string CameraPath(int n) { return "127.0.0.1:" + std::to_string(1289 + 2 * n); }

// Sends one command and passes back the library's result alone; the camera's response code lands
// in a local and is dropped. For a command with a reply, *piReplyLen goes in as the room in pReply
// and comes back as the length received.
QX_Result Command(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam = nullptr, int iParamLen = 0,
                  void* pReply = nullptr, int* piReplyLen = nullptr)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCmd, pParam, iParamLen, &iResp, pReply, piReplyLen);
}

// A row is stored as four runs of kCols values, one run per plane. Row 7, plane 1, column 100 is
// therefore value 7 * 2560 + 640 + 100 = 18660, at byte 37320. The indices are not checked.
int16_t Plane16(const std::vector<uint8_t>& aPixels, int iRow, int iPlane, int iCol)
{
    int16_t v;
    memcpy(&v, aPixels.data() + (size_t(iRow) * kCols * 4 + size_t(iPlane) * kCols + iCol) * 2, 2);
    return v;
}

// Samples five places instead of the whole frame. Row 479, plane 3, column 639 is the very last
// value of the buffer, so with a buffer that was zeroed beforehand a frame missing its end fails
// here: (479 - 240) * 14 is 3346, not 0.
bool LooksLikeEmulatorPattern(const std::vector<uint8_t>& aPixels)
{
    return Plane16(aPixels, 7, 0, 100) == 100 && Plane16(aPixels, 7, 0, 3) == 7 && Plane16(aPixels, 7, 1, 100) == 2100 &&
           Plane16(aPixels, 479, 0, 639) == 639 && Plane16(aPixels, 479, 3, 639) == (479 - 240) * 14;
}

// Gathers the number from each emulator line that fits szFormat, which must hold exactly one %u.
// sscanf reports 1 as soon as that number is read, so the text before %u selects the lines and the
// text after it does not. A number that is logged twice counts once.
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

// Cleared first, so a field the call leaves alone reads as 0. The check is an EXPECT because a
// fatal assertion needs a function that returns void.
QX_STREAM_STATS Stats(QX_Device_Handle_t hDev)
{
    QX_STREAM_STATS st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(QX_GetStreamStats(hDev, &st, sizeof(st)), QX_Success);
    return st;
}

// Shared course of the tests: SetUp starts the library, the test starts the emulator with its
// faults and then opens cameras, and TearDown undoes both. A fatal assertion inside a helper
// leaves that helper but not the test calling it, which is why tests check the number of frames
// they got back.
class EmulatedFaultTest : public ::testing::Test {
protected:
    // The namespace check comes first, so that the library is not even initialised outside one.
    // GoogleTest skips the test body after a fatal failure here but still runs TearDown. The log
    // is cleared last, so the messages counted later belong to this test.
    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "cameras only run in a network namespace of the test's own";
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        LogCapture::Clear();
    }

    // The library is shut down while the emulated cameras still run; stopping them first would
    // look to it like another lost connection.
    void TearDown() override
    {
        QX_Exit();
        m_clEmu.Stop();
    }

    // iCameras has to agree with the --cameras value in aArgs. If the start fails, the emulator's
    // own output is shown with the failure.
    void StartEmulator(const std::vector<std::string>& aArgs, int iCameras)
    {
        ASSERT_TRUE(m_clEmu.Start(aArgs, iCameras)) << m_clEmu.Text();
    }

    // Opens camera n and starts it at iFps (0: the rate is left alone).
    void OpenAndStart(int n, int iFps, QX_Device_Handle_t* phDev)
    {
        ASSERT_EQ(QX_Open(CameraPath(n).c_str(), 0, phDev), QX_Success);
        // The rate goes out before the sensor is started, as a 16-bit value whose size is passed
        // along with it.
        if (iFps > 0) {
            uint16_t iRate = static_cast<uint16_t>(iFps);
            ASSERT_EQ(Command(*phDev, CMD_DE_SET_FPS, &iRate, sizeof(iRate)), QX_Success);
        }
        ASSERT_EQ(Command(*phDev, CMD_DE_SENSOR_START), QX_Success);
    }

    QX_Result GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, std::vector<uint8_t>* pPixels)
    {
        // Refilled with zeros for each frame, so that pixels left from the previous one cannot
        // make LooksLikeEmulatorPattern accept a frame that was not fully delivered.
        pPixels->assign(kFrameBytes, 0);
        size_t iLength = pPixels->size();
        return QX_GetFrame(hDev, pHeader, pPixels->data(), &iLength);
    }

    // Takes iCount frames, each whole and of the test pattern; their counters.
    std::vector<uint32_t> TakePatternFrames(QX_Device_Handle_t hDev, int iCount)
    {
        std::vector<uint32_t> aCounters;
        QX_FRAME_HEADER stHeader;
        std::vector<uint8_t> aPixels;
        for (int i = 0; i < iCount; i++) {
            QX_Result iResult = GetFrame(hDev, &stHeader, &aPixels);
            EXPECT_EQ(iResult, QX_Success) << "frame " << i;
            // Stops at the first failure and returns what came so far; the caller sees the failure
            // as a vector shorter than iCount.
            if (iResult != QX_Success)
                break;
            EXPECT_TRUE(LooksLikeEmulatorPattern(aPixels)) << "frame " << i;
            aCounters.push_back(stHeader.framecounter);
        }
        return aCounters;
    }

    EmulatorRun m_clEmu;
};

// ---------------------------------------------------------------------------
// Damaged and missing frames

TEST_F(EmulatedFaultTest, GarbageIsSkippedAndFramesResume)
{
    // The checks below need at least one fault among the first frames, which depends on this seed.
    // With another seed or probability the ASSERT_FALSE further down may fail.
    StartEmulator({"--cameras", "1", "--seed", "3", "--fault", "garbage=0.3"}, 1);
    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 20, &hDev);
    std::vector<uint32_t> aCounters = TakePatternFrames(hDev, 25);
    ASSERT_EQ(aCounters.size(), 25u);
    EXPECT_TRUE(std::is_sorted(aCounters.begin(), aCounters.end()));

    // A damaged header costs its frame; after junk or a damaged header the
    // stream finds a later header (the search window of the
    // resynchronisation is a little shorter than a frame, so it may cost the
    // next frame as well).
    std::set<uint32_t> aReceived(aCounters.begin(), aCounters.end());
    std::set<uint32_t> aDamaged = NumbersInLines(m_clEmu, "[0] Fault garbage: image %u sent with a damaged header");
    std::set<uint32_t> aGarbled = aDamaged;
    for (const std::string& sz : m_clEmu.Lines()) {
        unsigned iBytes = 0, iImage = 0;
        // These lines hold two numbers, the byte count and the image, so NumbersInLines cannot
        // read them; both must be converted before the image is taken.
        if (sscanf(sz.c_str(), "[0] Fault garbage: %u random bytes before image %u", &iBytes, &iImage) == 2)
            aGarbled.insert(iImage);
    }
    ASSERT_FALSE(aGarbled.empty()) << "the seed gave no garbage";
    for (uint32_t i : aDamaged)
        EXPECT_EQ(aReceived.count(i), 0u) << "frame " << i << " had a damaged header";
    for (uint32_t i : aGarbled)
        if (i < aCounters.back()) {
            EXPECT_TRUE(aReceived.upper_bound(i) != aReceived.end()) << "frames resume after the garbage at " << i;
        }
    // Both spellings are added up, so a message with either one satisfies the check.
    EXPECT_GE(LogCapture::Count("resync", 0) + LogCapture::Count("Resync", 0), 1);
    EXPECT_GE(Stats(hDev).resyncs, 1u);
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

TEST_F(EmulatedFaultTest, DroppedFramesShowAsGapsInTheCounter)
{
    StartEmulator({"--cameras", "1", "--seed", "5", "--fault", "drop=0.3"}, 1);
    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 20, &hDev);
    std::vector<uint32_t> aCounters = TakePatternFrames(hDev, 20);
    ASSERT_EQ(aCounters.size(), 20u);
    std::set<uint32_t> aDropped = NumbersInLines(m_clEmu, "[0] Fault drop: image %u left out");
    std::set<uint32_t> aReceived(aCounters.begin(), aCounters.end());
    int iGaps = 0;
    // Each number from the first to the last counter must be in exactly one of the two sets:
    // received and not dropped, or dropped and not received. A sum of 0 is an unexplained loss, a
    // sum of 2 a frame delivered although it was left out.
    for (uint32_t i = aCounters.front(); i <= aCounters.back(); i++) {
        EXPECT_EQ(aReceived.count(i) + aDropped.count(i), 1u) << i;
        // Counts runs of missing numbers, not the numbers themselves: with 3 and 6 received, 4
        // opens a gap and 5 continues it, so iGaps grows by one. The first counter is itself
        // received, so its predecessor does not matter.
        iGaps += aReceived.count(i) == 0 && aReceived.count(i - 1) == 1;
    }
    ASSERT_GT(iGaps, 0) << "the seed dropped nothing";
    EXPECT_GE(LogCapture::Count("Frame skipped: last frame"), iGaps);
    // Every frame numbered but never delivered is counted as a gap (the
    // stream may have gone on past the last frame taken here).
    size_t iMissing = aCounters.back() - aCounters.front() + 1 - aReceived.size();
    // Here the missing numbers are counted one by one: counters 3, 4 and 7 give 7 - 3 + 1 - 3 = 2,
    // where iGaps would be 1.
    EXPECT_GE(Stats(hDev).counter_gaps, iMissing);
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

// ---------------------------------------------------------------------------
// Connections lost

TEST_F(EmulatedFaultTest, FrameCutShortIsNeverDeliveredAndTheLossIsReported)
{
    StartEmulator({"--cameras", "1", "--fault", "truncate=1"}, 1);
    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 10, &hDev);
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
    auto t0 = Clock::now();
    // Which error comes back is left open; what matters is that the call does not succeed and, by
    // the next check, that it ends within 5 s.
    EXPECT_NE(GetFrame(hDev, &stHeader, &aPixels), QX_Success);
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_GE(m_clEmu.WaitForLine("[0] Fault truncate: image 0 cut after ", 2000), 0);
    // Waits for the message instead of looking once, as it may be logged a little after GetFrame
    // has returned.
    EXPECT_TRUE(LogCapture::WaitFor("Image socket is dead", 1, 3000));
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

TEST_F(EmulatedFaultTest, PulledCableIsReportedAndTheRebootedCameraOpensAgain)
{
    StartEmulator({"--cameras", "1", "--fault", "disconnect=4"}, 1);
    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 20, &hDev);
    // Takes exactly the four images that disconnect=4 lets through, so the next GetFrame meets the
    // closed connection.
    std::vector<uint32_t> aFirst = TakePatternFrames(hDev, 4);
    ASSERT_EQ(aFirst.size(), 4u);

    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
    auto t0 = Clock::now();
    EXPECT_NE(GetFrame(hDev, &stHeader, &aPixels), QX_Success);
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_TRUE(LogCapture::WaitFor("Image socket is dead", 1, 3000));
    uint16_t iFps = 0;
    int iLen = sizeof(iFps);
    // Losing the cable ends the command connection as well as the image stream, and closing the
    // dead handle must still succeed.
    EXPECT_NE(Command(hDev, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_Success);
    EXPECT_EQ(QX_Close(hDev), QX_Success);

    // The camera has to have dropped its old connections before it is opened again, or the new
    // open could run into them.
    ASSERT_GE(m_clEmu.WaitForLine("[0] Camera: TCP connections closed", 3000), 0);
    OpenAndStart(0, 0, &hDev);
    std::vector<uint32_t> aSecond = TakePatternFrames(hDev, 4);
    ASSERT_EQ(aSecond.size(), 4u);
    // The camera goes on counting across the loss, so a frame of the second session has a higher
    // counter than the last of the first.
    EXPECT_GT(aSecond.front(), aFirst.back());
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

TEST_F(EmulatedFaultTest, PulledCableWithReconnectionOnResumesTheStream)
{
    StartEmulator({"--cameras", "1", "--fault", "disconnect=4"}, 1);
    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 20, &hDev);
    ASSERT_EQ(QX_SetReconnect(hDev, 200), QX_Success);
    std::vector<uint32_t> aFirst = TakePatternFrames(hDev, 4);
    ASSERT_EQ(aFirst.size(), 4u);

    // Frames come again once the library has reopened the camera; the
    // waits in between end with a clear result, never a hang.
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels(kFrameBytes);
    auto t0 = Clock::now();
    // Any value but QX_Success would do; it makes the loop run at least once.
    QX_Result iResult = QX_TIMEOUT;
    while (iResult != QX_Success && MsSince(t0) < 15000) {
        // The length is passed by pointer, so the full room is stated again for each try.
        size_t iLength = aPixels.size();
        iResult = QX_GetFrameTimeout(hDev, &stHeader, aPixels.data(), &iLength, 500);
        // A call that fails at once, without using its 500 ms, would otherwise turn this into a
        // busy loop.
        if (iResult != QX_Success)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(iResult, QX_Success) << "no frame within 15 s of the pulled cable";
    EXPECT_TRUE(LooksLikeEmulatorPattern(aPixels));
    // A higher counter proves a frame sent after the loss, not one that was still waiting from
    // before it.
    EXPECT_GT(stHeader.framecounter, aFirst.back());
    EXPECT_GE(Stats(hDev).reconnects, 1u);
    EXPECT_GE(m_clEmu.CountLines("[0] Fault disconnect: connections closed after 4 images"), 1);
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

// ---------------------------------------------------------------------------
// Slow links

TEST_F(EmulatedFaultTest, StalledAndSlowStreamsStillDeliverWholeFrames)
{
    // The number after @ picks the camera a fault applies to: camera 0 stalls, camera 1 is slow.
    // Both streams are running before either is read.
    StartEmulator({"--cameras", "2", "--fault", "stall=300@0", "--fault", "slow=20000@1"}, 2);
    QX_Device_Handle_t hStalled = 0, hSlow = 0;
    OpenAndStart(0, 10, &hStalled);
    OpenAndStart(1, 10, &hSlow);
    for (QX_Device_Handle_t hDev : {hStalled, hSlow}) {
        std::vector<uint32_t> aCounters = TakePatternFrames(hDev, 3);
        ASSERT_EQ(aCounters.size(), 3u);
        // Compares counters within the three frames taken, so anything missed before the first of
        // them does not count.
        EXPECT_EQ(aCounters[2], aCounters[0] + 2) << "no frame lost";
    }
    EXPECT_GE(m_clEmu.CountLines("[0] Fault stall: "), 3);
    EXPECT_EQ(QX_Close(hStalled), QX_Success);
    EXPECT_EQ(QX_Close(hSlow), QX_Success);
}

// ---------------------------------------------------------------------------
// Command answers

TEST_F(EmulatedFaultTest, LateAndStaleAnswersStillCarryTheCommands)
{
    StartEmulator({"--cameras", "2", "--fault", "late=300@0", "--fault", "stale=3@1"}, 2);
    QX_Device_Handle_t hLate = 0, hStale = 0;
    ASSERT_EQ(QX_Open(CameraPath(0).c_str(), 0, &hLate), QX_Success);
    ASSERT_EQ(QX_Open(CameraPath(1).c_str(), 0, &hStale), QX_Success);

    uint16_t iFps = 0;
    int iLen = sizeof(iFps);
    auto t0 = Clock::now();
    ASSERT_EQ(Command(hLate, CMD_DE_GET_FPS, nullptr, 0, &iFps, &iLen), QX_Success);
    // Set slightly below the 300 ms delay, because the two sides time it separately and MsSince
    // rounds down.
    EXPECT_GE(MsSince(t0), 290);
    EXPECT_EQ(iFps, 10);

    // Opening the cameras may have logged the same warning; clearing here leaves just the three
    // from the command below, one for each stale answer.
    LogCapture::Clear();
    char szUnit[32] = {0};
    // Holding back one byte keeps a zero at the end of szUnit, whatever length comes back.
    iLen = sizeof(szUnit) - 1;
    ASSERT_EQ(Command(hStale, CMD_DE_GET_UNIT_NUMBER, nullptr, 0, szUnit, &iLen), QX_Success);
    EXPECT_EQ(std::string(szUnit, static_cast<size_t>(iLen)), "em1");
    EXPECT_EQ(LogCapture::Count("Read command response mismatch, read again", 'W'), 3);

    EXPECT_EQ(QX_Close(hLate), QX_Success);
    EXPECT_EQ(QX_Close(hStale), QX_Success);
}

TEST_F(EmulatedFaultTest, SilentCameraFailsTheOpenWithinItsLimit)
{
    StartEmulator({"--cameras", "1", "--fault", "silent"}, 1);
    QX_Device_Handle_t hDev = 0;
    auto t0 = Clock::now();
    EXPECT_NE(QX_Open(CameraPath(0).c_str(), 0, &hDev), QX_Success);
    // Two commands run out their 3.5 s limits; generous room for a loaded
    // machine, but bounded.
    EXPECT_LT(MsSince(t0), 15000);
    EXPECT_GE(m_clEmu.WaitForLine("[0] Fault silent: command ", 1000), 0);
    // The library let go of the camera.
    EXPECT_GE(m_clEmu.WaitForLine("[0] Camera: TCP connections closed", 3000), 0);
}

// ---------------------------------------------------------------------------
// Replay

TEST_F(EmulatedFaultTest, ReplayedRecordingArrivesByteForByte)
{
    std::vector<qxtest::RecordedFrame> aRecorded;
    for (int i = 0; i < 3; i++)
        aRecorded.push_back(qxtest::MakeRecordedFrame(i));
    qxtest::TempRecording clFile(qxtest::WriteRecording(aRecorded));
    // An empty path means that the recording could not be written, and there would be nothing to
    // replay.
    ASSERT_FALSE(clFile.Path().empty());
    StartEmulator({"--cameras", "1", "--replay", clFile.Path()}, 1);

    QX_Device_Handle_t hDev = 0;
    OpenAndStart(0, 0, &hDev); // the recorded rate
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
    uint32_t iFirst = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(GetFrame(hDev, &stHeader, &aPixels), QX_Success);
        const qxtest::RecordedFrame& stRec = aRecorded[static_cast<size_t>(i)];
        EXPECT_TRUE(aPixels == stRec.aPixels);
        // The counter comes from the camera and not from the recording, so the first one seen is
        // the base and the others must follow it without a gap.
        if (i == 0)
            iFirst = stHeader.framecounter;
        EXPECT_EQ(stHeader.framecounter, iFirst + static_cast<uint32_t>(i)) << "the camera's own counter";
        EXPECT_EQ(stHeader.reportedframerate, stRec.stHeader.reportedframerate);
        // Every other field the library fills from the camera comes back as recorded.
        QX_FRAME_HEADER stExpected = stRec.stHeader;
        stExpected.framecounter = stHeader.framecounter;
        stExpected.measuredframerate = stHeader.measuredframerate;
        // With the two live fields copied across, a byte comparison covers the rest of the header,
        // including fields added to it later.
        EXPECT_EQ(memcmp(&stHeader, &stExpected, sizeof(stHeader)), 0);
    }
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

} // namespace
