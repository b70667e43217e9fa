// Library initialisation and shutdown, logging set-up and the version string.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx_api.h"
#include "qx_internal.h"

namespace {

// RecordLog fills both vectors together and SetUp empties them, so entry i of one belongs to entry
// i of the other and a test counts from its own first message.
std::vector<std::string> gMessages;
std::vector<std::string> gMetadata;

// The callback gets no user pointer, so the records have to live at file level. Both strings are
// copied, which lets a test read them after the callback has returned.
void RecordLog(char* szMetadata, char* szMessage)
{
    gMetadata.emplace_back(szMetadata);
    gMessages.emplace_back(szMessage);
}

// The library keeps its state in globals such as gbIsInitialized, gpLog and gDevices. Each test
// therefore starts with empty records and has to end with the library shut down.
class ApiFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        gMessages.clear();
        gMetadata.clear();
    }
    void TearDown() override
    {
        // Repeats until QX_Exit stops reporting success. A test that never initialised, or has
        // already shut down, leaves the loop at the first call.
        while (QX_Exit() == QX_Success) {
        }
    }
};

std::string VersionString()
{
    char szVersion[128];
    // Capacity on the way in, bytes used with the terminator on the way out: 31 characters come
    // back as 32.
    int iLength = sizeof(szVersion);
    EXPECT_EQ(QX_ReadVersionString(szVersion, &iLength), QX_Success);
    return szVersion;
}

TEST_F(ApiFrame, VersionStringIsComplete)
{
    std::string version = VersionString();
    // A search backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(version.rfind("qx_api v4.1.2 (x64 ", 0), 0u) << version;
    EXPECT_EQ(version.back(), ')');
    // "qx_api v4.1.2 (x64 Mmm dd yyyy)" is 31 characters.
    EXPECT_EQ(version.size(), 31u);
    char szVersion[128];
    int iLength = sizeof(szVersion);
    ASSERT_EQ(QX_ReadVersionString(szVersion, &iLength), QX_Success);
    EXPECT_EQ(iLength, 32);
    EXPECT_FALSE(gbIsInitialized) << "reading the version needs no initialisation";
}

TEST_F(ApiFrame, VersionStringIsCutToTheBuffer)
{
    char szOut[8];
    std::memset(szOut, 'x', sizeof(szOut));
    // Five bytes hold four characters and the terminator, "qx_a". The array is larger and filled
    // with 'x', so a write past the given length would show in szOut[5].
    int iLength = 5;
    ASSERT_EQ(QX_ReadVersionString(szOut, &iLength), QX_Success);
    EXPECT_STREQ(szOut, "qx_a");
    EXPECT_EQ(iLength, 5);
    EXPECT_EQ(szOut[5], 'x') << "nothing written past the given length";

    // The smallest accepted length has room for the terminator alone.
    iLength = 1;
    ASSERT_EQ(QX_ReadVersionString(szOut, &iLength), QX_Success);
    EXPECT_STREQ(szOut, "");
    EXPECT_EQ(iLength, 1);
}

TEST_F(ApiFrame, VersionStringRefusesBadArguments)
{
    char szOut[8];
    int iLength = 0;
    EXPECT_EQ(QX_ReadVersionString(szOut, &iLength), QX_BAD_PARAMETERS);
    iLength = -3;
    EXPECT_EQ(QX_ReadVersionString(szOut, &iLength), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_ReadVersionString(nullptr, &iLength), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_ReadVersionString(szOut, nullptr), QX_BAD_PARAMETERS);
}

TEST_F(ApiFrame, InitExitCycles)
{
    EXPECT_EQ(QX_Exit(), QX_NOT_INITIALIZED);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QX_Init(), QX_Success);
        // Initialisations are not counted: the single successful exit below undoes both, and the
        // next one reports QX_NOT_INITIALIZED.
        EXPECT_EQ(QX_Init(), QX_Success) << "a second init changes nothing";
        EXPECT_TRUE(gbIsInitialized);
        testing::internal::CaptureStdout();
        EXPECT_EQ(QX_Exit(), QX_Success);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QX_LL DriverCleanup -> All closed\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Still open devices"), std::string::npos) << out;
        EXPECT_EQ(QX_Exit(), QX_NOT_INITIALIZED);
        // The logger and both mutexes are gone after an exit, so gpLog may be used only while the
        // library is initialised.
        EXPECT_EQ(gpLog, nullptr);
        EXPECT_EQ(gpMutex, nullptr);
        EXPECT_EQ(gpMutex2, nullptr);
    }
}

