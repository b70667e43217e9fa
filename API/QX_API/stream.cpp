// stream.cpp - the per-device stream thread: it receives the camera's image
// stream, checks and resynchronises it, stores each complete frame in one of
// six slots and queues the slot for the reader.
#include <cstring>
#include <ctime>
#include <new>

#include <unistd.h>

#include "stream_thread.h"

#include "common.h"
#include "qx_log.h"
#include "socket_2.h"
#include "stream_control.h"

// What a stream runs with. Created together by StreamStart and freed together
// by StreamEnd once the thread has been joined: the thread frees nothing, so
// a closer or reader that still signals the frame-ready event never meets a
// freed one, whichever of start, stop, close and shutdown comes first.
struct S_StreamObjects {
    C_Mutex clQueueMutex;
    C_FutexEvent clFrameReady;
    C_StreamControl clControl;
    // Joined before the objects go (StreamEnd).
    C_Thread* pThread = nullptr;
    ~S_StreamObjects() { delete pThread; }
};

namespace {

const int kHeaderTimeoutMs = 1500;
const int kPayloadTimeoutMs = 1500;
const int kResyncPeekTimeoutMs = 2000;
const int kResyncWindow = 2048;
const int kResyncWindowsMax = 1202;
// Bytes kept at the end of a searched window: a magic that starts there is
// searched again in the next window together with the 4 bytes before it.
const int kResyncWindowKeep = 8;
const int kRowHeaderBytes = 8;
// A header received within this time was there already (a wait for it would
// have slept longer).
const uint64_t kHeaderThereNs = 50000;

// Pause after a failed receive pass, in microseconds.
const int kFailureSleepUs = 1000;

// StreamOn/StreamOff wait this long for the thread. A request cuts short any
// receive the thread is in, so it normally answers within a millisecond; the
// limit covers a thread held up elsewhere (a log callback that blocks).
const int kStreamSwitchTimeoutMs = 5000;

const int kNoSlot = -100;

// A whole sensor (640 x 480) in the camera's default format, 8 bytes a pixel.
const size_t kDefaultFrameBytes = size_t(640) * 480 * 8;

// The oldest queued slot, taken out of the ring; the caller holds
// pQueueMutex. Tested under the lock: a reset may have emptied the ring since
// the caller looked.
int PopQueuedSlot(S_StreamDevice* pDev)
{
    if (pDev->iQueueSize <= 0)
        return kNoSlot;
    const int iSlot = pDev->aiQueueImgnr[pDev->iQueuePopPos];
    pDev->iQueuePopPos = (pDev->iQueuePopPos + 1) % QX_QUEUE_LEN;
    pDev->iQueueSize.fetch_sub(1);
    return iSlot;
}

bool SlotIsQueued(const S_StreamDevice* pDev, int iSlot)
{
    for (int i = 0, iPos = pDev->iQueuePopPos; i < pDev->iQueueSize; ++i, iPos = (iPos + 1) % QX_QUEUE_LEN) {
        if (pDev->aiQueueImgnr[iPos] == iSlot)
            return true;
    }
    return false;
}

// A request for the thread (start, stop, end) waits: a receive in progress
// gives up so the thread can take it.
bool SwitchRequested(S_StreamDevice* pDev)
{
    return pDev->bRemovalPending || (pDev->pStreamControl && pDev->pStreamControl->Pending());
}

enum E_Receive { RECEIVED, RECEIVE_FAILED, RECEIVE_INTERRUPTED };

// Receives (or, with bPeek, looks at) exactly iLength bytes. Fails when no
// new byte arrived for iTimeoutMs or the connection closed; nothing is taken
// from the socket then. A request to the thread wakes the socket's waits
// (its wake handle), so the receive ends at once however the camera sends.
E_Receive ReceiveWithin(S_StreamDevice* pDev, void* pDst, int iLength, int iTimeoutMs, bool bPeek,
                        const S_RecvExpect& stExpect = S_RecvExpect())
{
    C_Socket* pSock = pDev->pTCPImage;
    char* pcDst = static_cast<char*>(pDst);
    if (SwitchRequested(pDev))
        return RECEIVE_INTERRUPTED;
    // Headers and payloads are read straight into their place: a header
    // takes one recv() of its 80 bytes, and nothing of the payload is read
    // ahead into the socket's list only to be copied again.
    int iGot = iLength;
    bool bDone = bPeek ? pSock->PeekRecvBuffer(pcDst, &iGot, iTimeoutMs, nullptr, nullptr)
                       : pSock->GetRecvBufferExact(pcDst, iLength, iTimeoutMs, stExpect);
    if (bDone)
        return RECEIVED;
    if (SwitchRequested(pDev))
        return RECEIVE_INTERRUPTED;
    return RECEIVE_FAILED;
}

// Searches the stream for the next image header after a damaged one. True
// when a possible header start was found and everything before it discarded.
bool Resynchronise(S_StreamDevice* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    C_Socket* pSock = pDev->pTCPImage;
    char* pWindow = reinterpret_cast<char*>(pDev->buf);
    QX_LOG(QX_LEVEL_WARNING, "[%4x] StreamTread (eth): Error in header, resync!\n", hDev);
    StatsAdd(pDev->stStats.iResyncs);
    E_Receive iPeek = ReceiveWithin(pDev, pWindow, kResyncWindow, kResyncPeekTimeoutMs, true);
    int iWindowsLeft = kResyncWindowsMax;
    while (iPeek == RECEIVED) {
        int iOffset = ScanForEthImgHeader(pDev->buf, kResyncWindow);
        if (iOffset >= 0) {
            int iDiscard = iOffset;
            if (iDiscard > 0 && pSock->GetRecvBuffer(nullptr, &iDiscard, 0, nullptr, nullptr))
                StatsAdd(pDev->stStats.iBytesReceived, uint64_t(iDiscard));
            QX_LOG(QX_LEVEL_INFO, "[%4x] StreamTread (eth): Resync, possible header start found\n", hDev);
            return true;
        }
        if (--iWindowsLeft == 0)
            break;
        int iDiscard = kResyncWindow - kResyncWindowKeep;
        if (pSock->GetRecvBuffer(nullptr, &iDiscard, 0, nullptr, nullptr))
            StatsAdd(pDev->stStats.iBytesReceived, uint64_t(iDiscard));
        if (SwitchRequested(pDev))
            return false;
        iPeek = ReceiveWithin(pDev, pWindow, kResyncWindow, kResyncPeekTimeoutMs, true);
    }
    if (iPeek == RECEIVE_INTERRUPTED)
        return false;
    if (iPeek == RECEIVE_FAILED)
        QX_LOG(QX_LEVEL_WARNING,
               "[%4x] StreamTread (eth): Error in header, could not resync (no new data received)!\n", hDev);
    else
        QX_LOG(QX_LEVEL_ERROR,
               "[%4x] StreamTread (eth): Error in header, could not resync (header not found in last %d bytes)!\n",
               hDev, kResyncWindowsMax * kResyncWindow);
    return false;
}

void CheckFrameCounter(S_StreamDevice* pDev, S_StreamState* pState, const QX_FRAME_HEADER_EXT& stHeader)
{
    if (pState->bFirstFrame) {
        pState->iLastFrame = stHeader.processedframecounter;
    } else {
        StatsAdd(pDev->stStats.iCounterGaps, StatsCounterGap(pState->iLastFrame, stHeader.processedframecounter));
        if (pState->iLastFrame + 1u != stHeader.processedframecounter)
            QX_LOG(QX_LEVEL_TRACE, "[%4x] StreamTread (eth): Frame skipped: last frame %d (this frame %d)\n",
                   pDev->iDeviceNum, int(pState->iLastFrame), int(stHeader.processedframecounter));
        pState->iLastFrame = stHeader.processedframecounter;
        if (pState->iLastFrame == stHeader.lasterrorframe)
            QX_LOG(QX_LEVEL_WARNING, "[%4x] StreamTread (eth): Camera frame error (this frame %d)\n",
                   pDev->iDeviceNum, int(pState->iLastFrame));
    }
    pState->bFirstFrame = false;
    pDev->iCurrentFrame = pState->iLastFrame;
}

void CountFrameRate(S_StreamDevice* pDev)
{
    ++pDev->iFcount;
    time_t tNow = time(nullptr);
    if (tNow != pDev->tSec) {
        pDev->tSec = tNow;
        pDev->iMeasuredFramesPerSecond = static_cast<int32_t>(pDev->iFcount);
        pDev->iFcount = 0;
    }
}

// Drops the 8-byte row headers: the slot holds the rows back to back.
void CopyRowsWithoutHeaders(const uint8_t* pSrc, uint8_t* pDst, int iRows, size_t iRowBytes)
{
    for (int i = 0; i < iRows; ++i)
        std::memcpy(pDst + size_t(i) * iRowBytes, pSrc + size_t(i) * (iRowBytes + kRowHeaderBytes) + kRowHeaderBytes,
                    iRowBytes);
}

// Receives the next image header. The camera sends a header and its payload
// together, so the wait for a header sleeps until a whole frame as large as
// the last one is there: header and payload then take one recv() each. When
// the header was not there at once, the camera sends slower than frames are
// read, and the next wait sleeps before the first read.
E_Receive ReceiveHeader(S_StreamDevice* pDev, S_StreamState* pState, QX_LL_EthImageHeader* pImage)
{
    S_RecvExpect stExpect;
    stExpect.iBytes = int(sizeof(*pImage)) + pState->iExpectedPayload;
    stExpect.bWaitFirst = pState->bWaitFirst;
    const uint64_t iStartNs = StatsNowNs(CLOCK_MONOTONIC);
    E_Receive iHeader = ReceiveWithin(pDev, pImage, sizeof(*pImage), kHeaderTimeoutMs, false, stExpect);
    pState->bWaitFirst = StatsNowNs(CLOCK_MONOTONIC) - iStartNs > kHeaderThereNs;
    return iHeader;
}

// Receives one frame into a free slot and queues it. True when a frame was
// stored or the stream was resynchronised.
bool ReceiveFrame(S_StreamDevice* pDev, S_StreamState* pState)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    QX_LL_EthImageHeader stImage;
    E_Receive iHeader = ReceiveHeader(pDev, pState, &stImage);
    if (iHeader != RECEIVED) {
        if (iHeader == RECEIVE_FAILED) {
            QX_LOG(QX_LEVEL_ERROR, "[%4x] StreamTread (eth): Error in header retrieval!\n", hDev);
            // A closed connection is a lost camera, not a silent one.
            if (pDev->pTCPImage->GetSocketActive())
                StatsAdd(pDev->stStats.iHeaderTimeouts);
        }
        return false;
    }
    StatsAdd(pDev->stStats.iBytesReceived, sizeof(stImage));
    if (!QX_CheckEnvelope(&stImage, sizeof(QX_LL_EthImageHeader), QX_LL_TYPE_IMAGE))
        return Resynchronise(pDev);

