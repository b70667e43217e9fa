// cloud_points.h - the points of a frame for the point-cloud writers: x, y, z
// in metres and intensity from B, all float (point-cloud tools drop unsigned
// 16-bit properties).
#ifndef QX_FORMATS_CLOUD_POINTS_H
#define QX_FORMATS_CLOUD_POINTS_H

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "qx_formats.h"

namespace qxf {

struct CloudPoint {
    float x, y, z, intensity;
};

// A frame can become a cloud when its header is sound, its pixels are all
// there and it carries Z and X/Y.
inline bool CheckCloudFrame(const Frame& stFrame, std::string* sError)
{
    if (!CheckHeader(stFrame.stHeader, sError))
        return false;
    if (stFrame.aPixels.size() < PixelBytesOf(stFrame.stHeader)) {
        *sError = "frame holds fewer pixel bytes than its header announces";
        return false;
    }
    const FrameView clView(stFrame);
    if (!clView.Has(Plane::Z) || !clView.Has(Plane::X)) {
        *sError = "a point cloud needs the Z and X/Y components in the frame";
        return false;
    }
    return true;
}

inline CloudPoint PointAt(const FrameView& clView, int iRow, int iCol)
{
    const float fIntensity = clView.Has(Plane::B) ? float(clView.Raw(Plane::B, iRow, iCol)) : 0.0f;
    if (!HasMeasurement(clView, iRow, iCol)) {
        const float fNaN = std::numeric_limits<float>::quiet_NaN();
        return {fNaN, fNaN, fNaN, fIntensity};
    }
    return {float(int16_t(clView.Raw(Plane::X, iRow, iCol))) / 1000.0f,
            float(int16_t(clView.Raw(Plane::Y, iRow, iCol))) / 1000.0f, clView.ZMillimetres(iRow, iCol) / 1000.0f,
            fIntensity};
}

// Binary clouds are little-endian floats, as this host stores them.
inline void AppendFloats(std::string* pOut, const CloudPoint& stPoint)
{
    static_assert(sizeof(CloudPoint) == 16, "four packed floats");
    pOut->append(reinterpret_cast<const char*>(&stPoint), sizeof stPoint);
}

// Shortest text (of 6 to 9 digits) that reads back as the same float; "nan"
// for NaN.
inline void AppendText(std::string* pOut, float f)
{
    char sz[32];
    int n = 0;
    if (std::isnan(f)) {
        n = snprintf(sz, sizeof sz, "nan");
    } else {
        for (int iDigits = 6; iDigits <= 9; ++iDigits) {
            n = snprintf(sz, sizeof sz, "%.*g", iDigits, double(f));
            if (strtof(sz, nullptr) == f)
                break;
        }
    }
    pOut->append(sz, size_t(n));
}

// One point as PLY and PCD bodies hold it: four floats, or a text line of
// x, y, z and intensity.
inline void AppendPoint(std::string* pOut, const CloudPoint& stPoint, bool bAscii)
{
    if (!bAscii) {
        AppendFloats(pOut, stPoint);
        return;
    }
    AppendText(pOut, stPoint.x);
    *pOut += ' ';
    AppendText(pOut, stPoint.y);
    *pOut += ' ';
    AppendText(pOut, stPoint.z);
    *pOut += ' ';
    AppendText(pOut, stPoint.intensity);
    *pOut += '\n';
}

}  // namespace qxf

#endif  // QX_FORMATS_CLOUD_POINTS_H
