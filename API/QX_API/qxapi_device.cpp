// qxapi_device.cpp - device open, close and command pass-through of the
// exported interface.
#include <cstring>

#include "qx_api.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "qxapi_guard.h"
#include "qxapi_calls.h"

namespace {

const int16_t kDefaultShutter = 10;

// One identity query: no parameter, the reply written straight into the
// field (capacity iSize). True when QX_IOCtl succeeded.
bool QueryInto(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pField, int iSize)
{
    QX_CmdRespCode_t iRespCode = 0;
    int iLength = iSize;
    return QX_IOCtl(hDev, iCmd, nullptr, 0, &iRespCode, pField, &iLength) == QX_Success;
}

bool QueryText(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, char* szField, int iSize)
{
    if (!QueryInto(hDev, iCmd, szField, iSize))
        return false;
    szField[iSize - 1] = '\0';
    return true;
}

void ResetEntry(int iIndex, QX_Device_Handle_t hDev, const char* szDevicePath)
{
    __QX_Device_Context stFresh;
    std::memset(static_cast<void*>(&stFresh), 0, sizeof(stFresh));
    stFresh.opened = 1;
    stFresh.llhandle = hDev;
    stFresh.shutter1 = kDefaultShutter;
    stFresh.shutter2 = kDefaultShutter;
    stFresh.woi_x = stFresh.woi_y = stFresh.woi_w = stFresh.woi_h = -1;
    stFresh.fmt_flags = QX_FMT_DEFAULT;
    std::strncpy(stFresh.devicedescription, szDevicePath, sizeof(stFresh.devicedescription) - 1);
    ResetDeviceEntry(iIndex, stFresh);
}

// Closes the device with its entry: the entry is found by no lookup from
// here on, the calls holding it have left, and it is free again once the
// transport has closed the device.
void CloseWithEntry(int iIndex, QX_Device_Handle_t hDev)
{
    QX_LL_Close(hDev);
    FreeDeviceEntry(iIndex);
}

// Reads the identity and window of the camera into the entry, logging each
// step; the result QX_Open gives back (QX_Success when the device may stay
// open).
QX_Result ReadIdentity(__QX_Device_Context* pEntry, QX_Device_Handle_t hDev, unsigned int iFlags)
{
    if (!QueryText(hDev, CMD_DE_GET_CA_VERSION, pEntry->ca_version, sizeof(pEntry->ca_version))) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get CA version\n", hDev);
        return QX_Failure;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: CA version [%s]\n", hDev, pEntry->ca_version);
    if (!QueryText(hDev, CMD_DE_GET_DE_VERSION, pEntry->de_version, sizeof(pEntry->de_version))) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get DE version\n", hDev);
        return QX_Failure;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: DE version [%s]\n", hDev, pEntry->de_version);
    if (!QueryText(hDev, CMD_DE_GET_PRODUCT_CODE, pEntry->productcode, sizeof(pEntry->productcode))) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get product code\n", hDev);
        return QX_Failure;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: Product Code [%s]\n", hDev, pEntry->productcode);
    if (!QueryText(hDev, CMD_DE_GET_UNIT_NUMBER, pEntry->unitno, sizeof(pEntry->unitno))) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get unit number\n", hDev);
        return QX_Failure;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: Unit Number [%s]\n", hDev, pEntry->unitno);
    // Older cameras do not know the device-type query: devicetype stays 0.
    if (QueryInto(hDev, CMD_DE_GET_DEVICE_TYPE, &pEntry->devicetype, sizeof(pEntry->devicetype)))
        QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: Device Type %d\n", hDev, int(pEntry->devicetype));

    bool bWoi = QueryInto(hDev, CMD_DE_GET_WOI_TOP, &pEntry->woi_top, sizeof(pEntry->woi_top));
    bWoi = QueryInto(hDev, CMD_DE_GET_WOI_BOTTOM, &pEntry->woi_bottom, sizeof(pEntry->woi_bottom)) && bWoi;
    bWoi = QueryInto(hDev, CMD_DE_GET_WOI_LEFT, &pEntry->woi_left, sizeof(pEntry->woi_left)) && bWoi;
    bWoi = QueryInto(hDev, CMD_DE_GET_WOI_RIGHT, &pEntry->woi_right, sizeof(pEntry->woi_right)) && bWoi;
    if (!bWoi) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get WOI\n", hDev);
        return QX_Failure;
    }
    pEntry->ncols = int16_t(pEntry->woi_right - pEntry->woi_left + 1);
    pEntry->nrows = int16_t(pEntry->woi_bottom - pEntry->woi_top + 1);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: WOI is %dx%d\n", hDev, int(pEntry->ncols), int(pEntry->nrows));

