// qxapi_channel.cpp - frame channels. The receiving end listens on
// 127.0.0.1:5000+n, the sending end connects there; each frame travels as
// the 52-byte public frame header followed by its pixel data.
#include "qxapi_channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common.h"
#include "qx_internal.h"
#include "qxapi_channel_drain.h"
#include "socket_2.h"
#include "qxapi_guard.h"
#include "qxapi_calls.h"

namespace {

enum {
    kStateClosed = 0,
    kStateOpeningRecv = 1,
    kStateOpeningSend = 2,
    kStateOpenRecv = 3,
    kStateOpenSend = 4
};

const int kHeaderBytes = static_cast<int>(sizeof(QX_FRAME_HEADER));
// The socket counts bytes in int; larger frames move in pieces of this size.
const uint64_t kMaxPiece = 1ull << 30;
// Skipped data passes through the socket's receive list; small pieces keep a
// peer's made-up frame size from filling memory.
const uint64_t kDiscardPiece = 1ull << 20;

// Where a receiving end stands between two calls, so that a receive that
// fails part-way leaves the stream in step: a header already taken is kept
// and the next call completes its frame, and data of a refused frame still
// to be skipped is skipped before the next header is read.
struct S_ChannelRecvProgress {
    bool bHeaderPending;
    QX_FRAME_HEADER stHeader;
    uint64_t uiDiscardLeft;
};

S_ChannelRecvProgress gChannelRecv[QX_MAX_CHANNELS];

// The background sender of each sending end's queue (null for other ends).
C_ChannelDrain* gChannelDrain[QX_MAX_CHANNELS];

// Holds a sending end's lock, if it has a drain, for the lifetime of a scope.
class C_SendEndLock {
public:
    explicit C_SendEndLock(int i_iChannel)
        : m_pclMutex(gChannelDrain[i_iChannel] ? gChannelDrain[i_iChannel]->Lock() : nullptr)
    {
        if (m_pclMutex)
            m_pclMutex->Enter();
    }
    ~C_SendEndLock()
    {
        if (m_pclMutex)
            m_pclMutex->Leave();
    }

private:
    C_SendEndLock(const C_SendEndLock&) = delete;
    C_SendEndLock& operator=(const C_SendEndLock&) = delete;
    C_Mutex* m_pclMutex;
};

// Called by the sending thread while no drain runs; the drain's lock guards
// the socket from then on.
void StartDrain(int i_iChannel, C_Socket* i_pclSocket)
{
    C_ChannelDrain* pclDrain = new C_ChannelDrain(i_pclSocket);
    if (!pclDrain->IsRunning()) {
        delete pclDrain;
        pclDrain = nullptr;
    }
    gChannelDrain[i_iChannel] = pclDrain;
}

// Stops the background sender; its queue is then the closer's.
void StopDrain(int i_iChannel)
{
    delete gChannelDrain[i_iChannel];
    gChannelDrain[i_iChannel] = nullptr;
}

bool IsBadChannel(int i_iChannel)
{
    return i_iChannel < 0 || i_iChannel >= QX_MAX_CHANNELS;
}

void ResetRecvProgress(int i_iChannel)
{
    std::memset(&gChannelRecv[i_iChannel], 0, sizeof(gChannelRecv[i_iChannel]));
}

// A listening descriptor bound to 127.0.0.1 only: a channel links processes
// of this host, so no other host may connect and feed it frames. -1 when the
// port cannot be had.
int CreateLoopbackListener(int i_iPort)
{
    int hSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (hSock == -1)
        return -1;
    int iReuse = 1;
    (void)setsockopt(hSock, SOL_SOCKET, SO_REUSEADDR, &iReuse, sizeof(iReuse));
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(i_iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 || listen(hSock, 1) != 0) {
        close(hSock);
        return -1;
    }
    return hSock;
}

// Waits for the sender (ten waits of a second) and takes its connection;
// null when none came or the accept failed.
C_Socket* AcceptSender(int i_hListen)
{
    for (int iWait = 0; iWait < QX_CHANNEL_ACCEPT_WAITS; ++iWait) {
        pollfd stPoll = {i_hListen, POLLIN, 0};
        int iReady = poll(&stPoll, 1, QX_CHANNEL_ACCEPT_WAIT_MS);
        if (iReady < 0 && errno != EINTR)
            return nullptr;
        if (iReady <= 0)
            continue;
        int hConn = accept4(i_hListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (hConn == -1) {
            // A connection that vanished before it was taken: keep waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                continue;
            return nullptr;
        }
        C_Socket* pclSocket = new C_Socket();
        if (!pclSocket->AttachConnected(hConn)) {
            close(hConn);
            delete pclSocket;
            return nullptr;
        }
        return pclSocket;
    }
    return nullptr;
}

QX_Result FailOpen(int i_iChannel)
{
    gChannels[i_iChannel].iState = kStateClosed;
    QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_OpenFrameChannel[%d]: Timeout or other socket error\n", i_iChannel);
    return QX_TIMEOUT;
}

// The open helpers run on an entry claimed in an opening state, outside the
// channel-table lock: connecting and accepting take seconds.
QX_Result OpenSendEnd(int i_iChannel)
{
    C_Socket* pclSocket = new C_Socket();

    bool bConnected = pclSocket->Connect("127.0.0.1", QX_CHANNEL_PORT_BASE + i_iChannel, QX_CHANNEL_CONNECT_TIMEOUT_MS);
    if (bConnected) {
        // The connection must still stand: one reset or closed at once shows
        // as a receive that closes the socket.
        pclSocket->WaitForReadEvent(0);
        pclSocket->FlushRecvBuffer();
        bConnected = pclSocket->GetSocketActive();
    }
    if (!bConnected) {
        delete pclSocket;
        return FailOpen(i_iChannel);
    }
    // Headers are small segments that should not wait for the peer's ack.
    pclSocket->SetNoDelay();
    gChannels[i_iChannel].pclSocket = pclSocket;
    gChannels[i_iChannel].iState = kStateOpenSend;
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_API QX_OpenFrameChannel[%d]: Send connection OK\n", i_iChannel);
    return QX_Success;
}

QX_Result OpenRecvEnd(int i_iChannel)
{
    int hListen = CreateLoopbackListener(QX_CHANNEL_PORT_BASE + i_iChannel);

    if (hListen == -1)
        return FailOpen(i_iChannel);
    C_Socket* pclSocket = AcceptSender(hListen);
    close(hListen);
    if (!pclSocket)
        return FailOpen(i_iChannel);
    gChannels[i_iChannel].pclSocket = pclSocket;
    gChannels[i_iChannel].iState = kStateOpenRecv;
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_API QX_OpenFrameChannel[%d]: Recv connection OK\n", i_iChannel);
    return QX_Success;
}

// Sends i_uiLength bytes through the socket's queue; true when all were taken.
bool SendAll(C_Socket* i_pclSocket, char* i_pData, uint64_t i_uiLength)
{
    while (i_uiLength > 0) {
        int iPiece = static_cast<int>(i_uiLength < kMaxPiece ? i_uiLength : kMaxPiece);
        if (i_pclSocket->SendQueued(i_pData, iPiece) != iPiece)
            return false;
        i_pData += iPiece;
        i_uiLength -= static_cast<uint64_t>(iPiece);
    }
    return true;
}

// Takes exactly i_iLength bytes (null o_pData discards them); a receive that
// fails takes nothing.
bool ReceivePiece(C_Socket* i_pclSocket, char* o_pData, int i_iLength)
{
    int iLength = i_iLength;
    return i_pclSocket->GetRecvBuffer(o_pData, &iLength, QX_CHANNEL_RECV_TIMEOUT_MS, nullptr, nullptr) &&
           iLength == i_iLength;
}

// Skips what is left of a refused frame's data.
bool DiscardPendingData(C_Socket* i_pclSocket, S_ChannelRecvProgress* io_pstProgress)
{
    while (io_pstProgress->uiDiscardLeft > 0) {
        uint64_t uiLeft = io_pstProgress->uiDiscardLeft;
        int iPiece = static_cast<int>(uiLeft < kDiscardPiece ? uiLeft : kDiscardPiece);
        if (!ReceivePiece(i_pclSocket, nullptr, iPiece))
            return false;
        io_pstProgress->uiDiscardLeft -= static_cast<uint64_t>(iPiece);
    }
    return true;
}

// Receives a frame's data. A frame that fits one receive either arrives whole
// or leaves the socket untouched (the header stays pending). A larger one that
// fails part-way is lost: the rest is skipped so the next frame stays whole.
bool ReceiveFrameData(C_Socket* i_pclSocket, S_ChannelRecvProgress* io_pstProgress, char* o_pData,
                      uint64_t i_uiLength)
{
    uint64_t uiDone = 0;
    while (uiDone < i_uiLength) {
        uint64_t uiLeft = i_uiLength - uiDone;
        int iPiece = static_cast<int>(uiLeft < kMaxPiece ? uiLeft : kMaxPiece);
        if (!ReceivePiece(i_pclSocket, o_pData + uiDone, iPiece)) {
            if (uiDone > 0) {
                io_pstProgress->bHeaderPending = false;
                io_pstProgress->uiDiscardLeft = uiLeft;
            }
            return false;
        }
        uiDone += static_cast<uint64_t>(iPiece);
    }
    return true;
}

// Closing a socket drops what its queue still holds, so a sending end first
// lets the queue drain while the receiver keeps taking it (giving up after a
// second without progress, or when the receiver has gone).
void DrainSendQueue(C_Socket* i_pclSocket)
{
    typedef std::chrono::steady_clock Clock;
    const std::chrono::milliseconds kIdleLimit(QX_CHANNEL_CLOSE_IDLE_MS);
    Clock::time_point tLastProgress = Clock::now();
    int iQueued = i_pclSocket->SendBufferSize();
    while (iQueued > 0 && i_pclSocket->GetSocketActive() && Clock::now() - tLastProgress < kIdleLimit) {
        i_pclSocket->WaitForWriteEvent(50);
        i_pclSocket->UpdateQueued();
        i_pclSocket->WaitForReadEvent(0);
        i_pclSocket->FlushRecvBuffer();
        if (i_pclSocket->SendBufferSize() < iQueued) {
            iQueued = i_pclSocket->SendBufferSize();
            tLastProgress = Clock::now();
        }
    }
}

QX_Result FailGetFrame(int i_iChannel)
{
    QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_GetFrameFromChannel[%d]: Failed to get frame\n", i_iChannel);
    return QX_Failure;
}

} // namespace

uint64_t QX_ChannelDataLength(const QX_FRAME_HEADER* i_pstHeader)
{
    return static_cast<uint64_t>(i_pstHeader->ncols) * i_pstHeader->nrows * i_pstHeader->bytesperpixel;
}

void QX_CloseAllFrameChannels()
{
    if (!gpMutex2)
        return;
    C_MutexLock clLock(gpMutex2);
    for (int i = 0; i < QX_MAX_CHANNELS; ++i) {
        if (gChannels[i].iState != kStateOpenRecv && gChannels[i].iState != kStateOpenSend)
            continue;
        StopDrain(i);
        delete gChannels[i].pclSocket;
        gChannels[i].pclSocket = nullptr;
        ResetRecvProgress(i);
        gChannels[i].iState = kStateClosed;
    }
}

extern "C" {

QX_EXPORT QX_Result QX_OpenFrameChannel(int iChannel, int iFlags)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_INFO, "[____] QX_API QX_OpenFrameChannel[%d]: Flags 0x%02x\n", iChannel, iFlags);
    if (IsBadChannel(iChannel)) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_OpenFrameChannel[%d]: Bad channel\n", iChannel);
        return QX_BAD_HANDLE;
    }

    // Channels still open at QX_Exit are closed there.
    gpfnCloseFrameChannels = QX_CloseAllFrameChannels;
    const bool bSend = (iFlags & QX_CHANNEL_SEND) != 0;
    const bool bRecv = (iFlags & QX_CHANNEL_RECV) != 0;
    bool bBusy = false;
    {
        C_MutexLock lock(gpMutex2);
        bBusy = gChannels[iChannel].iState != kStateClosed;
        if (!bBusy) {
            ResetRecvProgress(iChannel);
            if (bSend)
                gChannels[iChannel].iState = kStateOpeningSend;
            else if (bRecv)
                gChannels[iChannel].iState = kStateOpeningRecv;
        }
    }
    if (bBusy) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_OpenFrameChannel[%d]: Channel busy\n", iChannel);
        return QX_DEVICE_BUSY;
    }
    if (bSend)
        return OpenSendEnd(iChannel);
    if (bRecv)
        return OpenRecvEnd(iChannel);
    return FailOpen(iChannel);
}
QX_API_GUARD_END("QX_OpenFrameChannel")

