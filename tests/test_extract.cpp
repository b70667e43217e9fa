// Extraction of a window of interest from a stored frame slot, and the
// per-pixel radial distance and colour conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bayer_argb.h"
#include "bayer_reference.h"
#include "extract_kernels.h"
#include "extract_reference.h"
#include "qx_ll_internal.h"
#include "stream_extract.h"

namespace {

// A frame slot filled with values that differ in every pixel and plane.
struct TestFrame {
    // Value-initialised, so header fields the constructor does not set are zero. The slot has the
    // camera's layout: each row is four runs of ncols 16-bit values, one run per plane.
    QX_FRAME_HEADER_EXT stHeader{};
    std::vector<uint8_t> clSlot;

    // iSlotSize 0 gives a slot of exactly the size the header announces; another value makes the
    // slot disagree with its header on purpose.
    TestFrame(int iRows, int iCols, int iPixelFormat = 0, size_t iSlotSize = 0)
    {
        stHeader.version = 1;
        stHeader.pixelformat = static_cast<uint8_t>(iPixelFormat);
        stHeader.bytesperpixel = 8;
        stHeader.nrows = static_cast<uint16_t>(iRows);
        stHeader.ncols = static_cast<uint16_t>(iCols);
        size_t iFull = static_cast<size_t>(iRows) * iCols * 8;
        clSlot.assign(iSlotSize ? iSlotSize : iFull, 0);
        // Just the rows that fit whole into the slot are filled; the rest stays zero. With 2000
        // columns and a slot of 48010 bytes, row 2 ends at 48000 and is filled, while row 3 would
        // end at 64000 and is not.
        for (int r = 0; r < iRows; ++r)
            for (int c = 0; c < iCols; ++c)
                if (static_cast<size_t>(r + 1) * iCols * 8 <= clSlot.size())
                    for (int p = 0; p < 4; ++p)
                        Set(r, c, p, Value(r, c, p));
    }

    // Plane p: 0 B, 1 Z, 2 X, 3 Y.
    static uint16_t Value(int r, int c, int p)
    {
        // B, X and Y cross zero so that sign handling is exercised: B starts at -300, X is
        // negative left of column 20, and Y in column 0 is -5 from row 9. Z is unsigned.
        switch (p) {
        case 0: return static_cast<uint16_t>(int16_t(r * 100 + c - 300));
        case 1: return static_cast<uint16_t>(r * 300 + c * 13);
        case 2: return static_cast<uint16_t>(int16_t(c * 3 - 60));
        default: return static_cast<uint16_t>(int16_t(40 - r * 5 + c));
        }
    }

    // The plane is picked within the row: with 45 columns, row 1, plane 2, column 3 is at byte (4
    // + 2) * 90 + 6 = 546.
    void Set(int r, int c, int p, uint16_t v)
    {
        size_t iCols = stHeader.ncols;
        std::memcpy(&clSlot[(static_cast<size_t>(r) * 4 + p) * iCols * 2 + static_cast<size_t>(c) * 2], &v, 2);
    }
    // Returns the raw 16 bits; for the signed planes B, X and Y the caller converts to int16_t. A
    // pixel beyond a shortened slot must not be asked for.
    uint16_t Get(int r, int c, int p) const
    {
        size_t iCols = stHeader.ncols;
        uint16_t v;
        std::memcpy(&v, &clSlot[(static_cast<size_t>(r) * 4 + p) * iCols * 2 + static_cast<size_t>(c) * 2], 2);
        return v;
    }

