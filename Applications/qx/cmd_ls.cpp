// qx ls: every camera that answers discovery.
#include <cstdio>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "qx_tool.h"

namespace qx {

namespace {

// Runs one timed discovery and prints what answered, as a JSON array or an aligned table. AddLs
// only registers options; its callback stores a job that calls RunLs later, with the values
// parsing put in the shared options. Finding no camera still returns kExitOk in both forms.
struct LsOptions {
    double dTimeout = 1.0;
    bool bJson = false;
};

int RunLs(const LsOptions& stOptions)
{
    const std::vector<QX_DEVICE_INFO> aFound = FindCameras(stOptions.dTimeout);
    if (stOptions.bJson) {
        printf("[");
        for (size_t i = 0; i < aFound.size(); ++i) {
            const QX_DEVICE_INFO& d = aFound[i];
            const std::string sPath = d.szPath;
            const size_t iColon = sPath.rfind(':');
            // The last colon splits the path: "cam:80" gives address "cam" and port 80. Without a
            // colon, substr(0, npos) keeps the whole path as the address and the port prints as 0
            // here, blank in the table.
            const std::string sPort = iColon == std::string::npos ? "0" : sPath.substr(iColon + 1);
            printf("%s\n  {\"index\": %zu, \"name\": %s, \"address\": %s, \"port\": %d, \"device_type\": %u, "
                   "\"serial\": %s, \"path\": %s}",
                   i ? "," : "", i, JsonString(d.szShortName).c_str(),
                   JsonString(sPath.substr(0, iColon)).c_str(), atoi(sPort.c_str()), d.iDeviceType,
                   JsonString(d.szSerial).c_str(), JsonString(sPath).c_str());
        }
        // An empty list prints as [] on one line.
        printf("%s]\n", aFound.empty() ? "" : "\n");
        return kExitOk;
    }
    if (aFound.empty()) {
        // On stderr, so stdout stays empty for a script.
        fprintf(stderr, "no camera answered\n");
        return kExitOk;
    }
    printf("%-5s %-16s %-16s %-6s %-4s %s\n", "INDEX", "NAME", "ADDRESS", "PORT", "TYPE", "SERIAL");
    for (size_t i = 0; i < aFound.size(); ++i) {
        const QX_DEVICE_INFO& d = aFound[i];
        const std::string sPath = d.szPath;
        const size_t iColon = sPath.rfind(':');
        printf("%-5zu %-16s %-16s %-6s %-4u %s\n", i, d.szShortName, sPath.substr(0, iColon).c_str(),
               iColon == std::string::npos ? "" : sPath.substr(iColon + 1).c_str(), d.iDeviceType, d.szSerial);
    }
    return kExitOk;
}

}  // namespace

void AddLs(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<LsOptions>();
    CLI::App* pCommand = clApp.add_subcommand("ls", "list every camera that answers discovery");
    pCommand->add_option("--timeout", pOptions->dTimeout, "seconds to listen for cameras (default 1)")
        ->check(CLI::Range(0.0, 60.0));
    pCommand->add_flag("--json", pOptions->bJson, "print a JSON array");
    // The captured shared_ptr keeps the options alive after AddLs returns.
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunLs(*pOptions); }; });
}

}  // namespace qx
