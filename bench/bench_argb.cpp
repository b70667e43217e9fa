// bench_argb - CPU time per frame (user + system of this process, all
// threads) of QX_GetFrameARGB against QX_GetFrame of the whole frame in the
// default format, both fed by the same fake camera (640 x 480 x 8, colour
// mosaic frames) running in a child process so that its sending is not
// counted. The calling thread's own CPU time per frame (the work done inside
// the call) is given too. Two sources: one that sends as fast as the connection takes, and
// one paced at 200 frames per second. QX_GetFrameARGB runs twice: on the
// device's default format, and on B alone (a format whose mosaic is not the
// frame's own bytes). The readers alternate in rounds within one run so that
// other load on the machine weighs on all of them; each round prints its
// ratios and heap allocations per frame (the whole process), and the end
// prints the ratios' range.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_argb'
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_call_counts.h"
#include "bench_support.h"
#include "camera_process.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::ProcessCpuSeconds;
using qxbench::SecondsSince;

namespace {

const double kSeconds = 2.0;
const int kRounds = 4;
const int kPacedFps = 200;

enum class Reader { kDefaultFrame, kArgbDefault, kArgbB };

FakeFrame ColourFrame()
{
    FakeFrame stFrame = qxbench::FullSensorFrame();
    stFrame.iPixelFormat = 2;
    return stFrame;
}

// A camera in a child process that streams once its image connection is
// open: as fast as the connection takes (iFps 0) or iFps frames a second.
pid_t StartCamera(int iPort, int iFps)
{
    return qxtest::StartFakeCameraProcess(iPort, [iFps](FakeCamera& cam) {
        std::thread([&cam, iFps] {
            if (!cam.WaitImageConnection(20000))
                return;
            if (iFps == 0) {
                cam.StartFastStream(ColourFrame());
                return;
            }
            FakeFrame stFrame = ColourFrame();
            const auto tPeriod = std::chrono::nanoseconds(1000000000 / iFps);
            auto tNext = Clock::now();
            for (;; tNext += tPeriod) {
                std::vector<uint8_t> aBytes = stFrame.Build();
                ++stFrame.iCounter;
                std::this_thread::sleep_until(tNext);
                if (!cam.SendImageBytes(aBytes.data(), aBytes.size()))
                    return;
            }
        }).detach();
    });
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

struct Figures {
    double dFrames = 0;
    double dCpu = 0;
    double dCallerCpu = 0;
    uint64_t iDropped = 0;
    uint64_t iAllocs = 0;
    double CpuPerFrameUs() const { return dFrames > 0 ? dCpu / dFrames * 1e6 : 0; }
    double CallerCpuPerFrameUs() const { return dFrames > 0 ? dCallerCpu / dFrames * 1e6 : 0; }
};

bool TakeOne(QX_Device_Handle_t h, Reader eReader, std::vector<uint8_t>& aBuf)
{
    if (eReader == Reader::kDefaultFrame) {
        QX_FRAME_HEADER stHeader;
        size_t iLen = aBuf.size();
        return QX_GetFrame(h, &stHeader, aBuf.data(), &iLen) == QX_Success;
    }
    return QX_GetFrameARGB(h, nullptr, nullptr, nullptr, nullptr, aBuf.data(), nullptr) == QX_Success;
}

Figures Measure(int iPort, int iFps, Reader eReader)
{
    const pid_t iChild = StartCamera(iPort, iFps);
    if (iChild < 0)
        return {};
    Figures stFig;
    QX_Device_Handle_t h = 0;
    const std::string szPath = "127.0.0.1:" + std::to_string(iPort);
    if (QX_Open(szPath.c_str(), 0, &h) == QX_Success) {
        if (eReader == Reader::kArgbB)
            QX_SetFrameDataFmt(h, 0, 0, 0, 0, QX_FMT_B);
        QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
        std::vector<uint8_t> aBuf(640 * 480 * 8);
        // Let the stream reach its pace before measuring.
        for (int i = 0; i < 20; ++i)
            TakeOne(h, eReader, aBuf);
        QX_STREAM_STATS stBefore{}, stAfter{};
        QX_GetStreamStats(h, &stBefore, sizeof(stBefore));
        const qxcount::Snapshot stCounts0 = qxcount::Snapshot::Take();
        const double dCpu0 = ProcessCpuSeconds(), dCaller0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        while (SecondsSince(t0) < kSeconds)
            if (TakeOne(h, eReader, aBuf))
                stFig.dFrames += 1;
        stFig.dCpu = ProcessCpuSeconds() - dCpu0;
        stFig.dCallerCpu = ThreadCpuSeconds() - dCaller0;
        stFig.iAllocs = (qxcount::Snapshot::Take() - stCounts0).iAllocs;
        QX_GetStreamStats(h, &stAfter, sizeof(stAfter));
        stFig.iDropped = stAfter.frames_dropped - stBefore.frames_dropped;
        QX_Close(h);
    }
    qxtest::KillProcess(iChild);
    return stFig;
}

// Ratios of one reader's CPU per frame to QX_GetFrame's, over the rounds.
struct Ratios {
    std::vector<double> aProcess, aCaller;
    void Add(const Figures& stReader, const Figures& stFrame)
    {
        aProcess.push_back(stReader.CpuPerFrameUs() / stFrame.CpuPerFrameUs());
        aCaller.push_back(stReader.CallerCpuPerFrameUs() / stFrame.CallerCpuPerFrameUs());
    }
};

std::string Spread(std::vector<double> a)
{
    if (a.empty())
        return "none";
    std::sort(a.begin(), a.end());
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.2f-%.2f (median %.2f)", a.front(), a.back(), a[a.size() / 2]);
    return sz;
}

void PrintReader(const char* szName, const Figures& stFig, const Figures& stFrame)
{
    std::printf("  %-28s %5.0f frames/s, CPU/frame %5.0f us process (%.2f), %5.0f us caller (%.2f), "
                "%.2f allocations/frame, %llu dropped\n",
                szName, stFig.dFrames / kSeconds, stFig.CpuPerFrameUs(), stFig.CpuPerFrameUs() / stFrame.CpuPerFrameUs(),
                stFig.CallerCpuPerFrameUs(), stFig.CallerCpuPerFrameUs() / stFrame.CallerCpuPerFrameUs(),
                static_cast<double>(stFig.iAllocs) / stFig.dFrames, static_cast<unsigned long long>(stFig.iDropped));
}

void RunSource(const char* szName, int iFps, int& iPort)
{
    Ratios stArgb, stArgbB;
    for (int i = 0; i < kRounds; ++i) {
        const Figures stFrame = Measure(iPort++, iFps, Reader::kDefaultFrame);
        const Figures stArgbDefault = Measure(iPort++, iFps, Reader::kArgbDefault);
        const Figures stArgbOnB = Measure(iPort++, iFps, Reader::kArgbB);
        if (stFrame.dFrames <= 0 || stArgbDefault.dFrames <= 0 || stArgbOnB.dFrames <= 0) {
            std::printf("%s round %d: a reader got no frames\n", szName, i + 1);
            continue;
        }
        std::printf("%s round %d (ratios to QX_GetFrame):\n", szName, i + 1);
        PrintReader("QX_GetFrame default format", stFrame, stFrame);
        PrintReader("QX_GetFrameARGB default", stArgbDefault, stFrame);
        PrintReader("QX_GetFrameARGB on B alone", stArgbOnB, stFrame);
        std::fflush(stdout);
        stArgb.Add(stArgbDefault, stFrame);
        stArgbB.Add(stArgbOnB, stFrame);
    }
    std::printf("%s: QX_GetFrameARGB / QX_GetFrame CPU per frame, process (goal <= 1.5): %s on the default format, "
                "%s on B alone; caller thread: %s and %s\n",
                szName, Spread(stArgb.aProcess).c_str(), Spread(stArgbB.aProcess).c_str(),
                Spread(stArgb.aCaller).c_str(), Spread(stArgbB.aCaller).c_str());
}

} // namespace

int main()
{
    QX_Init();
    int iPort = 23100;
    RunSource("fast source", 0, iPort);
    RunSource("200 frames/s", kPacedFps, iPort);
    QX_Exit();
    return 0;
}
