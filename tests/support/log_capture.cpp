// log_capture.cpp - the log callback of the tests.
#include "log_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qx_api.h"

namespace qxtest {

namespace {

// Gathers the messages the library logs into one list shared by the whole process, guarded by a
// mutex, with a condition variable that wakes waiting tests. Collect appends to it as the
// callback, while the query methods count, copy or wait under the same mutex. Install has to
// succeed first, because nothing is gathered until the callback is set.
std::mutex gclMutex;
std::condition_variable gclChanged;
std::vector<LoggedLine> gaLines;

// Runs inside the logger's lock: it must not call into the library.
void Collect(char* szMetadata, char* szMessage)
{
    std::lock_guard<std::mutex> lock(gclMutex);
    gaLines.push_back({szMetadata && szMetadata[0] ? szMetadata[0] : '?', szMessage ? szMessage : ""});
    gclChanged.notify_all();
}

// The caller must hold gclMutex. A message counts once, however often it contains szPart.
int CountLocked(const std::string& szPart, char cLevel)
{
    int iCount = 0;
    for (const LoggedLine& stLine : gaLines)
        iCount += (cLevel == 0 || stLine.cLevel == cLevel) && stLine.szText.find(szPart) != std::string::npos;
    return iCount;
}

} // namespace

bool LogCapture::Install()
{
    return QX_SetLogging(0x200F, nullptr, Collect) == QX_Success;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(gclMutex);
    gaLines.clear();
}

std::vector<LoggedLine> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(gclMutex);
    return gaLines;
}

int LogCapture::Count(const std::string& szPart, char cLevel)
{
    std::lock_guard<std::mutex> lock(gclMutex);
    return CountLocked(szPart, cLevel);
}

bool LogCapture::WaitFor(const std::string& szPart, int iCount, int iTimeoutMs, char cLevel)
{
    std::unique_lock<std::mutex> lock(gclMutex);
    // The condition is tested before the first wait too, so messages logged earlier count.
    return gclChanged.wait_for(lock, std::chrono::milliseconds(iTimeoutMs),
                               [&] { return CountLocked(szPart, cLevel) >= iCount; });
}

bool LogCapture::AllEndWithLineFeed()
{
    std::lock_guard<std::mutex> lock(gclMutex);
    for (const LoggedLine& stLine : gaLines)
        if (stLine.szText.empty() || stLine.szText.back() != '\n')
            return false;
    return true;
}

} // namespace qxtest
