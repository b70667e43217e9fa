// stream_extract.cpp - the reading end of a device's frame queue: takes the
// oldest stored frame and writes the chosen components of a window of
// interest into the caller's buffer; plus the per-pixel radial distance and
// colour conversions.
#include "stream_extract.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common.h"
#include "extract_kernels.h"
#include "qx_camera.h"
#include "stream_thread.h"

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

// Window columns converted per pass: the runs of one pass stay in the
// first-level cache between conversion and placement.
constexpr size_t kChunk = 1024;

// Scratch runs of one pass: per component the converted values and, for
// mirrored windows, the same reversed.
struct PassScratch {
    alignas(16) uint8_t aConverted[kKindCount][kChunk * 4];
    alignas(16) uint8_t aReversed[kKindCount][kChunk * 4];
};

// The values of component e for source columns [s, s + m) in source order:
// the plane itself where the value passes unchanged, else converted into pTemp.
const uint8_t* ComponentValues(ComponentKind e, const OutputLayout& L, const SourceRow& S, int64_t s, size_t m,
                               uint8_t* pTemp)
{
    const size_t o = static_cast<size_t>(s) * 2;
    switch (e) {
    case kB:
        return S.pB + o;
    case kZ:
        if (!L.bScale)
            return S.pZ + o;
        ScaleDistanceRun(S.pZ + o, m, pTemp);
        return pTemp;
    case kX:
        return S.pX + o;
    case kY:
        if (!L.bNegateY)
            return S.pY + o;
        NegateRun(S.pY + o, m, pTemp);
        return pTemp;
    case kRZ:
        RadialDistanceRun(S.pZ + o, S.pX + o, S.pY + o, m, L.bScale, pTemp);
        return pTemp;
    case kRGB:
        if (L.iPixelFormat == 1 || L.iPixelFormat == 2)
            YuvColourRun(S.pB + o, s, m, pTemp);
        else
            GreyColourRun(S.pB + o, m, QX_GREY_MAX_B, pTemp);
        return pTemp;
    default:
        return pTemp;
    }
}

// Mirrored interleaved pixels of two or four 16-bit components: the runs in
// source order, reversed while they are interleaved. False when the mix has
// no such kernel.
bool FusedMirrorInterleave(const OutputLayout& L, const SourceRow& S, int64_t s, int64_t kk, size_t m,
                           PassScratch& T, uint8_t* pOut)
{
    if (L.iKinds & Bit(kRGB))
        return false;
    ComponentRun aRuns[kKindCount];
    int iRuns = 0;
    for (int k = 0; k < kKindCount; ++k) {
        const ComponentKind e = static_cast<ComponentKind>(k);
        if (L.iKinds & Bit(e))
            aRuns[iRuns++] = ComponentRun{nullptr, 2};
    }
    if (!((iRuns == 2 && L.iBytesPerPixel == 4) || (iRuns == 4 && L.iBytesPerPixel == 8)))
        return false;
    iRuns = 0;
    for (int k = 0; k < kKindCount; ++k) {
        const ComponentKind e = static_cast<ComponentKind>(k);
        if (L.iKinds & Bit(e))
            aRuns[iRuns++].pValues = ComponentValues(e, L, S, s, m, T.aConverted[k]);
    }
    return InterleaveReversedRuns(aRuns, iRuns, m, L.iBytesPerPixel, pOut + static_cast<size_t>(kk) * L.iBytesPerPixel);
}

