// bench_lent_frames - CPU time per frame (user + system of this process) of
// frames taken without a copy through QX_AcquireFrame / QX_ReleaseFrame,
// against a plain reference that receives the same stream with recv() into a
// buffer and copies each frame's pixels once. The camera (640 x 480 x 8,
// sending as fast as the connection takes) runs in a child process, so its
// sending is not counted. The two alternate a few rounds in one run.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_lent_frames'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_camera_child.h"
#include "bench_support.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::SecondsSince;
using qxbench::CameraChild;
using qxbench::FullSensorFrame;
using qxbench::ProcessCpuSeconds;

namespace {

const double kSeconds = 2.0;
const int kRounds = 3;


struct Figures {
    double dFrames = 0;
    double dCpu = 0;
    double CpuPerFrameUs() const { return dFrames > 0 ? dCpu / dFrames * 1e6 : 0; }
};

// recv() into a receive buffer, and each complete frame's pixels copied once
// into a frame buffer: the least a receiving library must do.
Figures Reference()
{
    CameraChild child;
    if (!child.Start(0, false))
        return {};
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(child.iImagePort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(fd);
        return {};
    }
    const size_t iFrameBytes = FullSensorFrame().Build().size();
    const size_t iPixelBytes = iFrameBytes - sizeof(QX_LL_EthImageHeader);
    std::vector<uint8_t> aRecv(iFrameBytes), aFrame(iPixelBytes);
    Figures stFig;
    const double dCpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        size_t iHave = 0;
        while (iHave < iFrameBytes) {
            ssize_t n = recv(fd, aRecv.data() + iHave, iFrameBytes - iHave, 0);
            if (n <= 0)
                break;
            iHave += static_cast<size_t>(n);
        }
        if (iHave < iFrameBytes)
            break;
        std::memcpy(aFrame.data(), aRecv.data() + sizeof(QX_LL_EthImageHeader), iPixelBytes);
        stFig.dFrames += 1;
    }
    stFig.dCpu = ProcessCpuSeconds() - dCpu0;
    close(fd);
    return stFig;
}

// Frames lent by the library and given back at once (the caller would read
// them in place).
Figures Lent(uint64_t* piDropped)
{
    CameraChild child;
    if (!child.Start(0, false))
        return {};
    QX_Device_Handle_t h = 0;
    const std::string szPath = "127.0.0.1:" + std::to_string(child.iCommandPort);
    if (QX_Open(szPath.c_str(), 0, &h) != QX_Success)
        return {};
    QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    // Let the stream reach its pace before measuring.
    for (int i = 0; i < 20; ++i) {
        QX_FRAME_HEADER stHeader;
        const void* pPixels = nullptr;
        size_t iBytes = 0;
        if (QX_AcquireFrame(h, &stHeader, &pPixels, &iBytes, 2000) == QX_Success)
            QX_ReleaseFrame(h, pPixels);
    }
    QX_STREAM_STATS stBefore{}, stAfter{};
    QX_GetStreamStats(h, &stBefore, sizeof(stBefore));
    Figures stFig;
    const double dCpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        QX_FRAME_HEADER stHeader;
        const void* pPixels = nullptr;
        size_t iBytes = 0;
        if (QX_AcquireFrame(h, &stHeader, &pPixels, &iBytes, 1000) != QX_Success)
            continue;
        QX_ReleaseFrame(h, pPixels);
        stFig.dFrames += 1;
    }
    stFig.dCpu = ProcessCpuSeconds() - dCpu0;
    QX_GetStreamStats(h, &stAfter, sizeof(stAfter));
    *piDropped = stAfter.frames_dropped - stBefore.frames_dropped;
    QX_Close(h);
    return stFig;
}

} // namespace

int main()
{
    QX_Init();
    double dBestRef = 0, dBestLent = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Figures stRef = Reference();
        uint64_t iDropped = 0;
        const Figures stLent = Lent(&iDropped);
        std::printf("round %d: recv()+memcpy %.0f frames/s, %.0f us CPU/frame; QX_AcquireFrame %.0f frames/s, "
                    "%.0f us CPU/frame (%.2f), %llu dropped\n",
                    i + 1, stRef.dFrames / kSeconds, stRef.CpuPerFrameUs(), stLent.dFrames / kSeconds,
                    stLent.CpuPerFrameUs(),
                    stRef.CpuPerFrameUs() > 0 ? stLent.CpuPerFrameUs() / stRef.CpuPerFrameUs() : 0.0,
                    static_cast<unsigned long long>(iDropped));
        if (stRef.CpuPerFrameUs() > 0 && (dBestRef == 0 || stRef.CpuPerFrameUs() < dBestRef))
            dBestRef = stRef.CpuPerFrameUs();
        if (stLent.CpuPerFrameUs() > 0 && (dBestLent == 0 || stLent.CpuPerFrameUs() < dBestLent))
            dBestLent = stLent.CpuPerFrameUs();
    }
    std::printf("best: recv()+memcpy %.0f us CPU/frame, QX_AcquireFrame %.0f us CPU/frame, ratio %.2f "
                "(640 x 480 x 8; goal <= 1.05)\n",
                dBestRef, dBestLent, dBestRef > 0 ? dBestLent / dBestRef : 0.0);
    QX_Exit();
    return 0;
}