    QX_FRAME_HEADER_EXT stHeader = stImage.stHeader;
    const bool bRowHeaders = stHeader.version == 0;
    const size_t iRowBytes = size_t(stHeader.ncols) * stHeader.bytesperpixel;
    const size_t iPixelBytes = iRowBytes * stHeader.nrows;
    const size_t iPayload = iPixelBytes + (bRowHeaders ? size_t(kRowHeaderBytes) * stHeader.nrows : 0);
    if (iPayload > QX_SLOT_SIZE) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] StreamTread (eth): Bad header! Too large image (bpp %d, w %d, h %d)\n", hDev,
               int(stHeader.bytesperpixel), int(stHeader.ncols), int(stHeader.nrows));
        StatsAdd(pDev->stStats.iFramesRefused);
        return false;
    }

    const int iSlot = StreamChooseWriteSlot(pDev);
    if (iSlot < 0)
        return false; // cannot happen: six slots, one read and at most three lent; queued frames make room
    // Without row headers the payload goes straight into the slot; it is
    // queued only once complete. A slot not prefaulted for frames this large
    // yet is now: cheaper than a page fault for each page the receive writes.
    StreamPrefaultSlot(pDev, iSlot, iPixelBytes);
    uint8_t* pTarget = bRowHeaders ? pDev->buf : pDev->dbufq[iSlot];
    if (iPayload > 0) {
        const unsigned iWaitsBefore = pDev->pTCPImage->ReceiveWaits();
        E_Receive iPayloadResult = ReceiveWithin(pDev, pTarget, int(iPayload), kPayloadTimeoutMs, false);
        // The frame was still arriving when its header was read: the next
        // receive waits for the whole frame first rather than for its rest.
        if (pDev->pTCPImage->ReceiveWaits() != iWaitsBefore)
            pState->bWaitFirst = true;
        if (iPayloadResult != RECEIVED) {
            // A failed receive takes nothing from the socket.
            if (iPayloadResult == RECEIVE_FAILED) {
                QX_LOG(QX_LEVEL_ERROR, "[%4x] StreamTread (eth): Error in image retrieval! (asked=%d got=%d)\n",
                       hDev, int(iPayload), 0);
                StatsAdd(pDev->stStats.iPayloadTimeouts);
            }
            return false;
        }
        StatsAdd(pDev->stStats.iBytesReceived, iPayload);
    }
    pState->iExpectedPayload = int(iPayload);
    const uint64_t iReceivedMonoNs = StatsNowNs(CLOCK_MONOTONIC);
    pDev->aiSlotMonoNs[iSlot] = iReceivedMonoNs;
    pDev->aiSlotRealNs[iSlot] = StatsNowNs(CLOCK_REALTIME);
    CheckFrameCounter(pDev, pState, stHeader);
    stHeader.measuredframerate = static_cast<uint32_t>(pDev->iMeasuredFramesPerSecond);
    pDev->dheadq[iSlot] = stHeader;
    if (bRowHeaders)
        CopyRowsWithoutHeaders(pDev->buf, pDev->dbufq[iSlot], stHeader.nrows, iRowBytes);

    StreamNoteSlotWritten(pDev, iSlot, iPixelBytes);
    pDev->iLastFrameBytes.store(static_cast<uint32_t>(iPixelBytes), std::memory_order_relaxed);

    StreamQueuePush(pDev, iSlot);
    pDev->currdrvbuf = (iSlot + 1) % QX_FRAME_SLOTS;
    StatsFrameCompleted(&pDev->stStats, iReceivedMonoNs);
    pDev->pFrameReady->Signal();
    CountFrameRate(pDev);
    // While the next frame is on its way: the slot it is likely to take is
    // made ready for a frame of this size (nothing to do once it is).
    StreamPrefaultSlot(pDev, pDev->currdrvbuf, iPixelBytes);
    return true;
}

