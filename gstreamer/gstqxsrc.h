// gstqxsrc.h - "qxsrc", a live GStreamer source that delivers the frames of
// one time-of-flight camera through libqx_api.
#ifndef GST_QXSRC_H
#define GST_QXSRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QX_SRC (gst_qx_src_get_type())
G_DECLARE_FINAL_TYPE(GstQxSrc, gst_qx_src, GST, QX_SRC, GstPushSrc)

// Registers the element "qxsrc" with plugin (null for a program that links
// the element in: it is then registered for that process alone).
gboolean gst_qx_src_register(GstPlugin* plugin);

G_END_DECLS

#endif // GST_QXSRC_H