// Window columns [kk, kk + m), all inside the frame, whose source columns in
// source order start at s.
void ExtractPass(const OutputLayout& L, const SourceRow& S, int64_t s, int64_t kk, size_t m, PassScratch& T,
                 uint8_t* pOut)
{
    ComponentRun aRuns[kKindCount];
    int iRuns = 0;
    if (L.bMirror && L.bInterleaved && FusedMirrorInterleave(L, S, s, kk, m, T, pOut))
        return;
    for (int k = 0; k < kKindCount; ++k) {
        const ComponentKind e = static_cast<ComponentKind>(k);
        if (!(L.iKinds & Bit(e)))
            continue;
        const size_t iSize = ElementSize(e);
        // Planar rows take each component's run in place: converted values
        // are written there directly unless they still need reversing.
        uint8_t* pPlanar = L.bInterleaved ? nullptr : pOut + L.aOffset[e] + static_cast<size_t>(kk) * iSize;
        uint8_t* pTemp = pPlanar && !L.bMirror ? pPlanar : T.aConverted[k];
        const uint8_t* pValues = ComponentValues(e, L, S, s, m, pTemp);
        if (L.bMirror) {
            uint8_t* pReversed = pPlanar ? pPlanar : T.aReversed[k];
            if (iSize == 4)
                ReverseRun32(pValues, m, pReversed);
            else
                ReverseRun16(pValues, m, pReversed);
            pValues = pReversed;
        }
        if (L.bInterleaved)
            aRuns[iRuns++] = ComponentRun{pValues, iSize};
        else if (pValues != pPlanar)
            CopyRun(pValues, m * iSize, pPlanar);
    }
    if (L.bInterleaved)
        InterleaveRuns(aRuns, iRuns, m, L.iBytesPerPixel, pOut + static_cast<size_t>(kk) * L.iBytesPerPixel);
}

// Columns [k0, k1) of the window lie inside the frame; x is the window's
// first frame column.
void ExtractInside(const OutputLayout& L, const SourceRow& S, int iCols, int64_t x, int64_t k0, int64_t k1,
                   uint8_t* pOut)
{
    const unsigned kBZXY = Bit(kB) | Bit(kZ) | Bit(kX) | Bit(kY);
    if (L.bInterleaved && L.iKinds == kBZXY && !L.bMirror && !L.bScale && !L.bNegateY) {
        const size_t o = static_cast<size_t>(x + k0) * 2;
        const ComponentRun aRuns[] = {{S.pB + o, 2}, {S.pZ + o, 2}, {S.pX + o, 2}, {S.pY + o, 2}};
        InterleaveRuns(aRuns, 4, static_cast<size_t>(k1 - k0), 8, pOut + static_cast<size_t>(k0) * 8);
        return;
    }
    PassScratch T;
    for (int64_t kk = k0; kk < k1; kk += static_cast<int64_t>(kChunk)) {
        const size_t m = static_cast<size_t>(std::min<int64_t>(k1 - kk, static_cast<int64_t>(kChunk)));
        // Frame column of window column kk, and the lowest source column of the pass.
        const int64_t iColumn = x + kk;
        const int64_t s = L.bMirror ? iCols - 1 - iColumn - static_cast<int64_t>(m - 1) : iColumn;
        ExtractPass(L, S, s, kk, m, T, pOut);
    }
}

// The planes a format word reads: B for brightness and colour, Z, X and Y
// for themselves and for the radial distance.
unsigned PlanesRead(unsigned iKinds)
{
    unsigned iPlanes = iKinds & (Bit(kB) | Bit(kZ) | Bit(kX) | Bit(kY));
    if (iKinds & Bit(kRGB))
        iPlanes |= Bit(kB);
    if (iKinds & Bit(kRZ))
        iPlanes |= Bit(kZ) | Bit(kX) | Bit(kY);
    return iPlanes;
}

