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

// Eight unsigned distances scaled, q = floor(65535 m / 5000) of m = min(z,
// 5000) (5000 gives 65535, the saturation), in 16-bit lanes only: the
// estimate 13 m + floor(7013 m / 2^16) is q or q + 1 (7013 / 2^16 exceeds
// 0.107 by less than 0.05 / 5000), and the remainder 65535 m - 5000 q of the
// estimate lies in [-5000, 5000), so its low 16 bits, -(m + 5000 q) modulo
// 2^16, read signed, tell which (checked for all 65536 values by the tests).
inline __m128i ScaleDistance8(__m128i z)
{
    // min(z, 5000) without SSE4.1's unsigned minimum.
    const __m128i m = _mm_sub_epi16(z, _mm_subs_epu16(z, _mm_set1_epi16(static_cast<int16_t>(kScaleRange))));
    const __m128i q = _mm_add_epi16(_mm_mullo_epi16(m, _mm_set1_epi16(13)), _mm_mulhi_epu16(m, _mm_set1_epi16(7013)));
    const __m128i iNegRemainder = _mm_add_epi16(m, _mm_mullo_epi16(q, _mm_set1_epi16(static_cast<int16_t>(kScaleRange))));
    return _mm_add_epi16(q, _mm_cmpgt_epi16(iNegRemainder, _mm_setzero_si128()));
}

