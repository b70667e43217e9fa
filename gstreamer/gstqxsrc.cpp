// gstqxsrc.cpp - the "qxsrc" element: opens a camera when the pipeline
// starts, learns the frame size from the first frame (or from the window),
// and has the library write every frame straight into the buffer it pushes.
#include "gstqxsrc.h"

#include <gst/video/video.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qx_api.h"
#include "qx_commands.h"
#include "qxsrc_clock.h"
#include "qxsrc_device.h"
#include "qxsrc_frame_meta.h"
#include "qxsrc_frame_wait.h"
#include "qxsrc_log.h"
#include "qxsrc_plane.h"
#include "qxsrc_window.h"

// Delivers camera frames to a pipeline as a live push source. Starting it copies the properties,
// opens and configures the camera, and fixes the frame size at once if a window is set; otherwise
// the first frame fixes it. Each create call waits for a frame, written directly into a pool
// buffer or, while the size is unknown, into a maximum-size buffer parked in pPending;
// FinishBuffer then stamps it. A change of size runs through SetFrameSize and Renegotiate, in that
// order. Size fields are shared with query threads under the object lock, while stop requests
// travel through a separate mutex and condition.
GST_DEBUG_CATEGORY(gst_qx_src_debug);
#define GST_CAT_DEFAULT gst_qx_src_debug

namespace {

// The camera's frame bounds: a frame never holds more rows or columns.
const int kMaxFrameRows = 1280;
const int kMaxFrameCols = 960;
// The library keeps this many frames for a slow reader before dropping.
const int kLibraryQueuedFrames = 5;

const int kDefaultTimeoutMs = 5000;
// With a pause of 100 ms between attempts, 2000 ms gives roughly 20 retries before a busy camera
// is reported as an error.
const int kBusyRetryMs = 2000;
const int kBusyRetryPauseMs = 100;
// Pause between two waits while an outage lasts. A lost connection is reported without delay, so
// without this pause ReadFrame would spin; at 50 ms it asks at most about 20 times a second.
const int kReconnectPollMs = 50;
const QxSrcPlane kDefaultPlane = QXSRC_PLANE_Z;

// GObject property ids start at 1, so PROP_0 only occupies the zero that may not be installed.
enum {
    PROP_0,
    PROP_DEVICE,
    PROP_PLANE,
    PROP_WINDOW,
    PROP_FPS,
    PROP_TIMEOUT_MS,
    PROP_RECONNECT,
};

} // namespace

// Instance data, split by who may touch it. GObject hands out zeroed memory and runs no C++
// constructors, so gst_qx_src_init assigns the members that need more than zero bytes.
struct _GstQxSrc {
    GstPushSrc parent;

    // Properties, under the object lock.
    gchar* szDevice;
    // Holds a QxSrcPlane value, stored as gint because it passes through GEnum values; start()
    // casts it back.
    gint ePlane;
    gchar* szWindow;
    gint iFps;
    gint iTimeoutMs;
    guint iReconnectMs;

    // Set by start(); the size fields also by the streaming thread, under
    // the object lock, as caps queries read them from other threads.
    QX_Device_Handle_t hDev;
    // Tells whether hDev is valid. CloseCamera tests this flag and not the handle, so the two must
    // be set and cleared together.
    gboolean bOpen;
    QxPlaneLayout stLayout;
    QxWindow stWindow;
    // The members ending in Running are copies taken by start(), so a property changed during
    // streaming has no effect until the next start.
    gint iTimeoutMsRunning;
    // Starts as "interval above 0", but ConfigureCamera clears it when the library refuses
    // reconnection. From then on a lost camera is an error and no longer a warning.
    gboolean bReconnect;
    gint iFpsRunning;
    // Gates negotiation: while FALSE, get_caps answers with the template caps and negotiate does
    // nothing. When TRUE, stInfo and stGeometry are both filled in and describe the same size.
    gboolean bSizeKnown;
    GstVideoInfo stInfo;
    // Where the wanted plane lies in the bytes the library writes. It can differ from the default
    // layout stInfo implies, and FinishBuffer reconciles the two.
    QxFrameGeometry stGeometry;
    GstClockTime iFrameDuration;

    // Streaming thread only.
    gboolean bVideoMeta; // downstream reads strides and offsets from a video meta
    GstBuffer* pPending; // the frame that told the size, pushed first
    QxFrameFacts stPendingFacts;
    guint64 iOffset;
    // Limits an outage to one warning, however many waits fail during it; the next frame clears
    // it.
    gboolean bOutageReported;

    // Stop requests of the pipeline (unlock / unlock_stop).
    GMutex clWaitMutex;
    GCond clWaitCond;
    // Guarded by clWaitMutex, not by the object lock, and it stays set until unlock_stop, so a
    // request made between two waits is still seen by the next one.
    gboolean bStopping;
};

// Also generates gst_qx_src_parent_class, through which the overrides below reach the base class
// implementations.
G_DEFINE_TYPE(GstQxSrc, gst_qx_src, GST_TYPE_PUSH_SRC)

// ---------------------------------------------------------------------------
// The plane enumeration
// ---------------------------------------------------------------------------

#define GST_TYPE_QX_SRC_PLANE (gst_qx_src_plane_get_type())
static GType gst_qx_src_plane_get_type(void)
{
    // Zero means not registered yet. The once guard makes concurrent first callers wait for a
    // single registration, as registering a type name twice fails.
    static gsize iType = 0;
    // GObject keeps a pointer to this table instead of copying it, so it has to be static and end
    // with the zero entry.
    static const GEnumValue aValues[] = {
        {QXSRC_PLANE_Z, "Distance Z, 16-bit grey (GRAY16_LE)", "z"},
        {QXSRC_PLANE_B, "Brightness B, 16-bit grey (GRAY16_LE)", "b"},
        {QXSRC_PLANE_X, "Coordinate X, signed 16-bit in GRAY16_LE", "x"},
        {QXSRC_PLANE_Y, "Coordinate Y, signed 16-bit in GRAY16_LE", "y"},
        {QXSRC_PLANE_BZXY, "All four: B, Z, X, Y per pixel as the R, G, B, A words of RGBA64_LE", "bzxy"},
        {QXSRC_PLANE_ARGB, "32-bit colour of colour cameras (BGRA)", "argb"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&iType)) {
        GType iNew = g_enum_register_static("GstQxSrcPlane", aValues);
        g_once_init_leave(&iType, iNew);
    }
    return static_cast<GType>(iType);
}

