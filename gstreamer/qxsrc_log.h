// qxsrc_log.h - the library's log lines as GStreamer debug output of the
// "qxsrc" category, instead of the library's standard output.
#ifndef GST_QXSRC_LOG_H
#define GST_QXSRC_LOG_H

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(gst_qx_src_debug);

// Routes the library's logging into the debug category, with the levels the
// category's threshold shows. Library-wide: it replaces any logging set up
// before in this process.
void QxLogToGstDebug(void);

#endif // GST_QXSRC_LOG_H
