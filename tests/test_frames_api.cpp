// The frame functions of the API against the fake camera: the data-format
// word and window, QX_GetFrame/Ext/Newest/ARGB and QX_FrameAvailable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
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
#include "stream_extract.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using qxtest::FakeReply;
using qxtest::LogCapture;

namespace {

// The reference is to the library's own table entry, not a copy, so a later API call on the same
// handle shows through it. The index is used as it comes, so the handle has to be that of an open
// device.
__QX_Device_Context& Entry(QX_Device_Handle_t h)
{
    return gDevices[GetDeviceIndex(h)];
}

// An open device on a fake camera, streaming once Start() has run.
struct Device {
    // No destructor closes h. A test either calls QX_Close itself or leaves the handle to the
    // QX_Exit in TearDown, which runs after a Device local to the test body, and its camera, have
    // been destroyed.
    FakeCamera clCam;
    QX_Device_Handle_t h = 0;

    // The device type is put in place before the camera starts, so it is there when the library
    // asks during QX_Open. The chain stops at the first failure. Waiting for the image connection
    // at the end matters because the tests push frames over it straight afterwards.
    bool Open(int iDeviceType = 2)
    {
        clCam.SetReply(CMD_DE_GET_DEVICE_TYPE, FakeReply::Int16(static_cast<int16_t>(iDeviceType)));
        return clCam.Start() && QX_Open(clCam.DevicePath().c_str(), 0, &h) == QX_Success &&
               clCam.WaitImageConnection(2000);
    }
    bool Start() { return QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr) == QX_Success; }

    int Queued()
    {
        QX_Device_LL* pDev = GetOpenDeviceStruct(h);
        // The stream thread adds to the queue while a test looks at it, so the size is read under
        // the queue's own mutex. The value may be out of date once the lock is released.
        C_MutexLock lock(pDev->pQueueMutex);
        return pDev->iQueueSize;
    }
    // Sends the frames and waits until the stream thread has queued them all.
    bool Queue(const std::vector<std::vector<uint8_t>>& aFrames)
    {
        // The target counts from what is already queued: with 1 frame waiting and 2 sent, it waits
        // for 3. It holds only while nobody takes frames in the meantime, so tests with a
        // concurrent reader send through clCam directly.
        int iWant = Queued() + static_cast<int>(aFrames.size());
        for (const auto& a : aFrames)
            if (!clCam.SendImageBytes(a.data(), a.size()))
                return false;
        // Polls for at least 3 s in steps of 1 ms, then compares for equality, so a frame that was
        // dropped or never queued makes the call return false instead of hanging the test.
        for (int i = 0; i < 3000 && Queued() < iWant; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Queued() == iWant;
    }
    bool Queue(const FakeFrame& f) { return Queue(std::vector<std::vector<uint8_t>>{f.Build()}); }
};

class FramesApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        // Starts each test with an empty log, so messages from QX_Init do not disturb the counts.
        LogCapture::Clear();
    }
    void TearDown() override
    {
        // The shutdown comes before the log check, so lines written while closing are held to the
        // line-feed rule as well.
        QX_Exit();
        EXPECT_TRUE(LogCapture::AllEndWithLineFeed());
    }
};

// What the extraction makes of a fake frame's pixels.
std::vector<uint8_t> Expected(const FakeFrame& f, int x, int y, int w, int h, int iFlags)
{
    // Runs the extraction functions directly on the camera's pixels. A comparison with this result
    // shows that the API passed on the right window, flags and frame; it does not test the
    // extraction itself.
    std::vector<uint8_t> aSlot = f.Pixels();
    QX_FRAME_HEADER_EXT stHeader{};
    stHeader.nrows = f.iRows;
    stHeader.ncols = f.iCols;
    stHeader.pixelformat = f.iPixelFormat;
    // A width and height of 0 stand for the whole frame: 0,0,0,0 on a 160 x 120 frame with 2 bytes
    // per pixel gives 38400 bytes.
    QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
    std::vector<uint8_t> aOut(static_cast<size_t>(ExtractedByteCount(W, BytesPerPixelFromFlags(iFlags))));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    EXPECT_EQ(ExtractFrameWindow(aSlot.data(), aSlot.size(), stHeader, x, y, w, h, iFlags, aOut.data(),
                                 static_cast<int>(aOut.size())),
              QX_Success);
    return aOut;
}

