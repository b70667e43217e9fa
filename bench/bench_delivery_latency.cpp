// bench_delivery_latency - how long a frame takes from the moment the camera
// hands it to the kernel to the moment the caller holds it, per frame:
//
//   reference:        plain blocking sockets, no library: command connection,
//                     image connection, sensor start, then recv() of header
//                     and payload into a buffer; the clock is read the moment
//                     the payload is complete.
//   whole-frame wait: the same with the image connection's low-water mark at
//                     a whole frame, so that recv() sleeps until header and
//                     payload are all there, as the library's stream thread
//                     does (shown for comparison; the goal is against the
//                     plain reference).
//   QX_GetFrame:      the clock is read when the call returns (the pixels are
//                     in the caller's buffer).
//   QX_AcquireFrame:  the clock is read when the call returns (the frame is
//                     lent, no copy); then QX_ReleaseFrame.
//
// The camera (the fake camera of the streaming benchmarks, in a child process
// of its own) sends whole 640 x 480 x 8 frames at a moderate pace, so that
// every frame finds an idle reader: this measures latency, not throughput.
// Just before it sends a frame it writes CLOCK_MONOTONIC into the frame's
// first 8 payload bytes; the clock is one for all processes of the host, so
// the reader subtracts. The three readers alternate round by round, each with
// a camera of its own; the first frames of each round are not counted
// (connection warm-up). Printed per reader: median, p90, p99 and max over all
// rounds, and the ratio of the library's medians to the reference's (pooled,
// and its range over the rounds). For the library the time is also split at
// the moment its stream thread had the whole frame (QX_GetFrameReceiveTime):
// send -> received, and received -> caller holds it.
//
// Run it inside a network namespace of its own (optional: rounds, frames per
// reader and round, frames per second):
//   sh tests/netns_run.sh build/bench/bench_delivery_latency [3 [300 [100]]]
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_camera_child.h"
#include "bench_plain_camera.h"
#include "bench_support.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"

using qxbench::CameraChild;
using qxbench::PlainCamera;
using qxbench::Range;

namespace {

int giRounds = 3;
int giFrames = 300;
int giFps = 100;
const int kWarmUpFrames = 10;
const int kFrameTimeoutMs = 2000;
const size_t kFrameBytes = size_t(640) * 480 * 8;

uint64_t MonotonicNs()
{
    timespec stNow{};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return uint64_t(stNow.tv_sec) * 1000000000u + uint64_t(stNow.tv_nsec);
}

// Latencies in microseconds; a stamp that is not a plausible send time (in
// the future, or older than a second) is counted apart instead.
struct Series {
    std::vector<double> a;
    double Quantile(double q) const
    {
        if (a.empty())
            return 0;
        std::vector<double> s = a;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, size_t(q * double(s.size())))];
    }
    double Median() const { return Quantile(0.5); }
    double Max() const { return a.empty() ? 0 : *std::max_element(a.begin(), a.end()); }
    void Append(const Series& st) { a.insert(a.end(), st.a.begin(), st.a.end()); }
};

struct Samples : Series {
    Series stHandover; // the library's receive complete -> caller holds the frame
    int iBadStamps = 0;
    int iFailures = 0;

    // False when the stamp is not a plausible send time (none, in the future
    // or older than a second): counted apart instead.
    bool Add(uint64_t iNowNs, const void* pPixels)
    {
        uint64_t iSentNs = 0;
        std::memcpy(&iSentNs, pPixels, sizeof(iSentNs));
        if (iSentNs == 0 || iSentNs > iNowNs || iNowNs - iSentNs > 1000000000u) {
            ++iBadStamps;
            return false;
        }
        a.push_back(double(iNowNs - iSentNs) / 1000.0);
        return true;
    }
    // The part after the library's stream thread had the whole frame.
    void AddHandover(uint64_t iNowNs, QX_Device_Handle_t hDev)
    {
        uint64_t iReceivedNs = 0;
        if (QX_GetFrameReceiveTime(hDev, &iReceivedNs, nullptr) == QX_Success && iReceivedNs <= iNowNs)
            stHandover.a.push_back(double(iNowNs - iReceivedNs) / 1000.0);
    }
    void Append(const Samples& st)
    {
        Series::Append(st);
        stHandover.Append(st.stHandover);
        iBadStamps += st.iBadStamps;
        iFailures += st.iFailures;
    }
};

