// qxapi_channel.h - frame channels: numbered one-way TCP links on the local
// host that carry frames (the public frame header, then the pixel data)
// from one process to another.
#ifndef QXAPI_CHANNEL_H
#define QXAPI_CHANNEL_H

#include <cstdint>

#include "qx_api.h"

// Channel n uses TCP port 5000 + n on 127.0.0.1.
#define QX_CHANNEL_PORT_BASE 5000
#define QX_CHANNEL_CONNECT_TIMEOUT_MS 5000
// The receiving end waits this many times this long for its sender.
#define QX_CHANNEL_ACCEPT_WAITS 10
#define QX_CHANNEL_ACCEPT_WAIT_MS 1000
// Each wait for more bytes of a frame.
#define QX_CHANNEL_RECV_TIMEOUT_MS 5000

// What a sending end may hold in its socket's queue. The system's socket
// buffers already keep several frames for a receiver that lags; the queue
// takes the part of a frame they did not, so frames go out whole. An empty
// queue takes any one frame; otherwise a frame is taken only while the queue
// stays within this bound and is refused whole beyond it. So the queue holds
// at most one frame or this bound, and large frames are not copied into a
// queue while the receiver is behind.
#define QX_CHANNEL_SEND_QUEUE_LIMIT (1024 * 1024)

// Closing a sending end waits for its queue to drain until this long passes
// without progress.
#define QX_CHANNEL_CLOSE_IDLE_MS 1000

// Bytes of pixel data that follow a header on a channel: ncols x nrows x
// bytesperpixel (at most 65535^3, so it always fits in 64 bits).
uint64_t QX_ChannelDataLength(const QX_FRAME_HEADER* i_pstHeader);

// Closes every end still open (for the library's shutdown); opening ends are
// left to their opener.
void QX_CloseAllFrameChannels();

#endif // QXAPI_CHANNEL_H
