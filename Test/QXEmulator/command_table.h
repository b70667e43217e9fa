// command_table.h - how an emulated camera answers a command frame.
#ifndef QX_EMULATOR_COMMAND_TABLE_H
#define QX_EMULATOR_COMMAND_TABLE_H

#include "qx_camera.h"

// Carries out the command in pFrame for camera n and turns the frame into its
// response in place: code RESP_DE_OK, bytelen the reply length, the reply in
// prm. Everything else in the frame goes back as received.
// iCameraIP is the camera's address in network byte order.
void AnswerCommand(int n, int iCameraIP, QX_LL_EthCommand* pFrame);

#endif // QX_EMULATOR_COMMAND_TABLE_H
