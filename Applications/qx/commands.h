// commands.h - the subcommands of qx. Each Add* registers one subcommand on
// the program; when it is chosen on the command line, *pJob becomes the job
// to run, which returns the exit status or throws Failure.
#ifndef QX_TOOL_COMMANDS_H
#define QX_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace qx {

class Camera;

using Job = std::function<int()>;

void AddLs(CLI::App& clApp, Job* pJob);
void AddInfo(CLI::App& clApp, Job* pJob);
void AddGrab(CLI::App& clApp, Job* pJob);
void AddConvert(CLI::App& clApp, Job* pJob);
void AddRecord(CLI::App& clApp, Job* pJob);
void AddHz(CLI::App& clApp, Job* pJob);
void AddCmd(CLI::App& clApp, Job* pJob);
void AddUpload(CLI::App& clApp, Job* pJob);
void AddView(CLI::App& clApp, Job* pJob);

// Stream settings shared by grab, record and hz.
struct StreamOptions {
    std::string sWindow;  // "x,y,w,h"; empty: the whole frame
    std::string sFormat;  // data format word or flag names; empty: the default
    int iFps = 0;         // 0: the camera's current rate
};
void AddStreamOptions(CLI::App* pCommand, StreamOptions* pOptions);
// Sets frame rate, data format and window, and starts the camera. A window
// that does not overlap the sensor is a Failure.
void StartStream(Camera& clCamera, const StreamOptions& stOptions);

// "0x20d", "525" or a comma list of b,z,xy,rz,rgb,interleaved,mirror,scale-z,
// negate-y; false for anything else.
bool ParseFormatWord(const std::string& sText, int* piFlags);
// No data format chosen, or the default one.
bool DefaultFormat(const StreamOptions& stOptions);
// "x,y,w,h"; false for anything else.
bool ParseWindow(const std::string& sText, int aWindow[4]);

}  // namespace qx

#endif  // QX_TOOL_COMMANDS_H
