// frame_messages.h - a camera frame as ROS 2 messages: depth and intensity
// images, camera info and a point cloud.
#ifndef QX_DDS_FRAME_MESSAGES_H
#define QX_DDS_FRAME_MESSAGES_H

#include <cstdint>
#include <string>

#include "CameraInfo.h"
#include "Image.h"
#include "PointCloud2.h"

namespace qxdds {

// One frame as the library delivers it with components B, Z, X and Y in the
// planar layout: every row holds w B values, then w Z, w X and w Y values,
// 16 bits each, little-endian. Z in millimetres (0 = no measurement), X and
// Y signed millimetres.
struct PlanarFrame {
    const uint8_t* pPixels = nullptr;
    uint32_t iWidth = 0;
    uint32_t iHeight = 0;
};

// Bytes a PlanarFrame of the given size occupies.
size_t PlanarFrameBytes(uint32_t iWidth, uint32_t iHeight);

// A header stamp from nanoseconds since 1970.
void SetHeader(std_msgs::msg::dds_::Header_& stHeader, uint64_t iStampNs, const std::string& sFrameId);

// Z as "16UC1" (millimetres).
void FillDepthImage(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::Image_& stImage);
// B as "mono16".
void FillIntensityImage(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::Image_& stImage);
// Size of the images; the camera's intrinsics are not known here, so K, R
// and P stay zero, which ROS reads as "uncalibrated".
void FillCameraInfo(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::CameraInfo_& stInfo);
// x, y, z as float32 metres, 12 bytes a point, organised as the image (NaN
// where Z is 0).
void FillPointCloud(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::PointCloud2_& stCloud);

} // namespace qxdds

#endif // QX_DDS_FRAME_MESSAGES_H
