// bench_python_grab - frames per second through the Python package's
// Camera.grab against the C library's own QX_GetFrame, both from the same
// fake camera that sends 640 x 480 x 8 frames as fast as the connection takes
// them. C and Python alternate a few times in one run so that other load on
// the machine weighs on both; the best round of each counts.
//
// The Python side runs bench/python_grab_rate.py with Debian's python3
// (QX_PYTHON to choose another), the package from python/ of this source
// tree and the library of this build (QX_LIBRARY to choose another).
//
// Run it inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_python_grab'
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"

using qxtest::FakeCamera;
using qxtest::FakeFrame;
using Clock = std::chrono::steady_clock;
using qxbench::SecondsSince;
using qxbench::FullSensorFrame;

namespace {

const double kSeconds = 1.0;
const int kRounds = 8;
// The first frames touch the library's frame memory for the first time;
// both sides take frames this long before they count.
const double kWarmUpSeconds = 0.5;

std::string DirectoryOf(const std::string& szPath)
{
    size_t iSlash = szPath.rfind('/');
    return iSlash == std::string::npos ? "." : szPath.substr(0, iSlash);
}

std::string SourceDir()
{
    return DirectoryOf(DirectoryOf(__FILE__));
}

std::string LibraryPath()
{
    const char* szChosen = getenv("QX_LIBRARY");
    if (szChosen)
        return szChosen;
    char szExe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (n <= 0)
        return "libqx_api.so.1";
    szExe[n] = 0;
    return DirectoryOf(DirectoryOf(szExe)) + "/libqx_api.so.1";
}

// Frames per second an application gets from QX_GetFrame into one buffer.
double CFps()
{
    FakeCamera cam;
    QX_Device_Handle_t h = 0;
    if (!cam.Start() || QX_Open(cam.DevicePath().c_str(), 0, &h) != QX_Success || !cam.WaitImageConnection(2000))
        return 0;
    QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    std::vector<uint8_t> aPixels(640 * 480 * 8);
    cam.StartFastStream(FullSensorFrame());
    QX_FRAME_HEADER stHeader;
    size_t iLen = aPixels.size();
    auto tWarm = Clock::now();
    while (SecondsSince(tWarm) < kWarmUpSeconds) {
        iLen = aPixels.size();
        QX_GetFrame(h, &stHeader, aPixels.data(), &iLen);
    }
    uint64_t iFrames = 0;
    auto t0 = Clock::now();
    while (SecondsSince(t0) < kSeconds) {
        iLen = aPixels.size();
        if (QX_GetFrame(h, &stHeader, aPixels.data(), &iLen) == QX_Success)
            ++iFrames;
    }
    double dFps = static_cast<double>(iFrames) / SecondsSince(t0);
    cam.StopFastStream();
    QX_Close(h);
    return dFps;
}

// Frames per second through Camera.grab in a Python process: with a new
// array per frame, and into one out array.
bool PythonFps(double* pdFresh, double* pdReused)
{
    FakeCamera cam;
    if (!cam.Start())
        return false;
    const char* szPython = getenv("QX_PYTHON") ? getenv("QX_PYTHON") : "/usr/bin/python3";
    std::string szCommand = "PYTHONPATH='" + SourceDir() + "/python' QX_LIBRARY='" + LibraryPath() + "' '" +
                            szPython + "' '" + SourceDir() + "/bench/python_grab_rate.py' " + cam.DevicePath() +
                            " " + std::to_string(kSeconds) + " " + std::to_string(kWarmUpSeconds);
    FILE* pChild = popen(szCommand.c_str(), "r");
    if (!pChild)
        return false;
    bool bStreaming = cam.WaitForCommands(CMD_DE_SENSOR_START, 1, 30000) && cam.WaitImageConnection(2000);
    if (bStreaming)
        cam.StartFastStream(FullSensorFrame());
    char szLine[256] = {0};
    bool bRead = fgets(szLine, sizeof(szLine), pChild) != nullptr;
    int iStatus = pclose(pChild);
    cam.StopFastStream();
    return bStreaming && bRead && iStatus == 0 && sscanf(szLine, "%lf %lf", pdFresh, pdReused) == 2;
}

} // namespace

int main()
{
    QX_Init();
    double dBestC = 0, dBestFresh = 0, dBestReused = 0;
    std::vector<double> adRatios;
    for (int i = 0; i < kRounds; ++i) {
        double dC = CFps();
        double dFresh = 0, dReused = 0;
        if (!PythonFps(&dFresh, &dReused)) {
            std::printf("round %d: the Python side failed (python3 with numpy, %s)\n", i + 1, LibraryPath().c_str());
            QX_Exit();
            return 1;
        }
        std::printf("round %d: QX_GetFrame %.0f frames/s; Camera.grab %.0f frames/s (%.2f), "
                    "Camera.grab(out=) %.0f frames/s (%.2f)\n",
                    i + 1, dC, dFresh, dC > 0 ? dFresh / dC : 0.0, dReused, dC > 0 ? dReused / dC : 0.0);
        adRatios.push_back(dC > 0 ? dFresh / dC : 0.0);
        dBestC = std::max(dBestC, dC);
        dBestFresh = std::max(dBestFresh, dFresh);
        dBestReused = std::max(dBestReused, dReused);
    }
    double dRatio = dBestC > 0 ? dBestFresh / dBestC : 0.0;
    std::sort(adRatios.begin(), adRatios.end());
    std::printf("median of the rounds' Camera.grab / QX_GetFrame ratios: %.2f\n", adRatios[adRatios.size() / 2]);
    std::printf("best: QX_GetFrame %.0f frames/s, Camera.grab %.0f frames/s (ratio %.2f, goal 0.90: %s), "
                "Camera.grab(out=) %.0f frames/s (ratio %.2f); 640 x 480 x 8, default format\n",
                dBestC, dBestFresh, dRatio, dRatio >= 0.9 ? "met" : "NOT met", dBestReused,
                dBestC > 0 ? dBestReused / dBestC : 0.0);
    QX_Exit();
    return 0;
}
