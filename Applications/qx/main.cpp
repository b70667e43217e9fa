// qx: the command-line tool for the everyday camera jobs. Exit status 0 on
// success, 1 when the job failed (one line on stderr says why), 2 on a usage
// error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "commands.h"
#include "interrupt.h"
#include "qx_api.h"
#include "qx_tool.h"

namespace {

// The library's own messages, with -v.
void LogToStderr(char* szMetadata, char* szMessage)
{
    fprintf(stderr, "[%s] %s", szMetadata, szMessage);
}

// The library announces its shutdown on standard output whatever the logging
// set-up; qx keeps its standard output for its results (JSON included).
void ExitLibraryQuietly()
{
    fflush(stdout);
    const int hSaved = dup(1);
    const int hNull = open("/dev/null", O_WRONLY);
    if (hSaved >= 0 && hNull >= 0)
        dup2(hNull, 1);
    QX_Exit();
    fflush(stdout);
    if (hSaved >= 0 && hNull >= 0)
        dup2(hSaved, 1);
    if (hNull >= 0)
        close(hNull);
    if (hSaved >= 0)
        close(hSaved);
}

int RunJob(const qx::Job& fJob)
{
    try {
        return fJob();
    } catch (const qx::Failure& e) {
        fprintf(stderr, "qx: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "qx: out of memory\n");
    } catch (const std::exception& e) {
        fprintf(stderr, "qx: %s\n", e.what());
    }
    return qx::kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App clApp{"qx - find, inspect, grab, record and convert frames of time-of-flight cameras"};
    clApp.require_subcommand(1);
    bool bVerbose = false;
    clApp.add_flag("-v,--verbose", bVerbose, "show the library's log messages on stderr");
    qx::Job fJob;
    qx::AddLs(clApp, &fJob);
    qx::AddInfo(clApp, &fJob);
    qx::AddGrab(clApp, &fJob);
    qx::AddRecord(clApp, &fJob);
    qx::AddConvert(clApp, &fJob);
    qx::AddHz(clApp, &fJob);
    qx::AddCmd(clApp, &fJob);
    qx::AddUpload(clApp, &fJob);
    qx::AddView(clApp, &fJob);
    try {
        clApp.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return clApp.exit(e) == 0 ? qx::kExitOk : qx::kExitUsage;
    }
    if (!fJob)
        return qx::kExitUsage;

    qx::InstallInterruptHandler();
    if (QX_Init() != QX_Success) {
        fprintf(stderr, "qx: the camera library could not be initialised\n");
        return qx::kExitFailure;
    }
    // The library calls the callback only while one of its outputs is on:
    // the file output goes to /dev/null.
    if (bVerbose)
        QX_SetLogging(QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO | QX_LOG_TO_FILE, "/dev/null", LogToStderr);
    else
        QX_SetLogging(0, nullptr, nullptr);
    const int iStatus = RunJob(fJob);
    ExitLibraryQuietly();
    return iStatus;
}
