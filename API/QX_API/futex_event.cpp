// futex_event.cpp - see futex_event.h.
#include "futex_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

long long NowNs()
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<long long>(stNow.tv_sec) * 1000000000LL + stNow.tv_nsec;
}

// Sleeps while *pWord is 0, at most iNs (< 0: no limit); returns at once
// when the word is no longer 0, and may return early for no reason.
void SleepWhileZero(std::atomic<uint32_t>* pWord, long long iNs)
{
    timespec stRelative;
    timespec* pRelative = nullptr;
    if (iNs >= 0) {
        stRelative.tv_sec = static_cast<time_t>(iNs / 1000000000LL);
        stRelative.tv_nsec = static_cast<long>(iNs % 1000000000LL);
        pRelative = &stRelative;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAIT_PRIVATE, 0u, pRelative, nullptr, 0);
}

} // namespace

// The sleeper counts itself before it sleeps and the signaller sets the word
// before it counts the sleepers (both sequentially consistent): either the
// signaller sees the sleeper and wakes it, or the kernel's check of the word
// at the start of the sleep sees it set.
void C_FutexEvent::Signal()
{
    m_iSet.store(1);
    if (m_iSleepers.load() != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_iSet), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool C_FutexEvent::Wait(int i_iTimeoutMs)
{
    if (m_iSet.exchange(0) != 0)
        return true;
    if (i_iTimeoutMs == 0 || i_iTimeoutMs < -1)
        return false;
    const bool bUnlimited = i_iTimeoutMs == -1;
    const long long iDeadline = bUnlimited ? 0 : NowNs() + static_cast<long long>(i_iTimeoutMs) * 1000000LL;
    for (;;) {
        long long iLeft = -1;
        if (!bUnlimited) {
            iLeft = iDeadline - NowNs();
            if (iLeft <= 0)
                return m_iSet.exchange(0) != 0;
        }
        m_iSleepers.fetch_add(1);
        SleepWhileZero(&m_iSet, iLeft);
        m_iSleepers.fetch_sub(1);
        if (m_iSet.exchange(0) != 0)
            return true;
    }
}