    int16_t iConfigStatus = 0;
    if (!QueryInto(hDev, CMD_DE_GET_CONFIG_STATUS, &iConfigStatus, sizeof(iConfigStatus))) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get configuration status\n", hDev);
        return QX_Failure;
    }
    if ((iFlags & QX_OPEN_ALLOW_NO_CALIBCONFIG) || iConfigStatus != 0) {
        QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API Open: Device Opened\n", hDev);
        return QX_Success;
    }
    QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Device has no calib/config\n", hDev);
    return QX_INCORRECT_CALIBCONFIG;
}

uint16_t ReadU16(const void* pData, int iOffset)
{
    uint16_t iValue;
    std::memcpy(&iValue, static_cast<const uint8_t*>(pData) + iOffset, sizeof(iValue));
    return iValue;
}

void WriteU16(void* pData, int iOffset, uint16_t iValue)
{
    std::memcpy(static_cast<uint8_t*>(pData) + iOffset, &iValue, sizeof(iValue));
}

// Cameras whose product code has D or an earlier character in fourth place
// take their exposure times as the numbers 2, shutter 1, shutter 2.
bool TakesPlainShutterPair(const __QX_Device_Context* pEntry)
{
    return static_cast<signed char>(pEntry->productcode[3]) <= 0x44;
}

// QX_SHUTTER_EXT: num_shutters, then SHUTTER entries {shutter_nr, time}.
const int kShutterExtEntryOffset = 2;
const int kShutterEntrySize = 4;
const int kShutterExtMaxEntries = 2;
const int kShutterPairSize = 6;

void RewriteShutterExt(__QX_Device_Context* pEntry, uint8_t* pParam, int iCmdByteLen)
{
    if (iCmdByteLen < kShutterPairSize)
        return; // too short to hold the three numbers: sent as it is
    int16_t s1 = pEntry->shutter1;
    int16_t s2 = pEntry->shutter2;
    int iEntries = ReadU16(pParam, 0);
    for (int i = 0; i < iEntries && i < kShutterExtMaxEntries; ++i) {
        int iOffset = kShutterExtEntryOffset + i * kShutterEntrySize;
        if (iOffset + kShutterEntrySize > iCmdByteLen)
            break;
        uint16_t iNr = ReadU16(pParam, iOffset);
        int16_t iTime = int16_t(ReadU16(pParam, iOffset + 2));
        if (iNr == 1)
            s1 = iTime;
        else if (iNr == 2)
            s2 = iTime;
    }
    WriteU16(pParam, 0, 2);
    WriteU16(pParam, 2, uint16_t(s1));
    WriteU16(pParam, 4, uint16_t(s2));
    pEntry->shutter1 = s1;
    pEntry->shutter2 = s2;
}

// What the API keeps of the commands that pass through it.
void RecordCommand(__QX_Device_Context* pEntry, QX_CmdCode_t iCmd, uint8_t* pParam, int iCmdByteLen)
{
    if (!pParam)
        return;
    if (iCmd == CMD_DE_SET_MODE && iCmdByteLen >= 2) {
        pEntry->mode = int16_t(ReadU16(pParam, 0));
        return;
    }
    if (!TakesPlainShutterPair(pEntry))
        return;
    if (iCmd == CMD_DE_SET_SHUTTER && iCmdByteLen >= 2)
        pEntry->shutter1 = int16_t(ReadU16(pParam, 0));
    else if (iCmd == CMD_DE_SET_SHUTTER_EXT)
        RewriteShutterExt(pEntry, pParam, iCmdByteLen);
}

} // namespace