// The formats cover all plane choices: z, b, x and y use GRAY16_LE, bzxy uses RGBA64_LE and argb
// uses BGRA. A new plane with another format needs an entry here, or its caps fall outside the
// template.
static GstStaticPadTemplate gSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ GRAY16_LE, RGBA64_LE, BGRA }")));

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Waits up to iMs for a stop request; false when the pipeline wants the
// source to stop.
static bool PauseUnlessStopping(GstQxSrc* self, int iMs)
{
    // The flag is tested and the wait entered under one mutex, which unlock() also takes, so a
    // stop request cannot slip in between and be missed. With iMs of 0 or less the function only
    // reports the flag.
    g_mutex_lock(&self->clWaitMutex);
    if (!self->bStopping && iMs > 0) {
        // An absolute deadline: a spurious wakeup loops back into the wait without lengthening it.
        // The loop ends when the flag is set or the wait returns false at the deadline.
        const gint64 iUntil = g_get_monotonic_time() + static_cast<gint64>(iMs) * G_TIME_SPAN_MILLISECOND;
        while (!self->bStopping && g_cond_wait_until(&self->clWaitCond, &self->clWaitMutex, iUntil)) {
        }
    }
    const bool bGoOn = !self->bStopping;
    g_mutex_unlock(&self->clWaitMutex);
    return bGoOn;
}

static std::string ResultText(QX_Result iResult)
{
    // Pads to at least four hex digits, so 26 becomes "0x001a". A 32-bit value takes at most ten
    // characters and the terminator, well within the buffer.
    char szText[32];
    std::snprintf(szText, sizeof(szText), "0x%04x", static_cast<unsigned>(iResult));
    return szText;
}

// Frame size known: caps, library layout and frame duration follow from it.
static void SetFrameSize(GstQxSrc* self, int iWidth, int iHeight)
{
    // The object lock is not recursive, so callers must not hold it. Format, rate, geometry and
    // the known flag change in one locked step, so a caps query never sees a new width with an old
    // rate.
    GST_OBJECT_LOCK(self);
    // This call resets the whole video info, including the rate, which is why the rate is written
    // after it.
    gst_video_info_set_format(&self->stInfo, self->stLayout.eFormat, static_cast<guint>(iWidth),
                              static_cast<guint>(iHeight));
    if (self->iFpsRunning > 0) {
        GST_VIDEO_INFO_FPS_N(&self->stInfo) = self->iFpsRunning;
        GST_VIDEO_INFO_FPS_D(&self->stInfo) = 1;
    } else {
        // The camera's own rate; it is not known before frames arrive.
        GST_VIDEO_INFO_FPS_N(&self->stInfo) = 0;
        // A rate of 0/1 is how GStreamer caps express a variable frame rate.
        GST_VIDEO_INFO_FPS_D(&self->stInfo) = 1;
    }
    self->stGeometry = QxFrameGeometryFor(self->stLayout, iWidth, iHeight);
    self->bSizeKnown = TRUE;
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "frames of %d x %d, %" G_GSIZE_FORMAT " bytes from the library", iWidth, iHeight,
                    self->stGeometry.iLibraryBytes);
}

static void UpdateFrameDuration(GstQxSrc* self, uint32_t iReportedFrameRate)
{
    // A rate set by the property wins over the one the camera reports. With neither above 0 the
    // duration becomes GST_CLOCK_TIME_NONE; at 25 frames/s it is 40,000,000 ns and at 30 it is
    // 33,333,333 ns, rounded down.
    const int iRate = self->iFpsRunning > 0 ? self->iFpsRunning : static_cast<int>(iReportedFrameRate);
    // Locked because the latency query reads the duration from other threads.
    GST_OBJECT_LOCK(self);
    self->iFrameDuration = iRate > 0 ? gst_util_uint64_scale_int(GST_SECOND, 1, iRate) : GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
}

// Posts the error (or, with reconnection on, a warning) for a wait that
// ended without a frame. Returns the flow to give back.
static GstFlowReturn ReportWaitFailure(GstQxSrc* self, QxWaitResult eResult, const QxFrameFacts& stFacts)
{
    // GST_FLOW_OK from here does not mean a frame arrived; it tells ReadFrame to wait again. Frame
    // and TooSmall are handled by ReadFrame before it calls this function.
    switch (eResult) {
    case QxWaitResult::Stopping:
        // A requested stop is not a fault, so no message is posted; the flushing result simply
        // ends the streaming loop.
        return GST_FLOW_FLUSHING;
    case QxWaitResult::TimedOut:
    case QxWaitResult::Lost: {
        const bool bLost = eResult == QxWaitResult::Lost;
        // Only a timeout or a lost connection is waited out. A Failed result ends the stream even
        // with reconnection on.
        if (self->bReconnect) {
            if (!self->bOutageReported) {
                GST_ELEMENT_WARNING(self, RESOURCE, READ,
                                    (bLost ? "Camera connection lost, reconnecting" : "No frame from the camera, waiting"),
                                    ("no frame for %d ms (library result %s)", self->iTimeoutMsRunning,
                                     ResultText(stFacts.iResult).c_str()));
                self->bOutageReported = TRUE;
            }
            return GST_FLOW_OK; // wait on
        }
        if (bLost)
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Camera connection lost"),
                              ("the library reports the connection lost (result %s)",
                               ResultText(stFacts.iResult).c_str()));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("No frame from the camera within %d ms", self->iTimeoutMsRunning),
                              ("camera silent or connection lost (last library result %s)",
                               ResultText(stFacts.iResult).c_str()));
        return GST_FLOW_ERROR;
    }
    // Grouped with default so that a result without a case of its own also ends the stream with an
    // error instead of looping.
    case QxWaitResult::Failed:
    default:
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Reading a frame failed"),
                          ("library result %s", ResultText(stFacts.iResult).c_str()));
        return GST_FLOW_ERROR;
    }
}

