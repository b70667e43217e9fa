// qxsrc_log.cpp - library logging into the GStreamer debug system.
#include "qxsrc_log.h"

#include <cstring>

#include "qx_api.h"

namespace {

// Called inside the library's logger lock: it must not call the library.
void ForwardLogLine(char* szMetadata, char* szMessage)
{
    if (!szMessage)
        return;
    const size_t iLength = std::strlen(szMessage);
    // One trailing newline is left out by length, without changing the library's buffer: "abc\n"
    // has length 4 and shows 3 characters. The precision of %.*s has to be an int.
    const int iShown = static_cast<int>(iLength > 0 && szMessage[iLength - 1] == '\n' ? iLength - 1 : iLength);
    // The first metadata character selects the level; a line without metadata counts as info.
    const char cLevel = szMetadata ? szMetadata[0] : 'I';
    switch (cLevel) {
    case 'E':
        GST_CAT_ERROR(gst_qx_src_debug, "%.*s", iShown, szMessage);
        break;
    case 'W':
        GST_CAT_WARNING(gst_qx_src_debug, "%.*s", iShown, szMessage);
        break;
    case 'I':
        GST_CAT_INFO(gst_qx_src_debug, "%.*s", iShown, szMessage);
        break;
    default:
        GST_CAT_LOG(gst_qx_src_debug, "%.*s", iShown, szMessage);
        break;
    }
}

} // namespace

void QxLogToGstDebug(void)
{
    // The threshold is read once per call, so raising it later requests no further levels from the
    // library until this runs again.
    const GstDebugLevel eThreshold = gst_debug_category_get_threshold(gst_qx_src_debug);
    int iLevels = QX_LOG_ERROR | QX_LOG_WARNING;
    if (eThreshold >= GST_LEVEL_INFO)
        iLevels |= QX_LOG_INFO;
    // A threshold of GST_LEVEL_DEBUG lies below LOG and leaves trace off.
    if (eThreshold >= GST_LEVEL_LOG)
        iLevels |= QX_LOG_TRACE;
    QX_SetLogging(iLevels, nullptr, ForwardLogLine);
}