TEST_F(ApiFrame, ExportedCallInitialisesOnDemand)
{
    ASSERT_FALSE(gbIsInitialized);
    EXPECT_EQ(QX_SetLogging(0x2001, nullptr, nullptr), QX_Success);
    EXPECT_TRUE(gbIsInitialized);
    EXPECT_NE(gpLog, nullptr);
}

TEST_F(ApiFrame, InitClearsTheDeviceTableAndLoggingDefaults)
{
    ASSERT_EQ(QX_Init(), QX_Success);
    // Fills the entry by hand, without a camera. GetDeviceIndex needs both the opened mark and the
    // handle.
    gDevices[3].opened = 1;
    gDevices[3].llhandle = 7;
    EXPECT_EQ(GetDeviceIndex(7), 3);
    // Levels other than the defaults, so that the reset after the next QX_Init is visible.
    ASSERT_EQ(QX_SetLogging(0x100F, "/nonexistent/x.log", RecordLog), QX_Success);
    testing::internal::CaptureStdout();
    ASSERT_EQ(QX_Exit(), QX_Success);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(QX_Init(), QX_Success);
    EXPECT_EQ(GetDeviceIndex(7), -1) << "the next initialisation clears the table";
    EXPECT_EQ(gpLog->GetLogLevel(), 0x0001);
    EXPECT_EQ(gpLog->GetOutLevel(), 0x2000);
}

TEST_F(ApiFrame, SetLoggingArguments)
{
    // Output bit 0x1000 needs a file name; without one the call is refused.
    EXPECT_EQ(QX_SetLogging(0x1000, nullptr, nullptr), QX_BAD_PARAMETERS);

    // No output bit: nothing at all is logged, not even to the callback.
    ASSERT_EQ(QX_SetLogging(0x0007, nullptr, RecordLog), QX_Success);
    gpLog->Print(QX_LEVEL_ERROR, "[____] QX_API Test: silent\n");
    EXPECT_TRUE(gMessages.empty());

    // Standard output and callback for errors, warnings and information.
    ASSERT_EQ(QX_SetLogging(0x2007, nullptr, RecordLog), QX_Success);
    testing::internal::CaptureStdout();
    gpLog->Print(QX_LEVEL_ERROR, "[____] QX_API Test: error\n");
    gpLog->Print(QX_LEVEL_WARNING, "[____] QX_API Test: warning\n");
    gpLog->Print(QX_LEVEL_INFO, "[____] QX_API Test: info\n");
    gpLog->Print(QX_LEVEL_TRACE, "[____] QX_API Test: trace\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Level 7 lets three of the four messages through. The trace is dropped, and the silent error
    // from before has left nothing behind.
    ASSERT_EQ(gMessages.size(), 3u);
    EXPECT_EQ(gMessages[0], "[____] QX_API Test: error\n");
    EXPECT_EQ(gMetadata[0][0], 'E');
    EXPECT_EQ(gMetadata[1][0], 'W');
    EXPECT_EQ(gMetadata[2][0], 'I');
    EXPECT_NE(out.find("] [____] QX_API Test: info\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("trace"), std::string::npos) << out;

    // A null callback removes the one set before.
    ASSERT_EQ(QX_SetLogging(0x2001, nullptr, nullptr), QX_Success);
    testing::internal::CaptureStdout();
    gpLog->Print(QX_LEVEL_ERROR, "[____] QX_API Test: error\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gMessages.size(), 3u);
}

TEST_F(ApiFrame, DeviceTableClaimsLowestFreeEntry)
{
    ASSERT_EQ(QX_Init(), QX_Success);
    for (int i = 0; i < QX_MAX_DEVICES; ++i)
        EXPECT_EQ(GetFreeDeviceIndex(100 + i), i);
    EXPECT_EQ(GetFreeDeviceIndex(999), -1) << "all 40 entries in use";
    // Only the mark is cleared; the entry still holds handle 117, so a lookup has to check the
    // mark as well.
    gDevices[17].opened = 0;
    EXPECT_EQ(GetDeviceIndex(117), -1) << "a free entry is not found by handle";
    EXPECT_EQ(GetFreeDeviceIndex(555), 17);
    EXPECT_EQ(GetDeviceIndex(555), 17);
    // These handles belong to no camera, so the entries are freed before TearDown shuts the
    // library down.
    for (auto& dev : gDevices)
        dev.opened = 0;
}

} // namespace
