// bayer_argb.cpp - demosaicing of an 8-bit RGGB Bayer mosaic into 32-bit ARGB.
#include "bayer_argb.h"

#include <cstddef>

namespace {

// The neighbour one step away along one axis. Past a border the sample on the
// other side is taken, which has the same colour; a one-sample axis has no
// other side and stays on its only sample.
inline int Neighbour(int i, int iStep, int iSize)
{
    int n = i + iStep;
    if (n < 0 || n >= iSize)
        n = i - iStep;
    if (n < 0 || n >= iSize)
        n = i;
    return n;
}

class Mosaic {
public:
    Mosaic(const uint8_t* pData, int iStride, int iWidth, int iHeight)
        : m_pData(pData), m_iStride(iStride), m_iWidth(iWidth), m_iHeight(iHeight)
    {
    }
    int At(int x, int y) const { return m_pData[static_cast<ptrdiff_t>(y) * m_iStride + x]; }
    int Horizontal(int x, int y) const
    {
        return (At(Neighbour(x, -1, m_iWidth), y) + At(Neighbour(x, 1, m_iWidth), y) + 1) / 2;
    }
    int Vertical(int x, int y) const
    {
        return (At(x, Neighbour(y, -1, m_iHeight)) + At(x, Neighbour(y, 1, m_iHeight)) + 1) / 2;
    }
    int Cross(int x, int y) const
    {
        return (At(Neighbour(x, -1, m_iWidth), y) + At(Neighbour(x, 1, m_iWidth), y) +
                At(x, Neighbour(y, -1, m_iHeight)) + At(x, Neighbour(y, 1, m_iHeight)) + 2) /
               4;
    }
    int Diagonal(int x, int y) const
    {
        int l = Neighbour(x, -1, m_iWidth), r = Neighbour(x, 1, m_iWidth);
        int u = Neighbour(y, -1, m_iHeight), d = Neighbour(y, 1, m_iHeight);
        return (At(l, u) + At(r, u) + At(l, d) + At(r, d) + 2) / 4;
    }

private:
    const uint8_t* m_pData;
    int m_iStride;
    int m_iWidth;
    int m_iHeight;
};

inline void StorePixel(uint8_t* p, int r, int g, int b)
{
    p[0] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(r);
    p[3] = 255;
}

// One output pixel of the mosaic's colour site (x, y), any position.
inline void DemosaicPixel(const Mosaic& M, int x, int y, uint8_t* pOut)
{
    const bool bRedRow = (y & 1) == 0;
    const bool bEvenCol = (x & 1) == 0;
    const int s = M.At(x, y);
    if (bRedRow && bEvenCol) // red
        StorePixel(pOut, s, M.Cross(x, y), M.Diagonal(x, y));
    else if (!bRedRow && !bEvenCol) // blue
        StorePixel(pOut, M.Diagonal(x, y), M.Cross(x, y), s);
    else if (bRedRow) // green between reds, blues above and below
        StorePixel(pOut, M.Horizontal(x, y), s, M.Vertical(x, y));
    else // green between blues, reds above and below
        StorePixel(pOut, M.Vertical(x, y), s, M.Horizontal(x, y));
}

// Columns [1, width - 1) of an inner row: every neighbour exists, so the
// samples are read directly; pairs of columns share their colour sites.
void DemosaicInnerRow(const uint8_t* pRow, ptrdiff_t iStride, int iWidth, bool bRedRow, uint8_t* pOut)
{
    const uint8_t* pUp = pRow - iStride;
    const uint8_t* pDown = pRow + iStride;
    auto cross = [&](int x) { return (pRow[x - 1] + pRow[x + 1] + pUp[x] + pDown[x] + 2) / 4; };
    auto diagonal = [&](int x) { return (pUp[x - 1] + pUp[x + 1] + pDown[x - 1] + pDown[x + 1] + 2) / 4; };
    auto horizontal = [&](int x) { return (pRow[x - 1] + pRow[x + 1] + 1) / 2; };
    auto vertical = [&](int x) { return (pUp[x] + pDown[x] + 1) / 2; };
    for (int x = 1; x < iWidth - 1; ++x) {
        uint8_t* p = pOut + static_cast<ptrdiff_t>(x) * 4;
        const int s = pRow[x];
        const bool bEvenCol = (x & 1) == 0;
        if (bRedRow && bEvenCol)
            StorePixel(p, s, cross(x), diagonal(x));
        else if (!bRedRow && !bEvenCol)
            StorePixel(p, diagonal(x), cross(x), s);
        else if (bRedRow)
            StorePixel(p, horizontal(x), s, vertical(x));
        else
            StorePixel(p, vertical(x), s, horizontal(x));
    }
}

} // namespace

int BayerRGGBToARGB(const uint8_t* src_bayer, int src_stride_bayer, uint8_t* dst_argb, int dst_stride_argb,
                    int width, int height)
{
    if (!src_bayer || !dst_argb || width < 1 || height < 1)
        return -1;
    const Mosaic M(src_bayer, src_stride_bayer, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* pOut = dst_argb + static_cast<ptrdiff_t>(y) * dst_stride_argb;
        const bool bInner = y > 0 && y < height - 1 && width > 2;
        if (!bInner) {
            for (int x = 0; x < width; ++x)
                DemosaicPixel(M, x, y, pOut + static_cast<ptrdiff_t>(x) * 4);
            continue;
        }
        // The border columns with the border rules, the rest directly.
        DemosaicPixel(M, 0, y, pOut);
        DemosaicInnerRow(src_bayer + static_cast<ptrdiff_t>(y) * src_stride_bayer, src_stride_bayer, width,
                         (y & 1) == 0, pOut);
        DemosaicPixel(M, width - 1, y, pOut + static_cast<ptrdiff_t>(width - 1) * 4);
    }
    return 0;
}
