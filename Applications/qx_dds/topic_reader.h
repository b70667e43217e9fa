// topic_reader.h - a DDS reader of one ROS 2 topic that counts what arrives
// (TopicStats) and hands depth images on to a sink when asked to.
#ifndef QX_DDS_TOPIC_READER_H
#define QX_DDS_TOPIC_READER_H

#include <functional>
#include <string>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "CameraInfo.h"
#include "Image.h"
#include "PointCloud2.h"
#include "topic_stats.h"

namespace qxdds {

// Payload bytes, consistency and digest of each message type.
inline size_t PayloadSize(const sensor_msgs::msg::dds_::Image_& st) { return st.data().size(); }
inline size_t PayloadSize(const sensor_msgs::msg::dds_::PointCloud2_& st) { return st.data().size(); }
inline size_t PayloadSize(const sensor_msgs::msg::dds_::CameraInfo_&) { return 0; }

inline bool WellFormed(const sensor_msgs::msg::dds_::Image_& st)
{
    return uint64_t(st.step()) * st.height() == st.data().size();
}
inline bool WellFormed(const sensor_msgs::msg::dds_::PointCloud2_& st)
{
    return uint64_t(st.row_step()) * st.height() == st.data().size() &&
           uint64_t(st.point_step()) * st.width() <= st.row_step();
}
inline bool WellFormed(const sensor_msgs::msg::dds_::CameraInfo_&) { return true; }

inline uint64_t ContentDigest(const sensor_msgs::msg::dds_::Image_& st)
{
    return Digest(st.data().data(), st.data().size());
}
inline uint64_t ContentDigest(const sensor_msgs::msg::dds_::PointCloud2_& st)
{
    return Digest(st.data().data(), st.data().size());
}
inline uint64_t ContentDigest(const sensor_msgs::msg::dds_::CameraInfo_& st)
{
    const uint32_t aiSize[2] = {st.width(), st.height()};
    return Digest(reinterpret_cast<const uint8_t*>(aiSize), sizeof(aiSize));
}

// Samples are taken by the caller's thread (Drain), not in the DDS receive
// thread: the receive thread then only empties the socket, which keeps the
// socket's buffer from overflowing while samples are checked or saved.
class TopicDrain {
public:
    virtual ~TopicDrain() {}
    // Takes every sample waiting; returns how many.
    virtual size_t Drain() = 0;
    virtual TopicStats& Stats() = 0;
};

template <typename Message>
class TopicReader : public TopicDrain {
public:
    // Called in the draining thread with every valid sample.
    typedef std::function<void(const std::string& sRosTopic, const Message&)> Sink;

    TopicReader(const std::string& sRosTopic, Sink fSink) : m_sRosTopic(sRosTopic), m_fSink(std::move(fSink)) {}

    void Attach(eprosima::fastdds::dds::DataReader* pReader) { m_pReader = pReader; }
    TopicStats& Stats() override { return m_clStats; }

    size_t Drain() override
    {
        if (!m_pReader)
            return 0;
        size_t iTaken = 0;
        eprosima::fastdds::dds::SampleInfo stInfo;
        while (m_pReader->take_next_sample(&m_stMessage, &stInfo) == ReturnCode_t::RETCODE_OK) {
            if (!stInfo.valid_data)
                continue;
            ++iTaken;
            m_clStats.Add(stInfo.sample_identity.writer_guid(),
                          static_cast<uint64_t>(stInfo.sample_identity.sequence_number().to64long()),
                          PayloadSize(m_stMessage), WellFormed(m_stMessage), ContentDigest(m_stMessage));
            if (m_fSink)
                m_fSink(m_sRosTopic, m_stMessage);
        }
        return iTaken;
    }

private:
    typedef eprosima::fastrtps::types::ReturnCode_t ReturnCode_t;
    std::string m_sRosTopic;
    Sink m_fSink;
    eprosima::fastdds::dds::DataReader* m_pReader = nullptr;
    Message m_stMessage;
    TopicStats m_clStats;
};

} // namespace qxdds

#endif // QX_DDS_TOPIC_READER_H
