// Stream thread and frame queue: header search, the ring of queued slots,
// slot protection, receiving, resynchronisation and the stream switches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common.h"
#include "fake_camera.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using qxtest::LogCapture;

namespace {

// ---------------------------------------------------------------------------
// Header search.

TEST(ScanForEthImgHeader, FindsTheHeaderStartBeforeTheMagic)
{
    struct Case {
        int iMagicAt; // -1: no magic
        int iLen;
        int iExpected;
    };
    const Case aCases[] = {
        {-1, 2048, -100}, // nothing
        {0, 2048, -4},    // start already consumed
        {3, 2048, -1},
        {4, 2048, 0},     // header at the very start: nothing to discard
        {100, 2048, 96},
        {2043, 2048, 2039}, // last offset searched (iLen - 5)
        {2044, 2048, -100}, // not searched
        {0, 4, -100},       // too short to search
        {0, 5, -4},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iMagicAt);
        std::vector<uint8_t> aBuf(size_t(std::max(c.iLen, 2048)), 0x11);
        if (c.iMagicAt >= 0)
            std::memcpy(aBuf.data() + c.iMagicAt, "QXB3", 4);
        EXPECT_EQ(ScanForEthImgHeader(aBuf.data(), c.iLen), c.iExpected);
    }
    const uint8_t abTwo[] = "xxxxxxxxQXB3xxxxQXB3xxxx";
    EXPECT_EQ(ScanForEthImgHeader(abTwo, 24), 4); // the first magic wins
}

// ---------------------------------------------------------------------------
// The ring and the choice of the slot to write, without a thread.

struct QueueRecord {
    QX_Device_LL* pDev;
    QueueRecord()
    {
        pDev = static_cast<QX_Device_LL*>(std::calloc(1, sizeof(QX_Device_LL)));
        pDev->pQueueMutex = new C_Mutex();
        pDev->iReaderSlot = -1;
    }
    ~QueueRecord()
    {
        delete pDev->pQueueMutex;
        std::free(pDev);
    }
    std::vector<int> Queued() const
    {
        std::vector<int> a;
        for (int i = 0; i < pDev->iQueueSize; ++i)
            a.push_back(int(pDev->aiQueueImgnr[(pDev->iQueuePopPos + i) % QX_QUEUE_LEN]));
        return a;
    }
    // What the stream thread does with one complete frame.
    int StoreFrame()
    {
        int iSlot = StreamChooseWriteSlot(pDev);
        EXPECT_GE(iSlot, 0);
        StreamQueuePush(pDev, iSlot);
        pDev->currdrvbuf = (iSlot + 1) % QX_FRAME_SLOTS;
        return iSlot;
    }
    // What a reader does: pop and mark the slot as being read.
    int TakeForReading()
    {
        C_MutexLock lock(pDev->pQueueMutex);
        int iSlot = StreamQueuePop(pDev, false);
        pDev->iReaderSlot = iSlot < 0 ? -1 : iSlot;
        return iSlot;
    }
};

TEST(FrameQueue, RingKeepsTheNewestFiveOldestFirst)
{
    QueueRecord q;
    EXPECT_LT(StreamQueuePop(q.pDev, true), 0);
    for (int i = 0; i < 10; ++i)
        q.StoreFrame();
    // Slots cycle 0..5; after ten frames the ring holds frames 6..10.
    EXPECT_EQ(q.Queued(), (std::vector<int>{5, 0, 1, 2, 3}));
    EXPECT_EQ(StreamQueuePop(q.pDev, true), 5);
    EXPECT_EQ(q.pDev->iQueueSize, 4);
    StreamQueueReset(q.pDev);
    EXPECT_EQ(q.pDev->iQueueSize, 0);
    EXPECT_LT(StreamQueuePop(q.pDev, true), 0);

    // Push on a full ring drops the oldest.
    for (int i = 0; i < 7; ++i)
        StreamQueuePush(q.pDev, i % 6);
    EXPECT_EQ(q.Queued(), (std::vector<int>{2, 3, 4, 5, 0}));
}

