// qx_dds_echo - subscribes to the qx topics published over DDS (by qx_dds
// or anything else using the same ROS 2 messages), lists them as they
// appear and prints per topic the rate, sizes and gaps.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "CameraInfoPubSubTypes.h"
#include "ImagePubSubTypes.h"
#include "PointCloud2PubSubTypes.h"
#include "dds_setup.h"
#include "ros_names.h"
#include "sample_saver.h"
#include "stop_signal.h"
#include "topic_reader.h"
#include "udp_counters.h"

using namespace eprosima::fastdds::dds;

namespace {

// Pairs the type name that DDS discovery reports with the name ROS 2 tools show for the same
// message. A type outside this table gets no reader.
struct KnownType {
    const char* szDdsName;
    const char* szRosName;
};
// Echo::Subscribe picks the reader's message class by position: entry 0 is Image_, entry 1
// CameraInfo_, and the remaining case is taken as PointCloud2_. Reordering or adding entries means
// changing that choice too.
const KnownType kTypes[] = {
    {"sensor_msgs::msg::dds_::Image_", "sensor_msgs/msg/Image"},
    {"sensor_msgs::msg::dds_::CameraInfo_", "sensor_msgs/msg/CameraInfo"},
    {"sensor_msgs::msg::dds_::PointCloud2_", "sensor_msgs/msg/PointCloud2"},
};

// Linear search by exact name. The nullptr for an unknown type is what makes Echo::Subscribe pass
// over a topic, and a found pointer refers to a string literal, so it stays valid for the whole
// run.
const char* RosTypeName(const std::string& sDdsType)
{
    for (const KnownType& stType : kTypes)
        if (sDdsType == stType.szDdsName)
            return stType.szRosName;
    return nullptr;
}

// Both names are kept as DDS gives them, with the "rt" prefix and the mangled type, because
// MakeReader has to pass exactly these to create_topic to match the remote writer.
struct DiscoveredTopic {
    std::string sDdsTopic;
    std::string sDdsType;
};

// Writers are announced in the discovery thread; readers are made in the
// main thread, never inside a DDS callback.
class DiscoveryQueue : public DomainParticipantListener {
public:
    void on_publisher_discovery(DomainParticipant*, eprosima::fastrtps::rtps::WriterDiscoveryInfo&& stInfo) override
    {
        // The callback also reports writers whose QoS changed or that went away. Those are dropped
        // here, so a topic stays subscribed after its writer has left.
        if (stInfo.status != eprosima::fastrtps::rtps::WriterDiscoveryInfo::DISCOVERED_WRITER)
            return;
        // One entry is queued per writer, so two writers on one topic give two equal entries;
        // Echo::Subscribe filters the repeats with m_astSeen.
        std::lock_guard<std::mutex> clLock(m_clMutex);
        m_astTopics.push_back({stInfo.info.topicName().to_string(), stInfo.info.typeName().to_string()});
    }

    std::deque<DiscoveredTopic> TakeAll()
    {
        std::lock_guard<std::mutex> clLock(m_clMutex);
        std::deque<DiscoveredTopic> astTopics;
        // Swapping with an empty deque hands over the batch in order of arrival and keeps the lock
        // short, so the discovery thread is not held up while readers are made.
        astTopics.swap(m_astTopics);
        return astTopics;
    }

private:
    std::mutex m_clMutex;
    std::deque<DiscoveredTopic> m_astTopics;
};

// Wakes the draining thread when any reader has data.
class DataSignal : public DataReaderListener {
public:
    void on_data_available(DataReader*) override
    {
        {
            // The flag is set under the lock so that it cannot change between the waiter's test of
            // the predicate and its going to sleep, which would lose the wake-up. The notify comes
            // after the unlock, so the woken thread does not run straight into a held mutex.
            std::lock_guard<std::mutex> clLock(m_clMutex);
            m_bPending = true;
        }
        m_clWake.notify_one();
    }

