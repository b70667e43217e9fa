// extract_kernels.cpp - per-row conversions of frame extraction (see the
// header). Each SSE2 loop takes eight pixels per step and leaves the last
// few to the scalar conversion, which is the definition of the result.
#include "extract_kernels.h"
#include "cpu_features.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QX_KERNELS_SSE2 1
#endif

// AVX2 kernels are compiled for x86-64 with GCC or Clang and run only where
// the CPU reports AVX2; SSE2 is the baseline.
#if QX_KERNELS_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QX_KERNELS_AVX2 1
#endif

namespace {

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

inline uint32_t LoadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void StoreU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

constexpr uint32_t kScaleRange = 5000;

inline uint16_t ScaleDistance(uint32_t iValue)
{
    if (iValue >= kScaleRange)
        return 0xFFFF;
    return static_cast<uint16_t>(iValue * 65535u / kScaleRange);
}

inline uint16_t NegateCoordinate(uint16_t iRaw)
{
    const int16_t v = static_cast<int16_t>(iRaw);
    if (v == INT16_MIN)
        return static_cast<uint16_t>(INT16_MAX);
    return static_cast<uint16_t>(static_cast<int16_t>(-v));
}

} // namespace

uint16_t RadialDistancePixel(int z, int x, int y)
{
    const double d =
        std::sqrt((static_cast<double>(y) * y + static_cast<double>(z) * z) + static_cast<double>(x) * x);
    if (d >= 65535.0)
        return 0xFFFF;
    return static_cast<uint16_t>(static_cast<int>(d));
}

namespace {

constexpr uint32_t kAlpha = 0xFF000000u;

inline uint32_t ClampChannel(float f)
{
    if (f <= 0.0f)
        return 0;
    if (f >= 255.0f)
        return 255;
    return static_cast<uint32_t>(f);
}

inline uint32_t GreyColour(int16_t iB, int iMaxB)
{
    float fGrey;
    if (iMaxB > 0)
        fGrey = static_cast<float>(iB) / static_cast<float>(iMaxB) * 255.0f;
    else
        fGrey = iB > 0 ? 255.0f : 0.0f; // no scale: anything bright is white
    if (fGrey <= 0.0f)
        return kAlpha;
    if (fGrey >= 255.0f)
        return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(fGrey);
    return kAlpha | (v << 16) | (v << 8) | v;
}

// pPair: the four bytes u, y1, v, y2 of the pixel's pair.
inline uint32_t YuvColour(const uint8_t* pPair, bool bOdd)
{
    const float fU = static_cast<float>(pPair[0]) - 128.0f;
    const float fL = static_cast<float>(bOdd ? pPair[3] : pPair[1]);
    const float fV = static_cast<float>(pPair[2]) - 128.0f;
    const uint32_t r = ClampChannel(fL + 1.13983f * fV);
    const uint32_t g = ClampChannel(fL + (-0.39465f * fU - 0.58060f * fV));
    const uint32_t b = ClampChannel(fL + 2.03211f * fU);
    return kAlpha | (r << 16) | (g << 8) | b;
}

} // namespace

uint32_t ColourPixel(const uint8_t* pB, int iPixelFormat, bool bOdd, int iMaxB)
{
    if (iPixelFormat == 1 || iPixelFormat == 2)
        return YuvColour(bOdd ? pB - 2 : pB, bOdd);
    return GreyColour(static_cast<int16_t>(LoadU16(pB)), iMaxB);
}

