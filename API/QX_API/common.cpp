// common.cpp - threads, locks, auto-reset events and directory search on
// POSIX threads and directory streams.
#include "common.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---------------------------------------------------------------- C_Mutex

C_Mutex::C_Mutex()
{
    pthread_mutex_init(&m_hMutex, nullptr);
}

C_Mutex::~C_Mutex()
{
    pthread_mutex_destroy(&m_hMutex);
}

void C_Mutex::Enter()
{
    pthread_mutex_lock(&m_hMutex);
}

void C_Mutex::Leave()
{
    pthread_mutex_unlock(&m_hMutex);
}

bool C_Mutex::TryEnter()
{
    return pthread_mutex_trylock(&m_hMutex) == 0;
}

// ------------------------------------------------------------ C_Condition

C_Condition::C_Condition()
{
    pthread_condattr_t stAttr;
    pthread_condattr_init(&stAttr);
    pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_hCond, &stAttr);
    pthread_condattr_destroy(&stAttr);
}

C_Condition::~C_Condition()
{
    pthread_cond_destroy(&m_hCond);
}

bool C_Condition::Wait(C_Mutex* pMutex, int i_iTimeout)
{
    if (i_iTimeout == -1)
        return pthread_cond_wait(&m_hCond, &pMutex->m_hMutex) == 0;
    timespec stDeadline;
    clock_gettime(CLOCK_MONOTONIC, &stDeadline);
    const int iTimeout = i_iTimeout < 0 ? 0 : i_iTimeout;
    stDeadline.tv_sec += iTimeout / 1000;
    stDeadline.tv_nsec += static_cast<long>(iTimeout % 1000) * 1000000L;
    if (stDeadline.tv_nsec > 999999999L) {
        stDeadline.tv_sec += 1;
        stDeadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&m_hCond, &pMutex->m_hMutex, &stDeadline) == 0;
}

void C_Condition::SignalAll()
{
    pthread_cond_broadcast(&m_hCond);
}

// --------------------------------------------------------------- C_Thread

C_Thread::C_Thread(THREADTYPE i_pThread, void* i_pParam)
    : m_hThread(), m_bStarted(false), m_bJoined(false)
{
    m_bStarted = i_pThread != nullptr &&
                 pthread_create(&m_hThread, nullptr, i_pThread, i_pParam) == 0;
}

C_Thread::~C_Thread()
{
    // The owner ends the thread and joins it through WaitForThreadExit.
}

bool C_Thread::WaitForThreadExit(int /*i_iTimeout*/)
{
    // A thread that never started, or one already joined, has nothing to
    // reclaim; joining a handle twice is undefined.
    if (!m_bStarted || m_bJoined)
        return false;
    m_bJoined = true;
    return pthread_join(m_hThread, nullptr) == 0;
}

int C_Thread::NumberOfCPUs()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// ---------------------------------------------------------------- C_Event

C_Event::C_Event() : m_bSignaled(false)
{
    pthread_mutex_init(&m_hMutex, nullptr);
    // Timed waits measure against the monotonic clock: a step of the time of
    // day must neither end a wait early nor stretch it.
    pthread_condattr_t stAttr;
    pthread_condattr_init(&stAttr);
    pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_hCond, &stAttr);
    pthread_condattr_destroy(&stAttr);
}

C_Event::~C_Event()
{
    pthread_mutex_lock(&m_hMutex);
    pthread_cond_broadcast(&m_hCond);
    pthread_mutex_unlock(&m_hMutex);
    pthread_cond_destroy(&m_hCond);
    pthread_mutex_destroy(&m_hMutex);
}

void C_Event::Signal()
{
    pthread_mutex_lock(&m_hMutex);
    m_bSignaled = true;
    pthread_cond_signal(&m_hCond);
    pthread_mutex_unlock(&m_hMutex);
}

// Absolute deadline on the monotonic clock, the clock the event's condition
// variable measures against.
static timespec EventDeadline(int i_iTimeout)
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    timespec stDeadline;
    stDeadline.tv_sec = stNow.tv_sec + i_iTimeout / 1000;
    long iNSec = static_cast<long>(stNow.tv_nsec) +
                 static_cast<long>(i_iTimeout % 1000) * 1000000L;
    if (iNSec > 999999999L) {
        stDeadline.tv_sec += 1;
        iNSec -= 1000000000L;
    } else if (iNSec < 0) {
        // A negative timeout other than -1 lies in the past: keep the
        // nanoseconds valid so the wait times out instead of failing.
        stDeadline.tv_sec -= 1;
        iNSec += 1000000000L;
    }
    stDeadline.tv_nsec = iNSec;
    return stDeadline;
}

bool C_Event::Wait(int i_iTimeout)
{
    const bool bUnlimited = i_iTimeout == -1;
    timespec stDeadline = {};
    if (!bUnlimited)
        stDeadline = EventDeadline(i_iTimeout);

    pthread_mutex_lock(&m_hMutex);
    int iResult = 0;
    while (!m_bSignaled && iResult == 0) {
        if (bUnlimited)
            iResult = pthread_cond_wait(&m_hCond, &m_hMutex);
        else
            iResult = pthread_cond_timedwait(&m_hCond, &m_hMutex, &stDeadline);
    }
    // A signal that arrives just as the deadline passes is still a signal:
    // it is consumed here, so it must be reported, not lost.
    const bool bSignaled = m_bSignaled;
    m_bSignaled = false;
    pthread_mutex_unlock(&m_hMutex);
    return bSignaled;
}

// ----------------------------------------------------------- C_FileSystem

struct S_FileSearch {
    DIR* pDir;
    char szWild[32];
};

void* C_FileSystem::FileSearchOpen(char* i_szPath, char* i_szWild)
{
    if (i_szPath == nullptr || i_szWild == nullptr)
        return nullptr;
    // A cut pattern would match other names than asked for: refuse it.
    if (strlen(i_szWild) >= sizeof(S_FileSearch::szWild))
        return nullptr;

    S_FileSearch* pSearch = static_cast<S_FileSearch*>(calloc(1, sizeof(S_FileSearch)));
    if (pSearch == nullptr)
        return nullptr;
    strcpy(pSearch->szWild, i_szWild);
    pSearch->pDir = opendir(i_szPath);
    return pSearch;
}

bool C_FileSystem::FileSearchNext(void* i_pHandle, char* o_szFilename, int i_iSize)
{
    S_FileSearch* pSearch = static_cast<S_FileSearch*>(i_pHandle);
    if (pSearch == nullptr || o_szFilename == nullptr || i_iSize < 1 || pSearch->pDir == nullptr)
        return false;

    for (;;) {
        dirent* pEntry = readdir(pSearch->pDir);
        if (pEntry == nullptr)
            return false;
        if (fnmatch(pSearch->szWild, pEntry->d_name, FNM_PATHNAME | FNM_NOESCAPE | FNM_PERIOD) != 0)
            continue;
        strncpy(o_szFilename, pEntry->d_name, static_cast<size_t>(i_iSize));
        o_szFilename[i_iSize - 1] = '\0';
        return true;
    }
}

void C_FileSystem::FileSearchClose(void* i_pHandle)
{
    S_FileSearch* pSearch = static_cast<S_FileSearch*>(i_pHandle);
    if (pSearch == nullptr)
        return;
    if (pSearch->pDir != nullptr)
        closedir(pSearch->pDir);
    free(pSearch);
}

void C_FileSystem::CreateDir(char* i_szDirname)
{
    if (i_szDirname == nullptr)
        return;
    mkdir(i_szDirname, 0755);
}
