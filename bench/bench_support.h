// bench_support.h - timing and the full-sensor fake frame shared by the
// benchmarks that stream frames.
#ifndef QX_BENCH_SUPPORT_H
#define QX_BENCH_SUPPORT_H

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "fake_camera.h"

namespace qxbench {

// Wall-clock seconds since t0.
inline double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system CPU seconds of this process, all threads.
inline double ProcessCpuSeconds()
{
    rusage stUsage{};
    getrusage(RUSAGE_SELF, &stUsage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(stUsage.ru_utime) + seconds(stUsage.ru_stime);
}

// A whole 640 x 480 frame of 8 bytes per pixel, as the camera sends by default.
inline qxtest::FakeFrame FullSensorFrame()
{
    qxtest::FakeFrame stFrame;
    stFrame.iRows = 480;
    stFrame.iCols = 640;
    stFrame.iBytesPerPixel = 8;
    return stFrame;
}

// The smallest and largest of a series of figures, e.g. one per round.
struct Range {
    double dMin = 0, dMax = 0;
    bool bAny = false;
    void Add(double d)
    {
        dMin = bAny ? std::min(dMin, d) : d;
        dMax = bAny ? std::max(dMax, d) : d;
        bAny = true;
    }
    std::string Text(const char* szFormat = "%.2f") const
    {
        char ac[64], acMin[24], acMax[24];
        std::snprintf(acMin, sizeof(acMin), szFormat, dMin);
        std::snprintf(acMax, sizeof(acMax), szFormat, dMax);
        std::snprintf(ac, sizeof(ac), "%s-%s", acMin, acMax);
        return bAny ? ac : "n/a";
    }
};

} // namespace qxbench

#endif // QX_BENCH_SUPPORT_H