    // Without iLen the true size of out is passed on. INT32_MIN marks that default, so a test can
    // state any other length, a wrong or negative one included.
    QX_Result Extract(int x, int y, int w, int h, int iFlags, std::vector<uint8_t>& out, int iLen = INT32_MIN) const
    {
        if (iLen == INT32_MIN)
            iLen = static_cast<int>(out.size());
        return ExtractFrameWindow(clSlot.data(), clSlot.size(), stHeader, x, y, w, h, iFlags, out.data(), iLen);
    }
};

// Maps 0 to 5000 onto 0 to 65535, cutting fractions off: 2500 gives 32767, not 32768. Greater
// distances stay at 65535. The largest product, 65535 * 65535, still fits into 32 bits, so the
// multiplication cannot wrap.
uint16_t Scaled(uint32_t v)
{
    return static_cast<uint16_t>(std::min<uint32_t>(65535, v * 65535u / 5000u));
}

// What each selected component of output pixel (r, k) should hold, straight
// from the rules: zeros outside the frame, mirrored source column, scaling,
// negation; RZ and RGB through the per-pixel functions tested below.
std::vector<uint16_t> ExpectedWords(const TestFrame& F, int iFlags, int x, int y, int k, int r)
{
    const int iRows = F.stHeader.nrows, iCols = F.stHeader.ncols;
    const int i = x + k, sr = y + r;
    // Whether a pixel is inside is decided on the unmirrored column. Mirroring maps the columns 0
    // to iCols - 1 onto themselves, so the answer holds for sc too.
    const bool bIn = sr >= 0 && sr < iRows && i >= 0 && i < iCols;
    const int sc = (iFlags & QX_FMT_MIRROR) ? iCols - 1 - i : i;
    auto at = [&](int p) { return bIn ? F.Get(sr, sc, p) : uint16_t(0); };
    std::vector<uint16_t> words;
    // The order of these blocks is the order of the words in a pixel: B, Z, X, Y, RZ, then the
    // colour. OutputWord relies on the colour being last.
    if (iFlags & QX_FMT_B)
        words.push_back(at(0));
    if (iFlags & QX_FMT_Z)
        words.push_back((iFlags & QX_FMT_SCALE_Z) ? Scaled(at(1)) : at(1));
    if (iFlags & QX_FMT_XY) {
        words.push_back(at(2));
        // Plain negation is enough here because Value keeps Y far from -32768; the value that
        // saturates has a test of its own.
        words.push_back((iFlags & QX_FMT_NEGATE_Y) ? uint16_t(-int16_t(at(3))) : at(3));
    }
    // The radius is taken from the stored Z and Y, before any scaling or negation, and is scaled
    // afterwards as a distance like Z.
    if (iFlags & QX_FMT_RZ) {
        uint16_t rz = bIn ? GetRadialZFromBZXY(at(1), int16_t(at(2)), int16_t(at(3))) : 0;
        words.push_back((iFlags & QX_FMT_SCALE_Z) ? Scaled(rz) : rz);
    }
    if (iFlags & QX_FMT_RGB) {
        // Outside the frame the colour is 0 with a zero top byte, which differs from a black pixel
        // inside it, 0xFF000000.
        uint32_t c = 0;
        if (bIn) {
            int16_t b = int16_t(F.Get(sr, sc, 0));
            GetRGBFromBZXY(&c, &b, F.stHeader.pixelformat, false, 1024);
        }
        // Low half first, as a 32-bit value lies in memory on a little-endian machine.
        words.push_back(uint16_t(c));
        words.push_back(uint16_t(c >> 16));
    }
    return words;
}

// The word of component position p of pixel (r, k) in the caller's buffer.
// Planar rows hold a run of w words per 16-bit component and a run of w
// 32-bit values for the colour, which takes the last two positions.
uint16_t OutputWord(const std::vector<uint8_t>& out, int iFlags, int w, int iWords, int k, int r, int p)
{
    const size_t iRowWords = static_cast<size_t>(w) * iWords;
    // Position of the first colour word. Without colour it equals iWords, which no p reaches, so
    // the colour branch below is not taken.
    const int iRgb = (iFlags & QX_FMT_RGB) ? iWords - 2 : iWords;
    // Interleaved rows step by whole pixels; planar rows step by runs. For B and RGB in a planar
    // window 20 wide, iWords is 3 and iRgb is 1, so word 2 of pixel 2 is at 1 * 20 + 2 * 2 + 1 =
    // 25.
    size_t iWord;
    if (iFlags & QX_FMT_INTERLEAVED)
        iWord = static_cast<size_t>(k) * iWords + p;
    else if (p >= iRgb)
        iWord = static_cast<size_t>(iRgb) * w + static_cast<size_t>(k) * 2 + (p - iRgb);
    else
        iWord = static_cast<size_t>(p) * w + k;
    uint16_t v;
    std::memcpy(&v, &out[static_cast<size_t>(r) * iRowWords * 2 + iWord * 2], 2);
    return v;
}

// One row of the table below. A w or h under 1 asks for the whole frame, and x and y are then
// ignored.
struct LayoutCase {
    const char* szName;
    int iFlags;
    int x, y, w, h;
};

TEST(ExtractFrameWindow, DeliversEveryComponentLayoutAndWindow)
{
    // Both sizes are odd, so vector steps leave a remainder at the end of a row and mirroring has
    // no even split to hide behind.
    const TestFrame F(23, 45);
    const int kAll = QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_RZ | QX_FMT_RGB;
    const LayoutCase aCases[] = {
        {"default whole frame", QX_FMT_DEFAULT, 0, 0, 0, 0},
        {"whole frame whatever x and y", QX_FMT_DEFAULT, 7, -9, 0, 12},
        {"default interleaved", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 0, 0, 0, 0},
        {"inside", QX_FMT_DEFAULT, 10, 20, 4, 3},
        {"inside interleaved", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 3, 2, 30, 9},
        {"across left", QX_FMT_DEFAULT, -5, 2, 20, 3},
        {"across right", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 30, 2, 21, 3},
        {"across top", QX_FMT_DEFAULT, 2, -4, 10, 6},
        {"across bottom", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 2, 20, 10, 6},
        {"rows entirely outside", QX_FMT_DEFAULT, 0, -10, 45, 5},
        {"columns entirely outside", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 45, 0, 5, 5},
        {"around the whole frame", kAll, -512, -3, 60, 30},
        {"around the whole frame interleaved", kAll | QX_FMT_INTERLEAVED, -7, -3, 60, 30},
        {"B alone", QX_FMT_B, 1, 1, 40, 5},
        {"Z alone interleaved", QX_FMT_Z | QX_FMT_INTERLEAVED, 1, 1, 40, 5},
        {"XY alone", QX_FMT_XY, -2, 1, 40, 5},
        {"XY alone interleaved", QX_FMT_XY | QX_FMT_INTERLEAVED, -2, 1, 40, 5},
        {"RZ alone", QX_FMT_RZ, 0, 0, 0, 0},
        {"RGB alone", QX_FMT_RGB, 0, 0, 0, 0},
        {"RGB alone interleaved", QX_FMT_RGB | QX_FMT_INTERLEAVED, 0, 0, 0, 0},
        {"B and RGB", QX_FMT_B | QX_FMT_RGB, -3, 0, 20, 4},
        {"B and RGB interleaved", QX_FMT_B | QX_FMT_RGB | QX_FMT_INTERLEAVED, -3, 0, 20, 4},
        {"Z and RZ", QX_FMT_Z | QX_FMT_RZ, 0, 0, 0, 0},
        {"all components", kAll, 0, 0, 0, 0},
        {"all components interleaved", kAll | QX_FMT_INTERLEAVED, 0, 0, 0, 0},
        {"mirror", QX_FMT_DEFAULT | QX_FMT_MIRROR, 10, 20, 4, 3},
        {"mirror across both sides", kAll | QX_FMT_MIRROR, -6, 0, 57, 23},
        {"mirror interleaved", kAll | QX_FMT_MIRROR | QX_FMT_INTERLEAVED, -6, 0, 57, 23},
        {"mirror default interleaved", QX_FMT_DEFAULT | QX_FMT_MIRROR | QX_FMT_INTERLEAVED, 0, 0, 0, 0},
        {"scale", QX_FMT_DEFAULT | QX_FMT_RZ | QX_FMT_SCALE_Z, 0, 0, 0, 0},
        {"scale interleaved", QX_FMT_DEFAULT | QX_FMT_RZ | QX_FMT_SCALE_Z | QX_FMT_INTERLEAVED, 0, 0, 0, 0},
        {"negate Y", QX_FMT_DEFAULT | QX_FMT_RZ | QX_FMT_NEGATE_Y, -1, -1, 47, 25},
        {"negate Y interleaved", QX_FMT_DEFAULT | QX_FMT_NEGATE_Y | QX_FMT_INTERLEAVED, -1, -1, 47, 25},
        {"unused bits select nothing", QX_FMT_DEFAULT | QX_FMT_YUV422 | 0x40 | 0x80 | 0x1000, 5, 5, 9, 9},
    };
    for (const LayoutCase& c : aCases) {
        SCOPED_TRACE(c.szName);
        const int iBpp = BytesPerPixelFromFlags(c.iFlags);
        const int iWords = iBpp / 2;
        // Both sizes must be at least 1 for a window to count; the case with w 0 and h 12
        // therefore expects the whole frame from its origin.
        const bool bWin = c.w >= 1 && c.h >= 1;
        const int x = bWin ? c.x : 0, y = bWin ? c.y : 0;
        const int w = bWin ? c.w : F.stHeader.ncols, h = bWin ? c.h : F.stHeader.nrows;
        // The filler differs from zero, so a pixel outside the frame that was merely left
        // unwritten does not pass for one set to zero.
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * iBpp, 0xCD);
        ASSERT_EQ(F.Extract(c.x, c.y, c.w, c.h, c.iFlags, out), QX_Success);
        for (int r = 0; r < h; ++r)
            for (int k = 0; k < w; ++k) {
                std::vector<uint16_t> want = ExpectedWords(F, c.iFlags, x, y, k, r);
                // Ties the two views of a pixel together, the words built from the rules and the
                // size from BytesPerPixelFromFlags, before want is indexed by iWords.
                ASSERT_EQ(static_cast<int>(want.size()), iWords);
                for (int p = 0; p < iWords; ++p) {
                    ASSERT_EQ(OutputWord(out, c.iFlags, w, iWords, k, r, p), want[p])
                        << "pixel " << k << " row " << r << " word " << p;
                }
            }
    }
}

