// dds_setup.cpp - DDS participant and endpoint settings.
#include "dds_setup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fastdds/rtps/flowcontrol/FlowControllerDescriptor.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

namespace qxdds {

using namespace eprosima::fastdds::dds;

namespace {

// Builds the QoS objects for a DDS participant, its writers and its readers from plain option
// structs, and creates no DDS entity itself. Writers and readers take reliability, history and
// durability from one shared helper, so equal options give matching endpoints. The rate limit
// spans two calls: the participant settings define a flow controller under this name, and a
// rate-limited writer refers to it by the same name. The remaining functions read the profile
// name, the environment and the kernel limits.
const char kRateLimitName[] = "qx_rate_limit";
const uint64_t kRatePeriodMs = 10;

// A value of /proc/sys, or 0 when unreadable.
uint64_t ReadSysctl(const char* szPath)
{
    std::ifstream clFile(szPath);
    uint64_t iValue = 0;
    clFile >> iValue;
    return clFile ? iValue : 0;
}

// Depth counts only in the reliable profile, where a value of 0 or less becomes 1. Volatile
// durability means a reader that joins late gets no earlier samples.
void ApplyProfile(const QosOptions& stOptions, ReliabilityQosPolicy& stReliability, HistoryQosPolicy& stHistory,
                  DurabilityQosPolicy& stDurability)
{
    stDurability.kind = VOLATILE_DURABILITY_QOS;
    stHistory.kind = KEEP_LAST_HISTORY_QOS;
    if (stOptions.eProfile == QosProfile::Reliable) {
        stReliability.kind = RELIABLE_RELIABILITY_QOS;
        stHistory.depth = stOptions.iDepth > 0 ? stOptions.iDepth : 1;
    } else {
        stReliability.kind = BEST_EFFORT_RELIABILITY_QOS;
        stHistory.depth = 1;
    }
}

} // namespace

// o_eProfile keeps its old value when the name is unknown.
bool ParseQosProfile(const std::string& sName, QosProfile& o_eProfile)
{
    if (sName == "sensor-data")
        o_eProfile = QosProfile::SensorData;
    else if (sName == "reliable")
        o_eProfile = QosProfile::Reliable;
    else
        return false;
    return true;
}

uint32_t DefaultDomain()
{
    const char* szDomain = std::getenv("ROS_DOMAIN_ID");
    if (!szDomain || !*szDomain)
        return 0;
    char* pEnd = nullptr;
    const unsigned long iDomain = std::strtoul(szDomain, &pEnd, 10);
    // Trailing text ("7x") or a number above 232 gives domain 0. The standard port formula
    // explains the bound: 7400 + 250 * 232 = 65400 is a valid UDP port, while 233 would give
    // 65650.
    return (*pEnd == '\0' && iDomain <= 232) ? static_cast<uint32_t>(iDomain) : 0;
}

DomainParticipantQos ParticipantQos(const std::string& sName, const NetworkOptions& stOptions)
{
    DomainParticipantQos stQos;
    stQos.name(sName);
    auto pUdp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    pUdp->sendBufferSize = stOptions.iSendBuffer;
    pUdp->receiveBufferSize = stOptions.iReceiveBuffer;
    for (const std::string& sAddress : stOptions.asInterfaces)
        pUdp->interfaceWhiteList.push_back(sAddress);
    // Without this the built-in transports, shared memory among them, would be used beside the UDP
    // transport added next.
    stQos.transport().use_builtin_transports = false;
    stQos.transport().user_transports.push_back(pUdp);
    stQos.transport().send_socket_buffer_size = stOptions.iSendBuffer;
    stQos.transport().listen_socket_buffer_size = stOptions.iReceiveBuffer;
    if (stOptions.iMaxRateMBps > 0) {
        // Frames of many cameras tend to arrive together; sent at once they
        // are a burst larger than any receive buffer.
        auto pLimit = std::make_shared<eprosima::fastdds::rtps::FlowControllerDescriptor>();
        pLimit->name = kRateLimitName;
        pLimit->period_ms = kRatePeriodMs;
        // The 64-bit product matters: 500 MB/s * 1000000 * 10 is 5000000000, too large for 32
        // bits. The result for 500 is 5000000 bytes per 10 ms period.
        const uint64_t iBytes = uint64_t(stOptions.iMaxRateMBps) * 1000000u * kRatePeriodMs / 1000u;
        // The field is a signed 32-bit number; the clamp takes effect from 214749 MB/s.
        pLimit->max_bytes_per_period = static_cast<int32_t>(std::min<uint64_t>(iBytes, INT32_MAX));
        stQos.flow_controllers().push_back(pLimit);
    }
    return stQos;
}

DataWriterQos WriterQos(const QosOptions& stOptions, bool bRateLimited)
{
    DataWriterQos stQos = DATAWRITER_QOS_DEFAULT;
    ApplyProfile(stOptions, stQos.reliability(), stQos.history(), stQos.durability());
    stQos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
    // A flow controller paces samples sent by the library's own thread, so the writer must be
    // asynchronous. The participant must have been created with iMaxRateMBps above 0, or the name
    // refers to nothing.
    if (bRateLimited) {
        stQos.publish_mode().kind = ASYNCHRONOUS_PUBLISH_MODE;
        stQos.publish_mode().flow_controller_name = kRateLimitName;
    }
    // Payload buffers grow when a sample is larger than those before it, which suits images whose
    // size depends on the window.
    stQos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    // A lost fragment is asked for again at the next heartbeat: the default
    // of 3 s would hold a reliable reader back for seconds.
    stQos.reliable_writer_qos().times.heartbeatPeriod = eprosima::fastrtps::Duration_t(0, 50000000);
    // The second argument is in nanoseconds: a reliable write may block for up to 200 ms.
    stQos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 200000000);
    return stQos;
}

// Must be given the same profile as the writer's side: a reliable reader does not match a
// best-effort writer.
DataReaderQos ReaderQos(const QosOptions& stOptions)
{
    DataReaderQos stQos = DATAREADER_QOS_DEFAULT;
    ApplyProfile(stOptions, stQos.reliability(), stQos.history(), stQos.durability());
    stQos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    return stQos;
}

std::vector<std::string> SocketBufferWarnings(const NetworkOptions& stOptions)
{
    std::vector<std::string> asWarnings;
    const uint64_t iReceiveMax = ReadSysctl("/proc/sys/net/core/rmem_max");
    const uint64_t iSendMax = ReadSysctl("/proc/sys/net/core/wmem_max");
    // A limit of 0 means it could not be read, and no warning is made. With a limit of 212992, the
    // default request of 4194304 bytes is reported.
    if (iReceiveMax && stOptions.iReceiveBuffer > iReceiveMax)
        asWarnings.push_back("receive buffer of " + std::to_string(stOptions.iReceiveBuffer) +
                             " bytes is cut to net.core.rmem_max = " + std::to_string(iReceiveMax) +
                             " (raise it with: sysctl -w net.core.rmem_max=" +
                             std::to_string(stOptions.iReceiveBuffer) + ")");
    if (iSendMax && stOptions.iSendBuffer > iSendMax)
        asWarnings.push_back("send buffer of " + std::to_string(stOptions.iSendBuffer) +
                             " bytes is cut to net.core.wmem_max = " + std::to_string(iSendMax) +
                             " (raise it with: sysctl -w net.core.wmem_max=" +
                             std::to_string(stOptions.iSendBuffer) + ")");
    return asWarnings;
}

} // namespace qxdds
