// qxsrc_plane.cpp - plane choice to data-format word and memory layout.
#include "qxsrc_plane.h"

#include <cstring>

#include "qx_api.h"

QxPlaneLayout QxPlaneLayoutFor(QxSrcPlane ePlane)
{
    switch (ePlane) {
    case QXSRC_PLANE_B:
        return {QX_FMT_B, GST_VIDEO_FORMAT_GRAY16_LE, 2, 0};
    case QXSRC_PLANE_X:
        // The library delivers X and Y together; planar, each row holds the
        // X run and then the Y run, and a stride of two runs picks one.
        return {QX_FMT_XY, GST_VIDEO_FORMAT_GRAY16_LE, 4, 0};
    case QXSRC_PLANE_Y:
        return {QX_FMT_XY, GST_VIDEO_FORMAT_GRAY16_LE, 4, 1};
    case QXSRC_PLANE_BZXY:
        // Interleaved B, Z, X, Y words per pixel are exactly RGBA64_LE.
        return {QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_INTERLEAVED, GST_VIDEO_FORMAT_RGBA64_LE, 8, 0};
    case QXSRC_PLANE_ARGB:
        // The colour value is stored as the bytes blue, green, red, alpha.
        return {QX_FMT_RGB, GST_VIDEO_FORMAT_BGRA, 4, 0};
    case QXSRC_PLANE_Z:
    default:
        return {QX_FMT_Z, GST_VIDEO_FORMAT_GRAY16_LE, 2, 0};
    }
}

QxFrameGeometry QxFrameGeometryFor(const QxPlaneLayout& stLayout, int iWidth, int iHeight)
{
    QxFrameGeometry stGeometry;
    const size_t iRowBytes = static_cast<size_t>(iWidth) * static_cast<size_t>(stLayout.iLibraryBytesPerPixel);
    stGeometry.iLibraryBytes = iRowBytes * static_cast<size_t>(iHeight);
    stGeometry.iOffset = static_cast<gsize>(stLayout.iPlaneStartWords) * static_cast<gsize>(iWidth) * 2;
    stGeometry.iStride = static_cast<gint>(iRowBytes);
    return stGeometry;
}

bool QxGeometryIsDefault(const QxFrameGeometry& stGeometry, const GstVideoInfo& stInfo)
{
    return stGeometry.iOffset == GST_VIDEO_INFO_PLANE_OFFSET(&stInfo, 0) &&
           stGeometry.iStride == GST_VIDEO_INFO_PLANE_STRIDE(&stInfo, 0);
}

void QxRepackToDefault(const guint8* pSrc, const QxFrameGeometry& stGeometry, const GstVideoInfo& stInfo,
                       guint8* pDst)
{
    const gint iHeight = GST_VIDEO_INFO_HEIGHT(&stInfo);
    const gint iDstStride = GST_VIDEO_INFO_PLANE_STRIDE(&stInfo, 0);
    const size_t iRowBytes = static_cast<size_t>(GST_VIDEO_INFO_WIDTH(&stInfo)) *
                             static_cast<size_t>(GST_VIDEO_INFO_COMP_PSTRIDE(&stInfo, 0));
    guint8* pDstPlane = pDst + GST_VIDEO_INFO_PLANE_OFFSET(&stInfo, 0);
    for (gint iRow = 0; iRow < iHeight; ++iRow) {
        guint8* pDstRow = pDstPlane + static_cast<size_t>(iRow) * static_cast<size_t>(iDstStride);
        std::memcpy(pDstRow, pSrc + stGeometry.iOffset + static_cast<size_t>(iRow) * static_cast<size_t>(stGeometry.iStride),
                    iRowBytes);
        // Row padding carries no pixels; zero it rather than leave stale bytes.
        std::memset(pDstRow + iRowBytes, 0, static_cast<size_t>(iDstStride) - iRowBytes);
    }
}
