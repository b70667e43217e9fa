// Fifteen cameras opened and streaming at once from one process, as a
// multi-camera rig runs: every camera delivers whole frames, the frame
// memory stays what the frames need, and everything closes again.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_process.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "test_netns.h"

namespace {

typedef std::chrono::steady_clock Clock;
using qxtest::EmulatorProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kResidentMemoryMeaningful = false;
// Instrumented, every frame costs many times the work: fewer frames, longer.
const int kFramesPerSecond = 1;
const int kStreamSeconds = 15;
const int kFramesMin = 2;
#else
const bool kResidentMemoryMeaningful = true;
// Every camera streams this long; each must deliver at least kFramesMin
// frames in that time.
const int kFramesPerSecond = 5;
const int kStreamSeconds = 4;
const int kFramesMin = 3;
#endif

const int kCameras = 15;
const int kCols = 640;
const int kRows = 480;
const size_t kFrameBytes = size_t(kCols) * kRows * 8;

int16_t Plane16(const std::vector<uint8_t>& aPixels, int iRow, int iPlane, int iCol)
{
    int16_t iValue;
    std::memcpy(&iValue, aPixels.data() + (size_t(iRow) * kCols * 4 + size_t(iPlane) * kCols + iCol) * 2, 2);
    return iValue;
}

bool LooksLikeEmulatorPattern(const std::vector<uint8_t>& aPixels)
{
    return Plane16(aPixels, 7, 0, 100) == 100 && Plane16(aPixels, 7, 0, 3) == 7 &&
           Plane16(aPixels, 7, 1, 100) == 2100 && Plane16(aPixels, 479, 0, 639) == 639 &&
           Plane16(aPixels, 479, 3, 639) == (479 - 240) * 14;
}

QX_Result Command(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam = nullptr, int iParamLen = 0)
{
    QX_CmdRespCode_t iResp = 0;
    return QX_IOCtl(hDev, iCmd, pParam, iParamLen, &iResp, nullptr, nullptr);
}

TEST(ManyCameras, FifteenCamerasStreamAtOnce)
{
    ASSERT_TRUE(InPrivateNetNamespace()) << "cameras only run in a network namespace of the test's own";
    const int iFdsBefore = qxtest::OpenFileDescriptors();
    const long iRssBefore = qxtest::ResidentKb();
    EmulatorProcess clEmulator;
    ASSERT_TRUE(clEmulator.Start(QX_EMULATOR_PATH, 10000));
    ASSERT_EQ(QX_Init(), QX_Success);

    std::vector<QX_Device_Handle_t> aDevices;
    for (int n = 0; n < kCameras; ++n) {
        QX_Device_Handle_t hDev = 0;
        ASSERT_EQ(QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, &hDev), QX_Success) << "camera " << n;
        int16_t iFps = kFramesPerSecond;
        ASSERT_EQ(Command(hDev, CMD_DE_SET_FPS, &iFps, sizeof(iFps)), QX_Success);
        aDevices.push_back(hDev);
    }
    for (QX_Device_Handle_t hDev : aDevices)
        ASSERT_EQ(Command(hDev, CMD_DE_SENSOR_START), QX_Success);

    // One reader per camera, as an application reads several cameras.
    std::atomic<long> iPeakRssKb(0);
    std::vector<int> aFrames(kCameras, 0), aBad(kCameras, 0);
    std::vector<std::thread> aReaders;
    const auto tEnd = Clock::now() + std::chrono::seconds(kStreamSeconds);
    for (int n = 0; n < kCameras; ++n) {
        aReaders.emplace_back([&, n] {
            std::vector<uint8_t> aPixels(kFrameBytes);
            while (Clock::now() < tEnd) {
                QX_FRAME_HEADER stHeader;
                size_t iLength = aPixels.size();
                if (QX_GetFrame(aDevices[n], &stHeader, aPixels.data(), &iLength) != QX_Success)
                    continue;
                ++aFrames[n];
                if (iLength != kFrameBytes || stHeader.ncols != kCols || stHeader.nrows != kRows ||
                    !LooksLikeEmulatorPattern(aPixels))
                    ++aBad[n];
                long iRss = qxtest::ResidentKb();
                long iPeak = iPeakRssKb.load();
                while (iRss > iPeak && !iPeakRssKb.compare_exchange_weak(iPeak, iRss)) {
                }
            }
        });
    }
    for (std::thread& clReader : aReaders)
        clReader.join();
    for (int n = 0; n < kCameras; ++n) {
        EXPECT_GE(aFrames[n], kFramesMin) << "camera " << n;
        EXPECT_EQ(aBad[n], 0) << "camera " << n;
    }
    // Each device touches at most its six slots and its receive buffer of a
    // 2.4 MB frame: about 17 MB, far below the 120 MB it reserves.
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(iPeakRssKb.load() - iRssBefore, long(kCameras) * 40 * 1024) << "peak resident memory";
    }

    for (QX_Device_Handle_t hDev : aDevices)
        EXPECT_EQ(QX_Close(hDev), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
    clEmulator.Kill();
    EXPECT_EQ(qxtest::OpenFileDescriptors(), iFdsBefore);
}

} // namespace
