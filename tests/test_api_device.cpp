// QX_Open, QX_IOCtl and QX_Close against the fake camera.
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
using qxtest::FakeCommand;
using qxtest::FakeReply;
using qxtest::LogCapture;

namespace {

// Drives opening, commanding and closing through the public calls against fake cameras on
// loopback, and compares result codes with the library's device tables, the commands the camera
// recorded and the log lines. The fixture initialises the library and empties the captured log
// before the test body. TearDown shuts the library down and then requires a line feed at the end
// of every captured message. Cameras are locals of the test body, so they are already gone when
// TearDown calls QX_Exit, even if a handle was left open.
class ApiDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        LogCapture::Clear();
    }
    void TearDown() override
    {
        QX_Exit();
        EXPECT_TRUE(LogCapture::AllEndWithLineFeed());
    }
};

// Walks the low-level driver's own list under its mutex. This list is separate from gDevices, so
// tests check both to see that a failed open left nothing behind. Without a mutex the count is 0.
int OpenDeviceCount()
{
    if (!gLLDrvCtx.pMutex)
        return 0;
    C_MutexLock lock(gLLDrvCtx.pMutex);
    int n = 0;
    for (QX_Device_LL* p = gLLDrvCtx.pOpenDevices; p; p = p->pNext)
        ++n;
    return n;
}

// Null when GetDeviceIndex does not know the handle, which the tests use as proof that an open
// left no usable handle.
__QX_Device_Context* Entry(QX_Device_Handle_t h)
{
    int i = GetDeviceIndex(h);
    return i < 0 ? nullptr : &gDevices[i];
}

TEST_F(ApiDevice, OpenReadsTheIdentity)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    // The first open after QX_Init gets handle 1, shown as [   1] in the log lines below, while
    // its slot in gDevices has index 0.
    EXPECT_EQ(h, 1u);
    __QX_Device_Context* e = Entry(h);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ca_version, "CA 1.2.3");
    EXPECT_STREQ(e->de_version, "DE 4.5.6");
    EXPECT_STREQ(e->productcode, "PX3B-160");
    EXPECT_STREQ(e->unitno, "0012345678");
    EXPECT_STREQ(e->devicedescription, cam.DevicePath().c_str());
    EXPECT_EQ(e->devicetype, 2);
    // The window bounds are inclusive: columns 0..159 give 159 - 0 + 1 = 160, and rows 0..119 give
    // 120.
    EXPECT_EQ(e->ncols, 160);
    EXPECT_EQ(e->nrows, 120);
    // No command in the list below asks the camera for the shutters, so 10 is a starting value the
    // library sets itself.
    EXPECT_EQ(e->shutter1, 10);
    EXPECT_EQ(e->shutter2, 10);
    EXPECT_EQ(e->fmt_flags, 0x20D);
    EXPECT_EQ(e->woi_w, -1);

    const char* aszLines[] = {"[   1] QX_API Open: CA version [CA 1.2.3]\n", "[   1] QX_API Open: DE version [DE 4.5.6]\n",
                              "[   1] QX_API Open: Product Code [PX3B-160]\n",
                              "[   1] QX_API Open: Unit Number [0012345678]\n", "[   1] QX_API Open: Device Type 2\n",
                              "[   1] QX_API Open: WOI is 160x120\n", "[   1] QX_API Open: Device Opened\n"};
    for (const char* sz : aszLines)
        EXPECT_EQ(LogCapture::Count(sz, 'I'), 1) << sz;
    EXPECT_EQ(LogCapture::Count("[   1] QX_API Open: Device is assigned index 0\n", 'T'), 1);

    // The sensor is stopped first, then the identity is asked in order.
    std::vector<FakeCommand> aCmds = cam.Commands();
    const uint16_t aiOrder[] = {CMD_DE_SENSOR_STOP,    CMD_DE_GET_CA_VERSION, CMD_DE_GET_DE_VERSION,
                                CMD_DE_GET_PRODUCT_CODE, CMD_DE_GET_UNIT_NUMBER, CMD_DE_GET_DEVICE_TYPE,
                                CMD_DE_GET_WOI_TOP,    CMD_DE_GET_WOI_BOTTOM, CMD_DE_GET_WOI_LEFT,
                                CMD_DE_GET_WOI_RIGHT,  CMD_DE_GET_CONFIG_STATUS};
    // Fatal on a mismatch, because the loop below indexes aiOrder by the number of commands
    // received.
    ASSERT_EQ(aCmds.size(), sizeof(aiOrder) / sizeof(aiOrder[0]));
    for (size_t i = 0; i < aCmds.size(); ++i)
        EXPECT_EQ(aCmds[i].iCode, aiOrder[i]) << i;
    // The indexes follow aiOrder: 1 is the CA version, 4 the unit number (ten characters and a
    // terminator), 10 the 16-bit configuration status.
    EXPECT_EQ(aCmds[1].iReturnBytesRequested, 128u);
    EXPECT_EQ(aCmds[4].iReturnBytesRequested, 11u);
    EXPECT_EQ(aCmds[10].iReturnBytesRequested, 2u);
}