TEST_F(FramesApi, SetFrameDataFmtChecksFlagsAndWindow)
{
    Device d;
    ASSERT_TRUE(d.Open(0));
    EXPECT_EQ(Entry(d.h).fmt_flags, 0x20D);
    // A width of -1 marks that no window is set, which is the state of a freshly opened device.
    EXPECT_EQ(Entry(d.h).woi_w, -1);
    // The limits in the table follow from an image of 960 columns by 1280 rows and a border of
    // 512. A window from 0 with width 1473 leaves 1473 - 960 = 513 empty columns and is refused,
    // while -512 with width 1472 ends exactly at 960 and passes. Column 960 is the first one
    // outside, and a window from -10 with width 10 ends before column 0. With x at INT_MAX, x + w
    // does not fit an int, and the call must still be refused.
    struct Case {
        int x, y, w, h, iFlags;
        QX_Result iResult;
        const char* szLog; // error logged on refusal
    } aCases[] = {
        {0, 0, 0, 0, QX_FMT_INTERLEAVED, QX_BAD_PARAMETERS, "Trying to set data fmt to 0 components (flags 256)\n"},
        {0, 0, 0, 0, QX_FMT_B | QX_FMT_YUV422, QX_BAD_PARAMETERS, "Trying to set both B and YUV422 components (flags 3)\n"},
        {-513, 0, 100, 100, QX_FMT_DEFAULT, QX_BAD_PARAMETERS,
         "Trying to set WOI with more than 512 pixels empty border (-513,0 [100x100])\n"},
        {0, -513, 100, 100, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "more than 512 pixels empty border"},
        {0, 0, 1473, 100, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "more than 512 pixels empty border"},
        {0, 0, 100, 1793, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "more than 512 pixels empty border"},
        {960, 0, 10, 10, QX_FMT_DEFAULT, QX_BAD_PARAMETERS,
         "Trying to set WOI guaranteed to return no image data (960,0 [10x10])\n"},
        {-10, 0, 10, 10, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "guaranteed to return no image data (-10,0 [10x10])"},
        {0, 1280, 10, 10, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "guaranteed to return no image data"},
        {0, -10, 10, 10, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "guaranteed to return no image data"},
        {INT_MAX, 0, 10, 10, QX_FMT_DEFAULT, QX_BAD_PARAMETERS, "guaranteed to return no image data"},
        {-512, -512, 1472, 1792, QX_FMT_DEFAULT | QX_FMT_MIRROR, QX_Success, nullptr},
        {959, 1279, 1, 1, QX_FMT_Z, QX_Success, nullptr},
        {7, 9, 0, 5, QX_FMT_XY, QX_Success, nullptr}, // no width: the window is cleared
        {1, 2, 3, 0, 0x40, QX_BAD_PARAMETERS, "Trying to set data fmt to 0 components (flags 64)\n"},
        {0, 0, 0, 0, QX_FMT_YUV422, QX_BAD_PARAMETERS, "Trying to set data fmt to 0 components (flags 2)\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " flags " << c.iFlags);
        LogCapture::Clear();
        // A copy by value, because the entry is changed in place and the state before the call
        // would otherwise be lost.
        const __QX_Device_Context stBefore = Entry(d.h);
        ASSERT_EQ(QX_SetFrameDataFmt(d.h, c.x, c.y, c.w, c.h, c.iFlags), c.iResult);
        const __QX_Device_Context& e = Entry(d.h);
        if (c.iResult != QX_Success) {
            // Two counts together: the first shows that a refusal logs one error even if the
            // request breaks several rules, the second that it is the expected one. Some table
            // texts are just a part of the message, so the count has to match substrings.
            EXPECT_EQ(LogCapture::Count("] QX_API QX_SetFrameDataFmt: Trying", 'E'), 1);
            EXPECT_EQ(LogCapture::Count(c.szLog, 'E'), 1);
            EXPECT_EQ(e.fmt_flags, stBefore.fmt_flags) << "a refused call changes nothing";
            EXPECT_EQ(e.woi_x, stBefore.woi_x);
            EXPECT_EQ(e.woi_w, stBefore.woi_w);
            continue;
        }
        EXPECT_EQ(e.fmt_flags, c.iFlags);
        // Both sides must be at least 1 to make a window. The row 7,9 with size 0x5 is accepted,
        // but its position is dropped too and all four fields read -1.
        bool bWindow = c.w >= 1 && c.h >= 1;
        EXPECT_EQ(e.woi_x, bWindow ? c.x : -1);
        EXPECT_EQ(e.woi_y, bWindow ? c.y : -1);
        EXPECT_EQ(e.woi_w, bWindow ? c.w : -1);
        EXPECT_EQ(e.woi_h, bWindow ? c.h : -1);
    }
    char szLine[128];
    // The log prefix carries the handle in hexadecimal, padded with blanks to four places: a
    // handle of 0x12 would appear as "[  12]".
    std::snprintf(szLine, sizeof(szLine), "[%4x] QX_API QX_SetFrameDataFmt: Trying to set data fmt", d.h);
    LogCapture::Clear();
    QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, 0);
    EXPECT_EQ(LogCapture::Count(szLine, 'E'), 1);
    EXPECT_EQ(QX_SetFrameDataFmt(d.h + 100, 0, 0, 0, 0, QX_FMT_DEFAULT), QX_BAD_HANDLE);
}

