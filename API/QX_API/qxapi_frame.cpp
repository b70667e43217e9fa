// qxapi_frame.cpp - the exported frame functions: the data-format word and
// window of interest of a device, and fetching frames with the camera's
// header, the public header, only the newest one, or as 32-bit colour.
#include <climits>
#include <cstring>

#include "common.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "qxapi_guard.h"
#include "stream_extract.h"
#include "qxapi_calls.h"

namespace {

// Window bounds: at most 512 pixels of empty border around the largest frame.
constexpr int kMaxEmptyBorder = 512;
constexpr int kMaxWindowWidth = QX_MAX_COLS + kMaxEmptyBorder;  // 1472
constexpr int kMaxWindowHeight = QX_MAX_ROWS + kMaxEmptyBorder; // 1792

// The format word and window are read by the frame functions without a lock
// while QX_SetFrameDataFmt may write them; each field is read and written
// whole.
inline int32_t LoadField(const int32_t& iField)
{
    return __atomic_load_n(&iField, __ATOMIC_RELAXED);
}

inline void StoreField(int32_t& iField, int32_t iValue)
{
    __atomic_store_n(&iField, iValue, __ATOMIC_RELAXED);
}

// What a device's frames deliver, read once per frame so that the extraction,
// the header and the byte count agree.
struct FrameFormat {
    int32_t iFlags;
    int32_t x, y, w, h;
};

FrameFormat LoadFrameFormat(const __QX_Device_Context& stDev)
{
    return FrameFormat{LoadField(stDev.fmt_flags), LoadField(stDev.woi_x), LoadField(stDev.woi_y),
                       LoadField(stDev.woi_w), LoadField(stDev.woi_h)};
}

void StoreFrameFormat(__QX_Device_Context& stDev, int iFlags, int x, int y, int w, int h)
{
    StoreField(stDev.woi_x, x);
    StoreField(stDev.woi_y, y);
    StoreField(stDev.woi_w, w);
    StoreField(stDev.woi_h, h);
    StoreField(stDev.fmt_flags, iFlags);
}

uint16_t PrecisionOfB(int iDeviceType)
{
    if (iDeviceType == 1)
        return 1023;
    if (iDeviceType == 0)
        return 2650;
    return 255;
}

// The caller's size_t capacity as the transport's signed 32-bit count; a
// capacity beyond its range is as good as the largest count.
int CapacityAsCount(size_t iCapacity)
{
    return iCapacity > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(iCapacity);
}

// One frame with the camera's header; the device's format is already known.
// iWaitMs and bReportLost as QX_LL_GetFrameWait; the specified frame calls
// wait the transport's 1.2 s and know nothing of lost connections.
QX_Result GetFrameExtWith(QX_Device_Handle_t hDev, const FrameFormat& stFmt, QX_FRAME_HEADER_EXT* pHeader,
                          void* pPixels, size_t* piPixelsByteLen, int iWaitMs = -2, bool bReportLost = false)
{
    QX_FRAME_HEADER_EXT stHeader;
    const int iCapacity = CapacityAsCount(*piPixelsByteLen);
    QX_Result iResult =
        iWaitMs == -2
            ? QX_LL_GetFrame(hDev, &stHeader, pPixels, iCapacity, stFmt.x, stFmt.y, stFmt.w, stFmt.h, stFmt.iFlags)
            : QX_LL_GetFrameWait(hDev, &stHeader, pPixels, iCapacity, stFmt.x, stFmt.y, stFmt.w, stFmt.h,
                                 stFmt.iFlags, iWaitMs, bReportLost);
    if (iResult != QX_Success)
        return iResult;
    // The transport delivers the window only when it has a width and a height.
    if (stFmt.w >= 1 && stFmt.h >= 1) {
        stHeader.ncols = static_cast<uint16_t>(stFmt.w);
        stHeader.nrows = static_cast<uint16_t>(stFmt.h);
    }
    *pHeader = stHeader;
    *piPixelsByteLen = static_cast<size_t>(stHeader.ncols) * stHeader.nrows * stHeader.bytesperpixel;
    return QX_Success;
}

} // namespace

