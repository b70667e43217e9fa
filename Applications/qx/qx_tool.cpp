// Small helpers shared by the subcommands.
#include "qx_tool.h"

#include <cstdarg>
#include <cstdio>

#include "qx_api.h"

namespace qx {

// Builds texts for the subcommands: printf-style strings, named library result codes and JSON
// string literals. Format is the base, and the other two helpers use it for their hexadecimal
// parts.
std::string Format(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    va_list copy;
    // A va_list cannot be reused after vsnprintf has read it, so the measuring pass works on a
    // copy and the writing pass on the original.
    va_copy(copy, args);
    const int iLen = vsnprintf(nullptr, 0, szFormat, copy);
    va_end(copy);
    std::string s(iLen > 0 ? size_t(iLen) : 0, '\0');
    // The extra byte is for the terminating zero, which falls on the string's own terminator. An
    // empty result or a formatting error (negative length) gives an empty string.
    if (iLen > 0)
        vsnprintf(&s[0], s.size() + 1, szFormat, args);
    va_end(args);
    return s;
}

std::string ResultName(int iResult)
{
    const char* sz = "unknown result";
    switch (iResult) {
    case QX_Success: sz = "QX_Success"; break;
    case QX_Failure: sz = "QX_Failure"; break;
    case QX_BAD_HANDLE: sz = "QX_BAD_HANDLE"; break;
    case QX_BAD_PARAMETERS: sz = "QX_BAD_PARAMETERS"; break;
    case QX_INCORRECT_VERSION: sz = "QX_INCORRECT_VERSION"; break;
    case QX_INCORRECT_CALIBCONFIG: sz = "QX_INCORRECT_CALIBCONFIG"; break;
    case QX_DEVICE_NOT_FOUND: sz = "QX_DEVICE_NOT_FOUND"; break;
    case QX_DEVICE_BUSY: sz = "QX_DEVICE_BUSY"; break;
    case QX_NOT_SUPPORTED: sz = "QX_NOT_SUPPORTED"; break;
    case QX_TOO_MANY_DEVICES: sz = "QX_TOO_MANY_DEVICES"; break;
    case QX_STREAM_NOT_RUNNING: sz = "QX_STREAM_NOT_RUNNING"; break;
    case QX_STREAM_NO_IMAGES: sz = "QX_STREAM_NO_IMAGES"; break;
    case QX_TIMEOUT: sz = "QX_TIMEOUT"; break;
    case QX_CMD_SEND_FAILED: sz = "QX_CMD_SEND_FAILED"; break;
    case QX_CMD_RECV_FAILED: sz = "QX_CMD_RECV_FAILED"; break;
    case QX_NOT_INITIALIZED: sz = "QX_NOT_INITIALIZED"; break;
    case QX_NO_CONFIG_FILE_FOUND: sz = "QX_NO_CONFIG_FILE_FOUND"; break;
    case QX_NO_CALIB_FILE_FOUND: sz = "QX_NO_CALIB_FILE_FOUND"; break;
    case QX_BAD_CALIB_FILE: sz = "QX_BAD_CALIB_FILE"; break;
    // Codes not listed keep "unknown result"; the number still follows.
    default: break;
    }
    return Format("%s (0x%04x)", sz, unsigned(iResult));
}

std::string JsonString(const std::string& sText)
{
    std::string s = "\"";
    for (unsigned char c : sText) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c < 0x20) {
            s += Format("\\u%04x", c);
        } else {
            s += char(c);
        }
    }
    return s + "\"";
}

}  // namespace qx
