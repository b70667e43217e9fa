// Messages of the DDS publisher: the bytes on the wire are those a ROS 2
// node expects (CDR written out by hand here, not by the generated code),
// frames become images and point clouds correctly, topic names follow ROS 2
// rules, and the UDP drop counter is read from the right column.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "ImagePubSubTypes.h"
#include "PointCloud2PubSubTypes.h"
#include "frame_messages.h"
#include "ros_names.h"
#include "sample_saver.h"
#include "udp_counters.h"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;
typedef std::vector<uint8_t> Bytes;

// Encapsulation CDR_LE, then the body; offsets below are from the body's
// start, which is where CDR alignment counts from.
const Bytes kImageCdr = {
    0x00, 0x01, 0x00, 0x00,                         // encapsulation: CDR little-endian
    0x01, 0x00, 0x00, 0x00,                         //  0 header.stamp.sec 1
    0x02, 0x00, 0x00, 0x00,                         //  4 header.stamp.nanosec 2
    0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00,         //  8 header.frame_id "ab" (length with NUL)
    0x00,                                           // 15 pad to 4
    0x01, 0x00, 0x00, 0x00,                         // 16 height 1
    0x02, 0x00, 0x00, 0x00,                         // 20 width 2
    0x06, 0x00, 0x00, 0x00, '1', '6', 'U', 'C', '1', 0x00, // 24 encoding "16UC1"
    0x00,                                           // 34 is_bigendian 0
    0x00,                                           // 35 pad to 4
    0x04, 0x00, 0x00, 0x00,                         // 36 step 4
    0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, // 40 data: 4 bytes
};

// Body offsets decide the padding: the name "z" takes a length and two bytes, 28 to 33, so the
// next 4-byte value moves to 36. The empty frame_id still counts its NUL and so has length 1. The
// final bool at 76 needs no alignment, and the body ends there.
const Bytes kCloudCdr = {
    0x00, 0x01, 0x00, 0x00,                         // encapsulation
    0x03, 0x00, 0x00, 0x00,                         //  0 stamp.sec 3
    0x04, 0x00, 0x00, 0x00,                         //  4 stamp.nanosec 4
    0x01, 0x00, 0x00, 0x00, 0x00,                   //  8 frame_id ""
    0x00, 0x00, 0x00,                               // 13 pad
    0x01, 0x00, 0x00, 0x00,                         // 16 height 1
    0x01, 0x00, 0x00, 0x00,                         // 20 width 1
    0x01, 0x00, 0x00, 0x00,                         // 24 fields: 1 element
    0x02, 0x00, 0x00, 0x00, 'z', 0x00,              // 28 fields[0].name "z"
    0x00, 0x00,                                     // 34 pad
    0x08, 0x00, 0x00, 0x00,                         // 36 fields[0].offset 8
    0x07,                                           // 40 fields[0].datatype FLOAT32
    0x00, 0x00, 0x00,                               // 41 pad
    0x01, 0x00, 0x00, 0x00,                         // 44 fields[0].count 1
    0x00,                                           // 48 is_bigendian false
    0x00, 0x00, 0x00,                               // 49 pad
    0x0c, 0x00, 0x00, 0x00,                         // 52 point_step 12
    0x0c, 0x00, 0x00, 0x00,                         // 56 row_step 12
    0x0c, 0x00, 0x00, 0x00,                         // 60 data: 12 bytes
    0x00, 0x00, 0x80, 0x3f,                         //    1.0f
    0x00, 0x00, 0x00, 0xc0,                         //   -2.0f
    0x00, 0x00, 0x00, 0x3f,                         //    0.5f
    0x01,                                           // 76 is_dense true
};

