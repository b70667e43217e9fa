// extract_reference.cpp - scalar extraction, one pixel at a time, kept as the
// yardstick for the library's row kernels.
#include "extract_reference.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "stream_extract.h"

namespace {

uint16_t ReferenceRadialZ(int z, int x, int y)
{
    double d = std::sqrt((static_cast<double>(y) * y + static_cast<double>(z) * z) + static_cast<double>(x) * x);
    if (d >= 65535.0)
        return 0xFFFF;
    return static_cast<uint16_t>(static_cast<int>(d));
}

} // namespace

namespace {

// Component kinds in their fixed order within a delivered pixel.
enum ComponentKind { kB, kZ, kX, kY, kRZ, kRGB, kKindCount };

constexpr unsigned Bit(ComponentKind k)
{
    return 1u << k;
}

// Where each selected component of a pixel goes in an output row.
struct OutputLayout {
    int iBytesPerPixel;
    unsigned iKinds;       // Bit(kind) for every selected component
    size_t aOffset[kKindCount]; // byte offset of pixel 0's value within the row
    size_t iStep16;        // bytes from one pixel's 16-bit value to the next one's
    size_t iStep32;        // same for the 32-bit colour value
    bool bInterleaved;
    bool bMirror;
    bool bScale;
    bool bNegateY;
    int iPixelFormat;
};

// One source row: the four planes of ncols 16-bit values.
struct SourceRow {
    const uint8_t* pB;
    const uint8_t* pZ;
    const uint8_t* pX;
    const uint8_t* pY;
};

inline uint16_t LoadU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void StoreU16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

inline void StoreU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

// Distances above the scaled range saturate instead of wrapping round to
// small (near) values.
inline uint16_t ScaleDistance(uint32_t iValue)
{
    if (iValue >= QX_SCALE_Z_RANGE)
        return 0xFFFF;
    return static_cast<uint16_t>(iValue * 65535u / QX_SCALE_Z_RANGE);
}

// -(-32768) does not fit: it becomes 32767 rather than staying negative.
inline uint16_t NegateCoordinate(uint16_t iRaw)
{
    int16_t v = static_cast<int16_t>(iRaw);
    if (v == INT16_MIN)
        return static_cast<uint16_t>(INT16_MAX);
    return static_cast<uint16_t>(static_cast<int16_t>(-v));
}

inline uint32_t ClampChannel(float f)
{
    if (f <= 0.0f)
        return 0;
    if (f >= 255.0f)
        return 255;
    return static_cast<uint32_t>(f);
}

// pB points at the pixel's element of the B plane. For the second pixel of a
// YUV pair the pair starts one element earlier, so an odd column always has
// its pair inside the row; an even last column reads two bytes of the Z plane
// that follows, still inside the row.
uint32_t ColourFromSource(const uint8_t* pB, int iPixelFormat, bool bOdd, int iMaxB)
{
    const uint32_t kAlpha = 0xFF000000u;
    if (iPixelFormat == 1 || iPixelFormat == 2) {
        const uint8_t* pPair = bOdd ? pB - 2 : pB;
        float fU = static_cast<float>(pPair[0]) - 128.0f;
        float fL = static_cast<float>(bOdd ? pPair[3] : pPair[1]);
        float fV = static_cast<float>(pPair[2]) - 128.0f;
        uint32_t r = ClampChannel(fL + 1.13983f * fV);
        uint32_t g = ClampChannel(fL + (-0.39465f * fU - 0.58060f * fV));
        uint32_t b = ClampChannel(fL + 2.03211f * fU);
        return kAlpha | (r << 16) | (g << 8) | b;
    }
    int16_t iB = static_cast<int16_t>(LoadU16(pB));
    float fGrey;
    if (iMaxB > 0)
        fGrey = static_cast<float>(iB) / static_cast<float>(iMaxB) * 255.0f;
    else
        fGrey = iB > 0 ? 255.0f : 0.0f; // no scale: anything bright is white
    if (fGrey <= 0.0f)
        return kAlpha;
    if (fGrey >= 255.0f)
        return 0xFFFFFFFFu;
    uint32_t v = static_cast<uint32_t>(fGrey);
    return kAlpha | (v << 16) | (v << 8) | v;
}

OutputLayout MakeLayout(int iFlags, int iWidth, int iPixelFormat)
{
    OutputLayout L{};
    L.iBytesPerPixel = BytesPerPixelFromFlags(iFlags);
    L.bInterleaved = (iFlags & QX_FMT_INTERLEAVED) != 0;
    L.bMirror = (iFlags & QX_FMT_MIRROR) != 0;
    L.bScale = (iFlags & QX_FMT_SCALE_Z) != 0;
    L.bNegateY = (iFlags & QX_FMT_NEGATE_Y) != 0;
    L.iPixelFormat = iPixelFormat;

    struct Selected {
        int iFlag;
        ComponentKind eKind;
        int iWords;
    };
    const Selected aOrder[] = {{QX_FMT_B, kB, 1},   {QX_FMT_Z, kZ, 1},   {QX_FMT_XY, kX, 1},
                               {QX_FMT_XY, kY, 1},  {QX_FMT_RZ, kRZ, 1}, {QX_FMT_RGB, kRGB, 2}};
    size_t iWord = 0;
    for (const Selected& s : aOrder) {
        if (!(iFlags & s.iFlag))
            continue;
        L.iKinds |= Bit(s.eKind);
        // Planar: a run of w values per component; interleaved: word position.
        L.aOffset[s.eKind] = L.bInterleaved ? iWord * 2 : iWord * 2 * static_cast<size_t>(iWidth);
        iWord += static_cast<size_t>(s.iWords);
    }
    L.iStep16 = L.bInterleaved ? static_cast<size_t>(L.iBytesPerPixel) : 2;
    L.iStep32 = L.bInterleaved ? static_cast<size_t>(L.iBytesPerPixel) : 4;
    return L;
}

inline size_t ElementSize(ComponentKind k)
{
    return k == kRGB ? 4 : 2;
}

// Zeros for the window columns [k0, k1) of every selected component.
void ZeroColumns(const OutputLayout& L, uint8_t* pOut, int64_t k0, int64_t k1)
{
    if (k1 <= k0)
        return;
    if (L.bInterleaved) {
        std::memset(pOut + k0 * L.iBytesPerPixel, 0, static_cast<size_t>((k1 - k0) * L.iBytesPerPixel));
        return;
    }
    for (int k = 0; k < kKindCount; ++k) {
        ComponentKind e = static_cast<ComponentKind>(k);
        if (!(L.iKinds & Bit(e)))
            continue;
        size_t iSize = ElementSize(e);
        std::memset(pOut + L.aOffset[e] + static_cast<size_t>(k0) * iSize, 0,
                    static_cast<size_t>(k1 - k0) * iSize);
    }
}

// Writes the components in iKinds for window columns [k0, k1), all inside the
// frame; iFirst is the source column of k0 and iDir +1 or -1 (mirrored).
void WritePixels(const OutputLayout& L, unsigned iKinds, const SourceRow& S, int64_t k0, int64_t k1,
                 int64_t iFirst, int64_t iDir, uint8_t* pOut)
{
    int64_t s = iFirst;
    for (int64_t k = k0; k < k1; ++k, s += iDir) {
        const size_t o = static_cast<size_t>(s) * 2;
        const size_t k16 = static_cast<size_t>(k) * L.iStep16;
        if (iKinds & Bit(kB))
            StoreU16(pOut + L.aOffset[kB] + k16, LoadU16(S.pB + o));
        if (iKinds & Bit(kZ)) {
            uint16_t z = LoadU16(S.pZ + o);
            StoreU16(pOut + L.aOffset[kZ] + k16, L.bScale ? ScaleDistance(z) : z);
        }
        if (iKinds & Bit(kX))
            StoreU16(pOut + L.aOffset[kX] + k16, LoadU16(S.pX + o));
        if (iKinds & Bit(kY)) {
            uint16_t y = LoadU16(S.pY + o);
            StoreU16(pOut + L.aOffset[kY] + k16, L.bNegateY ? NegateCoordinate(y) : y);
        }
        if (iKinds & Bit(kRZ)) {
            uint16_t rz = ReferenceRadialZ(LoadU16(S.pZ + o), static_cast<int16_t>(LoadU16(S.pX + o)),
                                             static_cast<int16_t>(LoadU16(S.pY + o)));
            StoreU16(pOut + L.aOffset[kRZ] + k16, L.bScale ? ScaleDistance(rz) : rz);
        }
        if (iKinds & Bit(kRGB)) {
            uint32_t c = ColourFromSource(S.pB + o, L.iPixelFormat, (s & 1) != 0, QX_GREY_MAX_B);
            StoreU32(pOut + L.aOffset[kRGB] + static_cast<size_t>(k) * L.iStep32, c);
        }
    }
}

} // namespace

