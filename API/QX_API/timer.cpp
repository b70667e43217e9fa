// timer.cpp - millisecond interval timer on the time-of-day clock.
#include "timer.h"

#include <sys/time.h>

C_Timer::C_Timer()
{
    Reset();
}

static void ReadTimeOfDay(int64_t& o_iSec, int64_t& o_iUSec)
{
    timeval stNow;
    gettimeofday(&stNow, nullptr);
    o_iSec = stNow.tv_sec;
    o_iUSec = stNow.tv_usec;
}

void C_Timer::Reset()
{
    ReadTimeOfDay(m_stLastTime.iSec, m_stLastTime.iUSec);
    m_dPeekTime = 0.0;
}

double C_Timer::GetInterval()
{
    S_TimeOfDay stNow;
    ReadTimeOfDay(stNow.iSec, stNow.iUSec);
    // Whole milliseconds of the microsecond difference (truncated toward
    // zero) plus whole seconds.
    double dElapsed = static_cast<double>((stNow.iUSec - m_stLastTime.iUSec) / 1000) +
                      static_cast<double>(stNow.iSec - m_stLastTime.iSec) * 1000.0;
    // Callers divide by intervals: never report zero.
    if (dElapsed == 0.0)
        dElapsed = 0.001;
    double dResult = dElapsed + m_dPeekTime;
    m_dPeekTime = 0.0;
    m_stLastTime = stNow;
    return dResult;
}

double C_Timer::PeekInterval()
{
    // The time measured so far is kept and handed out again by the next
    // GetInterval, so peeking does not shorten the measured interval.
    m_dPeekTime = GetInterval();
    return m_dPeekTime;
}
