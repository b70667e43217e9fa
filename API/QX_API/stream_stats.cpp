// stream_stats.cpp - counting and reading the per-device stream statistics.
#include "stream_stats.h"

#include <cstring>
#include <ctime>

namespace {

const uint64_t kNsPerSecond = 1000000000u;
// The frame rate is the count of frames in a window of at least this length.
const uint64_t kRateWindowNs = kNsPerSecond;
// A window with no frame for this long means the rate is unknown (0).
const uint64_t kRateStaleNs = 3 * kNsPerSecond;

} // namespace

uint64_t StatsNowNs(int iClock)
{
    timespec stNow;
    clock_gettime(static_cast<clockid_t>(iClock), &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * kNsPerSecond + static_cast<uint64_t>(stNow.tv_nsec);
}

uint64_t StatsCounterGap(uint32_t iLast, uint32_t iThis)
{
    const uint32_t iStep = iThis - iLast; // wraps like the camera's counter
    if (iStep <= 1u || iStep >= 0x80000000u)
        return 0;
    return iStep - 1u;
}

void StatsFrameCompleted(S_StreamStats* pStats, uint64_t iMonoNs)
{
    StatsAdd(pStats->iFramesCompleted);
    pStats->iLastFrameMonoNs.store(iMonoNs, std::memory_order_relaxed);
    if (pStats->iRateWindowFrames == 0 || iMonoNs - pStats->iRateWindowStartNs >= kRateStaleNs) {
        // First frame, or the first after a long pause: a new window starts here.
        pStats->iRateWindowStartNs = iMonoNs;
        pStats->iRateWindowFrames = 1;
        return;
    }
    const uint64_t iElapsed = iMonoNs - pStats->iRateWindowStartNs;
    if (iElapsed < kRateWindowNs) {
        ++pStats->iRateWindowFrames;
        return;
    }
    // The frames after the window's first one, over the time they took.
    const uint64_t iMilli = uint64_t(pStats->iRateWindowFrames) * 1000u * kNsPerSecond / iElapsed;
    pStats->iFrameRateMilli.store(iMilli, std::memory_order_relaxed);
    pStats->iRateWindowStartNs = iMonoNs;
    pStats->iRateWindowFrames = 1;
}

void StatsFill(const S_StreamStats& stStats, bool bStreaming, QX_STREAM_STATS* pOut)
{
    std::memset(pOut, 0, sizeof(*pOut));
    const auto kRelaxed = std::memory_order_relaxed;
    pOut->size = sizeof(QX_STREAM_STATS);
    pOut->connection_state = stStats.iConnectionState.load(kRelaxed);
    pOut->frames_completed = stStats.iFramesCompleted.load(kRelaxed);
    pOut->frames_dropped = stStats.iFramesDropped.load(kRelaxed);
    pOut->resyncs = stStats.iResyncs.load(kRelaxed);
    pOut->header_timeouts = stStats.iHeaderTimeouts.load(kRelaxed);
    pOut->payload_timeouts = stStats.iPayloadTimeouts.load(kRelaxed);
    pOut->frames_refused = stStats.iFramesRefused.load(kRelaxed);
    pOut->bytes_received = stStats.iBytesReceived.load(kRelaxed);
    pOut->counter_gaps = stStats.iCounterGaps.load(kRelaxed);
    pOut->reconnects = stStats.iReconnects.load(kRelaxed);
    pOut->last_frame_time_ns = stStats.iLastFrameMonoNs.load(kRelaxed);
    const uint64_t iLast = pOut->last_frame_time_ns;
    // A camera that stopped sending has no rate any more.
    if (iLast != 0 && StatsNowNs(CLOCK_MONOTONIC) - iLast < kRateStaleNs)
        pOut->frame_rate = double(stStats.iFrameRateMilli.load(kRelaxed)) / 1000.0;
    pOut->streaming = bStreaming ? 1u : 0u;
    pOut->frames_delivered = stStats.iFramesDelivered.load(kRelaxed);
    pOut->reconnects_refused = stStats.iReconnectsRefused.load(kRelaxed);
}
