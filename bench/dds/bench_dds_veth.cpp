// One camera's depth images (614400 bytes each) sent across a veth pair
// between two network namespaces: published over DDS (reliable, the
// publisher's settings) and, as the reference, written over one plain TCP
// connection. Reports both rates and DDS as a share of TCP, for several
// settings of the link:
// - the veth as it is (MTU 1500, no rate limit): both ends and the "wire"
//   share this machine's cores, so the figure compares the CPU both ends
//   spend per byte, not what a network carries;
// - the same with jumbo frames (MTU 9000), as camera networks are often set;
// - a 10 Gbit/s and a 1 Gbit/s link (a token-bucket limit on the sending
//   end), as between two hosts.
// Needs root; run it in a namespace of its own:
//   unshare -n build/Applications/qx_dds/bench_dds_veth
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "ImagePubSubTypes.h"
#include "dds_setup.h"
#include "test_netns.h"
#include "udp_counters.h"

using namespace eprosima::fastdds::dds;

namespace {

// One benchmark iteration sends this many images, so a round is 40 x 614400 = 24,576,000 bytes,
// about 0.2 s on a 1 Gbit/s link.
const int kImagesPerRound = 40;
const uint32_t kWidth = 640, kHeight = 480;
const size_t kImageBytes = size_t(kWidth) * kHeight * 2;
const int kTcpPort = 47000;

// Set in main before the benchmarks run. InPeerNamespace, ApplyLink and both benchmarks use it
// without a check.
std::unique_ptr<VethPeerNamespace> gpLink;
// Bytes per second. The library may call a benchmark several times with growing iteration counts.
// Each call overwrites its figure, so main reads the one from the last call.
double gdDdsRate = 0, gdTcpRate = 0;
int64_t giDdsReceiveErrors = 0;

// Runs fFunction in a thread that has entered the far namespace: sockets it
// (and threads it starts) create live there.
void InPeerNamespace(const std::function<void()>& fFunction)
{
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays where it is. The join lets fFunction capture the caller's locals by reference
    // and have its results ready on return.
    std::thread clThread([&fFunction] {
        const int hNs = open(("/var/run/netns/" + gpLink->Name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (hNs < 0 || setns(hNs, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter the far namespace\n");
            // Going on would create the sockets in the near namespace, and the figures would no
            // longer describe the link.
            std::abort();
        }
        close(hNs);
        fFunction();
    });
    clThread.join();
}

// Counts the full-size images that arrive. Fast DDS calls on_data_available on a thread of its own
// while the benchmark thread blocks in WaitFor, so the count is guarded by the mutex.
class Counter : public DataReaderListener {
public:
    void on_data_available(DataReader* pReader) override
    {
        SampleInfo stInfo;
        // One call may stand for several waiting samples, so the loop takes them until none is
        // left. Notices without data and images of another size are not counted.
        while (pReader->take_next_sample(&m_stImage, &stInfo) == ReturnCode_t::RETCODE_OK)
            if (stInfo.valid_data && m_stImage.data().size() == kImageBytes) {
                std::lock_guard<std::mutex> clLock(m_clMutex);
                ++m_iReceived;
                m_clDone.notify_all();
            }
    }
    bool WaitFor(uint64_t iCount, int iMs)
    {
        std::unique_lock<std::mutex> clLock(m_clMutex);
        // The predicate looks at the running total, so images that came before the call count too.
        // The result is false if the total is still short after iMs.
        return m_clDone.wait_for(clLock, std::chrono::milliseconds(iMs), [&] { return m_iReceived >= iCount; });
    }
    uint64_t Received()
    {
        std::lock_guard<std::mutex> clLock(m_clMutex);
        return m_iReceived;
    }

private:
    typedef eprosima::fastrtps::types::ReturnCode_t ReturnCode_t;
    // Reused for each sample and touched only by on_data_available, so it needs no lock.
    sensor_msgs::msg::dds_::Image_ m_stImage;
    std::mutex m_clMutex;
    std::condition_variable m_clDone;
    // Never reset: callers wait for a cumulative total, not for a number of new images.
    uint64_t m_iReceived = 0;
};

struct Side {
    DomainParticipant* pParticipant = nullptr;
    Topic* pTopic = nullptr;
};

// Call it in the namespace the side belongs to, because the participant's sockets live where they
// are created. Both sides need the same domain, topic name and type name, or they never match.
Side MakeSide(const char* szName, const std::string& sAddress)
{
    qxdds::NetworkOptions stNetwork;
    stNetwork.iDomain = 77;
    stNetwork.asInterfaces.push_back(sAddress);
    Side stSide;
    stSide.pParticipant =
        DomainParticipantFactory::get_instance()->create_participant(77, qxdds::ParticipantQos(szName, stNetwork));
    TypeSupport(new sensor_msgs::msg::dds_::Image_PubSubType()).register_type(stSide.pParticipant);
    stSide.pTopic = stSide.pParticipant->create_topic("rt/qx/bench/depth/image_raw", "sensor_msgs::msg::dds_::Image_",
                                                      TOPIC_QOS_DEFAULT);
    return stSide;
}

// Times rounds of images from a writer in the far namespace to a reader in this one. A round
// counts as done when its last image has reached the reader, so the time covers delivery and not
// just the hand-over to the writer.
void BM_DepthImagesOverDds(benchmark::State& clState)
{
    qxdds::QosOptions stQos;
    stQos.eProfile = qxdds::QosProfile::Reliable;
    // The depth given to writer and reader equals one round.
    stQos.iDepth = kImagesPerRound;
    Side stPub, stSub;
    DataWriter* pWriter = nullptr;
    // Only the creation has to happen over there. The later write calls come from this thread, yet
    // the samples leave through sockets that belong to the far namespace.
    InPeerNamespace([&] {
        stPub = MakeSide("bench_pub", gpLink->PeerAddress());
        pWriter = stPub.pParticipant->create_publisher(PUBLISHER_QOS_DEFAULT)
                      ->create_datawriter(stPub.pTopic, qxdds::WriterQos(stQos, false));
    });
    stSub = MakeSide("bench_sub", gpLink->LocalAddress());
    Counter clCounter;
    stSub.pParticipant->create_subscriber(SUBSCRIBER_QOS_DEFAULT)
        ->create_datareader(stSub.pTopic, qxdds::ReaderQos(stQos), &clCounter);
    sensor_msgs::msg::dds_::Image_ stImage;
    stImage.height(kHeight);
    stImage.width(kWidth);
    stImage.encoding("16UC1");
    stImage.step(kWidth * 2);
    stImage.data().assign(kImageBytes, 0x5a);
    // Matched both ways before timing starts.
    for (int i = 0; i < 300; ++i) {
        // Discovery gets up to 300 x 100 ms = 30 s. If no reader has matched by then, the wait for
        // the first sample below decides.
        PublicationMatchedStatus stStatus;
        pWriter->get_publication_matched_status(stStatus);
        if (stStatus.current_count > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One untimed image proves the whole path and keeps first-use costs out of the figure.
    pWriter->write(&stImage);
    if (!clCounter.WaitFor(1, 30000)) {
        clState.SkipWithError("no sample arrived across the veth pair");
        return;
    }
    // The total so far is 1, so the rounds wait for 41, 81, 121 and so on.
    uint64_t iTarget = clCounter.Received();
    const int64_t iErrors0 = qxdds::UdpReceiveBufferErrors();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : clState) {
        iTarget += kImagesPerRound;
        // write returns false when the writer cannot take the sample, for instance while its
        // history is full. The same image is then offered again, so that each round puts in
        // exactly 40.
        for (int i = 0; i < kImagesPerRound; ++i)
            while (!pWriter->write(&stImage))
                ;
        if (!clCounter.WaitFor(iTarget, 60000)) {
            clState.SkipWithError("samples lost");
            break;
        }
    }
    clState.SetBytesProcessed(int64_t(clState.iterations()) * kImagesPerRound * kImageBytes);
    // Worked out before the entities are deleted, so that teardown does not lower the rate.
    gdDdsRate = double(clState.iterations()) * kImagesPerRound * kImageBytes /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only the growth of the counter during the timed rounds is reported.
    giDdsReceiveErrors = qxdds::UdpReceiveBufferErrors() - iErrors0;
    // A participant can be deleted only once its readers, writers and topics are gone. This also
    // ends the callbacks into clCounter before it leaves scope.
    stSub.pParticipant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(stSub.pParticipant);
    InPeerNamespace([&] {
        stPub.pParticipant->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(stPub.pParticipant);
    });
}

// The reference: the same bytes in the same direction, from the far namespace to this one. The
// timed loop asks for a round by raising iRounds and then reads until the whole round has arrived.
void BM_DepthImagesOverTcp(benchmark::State& clState)
{
    const int hListen = socket(AF_INET, SOCK_STREAM, 0);
    int iOn = 1;
    // The function runs repeatedly on one fixed port. Without this, bind could fail while an
    // earlier connection is still in TIME_WAIT.
    setsockopt(hListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in stAddress = {};
    stAddress.sin_family = AF_INET;
    stAddress.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, gpLink->LocalAddress().c_str(), &stAddress.sin_addr);
    if (bind(hListen, reinterpret_cast<sockaddr*>(&stAddress), sizeof(stAddress)) != 0 || listen(hListen, 1) != 0) {
        clState.SkipWithError("cannot listen");
        close(hListen);
        return;
    }
    std::atomic<bool> bEnd{false};
    // Rounds asked for and not yet fully sent.
    std::atomic<int64_t> iRounds{0};
    // InPeerNamespace blocks until its function ends, so it needs a thread beside this one, which
    // has to accept and read meanwhile.
    std::thread clSender([&] {
        InPeerNamespace([&] {
            const int hSocket = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(hSocket, reinterpret_cast<sockaddr*>(&stAddress), sizeof(stAddress)) != 0)
                return;
            std::vector<uint8_t> aImage(kImageBytes, 0x5a);
            // Rounds already asked for are finished even after bEnd is set.
            while (!bEnd.load() || iRounds.load() > 0) {
                if (iRounds.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                for (int i = 0; i < kImagesPerRound; ++i)
                    for (size_t iSent = 0; iSent < kImageBytes;) {
                        // send may take only part of the image, so iSent marks where the next call
                        // goes on.
                        const ssize_t iNow = send(hSocket, aImage.data() + iSent, kImageBytes - iSent, 0);
                        if (iNow <= 0)
                            return;
                        iSent += size_t(iNow);
                    }
                // Lowered after sending. If the reader has already asked for the next round, the
                // count goes from 2 to 1 and no request is lost.
                iRounds--;
            }
            close(hSocket);
        });
    });
    const int hConnection = accept(hListen, nullptr, nullptr);
    std::vector<uint8_t> aBuffer(1 << 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : clState) {
        iRounds++;
        for (size_t iLeft = kImageBytes * kImagesPerRound; iLeft > 0;) {
            // Capping the request at iLeft keeps the unsigned count from wrapping below zero.
            const ssize_t iNow = recv(hConnection, aBuffer.data(), std::min(iLeft, aBuffer.size()), 0);
            if (iNow <= 0)
                break;
            iLeft -= size_t(iNow);
        }
    }
    // Taken before the sender is stopped, so the join is not timed.
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must come before the join, since the sender keeps polling until it sees this.
    bEnd = true;
    clSender.join();
    close(hConnection);
    close(hListen);
    clState.SetBytesProcessed(int64_t(clState.iterations()) * kImagesPerRound * kImageBytes);
    gdTcpRate = double(clState.iterations()) * kImagesPerRound * kImageBytes / dSeconds;
}

} // namespace

// Wall time is what counts here, as much of the work happens in other threads. TCP is registered
// first and so runs first for each link.
BENCHMARK(BM_DepthImagesOverTcp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DepthImagesOverDds)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

namespace {

struct LinkSetting {
    const char* szName;
    int iMtu;
    const char* szRateLimit;  // tc qdisc on the sending end; nullptr: none
};

// In tbf, burst is the bucket size and latency is the longest a packet may queue before it is
// dropped. The rates cap the printed figures at 1250 and 125 MB/s.
const LinkSetting kLinks[] = {
    {"veth as it is, MTU 1500", 1500, nullptr},
    {"veth, MTU 9000", 9000, nullptr},
    {"10 Gbit/s, MTU 9000", 9000, "tbf rate 10gbit burst 4mb latency 20ms"},
    {"10 Gbit/s, MTU 1500", 1500, "tbf rate 10gbit burst 4mb latency 20ms"},
    {"1 Gbit/s, MTU 1500", 1500, "tbf rate 1gbit burst 1mb latency 50ms"},
};

// Both ends of the pair get the MTU; the publisher's end (in the far
// namespace) gets the rate limit, which is what its samples cross.
void ApplyLink(const LinkSetting& stLink)
{
    const std::string sPeer = "ip netns exec " + gpLink->Name() + " ";
    const std::string sMtu = std::to_string(stLink.iMtu);
    // The previous setting's limit is removed first, so an entry without one gets an unlimited
    // link. The first time there is nothing to remove, hence the hidden error message; the
    // semicolons let the remaining commands run regardless.
    std::string sCommands = "ip link set " + gpLink->LocalLink() + " mtu " + sMtu + "; " + sPeer +
                            "ip link set qxpeer mtu " + sMtu + "; " + sPeer +
                            "tc qdisc del dev qxpeer root 2>/dev/null; ";
    if (stLink.szRateLimit)
        sCommands += sPeer + "tc qdisc add dev qxpeer root " + stLink.szRateLimit;
    std::system(sCommands.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Both ends live in this process: without this, Fast DDS would hand
    // samples over in memory instead of sending them across the veth pair.
    eprosima::fastrtps::LibrarySettingsAttributes stSettings;
    stSettings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    // Done before the first participant exists.
    eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings(stSettings);
    gpLink.reset(new VethPeerNamespace(94));
    if (!gpLink->Create()) {
        std::fprintf(stderr, "needs root in a network namespace of its own: unshare -n %s\n", argv[0]);
        return 2;
    }
    // DDS discovery uses multicast by default, so each namespace gets a route that sends it over
    // the pair.
    std::system(("ip link set " + gpLink->LocalLink() + " multicast on; ip route add 224.0.0.0/4 dev " +
                 gpLink->LocalLink() + "; ip netns exec " + gpLink->Name() +
                 " ip route add 224.0.0.0/4 dev qxpeer").c_str());
    std::vector<std::string> asResults;
    for (const LinkSetting& stLink : kLinks) {
        ApplyLink(stLink);
        // A benchmark that stops before storing its rate then shows 0 instead of the previous
        // link's figure.
        gdDdsRate = gdTcpRate = 0;
        giDdsReceiveErrors = 0;
        std::printf("\n== %s\n", stLink.szName);
        std::fflush(stdout);
        // A reporter of our own each time: the library's default one does
        // not survive a second run.
        benchmark::ConsoleReporter clReporter(benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&clReporter);
        char szLine[256];
        std::snprintf(szLine, sizeof szLine,
                      "%-26s DDS %7.1f MB/s  TCP %7.1f MB/s  DDS/TCP %.2f  (UDP receive-buffer errors: %lld)",
                      stLink.szName, gdDdsRate / 1e6, gdTcpRate / 1e6, gdTcpRate > 0 ? gdDdsRate / gdTcpRate : 0.0,
                      static_cast<long long>(giDdsReceiveErrors));
        // Kept until the end so that the summary stands together below all the reporter tables.
        asResults.push_back(szLine);
    }
    std::printf("\ndepth images across the veth pair (goal: DDS/TCP >= 0.80):\n");
    for (const std::string& sLine : asResults)
        std::printf("  %s\n", sLine.c_str());
    gpLink.reset();
    return 0;
}
