// sample_saver.h - received samples written to files with the qx tools'
// writers: depth images as 16-bit PNG, point clouds as PLY, the first N of
// each topic, named after the topic.
#ifndef QX_DDS_SAMPLE_SAVER_H
#define QX_DDS_SAMPLE_SAVER_H

#include <map>
#include <mutex>
#include <string>

#include "Image.h"
#include "PointCloud2.h"
#include "qx_formats.h"

namespace qxdds {

// A 16UC1 or mono16 image as a frame holding one plane (Z for 16UC1, B for
// mono16). false with a message for an image whose sizes do not hold.
bool FrameFromImage(const sensor_msgs::msg::dds_::Image_& stImage, qxf::Frame& o_stFrame, qxf::Plane& o_ePlane,
                    std::string* sError);
// A cloud with float32 fields x, y, z (metres) as a frame of Z, X and Y in
// millimetres; NaN or non-positive z gives Z 0 (no measurement).
bool FrameFromCloud(const sensor_msgs::msg::dds_::PointCloud2_& stCloud, qxf::Frame& o_stFrame,
                    std::string* sError);

class SampleSaver {
public:
    // Depth images (16UC1) as PNG, clouds as PLY. Files go to sDirectory (created if missing); at most iCount per topic.
    SampleSaver(const std::string& sDirectory, int iCount);

    void Save(const std::string& sRosTopic, const sensor_msgs::msg::dds_::Image_& stImage);
    void Save(const std::string& sRosTopic, const sensor_msgs::msg::dds_::PointCloud2_& stCloud);
    // Every topic that had something to save has saved its count.
    bool Done() const;

private:
    bool Claim(const std::string& sRosTopic, std::string& o_sPath, const char* szExtension);
    void Write(const std::string& sPath, bool bEncoded, const std::string& sBytes, const std::string& sError);

    std::string m_sDirectory;
    int m_iCount;
    mutable std::mutex m_clMutex;
    std::map<std::string, int> m_aiSaved;
};

} // namespace qxdds

#endif // QX_DDS_SAMPLE_SAVER_H
