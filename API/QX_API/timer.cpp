// timer.cpp - millisecond interval timer on the monotonic clock.
#include "timer.h"

#include <ctime>

C_Timer::C_Timer()
{
    Reset();
}

static void ReadClock(int64_t& o_iSec, int64_t& o_iUSec)
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    o_iSec = stNow.tv_sec;
    o_iUSec = stNow.tv_nsec / 1000;
}

void C_Timer::Reset()
{
    ReadClock(m_stLastTime.iSec, m_stLastTime.iUSec);
}

double C_Timer::ElapsedSince(const S_TimeOfDay& stNow) const
{
    // Whole milliseconds of the microsecond difference (truncated toward
    // zero) plus whole seconds.
    double dElapsed = static_cast<double>((stNow.iUSec - m_stLastTime.iUSec) / 1000) +
                      static_cast<double>(stNow.iSec - m_stLastTime.iSec) * 1000.0;
    // Callers divide by intervals: never report zero.
    if (dElapsed == 0.0)
        dElapsed = 0.001;
    return dElapsed;
}

double C_Timer::GetInterval()
{
    S_TimeOfDay stNow;
    ReadClock(stNow.iSec, stNow.iUSec);
    double dResult = ElapsedSince(stNow);
    m_stLastTime = stNow;
    return dResult;
}

double C_Timer::PeekInterval()
{
    // Measured from the unchanged start of the interval: a peek neither cuts
    // off the fraction of a millisecond it sees nor adds the 0.001 floor to
    // the interval, so frequent peeks cannot lose or invent time.
    S_TimeOfDay stNow;
    ReadClock(stNow.iSec, stNow.iUSec);
    return ElapsedSince(stNow);
}
