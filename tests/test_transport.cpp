// Device connection and command channel: opening and closing cameras,
// handles, the command exchange and its time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fake_camera.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

using qxtest::FakeCamera;
using qxtest::FakeReply;
using qxtest::LogCapture;

namespace {

// Fixture for the tests below: SetUp brings the library up and hooks the log, and TearDown takes
// both through a final check. Tests talk to the QX_LL layer directly and judge it three ways: by
// result codes, by what the fake camera received and by how often a log text appeared. Clearing
// the log last in SetUp keeps messages from initialisation out of those counts.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        LogCapture::Clear();
    }
    void TearDown() override
    {
        // The divisor is a global that one test sets to 1000. Resetting it here, not in that test,
        // also covers an ASSERT that leaves the test early; otherwise later tests would run with
        // shortened limits.
        giLongCmdTimeoutDivisor = 1;
        // The result is not checked because RefusedPathsAndArguments has already called QX_Exit
        // itself by the time it gets here.
        QX_Exit();
        EXPECT_TRUE(LogCapture::AllEndWithLineFeed());
    }

    // Returns a value, so it can only use EXPECT: gtest's ASSERT macros need a void function.
    // After a failed open the test therefore goes on, with the failure recorded. The camera must
    // have been started before.
    QX_Device_Handle_t OpenOn(FakeCamera& cam)
    {
        QX_Device_Handle_t h = 0;
        EXPECT_EQ(QX_LL_Open(cam.DevicePath().c_str(), &h), QX_Success);
        return h;
    }
};

// Counts by walking the driver's linked list of open devices, holding the driver mutex for the
// whole walk so that no entry is unlinked under it. Zero after a failed open means that no
// half-opened device stayed in the list.
int OpenDeviceCount()
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    int n = 0;
    for (QX_Device_LL* p = gLLDrvCtx.pOpenDevices; p; p = p->pNext)
        ++n;
    return n;
}

long long MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Transport, HandlesCountUpFromOneAndStartAgainWhenAllClosed)
{
    FakeCamera a, b, c;
    ASSERT_TRUE(a.Start() && b.Start() && c.Start());
    EXPECT_EQ(OpenOn(a), 1u);
    EXPECT_EQ(OpenOn(b), 2u);
    EXPECT_EQ(QX_LL_Close(1), QX_Success);
    // Handle 1 is free from here on, but handle 2 is still open, so the next open gets 3 and not
    // 1. Numbering starts again only once the list is empty, which the last open of this test
    // shows.
    EXPECT_EQ(OpenOn(c), 3u);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL Open: Device Opened " + a.DevicePath() + "\n", 'I'), 1);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL Close: Device closed\n", 'I'), 1);
    EXPECT_EQ(QX_LL_Close(2), QX_Success);
    EXPECT_EQ(QX_LL_Close(3), QX_Success);
    EXPECT_EQ(QX_LL_Close(3), QX_BAD_HANDLE);
    EXPECT_EQ(OpenDeviceCount(), 0);
    EXPECT_EQ(OpenOn(a), 1u);
}

TEST_F(Transport, PathWithoutColonUsesPort1289)
{
    FakeCamera::Options stOptions;
    // The camera has to listen on the default port itself, since the path opened below names none.
    // The test thus needs that port to be free on the machine.
    stOptions.iCommandPort = QX_LL_DEFAULT_COMMAND_PORT;
    FakeCamera cam(stOptions);
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_LL_Open("127.0.0.1", &h), QX_Success);
    EXPECT_EQ(cam.CommandConnections(), 1);
    // The stored path stays as the caller gave it; the default port is not appended.
    EXPECT_STREQ(GetOpenDeviceStruct(h)->szDevicePath, "127.0.0.1");
}

