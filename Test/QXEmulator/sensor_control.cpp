// sensor_control.cpp - the camera thread's side of the start and stop
// handshakes with the sending thread, and the wake-up of the camera thread.
#include "sensor_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

void StartSensor(S_Context& stContext)
{
    if (stContext.bStarted.load())
        return;
    stContext.bSendError.store(false);
    stContext.bStarted.store(true);
    // The sending thread sleeps while stopped, or may be in a long frame
    // pause (low rate, high divider); waking it keeps the acknowledgement
    // prompt.
    stContext.pSenderWake->Signal();
    stContext.pStartSeen->Wait(-1);
}

void StopSensor(S_Context& stContext)
{
    if (!stContext.bStarted.load())
        return;
    stContext.bStarted.store(false);
    stContext.pSenderWake->Signal();
    stContext.pStopSeen->Wait(-1);
}

bool CreateCameraWake(S_Context& stContext)
{
    stContext.hCameraWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return stContext.hCameraWake >= 0;
}

void ConsumeCameraWake(S_Context& stContext)
{
    uint64_t iCount = 0;
    while (read(stContext.hCameraWake, &iCount, sizeof(iCount)) == static_cast<ssize_t>(sizeof(iCount))) {
    }
}

void RequestPairClose(S_Context& stContext)
{
    stContext.bSendError.store(true);
    uint64_t iOne = 1;
    // A full counter means a wake is pending already.
    ssize_t iWritten = write(stContext.hCameraWake, &iOne, sizeof(iOne));
    (void)iWritten;
}
