// qx_ll_list.cpp - the transport layer's list of open devices, set up with
// the library and torn down by QX_LL_Exit, and the holds that keep a device's
// record alive while a thread uses it.
#include "qx_ll_list.h"

#include <algorithm>
#include <cstdio>

#include "common.h"
#include "deadline.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

DRIVER_CONTEXT gLLDrvCtx = {nullptr, nullptr, nullptr, false};
bool gbLLDrvCtxInitialized = false;

namespace {

// The list walk itself.
QX_Device_LL* FindLinkedDevice(QX_Device_Handle_t hDev) REQUIRES(gLLDrvCtx.pMutex)
{
    for (QX_Device_LL* pDev = gLLDrvCtx.pOpenDevices; pDev; pDev = pDev->pNext) {
        if (pDev->iDeviceNum == hDev)
            return pDev;
    }
    return nullptr;
}

QX_Device_Handle_t NextDeviceHandle() REQUIRES(gLLDrvCtx.pMutex)
{
    QX_Device_Handle_t hMax = 0;
    for (QX_Device_LL* pDev = gLLDrvCtx.pOpenDevices; pDev; pDev = pDev->pNext)
        hMax = std::max(hMax, pDev->iDeviceNum);
    return hMax + 1;
}

bool ListReady()
{
    return gbLLDrvCtxInitialized && gLLDrvCtx.pMutex;
}

// A device stops giving out holds; a reader waiting for a frame is woken so
// that it sees the device closing. Once closing, the device's events belong
// to its closer, who frees them after the last holder left.
void StopNewUsers(QX_Device_LL* pDev) REQUIRES(gLLDrvCtx.pMutex)
{
    if (pDev->bClosing)
        return;
    pDev->bClosing = true;
    if (pDev->bReadersWakeable)
        pDev->pFrameReady->Signal();
}

} // namespace

C_OpenDevice& C_OpenDevice::operator=(C_OpenDevice&& clOther) noexcept
{
    if (this != &clOther) {
        Release();
        m_pDev = clOther.m_pDev;
        clOther.m_pDev = nullptr;
    }
    return *this;
}

void C_OpenDevice::Release()
{
    if (!m_pDev)
        return;
    QX_Device_LL* pDev = m_pDev;
    m_pDev = nullptr;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    if (--pDev->iUsers > 0 || !pDev->bClosing)
        return;
    // A closing device: the closer waits for the last user, and a second
    // reader that waited for a frame beside this one is woken in turn (one
    // signal wakes one waiter).
    if (pDev->bReadersWakeable)
        pDev->pFrameReady->Signal();
    gLLDrvCtx.pUsersLeft->SignalAll();
}

C_OpenDevice AcquireOpenDevice(QX_Device_Handle_t hDev)
{
    if (!ListReady())
        return C_OpenDevice();
    C_MutexLock lock(gLLDrvCtx.pMutex);
    QX_Device_LL* pDev = FindLinkedDevice(hDev);
    if (!pDev || pDev->bClosing)
        return C_OpenDevice();
    ++pDev->iUsers;
    return C_OpenDevice(pDev);
}

QX_Device_LL* GetOpenDeviceStruct(QX_Device_Handle_t hDev)
{
    if (!ListReady())
        return nullptr;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    return FindLinkedDevice(hDev);
}

QX_Device_Handle_t LinkNewDevice(QX_Device_LL* pNew)
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    if (gLLDrvCtx.bShuttingDown)
        return 0;
    pNew->iDeviceNum = NextDeviceHandle();
    QX_Device_LL** ppLink = &gLLDrvCtx.pOpenDevices;
    while (*ppLink)
        ppLink = &(*ppLink)->pNext;
    pNew->pNext = nullptr;
    *ppLink = pNew;
    return pNew->iDeviceNum;
}

void EnableReaderWakeUp(QX_Device_LL* pDev)
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    pDev->bReadersWakeable = pDev->pFrameReady != nullptr;
}

void UnlinkDevice(QX_Device_LL* pOld)
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    for (QX_Device_LL** ppLink = &gLLDrvCtx.pOpenDevices; *ppLink; ppLink = &(*ppLink)->pNext) {
        if (*ppLink == pOld) {
            *ppLink = pOld->pNext;
            pOld->pNext = nullptr;
            return;
        }
    }
}