TEST_F(Transport, OpenFailuresLeaveNothingOpen)
{
    struct Case {
        const char* szName;
        FakeCamera::Options stOptions;
        QX_Result iExpected;
        const char* szLog;
        char cLevel;
    };
    FakeCamera::Options stBusy, stSilent, stNoImage;
    stBusy.bBusy = true;
    stSilent.bNoStatusWord = true;
    stNoImage.bRefuseImage = true;
    const Case aCases[] = {
        {"busy", stBusy, QX_DEVICE_BUSY, ") Replied busy\n", 'I'},
        {"no status word", stSilent, QX_DEVICE_NOT_FOUND, ") Command socket connected but no status received\n", 'W'},
        {"image refused", stNoImage, QX_DEVICE_NOT_FOUND, ") Image socket could not connect on port ", 'W'},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        LogCapture::Clear();
        FakeCamera cam(c.stOptions);
        ASSERT_TRUE(cam.Start());
        // 77 is a marker: a failed open must leave the caller's handle untouched, so the same
        // value is expected at the end of the loop body.
        QX_Device_Handle_t h = 77;
        EXPECT_EQ(QX_LL_Open(cam.DevicePath().c_str(), &h), c.iExpected);
        EXPECT_EQ(LogCapture::Count(c.szLog, c.cLevel), 1);
        char szCode[64];
        // Besides its specific message, each failure logs one closing line with the result code in
        // at least four hex digits. A busy camera makes that line a warning, the other two cases
        // an error.
        std::snprintf(szCode, sizeof(szCode), ") (code=%04x)\n", unsigned(c.iExpected));
        EXPECT_EQ(LogCapture::Count(szCode, c.iExpected == QX_DEVICE_BUSY ? 'W' : 'E'), 1);
        EXPECT_EQ(OpenDeviceCount(), 0);
        EXPECT_EQ(h, 77u);
    }
    // Nobody listening.
    int iPort;
    {
        // Started only to obtain a port number. The camera is destroyed at the end of this block,
        // so the open that follows meets a port it no longer listens on.
        FakeCamera gone;
        ASSERT_TRUE(gone.Start());
        iPort = gone.CommandPort();
    }
    QX_Device_Handle_t h = 0;
    std::string szPath = "127.0.0.1:" + std::to_string(iPort);
    EXPECT_EQ(QX_LL_Open(szPath.c_str(), &h), QX_DEVICE_NOT_FOUND);
    EXPECT_EQ(OpenDeviceCount(), 0);
}

TEST_F(Transport, RefusedPathsAndArguments)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    std::string szHashed = cam.DevicePath() + "#1";
    EXPECT_EQ(QX_LL_Open(szHashed.c_str(), &h), QX_NOT_SUPPORTED);
    EXPECT_EQ(QX_LL_Open(nullptr, &h), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_LL_Open(cam.DevicePath().c_str(), nullptr), QX_BAD_PARAMETERS);
    // Gives the camera time to accept and count a connection, so that the zero below shows the
    // refusals came before any connect and not merely that the camera had not noticed yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cam.CommandConnections(), 0);
    EXPECT_EQ(OpenDeviceCount(), 0);
    EXPECT_EQ(QX_LL_SendCommand(5, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_BAD_HANDLE);
    EXPECT_EQ(LogCapture::Count("[   5] QX_LL SendCommand: No device\n", 'E'), 1);
    // After the exit, the same valid path and a plain handle number must both be answered with
    // QX_NOT_INITIALIZED: that check comes before the handle lookup, which would give
    // QX_BAD_HANDLE.
    QX_Exit();
    EXPECT_EQ(QX_LL_Open(cam.DevicePath().c_str(), &h), QX_NOT_INITIALIZED);
    EXPECT_EQ(QX_LL_Close(1), QX_NOT_INITIALIZED);
}

