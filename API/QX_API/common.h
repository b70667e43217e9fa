// common.h - threads, locks, auto-reset events and directory search.
// These classes never log, never throw, and report failure only through
// their results.
#ifndef QX_COMMON_H
#define QX_COMMON_H

#include <pthread.h>

#include "thread_annotations.h"

typedef void* (*THREADTYPE)(void*);

class CAPABILITY("mutex") C_Mutex {
public:
    C_Mutex();
    ~C_Mutex();
    void Enter() ACQUIRE();
    void Leave() RELEASE();
    bool TryEnter() TRY_ACQUIRE(true);

private:
    friend class C_Condition;
    C_Mutex(const C_Mutex&) = delete;
    C_Mutex& operator=(const C_Mutex&) = delete;
    pthread_mutex_t m_hMutex;
};

// Holds a C_Mutex for the lifetime of a scope.
class SCOPED_CAPABILITY C_MutexLock {
public:
    explicit C_MutexLock(C_Mutex* pMutex) ACQUIRE(pMutex) : m_pMutex(pMutex) { m_pMutex->Enter(); }
    ~C_MutexLock() RELEASE() { m_pMutex->Leave(); }

private:
    C_MutexLock(const C_MutexLock&) = delete;
    C_MutexLock& operator=(const C_MutexLock&) = delete;
    C_Mutex* m_pMutex;
};

// A condition that threads wait for while holding a C_Mutex: the waiter
// sleeps until another thread that changed the guarded state calls
// SignalAll. Times are measured on the monotonic clock, so setting the
// system clock neither shortens nor stretches a wait.
class C_Condition {
public:
    C_Condition();
    ~C_Condition();
    // Releases pMutex while waiting and holds it again on return. i_iTimeout
    // in ms, -1 without limit; false when the time ran out. A wake-up does not
    // prove the state changed: callers test it again in a loop.
    bool Wait(C_Mutex* pMutex, int i_iTimeout) REQUIRES(pMutex);
    void SignalAll();

private:
    C_Condition(const C_Condition&) = delete;
    C_Condition& operator=(const C_Condition&) = delete;
    pthread_cond_t m_hCond;
};

class C_Thread {
public:
    C_Thread(THREADTYPE i_pThread, void* i_pParam);
    ~C_Thread();
    // Joins the thread; i_iTimeout is accepted but the wait is unbounded.
    bool WaitForThreadExit(int i_iTimeout);
    static int NumberOfCPUs();

private:
    C_Thread(const C_Thread&) = delete;
    C_Thread& operator=(const C_Thread&) = delete;
    pthread_t m_hThread;
    bool m_bStarted;
    bool m_bJoined;
};

// Auto-reset event: a Wait that returns consumes the signal.
class C_Event {
public:
    C_Event();
    ~C_Event();
    void Signal();
    // i_iTimeout in ms; -1 waits without limit, 0 only tests.
    bool Wait(int i_iTimeout);

private:
    C_Event(const C_Event&) = delete;
    C_Event& operator=(const C_Event&) = delete;
    pthread_mutex_t m_hMutex;
    pthread_cond_t m_hCond;
    volatile bool m_bSignaled;
};

struct S_FileSearch;

class C_FileSystem {
public:
    static void* FileSearchOpen(char* i_szPath, char* i_szWild);
    static bool FileSearchNext(void* i_pHandle, char* o_szFilename, int i_iSize);
    static void FileSearchClose(void* i_pHandle);
    static void CreateDir(char* i_szDirname);
};

#endif // QX_COMMON_H
