// qx_emulator.cpp - plays up to fifteen cameras on this host so that the
// library and applications run without camera hardware. Runs until it is
// killed. Options (--help) choose the cameras, their ports, a recording to
// replay and faults to act out; without options every camera is healthy and
// streams the test pattern.
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdio>
#include <string>

#include "common.h"
#include "emulator_console.h"
#include "emulator_context.h"
#include "replay_recording.h"

S_Context gContext[EMU_CAMERA_COUNT];
const C_Recording* gRecording = nullptr;

namespace {

const int kExitUsage = 2;
const int kExitRecording = 1;

uint32_t SeedFromClock()
{
    timeval stNow;
    gettimeofday(&stNow, nullptr);
    return static_cast<uint32_t>(stNow.tv_sec) ^ static_cast<uint32_t>(stNow.tv_usec) ^
           (static_cast<uint32_t>(getpid()) << 16);
}

std::string FaultText(const S_FaultPlan& st)
{
    std::string sz;
    char acItem[48];
    auto add = [&](const char* szFormat, auto value) {
        snprintf(acItem, sizeof(acItem), szFormat, value);
        sz += acItem;
    };
    if (st.dDropRate > 0)
        add(" drop=%g", st.dDropRate);
    if (st.dGarbageRate > 0)
        add(" garbage=%g", st.dGarbageRate);
    if (st.dTruncateRate > 0)
        add(" truncate=%g", st.dTruncateRate);
    if (st.iDisconnectAfter > 0)
        add(" disconnect=%d", st.iDisconnectAfter);
    if (st.iStallMs > 0)
        add(" stall=%d", st.iStallMs);
    if (st.iSlowKBps > 0)
        add(" slow=%d", st.iSlowKBps);
    if (st.iLateMs > 0)
        add(" late=%d", st.iLateMs);
    if (st.iStaleAnswers > 0)
        add(" stale=%d", st.iStaleAnswers);
    if (st.bSilent)
        sz += " silent";
    return sz;
}

// What the options change, on the console before the cameras start.
void PrintSetup()
{
    bool bFaults = false;
    for (int n = 0; n < gOptions.iCameras; n++)
        bFaults = bFaults || gOptions.astFaults[n].Any();
    if (bFaults)
        EmuPrint("Faults: seed %u\n", gOptions.iSeed);
    for (int n = 0; n < gOptions.iCameras; n++)
        if (gOptions.astFaults[n].Any())
            EmuPrint("[%d] Faults:%s\n", n, FaultText(gOptions.astFaults[n]).c_str());
}

// Loads the recording to replay; exits the program when it cannot be used.
void LoadRecording()
{
    static C_Recording clRecording;
    std::string szError, szNote;
    if (!clRecording.Open(gOptions.szReplayFile, &szError, &szNote)) {
        fprintf(stderr, "qx_emulator: cannot replay %s\n", szError.c_str());
        exit(kExitRecording);
    }
    if (!szNote.empty())
        EmuPrint("Replay: %s\n", szNote.c_str());
    EmuPrint("Replay: %s, %d frames%s\n", gOptions.szReplayFile.c_str(), clRecording.FrameCount(),
             gOptions.bLoop ? ", looped" : "");
    gRecording = &clRecording;
}

} // namespace

int main(int argc, char** argv)
{
    std::string szError;
    switch (ParseEmulatorOptions(argc, argv, &gOptions, &szError)) {
    case EMU_PARSE_HELP:
        fputs(EmulatorUsageLine(), stdout);
        fputs(EmulatorOptionHelp(), stdout);
        return 0;
    case EMU_PARSE_ERROR:
        fprintf(stderr, "qx_emulator: %s\n", szError.c_str());
        fputs(EmulatorUsageLine(), stderr);
        return kExitUsage;
    case EMU_PARSE_RUN:
        break;
    }
    if (!gOptions.bSeedGiven)
        gOptions.iSeed = SeedFromClock();
    if (!gOptions.szReplayFile.empty())
        LoadRecording();
    PrintSetup();

    // A host that goes away mid-frame must not end the program.
    signal(SIGPIPE, SIG_IGN);

    C_Thread* apCameras[EMU_CAMERA_COUNT];
    for (int n = 0; n < gOptions.iCameras; n++)
        apCameras[n] = new C_Thread(EmulateDeviceThread, CameraNumberToParameter(n));

    // Camera threads end only after a critical error.
    for (int n = 0; n < gOptions.iCameras; n++) {
        apCameras[n]->WaitForThreadExit(-1);
        delete apCameras[n];
    }

    int c;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));
    return 0;
}