namespace {

#if QX_KERNELS_SSE2

inline __m128i Load8(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store8(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Eight unsigned distances scaled: 65535 z / 5000 = 13 z + 107 z / 1000. For
// every 16-bit z, 107 z (below 2^23) times the single-precision 0.001,
// truncated, is the integer quotient by 1000 (checked for all 65536 values by
// the tests); a multiply instead of a divide.
inline __m128i ScaleDistance8(__m128i z)
{
    const __m128i q13 = _mm_mullo_epi16(z, _mm_set1_epi16(13));
    const __m128i k107 = _mm_set1_epi16(107);
    const __m128i lo = _mm_mullo_epi16(z, k107);
    const __m128i hi = _mm_mulhi_epu16(z, k107);
    const __m128 kThousandth = _mm_set1_ps(0.001f);
    const __m128i d0 = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, hi)), kThousandth));
    const __m128i d1 = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, hi)), kThousandth));
    const __m128i q = _mm_add_epi16(q13, _mm_packs_epi32(d0, d1));
    // z >= 5000, compared unsigned through the sign bias.
    const __m128i kBias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const __m128i sat = _mm_cmpgt_epi16(_mm_xor_si128(z, kBias),
                                        _mm_set1_epi16(static_cast<int16_t>((kScaleRange - 1) ^ 0x8000)));
    return _mm_or_si128(q, sat);
}

// Unsigned 32-bit lanes at most 65535 packed into 16 bits.
inline __m128i PackUnsigned16(__m128i a, __m128i b)
{
    const __m128i kBias32 = _mm_set1_epi32(32768);
    const __m128i p = _mm_packs_epi32(_mm_sub_epi32(a, kBias32), _mm_sub_epi32(b, kBias32));
    return _mm_xor_si128(p, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
}

// Two radial distances from the low two 32-bit lanes of z, x, y.
inline __m128i Radial2(__m128i z, __m128i x, __m128i y)
{
    const __m128d dz = _mm_cvtepi32_pd(z), dx = _mm_cvtepi32_pd(x), dy = _mm_cvtepi32_pd(y);
    const __m128d s = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dy, dy), _mm_mul_pd(dz, dz)), _mm_mul_pd(dx, dx));
    const __m128d d = _mm_min_pd(_mm_sqrt_pd(s), _mm_set1_pd(65535.0));
    return _mm_cvttpd_epi32(d); // low two lanes, high two zero
}

// Four radial distances as 32-bit lanes.
inline __m128i Radial4(__m128i z, __m128i x, __m128i y)
{
    const __m128i lo = Radial2(z, x, y);
    const __m128i hi = Radial2(_mm_srli_si128(z, 8), _mm_srli_si128(x, 8), _mm_srli_si128(y, 8));
    return _mm_unpacklo_epi64(lo, hi);
}

inline __m128i Reverse16x8(__m128i v)
{
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The colour channel of four values in 32-bit float lanes, clamped to
// 0..255 and truncated.
inline __m128i Channel4(__m128 f)
{
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(f, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Four grey colours from four signed brightness values in 32-bit lanes.
// fInverse is 1 / maxB for a power-of-two maxB (the product then equals the
// quotient exactly), or 0 to divide by fMaxB.
inline __m128i Grey4(__m128i b, __m128 fMaxB, __m128 fInverse, bool bPowerOfTwo)
{
    const __m128 fB = _mm_cvtepi32_ps(b);
    const __m128 fRatio = bPowerOfTwo ? _mm_mul_ps(fB, fInverse) : _mm_div_ps(fB, fMaxB);
    const __m128i v = Channel4(_mm_mul_ps(fRatio, _mm_set1_ps(255.0f)));
    const __m128i rgb = _mm_or_si128(_mm_or_si128(v, _mm_slli_epi32(v, 8)), _mm_slli_epi32(v, 16));
    return _mm_or_si128(rgb, _mm_set1_epi32(static_cast<int>(kAlpha)));
}

// Four colours of the eight B elements e (four pairs u|y1, v|y2 starting at
// an even column): pixels 0-3 or, with bHigh, pixels 4-7.
inline __m128i Yuv4(__m128i e, bool bHigh)
{
    const __m128i kZero = _mm_setzero_si128();
    const __m128i lo = _mm_and_si128(e, _mm_set1_epi16(0xFF));
    const __m128i l16 = _mm_srli_epi16(e, 8);
    // u of each pixel's pair sits in the pair's first element, v in its second.
    const __m128i u16 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i v16 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    auto widen = [&](__m128i x) {
        return _mm_cvtepi32_ps(bHigh ? _mm_unpackhi_epi16(x, kZero) : _mm_unpacklo_epi16(x, kZero));
    };
    const __m128 k128 = _mm_set1_ps(128.0f);
    const __m128 fU = _mm_sub_ps(widen(u16), k128);
    const __m128 fV = _mm_sub_ps(widen(v16), k128);
    const __m128 fL = widen(l16);
    // The same operations in the same order as the scalar conversion.
    const __m128i r = Channel4(_mm_add_ps(fL, _mm_mul_ps(_mm_set1_ps(1.13983f), fV)));
    const __m128i g = Channel4(
        _mm_add_ps(fL, _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(-0.39465f), fU), _mm_mul_ps(_mm_set1_ps(0.58060f), fV))));
    const __m128i b = Channel4(_mm_add_ps(fL, _mm_mul_ps(_mm_set1_ps(2.03211f), fU)));
    const __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(r, 16), _mm_slli_epi32(g, 8)), b);
    return _mm_or_si128(rgb, _mm_set1_epi32(static_cast<int>(kAlpha)));
}