QX_EXPORT QX_Result QX_CloseFrameChannel(int iChannel)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_INFO, "[____] QX_API QX_CloseFrameChannel[%d]\n", iChannel);
    if (IsBadChannel(iChannel)) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_CloseFrameChannel[%d]: Bad channel\n", iChannel);
        return QX_BAD_HANDLE;
    }
    int iState = gChannels[iChannel].iState;
    if (iState == kStateClosed) {
        QX_LOG(QX_LEVEL_INFO, "[____] QX_API QX_CloseFrameChannel[%d]: Not open\n", iChannel);
        return QX_Success;
    }
    if (iState == kStateOpeningRecv || iState == kStateOpeningSend) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_CloseFrameChannel[%d]: In a connecting state\n", iChannel);
        return QX_NOT_SUPPORTED;
    }
    StopDrain(iChannel);
    if (iState == kStateOpenSend && gChannels[iChannel].pclSocket)
        DrainSendQueue(gChannels[iChannel].pclSocket);
    C_MutexLock clLock(gpMutex2);
    delete gChannels[iChannel].pclSocket;
    gChannels[iChannel].pclSocket = nullptr;
    ResetRecvProgress(iChannel);
    gChannels[iChannel].iState = kStateClosed;
    return QX_Success;
}
QX_API_GUARD_END("QX_CloseFrameChannel")

