// bench_latency - how long starting, stopping and closing take, and how many
// frames fifteen cameras deliver at once, each against a plain reference over
// the same emulator and the same protocol (blocking sockets, no library):
//
//   start:    sensor start sent -> caller holds the first frame, on a camera
//             opened a moment before (QX_IOCtl + QX_GetFrame vs. send, answer,
//             recv of header and payload).
//   close:    QX_Close of a streaming camera vs. stop, answer, drain, close.
//   fifteen:  fifteen streaming cameras stopped and closed: QX_Close of each
//             in turn, QX_Close from a thread each, and QX_Exit, vs. stop to
//             all, all answers, close all.
//   lent:     QX_Exit of fifteen streaming cameras with one frame each still
//             lent out through QX_AcquireFrame (the wait for releases per
//             device is QX_RELEASE_WAIT_MS).
//   rate:     fifteen cameras at the emulator's highest rate, one reader
//             thread each, for a few seconds: frames delivered and frames
//             lost (counter gaps the reader saw) through QX_GetFrame,
//             QX_AcquireFrame (lends the newest, drops older queued frames)
//             and QX_AcquireOldestFrame (lends the oldest, drops none while
//             the reader keeps up) vs. plain recv().
//
// Library and reference alternate round by round, so that other load on the
// machine weighs on both; figures are medians (and ranges) over the rounds.
// Run it inside a network namespace of its own:
//   sh tests/netns_run.sh build/bench/bench_latency build/qx_emulator [rounds [parts]]
// where parts picks o (one camera), f (fifteen stopped and closed) and r
// (fifteen at the highest rate); all three by default.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_plain_camera.h"
#include "camera_process.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"

using qxbench::PlainCamera;
using qxtest::EmulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

const int kCameras = 15;
const int16_t kMaxFps = 600;
const int kBusyRetryMs = 3000;
const double kRateSeconds = 2.0;

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- reference

// A camera just closed may answer busy for a moment: try again.
bool OpenPlain(PlainCamera* pCam, int n)
{
    const Clock::time_point t0 = Clock::now();
    while (!pCam->Open(EmulatorProcess::CommandPort(n))) {
        if (MsSince(t0) > kBusyRetryMs)
            return false;
        usleep(2000);
    }
    return true;
}

// ------------------------------------------------------------------ library

bool OpenApi(QX_Device_Handle_t* phDev, int n)
{
    const Clock::time_point t0 = Clock::now();
    for (;;) {
        QX_Result iResult = QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, phDev);
        if (iResult == QX_Success)
            return true;
        if (iResult != QX_DEVICE_BUSY || MsSince(t0) > kBusyRetryMs)
            return false;
        usleep(2000);
    }
}

bool ApiCommand(QX_Device_Handle_t hDev, uint16_t iCode, int16_t iParam = 0)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCode, &iParam, sizeof(iParam), &iResp, nullptr, nullptr) == QX_Success;
}

struct S_Frame {
    std::vector<uint8_t> aPixels = std::vector<uint8_t>(640 * 480 * 8);
    QX_FRAME_HEADER stHeader{};
};

bool ApiGetFrame(QX_Device_Handle_t hDev, S_Frame* pFrame)
{
    size_t iBytes = pFrame->aPixels.size();
    return QX_GetFrame(hDev, &pFrame->stHeader, pFrame->aPixels.data(), &iBytes) == QX_Success;
}

// ------------------------------------------------------------------ figures

