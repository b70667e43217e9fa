// qx_ll_frames.cpp - frames of an open device for the API: holds the device,
// takes the oldest queued frame from its stream and, while none is queued,
// waits for the stream thread's signal within the caller's time.
#include <algorithm>

#include "common.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "stream_argb.h"
#include "timer.h"

namespace {

// Longest wait for a frame, all wake-ups together.
constexpr int kGetFrameWaitMs = 1200;

} // namespace

QX_Result QX_LL_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen,
                         int x, int y, int w, int h, int iFlags)
{
    return QX_LL_GetFrameWait(hDev, pHeader, pPixels, iPixelsByteLen, x, y, w, h, iFlags, kGetFrameWaitMs, false);
}

namespace {

// Takes a frame with fnTake (true when one was queued, its result in
// *piResult) and, while none is queued, waits for the stream thread's signal
// within iWaitMs (-1 without limit); bReportLost as QX_LL_GetFrameWait.
template <typename TakeFn>
QX_Result TakeFrameWait(QX_Device_Handle_t hDev, int iWaitMs, bool bReportLost, TakeFn fnTake)
{
    C_Timer clWaited;
    for (;;) {
        // Looked up again after every wake-up: the device may be closing.
        C_OpenDevice clDev = AcquireOpenDevice(hDev);
        QX_Device_LL* const pDev = clDev.Get();
        if (!pDev)
            return QX_BAD_HANDLE;
        if (!pDev->bStreamRunning || !pDev->pQueueMutex || !pDev->pFrameReady)
            return QX_STREAM_NOT_RUNNING;
        QX_Result iResult = QX_Failure;
        if (fnTake(pDev, &iResult))
            return iResult;
        // Frames queued before the connection was lost are delivered first.
        if (bReportLost && StreamConnectionLost(pDev)) {
            return QX_CONNECTION_LOST_RESULT;
        }
        // The device stays held while waiting, so its event outlives the wait.
        int iLeftMs = -1;
        if (iWaitMs >= 0)
            iLeftMs = std::max(0, iWaitMs - static_cast<int>(clWaited.PeekInterval()));
        const bool bSignalled = iLeftMs != 0 && pDev->pFrameReady->Wait(iLeftMs);
        clDev.Release();
        if (!bSignalled) {
            // A caller that chose its own wait (and may poll) expects time-outs.
            if (!bReportLost)
                QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL GetFrame: Timeout\n", hDev);
            return QX_TIMEOUT;
        }
    }
}

} // namespace

QX_Result QX_LL_GetFrameWait(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                             int iPixelsByteLen, int x, int y, int w, int h, int iFlags, int iWaitMs,
                             bool bReportLost)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    if (!pHeader)
        return QX_BAD_PARAMETERS;
    return TakeFrameWait(hDev, iWaitMs, bReportLost, [&](QX_Device_LL* pDev, QX_Result* piResult) {
        return StreamTakeFrame(pDev, pHeader, pPixels, iPixelsByteLen, x, y, w, h, iFlags, piResult);
    });
}

QX_Result QX_LL_GetFrameARGB(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, uint8_t* pArgb, int x, int y,
                             int w, int h, int iFlags)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    if (!pHeader || !pArgb)
        return QX_BAD_PARAMETERS;
    return TakeFrameWait(hDev, kGetFrameWaitMs, false, [&](QX_Device_LL* pDev, QX_Result* piResult) {
        return StreamTakeFrameARGB(pDev, x, y, w, h, iFlags, pArgb, pHeader, piResult);
    });
}