// ---------------------------------------------------------------- readers

Samples Reference(bool bWholeFrameWait)
{
    Samples st;
    CameraChild child;
    PlainCamera clCam;
    if (!child.Start(giFps, true, true) || !clCam.Open(child.iCommandPort)) {
        st.iFailures = 1;
        return st;
    }
    clCam.SetReceiveTimeout(kFrameTimeoutMs);
    if (bWholeFrameWait)
        clCam.SetImageLowWater(int(sizeof(QX_LL_EthImageHeader) + kFrameBytes));
    if (!clCam.Command(CMD_DE_SENSOR_START)) {
        st.iFailures = 1;
        return st;
    }
    std::vector<uint8_t> aBuf(kFrameBytes, 1);
    for (int i = 0; i < kWarmUpFrames + giFrames; ++i) {
        uint32_t iCounter = 0;
        if (!clCam.RecvFrame(aBuf, &iCounter)) {
            ++st.iFailures;
            break;
        }
        const uint64_t iNowNs = MonotonicNs();
        if (i >= kWarmUpFrames)
            st.Add(iNowNs, aBuf.data());
    }
    clCam.Command(CMD_DE_SENSOR_STOP);
    return st;
}

// A camera opened through the library and streaming.
struct LibraryCamera {
    CameraChild child;
    QX_Device_Handle_t h = 0;
    bool bOpen = false;

    bool Open()
    {
        if (!child.Start(giFps, true, true))
            return false;
        const std::string szPath = "127.0.0.1:" + std::to_string(child.iCommandPort);
        bOpen = QX_Open(szPath.c_str(), 0, &h) == QX_Success;
        return bOpen && QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr) == QX_Success;
    }
    ~LibraryCamera()
    {
        if (bOpen)
            QX_Close(h);
    }
};

Samples GetFrame()
{
    Samples st;
    LibraryCamera cam;
    if (!cam.Open()) {
        st.iFailures = 1;
        return st;
    }
    std::vector<uint8_t> aPixels(kFrameBytes, 1);
    for (int i = 0; i < kWarmUpFrames + giFrames; ++i) {
        QX_FRAME_HEADER stHeader;
        size_t iBytes = aPixels.size();
        const QX_Result iResult = QX_GetFrameTimeout(cam.h, &stHeader, aPixels.data(), &iBytes, kFrameTimeoutMs);
        const uint64_t iNowNs = MonotonicNs();
        if (iResult != QX_Success || iBytes < sizeof(uint64_t)) {
            ++st.iFailures;
            continue;
        }
        if (i >= kWarmUpFrames && st.Add(iNowNs, aPixels.data()))
            st.AddHandover(iNowNs, cam.h);
    }
    return st;
}

Samples Acquire()
{
    Samples st;
    LibraryCamera cam;
    if (!cam.Open()) {
        st.iFailures = 1;
        return st;
    }
    for (int i = 0; i < kWarmUpFrames + giFrames; ++i) {
        QX_FRAME_HEADER stHeader;
        const void* pPixels = nullptr;
        size_t iBytes = 0;
        const QX_Result iResult = QX_AcquireFrame(cam.h, &stHeader, &pPixels, &iBytes, kFrameTimeoutMs);
        const uint64_t iNowNs = MonotonicNs();
        if (iResult != QX_Success) {
            ++st.iFailures;
            continue;
        }
        if (i >= kWarmUpFrames && iBytes >= sizeof(uint64_t) && st.Add(iNowNs, pPixels))
            st.AddHandover(iNowNs, cam.h);
        QX_ReleaseFrame(cam.h, pPixels);
    }
    return st;
}

// ---------------------------------------------------------------- figures

