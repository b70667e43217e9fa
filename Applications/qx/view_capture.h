// view_capture.h - one camera of `qx view`: a thread that keeps the camera
// open (reopening it after a loss), streams, and keeps only the newest frame.
#ifndef QX_TOOL_VIEW_CAPTURE_H
#define QX_TOOL_VIEW_CAPTURE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qx_formats.h"

namespace qx {

struct CaptureStatus {
    std::string sState;  // "connecting", "streaming", "stopped", "lost"
    std::string sMessage;
    uint64_t iFrames = 0;
    uint32_t iFrameCounter = 0;
    double dRate = 0;
    uint64_t iDropped = 0;
    uint64_t iResyncs = 0;
    uint64_t iCounterGaps = 0;
};

class ViewCapture {
public:
    explicit ViewCapture(const std::string& sDevice);
    ~ViewCapture();

    // Newest frame with a number above iAfter, or null (never waits).
    std::shared_ptr<const qxf::Frame> NewestAfter(uint64_t iAfter, uint64_t* piNumber) const;
    CaptureStatus Status() const;
    const std::string& Device() const { return m_sDevice; }

    // The view's own controls.
    void SetRunning(bool bRun);
    void SetFps(int iFps);
    // x,y,w,h; w or h 0 clears the window.
    void SetWindow(int x, int y, int w, int h);

private:
    void Run();
    void Stream();

    std::string m_sDevice;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<const qxf::Frame> m_pNewest;
    uint64_t m_iNumber = 0;
    CaptureStatus m_stStatus;
    bool m_bRun = true;
    int m_iFps = 0;
    int m_aWindow[4] = {-1, -1, -1, -1};
    bool m_bSettingsChanged = true;
    std::atomic<bool> m_bQuit{false};
    std::thread m_thread;
};

}  // namespace qx

#endif  // QX_TOOL_VIEW_CAPTURE_H
