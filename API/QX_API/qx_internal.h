// qx_internal.h - library-wide state of the API layer and the API device table.
#ifndef QX_INTERNAL_H
#define QX_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "qx_api.h"
#include "qx_log.h"

class C_Mutex;
class C_Logger;
class C_Socket;

#define QX_MAX_DEVICES 40

// One entry of the API device table.
struct __QX_Device_Context {
    int32_t opened;
    QX_Device_Handle_t llhandle;
    char devicedescription[1024];
    char de_version[128];
    char ca_version[128];
    char productcode[128];
    char unitno[11];
    int16_t woi_top, woi_bottom, woi_left, woi_right;
    int16_t nrows, ncols;
    int16_t devicetype;
    int16_t mode;
    int16_t shutter1, shutter2;
    int32_t fmt_flags;
    int32_t woi_x, woi_y, woi_w, woi_h;
};

// One frame channel (the channel code owns what the socket does).
struct QX_Channel {
    volatile int32_t iState;
    C_Socket* pclSocket;
};

extern std::atomic<bool> gbIsInitialized;
extern C_Mutex* gpMutex;
extern C_Mutex* gpMutex2;
extern __QX_Device_Context gDevices[QX_MAX_DEVICES];
extern QX_Channel gChannels[QX_MAX_CHANNELS];

// Closes every frame channel still open; set by the channel code once a
// channel is used, so shutdown reaches channels without the API frame
// depending on them.
extern void (*gpfnCloseFrameChannels)();

bool DriverInit();
bool DriverCleanup();
// The entry of an open device that is not being closed; -1 when none.
int GetDeviceIndex(QX_Device_Handle_t hDev);
int GetFreeDeviceIndex(QX_Device_Handle_t hDev);
// Writes a claimed entry whole (QX_Open's reset).
void ResetDeviceEntry(int iIndex, const __QX_Device_Context& stFresh);
// Makes the caller the one closer of hDev's entry: lookups no longer find it,
// and the call returns once no other call holds it. -1 when hDev names no
// open entry (or another thread closes it already).
int ClaimDeviceEntryForClose(QX_Device_Handle_t hDev);
// Frees an entry claimed for close.
void FreeDeviceEntry(int iIndex);

// An owning hold on the device-table entry of an open device: while it lives
// the entry is neither freed nor handed to another device, so what the call
// reads and writes there belongs to the device its caller named.
class C_DeviceEntry {
public:
    explicit C_DeviceEntry(QX_Device_Handle_t hDev);
    ~C_DeviceEntry();
    bool Held() const { return m_iIndex >= 0; }
    int Index() const { return m_iIndex; }
    __QX_Device_Context* operator->() const { return &gDevices[m_iIndex]; }
    __QX_Device_Context& operator*() const { return gDevices[m_iIndex]; }

private:
    C_DeviceEntry(const C_DeviceEntry&) = delete;
    C_DeviceEntry& operator=(const C_DeviceEntry&) = delete;
    int m_iIndex;
};

// Initialises the library when it is not yet initialised (creating the two
// mutexes first); false when that fails.
bool EnsureInitialized();

// QX_GetFrame with the wait of QX_LL_GetFrameWait (iWaitMs -2: the
// transport's own 1.2 s, lost connections not reported).
QX_Result GetPublicFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels, size_t* piPixelsByteLen,
                         int iWaitMs, bool bReportLost);

// The public header of a frame from the camera's header, the device type
// and the data-format word the frame was delivered in.
void FillPublicHeader(QX_FRAME_HEADER* pOut, const QX_FRAME_HEADER_EXT& stExt, int iDeviceType, int iFlags);

#endif // QX_INTERNAL_H
