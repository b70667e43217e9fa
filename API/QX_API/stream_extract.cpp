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
#include "qx_camera.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "timer.h"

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
            uint16_t rz = GetRadialZFromBZXY(LoadU16(S.pZ + o), static_cast<int16_t>(LoadU16(S.pX + o)),
                                             static_cast<int16_t>(LoadU16(S.pY + o)));
            StoreU16(pOut + L.aOffset[kRZ] + k16, L.bScale ? ScaleDistance(rz) : rz);
        }
        if (iKinds & Bit(kRGB)) {
            uint32_t c = ColourFromSource(S.pB + o, L.iPixelFormat, (s & 1) != 0, QX_GREY_MAX_B);
            StoreU32(pOut + L.aOffset[kRGB] + static_cast<size_t>(k) * L.iStep32, c);
        }
    }
}

// Four planes of n 16-bit values into n interleaved B, Z, X, Y pixels, eight
// pixels per step.
void InterleaveBZXY(const SourceRow& S, size_t iFirst, size_t n, uint8_t* pOut)
{
    const uint8_t* pB = S.pB + iFirst * 2;
    const uint8_t* pZ = S.pZ + iFirst * 2;
    const uint8_t* pX = S.pX + iFirst * 2;
    const uint8_t* pY = S.pY + iFirst * 2;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + i * 2));
        __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pZ + i * 2));
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pX + i * 2));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pY + i * 2));
        __m128i bzLo = _mm_unpacklo_epi16(b, z);
        __m128i bzHi = _mm_unpackhi_epi16(b, z);
        __m128i xyLo = _mm_unpacklo_epi16(x, y);
        __m128i xyHi = _mm_unpackhi_epi16(x, y);
        __m128i* pDst = reinterpret_cast<__m128i*>(pOut + i * 8);
        _mm_storeu_si128(pDst + 0, _mm_unpacklo_epi32(bzLo, xyLo));
        _mm_storeu_si128(pDst + 1, _mm_unpackhi_epi32(bzLo, xyLo));
        _mm_storeu_si128(pDst + 2, _mm_unpacklo_epi32(bzHi, xyHi));
        _mm_storeu_si128(pDst + 3, _mm_unpackhi_epi32(bzHi, xyHi));
    }
    for (; i < n; ++i) {
        std::memcpy(pOut + i * 8 + 0, pB + i * 2, 2);
        std::memcpy(pOut + i * 8 + 2, pZ + i * 2, 2);
        std::memcpy(pOut + i * 8 + 4, pX + i * 2, 2);
        std::memcpy(pOut + i * 8 + 6, pY + i * 2, 2);
    }
}

// Columns [k0, k1) of the window lie inside the frame.
void ExtractInside(const OutputLayout& L, const SourceRow& S, int iCols, int64_t x, int64_t k0, int64_t k1,
                   uint8_t* pOut)
{
    const int64_t iFirst = L.bMirror ? iCols - 1 - (x + k0) : x + k0;
    const int64_t iDir = L.bMirror ? -1 : 1;
    const size_t n = static_cast<size_t>(k1 - k0);
    const unsigned kBZXY = Bit(kB) | Bit(kZ) | Bit(kX) | Bit(kY);
    const bool bPlain = !L.bMirror && !L.bScale && !L.bNegateY;

    if (L.bInterleaved) {
        if (bPlain && L.iKinds == kBZXY) {
            InterleaveBZXY(S, static_cast<size_t>(iFirst), n, pOut + static_cast<size_t>(k0) * 8);
            return;
        }
        WritePixels(L, L.iKinds, S, k0, k1, iFirst, iDir, pOut);
        return;
    }

    // Planar: planes that pass unchanged are row pieces copied whole.
    unsigned iRest = L.iKinds;
    if (!L.bMirror) {
        const uint8_t* apPlane[] = {S.pB, S.pZ, S.pX, S.pY};
        const bool abUnchanged[] = {true, !L.bScale, true, !L.bNegateY};
        for (int k = kB; k <= kY; ++k) {
            ComponentKind e = static_cast<ComponentKind>(k);
            if (!(iRest & Bit(e)) || !abUnchanged[k])
                continue;
            std::memcpy(pOut + L.aOffset[e] + static_cast<size_t>(k0) * 2, apPlane[k] + iFirst * 2, n * 2);
            iRest &= ~Bit(e);
        }
    }
    if (iRest)
        WritePixels(L, iRest, S, k0, k1, iFirst, iDir, pOut);
}

// A row is read as four planes at once; asking for a later row in address
// order keeps the memory system streaming.
constexpr int64_t kPrefetchRows = 2;

