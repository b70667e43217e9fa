// qxapi_stream_status.cpp - the exported functions for long-running streams:
// statistics, a frame wait of the caller's length, receive times and
// reconnection.
#include <cstring>

#include "qx_api.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "qxapi_guard.h"
#include "qxapi_calls.h"

namespace {

// The smallest record a caller may pass: size and connection state.
const size_t kMinStatsSize = 8;

} // namespace

extern "C" {

// Checks run from admission through arguments to the handle, and pStats is written only when
// QX_Success is returned.
QX_EXPORT QX_Result QX_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats, size_t statsSize)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pStats || statsSize < kMinStatsSize)
        return QX_BAD_PARAMETERS;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    // The lower layer fills a full-size local record, so a caller's shorter buffer is never handed
    // to code that writes the whole structure.
    QX_STREAM_STATS stStats;
    QX_Result iResult = QX_LL_GetStreamStats(hDev, &stStats);
    if (iResult != QX_Success)
        return iResult;
    // A caller built against an older, shorter record gets what fits.
    const size_t iSize = statsSize < sizeof(stStats) ? statsSize : sizeof(stStats);
    // Set after the clamp and before the copy, so the caller reads how many bytes were really
    // written: a statsSize of 8 yields size 8, while one larger than the record yields
    // sizeof(stStats) and leaves the bytes beyond it untouched.
    stStats.size = static_cast<uint32_t>(iSize);
    std::memcpy(pStats, &stStats, iSize);
    return QX_Success;
}
// The locals of the try block, clCall among them, are already destroyed when this handler runs.
QX_API_GUARD_END("QX_GetStreamStats")

QX_EXPORT QX_Result QX_GetFrameTimeout(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                       size_t* piPixelsByteLen, int timeoutMs)
try {
    if (timeoutMs < -1)
        return QX_BAD_PARAMETERS;
    return GetPublicFrame(hDev, pHeader, pPixels, piPixelsByteLen, timeoutMs, true);
}
QX_API_GUARD_END("QX_GetFrameTimeout")

namespace {

// Shared body of QX_AcquireFrame and QX_AcquireOldestFrame, which differ only in bNewest. It has
// no handler of its own: an exception passes through to the guard of the exported caller. The
// caller receives the pointer that QX_LL_AcquireFrame supplied, not a copy of the pixels.
QX_Result AcquirePublicFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, const void** ppPixels,
                             size_t* pBytes, int timeoutMs, bool bNewest)
{
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pHeader || !ppPixels || !pBytes || timeoutMs < -1)
        return QX_BAD_PARAMETERS;
    int iDeviceType;
    {
        // Not held across the frame wait: a close must not wait for a frame.
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        // Taken by value because the header is filled after the wait, when clEntry no longer
        // exists.
        iDeviceType = clEntry->devicetype;
    }
    QX_FRAME_HEADER_EXT stExt;
    const uint8_t* pPixels = nullptr;
    size_t iBytes = 0;
    const QX_Result iResult = QX_LL_AcquireFrame(hDev, &stExt, &pPixels, &iBytes, timeoutMs, bNewest);
    if (iResult != QX_Success)
        return iResult;
    // Reached only on success, so a failed or timed-out call leaves all three outputs as the
    // caller had them.
    FillPublicHeader(pHeader, stExt, iDeviceType, QX_FMT_DEFAULT);
    *ppPixels = pPixels;
    *pBytes = iBytes;
    return QX_Success;
}

} // namespace

QX_EXPORT QX_Result QX_AcquireFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, const void** ppPixels,
                                    size_t* pBytes, int timeoutMs)
try {
    return AcquirePublicFrame(hDev, pHeader, ppPixels, pBytes, timeoutMs, true);
}
QX_API_GUARD_END("QX_AcquireFrame")

QX_EXPORT QX_Result QX_AcquireOldestFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, const void** ppPixels,
                                          size_t* pBytes, int timeoutMs)
try {
    return AcquirePublicFrame(hDev, pHeader, ppPixels, pBytes, timeoutMs, false);
}
QX_API_GUARD_END("QX_AcquireOldestFrame")

QX_EXPORT QX_Result QX_ReleaseFrame(QX_Device_Handle_t hDev, const void* pPixels)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pPixels)
        return QX_BAD_PARAMETERS;
    // Only null is refused above; the handle and the pointer are otherwise judged by this call,
    // whose result goes back unchanged.
    return QX_LL_ReleaseFrame(hDev, pPixels);
}
QX_API_GUARD_END("QX_ReleaseFrame")

QX_EXPORT QX_Result QX_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonotonicNs,
                                           uint64_t* pRealtimeNs)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    return QX_LL_GetFrameReceiveTime(hDev, pMonotonicNs, pRealtimeNs);
}
QX_API_GUARD_END("QX_GetFrameReceiveTime")

QX_EXPORT QX_Result QX_SetReconnect(QX_Device_Handle_t hDev, uint32_t intervalMs)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    char szUnitNo[sizeof(__QX_Device_Context::unitno)];
    {
        // The entry is held just long enough to copy unitno, and is released before
        // QX_LL_SetReconnect runs on the copy.
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        std::memcpy(szUnitNo, clEntry->unitno, sizeof(szUnitNo));
    }
    // The copy takes the whole field, terminator or not; a field filled to its last byte loses
    // that byte here.
    szUnitNo[sizeof(szUnitNo) - 1] = '\0';
    return QX_LL_SetReconnect(hDev, intervalMs, szUnitNo);
}
QX_API_GUARD_END("QX_SetReconnect")

} // extern "C"
