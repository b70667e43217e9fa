// Reusable frame buffers between the fetching and the writing thread of a
// recording.
#include "record_slots.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace qx {

namespace {

// Passes recording buffers round a loop between two threads: TakeFree hands out a slot, Publish
// queues it, NextToWrite yields it and Release returns it to the free list. One mutex guards the
// lists and counters, with a condition variable for each side's waiting. A new slot is allocated
// only when the limit allows another frame and no free slot exists. Close lets the writer drain
// the queue and then stop.
constexpr size_t kHugePageBytes = size_t(2) << 20;

}  // namespace

void FreeBytes::operator()(uint8_t* p) const
{
    // Memory from aligned_alloc has to go back through free, not delete.
    free(p);
}

FrameBuffer AllocateFrameBuffer(size_t iBytes)
{
    // Rounds up to whole 2 MiB units to suit aligned_alloc and huge pages: 3 MiB becomes 4 MiB,
    // and 0 becomes 2 MiB.
    const size_t iRounded = (std::max<size_t>(iBytes, 1) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = aligned_alloc(kHugePageBytes, iRounded);
    if (!p)
        throw std::bad_alloc();
    // Only advice: where huge pages are not offered, ordinary pages serve.
    madvise(p, iRounded, MADV_HUGEPAGE);
    return FrameBuffer(static_cast<uint8_t*>(p));
}

RecordSlots::RecordSlots(size_t iMaxSlots, size_t iBudgetBytes, size_t iCapacity)
    : m_iMaxSlots(std::max<size_t>(iMaxSlots, 1)), m_iBudgetBytes(iBudgetBytes), m_iCapacity(iCapacity)
{
}

size_t RecordSlots::SlotsAllowed() const
{
    if (m_iLargestFrame == 0)
        return m_iMaxSlots;
    // With a budget of 100 MB, frames of 30 MB allow 3 slots; frames of 60 MB would allow 1, which
    // is raised to 2. m_iMaxSlots still caps the result.
    return std::min(m_iMaxSlots, std::max<size_t>(2, m_iBudgetBytes / m_iLargestFrame));
}

RecordSlot* RecordSlots::TakeFree(std::chrono::milliseconds iWait)
{
    std::unique_lock<std::mutex> clLock(m_clMutex);
    if (!m_clReleased.wait_for(clLock, iWait, [this] { return m_iInFlight < SlotsAllowed(); }))
        return nullptr;
    RecordSlot* pSlot = nullptr;
    if (!m_aFree.empty()) {
        pSlot = m_aFree.back();
        m_aFree.pop_back();
    } else {
        // Room for the largest frame costs only what the actual frames fill.
        auto pNew = std::make_unique<RecordSlot>();
        pNew->pPixels = AllocateFrameBuffer(m_iCapacity);
        pNew->iCapacity = m_iCapacity;
        pSlot = pNew.get();
        m_aSlots.push_back(std::move(pNew));
    }
    ++m_iInFlight;
    return pSlot;
}

void RecordSlots::Publish(RecordSlot* pSlot)
{
    {
        std::lock_guard<std::mutex> clLock(m_clMutex);
        // A larger frame can push the limit below m_iInFlight; TakeFree then holds back until
        // enough slots are released.
        m_iLargestFrame = std::max(m_iLargestFrame, pSlot->iLength);
        if (pSlot->pLent)
            ++m_iLentInFlight;
        m_aToWrite.push_back(pSlot);
    }
    m_clPublished.notify_one();
}

void RecordSlots::Close()
{
    {
        std::lock_guard<std::mutex> clLock(m_clMutex);
        m_bClosed = true;
    }
    m_clPublished.notify_all();
}

RecordSlot* RecordSlots::NextToWrite()
{
    std::unique_lock<std::mutex> clLock(m_clMutex);
    m_clPublished.wait(clLock, [this] { return !m_aToWrite.empty() || m_bClosed; });
    if (m_aToWrite.empty())
        return nullptr;
    RecordSlot* pSlot = m_aToWrite.front();
    m_aToWrite.pop_front();
    // The slot still counts as in flight until Release.
    return pSlot;
}

void RecordSlots::Release(RecordSlot* pSlot)
{
    {
        std::lock_guard<std::mutex> clLock(m_clMutex);
        if (pSlot->pLent)
            --m_iLentInFlight;
        pSlot->pLent = nullptr;
        m_aFree.push_back(pSlot);
        --m_iInFlight;
    }
    m_clReleased.notify_one();
}

size_t RecordSlots::LentInFlight()
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    return m_iLentInFlight;
}

}  // namespace qx