QX_Result ReferenceExtractFrameWindow(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader,
                                      int x, int y, int w, int h, int iFlags, void* pPixels, int iPixelsByteLen)
{
    const int iBpp = BytesPerPixelFromFlags(iFlags);
    const QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
    const int64_t iBytes = ExtractedByteCount(W, iBpp);
    if (iPixelsByteLen < 0 || iBytes > iPixelsByteLen)
        return QX_BAD_PARAMETERS;
    if (iBytes == 0)
        return QX_Success;
    if (!pPixels || !pSlot)
        return QX_BAD_PARAMETERS;
    const int iCols = stHeader.ncols;
    const size_t iRowBytes = static_cast<size_t>(iCols) * 8;
    const int64_t iRowsInSlot =
        std::min<int64_t>(stHeader.nrows, iRowBytes ? static_cast<int64_t>(iSlotSize / iRowBytes) : 0);
    const OutputLayout L = MakeLayout(iFlags, W.w, stHeader.pixelformat);
    const size_t iOutRowBytes = static_cast<size_t>(W.w) * static_cast<size_t>(iBpp);
    const int64_t k0 = std::clamp<int64_t>(-static_cast<int64_t>(W.x), 0, W.w);
    const int64_t k1 = std::clamp<int64_t>(static_cast<int64_t>(iCols) - W.x, 0, W.w);
    uint8_t* pOut = static_cast<uint8_t*>(pPixels);
    for (int r = 0; r < W.h; ++r, pOut += iOutRowBytes) {
        const int64_t iSrcRow = static_cast<int64_t>(W.y) + r;
        if (iSrcRow < 0 || iSrcRow >= iRowsInSlot || k1 <= k0) {
            std::memset(pOut, 0, iOutRowBytes);
            continue;
        }
        const uint8_t* pRow = pSlot + static_cast<size_t>(iSrcRow) * iRowBytes;
        const SourceRow S = {pRow, pRow + iRowBytes / 4, pRow + iRowBytes / 2, pRow + iRowBytes / 4 * 3};
        ZeroColumns(L, pOut, 0, k0);
        ZeroColumns(L, pOut, k1, W.w);
        const int64_t iFirst = L.bMirror ? iCols - 1 - (W.x + k0) : W.x + k0;
        WritePixels(L, L.iKinds, S, k0, k1, iFirst, L.bMirror ? -1 : 1, pOut);
    }
    return QX_Success;
}
