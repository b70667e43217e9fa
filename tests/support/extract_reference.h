// extract_reference.h - the per-pixel extraction the library used before its
// row kernels: one pixel at a time, every conversion in scalar code. Tests
// compare the library's output with it byte for byte.
#ifndef QX_EXTRACT_REFERENCE_H
#define QX_EXTRACT_REFERENCE_H

#include <cstddef>
#include <cstdint>

#include "qx_api.h"

QX_Result ReferenceExtractFrameWindow(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader,
                                      int x, int y, int w, int h, int iFlags, void* pPixels, int iPixelsByteLen);

#endif // QX_EXTRACT_REFERENCE_H
