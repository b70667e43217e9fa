// Frames lent without a copy (QX_AcquireFrame / QX_ReleaseFrame) against the
// fake camera: the newest frame in its slot, untouched while held however
// many frames follow, the limit of frames held, the errors, and a close while
// frames are held. Run under ThreadSanitizer, a held slot that the stream
// thread wrote into would show as a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "qx_ll_internal.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using qxtest::FakeReply;

namespace {

struct Device {
    FakeCamera clCam;
    QX_Device_Handle_t h = 0;

    bool Open()
    {
        clCam.SetReply(CMD_DE_GET_DEVICE_TYPE, FakeReply::Int16(0));
        return clCam.Start() && QX_Open(clCam.DevicePath().c_str(), 0, &h) == QX_Success &&
               clCam.WaitImageConnection(2000);
    }
    bool Start() { return QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr) == QX_Success; }
    int Queued()
    {
        QX_Device_LL* pDev = GetOpenDeviceStruct(h);
        C_MutexLock lock(pDev->pQueueMutex);
        return pDev->iQueueSize;
    }
    // Sends frames with these counters and waits until the last is queued.
    bool Send(uint32_t iFirst, uint32_t iLast)
    {
        for (uint32_t i = iFirst; i <= iLast; ++i)
            if (!clCam.SendFrame(Frame(i)))
                return false;
        return WaitFor([&] { return Newest() == iLast; });
    }
    // Counter of the newest queued frame (0: none queued).
    uint32_t Newest()
    {
        QX_Device_LL* pDev = GetOpenDeviceStruct(h);
        C_MutexLock lock(pDev->pQueueMutex);
        if (pDev->iQueueSize <= 0)
            return 0;
        const int iSlot = pDev->aiQueueImgnr[(pDev->iQueuePushPos + QX_QUEUE_LEN - 1) % QX_QUEUE_LEN];
        return pDev->dheadq[iSlot].processedframecounter;
    }
    static FakeFrame Frame(uint32_t iCounter)
    {
        FakeFrame f;
        f.iCounter = iCounter;
        f.iSeed = iCounter;
        return f;
    }
    template <class F>
    static bool WaitFor(F fnDone)
    {
        for (int i = 0; i < 5000; ++i) {
            if (fnDone())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return fnDone();
    }
};

struct Held {
    QX_FRAME_HEADER stHeader{};
    const void* pPixels = nullptr;
    size_t iBytes = 0;
};

QX_Result Acquire(QX_Device_Handle_t h, Held& held, int iTimeoutMs = 2000)
{
    return QX_AcquireFrame(h, &held.stHeader, &held.pPixels, &held.iBytes, iTimeoutMs);
}

bool HoldsFrame(const Held& held, uint32_t iCounter)
{
    const std::vector<uint8_t> aWant = Device::Frame(iCounter).Pixels();
    return held.stHeader.framecounter == iCounter && held.iBytes == aWant.size() &&
           std::memcmp(held.pPixels, aWant.data(), aWant.size()) == 0;
}

class LentFrames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QX_Init(), QX_Success); }
    void TearDown() override { QX_Exit(); }
};

TEST_F(LentFrames, NewestFrameStaysUntouchedUntilReleased)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.Send(1, 3));
    Held held;
    ASSERT_EQ(Acquire(d.h, held), QX_Success);
    EXPECT_TRUE(HoldsFrame(held, 3)) << "the newest of three";
    EXPECT_EQ(held.stHeader.bytesperpixel, 8);
    EXPECT_EQ(held.stHeader.format, QX_FMT_DEFAULT);
    EXPECT_EQ(held.stHeader.ncols, 160);
    EXPECT_EQ(held.stHeader.nrows, 120);
    EXPECT_EQ(d.Queued(), 0) << "older frames are dropped with the lending";

    // Many more frames than slots: every one goes elsewhere.
    ASSERT_TRUE(d.Send(4, 20));
    EXPECT_TRUE(HoldsFrame(held, 3));
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aCopy(160 * 120 * 8);
    size_t iLen = aCopy.size();
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, aCopy.data(), &iLen), QX_Success) << "the stream goes on";
    EXPECT_TRUE(HoldsFrame(held, 3));

    EXPECT_EQ(QX_ReleaseFrame(d.h, held.pPixels), QX_Success);
    EXPECT_EQ(QX_ReleaseFrame(d.h, held.pPixels), QX_BAD_PARAMETERS) << "released twice";
}

