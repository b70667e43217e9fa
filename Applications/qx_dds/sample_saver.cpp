// sample_saver.cpp - received samples written with the qx tools' writers.
#include "sample_saver.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qxdds {

namespace {

// Accepts a single float32 that lies wholly inside the point: offset 12 fits a point_step of 16,
// offset 13 does not. The 64-bit sum cannot wrap for a huge offset. o_iOffset is set only on
// success.
bool FindFloatField(const sensor_msgs::msg::dds_::PointCloud2_& stCloud, const char* szName, uint32_t& o_iOffset)
{
    for (const auto& stField : stCloud.fields())
        if (stField.name() == szName && stField.datatype() == 7 && stField.count() == 1 &&
            uint64_t(stField.offset()) + 4 <= stCloud.point_step()) {
            o_iOffset = stField.offset();
            return true;
        }
    return false;
}

// Rounds to whole millimetres and clamps before the cast, since converting an out-of-range float
// is undefined: 1.25 m gives 1250, 40 m gives 32767. NaN would pass both tests, so the caller must
// filter it first.
int16_t Millimetres(float fMetres)
{
    const float fMm = std::round(fMetres * 1000.0f);
    return static_cast<int16_t>(fMm < -32768.0f ? -32768.0f : (fMm > 32767.0f ? 32767.0f : fMm));
}

// Never returns 0, because 0 is what SetShape leaves for a point without data: 0.0003 m rounds to
// 0 and becomes 1. The top is 65535, so 70 m is stored as that.
uint16_t DistanceMillimetres(float fMetres)
{
    const float fMm = std::round(fMetres * 1000.0f);
    return static_cast<uint16_t>(fMm < 1.0f ? 1.0f : (fMm > 65535.0f ? 65535.0f : fMm));
}

// Starts from a fresh header and zeroed pixels, so nothing of an earlier frame remains. Width and
// height are narrowed to 16 bits here, which is why callers run SizeFits first.
void SetShape(qxf::Frame& stFrame, uint32_t iWidth, uint32_t iHeight, uint16_t iFormat, uint16_t iBytesPerPixel)
{
    stFrame.stHeader = QX_FRAME_HEADER();
    stFrame.stHeader.ncols = static_cast<uint16_t>(iWidth);
    stFrame.stHeader.nrows = static_cast<uint16_t>(iHeight);
    stFrame.stHeader.format = iFormat;
    stFrame.stHeader.bytesperpixel = iBytesPerPixel;
    stFrame.aPixels.assign(size_t(iWidth) * iHeight * iBytesPerPixel, 0);
}

bool SizeFits(uint32_t iWidth, uint32_t iHeight, std::string* sError)
{
    if (iWidth == 0 || iHeight == 0 || iWidth > uint32_t(qxf::kMaxCols) || iHeight > uint32_t(qxf::kMaxRows)) {
        *sError = "size " + std::to_string(iWidth) + "x" + std::to_string(iHeight) + " not storable";
        return false;
    }
    return true;
}

} // namespace

bool FrameFromImage(const sensor_msgs::msg::dds_::Image_& stImage, qxf::Frame& o_stFrame, qxf::Plane& o_ePlane,
                    std::string* sError)
{
    // 16UC1 goes to the Z plane and mono16 to B. The checks come before the outputs are touched,
    // so on false they are unchanged and sError, which must not be null, says why.
    const bool bDepth = stImage.encoding() == "16UC1";
    if (!bDepth && stImage.encoding() != "mono16") {
        *sError = "encoding " + stImage.encoding() + " is not 16UC1 or mono16";
        return false;
    }
    if (!SizeFits(stImage.width(), stImage.height(), sError))
        return false;
    const size_t iRowBytes = size_t(stImage.width()) * 2;
    if (stImage.step() < iRowBytes || stImage.data().size() < size_t(stImage.step()) * stImage.height()) {
        *sError = "image data shorter than its rows";
        return false;
    }
    o_ePlane = bDepth ? qxf::Plane::Z : qxf::Plane::B;
    SetShape(o_stFrame, stImage.width(), stImage.height(), bDepth ? QX_FMT_Z : QX_FMT_B, 2);
    for (uint32_t r = 0; r < stImage.height(); ++r) {
        uint8_t* pOut = o_stFrame.aPixels.data() + r * iRowBytes;
        // Drops row padding: at width 640 a row has 1280 bytes, and with a step of 1312 the last
        // 32 are skipped.
        std::memcpy(pOut, stImage.data().data() + size_t(r) * stImage.step(), iRowBytes);
        if (stImage.is_bigendian())
            for (size_t i = 0; i < iRowBytes; i += 2)
                std::swap(pOut[i], pOut[i + 1]);
    }
    return true;
}