#endif // QX_KERNELS_SSE2

} // namespace

#if QX_KERNELS_AVX2
namespace {

// ScaleDistance8 on sixteen values. The unpacks and packs work within each
// 128-bit half, so the values come back in their order.
__attribute__((target("avx2"))) inline __m256i ScaleDistance16(__m256i z)
{
    const __m256i q13 = _mm256_mullo_epi16(z, _mm256_set1_epi16(13));
    const __m256i k107 = _mm256_set1_epi16(107);
    const __m256i lo = _mm256_mullo_epi16(z, k107);
    const __m256i hi = _mm256_mulhi_epu16(z, k107);
    const __m256 kThousandth = _mm256_set1_ps(0.001f);
    const __m256i d0 =
        _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(lo, hi)), kThousandth));
    const __m256i d1 =
        _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(lo, hi)), kThousandth));
    const __m256i q = _mm256_add_epi16(q13, _mm256_packs_epi32(d0, d1));
    const __m256i kBias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    const __m256i sat = _mm256_cmpgt_epi16(_mm256_xor_si256(z, kBias),
                                           _mm256_set1_epi16(static_cast<int16_t>((kScaleRange - 1) ^ 0x8000)));
    return _mm256_or_si256(q, sat);
}

// Values [0, n - n % 16) of ScaleDistanceRun; returns how many it did.
__attribute__((target("avx2"))) size_t ScaleDistanceRunAvx2(const uint8_t* pZ, size_t n, uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 2),
                            ScaleDistance16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pZ + i * 2))));
    return i;
}

} // namespace
#endif

void ScaleDistanceRun(const uint8_t* pZ, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_AVX2
    if (CpuHasAvx2())
        i = ScaleDistanceRunAvx2(pZ, n, pOut);
#endif
#if QX_KERNELS_SSE2
    for (; i + 8 <= n; i += 8)
        Store8(pOut + i * 2, ScaleDistance8(Load8(pZ + i * 2)));
#endif
    for (; i < n; ++i)
        StoreU16(pOut + i * 2, ScaleDistance(LoadU16(pZ + i * 2)));
}

void NegateRun(const uint8_t* pY, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_SSE2
    // Saturating 0 - v: -(-32768) stays at 32767.
    for (; i + 8 <= n; i += 8)
        Store8(pOut + i * 2, _mm_subs_epi16(_mm_setzero_si128(), Load8(pY + i * 2)));
#endif
    for (; i < n; ++i)
        StoreU16(pOut + i * 2, NegateCoordinate(LoadU16(pY + i * 2)));
}

#if QX_KERNELS_AVX2
namespace {

// Four radial distances from four 32-bit lanes each of z, x, y, in double
// precision as the scalar rule (the square root is correctly rounded in
// every width, so the results are the same).
__attribute__((target("avx2"))) inline __m128i Radial4Avx2(__m128i z, __m128i x, __m128i y)
{
    const __m256d dz = _mm256_cvtepi32_pd(z), dx = _mm256_cvtepi32_pd(x), dy = _mm256_cvtepi32_pd(y);
    const __m256d s =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dz, dz)), _mm256_mul_pd(dx, dx));
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_sqrt_pd(s), _mm256_set1_pd(65535.0)));
}

