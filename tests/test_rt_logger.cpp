// The logger: level filter, sink selection, line format and callback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"

namespace {

// Checks C_Logger by sending messages through Print and comparing what reaches its three sinks:
// standard output, a file and a callback. Tests set the level and sink masks on a fresh logger,
// print, then look at gtest's stdout capture, at ReadFile or at the vector gCaptured. That vector
// is global because the callback is a plain function without a context argument, so the fixture
// empties it before a test starts. Times can't be predicted, so the line checkers compare their
// shape and match the rest of the text exactly.
struct S_Captured {
    std::string sMeta;
    std::string sMessage;
};
std::vector<S_Captured> gCaptured;

void CaptureCallback(char* szMetadata, char* szMessage)
{
    gCaptured.push_back({szMetadata, szMessage});
}

// True if s is a local time of day written as hh:mm:ss.mmm.
bool IsTimeText(const std::string& s)
{
    // A zero in the shape stands for one digit, and other characters stand for themselves.
    // "12:34:56.789" passes, while "1:34:56.789" already fails on its length.
    const char* szShape = "00:00:00.000";
    if (s.size() != strlen(szShape))
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool bDigit = s[i] >= '0' && s[i] <= '9';
        if (szShape[i] == '0' ? !bDigit : s[i] != szShape[i])
            return false;
    }
    return true;
}

// True if sLine is "[<letter> <time>] <message>".
bool IsLogLine(const std::string& sLine, char cLetter, const std::string& sMessage)
{
    // The 17 is 3 characters for "[E ", 12 for the time and 2 for "] ". Checking the size first
    // keeps the substr calls inside the string, and also rejects output that holds a second line.
    return sLine.size() == 17 + sMessage.size() && sLine[0] == '[' && sLine[1] == cLetter &&
           sLine[2] == ' ' && IsTimeText(sLine.substr(3, 12)) && sLine.substr(15, 2) == "] " &&
           sLine.substr(17) == sMessage;
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCaptured.clear();
        // mkstemp writes the chosen name over the X's, so this must be a writable array. The file
        // itself is removed again at once: tests start with a name but no file, and can tell
        // whether the logger created one.
        char szTemplate[] = "/tmp/qx_rt_log_XXXXXX";
        int fd = mkstemp(szTemplate);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(szTemplate);
        m_sFile = szTemplate;
    }
    void TearDown() override { unlink(m_sFile.c_str()); }
    std::string ReadFile() const
    {
        // A missing file reads as an empty string, so a test that must tell "absent" from "empty"
        // uses access() instead.
        std::ifstream in(m_sFile);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_sFile;
};

}  // namespace

TEST_F(Logger, FreshLoggerPrintsOnlyErrorsToStdout)
{
    C_Logger clLog;
    EXPECT_EQ(clLog.GetLogLevel(), 1);
    EXPECT_EQ(clLog.GetOutLevel(), 0x2000);
    testing::internal::CaptureStdout();
    clLog.Print(1, "[____] QX_API Test: error %d\n", 7);
    clLog.Print(2, "warning\n");
    clLog.Print(4, "info\n");
    clLog.Print(8, "trace\n");
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(IsLogLine(sOut, 'E', "[____] QX_API Test: error 7\n")) << sOut;
}

TEST_F(Logger, LevelAndSinkMasksAreCut)
{
    C_Logger clLog;
    // Bits outside the masks are dropped, not refused: 0x10008 becomes 8 and 0x3FFF becomes
    // 0x3000.
    clLog.SetLogLevel(0x10008);
    EXPECT_EQ(clLog.GetLogLevel(), 8);
    clLog.SetOutLevel(0x3FFF);
    EXPECT_EQ(clLog.GetOutLevel(), 0x3000);
}

TEST_F(Logger, LetterIsTheHighestLevelSet)
{
    struct {
        int iLevel;
        char cLetter;
    } cases[] = {{1, 'E'}, {2, 'W'}, {4, 'I'}, {8, 'T'}, {6, 'I'}, {3, 'W'}, {0xF, 'T'}, {0x11, 'E'}};
    C_Logger clLog;
    clLog.SetOutLevel(0x1000);  // file bit only, no file: only the callback sees it
    clLog.AssignCallback(CaptureCallback);
    for (auto& c : cases) {
        gCaptured.clear();
        clLog.SetLogLevel(c.iLevel);
        clLog.Print(c.iLevel, "x\n");
        ASSERT_EQ(gCaptured.size(), 1u) << c.iLevel;
        EXPECT_EQ(gCaptured[0].sMeta[0], c.cLetter) << c.iLevel;
    }
    // A level sharing only bit 2 with the mask still carries the letter of
    // its highest bit.
    gCaptured.clear();
    clLog.SetLogLevel(2);
    clLog.Print(6, "x\n");
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0].sMeta[0], 'I');
    gCaptured.clear();
    // Level 4 shares no bit with the mask 2, so the message is dropped, whereas 6 (4 + 2) passed.
    clLog.Print(4, "x\n");
    EXPECT_TRUE(gCaptured.empty());
}

