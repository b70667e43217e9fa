// stream_control.cpp - the wanted mode of a stream thread, set under a lock,
// with a wake handle for the thread's socket waits.
#include "stream_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "deadline.h"

C_StreamControl::C_StreamControl()
    : m_hWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_eWanted(QX_STREAM_MODE_STOPPED), m_iRequested(0),
      m_iTaken(0), m_iReached(0), m_eReached(QX_STREAM_MODE_STOPPED)
{
    pthread_mutex_init(&m_hMutex, nullptr);
    pthread_condattr_t stAttr;
    pthread_condattr_init(&stAttr);
    pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_hReached, &stAttr);
    pthread_condattr_destroy(&stAttr);
}

C_StreamControl::~C_StreamControl()
{
    pthread_cond_destroy(&m_hReached);
    pthread_mutex_destroy(&m_hMutex);
    if (m_hWake != -1)
        close(m_hWake);
}

uint64_t C_StreamControl::Request(E_StreamMode i_eMode)
{
    pthread_mutex_lock(&m_hMutex);
    m_eWanted = i_eMode;
    const uint64_t iRequest = m_iRequested.load() + 1;
    m_iRequested = iRequest;
    const uint64_t iOne = 1;
    // Fails only when the counter is about to overflow, which means the
    // handle is readable already.
    (void)!write(m_hWake, &iOne, sizeof(iOne));
    pthread_mutex_unlock(&m_hMutex);
    return iRequest;
}

bool C_StreamControl::WaitReached(uint64_t i_iRequest, E_StreamMode i_eMode, int i_iTimeoutMs)
{
    timespec stDeadline;
    clock_gettime(CLOCK_MONOTONIC, &stDeadline);
    stDeadline.tv_sec += i_iTimeoutMs / 1000;
    stDeadline.tv_nsec += long(i_iTimeoutMs % 1000) * 1000000L;
    if (stDeadline.tv_nsec > 999999999L) {
        stDeadline.tv_sec += 1;
        stDeadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m_hMutex);
    int iWait = 0;
    while (m_iReached < i_iRequest && iWait == 0)
        iWait = i_iTimeoutMs < 0 ? pthread_cond_wait(&m_hReached, &m_hMutex)
                                 : pthread_cond_timedwait(&m_hReached, &m_hMutex, &stDeadline);
    const bool bReached = m_iReached >= i_iRequest && m_eReached == i_eMode;
    pthread_mutex_unlock(&m_hMutex);
    return bReached;
}

E_StreamMode C_StreamControl::Take(uint64_t* o_piRequest)
{
    pthread_mutex_lock(&m_hMutex);
    // The wake handle is written only together with a new request (under
    // this lock): with none outstanding there is nothing to read, and the
    // stream thread saves a system call per frame.
    if (m_iRequested.load() != m_iTaken.load()) {
        uint64_t iCount = 0;
        (void)!read(m_hWake, &iCount, sizeof(iCount));
    }
    const E_StreamMode eWanted = m_eWanted;
    const uint64_t iRequest = m_iRequested;
    m_iTaken = iRequest;
    pthread_mutex_unlock(&m_hMutex);
    *o_piRequest = iRequest;
    return eWanted;
}

void C_StreamControl::Reached(E_StreamMode i_eMode, uint64_t i_iRequest)
{
    pthread_mutex_lock(&m_hMutex);
    if (i_iRequest > m_iReached || i_eMode != m_eReached) {
        m_iReached = i_iRequest;
        m_eReached = i_eMode;
        pthread_cond_broadcast(&m_hReached);
    }
    pthread_mutex_unlock(&m_hMutex);
}

void C_StreamControl::WaitForRequest(int i_iTimeoutMs)
{
    C_Deadline clDeadline(i_iTimeoutMs);
    while (!Pending()) {
        int iLeft = clDeadline.RemainingMs();
        if (iLeft == 0)
            return;
        pollfd stPoll = {m_hWake, POLLIN, 0};
        if (poll(&stPoll, 1, iLeft) < 0 && errno != EINTR)
            return;
    }
}