// The slot the first frame after a start goes into (see
// StreamChooseWriteSlot: the queue is empty then).
int FirstWriteSlot(const S_StreamDevice* pDev)
{
    const uint32_t iLent = pDev->iLentSlots;
    const int iReaderSlot = pDev->iReaderSlot;
    for (int i = 0; i < QX_FRAME_SLOTS; ++i) {
        int iSlot = (pDev->currdrvbuf + i) % QX_FRAME_SLOTS;
        if (iSlot != iReaderSlot && !(iLent & (1u << iSlot)))
            return iSlot;
    }
    return -1;
}

// Pixel bytes of the frames expected after a start: those of the last frame,
// or of a whole sensor in the default format before the first one.
size_t ExpectedFrameBytes(const S_StreamDevice* pDev)
{
    const uint32_t iLast = pDev->iLastFrameBytes.load(std::memory_order_relaxed);
    return iLast != 0 ? iLast : kDefaultFrameBytes;
}

// Sets the wanted mode and waits until the thread is in it.
bool SwitchStream(S_StreamDevice* pDev, E_StreamMode eMode)
{
    uint64_t iRequest = pDev->pStreamControl->Request(eMode);
    return pDev->pStreamControl->WaitReached(iRequest, eMode, kStreamSwitchTimeoutMs);
}