// Pixels [0, n - n % 8) of RadialDistanceRun; returns how many it did.
__attribute__((target("avx2"))) size_t RadialDistanceRunAvx2(const uint8_t* pZ, const uint8_t* pX,
                                                             const uint8_t* pY, size_t n, bool bScale,
                                                             uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i z = _mm256_cvtepu16_epi32(Load8(pZ + i * 2));
        const __m256i x = _mm256_cvtepi16_epi32(Load8(pX + i * 2));
        const __m256i y = _mm256_cvtepi16_epi32(Load8(pY + i * 2));
        const __m128i lo = Radial4Avx2(_mm256_castsi256_si128(z), _mm256_castsi256_si128(x),
                                       _mm256_castsi256_si128(y));
        const __m128i hi = Radial4Avx2(_mm256_extracti128_si256(z, 1), _mm256_extracti128_si256(x, 1),
                                       _mm256_extracti128_si256(y, 1));
        __m128i r = PackUnsigned16(lo, hi);
        if (bScale)
            r = ScaleDistance8(r);
        Store8(pOut + i * 2, r);
    }
    return i;
}

} // namespace
#endif

void RadialDistanceRun(const uint8_t* pZ, const uint8_t* pX, const uint8_t* pY, size_t n, bool bScale,
                       uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_AVX2
    if (CpuHasAvx2())
        i = RadialDistanceRunAvx2(pZ, pX, pY, n, bScale, pOut);
#endif
#if QX_KERNELS_SSE2
    const __m128i kZero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i z = Load8(pZ + i * 2), x = Load8(pX + i * 2), y = Load8(pY + i * 2);
        // Z unsigned, X and Y signed, widened to 32 bits.
        const __m128i zLo = _mm_unpacklo_epi16(z, kZero), zHi = _mm_unpackhi_epi16(z, kZero);
        const __m128i xLo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i xHi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        const __m128i yLo = _mm_srai_epi32(_mm_unpacklo_epi16(y, y), 16);
        const __m128i yHi = _mm_srai_epi32(_mm_unpackhi_epi16(y, y), 16);
        __m128i r = PackUnsigned16(Radial4(zLo, xLo, yLo), Radial4(zHi, xHi, yHi));
        if (bScale)
            r = ScaleDistance8(r);
        Store8(pOut + i * 2, r);
    }
#endif
    for (; i < n; ++i) {
        uint16_t r = RadialDistancePixel(LoadU16(pZ + i * 2), static_cast<int16_t>(LoadU16(pX + i * 2)),
                                    static_cast<int16_t>(LoadU16(pY + i * 2)));
        StoreU16(pOut + i * 2, bScale ? ScaleDistance(r) : r);
    }
}

#if QX_KERNELS_AVX2
namespace {

// Grey4 on eight values in 32-bit lanes, for a power-of-two maxB (fInverse
// is then 1 / maxB, and the product the exact quotient).
__attribute__((target("avx2"))) inline __m256i Grey8(__m256i b, __m256 fInverse)
{
    const __m256 f = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(b), fInverse), _mm256_set1_ps(255.0f));
    const __m256i v =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
    const __m256i rgb = _mm256_or_si256(_mm256_or_si256(v, _mm256_slli_epi32(v, 8)), _mm256_slli_epi32(v, 16));
    return _mm256_or_si256(rgb, _mm256_set1_epi32(static_cast<int>(kAlpha)));
}

// Values [0, n - n % 8) of GreyColourRun for a power-of-two iMaxB; returns
// how many it did.
__attribute__((target("avx2"))) size_t GreyColourRunAvx2(const uint8_t* pB, size_t n, int iMaxB, uint8_t* pOut)
{
    const __m256 fInverse = _mm256_set1_ps(1.0f / static_cast<float>(iMaxB));
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 4),
                            Grey8(_mm256_cvtepi16_epi32(Load8(pB + i * 2)), fInverse));
    return i;
}

} // namespace
#endif