TEST_F(Transport, ParameterSizeLimits)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = OpenOn(cam);
    // One byte more than the limit, so that the 421-byte call still names memory that exists and
    // is refused for its size alone.
    uint8_t abParam[QX_LL_PARAMETER_MAX_SIZE + 1];
    for (size_t i = 0; i < sizeof(abParam); ++i)
        abParam[i] = uint8_t(i * 3 + 1);
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_SET_REFK, abParam, 420, nullptr, nullptr, nullptr, 0, 0), QX_Success);
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_SET_REFK, abParam, 421, nullptr, nullptr, nullptr, 0, 0),
              QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_SET_REFK, abParam, -1, nullptr, nullptr, nullptr, 0, 0), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_SET_FPS, nullptr, 2, nullptr, nullptr, nullptr, 0, 0), QX_BAD_PARAMETERS);
    // Two, because the lengths 421 and -1 are both reported with this message. The null pointer
    // with length 2 has its own, counted next.
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL SendCommand: iParamSize>QX_LL_PARAMETER_MAX_SIZE (420)!\n", 'E'), 2);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL SendCommand: iParamSize>0, but data pointer is NULL!\n", 'E'), 1);

    // The next command reaches the camera right after the 420-byte one.
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_Success);
    std::vector<qxtest::FakeCommand> aCmds = cam.Commands();
    // Five commands were given but only two arrived: the three refused ones sent nothing. The
    // serial numbers checked below follow each other directly, so a refused command does not use
    // one up either.
    ASSERT_EQ(aCmds.size(), 2u);
    EXPECT_EQ(aCmds[0].iCode, CMD_DE_SET_REFK);
    EXPECT_EQ(aCmds[0].iByteLen, 420);
    EXPECT_EQ(0, std::memcmp(aCmds[0].aParam.data(), abParam, 420));
    EXPECT_EQ(aCmds[1].iCode, CMD_DE_GET_FPS);
    EXPECT_EQ(aCmds[1].iSerial, aCmds[0].iSerial + 1);
}

TEST_F(Transport, StaleAnswersAreSkippedWithAWarning)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = OpenOn(cam);
    FakeReply stTwice = FakeReply::Int16(30);
    stTwice.iCopies = 2;
    stTwice.bOnce = true;
    cam.SetReply(CMD_DE_GET_FPS, stTwice);
    FakeReply stWrongFirst = FakeReply::Int16(7);
    stWrongFirst.bWrongSerialFirst = true;
    cam.SetReply(CMD_DE_GET_FREQUENCY, stWrongFirst);

    const std::string szMismatch = "[   1] QX_LL SendCommand (eth): Read command response mismatch, read again\n";
    uint16_t iCode = 0;
    int16_t iValue = 0;
    int iLen = sizeof(iValue);
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_FPS, nullptr, 0, &iCode, reinterpret_cast<uint8_t*>(&iValue), &iLen, 0,
                                sizeof(iValue)),
              QX_Success);
    EXPECT_EQ(iValue, 30);
    // Still no warning: the first copy matched, and the second lies unread in the connection until
    // the next command reads.
    EXPECT_EQ(LogCapture::Count(szMismatch), 0);

    // The duplicate of the first answer is skipped by the next command.
    iLen = sizeof(iValue);
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_MULTIMODE_SUPPORT, nullptr, 0, &iCode,
                                reinterpret_cast<uint8_t*>(&iValue), &iLen, 0, sizeof(iValue)),
              QX_Success);
    // No reply was set for this command, so the camera answers it with OK and no data. Had the
    // leftover copy been taken as the answer, the length would be 2 and the value 30.
    EXPECT_EQ(iLen, 0);
    EXPECT_EQ(iCode, RESP_DE_OK);
    EXPECT_EQ(LogCapture::Count(szMismatch, 'W'), 1);

    iLen = sizeof(iValue);
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_FREQUENCY, nullptr, 0, &iCode, reinterpret_cast<uint8_t*>(&iValue),
                                &iLen, 0, sizeof(iValue)),
              QX_Success);
    EXPECT_EQ(iValue, 7);
    EXPECT_EQ(LogCapture::Count(szMismatch, 'W'), 2);
}