// A format word is accepted exactly when it delivers bytes: at least one of
// B, Z, XY, RZ and RGB, and not B together with YUV422.
TEST_F(FramesApi, FormatWordAcceptedExactlyWhenItDeliversBytes)
{
    Device d;
    ASSERT_TRUE(d.Open(0));
    // YUV422 is left out on purpose: it alters how B is delivered but brings no bytes of its own,
    // so the word 2 is refused while 6 (YUV422 and Z) is accepted.
    const int kDelivering = QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_RZ | QX_FMT_RGB;
    // These bits describe layout and must not change the verdict, so each low byte is tried with
    // every one of them: 256 x 4 = 1024 words.
    const int aLayoutBits[] = {0, QX_FMT_INTERLEAVED, QX_FMT_MIRROR | QX_FMT_SCALE_Z, QX_FMT_NEGATE_Y | 0x200};
    QX_SetLogging(0, nullptr, nullptr); // thousands of refusals
    for (int iLow = 0; iLow < 256; ++iLow)
        for (int iLayout : aLayoutBits) {
            const int iFlags = iLow | iLayout;
            // Worked through: 5 (B and Z) is accepted, 3 (B and YUV422) is refused for the pair, 2
            // is refused for want of a delivering bit.
            const bool bAccept = (iFlags & kDelivering) && !((iFlags & QX_FMT_B) && (iFlags & QX_FMT_YUV422));
            ASSERT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, iFlags), bAccept ? QX_Success : QX_BAD_PARAMETERS)
                << "flags 0x" << std::hex << iFlags;
            // The byte count alone does not decide acceptance. For 3 the setter refuses, yet the
            // count is above zero because B is present, hence the second half of the condition.
            EXPECT_EQ(BytesPerPixelFromFlags(iFlags) > 0, bAccept || (iFlags & QX_FMT_B) != 0)
                << "flags 0x" << std::hex << iFlags;
        }
    // Logging was switched off above, so the capture has to be put back before the log check in
    // TearDown.
    ASSERT_TRUE(LogCapture::Install());
}

TEST_F(FramesApi, SetFrameDataFmtWarnsAboutTheCameraType)
{
    struct {
        int iDeviceType, iFlags;
        const char* szWarning;
    } aCases[] = {{2, QX_FMT_B | QX_FMT_Z, "Trying to set B component on YUV422 camera (flags 5)\n"},
                  {0, QX_FMT_YUV422 | QX_FMT_Z, "Trying to set YUV422 component on B camera (flags 6)\n"},
                  {2, QX_FMT_YUV422 | QX_FMT_Z, nullptr},
                  {1, QX_FMT_B, nullptr}};
    for (const auto& c : aCases) {
        // A new device for each case, because the type is answered by the camera and has to be set
        // before the open.
        Device d;
        ASSERT_TRUE(d.Open(c.iDeviceType));
        LogCapture::Clear();
        EXPECT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, c.iFlags), QX_Success);
        EXPECT_EQ(Entry(d.h).fmt_flags, c.iFlags) << "a warning does not stop the call";
        // Counts every warning of the function, so a case without an expected text also proves
        // that no other warning was logged.
        EXPECT_EQ(LogCapture::Count("QX_SetFrameDataFmt", 'W'), c.szWarning ? 1 : 0);
        if (c.szWarning) {
            EXPECT_EQ(LogCapture::Count(c.szWarning, 'W'), 1);
        }
        QX_Close(d.h);
    }
}