void FillPublicHeader(QX_FRAME_HEADER* pOut, const QX_FRAME_HEADER_EXT& stExt, int iDeviceType, int iFlags)
{
    QX_FRAME_HEADER stHeader;
    std::memset(&stHeader, 0, sizeof(stHeader));
    stHeader.version = stExt.version;
    stHeader.bytesperpixel = stExt.bytesperpixel;
    stHeader.nrows = stExt.nrows;
    stHeader.ncols = stExt.ncols;
    stHeader.framecounter = stExt.processedframecounter;
    stHeader.lasterrorframe = stExt.lasterrorframe;
    stHeader.shutter = stExt.shutter;
    stHeader.mode = stExt.mode;
    stHeader.reportedframerate = stExt.reportedframerate;
    stHeader.measuredframerate = stExt.measuredframerate;
    stHeader.temperature = stExt.temperature;
    stHeader.timestamp[0] = stExt.ExpStartSec;
    stHeader.timestamp[1] = stExt.ExpStartMSec;
    stHeader.timestamp[2] = stExt.ExpDuration;
    stHeader.precision_b = PrecisionOfB(iDeviceType);
    stHeader.format = static_cast<uint16_t>(iFlags & 0xFFFF);
    *pOut = stHeader;
}

namespace {

// QX_SetFrameDataFmt's checks of the format word; false when refused.
bool FormatWordAccepted(QX_Device_Handle_t hDev, int iFlags, int iDeviceType)
{
    // A word that delivers no bytes (no component, or only bits that select
    // nothing, such as YUV422 alone) would make every frame an empty success.
    if (BytesPerPixelFromFlags(iFlags) == 0) {
        QX_LOG(QX_LEVEL_ERROR,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set data fmt to 0 components (flags %d)\n", hDev, iFlags);
        return false;
    }
    if ((iFlags & QX_FMT_B) && (iFlags & QX_FMT_YUV422)) {
        QX_LOG(QX_LEVEL_ERROR,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set both B and YUV422 components (flags %d)\n", hDev,
               iFlags);
        return false;
    }
    if (iDeviceType == 2 && (iFlags & QX_FMT_B))
        QX_LOG(QX_LEVEL_WARNING,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set B component on YUV422 camera (flags %d)\n", hDev,
               iFlags);
    else if (iDeviceType != 2 && (iFlags & QX_FMT_YUV422))
        QX_LOG(QX_LEVEL_WARNING,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set YUV422 component on B camera (flags %d)\n", hDev,
               iFlags);
    return true;
}

// QX_SetFrameDataFmt's checks of a window with a width and a height.
bool WindowAccepted(QX_Device_Handle_t hDev, int x, int y, int w, int h)
{
    if (y < -kMaxEmptyBorder || x < -kMaxEmptyBorder || h > kMaxWindowHeight || w > kMaxWindowWidth) {
        QX_LOG(QX_LEVEL_ERROR,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set WOI with more than 512 pixels empty border "
               "(%d,%d [%dx%d])\n",
               hDev, x, y, w, h);
        return false;
    }
    // Summed in 64 bits: x and y may be as large as an int goes.
    if (int64_t(x) + w <= 0 || int64_t(y) + h <= 0 || y > QX_MAX_ROWS - 1 || x > QX_MAX_COLS - 1) {
        QX_LOG(QX_LEVEL_ERROR,
               "[%4x] QX_API QX_SetFrameDataFmt: Trying to set WOI guaranteed to return no image data "
               "(%d,%d [%dx%d])\n",
               hDev, x, y, w, h);
        return false;
    }
    return true;
}

// Everything QX_GetFrameARGB does once the library is initialised and
// pPixels is known: the device's format and window are read once, and the
// transport converts the frame straight into pPixels.
QX_Result GetFrameARGBOf(QX_Device_Handle_t hDev, int* xres, int* yres, uint32_t* ExpStartSec,
                         uint16_t* ExpStartMSec, uint8_t* pPixels)
{
    FrameFormat stFmt;
    {
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stFmt = LoadFrameFormat(*clEntry);
    }
    QX_FRAME_HEADER_EXT stHeader;
    const QX_Result iResult =
        QX_LL_GetFrameARGB(hDev, &stHeader, pPixels, stFmt.x, stFmt.y, stFmt.w, stFmt.h, stFmt.iFlags);
    if (iResult != QX_Success)
        return iResult;
    if (xres)
        *xres = stHeader.ncols;
    if (yres)
        *yres = stHeader.nrows;
    if (ExpStartSec)
        *ExpStartSec = stHeader.ExpStartSec;
    if (ExpStartMSec)
        *ExpStartMSec = stHeader.ExpStartMSec;
    return QX_Success;
}

} // namespace

extern "C" {

QX_EXPORT QX_Result QX_SetFrameDataFmt(QX_Device_Handle_t hDev, int x, int y, int w, int h, int iFlags)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    const C_DeviceEntry clEntry(hDev);
    if (!clEntry.Held())
        return QX_BAD_HANDLE;
    __QX_Device_Context& stDev = *clEntry;
    if (!FormatWordAccepted(hDev, iFlags, stDev.devicetype))
        return QX_BAD_PARAMETERS;
    if (w < 1 || h < 1) {
        StoreFrameFormat(stDev, iFlags, -1, -1, -1, -1);
        return QX_Success;
    }
    if (!WindowAccepted(hDev, x, y, w, h))
        return QX_BAD_PARAMETERS;
    StoreFrameFormat(stDev, iFlags, x, y, w, h);
    return QX_Success;
}
QX_API_GUARD_END("QX_SetFrameDataFmt")

QX_EXPORT QX_Result QX_GetFrameExt(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                                   size_t* piPixelsByteLen)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pPixels || !pHeader || !piPixelsByteLen)
        return QX_BAD_PARAMETERS;
    FrameFormat stFmt;
    {
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stFmt = LoadFrameFormat(*clEntry);
    }
    return GetFrameExtWith(hDev, stFmt, pHeader, pPixels, piPixelsByteLen);
}
QX_API_GUARD_END("QX_GetFrameExt")

