// qx_ll_lend.cpp - frames lent to the application in their slots, without a
// copy: the transport holds the device and waits for the stream's signal;
// the stream lends the slot (stream_lend.cpp). A release finds the device
// under the list lock, so a close in progress cannot free it meanwhile.
#include <algorithm>

#include "common.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "timer.h"

namespace {

struct S_Release {
    const void* pPixels;
    bool bGivenBack;
};

void GiveBack(QX_Device_LL* pDev, void* pContext)
{
    S_Release* pRelease = static_cast<S_Release*>(pContext);
    pRelease->bGivenBack = StreamGiveBackSlot(pDev, pRelease->pPixels);
}

} // namespace

QX_Result QX_LL_AcquireFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, const uint8_t** ppPixels,
                             size_t* pBytes, int iWaitMs, bool bNewest)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    C_Timer clWaited;
    for (;;) {
        C_OpenDevice clDev = AcquireOpenDevice(hDev);
        QX_Device_LL* const pDev = clDev.Get();
        if (!pDev)
            return QX_BAD_HANDLE;
        if (!pDev->bStreamRunning || !pDev->pQueueMutex || !pDev->pFrameReady)
            return QX_STREAM_NOT_RUNNING;
        if (StreamLentCount(pDev) >= QX_MAX_HELD_FRAMES)
            return QX_DEVICE_BUSY;
        if (StreamLendQueued(pDev, bNewest, pHeader, ppPixels, pBytes))
            return QX_Success;
        if (StreamConnectionLost(pDev))
            return QX_CONNECTION_LOST_RESULT;
        int iLeftMs = -1;
        if (iWaitMs >= 0)
            iLeftMs = std::max(0, iWaitMs - static_cast<int>(clWaited.PeekInterval()));
        // The device stays held while waiting, so its event outlives the wait;
        // a closer wakes it.
        const bool bSignalled = iLeftMs != 0 && pDev->pFrameReady->Wait(iLeftMs);
        clDev.Release();
        if (!bSignalled)
            return QX_TIMEOUT;
    }
}

QX_Result QX_LL_ReleaseFrame(QX_Device_Handle_t hDev, const void* pPixels)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    // Under the list lock: a device being closed stays valid meanwhile.
    S_Release stRelease = {pPixels, false};
    if (!VisitLinkedDevice(hDev, GiveBack, &stRelease))
        return QX_BAD_HANDLE;
    return stRelease.bGivenBack ? QX_Success : QX_BAD_PARAMETERS;
}
