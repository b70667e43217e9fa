// logger.cpp - the library's one diagnostic channel: level filter and the
// file, callback and standard-output sinks.
#include "logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static const int QX_LOG_TO_FILE = 0x1000;
static const int QX_LOG_TO_STDOUT = 0x2000;

C_Logger::C_Logger()
    : m_iLogLevel(1),
      m_iOutLevel(QX_LOG_TO_STDOUT),
      m_szFilename(nullptr),
      m_pLogCallback(nullptr),
      m_pMutex(new C_Mutex())
{
}

C_Logger::~C_Logger()
{
    free(m_szFilename);
    delete m_pMutex;
}

void C_Logger::SetLogLevel(int iLogLevel)
{
    m_iLogLevel = iLogLevel & 0xFFFF;
}

void C_Logger::SetOutLevel(int iOutLevel)
{
    m_iOutLevel = iOutLevel & (QX_LOG_TO_FILE | QX_LOG_TO_STDOUT);
}

void C_Logger::AssignFile(const char* szFilename)
{
    C_MutexLock clLock(m_pMutex);
    free(m_szFilename);
    m_szFilename = szFilename != nullptr ? strdup(szFilename) : nullptr;
}

void C_Logger::AssignCallback(LOGCALLBACKTYPE pFunction)
{
    C_MutexLock clLock(m_pMutex);
    m_pLogCallback = pFunction;
}

// The letter of the highest of the levels 8, 4 and 2 that is set, else E.
static char LevelLetter(int iLevel)
{
    static const char szLetters[] = "EWIT";
    if (iLevel & 8)
        return szLetters[3];
    if (iLevel & 4)
        return szLetters[2];
    if (iLevel & 2)
        return szLetters[1];
    return szLetters[0];
}

// Local time of day as hh:mm:ss.mmm.
static void FormatTimeOfDay(char* o_szTime, size_t i_iSize)
{
    timeval stNow;
    gettimeofday(&stNow, nullptr);
    time_t iSeconds = stNow.tv_sec;
    tm stLocal;
    if (localtime_r(&iSeconds, &stLocal) == nullptr)
        memset(&stLocal, 0, sizeof(stLocal));
    snprintf(o_szTime, i_iSize, "%02d:%02d:%02d.%03d", stLocal.tm_hour, stLocal.tm_min,
             stLocal.tm_sec, static_cast<int>(stNow.tv_usec / 1000));
}

void C_Logger::Print(int iLevel, const char* szFmt, ...)
{
    const int iLogLevel = m_iLogLevel;
    const int iOutLevel = m_iOutLevel;
    if (iLogLevel == 0 || iOutLevel == 0 || szFmt == nullptr || (iLevel & iLogLevel) == 0)
        return;

    char szMessage[QX_LOGGER_MSG_SIZE];
    va_list args;
    va_start(args, szFmt);
    vsnprintf(szMessage, sizeof(szMessage), szFmt, args);
    va_end(args);
    szMessage[sizeof(szMessage) - 1] = '\0';

    const char cLetter = LevelLetter(iLevel);
    char szTime[QX_LOGGER_TIME_SIZE];
    FormatTimeOfDay(szTime, sizeof(szTime));

    if (iOutLevel & QX_LOG_TO_FILE) {
        // Opened and closed per message, so the file may be moved or removed
        // at any time and is created again by the next message.
        C_MutexLock clLock(m_pMutex);
        if (m_szFilename != nullptr) {
            FILE* pFile = fopen(m_szFilename, "ae");
            if (pFile != nullptr) {
                fprintf(pFile, "[%c %s] %s", cLetter, szTime, szMessage);
                fclose(pFile);
            }
        }
    }

    {
        // Inside the mutex the callback is never entered twice at once.
        C_MutexLock clLock(m_pMutex);
        if (m_pLogCallback != nullptr) {
            char szMetadata[QX_LOGGER_META_SIZE];
            snprintf(szMetadata, sizeof(szMetadata), "%c %s", cLetter, szTime);
            m_pLogCallback(szMetadata, szMessage);
        }
    }

    if (iOutLevel & QX_LOG_TO_STDOUT) {
        // One print per message keeps lines from different threads apart.
        printf("[%c %s] %s", cLetter, szTime, szMessage);
        fflush(stdout);
    }
}

void C_Logger::PrintToFile(char* szFilename, const char* szFmt, ...)
{
    if (szFilename == nullptr || szFmt == nullptr)
        return;
    char szMessage[QX_LOGGER_MSG_SIZE];
    va_list args;
    va_start(args, szFmt);
    vsnprintf(szMessage, sizeof(szMessage), szFmt, args);
    va_end(args);
    szMessage[sizeof(szMessage) - 1] = '\0';

    FILE* pFile = fopen(szFilename, "ae");
    if (pFile == nullptr)
        return;
    fputs(szMessage, pFile);
    fclose(pFile);
}