// What the thread does while it is not receiving images: it sleeps until the
// camera sends something (which is thrown away) or a request comes.
void IdlePass(S_StreamDevice* pDev, C_Socket* pSock)
{
    // Bytes left over from the receive a stop cut short go at once.
    if (pSock->RecvBufferSize() == 0)
        pSock->WaitForReadEvent(-1);
    int iFlushed = pSock->FlushRecvBuffer();
    if (iFlushed != 0)
        QX_LOG(QX_LEVEL_INFO, "[%4x] StreamTread (eth): Flushed data (%d bytes)\n", pDev->iDeviceNum, iFlushed);
}

// The image connection is closed: nothing to receive until a request comes.
void DeadSocketPass(S_StreamDevice* pDev, S_StreamState* pState)
{
    if (!StreamConnectionLost(pDev))
        StreamMarkConnectionLost(pDev);
    if (!pState->bDeadSocketReported) {
        QX_LOG(QX_LEVEL_WARNING, "[%4x] StreamTread (eth): Image socket is dead, need to reconnect!\n",
               pDev->iDeviceNum);
        pState->bDeadSocketReported = true;
    }
    pDev->pStreamControl->WaitForRequest(-1);
}

// Takes the wanted mode at the top of a pass; false when the thread is to end.
bool FollowWantedMode(S_StreamDevice* pDev, S_StreamState* pState)
{
    uint64_t iRequest = 0;
    E_StreamMode eWanted = pDev->pStreamControl->Take(&iRequest);
    if (eWanted == QX_STREAM_MODE_ENDING || pDev->bRemovalPending)
        return false;
    const bool bRun = eWanted == QX_STREAM_MODE_RUNNING;
    if (bRun && !pDev->bStreamRunning) {
        pState->bDeadSocketReported = false;
        pState->bFirstFrame = true;
    }
    pDev->bStreamRunning = bRun;
    pDev->pStreamControl->Reached(eWanted, iRequest);
    return true;
}