    // Waits up to iMs for data; true when some arrived.
    bool Wait(int iMs)
    {
        std::unique_lock<std::mutex> clLock(m_clMutex);
        // The predicate covers spurious wake-ups and data that arrived before the wait began; in
        // the latter case the call returns at once.
        m_clWake.wait_for(clLock, std::chrono::milliseconds(iMs), [this] { return m_bPending; });
        const bool bPending = m_bPending;
        // The flag is no counter: three arrivals before this point give a single true. Whoever
        // waits must therefore look at every reader, not at just one.
        m_bPending = false;
        return bPending;
    }

private:
    std::mutex m_clMutex;
    std::condition_variable m_clWake;
    bool m_bPending = false;
};

// The topic and reader belong to DDS and are deleted by ~Echo through the participant and
// subscriber, while pDrain is owned here. The unique_ptr makes the struct move-only, hence the
// std::move into the list.
struct Subscription {
    std::string sRosTopic;
    std::string sRosType;
    Topic* pTopic = nullptr;
    DataReader* pReader = nullptr;
    std::unique_ptr<qxdds::TopicDrain> pDrain;
};

// Filled from the command line and then copied into Echo, so later changes have no effect. The
// saver is a borrowed pointer and must outlive the Echo.
struct EchoOptions {
    std::string sNamespace = "/qx";
    std::vector<std::string> asMatch;
    qxdds::QosOptions stQos;
    qxdds::SampleSaver* pSaver = nullptr; // null: nothing saved
    bool bSavePly = false;                // clouds as PLY instead of depth images as PNG
};

// Makes one reader per matching topic and drains them all in a thread of its own. The main thread
// calls Subscribe and Print; DDS callbacks just set m_clSignal, which wakes DrainLoop. The
// subscription list is shared between the two threads under m_clSubscriptionsMutex, and the
// destructor stops the draining before it deletes what the thread uses.
class Echo {
public:
    Echo(DomainParticipant* pParticipant, const EchoOptions& stOptions)
        : m_pParticipant(pParticipant), m_stOptions(stOptions),
          m_sPrefix(qxdds::NormalizeNamespace(stOptions.sNamespace) + "/")
    {
        m_pSubscriber = pParticipant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        // Started last, when the subscriber and the other members are ready, since DrainLoop uses
        // the signal, the mutex and the list right away.
        m_clDrainThread = std::thread(&Echo::DrainLoop, this);
    }

    ~Echo()
    {
        // The thread notices the flag after at most one 100 ms wait plus the drain in progress. It
        // has to be joined before the readers go, and joining also lets a sample that is being
        // saved finish.
        m_bEnd.store(true);
        m_clDrainThread.join();
        for (Subscription& stSub : m_astSubscriptions) {
            // Order matters: DDS refuses to delete a topic that a reader still uses, or a
            // subscriber that still has readers.
            m_pSubscriber->delete_datareader(stSub.pReader);
            m_pParticipant->delete_topic(stSub.pTopic);
        }
        m_pParticipant->delete_subscriber(m_pSubscriber);
    }

    void Subscribe(const DiscoveredTopic& stFound)
    {
        const std::string sRosTopic = qxdds::RosTopicName(stFound.sDdsTopic);
        const char* szRosType = RosTypeName(stFound.sDdsType);
        // The prefix ends in a slash, so "/qx" accepts "/qx/em0/points" but not "/qx2/em0/points".
        // For the root namespace it is just "/", which fits every ROS topic. Names without "rt/"
        // arrive here empty.
        if (sRosTopic.empty() || !szRosType || sRosTopic.compare(0, m_sPrefix.size(), m_sPrefix) != 0 ||
            !Matches(sRosTopic) || m_astSeen.count(sRosTopic))
            return;
        // Marked before the reader is made, so a topic that fails is reported once and not tried
        // again for each further writer. The first known type seen for a topic also decides its
        // reader.
        m_astSeen[sRosTopic] = true;
        Subscription stSub;
        stSub.sRosTopic = sRosTopic;
        stSub.sRosType = szRosType;
        if (stFound.sDdsType == kTypes[0].szDdsName)
            MakeReader<sensor_msgs::msg::dds_::Image_>(stSub, stFound);
        else if (stFound.sDdsType == kTypes[1].szDdsName)
            MakeReader<sensor_msgs::msg::dds_::CameraInfo_>(stSub, stFound);
        else
            MakeReader<sensor_msgs::msg::dds_::PointCloud2_>(stSub, stFound);
        // This covers a failed topic as well as a failed reader. A topic that was created without
        // a reader is removed here, because stSub never reaches the list that the destructor
        // cleans up.
        if (!stSub.pReader) {
            std::printf("qx_dds_echo: could not subscribe to %s\n", sRosTopic.c_str());
            if (stSub.pTopic)
                m_pParticipant->delete_topic(stSub.pTopic);
            return;
        }
        std::printf("topic %s [%s]\n", sRosTopic.c_str(), szRosType);
        std::fflush(stdout);
        // The lock is taken just for the insertion; creating the DDS entities above needs none, as
        // the draining thread cannot see stSub yet.
        std::lock_guard<std::mutex> clLock(m_clSubscriptionsMutex);
        m_astSubscriptions.push_back(std::move(stSub));
    }