// Rows ahead of the one being extracted are asked for, so that the memory
// system streams them in while the kernels work.
class RowPrefetch {
public:
    // Rows [iFirstRow, iEndRow) of the slot are read; iSpanFirstByte and
    // iSpanBytes give the columns read within each plane.
    RowPrefetch(const uint8_t* pSlot, size_t iRowBytes, unsigned iPlanes, size_t iSpanFirstByte, size_t iSpanBytes,
                int64_t iFirstRow, int64_t iEndRow)
        : m_pSlot(pSlot), m_iRowBytes(iRowBytes), m_iPlanes(iPlanes), m_iSpanFirstByte(iSpanFirstByte),
          m_iSpanBytes(iSpanBytes), m_iEndRow(iEndRow)
    {
        // Whole rows are asked for in one sweep when every plane is read
        // across (most) of the row: that streams best. A window at most half
        // a plane wide, or a format that reads only some planes, asks for just
        // its columns of the planes it reads, further ahead (its runs are
        // short); a whole-row prefetch would pull up to four times the lines
        // it needs.
        const unsigned kAllPlanes = Bit(kB) | Bit(kZ) | Bit(kX) | Bit(kY);
        m_bNarrow = iSpanBytes * 2 <= iRowBytes / 4 || iPlanes != kAllPlanes;
        m_iDistance = m_bNarrow ? 6 : 2;
        for (int64_t r = iFirstRow; r < std::min(iFirstRow + m_iDistance, iEndRow); ++r)
            Row(r);
    }
    // Called before extracting row r.
    void Ahead(int64_t r)
    {
        if (r + m_iDistance < m_iEndRow)
            Row(r + m_iDistance);
    }

private:
    // Always inlined: the compiler counts a function whose only effects are
    // prefetches as one without effects and drops the calls to it.
    __attribute__((always_inline)) void Row(int64_t r)
    {
        const uint8_t* pRow = m_pSlot + static_cast<size_t>(r) * m_iRowBytes;
        if (!m_bNarrow) {
            for (size_t i = 0; i < m_iRowBytes; i += 64)
                _mm_prefetch(reinterpret_cast<const char*>(pRow + i), _MM_HINT_T0);
            return;
        }
        const size_t iPlaneBytes = m_iRowBytes / 4;
        for (int k = kB; k <= kY; ++k) {
            if (!(m_iPlanes & Bit(static_cast<ComponentKind>(k))))
                continue;
            const uint8_t* p = pRow + static_cast<size_t>(k) * iPlaneBytes + m_iSpanFirstByte;
            const size_t iBytes = std::min(m_iSpanBytes, m_iRowBytes - static_cast<size_t>(k) * iPlaneBytes - m_iSpanFirstByte);
            // Every line the span touches, its last one included.
            for (size_t i = 0; i < iBytes; i += 64)
                _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
            if (iBytes > 0)
                _mm_prefetch(reinterpret_cast<const char*>(p + iBytes - 1), _MM_HINT_T0);
        }
    }

    const uint8_t* m_pSlot;
    size_t m_iRowBytes;
    unsigned m_iPlanes;
    size_t m_iSpanFirstByte;
    size_t m_iSpanBytes;
    int64_t m_iEndRow;
    bool m_bNarrow = false;
    int64_t m_iDistance = 2;
};

// Planar B, Z, X, Y, unchanged, over full frame rows: an output row is then
// the source row itself, byte for byte.
bool IsWholeRowCopy(const OutputLayout& L, const QX_ExtractWindow& W, int iCols)
{
    const unsigned kBZXY = Bit(kB) | Bit(kZ) | Bit(kX) | Bit(kY);
    return !L.bInterleaved && L.iKinds == kBZXY && !L.bMirror && !L.bScale && !L.bNegateY && W.x == 0 &&
           W.w == iCols;
}

// The window's rows that lie in the frame are one block of the slot.
void CopyWholeRows(const uint8_t* pSlot, size_t iRowBytes, int64_t iRowsInSlot, const QX_ExtractWindow& W,
                   uint8_t* pOut)
{
    const int64_t r0 = std::clamp<int64_t>(-static_cast<int64_t>(W.y), 0, W.h);
    const int64_t r1 = std::clamp<int64_t>(iRowsInSlot - W.y, r0, W.h);
    std::memset(pOut, 0, static_cast<size_t>(r0) * iRowBytes);
    std::memcpy(pOut + static_cast<size_t>(r0) * iRowBytes, pSlot + static_cast<size_t>(W.y + r0) * iRowBytes,
                static_cast<size_t>(r1 - r0) * iRowBytes);
    std::memset(pOut + static_cast<size_t>(r1) * iRowBytes, 0, static_cast<size_t>(W.h - r1) * iRowBytes);
}

} // namespace

int BytesPerPixelFromFlags(int iFlags)
{
    int n = 0;
    if (iFlags & QX_FMT_B)
        n += 2;
    if (iFlags & QX_FMT_Z)
        n += 2;
    if (iFlags & QX_FMT_XY)
        n += 4;
    if (iFlags & QX_FMT_RZ)
        n += 2;
    if (iFlags & QX_FMT_RGB)
        n += 4;
    return n;
}

