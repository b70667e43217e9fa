// timer.h - millisecond interval timer on the time-of-day clock.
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
    // The same value without restarting the interval.
    double PeekInterval();

private:
    struct S_TimeOfDay {
        int64_t iSec;
        int64_t iUSec;
    };
    S_TimeOfDay m_stLastTime;
    double m_dPeekTime;
};

#endif // QX_TIMER_H