bool FrameFromCloud(const sensor_msgs::msg::dds_::PointCloud2_& stCloud, qxf::Frame& o_stFrame, std::string* sError)
{
    uint32_t iX = 0, iY = 0, iZ = 0;
    if (!FindFloatField(stCloud, "x", iX) || !FindFloatField(stCloud, "y", iY) || !FindFloatField(stCloud, "z", iZ)) {
        *sError = "cloud without float32 fields x, y, z";
        return false;
    }
    // Coordinates are copied as raw floats below, without byte swapping, so this order is refused.
    if (stCloud.is_bigendian()) {
        *sError = "big-endian cloud";
        return false;
    }
    if (!SizeFits(stCloud.width(), stCloud.height(), sError))
        return false;
    // With this and the check in FindFloatField, the reads in the loop below stay inside the data.
    if (uint64_t(stCloud.point_step()) * stCloud.width() > stCloud.row_step() ||
        stCloud.data().size() < uint64_t(stCloud.row_step()) * stCloud.height()) {
        *sError = "cloud data shorter than its rows";
        return false;
    }
    const uint32_t iW = stCloud.width();
    // Planar Z, X, Y: a row holds w Z values, then w X and w Y values.
    SetShape(o_stFrame, iW, stCloud.height(), QX_FMT_Z | QX_FMT_XY, 6);
    for (uint32_t r = 0; r < stCloud.height(); ++r) {
        // Each row takes 6 bytes per point in three runs: for a width of 4, Z is at 0 to 3, X at 4
        // to 7 and Y at 8 to 11.
        int16_t* pRow = reinterpret_cast<int16_t*>(o_stFrame.aPixels.data() + size_t(r) * iW * 6);
        for (uint32_t c = 0; c < iW; ++c) {
            const uint8_t* pPoint = stCloud.data().data() + size_t(r) * stCloud.row_step() + size_t(c) * stCloud.point_step();
            float afXyz[3];
            // Copied with memcpy because a field may start at an unaligned address.
            std::memcpy(&afXyz[0], pPoint + iX, 4);
            std::memcpy(&afXyz[1], pPoint + iY, 4);
            std::memcpy(&afXyz[2], pPoint + iZ, 4);
            // A skipped point keeps the zeros from SetShape in all three runs, so the grid
            // position is preserved.
            if (!std::isfinite(afXyz[0]) || !std::isfinite(afXyz[1]) || !std::isfinite(afXyz[2]) || afXyz[2] <= 0)
                continue;
            const uint16_t iDistance = DistanceMillimetres(afXyz[2]);
            // The distance is unsigned but the row is int16_t, so its bits are copied: 40000 keeps
            // its pattern.
            std::memcpy(&pRow[c], &iDistance, 2);
            pRow[iW + c] = Millimetres(afXyz[0]);
            pRow[2 * iW + c] = Millimetres(afXyz[1]);
        }
    }
    return true;
}

SampleSaver::SampleSaver(const std::string& sDirectory, int iCount) : m_sDirectory(sDirectory), m_iCount(iCount)
{
    // Creates the last folder level; parents must exist, and an existing folder is left as it is.
    mkdir(m_sDirectory.c_str(), 0755);
}

bool SampleSaver::Claim(const std::string& sRosTopic, std::string& o_sPath, const char* szExtension)
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    // A new topic starts at 0, and its entry is what Done looks at. The slot is counted before the
    // file is written, so a sample that fails to encode uses one up as well.
    int& iSaved = m_aiSaved[sRosTopic];
    if (iSaved >= m_iCount)
        return false;
    // Relies on the leading slash of a ROS name: the first sample of "/qx/em0/points" becomes
    // "qx_em0_points_000000.ply".
    std::string sName = sRosTopic.substr(1);
    for (char& c : sName)
        if (c == '/')
            c = '_';
    char szIndex[16];
    std::snprintf(szIndex, sizeof(szIndex), "_%06d", iSaved);
    o_sPath = m_sDirectory + "/" + sName + szIndex + szExtension;
    ++iSaved;
    return true;
}

void SampleSaver::Write(const std::string& sPath, bool bEncoded, const std::string& sBytes, const std::string& sError)
{
    std::string sWriteError;
    if (!bEncoded)
        std::fprintf(stderr, "qx_dds_echo: not saved %s: %s\n", sPath.c_str(), sError.c_str());
    else if (!qxf::WriteWholeFile(sPath, sBytes, &sWriteError))
        std::fprintf(stderr, "qx_dds_echo: %s\n", sWriteError.c_str());
    else
        std::printf("saved %s\n", sPath.c_str());
}

void SampleSaver::Save(const std::string& sRosTopic, const sensor_msgs::msg::dds_::Image_& stImage)
{
    std::string sPath;
    // The encoding is tested before Claim, so other images use no slot and their topics do not
    // keep Done waiting.
    if (stImage.encoding() != "16UC1" || !Claim(sRosTopic, sPath, ".png"))
        return;
    qxf::Frame stFrame;
    qxf::Plane ePlane = qxf::Plane::Z;
    std::string sBytes, sError;
    const bool bEncoded = FrameFromImage(stImage, stFrame, ePlane, &sError) &&
                          qxf::EncodePng(stFrame, ePlane, &sBytes, &sError);
    Write(sPath, bEncoded, sBytes, sError);
}

void SampleSaver::Save(const std::string& sRosTopic, const sensor_msgs::msg::dds_::PointCloud2_& stCloud)
{
    std::string sPath;
    if (!Claim(sRosTopic, sPath, ".ply"))
        return;
    qxf::Frame stFrame;
    std::string sBytes, sError;
    const bool bEncoded =
        FrameFromCloud(stCloud, stFrame, &sError) && qxf::EncodePly(stFrame, false, false, &sBytes, &sError);
    Write(sPath, bEncoded, sBytes, sError);
}

bool SampleSaver::Done() const
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    // Topics count from their first claim on. With nothing claimed yet the answer is false,
    // otherwise the echo would end before any sample arrived.
    if (m_aiSaved.empty())
        return false;
    for (const auto& stTopic : m_aiSaved)
        if (stTopic.second < m_iCount)
            return false;
    return true;
}

} // namespace qxdds