TEST(FrameQueue, TheSlotBeingReadIsNeverChosenForWriting)
{
    QueueRecord q;
    // Readers of every pace: the slot written is never queued nor being read,
    // and the ring always ends with the newest frames.
    for (int iPace = 1; iPace <= 7; ++iPace) {
        SCOPED_TRACE(iPace);
        StreamQueueReset(q.pDev);
        q.pDev->iReaderSlot = -1;
        std::vector<int> aWritten;
        for (int iFrame = 0; iFrame < 60; ++iFrame) {
            if (iFrame % iPace == 0) {
                q.pDev->iReaderSlot = -1; // the reader finished the previous one
                q.TakeForReading();
            }
            int iReader = q.pDev->iReaderSlot;
            std::vector<int> aBefore = q.Queued();
            int iSlot = StreamChooseWriteSlot(q.pDev);
            ASSERT_GE(iSlot, 0);
            ASSERT_NE(iSlot, iReader);
            for (int s : q.Queued())
                ASSERT_NE(s, iSlot);
            // At most the oldest entry was dropped.
            std::vector<int> aAfter = q.Queued();
            ASSERT_TRUE(aAfter == aBefore || (aBefore.size() == 5 && aAfter == std::vector<int>(aBefore.begin() + 1, aBefore.end())));
            StreamQueuePush(q.pDev, iSlot);
            q.pDev->currdrvbuf = (iSlot + 1) % QX_FRAME_SLOTS;
            aWritten.push_back(iSlot);
        }
        std::vector<int> aQueued = q.Queued();
        ASSERT_FALSE(aQueued.empty());
        EXPECT_EQ(aQueued.back(), aWritten.back());
    }
}

// ---------------------------------------------------------------------------
// The stream thread against the fake camera.

class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        ASSERT_TRUE(m_cam.Start());
        ASSERT_EQ(QX_LL_Open(m_cam.DevicePath().c_str(), &m_h), QX_Success);
        m_pDev = GetOpenDeviceStruct(m_h);
        ASSERT_TRUE(m_cam.WaitImageConnection(2000));
        LogCapture::Clear();
    }
    void TearDown() override
    {
        QX_Exit();
        EXPECT_TRUE(LogCapture::AllEndWithLineFeed());
    }

    QX_Result Command(uint16_t iCmd)
    {
        return QX_LL_SendCommand(m_h, iCmd, nullptr, 0, nullptr, nullptr, nullptr, 0, 0);
    }

    // Counter of the newest queued frame, 0 when none; read under the queue
    // lock, which orders it after the thread's writes.
    uint32_t NewestCounter()
    {
        C_MutexLock lock(m_pDev->pQueueMutex);
        if (m_pDev->iQueueSize == 0)
            return 0;
        int iSlot = m_pDev->aiQueueImgnr[(m_pDev->iQueuePushPos + QX_QUEUE_LEN - 1) % QX_QUEUE_LEN];
        return m_pDev->dheadq[iSlot].processedframecounter;
    }
    bool WaitForNewest(uint32_t iCounter, int iTimeoutMs = 3000)
    {
        for (int i = 0; i < iTimeoutMs; ++i) {
            if (NewestCounter() == iCounter)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<uint32_t> QueuedCounters()
    {
        C_MutexLock lock(m_pDev->pQueueMutex);
        std::vector<uint32_t> a;
        for (int i = 0; i < m_pDev->iQueueSize; ++i)
            a.push_back(m_pDev->dheadq[m_pDev->aiQueueImgnr[(m_pDev->iQueuePopPos + i) % QX_QUEUE_LEN]]
                            .processedframecounter);
        return a;
    }
    // Takes the oldest frame as a reader does; -1 when none.
    int TakeForReading()
    {
        C_MutexLock lock(m_pDev->pQueueMutex);
        int iSlot = StreamQueuePop(m_pDev, false);
        m_pDev->iReaderSlot = iSlot < 0 ? -1 : iSlot;
        return iSlot < 0 ? -1 : iSlot;
    }
    void DoneReading() { m_pDev->iReaderSlot = -1; }

    bool SlotHolds(int iSlot, const FakeFrame& stFrame)
    {
        std::vector<uint8_t> aPixels = stFrame.Pixels();
        return std::memcmp(m_pDev->dbufq[iSlot], aPixels.data(), aPixels.size()) == 0;
    }

    FakeCamera m_cam;
    QX_Device_Handle_t m_h = 0;
    QX_Device_LL* m_pDev = nullptr;
};

TEST_F(Stream, RingHoldsTheNewestFiveAndReadersSeeTheStreamState)
{
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_STREAM_NOT_RUNNING);
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_STREAM_NO_IMAGES);
    FakeFrame stFrame;
    for (uint32_t i = 1; i <= 10; ++i) {
        stFrame.iCounter = i;
        ASSERT_TRUE(m_cam.SendFrame(stFrame));
    }
    ASSERT_TRUE(WaitForNewest(10));
    EXPECT_EQ(QueuedCounters(), (std::vector<uint32_t>{6, 7, 8, 9, 10}));
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_Success);
    EXPECT_EQ(LogCapture::Count("Frame skipped"), 0);

    // A start while streaming keeps the queue.
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    EXPECT_EQ(QueuedCounters().size(), 5u);
    ASSERT_EQ(Command(CMD_DE_SENSOR_STOP), QX_Success);
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_STREAM_NOT_RUNNING);
    EXPECT_EQ(QueuedCounters().size(), 5u);
    // A start from idle empties it.
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_STREAM_NO_IMAGES);
    EXPECT_EQ(QX_LL_FrameAvailable(m_h + 1), QX_BAD_HANDLE);
}