QX_Device_LL* ClaimDeviceForClose(QX_Device_Handle_t hDev)
{
    if (!ListReady())
        return nullptr;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    QX_Device_LL* pDev = FindLinkedDevice(hDev);
    if (!pDev || pDev->bCloseClaimed)
        return nullptr;
    pDev->bCloseClaimed = true;
    StopNewUsers(pDev);
    return pDev;
}

void WaitForDeviceUsers(QX_Device_LL* pDev)
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    while (pDev->iUsers > 0)
        gLLDrvCtx.pUsersLeft->Wait(gLLDrvCtx.pMutex, -1);
}

bool VisitLinkedDevice(QX_Device_Handle_t hDev, void (*pfnVisit)(QX_Device_LL*, void*), void* pContext)
{
    if (!ListReady())
        return false;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    QX_Device_LL* pDev = FindLinkedDevice(hDev);
    if (!pDev)
        return false;
    pfnVisit(pDev, pContext);
    gLLDrvCtx.pUsersLeft->SignalAll();
    return true;
}

void WaitForLentFrames(QX_Device_LL* pDev, const C_Deadline& clDeadline)
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    while (pDev->iLentSlots.load() != 0 && !clDeadline.Expired())
        gLLDrvCtx.pUsersLeft->Wait(gLLDrvCtx.pMutex, clDeadline.RemainingMs());
}

void RefuseNewDeviceUsers()
{
    if (!ListReady())
        return;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    gLLDrvCtx.bShuttingDown = true;
    for (QX_Device_LL* pDev = gLLDrvCtx.pOpenDevices; pDev; pDev = pDev->pNext)
        StopNewUsers(pDev);
}

std::vector<QX_Device_LL*> ClaimAllDevicesForClose()
{
    std::vector<QX_Device_LL*> apClaimed;
    if (!ListReady())
        return apClaimed;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    for (QX_Device_LL* pDev = gLLDrvCtx.pOpenDevices; pDev; pDev = pDev->pNext) {
        if (pDev->bCloseClaimed)
            continue;
        pDev->bCloseClaimed = true;
        StopNewUsers(pDev);
        apClaimed.push_back(pDev);
    }
    return apClaimed;
}

bool AnyDeviceLinked()
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    return gLLDrvCtx.pOpenDevices != nullptr;
}

QX_Result QX_LL_Init()
{
    if (gbIsInitialized)
        return QX_Success;
    if (!gbLLDrvCtxInitialized) {
        gLLDrvCtx.pMutex = new C_Mutex();
        gLLDrvCtx.pUsersLeft = new C_Condition();
        C_MutexLock lock(gLLDrvCtx.pMutex);
        gLLDrvCtx.pOpenDevices = nullptr;
        gLLDrvCtx.bShuttingDown = false;
        gbLLDrvCtxInitialized = true;
    }
    QX_LOG(QX_LEVEL_INFO, "[____] QX_LL DriverInit: Done\n");
    return QX_Success;
}

QX_Result QX_LL_Exit()
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    // All devices left open are closed side by side: their waits (stream
    // threads ending, frames lent out) overlap instead of adding up.
    if (gbLLDrvCtxInitialized && AnyDeviceLinked()) {
        std::vector<QX_Device_LL*> apClosing = ClaimAllDevicesForClose();
        for (size_t i = 0; i < apClosing.size(); ++i)
            std::printf("QX_LL DriverCleanup -> Still open devices, closing\n");
        std::fflush(stdout);
        CloseClaimedDevices(apClosing, false);
    }
    std::printf("QX_LL DriverCleanup -> All closed\n");
    std::fflush(stdout);
    if (gbLLDrvCtxInitialized) {
        {
            C_MutexLock lock(gLLDrvCtx.pMutex);
            gLLDrvCtx.pOpenDevices = nullptr;
        }
        delete gLLDrvCtx.pUsersLeft;
        gLLDrvCtx.pUsersLeft = nullptr;
        delete gLLDrvCtx.pMutex;
        gLLDrvCtx.pMutex = nullptr;
        gbLLDrvCtxInitialized = false;
    }
    return QX_Success;
}
