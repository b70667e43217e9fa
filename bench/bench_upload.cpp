// Table blocks per second through QX_SendTable against the fake camera, which
// answers at once, compared in the same run with a plain 448-byte
// request/response loop on a loopback TCP connection. The CPU time column is
// the calling thread's: the host-side cost of one block. A whole upload, and
// uploads for several cameras at once against one of them.
//
// Run inside a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_upload'
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "cal_upload.h"
#include "fake_camera.h"
#include "qx_api.h"
#include "qx_commands.h"

namespace {

const int kBlocksPerTable = 1000;
const int kFrameBytes = 448; // one command or response frame

// One open fake camera for the whole run; commands recorded by it are
// cleared between iterations so that memory stays flat.
struct OpenCamera {
    qxtest::FakeCamera clCam;
    QX_Device_Handle_t hDev = 0;
    bool bOk = false;

    OpenCamera()
    {
        QX_Init();
        QX_SetLogging(getenv("QX_BENCH_LOG") ? 0x2004 : (QX_LOG_ERROR | QX_LOG_TO_STDOUT), nullptr, nullptr);
        bOk = clCam.Start() && QX_Open(clCam.DevicePath().c_str(), 0, &hDev) == QX_Success;
    }
    ~OpenCamera()
    {
        if (bOk)
            QX_Close(hDev);
        QX_Exit();
    }
};

void BM_SendTableBlocks(benchmark::State& state)
{
    OpenCamera stCam;
    if (!stCam.bOk) {
        state.SkipWithError("fake camera not opened");
        return;
    }
    std::vector<unsigned char> aTable(size_t(kBlocksPerTable) * QX_TABLE_BLOCK_DATA, 0x5A);
    for (auto _ : state) {
        if (QX_SendTable(stCam.hDev, TEMPORAL_CALTABLE, aTable.data(), int(aTable.size())) != QX_Success) {
            state.SkipWithError("QX_SendTable failed");
            break;
        }
        state.PauseTiming();
        stCam.clCam.ClearCommands();
        state.ResumeTiming();
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(state.iterations()) * kBlocksPerTable, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendTableBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- plain request/response loop ----

int ListenLoopback(int* piPort)
{
    int hListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(stAddr);
    if (hListen < 0 || bind(hListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
        listen(hListen, 1) != 0 || getsockname(hListen, reinterpret_cast<sockaddr*>(&stAddr), &iLen) != 0) {
        if (hListen >= 0)
            close(hListen);
        return -1;
    }
    *piPort = ntohs(stAddr.sin_port);
    return hListen;
}

bool ReadAll(int h, unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(h, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void NoDelay(int h)
{
    int iOn = 1;
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
}

// The peer answers every 448-byte frame with a 448-byte frame, like a camera
// that does nothing else.
void BM_PlainRoundTrip(benchmark::State& state)
{
    int iPort = 0;
    int hListen = ListenLoopback(&iPort);
    if (hListen < 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    std::thread clPeer([hListen] {
        int h = accept(hListen, nullptr, nullptr);
        if (h < 0)
            return;
        NoDelay(h);
        unsigned char ab[kFrameBytes];
        while (ReadAll(h, ab, sizeof(ab)) && send(h, ab, sizeof(ab), 0) == kFrameBytes) {
        }
        close(h);
    });
    int h = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(uint16_t(iPort));
    bool bOk = connect(h, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    NoDelay(h);
    unsigned char ab[kFrameBytes] = {1};
    for (auto _ : state) {
        for (int i = 0; bOk && i < kBlocksPerTable; ++i)
            bOk = send(h, ab, sizeof(ab), 0) == kFrameBytes && ReadAll(h, ab, sizeof(ab));
        if (!bOk) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.counters["round trips/s"] =
        benchmark::Counter(double(state.iterations()) * kBlocksPerTable, benchmark::Counter::kIsRate);
    shutdown(h, SHUT_RDWR);
    close(h);
    clPeer.join();
    close(hListen);
}
BENCHMARK(BM_PlainRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- a whole upload for the fake camera's window (160 x 120) ----

void WriteBytes(const std::string& szName, const std::vector<unsigned char>& aBytes)
{
    std::filesystem::create_directories(std::filesystem::path(szName).parent_path());
    FILE* fp = std::fopen(szName.c_str(), "wb");
    if (!fp)
        return;
    std::fwrite(aBytes.data(), 1, aBytes.size(), fp);
    std::fclose(fp);
}

// A calibration file whose tables cover the first 120 rows of the grid.
std::vector<unsigned char> CalibrationFile()
{
    const size_t iPixels = size_t(120) * TVB_GRID_COLUMNS;
    TVBCalibrationHeader h;
    std::memset(&h, 0, sizeof(h));
    h.CalibHeaderVersion = 303;
    h.eRow = 119;
    h.eCol = TVB_GRID_COLUMNS - 1;
    std::vector<unsigned char> aBody;
    // The header is packed: its fields are assigned, never referenced.
    auto add = [&aBody](size_t n) {
        aBody.insert(aBody.end(), n, 0x11);
        return uint32_t(n);
    };
    h.tmpZTableSize = add(iPixels * 14);
    h.tmpTTableSize = add(2);
    h.tmpP0TableSize = add(iPixels * 2);
    h.sptZTableSize = add(iPixels * 14);
    h.sptTTableSize = add(2);
    h.sptP0TableSize = add(iPixels * 2);
    h.sptTmpZTableSize = add(iPixels * 14);
    h.sptTmpTTableSize = add(2);
    h.sptTmpP0TableSize = add(iPixels * 2);
    aBody.insert(aBody.end(), 4, 0); // beta, dark T0
    const size_t iGroup = 8 * iPixels * 8; // 8 banks
    h.AsubBDarkTableSize = add(iGroup);
    h.AsubBDrkK0TableSize = add(iGroup);
    h.AsubBDrkK1TableSize = add(iGroup);
    h.AmbK0TableSize = add(iGroup);
    h.AmbK1TableSize = add(iGroup);
    h.BDarkTableSize = add(iGroup);
    h.xTableSize = add(iPixels * 2);
    h.yTableSize = add(iPixels * 2);
    std::vector<unsigned char> aFile(2 + TVB_HEADER_BYTES + aBody.size());
    aFile[0] = TVB_HEADER_BYTES; // headerSize, little-endian
    aFile[1] = 0;
    std::memcpy(&aFile[2], &h, TVB_HEADER_BYTES);
    std::memcpy(&aFile[2 + TVB_HEADER_BYTES], aBody.data(), aBody.size());
    return aFile;
}

void BM_FullUpload(benchmark::State& state)
{
    char szDir[] = "/tmp/qx_bench_upload_XXXXXX";
    if (!mkdtemp(szDir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string szBase = szDir;
    WriteBytes(szBase + "/Configuration/PX3B-160_Config_Unit0012345678_0000.bin",
               std::vector<unsigned char>(2048, 1));
    const std::vector<unsigned char> aCalib = CalibrationFile();
    WriteBytes(szBase + "/Calibration/CalibrationDataUnit0012345678_0000.bin", aCalib);
    WriteBytes(szBase + "/Calibration/CalibrationDataUnit0012345678_3143.bin", aCalib);
    {
        OpenCamera stCam;
        if (!stCam.bOk) {
            state.SkipWithError("fake camera not opened");
        } else {
            int iBlocks = 0;
            for (auto _ : state) {
                if (QX_SetConfigCalib(stCam.hDev, szDir, false) != QX_Success) {
                    state.SkipWithError("upload failed");
                    break;
                }
                state.PauseTiming();
                iBlocks = stCam.clCam.CountCommands(CMD_DE_SEND_TABLE_BLOCK);
                stCam.clCam.ClearCommands();
                state.ResumeTiming();
            }
            state.counters["blocks"] = iBlocks;
            state.counters["blocks/s"] =
                benchmark::Counter(double(state.iterations()) * iBlocks, benchmark::Counter::kIsRate);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(szBase, ec);
}
BENCHMARK(BM_FullUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Uploads for N cameras from N threads at once (N = 1 is the reference of
// the same run). Each camera takes 1 ms to answer a table block, as a camera
// that writes what it gets does, and has a small window (a few dozen
// blocks): the time is the cameras' and shows whether the uploads wait for
// each other (N times the reference) or run side by side (near it), however
// loaded the host is.
void BM_ParallelUploads(benchmark::State& state)
{
    const int iCameras = int(state.range(0));
    char szDir[] = "/tmp/qx_bench_upload_XXXXXX";
    if (!mkdtemp(szDir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string szBase = szDir;
    WriteBytes(szBase + "/Configuration/PX3B-160_Config_Unit0012345678_0000.bin",
               std::vector<unsigned char>(2048, 1));
    WriteBytes(szBase + "/Calibration/CalibrationDataUnit0012345678_0000.bin", CalibrationFile());
    QX_Init();
    QX_SetLogging(getenv("QX_BENCH_LOG") ? 0x2004 : (QX_LOG_ERROR | QX_LOG_TO_STDOUT), nullptr, nullptr);
    std::vector<std::unique_ptr<qxtest::FakeCamera>> apCams;
    std::vector<QX_Device_Handle_t> ahDev(size_t(iCameras), 0);
    bool bOk = true;
    for (int i = 0; i < iCameras && bOk; ++i) {
        apCams.emplace_back(new qxtest::FakeCamera());
        qxtest::FakeCamera& clCam = *apCams.back();
        // Rows 2..5, columns 3..9.
        clCam.SetReply(CMD_DE_GET_WOI_TOP, qxtest::FakeReply::Int16(2));
        clCam.SetReply(CMD_DE_GET_WOI_BOTTOM, qxtest::FakeReply::Int16(5));
        clCam.SetReply(CMD_DE_GET_WOI_LEFT, qxtest::FakeReply::Int16(3));
        clCam.SetReply(CMD_DE_GET_WOI_RIGHT, qxtest::FakeReply::Int16(9));
        qxtest::FakeReply stSlowBlock;
        stSlowBlock.iDelayMs = 1;
        clCam.SetReply(CMD_DE_SEND_TABLE_BLOCK, stSlowBlock);
        bOk = clCam.Start() && QX_Open(clCam.DevicePath().c_str(), 0, &ahDev[size_t(i)]) == QX_Success;
    }
    if (!bOk)
        state.SkipWithError("fake cameras not opened");
    for (auto _ : state) {
        if (!bOk)
            break;
        std::vector<QX_Result> aiResult(size_t(iCameras), QX_Failure);
        std::vector<std::thread> aThreads;
        for (int i = 0; i < iCameras; ++i)
            aThreads.emplace_back([&, i] { aiResult[size_t(i)] = QX_SetConfigCalib(ahDev[size_t(i)], szDir, false); });
        for (std::thread& clThread : aThreads)
            clThread.join();
        if (std::count(aiResult.begin(), aiResult.end(), QX_Success) != iCameras) {
            state.SkipWithError("upload failed");
            break;
        }
        state.PauseTiming();
        for (auto& pCam : apCams)
            pCam->ClearCommands();
        state.ResumeTiming();
    }
    QX_Exit();
    std::error_code ec;
    std::filesystem::remove_all(szBase, ec);
}
BENCHMARK(BM_ParallelUploads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
