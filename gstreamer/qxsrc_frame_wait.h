// qxsrc_frame_wait.h - waiting for the next frame of an open camera, in
// short slices, so that a pipeline that stops (EOS, flush, Ctrl-C) is never
// held up by a long library wait, and a silent or lost camera is noticed
// within the element's timeout.
#ifndef GST_QXSRC_FRAME_WAIT_H
#define GST_QXSRC_FRAME_WAIT_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qx_api.h"

enum class QxWaitResult {
    Frame,    // a frame was written into the buffer
    Stopping, // the pipeline asked the source to stop waiting
    TooSmall, // the frame did not fit the buffer (and is lost)
    TimedOut, // no frame within the timeout
    Lost,     // the library knows the camera connection is lost
    Failed    // any other library error (see iResult)
};

// What the element needs to know of a delivered frame besides its pixels.
struct QxFrameFacts {
    uint32_t iFrameCounter = 0;
    int32_t iTemperature = 0;
    uint16_t iCols = 0; // columns delivered
    uint16_t iRows = 0; // rows delivered
    uint32_t iReportedFrameRate = 0;
    size_t iBytes = 0; // bytes written into the buffer
    uint64_t iReceiveMonotonicNs = 0;
    uint64_t iReceiveRealtimeNs = 0;
    QX_Result iResult = QX_Success; // the library's last answer
};

// Waits up to iTimeoutMs for the next frame of hDev and has the library
// write it into pData (iCapacity bytes). fnPause(ms) is called between
// library calls: it waits up to ms (0: not at all) and returns false once
// the pipeline wants the source to stop.
QxWaitResult QxWaitForFrame(QX_Device_Handle_t hDev, void* pData, size_t iCapacity, int iTimeoutMs,
                            const std::function<bool(int)>& fnPause, QxFrameFacts* pFacts);

#endif // GST_QXSRC_FRAME_WAIT_H