TEST_F(LentFrames, AtMostTheDocumentedNumberHeld)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    std::vector<Held> aHeld(QX_MAX_HELD_FRAMES);
    uint32_t iCounter = 0;
    for (Held& held : aHeld) {
        ++iCounter;
        ASSERT_TRUE(d.Send(iCounter, iCounter));
        ASSERT_EQ(Acquire(d.h, held), QX_Success);
        EXPECT_TRUE(HoldsFrame(held, iCounter));
    }
    // Frames keep arriving in the slots left, but no more are lent.
    ASSERT_TRUE(d.Send(iCounter + 1, iCounter + 10));
    Held extra;
    EXPECT_EQ(Acquire(d.h, extra), QX_DEVICE_BUSY);
    for (uint32_t i = 0; i < aHeld.size(); ++i)
        EXPECT_TRUE(HoldsFrame(aHeld[i], i + 1)) << "held frame " << i;

    ASSERT_EQ(QX_ReleaseFrame(d.h, aHeld[0].pPixels), QX_Success);
    ASSERT_EQ(Acquire(d.h, extra), QX_Success);
    EXPECT_TRUE(HoldsFrame(extra, iCounter + 10));
    for (size_t i = 1; i < aHeld.size(); ++i)
        EXPECT_EQ(QX_ReleaseFrame(d.h, aHeld[i].pPixels), QX_Success);
    EXPECT_EQ(QX_ReleaseFrame(d.h, extra.pPixels), QX_Success);
}

// A recorder's order: the oldest queued frame is lent and the newer ones stay
// queued, mixed with copies through QX_GetFrame, and nothing is dropped.
TEST_F(LentFrames, OldestFramesComeInOrderWithNoneDropped)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.Send(1, 3));
    Held first, second;
    ASSERT_EQ(QX_AcquireOldestFrame(d.h, &first.stHeader, &first.pPixels, &first.iBytes, 2000), QX_Success);
    EXPECT_TRUE(HoldsFrame(first, 1));
    EXPECT_EQ(d.Queued(), 2) << "the newer frames stay queued";
    ASSERT_EQ(QX_AcquireOldestFrame(d.h, &second.stHeader, &second.pPixels, &second.iBytes, 2000), QX_Success);
    EXPECT_TRUE(HoldsFrame(second, 2));
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aCopy(160 * 120 * 8);
    size_t iLen = aCopy.size();
    ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aCopy.data(), &iLen), QX_Success);
    EXPECT_EQ(stHeader.framecounter, 3u);
    EXPECT_EQ(aCopy, Device::Frame(3).Pixels()) << "a lent frame has the bytes QX_GetFrame copies";
    EXPECT_TRUE(HoldsFrame(first, 1));
    EXPECT_EQ(QX_ReleaseFrame(d.h, first.pPixels), QX_Success);
    EXPECT_EQ(QX_ReleaseFrame(d.h, second.pPixels), QX_Success);
    QX_STREAM_STATS stStats{};
    ASSERT_EQ(QX_GetStreamStats(d.h, &stStats, sizeof stStats), QX_Success);
    EXPECT_EQ(stStats.frames_dropped, 0u);
}

TEST_F(LentFrames, RefusesWhatItCannotLendOrTakeBack)
{
    Device d;
    ASSERT_TRUE(d.Open());
    Held held;
    QX_FRAME_HEADER stHeader;
    const void* pPixels = nullptr;
    size_t iBytes = 0;
    EXPECT_EQ(Acquire(d.h, held, 0), QX_STREAM_NOT_RUNNING);
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(QX_AcquireFrame(d.h, nullptr, &pPixels, &iBytes, 0), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_AcquireFrame(d.h, &stHeader, nullptr, &iBytes, 0), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_AcquireFrame(d.h, &stHeader, &pPixels, nullptr, 0), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_AcquireFrame(d.h, &stHeader, &pPixels, &iBytes, -2), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_AcquireFrame(d.h + 100, &stHeader, &pPixels, &iBytes, 0), QX_BAD_HANDLE);
    EXPECT_EQ(Acquire(d.h, held, 0), QX_TIMEOUT) << "nothing queued";
    EXPECT_EQ(held.pPixels, nullptr) << "nothing written on failure";

    ASSERT_TRUE(d.Send(1, 1));
    ASSERT_EQ(Acquire(d.h, held), QX_Success);
    uint8_t aNotLent[16];
    EXPECT_EQ(QX_ReleaseFrame(d.h, nullptr), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_ReleaseFrame(d.h, aNotLent), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_ReleaseFrame(d.h, static_cast<const uint8_t*>(held.pPixels) + 8), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_ReleaseFrame(d.h + 100, held.pPixels), QX_BAD_HANDLE);
    EXPECT_EQ(QX_ReleaseFrame(d.h, held.pPixels), QX_Success);
}

