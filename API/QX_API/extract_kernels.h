// extract_kernels.h - the per-row conversions of frame extraction, each over
// a run of n pixels in source order: copies that reverse the order (mirrored
// windows), distance scaling, negated Y, radial distance, grey and YUV colour,
// and the interleaving of several component runs into pixels. SSE2 on every
// x86-64 CPU, a scalar loop elsewhere; every kernel gives the same bytes as
// the scalar per-pixel conversion it replaces.
//
// Sources and destinations are byte pointers without alignment; a run's
// values are 16-bit (or 32-bit colour) in host byte order. Destinations never
// overlap sources.
#ifndef QX_EXTRACT_KERNELS_H
#define QX_EXTRACT_KERNELS_H

#include <cstddef>
#include <cstdint>

// One pixel's radial distance sqrt(x^2 + y^2 + z^2), truncated, saturating
// at 65535 instead of wrapping round to a near one.
uint16_t RadialDistancePixel(int z, int x, int y);

// One pixel's 32-bit colour (alpha 255): YUV422 for pixel formats 1 and 2,
// where pB is the pixel's element of the B plane and its pair starts there
// for an even column (bOdd false) or two bytes before it for an odd one;
// grey of the signed brightness otherwise, iMaxB shown as white.
uint32_t ColourPixel(const uint8_t* pB, int iPixelFormat, bool bOdd, int iMaxB);

// Distances of 0 to 5000 spread over 0 to 65535; 5000 and above saturate.
void ScaleDistanceRun(const uint8_t* pZ, size_t n, uint8_t* pOut);

// Each signed value negated; -32768 becomes 32767.
void NegateRun(const uint8_t* pY, size_t n, uint8_t* pOut);

// Radial distance sqrt(x^2 + y^2 + z^2) truncated, saturating at 65535, from
// unsigned Z and signed X and Y; scaled as ScaleDistanceRun when bScale.
void RadialDistanceRun(const uint8_t* pZ, const uint8_t* pX, const uint8_t* pY, size_t n, bool bScale,
                       uint8_t* pOut);

// 32-bit grey colour of signed brightness values, iMaxB shown as white.
void GreyColourRun(const uint8_t* pB, size_t n, int iMaxB, uint8_t* pOut);

// 32-bit colour of YUV422 pairs for source columns iFirstColumn onwards; pB
// points at column iFirstColumn's element. An odd first column takes its pair
// from the element before it; an even last column reads the element after
// it (inside the row: the next plane follows).
void YuvColourRun(const uint8_t* pB, int64_t iFirstColumn, size_t n, uint8_t* pOut);

// iBytes bytes copied in vector loads and stores: for runs of a row that are
// in no cache, where the compiler's inline string copy (rep movs) of a
// runtime-sized memcpy streams at half the speed.
void CopyRun(const uint8_t* pIn, size_t iBytes, uint8_t* pOut);

// The n values of a run in reverse order (16-bit or 32-bit values).
void ReverseRun16(const uint8_t* pIn, size_t n, uint8_t* pOut);
void ReverseRun32(const uint8_t* pIn, size_t n, uint8_t* pOut);

// One run per component of an interleaved pixel, in the pixel's order: its
// values and their size (2 or 4 bytes).
struct ComponentRun {
    const uint8_t* pValues;
    size_t iSize;
};

// n pixels of iBytesPerPixel bytes each, component c's value of pixel i at
// byte offset (sum of the sizes before c) within the pixel.
void InterleaveRuns(const ComponentRun* pRuns, int iRuns, size_t n, int iBytesPerPixel, uint8_t* pOut);

// As InterleaveRuns with every run read in reverse order (mirrored rows),
// in one pass; only for two or four 16-bit runs filling the pixel. Returns
// false, writing nothing, for other mixes.
bool InterleaveReversedRuns(const ComponentRun* pRuns, int iRuns, size_t n, int iBytesPerPixel, uint8_t* pOut);

#endif // QX_EXTRACT_KERNELS_H