// Unsigned 32-bit lanes at most 65535 packed into 16 bits.
inline __m128i PackUnsigned16(__m128i a, __m128i b)
{
    const __m128i kBias32 = _mm_set1_epi32(32768);
    const __m128i p = _mm_packs_epi32(_mm_sub_epi32(a, kBias32), _mm_sub_epi32(b, kBias32));
    return _mm_xor_si128(p, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
}

// The radial distance is floor(sqrt(s)) of the exact integer s = x^2 + y^2 +
// z^2, saturating at 65535: the double-precision rule computes s exactly
// (below 2^53), its square root is correctly rounded, and no double square
// root of an integer below 2^33 rounds up to the next integer (the gap to it,
// 1 / (2 sqrt(s)), is far above the rounding), so truncating it gives
// floor(sqrt(s)); and it reaches 65535.0 exactly when s >= 65535^2.
//
// The kernels compute the same integer without double precision:
//  - z^2 (below 2^32) and x^2 + y^2 (at most 2^31) in unsigned 32-bit lanes;
//    s saturates when z^2 > 65535^2 - 1 - (x^2 + y^2), which cannot wrap;
//  - otherwise s < 65535^2 fits in 32 bits, and its single-precision value
//    is within 2^-23 of it (relative), so sqrtf(s) lies within 0.01 of
//    sqrt(s) < 65535 and r = trunc(sqrtf(s) + 0.5) is floor(sqrt(s)) or one
//    more, never above 65535;
//  - r^2 (exact in 32 bits for r <= 65535) above s takes the one back.
// The tests compare the kernels with the double rule at every perfect square
// up to 65535^2, its neighbours on both sides, and the saturation boundary.
constexpr uint32_t kRadialSaturation = 65535u * 65535u;

// Unsigned 32-bit lanes compared through the sign bias.
const int32_t kSignBias = INT32_MIN;

// The single-precision value of unsigned 32-bit lanes: the signed conversion,
// plus 2^32 where the top bit was set.
inline __m128 UnsignedToFloat4(__m128i s)
{
    const __m128 fTwo32 = _mm_set1_ps(4294967296.0f);
    const __m128 fWrap = _mm_and_ps(_mm_castsi128_ps(_mm_srai_epi32(s, 31)), fTwo32);
    return _mm_add_ps(_mm_cvtepi32_ps(s), fWrap);
}

// s's floor(sqrt) candidate r (floor or one above) in 32-bit lanes.
inline __m128i RadialCandidate4(__m128i s)
{
    return _mm_cvttps_epi32(_mm_add_ps(_mm_sqrt_ps(UnsignedToFloat4(s)), _mm_set1_ps(0.5f)));
}

// Eight radial distances from eight unsigned z and signed x, y (16-bit lanes).
inline __m128i Radial8(__m128i z, __m128i x, __m128i y)
{
    const __m128i kBias = _mm_set1_epi32(kSignBias);
    const __m128i z2lo = _mm_mullo_epi16(z, z), z2hi = _mm_mulhi_epu16(z, z);
    const __m128i z2a = _mm_unpacklo_epi16(z2lo, z2hi), z2b = _mm_unpackhi_epi16(z2lo, z2hi);
    const __m128i xya = _mm_unpacklo_epi16(x, y), xyb = _mm_unpackhi_epi16(x, y);
    // x^2 + y^2 read unsigned: 2^31 for x = y = -32768 is right as it stands.
    const __m128i r2a = _mm_madd_epi16(xya, xya), r2b = _mm_madd_epi16(xyb, xyb);
    // z^2 > 65535^2 - 1 - (x^2 + y^2), both sides biased for a signed compare.
    const __m128i kLimit = _mm_set1_epi32(static_cast<int32_t>((kRadialSaturation - 1u) ^ 0x80000000u));
    const __m128i bigA = _mm_cmpgt_epi32(_mm_xor_si128(z2a, kBias), _mm_sub_epi32(kLimit, r2a));
    const __m128i bigB = _mm_cmpgt_epi32(_mm_xor_si128(z2b, kBias), _mm_sub_epi32(kLimit, r2b));
    const __m128i sa = _mm_add_epi32(z2a, r2a), sb = _mm_add_epi32(z2b, r2b);
    __m128i r = PackUnsigned16(RadialCandidate4(sa), RadialCandidate4(sb));
    const __m128i rrlo = _mm_mullo_epi16(r, r), rrhi = _mm_mulhi_epu16(r, r);
    const __m128i overA =
        _mm_cmpgt_epi32(_mm_xor_si128(_mm_unpacklo_epi16(rrlo, rrhi), kBias), _mm_xor_si128(sa, kBias));
    const __m128i overB =
        _mm_cmpgt_epi32(_mm_xor_si128(_mm_unpackhi_epi16(rrlo, rrhi), kBias), _mm_xor_si128(sb, kBias));
    r = _mm_add_epi16(r, _mm_packs_epi32(overA, overB));
    return _mm_or_si128(r, _mm_packs_epi32(bigA, bigB));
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

// YUV colour per channel: the scalar conversion truncates the float sum of
// the luma L and a chroma term p (the product, or for green the difference of
// products, of the pair's U = u - 128 and V = v - 128 as it rounds them),
// clamped to 0..255. For every u, v and L that equals L + floor(p) clamped
// (no sum of L and p lies close enough below an integer to round up to it),
// and floor(p) is a fixed-point expression of U and V:
//   blue  floor(16647 U / 2^13)
//   red   floor(9338 V / 2^13)
//   green floor((-103455 U - 152201 V + 4) / 2^18)
// (the tests check all 2^24 combinations of u, v and L). So each pair's three
// terms take a few integer multiplies, once for both of its pixels, and the
// clamp is an unsigned pack.
constexpr int16_t kYuvBlue = 16647, kYuvRed = 9338;
// The green multipliers split as (-2 * 2^16 + 27617) and (-2 * 2^16 - 21129),
// each part a 16-bit multiplier of the pair's U and V.
constexpr int16_t kYuvGreenHigh = -2, kYuvGreenLowU = 27617, kYuvGreenLowV = -21129;
constexpr int kYuvGreenRounding = 4;

// Pairs (a, b) of 16-bit multipliers for the two elements of each pair.
constexpr int32_t MultiplierPair(int16_t a, int16_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

// Each 32-bit lane's low 16 bits in both of its halves.
inline __m128i LowInBothHalves4(__m128i d)
{
    return _mm_or_si128(_mm_and_si128(d, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(d, 16));
}

// Each 32-bit lane's high 16 bits in both of its halves.
inline __m128i HighInBothHalves4(__m128i d)
{
    return _mm_or_si128(_mm_and_si128(d, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))), _mm_srli_epi32(d, 16));
}

// 32-bit colours of pixels whose channels b, g, r sit one per 16-bit lane:
// clamped to 0..255 by the unsigned pack, alpha 255. p0 gets the first four
// pixels of each 128-bit half, p1 the last four.
inline void PackColours4(__m128i b, __m128i g, __m128i r, __m128i& p0, __m128i& p1)
{
    const __m128i br = _mm_packus_epi16(b, r), ga = _mm_packus_epi16(g, _mm_set1_epi16(255));
    const __m128i bg = _mm_unpacklo_epi8(br, ga), ra = _mm_unpackhi_epi8(br, ga);
    p0 = _mm_unpacklo_epi16(bg, ra);
    p1 = _mm_unpackhi_epi16(bg, ra);
}

// Eight colours of eight B elements (four pairs u|y1, v|y2 starting at an
// even column) into pOut.
inline void Yuv8(__m128i e, uint8_t* pOut)
{
    // U, V, U, V, ... : pair j's U and V in the halves of 32-bit lane j.
    const __m128i uv = _mm_sub_epi16(_mm_and_si128(e, _mm_set1_epi16(0xFF)), _mm_set1_epi16(128));
    const __m128i luma = _mm_srli_epi16(e, 8);
    // Blue's term in the low half of each pair's lane, red's in the high half.
    const __m128i br = _mm_mulhi_epi16(_mm_slli_epi16(uv, 3), _mm_set1_epi32(MultiplierPair(kYuvBlue, kYuvRed)));
    const __m128i gHigh = _mm_madd_epi16(uv, _mm_set1_epi32(MultiplierPair(kYuvGreenHigh, kYuvGreenHigh)));
    const __m128i gLow = _mm_madd_epi16(uv, _mm_set1_epi32(MultiplierPair(kYuvGreenLowU, kYuvGreenLowV)));
    const __m128i g = _mm_srai_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(gHigh, 16), gLow), _mm_set1_epi32(kYuvGreenRounding)), 18);
    __m128i p0, p1;
    PackColours4(_mm_add_epi16(luma, LowInBothHalves4(br)), _mm_add_epi16(luma, LowInBothHalves4(g)),
                 _mm_add_epi16(luma, HighInBothHalves4(br)), p0, p1);
    Store8(pOut, p0);
    Store8(pOut + 16, p1);
}

