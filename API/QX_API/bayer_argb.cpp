// bayer_argb.cpp - demosaicing of an 8-bit RGGB Bayer mosaic into 32-bit ARGB.
#include "bayer_argb.h"
#include "cpu_features.h"

#include <cstddef>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// The neighbour one step away along one axis. Past a border the sample on the
// other side is taken, which has the same colour; a one-sample axis has no
// other side and stays on its only sample.
inline int Neighbour(int i, int iStep, int iSize)
{
    int n = i + iStep;
    if (n < 0 || n >= iSize)
        n = i - iStep;
    if (n < 0 || n >= iSize)
        n = i;
    return n;
}

class Mosaic {
public:
    Mosaic(const uint8_t* pData, int iStride, int iWidth, int iHeight)
        : m_pData(pData), m_iStride(iStride), m_iWidth(iWidth), m_iHeight(iHeight)
    {
    }
    int At(int x, int y) const { return m_pData[static_cast<ptrdiff_t>(y) * m_iStride + x]; }
    int Horizontal(int x, int y) const
    {
        return (At(Neighbour(x, -1, m_iWidth), y) + At(Neighbour(x, 1, m_iWidth), y) + 1) / 2;
    }
    int Vertical(int x, int y) const
    {
        return (At(x, Neighbour(y, -1, m_iHeight)) + At(x, Neighbour(y, 1, m_iHeight)) + 1) / 2;
    }
    int Cross(int x, int y) const
    {
        return (At(Neighbour(x, -1, m_iWidth), y) + At(Neighbour(x, 1, m_iWidth), y) +
                At(x, Neighbour(y, -1, m_iHeight)) + At(x, Neighbour(y, 1, m_iHeight)) + 2) /
               4;
    }
    int Diagonal(int x, int y) const
    {
        int l = Neighbour(x, -1, m_iWidth), r = Neighbour(x, 1, m_iWidth);
        int u = Neighbour(y, -1, m_iHeight), d = Neighbour(y, 1, m_iHeight);
        return (At(l, u) + At(r, u) + At(l, d) + At(r, d) + 2) / 4;
    }

private:
    const uint8_t* m_pData;
    int m_iStride;
    int m_iWidth;
    int m_iHeight;
};

inline void StorePixel(uint8_t* p, int r, int g, int b)
{
    p[0] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(r);
    p[3] = 255;
}

// One output pixel of the mosaic's colour site (x, y), any position.
inline void DemosaicPixel(const Mosaic& M, int x, int y, uint8_t* pOut)
{
    const bool bRedRow = (y & 1) == 0;
    const bool bEvenCol = (x & 1) == 0;
    const int s = M.At(x, y);
    if (bRedRow && bEvenCol) // red
        StorePixel(pOut, s, M.Cross(x, y), M.Diagonal(x, y));
    else if (!bRedRow && !bEvenCol) // blue
        StorePixel(pOut, M.Diagonal(x, y), M.Cross(x, y), s);
    else if (bRedRow) // green between reds, blues above and below
        StorePixel(pOut, M.Horizontal(x, y), s, M.Vertical(x, y));
    else // green between blues, reds above and below
        StorePixel(pOut, M.Vertical(x, y), s, M.Horizontal(x, y));
}

#if defined(__SSE2__)
inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// (a + b + c + d + 2) / 4 of sixteen samples each, without widening: the
// rounded average of the rounded pair averages x = avg(a, b), y = avg(c, d)
// is one too high exactly where a pair sum was odd and x + y is odd (with
// a + b = 2x - e1, c + d = 2y - e2, the sum over 4 loses (e1 + e2) / 4,
// which crosses a step only then). Equal for every one of the 2^32 inputs.
inline __m128i Average4(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i x = _mm_avg_epu8(a, b), y = _mm_avg_epu8(c, d);
    const __m128i oddPair = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    const __m128i tooHigh = _mm_and_si128(_mm_and_si128(oddPair, _mm_xor_si128(x, y)), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(x, y), tooHigh);
}