TEST_F(Logger, FileSinkAppendsFormattedLines)
{
    C_Logger clLog;
    clLog.SetLogLevel(7);
    clLog.SetOutLevel(0x1007);
    clLog.AssignFile(m_sFile.c_str());
    testing::internal::CaptureStdout();
    clLog.Print(1, "[____] QX_LL DriverInit: Done\n");
    clLog.Print(4, "[%4x] QX_LL Close: Device closed\n", 0x12);
    clLog.Print(8, "dropped trace\n");
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sOut, "");
    std::string sText = ReadFile();
    // The + 1 keeps the newline in the first line, as the expected message contains it. With no
    // newline at all, npos + 1 wraps to 0 and the check fails on an empty string instead of
    // throwing.
    size_t iFirstEnd = sText.find('\n') + 1;
    EXPECT_TRUE(IsLogLine(sText.substr(0, iFirstEnd), 'E', "[____] QX_LL DriverInit: Done\n")) << sText;
    EXPECT_TRUE(IsLogLine(sText.substr(iFirstEnd), 'I', "[  12] QX_LL Close: Device closed\n")) << sText;

    // Without a file name nothing more is written, even with the file bit.
    clLog.AssignFile(nullptr);
    clLog.Print(1, "after\n");
    EXPECT_EQ(ReadFile().find("after"), std::string::npos);
}

TEST_F(Logger, FileRemovedBetweenMessagesIsCreatedAgain)
{
    C_Logger clLog;
    clLog.SetOutLevel(0x1000);
    clLog.AssignFile(m_sFile.c_str());
    clLog.Print(1, "one\n");
    // "two" is found only if the logger opens the file by name again; a descriptor kept open would
    // write into the unlinked file.
    unlink(m_sFile.c_str());
    clLog.Print(1, "two\n");
    std::string sText = ReadFile();
    EXPECT_EQ(sText.find("one"), std::string::npos);
    EXPECT_NE(sText.find("two\n"), std::string::npos);
}

TEST_F(Logger, CallbackGetsMetadataAndMessage)
{
    C_Logger clLog;
    clLog.SetOutLevel(0x1000);
    clLog.AssignCallback(CaptureCallback);
    clLog.Print(1, "[____] QX_API Open: %s\n", "failed");
    ASSERT_EQ(gCaptured.size(), 1u);
    const std::string& sMeta = gCaptured[0].sMeta;
    EXPECT_TRUE(sMeta.size() == 14 && sMeta.substr(0, 2) == "E " && IsTimeText(sMeta.substr(2))) << sMeta;
    EXPECT_EQ(gCaptured[0].sMessage, "[____] QX_API Open: failed\n");

    clLog.AssignCallback(nullptr);
    clLog.Print(1, "gone\n");
    EXPECT_EQ(gCaptured.size(), 1u);
}

TEST_F(Logger, NoSinkBitsDeliverNothing)
{
    C_Logger clLog;
    clLog.SetLogLevel(0xF);
    // All levels are on and both targets are assigned, so only the empty sink mask can hold the
    // message back, from the callback too.
    clLog.SetOutLevel(0);
    clLog.AssignFile(m_sFile.c_str());
    clLog.AssignCallback(CaptureCallback);
    testing::internal::CaptureStdout();
    clLog.Print(1, "nothing\n");
    clLog.Print(1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(gCaptured.empty());
    EXPECT_EQ(access(m_sFile.c_str(), F_OK), -1);
}

TEST_F(Logger, LongMessageIsCut)
{
    C_Logger clLog;
    clLog.SetOutLevel(0x1000);
    clLog.AssignCallback(CaptureCallback);
    std::string sLong(5000, 'x');
    clLog.Print(1, "%s", sLong.c_str());
    ASSERT_EQ(gCaptured.size(), 1u);
    // The cut text ends after 2559 characters with no newline or mark added.
    EXPECT_EQ(gCaptured[0].sMessage, std::string(2559, 'x'));
}

TEST_F(Logger, PrintToFileAppendsTextUnchanged)
{
    C_Logger::PrintToFile(const_cast<char*>(m_sFile.c_str()), "a=%d\n", 1);
    C_Logger::PrintToFile(const_cast<char*>(m_sFile.c_str()), "b\n");
    C_Logger::PrintToFile(const_cast<char*>(m_sFile.c_str()), nullptr);
    EXPECT_EQ(ReadFile(), "a=1\nb\n");
}