TEST_F(FramesApi, GetFrameDeliversTheWindowAndMapsTheHeader)
{
    Device d;
    ASSERT_TRUE(d.Open(0));
    ASSERT_TRUE(d.Start());
    FakeFrame f;
    f.iCounter = 77;
    f.iLastErrorFrame = 12;
    std::vector<uint8_t> aBytes = f.Build();
    // Points into aBytes, so the fields set below change the built frame itself. The vector must
    // not be resized while this reference is in use.
    QX_FRAME_HEADER_EXT& s = reinterpret_cast<QX_LL_EthImageHeader*>(aBytes.data())->stHeader;
    s.version = 3;
    s.ExpStartSec = 1700000000;
    s.ExpStartMSec = 999;
    s.ExpDuration = 4321;
    s.temperature = -7;
    s.shutter = 55;
    s.mode = 6;
    s.reportedframerate = 30;
    // aBytes is already built with counter 77. This change reaches just the second frame, which is
    // built in the call below.
    f.iCounter = 78;
    ASSERT_TRUE(d.Queue({aBytes, f.Build()}));

    // Whole frame in the default format of a freshly opened device.
    std::vector<uint8_t> aOut(160 * 120 * 8 + 16, 0xCD);
    // On entry the length is the room in the buffer, here 153616 bytes. On return it is what was
    // written, 153600, so the 16 spare bytes are cut off before the comparison.
    size_t iLen = aOut.size();
    QX_FRAME_HEADER stHeader;
    ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(iLen, 160u * 120 * 8);
    aOut.resize(iLen);
    EXPECT_EQ(aOut, f.Pixels()) << "default planar rows are the camera's rows";
    // The measured frame rate depends on timing, so it is taken over from the result and checked
    // separately. The memcmp covers the whole structure, so a field added to the header later has
    // to be given its value here too.
    const QX_FRAME_HEADER stWant = {3, 8, 120, 160, 77, 12, 55, 6, 30, stHeader.measuredframerate, -7,
                                    {1700000000u, 999u, 4321u}, 2650, 0x20D};
    EXPECT_EQ(std::memcmp(&stHeader, &stWant, sizeof(stWant)), 0);
    EXPECT_LT(stHeader.measuredframerate, 1000u) << "the library's own measurement, not the camera's 0xDEAD";

    // A 100 x 50 window reaching past the right border, with the camera's header.
    ASSERT_EQ(QX_SetFrameDataFmt(d.h, 90, 10, 100, 50, QX_FMT_DEFAULT), QX_Success);
    // Columns 90 to 189 are asked of a frame that ends at 159: 70 columns carry image and 30 lie
    // outside. The size stays that of the request, 100 x 50 x 8 = 40000 bytes.
    QX_FRAME_HEADER_EXT stExt;
    iLen = 40000;
    aOut.assign(iLen, 0xCD);
    ASSERT_EQ(QX_GetFrameExt(d.h, &stExt, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(iLen, 40000u);
    // Columns, rows and bytes per pixel describe the delivered window, whereas the counter and the
    // magic number below are the camera's own values.
    EXPECT_EQ(stExt.ncols, 100);
    EXPECT_EQ(stExt.nrows, 50);
    EXPECT_EQ(stExt.bytesperpixel, 8);
    EXPECT_EQ(stExt.processedframecounter, 78u);
    EXPECT_EQ(stExt.magic_number, 0x3412);
    EXPECT_EQ(aOut, Expected(f, 90, 10, 100, 50, QX_FMT_DEFAULT));
}

TEST_F(FramesApi, PrecisionOfBFollowsTheDeviceType)
{
    for (auto c : {std::pair<int, int>{0, 2650}, {1, 1023}, {2, 255}, {3, 255}}) {
        Device d;
        ASSERT_TRUE(d.Open(c.first));
        ASSERT_TRUE(d.Start());
        ASSERT_TRUE(d.Queue(FakeFrame{}));
        std::vector<uint8_t> aOut(160 * 120 * 8);
        size_t iLen = aOut.size();
        QX_FRAME_HEADER stHeader;
        ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
        EXPECT_EQ(stHeader.precision_b, c.second) << "device type " << c.first;
        QX_Close(d.h);
    }
}

TEST_F(FramesApi, BufferSizeAndArgumentChecks)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(QX_SetFrameDataFmt(d.h, -3, -2, 20, 10, QX_FMT_DEFAULT | QX_FMT_RZ | QX_FMT_INTERLEAVED), QX_Success);
    // 20 x 10 pixels of 10 bytes: the 8 of the default format plus 2 for RZ, 2000 bytes in all.
    // Parts of the window outside the image count in full.
    const size_t iExact = 20 * 10 * 10;
    FakeFrame f;
    // Two frames, because the short buffer further down uses up one and the exact buffer needs
    // another.
    ASSERT_TRUE(d.Queue({f.Build(), f.Build()}));

    std::vector<uint8_t> aOut(iExact, 0xCD);
    QX_FRAME_HEADER stHeader;
    QX_FRAME_HEADER_EXT stExt;
    size_t iLen = iExact;
    EXPECT_EQ(QX_GetFrame(d.h, nullptr, aOut.data(), &iLen), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, nullptr, &iLen), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), nullptr), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrameExt(d.h, nullptr, aOut.data(), &iLen), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_GetFrame(d.h + 1, &stHeader, aOut.data(), &iLen), QX_BAD_HANDLE);
    EXPECT_EQ(d.Queued(), 2) << "refused calls leave the queue alone";

    // One byte short: refused, nothing written, and the frame is gone.
    iLen = iExact - 1;
    // The fill pattern makes an untouched header visible: a 16-bit field that nobody wrote reads
    // 0xABAB.
    std::memset(&stExt, 0xAB, sizeof(stExt));
    EXPECT_EQ(QX_GetFrameExt(d.h, &stExt, aOut.data(), &iLen), QX_BAD_PARAMETERS);
    EXPECT_EQ(iLen, iExact - 1);
    EXPECT_EQ(stExt.ncols, 0xABAB);
    EXPECT_EQ(aOut, std::vector<uint8_t>(iExact, 0xCD));
    // The frame is taken from the queue before the size is found too small, so a second try with a
    // larger buffer gets the next frame, not the same one.
    EXPECT_EQ(d.Queued(), 1);

    iLen = iExact;
    ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(iLen, iExact);
    EXPECT_EQ(stHeader.bytesperpixel, 10);
    EXPECT_EQ(aOut, Expected(f, -3, -2, 20, 10, QX_FMT_DEFAULT | QX_FMT_RZ | QX_FMT_INTERLEAVED));
    EXPECT_EQ(QX_FrameAvailable(d.h), QX_STREAM_NO_IMAGES);
}

