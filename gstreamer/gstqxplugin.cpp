// gstqxplugin.cpp - the GStreamer plugin that holds the element "qxsrc".
#include <gst/gst.h>

#include "gstqxsrc.h"

#ifndef PACKAGE
#define PACKAGE "qx_api"
#endif

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_qx_src_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qxsrc,
                  "Source element for Ethernet-attached 3D time-of-flight cameras", plugin_init, QX_PLUGIN_VERSION,
                  "LGPL", "qx_api", "https://localhost/qx_api")
