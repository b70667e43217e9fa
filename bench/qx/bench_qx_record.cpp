// bench_qx_record - does `qx record` keep up with a fast camera? The
// emulator's camera streams as fast as it can (600 frames/s set); in
// alternating rounds of a few seconds, a plain QX_GetFrame loop of the
// library (the reference: the library's delivered rate) and `qx record` into
// a file on tmpfs (/dev/shm) take frames from it. Goal: record at 0.8 or more
// of the reference rate.
//
// Run it inside a network namespace of its own, with the paths of qx and the
// emulator:
//   sh tests/netns_run.sh build/bench/qx/bench_qx_record build/Applications/qx/qx build/qx_emulator
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qx_api.h"

namespace {

using Clock = std::chrono::steady_clock;
const double kSeconds = 3.0;
const int kRounds = 3;
const char* kCamera = "127.0.0.2:1289";

double LibraryRate()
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
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < kSeconds) {
        size_t iLen = aBuffer.size();
        if (QX_GetFrame(h, &stHeader, aBuffer.data(), &iLen) == QX_Success)
            ++iFrames;
    }
    const double dRate = iFrames / std::chrono::duration<double>(Clock::now() - t0).count();
    QX_Close(h);
    return dRate;
}

double RecordRate(const std::string& sQx)
{
    const std::string sOut = "/dev/shm/bench_qx_record.3dd";
    const std::string sCommand = sQx + " record " + kCamera + " -o " + sOut + " --fps 600 --seconds " +
                                 std::to_string(kSeconds) + " 2>&1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    char szLine[512] = {};
    double dRate = 0;
    while (fgets(szLine, sizeof szLine, pPipe)) {
        long iFrames = 0;
        double dMb = 0, dSecs = 0, dFps = 0;
        if (sscanf(szLine, "%ld frames (%lf MB) recorded to %*s in %lf s, %lf fps", &iFrames, &dMb, &dSecs, &dFps) ==
            4)
            dRate = dFps;
    }
    pclose(pPipe);
    remove(sOut.c_str());
    remove((sOut + ".times").c_str());
    return dRate;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s QX QX_EMULATOR (inside a network namespace of its own)\n", argv[0]);
        return 2;
    }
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
        const double dLibrary = LibraryRate();
        const double dRecord = RecordRate(argv[1]);
        aRatios.push_back(dLibrary > 0 ? dRecord / dLibrary : 0);
        printf("round %d: library %.1f frames/s, qx record %.1f frames/s, ratio %.2f\n", i + 1, dLibrary, dRecord,
               aRatios.back());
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
