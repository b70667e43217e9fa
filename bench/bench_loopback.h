// bench_loopback.h - a plain TCP connection to a port on 127.0.0.1, for the
// benchmarks' references that talk to a camera without the library.
#ifndef QX_BENCH_LOOPBACK_H
#define QX_BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qxbench {

// A TCP connection to iPort on 127.0.0.1 (closed on exec); -1 when refused.
inline int ConnectLoopback(int iPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace qxbench

#endif // QX_BENCH_LOOPBACK_H