TEST_F(FramesApi, WordWithoutComponentsIsRefusedAndFramesKeepTheirFormat)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, QX_FMT_Z), QX_Success);
    // Both refusals come after Z was accepted. The frame below must still arrive as Z alone, so a
    // refused word cannot leave a half-changed format behind.
    EXPECT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, 0x40), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, QX_FMT_YUV422), QX_BAD_PARAMETERS);
    FakeFrame f;
    ASSERT_TRUE(d.Queue(f));
    std::vector<uint8_t> aOut(160 * 120 * 2);
    size_t iLen = aOut.size();
    QX_FRAME_HEADER stHeader;
    ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(iLen, 160u * 120 * 2);
    EXPECT_EQ(stHeader.bytesperpixel, 2);
    EXPECT_EQ(stHeader.format, QX_FMT_Z);
    EXPECT_EQ(aOut, Expected(f, 0, 0, 0, 0, QX_FMT_Z));
}

TEST_F(FramesApi, FrameWiderThanItsSlotEndsInZeroRows)
{
    // One byte per pixel on the wire, but read as four planes of 16 bits the
    // 1280 rows of 2000 pixels need 20480000 bytes: more than a slot holds.
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    FakeFrame f;
    f.iRows = 1280;
    f.iCols = 2000;
    f.iBytesPerPixel = 1;
    ASSERT_TRUE(d.Queue(f));
    // A row is 16000 bytes in the default format. The division rounds down, so a row that fits the
    // slot only in part counts as outside and is expected to be zero throughout.
    const size_t iRowBytes = 2000 * 8, iRowsInSlot = QX_SLOT_SIZE / iRowBytes;
    std::vector<uint8_t> aOut(iRowBytes * 1280, 0xCD);
    size_t iLen = aOut.size();
    QX_FRAME_HEADER stHeader;
    ASSERT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(iLen, aOut.size());
    const std::vector<uint8_t> aPayload = f.Pixels();
    // The camera sent 1280 x 2000 x 1 = 2560000 bytes, which fill the first 160 output rows. The
    // rows from there to the end of the slot are not compared, as the frame brought no data for
    // them.
    EXPECT_TRUE(std::equal(aPayload.begin(), aPayload.end(), aOut.begin()));
    EXPECT_TRUE(std::all_of(aOut.begin() + iRowsInSlot * iRowBytes, aOut.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FramesApi, FrameAvailableAndWaiting)
{
    Device d;
    ASSERT_TRUE(d.Open());
    EXPECT_EQ(QX_FrameAvailable(d.h), QX_STREAM_NOT_RUNNING);
    EXPECT_EQ(QX_FrameAvailable(d.h + 5), QX_BAD_HANDLE);
    std::vector<uint8_t> aOut(160 * 120 * 8);
    size_t iLen = aOut.size();
    QX_FRAME_HEADER stHeader;
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_STREAM_NOT_RUNNING);
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(QX_FrameAvailable(d.h), QX_STREAM_NO_IMAGES);

    // Nothing comes: the reader gives up after 1.2 s.
    LogCapture::Clear();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower limit sits 50 ms under the 1.2 s wait to allow for timer rounding, and the upper
    // one leaves room for a busy machine.
    EXPECT_GE(ms, 1150);
    EXPECT_LT(ms, 3000);
    char szLine[64];
    std::snprintf(szLine, sizeof(szLine), "[%4x] QX_LL GetFrame: Timeout\n", d.h);
    EXPECT_EQ(LogCapture::Count(szLine, 'W'), 1);

    // A frame that arrives while the reader waits is delivered at once.
    std::thread clSender([&] {
        // Long enough for the main thread to be waiting inside QX_GetFrame, and well short of its
        // 1.2 s limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        FakeFrame f;
        f.iCounter = 5;
        d.clCam.SendFrame(f);
    });
    // This must not be an ASSERT: returning before the join would destroy a running thread object,
    // which ends the whole program.
    EXPECT_EQ(QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    clSender.join();
    EXPECT_EQ(stHeader.framecounter, 5u);
}

TEST_F(FramesApi, CloseWakesAWaitingReader)
{
    using Clock = std::chrono::steady_clock;
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    std::atomic<QX_Result> iResult{QX_Success};
    // Holds the clock's tick count, written by the reader itself, so the time the main thread
    // spends in QX_Close and join is not measured as waiting.
    std::atomic<Clock::rep> iReturnedAt{0};
    std::thread clReader([&] {
        std::vector<uint8_t> aOut(160 * 120 * 8);
        size_t iLen = aOut.size();
        QX_FRAME_HEADER stHeader;
        iResult = QX_GetFrame(d.h, &stHeader, aOut.data(), &iLen);
        iReturnedAt = Clock::now().time_since_epoch().count();
    });
    // Gives the reader time to enter its wait. About 1100 ms of the 1.2 s are then left, so a
    // reader that was not woken would miss the 900 ms limit below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(QX_Close(d.h), QX_Success);
    clReader.join();
    // Which of the two comes back depends on how far the close has got when the reader looks
    // again, so either is accepted.
    EXPECT_TRUE(iResult == QX_BAD_HANDLE || iResult == QX_STREAM_NOT_RUNNING) << iResult;
    const auto iWaited = Clock::duration(iReturnedAt.load()) - t0.time_since_epoch();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(iWaited).count(), 900)
        << "the reader leaves once the close begins, not at the end of its wait";
}

TEST_F(FramesApi, GetFrameNewestDrainsTheQueue)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    std::vector<std::vector<uint8_t>> aFrames;
    for (uint32_t i = 1; i <= 3; ++i) {
        FakeFrame f;
        f.iCounter = i;
        // Each frame gets its own seed, so the pixels as well as the counter tell which of the
        // three was delivered.
        f.iSeed = i;
        aFrames.push_back(f.Build());
    }
    ASSERT_TRUE(d.Queue(aFrames));
    std::vector<uint8_t> aOut(160 * 120 * 8);
    size_t iLen = aOut.size();
    QX_FRAME_HEADER stHeader;
    ASSERT_EQ(QX_GetFrameNewest(d.h, &stHeader, aOut.data(), &iLen), QX_Success);
    EXPECT_EQ(stHeader.framecounter, 3u);
    FakeFrame f3;
    f3.iSeed = 3;
    EXPECT_EQ(aOut, f3.Pixels());
    EXPECT_EQ(QX_FrameAvailable(d.h), QX_STREAM_NO_IMAGES);
}

