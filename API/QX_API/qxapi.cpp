// qxapi.cpp - the frame of the exported interface: library-wide state,
// initialisation and shutdown, logging set-up, version string and the API
// device table.
#include <cstdio>
#include <cstring>

#include "common.h"
#include "logger.h"
#include "qx_api.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "qxapi_guard.h"

std::atomic<bool> gbIsInitialized(false);
C_Mutex* gpMutex = nullptr;
C_Mutex* gpMutex2 = nullptr;
C_Logger* gpLog = nullptr;
__QX_Device_Context gDevices[QX_MAX_DEVICES];
QX_Channel gChannels[QX_MAX_CHANNELS];
void (*gpfnCloseFrameChannels)() = nullptr;

namespace {

const char* const kVersionBase = "qx_api v4.1.2";
const char* const kPlatformName = "x64";

void CreateMutexesIfMissing()
{
    if (!gpMutex)
        gpMutex = new C_Mutex();
    if (!gpMutex2)
        gpMutex2 = new C_Mutex();
}

void ClearTables()
{
    for (int i = 0; i < QX_MAX_CHANNELS; ++i) {
        gChannels[i].iState = 0;
        gChannels[i].pclSocket = nullptr;
    }
    std::memset(static_cast<void*>(gDevices), 0, sizeof(gDevices));
}

} // namespace

bool DriverInit()
{
    if (gbIsInitialized)
        return true;
    gpMutex->Enter();
    if (gbIsInitialized) {
        gpMutex->Leave();
        return true;
    }
    gpLog = new C_Logger();
    ClearTables();
    // The transport's initialisation does nothing once the flag is set, so it
    // runs before the flag goes up.
    QX_LL_Init();
    gbIsInitialized = true;
    gpMutex->Leave();
    QX_LOG(QX_LEVEL_INFO, "[____] QX_API DriverInit: Done\n");
    return true;
}

bool DriverCleanup()
{
    C_Logger* pLog = gpLog;
    gpLog = nullptr;
    delete pLog;
    delete gpMutex;
    gpMutex = nullptr;
    delete gpMutex2;
    gpMutex2 = nullptr;
    gbIsInitialized = false;
    return true;
}

bool EnsureInitialized()
{
    if (gbIsInitialized)
        return true;
    CreateMutexesIfMissing();
    return DriverInit();
}

int GetDeviceIndex(QX_Device_Handle_t hDev)
{
    for (int i = 0; i < QX_MAX_DEVICES; ++i) {
        if (gDevices[i].opened != 0 && gDevices[i].llhandle == hDev)
            return i;
    }
    return -1;
}

int GetFreeDeviceIndex(QX_Device_Handle_t hDev)
{
    C_MutexLock lock(gpMutex);
    for (int i = 0; i < QX_MAX_DEVICES; ++i) {
        if (gDevices[i].opened == 0) {
            gDevices[i].llhandle = hDev;
            gDevices[i].opened = 1;
            return i;
        }
    }
    return -1;
}

extern "C" {

QX_EXPORT QX_Result QX_Init(void)
try {
    CreateMutexesIfMissing();
    return DriverInit() ? QX_Success : QX_Failure;
}
QX_API_GUARD_END("QX_Init")

QX_EXPORT QX_Result QX_Exit(void)
try {
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    QX_LL_Exit();
    // Channel ends still open would keep their connections (and memory) for
    // the life of the process: the next initialisation clears the table.
    if (gpfnCloseFrameChannels)
        gpfnCloseFrameChannels();
    return DriverCleanup() ? QX_Success : QX_Failure;
}
QX_API_GUARD_END("QX_Exit")

QX_EXPORT QX_Result QX_SetLogging(int iFlags, const char* szFilename, QX_LOGCALLBACKTYPE pFunction)
try {
    if (!EnsureInitialized())
        return QX_NOT_INITIALIZED;
    if ((iFlags & QX_LOG_TO_FILE) && !szFilename)
        return QX_BAD_PARAMETERS;
    gpLog->SetLogLevel(iFlags);
    gpLog->SetOutLevel(iFlags & (QX_LOG_TO_FILE | QX_LOG_TO_STDOUT));
    gpLog->AssignFile(szFilename);
    gpLog->AssignCallback(pFunction);
    return QX_Success;
}
QX_API_GUARD_END("QX_SetLogging")

QX_EXPORT QX_Result QX_ReadVersionString(void* pOut, int* iLength)
try {
    if (!pOut || !iLength || *iLength < 1)
        return QX_BAD_PARAMETERS;
    char szVersion[128];
    std::snprintf(szVersion, sizeof(szVersion), "%s (%s %s)", kVersionBase, kPlatformName, __DATE__);
    char* szOut = static_cast<char*>(pOut);
    std::strncpy(szOut, szVersion, static_cast<size_t>(*iLength));
    szOut[*iLength - 1] = '\0';
    *iLength = static_cast<int>(std::strlen(szOut)) + 1;
    return QX_Success;
}
QX_API_GUARD_END("QX_ReadVersionString")

} // extern "C"
