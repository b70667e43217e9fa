// qx_ll.cpp - the transport's device connection and command channel: opening
// a camera (command and image connections), closing it, and one command
// exchange at a time per camera.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "deadline.h"
#include "socket_2.h"

std::atomic<int> giLongCmdTimeoutDivisor(1);

namespace {

// Waits of the connection set-up, in milliseconds.
const int kConnectTimeoutMs = 2000;
const int kStatusWordTimeoutMs = 2000;

// Response time limits of the commands that make the camera work longer.
const int kStoreCalibConfigTimeoutMs = 260000;
const int kStoreLookupTablesTimeoutMs = 120000;
const int kLongCameraCommandTimeoutMs = 15000;

// Serial number of the last command sent; shared by all devices.
std::atomic<uint32_t> iCmdNo(0);

// Splits "host:port" at its last colon; without a colon, or without a number
// after it, the port is the default command port.
void SplitDevicePath(const char* szDevicePath, char* szHost, size_t iHostSize, int* piPort)
{
    std::strncpy(szHost, szDevicePath, iHostSize - 1);
    szHost[iHostSize - 1] = '\0';
    *piPort = QX_LL_DEFAULT_COMMAND_PORT;
    char* pColon = std::strrchr(szHost, ':');
    if (!pColon)
        return;
    *pColon = '\0';
    char* pEnd = nullptr;
    long lPort = std::strtol(pColon + 1, &pEnd, 10);
    if (pEnd != pColon + 1 && lPort > 0 && lPort <= 65535)
        *piPort = static_cast<int>(lPort);
}

// The socket layer takes a refused connection for a made one (the pending
// error is only seen by the first receive); one look at the socket turns a
// refusal into a closed socket before the connection is relied upon.
bool ConnectionStillOpen(C_Socket* pSocket)
{
    pSocket->WaitForReadEvent(0);
    return pSocket->GetSocketActive();
}

// Copies the reply of a matching response to the caller. The reply never
// goes beyond prm nor beyond the caller's buffer: an excess is cut off.
void HandBackReply(QX_Device_LL* pDev, const QX_LL_Pkt_t& stResp, uint16_t* piRespCode, uint8_t* pRespParam,
                   int* piRespSize, uint32_t iReturnBytesRequested)
{
    if (!piRespCode)
        return;
    *piRespCode = stResp.code;
    if (!piRespSize)
        return;
    uint32_t iCapacity = pRespParam ? iReturnBytesRequested : 0;
    uint32_t iCopy = std::min<uint32_t>({stResp.bytelen, iCapacity, QX_LL_PARAMETER_MAX_SIZE});
    if (iCopy < stResp.bytelen)
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL SendCommand (eth): Response of %d bytes cut to %d bytes\n",
               pDev->iDeviceNum, int(stResp.bytelen), int(iCopy));
    if (iCopy > 0)
        std::memcpy(pRespParam, stResp.prm, iCopy);
    *piRespSize = static_cast<int>(iCopy);
}

// Reads response frames until the one answering iSerial arrives, within the
// command's time limit however the bytes arrive. A skipped answer to an
// earlier command (one that came too late for it) starts the wait afresh, so
// a single late answer costs only the command it belonged to; a camera that
// keeps sending such answers is still cut off at twice the limit.
QX_Result ReadMatchingResponse(QX_Device_LL* pDev, uint32_t iSerial, QX_LL_EthCommand* pResp)
{
    const int iLimitMs = pDev->iCurrentCmdTimeout;
    const C_Deadline clOverall(iLimitMs > INT32_MAX / 2 ? INT32_MAX : 2 * iLimitMs);
    C_Deadline clDeadline(iLimitMs);
    for (;;) {
        int iLength = static_cast<int>(sizeof(QX_LL_EthCommand));
        if (!pDev->pTCPCommand->GetRecvBufferBy(reinterpret_cast<char*>(pResp), &iLength, clDeadline, nullptr,
                                                nullptr) ||
            iLength != static_cast<int>(sizeof(QX_LL_EthCommand))) {
            QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand (eth): Error reading response\n", pDev->iDeviceNum);
            return QX_CMD_RECV_FAILED;
        }
        if (!QX_CheckEnvelope(pResp, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND)) {
            QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand (eth): Error in response\n", pDev->iDeviceNum);
            return QX_CMD_RECV_FAILED;
        }
        if (pResp->stCmd.serialn == iSerial)
            return QX_Success;
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL SendCommand (eth): Read command response mismatch, read again\n",
               pDev->iDeviceNum);
        clDeadline = C_Deadline(iLimitMs).Earlier(clOverall);
    }
}

