// stream_extract.h - extraction of a window of interest from one stored frame
// slot into a caller's buffer, as a pure function of the slot's bytes, its
// header, the window and the data-format word. QX_LL_GetFrame runs it on the
// slot it popped from the frame queue; tests and benchmarks run it on plain
// buffers.
#ifndef QX_STREAM_EXTRACT_H
#define QX_STREAM_EXTRACT_H

#include <cstddef>
#include <cstdint>

#include "qx_api.h"

// B shown as full white by the grey colour conversion of QX_LL_GetFrame.
#define QX_GREY_MAX_B 1024

// Distances of 0 to 5000 are spread over 0 to 65535 with QX_FMT_SCALE_Z.
#define QX_SCALE_Z_RANGE 5000

// Bytes per delivered pixel selected by a data-format word (0 to 14).
int BytesPerPixelFromFlags(int iFlags);

// The window actually delivered: the caller's when w and h are both at least
// 1, the whole frame otherwise.
struct QX_ExtractWindow {
    int x;
    int y;
    int w;
    int h;
};
QX_ExtractWindow ResolveExtractWindow(const QX_FRAME_HEADER_EXT& stHeader, int x, int y, int w, int h);

// Bytes the window takes in the caller's buffer (64-bit: a camera header may
// announce up to 65535 x 65535 pixels).
int64_t ExtractedByteCount(const QX_ExtractWindow& stWindow, int iBytesPerPixel);

// Writes the selected components of the window into pPixels. The slot holds
// the frame's rows back to back, each of ncols x 8 bytes (planes B, Z, X, Y);
// rows that would reach past iSlotSize are delivered as zeros, as is every
// part of the window outside the frame. Returns QX_BAD_PARAMETERS, writing
// nothing, when iPixelsByteLen is too small for the window; QX_Success
// otherwise.
QX_Result ExtractFrameWindow(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                             int y, int w, int h, int iFlags, void* pPixels, int iPixelsByteLen);

// Where ExtractFrameWindow's output for this window would be the slot's own
// bytes, one block unchanged (the four planes in their rows, whole rows, all
// of them in the slot): the start of that block; null otherwise.
const uint8_t* ExtractedRowsInSlot(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                                   int y, int w, int h, int iFlags);

// One pixel's radial distance from its Z, X and Y, and its 32-bit colour
// (YUV422 for pixel formats 1 and 2, bOdd for an odd column; grey of B up to
// maxB otherwise).
uint16_t GetRadialZFromBZXY(int z, int x, int y);
void GetRGBFromBZXY(uint32_t* pOutput, const int16_t* pPixels, int pixelformat, bool bOdd, int maxB);

#endif // QX_STREAM_EXTRACT_H