// A reader takes, checks and gives back frames while the camera streams;
// then a close meets a frame held and given back during the close, and one
// never given back.
TEST_F(LentFrames, ReaderHoldsFramesWhileStreamingAndClosing)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    std::atomic<bool> bStop{false};
    std::thread clCamera([&] {
        for (uint32_t i = 1; !bStop; ++i)
            if (!d.clCam.SendFrame(Device::Frame(i)))
                break;
    });
    int iChecked = 0, iWrong = 0;
    std::vector<Held> aHeld(QX_MAX_HELD_FRAMES);
    for (int iRound = 0; iRound < 40; ++iRound) {
        for (Held& held : aHeld) {
            if (Acquire(d.h, held) != QX_Success)
                continue;
            iWrong += HoldsFrame(held, held.stHeader.framecounter) ? 0 : 1;
            ++iChecked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // frames go on meanwhile
        for (Held& held : aHeld) {
            if (!held.pPixels)
                continue;
            iWrong += HoldsFrame(held, held.stHeader.framecounter) ? 0 : 1;
            EXPECT_EQ(QX_ReleaseFrame(d.h, held.pPixels), QX_Success);
            held.pPixels = nullptr;
        }
    }
    EXPECT_GT(iChecked, 40);
    EXPECT_EQ(iWrong, 0);

    // Held across the start of a close: still valid until given back, which
    // the close waits for.
    Held kept;
    ASSERT_EQ(Acquire(d.h, kept), QX_Success);
    std::thread clCloser([&] { EXPECT_EQ(QX_Close(d.h), QX_Success); });
    ASSERT_TRUE(Device::WaitFor([&] { return QX_FrameAvailable(d.h) == QX_BAD_HANDLE; }));
    EXPECT_TRUE(HoldsFrame(kept, kept.stHeader.framecounter));
    EXPECT_EQ(QX_ReleaseFrame(d.h, kept.pPixels), QX_Success);
    clCloser.join();
    bStop = true;
    clCamera.join();

    // Never given back: the close ends the lending after its wait.
    Device d2;
    ASSERT_TRUE(d2.Open());
    ASSERT_TRUE(d2.Start());
    ASSERT_TRUE(d2.Send(1, 1));
    Held lost;
    ASSERT_EQ(Acquire(d2.h, lost), QX_Success);
    EXPECT_EQ(QX_Close(d2.h), QX_Success);
    EXPECT_EQ(QX_ReleaseFrame(d2.h, lost.pPixels), QX_BAD_HANDLE);
}

// Shutdown closes the devices side by side with frames lent by each of them:
// it gives them the documented time to come back (nobody may release during
// QX_Exit, so all of it) and frees every device: their frames are invalid.
TEST_F(LentFrames, ExitClosesEveryDeviceWithFramesLent)
{
    const int kDevices = 3;
    Device ad[kDevices];
    Held aHeld[kDevices];
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_TRUE(ad[i].Open());
        ASSERT_TRUE(ad[i].Start());
        ASSERT_TRUE(ad[i].Send(10 * i + 1, 10 * i + 1));
        ASSERT_EQ(Acquire(ad[i].h, aHeld[i]), QX_Success);
        EXPECT_TRUE(HoldsFrame(aHeld[i], 10 * i + 1)) << i;
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QX_Exit(), QX_Success);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(QX_RELEASE_WAIT_MS - 10));
    // The call initialises the library afresh, which has no such device.
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(QX_ReleaseFrame(ad[i].h, aHeld[i].pPixels), QX_BAD_HANDLE) << i;
}

} // namespace
