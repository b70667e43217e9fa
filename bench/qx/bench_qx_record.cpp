// bench_qx_record - does `qx record` keep up with a fast camera? The
// emulator's camera streams as fast as it can (600 frames/s set); in
// alternating rounds of a few seconds, a plain QX_GetFrame loop of the
// library (the reference: the library's delivered rate) and `qx record` into
// a file on tmpfs (/dev/shm) take frames from it. Goal: record at 0.8 or more
// of the reference rate.
//
// Beside the rates it prints the CPU time each side spends per frame (all
// threads of the library's loop; the qx process), which shows what a busy
// machine's cores allow: when they are the limit, the rate ratio cannot rise
// above the inverse of the CPU ratio (plus the emulator's share).
//
// In a virtual machine whose free memory goes back to the host (free page
// reporting), the first write into each fresh tmpfs page waits for the host
// to supply the page: a cost of that machine, not of a disk or of the tool.
// Before each recording round the benchmark therefore writes and deletes a
// file of the recording's size, so the recording finds memory the host has
// just supplied, as a machine of its own always does; --cold skips that and
// shows the virtual machine's own figure.
//
// Run it inside a network namespace of its own, with the paths of qx and the
// emulator:
//   sh tests/netns_run.sh build/bench/qx/bench_qx_record build/Applications/qx/qx build/qx_emulator [--cold]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qx_api.h"

namespace {

using Clock = std::chrono::steady_clock;
const double kSeconds = 3.0;
const int kRounds = 3;
const char* kCamera = "127.0.0.2:1289";

struct Rate {
    double dFramesPerSecond = 0;
    double dCpuMsPerFrame = 0;
};

double CpuSeconds(int iWho)
{
    rusage stUsage{};
    getrusage(iWho, &stUsage);
    return double(stUsage.ru_utime.tv_sec + stUsage.ru_stime.tv_sec) +
           double(stUsage.ru_utime.tv_usec + stUsage.ru_stime.tv_usec) / 1e6;
}

Rate LibraryRate()
{
    QX_Device_Handle_t h = 0;
    for (int i = 0; i < 50 && QX_Open(kCamera, 0, &h) != QX_Success; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint16_t iFps = 600;
    QX_IOCtl(h, CMD_DE_SET_FPS, &iFps, 2, nullptr, nullptr, nullptr);
    QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    std::vector<uint8_t> aBuffer(640 * 480 * 8);
    QX_FRAME_HEADER stHeader;
    int iFrames = 0;
    const double dCpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < kSeconds) {
        size_t iLen = aBuffer.size();
        if (QX_GetFrame(h, &stHeader, aBuffer.data(), &iLen) == QX_Success)
            ++iFrames;
    }
    Rate stRate;
    stRate.dFramesPerSecond = iFrames / std::chrono::duration<double>(Clock::now() - t0).count();
    stRate.dCpuMsPerFrame = iFrames ? (CpuSeconds(RUSAGE_SELF) - dCpu0) * 1e3 / iFrames : 0;
    QX_Close(h);
    return stRate;
}

// Writes and deletes a file of iBytes on /dev/shm: the pages it frees are
// the ones the next tmpfs file is given.
void WarmFreeMemory(size_t iBytes)
{
    const char* szPath = "/dev/shm/bench_qx_record.warm";
    const int iFile = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (iFile < 0)
        return;
    std::vector<uint8_t> aChunk(4 << 20, 0x5a);
    for (size_t iDone = 0; iDone < iBytes;) {
        const ssize_t iNow = write(iFile, aChunk.data(), aChunk.size());
        if (iNow <= 0)
            break;
        iDone += size_t(iNow);
    }
    close(iFile);
    unlink(szPath);
}

Rate RecordRate(const std::string& sQx, std::string* pSummary)
{
    const std::string sOut = "/dev/shm/bench_qx_record.3dd";
    const std::string sCommand = sQx + " record " + kCamera + " -o " + sOut + " --fps 600 --seconds " +
                                 std::to_string(kSeconds) + " 2>&1";
    const double dCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    FILE* pPipe = popen(sCommand.c_str(), "r");
    char szLine[512] = {};
    Rate stRate;
    long iRecorded = 0;
    while (fgets(szLine, sizeof szLine, pPipe)) {
        long iFrames = 0;
        double dMb = 0, dSecs = 0, dFps = 0;
        if (sscanf(szLine, "%ld frames (%lf MB) recorded to %*s in %lf s, %lf fps", &iFrames, &dMb, &dSecs, &dFps) ==
            4) {
            stRate.dFramesPerSecond = dFps;
            iRecorded = iFrames;
            *pSummary = szLine;
        }
    }
    pclose(pPipe);
    if (iRecorded > 0)
        stRate.dCpuMsPerFrame = (CpuSeconds(RUSAGE_CHILDREN) - dCpu0) * 1e3 / double(iRecorded);
    remove(sOut.c_str());
    remove((sOut + ".times").c_str());
    return stRate;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (argc > 3 && strcmp(argv[3], "--cold") != 0)) {
        fprintf(stderr, "usage: %s QX QX_EMULATOR [--cold] (inside a network namespace of its own)\n", argv[0]);
        return 2;
    }
    const bool bWarm = argc == 3;
    printf("%s\n", bWarm ? "each recording round writes into memory the host has just supplied (--cold: not)"
                         : "cold: each recording round writes into whatever memory the machine gives it");
    fflush(stdout);  // the emulator's child would write the buffered line again
    const pid_t iEmulator = fork();
    if (iEmulator == 0) {
        freopen("/dev/null", "w", stdout);
        execl(argv[2], argv[2], static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    QX_SetLogging(0, nullptr, nullptr);
    std::vector<double> aRatios;
    for (int i = 0; i < kRounds; ++i) {
        const Rate stLibrary = LibraryRate();
        std::string sSummary;
        Rate stRecord;
        // The camera answers "busy" for a moment after the library's loop
        // closed it: such a run is repeated.
        for (int iTry = 0; iTry < 5 && sSummary.empty(); ++iTry) {
            if (iTry > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (bWarm)
                WarmFreeMemory(size_t(kSeconds * 650 * 2.46e6));
            stRecord = RecordRate(argv[1], &sSummary);
        }
        aRatios.push_back(stLibrary.dFramesPerSecond > 0 ? stRecord.dFramesPerSecond / stLibrary.dFramesPerSecond
                                                         : 0);
        printf("round %d: library %.1f frames/s (%.2f ms CPU/frame), qx record %.1f frames/s (%.2f ms CPU/frame), "
               "ratio %.2f\n  qx: %s",
               i + 1, stLibrary.dFramesPerSecond, stLibrary.dCpuMsPerFrame, stRecord.dFramesPerSecond,
               stRecord.dCpuMsPerFrame, aRatios.back(), sSummary.c_str());
        fflush(stdout);
    }
    std::sort(aRatios.begin(), aRatios.end());
    const double dMedian = aRatios[aRatios.size() / 2];
    printf("median ratio %.2f (goal >= 0.80): %s\n", dMedian, dMedian >= 0.8 ? "met" : "NOT met");
    QX_Exit();
    kill(iEmulator, SIGKILL);
    waitpid(iEmulator, nullptr, 0);
    return dMedian >= 0.8 ? 0 : 1;
}