// Waits for a frame into pData; the outage handling of ReportWaitFailure
// applied: with reconnection on, it waits on until a frame or a stop.
// GST_FLOW_OK with *pbTooSmall set when the frame did not fit.
static GstFlowReturn ReadFrame(GstQxSrc* self, guint8* pData, size_t iCapacity, QxFrameFacts* pFacts, bool* pbTooSmall)
{
    *pbTooSmall = false;
    // Hands the interruptible pause to the wait, so that pausing there notices unlock() as well.
    auto fnPause = [self](int iMs) { return PauseUnlessStopping(self, iMs); };
    for (;;) {
        // Each pass gets the full timeout again. With reconnection on, the total wait is therefore
        // unbounded and ends only with a frame, a frame that does not fit, a failure or a stop.
        const QxWaitResult eResult =
            QxWaitForFrame(self->hDev, pData, iCapacity, self->iTimeoutMsRunning, fnPause, pFacts);
        if (eResult == QxWaitResult::Frame) {
            if (self->bOutageReported)
                GST_INFO_OBJECT(self, "frames arrive again");
            // Rearms the warning, so a later outage is reported again.
            self->bOutageReported = FALSE;
            return GST_FLOW_OK;
        }
        if (eResult == QxWaitResult::TooSmall) {
            *pbTooSmall = true;
            return GST_FLOW_OK;
        }
        // Gets the facts of the failed wait, whose library result goes into the message text.
        const GstFlowReturn eFlow = ReportWaitFailure(self, eResult, *pFacts);
        if (eFlow != GST_FLOW_OK)
            return eFlow;
        // Reconnecting: the library answers "lost" at once until it is back.
        if (!PauseUnlessStopping(self, kReconnectPollMs))
            return GST_FLOW_FLUSHING;
    }
}

// Reads the next frame into a buffer large enough for any frame, so its
// size can be learnt; the buffer is kept and pushed first.
static GstFlowReturn ReadFrameOfUnknownSize(GstQxSrc* self)
{
    // Geometry for 960 columns by 1280 rows; the width comes first in this call. Any frame within
    // those bounds fits, whatever its real size.
    const QxFrameGeometry stMax = QxFrameGeometryFor(self->stLayout, kMaxFrameCols, kMaxFrameRows);
    // Allocated outside the pool, because without a frame size there are no caps yet and so no
    // pool.
    GstBuffer* pBuffer = gst_buffer_new_allocate(nullptr, stMax.iLibraryBytes, nullptr);
    if (!pBuffer) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Out of memory"), (nullptr));
        return GST_FLOW_ERROR;
    }
    GstMapInfo stMap;
    if (!gst_buffer_map(pBuffer, &stMap, GST_MAP_WRITE)) {
        gst_buffer_unref(pBuffer);
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not map a buffer"), (nullptr));
        return GST_FLOW_ERROR;
    }
    // Callers reach this function only with pPending empty, so storing the new buffer below does
    // not drop an earlier one.
    QxFrameFacts stFacts;
    bool bTooSmall = false;
    GstFlowReturn eFlow = ReadFrame(self, stMap.data, stMap.size, &stFacts, &bTooSmall);
    gst_buffer_unmap(pBuffer, &stMap);
    // Too small here means larger than the maximum geometry. A zero dimension is refused as well,
    // since no caps could describe it.
    if (eFlow == GST_FLOW_OK && (bTooSmall || stFacts.iCols == 0 || stFacts.iRows == 0)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("The camera sent a frame of an unusable size"),
                          ("%u x %u", stFacts.iCols, stFacts.iRows));
        eFlow = GST_FLOW_ERROR;
    }
    if (eFlow != GST_FLOW_OK) {
        gst_buffer_unref(pBuffer);
        return eFlow;
    }
    // Trims the visible size from the maximum allocation to the bytes of this frame, after the
    // unmap; the memory itself stays as large as allocated.
    gst_buffer_set_size(pBuffer, static_cast<gssize>(stFacts.iBytes));
    // Only records the size. The caller must call Renegotiate before the pending buffer is pushed,
    // so that the caps reach downstream ahead of it.
    SetFrameSize(self, stFacts.iCols, stFacts.iRows);
    // Ownership passes to the element. The buffer leaves through create or the growth path;
    // failing that, stop or finalize releases it.
    self->pPending = pBuffer;
    self->stPendingFacts = stFacts;
    return GST_FLOW_OK;
}

static GstFlowReturn Renegotiate(GstQxSrc* self)
{
    // Runs the element's own negotiate, then the base class, which reads the caps from get_caps
    // and has decide_allocation set up a new pool. SetFrameSize has to come first: with the size
    // unknown, negotiate would return TRUE without doing anything.
    if (!gst_base_src_negotiate(GST_BASE_SRC(self))) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream does not take the camera's frames"),
                          ("caps of %d x %d", GST_VIDEO_INFO_WIDTH(&self->stInfo),
                           GST_VIDEO_INFO_HEIGHT(&self->stInfo)));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    return GST_FLOW_OK;
}