struct S_Series {
    std::vector<double> a;
    void Add(double d) { a.push_back(d); }
    double Median() const
    {
        if (a.empty())
            return 0;
        std::vector<double> s = a;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    double Min() const { return a.empty() ? 0 : *std::min_element(a.begin(), a.end()); }
    double Max() const { return a.empty() ? 0 : *std::max_element(a.begin(), a.end()); }
};

void PrintMs(const char* szWhat, const S_Series& stLib, const S_Series& stRef)
{
    std::printf("  %-34s library %8.2f ms (%.2f-%.2f)   reference %6.2f ms (%.2f-%.2f)   ratio %.2f\n", szWhat,
                stLib.Median(), stLib.Min(), stLib.Max(), stRef.Median(), stRef.Min(), stRef.Max(),
                stRef.Median() > 0 ? stLib.Median() / stRef.Median() : 0.0);
}

// Round-robin over the cameras, so that a camera still busy from the last
// close is seldom asked again at once.
int giNextCamera = 0;
int NextCamera()
{
    return giNextCamera++ % kCameras;
}

// ------------------------------------------------------------------- rounds

double StartLibrary(S_Frame* pFrame)
{
    QX_Device_Handle_t hDev = 0;
    if (!OpenApi(&hDev, NextCamera()))
        return -1;
    ApiCommand(hDev, CMD_DE_SET_FPS, kMaxFps);
    const Clock::time_point t0 = Clock::now();
    const bool bOk = ApiCommand(hDev, CMD_DE_SENSOR_START) && ApiGetFrame(hDev, pFrame);
    const double dMs = MsSince(t0);
    QX_Close(hDev);
    return bOk ? dMs : -1;
}

double StartReference(std::vector<uint8_t>& aBuf)
{
    PlainCamera clCam;
    if (!OpenPlain(&clCam, NextCamera()))
        return -1;
    clCam.Command(CMD_DE_SET_FPS, kMaxFps);
    uint32_t iCounter = 0;
    const Clock::time_point t0 = Clock::now();
    const bool bOk = clCam.Command(CMD_DE_SENSOR_START) && clCam.RecvFrame(aBuf, &iCounter);
    const double dMs = MsSince(t0);
    clCam.Command(CMD_DE_SENSOR_STOP);
    return bOk ? dMs : -1;
}

double CloseLibrary(S_Frame* pFrame)
{
    QX_Device_Handle_t hDev = 0;
    if (!OpenApi(&hDev, NextCamera()))
        return -1;
    ApiCommand(hDev, CMD_DE_SET_FPS, kMaxFps);
    ApiCommand(hDev, CMD_DE_SENSOR_START);
    for (int i = 0; i < 3; ++i)
        ApiGetFrame(hDev, pFrame);
    const Clock::time_point t0 = Clock::now();
    QX_Close(hDev);
    return MsSince(t0);
}

double CloseReference(std::vector<uint8_t>& aBuf)
{
    PlainCamera clCam;
    if (!OpenPlain(&clCam, NextCamera()))
        return -1;
    clCam.Command(CMD_DE_SET_FPS, kMaxFps);
    clCam.Command(CMD_DE_SENSOR_START);
    uint32_t iCounter = 0;
    for (int i = 0; i < 3; ++i)
        clCam.RecvFrame(aBuf, &iCounter);
    const Clock::time_point t0 = Clock::now();
    clCam.Command(CMD_DE_SENSOR_STOP);
    clCam.Drain();
    clCam.Close();
    return MsSince(t0);
}

// Fifteen cameras opened, streaming, one frame taken from each (or lent, and
// kept, with bLend).
bool OpenFifteenStreaming(std::vector<QX_Device_Handle_t>* pahDev, S_Frame* pFrame, bool bLend)
{
    pahDev->assign(kCameras, 0);
    for (int n = 0; n < kCameras; ++n) {
        if (!OpenApi(&(*pahDev)[n], n))
            return false;
        ApiCommand((*pahDev)[n], CMD_DE_SET_FPS, kMaxFps);
        ApiCommand((*pahDev)[n], CMD_DE_SENSOR_START);
    }
    for (QX_Device_Handle_t hDev : *pahDev) {
        if (!bLend) {
            ApiGetFrame(hDev, pFrame);
            continue;
        }
        const void* pPixels = nullptr;
        size_t iBytes = 0;
        QX_FRAME_HEADER stHeader;
        QX_AcquireFrame(hDev, &stHeader, &pPixels, &iBytes, 2000);
    }
    return true;
}

double FifteenCloseEach(S_Frame* pFrame)
{
    QX_Init();
    std::vector<QX_Device_Handle_t> ahDev;
    if (!OpenFifteenStreaming(&ahDev, pFrame, false)) {
        QX_Exit();
        return -1;
    }
    const Clock::time_point t0 = Clock::now();
    for (QX_Device_Handle_t hDev : ahDev)
        QX_Close(hDev);
    const double dMs = MsSince(t0);
    QX_Exit();
    return dMs;
}

double FifteenCloseTogether(S_Frame* pFrame)
{
    QX_Init();
    std::vector<QX_Device_Handle_t> ahDev;
    if (!OpenFifteenStreaming(&ahDev, pFrame, false)) {
        QX_Exit();
        return -1;
    }
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> aClosers;
    for (QX_Device_Handle_t hDev : ahDev)
        aClosers.emplace_back([hDev] { QX_Close(hDev); });
    for (std::thread& t : aClosers)
        t.join();
    const double dMs = MsSince(t0);
    QX_Exit();
    return dMs;
}

double FifteenExit(S_Frame* pFrame, bool bLend)
{
    QX_Init();
    std::vector<QX_Device_Handle_t> ahDev;
    if (!OpenFifteenStreaming(&ahDev, pFrame, bLend)) {
        QX_Exit();
        return -1;
    }
    const Clock::time_point t0 = Clock::now();
    QX_Exit();
    return MsSince(t0);
}

double FifteenReference(std::vector<uint8_t>& aBuf)
{
    std::vector<PlainCamera> aCams(kCameras);
    uint32_t iCounter = 0;
    for (int n = 0; n < kCameras; ++n) {
        if (!OpenPlain(&aCams[n], n))
            return -1;
        aCams[n].Command(CMD_DE_SET_FPS, kMaxFps);
        aCams[n].Command(CMD_DE_SENSOR_START);
    }
    for (PlainCamera& clCam : aCams)
        clCam.RecvFrame(aBuf, &iCounter);
    const Clock::time_point t0 = Clock::now();
    for (PlainCamera& clCam : aCams)
        clCam.Send(CMD_DE_SENSOR_STOP);
    for (PlainCamera& clCam : aCams) {
        clCam.Answer();
        clCam.Drain();
        clCam.Close();
    }
    return MsSince(t0);
}

// ---------------------------------------------------------------- frame rate

struct S_Rate {
    uint64_t iFrames = 0;
    uint64_t iLost = 0;
};

// Counts delivered frames and the gaps of their counters.
struct S_Counter {
    uint64_t iFrames = 0, iLost = 0;
    uint32_t iLast = 0;
    void Saw(uint32_t iCounter)
    {
        if (iFrames > 0 && iCounter > iLast + 1)
            iLost += iCounter - iLast - 1;
        iLast = iCounter;
        ++iFrames;
    }
};

S_Rate Sum(const std::vector<S_Counter>& a)
{
    S_Rate st;
    for (const S_Counter& c : a) {
        st.iFrames += c.iFrames;
        st.iLost += c.iLost;
    }
    return st;
}

enum E_Reader { READ_COPY, READ_LEND_NEWEST, READ_LEND_OLDEST };

S_Rate RateLibrary(E_Reader eReader)
{
    QX_Init();
    std::vector<QX_Device_Handle_t> ahDev(kCameras, 0);
    for (int n = 0; n < kCameras; ++n) {
        if (!OpenApi(&ahDev[n], n)) {
            QX_Exit();
            return S_Rate{};
        }
        ApiCommand(ahDev[n], CMD_DE_SET_FPS, kMaxFps);
    }
    std::vector<S_Counter> aCounts(kCameras);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> aThreads;
    for (int n = 0; n < kCameras; ++n)
        ApiCommand(ahDev[n], CMD_DE_SENSOR_START);
    const Clock::time_point t0 = Clock::now();
    for (int n = 0; n < kCameras; ++n) {
        aThreads.emplace_back([&, n] {
            S_Frame stFrame;
            while (!bStop) {
                if (eReader == READ_COPY) {
                    size_t iBytes = stFrame.aPixels.size();
                    if (QX_GetFrameTimeout(ahDev[n], &stFrame.stHeader, stFrame.aPixels.data(), &iBytes, 200) ==
                        QX_Success)
                        aCounts[n].Saw(stFrame.stHeader.framecounter);
                    continue;
                }
                const void* pPixels = nullptr;
                size_t iBytes = 0;
                const QX_Result iResult =
                    eReader == READ_LEND_NEWEST
                        ? QX_AcquireFrame(ahDev[n], &stFrame.stHeader, &pPixels, &iBytes, 200)
                        : QX_AcquireOldestFrame(ahDev[n], &stFrame.stHeader, &pPixels, &iBytes, 200);
                if (iResult == QX_Success) {
                    aCounts[n].Saw(stFrame.stHeader.framecounter);
                    QX_ReleaseFrame(ahDev[n], pPixels);
                }
            }
        });
    }
    while (MsSince(t0) < kRateSeconds * 1000)
        usleep(10000);
    bStop = true;
    for (std::thread& t : aThreads)
        t.join();
    QX_Exit();
    return Sum(aCounts);
}

S_Rate RateReference()
{
    std::vector<PlainCamera> aCams(kCameras);
    for (int n = 0; n < kCameras; ++n) {
        if (!OpenPlain(&aCams[n], n))
            return S_Rate{};
        // A camera that falls silent ends its reader instead of holding the
        // benchmark forever, as the library's readers' 200 ms waits do.
        aCams[n].SetReceiveTimeout(2000);
        aCams[n].Command(CMD_DE_SET_FPS, kMaxFps);
    }
    std::vector<S_Counter> aCounts(kCameras);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> aThreads;
    for (int n = 0; n < kCameras; ++n)
        aCams[n].Command(CMD_DE_SENSOR_START);
    const Clock::time_point t0 = Clock::now();
    for (int n = 0; n < kCameras; ++n) {
        aThreads.emplace_back([&, n] {
            std::vector<uint8_t> aBuf(640 * 480 * 8);
            uint32_t iCounter = 0;
            while (!bStop && aCams[n].RecvFrame(aBuf, &iCounter))
                aCounts[n].Saw(iCounter);
        });
    }
    while (MsSince(t0) < kRateSeconds * 1000)
        usleep(10000);
    bStop = true;
    // The readers leave their recv() when the connections shut.
    for (PlainCamera& clCam : aCams)
        clCam.Send(CMD_DE_SENSOR_STOP);
    usleep(50000);
    for (PlainCamera& clCam : aCams)
        clCam.Close();
    for (std::thread& t : aThreads)
        t.join();
    return Sum(aCounts);
}

} // namespace