void GreyColourRun(const uint8_t* pB, size_t n, int iMaxB, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_AVX2
    if (CpuHasAvx2() && iMaxB > 0 && (iMaxB & (iMaxB - 1)) == 0)
        i = GreyColourRunAvx2(pB, n, iMaxB, pOut);
#endif
#if QX_KERNELS_SSE2
    if (iMaxB > 0) {
        const __m128 fMaxB = _mm_set1_ps(static_cast<float>(iMaxB));
        const bool bPowerOfTwo = (iMaxB & (iMaxB - 1)) == 0;
        const __m128 fInverse = _mm_set1_ps(1.0f / static_cast<float>(iMaxB));
        auto run = [&](auto bPow2) {
            for (; i + 8 <= n; i += 8) {
                const __m128i b = Load8(pB + i * 2);
                Store8(pOut + i * 4, Grey4(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16), fMaxB, fInverse, bPow2));
                Store8(pOut + i * 4 + 16,
                       Grey4(_mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16), fMaxB, fInverse, bPow2));
            }
        };
        if (bPowerOfTwo)
            run(std::true_type{});
        else
            run(std::false_type{});
    }
#endif
    for (; i < n; ++i)
        StoreU32(pOut + i * 4, GreyColour(static_cast<int16_t>(LoadU16(pB + i * 2)), iMaxB));
}

#if QX_KERNELS_AVX2
namespace {

// The colour channel of eight values, clamped to 0..255 and truncated.
__attribute__((target("avx2"))) inline __m256i Channel8(__m256 f)
{
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// Eight colours of the eight B elements e (four pairs u|y1, v|y2 starting at
// an even column), the operations of Yuv4 in eight lanes (no fused
// multiply-add: the products and sums round as in the scalar conversion).
__attribute__((target("avx2"))) inline __m256i Yuv8(__m128i e)
{
    const __m128i lo = _mm_and_si128(e, _mm_set1_epi16(0xFF));
    const __m128i l16 = _mm_srli_epi16(e, 8);
    const __m128i u16 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i v16 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    const __m256 k128 = _mm256_set1_ps(128.0f);
    const __m256 fU = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(u16)), k128);
    const __m256 fV = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v16)), k128);
    const __m256 fL = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(l16));
    const __m256i r = Channel8(_mm256_add_ps(fL, _mm256_mul_ps(_mm256_set1_ps(1.13983f), fV)));
    const __m256i g = Channel8(_mm256_add_ps(
        fL, _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(-0.39465f), fU), _mm256_mul_ps(_mm256_set1_ps(0.58060f), fV))));
    const __m256i b = Channel8(_mm256_add_ps(fL, _mm256_mul_ps(_mm256_set1_ps(2.03211f), fU)));
    const __m256i rgb = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(g, 8)), b);
    return _mm256_or_si256(rgb, _mm256_set1_epi32(static_cast<int>(kAlpha)));
}

// Pixels [0, n - n % 8) of a run that starts at an even column; returns how
// many it did.
__attribute__((target("avx2"))) size_t YuvColourRunAvx2(const uint8_t* pB, size_t n, uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 4), Yuv8(Load8(pB + i * 2)));
    return i;
}

} // namespace
#endif

void YuvColourRun(const uint8_t* pB, int64_t iFirstColumn, size_t n, uint8_t* pOut)
{
    size_t i = 0;
    // An odd first column finishes its pair alone; the pairs after it start
    // on even columns.
    if (n > 0 && (iFirstColumn & 1) != 0) {
        StoreU32(pOut, YuvColour(pB - 2, true));
        i = 1;
    }
#if QX_KERNELS_AVX2
    if (CpuHasAvx2() && n > i)
        i += YuvColourRunAvx2(pB + i * 2, n - i, pOut + i * 4);
#endif
#if QX_KERNELS_SSE2
    for (; i + 8 <= n; i += 8) {
        const __m128i e = Load8(pB + i * 2);
        Store8(pOut + i * 4, Yuv4(e, false));
        Store8(pOut + i * 4 + 16, Yuv4(e, true));
    }
#endif
    for (; i < n; ++i) {
        const bool bOdd = ((iFirstColumn + static_cast<int64_t>(i)) & 1) != 0;
        const uint8_t* pElement = pB + i * 2;
        StoreU32(pOut + i * 4, YuvColour(bOdd ? pElement - 2 : pElement, bOdd));
    }
}