// Reads the next frame into a buffer of the negotiated pool. A frame of
// another size than negotiated (the camera changed mode) renegotiates.
static GstFlowReturn ReadFrameIntoPoolBuffer(GstQxSrc* self, GstBuffer** ppBuffer, QxFrameFacts* pFacts)
{
    // Returns a new reference. It can be dropped right after the acquire, because an acquired
    // buffer keeps its pool alive itself.
    GstBufferPool* pPool = gst_base_src_get_buffer_pool(GST_BASE_SRC(self));
    if (!pPool) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No buffer pool negotiated"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstBuffer* pBuffer = nullptr;
    GstFlowReturn eFlow = gst_buffer_pool_acquire_buffer(pPool, &pBuffer, nullptr);
    gst_object_unref(pPool);
    if (eFlow != GST_FLOW_OK)
        return eFlow;

    GstMapInfo stMap;
    if (!gst_buffer_map(pBuffer, &stMap, GST_MAP_WRITE)) {
        gst_buffer_unref(pBuffer);
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not map a buffer"), (nullptr));
        return GST_FLOW_ERROR;
    }
    bool bTooSmall = false;
    // Passes the negotiated frame size as the capacity, not stMap.size. An allocation may be
    // larger than requested, and the larger value could let a grown frame in unnoticed.
    eFlow = ReadFrame(self, stMap.data, self->stGeometry.iLibraryBytes, pFacts, &bTooSmall);
    gst_buffer_unmap(pBuffer, &stMap);
    if (eFlow != GST_FLOW_OK) {
        gst_buffer_unref(pBuffer);
        return eFlow;
    }
    // Growth costs one frame: the one that did not fit is gone, and the next is read into a
    // maximum-size buffer. That buffer is returned directly, so create does not see it as pending.
    if (bTooSmall) {
        // A larger frame than negotiated; it is lost. Learn the new size.
        gst_buffer_unref(pBuffer);
        GST_INFO_OBJECT(self, "the camera's frames grew");
        eFlow = ReadFrameOfUnknownSize(self);
        if (eFlow == GST_FLOW_OK)
            eFlow = Renegotiate(self);
        if (eFlow != GST_FLOW_OK)
            return eFlow;
        *ppBuffer = self->pPending;
        *pFacts = self->stPendingFacts;
        // If Renegotiate failed above, this line is not reached and the frame stays pending;
        // stop() releases it.
        self->pPending = nullptr;
        return GST_FLOW_OK;
    }
    if (pFacts->iCols == 0 || pFacts->iRows == 0) {
        gst_buffer_unref(pBuffer);
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("The camera sent a frame of an unusable size"),
                          ("%u x %u", pFacts->iCols, pFacts->iRows));
        return GST_FLOW_ERROR;
    }
    // With a window set the caps stay at w x h, so the reported size is compared only for whole
    // frames.
    if (!self->stWindow.bSet && (pFacts->iCols != GST_VIDEO_INFO_WIDTH(&self->stInfo) ||
                                 pFacts->iRows != GST_VIDEO_INFO_HEIGHT(&self->stInfo))) {
        // A smaller frame: it fitted, in the library's layout for its size.
        GST_INFO_OBJECT(self, "the camera's frames shrank");
        // Cuts the buffer to this frame's bytes. It came from the old pool but stays valid while
        // Renegotiate replaces that pool, as the reference held here keeps it.
        gst_buffer_set_size(pBuffer, static_cast<gssize>(pFacts->iBytes));
        SetFrameSize(self, pFacts->iCols, pFacts->iRows);
        // SetFrameSize has already switched the geometry, so FinishBuffer will describe this
        // buffer with the new, smaller layout.
        eFlow = Renegotiate(self);
        if (eFlow != GST_FLOW_OK) {
            gst_buffer_unref(pBuffer);
            return eFlow;
        }
    }
    *ppBuffer = pBuffer;
    return GST_FLOW_OK;
}

// Timestamps, frame meta and layout description of a filled buffer. A peer
// that cannot read strides gets a copy in GStreamer's default layout.
static GstBuffer* FinishBuffer(GstQxSrc* self, GstBuffer* pBuffer, const QxFrameFacts& stFacts)
{
    // Consumes the reference to pBuffer and returns the buffer to push, which may be a different
    // one. When the library's layout equals the default, the caps alone describe the data and
    // neither meta nor copy is needed.
    if (!QxGeometryIsDefault(self->stGeometry, self->stInfo)) {
        if (self->bVideoMeta) {
            // Each format used here has a single plane, so only the first entry is set and the
            // rest are zero.
            gsize aiOffset[GST_VIDEO_MAX_PLANES] = {self->stGeometry.iOffset};
            gint aiStride[GST_VIDEO_MAX_PLANES] = {self->stGeometry.iStride};
            gst_buffer_add_video_meta_full(pBuffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&self->stInfo),
                                           GST_VIDEO_INFO_WIDTH(&self->stInfo), GST_VIDEO_INFO_HEIGHT(&self->stInfo),
                                           1, aiOffset, aiStride);
        } else {
            GstBuffer* pCopy = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->stInfo), nullptr);
            GstMapInfo stSrc, stDst;
            // Both results are kept so that only a successful map is undone. If the source cannot
            // be read or is shorter than the geometry needs, the copy is zeroed, since pushing it
            // as allocated would send uninitialised memory.
            const bool bSrc = gst_buffer_map(pBuffer, &stSrc, GST_MAP_READ);
            const bool bDst = gst_buffer_map(pCopy, &stDst, GST_MAP_WRITE);
            if (bSrc && bDst && stSrc.size >= self->stGeometry.iLibraryBytes)
                QxRepackToDefault(stSrc.data, self->stGeometry, self->stInfo, stDst.data);
            else if (bDst)
                std::memset(stDst.data, 0, stDst.size);
            if (bDst)
                gst_buffer_unmap(pCopy, &stDst);
            if (bSrc)
                gst_buffer_unmap(pBuffer, &stSrc);
            // The source goes back to its pool here; from now on the copy carries the timestamps
            // and the meta.
            gst_buffer_unref(pBuffer);
            pBuffer = pCopy;
        }
    }

    // Comes before the duration is stamped below, so a rate change reported with this frame
    // already counts for this frame.
    UpdateFrameDuration(self, stFacts.iReportedFrameRate);
    GstClock* pClock = gst_element_get_clock(GST_ELEMENT(self));
    // The timestamp derives from the arrival time recorded with the frame, not from the moment of
    // pushing, so time spent queued or in the copy above does not shift it. The clock can be null
    // if the pipeline has not chosen one yet.
    GST_BUFFER_PTS(pBuffer) =
        QxReceiveRunningTime(pClock, gst_element_get_base_time(GST_ELEMENT(self)), stFacts.iReceiveMonotonicNs);
    if (pClock)
        gst_object_unref(pClock);
    GST_BUFFER_DTS(pBuffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(pBuffer) = self->iFrameDuration;
    // Numbers the frames from 0 since start: the first gets offset 0 and end 1, the second 1 and
    // 2. Frames the camera or library dropped leave no gap here; the camera's own counter travels
    // in the frame meta.
    GST_BUFFER_OFFSET(pBuffer) = self->iOffset++;
    GST_BUFFER_OFFSET_END(pBuffer) = self->iOffset;
    QxFrameMetaAdd(pBuffer, stFacts.iFrameCounter, stFacts.iTemperature, stFacts.iReceiveRealtimeNs);
    return pBuffer;
}