QX_EXPORT QX_Result QX_SendFrameToChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (IsBadChannel(iChannel)) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_SendFrameToChannel[%d]: Bad channel\n", iChannel);
        return QX_BAD_HANDLE;
    }
    if (!pHeader || !pPixels) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_SendFrameToChannel[%d]: Bad parameters\n", iChannel);
        return QX_BAD_PARAMETERS;
    }
    if (gChannels[iChannel].iState != kStateOpenSend) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_SendFrameToChannel[%d]: Not open to send\n", iChannel);
        return QX_NOT_SUPPORTED;
    }
    C_Socket* pclSocket = gChannels[iChannel].pclSocket;
    uint64_t uiDataLength = QX_ChannelDataLength(pHeader);
    C_SendEndLock clLock(iChannel);

    // Push out what is still queued. The receiver never writes, so anything
    // readable is its close (the socket then shuts) or bytes to throw away.
    pclSocket->WaitForWriteEvent(0);
    pclSocket->WaitForReadEvent(0);
    pclSocket->FlushRecvBuffer();

    // Data of earlier frames still waits for the receiver: a frame that does
    // not fit within the bound is refused whole, and the caller may try it
    // again once the receiver has caught up (the queue drains meanwhile).
    uint64_t uiQueued = static_cast<uint64_t>(pclSocket->SendBufferSize());
    uint64_t uiFrame = static_cast<uint64_t>(kHeaderBytes) + uiDataLength;
    if (pclSocket->GetSocketActive() && uiQueued > 0 && uiQueued + uiFrame > QX_CHANNEL_SEND_QUEUE_LIMIT) {
        QX_LOG(QX_LEVEL_WARNING, "[____] QX_API QX_SendFrameToChannel[%d]: Send queue full (%llu bytes queued)\n",
               iChannel, static_cast<unsigned long long>(uiQueued));
        return QX_DEVICE_BUSY;
    }

    // A closed socket takes nothing, so a frame goes out whole or not at all.
    bool bSent = pclSocket->GetSocketActive() && SendAll(pclSocket, reinterpret_cast<char*>(pHeader), kHeaderBytes) &&
                 SendAll(pclSocket, static_cast<char*>(pPixels), uiDataLength);
    if (!bSent) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_SendFrameToChannel[%d]: Send frame failed\n", iChannel);
        return QX_Failure;
    }
    // The rest of the frame goes out in the background. The drain starts with
    // the first frame the connection did not take whole: a sender that never
    // outruns its receiver starts no thread.
    if (pclSocket->SendBufferSize() > 0) {
        if (!gChannelDrain[iChannel])
            StartDrain(iChannel, pclSocket);
        if (gChannelDrain[iChannel])
            gChannelDrain[iChannel]->Kick();
    }
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_API QX_SendFrameToChannel[%d]: Send frame OK\n", iChannel);
    return QX_Success;
}
QX_API_GUARD_END("QX_SendFrameToChannel")

