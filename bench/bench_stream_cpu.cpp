// bench_stream_cpu - what the receive path costs per frame: CPU time (user +
// system of this process, all threads), heap allocations and C library calls
// that enter the kernel, per delivered frame, through QX_GetFrame (default
// format, whole frame) and through QX_AcquireFrame / QX_ReleaseFrame, against
// a plain reference that receives the same stream with blocking recv() and
// copies each frame's pixels once. The camera (640 x 480 x 8) runs in a child
// process, so its sending is not counted; it sends as fast as the connection
// takes, or paced at 200 frames/s. The three alternate in every round; the
// summary gives the range of the ratios over the rounds.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_stream_cpu [rounds] [seconds]'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_call_counts.h"
#include "bench_camera_child.h"
#include "bench_support.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"

using qxbench::CameraChild;
using qxbench::FullSensorFrame;
using qxbench::ProcessCpuSeconds;
using qxbench::Range;
using qxbench::SecondsSince;
using qxcount::Snapshot;
using Clock = std::chrono::steady_clock;

namespace {

int gRounds = 5;
double gSeconds = 2.0;
const int kPacedFps = 200;
const int kWarmUpFrames = 20;


struct Figures {
    double dFrames = 0;
    double dCpu = 0;
    uint64_t iDropped = 0;
    uint64_t iReceived = 0; // frames the stream thread received whole (dropped ones too)
    Snapshot stCalls;
    double CpuPerFrameUs() const { return dFrames > 0 ? dCpu / dFrames * 1e6 : 0; }
    double PerFrame(uint64_t n) const { return dFrames > 0 ? double(n) / dFrames : 0; }
};

// The measured window: CPU and counts from Begin to End.
struct Window {
    double dCpu0 = ProcessCpuSeconds();
    Snapshot stCalls0 = Snapshot::Take();
    Clock::time_point t0 = Clock::now();
    bool Running() const { return SecondsSince(t0) < gSeconds; }
    void End(Figures* pFig) const
    {
        pFig->dCpu = ProcessCpuSeconds() - dCpu0;
        pFig->stCalls = Snapshot::Take() - stCalls0;
    }
};

// Blocking recv() of each whole frame into a receive buffer, its pixels
// copied once into a frame buffer: the least a receiving library must do.
Figures Reference(int iFps)
{
    CameraChild child;
    if (!child.Start(iFps, false))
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
    auto receiveFrame = [&] {
        size_t iHave = 0;
        while (iHave < iFrameBytes) {
            ssize_t n = recv(fd, aRecv.data() + iHave, iFrameBytes - iHave, 0);
            if (n <= 0)
                return false;
            iHave += static_cast<size_t>(n);
        }
        std::memcpy(aFrame.data(), aRecv.data() + sizeof(QX_LL_EthImageHeader), iPixelBytes);
        return true;
    };
    for (int i = 0; i < kWarmUpFrames; ++i)
        receiveFrame();
    Figures stFig;
    Window stWindow;
    while (stWindow.Running() && receiveFrame())
        stFig.dFrames += 1;
    stWindow.End(&stFig);
    close(fd);
    return stFig;
}

// An open camera streaming through the library.
struct LibraryCamera {
    CameraChild child;
    QX_Device_Handle_t h = 0;
    bool bOpen = false;

