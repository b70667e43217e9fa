// PCD point clouds: organized, NaN where a pixel has no measurement.
#include "cloud_points.h"

namespace qxf {

// Turns a checked frame into a PCD header followed by one point per pixel, row by row. Pixels
// without a measurement are kept as NaN points, so the point of row r and column c has index r x
// WIDTH + c and POINTS equals WIDTH x HEIGHT.
bool EncodePcd(const Frame& stFrame, bool bAscii, std::string* pOut, std::string* sError)
{
    if (!CheckCloudFrame(stFrame, sError))
        return false;
    const FrameView clView(stFrame);
    const int iPoints = clView.Cols() * clView.Rows();
    *pOut = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z intensity\n"
            "SIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    *pOut += "WIDTH " + std::to_string(clView.Cols()) + "\nHEIGHT " + std::to_string(clView.Rows()) + "\n";
    *pOut += "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(iPoints) + "\n";
    *pOut += bAscii ? "DATA ascii\n" : "DATA binary\n";
    // 48 bytes per text line is only an estimate to save reallocations; the string still grows
    // beyond it.
    pOut->reserve(pOut->size() + size_t(iPoints) * (bAscii ? 48 : sizeof(CloudPoint)));
    for (int r = 0; r < clView.Rows(); ++r) {
        for (int c = 0; c < clView.Cols(); ++c) {
            AppendPoint(pOut, PointAt(clView, r, c), bAscii);
        }
    }
    return true;
}

}  // namespace qxf
