// stream_thread.h - the per-device stream thread and its frame queue. The
// transport gives each open device a record that begins with S_StreamDevice:
// everything the thread reads and writes, the image connection it receives
// from and the frame memory it fills. The thread works on that part alone and
// calls nothing above it.
#ifndef QX_STREAM_THREAD_H
#define QX_STREAM_THREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "futex_event.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "stream_stats.h"

class C_Event;
class C_Mutex;
class C_Socket;
class C_StreamControl;
class C_ArgbStaging;
struct S_StreamObjects;

#define QX_FRAME_SLOTS 6
#define QX_QUEUE_LEN 5

struct S_StreamDevice {
    // Set by the transport before the thread starts.
    QX_Device_Handle_t iDeviceNum;
    // The image connection; replaced only by the thread itself (a connection
    // reopened by the transport waits in pPendingImage).
    C_Socket* pTCPImage;

    time_t tSec;
    uint32_t iFcount;
    uint32_t iCurrentFrame;
    int32_t iMeasuredFramesPerSecond;
    // The thread's own state: true while it is receiving images. Only the
    // thread writes it; StreamOn/StreamOff wait for it through pStreamControl.
    std::atomic<bool> bStreamRunning;
    std::atomic<bool> bRemovalPending;

    // Owner of the thread, its control, the frame-ready event and the queue
    // lock (see StreamStart and StreamEnd). The three pointers below point
    // into it while it exists; a record driven without the thread (tests)
    // sets them itself.
    S_StreamObjects* pStreamObjects;
    // The wanted mode (stopped, running, ending) that the thread follows, and
    // the wake handle that cuts its socket waits short when the mode changes.
    C_StreamControl* pStreamControl;
    C_FutexEvent* pFrameReady;
    C_Mutex* pQueueMutex;

    // Slot a reader is extracting from right now (-1: none); the stream thread
    // never writes into it.
    std::atomic<int32_t> iReaderSlot;
    // Slots lent to the application by QX_AcquireFrame (bit n: slot n), which
    // the stream thread never writes into either. Bits are set under
    // pQueueMutex (with the pop that takes the frame) and cleared by the
    // release under the transport's list lock.
    std::atomic<uint32_t> iLentSlots;
    // The colour conversion's lock and staging memory (stream_argb.h),
    // created by the first QX_GetFrameARGB of the device and freed with it.
    std::atomic<C_ArgbStaging*> pArgbStaging;

    // Reconnection, set up by the transport: its interval in ms (0 off), the
    // event that wakes its thread when the connection is found lost, and an
    // image connection reopened and not yet taken by the stream thread.
    std::atomic<uint32_t> iReconnectMs;
    std::atomic<C_Event*> pReconnectWake;
    std::atomic<C_Socket*> pPendingImage;

    int32_t currdrvbuf;
    volatile int32_t aiQueueImgnr[QX_QUEUE_LEN];
    std::atomic<int32_t> iQueueSize;
    int32_t iQueuePushPos;
    int32_t iQueuePopPos;

    // Statistics of the stream; receive times (CLOCK_MONOTONIC and
    // CLOCK_REALTIME, ns) of the frame in each slot.
    S_StreamStats stStats;
    uint64_t aiSlotMonoNs[QX_FRAME_SLOTS];
    uint64_t aiSlotRealNs[QX_FRAME_SLOTS];

    // Bytes at the start of each slot known to be resident (written by a
    // frame or prefaulted), and the pixel bytes of the last frame stored;
    // see stream_prefault.cpp.
    std::atomic<uint32_t> aiSlotResident[QX_FRAME_SLOTS];
    std::atomic<uint32_t> iLastFrameBytes;

    QX_FRAME_HEADER_EXT dheadq[QX_FRAME_SLOTS];
    uint8_t buf[QX_RECV_BUFFER_SIZE];
    uint8_t dbufq[QX_FRAME_SLOTS][QX_SLOT_SIZE];
};

// Creates the stream's objects and starts the thread in its idle state; the
// image connection must be set. Non-zero (and nothing left behind) when the
// objects could not be created.
int StreamStart(S_StreamDevice* pDev);
// True between a successful StreamStart and StreamEnd.
bool StreamStarted(const S_StreamDevice* pDev);
// Switch the thread on (the queue emptied first, unless it runs already) or
// off, and wait until it has; non-zero when it did not within 5 s.
int StreamOn(S_StreamDevice* pDev);
int StreamOff(S_StreamDevice* pDev);
// Makes the stream thread leave its loop at once, even from inside a receive.
void StreamRequestEnd(S_StreamDevice* pDev);
// Ends the thread, joins it and frees its objects: the one place they are
// freed. The caller makes sure nobody else uses them any more.
void StreamEnd(S_StreamDevice* pDev);