TEST_F(Stream, SlotsHoldPixelRowsWithoutRowHeadersAndTheHostsFrameRate)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    FakeFrame stWithHeaders;
    stWithHeaders.iVersion = 0;
    stWithHeaders.iCounter = 1;
    stWithHeaders.iSeed = 5;
    FakeFrame stPlain = stWithHeaders;
    stPlain.iVersion = 1;
    stPlain.iCounter = 2;
    ASSERT_TRUE(m_cam.SendFrame(stWithHeaders));
    ASSERT_TRUE(m_cam.SendFrame(stPlain));
    ASSERT_TRUE(WaitForNewest(2));
    int iFirst = TakeForReading();
    ASSERT_GE(iFirst, 0);
    int iSecond = (iFirst + 1) % QX_FRAME_SLOTS;
    EXPECT_TRUE(SlotHolds(iFirst, stWithHeaders));
    EXPECT_TRUE(SlotHolds(iSecond, stPlain));
    const size_t iBytes = stPlain.Pixels().size();
    EXPECT_EQ(0, std::memcmp(m_pDev->dbufq[iFirst], m_pDev->dbufq[iSecond], iBytes));
    // The camera's measured rate (0xDEAD) is replaced by the host's own.
    EXPECT_NE(unsigned(m_pDev->dheadq[iFirst].measuredframerate), 0xDEADu);
    EXPECT_EQ(int(m_pDev->dheadq[iFirst].nrows), 120);
    DoneReading();
}

TEST_F(Stream, ResynchronisesAfterGarbageAndMidFrameStart)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    // The stream starts with the tail of a frame, followed by whole frames.
    FakeFrame stFrame;
    stFrame.iCounter = 41;
    std::vector<uint8_t> aTail = stFrame.Build();
    aTail.erase(aTail.begin(), aTail.end() - 5000);
    ASSERT_TRUE(m_cam.SendImageBytes(aTail.data(), aTail.size()));
    stFrame.iCounter = 42;
    ASSERT_TRUE(m_cam.SendFrame(stFrame));
    // Then garbage between two frames, and a counter jump onto the frame
    // the camera reports as its last erroneous one.
    std::vector<uint8_t> aGarbage(3000, 0x5A);
    ASSERT_TRUE(m_cam.SendImageBytes(aGarbage.data(), aGarbage.size()));
    stFrame.iCounter = 50;
    stFrame.iLastErrorFrame = 50;
    ASSERT_TRUE(m_cam.SendFrame(stFrame));
    ASSERT_TRUE(WaitForNewest(50));
    EXPECT_EQ(QueuedCounters(), (std::vector<uint32_t>{42, 50}));
    EXPECT_EQ(LogCapture::Count("[   1] StreamTread (eth): Error in header, resync!\n", 'W'), 2);
    EXPECT_EQ(LogCapture::Count("[   1] StreamTread (eth): Resync, possible header start found\n", 'I'), 2);
    // No skip for the first frame after a start; the jump to 50 is one.
    EXPECT_EQ(LogCapture::Count("Frame skipped"), 1);
    EXPECT_EQ(LogCapture::Count("[   1] StreamTread (eth): Frame skipped: last frame 42 (this frame 50)\n", 'T'), 1);
    EXPECT_EQ(LogCapture::Count("[   1] StreamTread (eth): Camera frame error (this frame 50)\n", 'W'), 1);
}

