// emulator_options.cpp - the emulator's command line.
#include "emulator_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Filled in by main through ParseEmulatorOptions before a camera thread exists; the threads then
// read it without a lock, so it must not change once they run.
S_EmulatorOptions gOptions;

// Covers the faults that touch the image stream; late, stale and silent concern command answers
// and are added by Any().
bool S_FaultPlan::AnyFrameFault() const
{
    return dDropRate > 0 || dGarbageRate > 0 || dTruncateRate > 0 || iDisconnectAfter > 0 || iStallMs > 0 ||
           iSlowKBps > 0;
}

bool S_FaultPlan::Any() const { return AnyFrameFault() || iLateMs > 0 || iStaleAnswers > 0 || bSilent; }

namespace {

// The image port of the last camera must not exceed this either, which is tested once all options
// are read.
const int kMaxPort = 65535;
const long kMaxMilliseconds = 3600000; // an hour: anything longer is a typing error
// Upper bound for disconnect and slow. HandOver multiplies the slow value by 10 in an int, and
// 1000000 * 10 still fits.
const long kMaxCount = 1000000;
// Stale answers per command: well below the bound on unsent answers, so a
// host that reads them is never taken for one that does not.
const long kMaxStaleAnswers = 100;

// Printed alone after an error and above kHelp for --help, so a new option has to be added to both
// texts.
const char kUsage[] = "usage: qx_emulator [--cameras N] [--base-port P] [--replay FILE.3dd [--loop]]"
                      " [--fault KIND[=VALUE][@CAMERA]]... [--seed S] [--help]\n";

// The limits in this text are typed by hand: 15 cameras, UDP 1288, 100 stale answers. Changing
// EMU_MAX_CAMERAS or kMaxStaleAnswers does not change them here, nor in the error messages below.
const char kHelp[] =
    "Plays up to fifteen time-of-flight cameras on this host until it is killed.\n"
    "\n"
    "  --cameras N         number of cameras, 1 to 15 (default 15)\n"
    "  --base-port P       command port of camera n is P+2n, its image port P+1+2n\n"
    "                      (default 1289; discovery always answers on UDP 1288)\n"
    "  --replay FILE.3dd   send the frames of a recording (3DD records back to back,\n"
    "                      640 x 480 pixels of 8 bytes) instead of the test pattern\n"
    "  --loop              with --replay: start over after the last frame\n"
    "  --fault KIND[=VALUE][@CAMERA]\n"
    "                      act out a fault on every camera, or on camera CAMERA only;\n"
    "                      repeatable. KIND is one of:\n"
    "      drop=P          leave out a fraction P (0 to 1) of the frames; the frame\n"
    "                      counter still advances\n"
    "      garbage=P       a fraction P of the frames gets a damaged header or random\n"
    "                      bytes before it\n"
    "      truncate=P      a fraction P of the frames is cut short and the image\n"
    "                      connection closed\n"
    "      disconnect=N    close both connections after N frames; new connections\n"
    "                      are accepted afterwards\n"
    "      stall=MS        pause MS milliseconds in the middle of every frame\n"
    "      slow=KBPS       pace the image stream to KBPS kilobytes (1000 bytes) per second\n"
    "      late=MS         answer every command MS milliseconds late\n"
    "      stale=N         send N (at most 100) stale answers before every real answer\n"
    "      silent          accept connections but never answer a command\n"
    "  --seed S            seed of the random choices (drop, garbage, truncate), so a\n"
    "                      run can be repeated; the seed in use is printed\n"
    "  --help              print this text and exit\n";

// Accepts a decimal number only if the whole string is used up and it lies in iMin to iMax, both
// included. A null pointer (no value given) and an empty string fail, and on failure *o_piValue
// keeps its old content.
bool ParseLong(const char* sz, long iMin, long iMax, long* o_piValue)
{
    if (sz == nullptr || *sz == 0)
        return false;
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* pEnd = nullptr;
    long i = strtol(sz, &pEnd, 10);
    // The test of *pEnd refuses trailing text: "12x" stops at the x.
    if (errno != 0 || *pEnd != 0 || i < iMin || i > iMax)
        return false;
    *o_piValue = i;
    return true;
}

// The counterpart of ParseLong for rates; 0 and 1 themselves are allowed.
bool ParseFraction(const char* sz, double* o_pdValue)
{
    if (sz == nullptr || *sz == 0)
        return false;
    errno = 0;
    char* pEnd = nullptr;
    double d = strtod(sz, &pEnd);
    // NaN compares false with everything and would pass both range tests, hence isfinite.
    if (errno != 0 || *pEnd != 0 || !std::isfinite(d) || d < 0 || d > 1)
        return false;
    *o_pdValue = d;
    return true;
}

// One --fault value applied to a plan; false when KIND or VALUE is invalid.
bool ApplyFault(const std::string& szKind, const char* szValue, S_FaultPlan* pstPlan)
{
    long i = 0;
    // silent takes no value, so even an empty one ("silent=") is refused; null is what says that
    // no equals sign was there.
    if (szKind == "silent") {
        if (szValue != nullptr)
            return false;
        pstPlan->bSilent = true;
        return true;
    }
    // A rate of 0 is valid and switches the fault off again: "--fault drop=0.1 --fault drop=0@3"
    // drops frames on every camera but 3.
    if (szKind == "drop")
        return ParseFraction(szValue, &pstPlan->dDropRate);
    if (szKind == "garbage")
        return ParseFraction(szValue, &pstPlan->dGarbageRate);
    if (szKind == "truncate")
        return ParseFraction(szValue, &pstPlan->dTruncateRate);

    // The remaining kinds all store an int, so the chain only picks the target and its upper
    // limit, and one parse below serves them all.
    int* piTarget = nullptr;
    long iMax = kMaxCount;
    if (szKind == "disconnect") {
        piTarget = &pstPlan->iDisconnectAfter;
    } else if (szKind == "stall") {
        piTarget = &pstPlan->iStallMs;
        iMax = kMaxMilliseconds;
    } else if (szKind == "slow") {
        piTarget = &pstPlan->iSlowKBps;
    } else if (szKind == "late") {
        piTarget = &pstPlan->iLateMs;
        iMax = kMaxMilliseconds;
    } else if (szKind == "stale") {
        piTarget = &pstPlan->iStaleAnswers;
        iMax = kMaxStaleAnswers;
    } else {
        return false;
    }
    // The minimum is 1 because 0 in the plan means that the fault is off. The largest limit,
    // 3600000, fits an int, so the cast below loses nothing.
    if (!ParseLong(szValue, 1, iMax, &i))
        return false;
    *piTarget = static_cast<int>(i);
    return true;
}

// KIND[=VALUE][@CAMERA]; the camera number is checked against --cameras
// once the whole command line is read.
bool ParseFault(const std::string& szSpec, S_EmulatorOptions* pstOptions, std::string* o_szError)
{
    std::string szRest = szSpec;
    int iCamera = -1;
    // The camera suffix is cut off first, so that "stall=200@3" leaves "stall=200" to be split
    // into kind and value.
    size_t iAt = szRest.rfind('@');
    if (iAt != std::string::npos) {
        long i = 0;
        if (!ParseLong(szRest.c_str() + iAt + 1, 0, EMU_MAX_CAMERAS - 1, &i)) {
            *o_szError = "--fault " + szSpec + ": the camera after @ must be 0 to 14";
            return false;
        }
        iCamera = static_cast<int>(i);
        szRest.erase(iAt);
    }
    std::string szKind = szRest;
    std::string szValue;
    size_t iEq = szRest.find('=');
    if (iEq != std::string::npos) {
        szKind = szRest.substr(0, iEq);
        szValue = szRest.substr(iEq + 1);
    }
    // Without a suffix iCamera stays -1 and all 15 plans are changed, including those beyond
    // --cameras, which may still follow on the command line.
    for (int n = 0; n < EMU_MAX_CAMERAS; n++) {
        if (iCamera >= 0 && n != iCamera)
            continue;
        // Passes null, not an empty string, when there is no equals sign; ApplyFault tells
        // "silent" from "silent=" by that.
        if (!ApplyFault(szKind, iEq == std::string::npos ? nullptr : szValue.c_str(), &pstOptions->astFaults[n])) {
            *o_szError = "--fault " + szSpec + ": unknown kind or bad value (see --help)";
            return false;
        }
    }
    return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE".
const char* OptionValue(int argc, char** argv, int* io_pi, const char* szInline)
{
    if (szInline != nullptr)
        return szInline;
    if (*io_pi + 1 >= argc)
        return nullptr;
    // Advances the caller's loop index too, so the value is not read again as an option. Whatever
    // follows is taken, even another option name.
    return argv[++*io_pi];
}

} // namespace

const char* EmulatorUsageLine() { return kUsage; }
const char* EmulatorOptionHelp() { return kHelp; }

// Works from left to right, so a later option overrides an earlier one, and the checks that
// combine options wait until the loop is done. Values go straight into *o_pstOptions, so after an
// error it may be partly filled.
E_ParseResult ParseEmulatorOptions(int argc, char** argv, S_EmulatorOptions* o_pstOptions, std::string* o_szError)
{
    S_EmulatorOptions& st = *o_pstOptions;
    bool bLoopGiven = false;
    int iHighestFaultCamera = -1;
    for (int i = 1; i < argc; i++) {
        std::string szArg = argv[i];
        std::string szName = szArg;
        const char* szInline = nullptr;
        // Splits at the first equals sign only: "--fault=drop=0.1" gives the name "--fault" and
        // the value "drop=0.1".
        size_t iEq = szArg.find('=');
        if (szArg.compare(0, 2, "--") == 0 && iEq != std::string::npos) {
            szName = szArg.substr(0, iEq);
            szInline = argv[i] + iEq + 1;
        }
        if (szName == "--help" || szName == "-h") {
            // Ends the parse at once; arguments after --help are not examined.
            return EMU_PARSE_HELP;
        } else if (szName == "--loop" && szInline == nullptr) {
            bLoopGiven = true;
        } else if (szName == "--cameras" || szName == "--base-port" || szName == "--seed" ||
                   szName == "--replay" || szName == "--fault") {
            const char* szValue = OptionValue(argc, argv, &i, szInline);
            if (szValue == nullptr) {
                *o_szError = szName + " needs a value";
                return EMU_PARSE_ERROR;
            }
            long iValue = 0;
            if (szName == "--cameras") {
                if (!ParseLong(szValue, 1, EMU_MAX_CAMERAS, &iValue)) {
                    *o_szError = std::string("--cameras ") + szValue + ": must be 1 to 15";
                    return EMU_PARSE_ERROR;
                }
                st.iCameras = static_cast<int>(iValue);
            } else if (szName == "--base-port") {
                if (!ParseLong(szValue, 1, kMaxPort, &iValue)) {
                    *o_szError = std::string("--base-port ") + szValue + ": must be a port number";
                    return EMU_PARSE_ERROR;
                }
                st.iBasePort = static_cast<int>(iValue);
            } else if (szName == "--seed") {
                if (!ParseLong(szValue, 0, 4294967295L, &iValue)) {
                    *o_szError = std::string("--seed ") + szValue + ": must be 0 to 4294967295";
                    return EMU_PARSE_ERROR;
                }
                st.iSeed = static_cast<uint32_t>(iValue);
                // Seed 0 is a valid choice, so this flag, not the value, tells main whether to
                // take one from the clock.
                st.bSeedGiven = true;
            } else if (szName == "--replay") {
                if (*szValue == 0) {
                    *o_szError = "--replay needs a file name";
                    return EMU_PARSE_ERROR;
                }
                st.szReplayFile = szValue;
            } else {
                if (!ParseFault(szValue, &st, o_szError))
                    return EMU_PARSE_ERROR;
                // ParseFault has already accepted the text after the last @ as 0 to 14, so atoi
                // cannot fail here.
                const char* szAt = strrchr(szValue, '@');
                if (szAt != nullptr && atoi(szAt + 1) > iHighestFaultCamera)
                    iHighestFaultCamera = atoi(szAt + 1);
            }
        } else {
            *o_szError = "unknown option " + szArg;
            return EMU_PARSE_ERROR;
        }
    }
    if (bLoopGiven && st.szReplayFile.empty()) {
        *o_szError = "--loop needs --replay";
        return EMU_PARSE_ERROR;
    }
    // Checked only now because --cameras may come after --fault. Without any @CAMERA the value is
    // -1 and the test passes.
    if (iHighestFaultCamera >= st.iCameras) {
        *o_szError = "--fault names camera " + std::to_string(iHighestFaultCamera) + " of only " +
                     std::to_string(st.iCameras);
        return EMU_PARSE_ERROR;
    }
    // The highest port in use is the last camera's image port, base + 1 + 2 * (cameras - 1). With
    // 15 cameras that is base + 29, so 65506 is the highest base accepted.
    if (st.iBasePort + 2 * st.iCameras - 1 > kMaxPort) {
        *o_szError = "--base-port " + std::to_string(st.iBasePort) + ": the ports of " +
                     std::to_string(st.iCameras) + " cameras do not fit below 65536";
        return EMU_PARSE_ERROR;
    }
    st.bLoop = bLoopGiven;
    return EMU_PARSE_RUN;
}
