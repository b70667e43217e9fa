// stream_argb.cpp - QX_GetFrameARGB's reading end: the mosaic is taken from
// the frame slot itself where the device's format delivers the slot's own
// bytes, else only the extracted rows that hold it are staged, and the
// mosaic is converted into the caller's buffer.
#include "stream_argb.h"

#include <cstdlib>
#include <new>

#include "bayer_argb.h"
#include "qx_camera.h"
#include "qx_log.h"
#include "stream_extract.h"

C_MosaicStaging::~C_MosaicStaging()
{
    std::free(m_pData);
}

uint8_t* C_MosaicStaging::Reserve(size_t iBytes)
{
    if (iBytes <= m_iBytes)
        return m_pData;
    // Not realloc: the old contents are not needed.
    std::free(m_pData);
    m_pData = static_cast<uint8_t*>(std::malloc(iBytes));
    m_iBytes = m_pData ? iBytes : 0;
    return m_pData;
}

namespace {

// The pixelformat of a colour camera's mosaic frames.
constexpr int kMosaicPixelFormat = 2;

// Rows of the extraction (iBytesPerPixel x w bytes each) that hold the first
// w x h bytes: h / iBytesPerPixel, rounded up.
int MosaicRows(const QX_ExtractWindow& W, int iBytesPerPixel)
{
    return (W.h + iBytesPerPixel - 1) / iBytesPerPixel;
}

} // namespace

QX_Result ConvertFrameToARGB(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                             int y, int w, int h, int iFlags, C_MosaicStaging& clStaging, uint8_t* pArgb)
{
    const QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
    const int iBpp = BytesPerPixelFromFlags(iFlags);
    const int64_t iExtracted = ExtractedByteCount(W, iBpp);
    if (iExtracted > QX_ARGB_STAGING_SIZE)
        return QX_BAD_PARAMETERS;
    if (stHeader.pixelformat != kMosaicPixelFormat)
        return QX_NOT_SUPPORTED;
    const int64_t iMosaic = ExtractedByteCount(W, 1);
    if (iMosaic == 0 || iMosaic > iExtracted)
        return QX_NOT_SUPPORTED;

    // Extraction rows come out in order, so a window cut to the rows that
    // hold the mosaic extracts exactly its first bytes.
    const int iRows = MosaicRows(W, iBpp);
    const uint8_t* pMosaic = ExtractedRowsInSlot(pSlot, iSlotSize, stHeader, W.x, W.y, W.w, iRows, iFlags);
    if (!pMosaic) {
        const int iStagedBytes = W.w * iRows * iBpp; // at most QX_ARGB_STAGING_SIZE plus one row
        uint8_t* pStaging = clStaging.Reserve(static_cast<size_t>(iStagedBytes));
        if (!pStaging)
            return QX_Failure;
        const QX_Result iResult =
            ExtractFrameWindow(pSlot, iSlotSize, stHeader, W.x, W.y, W.w, iRows, iFlags, pStaging, iStagedBytes);
        if (iResult != QX_Success)
            return iResult;
        pMosaic = pStaging;
    }
    if (BayerRGGBToARGB(pMosaic, W.w, pArgb, 4 * W.w, W.w, W.h) != 0)
        return QX_Failure;
    return QX_Success;
}

namespace {

// The device's conversion state, created by the first caller; a second
// caller racing to create it takes the first one's.
C_ArgbStaging* ArgbStagingOf(S_StreamDevice* pDev)
{
    C_ArgbStaging* pStaging = pDev->pArgbStaging.load(std::memory_order_acquire);
    if (pStaging)
        return pStaging;
    C_ArgbStaging* pNew = new (std::nothrow) C_ArgbStaging;
    if (!pNew)
        return nullptr;
    if (pDev->pArgbStaging.compare_exchange_strong(pStaging, pNew, std::memory_order_acq_rel))
        return pNew;
    delete pNew;
    return pStaging;
}

} // namespace

bool StreamTakeFrameARGB(S_StreamDevice* pDev, int x, int y, int w, int h, int iFlags, uint8_t* pArgb,
                         QX_FRAME_HEADER_EXT* pHeader, QX_Result* piResult)
{
    C_ArgbStaging* pStaging = ArgbStagingOf(pDev);
    if (!pStaging) {
        // Nothing taken: the frame stays queued.
        *piResult = QX_Failure;
        return true;
    }
    // Held from the pop to the end of the conversion: a second caller of the
    // same device neither claims a slot over this one nor shares the staging.
    C_MutexLock lock(&pStaging->clLock);
    const int iSlot = StreamClaimOldestSlot(pDev);
    if (iSlot < 0)
        return false;
    const QX_FRAME_HEADER_EXT stHeader = pDev->dheadq[iSlot];
    const QX_Result iResult =
        ConvertFrameToARGB(pDev->dbufq[iSlot], QX_SLOT_SIZE, stHeader, x, y, w, h, iFlags, pStaging->clMosaic, pArgb);
    if (iResult == QX_Failure)
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL GetFrameARGB: Frame lost, no memory to stage its mosaic\n",
               pDev->iDeviceNum);
    const bool bDelivered = iResult == QX_Success || iResult == QX_NOT_SUPPORTED;
    StreamEndRead(pDev, iSlot, bDelivered);
    if (bDelivered) {
        const QX_ExtractWindow W = ResolveExtractWindow(stHeader, x, y, w, h);
        *pHeader = stHeader;
        pHeader->ncols = static_cast<uint16_t>(W.w);
        pHeader->nrows = static_cast<uint16_t>(W.h);
        pHeader->bytesperpixel = 4;
    }
    *piResult = iResult;
    return true;
}

void StreamFreeArgbStaging(S_StreamDevice* pDev)
{
    delete pDev->pArgbStaging.exchange(nullptr);
}