void PrefetchRow(const uint8_t* pRow, size_t iRowBytes)
{
    for (size_t i = 0; i < iRowBytes; i += 64)
        _mm_prefetch(reinterpret_cast<const char*>(pRow + i), _MM_HINT_T0);
}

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

    uint8_t* pOut = static_cast<uint8_t*>(pPixels);
    if (IsWholeRowCopy(L, W, iCols)) {
        CopyWholeRows(pSlot, iRowBytes, iRowsInSlot, W, pOut);
        return QX_Success;
    }
    for (int r = 0; r < W.h; ++r, pOut += iOutRowBytes) {
        const int64_t iSrcRow = static_cast<int64_t>(W.y) + r;
        if (iSrcRow < 0 || iSrcRow >= iRowsInSlot || k1 <= k0) {
            std::memset(pOut, 0, iOutRowBytes);
            continue;
        }
        const uint8_t* pRow = pSlot + static_cast<size_t>(iSrcRow) * iRowBytes;
        if (iSrcRow + kPrefetchRows < iRowsInSlot)
            PrefetchRow(pRow + kPrefetchRows * iRowBytes, iRowBytes);
        const SourceRow S = {pRow, pRow + iRowBytes / 4, pRow + iRowBytes / 2, pRow + iRowBytes / 4 * 3};
        ZeroColumns(L, pOut, 0, k0);
        ZeroColumns(L, pOut, k1, W.w);
        ExtractInside(L, S, iCols, W.x, k0, k1, pOut);
    }
    return QX_Success;
}

uint16_t GetRadialZFromBZXY(int z, int x, int y)
{
    double d = std::sqrt((static_cast<double>(y) * y + static_cast<double>(z) * z) + static_cast<double>(x) * x);
    // A distance beyond 16 bits saturates instead of wrapping round to a near one.
    if (d >= 65535.0)
        return 0xFFFF;
    return static_cast<uint16_t>(static_cast<int>(d));
}

void GetRGBFromBZXY(uint32_t* pOutput, const int16_t* pPixels, int pixelformat, bool bOdd, int maxB)
{
    *pOutput = ColourFromSource(reinterpret_cast<const uint8_t*>(pPixels), pixelformat, bOdd, maxB);
}

namespace {

// Longest wait for a frame, all wake-ups together.
constexpr int kGetFrameWaitMs = 1200;

// Pops the oldest queued slot and, under the same lock, marks it as the
// reader's: the stream thread never chooses that slot for writing until the
// reader hands it back.
int PopAndClaimSlot(QX_Device_LL* pDev)
{
    C_MutexLock lock(pDev->pQueueMutex);
    int iSlot = StreamQueuePop(pDev, false);
    if (iSlot >= QX_FRAME_SLOTS)
        iSlot = -1;
    if (iSlot >= 0)
        pDev->iReaderSlot = iSlot;
    return iSlot;
}

// Extracts the claimed slot and hands its header back; a buffer that is too
// small loses the frame all the same.
QX_Result DeliverSlot(QX_Device_LL* pDev, int iSlot, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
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

QX_Result QX_LL_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen,
                         int x, int y, int w, int h, int iFlags)
{
    return QX_LL_GetFrameWait(hDev, pHeader, pPixels, iPixelsByteLen, x, y, w, h, iFlags, kGetFrameWaitMs, false);
}

QX_Result QX_LL_GetFrameWait(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                             int iPixelsByteLen, int x, int y, int w, int h, int iFlags, int iWaitMs,
                             bool bReportLost)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    if (!pHeader)
        return QX_BAD_PARAMETERS;
    C_Timer clWaited;
    for (;;) {
        // Looked up again after every wake-up: the device may be closing.
        QX_Device_LL* pDev = AcquireOpenDevice(hDev);
        if (!pDev)
            return QX_BAD_HANDLE;
        if (!pDev->bStreamRunning || !pDev->pQueueMutex || !pDev->pFrameReady) {
            ReleaseDevice(pDev);
            return QX_STREAM_NOT_RUNNING;
        }
        const int iSlot = PopAndClaimSlot(pDev);
        if (iSlot >= 0) {
            QX_Result iResult = DeliverSlot(pDev, iSlot, pHeader, pPixels, iPixelsByteLen, x, y, w, h, iFlags);
            if (iResult == QX_Success) {
                StatsAdd(pDev->stStats.iFramesDelivered);
                pDev->stStats.iDeliveredRealNs.store(pDev->aiSlotRealNs[iSlot]);
                pDev->stStats.iDeliveredMonoNs.store(pDev->aiSlotMonoNs[iSlot]);
            }
            pDev->iReaderSlot = -1;
            ReleaseDevice(pDev);
            return iResult;
        }
        // Frames queued before the connection was lost are delivered first.
        if (bReportLost && StreamConnectionLost(pDev)) {
            ReleaseDevice(pDev);
            return QX_CONNECTION_LOST_RESULT;
        }
        // The device stays acquired while waiting, so its event outlives the wait.
        int iLeftMs = -1;
        if (iWaitMs >= 0)
            iLeftMs = std::max(0, iWaitMs - static_cast<int>(clWaited.PeekInterval()));
        const bool bSignalled = iLeftMs != 0 && pDev->pFrameReady->Wait(iLeftMs);
        ReleaseDevice(pDev);
        if (!bSignalled) {
            // A caller that chose its own wait (and may poll) expects time-outs.
            if (!bReportLost)
                QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL GetFrame: Timeout\n", hDev);
            return QX_TIMEOUT;
        }
    }
}
