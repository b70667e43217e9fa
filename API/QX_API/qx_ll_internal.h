// qx_ll_internal.h - the transport layer's records: the list of open devices
// and the per-device record, whose first part belongs to the stream thread.
#ifndef QX_LL_INTERNAL_H
#define QX_LL_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "common.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_ll_list.h"
#include "stream_extract.h"
#include "stream_thread.h"

class C_Event;
class C_Thread;
class C_Socket;

#define QX_LL_DEFAULT_CMD_TIMEOUT 3500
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

// The transport's record of an open device; the stream thread's part comes
// first (stream_thread.h).
struct QX_Device_LL : S_StreamDevice {
    QX_Device_LL* pNext GUARDED_BY(gLLDrvCtx.pMutex);
    char szDevicePath[2048];
    int32_t iCurrentCmdTimeout;
    C_Mutex* pCommandMutex;
    C_Socket* pTCPCommand;

    // Holds given out by AcquireOpenDevice and not yet given back; close
    // waits until none is left.
    int32_t iUsers GUARDED_BY(gLLDrvCtx.pMutex);
    // No new holds: the device is being closed or the library shut down. A
    // reader woken from pFrameReady that sees it returns an error.
    std::atomic<bool> bClosing;
    // Reconnection (QX_SetReconnect): the unit number a reopened camera must
    // have; the thread that reopens and its end flag. Its interval, wake event
    // and the reopened image connection are in the stream's part.
    char szSerial[QX_LL_SERIAL_CHARS + 1];
    std::atomic<bool> bReconnectStarted;
    std::atomic<bool> bReconnectEnd;
    C_Thread* pReconnectThread;
    // One thread closes the device; a second closer finds it claimed.
    bool bCloseClaimed GUARDED_BY(gLLDrvCtx.pMutex);
    // pFrameReady exists and may be signalled to wake readers.
    bool bReadersWakeable GUARDED_BY(gLLDrvCtx.pMutex);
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
// QX_LL_Close that first tells the camera to stop: the stop command is handed
// to the command connection but its answer is not waited for (it would only
// be thrown away with the connection).
QX_Result QX_LL_StopAndClose(QX_Device_Handle_t hDev);
// Closes devices claimed with ClaimDeviceForClose / ClaimAllDevicesForClose
// together (qx_ll_close.cpp): each waits for its users, its stream threads
// are ended side by side, and frames still lent are waited for up to
// QX_RELEASE_WAIT_MS from the same moment for all; then each is freed. With
// bStopCameras each camera is sent the stop command first.
void CloseClaimedDevices(const std::vector<QX_Device_LL*>& apDev, bool bStopCameras);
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

// Stream queries of an open device.
QX_Result QX_LL_FrameAvailable(QX_Device_Handle_t hDev);
// Statistics of an open device (whole record; QX_BAD_HANDLE when not open).
QX_Result QX_LL_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats);
// Receive times of the frame last delivered; QX_STREAM_NO_IMAGES before one.
QX_Result QX_LL_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonoNs, uint64_t* pRealNs);
// Reconnection: turns it on or off (starting the device's reconnect thread
// the first time) and ends that thread (close); a reopened image connection
// is left in pPendingImage for the stream thread to take.
QX_Result QX_LL_SetReconnect(QX_Device_Handle_t hDev, uint32_t iIntervalMs, const char* szSerial);
void StreamEndReconnect(QX_Device_LL* pDev);
// After the stream thread has ended: frees what reconnection left.
void StreamReleaseReconnect(QX_Device_LL* pDev);
// Serial number for the next command (shared by all devices).
uint32_t QX_LL_NextCommandSerial();

// Frames for the API, taken from the device's stream (qx_ll_frames.cpp).
QX_Result QX_LL_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels, int iPixelsByteLen,
                         int x, int y, int w, int h, int iFlags);
// QX_LL_GetFrame with the caller's wait (0 polls, -1 without limit). With
// bReportLost, an empty queue of a device whose connection is lost gives
// QX_CONNECTION_LOST_RESULT at once, and a connection lost during the wait
// ends it the same way.
QX_Result QX_LL_GetFrameWait(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                             int iPixelsByteLen, int x, int y, int w, int h, int iFlags, int iWaitMs,
                             bool bReportLost);
// QX_GetFrameARGB's frame: the oldest queued frame converted into 32-bit
// colour in pArgb (StreamTakeFrameARGB), with its header (ncols and nrows
// those of the image); waits as QX_LL_GetFrame.
QX_Result QX_LL_GetFrameARGB(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, uint8_t* pArgb, int x, int y,
                             int w, int h, int iFlags);
// Zero-copy frames (qx_ll_lend.cpp): lends the newest queued frame in its
// slot (the older queued ones are dropped), or without bNewest the oldest
// (the others stay queued); the header's bytesperpixel 8 and
// nrows the rows the slot holds; *pBytes the bytes of those rows.
// QX_DEVICE_BUSY when QX_MAX_HELD_FRAMES are lent already; waits as
// QX_LL_GetFrameWait with bReportLost. The release gives a lent slot back:
// QX_BAD_PARAMETERS when pPixels is not a slot lent by that device,
// QX_BAD_HANDLE when it is not open any more.
QX_Result QX_LL_AcquireFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, const uint8_t** ppPixels,
                             size_t* pBytes, int iWaitMs, bool bNewest);
QX_Result QX_LL_ReleaseFrame(QX_Device_Handle_t hDev, const void* pPixels);

#endif // QX_LL_INTERNAL_H