// The exchange proper; the caller holds the command mutex.
QX_Result ExchangeCommand(QX_Device_LL* pDev, QX_LL_EthCommand* pCmd, uint16_t* piRespCode, uint8_t* pRespParam,
                          int* piRespSize, uint32_t iReturnBytesRequested)
{
    const uint16_t iCmd = pCmd->stCmd.code;
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    // The camera gets a start or stop even when the stream thread did not
    // switch in time: it keeps following the mode asked for and switches as
    // soon as it can. A start whose switch was late reports QX_TIMEOUT.
    bool bSwitchLate = false;
    if (iCmd == CMD_DE_SENSOR_STOP)
        StreamOff(pDev);
    else if (iCmd == CMD_DE_SENSOR_START || iCmd == CMD_DE_SENSOR_START2)
        bSwitchLate = StreamOn(pDev) != 0;
    SetCommandTimeout(pDev, QX_LL_CommandTimeoutFor(iCmd));

    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL SendCommand: Cmd 0x%04x, first short in param 0x%04x\n", hDev, iCmd,
           unsigned(uint16_t(pCmd->stCmd.prm16[0])));
    if (!pDev->pTCPCommand) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand (eth): No handle (shall never happen)\n", hDev);
        return QX_BAD_HANDLE;
    }
    if (pDev->pTCPCommand->SendQueued(reinterpret_cast<char*>(pCmd), sizeof(QX_LL_EthCommand)) == 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand (eth): Error sending cmd\n", hDev);
        pDev->pTCPCommand->ClearSendQueue();
        StreamMarkConnectionLost(pDev);
        return QX_CMD_SEND_FAILED;
    }
    QX_LL_EthCommand stResp;
    QX_Result iResult = ReadMatchingResponse(pDev, pCmd->stCmd.serialn, &stResp);
    if (iResult != QX_Success) {
        // A camera that closed the connection is gone; a slow one is not.
        if (!pDev->pTCPCommand->GetSocketActive())
            StreamMarkConnectionLost(pDev);
        return iResult;
    }
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL SendCommand: Got back value 0x%04x\n", hDev, unsigned(stResp.stCmd.code));
    HandBackReply(pDev, stResp.stCmd, piRespCode, pRespParam, piRespSize, iReturnBytesRequested);
    return bSwitchLate ? QX_TIMEOUT : QX_Success;
}

} // namespace

uint32_t QX_LL_NextCommandSerial()
{
    return iCmdNo.fetch_add(1) + 1;
}

int QX_LL_CommandTimeoutFor(uint16_t iCmd)
{
    int iDivisor = std::max(1, giLongCmdTimeoutDivisor.load());
    switch (iCmd) {
    case CMD_DE_STORE_CALIB_CONFIG: return kStoreCalibConfigTimeoutMs / iDivisor;
    case CMD_DE_STORE_LOOKUP_TABLES: return kStoreLookupTablesTimeoutMs / iDivisor;
    case CMD_DE_8011:
    case CMD_DE_8012: return kLongCameraCommandTimeoutMs / iDivisor;
    default: return QX_LL_DEFAULT_CMD_TIMEOUT;
    }
}

bool SetCommandTimeout(QX_Device_LL* pDev, int iValue)
{
    if (!pDev)
        return false;
    pDev->iCurrentCmdTimeout = iValue;
    return true;
}

QX_Result EthOpenDevice(const char* szDevicePath, C_Socket** ppTCPCommand, C_Socket** ppTCPImage)
{
    C_Socket* pCommand = new C_Socket();
    C_Socket* pImage = new C_Socket();
    char szHost[2048];
    int iPort = QX_LL_DEFAULT_COMMAND_PORT;
    SplitDevicePath(szDevicePath, szHost, sizeof(szHost), &iPort);

    QX_Result iResult = QX_Success;
    uint8_t abStatus[4];
    int iStatusLen = sizeof(abStatus);
    if (!pCommand->Connect(szHost, iPort, kConnectTimeoutMs)) {
        QX_LOG(QX_LEVEL_WARNING, "[____] QX_LL EthOpenDevice: (%s:%d) Command socket could not connect\n", szHost,
               iPort);
        iResult = QX_DEVICE_NOT_FOUND;
    } else if (!pCommand->GetRecvBuffer(reinterpret_cast<char*>(abStatus), &iStatusLen, kStatusWordTimeoutMs,
                                        nullptr, nullptr) ||
               iStatusLen != static_cast<int>(sizeof(abStatus))) {
        QX_LOG(QX_LEVEL_WARNING,
               "[____] QX_LL EthOpenDevice: (%s:%d) Command socket connected but no status received\n", szHost,
               iPort);
        iResult = QX_DEVICE_NOT_FOUND;
    } else {
        uint32_t iImagePort = QX_ReadBE32(abStatus);
        if (iImagePort == 0) {
            QX_LOG(QX_LEVEL_INFO, "[____] QX_LL EthOpenDevice: (%s:%d) Replied busy\n", szHost, iPort);
            iResult = QX_DEVICE_BUSY;
        } else {
            QX_LOG(QX_LEVEL_TRACE,
                   "[____] QX_LL EthOpenDevice: (%s:%d) Command socket connected, image socket port %d\n", szHost,
                   iPort, int(iImagePort));
            if (iImagePort > 65535 || !pImage->Connect(szHost, int(iImagePort), kConnectTimeoutMs) ||
                !ConnectionStillOpen(pImage)) {
                QX_LOG(QX_LEVEL_WARNING,
                       "[____] QX_LL EthOpenDevice: (%s:%d) Image socket could not connect on port %d\n", szHost,
                       iPort, int(iImagePort));
                iResult = QX_DEVICE_NOT_FOUND;
            }
        }
    }
    if (iResult != QX_Success) {
        delete pImage;
        delete pCommand;
        return iResult;
    }
    pCommand->SetNoDelay();
    *ppTCPCommand = pCommand;
    *ppTCPImage = pImage;
    return QX_Success;
}