QX_EXPORT QX_Result QX_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                size_t* piPixelsByteLen)
try {
    return GetPublicFrame(hDev, pHeader, pPixels, piPixelsByteLen, -2, false);
}
QX_API_GUARD_END("QX_GetFrame")

} // extern "C"

QX_Result GetPublicFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels, size_t* piPixelsByteLen,
                         int iWaitMs, bool bReportLost)
{
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pHeader)
        return QX_BAD_PARAMETERS;
    FrameFormat stFmt;
    int iDeviceType;
    {
        // Not held across the frame wait: a close must not wait for a frame.
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stFmt = LoadFrameFormat(*clEntry);
        iDeviceType = clEntry->devicetype;
    }
    if (!pPixels || !piPixelsByteLen)
        return QX_BAD_PARAMETERS;
    QX_FRAME_HEADER_EXT stExt;
    QX_Result iResult = GetFrameExtWith(hDev, stFmt, &stExt, pPixels, piPixelsByteLen, iWaitMs, bReportLost);
    if (iResult != QX_Success)
        return iResult;
    FillPublicHeader(pHeader, stExt, iDeviceType, stFmt.iFlags);
    return QX_Success;
}

extern "C" {

QX_EXPORT QX_Result QX_GetFrameNewest(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                      size_t* piPixelsByteLen)
try {
    QX_Result iResult = QX_GetFrame(hDev, pHeader, pPixels, piPixelsByteLen);
    // The ring holds at most QX_QUEUE_LEN frames: that many more takes empty
    // what was queued, and a camera that keeps sending cannot hold the caller
    // here for ever.
    for (int i = 0; i < QX_QUEUE_LEN && QX_FrameAvailable(hDev) == QX_Success; ++i)
        iResult = QX_GetFrame(hDev, pHeader, pPixels, piPixelsByteLen);
    return iResult;
}
QX_API_GUARD_END("QX_GetFrameNewest")

QX_EXPORT QX_Result QX_GetFrameARGB(QX_Device_Handle_t hDev, int* xres, int* yres, uint32_t* ExpStartSec,
                                    uint16_t* ExpStartMSec, void* pPixels, size_t* piPixelsByteLen)
try {
    (void)piPixelsByteLen; // accepted, neither read nor written
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (!pPixels)
        return QX_BAD_PARAMETERS;
    return GetFrameARGBOf(hDev, xres, yres, ExpStartSec, ExpStartMSec, static_cast<uint8_t*>(pPixels));
}
QX_API_GUARD_END("QX_GetFrameARGB")

QX_EXPORT QX_Result QX_FrameAvailable(QX_Device_Handle_t hDev)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;
    return QX_LL_FrameAvailable(hDev);
}
QX_API_GUARD_END("QX_FrameAvailable")

} // extern "C"
