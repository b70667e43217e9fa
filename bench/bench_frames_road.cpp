// bench_frames_road - frames per second an application gets through
// QX_GetFrame (default format, 640 x 480, whole frame) from a fake camera that
// sends as fast as the connection takes, against a plain recv() of the same
// stream. The two alternate a few times in one run so that other load on the
// machine weighs on both.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_frames_road'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_loopback.h"
#include "bench_support.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::ConnectLoopback;
using qxbench::SecondsSince;
using qxbench::FullSensorFrame;

namespace {

const double kSeconds = 2.0;
const int kRounds = 3;

// Frames per second of the bare stream: recv() into one buffer.
double ReferenceFps()
{
    FakeCamera cam;
    if (!cam.Start())
        return 0;
    int fd = ConnectLoopback(cam.ImagePort());
    if (fd < 0 || !cam.WaitImageConnection(2000))
        return 0;
    const FakeFrame stFrame = FullSensorFrame();
    const size_t iFrameBytes = stFrame.Build().size();
    std::vector<char> aBuf(iFrameBytes);
    cam.StartFastStream(stFrame);
    uint64_t iBytes = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        ssize_t n = recv(fd, aBuf.data(), aBuf.size(), 0);
        if (n <= 0)
            break;
        iBytes += static_cast<uint64_t>(n);
    }
    double dSeconds = SecondsSince(t0);
    close(fd);
    cam.StopFastStream();
    return static_cast<double>(iBytes) / static_cast<double>(iFrameBytes) / dSeconds;
}

// Frames per second delivered by QX_GetFrame; *piLost counts the frames the
// queue dropped because the caller was slower than the camera.
double ApiFps(uint64_t* piLost)
{
    FakeCamera cam;
    QX_Device_Handle_t h = 0;
    if (!cam.Start() || QX_Open(cam.DevicePath().c_str(), 0, &h) != QX_Success || !cam.WaitImageConnection(2000))
        return 0;
    QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    std::vector<uint8_t> aPixels(640 * 480 * 8);
    cam.StartFastStream(FullSensorFrame());
    uint64_t iFrames = 0, iLost = 0;
    uint32_t iLast = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        QX_FRAME_HEADER stHeader;
        size_t iLen = aPixels.size();
        if (QX_GetFrame(h, &stHeader, aPixels.data(), &iLen) != QX_Success)
            continue;
        if (iFrames > 0 && stHeader.framecounter != iLast + 1)
            iLost += stHeader.framecounter - iLast - 1;
        iLast = stHeader.framecounter;
        ++iFrames;
    }
    double dSeconds = SecondsSince(t0);
    cam.StopFastStream();
    QX_Close(h);
    *piLost = iLost;
    return static_cast<double>(iFrames) / dSeconds;
}

} // namespace

int main()
{
    QX_Init();
    double dBestRef = 0, dBestApi = 0;
    for (int i = 0; i < kRounds; ++i) {
        double dRef = ReferenceFps();
        uint64_t iLost = 0;
        double dApi = ApiFps(&iLost);
        std::printf("round %d: recv() %.0f frames/s, QX_GetFrame %.0f frames/s (%.2f), %llu dropped by the queue\n",
                    i + 1, dRef, dApi, dRef > 0 ? dApi / dRef : 0.0, static_cast<unsigned long long>(iLost));
        dBestRef = std::max(dBestRef, dRef);
        dBestApi = std::max(dBestApi, dApi);
    }
    std::printf("best: recv() %.0f frames/s, QX_GetFrame %.0f frames/s, ratio %.2f (640 x 480 x 8, default format)\n",
                dBestRef, dBestApi, dBestRef > 0 ? dBestApi / dBestRef : 0.0);
    QX_Exit();
    return 0;
}
