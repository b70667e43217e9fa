// emulator_context.h - the state one emulated camera shares between its
// camera thread and its sending thread.
#ifndef QX_EMULATOR_CONTEXT_H
#define QX_EMULATOR_CONTEXT_H

#include <atomic>
#include <cstdint>

#include "common.h"
#include "socket_2.h"

#include "emulator_options.h"

// Cameras that can run; --cameras chooses how many do (ports in
// emulator_options.h).
#define EMU_CAMERA_COUNT EMU_MAX_CAMERAS

#define EMU_FRAME_COLS 640
#define EMU_FRAME_ROWS 480
#define EMU_FRAME_PLANES 4 // B, Z, X, Y
#define EMU_FRAME_VALUES (EMU_FRAME_ROWS * EMU_FRAME_PLANES * EMU_FRAME_COLS)
#define EMU_FRAME_BYTES (EMU_FRAME_VALUES * 2) /* 2457600 */

#define EMU_FPS_DEFAULT 10
#define EMU_FPS_MIN 1
#define EMU_FPS_MAX 600
#define EMU_FPS_DIV_MIN 1
#define EMU_FPS_DIV_MAX 100

// Above this many unsent bytes on the image connection whole frames are
// skipped, which bounds the memory held per connection to about two frames.
#define EMU_MAX_QUEUED_IMAGE_BYTES 5242880

// The flags are written by one thread and read by the other; atomics give the
// ordering the start and stop handshakes rely on.
struct S_Context {
    int16_t aImage[EMU_FRAME_VALUES];            // used by the sending thread only
    std::atomic<C_Socket*> pTcpOpenedImage{nullptr};
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bSendError{false};
    C_Event* pStartSeen = nullptr;  // sending thread has seen bStarted become true
    C_Event* pStopSeen = nullptr;   // sending thread has seen bStarted become false
    C_Event* pSenderWake = nullptr; // cuts the sending thread's frame pause short
    std::atomic<int> iFPS{EMU_FPS_DEFAULT};
    std::atomic<int> iFPSDiv{1};
    std::atomic<bool> bFPSSetByHost{false}; // a replay keeps the recorded rate until the host sets one
    // Counts the image connections accepted, so the sending thread knows a
    // new connection pair from the last one.
    std::atomic<unsigned> iPairNumber{0};
    int hCameraWake = -1; // event descriptor: wakes the camera thread (the pair must close)
};

extern S_Context gContext[EMU_CAMERA_COUNT];

// Marks the camera's connection pair for closing and wakes the camera thread,
// which closes it.
void RequestPairClose(S_Context& stContext);

void* EmulateDeviceThread(void* pParameter);
void* SendImagesThread(void* pParameter);

// The camera number travels through the thread parameter.
inline void* CameraNumberToParameter(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
inline int ParameterToCameraNumber(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

#endif // QX_EMULATOR_CONTEXT_H
