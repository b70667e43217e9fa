// qx cmd: one command through the command pass-through, with its answer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "qx_tool.h"

namespace qx {

namespace {

// Holds the arguments as typed. The code and the parameter words are checked while the command
// line is parsed and converted to numbers in RunCmd.
struct CmdOptions {
    std::string sDevice;
    std::string sCode;
    std::vector<std::string> aParams;
    int iReplyBytes = 420;
    bool bJson = false;
};

// Searched in both directions: ParseCode goes from name to code, NameOf from code to name. Both
// take the first match, so names and codes have to stay unique for the two to agree.
const struct {
    const char* szName;
    uint16_t iCode;
} kCommandNames[] = {
    {"CMD_DE_SENSOR_START", 0x4001},
    {"CMD_DE_SENSOR_STOP", 0x4002},
    {"CMD_DE_SET_SHUTTER", 0x4003},
    {"CMD_DE_SET_FPS", 0x4005},
    {"CMD_DE_SET_MODE", 0x4008},
    {"CMD_DE_APPLY_CONFIG", 0x4009},
    {"CMD_DE_SET_REFK", 0x400B},
    {"CMD_DE_STORE_CALIB_CONFIG", 0x400C},
    {"CMD_DE_SET_REFK2", 0x400D},
    {"CMD_DE_SET_TMP_T", 0x4011},
    {"CMD_DE_SET_SPT_T", 0x4012},
    {"CMD_DE_SET_SPTTMP_T", 0x4013},
    {"CMD_DE_APPLY_CALIB_HEADER", 0x4014},
    {"CMD_DE_SET_DARK_T0", 0x4015},
    {"CMD_DE_SET_DARK_BETA", 0x4016},
    {"CMD_DE_SET_MMST_ENABLE", 0x4017},
    {"CMD_DE_SET_MMST_T", 0x4018},
    {"CMD_DE_SET_MMST_TEMPERATURE", 0x4019},
    {"CMD_DE_STORE_LOOKUP_TABLES", 0x4022},
    {"CMD_DE_SET_FPS_DIV", 0x402A},
    {"CMD_DE_SET_SHUTTER_EXT", 0x4037},
    {"CMD_DE_ETH_CONFIG2", 0x4041},
    {"CMD_DE_ETH_MAC", 0x4043},
    {"CMD_DE_SENSOR_START2", 0x4045},
    {"CMD_DE_GET_FPS", 0x5003},
    {"CMD_DE_GET_UNIT_NUMBER", 0x5007},
    {"CMD_DE_GET_DE_VERSION", 0x5009},
    {"CMD_DE_GET_WOI_TOP", 0x500D},
    {"CMD_DE_GET_WOI_BOTTOM", 0x500E},
    {"CMD_DE_GET_WOI_LEFT", 0x500F},
    {"CMD_DE_GET_WOI_RIGHT", 0x5010},
    {"CMD_API_GET_VERSION", 0x5011},
    {"CMD_DE_GET_CA_VERSION", 0x5012},
    {"CMD_DE_GET_CONFIG_STATUS", 0x5013},
    {"CMD_DE_GET_FREQUENCY", 0x5014},
    {"CMD_DE_GET_MULTIMODE_SUPPORT", 0x5015},
    {"CMD_DE_GET_FREQUENCY2", 0x5016},
    {"CMD_DE_GET_PRODUCT_CODE", 0x5018},
    {"CMD_DE_GET_WOI_SIZE", 0x501B},
    {"CMD_DE_GET_DEVICE_TYPE", 0x5021},
    {"CMD_DE_8011", 0x8011},
    {"CMD_DE_8012", 0x8012},
    {"CMD_DE_GET_CALIB_STATE", 0x8020},
    {"CMD_DE_SEND_TABLE_BLOCK", 0x9001},
};

// Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is 10 and "010" is octal 8. The
// whole string must be used up, so "12ms" is refused. *pValue is written even when the result is
// false, unless s is empty.
bool ParseNumber(const std::string& s, long iMin, long iMax, long* pValue)
{
    // strtol would turn an empty string into 0 with its end pointer on the terminator, which would
    // pass the check below.
    if (s.empty())
        return false;
    char* pEnd = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    *pValue = strtol(s.c_str(), &pEnd, 0);
    return *pEnd == 0 && errno == 0 && *pValue >= iMin && *pValue <= iMax;
}

// Names are tried first and without regard to case, then numbers from 0 to 0xFFFF. On false *pCode
// is left untouched.
bool ParseCode(const std::string& s, uint16_t* pCode)
{
    for (const auto& c : kCommandNames) {
        if (strcasecmp(s.c_str(), c.szName) == 0) {
            *pCode = c.iCode;
            return true;
        }
    }
    long iValue = 0;
    if (!ParseNumber(s, 0, 0xFFFF, &iValue))
        return false;
    *pCode = uint16_t(iValue);
    return true;
}

// An unknown code gives an empty string, never null, so the result can go straight to a %s.
// RESP_DE_OK is handled apart because it is a response code and has no entry in the table.
const char* NameOf(uint16_t iCode)
{
    for (const auto& c : kCommandNames)
        if (c.iCode == iCode)
            return c.szName;
    return iCode == RESP_DE_OK ? "RESP_DE_OK" : "";
}

int RunCmd(const CmdOptions& stOptions)
{
    uint16_t iCode = 0;
    // The result can be ignored, as can that of ParseNumber below: the validators in AddCmd have
    // already run the same parsers with the same limits. Loosening a validator would let bad input
    // through here as 0.
    ParseCode(stOptions.sCode, &iCode);
    std::vector<uint8_t> aParam;
    for (const std::string& s : stOptions.aParams) {
        long iWord = 0;
        ParseNumber(s, -32768, 65535, &iWord);
        // Words go out low byte first: 0x1234 becomes 34 12. Signed and unsigned spellings of the
        // same bits are equal, so -1 and 65535 both become ff ff.
        aParam.push_back(uint8_t(iWord));
        aParam.push_back(uint8_t(uint16_t(iWord) >> 8));
    }
    Camera clCamera(stOptions.sDevice);
    // The extra byte keeps the vector from being empty when --reply-bytes is 0, so data() still
    // points at real storage.
    std::vector<uint8_t> aReply(size_t(stOptions.iReplyBytes) + 1, 0);
    QX_CmdRespCode_t iResp = 0;
    int iLen = stOptions.iReplyBytes;
    const QX_Result eResult = QX_IOCtl(clCamera.Handle(), iCode, aParam.empty() ? nullptr : aParam.data(),
                                       int(aParam.size()), &iResp, aReply.data(), &iLen);
    if (eResult != QX_Success)
        throw Failure(Format("%s: command 0x%04x %s failed: %s", clCamera.Path().c_str(), iCode, NameOf(iCode),
                             ResultName(eResult).c_str()));
    // The length is forced into the range of the buffer, because both loops below index aReply
    // with it.
    iLen = std::max(0, std::min(iLen, stOptions.iReplyBytes));
    std::string sHex, sWords;
    for (int i = 0; i < iLen; ++i)
        sHex += Format(i ? " %02x" : "%02x", aReply[size_t(i)]);
    // Pairs of bytes are read as little-endian words, and an odd last byte appears in the hex text
    // only. The reply 01 02 03 gives hex "01 02 03" and the single word 513.
    for (int i = 0; i + 1 < iLen; i += 2)
        sWords += Format(i ? " %u" : "%u", unsigned(aReply[size_t(i)] | (aReply[size_t(i) + 1] << 8)));
    if (stOptions.bJson) {
        printf("{\"command\": %u, \"response_code\": %u, \"length\": %d, \"hex\": %s, \"words\": [%s]}\n", iCode,
               iResp, iLen, JsonString(sHex).c_str(), [&] {
                   // The words were joined with spaces for the text output; commas turn them into
                   // JSON array elements, so "1 2" becomes [1,2] and an empty reply [].
                   std::string s = sWords;
                   for (char& c : s)
                       if (c == ' ')
                           c = ',';
                   return s;
               }().c_str());
        return kExitOk;
    }
    printf("command  0x%04x %s\n", iCode, NameOf(iCode));
    printf("response 0x%04x %s, %d byte%s\n", iResp, NameOf(iResp), iLen, iLen == 1 ? "" : "s");
    if (iLen > 0) {
        printf("hex      %s\n", sHex.c_str());
        printf("words    %s\n", sWords.c_str());
    }
    return kExitOk;
}

}  // namespace

// Only registers the subcommand. Parsing fills the options, and the callback then stores a job
// that runs the command later. The options sit in a shared_ptr because the callback and the job
// both outlive this function.
void AddCmd(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<CmdOptions>();
    CLI::App* pCommand = clApp.add_subcommand("cmd", "send one command (code and 16-bit parameter words)");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    pCommand->add_option("CODE", pOptions->sCode, "command code (0x5003) or name (CMD_DE_GET_FPS)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& s) {
                uint16_t i;
                // A validator accepts by returning an empty string; any other text is the error
                // message.
                return ParseCode(s, &i) ? std::string() : "not a command code or name";
            },
            "CODE"));
    pCommand->add_option("PARAM", pOptions->aParams, "parameter words, little-endian (decimal or 0x hex)")
        ->check(CLI::Validator(
            [](std::string& s) {
                long i;
                // The range spans signed and unsigned 16-bit values, so a word may be written
                // either way.
                return ParseNumber(s, -32768, 65535, &i) ? std::string() : "not a 16-bit value";
            },
            "WORD"));
    // The lower bound matters as well: RunCmd turns this number into a vector size, where a
    // negative value would become huge.
    pCommand->add_option("--reply-bytes", pOptions->iReplyBytes, "reply capacity in bytes (default 420)")
        ->check(CLI::Range(0, 420));
    pCommand->add_flag("--json", pOptions->bJson, "print a JSON object");
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunCmd(*pOptions); }; });
}

}  // namespace qx