int main(int argc, char** argv)
{
    const char* szEmulator = argc > 1 ? argv[1] : "build/qx_emulator";
    const int iRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    // Parts to run: o(ne camera), f(ifteen stop and close), r(ate).
    const std::string szParts = argc > 3 ? argv[3] : "ofr";
    EmulatorProcess clEmulator;
    if (!clEmulator.Start(szEmulator, 20000)) {
        std::fprintf(stderr, "bench_latency: emulator %s did not start\n", szEmulator);
        return 1;
    }
    S_Frame stFrame;
    std::vector<uint8_t> aBuf(640 * 480 * 8, 1);
    std::fill(stFrame.aPixels.begin(), stFrame.aPixels.end(), 1);

    if (szParts.find('o') != std::string::npos) {
        QX_Init();
        S_Series stStartLib, stStartRef, stCloseLib, stCloseRef;
        for (int r = 0; r < iRounds; ++r) {
            stStartLib.Add(StartLibrary(&stFrame));
            stStartRef.Add(StartReference(aBuf));
            stCloseLib.Add(CloseLibrary(&stFrame));
            stCloseRef.Add(CloseReference(aBuf));
        }
        QX_Exit();
        std::printf("one camera, %d rounds, median (min-max)\n", iRounds);
        PrintMs("start -> first frame after open", stStartLib, stStartRef);
        PrintMs("close while streaming", stCloseLib, stCloseRef);
        std::fflush(stdout);
    }

    if (szParts.find('f') != std::string::npos) {
        const int iFifteenRounds = std::max(1, iRounds / 2);
        S_Series stEachLib, stTogetherLib, stExitLib, stFifteenRef, stLent, stLentRef;
        for (int r = 0; r < iFifteenRounds; ++r) {
            stEachLib.Add(FifteenCloseEach(&stFrame));
            stFifteenRef.Add(FifteenReference(aBuf));
            stTogetherLib.Add(FifteenCloseTogether(&stFrame));
            stExitLib.Add(FifteenExit(&stFrame, false));
            stLent.Add(FifteenExit(&stFrame, true));
            stLentRef.Add(QX_RELEASE_WAIT_MS);
        }
        std::printf("fifteen cameras streaming, %d rounds, median (min-max)\n", iFifteenRounds);
        PrintMs("QX_Close of each in turn", stEachLib, stFifteenRef);
        PrintMs("QX_Close, a thread per camera", stTogetherLib, stFifteenRef);
        PrintMs("QX_Exit", stExitLib, stFifteenRef);
        PrintMs("QX_Exit, a frame lent per camera", stLent, stLentRef);
        std::printf("  (the lent-frame reference is one release wait, %d ms)\n", QX_RELEASE_WAIT_MS);
        std::fflush(stdout);
    }

    if (szParts.find('r') != std::string::npos) {
        const int iRateRounds = std::max(1, iRounds / 2);
        std::printf("fifteen cameras at %d fps, %d rounds of %.0f s each\n", int(kMaxFps), iRateRounds,
                    kRateSeconds);
        S_Rate stRefAll, stCopyAll, stLendAll, stOldestAll;
        S_Series stCopyRatio, stLendRatio, stOldestRatio;
        for (int r = 0; r < iRateRounds; ++r) {
            const S_Rate stRef = RateReference();
            const S_Rate stCopy = RateLibrary(READ_COPY);
            const S_Rate stLend = RateLibrary(READ_LEND_NEWEST);
            const S_Rate stOldest = RateLibrary(READ_LEND_OLDEST);
            for (auto pair : {std::make_pair(&stRefAll, &stRef), std::make_pair(&stCopyAll, &stCopy),
                              std::make_pair(&stLendAll, &stLend), std::make_pair(&stOldestAll, &stOldest)}) {
                pair.first->iFrames += pair.second->iFrames;
                pair.first->iLost += pair.second->iLost;
            }
            if (stRef.iFrames > 0) {
                stCopyRatio.Add(double(stCopy.iFrames) / double(stRef.iFrames));
                stLendRatio.Add(double(stLend.iFrames) / double(stRef.iFrames));
                stOldestRatio.Add(double(stOldest.iFrames) / double(stRef.iFrames));
            }
        }
        auto Print = [&](const char* szWhat, const S_Rate& st, const S_Series* pRatios) {
            std::printf("  %-21s %7llu frames delivered, %7llu lost", szWhat, (unsigned long long)st.iFrames,
                        (unsigned long long)st.iLost);
            if (pRatios && stRefAll.iFrames > 0)
                std::printf("   ratio %.2f (rounds %.2f-%.2f)", double(st.iFrames) / double(stRefAll.iFrames),
                            pRatios->Min(), pRatios->Max());
            std::printf("\n");
        };
        Print("reference", stRefAll, nullptr);
        Print("QX_GetFrame", stCopyAll, &stCopyRatio);
        Print("QX_AcquireFrame", stLendAll, &stLendRatio);
        Print("QX_AcquireOldestFrame", stOldestAll, &stOldestRatio);
    }
    clEmulator.Kill();
    return 0;
}
