// bench_transport - throughput of the image stream and of the command
// channel, each against a plain socket loop over the same fake camera.
//
//   stream:   640x480x8 frames sent as fast as the connection takes them,
//             received by the stream thread and taken from the queue by a
//             reader (pop + reader slot), vs. recv() into one buffer.
//   commands: QX_IOCtl round trips vs. a plain 448-byte request/response loop.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_transport'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "bench_loopback.h"
#include "bench_support.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::ConnectLoopback;
using qxbench::SecondsSince;

namespace {

const double kStreamSeconds = 2.0;
const double kCommandSeconds = 2.0;

bool RecvAll(int fd, void* pBuf, size_t iLen)
{
    return recv(fd, pBuf, iLen, MSG_WAITALL) == ssize_t(iLen);
}

FakeFrame BenchFrame(uint8_t iVersion)
{
    FakeFrame stFrame;
    stFrame.iVersion = iVersion;
    stFrame.iRows = 480;
    stFrame.iCols = 640;
    stFrame.iBytesPerPixel = 8;
    stFrame.iCounter = 1;
    return stFrame;
}

// Plain receiver: recv() of the whole stream into one buffer.
double ReferenceStreamFps(const FakeFrame& stFrame)
{
    FakeCamera cam;
    if (!cam.Start())
        return 0;
    int fd = ConnectLoopback(cam.ImagePort());
    if (fd < 0 || !cam.WaitImageConnection(2000))
        return 0;
    const size_t iFrameBytes = stFrame.Build().size();
    std::vector<char> aBuf(iFrameBytes);
    cam.StartFastStream(stFrame);
    uint64_t iBytes = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kStreamSeconds) {
        ssize_t n = recv(fd, aBuf.data(), aBuf.size(), 0);
        if (n <= 0)
            break;
        iBytes += uint64_t(n);
    }
    double dSeconds = SecondsSince(t0);
    close(fd);
    cam.StopFastStream();
    return double(iBytes) / double(iFrameBytes) / dSeconds;
}

// The stream thread fills the queue; this reader takes every frame as the
// frame retrieval does (pop and mark the slot as being read).
double LibraryStreamFps(const FakeFrame& stFrame, uint64_t* piLost)
{
    FakeCamera cam;
    if (!cam.Start())
        return 0;
    QX_Device_Handle_t h = 0;
    if (QX_LL_Open(cam.DevicePath().c_str(), &h) != QX_Success || !cam.WaitImageConnection(2000))
        return 0;
    QX_LL_SendCommand(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr, 0, 0);
    C_OpenDevice clDev = AcquireOpenDevice(h);
    QX_Device_LL* pDev = clDev.Get();
    cam.StartFastStream(stFrame);
    uint64_t iFrames = 0, iLost = 0;
    uint32_t iLast = 0;
    uint32_t iChecksum = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kStreamSeconds) {
        int iSlot;
        {
            C_MutexLock lock(pDev->pQueueMutex);
            iSlot = StreamQueuePop(pDev, false);
            pDev->iReaderSlot = iSlot < 0 ? -1 : iSlot;
        }
        if (iSlot < 0) {
            pDev->pFrameReady->Wait(100);
            continue;
        }
        uint32_t iCounter = pDev->dheadq[iSlot].processedframecounter;
        iChecksum += pDev->dbufq[iSlot][iCounter % 1000];
        pDev->iReaderSlot = -1;
        if (iFrames > 0 && iCounter != iLast + 1)
            iLost += iCounter - iLast - 1;
        iLast = iCounter;
        ++iFrames;
    }
    double dSeconds = SecondsSince(t0);
    clDev.Release();
    cam.StopFastStream();
    QX_LL_Close(h);
    *piLost = iLost;
    (void)iChecksum;
    return double(iFrames) / dSeconds;
}