#endif // QX_KERNELS_SSE2

} // namespace

#if QX_KERNELS_AVX2
namespace {

// ScaleDistance8 on sixteen values.
__attribute__((target("avx2"))) inline __m256i ScaleDistance16(__m256i z)
{
    const __m256i m = _mm256_min_epu16(z, _mm256_set1_epi16(static_cast<int16_t>(kScaleRange)));
    const __m256i q =
        _mm256_add_epi16(_mm256_mullo_epi16(m, _mm256_set1_epi16(13)), _mm256_mulhi_epu16(m, _mm256_set1_epi16(7013)));
    const __m256i iNegRemainder =
        _mm256_add_epi16(m, _mm256_mullo_epi16(q, _mm256_set1_epi16(static_cast<int16_t>(kScaleRange))));
    return _mm256_add_epi16(q, _mm256_cmpgt_epi16(iNegRemainder, _mm256_setzero_si256()));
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

__attribute__((target("avx2"))) inline __m256i Load16(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// UnsignedToFloat4 and RadialCandidate4 on eight lanes.
__attribute__((target("avx2"))) inline __m256 UnsignedToFloat8(__m256i s)
{
    const __m256 fWrap = _mm256_and_ps(_mm256_castsi256_ps(_mm256_srai_epi32(s, 31)), _mm256_set1_ps(4294967296.0f));
    return _mm256_add_ps(_mm256_cvtepi32_ps(s), fWrap);
}

__attribute__((target("avx2"))) inline __m256i RadialCandidate8(__m256i s)
{
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_sqrt_ps(UnsignedToFloat8(s)), _mm256_set1_ps(0.5f)));
}

// Radial8 on sixteen pixels, with AVX2's unsigned minimum and maximum: the
// sum of squares saturates at 2^32 - 1 (above 65535^2, so such lanes keep
// the candidate 65535), and r^2 <= s is max(r^2, s) == s. The unpacks and
// packs work within each 128-bit half, so the values come back in their
// order.
__attribute__((target("avx2"))) inline __m256i Radial16(__m256i z, __m256i x, __m256i y)
{
    const __m256i kOnes = _mm256_set1_epi32(-1);
    const __m256i z2lo = _mm256_mullo_epi16(z, z), z2hi = _mm256_mulhi_epu16(z, z);
    const __m256i z2a = _mm256_unpacklo_epi16(z2lo, z2hi), z2b = _mm256_unpackhi_epi16(z2lo, z2hi);
    const __m256i xya = _mm256_unpacklo_epi16(x, y), xyb = _mm256_unpackhi_epi16(x, y);
    const __m256i r2a = _mm256_madd_epi16(xya, xya), r2b = _mm256_madd_epi16(xyb, xyb);
    // z^2 + min(x^2 + y^2, 2^32 - 1 - z^2).
    const __m256i sa = _mm256_add_epi32(z2a, _mm256_min_epu32(r2a, _mm256_xor_si256(z2a, kOnes)));
    const __m256i sb = _mm256_add_epi32(z2b, _mm256_min_epu32(r2b, _mm256_xor_si256(z2b, kOnes)));
    // Candidates above 65535 (saturated sums only) pack to 65535.
    const __m256i r = _mm256_packus_epi32(RadialCandidate8(sa), RadialCandidate8(sb));
    const __m256i rrlo = _mm256_mullo_epi16(r, r), rrhi = _mm256_mulhi_epu16(r, r);
    const __m256i rra = _mm256_unpacklo_epi16(rrlo, rrhi), rrb = _mm256_unpackhi_epi16(rrlo, rrhi);
    const __m256i fitA = _mm256_cmpeq_epi32(_mm256_max_epu32(rra, sa), sa);
    const __m256i fitB = _mm256_cmpeq_epi32(_mm256_max_epu32(rrb, sb), sb);
    // r - 1, plus one back where r^2 fits.
    return _mm256_sub_epi16(_mm256_add_epi16(r, _mm256_set1_epi16(-1)), _mm256_packs_epi32(fitA, fitB));
}

// Pixels [0, n - n % 16) of RadialDistanceRun; returns how many it did.
__attribute__((target("avx2"))) size_t RadialDistanceRunAvx2(const uint8_t* pZ, const uint8_t* pX,
                                                             const uint8_t* pY, size_t n, bool bScale,
                                                             uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i r = Radial16(Load16(pZ + i * 2), Load16(pX + i * 2), Load16(pY + i * 2));
        if (bScale)
            r = ScaleDistance16(r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 2), r);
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
    for (; i + 8 <= n; i += 8) {
        __m128i r = Radial8(Load8(pZ + i * 2), Load8(pX + i * 2), Load8(pY + i * 2));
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

// Yuv8 on sixteen B elements (eight pairs), into pOut. Everything works
// within 128-bit halves (pixels 0-7 and 8-15) until the two stores.
__attribute__((target("avx2"))) inline void Yuv16(__m256i e, uint8_t* pOut)
{
    const __m256i uv = _mm256_sub_epi16(_mm256_and_si256(e, _mm256_set1_epi16(0xFF)), _mm256_set1_epi16(128));
    const __m256i luma = _mm256_srli_epi16(e, 8);
    const __m256i br =
        _mm256_mulhi_epi16(_mm256_slli_epi16(uv, 3), _mm256_set1_epi32(MultiplierPair(kYuvBlue, kYuvRed)));
    const __m256i gHigh = _mm256_madd_epi16(uv, _mm256_set1_epi32(MultiplierPair(kYuvGreenHigh, kYuvGreenHigh)));
    const __m256i gLow = _mm256_madd_epi16(uv, _mm256_set1_epi32(MultiplierPair(kYuvGreenLowU, kYuvGreenLowV)));
    const __m256i g = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(gHigh, 16), gLow), _mm256_set1_epi32(kYuvGreenRounding)),
        18);
    // Each pixel's luma plus its pair's term, moved into both 16-bit halves.
    const __m256i b = _mm256_add_epi16(luma, _mm256_blend_epi16(br, _mm256_slli_epi32(br, 16), 0xAA));
    const __m256i r = _mm256_add_epi16(luma, _mm256_blend_epi16(br, _mm256_srli_epi32(br, 16), 0x55));
    const __m256i gg = _mm256_add_epi16(luma, _mm256_blend_epi16(g, _mm256_slli_epi32(g, 16), 0xAA));
    const __m256i bR = _mm256_packus_epi16(b, r), gA = _mm256_packus_epi16(gg, _mm256_set1_epi16(255));
    const __m256i bg = _mm256_unpacklo_epi8(bR, gA), ra = _mm256_unpackhi_epi8(bR, gA);
    const __m256i p0 = _mm256_unpacklo_epi16(bg, ra), p1 = _mm256_unpackhi_epi16(bg, ra);
    // p0 holds pixels 0-3 and 8-11, p1 pixels 4-7 and 12-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut), _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + 32), _mm256_permute2x128_si256(p0, p1, 0x31));
}