int ScanForEthImgHeader(const uint8_t* pData, int iLen);
void StreamQueueReset(S_StreamDevice* pDev);
void StreamQueuePush(S_StreamDevice* pDev, int iNr);
int StreamQueuePop(S_StreamDevice* pDev, bool iTakeLock);
// Stream thread only: under pQueueMutex, drops the oldest queued frame when
// the ring is full and returns the first slot from currdrvbuf on (cyclic)
// that is neither queued, nor the reader's slot (iReaderSlot), nor lent
// (iLentSlots); while there is none, queued frames are dropped oldest first
// to free one. -1 when none is left even so.
int StreamChooseWriteSlot(S_StreamDevice* pDev);
// The reading end of the queue: takes the oldest queued frame and writes the
// chosen components of the window into pPixels and its header into *pHeader
// (ExtractFrameWindow), counting it delivered. False when nothing is queued;
// otherwise true with the extraction's result in *piResult (a buffer that is
// too small loses the frame all the same). One reader per device.
bool StreamTakeFrame(S_StreamDevice* pDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen, int x,
                     int y, int w, int h, int iFlags, QX_Result* piResult);
// StreamTakeFrame's two halves, for readers that do more than extract:
// StreamClaimOldestSlot pops the oldest queued slot and marks it as the
// reader's (-1 when nothing is queued); StreamEndRead hands it back, counting
// the frame delivered when bDelivered.
int StreamClaimOldestSlot(S_StreamDevice* pDev);
void StreamEndRead(S_StreamDevice* pDev, int iSlot, bool bDelivered);
// Frames lent without a copy (one reader per device, as StreamTakeFrame):
// lends the newest queued slot, dropping the older queued frames (counted),
// or without bNewest the oldest queued slot, leaving the others queued;
// with its header (bytesperpixel 8, nrows cut to the rows the slot holds),
// its pixels and their bytes; false when none is queued. StreamGiveBackSlot
// ends the lending of the slot at pPixels; false when that is not a lent
// slot. StreamLentCount: slots lent now.
bool StreamLendQueued(S_StreamDevice* pDev, bool bNewest, QX_FRAME_HEADER_EXT* pHeader, const uint8_t** ppPixels,
                      size_t* pBytes);
bool StreamGiveBackSlot(S_StreamDevice* pDev, const void* pPixels);
int StreamLentCount(const S_StreamDevice* pDev);
// Makes the first iBytes of slot iSlot resident without changing them (no-op
// for what is resident already), so that storing a frame there takes no page
// faults. StreamNoteSlotWritten: a frame of iBytes was stored in the slot.
void StreamPrefaultSlot(S_StreamDevice* pDev, int iSlot, size_t iBytes);
void StreamNoteSlotWritten(S_StreamDevice* pDev, int iSlot, size_t iBytes);
// Asks for huge pages for the receive buffer and the slots of a record that
// is still untouched (nothing becomes resident by it).
void StreamAdviseFrameMemory(S_StreamDevice* pDev);
// Per-start state of the stream thread.
struct S_StreamState {
    uint32_t iLastFrame;
    bool bFirstFrame;
    bool bDeadSocketReported;
    // Payload bytes of the last frame: the next one is expected as large.
    int iExpectedPayload = 0;
    // The last header was not there yet when asked for, or its payload was
    // still arriving: the next receive sleeps (for a whole frame) before it
    // reads.
    bool bWaitFirst = false;
};
// One receive pass of the stream thread: a header, the resynchronisation
// after a damaged one, or a payload, storing and queueing a complete frame.
// True when a frame was stored or the stream resynchronised. Works on any
// record whose pTCPImage, pQueueMutex and pFrameReady are set, so the image
// stream handling can be driven without the thread; with pStreamControl set
// too, a request to the thread ends the receive early.
bool StreamReceiveFrame(S_StreamDevice* pDev, S_StreamState* pState);
// Marks the device's connection lost (or being reopened when reconnection is
// on) and wakes a reader waiting for a frame and the reconnection.
void StreamMarkConnectionLost(S_StreamDevice* pDev);
bool StreamConnectionLost(const S_StreamDevice* pDev);

#endif // QX_STREAM_THREAD_H