void PrintReader(const char* szName, const Samples& st)
{
    std::printf("  %-16s %6zu frames  median %7.1f us  p90 %7.1f  p99 %7.1f  max %8.1f", szName, st.a.size(),
                st.Median(), st.Quantile(0.9), st.Quantile(0.99), st.Max());
    if (st.iBadStamps || st.iFailures)
        std::printf("  (%d bad stamps, %d failed calls)", st.iBadStamps, st.iFailures);
    std::printf("\n");
    if (!st.stHandover.a.empty())
        std::printf("  %-16s   of which library received -> caller: median %6.1f us  p90 %7.1f  p99 %7.1f\n", "",
                    st.stHandover.Median(), st.stHandover.Quantile(0.9), st.stHandover.Quantile(0.99));
}

double MedianRatio(const Samples& stLib, const Samples& stRef)
{
    return stRef.Median() > 0 ? stLib.Median() / stRef.Median() : 0;
}

void PrintRatio(const char* szName, const Samples& stLib, const Samples& stRef, const Range& stRounds,
                const Samples& stWait, const Range& stWaitRounds)
{
    const double dRatio = MedianRatio(stLib, stRef);
    std::printf("  %-16s median %.2f x reference (rounds %.2f-%.2f), goal <= 1.1: %s;"
                " %.2f x whole-frame wait (rounds %.2f-%.2f)\n",
                szName, dRatio, stRounds.dMin, stRounds.dMax, dRatio > 0 && dRatio <= 1.1 ? "met" : "missed",
                MedianRatio(stLib, stWait), stWaitRounds.dMin, stWaitRounds.dMax);
}

// One round of every reader, each with a camera of its own.
struct Round {
    Samples stRef, stWait, stGet, stLent;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        giRounds = std::max(1, std::atoi(argv[1]));
    if (argc > 2)
        giFrames = std::max(10, std::atoi(argv[2]));
    if (argc > 3)
        giFps = std::max(1, std::atoi(argv[3]));
    QX_Init();
    Round stAll;
    Range stGetRatio, stLentRatio, stGetWaitRatio, stLentWaitRatio;
    for (int r = 0; r < giRounds; ++r) {
        Round st;
        st.stRef = Reference(false);
        st.stWait = Reference(true);
        st.stGet = GetFrame();
        st.stLent = Acquire();
        std::printf("round %d\n", r + 1);
        PrintReader("reference", st.stRef);
        PrintReader("whole-frame wait", st.stWait);
        PrintReader("QX_GetFrame", st.stGet);
        PrintReader("QX_AcquireFrame", st.stLent);
        std::fflush(stdout);
        if (st.stRef.Median() > 0 && st.stWait.Median() > 0) {
            stGetRatio.Add(MedianRatio(st.stGet, st.stRef));
            stLentRatio.Add(MedianRatio(st.stLent, st.stRef));
            stGetWaitRatio.Add(MedianRatio(st.stGet, st.stWait));
            stLentWaitRatio.Add(MedianRatio(st.stLent, st.stWait));
        }
        stAll.stRef.Append(st.stRef);
        stAll.stWait.Append(st.stWait);
        stAll.stGet.Append(st.stGet);
        stAll.stLent.Append(st.stLent);
    }
    QX_Exit();
    std::printf("camera send -> caller holds the frame, 640 x 480 x 8 at %d frames/s, %d rounds (all rounds):\n",
                giFps, giRounds);
    PrintReader("reference", stAll.stRef);
    PrintReader("whole-frame wait", stAll.stWait);
    PrintReader("QX_GetFrame", stAll.stGet);
    PrintReader("QX_AcquireFrame", stAll.stLent);
    PrintRatio("QX_GetFrame", stAll.stGet, stAll.stRef, stGetRatio, stAll.stWait, stGetWaitRatio);
    PrintRatio("QX_AcquireFrame", stAll.stLent, stAll.stRef, stLentRatio, stAll.stWait, stLentWaitRatio);
    return stAll.stRef.a.empty() || stAll.stGet.a.empty() || stAll.stLent.a.empty() ? 1 : 0;
}
