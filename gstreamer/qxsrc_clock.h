// qxsrc_clock.h - a frame's host receive time as a running time of the
// pipeline, so buffers are stamped when their frame arrived rather than when
// they were pushed.
#ifndef GST_QXSRC_CLOCK_H
#define GST_QXSRC_CLOCK_H

#include <gst/gst.h>

// Running time of the moment iReceiveMonotonicNs (CLOCK_MONOTONIC), for an
// element whose clock and base time are given: the frame's age now is taken
// off the clock's present time, so any pipeline clock works. 0 when the
// moment lies before the base time; GST_CLOCK_TIME_NONE without a clock.
GstClockTime QxReceiveRunningTime(GstClock* pClock, GstClockTime iBaseTime, guint64 iReceiveMonotonicNs);

#endif // GST_QXSRC_CLOCK_H