// ---------------------------------------------------------------------------
// GstPushSrc / GstBaseSrc
// ---------------------------------------------------------------------------

static GstFlowReturn gst_qx_src_create(GstPushSrc* pPushSrc, GstBuffer** ppOut)
{
    GstQxSrc* self = GST_QX_SRC(pPushSrc);
    GstFlowReturn eFlow = GST_FLOW_OK;
    // True only for the first frame of a run without a window; later changes of size are handled
    // while reading into a pool buffer.
    if (!self->bSizeKnown) {
        // Negotiation waited for this: the first frame tells the size.
        eFlow = ReadFrameOfUnknownSize(self);
        if (eFlow == GST_FLOW_OK)
            eFlow = Renegotiate(self);
        if (eFlow != GST_FLOW_OK)
            return eFlow;
    }
    GstBuffer* pBuffer = nullptr;
    QxFrameFacts stFacts;
    // A pending frame goes out before anything new is read, which keeps the order of arrival.
    if (self->pPending) {
        pBuffer = self->pPending;
        stFacts = self->stPendingFacts;
        self->pPending = nullptr;
    } else {
        eFlow = ReadFrameIntoPoolBuffer(self, &pBuffer, &stFacts);
        if (eFlow != GST_FLOW_OK)
            return eFlow;
    }
    *ppOut = FinishBuffer(self, pBuffer, stFacts);
    return GST_FLOW_OK;
}

static GstCaps* gst_qx_src_get_caps(GstBaseSrc* pSrc, GstCaps* pFilter)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    GstCaps* pCaps = nullptr;
    // Queries arrive from other threads while the streaming thread may be changing the size; the
    // caps are built from a consistent stInfo under the lock.
    GST_OBJECT_LOCK(self);
    if (self->bSizeKnown)
        pCaps = gst_video_info_to_caps(&self->stInfo);
    GST_OBJECT_UNLOCK(self);
    if (!pCaps)
        pCaps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(pSrc));
    if (pFilter) {
        // The filter comes first, so its order of preference decides the order of the result. The
        // intersection is a new object, so the unfiltered caps are released; the filter stays with
        // the caller.
        GstCaps* pBoth = gst_caps_intersect_full(pFilter, pCaps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(pCaps);
        pCaps = pBoth;
    }
    return pCaps;
}

static gboolean gst_qx_src_negotiate(GstBaseSrc* pSrc)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    // Without a window the size comes with the first frame; create()
    // negotiates then.
    if (!self->bSizeKnown)
        return TRUE;
    return GST_BASE_SRC_CLASS(gst_qx_src_parent_class)->negotiate(pSrc);
}

static gboolean gst_qx_src_decide_allocation(GstBaseSrc* pSrc, GstQuery* pQuery)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    GstCaps* pCaps = nullptr;
    gst_query_parse_allocation(pQuery, &pCaps, nullptr);
    // Leaves the query without a pool of this element. ReadFrameIntoPoolBuffer reports an error if
    // it finds no pool, so frames are read that way only after a negotiation with known size.
    if (!pCaps || !self->bSizeKnown)
        return TRUE;
    // Remembers whether downstream can take strides and offsets; FinishBuffer chooses between
    // attaching a meta and copying by this flag.
    self->bVideoMeta = gst_query_find_allocation_meta(pQuery, GST_VIDEO_META_API_TYPE, nullptr);

    // Buffers of the library's layout, which may differ from the caps'
    // default layout (a stride picks one plane out of several): a pool of
    // our own, never one of downstream's, which would size for the caps.
    const guint iSize = static_cast<guint>(self->stGeometry.iLibraryBytes);
    guint iMin = 0, iMax = 0;
    // Takes over only the buffer count from downstream's first proposal; its pool and size are not
    // read.
    if (gst_query_get_n_allocation_pools(pQuery) > 0)
        gst_query_parse_nth_allocation_pool(pQuery, 0, nullptr, nullptr, &iMin, &iMax);
    // Two buffers more than downstream asks for: a request for 3 preallocates 5, and no proposal
    // at all gives 2.
    iMin += 2;
    GstBufferPool* pPool = gst_buffer_pool_new();
    GstStructure* pConfig = gst_buffer_pool_get_config(pPool);
    // No upper bound: acquiring never waits for downstream to give one back.
    gst_buffer_pool_config_set_params(pConfig, pCaps, iSize, iMin, 0);
    // Takes ownership of the configuration, even on failure, so only the pool is left to release.
    if (!gst_buffer_pool_set_config(pPool, pConfig)) {
        gst_object_unref(pPool);
        return FALSE;
    }
    // Replaces the first proposal, if there is one, because the base class takes its pool from
    // that entry.
    if (gst_query_get_n_allocation_pools(pQuery) > 0)
        gst_query_set_nth_allocation_pool(pQuery, 0, pPool, iSize, iMin, 0);
    else
        gst_query_add_allocation_pool(pQuery, pPool, iSize, iMin, 0);
    // The query holds its own reference to the pool, so this one can go.
    gst_object_unref(pPool);
    GST_DEBUG_OBJECT(self, "pool of %u-byte buffers, downstream %s video meta", iSize,
                     self->bVideoMeta ? "reads" : "does not read");
    return TRUE;
}

