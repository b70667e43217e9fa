// qxsrc_frame_meta.h - the buffer meta that carries a frame's camera data
// beside its pixels. It is a GstCustomMeta named "GstQxFrameMeta", so any
// application (C, Python) reads it without a header of ours:
//   GstCustomMeta* m = gst_buffer_get_custom_meta(buf, "GstQxFrameMeta");
//   const GstStructure* s = gst_custom_meta_get_structure(m);
//   gst_structure_get_uint(s, "frame-counter", &counter);
// Fields: "frame-counter" (guint, the camera's frame counter),
// "temperature" (gint, the camera's temperature reading), "receive-time"
// (guint64, ns since 1970, when the frame's last byte arrived at this host).
#ifndef GST_QXSRC_FRAME_META_H
#define GST_QXSRC_FRAME_META_H

#include <gst/gst.h>

#define GST_QX_FRAME_META_NAME "GstQxFrameMeta"

// Registers the meta once per process; later calls do nothing.
void QxFrameMetaRegister(void);

void QxFrameMetaAdd(GstBuffer* pBuffer, guint32 iFrameCounter, gint32 iTemperature, guint64 iReceiveTimeNs);

#endif // GST_QXSRC_FRAME_META_H
