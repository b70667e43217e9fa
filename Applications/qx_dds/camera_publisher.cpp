// camera_publisher.cpp - one camera's frames on its ROS 2 topics.
#include "camera_publisher.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace qxdds {

using namespace eprosima::fastdds::dds;

namespace {

// Frame fetches that fail in a row before the camera counts as lost; a
// fetch waits about 1.2 s, so a camera silent for some 4 s is reopened.
const int kFailuresUntilLost = 3;

// Wall-clock time since the Unix epoch, used by Run as the stamp when the camera supplies none.
// The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits after
// 4 s.
uint64_t RealtimeNowNs()
{
    timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return uint64_t(stNow.tv_sec) * 1000000000u + uint64_t(stNow.tv_nsec);
}

// Messages are built only for topics somebody reads.
bool HasReaders(DataWriter* pWriter)
{
    // The points writer stays null when points are switched off, so PublishFrame can ask about all
    // four writers alike.
    if (!pWriter)
        return false;
    PublicationMatchedStatus stStatus;
    // current_count is the number of readers matched now, not over time, so building messages
    // stops again when the last reader leaves.
    return pWriter->get_publication_matched_status(stStatus) == ReturnCode_t::RETCODE_OK &&
           stStatus.current_count > 0;
}

} // namespace

// Stores what the thread will need. The participant and publisher are used until DeleteWriters has
// run, so they must outlive this object.
CameraPublisher::CameraPublisher(const std::string& sPath, const PublishOptions& stOptions,
                                 DomainParticipant* pParticipant, Publisher* pPublisher,
                                 const std::atomic<bool>& bStop)
    : m_stOptions(stOptions), m_pParticipant(pParticipant), m_pPublisher(pPublisher), m_bStop(bStop),
      m_clCamera(sPath)
{
}

// A std::thread destroyed while still joinable ends the program, so the destructor joins even if
// the owner didn't.
CameraPublisher::~CameraPublisher()
{
    Join();
}

void CameraPublisher::Start()
{
    m_clThread = std::thread(&CameraPublisher::Run, this);
}

// Doesn't raise the stop flag itself: the owner must do so first, or the join waits for as long as
// Run keeps going.
void CameraPublisher::Join()
{
    // Makes Join work before Start and when called a second time, as happens when the destructor
    // follows an explicit call.
    if (m_clThread.joinable())
        m_clThread.join();
    // Comes after the join because the thread writes through these writers until it ends.
    DeleteWriters();
}

// Sleeps in steps of 50 ms so that a stop is noticed soon even during a long retry pause. Gives
// true when the time ran out without a stop. The steady clock keeps changes of the system time
// from stretching the pause.
bool CameraPublisher::SleepUnlessStopped(int iMs) const
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!m_bStop.load() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !m_bStop.load();
}

// Opens the camera and, on the first success, creates the writers. On false the camera is not left
// open, so Run pauses and tries again.
bool CameraPublisher::OpenCamera(bool& io_bReportedFailure)
{
    const QX_Result iResult = m_clCamera.Open(m_stOptions.stCamera);
    if (iResult != QX_Success) {
        // One message per outage: the flag lives in Run across retries and is cleared by the next
        // successful open.
        if (!io_bReportedFailure)
            std::printf("qx_dds: camera %s: open failed: %s; retrying every %d ms\n", Path().c_str(),
                        ResultText(iResult).c_str(), m_stOptions.iRetryMs);
        io_bReportedFailure = true;
        return false;
    }
    io_bReportedFailure = false;
    // Topic names contain the serial, which is known once the camera is open, so the writers can't
    // be made earlier. An empty m_sSerial means there are none yet; later reopens keep the
    // existing ones and their subscribers.
    if (m_sSerial.empty()) {
        if (!CreateWriters()) {
            std::printf("qx_dds: camera %s: could not create its DDS writers\n", Path().c_str());
            // Closed again so that Run sees a closed camera and repeats both steps, open and
            // create, after the pause.
            m_clCamera.Close();
            return false;
        }
    } else if (m_clCamera.Serial() != m_sSerial) {
        std::printf("qx_dds: camera %s: serial is now %s; still publishing under %s\n", Path().c_str(),
                    m_clCamera.Serial().c_str(), m_sSerial.c_str());
    }
    const CameraTopics stTopics = RosTopicsFor(m_stOptions.sNamespace, m_sSerial);
    std::printf("qx_dds: camera %s (serial %s) publishing %s, %s, %s%s%s\n", Path().c_str(), m_sSerial.c_str(),
                stTopics.sDepth.c_str(), stTopics.sIntensity.c_str(), stTopics.sCameraInfo.c_str(),
                m_stOptions.bPoints ? ", " : "", m_stOptions.bPoints ? stTopics.sPoints.c_str() : "");
    // Output to a pipe or file is buffered, and the line would otherwise show up much later.
    std::fflush(stdout);
    return true;
}

