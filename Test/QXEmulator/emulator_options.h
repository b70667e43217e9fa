// emulator_options.h - what the command line asks of the emulator: how many
// cameras on which ports, what they stream, and which faults they act out.
// Without options every camera behaves as a healthy camera with the test
// pattern on the standard ports.
#ifndef QX_EMULATOR_OPTIONS_H
#define QX_EMULATOR_OPTIONS_H

#include <cstdint>
#include <string>

#define EMU_MAX_CAMERAS 15
#define EMU_DEFAULT_BASE_PORT 1289

// The misbehaviour one camera acts out; zero values mean "not at all".
struct S_FaultPlan {
    double dDropRate = 0;     // fraction of frames left out (the counter still advances)
    double dGarbageRate = 0;  // fraction of frames with a damaged header or junk before them
    double dTruncateRate = 0; // fraction of frames cut short, image connection closed after
    int iDisconnectAfter = 0; // close both connections after this many frames of a pair
    int iStallMs = 0;         // pause this long in the middle of every frame
    int iSlowKBps = 0;        // hand the image stream over at this many kB (1000 bytes) per second
    int iLateMs = 0;          // hold every command answer back this long
    int iStaleAnswers = 0;    // stale answers sent before every real one
    bool bSilent = false;     // accept connections, never answer a command

    bool Any() const;
    bool AnyFrameFault() const;
};

struct S_EmulatorOptions {
    int iCameras = EMU_MAX_CAMERAS;
    int iBasePort = EMU_DEFAULT_BASE_PORT; // command port of camera n: base + 2n, image port base + 1 + 2n
    std::string szReplayFile;              // empty: the test pattern
    bool bLoop = false;                    // replay: start over after the last frame
    uint32_t iSeed = 0;
    bool bSeedGiven = false;
    S_FaultPlan astFaults[EMU_MAX_CAMERAS];
};

enum E_ParseResult { EMU_PARSE_RUN, EMU_PARSE_HELP, EMU_PARSE_ERROR };

// Reads the command line into o_pstOptions. On EMU_PARSE_ERROR o_szError
// names the offending argument. Options left out keep their defaults.
E_ParseResult ParseEmulatorOptions(int argc, char** argv, S_EmulatorOptions* o_pstOptions, std::string* o_szError);

// The usage line and the option list (for --help).
const char* EmulatorUsageLine();
const char* EmulatorOptionHelp();

// The options of this run, set once by main before any camera starts.
extern S_EmulatorOptions gOptions;

inline int CommandPort(int n) { return gOptions.iBasePort + 2 * n; }
inline int ImagePort(int n) { return gOptions.iBasePort + 1 + 2 * n; }

#endif // QX_EMULATOR_OPTIONS_H