static gboolean gst_qx_src_query(GstBaseSrc* pSrc, GstQuery* pQuery)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    if (GST_QUERY_TYPE(pQuery) == GST_QUERY_LATENCY) {
        // A frame is stamped when it arrived and pushed up to a frame later;
        // the library holds a few frames for a slow pipeline.
        GST_OBJECT_LOCK(self);
        const GstClockTime iFrame = self->iFrameDuration;
        GST_OBJECT_UNLOCK(self);
        // At 25 frames/s this gives a minimum of 40 ms and a maximum of 5 x 40 = 200 ms. With no
        // known duration the minimum is 0 and the maximum unlimited.
        const GstClockTime iMin = GST_CLOCK_TIME_IS_VALID(iFrame) ? iFrame : 0;
        const GstClockTime iMax = GST_CLOCK_TIME_IS_VALID(iFrame) ? iFrame * kLibraryQueuedFrames : GST_CLOCK_TIME_NONE;
        gst_query_set_latency(pQuery, TRUE, iMin, iMax);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_qx_src_parent_class)->query(pSrc, pQuery);
}

static gboolean OpenCamera(GstQxSrc* self, const std::string& sPath)
{
    // A camera answers busy while it still tears down the connection of a
    // pipeline that just stopped: try again for a short while.
    const gint64 iBusyUntil = g_get_monotonic_time() + kBusyRetryMs * G_TIME_SPAN_MILLISECOND;
    QX_Device_Handle_t hDev = 0;
    QX_Result iOpen = QX_Open(sPath.c_str(), 0, &hDev);
    // Only the busy answer is retried; any other failure is reported at once. The deadline is
    // checked before each pause, so the last attempt can fall slightly after it.
    while (iOpen == QX_DEVICE_BUSY && g_get_monotonic_time() < iBusyUntil) {
        g_usleep(kBusyRetryPauseMs * 1000);
        iOpen = QX_Open(sPath.c_str(), 0, &hDev);
    }
    if (iOpen != QX_Success) {
        if (iOpen == QX_DEVICE_BUSY)
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Camera %s is in use by another connection", sPath.c_str()),
                              (nullptr));
        else if (iOpen == QX_INCORRECT_CALIBCONFIG)
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Camera %s has no configuration and calibration", sPath.c_str()),
                              (nullptr));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open camera %s", sPath.c_str()),
                              ("library result %s", ResultText(iOpen).c_str()));
        return FALSE;
    }
    // Stored only after success, so a failed open leaves the element marked as closed.
    self->hDev = hDev;
    self->bOpen = TRUE;
    return TRUE;
}

static void CloseCamera(GstQxSrc* self)
{
    // Does nothing on a second call or after a failed open, so both the error path of start() and
    // stop() can call it.
    if (self->bOpen)
        QX_Close(self->hDev);
    self->bOpen = FALSE;
    self->hDev = 0;
}

// Format, window, rate and reconnection; then the sensor is started.
static gboolean ConfigureCamera(GstQxSrc* self)
{
    const QxWindow& stWin = self->stWindow;
    // Without a window, width and height go in as 0 to ask for the whole frame. The flags select
    // which planes the library delivers and must match stLayout, from which the geometry is
    // computed.
    const QX_Result iFormat = QX_SetFrameDataFmt(self->hDev, stWin.iX, stWin.iY, stWin.bSet ? stWin.iWidth : 0,
                                                 stWin.bSet ? stWin.iHeight : 0, self->stLayout.iFormatFlags);
    if (iFormat != QX_Success) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("The camera refuses the window %d,%d,%d,%d", stWin.iX,
                                                     stWin.iY, stWin.iWidth, stWin.iHeight),
                          ("library result %s", ResultText(iFormat).c_str()));
        return FALSE;
    }
    if (self->iFpsRunning > 0) {
        // The property allows at most 600, so the narrowing to 16 bits loses nothing.
        int16_t iFps = static_cast<int16_t>(self->iFpsRunning);
        const QX_Result iRate = QX_IOCtl(self->hDev, CMD_DE_SET_FPS, &iFps, sizeof(iFps), nullptr, nullptr, nullptr);
        if (iRate != QX_Success) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("The camera refuses the frame rate %d", self->iFpsRunning),
                              ("library result %s", ResultText(iRate).c_str()));
            return FALSE;
        }
    }
    // A refusal here is only a warning: streaming goes on, but bReconnect is cleared so that later
    // outages end the stream instead of being waited out for ever.
    if (self->bReconnect) {
        guint iInterval = 0;
        GST_OBJECT_LOCK(self);
        iInterval = self->iReconnectMs;
        GST_OBJECT_UNLOCK(self);
        const QX_Result iReconnect = QX_SetReconnect(self->hDev, iInterval);
        if (iReconnect != QX_Success) {
            GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("Reconnection is not available; a lost camera ends the stream"),
                                ("library result %s", ResultText(iReconnect).c_str()));
            self->bReconnect = FALSE;
        }
    }
    // Comes last, so the first frames already have the chosen format and rate. On failure the
    // camera stays open here; start() closes it.
    const QX_Result iStart = QX_IOCtl(self->hDev, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    if (iStart != QX_Success) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The camera does not start streaming"),
                          ("library result %s", ResultText(iStart).c_str()));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_qx_src_start(GstBaseSrc* pSrc)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    // Shared by all instances of the element, so the library's log is connected once per process.
    static gsize iLogOnce = 0;
    if (g_once_init_enter(&iLogOnce)) {
        QxLogToGstDebug();
        g_once_init_leave(&iLogOnce, 1);
    }

    // Copies the properties in one locked step, so the slow work below runs without the lock and
    // sees one consistent set. State left from an earlier run is reset as well.
    GST_OBJECT_LOCK(self);
    const std::string sDevice = self->szDevice ? self->szDevice : "";
    const std::string sWindow = self->szWindow ? self->szWindow : "";
    self->stLayout = QxPlaneLayoutFor(static_cast<QxSrcPlane>(self->ePlane));
    self->iTimeoutMsRunning = self->iTimeoutMs;
    self->bReconnect = self->iReconnectMs > 0;
    self->iFpsRunning = self->iFps;
    self->bSizeKnown = FALSE;
    self->iFrameDuration = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
    self->iOffset = 0;
    self->bOutageReported = FALSE;
    self->bVideoMeta = FALSE;

    // Checked before the camera is looked up, so a malformed window fails without any network
    // access.
    if (!QxParseWindow(sWindow.c_str(), &self->stWindow)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Invalid window \"%s\": expected x,y,w,h", sWindow.c_str()),
                          (nullptr));
        return FALSE;
    }
    std::string sPath, sError;
    if (!QxResolveDevicePath(sDevice.c_str(), &sPath, &sError)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Camera \"%s\" not found: %s", sDevice.c_str(), sError.c_str()),
                          (nullptr));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "opening camera %s", sPath.c_str());
    if (!OpenCamera(self, sPath))
        return FALSE;
    if (!ConfigureCamera(self)) {
        CloseCamera(self);
        return FALSE;
    }
    // With a window the size is known now, so the caps can be negotiated before the first frame
    // and create() goes straight to the pool.
    if (self->stWindow.bSet)
        SetFrameSize(self, self->stWindow.iWidth, self->stWindow.iHeight);
    // No frame has reported a rate yet, hence 0: the duration becomes valid here only if the fps
    // property is set.
    UpdateFrameDuration(self, 0);
    return TRUE;
}