// Checks a few positions with plain numbers, independent of the helpers that compute the expected
// values above.
TEST(ExtractFrameWindow, WindowAndMirrorPickTheRightSourceColumns)
{
    const TestFrame F(30, 40);
    std::vector<uint8_t> out(4 * 3 * 2);
    ASSERT_EQ(F.Extract(10, 20, 4, 3, QX_FMT_B, out), QX_Success);
    const uint16_t* pB = reinterpret_cast<const uint16_t*>(out.data());
    EXPECT_EQ(pB[0], F.Get(20, 10, 0));
    EXPECT_EQ(pB[3], F.Get(20, 13, 0));
    // The window is 4 wide, so word 11 is row 2, column 3 of it: frame row 22, column 13.
    EXPECT_EQ(pB[11], F.Get(22, 13, 0));
    ASSERT_EQ(F.Extract(10, 20, 4, 3, QX_FMT_B | QX_FMT_MIRROR, out), QX_Success);
    // Mirroring reverses the columns of the whole frame, not of the window: output column 10 comes
    // from 40 - 1 - 10 = 29, and column 13 from 26.
    EXPECT_EQ(pB[0], F.Get(20, 40 - 11, 0));
    EXPECT_EQ(pB[3], F.Get(20, 40 - 14, 0));
}