TEST_F(Stream, FirstFrameAfterStartIsNeverACameraFrameError)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    FakeFrame stFrame;
    stFrame.iCounter = 7;
    stFrame.iLastErrorFrame = 7;
    ASSERT_TRUE(m_cam.SendFrame(stFrame));
    ASSERT_TRUE(WaitForNewest(7));
    EXPECT_EQ(LogCapture::Count("Camera frame error"), 0);
}

TEST_F(Stream, PayloadSizeBound)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    // One row more than a slot holds: refused, and the stream recovers.
    FakeFrame stHuge;
    stHuge.iVersion = 0;
    stHuge.iRows = 1281;
    stHuge.iCols = 960;
    stHuge.iBytesPerPixel = 14;
    std::vector<uint8_t> aHeader = stHuge.Build();
    aHeader.resize(80 + 4000);
    ASSERT_TRUE(m_cam.SendImageBytes(aHeader.data(), aHeader.size()));
    FakeFrame stSmall;
    stSmall.iCounter = 3;
    ASSERT_TRUE(m_cam.SendFrame(stSmall));
    ASSERT_TRUE(WaitForNewest(3));
    EXPECT_EQ(LogCapture::Count("[   1] StreamTread (eth): Bad header! Too large image (bpp 14, w 960, h 1281)\n", 'E'),
              1);
    EXPECT_EQ(QueuedCounters(), (std::vector<uint32_t>{3}));

    // Exactly a slot with row headers is accepted.
    FakeFrame stLargest = stHuge;
    stLargest.iRows = 1280;
    stLargest.iCounter = 4;
    ASSERT_EQ(stLargest.PayloadSize(), size_t(QX_SLOT_SIZE));
    ASSERT_TRUE(m_cam.SendFrame(stLargest));
    ASSERT_TRUE(WaitForNewest(4, 5000));
    ASSERT_EQ(QueuedCounters(), (std::vector<uint32_t>{3, 4}));
    ASSERT_GE(TakeForReading(), 0);
    DoneReading();
    int iSlot = TakeForReading();
    ASSERT_GE(iSlot, 0);
    EXPECT_EQ(unsigned(m_pDev->dheadq[iSlot].processedframecounter), 4u);
    const size_t iRowBytes = 960 * 14;
    const uint8_t* pLastRow = m_pDev->dbufq[iSlot] + 1279 * iRowBytes;
    for (size_t b = 0; b < iRowBytes; b += 97)
        ASSERT_EQ(pLastRow[b], stLargest.PixelByte(1279, int(b))) << b;
    DoneReading();
}

TEST_F(Stream, IncompletePayloadIsNotQueued)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    FakeFrame stFrame;
    stFrame.iCounter = 1;
    std::vector<uint8_t> aFrame = stFrame.Build();
    ASSERT_TRUE(m_cam.SendImageBytes(aFrame.data(), 80 + aFrame.size() / 2));
    ASSERT_TRUE(LogCapture::WaitFor("[   1] StreamTread (eth): Error in image retrieval! (asked=153600 got=0)\n", 1,
                                    4000, 'E'));
    EXPECT_EQ(NewestCounter(), 0u);
    // The rest of the broken frame is searched through; the next frame counts.
    stFrame.iCounter = 2;
    ASSERT_TRUE(m_cam.SendFrame(stFrame));
    ASSERT_TRUE(WaitForNewest(2));
    EXPECT_EQ(QueuedCounters(), (std::vector<uint32_t>{2}));
}

// The wait for a header sleeps until a frame as large as the last one is
// there. A smaller frame after which the camera falls silent must still come
// through at once, and a larger one whole.
TEST_F(Stream, FramesArriveWholeAndPromptlyWhenTheirSizeChanges)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    FakeFrame stLarge;
    stLarge.iRows = 480;
    stLarge.iCols = 640;
    FakeFrame stSmall;
    stSmall.iRows = 2;
    stSmall.iCols = 16;
    const struct {
        const FakeFrame* pShape;
        uint32_t iSeed;
    } aSequence[] = {{&stLarge, 1}, {&stLarge, 2}, {&stSmall, 3}, {&stLarge, 4}, {&stSmall, 5}};
    uint32_t iCounter = 0;
    for (const auto& stStep : aSequence) {
        FakeFrame stFrame = *stStep.pShape;
        stFrame.iCounter = ++iCounter;
        stFrame.iSeed = stStep.iSeed;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_cam.SendFrame(stFrame));
        ASSERT_TRUE(WaitForNewest(iCounter)) << "frame " << iCounter;
        const auto iMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(iMs, 1000) << "frame " << iCounter;
        int iSlot = TakeForReading();
        ASSERT_GE(iSlot, 0);
        EXPECT_EQ(unsigned(m_pDev->dheadq[iSlot].processedframecounter), iCounter);
        EXPECT_TRUE(SlotHolds(iSlot, stFrame)) << "frame " << iCounter;
        DoneReading();
    }
    EXPECT_EQ(m_pDev->stStats.iHeaderTimeouts.load(), 0u);
    EXPECT_EQ(LogCapture::Count("Error in"), 0);
}

