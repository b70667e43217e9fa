// record_slots.h - the frames of a recording on their way from the camera to
// the file: a bounded set of reusable frame buffers passed between the thread
// that fetches frames and the thread that writes them.
#ifndef QX_TOOL_RECORD_SLOTS_H
#define QX_TOOL_RECORD_SLOTS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qx_api.h"

namespace qx {

struct FreeBytes {
    void operator()(uint8_t* p) const;
};
using FrameBuffer = std::unique_ptr<uint8_t, FreeBytes>;

// A buffer of iBytes for frames, its pages left untouched until a frame
// fills them, and backed by huge pages where the system offers them: a
// frame's first write into fresh memory then costs a few page faults
// instead of hundreds. Throws std::bad_alloc.
FrameBuffer AllocateFrameBuffer(size_t iBytes);

// One fetched frame and the host's receive times of it: copied into the
// slot's own buffer, or lent by the library in its memory (pLent), to be
// given back once written.
struct RecordSlot {
    QX_FRAME_HEADER stHeader{};
    FrameBuffer pPixels;  // iCapacity bytes, allocated on first use
    size_t iCapacity = 0;
    const uint8_t* pLent = nullptr;  // the library's frame; null: pPixels holds it
    size_t iLength = 0;              // pixel bytes delivered
    uint64_t iRealtimeNs = 0;
    uint64_t iMonotonicNs = 0;

    const uint8_t* Pixels() const { return pLent ? pLent : pPixels.get(); }
};

class RecordSlots {
public:
    // At most iMaxSlots frames in flight, and no more of them than fit in
    // iBudgetBytes at the size of the largest frame seen (at least two).
    // Each buffer holds iCapacity bytes; its pages are touched only as far
    // as frames fill them.
    RecordSlots(size_t iMaxSlots, size_t iBudgetBytes, size_t iCapacity);
    RecordSlots(const RecordSlots&) = delete;
    RecordSlots& operator=(const RecordSlots&) = delete;

    // Fetching side. A free slot, or null when every slot the budget allows
    // still waits for the writer and none is given back within iWait.
    RecordSlot* TakeFree(std::chrono::milliseconds iWait = std::chrono::milliseconds(0));
    // Hands a filled slot to the writer; slots are written in this order.
    void Publish(RecordSlot* pSlot);
    // No more slots will be published; the writer ends after the last.
    void Close();

    // Writing side. The oldest published slot; waits for one; null when
    // closed and everything published has been taken.
    RecordSlot* NextToWrite();
    // Gives a written slot back for reuse (a lent frame it held must have
    // been given back to the library first).
    void Release(RecordSlot* pSlot);

    // Published or taken slots holding a lent frame not yet released.
    size_t LentInFlight();

private:
    size_t SlotsAllowed() const;

    const size_t m_iMaxSlots;
    const size_t m_iBudgetBytes;
    const size_t m_iCapacity;
    std::mutex m_clMutex;
    std::condition_variable m_clPublished;
    std::condition_variable m_clReleased;
    std::vector<std::unique_ptr<RecordSlot>> m_aSlots;  // every slot made so far
    std::vector<RecordSlot*> m_aFree;
    std::deque<RecordSlot*> m_aToWrite;
    size_t m_iInFlight = 0;  // taken and not yet released
    size_t m_iLentInFlight = 0;
    size_t m_iLargestFrame = 0;
    bool m_bClosed = false;
};

}  // namespace qx

#endif  // QX_TOOL_RECORD_SLOTS_H
