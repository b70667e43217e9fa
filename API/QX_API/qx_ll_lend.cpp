// qx_ll_lend.cpp - frames lent to the application in their slots, without a
// copy: the newest queued frame is taken out of the ring and its slot marked
// as lent, so that the stream thread writes elsewhere until it is given back.
#include <algorithm>

#include "common.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "timer.h"

namespace {

int LentCount(uint32_t iLent)
{
    return __builtin_popcount(iLent);
}

// Under the queue lock: empties the ring, lends its newest slot and counts
// the older ones as dropped. -1 when nothing is queued.
int LendNewestSlot(QX_Device_LL* pDev)
{
    C_MutexLock lock(pDev->pQueueMutex);
    int iNewest = -1;
    for (int iSlot; (iSlot = StreamQueuePop(pDev, false)) >= 0;) {
        if (iNewest >= 0)
            StatsAdd(pDev->stStats.iFramesDropped);
        iNewest = iSlot;
    }
    if (iNewest >= QX_FRAME_SLOTS)
        return -1;
    if (iNewest >= 0)
        pDev->iLentSlots.fetch_or(1u << iNewest);
    return iNewest;
}

// Bytes of the four-plane rows the slot holds for the frame's header.
size_t LentBytes(const QX_FRAME_HEADER_EXT& stHeader, uint16_t* piRows)
{
    const size_t iRowBytes = static_cast<size_t>(stHeader.ncols) * 8;
    size_t iRows = stHeader.nrows;
    if (iRowBytes > 0)
        iRows = std::min(iRows, static_cast<size_t>(QX_SLOT_SIZE) / iRowBytes);
    *piRows = static_cast<uint16_t>(iRows);
    return iRows * iRowBytes;
}

struct S_Release {
    const void* pPixels;
    QX_Result iResult;
};

void ReleaseLentSlot(QX_Device_LL* pDev, void* pContext)
{
    S_Release* pRelease = static_cast<S_Release*>(pContext);
    for (int iSlot = 0; iSlot < QX_FRAME_SLOTS; ++iSlot) {
        const uint32_t iBit = 1u << iSlot;
        if (pRelease->pPixels == pDev->dbufq[iSlot] && (pDev->iLentSlots.load() & iBit)) {
            pDev->iLentSlots.fetch_and(~iBit);
            pRelease->iResult = QX_Success;
            return;
        }
    }
}

} // namespace

QX_Result QX_LL_AcquireFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, const uint8_t** ppPixels,
                             size_t* pBytes, int iWaitMs)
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
        if (LentCount(pDev->iLentSlots.load()) >= QX_MAX_HELD_FRAMES)
            return QX_DEVICE_BUSY;
        const int iSlot = LendNewestSlot(pDev);
        if (iSlot >= 0) {
            *pHeader = pDev->dheadq[iSlot];
            pHeader->bytesperpixel = 8;
            *pBytes = LentBytes(*pHeader, &pHeader->nrows);
            *ppPixels = pDev->dbufq[iSlot];
            StatsAdd(pDev->stStats.iFramesDelivered);
            pDev->stStats.iDeliveredRealNs.store(pDev->aiSlotRealNs[iSlot]);
            pDev->stStats.iDeliveredMonoNs.store(pDev->aiSlotMonoNs[iSlot]);
            return QX_Success;
        }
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
    S_Release stRelease = {pPixels, QX_BAD_PARAMETERS};
    if (!VisitLinkedDevice(hDev, ReleaseLentSlot, &stRelease))
        return QX_BAD_HANDLE;
    return stRelease.iResult;
}
