// sensor_control.h - the camera thread's side of the start and stop
// handshakes with the sending thread, and the sending thread's way of asking
// the camera thread to close the connection pair.
#ifndef QX_EMULATOR_SENSOR_CONTROL_H
#define QX_EMULATOR_SENSOR_CONTROL_H

#include "emulator_context.h"

// Both return once the sending thread has seen the change, so that a command
// reply sent afterwards means images have started or stopped.
void StartSensor(S_Context& stContext);
void StopSensor(S_Context& stContext);

// The camera thread's wake-up descriptor: created once per camera; a wake
// is consumed by ConsumeCameraWake.
bool CreateCameraWake(S_Context& stContext);
void ConsumeCameraWake(S_Context& stContext);

#endif // QX_EMULATOR_SENSOR_CONTROL_H
