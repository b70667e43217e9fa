// camera_source.cpp - one camera opened through libqx_api.
#include "camera_source.h"

#include <cstdio>
#include <cstring>

namespace qxdds {

namespace {

// Largest frame the cameras send: 1280 rows of 960 pixels; B, Z, X and Y
// take 8 bytes a pixel.
const size_t kMaxFrameBytes = size_t(1280) * 960 * 8;

// Sends one command and returns the result of QX_IOCtl; the response code stays local. On entry
// *piReplyLen is the room in pReply.
QX_Result Command(QX_Device_Handle_t hDevice, QX_CmdCode_t iCommand, void* pParam, int iParamLen,
                  void* pReply = nullptr, int* piReplyLen = nullptr)
{
    QX_CmdRespCode_t iResponse = 0;
    return QX_IOCtl(hDevice, iCommand, pParam, iParamLen, &iResponse, pReply, piReplyLen);
}

} // namespace

// A code missing from the table comes back as the bare hex number, without a name.
std::string ResultText(QX_Result iResult)
{
    static const struct {
        QX_Result iCode;
        const char* szName;
    } astNames[] = {
        {QX_Success, "QX_Success"}, {QX_Failure, "QX_Failure"}, {QX_BAD_HANDLE, "QX_BAD_HANDLE"},
        {QX_BAD_PARAMETERS, "QX_BAD_PARAMETERS"}, {QX_INCORRECT_CALIBCONFIG, "QX_INCORRECT_CALIBCONFIG"},
        {QX_DEVICE_NOT_FOUND, "QX_DEVICE_NOT_FOUND"}, {QX_DEVICE_BUSY, "QX_DEVICE_BUSY"},
        {QX_NOT_SUPPORTED, "QX_NOT_SUPPORTED"}, {QX_STREAM_NOT_RUNNING, "QX_STREAM_NOT_RUNNING"},
        {QX_STREAM_NO_IMAGES, "QX_STREAM_NO_IMAGES"}, {QX_TIMEOUT, "QX_TIMEOUT"},
        {QX_CMD_SEND_FAILED, "QX_CMD_SEND_FAILED"}, {QX_CMD_RECV_FAILED, "QX_CMD_RECV_FAILED"},
        {QX_NOT_INITIALIZED, "QX_NOT_INITIALIZED"},
    };
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "0x%04x", unsigned(iResult));
    for (const auto& stName : astNames)
        if (stName.iCode == iResult)
            return std::string(stName.szName) + " (" + szCode + ")";
    return szCode;
}

CameraSource::CameraSource(const std::string& sPath) : m_sPath(sPath) {}

CameraSource::~CameraSource()
{
    Close();
}

QX_Result CameraSource::Open(const CameraSettings& stSettings)
{
    // A reopen first gives back the old handle, which would otherwise be overwritten below.
    Close();
    QX_Device_Handle_t hDevice = 0;
    QX_Result iResult = QX_Open(m_sPath.c_str(), 0, &hDevice);
    if (iResult != QX_Success)
        return iResult;
    char szSerial[32] = {0};
    // One byte less than the zeroed buffer, so the text stays terminated even when the reply fills
    // it.
    int iSerialLen = sizeof(szSerial) - 1;
    // A failed serial query does not fail the open: a serial from an earlier open is kept, and
    // without one the path stands in.
    if (Command(hDevice, CMD_DE_GET_UNIT_NUMBER, nullptr, 0, szSerial, &iSerialLen) == QX_Success &&
        szSerial[0] != '\0')
        m_sSerial = szSerial;
    else if (m_sSerial.empty())
        m_sSerial = m_sPath;
    if (stSettings.iFps > 0) {
        int16_t iFps = static_cast<int16_t>(stSettings.iFps);
        iResult = Command(hDevice, CMD_DE_SET_FPS, &iFps, sizeof(iFps));
    }
    // From here a step runs only while iResult is still QX_Success, so the first failure is the
    // one returned. Rate and window are set before the sensor starts.
    if (iResult == QX_Success)
        iResult = stSettings.bWindow
                      ? QX_SetFrameDataFmt(hDevice, stSettings.iX, stSettings.iY, stSettings.iW, stSettings.iH,
                                           QX_FMT_DEFAULT)
                      : QX_SetFrameDataFmt(hDevice, -1, -1, -1, -1, QX_FMT_DEFAULT);
    if (iResult == QX_Success)
        iResult = Command(hDevice, CMD_DE_SENSOR_START, nullptr, 0);
    // m_bOpen is still false here, so Close() would do nothing and the local handle has to be
    // closed directly.
    if (iResult != QX_Success) {
        QX_Close(hDevice);
        return iResult;
    }
    // Allocated once, 1280 * 960 * 8 = 9830400 bytes, and kept across reopens.
    if (m_aPixels.empty())
        m_aPixels.resize(kMaxFrameBytes);
    m_hDevice = hDevice;
    m_bOpen = true;
    return QX_Success;
}

QX_Result CameraSource::NextFrame(PlanarFrame& o_stFrame, uint64_t& o_iStampNs)
{
    if (!m_bOpen)
        return QX_BAD_HANDLE;
    QX_FRAME_HEADER stHeader;
    // Passes the buffer's capacity in; afterwards it is compared with the size the header implies.
    // A 640x480 frame needs 640 * 480 * 8 = 2457600 bytes.
    size_t iBytes = m_aPixels.size();
    const QX_Result iResult = QX_GetFrame(m_hDevice, &stHeader, m_aPixels.data(), &iBytes);
    if (iResult != QX_Success)
        return iResult;
    // Only whole planar B, Z, X, Y frames are turned into messages.
    if (stHeader.bytesperpixel != 8 || iBytes < PlanarFrameBytes(stHeader.ncols, stHeader.nrows))
        return QX_Failure;
    uint64_t iRealtimeNs = 0;
    // A missing receive time does not drop the frame; its stamp is then 0.
    if (QX_GetFrameReceiveTime(m_hDevice, nullptr, &iRealtimeNs) != QX_Success)
        iRealtimeNs = 0;
    o_stFrame.pPixels = m_aPixels.data();
    o_stFrame.iWidth = stHeader.ncols;
    o_stFrame.iHeight = stHeader.nrows;
    o_iStampNs = iRealtimeNs;
    return QX_Success;
}

// May be called repeatedly, as Open and the destructor do. Serial and pixel buffer survive it.
void CameraSource::Close()
{
    if (!m_bOpen)
        return;
    QX_Close(m_hDevice);
    m_bOpen = false;
    m_hDevice = 0;
}

} // namespace qxdds