TEST_F(ApiDevice, LongTextsAreCutAndTerminated)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    cam.SetReply(CMD_DE_GET_UNIT_NUMBER, FakeReply::Text("ABCDEFGHIJKLMNOP"));
    cam.SetReply(CMD_DE_GET_CA_VERSION, FakeReply::Text(std::string(300, 'c')));
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    // Of the 16 characters sent, 10 are kept, as the field's 11 bytes include the terminator. In
    // the same way the 300 characters of the CA version shrink to 127.
    EXPECT_STREQ(Entry(h)->unitno, "ABCDEFGHIJ");
    EXPECT_EQ(std::strlen(Entry(h)->ca_version), 127u);
    EXPECT_EQ(Entry(h)->de_version[0], 'D'); // the field after it is intact
}

TEST_F(ApiDevice, ConfigurationStatusDecidesUnlessAllowed)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    cam.SetReply(CMD_DE_GET_CONFIG_STATUS, FakeReply::Int16(0));
    QX_Device_Handle_t h = 0;
    EXPECT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_INCORRECT_CALIBCONFIG);
    EXPECT_EQ(LogCapture::Count("[   1] QX_API Open: Device has no calib/config\n", 'E'), 1);
    // A refused open must undo all its work: the handle resolves to nothing, the driver's list is
    // empty and slot 0 is free for the next open.
    EXPECT_EQ(Entry(h), nullptr);
    EXPECT_EQ(OpenDeviceCount(), 0);
    EXPECT_EQ(gDevices[0].opened, 0);

    // The camera is free again: bit 2 lets the same camera open.
    EXPECT_EQ(QX_Open(cam.DevicePath().c_str(), QX_OPEN_ALLOW_NO_CALIBCONFIG, &h), QX_Success);
    EXPECT_NE(Entry(h), nullptr);
    EXPECT_EQ(QX_Close(h), QX_Success);
    // The other flag bits together must not work as the permission, so status 0 refuses the camera
    // again.
    EXPECT_EQ(QX_Open(cam.DevicePath().c_str(), 1 | 4 | 8, &h), QX_INCORRECT_CALIBCONFIG);
}

TEST_F(ApiDevice, OpenFailuresArePassedOnAndFreeEverything)
{
    EXPECT_EQ(QX_Open(nullptr, 0, nullptr), QX_BAD_PARAMETERS);
    FakeCamera::Options stBusy;
    stBusy.bBusy = true;
    FakeCamera busy(stBusy);
    ASSERT_TRUE(busy.Start());
    QX_Device_Handle_t h = 0;
    EXPECT_EQ(QX_Open(busy.DevicePath().c_str(), 0, &h), QX_DEVICE_BUSY);
    // The open fails before a handle is assigned, so the prefix is [____] instead of a number. A
    // busy camera is logged as a warning, the unsupported path below as an error.
    std::string szFailed = "[____] QX_API Open: Failed to open (" + busy.DevicePath() + ") (code 0x1006)\n";
    EXPECT_EQ(LogCapture::Count(szFailed, 'W'), 1);
    std::string szHashed = busy.DevicePath() + "#x";
    EXPECT_EQ(QX_Open(szHashed.c_str(), 0, &h), QX_NOT_SUPPORTED);
    EXPECT_EQ(LogCapture::Count("(code 0x1007)\n", 'E'), 1);

    // A failed identity query: the WOI cannot be read.
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    FakeReply stBad = FakeReply::Int16(0);
    // The frame type is wrong, so the reply fails as a frame and its value 0 is never the point.
    stBad.bBadFrame = true;
    cam.SetReply(CMD_DE_GET_WOI_LEFT, stBad);
    EXPECT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Failure);
    // Still handle 1: the failed opens before this one used up no number.
    EXPECT_EQ(LogCapture::Count("[   1] QX_API Open: Unable to get WOI\n", 'E'), 1);
    EXPECT_EQ(LogCapture::Count("[   1] QX_LL SendCommand (eth): Error in response\n", 'E'), 1);
    EXPECT_EQ(cam.CountCommands(CMD_DE_GET_WOI_RIGHT), 1); // all four are asked
    EXPECT_EQ(cam.CountCommands(CMD_DE_GET_CONFIG_STATUS), 0);
    EXPECT_EQ(OpenDeviceCount(), 0);
    EXPECT_EQ(gDevices[0].opened, 0);
}