QX_ExtractWindow ResolveExtractWindow(const QX_FRAME_HEADER_EXT& stHeader, int x, int y, int w, int h)
{
    if (w >= 1 && h >= 1)
        return QX_ExtractWindow{x, y, w, h};
    return QX_ExtractWindow{0, 0, stHeader.ncols, stHeader.nrows};
}

int64_t ExtractedByteCount(const QX_ExtractWindow& stWindow, int iBytesPerPixel)
{
    if (stWindow.w <= 0 || stWindow.h <= 0 || iBytesPerPixel <= 0)
        return 0;
    int64_t iPixels = static_cast<int64_t>(stWindow.w) * stWindow.h; // below 2^62
    if (iPixels > INT64_MAX / iBytesPerPixel)
        return INT64_MAX;
    return iPixels * iBytesPerPixel;
}

QX_Result ExtractFrameWindow(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                             int y, int w, int h, int iFlags, void* pPixels, int iPixelsByteLen)
{
    const int iBpp = BytesPerPixelFromFlags(iFlags);
    const QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
    const int64_t iBytes = ExtractedByteCount(W, iBpp);
    if (iPixelsByteLen < 0 || iBytes > iPixelsByteLen)
        return QX_BAD_PARAMETERS;
    if (iBytes == 0)
        return QX_Success;
    if (!pPixels)
        return QX_BAD_PARAMETERS;

    const int iCols = stHeader.ncols;
    const size_t iRowBytes = static_cast<size_t>(iCols) * 8;
    // Rows the slot really holds: a header with fewer than 8 bytes per pixel
    // may announce more four-plane rows than fit; those come out as zeros.
    const int64_t iRowsInSlot =
        std::min<int64_t>(stHeader.nrows, iRowBytes ? static_cast<int64_t>(iSlotSize / iRowBytes) : 0);
    if (!pSlot)
        return QX_BAD_PARAMETERS;

    const OutputLayout L = MakeLayout(iFlags, W.w, stHeader.pixelformat);
    const size_t iOutRowBytes = static_cast<size_t>(W.w) * static_cast<size_t>(iBpp);
    // Window columns k whose frame column x + k lies in [0, ncols).
    const int64_t k0 = std::clamp<int64_t>(-static_cast<int64_t>(W.x), 0, W.w);
    const int64_t k1 = std::clamp<int64_t>(static_cast<int64_t>(iCols) - W.x, 0, W.w);

    // The source columns the window reads, for prefetching.
    const unsigned iPlanes = PlanesRead(L.iKinds);
    const int64_t iSpanLo = L.bMirror ? iCols - W.x - k1 : W.x + k0;
    const size_t iSpanFirstByte = k1 > k0 ? static_cast<size_t>(std::max<int64_t>(iSpanLo - 1, 0)) * 2 : 0;
    const size_t iSpanBytes = k1 > k0 ? static_cast<size_t>(k1 - k0 + 2) * 2 : 0;


    uint8_t* pOut = static_cast<uint8_t*>(pPixels);
    if (IsWholeRowCopy(L, W, iCols)) {
        CopyWholeRows(pSlot, iRowBytes, iRowsInSlot, W, pOut);
        return QX_Success;
    }
    // The window's rows that lie in the slot.
    const int64_t iFirstRow = std::clamp<int64_t>(W.y, 0, iRowsInSlot);
    const int64_t iEndRow = std::clamp<int64_t>(static_cast<int64_t>(W.y) + W.h, iFirstRow, iRowsInSlot);
    RowPrefetch clPrefetch(pSlot, iRowBytes, iPlanes, iSpanFirstByte, iSpanBytes, iFirstRow,
                           k1 > k0 ? iEndRow : iFirstRow);
    for (int r = 0; r < W.h; ++r, pOut += iOutRowBytes) {
        const int64_t iSrcRow = static_cast<int64_t>(W.y) + r;
        if (iSrcRow < 0 || iSrcRow >= iRowsInSlot || k1 <= k0) {
            std::memset(pOut, 0, iOutRowBytes);
            continue;
        }
        const uint8_t* pRow = pSlot + static_cast<size_t>(iSrcRow) * iRowBytes;
        ZeroColumns(L, pOut, 0, k0);
        ZeroColumns(L, pOut, k1, W.w);
        const SourceRow S = {pRow, pRow + iRowBytes / 4, pRow + iRowBytes / 2, pRow + iRowBytes / 4 * 3};
        clPrefetch.Ahead(iSrcRow);
        ExtractInside(L, S, iCols, W.x, k0, k1, pOut);
    }
    return QX_Success;
}