QX_Result QX_LL_Open(const char* szDevicePath, QX_Device_Handle_t* phDev)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_LL Open: Begin device open (%s)\n", szDevicePath ? szDevicePath : "(null)");
    if (!szDevicePath || !phDev)
        return QX_BAD_PARAMETERS;
    if (std::strchr(szDevicePath, '#'))
        return QX_NOT_SUPPORTED;

    // calloc: the frame memory stays untouched (and not resident) until
    // frames are stored in it.
    QX_Device_LL* pDev = static_cast<QX_Device_LL*>(std::calloc(1, sizeof(QX_Device_LL)));
    if (!pDev) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_LL Open: Error opening device (%s) (code=%04x)\n", szDevicePath,
               unsigned(QX_Failure));
        return QX_Failure;
    }
    StreamAdviseFrameMemory(pDev);
    C_Socket* pCommand = nullptr;
    C_Socket* pImage = nullptr;
    QX_Result iResult = EthOpenDevice(szDevicePath, &pCommand, &pImage);
    if (iResult != QX_Success) {
        std::free(pDev);
        QX_LOG(iResult == QX_DEVICE_BUSY ? QX_LEVEL_WARNING : QX_LEVEL_ERROR,
               "[____] QX_LL Open: Error opening device (%s) (code=%04x)\n", szDevicePath, unsigned(iResult));
        return iResult;
    }
    pDev->pTCPCommand = pCommand;
    pDev->pTCPImage = pImage;
    // Ready for commands before the handle can be found in the list.
    pDev->pCommandMutex = new C_Mutex();
    SetCommandTimeout(pDev, QX_LL_DEFAULT_CMD_TIMEOUT);
    std::strncpy(pDev->szDevicePath, szDevicePath, sizeof(pDev->szDevicePath) - 1);
    const QX_Device_Handle_t hDev = LinkNewDevice(pDev);
    if (hDev == 0) {
        // The library shuts down: the device would outlive the list.
        delete pDev->pCommandMutex;
        delete pImage;
        delete pCommand;
        std::free(pDev);
        return QX_NOT_INITIALIZED;
    }
    *phDev = hDev;
    if (StreamStart(pDev) != 0) {
        QX_LL_Close(hDev);
        return QX_Failure;
    }
    EnableReaderWakeUp(pDev);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL Open: Device Opened %s\n", hDev, pDev->szDevicePath);
    return QX_Success;
}

QX_Result QX_LL_SendCommand(QX_Device_Handle_t hDev, uint16_t iCmd, uint8_t* pParam, int iParamSize,
                            uint16_t* piRespCode, uint8_t* pRespParam, int* piRespSize, uint16_t iOffset,
                            uint32_t iReturnBytesRequested)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    // Registered as a user so that a concurrent close waits for the exchange.
    const C_OpenDevice clDev = AcquireOpenDevice(hDev);
    QX_Device_LL* const pDev = clDev.Get();
    if (!pDev) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand: No device\n", hDev);
        return QX_BAD_HANDLE;
    }
    if (iParamSize > QX_LL_PARAMETER_MAX_SIZE || iParamSize < 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand: iParamSize>QX_LL_PARAMETER_MAX_SIZE (%d)!\n", hDev,
               QX_LL_PARAMETER_MAX_SIZE);
        return QX_BAD_PARAMETERS;
    }
    if (iParamSize != 0 && !pParam) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand: iParamSize>0, but data pointer is NULL!\n", hDev);
        return QX_BAD_PARAMETERS;
    }
    // While the connection is being reopened nothing can reach the camera:
    // the caller learns it at once instead of after a time limit.
    if (pDev->iReconnectMs.load() > 0 && StreamConnectionLost(pDev))
        return QX_CONNECTION_LOST_RESULT;

    QX_LL_EthCommand stCmd;
    std::memset(&stCmd, 0, sizeof(stCmd));
    QX_WriteEnvelope(&stCmd, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND);
    stCmd.stCmd.serialn = QX_LL_NextCommandSerial();
    stCmd.stCmd.code = iCmd;
    stCmd.stCmd.bytelen = static_cast<uint16_t>(iParamSize);
    stCmd.stCmd.offset = iOffset;
    stCmd.stCmd.iReturnBytesRequested = iReturnBytesRequested;
    if (pParam && iParamSize > 0)
        std::memcpy(stCmd.stCmd.prm, pParam, static_cast<size_t>(iParamSize));

    C_MutexLock lock(pDev->pCommandMutex);
    QX_Result iResult = ExchangeCommand(pDev, &stCmd, piRespCode, pRespParam, piRespSize, iReturnBytesRequested);
    SetCommandTimeout(pDev, QX_LL_DEFAULT_CMD_TIMEOUT);
    return iResult;
}