TEST_F(ApiDevice, CameraWithoutDeviceTypeStillOpens)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    cam.SetReply(CMD_DE_GET_DEVICE_TYPE, FakeReply::Ignore());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success); // one 3.5 s wait
    EXPECT_EQ(Entry(h)->devicetype, 0);
    EXPECT_EQ(LogCapture::Count("QX_API Open: Device Type"), 0);
    // The window is asked for after the device type, so this shows that the unanswered query did
    // not spoil the ones that follow it.
    EXPECT_EQ(Entry(h)->ncols, 160);
}

TEST_F(ApiDevice, IOCtlBookkeepingAndShutterRewrite)
{
    struct Case {
        const char* szProductCode;
        bool bRewritten;
    };
    // The fourth character decides, and among these codes only E leaves the shutter command as
    // given. The empty code has no fourth character, and 0xC4 is negative where char is signed;
    // both must still lead to the rewrite.
    const Case aCases[] = {{"PX3B-160", true}, {"PX3D", true}, {"", true}, {"PX3E-160", false}, {"PX3\xC4", true}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szProductCode);
        FakeCamera cam;
        ASSERT_TRUE(cam.Start());
        cam.SetReply(CMD_DE_GET_PRODUCT_CODE, FakeReply::Text(c.szProductCode));
        QX_Device_Handle_t h = 0;
        ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);

        // {num_shutters 1, {shutter 2, 50}}: shutter 1 keeps its 10.
        uint16_t aiExt[5] = {1, 2, 50, 1, 99};
        const uint16_t aiOriginal[5] = {1, 2, 50, 1, 99};
        QX_CmdRespCode_t iResp = 0;
        ASSERT_EQ(QX_IOCtl(h, CMD_DE_SET_SHUTTER_EXT, aiExt, sizeof(aiExt), &iResp, nullptr, nullptr), QX_Success);
        FakeCommand stSent = cam.Commands().back();
        // Fatal on a mismatch, because the memcpy below reads ten bytes from the recorded
        // parameters.
        ASSERT_EQ(stSent.aParam.size(), 10u);
        uint16_t aiSent[5];
        std::memcpy(aiSent, stSent.aParam.data(), sizeof(aiSent));
        if (c.bRewritten) {
            // The rewritten form is a count and then the values in shutter order: 2 shutters, the
            // remembered 10 for shutter 1, the new 50 for shutter 2. The trailing 1, 99 lies
            // beyond the original count of one entry, so it is neither applied nor changed.
            const uint16_t aiExpected[5] = {2, 10, 50, 1, 99};
            EXPECT_EQ(0, std::memcmp(aiSent, aiExpected, sizeof(aiSent)));
            // The rewrite is done in the caller's own buffer, so the caller sees it after the
            // call.
            EXPECT_EQ(0, std::memcmp(aiExt, aiExpected, sizeof(aiExt)));
            EXPECT_EQ(Entry(h)->shutter2, 50);
        } else {
            EXPECT_EQ(0, std::memcmp(aiSent, aiOriginal, sizeof(aiSent)));
            EXPECT_EQ(0, std::memcmp(aiExt, aiOriginal, sizeof(aiExt)));
            EXPECT_EQ(Entry(h)->shutter2, 10);
        }
        uint16_t iShutter = 33;
        ASSERT_EQ(QX_IOCtl(h, CMD_DE_SET_SHUTTER, &iShutter, 2, nullptr, nullptr, nullptr), QX_Success);
        // The remembered shutter follows the command only for products whose extended command is
        // rewritten; for E it stays at 10.
        EXPECT_EQ(Entry(h)->shutter1, c.bRewritten ? 33 : 10);
        if (c.bRewritten) {
            // Two entries in one command, shutter 1 from the earlier command otherwise.
            uint16_t aiBoth[5] = {2, 2, 70, 1, 20};
            ASSERT_EQ(QX_IOCtl(h, CMD_DE_SET_SHUTTER_EXT, aiBoth, sizeof(aiBoth), nullptr, nullptr, nullptr),
                      QX_Success);
            EXPECT_EQ(aiBoth[0], 2);
            // Entries are placed by shutter number, not by the order given: {2, 70}, {1, 20}
            // becomes 20, 70. The 20 from this command also wins over the 33 remembered from the
            // one before.
            EXPECT_EQ(aiBoth[1], 20);
            EXPECT_EQ(aiBoth[2], 70);
        }
        uint16_t iMode = 3;
        ASSERT_EQ(QX_IOCtl(h, CMD_DE_SET_MODE, &iMode, 2, nullptr, nullptr, nullptr), QX_Success);
        // Unlike the shutters, the mode is remembered for every product code in the table.
        EXPECT_EQ(Entry(h)->mode, 3);
        EXPECT_EQ(QX_Close(h), QX_Success);
    }
}

