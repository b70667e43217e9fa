// Frame shape: bytes per pixel of a format word, header checks and the
// component positions inside a pixel.
#include "qx_formats.h"

#include <cmath>

namespace qxf {

// Derives the layout of a frame's pixels from the format word and reads single components through
// it. CheckHeader ties the header's bytesperpixel to the format bits, and FrameView relies on that
// match to compute word offsets without checks of its own. So the header and the buffer size have
// to be checked before a view is read.
int BytesPerPixelOfFormat(uint32_t iFormat)
{
    return ((iFormat & QX_FMT_B) ? 2 : 0) + ((iFormat & QX_FMT_Z) ? 2 : 0) + ((iFormat & QX_FMT_XY) ? 4 : 0) +
           ((iFormat & QX_FMT_RZ) ? 2 : 0) + ((iFormat & QX_FMT_RGB) ? 4 : 0);
}

size_t PixelBytesOf(const QX_FRAME_HEADER& stHeader)
{
    // The cast comes first so that the whole product is computed in size_t; large 16-bit sizes
    // would overflow int.
    return size_t(stHeader.ncols) * stHeader.nrows * stHeader.bytesperpixel;
}

bool CheckHeader(const QX_FRAME_HEADER& stHeader, std::string* sError)
{
    const int iCols = stHeader.ncols, iRows = stHeader.nrows, iBpp = stHeader.bytesperpixel;
    if (iCols > kMaxCols || iRows > kMaxRows) {
        *sError = "frame of " + std::to_string(iCols) + "x" + std::to_string(iRows) +
                  " pixels is larger than any camera delivers";
        return false;
    }
    if (iBpp != BytesPerPixelOfFormat(stHeader.format)) {
        *sError = "bytes per pixel " + std::to_string(iBpp) + " do not match the format word 0x" +
                  [&] {
                      // The format is a 16-bit field, so four hex digits and the terminating zero
                      // fit.
                      char sz[8];
                      snprintf(sz, sizeof sz, "%04x", unsigned(stHeader.format));
                      return std::string(sz);
                  }();
        return false;
    }
    return true;
}

// The view keeps a pointer into the frame's pixels, not a copy: the frame must outlive it and
// aPixels must not be resized meanwhile.
FrameView::FrameView(const Frame& stFrame)
    : m_pPixels(stFrame.aPixels.data()),
      m_iCols(stFrame.stHeader.ncols),
      m_iRows(stFrame.stHeader.nrows),
      m_iWordsPerPixel(stFrame.stHeader.bytesperpixel / 2),
      m_iFormat(stFrame.stHeader.format)
{
}

bool FrameView::Has(Plane ePlane) const
{
    switch (ePlane) {
    case Plane::B: return m_iFormat & QX_FMT_B;
    case Plane::Z: return m_iFormat & QX_FMT_Z;
    case Plane::X:
    case Plane::Y: return m_iFormat & QX_FMT_XY;
    }
    return false;
}

// Components keep a fixed order (B, Z, X, Y, ...) and close up when one is
// not selected.
int FrameView::WordPosition(Plane ePlane) const
{
    // With B and Z present X is word 2; without B, Z moves to 0, X to 1 and Y to 2.
    const int iB = (m_iFormat & QX_FMT_B) ? 1 : 0;
    const int iZ = (m_iFormat & QX_FMT_Z) ? 1 : 0;
    switch (ePlane) {
    case Plane::B: return 0;
    case Plane::Z: return iB;
    case Plane::X: return iB + iZ;
    case Plane::Y: return iB + iZ + 1;
    }
    return 0;
}

uint16_t FrameView::Raw(Plane ePlane, int iRow, int iCol) const
{
    const size_t iRowStart = size_t(iRow) * m_iCols * m_iWordsPerPixel;
    const int iPos = WordPosition(ePlane);
    // Planar means plane after plane within each row, not across the frame. With 4 columns and B,
    // Z, X, Y, row 1 starts at word 16; X of column 3 is word 16 + 12 + 2 = 30 interleaved and 16
    // + 8 + 3 = 27 planar.
    const size_t iWord = (m_iFormat & QX_FMT_INTERLEAVED) ? iRowStart + size_t(iCol) * m_iWordsPerPixel + iPos
                                                          : iRowStart + size_t(iPos) * m_iCols + iCol;
    const uint8_t* p = m_pPixels + 2 * iWord;
    return uint16_t(p[0] | (p[1] << 8));
}

float FrameView::ZMillimetres(int iRow, int iCol) const
{
    const float fZ = Raw(Plane::Z, iRow, iCol);
    // A scaled raw value of 13107 gives 13107 x 5000 / 65535 = 1000 mm.
    return (m_iFormat & QX_FMT_SCALE_Z) ? fZ * 5000.0f / 65535.0f : fZ;
}

bool ParsePlane(const std::string& sName, Plane* pPlane)
{
    // An unknown name leaves *pPlane unchanged.
    if (sName == "b" || sName == "B") *pPlane = Plane::B;
    else if (sName == "z" || sName == "Z") *pPlane = Plane::Z;
    else if (sName == "x" || sName == "X") *pPlane = Plane::X;
    else if (sName == "y" || sName == "Y") *pPlane = Plane::Y;
    else return false;
    return true;
}

}  // namespace qxf