// Byte lanes of a where the mask is set, of b elsewhere.
inline __m128i Select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Sixteen output pixels of an inner row from an even column x: the same
// averages as the per-pixel rules (_mm_avg_epu8 is (a + b + 1) / 2 exactly),
// chosen per column parity.
inline void Demosaic16(const uint8_t* pUp, const uint8_t* pRow, const uint8_t* pDown, bool bRedRow, uint8_t* pOut)
{
    const __m128i rl = Load16(pRow - 1), rc = Load16(pRow), rr = Load16(pRow + 1);
    const __m128i uc = Load16(pUp), dc = Load16(pDown);
    const __m128i horizontal = _mm_avg_epu8(rl, rr);
    const __m128i vertical = _mm_avg_epu8(uc, dc);
    const __m128i cross = Average4(rl, rr, uc, dc);
    const __m128i diagonal = Average4(Load16(pUp - 1), Load16(pUp + 1), Load16(pDown - 1), Load16(pDown + 1));
    const __m128i kEven = _mm_set1_epi16(0x00FF); // byte lanes of even columns
    __m128i r, g, b;
    if (bRedRow) { // red sites at even columns, green between them
        r = Select(kEven, rc, horizontal);
        g = Select(kEven, cross, rc);
        b = Select(kEven, diagonal, vertical);
    } else { // green at even columns, blue sites between them
        r = Select(kEven, vertical, diagonal);
        g = Select(kEven, rc, cross);
        b = Select(kEven, horizontal, rc);
    }
    const __m128i kOpaque = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, kOpaque), raHi = _mm_unpackhi_epi8(r, kOpaque);
    __m128i* p = reinterpret_cast<__m128i*>(pOut);
    _mm_storeu_si128(p, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(p + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(p + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(p + 3, _mm_unpackhi_epi16(bgHi, raHi));
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_BAYER_AVX2 1

__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Average4 on thirty-two samples.
__attribute__((target("avx2"))) inline __m256i Average4x32(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i x = _mm256_avg_epu8(a, b), y = _mm256_avg_epu8(c, d);
    const __m256i oddPair = _mm256_or_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    const __m256i tooHigh =
        _mm256_and_si256(_mm256_and_si256(oddPair, _mm256_xor_si256(x, y)), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(x, y), tooHigh);
}

__attribute__((target("avx2"))) inline __m256i Select32(__m256i mask, __m256i a, __m256i b)
{
    return _mm256_or_si256(_mm256_and_si256(mask, a), _mm256_andnot_si256(mask, b));
}

// Demosaic16 for thirty-two pixels from an even column.
__attribute__((target("avx2"))) void Demosaic32(const uint8_t* pUp, const uint8_t* pRow, const uint8_t* pDown,
                                                bool bRedRow, uint8_t* pOut)
{
    const __m256i rl = Load32(pRow - 1), rc = Load32(pRow), rr = Load32(pRow + 1);
    const __m256i uc = Load32(pUp), dc = Load32(pDown);
    const __m256i horizontal = _mm256_avg_epu8(rl, rr);
    const __m256i vertical = _mm256_avg_epu8(uc, dc);
    const __m256i cross = Average4x32(rl, rr, uc, dc);
    const __m256i diagonal = Average4x32(Load32(pUp - 1), Load32(pUp + 1), Load32(pDown - 1), Load32(pDown + 1));
    const __m256i kEven = _mm256_set1_epi16(0x00FF);
    __m256i r, g, b;
    if (bRedRow) {
        r = Select32(kEven, rc, horizontal);
        g = Select32(kEven, cross, rc);
        b = Select32(kEven, diagonal, vertical);
    } else {
        r = Select32(kEven, vertical, diagonal);
        g = Select32(kEven, rc, cross);
        b = Select32(kEven, horizontal, rc);
    }
    const __m256i kOpaque = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
    const __m256i raLo = _mm256_unpacklo_epi8(r, kOpaque), raHi = _mm256_unpackhi_epi8(r, kOpaque);
    // Per half: pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
    const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo), p1 = _mm256_unpackhi_epi16(bgLo, raLo);
    const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi), p3 = _mm256_unpackhi_epi16(bgHi, raHi);
    __m256i* p = reinterpret_cast<__m256i*>(pOut);
    _mm256_storeu_si256(p, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}
#endif

// Columns [1, width - 1) of a row whose rows above and below are pUp and
// pDown (the border rows pass the row on their other side twice, as the
// border rules do): every neighbour exists, so the samples are read
// directly, thirty-two or sixteen columns at a time where the CPU has them.
void DemosaicInnerColumns(const uint8_t* pUp, const uint8_t* pRow, const uint8_t* pDown, int iWidth, bool bRedRow,
                          uint8_t* pOut)
{
    auto cross = [&](int x) { return (pRow[x - 1] + pRow[x + 1] + pUp[x] + pDown[x] + 2) / 4; };
    auto diagonal = [&](int x) { return (pUp[x - 1] + pUp[x + 1] + pDown[x - 1] + pDown[x + 1] + 2) / 4; };
    auto horizontal = [&](int x) { return (pRow[x - 1] + pRow[x + 1] + 1) / 2; };
    auto vertical = [&](int x) { return (pUp[x] + pDown[x] + 1) / 2; };
    auto pixel = [&](int x) {
        uint8_t* p = pOut + static_cast<ptrdiff_t>(x) * 4;
        const int s = pRow[x];
        const bool bEvenCol = (x & 1) == 0;
        if (bRedRow && bEvenCol)
            StorePixel(p, s, cross(x), diagonal(x));
        else if (!bRedRow && !bEvenCol)
            StorePixel(p, diagonal(x), cross(x), s);
        else if (bRedRow)
            StorePixel(p, horizontal(x), s, vertical(x));
        else
            StorePixel(p, vertical(x), s, horizontal(x));
    };
    int x = 1;
#if defined(__SSE2__)
    // Column 1 alone, then even-based blocks whose right neighbours (up to
    // x + 16) stay inside the row.
    if (iWidth - 1 > 1)
        pixel(x++);
    auto block16 = [&](int i) {
        Demosaic16(pUp + i, pRow + i, pDown + i, bRedRow, pOut + static_cast<ptrdiff_t>(i) * 4);
    };
#if QX_BAYER_AVX2
    if (CpuHasAvx2()) {
        for (; x + 32 <= iWidth - 1; x += 32)
            Demosaic32(pUp + x, pRow + x, pDown + x, bRedRow, pOut + static_cast<ptrdiff_t>(x) * 4);
    }
#endif
    for (; x + 16 <= iWidth - 1; x += 16)
        block16(x);
    // The rest, but perhaps one column, as a last block that overlaps the
    // one before (it writes the same values again).
    const int iLast = (iWidth - 1 - 16) & ~1;
    if (x < iWidth - 1 && iLast >= 2) {
        block16(iLast);
        x = iLast + 16;
    }
#endif
    for (; x < iWidth - 1; ++x)
        pixel(x);
}

} // namespace

int BayerRGGBToARGB(const uint8_t* src_bayer, int src_stride_bayer, uint8_t* dst_argb, int dst_stride_argb,
                    int width, int height)
{
    if (!src_bayer || !dst_argb || width < 1 || height < 1)
        return -1;
    const Mosaic M(src_bayer, src_stride_bayer, width, height);
    auto row = [&](int y) { return src_bayer + static_cast<ptrdiff_t>(y) * src_stride_bayer; };
    for (int y = 0; y < height; ++y) {
        uint8_t* pOut = dst_argb + static_cast<ptrdiff_t>(y) * dst_stride_argb;
        if (width <= 2) {
            for (int x = 0; x < width; ++x)
                DemosaicPixel(M, x, y, pOut + static_cast<ptrdiff_t>(x) * 4);
            continue;
        }
        // The border columns with the border rules, the rest directly.
        DemosaicPixel(M, 0, y, pOut);
        DemosaicInnerColumns(row(Neighbour(y, -1, height)), row(y), row(Neighbour(y, 1, height)), width,
                             (y & 1) == 0, pOut);
        DemosaicPixel(M, width - 1, y, pOut + static_cast<ptrdiff_t>(width - 1) * 4);
    }
    return 0;
}