    // One line per topic; bSummary prints the totals for scripts and tests.
    void Print(bool bSummary)
    {
        // Subscribe runs in the same thread as this, so the lock is there against DrainLoop, which
        // pauses until the lines are printed.
        std::lock_guard<std::mutex> clLock(m_clSubscriptionsMutex);
        for (Subscription& stSub : m_astSubscriptions) {
            // Taken once per topic, so the figures within a line come from the same snapshot.
            const qxdds::TopicSnapshot st = stSub.pDrain->Stats().Snapshot();
            if (bSummary)
                std::printf("summary %s type=%s samples=%" PRIu64 " bytes=%" PRIu64 " min=%" PRIu64
                            " max=%" PRIu64 " gaps=%" PRIu64 " malformed=%" PRIu64 " writers=%" PRIu64
                            " latest_writer_samples=%" PRIu64 " digests=%" PRIu64 " digest=%016" PRIx64 "\n",
                            stSub.sRosTopic.c_str(), stSub.sRosType.c_str(), st.iSamples, st.iBytes, st.iMinSize,
                            st.iMaxSize, st.iGaps, st.iMalformed, st.iWriters, st.iLatestWriterSamples,
                            st.iDistinctDigests, st.iLastDigest);
            else
                std::printf("%-44s %6.1f Hz  %8" PRIu64 " B  samples %" PRIu64 "  gaps %" PRIu64
                            "  malformed %" PRIu64 "  writers %" PRIu64 "  latest %" PRIu64 "\n",
                            stSub.sRosTopic.c_str(), st.dRate, st.iLastSize, st.iSamples, st.iGaps, st.iMalformed,
                            st.iWriters, st.iLatestWriterSamples);
        }
        std::fflush(stdout);
    }

private:
    template <typename Message>
    void MakeReader(Subscription& stSub, const DiscoveredTopic& stFound)
    {
        // The typed null pointer is never dereferenced; it merely selects the SinkFor overload for
        // this message. The raw pointer keeps the concrete type for Attach below, while stSub owns
        // the object.
        auto* pDrain = new qxdds::TopicReader<Message>(stSub.sRosTopic, SinkFor(static_cast<Message*>(nullptr)));
        stSub.pDrain.reset(pDrain);
        stSub.pTopic = m_pParticipant->create_topic(stFound.sDdsTopic, stFound.sDdsType, TOPIC_QOS_DEFAULT);
        // All readers share one signal, and the mask limits it to data arrival. Without a topic
        // pReader stays null, which Subscribe treats as failure.
        if (stSub.pTopic)
            stSub.pReader = m_pSubscriber->create_datareader(stSub.pTopic, qxdds::ReaderQos(m_stOptions.stQos),
                                                              &m_clSignal, StatusMask::data_available());
        pDrain->Attach(stSub.pReader);
    }

    typename qxdds::TopicReader<sensor_msgs::msg::dds_::Image_>::Sink SinkFor(sensor_msgs::msg::dds_::Image_*)
    {
        qxdds::SampleSaver* pSaver = m_stOptions.pSaver;
        // Depth images and clouds are saved alternatively: with bSavePly set images get no sink,
        // and without it clouds get none. The lambda captures the saver pointer rather than this.
        if (!pSaver || m_stOptions.bSavePly)
            return nullptr;
        return [pSaver](const std::string& sTopic, const sensor_msgs::msg::dds_::Image_& stImage) {
            pSaver->Save(sTopic, stImage);
        };
    }
    typename qxdds::TopicReader<sensor_msgs::msg::dds_::PointCloud2_>::Sink SinkFor(
        sensor_msgs::msg::dds_::PointCloud2_*)
    {
        qxdds::SampleSaver* pSaver = m_stOptions.pSaver;
        if (!pSaver || !m_stOptions.bSavePly)
            return nullptr;
        return [pSaver](const std::string& sTopic, const sensor_msgs::msg::dds_::PointCloud2_& stCloud) {
            pSaver->Save(sTopic, stCloud);
        };
    }
    typename qxdds::TopicReader<sensor_msgs::msg::dds_::CameraInfo_>::Sink SinkFor(
        sensor_msgs::msg::dds_::CameraInfo_*)
    {
        return nullptr;
    }