// Plain 448-byte request/response loop on the camera's command connection.
double ReferenceCommandRate()
{
    FakeCamera cam;
    if (!cam.Start())
        return 0;
    int fd = ConnectLoopback(cam.CommandPort());
    uint8_t abStatus[4];
    if (fd < 0 || !RecvAll(fd, abStatus, 4))
        return 0;
    int iOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    QX_LL_EthCommand stCmd;
    std::memset(&stCmd, 0, sizeof(stCmd));
    QX_WriteEnvelope(&stCmd, sizeof(stCmd), QX_LL_TYPE_COMMAND);
    stCmd.stCmd.code = CMD_DE_GET_FPS;
    uint8_t abResp[sizeof(QX_LL_EthCommand)];
    uint64_t iCount = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kCommandSeconds) {
        stCmd.stCmd.serialn = uint32_t(iCount + 1);
        if (send(fd, &stCmd, sizeof(stCmd), MSG_NOSIGNAL) != ssize_t(sizeof(stCmd)) ||
            !RecvAll(fd, abResp, sizeof(abResp)))
            break;
        ++iCount;
    }
    double dSeconds = SecondsSince(t0);
    close(fd);
    return double(iCount) / dSeconds;
}

double LibraryCommandRate()
{
    FakeCamera cam;
    if (!cam.Start())
        return 0;
    QX_Device_Handle_t h = 0;
    if (QX_Open(cam.DevicePath().c_str(), 0, &h) != QX_Success)
        return 0;
    uint64_t iCount = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kCommandSeconds) {
        QX_CmdRespCode_t iResp = 0;
        uint16_t iFps = 0;
        int iLen = sizeof(iFps);
        if (QX_IOCtl(h, CMD_DE_GET_FPS, nullptr, 0, &iResp, &iFps, &iLen) != QX_Success)
            break;
        ++iCount;
    }
    double dSeconds = SecondsSince(t0);
    QX_Close(h);
    return double(iCount) / dSeconds;
}

} // namespace

// The machine may be shared: each figure is the best of a few alternating
// rounds, so that both sides get the same chances.
const int kRounds = 3;

int main(int argc, char** argv)
{
    // Optional argument: "stream" or "commands" runs only that part.
    const std::string szOnly = argc > 1 ? argv[1] : "";
    QX_Init();
    QX_SetLogging(0x2001, nullptr, nullptr);
    std::printf("stream of 640x480x8 frames, best of %d rounds of %.0f s\n", kRounds, kStreamSeconds);
    for (uint8_t iVersion : {uint8_t(1), uint8_t(0)}) {
        if (szOnly == "commands")
            break;
        FakeFrame stFrame = BenchFrame(iVersion);
        double dRef = 0, dLib = 0;
        uint64_t iLostTotal = 0;
        for (int r = 0; r < kRounds; ++r) {
            dRef = std::max(dRef, ReferenceStreamFps(stFrame));
            uint64_t iLost = 0;
            dLib = std::max(dLib, LibraryStreamFps(stFrame, &iLost));
            iLostTotal += iLost;
        }
        std::printf("  version %d (%s row headers): reference recv() %.0f frames/s, stream thread + reader %.0f "
                    "frames/s, ratio %.2f, frames lost %llu\n",
                    iVersion, iVersion ? "without" : "with", dRef, dLib, dRef > 0 ? dLib / dRef : 0.0,
                    static_cast<unsigned long long>(iLostTotal));
    }
    double dRef = 0, dLib = 0;
    for (int r = 0; r < kRounds && szOnly != "stream"; ++r) {
        dRef = std::max(dRef, ReferenceCommandRate());
        dLib = std::max(dLib, LibraryCommandRate());
    }
    std::printf("command round trips (best of %d rounds of %.0f s): reference 448-byte loop %.0f/s, QX_IOCtl %.0f/s, "
                "ratio %.2f\n",
                kRounds, kCommandSeconds, dRef, dLib, dRef > 0 ? dLib / dRef : 0.0);
    QX_Exit();
    return 0;
}
