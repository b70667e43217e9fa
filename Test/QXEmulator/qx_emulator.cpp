// qx_emulator.cpp - plays fifteen cameras on this host so that the library and
// applications run without camera hardware. Runs until it is killed.
#include <csignal>
#include <cctype>
#include <cstdio>

#include "common.h"
#include "emulator_context.h"

S_Context gContext[EMU_CAMERA_COUNT];

int main()
{
    // A host that goes away mid-frame must not end the program.
    signal(SIGPIPE, SIG_IGN);

    C_Thread* apCameras[EMU_CAMERA_COUNT];
    for (int n = 0; n < EMU_CAMERA_COUNT; n++)
        apCameras[n] = new C_Thread(EmulateDeviceThread, CameraNumberToParameter(n));

    // Camera threads end only after a critical error.
    for (int n = 0; n < EMU_CAMERA_COUNT; n++) {
        apCameras[n]->WaitForThreadExit(-1);
        delete apCameras[n];
    }

    int c;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));
    return 0;
}