// Takes an image connection the transport reopened: the old one goes, the
// camera counts its frames afresh.
void AdoptReconnectedImage(S_StreamDevice* pDev, S_StreamState* pState)
{
    C_Socket* pNew = pDev->pPendingImage.load();
    if (!pNew)
        return;
    C_Socket* pOld = pDev->pTCPImage;
    pNew->SetWakeHandle(pDev->pStreamControl->WakeHandle());
    pDev->pTCPImage = pNew;
    delete pOld;
    pState->bFirstFrame = true;
    pState->bDeadSocketReported = false;
    pDev->stStats.iConnectionState.store(QX_CONNECTION_CONNECTED);
    pDev->pPendingImage.store(nullptr);
}

// The thread's body; the record outlives it (StreamEnd joins before the
// transport frees the record).
void* StreamThread(void* pParameter)
{
    S_StreamDevice* pDev = static_cast<S_StreamDevice*>(pParameter);
    S_StreamState stState = {0, true, false};
    while (FollowWantedMode(pDev, &stState)) {
        AdoptReconnectedImage(pDev, &stState);
        C_Socket* pSock = pDev->pTCPImage;
        // While streaming, the receives find a closed connection themselves;
        // an idle thread asks the socket (one poll) before it sleeps.
        if (!pDev->bStreamRunning)
            pSock->WaitForWriteEvent(0);
        if (!pSock->GetSocketActive())
            DeadSocketPass(pDev, &stState);
        else if (!pDev->bStreamRunning)
            IdlePass(pDev, pSock);
        else if (!ReceiveFrame(pDev, &stState) && !SwitchRequested(pDev))
            usleep(kFailureSleepUs);
    }
    pDev->bStreamRunning = false;
    QX_LOG(QX_LEVEL_INFO, "[%4x] StreamThread: Exiting\n", pDev->iDeviceNum);
    pDev->bRemovalPending = false;
    return nullptr;
}

} // namespace

