// bayer_argb.h - demosaicing of an 8-bit RGGB Bayer mosaic into 32-bit ARGB.
#ifndef QX_BAYER_ARGB_H
#define QX_BAYER_ARGB_H

#include <cstdint>

// The mosaic has red at even rows and even columns, blue at odd rows and odd
// columns and green elsewhere. Every output pixel keeps its own sample and
// takes the missing colours from the nearest samples of those colours
// (averaged; mirrored at the borders). Output pixels are the bytes blue,
// green, red, 255. Returns 0, or -1 for a null pointer or a size below 1.
int BayerRGGBToARGB(const uint8_t* src_bayer, int src_stride_bayer, uint8_t* dst_argb, int dst_stride_argb,
                    int width, int height);

#endif // QX_BAYER_ARGB_H
