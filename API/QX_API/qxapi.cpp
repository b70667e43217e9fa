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
#include "qxapi_calls.h"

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

// Who uses a device-table entry beside its owner: the calls holding it, and
// whether it is being closed (then it is found by no lookup and a closer
// waits until the calls holding it have left).
struct S_EntryUse {
    int iUsers;
    bool bClosing;
};
S_EntryUse gaEntryUse[QX_MAX_DEVICES] GUARDED_BY(gpMutex);
// Signalled when the last call holding a closing entry gives it back.
C_Condition* gpEntryReleased = nullptr;

void CreateMutexesIfMissing()
{
    if (!gpMutex)
        gpMutex = new C_Mutex();
    if (!gpMutex2)
        gpMutex2 = new C_Mutex();
    if (!gpEntryReleased)
        gpEntryReleased = new C_Condition();
}

// The entry of an open device that is not being closed; -1 when none.
int FindOpenEntry(QX_Device_Handle_t hDev) REQUIRES(gpMutex)
{
    for (int i = 0; i < QX_MAX_DEVICES; ++i) {
        if (gDevices[i].opened != 0 && gDevices[i].llhandle == hDev && !gaEntryUse[i].bClosing)
            return i;
    }
    return -1;
}

void ClearTables() REQUIRES(gpMutex)
{
    for (int i = 0; i < QX_MAX_CHANNELS; ++i) {
        gChannels[i].iState = 0;
        gChannels[i].pclSocket = nullptr;
    }
    std::memset(static_cast<void*>(gDevices), 0, sizeof(gDevices));
    for (S_EntryUse& stUse : gaEntryUse)
        stUse = S_EntryUse{0, false};
}

} // namespace

bool DriverInit()
{
    if (gbIsInitialized)
        return true;
    {
        C_MutexLock lock(gpMutex);
        if (gbIsInitialized)
            return true;
        gpLog = new C_Logger();
        ClearTables();
        // The transport's initialisation does nothing once the flag is set, so
        // it runs before the flag goes up.
        QX_LL_Init();
        gbIsInitialized = true;
    }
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
    delete gpEntryReleased;
    gpEntryReleased = nullptr;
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
    C_MutexLock lock(gpMutex);
    return FindOpenEntry(hDev);
}

int GetFreeDeviceIndex(QX_Device_Handle_t hDev)
{
    C_MutexLock lock(gpMutex);
    for (int i = 0; i < QX_MAX_DEVICES; ++i) {
        if (gDevices[i].opened == 0 && !gaEntryUse[i].bClosing) {
            gDevices[i].llhandle = hDev;
            gDevices[i].opened = 1;
            gaEntryUse[i] = S_EntryUse{0, false};
            return i;
        }
    }
    return -1;
}

void ResetDeviceEntry(int iIndex, const __QX_Device_Context& stFresh)
{
    C_MutexLock lock(gpMutex);
    gDevices[iIndex] = stFresh;
}

int ClaimDeviceEntryForClose(QX_Device_Handle_t hDev)
{
    C_MutexLock lock(gpMutex);
    const int iIndex = FindOpenEntry(hDev);
    if (iIndex < 0)
        return -1;
    gaEntryUse[iIndex].bClosing = true;
    while (gaEntryUse[iIndex].iUsers > 0)
        gpEntryReleased->Wait(gpMutex, -1);
    return iIndex;
}

void FreeDeviceEntry(int iIndex)
{
    C_MutexLock lock(gpMutex);
    gDevices[iIndex].opened = 0;
    gaEntryUse[iIndex].bClosing = false;
}

C_DeviceEntry::C_DeviceEntry(QX_Device_Handle_t hDev) : m_iIndex(-1)
{
    C_MutexLock lock(gpMutex);
    m_iIndex = FindOpenEntry(hDev);
    if (m_iIndex >= 0)
        ++gaEntryUse[m_iIndex].iUsers;
}

C_DeviceEntry::~C_DeviceEntry()
{
    if (m_iIndex < 0)
        return;
    C_MutexLock lock(gpMutex);
    if (--gaEntryUse[m_iIndex].iUsers == 0 && gaEntryUse[m_iIndex].bClosing)
        gpEntryReleased->SignalAll();
}

extern "C" {

QX_EXPORT QX_Result QX_Init(void)
try {
    const C_ApiCall clCall;
    return clCall.Admitted() ? QX_Success : QX_Failure;
}
QX_API_GUARD_END("QX_Init")

QX_EXPORT QX_Result QX_Exit(void)
try {
    if (!ApiShutdownBegin())
        return QX_NOT_INITIALIZED;
    // Calls in flight are made to return: readers waiting for a frame are
    // woken and see their device closing, and no new device is linked.
    // Commands under way end within their own time limits.
    RefuseNewDeviceUsers();
    ApiWaitForCallsInFlight();
    QX_LL_Exit();
    // Channel ends still open would keep their connections (and memory) for
    // the life of the process: the next initialisation clears the table.
    if (gpfnCloseFrameChannels)
        gpfnCloseFrameChannels();
    const bool bCleaned = DriverCleanup();
    ApiShutdownEnd();
    return bCleaned ? QX_Success : QX_Failure;
}
QX_API_GUARD_END("QX_Exit")

QX_EXPORT QX_Result QX_SetLogging(int iFlags, const char* szFilename, QX_LOGCALLBACKTYPE pFunction)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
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