bool StreamReceiveFrame(S_StreamDevice* pDev, S_StreamState* pState)
{
    return ReceiveFrame(pDev, pState);
}

void StreamQueueReset(S_StreamDevice* pDev)
{
    C_MutexLock lock(pDev->pQueueMutex);
    pDev->iQueuePopPos = 0;
    pDev->iQueuePushPos = 0;
    pDev->iQueueSize = 0;
}

int StreamQueuePop(S_StreamDevice* pDev, bool iTakeLock)
{
    if (pDev->iQueueSize <= 0)
        return kNoSlot;
    if (!iTakeLock)
        return PopQueuedSlot(pDev);
    C_MutexLock lock(pDev->pQueueMutex);
    return PopQueuedSlot(pDev);
}

void StreamQueuePush(S_StreamDevice* pDev, int iNr)
{
    C_MutexLock lock(pDev->pQueueMutex);
    if (pDev->iQueueSize > QX_QUEUE_LEN - 1 && StreamQueuePop(pDev, false) >= 0)
        StatsAdd(pDev->stStats.iFramesDropped);
    pDev->aiQueueImgnr[pDev->iQueuePushPos] = iNr;
    pDev->iQueuePushPos = (pDev->iQueuePushPos + 1) % QX_QUEUE_LEN;
    pDev->iQueueSize.fetch_add(1);
}

int StreamChooseWriteSlot(S_StreamDevice* pDev)
{
    C_MutexLock lock(pDev->pQueueMutex);
    if (pDev->iQueueSize >= QX_QUEUE_LEN && StreamQueuePop(pDev, false) >= 0)
        StatsAdd(pDev->stStats.iFramesDropped);
    const int iReaderSlot = pDev->iReaderSlot;
    const uint32_t iLent = pDev->iLentSlots;
    for (;;) {
        for (int i = 0; i < QX_FRAME_SLOTS; ++i) {
            int iSlot = (pDev->currdrvbuf + i) % QX_FRAME_SLOTS;
            if (iSlot != iReaderSlot && !(iLent & (1u << iSlot)) && !SlotIsQueued(pDev, iSlot)) {
                pDev->currdrvbuf = iSlot;
                return iSlot;
            }
        }
        // Frames held by the application leave fewer slots for the ring.
        if (StreamQueuePop(pDev, false) < 0)
            return -1;
        StatsAdd(pDev->stStats.iFramesDropped);
    }
}

int ScanForEthImgHeader(const uint8_t* pData, int iLen)
{
    if (!pData || iLen <= QX_LL_MAGIC_LEN)
        return -100;
    for (int p = 0; p <= iLen - 5; ++p) {
        if (std::memcmp(pData + p, QX_LL_MAGIC, QX_LL_MAGIC_LEN) == 0)
            return p - 4;
    }
    return -100;
}

int StreamStart(S_StreamDevice* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL InitializeStreamThread: Begin\n", hDev);
    S_StreamObjects* pObjects = new (std::nothrow) S_StreamObjects();
    if (!pObjects || !pObjects->clControl.IsValid()) {
        delete pObjects;
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL InitializeStreamThread: Error creating events\n", hDev);
        return 1;
    }
    pDev->pStreamObjects = pObjects;
    pDev->pQueueMutex = &pObjects->clQueueMutex;
    pDev->pFrameReady = &pObjects->clFrameReady;
    pDev->pStreamControl = &pObjects->clControl;
    StreamQueueReset(pDev);
    pDev->currdrvbuf = 0;
    pDev->iReaderSlot = -1;
    pDev->iLentSlots = 0;
    pDev->pTCPImage->SetWakeHandle(pObjects->clControl.WakeHandle());
    pObjects->pThread = new C_Thread(StreamThread, pDev);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL InitializeStreamThread: Done\n", hDev);
    return 0;
}

