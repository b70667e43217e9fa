// qx_ll_internal.h - the transport layer's records: the list of open devices
// and the per-device record with the stream thread's buffers and frame queue.
#ifndef QX_LL_INTERNAL_H
#define QX_LL_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "stream_stats.h"
#include "qx_ll_list.h"

class C_Event;
class C_Thread;
class C_Socket;
class C_StreamControl;

#define QX_LL_DEFAULT_CMD_TIMEOUT 3500
#define QX_FRAME_SLOTS 6
#define QX_QUEUE_LEN 5
// Characters of a unit number the API keeps and reconnection compares.
#define QX_LL_SERIAL_CHARS 10

struct QX_Device_LL;

struct DRIVER_CONTEXT {
    C_Mutex* pMutex;
    QX_Device_LL* pOpenDevices GUARDED_BY(pMutex);
    // Signalled when the last hold on a device being closed is given back.
    C_Condition* pUsersLeft;
    // Set by shutdown: no device is linked any more.
    bool bShuttingDown GUARDED_BY(pMutex);
};

extern DRIVER_CONTEXT gLLDrvCtx;
extern bool gbLLDrvCtxInitialized;

struct QX_Device_LL {
    QX_Device_LL* pNext GUARDED_BY(gLLDrvCtx.pMutex);
    char szDevicePath[2048];
    QX_Device_Handle_t iDeviceNum;
    int32_t iCurrentCmdTimeout;
    C_Mutex* pCommandMutex;
    C_Socket* pTCPCommand;
    C_Socket* pTCPImage;

    // Stream thread state.
    time_t tSec;
    uint32_t iFcount;
    uint32_t iCurrentFrame;
    int32_t iMeasuredFramesPerSecond;
    // The thread's own state: true while it is receiving images. Only the
    // thread writes it; StreamOn/StreamOff wait for it through pStreamControl.
    std::atomic<bool> bStreamRunning;
    std::atomic<bool> bRemovalPending;
    // The wanted mode (stopped, running, ending) that the thread follows, and
    // the wake handle that cuts its socket waits short when the mode changes.
    C_StreamControl* pStreamControl;
    C_Event* pFrameReady;
    C_Thread* pStreamThread;

    // Slot a reader is extracting from right now (-1: none); the stream thread
    // never writes into it.
    std::atomic<int32_t> iReaderSlot;
    // Holds given out by AcquireOpenDevice and not yet given back; close
    // waits until none is left.
    int32_t iUsers GUARDED_BY(gLLDrvCtx.pMutex);
    // No new holds: the device is being closed or the library shut down. A
    // reader woken from pFrameReady that sees it returns an error.
    std::atomic<bool> bClosing;
    // Reconnection (QX_SetReconnect): interval in ms, 0 off; the unit number
    // a reopened camera must have; the thread that reopens, its wake event
    // and end flag; an image connection reopened and not yet taken by the
    // stream thread.
    std::atomic<uint32_t> iReconnectMs;
    char szSerial[QX_LL_SERIAL_CHARS + 1];
    std::atomic<bool> bReconnectStarted;
    std::atomic<bool> bReconnectEnd;
    C_Thread* pReconnectThread;
    // Signalled by whoever marks the connection lost (any thread): freed only
    // once the stream thread has ended.
    std::atomic<C_Event*> pReconnectWake;
    std::atomic<C_Socket*> pPendingImage;
    // One thread closes the device; a second closer finds it claimed.
    bool bCloseClaimed GUARDED_BY(gLLDrvCtx.pMutex);
    // pFrameReady exists and may be signalled to wake readers.
    bool bReadersWakeable GUARDED_BY(gLLDrvCtx.pMutex);

    int32_t currdrvbuf;
    volatile int32_t aiQueueImgnr[QX_QUEUE_LEN];
    std::atomic<int32_t> iQueueSize;
    int32_t iQueuePushPos;
    int32_t iQueuePopPos;
    C_Mutex* pQueueMutex;

    // Statistics of the stream; receive times (CLOCK_MONOTONIC and
    // CLOCK_REALTIME, ns) of the frame in each slot.
    S_StreamStats stStats;
    uint64_t aiSlotMonoNs[QX_FRAME_SLOTS];
    uint64_t aiSlotRealNs[QX_FRAME_SLOTS];

    QX_FRAME_HEADER_EXT dheadq[QX_FRAME_SLOTS];
    uint8_t buf[QX_RECV_BUFFER_SIZE];
    uint8_t dbufq[QX_FRAME_SLOTS][QX_SLOT_SIZE];
};

// List of open devices and library-wide transport state.
QX_Result QX_LL_Init();
QX_Result QX_LL_Exit();

// Discovery.
QX_Result QX_LL_EnumDevices(QX_DEVICE_INFO* pDeviceInfo, int* piNumDevices);
QX_Result QX_LL_GetSimpleDeviceName(char* szDevicePath, char* szShortName, int iShortNameLen);

