// The capture side of the viewer: camera open and reopen, newest frame only.
#include "view_capture.h"

#include <algorithm>
#include <chrono>

#include "camera.h"
#include "interrupt.h"
#include "qx_tool.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Starts the thread that owns the camera. The other methods never touch the camera: they leave
// settings in members or read results from them, under m_mutex.
ViewCapture::ViewCapture(const std::string& sDevice) : m_sDevice(sDevice)
{
    // Set before the thread exists, so it needs no lock and the first Status call already has a
    // state to show.
    m_stStatus.sState = "connecting";
    m_thread = std::thread([this] { Run(); });
}

// Quit must be set before the join, because Run and Stream leave their loops on it. The join then
// lasts until the thread has finished its current camera call or wait.
ViewCapture::~ViewCapture()
{
    m_bQuit = true;
    m_wake.notify_all();
    m_thread.join();
}

// The number and the frame are read under one lock, so they belong together. Numbers start at 1,
// so iAfter 0 gets the first frame there is; with frame 7 the newest, iAfter 7 gives null while
// *piNumber is still set to 7. The shared pointer keeps a frame alive for its reader after the
// thread has replaced it.
std::shared_ptr<const qxf::Frame> ViewCapture::NewestAfter(uint64_t iAfter, uint64_t* piNumber) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *piNumber = m_iNumber;
    return m_iNumber > iAfter ? m_pNewest : nullptr;
}

// Hands out a copy made under the lock, so its fields are not changed while the caller reads them.
CaptureStatus ViewCapture::Status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stStatus;
}

// Records the wish; Stream carries it out on its next pass, after the frame it is waiting for, or
// within about 100 ms when stopped.
void ViewCapture::SetRunning(bool bRun)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRun = bRun;
    m_bSettingsChanged = true;
}

void ViewCapture::SetFps(int iFps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iFps = iFps;
    m_bSettingsChanged = true;
}

void ViewCapture::SetWindow(int x, int y, int w, int h)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Either size at 0 or below drops the whole window. All four values become -1, the form that
    // SetFormat takes for the full image.
    const bool bClear = w <= 0 || h <= 0;
    m_aWindow[0] = bClear ? -1 : x;
    m_aWindow[1] = bClear ? -1 : y;
    m_aWindow[2] = bClear ? -1 : w;
    m_aWindow[3] = bClear ? -1 : h;
    m_bSettingsChanged = true;
}

// Opens the camera and streams until it is lost or the viewer ends; then
// tries again every second.
void ViewCapture::Run()
{
    // Stream comes back when it should end, when NextFrame gives false, or by an exception when
    // the camera can't be opened or fails. The loop condition then decides whether to try again.
    while (!m_bQuit && !Interrupted()) {
        try {
            Stream();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A camera that has delivered a frame at some time, or was already marked lost, is
            // shown as lost. One that never came up stays at connecting. iFrames is not reset by a
            // reopen, so the distinction lasts for the life of the object.
            m_stStatus.sState = m_stStatus.iFrames > 0 || m_stStatus.sState == "lost" ? "lost" : "connecting";
            m_stStatus.sMessage = e.what();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate ends the pause early on quit and keeps a spurious wake-up from shortening
        // it.
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_bQuit.load(); });
    }
}

// One opening of the camera, from open to loss or quit. clCamera is a local, so every way out,
// exceptions included, destroys it before Run opens the next one.
void ViewCapture::Stream()
{
    Camera clCamera(m_sDevice);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A newly opened camera knows nothing of the viewer's settings. Raising the flag makes the
        // first pass send them, so a window or frame rate chosen before a loss still holds after
        // it.
        m_bSettingsChanged = true;
        m_stStatus.sMessage = clCamera.Path();
    }
    // These start afresh with each opening, so the time and the counter jump across a loss go
    // neither into the rate nor into the gaps.
    bool bRunning = false;
    uint32_t iLastCounter = 0;
    bool bHaveCounter = false;
    Clock::time_point tLast;
    double dIntervalS = 0;
    while (!m_bQuit && !Interrupted()) {
        bool bChanged = false, bRun = false;
        int iFps = 0, w[4];
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is cleared in the same lock that copies the settings. A change made during
            // the camera calls below raises it again and is picked up on the next pass. Those
            // calls run without the lock, so Status and NewestAfter need not wait for the camera.
            bChanged = m_bSettingsChanged;
            m_bSettingsChanged = false;
            bRun = m_bRun;
            iFps = m_iFps;
            std::copy(m_aWindow, m_aWindow + 4, w);
        }
        if (bChanged) {
            // 0 means no frame rate was chosen, and the camera keeps its own.
            if (iFps > 0)
                clCamera.SetU16(CMD_DE_SET_FPS, uint16_t(iFps), "the frame rate");
            clCamera.SetFormat(w[0], w[1], w[2], w[3], QX_FMT_DEFAULT);
            // Start and Stop are sent on a change of state alone, so a new window or frame rate
            // during streaming doesn't restart the stream.
            if (bRun && !bRunning)
                clCamera.Start();
            if (!bRun && bRunning)
                clCamera.Stop();
            bRunning = bRun;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stStatus.sState = bRunning ? "streaming" : "stopped";
        }
        if (!bRunning) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The setters don't notify, so a stopped view looks for new settings every 100 ms.
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        // A new frame object for each pass, because readers may still hold the previous one.
        auto pFrame = std::make_shared<qxf::Frame>();
        // A camera silent for 1.5 s counts as lost.
        try {
            if (!clCamera.NextFrame(pFrame.get(), 1500))
                return;
        } catch (const std::exception& e) {
            // Shown at once: closing the lost camera may itself take seconds.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stStatus.sState = "lost";
            m_stStatus.sMessage = e.what();
            throw;
        }
        const QX_STREAM_STATS stStats = clCamera.Stats();
        const Clock::time_point tNow = Clock::now();
        if (bHaveCounter) {
            const double d = std::chrono::duration<double>(tNow - tLast).count();
            // A moving average that gives the newest interval a weight of a tenth; the first
            // interval is taken as it is. At a steady 0.04 s (25 fps), one interval of 0.14 s
            // gives 0.036 + 0.014 = 0.05 s, shown as 20 fps.
            dIntervalS = dIntervalS > 0 ? 0.9 * dIntervalS + 0.1 * d : d;
        }
        tLast = tNow;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A step from counter 10 to 13 adds 2 missing frames. The comparison also keeps the
        // unsigned subtraction from wrapping when the counter goes backwards.
        if (bHaveCounter && pFrame->stHeader.framecounter > iLastCounter + 1)
            m_stStatus.iCounterGaps += pFrame->stHeader.framecounter - iLastCounter - 1;
        iLastCounter = pFrame->stHeader.framecounter;
        bHaveCounter = true;
        m_pNewest = std::move(pFrame);
        // Counts on across reopens, unlike the camera's own counter, so a number a reader
        // remembers stays usable in NewestAfter.
        ++m_iNumber;
        m_stStatus.sState = "streaming";
        ++m_stStatus.iFrames;
        m_stStatus.iFrameCounter = iLastCounter;
        m_stStatus.dRate = dIntervalS > 0 ? 1.0 / dIntervalS : 0.0;
        m_stStatus.iDropped = stStats.frames_dropped;
        m_stStatus.iResyncs = stStats.resyncs;
    }
}

}  // namespace qx
