// Opening a camera by address, index or serial, and the calls every
// subcommand makes on it.
#include "camera.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "interrupt.h"
#include "qx_tool.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Built on the steady clock, so a change of the system time cannot stretch or cut a wait.
double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Decides whether DEVICE is read as an index or as a serial number: "12" is an index, "12345" is
// not, because five digits exceed the limit of four. An all-digit serial of four digits or fewer
// is therefore taken as an index. The limit also keeps the later std::stoul within range, and an
// empty string gives false.
bool IsAllDigits(const std::string& s)
{
    return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A colon anywhere counts as a port already given: "cam.local" becomes "cam.local:1289", while
// "cam.local:2000" stays as it is.
std::string WithDefaultPort(const std::string& sAddress)
{
    return sAddress.find(':') == std::string::npos ? sAddress + ":1289" : sAddress;
}

// Turns the result of QX_Open into a sentence the user can act on. Results without a case of their
// own end in the default text, which adds the time waited and the name of the result.
std::string OpenFailure(const std::string& sPath, QX_Result eResult, double dSeconds)
{
    switch (eResult) {
    case QX_DEVICE_BUSY: return Format("the camera at %s is busy (another host has it open)", sPath.c_str());
    case QX_INCORRECT_CALIBCONFIG:
        return Format("the camera at %s has no configuration and calibration", sPath.c_str());
    case QX_BAD_PARAMETERS: return Format("'%s' is not a camera address (host[:port])", sPath.c_str());
    default:
        return Format("no camera answered at %s within %.1f s (%s)", sPath.c_str(), dSeconds,
                      ResultName(eResult).c_str());
    }
}

}  // namespace

// Collects the answers of several enumeration rounds, keyed by szPath. Cameras stay in the order
// in which they were first seen, and ResolveDevice uses that order as the index.
std::vector<QX_DEVICE_INFO> FindCameras(double dSeconds)
{
    std::vector<QX_DEVICE_INFO> aFound;
    const auto t0 = Clock::now();
    // The body runs once before the time is checked, and another round starts only if a full
    // second still fits. With dSeconds 1.0 there is a single round. With 3.0 and rounds of one
    // second, the check after the first is 1 + 1 < 3 and goes on, and after the second 2 + 1 < 3
    // fails and ends the loop.
    do {
        std::vector<QX_DEVICE_INFO> aRound(256);
        int iCount = int(aRound.size());
        const QX_Result eResult = QX_EnumDevices2(aRound.data(), &iCount);
        // Too many devices is not an error here: the entries that were returned are still merged
        // into the list.
        if (eResult != QX_Success && eResult != QX_TOO_MANY_DEVICES)
            throw Failure("enumeration failed: " + ResultName(eResult));
        for (int i = 0; i < iCount; ++i) {
            QX_DEVICE_INFO& stInfo = aRound[size_t(i)];
            // The last byte of each text field is forced to zero, because strcmp below and the
            // string conversions in ResolveDevice read up to a terminator.
            stInfo.szPath[sizeof stInfo.szPath - 1] = 0;
            stInfo.szSerial[sizeof stInfo.szSerial - 1] = 0;
            stInfo.szShortName[sizeof stInfo.szShortName - 1] = 0;
            const bool bKnown = std::any_of(aFound.begin(), aFound.end(), [&](const QX_DEVICE_INFO& s) {
                return strcmp(s.szPath, stInfo.szPath) == 0;
            });
            if (!bKnown)
                aFound.push_back(stInfo);
        }
    } while (SecondsSince(t0) + 1.0 < dSeconds && !Interrupted());
    return aFound;
}

std::string ResolveDevice(const std::string& sDevice)
{
    // A dot or a colon marks an address, which is used without any enumeration, so a camera that
    // does not show up in the list can still be opened by address. A name with neither is looked
    // up as an index or a serial number.
    if (sDevice.find('.') != std::string::npos || sDevice.find(':') != std::string::npos)
        return WithDefaultPort(sDevice);
    const std::vector<QX_DEVICE_INFO> aFound = FindCameras(1.0);
    if (IsAllDigits(sDevice)) {
        // std::stoul cannot throw here, since IsAllDigits has accepted one to four digits. Leading
        // zeros do not matter: "007" is index 7.
        const size_t iIndex = size_t(std::stoul(sDevice));
        if (iIndex >= aFound.size())
            throw Failure(Format("no camera with index %zu (%zu found)", iIndex, aFound.size()));
        return aFound[iIndex].szPath;
    }
    for (const QX_DEVICE_INFO& stInfo : aFound)
        if (sDevice == stInfo.szSerial)
            return stInfo.szPath;
    throw Failure(Format("no camera with serial number '%s' answered (%zu found)", sDevice.c_str(), aFound.size()));
}