static gboolean gst_qx_src_stop(GstBaseSrc* pSrc)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    CloseCamera(self);
    // A frame read but not pushed belongs to the run that ends here; kept, it would be the first
    // buffer of the next one.
    if (self->pPending) {
        gst_buffer_unref(self->pPending);
        self->pPending = nullptr;
    }
    GST_OBJECT_LOCK(self);
    // Sends caps queries back to the template, since the next start may choose another plane or
    // window.
    self->bSizeKnown = FALSE;
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

// May be called from another thread while create() waits. Setting the flag under the mutex and
// then waking the waiters makes PauseUnlessStopping return false, which ends the read with a
// flushing result.
static gboolean gst_qx_src_unlock(GstBaseSrc* pSrc)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    g_mutex_lock(&self->clWaitMutex);
    self->bStopping = TRUE;
    g_cond_broadcast(&self->clWaitCond);
    g_mutex_unlock(&self->clWaitMutex);
    return TRUE;
}

// Has to clear the flag before streaming can resume; while it is set, every pause reports a stop.
static gboolean gst_qx_src_unlock_stop(GstBaseSrc* pSrc)
{
    GstQxSrc* self = GST_QX_SRC(pSrc);
    g_mutex_lock(&self->clWaitMutex);
    self->bStopping = FALSE;
    g_mutex_unlock(&self->clWaitMutex);
    return TRUE;
}

// ---------------------------------------------------------------------------
// GObject
// ---------------------------------------------------------------------------

