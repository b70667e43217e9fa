// timer.h - millisecond interval timer on the monotonic clock (a step of the
// time of day neither shortens nor stretches a measured interval).
#ifndef QX_TIMER_H
#define QX_TIMER_H

#include <cstdint>

class C_Timer {
public:
    C_Timer();
    ~C_Timer() {}
    void Reset();
    // Milliseconds since the last Reset or GetInterval; restarts the interval.
    double GetInterval();
    // The same value without restarting the interval; any number of peeks
    // leaves the interval as it was.
    double PeekInterval();

private:
    struct S_TimeOfDay {
        int64_t iSec;
        int64_t iUSec;
    };
    double ElapsedSince(const S_TimeOfDay& stNow) const;
    S_TimeOfDay m_stLastTime;
};

#endif // QX_TIMER_H
