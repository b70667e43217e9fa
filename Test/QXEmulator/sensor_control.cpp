// sensor_control.cpp - the camera thread's side of the start and stop
// handshakes with the sending thread.
#include "sensor_control.h"

void StartSensor(S_Context& stContext)
{
    if (stContext.bStarted.load())
        return;
    stContext.bSendError.store(false);
    stContext.bStarted.store(true);
    // The sending thread may be in a long frame pause (low rate, high
    // divider); waking it keeps the acknowledgement prompt.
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