TEST_F(ApiDevice, IOCtlAnswersTheVersionItselfAndBoundsReplies)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    // Drops the commands sent by the open, so that the count of 0 below proves the version request
    // never reached the camera.
    cam.ClearCommands();

    char szVersion[127];
    int iLen = sizeof(szVersion);
    QX_CmdRespCode_t iResp = 0;
    ASSERT_EQ(QX_IOCtl(h, CMD_API_GET_VERSION, nullptr, 0, &iResp, szVersion, &iLen), QX_Success);
    EXPECT_EQ(iResp, RESP_DE_OK);
    EXPECT_EQ(std::strncmp(szVersion, "qx_api v4.1.2 (x64 ", 19), 0);
    EXPECT_EQ(cam.Commands().size(), 0u);

    // An answer longer than the caller's buffer and than the packet.
    FakeReply stLong = FakeReply::Bytes(std::vector<uint8_t>(420, 0x77));
    // The reply claims 2000 bytes, although it carries 420 and the caller has room for 36.
    stLong.iByteLen = 2000;
    cam.SetReply(CMD_DE_ETH_CONFIG2, stLong);
    struct {
        uint8_t abReply[36];
        // Lies directly behind abReply, as byte arrays need no padding, so a copy running past the
        // 36 bytes shows up here as 0x77.
        uint8_t abCanary[64];
    } stBuf;
    std::memset(&stBuf, 0, sizeof(stBuf));
    iLen = sizeof(stBuf.abReply);
    ASSERT_EQ(QX_IOCtl(h, CMD_DE_ETH_CONFIG2, nullptr, 0, &iResp, stBuf.abReply, &iLen), QX_Success);
    EXPECT_EQ(iLen, 36);
    EXPECT_EQ(stBuf.abReply[35], 0x77);
    for (uint8_t b : stBuf.abCanary)
        ASSERT_EQ(b, 0);
    // The caller's capacity is also what the camera is asked to return.
    EXPECT_EQ(cam.Commands().back().iReturnBytesRequested, 36u);
    // A negative capacity takes nothing.
    iLen = -1;
    ASSERT_EQ(QX_IOCtl(h, CMD_DE_ETH_CONFIG2, nullptr, 0, &iResp, stBuf.abReply, &iLen), QX_Success);
    EXPECT_EQ(iLen, 0);

    EXPECT_EQ(QX_Close(h), QX_Success);
    EXPECT_EQ(QX_IOCtl(h, CMD_DE_GET_FPS, nullptr, 0, nullptr, nullptr, nullptr), QX_BAD_HANDLE);
}