// A payload that trickles in over longer than the payload time limit, but
// never pauses that long, is received whole: the limit is on silence.
TEST_F(Stream, SlowPayloadThatKeepsComingIsReceivedWhole)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    FakeFrame stFrame;
    stFrame.iCounter = 1;
    const std::vector<uint8_t> aFrame = stFrame.Build();
    const size_t iPieces = 6;
    const size_t iPiece = (aFrame.size() + iPieces - 1) / iPieces;
    for (size_t iOffset = 0; iOffset < aFrame.size(); iOffset += iPiece) {
        ASSERT_TRUE(m_cam.SendImageBytes(aFrame.data() + iOffset, std::min(iPiece, aFrame.size() - iOffset)));
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
    }
    ASSERT_TRUE(WaitForNewest(1));
    EXPECT_EQ(m_pDev->stStats.iPayloadTimeouts.load(), 0u);
    int iSlot = TakeForReading();
    ASSERT_GE(iSlot, 0);
    EXPECT_TRUE(SlotHolds(iSlot, stFrame));
    DoneReading();
}

TEST_F(Stream, DeadImageSocketIsReportedOncePerStart)
{
    const std::string szDead = "[   1] StreamTread (eth): Image socket is dead, need to reconnect!\n";
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    m_cam.CloseImageConnection();
    ASSERT_TRUE(LogCapture::WaitFor(szDead, 1, 5000, 'W'));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(LogCapture::Count(szDead), 1);
    ASSERT_EQ(Command(CMD_DE_SENSOR_STOP), QX_Success);
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    ASSERT_TRUE(LogCapture::WaitFor(szDead, 2, 2000, 'W'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(LogCapture::Count(szDead), 2);
}

TEST_F(Stream, StopIsAnsweredPromptlyDuringALongSearch)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    // A camera that sends nothing but garbage, a little at a time.
    std::atomic<bool> bStop{false};
    std::thread clSender([&] {
        std::vector<uint8_t> aJunk(2048, 0);
        for (int i = 0; i < 300 && !bStop; ++i) {
            if (!m_cam.SendImageBytes(aJunk.data(), aJunk.size()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ASSERT_TRUE(LogCapture::WaitFor("Error in header, resync!", 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Command(CMD_DE_SENSOR_STOP), QX_Success);
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(iMs, 1000);
    EXPECT_FALSE(m_pDev->bStreamRunning);
    bStop = true;
    clSender.join();
    // Idle: whatever arrives is discarded.
    EXPECT_TRUE(LogCapture::WaitFor("[   1] StreamTread (eth): Flushed data (", 1, 2000, 'I'));
}

TEST_F(Stream, CloseWaitsForAReaderAndWakesIt)
{
    ASSERT_EQ(Command(CMD_DE_SENSOR_START), QX_Success);
    std::atomic<int> iReaderState{0}; // 1 waiting, 2 saw the device closing
    std::thread clReader([&] {
        C_OpenDevice clDev = AcquireOpenDevice(m_h);
        QX_Device_LL* pDev = clDev.Get();
        ASSERT_NE(pDev, nullptr);
        iReaderState = 1;
        pDev->pFrameReady->Wait(5000);
        if (pDev->bClosing)
            iReaderState = 2;
        // Still inside the library for a while: the record must stay valid.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(pDev->iDeviceNum, m_h);
        clDev.Release();
    });
    while (iReaderState == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QX_LL_Close(m_h), QX_Success);
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    clReader.join();
    EXPECT_EQ(iReaderState, 2);
    EXPECT_GE(iMs, 90);
    EXPECT_LT(iMs, 3000);
    EXPECT_FALSE(AcquireOpenDevice(m_h));
    EXPECT_EQ(QX_LL_FrameAvailable(m_h), QX_BAD_HANDLE);
    EXPECT_EQ(LogCapture::Count("[   1] StreamThread: Exiting\n", 'I'), 1);
}

} // namespace