namespace {
// The C library's copy, called through a pointer the compiler cannot see
// through: it picks the widest loads the CPU has at run time, where an inlined
// copy of a runtime size becomes a string instruction or 16-byte loads, and
// runs from memory that is in no cache at half the speed (fewer cache lines in
// flight).
void* (*volatile gpLibraryCopy)(void*, const void*, size_t) = std::memcpy;
} // namespace

void CopyRun(const uint8_t* pIn, size_t iBytes, uint8_t* pOut)
{
    gpLibraryCopy(pOut, pIn, iBytes);
}

void ReverseRun16(const uint8_t* pIn, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_SSE2
    for (; i + 8 <= n; i += 8)
        Store8(pOut + i * 2, Reverse16x8(Load8(pIn + (n - 8 - i) * 2)));
#endif
    for (; i < n; ++i)
        StoreU16(pOut + i * 2, LoadU16(pIn + (n - 1 - i) * 2));
}

void ReverseRun32(const uint8_t* pIn, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_SSE2
    for (; i + 4 <= n; i += 4)
        Store8(pOut + i * 4, _mm_shuffle_epi32(Load8(pIn + (n - 4 - i) * 4), _MM_SHUFFLE(0, 1, 2, 3)));
#endif
    for (; i < n; ++i)
        StoreU32(pOut + i * 4, LoadU32(pIn + (n - 1 - i) * 4));
}

namespace {

// Eight values of a run from value i on, or with bReverse the eight that
// come out at positions i to i + 7 of the reversed run.
#if QX_KERNELS_SSE2
template <bool bReverse>
inline __m128i LoadRun8(const uint8_t* p, size_t i, size_t n)
{
    return bReverse ? Reverse16x8(Load8(p + (n - 8 - i) * 2)) : Load8(p + i * 2);
}
#endif

template <bool bReverse>
inline uint16_t RunValue(const uint8_t* p, size_t i, size_t n)
{
    return LoadU16(p + (bReverse ? n - 1 - i : i) * 2);
}

template <bool bReverse>
void Interleave2x16(const uint8_t* pA, const uint8_t* pB, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_SSE2
    for (; i + 8 <= n; i += 8) {
        const __m128i a = LoadRun8<bReverse>(pA, i, n), b = LoadRun8<bReverse>(pB, i, n);
        Store8(pOut + i * 4, _mm_unpacklo_epi16(a, b));
        Store8(pOut + i * 4 + 16, _mm_unpackhi_epi16(a, b));
    }
#endif
    for (; i < n; ++i) {
        StoreU16(pOut + i * 4, RunValue<bReverse>(pA, i, n));
        StoreU16(pOut + i * 4 + 2, RunValue<bReverse>(pB, i, n));
    }
}

template <bool bReverse>
void Interleave4x16(const uint8_t* pA, const uint8_t* pB, const uint8_t* pC, const uint8_t* pD, size_t n,
                    uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_SSE2
    for (; i + 8 <= n; i += 8) {
        const __m128i a = LoadRun8<bReverse>(pA, i, n), b = LoadRun8<bReverse>(pB, i, n);
        const __m128i c = LoadRun8<bReverse>(pC, i, n), d = LoadRun8<bReverse>(pD, i, n);
        const __m128i abLo = _mm_unpacklo_epi16(a, b), abHi = _mm_unpackhi_epi16(a, b);
        const __m128i cdLo = _mm_unpacklo_epi16(c, d), cdHi = _mm_unpackhi_epi16(c, d);
        Store8(pOut + i * 8, _mm_unpacklo_epi32(abLo, cdLo));
        Store8(pOut + i * 8 + 16, _mm_unpackhi_epi32(abLo, cdLo));
        Store8(pOut + i * 8 + 32, _mm_unpacklo_epi32(abHi, cdHi));
        Store8(pOut + i * 8 + 48, _mm_unpackhi_epi32(abHi, cdHi));
    }
#endif
    for (; i < n; ++i) {
        StoreU16(pOut + i * 8, RunValue<bReverse>(pA, i, n));
        StoreU16(pOut + i * 8 + 2, RunValue<bReverse>(pB, i, n));
        StoreU16(pOut + i * 8 + 4, RunValue<bReverse>(pC, i, n));
        StoreU16(pOut + i * 8 + 6, RunValue<bReverse>(pD, i, n));
    }
}

// Three 16-bit values per pixel: one 8-byte store per pixel whose last two
// bytes the next pixel overwrites; the last pixel is stored exactly.
void Interleave3x16(const uint8_t* pA, const uint8_t* pB, const uint8_t* pC, size_t n, uint8_t* pOut)
{
    if (n == 0)
        return;
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint64_t w = uint64_t(LoadU16(pA + i * 2)) | (uint64_t(LoadU16(pB + i * 2)) << 16) |
                           (uint64_t(LoadU16(pC + i * 2)) << 32);
        std::memcpy(pOut + i * 6, &w, sizeof(w));
    }
    const size_t i = n - 1;
    StoreU16(pOut + i * 6, LoadU16(pA + i * 2));
    StoreU16(pOut + i * 6 + 2, LoadU16(pB + i * 2));
    StoreU16(pOut + i * 6 + 4, LoadU16(pC + i * 2));
}

