// stream_lend.cpp - frames lent out of their slots without a copy: the
// newest (or the oldest) queued frame leaves the ring and its slot is marked lent, so that
// the stream thread writes elsewhere (StreamChooseWriteSlot) until the slot
// is given back.
#include <algorithm>

#include "common.h"
#include "stream_thread.h"

// The stream thread always finds a slot to write into: the reader's, the
// lent ones and at least one more for the ring.
static_assert(QX_MAX_HELD_FRAMES + 2 <= QX_FRAME_SLOTS, "frames lent leave a slot to write and one to queue");

namespace {

// Under the queue lock: takes the oldest queued slot, or with bNewest
// empties the ring and takes its newest slot, counting the older ones as
// dropped; marks the slot lent. -1 when nothing is queued.
int LendQueuedSlot(S_StreamDevice* pDev, bool bNewest)
{
    C_MutexLock lock(pDev->pQueueMutex);
    int iTaken = StreamQueuePop(pDev, false);
    for (int iSlot; bNewest && iTaken >= 0 && (iSlot = StreamQueuePop(pDev, false)) >= 0;) {
        StatsAdd(pDev->stStats.iFramesDropped);
        iTaken = iSlot;
    }
    if (iTaken < 0 || iTaken >= QX_FRAME_SLOTS)
        return -1;
    pDev->iLentSlots.fetch_or(1u << iTaken);
    return iTaken;
}

// Bytes of the four-plane rows the slot holds for the frame's header; the
// header's rows are cut to those that fit.
size_t LentBytes(QX_FRAME_HEADER_EXT* pHeader)
{
    const size_t iRowBytes = static_cast<size_t>(pHeader->ncols) * 8;
    size_t iRows = pHeader->nrows;
    if (iRowBytes > 0)
        iRows = std::min(iRows, static_cast<size_t>(QX_SLOT_SIZE) / iRowBytes);
    pHeader->nrows = static_cast<uint16_t>(iRows);
    return iRows * iRowBytes;
}

} // namespace

int StreamLentCount(const S_StreamDevice* pDev)
{
    return __builtin_popcount(pDev->iLentSlots.load());
}

bool StreamLendQueued(S_StreamDevice* pDev, bool bNewest, QX_FRAME_HEADER_EXT* pHeader, const uint8_t** ppPixels,
                      size_t* pBytes)
{
    const int iSlot = LendQueuedSlot(pDev, bNewest);
    if (iSlot < 0)
        return false;
    *pHeader = pDev->dheadq[iSlot];
    pHeader->bytesperpixel = 8;
    *pBytes = LentBytes(pHeader);
    *ppPixels = pDev->dbufq[iSlot];
    StatsAdd(pDev->stStats.iFramesDelivered);
    pDev->stStats.iDeliveredRealNs.store(pDev->aiSlotRealNs[iSlot]);
    pDev->stStats.iDeliveredMonoNs.store(pDev->aiSlotMonoNs[iSlot]);
    return true;
}

bool StreamGiveBackSlot(S_StreamDevice* pDev, const void* pPixels)
{
    for (int iSlot = 0; iSlot < QX_FRAME_SLOTS; ++iSlot) {
        const uint32_t iBit = 1u << iSlot;
        if (pPixels == pDev->dbufq[iSlot] && (pDev->iLentSlots.load() & iBit)) {
            pDev->iLentSlots.fetch_and(~iBit);
            return true;
        }
    }
    return false;
}
