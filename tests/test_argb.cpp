// Conversion of a stored frame into 32-bit colour as QX_GetFrameARGB does it:
// the first w x h bytes of the extraction as an RGGB mosaic, taken from the
// slot itself or from staging that holds only the rows they lie in.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bayer_reference.h"
#include "qx_camera.h"
#include "stream_argb.h"
#include "stream_extract.h"

namespace {

// At 8 bytes a pixel a stored row takes 64 * 8 = 512 bytes and the full slot 48 * 512 = 24576.
const int kRows = 48, kCols = 64;

// A stored frame with its header. The header states 48 rows even when fewer bytes are present,
// which is how the cut-short cases arise.
struct Slot {
    QX_FRAME_HEADER_EXT stHeader{};
    std::vector<uint8_t> aBytes;

    // Random four-plane rows; iSlotRows below kRows cuts the slot short.
    explicit Slot(int iSlotRows = kRows, int iPixelFormat = 2)
    {
        stHeader.pixelformat = static_cast<uint8_t>(iPixelFormat);
        stHeader.nrows = kRows;
        stHeader.ncols = kCols;
        aBytes.resize(static_cast<size_t>(iSlotRows) * kCols * 8);
        // The fixed seed gives each run the same bytes, so a failure can be repeated.
        std::mt19937 rng(11);
        for (auto& b : aBytes)
            b = static_cast<uint8_t>(rng());
    }
};

// The whole extraction, then the per-sample conversion of its first w x h bytes.
std::vector<uint8_t> Expected(const Slot& s, int x, int y, int w, int h, int iFlags)
{
    // Resolves the window first, because a width and height of 0 stand for the whole frame and the
    // buffers below need the real size.
    const QX_ExtractWindow W = ResolveExtractWindow(s.stHeader, x, y, w, h);
    // Room for the complete extraction, although the conversion then reads just its first w x h
    // bytes.
    std::vector<uint8_t> aExtracted(static_cast<size_t>(ExtractedByteCount(W, BytesPerPixelFromFlags(iFlags))));
    EXPECT_EQ(ExtractFrameWindow(s.aBytes.data(), s.aBytes.size(), s.stHeader, x, y, w, h, iFlags, aExtracted.data(),
                                 static_cast<int>(aExtracted.size())),
              QX_Success);
    std::vector<uint8_t> aArgb(static_cast<size_t>(W.w) * W.h * 4);
    // The mosaic has one byte a sample, so its row stride is W.w; the colour rows take four times
    // that.
    EXPECT_EQ(ReferenceBayerRGGBToARGB(aExtracted.data(), W.w, aArgb.data(), 4 * W.w, W.w, W.h), 0);
    return aArgb;
}

TEST(FrameToArgb, ConvertsTheExtractionsFirstBytes)
{
    struct Case {
        const char* szName;
        int x, y, w, h, iFlags;
        // Ten rows hold 5120 bytes. The default format needs only the first 64 * 48 = 3072 of them
        // and works in place, while B alone has to read all 48 rows and runs past the slot's end.
        int iSlotRows;
        bool bInPlace; // the mosaic is the slot's own bytes: nothing staged
    } aCases[] = {
        {"default format, whole frame", 0, 0, 0, 0, QX_FMT_DEFAULT, kRows, true},
        {"default format, whole rows from row 5", 0, 5, kCols, 20, QX_FMT_DEFAULT, kRows, true},
        {"default format, rows above the frame", 0, -3, kCols, 20, QX_FMT_DEFAULT, kRows, false},
        {"default format, odd window", 9, 4, 31, 17, QX_FMT_DEFAULT, kRows, false},
        {"default format, slot cut short", 0, 0, 0, 0, QX_FMT_DEFAULT, 10, true},
        {"B alone", 0, 0, 0, 0, QX_FMT_B, kRows, false},
        {"B alone, one row", 3, 7, kCols, 1, QX_FMT_B, kRows, false},
        {"B alone, past the frame's last row", 0, 40, kCols, 20, QX_FMT_B, kRows, false},
        {"B alone, past the slot's end", 0, 0, 0, 0, QX_FMT_B, 10, false},
        {"BZ interleaved", 0, 0, 0, 0, QX_FMT_B | QX_FMT_Z | QX_FMT_INTERLEAVED, kRows, false},
        {"colour, mirrored, window over the left edge", -5, 2, 40, 30, QX_FMT_RGB | QX_FMT_MIRROR, kRows, false},
        {"every component", 0, 0, 0, 0, 0x3D, kRows, false},
        {"default word with scaled Z", 0, 0, 0, 0, QX_FMT_DEFAULT | QX_FMT_SCALE_Z, kRows, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        const Slot s(c.iSlotRows);
        const QX_ExtractWindow W = ResolveExtractWindow(s.stHeader, c.x, c.y, c.w, c.h);
        // The filler makes bytes that the conversion leaves unwritten show up in the comparison
        // with Expected.
        std::vector<uint8_t> aOut(static_cast<size_t>(W.w) * W.h * 4, 0x5A);
        C_MosaicStaging clStaging;
        ASSERT_EQ(ConvertFrameToARGB(s.aBytes.data(), s.aBytes.size(), s.stHeader, c.x, c.y, c.w, c.h, c.iFlags,
                                     clStaging, aOut.data()),
                  QX_Success);
        EXPECT_EQ(aOut, Expected(s, c.x, c.y, c.w, c.h, c.iFlags));
        // Staged: only the extraction's rows that hold the mosaic, at most
        // one row more than the mosaic itself.
        const size_t iRowBytes = static_cast<size_t>(W.w) * BytesPerPixelFromFlags(c.iFlags);
        // For the 31 x 17 window in the default format the mosaic is 527 bytes and an extracted
        // row 248. Three rows cover it, 744 bytes, which stays below the bound of 527 + 248 = 775.
        if (c.bInPlace)
            EXPECT_EQ(clStaging.Capacity(), 0u);
        else
            EXPECT_LT(clStaging.Capacity(), static_cast<size_t>(W.w) * W.h + iRowBytes);
    }
}

TEST(FrameToArgb, StagingIsReusedForLikeFrames)
{
    const Slot s;
    C_MosaicStaging clStaging;
    std::vector<uint8_t> aOut(static_cast<size_t>(kCols) * kRows * 4);
    ASSERT_EQ(ConvertFrameToARGB(s.aBytes.data(), s.aBytes.size(), s.stHeader, 0, 0, 0, 0, QX_FMT_B, clStaging,
                                 aOut.data()),
              QX_Success);
    // Asking for zero bytes serves here to read the buffer's address; the staging is already large
    // enough, so nothing has to grow.
    const uint8_t* pFirst = clStaging.Reserve(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ConvertFrameToARGB(s.aBytes.data(), s.aBytes.size(), s.stHeader, 0, 0, 0, 0, QX_FMT_B, clStaging,
                                     aOut.data()),
                  QX_Success);
    // An unchanged address after three more frames of the same size shows that the buffer was not
    // replaced.
    EXPECT_EQ(clStaging.Reserve(0), pFirst);
}

TEST(FrameToArgb, Refusals)
{
    // The refusals cover the pixel format, an empty frame and sizes over the limit. The 1472 x
    // 1792 window at 8 bytes a pixel would extract 21102592 bytes, above the 17203200 named below.
    // The 65535 x 65535 header gives 4294836225 pixels, more than a signed 32-bit count can hold.
    struct Case {
        const char* szName;
        int iPixelFormat;
        int iCols, iRows; // of the header
        int w, h, iFlags;
        QX_Result iResult;
    } aCases[] = {
        {"not a colour mosaic", 0, kCols, kRows, 0, 0, QX_FMT_DEFAULT, QX_NOT_SUPPORTED},
        {"pixelformat 1", 1, kCols, kRows, 0, 0, QX_FMT_DEFAULT, QX_NOT_SUPPORTED},
        {"empty frame", 2, 0, 0, 0, 0, QX_FMT_DEFAULT, QX_NOT_SUPPORTED},
        // More than the conversion has ever extracted (17203200 bytes).
        {"largest window, 8 bytes a pixel", 2, kCols, kRows, 1472, 1792, QX_FMT_DEFAULT, QX_BAD_PARAMETERS},
        {"camera header of 65535 x 65535", 2, 65535, 65535, 0, 0, QX_FMT_B, QX_BAD_PARAMETERS},
    };
    const Slot s;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // Only the header copy changes and the bytes stay those of a 48 x 64 frame, so a refusal
        // has to come from the stated sizes and format.
        QX_FRAME_HEADER_EXT stHeader = s.stHeader;
        stHeader.pixelformat = static_cast<uint8_t>(c.iPixelFormat);
        stHeader.ncols = static_cast<uint16_t>(c.iCols);
        stHeader.nrows = static_cast<uint16_t>(c.iRows);
        // Sixteen bytes are far too few for a converted frame: the test relies on the refusal
        // coming before the first write, and the filler proves it.
        std::vector<uint8_t> aOut(16, 0x5A);
        C_MosaicStaging clStaging;
        EXPECT_EQ(ConvertFrameToARGB(s.aBytes.data(), s.aBytes.size(), stHeader, 0, 0, c.w, c.h, c.iFlags, clStaging,
                                     aOut.data()),
                  c.iResult);
        EXPECT_EQ(aOut, std::vector<uint8_t>(16, 0x5A));
        // A refused frame must not make the staging grow either.
        EXPECT_EQ(clStaging.Capacity(), 0u);
    }
}

} // namespace