// The path is resolved in the initialiser list, so a Failure from ResolveDevice leaves before any
// device is opened. When the constructor throws, the destructor does not run, so no stop or close
// follows a failed open.
Camera::Camera(const std::string& sDevice) : m_sPath(ResolveDevice(sDevice))
{
    const auto t0 = Clock::now();
    const QX_Result eResult = QX_Open(m_sPath.c_str(), 0, &m_hDev);
    if (eResult != QX_Success) {
        m_hDev = 0;
        throw Failure(OpenFailure(m_sPath, eResult, SecondsSince(t0)));
    }
}

// Also ends the stream when a Failure or Ctrl-C leaves a subcommand between Start and Stop. The
// stop has to come before the close because it needs the open handle, and its result is dropped
// since a destructor should not throw.
Camera::~Camera()
{
    if (m_bStarted)
        QX_IOCtl(m_hDev, CMD_DE_SENSOR_STOP, nullptr, 0, nullptr, nullptr, nullptr);
    QX_Close(m_hDev);
}

std::string Camera::QueryText(uint16_t iCode)
{
    char szReply[256] = {};
    QX_CmdRespCode_t iResp = 0;
    // One byte of the buffer is held back for the terminator, so the command is offered 255 of the
    // 256 bytes.
    int iLen = int(sizeof szReply) - 1;
    if (QX_IOCtl(m_hDev, iCode, nullptr, 0, &iResp, szReply, &iLen) != QX_Success)
        return "";
    // The reported length is forced into 0 to 255 before it serves as an index, whatever the call
    // left in iLen.
    szReply[std::min(std::max(iLen, 0), int(sizeof szReply) - 1)] = 0;
    return szReply;
}

bool Camera::QueryU16(uint16_t iCode, uint16_t* pValue)
{
    uint8_t aReply[2] = {};
    QX_CmdRespCode_t iResp = 0;
    int iLen = 2;
    // A reply shorter than two bytes counts as no answer, and *pValue then keeps what the caller
    // had in it.
    if (QX_IOCtl(m_hDev, iCode, nullptr, 0, &iResp, aReply, &iLen) != QX_Success || iLen < 2)
        return false;
    *pValue = uint16_t(aReply[0] | (aReply[1] << 8));
    return true;
}

// The value is sent low byte first, so 0x1234 goes out as 34 12; QueryU16 puts replies together in
// the same order.
void Camera::SetU16(uint16_t iCode, uint16_t iValue, const char* szWhat)
{
    uint8_t aParam[2] = {uint8_t(iValue), uint8_t(iValue >> 8)};
    QX_CmdRespCode_t iResp = 0;
    const QX_Result eResult = QX_IOCtl(m_hDev, iCode, aParam, 2, &iResp, nullptr, nullptr);
    if (eResult != QX_Success)
        throw Failure(Format("%s: setting %s failed: %s", m_sPath.c_str(), szWhat, ResultName(eResult).c_str()));
}

void Camera::SetFormat(int x, int y, int w, int h, int iFlags)
{
    const QX_Result eResult = QX_SetFrameDataFmt(m_hDev, x, y, w, h, iFlags);
    if (eResult != QX_Success)
        throw Failure(Format("%s: the camera refused data format 0x%04x with window %d,%d,%d,%d: %s", m_sPath.c_str(),
                             unsigned(iFlags), x, y, w, h, ResultName(eResult).c_str()));
}

