// frame_messages.cpp - a camera frame as ROS 2 messages.
#include "frame_messages.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace qxdds {

namespace {

// Converts one planar camera frame into ROS 2 image, camera info and point cloud messages. The
// enum values are the positions of the four planes within a row, and the row lookup multiplies by
// them, so their numbers must follow the frame layout. Pixel data is copied, so a filled message
// no longer depends on the camera's buffer. The fill functions leave the header alone; SetHeader
// writes it separately.
enum Plane { kPlaneB = 0, kPlaneZ = 1, kPlaneX = 2, kPlaneY = 3 };

// A row of the frame is four plane rows of iWidth * 2 bytes. At width 640, row 1 of X starts at (1
// * 4 + 2) * 640 * 2 = 7680. The caller keeps iRow below iHeight.
const uint8_t* PlaneRow(const PlanarFrame& stFrame, uint32_t iRow, Plane ePlane)
{
    return stFrame.pPixels + (size_t(iRow) * 4 + ePlane) * stFrame.iWidth * 2;
}

void FillImagePlane(const PlanarFrame& stFrame, Plane ePlane, const char* szEncoding,
                    sensor_msgs::msg::dds_::Image_& stImage)
{
    const size_t iRowBytes = size_t(stFrame.iWidth) * 2;
    stImage.height(stFrame.iHeight);
    stImage.width(stFrame.iWidth);
    stImage.encoding(szEncoding);
    stImage.is_bigendian(0);
    stImage.step(static_cast<uint32_t>(iRowBytes));
    std::vector<uint8_t>& aData = stImage.data();
    // A message reused for frames of the same size keeps its memory here.
    aData.resize(iRowBytes * stFrame.iHeight);
    for (uint32_t r = 0; r < stFrame.iHeight; ++r)
        std::memcpy(aData.data() + r * iRowBytes, PlaneRow(stFrame, r, ePlane), iRowBytes);
}

// memcpy avoids an unaligned read. The value is taken in host byte order, which fits the frame on
// a little-endian host.
int16_t Value16(const uint8_t* pRow, uint32_t iColumn)
{
    int16_t iValue;
    std::memcpy(&iValue, pRow + size_t(iColumn) * 2, 2);
    return iValue;
}

sensor_msgs::msg::dds_::PointField_ Float32Field(const char* szName, uint32_t iOffset)
{
    sensor_msgs::msg::dds_::PointField_ stField;
    stField.name(szName);
    stField.offset(iOffset);
    stField.datatype(7); // FLOAT32
    stField.count(1);
    return stField;
}

} // namespace

size_t PlanarFrameBytes(uint32_t iWidth, uint32_t iHeight)
{
    // Four components of 2 bytes each; widening to size_t first keeps the product out of 32-bit
    // arithmetic.
    return size_t(iWidth) * iHeight * 8;
}

void SetHeader(std_msgs::msg::dds_::Header_& stHeader, uint64_t iStampNs, const std::string& sFrameId)
{
    // A stamp of 1500000000250 ns splits into 1500 s and 250 ns.
    stHeader.stamp().sec(static_cast<int32_t>(iStampNs / 1000000000u));
    stHeader.stamp().nanosec(static_cast<uint32_t>(iStampNs % 1000000000u));
    stHeader.frame_id(sFrameId);
}

void FillDepthImage(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::Image_& stImage)
{
    FillImagePlane(stFrame, kPlaneZ, "16UC1", stImage);
}

void FillIntensityImage(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::Image_& stImage)
{
    FillImagePlane(stFrame, kPlaneB, "mono16", stImage);
}

void FillCameraInfo(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::CameraInfo_& stInfo)
{
    stInfo.height(stFrame.iHeight);
    stInfo.width(stFrame.iWidth);
    stInfo.distortion_model("plumb_bob");
    // "plumb_bob" has five coefficients. Every array is reset so that a reused message carries
    // nothing over.
    stInfo.d().assign(5, 0.0);
    stInfo.k().fill(0.0);
    stInfo.r().fill(0.0);
    stInfo.p().fill(0.0);
    stInfo.binning_x(0);
    stInfo.binning_y(0);
    stInfo.roi() = sensor_msgs::msg::dds_::RegionOfInterest_();
}

// Writes the points row by row without padding, so row_step is 12 * width: 7680 bytes at width
// 640, and 3686400 bytes for 480 rows.
void FillPointCloud(const PlanarFrame& stFrame, sensor_msgs::msg::dds_::PointCloud2_& stCloud)
{
    const uint32_t iPointStep = 12;
    stCloud.height(stFrame.iHeight);
    stCloud.width(stFrame.iWidth);
    stCloud.fields({Float32Field("x", 0), Float32Field("y", 4), Float32Field("z", 8)});
    stCloud.is_bigendian(false);
    stCloud.point_step(iPointStep);
    stCloud.row_step(iPointStep * stFrame.iWidth);
    std::vector<uint8_t>& aData = stCloud.data();
    aData.resize(size_t(iPointStep) * stFrame.iWidth * stFrame.iHeight);
    const float fNaN = std::numeric_limits<float>::quiet_NaN();
    bool bDense = true;
    uint8_t* pOut = aData.data();
    for (uint32_t r = 0; r < stFrame.iHeight; ++r) {
        const uint8_t* pZ = PlaneRow(stFrame, r, kPlaneZ);
        const uint8_t* pX = PlaneRow(stFrame, r, kPlaneX);
        const uint8_t* pY = PlaneRow(stFrame, r, kPlaneY);
        for (uint32_t c = 0; c < stFrame.iWidth; ++c, pOut += iPointStep) {
            // Z is unsigned, unlike X and Y: 40000 mm gives 40 m, where a signed reading would
            // give -25536.
            const uint16_t iZ = static_cast<uint16_t>(Value16(pZ, c));
            float afPoint[3] = {fNaN, fNaN, fNaN};
            if (iZ != 0) {
                afPoint[0] = Value16(pX, c) * 0.001f;
                afPoint[1] = Value16(pY, c) * 0.001f;
                afPoint[2] = iZ * 0.001f;
            } else {
                // One pixel without a measurement is enough to make the cloud not dense; its NaN
                // point still takes up its 12 bytes, so point index and pixel stay aligned.
                bDense = false;
            }
            std::memcpy(pOut, afPoint, sizeof(afPoint));
        }
    }
    stCloud.is_dense(bDense);
}

} // namespace qxdds