TEST(ExtractFrameWindow, BufferIsCheckedBeforeAnythingIsWritten)
{
    const TestFrame F(20, 30);
    struct {
        int x, y, w, h, iFlags;
    } aCases[] = {{0, 0, 0, 0, QX_FMT_DEFAULT}, {-5, 3, 100, 50, QX_FMT_DEFAULT}, {2, 2, 7, 3, QX_FMT_RGB | QX_FMT_RZ}};
    for (const auto& c : aCases) {
        // A zero size stands for the whole 20 x 30 frame. The last case needs 7 * 3 pixels of 6
        // bytes, 126 in all.
        const int w = c.w ? c.w : 30, h = c.h ? c.h : 20;
        const int iExact = w * h * BytesPerPixelFromFlags(c.iFlags);
        std::vector<uint8_t> out(static_cast<size_t>(iExact), 0xCD);
        // One byte too few must be refused with the buffer untouched, while the exact size must be
        // accepted, so the limit is neither too strict nor too loose.
        EXPECT_EQ(F.Extract(c.x, c.y, c.w, c.h, c.iFlags, out, iExact - 1), QX_BAD_PARAMETERS);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCD; }));
        EXPECT_EQ(F.Extract(c.x, c.y, c.w, c.h, c.iFlags, out, iExact), QX_Success);
    }
    std::vector<uint8_t> out(16);
    EXPECT_EQ(F.Extract(0, 0, 2, 1, QX_FMT_DEFAULT, out, -1000), QX_BAD_PARAMETERS);
    // A huge window does not overflow the size test.
    EXPECT_EQ(F.Extract(0, 0, INT32_MAX, INT32_MAX, QX_FMT_RGB | QX_FMT_DEFAULT, out, INT32_MAX), QX_BAD_PARAMETERS);
}

TEST(ExtractFrameWindow, NoComponentsDeliverNothing)
{
    const TestFrame F(4, 4);
    EXPECT_EQ(BytesPerPixelFromFlags(0x40), 0);
    // With no component selected there are zero bytes to deliver, so a null buffer of length 0 is
    // enough and the call succeeds.
    EXPECT_EQ(ExtractFrameWindow(F.clSlot.data(), F.clSlot.size(), F.stHeader, 0, 0, 0, 0, 0x40 | QX_FMT_INTERLEAVED,
                                 nullptr, 0),
              QX_Success);
}

TEST(ExtractFrameWindow, DistancesScaleAndSaturate)
{
    TestFrame F(1, 6);
    // The values surround the limit of 5000 and go past the signed 16-bit range: 32769 would turn
    // negative if Z were read as signed.
    const uint16_t aZ[] = {0, 2500, 5000, 5001, 32769, 65535};
    const uint16_t aWant[] = {0, 32767, 65535, 65535, 65535, 65535};
    for (int c = 0; c < 6; ++c) {
        F.Set(0, c, 1, aZ[c]);
        // With X and Y at zero the radius equals Z, so one table of expected values serves both
        // components.
        F.Set(0, c, 2, 0);
        F.Set(0, c, 3, 0);
    }
    for (int iFlags : {QX_FMT_Z | QX_FMT_RZ | QX_FMT_SCALE_Z, QX_FMT_Z | QX_FMT_RZ | QX_FMT_SCALE_Z | QX_FMT_MIRROR}) {
        std::vector<uint8_t> out(6 * 4);
        ASSERT_EQ(F.Extract(0, 0, 0, 0, iFlags, out), QX_Success);
        const uint16_t* p = reinterpret_cast<const uint16_t*>(out.data());
        for (int k = 0; k < 6; ++k) {
            int c = (iFlags & QX_FMT_MIRROR) ? 5 - k : k;
            EXPECT_EQ(p[k], aWant[c]) << "Z " << aZ[c];
            // The output is planar, so the RZ run starts after the six Z values.
            EXPECT_EQ(p[6 + k], aWant[c]) << "RZ of Z " << aZ[c];
        }
    }
}

TEST(ExtractFrameWindow, NegatedYAndRadialDistance)
{
    TestFrame F(1, 2);
    // Pixel 0 is a 3-4-5 triangle with Z 0. Pixel 1 gets the one Y whose negation does not fit
    // into 16 bits.
    F.Set(0, 0, 1, 0);
    F.Set(0, 0, 2, 3);
    F.Set(0, 0, 3, uint16_t(int16_t(-4)));
    F.Set(0, 1, 3, uint16_t(INT16_MIN));
    for (int iNeg : {0, QX_FMT_NEGATE_Y}) {
        std::vector<uint8_t> out(2 * 6);
        ASSERT_EQ(F.Extract(0, 0, 0, 0, QX_FMT_XY | QX_FMT_RZ | QX_FMT_INTERLEAVED | iNeg, out), QX_Success);
        const int16_t* p = reinterpret_cast<const int16_t*>(out.data());
        EXPECT_EQ(p[0], 3);
        EXPECT_EQ(p[1], iNeg ? 4 : -4);
        EXPECT_EQ(p[2], 5) << "RZ does not depend on the sign of Y";
        // Each pixel is X, Y, RZ, so word 4 is the Y of pixel 1. It becomes 32767 when negated and
        // stays -32768 otherwise.
        EXPECT_EQ(p[4], iNeg ? INT16_MAX : INT16_MIN) << "-(-32768) saturates";
    }
}