// Connection and command channel.
QX_Result QX_LL_Open(const char* szDevicePath, QX_Device_Handle_t* phDev);
QX_Result QX_LL_Close(QX_Device_Handle_t hDev);
QX_Result QX_LL_SendCommand(QX_Device_Handle_t hDev, uint16_t iCmd, uint8_t* pParam, int iParamSize,
                            uint16_t* piRespCode, uint8_t* pRespParam, int* piRespSize, uint16_t iOffset,
                            uint32_t iReturnBytesRequested);
QX_Result EthOpenDevice(const char* szDevicePath, C_Socket** ppTCPCommand, C_Socket** ppTCPImage);
bool SetCommandTimeout(QX_Device_LL* pDev, int iValue);
// Response time limit of a command code: 260000 ms for 0x400C, 120000 ms for
// 0x4022, 15000 ms for 0x8011 and 0x8012, QX_LL_DEFAULT_CMD_TIMEOUT otherwise.
// The long limits are divided by giLongCmdTimeoutDivisor (1 in the library; a
// test raises it so that the long limits can be exercised without waiting).
int QX_LL_CommandTimeoutFor(uint16_t iCmd);
extern std::atomic<int> giLongCmdTimeoutDivisor;

// Stream thread and frame queue.
int InitializeStreamThread(QX_Device_Handle_t hDev);
int StreamOn(QX_Device_Handle_t hDev);
int StreamOff(QX_Device_Handle_t hDev);
// Makes the stream thread leave its loop at once, even from inside a receive;
// the caller then joins it and deletes pStreamControl.
void StreamRequestEnd(QX_Device_LL* pDev);
void* StreamThread(void* pParameter);
int ScanForEthImgHeader(const uint8_t* pData, int iLen);
void StreamQueueReset(QX_Device_LL* pDev);
void StreamQueuePush(QX_Device_LL* pDev, int iNr);
int StreamQueuePop(QX_Device_LL* pDev, bool iTakeLock);
// Stream thread only: under pQueueMutex, drops the oldest queued frame when
// the ring is full and returns the first slot from currdrvbuf on (cyclic)
// that is neither queued nor the reader's slot (iReaderSlot); -1 when none.
int StreamChooseWriteSlot(QX_Device_LL* pDev);
// Per-start state of the stream thread.
struct S_StreamState {
    uint32_t iLastFrame;
    bool bFirstFrame;
    bool bDeadSocketReported;
};
// One receive pass of the stream thread: a header, the resynchronisation
// after a damaged one, or a payload, storing and queueing a complete frame.
// True when a frame was stored or the stream resynchronised. Works on any
// record whose pTCPImage, pQueueMutex and pFrameReady are set, so the image
// stream handling can be driven without the thread; with pStreamControl set
// too, a request to the thread ends the receive early.
bool StreamReceiveFrame(QX_Device_LL* pDev, S_StreamState* pState);
QX_Result QX_LL_FrameAvailable(QX_Device_Handle_t hDev);
// Statistics of an open device (whole record; QX_BAD_HANDLE when not open).
QX_Result QX_LL_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats);
// Receive times of the frame last delivered; QX_STREAM_NO_IMAGES before one.
QX_Result QX_LL_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonoNs, uint64_t* pRealNs);
// Marks the device's connection lost (or being reopened when reconnection is
// on) and wakes a reader waiting for a frame.
void StreamMarkConnectionLost(QX_Device_LL* pDev);
// Reconnection: turns it on or off (starting the device's reconnect thread
// the first time), ends that thread (close), and lets the stream thread take
// a reopened image connection (at the top of each pass).
QX_Result QX_LL_SetReconnect(QX_Device_Handle_t hDev, uint32_t iIntervalMs, const char* szSerial);
void StreamEndReconnect(QX_Device_LL* pDev);
// After the stream thread has ended: frees what reconnection left.
void StreamReleaseReconnect(QX_Device_LL* pDev);
struct S_StreamState;
void StreamAdoptReconnectedImage(QX_Device_LL* pDev, S_StreamState* pState);
// Serial number for the next command (shared by all devices).
uint32_t QX_LL_NextCommandSerial();
bool StreamConnectionLost(const QX_Device_LL* pDev);

// Frame extraction.
QX_Result QX_LL_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen,
                         int x, int y, int w, int h, int iFlags);
// QX_LL_GetFrame with the caller's wait (0 polls, -1 without limit). With
// bReportLost, an empty queue of a device whose connection is lost gives
// QX_CONNECTION_LOST_RESULT at once, and a connection lost during the wait
// ends it the same way.
QX_Result QX_LL_GetFrameWait(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                             int iPixelsByteLen, int x, int y, int w, int h, int iFlags, int iWaitMs,
                             bool bReportLost);
uint16_t GetRadialZFromBZXY(int z, int x, int y);
void GetRGBFromBZXY(uint32_t* pOutput, const int16_t* pPixels, int pixelformat, bool bOdd, int maxB);

#endif // QX_LL_INTERNAL_H