const uint8_t* ExtractedRowsInSlot(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                                   int y, int w, int h, int iFlags)
{
    const QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
    const int iCols = stHeader.ncols;
    const size_t iRowBytes = static_cast<size_t>(iCols) * 8;
    const int64_t iRowsInSlot =
        std::min<int64_t>(stHeader.nrows, iRowBytes ? static_cast<int64_t>(iSlotSize / iRowBytes) : 0);
    const OutputLayout L = MakeLayout(iFlags, W.w, stHeader.pixelformat);
    // The rows CopyWholeRows would copy, with no zero rows before or after.
    if (!pSlot || W.w < 1 || W.h < 1 || !IsWholeRowCopy(L, W, iCols) || W.y < 0 ||
        static_cast<int64_t>(W.y) + W.h > iRowsInSlot)
        return nullptr;
    return pSlot + static_cast<size_t>(W.y) * iRowBytes;
}

uint16_t GetRadialZFromBZXY(int z, int x, int y)
{
    return RadialDistancePixel(z, x, y);
}

void GetRGBFromBZXY(uint32_t* pOutput, const int16_t* pPixels, int pixelformat, bool bOdd, int maxB)
{
    *pOutput = ColourPixel(reinterpret_cast<const uint8_t*>(pPixels), pixelformat, bOdd, maxB);
}

int StreamClaimOldestSlot(S_StreamDevice* pDev)
{
    // Popped and marked as the reader's under the same lock: the stream
    // thread never chooses that slot for writing until the reader hands it
    // back.
    C_MutexLock lock(pDev->pQueueMutex);
    int iSlot = StreamQueuePop(pDev, false);
    if (iSlot >= QX_FRAME_SLOTS)
        iSlot = -1;
    if (iSlot >= 0)
        pDev->iReaderSlot = iSlot;
    return iSlot;
}

void StreamEndRead(S_StreamDevice* pDev, int iSlot, bool bDelivered)
{
    if (bDelivered) {
        StatsAdd(pDev->stStats.iFramesDelivered);
        pDev->stStats.iDeliveredRealNs.store(pDev->aiSlotRealNs[iSlot]);
        pDev->stStats.iDeliveredMonoNs.store(pDev->aiSlotMonoNs[iSlot]);
    }
    pDev->iReaderSlot = -1;
}

namespace {

// Extracts the claimed slot and hands its header back; a buffer that is too
// small loses the frame all the same.
QX_Result DeliverSlot(S_StreamDevice* pDev, int iSlot, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                      int iPixelsByteLen, int x, int y, int w, int h, int iFlags)
{
    const QX_FRAME_HEADER_EXT stHeader = pDev->dheadq[iSlot];
    QX_Result iResult =
        ExtractFrameWindow(pDev->dbufq[iSlot], QX_SLOT_SIZE, stHeader, x, y, w, h, iFlags, pPixels, iPixelsByteLen);
    if (iResult != QX_Success)
        return iResult;
    *pHeader = stHeader;
    pHeader->bytesperpixel = static_cast<uint16_t>(BytesPerPixelFromFlags(iFlags));
    return QX_Success;
}

} // namespace

bool StreamTakeFrame(S_StreamDevice* pDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen, int x,
                     int y, int w, int h, int iFlags, QX_Result* piResult)
{
    const int iSlot = StreamClaimOldestSlot(pDev);
    if (iSlot < 0)
        return false;
    QX_Result iResult = DeliverSlot(pDev, iSlot, pHeader, pPixels, iPixelsByteLen, x, y, w, h, iFlags);
    StreamEndRead(pDev, iSlot, iResult == QX_Success);
    *piResult = iResult;
    return true;
}
