// qxsrc_plane.h - what each value of the element's "plane" property asks of
// the library (the data-format word) and how the library's output is laid
// out in memory, so that buffers can be filled by the library in place and
// described to GStreamer without a copy.
#ifndef GST_QXSRC_PLANE_H
#define GST_QXSRC_PLANE_H

#include <gst/video/video.h>

#include <cstddef>

typedef enum {
    QXSRC_PLANE_Z = 0,    // distance, GRAY16_LE
    QXSRC_PLANE_B = 1,    // brightness, GRAY16_LE
    QXSRC_PLANE_X = 2,    // X coordinate, GRAY16_LE (signed values)
    QXSRC_PLANE_Y = 3,    // Y coordinate, GRAY16_LE (signed values)
    QXSRC_PLANE_BZXY = 4, // B, Z, X, Y per pixel as RGBA64_LE (R=B, G=Z, B=X, A=Y)
    QXSRC_PLANE_ARGB = 5  // 32-bit colour, BGRA
} QxSrcPlane;

// The library's output for one plane choice.
struct QxPlaneLayout {
    int iFormatFlags;           // data-format word handed to QX_SetFrameDataFmt
    GstVideoFormat eFormat;     // what the buffers carry
    int iLibraryBytesPerPixel;  // bytes per pixel the library writes
    int iPlaneStartWords;       // the delivered plane starts this many runs of
                                // w 16-bit words into each library row (planar
                                // layout: the Y run follows the X run)
};

QxPlaneLayout QxPlaneLayoutFor(QxSrcPlane ePlane);

// Where the delivered image lies in the library's output for a w x h frame.
struct QxFrameGeometry {
    size_t iLibraryBytes; // bytes the library writes for the whole frame
    gsize iOffset;        // byte offset of the delivered image's first row
    gint iStride;         // bytes from one row of the delivered image to the next
};

QxFrameGeometry QxFrameGeometryFor(const QxPlaneLayout& stLayout, int iWidth, int iHeight);

// True when GStreamer's default layout for the format (stride rounded up to
// 4 bytes, no offset) is what the library writes, so buffers need no video
// meta to be read right.
bool QxGeometryIsDefault(const QxFrameGeometry& stGeometry, const GstVideoInfo& stInfo);

// Copies the delivered image out of the library's layout into GStreamer's
// default layout (for peers that cannot read a stride); pDst holds
// stInfo's size.
void QxRepackToDefault(const guint8* pSrc, const QxFrameGeometry& stGeometry, const GstVideoInfo& stInfo,
                       guint8* pDst);

#endif // GST_QXSRC_PLANE_H