// A pixelformat 2 frame whose B plane, read as a Bayer mosaic in the B-only
// planar format, is uniformly red rRed, green rGreen and blue rBlue.
std::vector<uint8_t> MosaicFrame(int iRows, int iCols, uint8_t iRed, uint8_t iGreen, uint8_t iBlue, uint8_t iPixelFormat)
{
    FakeFrame f;
    f.iRows = static_cast<uint16_t>(iRows);
    f.iCols = static_cast<uint16_t>(iCols);
    f.iPixelFormat = iPixelFormat;
    std::vector<uint8_t> aBytes = f.Build();
    // Extracted B-only rows are 2 x ncols bytes: mosaic rows 2r and 2r + 1
    // are the two halves of the B plane of frame row r.
    for (int m = 0; m < iRows; ++m)
        for (int x = 0; x < iCols; ++x) {
            // Even mosaic rows alternate red and green, odd rows green and blue, starting from
            // column 0.
            uint8_t v = (m % 2 == 0) ? (x % 2 == 0 ? iRed : iGreen) : (x % 2 == 0 ? iGreen : iBlue);
            // With 160 columns a frame row is 1280 bytes. Mosaic row 3, column 4 lies in frame row
            // 1, second half of the B plane: 1280 + 160 + 4 = 1444 bytes after the header. The 120
            // mosaic rows therefore fill just the first 60 frame rows.
            size_t iOffset = sizeof(QX_LL_EthImageHeader) + static_cast<size_t>(m / 2) * iCols * 8 +
                             static_cast<size_t>(m % 2) * iCols + x;
            aBytes[iOffset] = v;
        }
    // Recognisable exposure times, so that a test can tell whether they are handed through from
    // the camera's header.
    reinterpret_cast<QX_LL_EthImageHeader*>(aBytes.data())->stHeader.ExpStartSec = 4242;
    reinterpret_cast<QX_LL_EthImageHeader*>(aBytes.data())->stHeader.ExpStartMSec = 17;
    return aBytes;
}

