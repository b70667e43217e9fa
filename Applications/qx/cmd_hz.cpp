// qx hz: frame rate and jitter of a camera's stream.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "interrupt.h"
#include "progress.h"
#include "qx_tool.h"

namespace qx {

namespace {

struct HzOptions {
    std::string sDevice;
    int iFrames = 100;
    bool bJson = false;
    StreamOptions stStream;
};

// All fields stay 0 when there are no intervals.
struct IntervalStats {
    double dMedian = 0, dMin = 0, dMax = 0, dStdDev = 0, dMean = 0;
};

// Takes its argument by value because sorting would otherwise reorder the caller's list.
IntervalStats Summarise(std::vector<double> aMs)
{
    IntervalStats st;
    if (aMs.empty())
        return st;
    std::sort(aMs.begin(), aMs.end());
    const size_t n = aMs.size();
    // An even count has no middle element, so the two around the middle are averaged: 10, 20, 30,
    // 40 gives (20 + 30) / 2 = 25.
    st.dMedian = n % 2 ? aMs[n / 2] : (aMs[n / 2 - 1] + aMs[n / 2]) / 2;
    st.dMin = aMs.front();
    st.dMax = aMs.back();
    for (double d : aMs)
        st.dMean += d / double(n);
    // Needs the finished mean, hence the separate loop. Dividing by n gives the deviation of the
    // measured intervals themselves, not an estimate for a larger set: 10 and 20 give 5.
    for (double d : aMs)
        st.dStdDev += (d - st.dMean) * (d - st.dMean) / double(n);
    st.dStdDev = std::sqrt(st.dStdDev);
    return st;
}

// Stands in for the receive time when the library reports none. It is read after the frame was
// delivered, so it includes the delay up to that point.
uint64_t NowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

int RunHz(const HzOptions& stOptions)
{
    Camera clCamera(stOptions.sDevice);
    StartStream(clCamera, stOptions.stStream);
    qxf::Frame stFrame;
    // Frames that queued up while the stream started would arrive in a burst:
    // the measurement starts after the first three frames and any queued.
    for (int i = 0; i < 3; ++i)
        if (!clCamera.NextFrame(&stFrame))
            throw Failure("interrupted before the first frames arrived");
    // Empties the queue without waiting for new frames, as NextFrame is called only while one is
    // available.
    while (QX_FrameAvailable(clCamera.Handle()) == QX_Success)
        if (!clCamera.NextFrame(&stFrame))
            break;
    // Taken after the queue is drained, so that drops and resyncs from the start-up are subtracted
    // from the totals below.
    const QX_STREAM_STATS stBefore = clCamera.Stats();
    ProgressLine clProgress;
    std::vector<double> aIntervalsMs;
    uint64_t iFirstNs = 0, iLastNs = 0, iGaps = 0;
    uint32_t iLastCounter = 0, iReported = 0;
    int iCount = 0;
    // The count is tested first, so no extra frame is awaited after the last one. Ctrl-C simply
    // ends the loop, and what was measured so far is still reported.
    while (iCount < stOptions.iFrames && clCamera.NextFrame(&stFrame)) {
        uint64_t iRealtimeNs = 0, iNs = 0;
        clCamera.ReceiveTimes(&iRealtimeNs, &iNs);
        if (iNs == 0)
            iNs = NowNs();
        if (iCount == 0) {
            iFirstNs = iNs;
        } else {
            // The first frame has no predecessor, so n frames give n - 1 intervals.
            aIntervalsMs.push_back(double(iNs - iLastNs) / 1e6);
            // Counts the missing frames, not the places where they are missing: 13 after 10 adds
            // 2. A counter that repeats or falls back adds nothing.
            if (stFrame.stHeader.framecounter > iLastCounter + 1)
                iGaps += stFrame.stHeader.framecounter - iLastCounter - 1;
        }
        iLastNs = iNs;
        iLastCounter = stFrame.stHeader.framecounter;
        iReported = stFrame.stHeader.reportedframerate;
        ++iCount;
        // A rate needs two frames, and aIntervalsMs.back() needs at least one entry.
        if (clProgress.Enabled() && iCount > 1)
            clProgress.Show(Format("%d frames  %.2f fps  last interval %.1f ms  %llu counter gaps", iCount,
                                   (iCount - 1) / (double(iNs - iFirstNs) / 1e9), aIntervalsMs.back(),
                                   static_cast<unsigned long long>(iGaps)));
    }
    clProgress.End();
    clCamera.Stop();
    // With fewer than two frames there is no time span to divide by.
    if (iCount < 2)
        throw Failure(Interrupted() ? "interrupted before two frames arrived" : "fewer than two frames arrived");
    const QX_STREAM_STATS stAfter = clCamera.Stats();
    const IntervalStats st = Summarise(aIntervalsMs);
    // Divides intervals, not frames, by the time between first and last frame: 101 frames over 2 s
    // are 100 / 2 = 50 fps.
    const double dRate = (iCount - 1) / (double(iLastNs - iFirstNs) / 1e9);
    // The library's counters are not reset for a measurement, so the reading from before the loop
    // is subtracted.
    const unsigned long long iDrops = stAfter.frames_dropped - stBefore.frames_dropped;
    const unsigned long long iResyncs = stAfter.resyncs - stBefore.resyncs;
    if (stOptions.bJson) {
        printf("{\"frames\": %d, \"rate_hz\": %.4f, \"reported_rate\": %u, \"interval_ms\": {\"median\": %.4f, "
               "\"min\": %.4f, \"max\": %.4f, \"mean\": %.4f, \"stddev\": %.4f}, \"counter_gaps\": %llu, "
               "\"dropped\": %llu, \"resyncs\": %llu, \"library_rate_hz\": %.4f}\n",
               iCount, dRate, iReported, st.dMedian, st.dMin, st.dMax, st.dMean, st.dStdDev,
               static_cast<unsigned long long>(iGaps), iDrops, iResyncs, stAfter.frame_rate);
        return kExitOk;
    }
    printf("%d frames from %s: %.2f fps (camera set to %u)\n", iCount, clCamera.Path().c_str(), dRate, iReported);
    printf("interval ms: median %.2f  min %.2f  max %.2f  std dev %.2f\n", st.dMedian, st.dMin, st.dMax,
           st.dStdDev);
    printf("counter gaps %llu  dropped %llu  resyncs %llu\n", static_cast<unsigned long long>(iGaps), iDrops,
           iResyncs);
    return kExitOk;
}

}  // namespace

void AddHz(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<HzOptions>();
    CLI::App* pCommand = clApp.add_subcommand("hz", "frame rate and jitter of a camera (Ctrl-C ends early)");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    // The minimum of 2 matches RunHz, which cannot form an interval from a single frame.
    pCommand->add_option("-n,--frames", pOptions->iFrames, "frames to measure (default 100)")
        ->check(CLI::Range(2, 100000000));
    pCommand->add_flag("--json", pOptions->bJson, "print the summary as JSON");
    AddStreamOptions(pCommand, &pOptions->stStream);
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunHz(*pOptions); }; });
}

}  // namespace qx
