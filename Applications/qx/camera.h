// camera.h - one open camera for the qx subcommands, on the public interface.
#ifndef QX_TOOL_CAMERA_H
#define QX_TOOL_CAMERA_H

#include <cstdint>
#include <string>
#include <vector>

#include "qx_api.h"
#include "qx_formats.h"

namespace qx {

// Every camera enumeration finds within about iSeconds (at least one
// enumeration round of about a second), each listed once.
std::vector<QX_DEVICE_INFO> FindCameras(double dSeconds);

// DEVICE as the user gives it: "host[:port]" (port 1289 by default), an index
// into the list `qx ls` prints, or a serial number. Returns the path QX_Open
// takes; throws Failure when no camera of that index or serial answers.
std::string ResolveDevice(const std::string& sDevice);

struct FrameWait {
    int iTimeoutMs = 3000;  // longest wait for one frame
};

class Camera {
public:
    // Opens the camera named by sDevice (see ResolveDevice); throws Failure
    // with a message naming the address and the cause.
    explicit Camera(const std::string& sDevice);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    QX_Device_Handle_t Handle() const { return m_hDev; }
    const std::string& Path() const { return m_sPath; }

    // A text reply ("" when the camera does not answer).
    std::string QueryText(uint16_t iCode);
    // A 16-bit reply; false when the camera does not answer.
    bool QueryU16(uint16_t iCode, uint16_t* pValue);
    // A command with a 16-bit parameter; throws Failure naming sWhat.
    void SetU16(uint16_t iCode, uint16_t iValue, const char* szWhat);

    void SetFormat(int x, int y, int w, int h, int iFlags);
    void Start();
    void Stop();

    // The next frame, waiting at most iTimeoutMs; false when Ctrl-C came
    // first. Throws Failure when no frame comes or the camera is lost.
    bool NextFrame(qxf::Frame* pFrame, int iTimeoutMs = 3000);
    // The same into the caller's buffer of iCapacity bytes (kMaxFrameBytes
    // holds any frame); *piLength receives the pixel bytes delivered.
    bool NextFrameInto(QX_FRAME_HEADER* pHeader, uint8_t* pPixels, size_t iCapacity, size_t* piLength,
                       int iTimeoutMs = 3000);
    // The oldest queued frame lent in the library's memory, without a copy
    // (whole frame, default layout), until GiveBack; otherwise as
    // NextFrameInto. At most QX_MAX_HELD_FRAMES are lent at once.
    bool NextFrameLent(QX_FRAME_HEADER* pHeader, const uint8_t** ppPixels, size_t* piLength, int iTimeoutMs = 3000);
    // Gives a frame of NextFrameLent back; may be called from any thread.
    void GiveBack(const uint8_t* pPixels);
    // Host receive times of the frame NextFrame delivered last (0 = unknown).
    void ReceiveTimes(uint64_t* pRealtimeNs, uint64_t* pMonotonicNs);
    QX_STREAM_STATS Stats();

private:
    std::string m_sPath;
    QX_Device_Handle_t m_hDev = 0;
    bool m_bStarted = false;
    std::vector<uint8_t> m_aBuffer;
};

// Largest pixel buffer a frame can need.
constexpr size_t kMaxFrameBytes = size_t(qxf::kMaxCols) * qxf::kMaxRows * qxf::kMaxBytesPerPixel;

}  // namespace qx

#endif  // QX_TOOL_CAMERA_H