TEST_F(Transport, ReplyCopyIsBoundedByCallerAndPacket)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = OpenOn(cam);
    std::vector<uint8_t> aReply(420);
    for (size_t i = 0; i < aReply.size(); ++i)
        aReply[i] = uint8_t(0x40 + i % 50);

    struct Case {
        int iByteLen;  // announced by the camera
        int iCapacity; // caller's buffer
        int iExpected;
    };
    // The expected length is the smallest of announced length, caller's capacity and the 420 bytes
    // a packet holds: 1000 into 16 gives 16, 500 into 600 gives 420, 10 into 16 gives 10. Capacity
    // 0 copies nothing and still succeeds.
    const Case aCases[] = {{1000, 16, 16}, {500, 600, 420}, {65535, 420, 420}, {10, 16, 10}, {300, 0, 0}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iByteLen);
        LogCapture::Clear();
        FakeReply stReply = FakeReply::Bytes(aReply);
        stReply.iByteLen = c.iByteLen;
        cam.SetReply(CMD_DE_GET_CALIB_STATE, stReply);
        // 64 guard bytes follow the capacity. The reply's bytes run from 0x40 to 0x71, so none
        // equals the 0xCC filling and a write past the expected length shows up.
        std::vector<uint8_t> aBuf(size_t(c.iCapacity) + 64, 0xCC);
        uint16_t iCode = 0;
        // A senseless length on entry shows that the capacity is taken from the last argument;
        // this variable only receives the result.
        int iLen = -5;
        ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_CALIB_STATE, nullptr, 0, &iCode, aBuf.data(), &iLen, 0,
                                    uint32_t(c.iCapacity)),
                  QX_Success);
        EXPECT_EQ(iLen, c.iExpected);
        EXPECT_EQ(0, std::memcmp(aBuf.data(), aReply.data(), size_t(c.iExpected)));
        for (size_t i = size_t(c.iExpected); i < aBuf.size(); ++i)
            ASSERT_EQ(aBuf[i], 0xCC) << "byte " << i;
        // The comparison counts as 1 or 0: exactly one warning when fewer bytes are delivered than
        // announced, as with 500 cut to 420, and none for 10 into 16.
        EXPECT_EQ(LogCapture::Count("QX_LL SendCommand (eth): Response of ", 'W'), c.iExpected < c.iByteLen);
    }

    // Without a response code pointer nothing is written at all.
    uint8_t abBuf[4] = {1, 2, 3, 4};
    int iLen = 99;
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_CALIB_STATE, nullptr, 0, nullptr, abBuf, &iLen, 0, sizeof(abBuf)),
              QX_Success);
    EXPECT_EQ(iLen, 99);
    EXPECT_EQ(abBuf[0], 1);
}

TEST_F(Transport, LongTimeLimitsApplyToTheirCommandOnly)
{
    EXPECT_EQ(QX_LL_CommandTimeoutFor(CMD_DE_STORE_CALIB_CONFIG), 260000);
    EXPECT_EQ(QX_LL_CommandTimeoutFor(CMD_DE_STORE_LOOKUP_TABLES), 120000);
    EXPECT_EQ(QX_LL_CommandTimeoutFor(CMD_DE_8011), 15000);
    EXPECT_EQ(QX_LL_CommandTimeoutFor(CMD_DE_8012), 15000);
    EXPECT_EQ(QX_LL_CommandTimeoutFor(CMD_DE_GET_FPS), 3500);

    // Scaled down to 260 ms, the calibration store gives up on an answer
    // 1500 ms late; the next command waits 3500 ms again, long enough for
    // its own late answer, and skips the stale one.
    giLongCmdTimeoutDivisor = 1000;
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = OpenOn(cam);
    FakeReply stLate = FakeReply::Int16(1);
    stLate.iDelayMs = 1500;
    cam.SetReply(CMD_DE_STORE_CALIB_CONFIG, stLate);
    FakeReply stSlow = FakeReply::Int16(25);
    // Longer than the scaled 260 ms, so success proves the short limit is gone. Even if the camera
    // begins this delay only after its late store answer, the reply comes about 2500 ms after the
    // first send, some 2240 ms into a wait of 3500 ms.
    stSlow.iDelayMs = 1000;
    cam.SetReply(CMD_DE_GET_FPS, stSlow);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_STORE_CALIB_CONFIG, nullptr, 0, nullptr, nullptr, nullptr, 0, 0),
              QX_CMD_RECV_FAILED);
    // The bound lies between the 260 ms limit and the 1500 ms answer, which tells giving up in
    // time from having waited for the camera.
    EXPECT_LT(MsSince(t0), 1200);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL SendCommand (eth): Error reading response\n", 'E'), 1);
    // The device's current limit must be back at the normal value on the failure path too, or the
    // next command would inherit the short one.
    EXPECT_EQ(GetOpenDeviceStruct(h)->iCurrentCmdTimeout, 3500);

    uint16_t iCode = 0;
    int16_t iFps = 0;
    int iLen = sizeof(iFps);
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_FPS, nullptr, 0, &iCode, reinterpret_cast<uint8_t*>(&iFps), &iLen, 0,
                                sizeof(iFps)),
              QX_Success);
    EXPECT_EQ(iFps, 25);
    EXPECT_EQ(LogCapture::Count("Read command response mismatch, read again\n", 'W'), 1);
    EXPECT_EQ(GetOpenDeviceStruct(h)->iCurrentCmdTimeout, 3500);
}

