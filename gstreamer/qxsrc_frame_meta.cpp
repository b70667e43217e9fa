// qxsrc_frame_meta.cpp - registration and attachment of the frame meta.
#include "qxsrc_frame_meta.h"

void QxFrameMetaRegister(void)
{
    static gsize iOnce = 0;
    if (g_once_init_enter(&iOnce)) {
        // No tags: the meta says nothing about pixel positions or format, so
        // elements that change those may keep it.
        static const gchar* aszTags[] = {nullptr};
        gst_meta_register_custom(GST_QX_FRAME_META_NAME, aszTags, nullptr, nullptr, nullptr);
        g_once_init_leave(&iOnce, 1);
    }
}

void QxFrameMetaAdd(GstBuffer* pBuffer, guint32 iFrameCounter, gint32 iTemperature, guint64 iReceiveTimeNs)
{
    GstCustomMeta* pMeta = gst_buffer_add_custom_meta(pBuffer, GST_QX_FRAME_META_NAME);
    if (!pMeta)
        return;
    GstStructure* pFields = gst_custom_meta_get_structure(pMeta);
    gst_structure_set(pFields, "frame-counter", G_TYPE_UINT, iFrameCounter, "temperature", G_TYPE_INT,
                      iTemperature, "receive-time", G_TYPE_UINT64, iReceiveTimeNs, nullptr);
}