// Pixels [0, n - n % 16) of a run that starts at an even column; returns how
// many it did.
__attribute__((target("avx2"))) size_t YuvColourRunAvx2(const uint8_t* pB, size_t n, uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        Yuv16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + i * 2)), pOut + i * 4);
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
    for (; i + 8 <= n; i += 8)
        Yuv8(Load8(pB + i * 2), pOut + i * 4);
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

#if QX_KERNELS_AVX2
// Pixels [0, n - n % 16) of two runs in source order interleaved; returns how
// many it did. The unpacks work within 128-bit halves: pixels 0-3 and 8-11
// in one register, 4-7 and 12-15 in the other, put in order by the stores.
__attribute__((target("avx2"))) size_t Interleave2x16Avx2(const uint8_t* pA, const uint8_t* pB, size_t n,
                                                           uint8_t* pOut)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pA + i * 2));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + i * 2));
        const __m256i lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 4), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i * 4 + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}
#endif

template <bool bReverse>
void Interleave2x16(const uint8_t* pA, const uint8_t* pB, size_t n, uint8_t* pOut)
{
    size_t i = 0;
#if QX_KERNELS_AVX2
    if (!bReverse && CpuHasAvx2())
        i = Interleave2x16Avx2(pA, pB, n, pOut);
#endif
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