// Must hold the same values as kImageCdr, field by field: a value changed here needs its bytes
// changed there. The step of 4 is two pixels of two bytes.
sensor_msgs::msg::dds_::Image_ SmallImage()
{
    sensor_msgs::msg::dds_::Image_ stImage;
    stImage.header().stamp().sec(1);
    stImage.header().stamp().nanosec(2);
    stImage.header().frame_id("ab");
    stImage.height(1);
    stImage.width(2);
    stImage.encoding("16UC1");
    stImage.is_bigendian(0);
    stImage.step(4);
    stImage.data({1, 2, 3, 4});
    return stImage;
}

sensor_msgs::msg::dds_::PointCloud2_ SmallCloud()
{
    // frame_id is left unset, so it stays the empty string that kCloudCdr spells as length 1 and a
    // NUL.
    sensor_msgs::msg::dds_::PointCloud2_ stCloud;
    stCloud.header().stamp().sec(3);
    stCloud.header().stamp().nanosec(4);
    stCloud.height(1);
    stCloud.width(1);
    sensor_msgs::msg::dds_::PointField_ stField;
    stField.name("z");
    stField.offset(8);
    stField.datatype(7);
    stField.count(1);
    stCloud.fields({stField});
    stCloud.is_bigendian(false);
    stCloud.point_step(12);
    stCloud.row_step(12);
    const float afPoint[3] = {1.0f, -2.0f, 0.5f};
    // The vector needs its size before the raw copy: 12 bytes, one point of three floats. The copy
    // keeps the host's byte order, which on a little-endian machine is what is_bigendian(false)
    // announces.
    stCloud.data().resize(12);
    std::memcpy(stCloud.data().data(), afPoint, 12);
    stCloud.is_dense(true);
    return stCloud;
}

// Takes the message by value, so that a temporary such as SmallImage() has an address to pass to
// the type support. The caller names PubSubType; Message is deduced.
template <typename PubSubType, typename Message>
Bytes Serialize(Message stMessage)
{
    PubSubType clType;
    // getSerializedSizeProvider returns a function; the second pair of parentheses calls it, and
    // its result becomes the capacity of the payload.
    SerializedPayload_t stPayload(clType.getSerializedSizeProvider(&stMessage)());
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns one.
    EXPECT_TRUE(clType.serialize(&stMessage, &stPayload));
    // Copies length bytes, the part serialize filled, not the whole capacity. The copy is needed
    // because the payload frees its buffer on return.
    return Bytes(stPayload.data, stPayload.data + stPayload.length);
}

template <typename PubSubType, typename Message>
bool Deserialize(const Bytes& aBytes, Message& o_stMessage)
{
    PubSubType clType;
    SerializedPayload_t stPayload(static_cast<uint32_t>(aBytes.size()));
    std::memcpy(stPayload.data, aBytes.data(), aBytes.size());
    // The constructor only reserves capacity and leaves length at 0, so the number of valid bytes
    // is set by hand before deserialize reads them.
    stPayload.length = static_cast<uint32_t>(aBytes.size());
    return clType.deserialize(&stPayload, &o_stMessage);
}

// Both directions are checked against the handwritten bytes instead of against each other. A
// mistake made alike in writing and reading would survive a round trip, but not this.
TEST(DdsWireFormat, ImageIsSerialisedAsRos2Expects)
{
    EXPECT_EQ(Serialize<sensor_msgs::msg::dds_::Image_PubSubType>(SmallImage()), kImageCdr);
    sensor_msgs::msg::dds_::Image_ stRead;
    ASSERT_TRUE(Deserialize<sensor_msgs::msg::dds_::Image_PubSubType>(kImageCdr, stRead));
    EXPECT_TRUE(stRead == SmallImage());
    // DDS matches endpoints by type name as well as topic, so a different spelling would keep ROS
    // 2 nodes from connecting even with correct bytes.
    EXPECT_EQ(sensor_msgs::msg::dds_::Image_PubSubType().getName(), std::string("sensor_msgs::msg::dds_::Image_"));
}