QX_EXPORT QX_Result QX_GetFrameFromChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels,
                                           size_t* piPixelsByteLen)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (IsBadChannel(iChannel)) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_GetFrameFromChannel[%d]: Bad channel\n", iChannel);
        return QX_BAD_HANDLE;
    }
    if (!pHeader || !pPixels || !piPixelsByteLen) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_GetFrameFromChannel[%d]: Bad parameters\n", iChannel);
        return QX_BAD_PARAMETERS;
    }
    if (gChannels[iChannel].iState != kStateOpenRecv) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_GetFrameFromChannel[%d]: Not open to recv\n", iChannel);
        return QX_NOT_SUPPORTED;
    }
    C_Socket* pclSocket = gChannels[iChannel].pclSocket;
    S_ChannelRecvProgress* pstProgress = &gChannelRecv[iChannel];

    if (!DiscardPendingData(pclSocket, pstProgress))
        return FailGetFrame(iChannel);
    if (!pstProgress->bHeaderPending) {
        if (!ReceivePiece(pclSocket, reinterpret_cast<char*>(&pstProgress->stHeader), kHeaderBytes))
            return FailGetFrame(iChannel);
        pstProgress->bHeaderPending = true;
    }
    *pHeader = pstProgress->stHeader;

    uint64_t uiDataLength = QX_ChannelDataLength(&pstProgress->stHeader);
    if (*piPixelsByteLen < uiDataLength) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API QX_GetFrameFromChannel[%d]: Too small buffer (%llu, need %llu)\n",
               iChannel, static_cast<unsigned long long>(*piPixelsByteLen),
               static_cast<unsigned long long>(uiDataLength));
        // The frame is refused; its data is skipped now or, if it is not all
        // there yet, before the next header.
        pstProgress->bHeaderPending = false;
        pstProgress->uiDiscardLeft = uiDataLength;
        DiscardPendingData(pclSocket, pstProgress);
        return QX_BAD_PARAMETERS;
    }
    if (!ReceiveFrameData(pclSocket, pstProgress, static_cast<char*>(pPixels), uiDataLength))
        return FailGetFrame(iChannel);
    pstProgress->bHeaderPending = false;
    *piPixelsByteLen = static_cast<size_t>(uiDataLength);
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_API QX_GetFrameFromChannel[%d]: Got frame\n", iChannel);
    return QX_Success;
}
QX_API_GUARD_END("QX_GetFrameFromChannel")

} // extern "C"
