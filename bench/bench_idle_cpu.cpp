// bench_idle_cpu - processor time spent while fifteen open cameras stream
// nothing: the application process (library threads) and the emulator
// process, each in percent of one core, measured over the same idle window.
// The emulator's figure before the cameras are opened is the reference: it
// shows what the cameras cost when nobody is connected.
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_idle_cpu build/qx_emulator 10'
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_process.h"
#include "qx_api.h"

using qxtest::EmulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

const int kCameras = 15;

double SelfCpuSeconds()
{
    rusage stUsage;
    getrusage(RUSAGE_SELF, &stUsage);
    return double(stUsage.ru_utime.tv_sec + stUsage.ru_stime.tv_sec) +
           double(stUsage.ru_utime.tv_usec + stUsage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t iPid)
{
    std::ifstream clStat("/proc/" + std::to_string(iPid) + "/stat");
    std::string szLine;
    std::getline(clStat, szLine);
    // The command name may hold spaces: fields are counted after its ')'.
    std::istringstream clFields(szLine.substr(szLine.rfind(')') + 2));
    std::string szField;
    unsigned long long iUser = 0, iSystem = 0;
    for (int i = 3; clFields >> szField; ++i) {
        if (i == 14)
            iUser = std::strtoull(szField.c_str(), nullptr, 10);
        if (i == 15) {
            iSystem = std::strtoull(szField.c_str(), nullptr, 10);
            break;
        }
    }
    return double(iUser + iSystem) / double(sysconf(_SC_CLK_TCK));
}

struct S_Window {
    double dSelf;
    double dEmulator;
};

// Percent of one core used by this process and by the emulator over iSeconds.
S_Window MeasureIdle(pid_t iEmulator, int iSeconds)
{
    const double dSelf0 = SelfCpuSeconds(), dEmu0 = ProcessCpuSeconds(iEmulator);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(iSeconds));
    const double dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    return S_Window{100.0 * (SelfCpuSeconds() - dSelf0) / dWall,
                    100.0 * (ProcessCpuSeconds(iEmulator) - dEmu0) / dWall};
}

} // namespace

int main(int argc, char** argv)
{
    const char* szEmulator = argc > 1 ? argv[1] : "build/qx_emulator";
    const int iSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    EmulatorProcess clEmulator;
    if (!clEmulator.Start(szEmulator, 20000)) {
        std::fprintf(stderr, "bench_idle_cpu: emulator %s did not start\n", szEmulator);
        return 1;
    }
    QX_Init();
    const S_Window stBefore = MeasureIdle(clEmulator.Pid(), iSeconds);

    std::vector<QX_Device_Handle_t> ahDev;
    for (int n = 0; n < kCameras; ++n) {
        QX_Device_Handle_t hDev = 0;
        if (QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, &hDev) != QX_Success) {
            std::fprintf(stderr, "bench_idle_cpu: camera %d did not open\n", n);
            QX_Exit();
            return 1;
        }
        ahDev.push_back(hDev);
    }
    const S_Window stOpen = MeasureIdle(clEmulator.Pid(), iSeconds);
    QX_Exit();
    clEmulator.Kill();

    std::printf("idle CPU over %d s, percent of one core\n", iSeconds);
    std::printf("  no camera open:      application %6.2f %%   emulator %6.2f %%\n", stBefore.dSelf,
                stBefore.dEmulator);
    std::printf("  %d cameras open:     application %6.2f %%   emulator %6.2f %%\n", kCameras, stOpen.dSelf,
                stOpen.dEmulator);
    return 0;
}
