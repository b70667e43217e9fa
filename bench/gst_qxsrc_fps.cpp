// gst_qxsrc_fps - frames per second through "qxsrc ! fakesink" against the
// rate the library itself delivers to a QX_GetFrame loop, both from a fake
// camera that sends 640 x 480 frames as fast as the connection takes them.
// The two alternate in short runs so that other load on the machine weighs on
// both; the figures that matter are the ratios. Besides the rates, the CPU
// time the reading thread spends per frame (QX_GetFrame loop against the
// element's streaming thread) shows the element's own cost, which a loaded
// machine does not blur.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/gstreamer/bench_qxsrc_fps'
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fake_camera.h"
#include "gstqxsrc.h"
#include "qx_api.h"
#include "qx_commands.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::SecondsSince;
using qxbench::FullSensorFrame;

namespace {

const double kSeconds = 1.0;
const int kRounds = 9;

struct Plane {
    const char* szName; // the element's plane property
    int iFormatFlags;   // the same choice for QX_SetFrameDataFmt
    size_t iBytesPerPixel;
};

struct Rate {
    double dFps = 0;
    double dCpuUsPerFrame = 0; // CPU time of the reading thread per frame
};

double ThreadCpuUs()
{
    timespec stNow;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stNow);
    return static_cast<double>(stNow.tv_sec) * 1e6 + static_cast<double>(stNow.tv_nsec) / 1e3;
}

double Median(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return aValues[aValues.size() / 2];
}

// Frames per second a QX_GetFrame loop receives.
Rate LibraryFps(const Plane& stPlane)
{
    FakeCamera cam;
    QX_Device_Handle_t h = 0;
    Rate stRate;
    if (!cam.Start() || QX_Open(cam.DevicePath().c_str(), 0, &h) != QX_Success || !cam.WaitImageConnection(2000))
        return stRate;
    QX_SetFrameDataFmt(h, 0, 0, 0, 0, stPlane.iFormatFlags);
    QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    std::vector<uint8_t> aPixels(640 * 480 * stPlane.iBytesPerPixel);
    cam.StartFastStream(FullSensorFrame());
    QX_FRAME_HEADER stHeader;
    size_t iLen = aPixels.size();
    // Counted from the first frame on, as the element's rate is.
    for (int i = 0; i < 10 && QX_GetFrame(h, &stHeader, aPixels.data(), &iLen) != QX_Success; ++i)
        iLen = aPixels.size();
    uint64_t iFrames = 0;
    const double dCpu0 = ThreadCpuUs();
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        iLen = aPixels.size();
        if (QX_GetFrame(h, &stHeader, aPixels.data(), &iLen) == QX_Success)
            ++iFrames;
    }
    const double dSeconds = SecondsSince(t0);
    const double dCpu = ThreadCpuUs() - dCpu0;
    cam.StopFastStream();
    QX_Close(h);
    stRate.dFps = static_cast<double>(iFrames) / dSeconds;
    stRate.dCpuUsPerFrame = iFrames > 0 ? dCpu / static_cast<double>(iFrames) : 0;
    return stRate;
}

// Buffers seen at the sink and the streaming thread's CPU time at the last.
struct SinkCount {
    std::atomic<uint64_t> iBuffers{0};
    std::atomic<double> dCpuUs{0};
};

GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer pData)
{
    SinkCount* pCount = static_cast<SinkCount*>(pData);
    pCount->dCpuUs.store(ThreadCpuUs());
    pCount->iBuffers.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Frames per second through qxsrc ! fakesink, counted at the sink.
Rate ElementFps(const Plane& stPlane)
{
    FakeCamera cam;
    Rate stRate;
    if (!cam.Start())
        return stRate;
    const std::string sPipeline = "qxsrc name=src device=" + cam.DevicePath() + " plane=" + stPlane.szName +
                                  " ! fakesink name=sink sync=false";
    GstElement* pPipeline = gst_parse_launch(sPipeline.c_str(), nullptr);
    if (!pPipeline)
        return stRate;
    GstElement* pSink = gst_bin_get_by_name(GST_BIN(pPipeline), "sink");
    GstPad* pPad = gst_element_get_static_pad(pSink, "sink");
    SinkCount stCount;
    gst_pad_add_probe(pPad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &stCount, nullptr);
    gst_object_unref(pPad);
    gst_object_unref(pSink);

    gst_element_set_state(pPipeline, GST_STATE_PLAYING);
    if (cam.WaitImageConnection(5000)) {
        cam.StartFastStream(FullSensorFrame());
        const auto tFirst = Clock::now();
        while (stCount.iBuffers.load() == 0 && SecondsSince(tFirst) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t iStart = stCount.iBuffers.load();
        const double dCpu0 = stCount.dCpuUs.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const uint64_t iFrames = stCount.iBuffers.load() - iStart;
        const double dCpu = stCount.dCpuUs.load() - dCpu0;
        stRate.dFps = static_cast<double>(iFrames) / SecondsSince(t0);
        stRate.dCpuUsPerFrame = iFrames > 0 ? dCpu / static_cast<double>(iFrames) : 0;
        cam.StopFastStream();
    }
    gst_element_set_state(pPipeline, GST_STATE_NULL);
    gst_object_unref(pPipeline);
    return stRate;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_qx_src_register(nullptr);
    QX_Init();
    const Plane aPlanes[] = {{"z", QX_FMT_Z, 2}, {"bzxy", QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_INTERLEAVED, 8}};
    for (const Plane& stPlane : aPlanes) {
        std::vector<double> aLibraryFps, aElementFps, aRatios, aLibraryCpu, aElementCpu;
        for (int i = 0; i < kRounds; ++i) {
            const Rate stLibrary = LibraryFps(stPlane);
            const Rate stElement = ElementFps(stPlane);
            std::printf("plane=%s round %d: QX_GetFrame %.0f frames/s (%.0f us CPU/frame), qxsrc ! fakesink %.0f "
                        "frames/s (%.0f us CPU/frame), ratio %.2f\n",
                        stPlane.szName, i + 1, stLibrary.dFps, stLibrary.dCpuUsPerFrame, stElement.dFps,
                        stElement.dCpuUsPerFrame, stLibrary.dFps > 0 ? stElement.dFps / stLibrary.dFps : 0.0);
            aLibraryFps.push_back(stLibrary.dFps);
            aElementFps.push_back(stElement.dFps);
            aRatios.push_back(stLibrary.dFps > 0 ? stElement.dFps / stLibrary.dFps : 0.0);
            aLibraryCpu.push_back(stLibrary.dCpuUsPerFrame);
            aElementCpu.push_back(stElement.dCpuUsPerFrame);
        }
        const double dBestLibrary = *std::max_element(aLibraryFps.begin(), aLibraryFps.end());
        const double dBestElement = *std::max_element(aElementFps.begin(), aElementFps.end());
        std::printf("plane=%s: best QX_GetFrame %.0f frames/s, best qxsrc ! fakesink %.0f frames/s, ratio of bests "
                    "%.2f, median ratio %.2f (goal >= 0.90); reading thread CPU per frame, medians: QX_GetFrame "
                    "%.0f us, qxsrc %.0f us (640 x 480)\n",
                    stPlane.szName, dBestLibrary, dBestElement, dBestLibrary > 0 ? dBestElement / dBestLibrary : 0.0,
                    Median(aRatios), Median(aLibraryCpu), Median(aElementCpu));
    }
    QX_Exit();
    return 0;
}
