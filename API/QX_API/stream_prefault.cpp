// stream_prefault.cpp - frame slots made resident before frames arrive. The
// device record is allocated untouched, so an idle device costs no memory
// for its slots; but the first frame written into an untouched slot takes a
// page fault per 4 KB page, which held the first frame after a start up by
// several milliseconds. Streaming therefore fills the page tables of the
// slots ahead of the frames: the first slot when the stream is switched on,
// each next one right after the frame before it was handed over.
//
// The frame memory asks for huge pages where the system gives them on
// request: in a virtual machine, writing a frame into 4 KB pages took tens of
// times as long as into 2 MB pages (every page walk is a nested one), and
// freeing the record at close took several times as long. Untouched huge
// pages are not resident either.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "stream_thread.h"

namespace {

size_t PageSize()
{
    static const size_t iPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return iPage;
}

// Where MADV_POPULATE_WRITE is missing (kernels before 5.14) each page is
// written once. Only bytes beyond every frame stored in the slot so far are
// written, and those are still the zeros of the allocation, so nothing a
// reader may be looking at changes.
void TouchPages(uint8_t* pBegin, uint8_t* pEnd)
{
    const size_t iPage = PageSize();
    volatile uint8_t* p = pBegin;
    *p = 0;
    uintptr_t iNext = (reinterpret_cast<uintptr_t>(pBegin) + iPage) & ~(uintptr_t(iPage) - 1);
    for (; iNext < reinterpret_cast<uintptr_t>(pEnd); iNext += iPage)
        *reinterpret_cast<volatile uint8_t*>(iNext) = 0;
}

void Populate(uint8_t* pBegin, uint8_t* pEnd)
{
#ifdef MADV_POPULATE_WRITE
    // The range may begin inside a page that holds other data: populating
    // leaves every byte as it is.
    const uintptr_t iMask = ~(uintptr_t(PageSize()) - 1);
    uint8_t* pAligned = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(pBegin) & iMask);
    if (madvise(pAligned, static_cast<size_t>(pEnd - pAligned), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    TouchPages(pBegin, pEnd);
}

} // namespace

void StreamAdviseFrameMemory(S_StreamDevice* pDev)
{
#ifdef MADV_HUGEPAGE
    // Only whole huge pages inside the receive buffer and the slots: the
    // rest of the record keeps small pages.
    const uintptr_t iHuge = uintptr_t(2) << 20;
    const uintptr_t iBegin = (reinterpret_cast<uintptr_t>(pDev->buf) + iHuge - 1) & ~(iHuge - 1);
    const uintptr_t iEnd = reinterpret_cast<uintptr_t>(pDev->dbufq + QX_FRAME_SLOTS) & ~(iHuge - 1);
    if (iEnd > iBegin)
        (void)madvise(reinterpret_cast<void*>(iBegin), iEnd - iBegin, MADV_HUGEPAGE);
#else
    (void)pDev;
#endif
}

void StreamPrefaultSlot(S_StreamDevice* pDev, int iSlot, size_t iBytes)
{
    if (iSlot < 0 || iSlot >= QX_FRAME_SLOTS)
        return;
    if (iBytes > QX_SLOT_SIZE)
        iBytes = QX_SLOT_SIZE;
    const uint32_t iDone = pDev->aiSlotResident[iSlot].load(std::memory_order_relaxed);
    if (iBytes <= iDone)
        return;
    Populate(pDev->dbufq[iSlot] + iDone, pDev->dbufq[iSlot] + iBytes);
    StreamNoteSlotWritten(pDev, iSlot, iBytes);
}

void StreamNoteSlotWritten(S_StreamDevice* pDev, int iSlot, size_t iBytes)
{
    std::atomic<uint32_t>& iResident = pDev->aiSlotResident[iSlot];
    uint32_t iOld = iResident.load(std::memory_order_relaxed);
    while (iOld < iBytes && !iResident.compare_exchange_weak(iOld, static_cast<uint32_t>(iBytes))) {
    }
}