bool StreamStarted(const S_StreamDevice* pDev)
{
    return pDev->pStreamObjects != nullptr;
}

int StreamOn(S_StreamDevice* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    // Running and meant to run: nothing to do, the queue is kept. A thread
    // still running after a stop that timed out is asked again below.
    if (pDev->bStreamRunning && pDev->pStreamControl &&
        pDev->pStreamControl->Wanted() == QX_STREAM_MODE_RUNNING)
        return 0;
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL StreamOn: Begin\n", hDev);
    if (!pDev->pStreamControl || !pDev->pQueueMutex) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL StreamOn: No event handle\n", hDev);
        return 1;
    }
    StreamQueueReset(pDev);
    // An idle thread chooses no slot before the switch below.
    if (!pDev->bStreamRunning)
        StreamPrefaultSlot(pDev, FirstWriteSlot(pDev), ExpectedFrameBytes(pDev));
    if (!SwitchStream(pDev, QX_STREAM_MODE_RUNNING)) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL StreamOn: Stream thread did not start within %d ms\n", hDev,
               kStreamSwitchTimeoutMs);
        return 1;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL StreamOn: Done\n", hDev);
    return 0;
}

int StreamOff(S_StreamDevice* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    if (!pDev->bStreamRunning && pDev->pStreamControl &&
        pDev->pStreamControl->Wanted() == QX_STREAM_MODE_STOPPED)
        return 0;
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL StreamOff: Begin\n", hDev);
    if (!pDev->pStreamControl) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL StreamOff: No event handle\n", hDev);
        return 1;
    }
    if (!SwitchStream(pDev, QX_STREAM_MODE_STOPPED)) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL StreamOff: Stream thread did not stop within %d ms\n", hDev,
               kStreamSwitchTimeoutMs);
        return 1;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL StreamOff: Done\n", hDev);
    return 0;
}

void StreamRequestEnd(S_StreamDevice* pDev)
{
    pDev->bRemovalPending = true;
    if (pDev->pStreamControl)
        pDev->pStreamControl->Request(QX_STREAM_MODE_ENDING);
}

void StreamEnd(S_StreamDevice* pDev)
{
    S_StreamObjects* pObjects = pDev->pStreamObjects;
    if (!pObjects)
        return;
    if (pObjects->pThread) {
        StreamRequestEnd(pDev);
        pObjects->pThread->WaitForThreadExit(-1);
    }
    // The socket outlives the control whose wake handle it watches.
    if (pDev->pTCPImage)
        pDev->pTCPImage->SetWakeHandle(-1);
    pDev->pStreamControl = nullptr;
    pDev->pFrameReady = nullptr;
    pDev->pQueueMutex = nullptr;
    pDev->pStreamObjects = nullptr;
    delete pObjects;
}

void StreamMarkConnectionLost(S_StreamDevice* pDev)
{
    const uint32_t iState = pDev->iReconnectMs.load() > 0 ? QX_CONNECTION_RECONNECTING : QX_CONNECTION_LOST;
    pDev->stStats.iConnectionState.store(iState);
    // A reader waiting for a frame learns at once that none will come.
    if (pDev->pFrameReady)
        pDev->pFrameReady->Signal();
    if (C_Event* pWake = pDev->pReconnectWake.load())
        pWake->Signal();
}

bool StreamConnectionLost(const S_StreamDevice* pDev)
{
    return pDev->stStats.iConnectionState.load() != QX_CONNECTION_CONNECTED;
}