TEST_F(ApiDevice, CloseTwiceAndAfterExit)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    // Opening already sent a stop, so the one from QX_Close is recognised by the count going up by
    // one.
    int iStops = cam.CountCommands(CMD_DE_SENSOR_STOP);
    EXPECT_EQ(QX_Close(h), QX_Success);
    // The stop is sent, not waited for: it reaches the camera just after.
    EXPECT_TRUE(cam.WaitForCommands(CMD_DE_SENSOR_STOP, iStops + 1, 5000));
    EXPECT_EQ(QX_Close(h), QX_BAD_HANDLE);
    EXPECT_EQ(OpenDeviceCount(), 0);
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    ASSERT_EQ(QX_Exit(), QX_Success);
    // After QX_Exit the missing initialisation is reported, not the stale handle, although the
    // handle was valid until then.
    EXPECT_EQ(QX_Close(h), QX_NOT_INITIALIZED);
}

TEST_F(ApiDevice, ExitClosesEveryOpenDevice)
{
    FakeCamera a, b;
    ASSERT_TRUE(a.Start() && b.Start());
    QX_Device_Handle_t ha = 0, hb = 0;
    ASSERT_EQ(QX_Open(a.DevicePath().c_str(), 0, &ha), QX_Success);
    ASSERT_EQ(QX_Open(b.DevicePath().c_str(), 0, &hb), QX_Success);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(QX_Exit(), QX_Success);
    std::string szOut = ::testing::internal::GetCapturedStdout();
    const std::string szStill = "QX_LL DriverCleanup -> Still open devices, closing\n";
    const std::string szAll = "QX_LL DriverCleanup -> All closed\n";
    // The line must appear exactly twice, once for each camera left open; the third search below
    // has to find nothing.
    size_t iFirst = szOut.find(szStill);
    ASSERT_NE(iFirst, std::string::npos);
    size_t iSecond = szOut.find(szStill, iFirst + 1);
    ASSERT_NE(iSecond, std::string::npos);
    EXPECT_EQ(szOut.find(szStill, iSecond + 1), std::string::npos);
    EXPECT_GT(szOut.find(szAll), iSecond);
    // Both cameras were let go: they accept a new host.
    ASSERT_EQ(QX_Init(), QX_Success);
    ASSERT_TRUE(LogCapture::Install());
    // A camera still serving its old command connection would answer busy, so success here means
    // that QX_Exit closed it.
    EXPECT_EQ(QX_Open(a.DevicePath().c_str(), 0, &ha), QX_Success);
    EXPECT_EQ(QX_Open(b.DevicePath().c_str(), 0, &hb), QX_Success);
}

TEST_F(ApiDevice, CloseWhileAFrameReaderWaits)
{
    FakeCamera cam;
    ASSERT_TRUE(cam.Start());
    QX_Device_Handle_t h = 0;
    ASSERT_EQ(QX_Open(cam.DevicePath().c_str(), 0, &h), QX_Success);
    // The fake camera sends no frame on a sensor start, so the reader below has nothing to receive
    // and stays waiting.
    ASSERT_EQ(QX_IOCtl(h, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr), QX_Success);
    std::atomic<bool> bInside{false};
    std::atomic<QX_Result> iReaderResult{QX_Success};
    std::thread clReader([&] {
        // Room for the full window: 160 x 120 pixels of 8 bytes, 153600 bytes.
        std::vector<uint8_t> aPixels(160 * 120 * 8);
        QX_FRAME_HEADER_EXT stHeader;
        bInside = true;
        iReaderResult = QX_LL_GetFrame(h, &stHeader, aPixels.data(), int(aPixels.size()), 0, 0, 160, 120, 0x20D);
    });
    while (!bInside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // bInside is set just before the call, not within it, so this pause gives the reader time to
    // reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(QX_Close(h), QX_Success);
    // Returns only once QX_LL_GetFrame has come back, so the result is final when it is checked.
    clReader.join();
    EXPECT_NE(iReaderResult, QX_Success);
    EXPECT_EQ(OpenDeviceCount(), 0);
}

} // namespace