TEST_F(Transport, StartAndStopWaitForTheStreamThread)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = OpenOn(cam);
    QX_Device_LL* pDev = GetOpenDeviceStruct(h);
    // -1 stands for "hook not called", so a command that never reached the camera cannot pass for
    // one that saw the stream stopped.
    std::atomic<int> iStartSeenRunning{-1}, iStopSeenRunning{-1};
    // The hook records the stream state as the camera handles the command. This checks the order:
    // the stream thread is already running when the start arrives, and already finished when the
    // stop arrives.
    cam.SetCommandHook([&](const qxtest::FakeCommand& stCmd) {
        if (stCmd.iCode == CMD_DE_SENSOR_START)
            iStartSeenRunning = pDev->bStreamRunning ? 1 : 0;
        if (stCmd.iCode == CMD_DE_SENSOR_STOP)
            iStopSeenRunning = pDev->bStreamRunning ? 1 : 0;
    });
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_Success);
    EXPECT_EQ(iStartSeenRunning, 1);
    EXPECT_TRUE(pDev->bStreamRunning);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL StreamOn: Done\n", 'I'), 1);
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_SENSOR_STOP, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_Success);
    EXPECT_EQ(iStopSeenRunning, 0);
    EXPECT_FALSE(pDev->bStreamRunning);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL StreamOff: Done\n", 'I'), 1);
    // The second start command switches the stream on as well.
    ASSERT_EQ(QX_LL_SendCommand(h, CMD_DE_SENSOR_START2, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_Success);
    EXPECT_TRUE(pDev->bStreamRunning);
    // The hook refers to locals declared after the camera, which are destroyed before it. Removing
    // the hook first keeps the camera from calling into them during its own shutdown.
    cam.SetCommandHook(nullptr);
}

TEST_F(Transport, CommandOnClosedConnectionFailsToSend)
{
    // On the heap so that the camera can disappear in the middle of the test while the library
    // still holds its handle.
    FakeCamera* pCam = new FakeCamera();
    ASSERT_TRUE(pCam->Start());
    QX_Device_Handle_t h = OpenOn(*pCam);
    delete pCam; // the camera goes away
    // The first attempt may still be taken by the system; the loss shows up
    // at the latest when the read finds the connection closed.
    QX_Result iFirst = QX_LL_SendCommand(h, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(iFirst == QX_CMD_SEND_FAILED || iFirst == QX_CMD_RECV_FAILED) << iFirst;
    EXPECT_EQ(QX_LL_SendCommand(h, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), QX_CMD_SEND_FAILED);
    EXPECT_GE(LogCapture::Count("[   1] QX_LL SendCommand (eth): Error sending cmd\n", 'E'), 1);
    // Closing must still succeed and release the handle although the other end has gone.
    EXPECT_EQ(QX_LL_Close(h), QX_Success);
}

} // namespace