// Any mix: one strided pass per component.
void InterleaveEach(const ComponentRun* pRuns, int iRuns, size_t n, int iBytesPerPixel, uint8_t* pOut)
{
    const size_t iStep = static_cast<size_t>(iBytesPerPixel);
    size_t iOffset = 0;
    for (int c = 0; c < iRuns; ++c) {
        const uint8_t* pIn = pRuns[c].pValues;
        uint8_t* pDst = pOut + iOffset;
        if (pRuns[c].iSize == 4) {
            for (size_t i = 0; i < n; ++i)
                StoreU32(pDst + i * iStep, LoadU32(pIn + i * 4));
        } else {
            for (size_t i = 0; i < n; ++i)
                StoreU16(pDst + i * iStep, LoadU16(pIn + i * 2));
        }
        iOffset += pRuns[c].iSize;
    }
}

} // namespace

void InterleaveRuns(const ComponentRun* pRuns, int iRuns, size_t n, int iBytesPerPixel, uint8_t* pOut)
{
    bool bAll16 = true;
    for (int c = 0; c < iRuns; ++c)
        bAll16 = bAll16 && pRuns[c].iSize == 2;
    if (bAll16 && iRuns == 2 && iBytesPerPixel == 4)
        Interleave2x16<false>(pRuns[0].pValues, pRuns[1].pValues, n, pOut);
    else if (bAll16 && iRuns == 3 && iBytesPerPixel == 6)
        Interleave3x16(pRuns[0].pValues, pRuns[1].pValues, pRuns[2].pValues, n, pOut);
    else if (bAll16 && iRuns == 4 && iBytesPerPixel == 8)
        Interleave4x16<false>(pRuns[0].pValues, pRuns[1].pValues, pRuns[2].pValues, pRuns[3].pValues, n, pOut);
    else
        InterleaveEach(pRuns, iRuns, n, iBytesPerPixel, pOut);
}

bool InterleaveReversedRuns(const ComponentRun* pRuns, int iRuns, size_t n, int iBytesPerPixel, uint8_t* pOut)
{
    bool bAll16 = true;
    for (int c = 0; c < iRuns; ++c)
        bAll16 = bAll16 && pRuns[c].iSize == 2;
    if (bAll16 && iRuns == 2 && iBytesPerPixel == 4)
        Interleave2x16<true>(pRuns[0].pValues, pRuns[1].pValues, n, pOut);
    else if (bAll16 && iRuns == 4 && iBytesPerPixel == 8)
        Interleave4x16<true>(pRuns[0].pValues, pRuns[1].pValues, pRuns[2].pValues, pRuns[3].pValues, n, pOut);
    else
        return false;
    return true;
}
