// qxapi_enum.cpp - enumeration entry points: the cameras discovery finds, as
// full records, as paths alone, and the short name of a path.
#include <cstring>
#include <new>
#include <vector>

#include "qx_api.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "qxapi_guard.h"
#include "qxapi_calls.h"

namespace {

// QX_EnumDevices serves at most this many paths of at least this length.
const int kMaxPathsAsked = 256;
const int kMinPathLen = 24;

void CopyPath(char* szTarget, const char* szPath, int iMaxLen)
{
    std::strncpy(szTarget, szPath, static_cast<size_t>(iMaxLen));
    szTarget[iMaxLen - 1] = '\0';
}

} // namespace

extern "C" {

QX_EXPORT QX_Result QX_EnumDevices2(QX_DEVICE_INFO* pDeviceInfo, int* piNumDevices)
try {
    if (!pDeviceInfo || !piNumDevices || *piNumDevices < 1)
        return QX_BAD_PARAMETERS;
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    return QX_LL_EnumDevices(pDeviceInfo, piNumDevices);
}
QX_API_GUARD_END("QX_EnumDevices2")

QX_EXPORT QX_Result QX_EnumDevices(char** pszDevicePaths, int iMaxDevicePathLen, int* piNumDevices)
try {
    if (!pszDevicePaths || !piNumDevices || *piNumDevices < 1 || *piNumDevices > kMaxPathsAsked ||
        iMaxDevicePathLen < kMinPathLen)
        return QX_BAD_PARAMETERS;
    std::vector<QX_DEVICE_INFO> aInfo(static_cast<size_t>(*piNumDevices));
    const QX_Result iResult = QX_EnumDevices2(aInfo.data(), piNumDevices);
    if (iResult != QX_Success && iResult != QX_TOO_MANY_DEVICES)
        return iResult;
    for (int i = 0; i < *piNumDevices; ++i) {
        if (pszDevicePaths[i])
            CopyPath(pszDevicePaths[i], aInfo[static_cast<size_t>(i)].szPath, iMaxDevicePathLen);
    }
    return iResult;
}
QX_API_GUARD_END("QX_EnumDevices")

QX_EXPORT QX_Result QX_GetSimpleDeviceName(char* szDevicePath, char* szShortName, int iShortNameLen)
try {
    return QX_LL_GetSimpleDeviceName(szDevicePath, szShortName, iShortNameLen);
}
QX_API_GUARD_END("QX_GetSimpleDeviceName")

} // extern "C"
