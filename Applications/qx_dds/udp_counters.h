// udp_counters.h - the UDP receive-buffer error counter of this network
// namespace: datagrams the kernel dropped because a socket's receive buffer
// was full.
#ifndef QX_DDS_UDP_COUNTERS_H
#define QX_DDS_UDP_COUNTERS_H

#include <cstdint>
#include <string>

namespace qxdds {

// RcvbufErrors of the "Udp:" lines of the given /proc/net/snmp text, or -1.
int64_t ParseUdpReceiveBufferErrors(const std::string& sSnmp);
// The same read from /proc/net/snmp, or -1.
int64_t UdpReceiveBufferErrors();

} // namespace qxdds

#endif // QX_DDS_UDP_COUNTERS_H
