// stream_stats.h - the per-device stream statistics: counted by the stream
// thread (the only writer of most fields) and by the frame reader, read at
// any time by QX_GetStreamStats without any lock. Each field is a relaxed
// atomic: a reader sees every field whole, not all of them from one instant.
#ifndef QX_STREAM_STATS_H
#define QX_STREAM_STATS_H

#include <atomic>
#include <cstdint>

#include "qx_api.h"

struct S_StreamStats {
    std::atomic<uint64_t> iFramesCompleted;
    std::atomic<uint64_t> iFramesDropped;
    std::atomic<uint64_t> iResyncs;
    std::atomic<uint64_t> iHeaderTimeouts;
    std::atomic<uint64_t> iPayloadTimeouts;
    std::atomic<uint64_t> iFramesRefused;
    std::atomic<uint64_t> iBytesReceived;
    std::atomic<uint64_t> iCounterGaps;
    std::atomic<uint64_t> iReconnects;
    std::atomic<uint64_t> iReconnectsRefused;
    std::atomic<uint64_t> iFramesDelivered;
    // Receive times of the last complete frame.
    std::atomic<uint64_t> iLastFrameMonoNs;
    // Frame rate: frames counted since the window began, and the rate of the
    // last closed window (frames per second, times 1000).
    uint64_t iRateWindowStartNs;
    uint32_t iRateWindowFrames;
    std::atomic<uint64_t> iFrameRateMilli;
    std::atomic<uint32_t> iConnectionState; // QX_CONNECTION_*
    // Receive times of the frame last delivered to the reader; 0: none yet.
    std::atomic<uint64_t> iDeliveredMonoNs;
    std::atomic<uint64_t> iDeliveredRealNs;
};

// Adds iCount to a counter that has a single writer (no read-modify-write
// cycle on the bus: the stream thread pays a plain store).
inline void StatsAdd(std::atomic<uint64_t>& iCounter, uint64_t iCount = 1)
{
    iCounter.store(iCounter.load(std::memory_order_relaxed) + iCount, std::memory_order_relaxed);
}

uint64_t StatsNowNs(int iClock);

// Frames the camera numbered between two consecutive frames received but
// never sent; a counter that goes backwards or jumps by half the range or
// more (a restarted camera) is no gap.
uint64_t StatsCounterGap(uint32_t iLast, uint32_t iThis);

// A complete frame stored at iMonoNs: counts it and updates the frame rate.
void StatsFrameCompleted(S_StreamStats* pStats, uint64_t iMonoNs);

// Fills the public record (all of it; the caller copies what fits).
void StatsFill(const S_StreamStats& stStats, bool bStreaming, QX_STREAM_STATS* pOut);

#endif // QX_STREAM_STATS_H
