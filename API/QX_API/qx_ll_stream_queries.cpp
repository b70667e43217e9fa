// qx_ll_stream_queries.cpp - what the transport tells about an open device's
// stream: whether a frame waits, its statistics and the receive times of the
// frame last delivered. Each looks the device up and holds it while reading.
#include "common.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

QX_Result QX_LL_FrameAvailable(QX_Device_Handle_t hDev)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    const C_OpenDevice clDev = AcquireOpenDevice(hDev);
    if (!clDev)
        return QX_BAD_HANDLE;
    if (!clDev->bStreamRunning)
        return QX_STREAM_NOT_RUNNING;
    if (clDev->iQueueSize <= 0)
        return QX_STREAM_NO_IMAGES;
    return QX_Success;
}

QX_Result QX_LL_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    const C_OpenDevice clDev = AcquireOpenDevice(hDev);
    if (!clDev)
        return QX_BAD_HANDLE;
    StatsFill(clDev->stStats, clDev->bStreamRunning, pStats);
    return QX_Success;
}

QX_Result QX_LL_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonoNs, uint64_t* pRealNs)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    C_OpenDevice clDev = AcquireOpenDevice(hDev);
    if (!clDev)
        return QX_BAD_HANDLE;
    const uint64_t iMono = clDev->stStats.iDeliveredMonoNs.load();
    const uint64_t iReal = clDev->stStats.iDeliveredRealNs.load();
    clDev.Release();
    if (iMono == 0)
        return QX_STREAM_NO_IMAGES;
    if (pMonoNs)
        *pMonoNs = iMono;
    if (pRealNs)
        *pRealNs = iReal;
    return QX_Success;
}