TEST(DdsWireFormat, PointCloudIsSerialisedAsRos2Expects)
{
    EXPECT_EQ(Serialize<sensor_msgs::msg::dds_::PointCloud2_PubSubType>(SmallCloud()), kCloudCdr);
    sensor_msgs::msg::dds_::PointCloud2_ stRead;
    ASSERT_TRUE(Deserialize<sensor_msgs::msg::dds_::PointCloud2_PubSubType>(kCloudCdr, stRead));
    EXPECT_TRUE(stRead == SmallCloud());
    EXPECT_EQ(sensor_msgs::msg::dds_::PointCloud2_PubSubType().getName(),
              std::string("sensor_msgs::msg::dds_::PointCloud2_"));
}

TEST(DdsWireFormat, TruncatedSampleIsRefused)
{
    // A sequence announcing more bytes than the sample holds must not be
    // read past the end.
    Bytes aShort(kImageCdr.begin(), kImageCdr.end() - 2);
    // The data sequence in aShort still announces 4 bytes, while only 0x01 and 0x02 are left after
    // the cut.
    sensor_msgs::msg::dds_::Image_ stRead;
    EXPECT_FALSE(Deserialize<sensor_msgs::msg::dds_::Image_PubSubType>(aShort, stRead));
}

// A 3 x 2 frame in the planar layout B, Z, X, Y per row.
struct TinyFrame {
    // Owns the pixels that stView points into. The view holds only while this object lives and the
    // vector is not resized, and a copied TinyFrame would still view the first one's pixels.
    std::vector<int16_t> aValues;
    qxdds::PlanarFrame stView;

    TinyFrame()
    {
        // Indexed by row, plane, column. A Z of 0 means no distance, as in the middle of the first
        // row. -25536 has the bits of the unsigned 40000 (65536 - 25536), which tests large
        // distances.
        const int16_t aiRows[2][4][3] = {
            {{10, 11, 12}, {1000, 0, 2500}, {-1500, 0, 1500}, {-800, 0, -800}},
            {{20, 21, 22}, {1200, 1300, -25536}, {0, 5, -5}, {800, 800, 800}},
        };
        for (const auto& aRow : aiRows)
            for (const auto& aPlane : aRow)
                aValues.insert(aValues.end(), aPlane, aPlane + 3);
        // Taken after the last insert, since a growing vector may move its storage and leave an
        // earlier pointer dangling.
        stView.pPixels = reinterpret_cast<const uint8_t*>(aValues.data());
        stView.iWidth = 3;
        stView.iHeight = 2;
    }
};

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. An odd last
// byte would be dropped.
std::vector<uint16_t> Words(const std::vector<uint8_t>& aData)
{
    std::vector<uint16_t> aWords(aData.size() / 2);
    std::memcpy(aWords.data(), aData.data(), aWords.size() * 2);
    return aWords;
}

TEST(FrameMessages, ImagesCarryOnePlaneEach)
{
    TinyFrame clFrame;
    sensor_msgs::msg::dds_::Image_ stImage;
    qxdds::FillDepthImage(clFrame.stView, stImage);
    EXPECT_EQ(stImage.encoding(), "16UC1");
    EXPECT_EQ(stImage.width(), 3u);
    EXPECT_EQ(stImage.height(), 2u);
    EXPECT_EQ(stImage.step(), 6u);
    // Z of both rows without the planes between them; the stored -25536 reads back as 40000.
    EXPECT_EQ(Words(stImage.data()), (std::vector<uint16_t>{1000, 0, 2500, 1200, 1300, 40000}));
    // Reuses the depth message on purpose: the fill has to replace encoding and data, as appending
    // would give 12 words instead of 6.
    qxdds::FillIntensityImage(clFrame.stView, stImage);
    EXPECT_EQ(stImage.encoding(), "mono16");
    EXPECT_EQ(Words(stImage.data()), (std::vector<uint16_t>{10, 11, 12, 20, 21, 22}));

    // Nanoseconds since the epoch are split at 1,000,000,000: the quotient 1700000000 is sec, the
    // remainder 123456789 is nanosec.
    qxdds::SetHeader(stImage.header(), 1700000000123456789ull, "cam");
    EXPECT_EQ(stImage.header().stamp().sec(), 1700000000);
    EXPECT_EQ(stImage.header().stamp().nanosec(), 123456789u);
    EXPECT_EQ(stImage.header().frame_id(), "cam");
}

