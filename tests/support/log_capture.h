// log_capture.h - collects the library's log messages through its log
// callback, for tests that check what was logged.
//
//   qxtest::LogCapture::Install();          // all levels, standard output + callback
//   ... library calls ...
//   EXPECT_EQ(qxtest::LogCapture::Count("Replied busy\n", 'I'), 1);
//
// Install again after every QX_Init that follows a QX_Exit (logging is reset).
#ifndef QX_TEST_LOG_CAPTURE_H
#define QX_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace qxtest {

struct LoggedLine {
    char cLevel;          // E, W, I or T
    std::string szText;   // the message, line feed included
};

class LogCapture {
public:
    // QX_SetLogging(0x200F, nullptr, callback); false when that fails.
    static bool Install();
    static void Clear();
    static std::vector<LoggedLine> Lines();
    // Messages containing szPart (and of level cLevel unless it is 0).
    static int Count(const std::string& szPart, char cLevel = 0);
    // Waits until Count(szPart, cLevel) >= iCount.
    static bool WaitFor(const std::string& szPart, int iCount, int iTimeoutMs, char cLevel = 0);
    // True when every message captured ends with a line feed.
    static bool AllEndWithLineFeed();
};

} // namespace qxtest

#endif // QX_TEST_LOG_CAPTURE_H
