// qx_tool.h - pieces shared by the subcommands of the qx program.
#ifndef QX_TOOL_H
#define QX_TOOL_H

#include <stdexcept>
#include <string>

namespace qx {

// Exit status of the program.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// A job that failed: main prints "qx: <what>" on stderr and exits with 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// printf-style formatting into a std::string.
std::string Format(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// Name of a result code of the library ("QX_TIMEOUT (0x100b)").
std::string ResultName(int iResult);

// JSON string literal of a text (quotes and escapes included).
std::string JsonString(const std::string& sText);

}  // namespace qx

#endif  // QX_TOOL_H