TEST_F(FramesApi, GetFrameARGBConvertsTheMosaic)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, QX_FMT_B), QX_Success);
    // The second frame has the same bytes but pixel format 0, so the format in the header alone
    // causes its refusal.
    ASSERT_TRUE(d.Queue({MosaicFrame(120, 160, 200, 100, 50, 2), MosaicFrame(120, 160, 200, 100, 50, 0)}));

    std::vector<uint8_t> aArgb(160 * 120 * 4);
    int iX = 0, iY = 0;
    uint32_t iSec = 0;
    uint16_t iMSec = 0;
    ASSERT_EQ(QX_GetFrameARGB(d.h, &iX, &iY, &iSec, &iMSec, aArgb.data(), nullptr), QX_Success);
    EXPECT_EQ(iX, 160);
    EXPECT_EQ(iY, 120);
    EXPECT_EQ(iSec, 4242u);
    EXPECT_EQ(iMSec, 17);
    // The mosaic has one value per colour, so interpolation gives the same result at every pixel,
    // borders included. In memory the order is blue, green, red, alpha.
    for (size_t i = 0; i < aArgb.size(); i += 4) {
        ASSERT_EQ(aArgb[i + 0], 50) << "blue of pixel " << i / 4;
        ASSERT_EQ(aArgb[i + 1], 100) << "green of pixel " << i / 4;
        ASSERT_EQ(aArgb[i + 2], 200) << "red of pixel " << i / 4;
        ASSERT_EQ(aArgb[i + 3], 255) << "alpha of pixel " << i / 4;
    }
    // Not a colour mosaic: refused, and the frame is gone all the same.
    EXPECT_EQ(QX_GetFrameARGB(d.h, nullptr, nullptr, nullptr, nullptr, aArgb.data(), nullptr), QX_NOT_SUPPORTED);
    EXPECT_EQ(d.Queued(), 0);
    EXPECT_EQ(QX_GetFrameARGB(d.h + 3, nullptr, nullptr, nullptr, nullptr, aArgb.data(), nullptr), QX_BAD_HANDLE);

    // A format that would extract fewer bytes than the mosaic needs is not accepted at all.
    EXPECT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, 0x40), QX_BAD_PARAMETERS);
}