TEST(ExtractFrameWindow, RowsBeyondTheSlotAreZeros)
{
    // The header announces 10 rows of 2000 four-plane pixels, but the slot
    // holds only three of them (plus a few bytes); nothing past it is read.
    const size_t iRow = 2000 * 8;
    TestFrame F(10, 2000, 2, 3 * iRow + 10);
    // The row size must follow from the four planes and not from this field: rows of 2000 bytes
    // would all fit into the slot, and the zeros expected below would not appear.
    F.stHeader.bytesperpixel = 1;
    const int kAll = QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_RZ | QX_FMT_RGB;
    for (int iFlags : {kAll, kAll | QX_FMT_INTERLEAVED | QX_FMT_MIRROR}) {
        // All components take 2 + 2 + 4 + 2 + 4 = 14 bytes per pixel.
        std::vector<uint8_t> out(2000 * 10 * 14, 0xCD);
        ASSERT_EQ(F.Extract(0, 0, 0, 0, iFlags, out), QX_Success);
        const size_t iOutRow = 2000 * 14;
        // Makes sure the rows inside the slot carry data; an output of nothing but zeros would
        // otherwise satisfy the check that follows.
        EXPECT_FALSE(std::all_of(out.begin(), out.begin() + 3 * iOutRow, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(out.begin() + 3 * iOutRow, out.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(PixelConversion, RadialDistance)
{
    // The arguments are Z, X, Y, and each can be the zero side of the triangle.
    EXPECT_EQ(GetRadialZFromBZXY(0, 3, -4), 5);
    EXPECT_EQ(GetRadialZFromBZXY(4, 0, 3), 5);
    EXPECT_EQ(GetRadialZFromBZXY(1, 1, 1), 1); // 1.73 truncated
    EXPECT_EQ(GetRadialZFromBZXY(65535, 0, 0), 65535);
    EXPECT_EQ(GetRadialZFromBZXY(65535, 32767, -32768), 65535) << "beyond 16 bits saturates";
}

TEST(PixelConversion, GreyAndYuvColours)
{
    // Grey runs from 0 to the given maximum of 1024 and is cut down: 512 * 255 / 1024 is 127.5 and
    // gives 0x7F. Values above the maximum are white and negative ones black.
    struct {
        int16_t b;
        uint32_t want;
    } aGrey[] = {{1024, 0xFFFFFFFFu}, {2000, 0xFFFFFFFFu}, {512, 0xFF7F7F7Fu}, {0, 0xFF000000u}, {-5, 0xFF000000u}};
    for (const auto& g : aGrey) {
        for (int iFormat : {0, 3}) {
            uint32_t c = 0;
            GetRGBFromBZXY(&c, &g.b, iFormat, false, 1024);
            EXPECT_EQ(c, g.want) << "B " << g.b;
        }
    }
    // u 128, y1 100, v 128, y2 200 in this byte order.
    const uint8_t aPair[4] = {128, 100, 128, 200};
    int16_t aPixels[2];
    // Two pixels share the four bytes: the first holds u and y1, the second v and y2.
    std::memcpy(aPixels, aPair, 4);
    for (int iFormat : {1, 2}) {
        uint32_t c0 = 0, c1 = 0;
        GetRGBFromBZXY(&c0, &aPixels[0], iFormat, false, 1024);
        // The fourth argument marks the second pixel of a pair; its u comes from the element
        // before the pointer, so aPixels[1] needs aPixels[0] in front of it.
        GetRGBFromBZXY(&c1, &aPixels[1], iFormat, true, 1024);
        // A chroma of 128 is neutral, so the three colour bytes equal the luma: 100 is 0x64 and
        // 200 is 0xC8.
        EXPECT_EQ(c0, 0xFF646464u);
        EXPECT_EQ(c1, 0xFFC8C8C8u);
    }
    // Strong chroma clips at both ends.
    const uint8_t aClip[4] = {255, 250, 0, 5};
    std::memcpy(aPixels, aClip, 4);
    uint32_t c = 0;
    GetRGBFromBZXY(&c, &aPixels[0], 2, false, 1024);
    EXPECT_EQ(c >> 24, 0xFFu);
    EXPECT_EQ(c & 0xFF, 255u) << "blue saturates";
    EXPECT_EQ((c >> 16) & 0xFF, 104u) << "red = 250 + 1.13983 * -128, truncated";
}

// The vector kernels replace divisions by multiplications that are exact only
// over 16-bit inputs: every one of the 65536 values against the per-value rule.
TEST(PixelConversion, VectorKernelsMatchEverySixteenBitValue)
{
    // Value v is stored at index v, so the position in the output names the input. As B, the
    // indices from 32768 on are the negative numbers: 65531 is -5.
    std::vector<uint8_t> in(65536 * 2);
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(&in[v * 2], &w, 2);
    }
    // Sized for the colours at four bytes each; the scaled distances use the first half.
    std::vector<uint8_t> out(65536 * 4);
    ScaleDistanceRun(in.data(), 65536, out.data());
    for (uint32_t z = 0; z < 65536; ++z) {
        uint16_t got;
        std::memcpy(&got, &out[z * 2], 2);
        ASSERT_EQ(got, Scaled(z)) << "Z " << z;
    }
    // The divisor changes with the maximum, so the multiplication that replaces the division is
    // tried with several, 1 being the smallest.
    for (int iMaxB : {1024, 1000, 1}) {
        GreyColourRun(in.data(), 65536, iMaxB, out.data());
        for (uint32_t v = 0; v < 65536; ++v) {
            uint32_t got;
            std::memcpy(&got, &out[v * 4], 4);
            ASSERT_EQ(got, ColourPixel(&in[v * 2], 0, false, iMaxB)) << "B " << int16_t(v) << " maxB " << iMaxB;
        }
    }
}

// The radial distance run computes floor(sqrt(x^2 + y^2 + z^2)) without
// double precision; where it could be off by one is at the perfect squares.
// Every k^2 - 1, k^2 and k^2 + 1 up to 65535^2 + 1, each written as some
// z^2 + x^2 + y^2, plus the sums that saturate, against the per-pixel rule,
// scaled and unscaled.
TEST(PixelConversion, RadialRunMatchesAtEveryPerfectSquareAndItsNeighbours)
{
    // One way of writing each n below 2^22 as x^2 + y^2 (x = -1: none).
    const uint32_t kSmall = 1u << 22;
    // Indexed by the sum; an entry holds the smaller number x, and y is recovered later from the
    // rest. When a sum can be written in several ways the last one found stays, and any of them
    // will do.
    std::vector<int> aTwoSquares(kSmall, -1);
    for (uint32_t x = 0; x * x < kSmall; ++x)
        for (uint32_t y = x; x * x + y * y < kSmall; ++y)
            aTwoSquares[x * x + y * y] = static_cast<int>(x);
    std::vector<uint16_t> aZ, aX, aY;
    // The narrowing drops high bits silently, so callers must pass z within 0 to 65535 and x and y
    // within the signed 16-bit range.
    auto add = [&](uint32_t z, int x, int y) {
        aZ.push_back(static_cast<uint16_t>(z));
        aX.push_back(static_cast<uint16_t>(static_cast<int16_t>(x)));
        aY.push_back(static_cast<uint16_t>(static_cast<int16_t>(y)));
    };
    for (uint64_t k = 1; k <= 65535; ++k) {
        for (int d = -1; d <= 1; ++d) {
            // For k = 1 and d = -1 this is 0, which the loop below has to exclude: 0 is divisible
            // by 4 for ever.
            const uint64_t s = k * k + d;
            // Only the numbers 4^a (8b + 7) are no sum of three squares, and
            // every way of writing 4^a t is 2^a times one of writing t.
            uint64_t t = s, iScale = 1;
            // For s = 16 this gives t = 1 and iScale = 4, and 1 = 1^2 then stands for 16 = 4^2.
            while (t != 0 && t % 4 == 0) {
                t /= 4;
                iScale *= 2;
            }
            // An example is 4^2 - 1 = 15, which leaves 7 when divided by 8 and has no three
            // squares to test with.
            if (t % 8 == 7)
                continue;
            // z a little below sqrt(t), the rest as two squares.
            bool bFound = false;
            // Starts at the largest z that fits and goes down until the rest is a sum of two
            // squares. For t = 3, z = 1 leaves 2 = 1 + 1, so z, x and y are all 1 apart from the
            // sign.
            for (int64_t z = std::llround(std::floor(std::sqrt(double(t)))); z >= 0 && !bFound; --z) {
                const uint64_t iRest = t - static_cast<uint64_t>(z * z);
                // The rest grows as z falls, so once it leaves the table no smaller z can help,
                // and the assertion after the loop reports the number.
                if (iRest >= kSmall)
                    break;
                if (aTwoSquares[iRest] < 0)
                    continue;
                const int x = aTwoSquares[iRest];
                // The table promises that this difference is a perfect square, so rounding only
                // removes what the floating-point root may be off by.
                const int y = static_cast<int>(std::lround(std::sqrt(double(iRest) - double(x) * x)));
                // Odd k get a negative y, so both signs pass through the squaring.
                const int iSign = (k & 1) ? -1 : 1;
                // The table keeps x no greater than y, so this one check covers both against the
                // signed 16-bit range after scaling.
                ASSERT_LE(static_cast<uint64_t>(y) * iScale, 32767u) << k << "^2 " << d;
                add(static_cast<uint32_t>(z * iScale), x * static_cast<int>(iScale), iSign * y * static_cast<int>(iScale));
                bFound = true;
            }
            ASSERT_TRUE(bFound) << k << "^2 " << d;
        }
    }
    // Saturating sums, the largest included, and x = y = -32768 (2^31).
    for (int z : {0, 1, 46340, 65534, 65535})
        for (int x : {0, 1, -32768, 32767})
            for (int y : {0, -1, -32768, 32767})
                add(static_cast<uint32_t>(z), x, y);
    const size_t n = aZ.size();
    std::vector<uint8_t> aOut(n * 2);
    for (bool bScale : {false, true}) {
        // All samples go through in one call, so the vector path handles nearly all of them; the
        // loop then compares each with the per-pixel rule.
        RadialDistanceRun(reinterpret_cast<const uint8_t*>(aZ.data()), reinterpret_cast<const uint8_t*>(aX.data()),
                          reinterpret_cast<const uint8_t*>(aY.data()), n, bScale, aOut.data());
        for (size_t i = 0; i < n; ++i) {
            uint16_t got;
            std::memcpy(&got, &aOut[i * 2], 2);
            const uint16_t r = RadialDistancePixel(aZ[i], int16_t(aX[i]), int16_t(aY[i]));
            // Scaling applies to the radius after it was cut down to an integer, hence Scaled(r)
            // and not a scaled root.
            ASSERT_EQ(got, bScale ? Scaled(r) : r)
                << "z " << aZ[i] << " x " << int16_t(aX[i]) << " y " << int16_t(aY[i]) << " scaled " << bScale;
        }
    }
}

// Every (u, v) pair with every luma in both pair positions, through the
// vector run against the per-pixel conversion: a change in the order or the
// rounding of the float operations shows somewhere in these 16.7 million.
TEST(PixelConversion, YuvRunMatchesEveryPairAndLuma)
{
    std::vector<uint8_t> aRow(256 * 2), aOut(256 * 4);
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            for (int j = 0; j < 128; ++j) {
                // Pair j carries the lumas 2j and 2j + 1, so pixel i has luma i: pair 50 gives 100
                // and 101 to pixels 100 and 101.
                const uint8_t aPair[4] = {uint8_t(u), uint8_t(2 * j), uint8_t(v), uint8_t(2 * j + 1)};
                std::memcpy(&aRow[j * 4], aPair, 4);
            }
            YuvColourRun(aRow.data(), 0, 256, aOut.data());
            for (int i = 0; i < 256; ++i) {
                uint32_t got;
                std::memcpy(&got, &aOut[i * 4], 4);
                // Odd pixels are the second of their pair, and ColourPixel then reaches back to
                // the element before the one it is given.
                ASSERT_EQ(got, ColourPixel(&aRow[i * 2], 2, (i & 1) != 0, 1024))
                    << "u " << u << " v " << v << " pixel " << i;
            }
        }
    }
}

TEST(PixelConversion, ColourOfOddColumnsUsesTheirPair)
{
    // YUV frame: the odd pixel takes y2 of the pair that starts one element before it.
    TestFrame F(1, 3, 2);
    const uint8_t aRow[6] = {128, 10, 128, 20, 128, 30};
    // The chroma byte goes into the low half and the luma into the high half of the 16-bit value,
    // the byte order of the stored row.
    for (int c = 0; c < 3; ++c)
        F.Set(0, c, 0, uint16_t(aRow[c * 2] | aRow[c * 2 + 1] << 8));
    std::vector<uint8_t> out(3 * 4);
    ASSERT_EQ(F.Extract(0, 0, 0, 0, QX_FMT_RGB, out), QX_Success);
    const uint32_t* p = reinterpret_cast<const uint32_t*>(out.data());
    EXPECT_EQ(p[0], 0xFF0A0A0Au);
    EXPECT_EQ(p[1], 0xFF141414u);
    // Mirrored, output column 1 is still source column 1 and column 2 is source column 0. The pair
    // must be found by source column, or column 1 would take its chroma from the wrong neighbour.
    // Source column 2 is left out of the checks, since the odd width cuts its pair in two.
    ASSERT_EQ(F.Extract(0, 0, 0, 0, QX_FMT_RGB | QX_FMT_MIRROR, out), QX_Success);
    EXPECT_EQ(p[1], 0xFF141414u);
    EXPECT_EQ(p[2], 0xFF0A0A0Au);
}



// The row kernels give the bytes of the per-pixel extraction for every format
// word, window, frame shape and pixel format: random cases, compared whole.
TEST(ExtractFrameWindow, RowKernelsMatchThePerPixelExtraction)
{
    // A fixed seed repeats the same cases on each run with the same standard library, so a case
    // number in a failure message can be found again.
    std::mt19937 rng(20261215);
    const int aBits[] = {QX_FMT_B, QX_FMT_YUV422, QX_FMT_Z, QX_FMT_XY, QX_FMT_RZ, QX_FMT_RGB,
                         QX_FMT_INTERLEAVED, QX_FMT_MIRROR, QX_FMT_SCALE_Z, QX_FMT_NEGATE_Y};
    // Both ends are included, so pick(0, 9) == 0 is true about one time in ten.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int iCase = 0; iCase < 600; ++iCase) {
        const int iRows = pick(1, 40), iCols = pick(1, 700);
        const size_t iFull = static_cast<size_t>(iRows) * iCols * 8;
        // Now and then a slot shorter than the header announces.
        const size_t iSlot = pick(0, 9) == 0 ? iFull / 2 + 3 : iFull;
        QX_FRAME_HEADER_EXT stHeader{};
        stHeader.nrows = static_cast<uint16_t>(iRows);
        stHeader.ncols = static_cast<uint16_t>(iCols);
        stHeader.pixelformat = static_cast<uint8_t>(pick(0, 2));
        // The 16 extra bytes lie beyond iSlot, the length both extractions are given, and hold
        // random values as well.
        std::vector<uint8_t> clSlot(iSlot + 16);
        for (auto& b : clSlot)
            b = static_cast<uint8_t>(rng());
        // Values near the conversions' edges: distances round 5000, -32768, saturating radii.
        for (size_t i = 0; i + 1 < iSlot; i += 2) {
            // Three kinds in eight overwrite the word with an edge value; the others keep the
            // random bytes. A shortened slot has an odd size, so the loop stops before a last
            // single byte.
            const int iKind = pick(0, 7);
            uint16_t v = iKind == 0 ? uint16_t(pick(4990, 5010)) : iKind == 1 ? 0x8000 : iKind == 2 ? 0xFFFF : 0;
            if (iKind <= 2)
                std::memcpy(&clSlot[i], &v, 2);
        }
        int iFlags = 0;
        for (int b : aBits)
            if (pick(0, 1))
                iFlags |= b;
        // One case in four keeps these values and so asks for the whole frame; the others choose
        // windows that may reach past any side or miss the frame altogether.
        int x = -1, y = -1, w = -1, h = -1;
        if (pick(0, 3)) {
            w = pick(1, iCols + 20);
            h = pick(1, iRows + 4);
            x = pick(-20, iCols + 5);
            y = pick(-4, iRows + 2);
        }
        // Worked out from the resolved window, so it is right for whole-frame cases too, and it is
        // 0 when the random flags select no component.
        const int iBytes = static_cast<int>(
            ExtractedByteCount(ResolveExtractWindow(stHeader, x, y, w, h), BytesPerPixelFromFlags(iFlags)));
        // Eight filler bytes follow the stated length. The vectors are compared whole, so a row
        // kernel that writes past its end shows as a difference.
        std::vector<uint8_t> clFast(static_cast<size_t>(iBytes) + 8, 0xA5), clRef(clFast);
        ASSERT_EQ(ReferenceExtractFrameWindow(clSlot.data(), iSlot, stHeader, x, y, w, h, iFlags, clRef.data(),
                                              iBytes),
                  ExtractFrameWindow(clSlot.data(), iSlot, stHeader, x, y, w, h, iFlags, clFast.data(), iBytes));
        ASSERT_EQ(clRef, clFast) << "case " << iCase << " flags 0x" << std::hex << iFlags << std::dec << " frame "
                                 << iCols << "x" << iRows << " pixelformat " << int(stHeader.pixelformat)
                                 << " window " << x << "," << y << " " << w << "x" << h;
    }
}

// The demosaicing gives the bytes of the per-sample conversion for mosaics
// of every shape, the one-row, one-column and two-sample ones included.
TEST(BayerToArgb, MatchesThePerSampleConversion)
{
    std::mt19937 rng(7);
    // Small and odd shapes leave little or no interior, so the borders do most of the work there;
    // widths such as 17, 33 and 34 put a short remainder after full vector steps.
    const std::pair<int, int> aSizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {2, 9}, {9, 2}, {160, 120},
                                          {33, 17}, {17, 4}, {18, 3}, {19, 5}, {34, 4}, {35, 3}, {50, 3}, {67, 4}, {640, 480}};
    for (const auto& size : aSizes) {
        // Three bytes of random padding end each mosaic row, so code that takes the width for the
        // stride reads the wrong samples.
        const int w = size.first, h = size.second, iStride = w + 3;
        std::vector<uint8_t> aMosaic(static_cast<size_t>(iStride) * h);
        for (auto& b : aMosaic)
            b = static_cast<uint8_t>(rng());
        // Both outputs start with the same filler, so a pixel that just one of the conversions
        // fails to write is likely to show as a difference.
        std::vector<uint8_t> aRef(static_cast<size_t>(w) * 4 * h, 0x5A), aOut(aRef);
        ASSERT_EQ(ReferenceBayerRGGBToARGB(aMosaic.data(), iStride, aRef.data(), w * 4, w, h), 0);
        ASSERT_EQ(BayerRGGBToARGB(aMosaic.data(), iStride, aOut.data(), w * 4, w, h), 0);
        EXPECT_EQ(aRef, aOut) << w << "x" << h;
    }
}

} // namespace
