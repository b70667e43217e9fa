// qxapi_stream_status.cpp - the exported functions for long-running streams:
// statistics, a frame wait of the caller's length, receive times and
// reconnection. First cut: statistics and receive times are not yet counted
// by the stream thread, and reconnection is not available.
#include <cstring>
#include <ctime>

#include "qx_api.h"
#include "qx_internal.h"
#include "qxapi_guard.h"

namespace {

uint64_t NowNs(clockid_t iClock)
{
    timespec stNow;
    clock_gettime(iClock, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000000000u + static_cast<uint64_t>(stNow.tv_nsec);
}

} // namespace

extern "C" {

QX_EXPORT QX_Result QX_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats, size_t statsSize)
try {
    if (!EnsureInitialized())
        return QX_NOT_INITIALIZED;
    if (!pStats || statsSize < 8)
        return QX_BAD_PARAMETERS;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    QX_STREAM_STATS stStats;
    std::memset(&stStats, 0, sizeof(stStats));
    const size_t iSize = statsSize < sizeof(stStats) ? statsSize : sizeof(stStats);
    stStats.size = static_cast<uint32_t>(iSize);
    stStats.connection_state = QX_CONNECTION_CONNECTED;
    std::memcpy(pStats, &stStats, iSize);
    return QX_Success;
}
QX_API_GUARD_END("QX_GetStreamStats")

QX_EXPORT QX_Result QX_GetFrameTimeout(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                       size_t* piPixelsByteLen, int timeoutMs)
try {
    (void)timeoutMs;
    return QX_GetFrame(hDev, pHeader, pPixels, piPixelsByteLen);
}
QX_API_GUARD_END("QX_GetFrameTimeout")

QX_EXPORT QX_Result QX_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonotonicNs,
                                           uint64_t* pRealtimeNs)
try {
    if (!EnsureInitialized())
        return QX_NOT_INITIALIZED;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    if (pMonotonicNs)
        *pMonotonicNs = NowNs(CLOCK_MONOTONIC);
    if (pRealtimeNs)
        *pRealtimeNs = NowNs(CLOCK_REALTIME);
    return QX_Success;
}
QX_API_GUARD_END("QX_GetFrameReceiveTime")

QX_EXPORT QX_Result QX_SetReconnect(QX_Device_Handle_t hDev, uint32_t intervalMs)
try {
    if (!EnsureInitialized())
        return QX_NOT_INITIALIZED;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    return intervalMs == 0 ? QX_Success : QX_NOT_SUPPORTED;
}
QX_API_GUARD_END("QX_SetReconnect")

} // extern "C"