// The thread's loop: open if closed, fetch a frame, publish it. A lost camera is merely closed
// here, and the next pass reopens it by the same path as the first opening.
void CameraPublisher::Run()
{
    bool bReportedFailure = false;
    int iFailures = 0;
    while (!m_bStop.load()) {
        if (!m_clCamera.IsOpen()) {
            if (!OpenCamera(bReportedFailure)) {
                // The result can be ignored because the loop condition checks the stop flag again.
                SleepUnlessStopped(m_stOptions.iRetryMs);
                continue;
            }
            iFailures = 0;
        }
        PlanarFrame stFrame;
        uint64_t iStampNs = 0;
        const QX_Result iResult = m_clCamera.NextFrame(stFrame, iStampNs);
        if (iResult == QX_Success) {
            iFailures = 0;
            m_stCounts.iFrames++;
            // A stamp of 0 means the camera gave no time, and the time of arrival is used.
            PublishFrame(stFrame, iStampNs ? iStampNs : RealtimeNowNs());
            continue;
        }
        // The first and second failure in a row just try again, the third closes the camera, and
        // one good frame starts the count over. During a stop a failed fetch is not reported as a
        // loss.
        if (++iFailures < kFailuresUntilLost || m_bStop.load())
            continue;
        std::printf("qx_dds: camera %s lost (%s); reopening\n", Path().c_str(), ResultText(iResult).c_str());
        std::fflush(stdout);
        m_clCamera.Close();
        // Counts losses at the moment of closing, before it is known whether the camera will open
        // again.
        m_stCounts.iReopens++;
    }
    m_clCamera.Close();
}

// Fast DDS returns null when a topic or writer can't be created, for instance when the type name
// isn't registered with the participant. The caller checks pWriter; a topic left without a writer
// is still in the result, so DeleteWriters can remove it.
CameraPublisher::Writer CameraPublisher::CreateWriter(const std::string& sRosTopic, const std::string& sType)
{
    Writer stWriter;
    stWriter.pTopic = m_pParticipant->create_topic(DdsTopicName(sRosTopic), sType, TOPIC_QOS_DEFAULT);
    if (stWriter.pTopic)
        stWriter.pWriter = m_pPublisher->create_datawriter(stWriter.pTopic, WriterQos(m_stOptions.stQos, m_stOptions.bRateLimited));
    return stWriter;
}

bool CameraPublisher::CreateWriters()
{
    // Must come first, since the frame id and the topic names are derived from it.
    m_sSerial = m_clCamera.Serial();
    m_sFrameId = FrameIdFor(m_stOptions.sFrameId, m_sSerial);
    const CameraTopics stTopics = RosTopicsFor(m_stOptions.sNamespace, m_sSerial);
    m_stDepth = CreateWriter(stTopics.sDepth, "sensor_msgs::msg::dds_::Image_");
    m_stIntensity = CreateWriter(stTopics.sIntensity, "sensor_msgs::msg::dds_::Image_");
    m_stInfo = CreateWriter(stTopics.sCameraInfo, "sensor_msgs::msg::dds_::CameraInfo_");
    if (m_stOptions.bPoints)
        m_stPoints = CreateWriter(stTopics.sPoints, "sensor_msgs::msg::dds_::PointCloud2_");
    // A missing points writer is a failure only if points were asked for.
    const bool bOk = m_stDepth.pWriter && m_stIntensity.pWriter && m_stInfo.pWriter &&
                     (!m_stOptions.bPoints || m_stPoints.pWriter);
    // Takes back whatever was created, so the next attempt doesn't collide with topics left over
    // from this one. Clearing the serial is what makes OpenCamera try again.
    if (!bOk) {
        DeleteWriters();
        m_sSerial.clear();
    }
    return bOk;
}

// Each writer goes before its topic, because Fast DDS refuses to delete a topic still in use.
// Resetting the entry turns a second call into a no-op and makes HasReaders answer false.
void CameraPublisher::DeleteWriters()
{
    for (Writer* pWriter : {&m_stDepth, &m_stIntensity, &m_stInfo, &m_stPoints}) {
        if (pWriter->pWriter)
            m_pPublisher->delete_datawriter(pWriter->pWriter);
        if (pWriter->pTopic)
            m_pParticipant->delete_topic(pWriter->pTopic);
        *pWriter = Writer();
    }
}

// Sends up to four messages for one frame, all with the same stamp and frame id, so that
// subscribers can match them. The message objects are members and reused from frame to frame.
void CameraPublisher::PublishFrame(const PlanarFrame& stFrame, uint64_t iStampNs)
{
    if (HasReaders(m_stDepth.pWriter)) {
        SetHeader(m_stImage.header(), iStampNs, m_sFrameId);
        FillDepthImage(stFrame, m_stImage);
        // Counts messages, not frames: one frame with readers on all four topics adds 4 when every
        // write succeeds.
        if (m_stDepth.pWriter->write(&m_stImage))
            m_stCounts.iPublished++;
    }
    if (HasReaders(m_stIntensity.pWriter)) {
        // The same message object carried the depth image just before, so header and content are
        // filled anew. This works because write has serialised the sample by the time it returns.
        SetHeader(m_stImage.header(), iStampNs, m_sFrameId);
        FillIntensityImage(stFrame, m_stImage);
        if (m_stIntensity.pWriter->write(&m_stImage))
            m_stCounts.iPublished++;
    }
    if (HasReaders(m_stInfo.pWriter)) {
        SetHeader(m_stCameraInfo.header(), iStampNs, m_sFrameId);
        FillCameraInfo(stFrame, m_stCameraInfo);
        if (m_stInfo.pWriter->write(&m_stCameraInfo))
            m_stCounts.iPublished++;
    }
    if (HasReaders(m_stPoints.pWriter)) {
        SetHeader(m_stCloud.header(), iStampNs, m_sFrameId);
        FillPointCloud(stFrame, m_stCloud);
        if (m_stPoints.pWriter->write(&m_stCloud))
            m_stCounts.iPublished++;
    }
}

} // namespace qxdds
