// bayer_reference.cpp - the demosaicing the library used before its direct
// inner rows: every sample through the border rules. Tests compare with it.
#include "bayer_reference.h"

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

} // namespace

int ReferenceBayerRGGBToARGB(const uint8_t* src_bayer, int src_stride_bayer, uint8_t* dst_argb, int dst_stride_argb,
                    int width, int height)
{
    if (!src_bayer || !dst_argb || width < 1 || height < 1)
        return -1;
    const Mosaic M(src_bayer, src_stride_bayer, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* pOut = dst_argb + static_cast<ptrdiff_t>(y) * dst_stride_argb;
        const bool bRedRow = (y & 1) == 0;
        for (int x = 0; x < width; ++x, pOut += 4) {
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
    }
    return 0;
}