    bool Open(int iFps)
    {
        if (!child.Start(iFps, true))
            return false;
        const std::string szPath = "127.0.0.1:" + std::to_string(child.iCommandPort);
        bOpen = QX_Open(szPath.c_str(), 0, &h) == QX_Success;
        if (bOpen)
            QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
        return bOpen;
    }
    QX_STREAM_STATS Stats() const
    {
        QX_STREAM_STATS stStats{};
        QX_GetStreamStats(h, &stStats, sizeof(stStats));
        return stStats;
    }
    ~LibraryCamera()
    {
        if (bOpen)
            QX_Close(h);
    }
};

// Every frame copied out by QX_GetFrame in the default format.
Figures GetFrame(int iFps)
{
    LibraryCamera cam;
    if (!cam.Open(iFps))
        return {};
    std::vector<uint8_t> aPixels(640 * 480 * 8);
    auto takeFrame = [&] {
        QX_FRAME_HEADER stHeader;
        size_t iLen = aPixels.size();
        return QX_GetFrame(cam.h, &stHeader, aPixels.data(), &iLen) == QX_Success;
    };
    for (int i = 0; i < kWarmUpFrames; ++i)
        takeFrame();
    Figures stFig;
    const QX_STREAM_STATS stBefore = cam.Stats();
    Window stWindow;
    while (stWindow.Running())
        stFig.dFrames += takeFrame() ? 1 : 0;
    stWindow.End(&stFig);
    const QX_STREAM_STATS stAfter = cam.Stats();
    stFig.iDropped = stAfter.frames_dropped - stBefore.frames_dropped;
    stFig.iReceived = stAfter.frames_completed - stBefore.frames_completed;
    return stFig;
}

// Frames lent by the library and given back at once (the caller would read
// them in place).
Figures Acquire(int iFps)
{
    LibraryCamera cam;
    if (!cam.Open(iFps))
        return {};
    auto takeFrame = [&] {
        QX_FRAME_HEADER stHeader;
        const void* pPixels = nullptr;
        size_t iBytes = 0;
        if (QX_AcquireFrame(cam.h, &stHeader, &pPixels, &iBytes, 1000) != QX_Success)
            return false;
        QX_ReleaseFrame(cam.h, pPixels);
        return true;
    };
    for (int i = 0; i < kWarmUpFrames; ++i)
        takeFrame();
    Figures stFig;
    const QX_STREAM_STATS stBefore = cam.Stats();
    Window stWindow;
    while (stWindow.Running())
        stFig.dFrames += takeFrame() ? 1 : 0;
    stWindow.End(&stFig);
    const QX_STREAM_STATS stAfter = cam.Stats();
    stFig.iDropped = stAfter.frames_dropped - stBefore.frames_dropped;
    stFig.iReceived = stAfter.frames_completed - stBefore.frames_completed;
    return stFig;
}

struct PathSummary {
    Range stRatio, stAllocs, stStreamCalls, stCallerCalls, stStreamCallsReceived;
    void Add(const Figures& stFig, const Figures& stRef)
    {
        if (stFig.dFrames <= 0 || stRef.CpuPerFrameUs() <= 0)
            return;
        if (stFig.iReceived > 0)
            stStreamCallsReceived.Add(double(stFig.stCalls.Calls(qxcount::STREAM_THREADS)) /
                                      double(stFig.iReceived));
        stRatio.Add(stFig.CpuPerFrameUs() / stRef.CpuPerFrameUs());
        stAllocs.Add(stFig.PerFrame(stFig.stCalls.iAllocs));
        stStreamCalls.Add(stFig.PerFrame(stFig.stCalls.Calls(qxcount::STREAM_THREADS)));
        stCallerCalls.Add(stFig.PerFrame(stFig.stCalls.Calls(qxcount::CALLER_THREAD)));
    }
};

void PrintRound(const char* szName, const Figures& stFig, const Figures& stRef)
{
    const double dRatio = stRef.CpuPerFrameUs() > 0 ? stFig.CpuPerFrameUs() / stRef.CpuPerFrameUs() : 0;
    std::printf("  %-16s %5.0f frames/s %6.0f us CPU/frame (%.2f) %5.2f allocs/frame, %llu dropped\n", szName,
                stFig.dFrames / gSeconds, stFig.CpuPerFrameUs(), dRatio, stFig.PerFrame(stFig.stCalls.iAllocs),
                static_cast<unsigned long long>(stFig.iDropped));
    std::printf("  %-16s calls/frame: stream thread [%s], caller [%s]\n", "",
                stFig.stCalls.PerFrame(qxcount::STREAM_THREADS, stFig.dFrames).c_str(),
                stFig.stCalls.PerFrame(qxcount::CALLER_THREAD, stFig.dFrames).c_str());
    if (stFig.iReceived > 0)
        std::printf("  %-16s stream thread per frame received (%llu, dropped ones too): %.2f calls\n", "",
                    static_cast<unsigned long long>(stFig.iReceived),
                    double(stFig.stCalls.Calls(qxcount::STREAM_THREADS)) / double(stFig.iReceived));
}

void RunMode(int iFps)
{
    const char* szMode = iFps > 0 ? "paced at 200 frames/s" : "unpaced";
    std::printf("camera %s (640 x 480 x 8):\n", szMode);
    PathSummary stGet, stLent;
    for (int i = 0; i < gRounds; ++i) {
        const Figures stRef = Reference(iFps);
        const Figures stGetFig = GetFrame(iFps);
        const Figures stLentFig = Acquire(iFps);
        std::printf(" round %d\n", i + 1);
        PrintRound("recv()+memcpy", stRef, stRef);
        PrintRound("QX_GetFrame", stGetFig, stRef);
        PrintRound("QX_AcquireFrame", stLentFig, stRef);
        stGet.Add(stGetFig, stRef);
        stLent.Add(stLentFig, stRef);
    }
    std::printf("summary, camera %s, over %d rounds (ranges):\n", szMode, gRounds);
    std::printf("  QX_GetFrame     CPU/frame %s x recv()+memcpy (goal <= 1.1), allocs/frame %s, "
                "kernel calls/frame: stream thread %s (%s per frame received), caller %s\n",
                stGet.stRatio.Text().c_str(), stGet.stAllocs.Text().c_str(), stGet.stStreamCalls.Text().c_str(),
                stGet.stStreamCallsReceived.Text().c_str(), stGet.stCallerCalls.Text().c_str());
    std::printf("  QX_AcquireFrame CPU/frame %s x recv()+memcpy (goal <= 1.05), allocs/frame %s, "
                "kernel calls/frame: stream thread %s (%s per frame received), caller %s\n",
                stLent.stRatio.Text().c_str(), stLent.stAllocs.Text().c_str(), stLent.stStreamCalls.Text().c_str(),
                stLent.stStreamCallsReceived.Text().c_str(), stLent.stCallerCalls.Text().c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        gRounds = std::max(1, std::atoi(argv[1]));
    if (argc > 2)
        gSeconds = std::max(0.2, std::atof(argv[2]));
    qxcount::MarkCallerThread();
    QX_Init();
    RunMode(0);
    RunMode(kPacedFps);
    QX_Exit();
    return 0;
}