TEST(FrameMessages, PointCloudInMetresWithNaNWhereNoDistance)
{
    TinyFrame clFrame;
    sensor_msgs::msg::dds_::PointCloud2_ stCloud;
    qxdds::FillPointCloud(clFrame.stView, stCloud);
    ASSERT_EQ(stCloud.fields().size(), 3u);
    EXPECT_EQ(stCloud.point_step(), 12u);
    EXPECT_EQ(stCloud.row_step(), 36u);
    // 2 rows of 36 bytes, each 3 points of 12. Fatal on mismatch, because the memcpy below reads
    // exactly 72 bytes.
    ASSERT_EQ(stCloud.data().size(), 72u);
    EXPECT_FALSE(stCloud.is_dense());
    std::vector<float> afPoints(18);
    std::memcpy(afPoints.data(), stCloud.data().data(), 72);
    // Points are interleaved as X, Y, Z: the first pixel's -1500, -800 and 1000 mm become -1.5,
    // -0.8 and 1.0 m.
    EXPECT_FLOAT_EQ(afPoints[0], -1.5f);
    EXPECT_FLOAT_EQ(afPoints[1], -0.8f);
    EXPECT_FLOAT_EQ(afPoints[2], 1.0f);
    for (int i = 3; i < 6; ++i)
        EXPECT_TRUE(std::isnan(afPoints[i])) << "point without distance, coordinate " << i;
    // Distances above 32.767 m stay positive (Z is unsigned).
    EXPECT_FLOAT_EQ(afPoints[17], 40.0f);
    // Floats 15 to 17 are the sixth and last point: X -5 mm, Y 800 mm, Z 40000 mm.
    EXPECT_FLOAT_EQ(afPoints[16], 0.8f);
    EXPECT_FLOAT_EQ(afPoints[15], -0.005f);
}

TEST(SampleSaver, ReceivedMessagesBecomeFramesForTheWriters)
{
    TinyFrame clFrame;
    sensor_msgs::msg::dds_::Image_ stImage;
    qxdds::FillDepthImage(clFrame.stView, stImage);
    qxf::Frame stFrame;
    // Starts as B so that the check for Z below proves the call set it.
    qxf::Plane ePlane = qxf::Plane::B;
    std::string sError;
    ASSERT_TRUE(qxdds::FrameFromImage(stImage, stFrame, ePlane, &sError)) << sError;
    EXPECT_EQ(ePlane, qxf::Plane::Z);
    EXPECT_EQ(stFrame.aPixels, stImage.data());
    std::string sPng;
    EXPECT_TRUE(qxf::EncodePng(stFrame, ePlane, &sPng, &sError)) << sError;

    // Sizes from the network that do not hold are refused, never read past.
    sensor_msgs::msg::dds_::Image_ stShort = stImage;
    // 1000 rows of 6 bytes would need 6000 bytes; the data holds 12.
    stShort.height(1000);
    EXPECT_FALSE(qxdds::FrameFromImage(stShort, stFrame, ePlane, &sError));
    stShort = stImage;
    // A row of three 16-bit pixels needs 6 bytes, so a step of 2 cannot hold it.
    stShort.step(2);
    EXPECT_FALSE(qxdds::FrameFromImage(stShort, stFrame, ePlane, &sError));

    sensor_msgs::msg::dds_::PointCloud2_ stCloud;
    qxdds::FillPointCloud(clFrame.stView, stCloud);
    ASSERT_TRUE(qxdds::FrameFromCloud(stCloud, stFrame, &sError)) << sError;
    // Planar Z, X, Y in millimetres; the point without distance stays empty.
    std::vector<int16_t> aiRow0(9);
    // 18 bytes are the first row: three samples each of Z, X and Y. Unlike TinyFrame there is no B
    // plane in front, and the NaN point returns as 0 in each plane.
    std::memcpy(aiRow0.data(), stFrame.aPixels.data(), 18);
    EXPECT_EQ(aiRow0, (std::vector<int16_t>{1000, 0, 2500, -1500, 0, 1500, -800, 0, -800}));
    std::string sPly;
    EXPECT_TRUE(qxf::EncodePly(stFrame, true, false, &sPly, &sError)) << sError;
    // Six pixels less the one without distance.
    EXPECT_NE(sPly.find("element vertex 5"), std::string::npos) << sPly.substr(0, 200);
    // 35 bytes no longer hold three points of 12.
    stCloud.row_step(stCloud.row_step() - 1);
    EXPECT_FALSE(qxdds::FrameFromCloud(stCloud, stFrame, &sError));
}

