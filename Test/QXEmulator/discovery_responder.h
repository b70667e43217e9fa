// discovery_responder.h - camera 0 answers discovery for every camera of the emulator.
#ifndef QX_EMULATOR_DISCOVERY_RESPONDER_H
#define QX_EMULATOR_DISCOVERY_RESPONDER_H

#include "socket_2.h"

// Takes at most one datagram from pBcastReceive without waiting; a valid
// discovery request is answered through pUdpSend with one reply per camera,
// all carrying iCameraIP (network byte order).
void AnswerDiscovery(C_Socket* pBcastReceive, C_Socket* pUdpSend, int iCameraIP);

#endif // QX_EMULATOR_DISCOVERY_RESPONDER_H
