// qxsrc_clock.cpp - receive time to running time.
#include "qxsrc_clock.h"

#include <ctime>

namespace {

// Turns a frame's monotonic arrival stamp into running time by measuring the frame's age on that
// same clock, so the pipeline clock may count from another epoch.
guint64 MonotonicNowNs()
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<guint64>(stNow.tv_sec) * GST_SECOND + static_cast<guint64>(stNow.tv_nsec);
}

} // namespace

GstClockTime QxReceiveRunningTime(GstClock* pClock, GstClockTime iBaseTime, guint64 iReceiveMonotonicNs)
{
    if (!pClock || !GST_CLOCK_TIME_IS_VALID(iBaseTime))
        return GST_CLOCK_TIME_NONE;
    const GstClockTime iClockNow = gst_clock_get_time(pClock);
    const guint64 iMonotonicNow = MonotonicNowNs();
    // A stamp ahead of now would wrap the unsigned difference, so it counts as age 0.
    const guint64 iAge = iMonotonicNow > iReceiveMonotonicNs ? iMonotonicNow - iReceiveMonotonicNs : 0;
    // Tested as a sum because the unsigned subtraction below would wrap: clock 100, base 90 and
    // age 20 give 0.
    if (iClockNow < iBaseTime + iAge)
        return 0;
    return iClockNow - iAge - iBaseTime;
}