extern "C" {

QX_EXPORT QX_Result QX_Open(const char* szDevicePath, unsigned int iFlags, QX_Device_Handle_t* phDev)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_API Open: Begin device open (%s)\n", szDevicePath ? szDevicePath : "(null)");
    if (!phDev || !szDevicePath)
        return QX_BAD_PARAMETERS;

    QX_Device_Handle_t hDev = 0;
    QX_Result iResult = QX_LL_Open(szDevicePath, &hDev);
    if (iResult != QX_Success) {
        QX_LOG(iResult == QX_DEVICE_BUSY ? QX_LEVEL_WARNING : QX_LEVEL_ERROR,
               "[____] QX_API Open: Failed to open (%s) (code 0x%04x)\n", szDevicePath, unsigned(iResult));
        return iResult;
    }
    int iIndex = GetFreeDeviceIndex(hDev);
    if (iIndex < 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: No free device index\n", hDev);
        QX_LL_Close(hDev);
        return QX_Failure;
    }
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_API Open: Device is assigned index %d\n", hDev, iIndex);
    *phDev = hDev;
    ResetEntry(iIndex, hDev, szDevicePath);

    QX_CmdRespCode_t iRespCode = 0;
    QX_IOCtl(hDev, CMD_DE_SENSOR_STOP, nullptr, 0, &iRespCode, nullptr, nullptr);

    iResult = ReadIdentity(&gDevices[iIndex], hDev, iFlags);
    if (iResult != QX_Success) {
        // Another thread may close the handle meanwhile; then it frees the entry.
        const int iClaimed = ClaimDeviceEntryForClose(hDev);
        if (iClaimed >= 0)
            CloseWithEntry(iClaimed, hDev);
    }
    return iResult;
}
QX_API_GUARD_END("QX_Open")

QX_EXPORT QX_Result QX_IOCtl(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam, int iCmdByteLen,
                             QX_CmdRespCode_t* piRespCode, void* pResp, int* piRespByteLen)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    const C_DeviceEntry clEntry(hDev);
    if (!clEntry.Held())
        return QX_BAD_HANDLE;
    __QX_Device_Context* pEntry = &*clEntry;

    if (iCmd == CMD_API_GET_VERSION) {
        if (piRespCode)
            *piRespCode = RESP_DE_OK;
        return QX_ReadVersionString(pResp, piRespByteLen);
    }
    uint8_t* pParamBytes = static_cast<uint8_t*>(pParam);
    RecordCommand(pEntry, iCmd, pParamBytes, iCmdByteLen);

    // A negative capacity takes nothing.
    uint32_t iCapacity = (piRespByteLen && *piRespByteLen > 0) ? uint32_t(*piRespByteLen) : 0;
    return QX_LL_SendCommand(hDev, iCmd, pParamBytes, iCmdByteLen, piRespCode,
                             static_cast<uint8_t*>(pResp), piRespByteLen, 0, iCapacity);
}
QX_API_GUARD_END("QX_IOCtl")

QX_EXPORT QX_Result QX_Close(QX_Device_Handle_t hDev)
try {
    const C_ApiCall clCall(C_ApiCall::REQUIRE_INIT);
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    // Claimed once: a second close of the handle finds no entry, and the
    // entry is not free (nor handed to another device) before the device is
    // closed.
    const int iIndex = ClaimDeviceEntryForClose(hDev);
    if (iIndex < 0)
        return QX_BAD_HANDLE;
    // The stop goes to the transport directly (the entry is no longer
    // found), and only its sending counts: its answer would arrive on a
    // connection that is closing, and a camera busy with a frame can take
    // tens of milliseconds to give it.
    QX_LL_StopAndClose(hDev);
    FreeDeviceEntry(iIndex);
    return QX_Success;
}
QX_API_GUARD_END("QX_Close")

} // extern "C"