    void DrainLoop()
    {
        while (!m_bEnd.load()) {
            // The result is ignored on purpose of the timeout: a new reader may signal before
            // Subscribe has put it in the list, and that wake-up then finds nothing. The next
            // pass, at most 100 ms later, picks its samples up.
            m_clSignal.Wait(100);
            std::lock_guard<std::mutex> clLock(m_clSubscriptionsMutex);
            for (Subscription& stSub : m_astSubscriptions)
                stSub.pDrain->Drain();
        }
    }

    bool Matches(const std::string& sRosTopic) const
    {
        // No --match text means no filter. Otherwise one hit is enough: with "depth" and "points"
        // given, "/qx/em0/points" passes and "/qx/em0/camera_info" does not.
        if (m_stOptions.asMatch.empty())
            return true;
        for (const std::string& sText : m_stOptions.asMatch)
            if (sRosTopic.find(sText) != std::string::npos)
                return true;
        return false;
    }

    DomainParticipant* m_pParticipant;
    Subscriber* m_pSubscriber = nullptr;
    EchoOptions m_stOptions;
    std::string m_sPrefix;
    // Used by Subscribe alone, in the main thread, and therefore not under the mutex.
    std::map<std::string, bool> m_astSeen;
    DataSignal m_clSignal;
    std::mutex m_clSubscriptionsMutex; // the list, between main and draining thread
    std::vector<Subscription> m_astSubscriptions;
    std::atomic<bool> m_bEnd{false};
    std::thread m_clDrainThread;
};

// create_topic looks types up by their registered name, so this has to succeed before the first
// Subscribe. TypeSupport takes ownership of the new objects, and the chain stops at the first
// failure.
bool RegisterTypes(DomainParticipant* pParticipant)
{
    return TypeSupport(new sensor_msgs::msg::dds_::Image_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK &&
           TypeSupport(new sensor_msgs::msg::dds_::CameraInfo_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK &&
           TypeSupport(new sensor_msgs::msg::dds_::PointCloud2_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App clApp{"Lists the qx topics published over DDS and prints per topic the rate, sizes and gaps"};
    EchoOptions stOptions;
    qxdds::NetworkOptions stNetwork;
    stNetwork.iDomain = qxdds::DefaultDomain();
    std::string sQos = "sensor-data";
    double dInterval = 1.0;
    double dDuration = 0;
    clApp.add_option("--ns", stOptions.sNamespace, "ROS namespace whose topics are read ('/' for all)")
        ->capture_default_str();
    // Without extra arguments each --match takes one value, so further ones need the option
    // repeated.
    clApp.add_option("--match", stOptions.asMatch, "read only topics whose name contains this text (repeatable)")
        ->allow_extra_args(false);
    clApp.add_option("--qos", sQos, "sensor-data (best effort, keep last 1) or reliable (keep last --depth)")
        ->check(CLI::IsMember({"sensor-data", "reliable"}))
        ->capture_default_str();
    clApp.add_option("--depth", stOptions.stQos.iDepth, "history depth of the reliable profile")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    clApp.add_option("--domain", stNetwork.iDomain, "DDS domain id (default: ROS_DOMAIN_ID or 0)")
        ->check(CLI::Range(0, 232));
    clApp.add_option("--send-buffer", stNetwork.iSendBuffer, "UDP send socket buffer in bytes")
        ->check(CLI::Range(65536u, 1u << 30))
        ->capture_default_str();
    clApp.add_option("--recv-buffer", stNetwork.iReceiveBuffer, "UDP receive socket buffer in bytes")
        ->check(CLI::Range(65536u, 1u << 30))
        ->capture_default_str();
    clApp.add_option("--interface", stNetwork.asInterfaces,
                     "IPv4 address of a local interface DDS may use (repeatable; default all)")
        ->check(CLI::ValidIPV4)
        ->allow_extra_args(false);
    clApp.add_option("--interval", dInterval, "seconds between printouts (0: only the summary)")
        ->capture_default_str();
    clApp.add_option("--duration", dDuration, "seconds to run (0: until Ctrl-C)")->capture_default_str();
    std::string sSaveDir;
    int iSaveCount = 1;
    std::string sSaveFormat = "png";
    clApp.add_option("--save", sSaveDir, "write received depth images (PNG) or point clouds (PLY) into this folder");
    clApp.add_option("-n", iSaveCount, "samples to save per topic; the echo ends when all are saved")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    clApp.add_option("--format", sSaveFormat, "png: depth images as 16-bit PNG; ply: point clouds as PLY")
        ->check(CLI::IsMember({"png", "ply"}))
        ->capture_default_str();
    CLI11_PARSE(clApp, argc, argv);
    // Declared outside the Echo's block so that it outlives the draining thread, which may still
    // be writing a file through it when the loop below ends.
    std::unique_ptr<qxdds::SampleSaver> pSaver;
    if (!sSaveDir.empty()) {
        pSaver.reset(new qxdds::SampleSaver(sSaveDir, iSaveCount));
        stOptions.pSaver = pSaver.get();
        stOptions.bSavePly = sSaveFormat == "ply";
    }
    qxdds::ParseQosProfile(sQos, stOptions.stQos.eProfile);

    for (const std::string& sWarning : qxdds::SocketBufferWarnings(stNetwork))
        std::fprintf(stderr, "qx_dds_echo: warning: %s\n", sWarning.c_str());
    InstallSignalHandlers();
    // Read before the participant opens its sockets, so that the difference at the end covers the
    // whole run.
    const int64_t iBufferErrorsBefore = qxdds::UdpReceiveBufferErrors();
    DiscoveryQueue clDiscovery;
    // The empty mask turns off the status callbacks; discovery is not one of those statuses, so
    // on_publisher_discovery is still called.
    DomainParticipant* pParticipant = DomainParticipantFactory::get_instance()->create_participant(
        stNetwork.iDomain, qxdds::ParticipantQos("qx_dds_echo", stNetwork), &clDiscovery, StatusMask::none());
    // Types are registered only on an existing participant. If that step is what failed, the
    // participant is deleted before leaving.
    if (!pParticipant || !RegisterTypes(pParticipant)) {
        std::fprintf(stderr, "qx_dds_echo: could not create the DDS participant in domain %u\n", stNetwork.iDomain);
        if (pParticipant)
            DomainParticipantFactory::get_instance()->delete_participant(pParticipant);
        return 1;
    }
    {
        Echo clEcho(pParticipant, stOptions);
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point tStart = Clock::now();
        Clock::time_point tNextPrint = tStart + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(dInterval));
        while (!gbStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The batch is a separate deque, so the discovery thread can queue more writers while
            // readers are being made. New topics are picked up about every 50 ms.
            for (const DiscoveredTopic& stFound : clDiscovery.TakeAll())
                clEcho.Subscribe(stFound);
            const Clock::time_point tNow = Clock::now();
            if (dDuration > 0 && tNow - tStart >= std::chrono::duration<double>(dDuration))
                break;
            if (pSaver && pSaver->Done())
                break;
            if (dInterval > 0 && tNow >= tNextPrint) {
                clEcho.Print(false);
                // Advances from the planned time, not from now, so delays do not add up: with an
                // interval of 1 s, a print at 1.03 s is followed by one due at 2.0 s, not 2.03 s.
                tNextPrint += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dInterval));
            }
        }
        // Detached before the summary, so no more writers are queued during shutdown.
        pParticipant->set_listener(nullptr);
        clEcho.Print(true);
    }
    const int64_t iBufferErrorsAfter = qxdds::UdpReceiveBufferErrors();
    // A negative reading marks a missing counter, and then the line is left out. Otherwise 120
    // before and 125 after prints 5.
    if (iBufferErrorsBefore >= 0 && iBufferErrorsAfter >= 0)
        std::printf("summary udp_receive_buffer_errors=%" PRId64 "\n", iBufferErrorsAfter - iBufferErrorsBefore);
    std::fflush(stdout);
    DomainParticipantFactory::get_instance()->delete_participant(pParticipant);
    return 0;
}
