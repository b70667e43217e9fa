// camera_source.h - one camera opened through libqx_api and streaming frames
// with the components B, Z, X and Y in the planar layout.
#ifndef QX_DDS_CAMERA_SOURCE_H
#define QX_DDS_CAMERA_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame_messages.h"
#include "qx_api.h"

namespace qxdds {

struct CameraSettings {
    int iFps = 0;                   // 0: leave the camera's rate
    bool bWindow = false;           // false: whole frames
    int iX = 0, iY = 0, iW = 0, iH = 0; // window of interest
};

class CameraSource {
public:
    // sPath as QX_Open takes it: "a.b.c.d:port".
    explicit CameraSource(const std::string& sPath);
    ~CameraSource();

    const std::string& Path() const { return m_sPath; }
    // The camera's unit number, known after the first successful open.
    const std::string& Serial() const { return m_sSerial; }
    bool IsOpen() const { return m_bOpen; }

    // Opens the camera, applies the settings and starts the sensor.
    QX_Result Open(const CameraSettings& stSettings);
    // Waits up to about 1.2 s for the next frame. o_stFrame points into this
    // object's buffer until the next call; o_iStampNs is the frame's receive
    // time (ns since 1970).
    QX_Result NextFrame(PlanarFrame& o_stFrame, uint64_t& o_iStampNs);
    void Close();

private:
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    std::string m_sPath;
    std::string m_sSerial;
    QX_Device_Handle_t m_hDevice = 0;
    bool m_bOpen = false;
    std::vector<uint8_t> m_aPixels;
};

// A result code as text ("QX_TIMEOUT (0x100b)").
std::string ResultText(QX_Result iResult);

} // namespace qxdds

#endif // QX_DDS_CAMERA_SOURCE_H
