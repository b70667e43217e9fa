// futex_event.h - an auto-reset event that enters the kernel only when a
// thread sleeps on it: a signal with nobody waiting is two atomic operations,
// and a sleeper is woken by one system call. The frame-ready event of a
// stream is signalled for every frame; a condition variable under a mutex
// costs the woken reader a second sleep on that mutex whenever the signaller
// still holds it, and the signaller a second wake.
#ifndef QX_FUTEX_EVENT_H
#define QX_FUTEX_EVENT_H

#include <atomic>
#include <cstdint>

class C_FutexEvent {
public:
    C_FutexEvent() = default;
    // Sets the event and wakes one sleeper, if any.
    void Signal();
    // Takes the event: true when it was set or became set within
    // i_iTimeoutMs (-1: no limit, 0 or another negative value: only tests).
    // One signal is taken by one waiter.
    bool Wait(int i_iTimeoutMs);

private:
    C_FutexEvent(const C_FutexEvent&) = delete;
    C_FutexEvent& operator=(const C_FutexEvent&) = delete;
    std::atomic<uint32_t> m_iSet{0};      // the futex word: 1 while set
    std::atomic<uint32_t> m_iSleepers{0}; // threads in (or entering) the kernel's wait
};

#endif // QX_FUTEX_EVENT_H
