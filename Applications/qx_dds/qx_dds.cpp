// qx_dds - opens cameras through libqx_api and publishes their frames over
// DDS as ROS 2 messages: per camera <ns>/<serial>/depth/image_raw (16UC1,
// mm), .../intensity/image_raw (mono16), .../camera_info and, with
// --points, .../points (PointCloud2, x y z float32 in metres).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "CameraInfoPubSubTypes.h"
#include "ImagePubSubTypes.h"
#include "PointCloud2PubSubTypes.h"
#include "camera_publisher.h"
#include "camera_selection.h"
#include "stop_signal.h"

using namespace eprosima::fastdds::dds;

namespace {

// Reads the options, resolves the cameras to paths, then creates one DDS participant and one
// publisher that all cameras share. Message types are registered on the participant before any
// camera object exists, because topics are created by type name. Each camera gets its own
// publisher object, which does its work on its own thread; the main thread only polls the stop
// flag and prints counts. Shutdown runs in reverse: join the threads, drop the camera objects,
// delete the publisher and the participant, then close the camera library.
bool RegisterTypes(DomainParticipant* pParticipant)
{
    return TypeSupport(new sensor_msgs::msg::dds_::Image_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK &&
           TypeSupport(new sensor_msgs::msg::dds_::CameraInfo_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK &&
           TypeSupport(new sensor_msgs::msg::dds_::PointCloud2_PubSubType()).register_type(pParticipant) ==
               ReturnCode_t::RETCODE_OK;
}

// The counters are atomics loaded one by one while the camera threads run, so the numbers on a
// line may be from slightly different moments. The flush makes the lines appear at once when
// stdout is a pipe or a file.
void PrintStatus(const std::vector<std::unique_ptr<qxdds::CameraPublisher>>& apPublishers)
{
    for (const auto& pPublisher : apPublishers) {
        const qxdds::PublisherCounts& stCounts = pPublisher->Counts();
        std::printf("qx_dds: camera %s: %llu frames, %llu samples published, %llu reopens\n",
                    pPublisher->Path().c_str(), static_cast<unsigned long long>(stCounts.iFrames.load()),
                    static_cast<unsigned long long>(stCounts.iPublished.load()),
                    static_cast<unsigned long long>(stCounts.iReopens.load()));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App clApp{"Publishes the frames of qx cameras over DDS as ROS 2 messages"};
    std::vector<std::string> asCameras;
    bool bAll = false;
    std::string sQos = "sensor-data";
    std::vector<int> aiWindow;
    int iStatusSeconds = 10;
    qxdds::PublishOptions stOptions;
    qxdds::NetworkOptions stNetwork;
    // Set before parsing, so that --domain replaces the value from the environment when it is
    // given.
    stNetwork.iDomain = qxdds::DefaultDomain();
    clApp.add_option("cameras", asCameras, "cameras by address (a.b.c.d or a.b.c.d:port) or by index in the list "
                                           "of cameras found (0, 1, ...)");
    clApp.add_flag("--all", bAll, "every camera found");
    clApp.add_option("--fps", stOptions.stCamera.iFps, "frame rate to set in the cameras (1 to 600)")
        ->check(CLI::Range(1, 600));
    // Four values are required together, so after parsing the vector is either empty or can be
    // indexed from 0 to 3.
    clApp.add_option("--window", aiWindow, "window of interest: X Y W H (pixels)")->expected(4);
    clApp.add_option("--ns", stOptions.sNamespace, "ROS namespace of the topics")->capture_default_str();
    clApp.add_option("--frame-id", stOptions.sFrameId, "frame_id of the headers; {serial} becomes the serial")
        ->capture_default_str();
    clApp.add_flag("--points", stOptions.bPoints, "also publish <ns>/<serial>/points (PointCloud2)");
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
    // allow_extra_args(false) makes each --interface take one value; otherwise a camera address
    // after it would be swallowed as another interface.
    clApp.add_option("--interface", stNetwork.asInterfaces,
                     "IPv4 address of a local interface DDS may use (repeatable; default all)")
        ->check(CLI::ValidIPV4)
        ->allow_extra_args(false);
    clApp.add_option("--max-rate", stNetwork.iMaxRateMBps,
                     "send at most this many MB/s over all cameras, paced every 10 ms (0: no limit)")
        ->check(CLI::Range(0u, 100000u))
        ->capture_default_str();
    clApp.add_option("--retry-ms", stOptions.iRetryMs, "wait between attempts to reopen a lost camera")
        ->check(CLI::Range(100, 600000))
        ->capture_default_str();
    clApp.add_option("--status", iStatusSeconds, "seconds between status lines (0: none)")->capture_default_str();
    // Returns from main on --help or a bad option, before the camera library or DDS has been used.
    CLI11_PARSE(clApp, argc, argv);

    // The result needs no check, since IsMember has already limited the text to the two known
    // names.
    qxdds::ParseQosProfile(sQos, stOptions.stQos.eProfile);
    // Taken from the same number that makes ParticipantQos define the flow controller, so writers
    // refer to it exactly when it exists.
    stOptions.bRateLimited = stNetwork.iMaxRateMBps > 0;
    if (!aiWindow.empty()) {
        stOptions.stCamera.bWindow = true;
        stOptions.stCamera.iX = aiWindow[0];
        stOptions.stCamera.iY = aiWindow[1];
        stOptions.stCamera.iW = aiWindow[2];
        stOptions.stCamera.iH = aiWindow[3];
    }
    std::vector<std::string> asPaths;
    std::string sError;
    // Bad camera arguments end with exit code 2, a DDS failure below with 1. QX_Exit is called
    // here too because the selection may already have enumerated devices.
    if (!qxdds::SelectCameras(asCameras, bAll, asPaths, sError)) {
        std::fprintf(stderr, "qx_dds: %s\n", sError.c_str());
        QX_Exit();
        return 2;
    }
    // Only a warning: with smaller buffers the program still runs, but large samples are more
    // likely to lose fragments.
    for (const std::string& sWarning : qxdds::SocketBufferWarnings(stNetwork))
        std::fprintf(stderr, "qx_dds: warning: %s\n", sWarning.c_str());

    InstallSignalHandlers();
    DomainParticipant* pParticipant = DomainParticipantFactory::get_instance()->create_participant(
        stNetwork.iDomain, qxdds::ParticipantQos("qx_dds", stNetwork));
    // The null test comes first, so RegisterTypes gets a valid participant. If registration fails,
    // the participant exists and has to be deleted before leaving.
    if (!pParticipant || !RegisterTypes(pParticipant)) {
        std::fprintf(stderr, "qx_dds: could not create the DDS participant in domain %u\n", stNetwork.iDomain);
        if (pParticipant)
            DomainParticipantFactory::get_instance()->delete_participant(pParticipant);
        QX_Exit();
        return 1;
    }
    Publisher* pPublisher = pParticipant->create_publisher(PUBLISHER_QOS_DEFAULT);
    std::vector<std::unique_ptr<qxdds::CameraPublisher>> apPublishers;
    // The objects hold pointers to the participant and publisher and a reference to gbStop, so all
    // three must outlive them.
    for (const std::string& sPath : asPaths)
        apPublishers.emplace_back(new qxdds::CameraPublisher(sPath, stOptions, pParticipant, pPublisher, gbStop));
    // Starting is a separate pass: every object has been built before the first thread runs.
    for (auto& pCamera : apPublishers)
        pCamera->Start();
    std::printf("qx_dds: %zu camera(s), domain %u, QoS %s; Ctrl-C ends\n", asPaths.size(), stNetwork.iDomain,
                sQos.c_str());
    std::fflush(stdout);

    // The steady clock keeps the interval right when the system time is changed.
    auto tNextStatus = std::chrono::steady_clock::now() + std::chrono::seconds(iStatusSeconds);
    while (!gbStop.load()) {
        // The sleep sets how quickly a stop is noticed here, about 100 ms at most, and how late a
        // status line can be.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (iStatusSeconds > 0 && std::chrono::steady_clock::now() >= tNextStatus) {
            PrintStatus(apPublishers);
            // Adding to the due time instead of to the current time avoids drift: with 10 s, a
            // line printed at 10.08 s is followed by one due at 20 s, not 20.08 s.
            tNextStatus += std::chrono::seconds(iStatusSeconds);
        }
    }
    // gbStop is set by now, which is what lets the threads end. Join also deletes each camera's
    // writers, and Fast DDS refuses to delete a publisher that still has writers.
    for (auto& pCamera : apPublishers)
        pCamera->Join();
    // With the threads finished the counts no longer change, so these lines are the final totals,
    // printed even with --status 0.
    PrintStatus(apPublishers);
    // Destroyed explicitly, since at the end of main they would outlive the publisher and
    // participant they point to.
    apPublishers.clear();
    pParticipant->delete_publisher(pPublisher);
    DomainParticipantFactory::get_instance()->delete_participant(pParticipant);
    // Comes after the camera objects are gone, because their destructors still close devices
    // through the library.
    QX_Exit();
    std::printf("qx_dds: stopped\n");
    return 0;
}