TEST_F(FramesApi, GetFrameARGBCallsAtOnceKeepTheirOwnColours)
{
    // The two colour sets share no value, so a pixel converted with the other device's data cannot
    // pass the check.
    const uint8_t aColour[2][3] = {{200, 100, 50}, {10, 220, 130}};
    std::unique_ptr<Device> apDev[2];
    for (int i = 0; i < 2; ++i) {
        apDev[i].reset(new Device);
        ASSERT_TRUE(apDev[i]->Open());
        ASSERT_EQ(QX_SetFrameDataFmt(apDev[i]->h, 0, 0, 0, 0, QX_FMT_B), QX_Success);
        ASSERT_TRUE(apDev[i]->Start());
    }
    std::atomic<int> aBad[2] = {{0}, {0}};
    std::atomic<int> aGood[2] = {{0}, {0}};
    std::vector<std::thread> aThreads;
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> aFrame = MosaicFrame(120, 160, aColour[i][0], aColour[i][1], aColour[i][2], 2);
        // i and the frame are captured by value because both change or end with the loop pass. The
        // devices and counters are captured by reference and outlive the threads, which are joined
        // below.
        aThreads.emplace_back([&, i, aFrame] {
            // One mosaic frame sent per fetch.
            std::vector<uint8_t> aArgb(160 * 120 * 4);
            for (int n = 0; n < 20; ++n) {
                // A send or fetch that fails costs one of the 20 rounds and is not counted as bad.
                // The check at the end asks for more than 10 good ones, so it cannot pass on empty
                // results.
                apDev[i]->clCam.SendImageBytes(aFrame.data(), aFrame.size());
                if (QX_GetFrameARGB(apDev[i]->h, nullptr, nullptr, nullptr, nullptr, aArgb.data(), nullptr) !=
                    QX_Success)
                    continue;
                bool bOk = true;
                for (size_t p = 0; p < aArgb.size() && bOk; p += 4)
                    bOk = aArgb[p] == aColour[i][2] && aArgb[p + 1] == aColour[i][1] && aArgb[p + 2] == aColour[i][0];
                (bOk ? aGood[i] : aBad[i])++;
            }
        });
    }
    for (auto& t : aThreads)
        t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(aBad[i], 0) << "device " << i;
        EXPECT_GT(aGood[i], 10) << "device " << i;
    }
}

// Two callers of one device: each frame goes to one of them whole, converted
// through the device's one staging memory without the other's frame mixed in.
TEST_F(FramesApi, GetFrameARGBCallersOfOneDeviceTakeTurns)
{
    Device d;
    ASSERT_TRUE(d.Open());
    ASSERT_EQ(QX_SetFrameDataFmt(d.h, 0, 0, 0, 0, QX_FMT_B), QX_Success);
    ASSERT_TRUE(d.Start());
    const int kFrames = 40;
    std::atomic<bool> bSent{false};
    std::atomic<int> iGood{0}, iMixed{0};
    auto fnReader = [&] {
        std::vector<uint8_t> aArgb(160 * 120 * 4);
        for (;;) {
            const QX_Result iResult =
                QX_GetFrameARGB(d.h, nullptr, nullptr, nullptr, nullptr, aArgb.data(), nullptr);
            // A failed fetch ends the reader only once everything has been sent. Before that it
            // just means that the queue was empty for a while or that the other reader got the
            // frame.
            if (iResult != QX_Success) {
                if (bSent)
                    return;
                continue;
            }
            // Frame n is red n, green 100 + n, blue 200 - n all over.
            const int n = aArgb[2];
            // Red carries the frame number, and green and blue must fit it: frame 7 is red 7,
            // green 107, blue 193. Pixels from two frames disagree in all three colours, so a
            // mixture is noticed.
            bool bWhole = n < kFrames;
            for (size_t p = 0; p < aArgb.size() && bWhole; p += 4)
                bWhole = aArgb[p] == 200 - n && aArgb[p + 1] == 100 + n && aArgb[p + 2] == n && aArgb[p + 3] == 255;
            (bWhole ? iGood : iMixed)++;
        }
    };
    std::thread t1(fnReader), t2(fnReader);
    for (int n = 0; n < kFrames; ++n) {
        // At most three frames sent and not yet taken: the queue never drops one.
        for (int i = 0; i < 3000 && iGood + iMixed < n - 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<uint8_t> aFrame = MosaicFrame(120, 160, static_cast<uint8_t>(n), static_cast<uint8_t>(100 + n),
                                                        static_cast<uint8_t>(200 - n), 2);
        // Leaves the loop instead of returning, because the readers must still be told to stop and
        // be joined before the test ends.
        if (!d.clCam.SendImageBytes(aFrame.data(), aFrame.size())) {
            ADD_FAILURE() << "frame " << n << " not sent";
            break;
        }
    }
    bSent = true;
    t1.join();
    t2.join();
    EXPECT_EQ(iMixed, 0);
    // Taken together with the zero above: no frame was lost, and none was delivered to both
    // readers.
    EXPECT_EQ(iGood, kFrames);
}

} // namespace
