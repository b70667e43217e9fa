// camera_publisher.h - one camera's frames published on its ROS 2 topics by
// a thread of its own; a lost camera is reopened until the publisher stops.
#ifndef QX_DDS_CAMERA_PUBLISHER_H
#define QX_DDS_CAMERA_PUBLISHER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>

#include "camera_source.h"
#include "dds_setup.h"
#include "frame_messages.h"
#include "ros_names.h"

namespace qxdds {

struct PublishOptions {
    std::string sNamespace = "/qx";
    std::string sFrameId = "qx_{serial}";
    bool bPoints = false;
    QosOptions stQos;
    CameraSettings stCamera;
    int iRetryMs = 2000; // between attempts to reopen a lost camera
    bool bRateLimited = false; // writers go through the participant's rate limit
};

// Counts of one camera, read by the main thread for its status lines.
struct PublisherCounts {
    std::atomic<uint64_t> iFrames{0};
    std::atomic<uint64_t> iPublished{0}; // samples written, all topics
    std::atomic<uint64_t> iReopens{0};
};

class CameraPublisher {
public:
    // The participant and publisher outlive this object.
    CameraPublisher(const std::string& sPath, const PublishOptions& stOptions,
                    eprosima::fastdds::dds::DomainParticipant* pParticipant,
                    eprosima::fastdds::dds::Publisher* pPublisher, const std::atomic<bool>& bStop);
    ~CameraPublisher();

    void Start();
    // Waits for the thread (which ends once bStop is set) and deletes the
    // writers.
    void Join();

    const PublisherCounts& Counts() const { return m_stCounts; }
    const std::string& Path() const { return m_clCamera.Path(); }

private:
    CameraPublisher(const CameraPublisher&) = delete;
    CameraPublisher& operator=(const CameraPublisher&) = delete;

    struct Writer {
        eprosima::fastdds::dds::Topic* pTopic = nullptr;
        eprosima::fastdds::dds::DataWriter* pWriter = nullptr;
    };

    void Run();
    bool OpenCamera(bool& io_bReportedFailure);
    bool CreateWriters();
    Writer CreateWriter(const std::string& sRosTopic, const std::string& sType);
    void DeleteWriters();
    void PublishFrame(const PlanarFrame& stFrame, uint64_t iStampNs);
    bool SleepUnlessStopped(int iMs) const;

    PublishOptions m_stOptions;
    eprosima::fastdds::dds::DomainParticipant* m_pParticipant;
    eprosima::fastdds::dds::Publisher* m_pPublisher;
    const std::atomic<bool>& m_bStop;
    CameraSource m_clCamera;
    std::string m_sSerial; // the serial the writers were made for
    std::string m_sFrameId;
    Writer m_stDepth, m_stIntensity, m_stInfo, m_stPoints;
    sensor_msgs::msg::dds_::Image_ m_stImage;
    sensor_msgs::msg::dds_::CameraInfo_ m_stCameraInfo;
    sensor_msgs::msg::dds_::PointCloud2_ m_stCloud;
    PublisherCounts m_stCounts;
    std::thread m_clThread;
};

} // namespace qxdds

#endif // QX_DDS_CAMERA_PUBLISHER_H