TEST(RosNames, TopicsAndTokens)
{
    // Missing, doubled and trailing slashes are normalised, and '-' becomes '_' because ROS 2
    // names do not allow it. A token may not begin with a digit either: 4711 appears as cam_4711.
    // An empty serial leaves plain cam.
    const struct {
        const char* szNamespace;
        const char* szSerial;
        const char* szDepth;
    } astCases[] = {
        {"/qx", "em0", "/qx/em0/depth/image_raw"},
        {"qx/", "em12", "/qx/em12/depth/image_raw"},
        {"//plant//hall-2/", "A-17", "/plant/hall_2/A_17/depth/image_raw"},
        {"", "4711", "/cam_4711/depth/image_raw"},
        {"/", "", "/cam/depth/image_raw"},
    };
    for (const auto& stCase : astCases)
        EXPECT_EQ(qxdds::RosTopicsFor(stCase.szNamespace, stCase.szSerial).sDepth, stCase.szDepth)
            << stCase.szNamespace << " " << stCase.szSerial;
    const qxdds::CameraTopics stTopics = qxdds::RosTopicsFor("/qx", "em0");
    EXPECT_EQ(qxdds::DdsTopicName(stTopics.sPoints), "rt/qx/em0/points");
    EXPECT_EQ(qxdds::RosTopicName("rt/qx/em0/camera_info"), "/qx/em0/camera_info");
    // Without the rt/ prefix that ROS 2 puts before its topics on DDS, the name is no ROS topic
    // and the result is empty.
    EXPECT_EQ(qxdds::RosTopicName("qx/em0/camera_info"), "");
    EXPECT_EQ(qxdds::FrameIdFor("qx_{serial}_{serial}", "em1"), "qx_em1_em1");
}

TEST(UdpCounters, ReceiveBufferErrorsColumn)
{
    // The column is found by its name in the header line and read from the value line below. The
    // numbers differ, so a wrong column shows, and the 99 under UdpLite catches a match on "Udp"
    // without its colon.
    const std::string sSnmp =
        "Tcp: RtoAlgorithm RtoMin\nTcp: 1 200\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
        "Udp: 100 2 3 400 17 0\n"
        "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
        "UdpLite: 0 0 0 0 99 0\n";
    EXPECT_EQ(qxdds::ParseUdpReceiveBufferErrors(sSnmp), 17);
    // A header without the column gives -1, which stays distinct from a real count of 0.
    EXPECT_EQ(qxdds::ParseUdpReceiveBufferErrors("Udp: InDatagrams\nUdp: 1\n"), -1);
    // Reads the running machine's own counter, whose value is unknown here; only a result other
    // than failure can be expected.
    EXPECT_GE(qxdds::UdpReceiveBufferErrors(), 0);
}

} // namespace
