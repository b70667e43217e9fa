// bench_plain_camera.h - a camera driven over plain blocking sockets, with no
// library: the reference the latency benchmarks measure the library against.
#ifndef QX_BENCH_PLAIN_CAMERA_H
#define QX_BENCH_PLAIN_CAMERA_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_loopback.h"
#include "qx_camera.h"

namespace qxbench {

// One camera over plain blocking sockets: the least a host can do.
class PlainCamera {
public:
    ~PlainCamera() { Close(); }

    // Connects both connections; false when the camera is busy or absent.
    bool Open(int iCommandPort)
    {
        m_fdCmd = ConnectLoopback(iCommandPort);
        uint8_t abStatus[4];
        if (m_fdCmd < 0 || !RecvAll(m_fdCmd, abStatus, sizeof(abStatus))) {
            Close();
            return false;
        }
        const uint32_t iImagePort = QX_ReadBE32(abStatus);
        m_fdImg = iImagePort == 0 ? -1 : ConnectLoopback(int(iImagePort));
        if (m_fdImg < 0) {
            Close();
            return false;
        }
        int iOne = 1;
        setsockopt(m_fdCmd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        return true;
    }

    bool Send(uint16_t iCode, int16_t iParam = 0)
    {
        QX_LL_EthCommand stCmd;
        std::memset(&stCmd, 0, sizeof(stCmd));
        QX_WriteEnvelope(&stCmd, sizeof(stCmd), QX_LL_TYPE_COMMAND);
        stCmd.stCmd.serialn = ++m_iSerial;
        stCmd.stCmd.code = iCode;
        stCmd.stCmd.bytelen = 2;
        stCmd.stCmd.prm16[0] = iParam;
        return send(m_fdCmd, &stCmd, sizeof(stCmd), MSG_NOSIGNAL) == ssize_t(sizeof(stCmd));
    }
    bool Answer()
    {
        for (;;) {
            QX_LL_EthCommand stResp;
            if (!RecvAll(m_fdCmd, &stResp, sizeof(stResp)))
                return false;
            if (stResp.stCmd.serialn == m_iSerial)
                return true;
        }
    }
    bool Command(uint16_t iCode, int16_t iParam = 0) { return Send(iCode, iParam) && Answer(); }

    // Header and payload of the next frame into aBuf; its counter to *piCounter.
    bool RecvFrame(std::vector<uint8_t>& aBuf, uint32_t* piCounter)
    {
        QX_LL_EthImageHeader stHeader;
        if (!RecvAll(m_fdImg, &stHeader, sizeof(stHeader)) ||
            !QX_CheckEnvelope(&stHeader, sizeof(stHeader), QX_LL_TYPE_IMAGE))
            return false;
        const size_t iBytes = size_t(stHeader.stHeader.ncols) * stHeader.stHeader.nrows *
                              stHeader.stHeader.bytesperpixel;
        if (aBuf.size() < iBytes)
            aBuf.resize(iBytes);
        *piCounter = stHeader.stHeader.processedframecounter;
        return RecvAll(m_fdImg, aBuf.data(), iBytes);
    }

    // Receives on both connections fail after iMs without a byte, instead
    // of waiting for ever for a camera that stopped sending.
    void SetReceiveTimeout(int iMs)
    {
        timeval stTv{iMs / 1000, (iMs % 1000) * 1000};
        for (int fd : {m_fdCmd, m_fdImg})
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stTv, sizeof(stTv));
    }

    // The image connection's receives sleep until iBytes are there (the
    // receive low-water mark; the kernel grows the receive buffer to hold
    // them) instead of waking for every piece that arrives.
    void SetImageLowWater(int iBytes) { setsockopt(m_fdImg, SOL_SOCKET, SO_RCVLOWAT, &iBytes, sizeof(iBytes)); }

    // Whatever the image connection holds now is read and thrown away.
    void Drain()
    {
        char acBuf[65536];
        while (recv(m_fdImg, acBuf, sizeof(acBuf), MSG_DONTWAIT) > 0) {
        }
    }

    void Close()
    {
        if (m_fdImg >= 0)
            close(m_fdImg);
        if (m_fdCmd >= 0)
            close(m_fdCmd);
        m_fdImg = m_fdCmd = -1;
    }

private:
    static bool RecvAll(int fd, void* pBuf, size_t iLen)
    {
        char* p = static_cast<char*>(pBuf);
        while (iLen > 0) {
            ssize_t n = recv(fd, p, iLen, 0);
            if (n <= 0)
                return false;
            p += n;
            iLen -= size_t(n);
        }
        return true;
    }

    int m_fdCmd = -1;
    int m_fdImg = -1;
    uint32_t m_iSerial = 0;
};

} // namespace qxbench

#endif // QX_BENCH_PLAIN_CAMERA_H
