// PLY point clouds, binary little-endian or ASCII.
#include "cloud_points.h"

namespace qxf {

namespace {

// Turns a checked frame into a PLY header and its points, in row order. The header comes first and
// must state the number of points, so an unorganized cloud takes two passes over the pixels: one
// to count the measured ones, one to write them. Both passes use the same HasMeasurement test.
int CountMeasured(const FrameView& clView)
{
    int iCount = 0;
    for (int r = 0; r < clView.Rows(); ++r)
        for (int c = 0; c < clView.Cols(); ++c)
            iCount += HasMeasurement(clView, r, c) ? 1 : 0;
    return iCount;
}

std::string PlyHeader(bool bAscii, int iPoints, const FrameView& clView, bool bOrganized)
{
    std::string s = "ply\nformat ";
    s += bAscii ? "ascii 1.0\n" : "binary_little_endian 1.0\n";
    s += "comment written by qx\n";
    // The grid of an organized cloud, in the obj_info lines point-cloud
    // libraries read back as its width and height.
    if (bOrganized) {
        s += "obj_info num_cols " + std::to_string(clView.Cols()) + "\n";
        s += "obj_info num_rows " + std::to_string(clView.Rows()) + "\n";
    }
    s += "element vertex " + std::to_string(iPoints) + "\n";
    s += "property float x\nproperty float y\nproperty float z\nproperty float intensity\nend_header\n";
    return s;
}

}  // namespace

bool EncodePly(const Frame& stFrame, bool bAscii, bool bOrganized, std::string* pOut, std::string* sError)
{
    if (!CheckCloudFrame(stFrame, sError))
        return false;
    const FrameView clView(stFrame);
    // A 4 x 2 frame with 3 unmeasured pixels announces 8 points when organized and 5 otherwise.
    const int iPoints = bOrganized ? clView.Cols() * clView.Rows() : CountMeasured(clView);
    pOut->clear();
    *pOut = PlyHeader(bAscii, iPoints, clView, bOrganized);
    pOut->reserve(pOut->size() + size_t(iPoints) * (bAscii ? 48 : sizeof(CloudPoint)));
    for (int r = 0; r < clView.Rows(); ++r) {
        for (int c = 0; c < clView.Cols(); ++c) {
            // This skip must match CountMeasured exactly, or the vertex count in the header would
            // not fit the body. Organized clouds keep the pixel, and PointAt gives it NaN
            // coordinates.
            if (!bOrganized && !HasMeasurement(clView, r, c))
                continue;
            AppendPoint(pOut, PointAt(clView, r, c), bAscii);
        }
    }
    return true;
}

}  // namespace qxf
