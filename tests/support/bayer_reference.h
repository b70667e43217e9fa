// bayer_reference.h - demosaicing of an RGGB mosaic one sample at a time
// through the border rules, the yardstick for the library's conversion.
#ifndef QX_BAYER_REFERENCE_H
#define QX_BAYER_REFERENCE_H

#include <cstdint>

int ReferenceBayerRGGBToARGB(const uint8_t* src_bayer, int src_stride_bayer, uint8_t* dst_argb, int dst_stride_argb,
                             int width, int height);

#endif // QX_BAYER_REFERENCE_H
