// qxsrc_frame_wait.cpp - the sliced frame wait.
#include "qxsrc_frame_wait.h"

#include <ctime>

namespace {

// Longest single library wait: how long a stopping pipeline may wait for
// the source at most (the library may add its own per-call limit).
const int kSliceMs = 100;
// Pause after the library answered at once without a frame (lost camera,
// stream not yet running), so the loop does not spin.
const int kRetryPauseMs = 20;

int64_t MonotonicMs()
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
}

uint64_t NowNs(clockid_t iClock)
{
    timespec stNow;
    clock_gettime(iClock, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000000000u + static_cast<uint64_t>(stNow.tv_nsec);
}

void TakeFacts(QX_Device_Handle_t hDev, const QX_FRAME_HEADER& stHeader, size_t iBytes, QxFrameFacts* pFacts)
{
    pFacts->iFrameCounter = stHeader.framecounter;
    pFacts->iTemperature = stHeader.temperature;
    pFacts->iCols = stHeader.ncols;
    pFacts->iRows = stHeader.nrows;
    pFacts->iReportedFrameRate = stHeader.reportedframerate;
    pFacts->iBytes = iBytes;
    if (QX_GetFrameReceiveTime(hDev, &pFacts->iReceiveMonotonicNs, &pFacts->iReceiveRealtimeNs) != QX_Success) {
        pFacts->iReceiveMonotonicNs = NowNs(CLOCK_MONOTONIC);
        pFacts->iReceiveRealtimeNs = NowNs(CLOCK_REALTIME);
    }
}

} // namespace

QxWaitResult QxWaitForFrame(QX_Device_Handle_t hDev, void* pData, size_t iCapacity, int iTimeoutMs,
                            const std::function<bool(int)>& fnPause, QxFrameFacts* pFacts)
{
    const int64_t iDeadline = MonotonicMs() + iTimeoutMs;
    for (;;) {
        if (!fnPause(0))
            return QxWaitResult::Stopping;
        const int64_t iLeft = iDeadline - MonotonicMs();
        if (iLeft <= 0)
            return QxWaitResult::TimedOut;
        QX_FRAME_HEADER stHeader;
        size_t iBytes = iCapacity;
        const int iSlice = iLeft < kSliceMs ? static_cast<int>(iLeft) : kSliceMs;
        const QX_Result iResult = QX_GetFrameTimeout(hDev, &stHeader, pData, &iBytes, iSlice);
        pFacts->iResult = iResult;
        switch (iResult) {
        case QX_Success:
            TakeFacts(hDev, stHeader, iBytes, pFacts);
            return QxWaitResult::Frame;
        case QX_TIMEOUT:
            break;
        case QX_CONNECTION_LOST_RESULT:
            return QxWaitResult::Lost;
        case QX_BAD_PARAMETERS:
            return QxWaitResult::TooSmall;
        case QX_STREAM_NO_IMAGES:
        case QX_STREAM_NOT_RUNNING:
            // Answered at once: the stream is (re)starting.
            if (!fnPause(kRetryPauseMs))
                return QxWaitResult::Stopping;
            break;
        default:
            return QxWaitResult::Failed;
        }
    }
}
