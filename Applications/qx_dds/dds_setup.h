// dds_setup.h - the DDS participant and endpoint settings shared by the
// publisher and the echo: domain, UDP transport with its socket buffers and
// interface allow-list, and the two QoS profiles.
#ifndef QX_DDS_DDS_SETUP_H
#define QX_DDS_DDS_SETUP_H

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace qxdds {

// Large samples (0.6 to 3.7 MB) arrive as bursts of fragments: the usual
// 208 KiB socket buffers overflow and a single lost fragment loses the whole
// sample, so both ends ask for 4 MiB unless told otherwise.
const uint32_t kDefaultSocketBuffer = 4u << 20;

struct NetworkOptions {
    uint32_t iDomain = 0;
    uint32_t iSendBuffer = kDefaultSocketBuffer;
    uint32_t iReceiveBuffer = kDefaultSocketBuffer;
    std::vector<std::string> asInterfaces; // IPv4 addresses; empty = all
    // Publisher only: all writers together send at most this many MB/s
    // (paced every 10 ms); 0 sends every sample at once.
    uint32_t iMaxRateMBps = 0;
};

enum class QosProfile {
    SensorData, // best effort, keep last 1
    Reliable,   // reliable, keep last N
};

struct QosOptions {
    QosProfile eProfile = QosProfile::SensorData;
    int32_t iDepth = 5; // N of the reliable profile
};

// "sensor-data" or "reliable"; false for anything else.
bool ParseQosProfile(const std::string& sName, QosProfile& o_eProfile);

// The domain from ROS_DOMAIN_ID when it is set to a number, else 0.
uint32_t DefaultDomain();

// UDPv4 only (no shared memory: the point is to cross hosts), with the
// buffers and allow-list of stOptions.
eprosima::fastdds::dds::DomainParticipantQos ParticipantQos(const std::string& sName,
                                                            const NetworkOptions& stOptions);

// bRateLimited: the writer sends through the participant's rate limit
// (NetworkOptions::iMaxRateMBps).
eprosima::fastdds::dds::DataWriterQos WriterQos(const QosOptions& stOptions, bool bRateLimited);
eprosima::fastdds::dds::DataReaderQos ReaderQos(const QosOptions& stOptions);

// Warnings for socket buffers the system will cut down: the kernel limits
// them to net.core.rmem_max / wmem_max. Empty when all fits.
std::vector<std::string> SocketBufferWarnings(const NetworkOptions& stOptions);

} // namespace qxdds

#endif // QX_DDS_DDS_SETUP_H