static void gst_qx_src_set_property(GObject* pObject, guint iProp, const GValue* pValue, GParamSpec* pSpec)
{
    GstQxSrc* self = GST_QX_SRC(pObject);
    GST_OBJECT_LOCK(self);
    switch (iProp) {
    case PROP_DEVICE:
        // The old string is freed under the lock, as start() and get_property may be reading it.
        // g_free accepts null, so the first assignment needs no check.
        g_free(self->szDevice);
        self->szDevice = g_value_dup_string(pValue);
        break;
    case PROP_PLANE:
        self->ePlane = g_value_get_enum(pValue);
        break;
    case PROP_WINDOW:
        g_free(self->szWindow);
        self->szWindow = g_value_dup_string(pValue);
        break;
    case PROP_FPS:
        self->iFps = g_value_get_int(pValue);
        break;
    case PROP_TIMEOUT_MS:
        self->iTimeoutMs = g_value_get_int(pValue);
        break;
    case PROP_RECONNECT:
        self->iReconnectMs = g_value_get_uint(pValue);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(pObject, iProp, pSpec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_qx_src_get_property(GObject* pObject, guint iProp, GValue* pValue, GParamSpec* pSpec)
{
    GstQxSrc* self = GST_QX_SRC(pObject);
    GST_OBJECT_LOCK(self);
    switch (iProp) {
    case PROP_DEVICE:
        // Copies the string into the value, so the caller's text stays valid after the lock is
        // released and the property changes.
        g_value_set_string(pValue, self->szDevice);
        break;
    case PROP_PLANE:
        g_value_set_enum(pValue, self->ePlane);
        break;
    case PROP_WINDOW:
        g_value_set_string(pValue, self->szWindow);
        break;
    case PROP_FPS:
        g_value_set_int(pValue, self->iFps);
        break;
    case PROP_TIMEOUT_MS:
        g_value_set_int(pValue, self->iTimeoutMs);
        break;
    case PROP_RECONNECT:
        g_value_set_uint(pValue, self->iReconnectMs);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(pObject, iProp, pSpec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_qx_src_finalize(GObject* pObject)
{
    GstQxSrc* self = GST_QX_SRC(pObject);
    g_free(self->szDevice);
    g_free(self->szWindow);
    // Covers an element destroyed with a frame still pending.
    if (self->pPending)
        gst_buffer_unref(self->pPending);
    g_mutex_clear(&self->clWaitMutex);
    g_cond_clear(&self->clWaitCond);
    // Chained last, because the parent releases the instance that the lines above still use.
    G_OBJECT_CLASS(gst_qx_src_parent_class)->finalize(pObject);
}

static void gst_qx_src_init(GstQxSrc* self)
{
    self->szDevice = nullptr;
    self->ePlane = kDefaultPlane;
    self->szWindow = nullptr;
    self->iFps = 0;
    self->iTimeoutMs = kDefaultTimeoutMs;
    self->iReconnectMs = 0;
    // Assigned explicitly to get the defaults of the C++ types, which zeroed memory alone would
    // not provide.
    self->stWindow = QxWindow();
    self->stPendingFacts = QxFrameFacts();
    self->iFrameDuration = GST_CLOCK_TIME_NONE;
    gst_video_info_init(&self->stInfo);
    g_mutex_init(&self->clWaitMutex);
    g_cond_init(&self->clWaitCond);
    // A live source produces data only while playing and takes part in the pipeline's latency
    // calculation, which the latency query above answers.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    // FinishBuffer sets the timestamps from the arrival times, so the base class must not stamp
    // the buffers itself.
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}

static void gst_qx_src_class_init(GstQxSrcClass* pClass)
{
    GObjectClass* pObjectClass = G_OBJECT_CLASS(pClass);
    GstElementClass* pElementClass = GST_ELEMENT_CLASS(pClass);
    GstBaseSrcClass* pBaseClass = GST_BASE_SRC_CLASS(pClass);
    GstPushSrcClass* pPushClass = GST_PUSH_SRC_CLASS(pClass);

    pObjectClass->set_property = gst_qx_src_set_property;
    pObjectClass->get_property = gst_qx_src_get_property;
    pObjectClass->finalize = gst_qx_src_finalize;

    // The flag for mutability up to READY tells applications what start() implies: values are
    // picked up on the way to PAUSED, not while streaming. The static strings flag lets GObject
    // keep the literals without copying.
    const GParamFlags eFlags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        pObjectClass, PROP_DEVICE,
        g_param_spec_string("device", "Device",
                            "Camera to open: an address \"a.b.c.d:port\" (or \"a.b.c.d\" for port 1289), an index "
                            "\"N\" into the cameras found on the local networks (from 0), or a serial number; empty: "
                            "the first camera found",
                            nullptr, eFlags));
    g_object_class_install_property(
        pObjectClass, PROP_PLANE,
        g_param_spec_enum("plane", "Plane",
                          "What each frame carries: z, b, x or y as 16-bit grey (GRAY16_LE; x and y hold signed "
                          "values), bzxy as all four per pixel in RGBA64_LE (R=B, G=Z, B=X, A=Y), argb as the "
                          "32-bit colour of colour cameras (BGRA)",
                          GST_TYPE_QX_SRC_PLANE, kDefaultPlane, eFlags));
    g_object_class_install_property(
        pObjectClass, PROP_WINDOW,
        g_param_spec_string("window", "Window",
                            "Window of interest \"x,y,w,h\" in pixels of the camera frame; the caps are w x h and "
                            "parts outside the frame are zero. Empty: the whole frame",
                            nullptr, eFlags));
    g_object_class_install_property(
        pObjectClass, PROP_FPS,
        g_param_spec_int("fps", "Frame rate",
                         "Frame rate set on the camera, in frames/s (also the caps' rate); 0 keeps the camera's "
                         "own rate (caps then give a variable rate)",
                         0, 600, 0, eFlags));
    g_object_class_install_property(
        pObjectClass, PROP_TIMEOUT_MS,
        g_param_spec_int("timeout-ms", "Timeout",
                         "Longest wait for a frame, in ms; when it passes without one, or the connection is known to "
                         "be lost, the element posts an error (a warning with reconnect on, and waits on)",
                         1, G_MAXINT, kDefaultTimeoutMs, eFlags));
    g_object_class_install_property(
        pObjectClass, PROP_RECONNECT,
        g_param_spec_uint("reconnect", "Reconnect interval",
                          "Reconnection: 0 off (a lost camera ends the stream with an error); otherwise the library "
                          "reopens a lost camera every this many ms and frames resume",
                          0, G_MAXUINT, 0, eFlags));

    gst_element_class_set_static_metadata(pElementClass, "Time-of-flight camera source", "Source/Video",
                                          "Frames of an Ethernet-attached 3D time-of-flight camera: distance, "
                                          "brightness, coordinates or colour",
                                          "qx_api developers");
    gst_element_class_add_static_pad_template(pElementClass, &gSrcTemplate);
    // Marks the enumeration as part of the plugin's public interface, so that it is included in
    // the generated documentation.
    gst_type_mark_as_plugin_api(GST_TYPE_QX_SRC_PLANE, static_cast<GstPluginAPIFlags>(0));

    pBaseClass->start = gst_qx_src_start;
    pBaseClass->stop = gst_qx_src_stop;
    pBaseClass->get_caps = gst_qx_src_get_caps;
    pBaseClass->negotiate = gst_qx_src_negotiate;
    pBaseClass->decide_allocation = gst_qx_src_decide_allocation;
    pBaseClass->query = gst_qx_src_query;
    pBaseClass->unlock = gst_qx_src_unlock;
    pBaseClass->unlock_stop = gst_qx_src_unlock_stop;
    // create, unlike fill, lets the element supply its own buffer, which the maximum-size first
    // frame and the repacked copy both need.
    pPushClass->create = gst_qx_src_create;
}

gboolean gst_qx_src_register(GstPlugin* plugin)
{
    // Must come before the element is registered, since the code above logs through this category.
    GST_DEBUG_CATEGORY_INIT(gst_qx_src_debug, "qxsrc", 0, "time-of-flight camera source");
    QxFrameMetaRegister();
    // With rank none, automatic element selection passes this source over; a pipeline has to name
    // it.
    return gst_element_register(plugin, "qxsrc", GST_RANK_NONE, GST_TYPE_QX_SRC);
}
