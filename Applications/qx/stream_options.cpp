// Frame rate, data format and window of the subcommands that stream.
#include <cstdlib>
#include <sstream>

#include "camera.h"
#include "commands.h"
#include "qx_tool.h"

namespace qx {

namespace {

// Converts a whole string to a number with strtol in base 0, so 0x20d reads as 525, 010 as octal 8
// and 12a fails because text is left over. A value too large for long comes back as the largest or
// smallest long, and the range checks in both callers then reject it.
bool ParseInt(const std::string& s, long* pValue)
{
    // With empty text strtol would stop at the terminator and return 0, which would pass the test
    // below as a valid zero.
    if (s.empty())
        return false;
    char* pEnd = nullptr;
    *pValue = strtol(s.c_str(), &pEnd, 0);
    // When strtol finds no digits it leaves pEnd at the start of the text, so a word like rgb
    // fails here and ParseFormatWord goes on to read it as flag names.
    return *pEnd == 0;
}

// Exact, case-sensitive lookup by a linear scan. 0 is the answer for an unknown name, so no table
// entry may have the value 0.
int FlagOfName(const std::string& sName)
{
    static const struct {
        const char* szName;
        int iFlag;
    } aFlags[] = {{"b", QX_FMT_B},           {"z", QX_FMT_Z},
                  {"xy", QX_FMT_XY},         {"rz", QX_FMT_RZ},
                  {"rgb", QX_FMT_RGB},       {"interleaved", QX_FMT_INTERLEAVED},
                  {"mirror", QX_FMT_MIRROR}, {"scale-z", QX_FMT_SCALE_Z},
                  {"negate-y", QX_FMT_NEGATE_Y}};
    for (const auto& f : aFlags)
        if (sName == f.szName)
            return f.iFlag;
    return 0;
}

}  // namespace

// Accepts either one number or a comma-separated list of names; the two can't be mixed, since
// 0x20d,b is neither a whole number nor a list of known names. On an early failure *piFlags keeps
// its old value.
bool ParseFormatWord(const std::string& sText, int* piFlags)
{
    long iValue = 0;
    if (ParseInt(sText, &iValue)) {
        // The result must be non-zero and fit in 16 bits. This also catches negative numbers and
        // those strtol has clamped.
        if (iValue <= 0 || iValue > 0xFFFF)
            return false;
        *piFlags = int(iValue);
        return true;
    }
    int iFlags = 0;
    std::stringstream ss(sText);
    std::string sName;
    // An empty item, as in b,,z, gives an empty name and is refused. A trailing comma is accepted,
    // because getline yields nothing after it. Naming a flag twice changes nothing, as the flags
    // are joined with OR.
    while (std::getline(ss, sName, ',')) {
        const int iFlag = FlagOfName(sName);
        if (iFlag == 0)
            return false;
        iFlags |= iFlag;
    }
    *piFlags = iFlags;
    // Empty text never enters the loop and ends here with no flags, which counts as a failure.
    return iFlags != 0;
}

// Needs exactly four numbers with w and h above 0; x and y may be negative. aWindow can be partly
// filled when the result is false.
bool ParseWindow(const std::string& sText, int aWindow[4])
{
    std::stringstream ss(sText);
    std::string sPart;
    int i = 0;
    while (std::getline(ss, sPart, ',')) {
        long iValue = 0;
        // The test for i == 4 comes first so that a fifth number is refused before it could be
        // written past the array. The limit of 100000 keeps later sums such as x + w at 200000 at
        // most, well inside an int.
        if (i == 4 || !ParseInt(sPart, &iValue) || iValue < -100000 || iValue > 100000)
            return false;
        aWindow[i++] = int(iValue);
    }
    return i == 4 && aWindow[2] > 0 && aWindow[3] > 0;
}

// The options keep their text and the checks parse it into scratch variables, so StartStream
// parses it again later. CLI11 writes through pOptions while it parses the command line, so the
// object must still exist then.
void AddStreamOptions(CLI::App* pCommand, StreamOptions* pOptions)
{
    pCommand->add_option("--window", pOptions->sWindow, "window of interest x,y,w,h in sensor pixels")
        ->check(CLI::Validator(
            [](std::string& s) {
                int a[4];
                // For a CLI11 validator an empty string means accepted; other text is the error
                // shown to the user.
                return ParseWindow(s, a) ? std::string() : "expected x,y,w,h with w and h above 0";
            },
            "X,Y,W,H"));
    pCommand->add_option("--format", pOptions->sFormat,
                         "data format: a number (0x20d) or flags b,z,xy,rz,rgb,interleaved,mirror,scale-z,negate-y")
        ->check(CLI::Validator(
            [](std::string& s) {
                int i;
                return ParseFormatWord(s, &i) ? std::string() : "not a data format word or list of flags";
            },
            "FORMAT"));
    // The upper limit of 1000 also keeps the later cast to uint16_t from losing bits.
    pCommand->add_option("--fps", pOptions->iFps, "frame rate to set on the camera")->check(CLI::Range(1, 1000));
}

// True when no format was given, and also when the given one, by number or by names, comes to the
// same flags as QX_FMT_DEFAULT.
bool DefaultFormat(const StreamOptions& stOptions)
{
    int iFlags = QX_FMT_DEFAULT;
    return stOptions.sFormat.empty() || (ParseFormatWord(stOptions.sFormat, &iFlags) && iFlags == QX_FMT_DEFAULT);
}

// Relies on the validators of AddStreamOptions having accepted the texts, which is why the results
// of both parse calls are ignored. On return the camera has been started, with the frame rate set
// beforehand.
void StartStream(Camera& clCamera, const StreamOptions& stOptions)
{
    int iFlags = QX_FMT_DEFAULT;
    if (!stOptions.sFormat.empty())
        ParseFormatWord(stOptions.sFormat, &iFlags);
    if (stOptions.iFps > 0)
        clCamera.SetU16(CMD_DE_SET_FPS, uint16_t(stOptions.iFps), "the frame rate");
    if (stOptions.sWindow.empty()) {
        // Four times -1 asks for no window; the requested flags can go out at once because nothing
        // has to be learnt from a first frame.
        clCamera.SetFormat(-1, -1, -1, -1, iFlags);
        clCamera.Start();
        return;
    }
    int w[4];
    ParseWindow(stOptions.sWindow, w);
    // The sensor's size is known from its frames: one whole frame first.
    clCamera.SetFormat(-1, -1, -1, -1, QX_FMT_DEFAULT);
    clCamera.Start();
    qxf::Frame stFirst;
    if (!clCamera.NextFrame(&stFirst))
        return;
    const int iCols = stFirst.stHeader.ncols, iRows = stFirst.stHeader.nrows;
    // Refuses a window that shares no pixel with the sensor; one that overlaps it partly is passed
    // on unchanged. On a 640x480 sensor, x 640 fails because the last column is 639, while x -10
    // with w 20 passes because -10 + 20 is above 0.
    if (w[0] >= iCols || w[1] >= iRows || w[0] + w[2] <= 0 || w[1] + w[3] <= 0)
        throw Failure(Format("window %d,%d,%d,%d lies off the %dx%d sensor", w[0], w[1], w[2], w[3], iCols, iRows));
    clCamera.SetFormat(w[0], w[1], w[2], w[3], iFlags);
}

}  // namespace qx
