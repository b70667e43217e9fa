// logger.h - the library's one diagnostic channel.
#ifndef QX_LOGGER_H
#define QX_LOGGER_H

#include <atomic>

#include "common.h"

typedef void (*LOGCALLBACKTYPE)(char* szMetadata, char* szMessage);

#define QX_LOGGER_MSG_SIZE 2560
#define QX_LOGGER_TIME_SIZE 24
#define QX_LOGGER_META_SIZE 64

class C_Logger {
public:
    C_Logger();
    ~C_Logger();
    void SetLogLevel(int iLogLevel);
    void SetOutLevel(int iOutLevel);
    void AssignFile(const char* szFilename);
    void AssignCallback(LOGCALLBACKTYPE pFunction);
    void Print(int iLevel, const char* szFmt, ...) __attribute__((format(printf, 3, 4)));
    static void PrintToFile(char* szFilename, const char* szFmt, ...) __attribute__((format(printf, 2, 3)));

    int GetLogLevel() const { return m_iLogLevel; }
    int GetOutLevel() const { return m_iOutLevel; }

private:
    C_Logger(const C_Logger&) = delete;
    C_Logger& operator=(const C_Logger&) = delete;
    // Plain stores without a lock: a message printed concurrently sees the
    // old or the new value.
    std::atomic<int> m_iLogLevel;
    std::atomic<int> m_iOutLevel;
    char* m_szFilename;
    LOGCALLBACKTYPE m_pLogCallback;
    C_Mutex* m_pMutex;
};

#endif // QX_LOGGER_H