void Camera::Start()
{
    const QX_Result eResult = QX_IOCtl(m_hDev, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    if (eResult != QX_Success)
        throw Failure(Format("%s: the camera did not start: %s", m_sPath.c_str(), ResultName(eResult).c_str()));
    // Set only after the camera accepted the start, so the destructor sends a stop just for a
    // stream that was really started.
    m_bStarted = true;
}

// The result is ignored, and clearing the flag keeps the destructor from sending a second stop.
void Camera::Stop()
{
    QX_IOCtl(m_hDev, CMD_DE_SENSOR_STOP, nullptr, 0, nullptr, nullptr, nullptr);
    m_bStarted = false;
}

// Receives into m_aBuffer and then copies the delivered bytes into pFrame, which therefore owns
// its pixels and stays valid after the next call.
bool Camera::NextFrame(qxf::Frame* pFrame, int iTimeoutMs)
{
    // The buffer is allocated at the first frame and kept, so a Camera used just for queries never
    // pays for it.
    if (m_aBuffer.empty())
        m_aBuffer.resize(kMaxFrameBytes);
    size_t iLen = 0;
    if (!NextFrameInto(&pFrame->stHeader, m_aBuffer.data(), m_aBuffer.size(), &iLen, iTimeoutMs))
        return false;
    // assign sets the size of aPixels to the bytes delivered, not to the buffer's capacity. A
    // caller that reuses one Frame also reuses its memory.
    pFrame->aPixels.assign(m_aBuffer.begin(), m_aBuffer.begin() + std::min(iLen, m_aBuffer.size()));
    return true;
}

namespace {

// Waits for a frame in short steps, so Ctrl-C is seen between them: fnTry
// makes one attempt of at most the wait it is given. False on Ctrl-C; a
// Failure when no frame comes within iTimeoutMs or the camera is lost.
template <class Try>
bool WaitForFrame(const std::string& sPath, int iTimeoutMs, Try fnTry)
{
    const auto t0 = Clock::now();
    for (;;) {
        if (Interrupted())
            return false;
        // The time limit is checked after an attempt, not during it, so the wait can run over by
        // up to about one step. With iTimeoutMs 500, attempts end near 200, 400 and 600 ms, and
        // the third one fails. Even a limit of 0 makes one attempt.
        const QX_Result eResult = fnTry(200);
        if (eResult == QX_Success)
            return true;
        const double dWaited = SecondsSince(t0);
        if (eResult == QX_CONNECTION_LOST_RESULT)
            throw Failure(Format("%s: connection to the camera lost", sPath.c_str()));
        // A timeout or an empty stream just means no frame yet and leads to another attempt. Other
        // results end the wait at once instead of using up the time limit.
        if (eResult != QX_TIMEOUT && eResult != QX_STREAM_NO_IMAGES)
            throw Failure(Format("%s: no frame: %s", sPath.c_str(), ResultName(eResult).c_str()));
        if (dWaited * 1000 >= iTimeoutMs)
            throw Failure(Format("%s: no frame from the camera within %.1f s", sPath.c_str(), dWaited));
    }
}

}  // namespace

bool Camera::NextFrameInto(QX_FRAME_HEADER* pHeader, uint8_t* pPixels, size_t iCapacity, size_t* piLength,
                           int iTimeoutMs)
{
    return WaitForFrame(m_sPath, iTimeoutMs, [&](int iWaitMs) {
        // The length goes in as the capacity and comes back as the frame's size, so it is set
        // afresh for every attempt. *piLength is written on success only and never exceeds
        // iCapacity.
        size_t iLen = iCapacity;
        const QX_Result eResult = QX_GetFrameTimeout(m_hDev, pHeader, pPixels, &iLen, iWaitMs);
        if (eResult == QX_Success)
            *piLength = std::min(iLen, iCapacity);
        return eResult;
    });
}

bool Camera::NextFrameLent(QX_FRAME_HEADER* pHeader, const uint8_t** ppPixels, size_t* piLength, int iTimeoutMs)
{
    return WaitForFrame(m_sPath, iTimeoutMs, [&](int iWaitMs) {
        const void* pPixels = nullptr;
        const QX_Result eResult = QX_AcquireOldestFrame(m_hDev, pHeader, &pPixels, piLength, iWaitMs);
        // The caller's pointer is set on success only, so after false or a Failure it holds
        // nothing that would have to go to GiveBack.
        if (eResult == QX_Success)
            *ppPixels = static_cast<const uint8_t*>(pPixels);
        return eResult;
    });
}

// pPixels must be the pointer that NextFrameLent delivered, since the library is handed nothing
// else to tell the frame by.
void Camera::GiveBack(const uint8_t* pPixels)
{
    QX_ReleaseFrame(m_hDev, pPixels);
}

void Camera::ReceiveTimes(uint64_t* pRealtimeNs, uint64_t* pMonotonicNs)
{
    *pRealtimeNs = *pMonotonicNs = 0;
    // The library call takes the monotonic time first, the reverse of this method's parameters.
    // Both values are cleared again on failure, so a half-written pair cannot pass for a known
    // time; RunHz relies on 0 to fall back to its own clock.
    if (QX_GetFrameReceiveTime(m_hDev, pMonotonicNs, pRealtimeNs) != QX_Success)
        *pRealtimeNs = *pMonotonicNs = 0;
}

// A failed query yields all zeros rather than a Failure, so statistics cannot end a measurement.
QX_STREAM_STATS Camera::Stats()
{
    QX_STREAM_STATS stStats;
    memset(&stStats, 0, sizeof stStats);
    if (QX_GetStreamStats(m_hDev, &stStats, sizeof stStats) != QX_Success)
        memset(&stStats, 0, sizeof stStats);
    return stStats;
}

}  // namespace qx
