// stream_argb.h - QX_GetFrameARGB's reading end of a device's frame queue:
// the oldest queued frame converted into 32-bit colour, straight from its
// slot where the device's format delivers the slot's own bytes, otherwise
// through staging memory of the device sized to what the conversion reads.
#ifndef QX_STREAM_ARGB_H
#define QX_STREAM_ARGB_H

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "qx_api.h"
#include "stream_thread.h"

// Memory for the extracted mosaic: grown to the largest one asked for and
// kept, so that a stream of like frames allocates nothing after the first.
class C_MosaicStaging {
public:
    C_MosaicStaging() = default;
    ~C_MosaicStaging();
    // At least iBytes bytes (contents undefined); null when memory is short.
    uint8_t* Reserve(size_t iBytes);
    size_t Capacity() const { return m_iBytes; }

private:
    C_MosaicStaging(const C_MosaicStaging&) = delete;
    C_MosaicStaging& operator=(const C_MosaicStaging&) = delete;
    uint8_t* m_pData = nullptr;
    size_t m_iBytes = 0;
};

// A device's conversion state: calls for one device take turns on the lock;
// calls for different devices share nothing.
class C_ArgbStaging {
public:
    C_Mutex clLock;
    C_MosaicStaging clMosaic GUARDED_BY(clLock);
};

// Converts the frame in pSlot (iSlotSize bytes, header stHeader) as
// QX_GetFrameARGB does: the first w x h bytes that ExtractFrameWindow
// writes for the window and format (w x h of the resolved window) are an
// 8-bit RGGB mosaic of w x h samples, w bytes a row, converted into pArgb
// (4 x w x h bytes, 4 x w a row). Only the rows of the extraction that hold
// the mosaic are extracted, into clStaging, or none at all where they are the
// slot's own bytes. Returns QX_BAD_PARAMETERS when the whole extraction would
// take more than QX_ARGB_STAGING_SIZE bytes (the conversion's limit);
// QX_NOT_SUPPORTED when the header's pixelformat is not 2 or the mosaic is
// empty; QX_Failure when staging memory is short; QX_Success otherwise.
QX_Result ConvertFrameToARGB(const uint8_t* pSlot, size_t iSlotSize, const QX_FRAME_HEADER_EXT& stHeader, int x,
                             int y, int w, int h, int iFlags, C_MosaicStaging& clStaging, uint8_t* pArgb);

// Takes the oldest queued frame under the device's conversion lock and
// converts it (ConvertFrameToARGB) into pArgb; *pHeader gets the frame's
// header with ncols and nrows of the image when it was delivered (QX_Success
// or QX_NOT_SUPPORTED). False when nothing is queued; otherwise true with the
// result in *piResult. The first call of a device creates its conversion
// state.
bool StreamTakeFrameARGB(S_StreamDevice* pDev, int x, int y, int w, int h, int iFlags, uint8_t* pArgb,
                         QX_FRAME_HEADER_EXT* pHeader, QX_Result* piResult);

// Frees the device's conversion state; no reader may use the device any more.
void StreamFreeArgbStaging(S_StreamDevice* pDev);

#endif // QX_STREAM_ARGB_H
