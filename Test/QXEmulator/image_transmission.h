// image_transmission.h - handing image bytes to the image connection: at
// once, or paced to a bandwidth, and pushing them out before a pause or a
// close. Used by the sending thread only, while the camera is started.
#ifndef QX_EMULATOR_IMAGE_TRANSMISSION_H
#define QX_EMULATOR_IMAGE_TRANSMISSION_H

#include <chrono>

#include "emulator_context.h"

struct S_Pacing {
    int iKBps = 0; // 0: no pacing
    std::chrono::steady_clock::time_point tNext{};
};

// Hands iLength bytes to pImage; with pacing in small pieces, each when the
// bandwidth allows. A stop of the sensor ends the pacing: the rest is queued
// at once, so the host still gets the frame whole. False when the stop came.
bool HandOver(S_Context& stContext, C_Socket* pImage, const char* pData, int iLength, S_Pacing& stPacing);

// Pushes out what the image connection still queues, for at most iMaxMs or
// until the sensor is stopped or the connection fails.
void PushOut(S_Context& stContext, C_Socket* pImage, int iMaxMs);

// Waits iMs, cut short when the sensor is stopped; false when it was.
bool PauseUnlessStopped(S_Context& stContext, int iMs);

// Reads and throws away whatever the host wrote into the image connection
// (nothing is expected there; keeping it would grow without bound) and
// notices a close.
void DiscardImageInput(C_Socket* pImage);

#endif // QX_EMULATOR_IMAGE_TRANSMISSION_H
