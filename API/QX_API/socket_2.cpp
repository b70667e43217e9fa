// socket_2.cpp - the non-blocking IPv4 socket with its send queue and its
// read-ahead receive list. Failures are reported only through results.
#include "socket_2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "deadline.h"

namespace {

// One wait reads ahead at most this many packets.
const int kReadAheadPackets = 101;
const int kFirstReadPackets = 4; // packets offered by the first receive of a wait
// Freed packets kept for reuse; enough for one full read-ahead.
const size_t kFreePacketsKept = 128;
// A receive still missing at least this many bytes reads them straight into
// the caller's buffer instead of through packets.
const int kDirectReceiveMin = 16 * QX_SOCKET_PACKET_SIZE;
// Closing discards pending input; bound the discarding against a peer that
// keeps sending (32 MB, in calls of up to 1 MB).
const int kDrainCallsMax = 32;
const size_t kDrainCallBytes = size_t(1) << 20;
// A receive that waits for all the bytes its peer is expected to send
// together takes what came after this long: the peer may have sent less.
const int kExpectWaitMs = 100;
// WaitReady: the wake handle ended the wait.
const int kWoken = 2;

bool WouldBlock(int i_iErrno) {
    return i_iErrno == EAGAIN || i_iErrno == EWOULDBLOCK || i_iErrno == EINPROGRESS;
}

long long NowMs() {
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<long long>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
}

} // namespace

C_Socket::C_Socket()
    : m_bAcceptWillSucceed(false), m_hSock(-1), m_iBufferedReceive(0), m_iBufferedSend(0), m_iTotByteRcvd(0),
      m_iTotByteSent(0), m_pRcvPacketList(nullptr), m_stAddrDest(), m_stAddrLocal(), m_bListening(false),
      m_iListenOnPort(-1), m_iConnectResult(-1), m_bConnected(false), m_bUDP(false), m_iSendFrontOffset(0) {
    Init();
}

C_Socket::C_Socket(int i_iListenPort) : C_Socket() {
    InitListen(i_iListenPort);
}

C_Socket::~C_Socket() {
    Disconnect();
    ClearSendQueue();
    FlushRecvBuffer();
    delete m_pRcvPacketList;
    for (S_RecvData* pPacket : m_clFreePackets)
        delete pPacket;
}

bool C_Socket::Init() {
    CloseHandle();
    m_bAcceptWillSucceed = false;
    m_iConnectResult = -1;
    m_iListenOnPort = -1;
    m_bListening = false;
    m_bConnected = false;
    m_bUDP = false;
    memset(&m_stAddrDest, 0, sizeof(m_stAddrDest));
    memset(&m_stAddrLocal, 0, sizeof(m_stAddrLocal));
    m_iTotByteRcvd = 0;
    m_iTotByteSent = 0;
    if (m_pRcvPacketList)
        FlushRecvBuffer();
    else
        m_pRcvPacketList = new std::deque<S_RecvData*>;
    m_iBufferedReceive = 0;
    return true;
}

// ---------------------------------------------------------------- set-up

bool C_Socket::InitListen(int i_iPort) {
    if (m_hSock != -1)
        return false;
    // Close-on-exec: a child the application starts must not keep the
    // camera's connections (and the camera busy) after the application ends.
    m_hSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_hSock == -1)
        return false;
    int iReuse = 1;
    setsockopt(m_hSock, SOL_SOCKET, SO_REUSEADDR, &iReuse, sizeof(iReuse));
    SetNonBlocking();

    memset(&m_stAddrLocal, 0, sizeof(m_stAddrLocal));
    m_stAddrLocal.sin_family = AF_INET;
    m_stAddrLocal.sin_addr.s_addr = htonl(INADDR_ANY);
    m_stAddrLocal.sin_port = htons(static_cast<uint16_t>(i_iPort));
    if (bind(m_hSock, reinterpret_cast<sockaddr*>(&m_stAddrLocal), sizeof(m_stAddrLocal)) == -1) {
        OutputErrorMsg("C_Socket::InitListen: bind: ", errno);
        CloseHandle();
        return false;
    }
    if (listen(m_hSock, 128) == -1) {
        OutputErrorMsg("C_Socket::InitListen: listen: ", errno);
        CloseHandle();
        return false;
    }
    sockaddr_in stBound;
    socklen_t iLen = sizeof(stBound);
    if (getsockname(m_hSock, reinterpret_cast<sockaddr*>(&stBound), &iLen) == 0)
        m_iListenOnPort = ntohs(stBound.sin_port);
    else
        OutputErrorMsg("C_Socket::InitListen: getsockname: ", errno);
    m_bListening = true;
    return true;
}

C_Socket* C_Socket::AcceptConnection() {
    C_Socket* pNew = new C_Socket();
    m_bAcceptWillSucceed = false;
    if (m_hSock == -1) {
        delete pNew;
        return nullptr;
    }
    socklen_t iLen = sizeof(pNew->m_stAddrDest);
    pNew->m_hSock = accept4(m_hSock, reinterpret_cast<sockaddr*>(&pNew->m_stAddrDest), &iLen, SOCK_CLOEXEC);
    if (pNew->m_hSock == -1 && !WouldBlock(errno)) {
        OutputErrorMsg("C_Socket::AcceptConnection: accept: ", errno);
        delete pNew;
        return nullptr;
    }
    // A connection that vanished before accept leaves an object without a
    // descriptor: every operation on it fails.
    if (pNew->m_hSock != -1)
        pNew->SetNonBlocking();
    pNew->m_bConnected = true;
    return pNew;
}

// Closes whatever the object had open, drops its send queue (the receive
// list stays) and opens a new socket of the given type; false for a listener
// or when no socket can be had.
bool C_Socket::ReopenAs(int i_iType) {
    if (m_bListening)
        return false;
    if (m_hSock != -1)
        Disconnect();
    ClearSendQueue();
    m_hSock = socket(AF_INET, i_iType | SOCK_CLOEXEC, 0);
    if (m_hSock == -1)
        return false;
    m_bUDP = i_iType == SOCK_DGRAM;
    return true;
}

void C_Socket::SetDestination(int i_iAddr, int i_iPort) {
    memset(&m_stAddrDest, 0, sizeof(m_stAddrDest));
    m_stAddrDest.sin_family = AF_INET;
    m_stAddrDest.sin_addr.s_addr = static_cast<in_addr_t>(i_iAddr);
    m_stAddrDest.sin_port = htons(static_cast<uint16_t>(i_iPort));
}

bool C_Socket::Connect(int i_iAddr, int i_iPort, int iTimeout) {
    if (!ReopenAs(SOCK_STREAM))
        return false;
    SetDestination(i_iAddr, i_iPort);
    SetNonBlocking();

    if (connect(m_hSock, reinterpret_cast<sockaddr*>(&m_stAddrDest), sizeof(m_stAddrDest)) == -1 &&
        !WouldBlock(errno)) {
        OutputErrorMsg("C_Socket::Connect: ", errno);
        CloseHandle();
        return false;
    }
    if (iTimeout == 0)
        return false; // still under way; a later WaitForWriteEvent completes it
    WaitForWriteEvent(iTimeout);
    return m_bConnected;
}

bool C_Socket::Connect(const char* i_szAddr, int i_iPort, int iTimeout) {
    if (!i_szAddr)
        return false;
    return Connect(ResolveAddress(i_szAddr), i_iPort, iTimeout);
}

bool C_Socket::InitSendUDP(int i_iAddr, int i_iPort, bool i_bBroadcast) {
    if (!ReopenAs(SOCK_DGRAM))
        return false;
    if (i_bBroadcast) {
        int iOn = 1;
        if (setsockopt(m_hSock, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn)) == -1) {
            CloseHandle();
            return false;
        }
    }
    SetDestination(i_iAddr, i_iPort);
    SetNonBlocking();
    if (connect(m_hSock, reinterpret_cast<sockaddr*>(&m_stAddrDest), sizeof(m_stAddrDest)) == -1 &&
        !WouldBlock(errno)) {
        OutputErrorMsg("C_Socket::InitSendUDP: connect:", errno);
        CloseHandle();
        return false;
    }
    m_bConnected = true;
    return true;
}

int C_Socket::InitRecvUDP(int i_iPort, bool i_bBroadcast) {
    if (m_bListening)
        return 0;
    if (m_hSock != -1)
        Disconnect();
    ClearSendQueue();
    m_iListenOnPort = -1;

    m_hSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_hSock == -1)
        return -1;
    m_bUDP = true;
    if (i_bBroadcast) {
        int iOn = 1;
        if (setsockopt(m_hSock, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn)) == -1) {
            CloseHandle();
            return -1;
        }
    }
    memset(&m_stAddrLocal, 0, sizeof(m_stAddrLocal));
    m_stAddrLocal.sin_family = AF_INET;
    m_stAddrLocal.sin_addr.s_addr = htonl(INADDR_ANY);
    m_stAddrLocal.sin_port = htons(static_cast<uint16_t>(i_iPort));
    if (bind(m_hSock, reinterpret_cast<sockaddr*>(&m_stAddrLocal), sizeof(m_stAddrLocal)) == -1) {
        OutputErrorMsg("C_Socket::InitRecvUDP: bind: ", errno);
        CloseHandle();
        return -1;
    }
    sockaddr_in stBound;
    socklen_t iLen = sizeof(stBound);
    if (getsockname(m_hSock, reinterpret_cast<sockaddr*>(&stBound), &iLen) == 0)
        m_iListenOnPort = ntohs(stBound.sin_port);
    else
        OutputErrorMsg("C_Socket::InitRecvUDP: getsockname: ", errno);
    SetNonBlocking();
    return m_iListenOnPort;
}

bool C_Socket::AttachConnected(int i_hSock) {
    if (m_hSock != -1 || m_bListening || i_hSock < 0)
        return false;
    m_hSock = i_hSock;
    m_bUDP = false;
    memset(&m_stAddrDest, 0, sizeof(m_stAddrDest));
    sockaddr_in stPeer;
    socklen_t iLen = sizeof(stPeer);
    if (getpeername(m_hSock, reinterpret_cast<sockaddr*>(&stPeer), &iLen) == 0 && stPeer.sin_family == AF_INET)
        m_stAddrDest = stPeer;
    SetNonBlocking();
    m_bConnected = true;
    return true;
}

bool C_Socket::SetNonBlocking() {
    int iFlags = fcntl(m_hSock, F_GETFL, 0);
    if (iFlags != -1)
        fcntl(m_hSock, F_SETFL, iFlags | O_NONBLOCK);
    return true;
}

bool C_Socket::SetNoDelay() {
    if (m_hSock == -1)
        return false;
    int iOn = 1;
    return setsockopt(m_hSock, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn)) == 0;
}

void C_Socket::CloseHandle() {
    if (m_hSock != -1)
        close(m_hSock);
    m_hSock = -1;
    m_iLowWater = 1;
    m_bConnected = false;
}

// Set only when it changes, so that waits for the same amount cost no call.
void C_Socket::SetLowWater(int i_iBytes) {
    if (i_iBytes < 1)
        i_iBytes = 1;
    if (i_iBytes == m_iLowWater || m_hSock == -1 || m_bUDP || m_bListening)
        return;
    if (setsockopt(m_hSock, SOL_SOCKET, SO_RCVLOWAT, &i_iBytes, sizeof(i_iBytes)) == 0)
        m_iLowWater = i_iBytes;
}

int C_Socket::Disconnect() {
    m_bConnected = false;
    m_iConnectResult = -1;
    if (m_hSock == -1)
        return 0;
    // Discard pending input so the close is orderly rather than a reset.
    // MSG_TRUNC drops the bytes in the kernel without copying them: a
    // streaming camera leaves megabytes here, which 4 KB reads took
    // milliseconds to go through. Nothing is written into the buffer; it is
    // there because the sanitizers take the bytes received for bytes written
    // into it.
    shutdown(m_hSock, SHUT_RDWR);
    std::unique_ptr<char[]> pDrain(new (std::nothrow) char[kDrainCallBytes]);
    char acSmall[QX_SOCKET_PACKET_SIZE];
    char* pcDrain = pDrain ? pDrain.get() : acSmall;
    const size_t iDrainBytes = pDrain ? kDrainCallBytes : sizeof(acSmall);
    ssize_t iResult = -1;
    for (int i = 0; i < kDrainCallsMax; ++i) {
        iResult = recv(m_hSock, pcDrain, iDrainBytes, MSG_TRUNC | MSG_DONTWAIT);
        if (iResult <= 0)
            break;
    }
    close(m_hSock);
    m_hSock = -1;
    m_iLowWater = 1;
    return iResult > 0 ? -1 : static_cast<int>(iResult);
}

unsigned C_Socket::ConnectedToIP() {
    if (m_hSock == -1 || !m_bConnected)
        return 0;
    return m_stAddrDest.sin_addr.s_addr;
}

// ---------------------------------------------------------------- sending

int C_Socket::Send(char* i_pData, int i_iLength) {
    if (m_hSock == -1 || !i_pData || i_iLength <= 0)
        return 0;
    // A peer that closed its end must not end the process by a signal.
    ssize_t iSent = send(m_hSock, i_pData, static_cast<size_t>(i_iLength), MSG_NOSIGNAL);
    if (iSent == -1) {
        if (!WouldBlock(errno))
            OutputErrorMsg("C_Socket::Send: send: ", errno);
        return 0;
    }
    m_iTotByteSent += static_cast<int>(iSent);
    return static_cast<int>(iSent);
}

int C_Socket::SendQueued(char* i_pData, int i_iLength) {
    if (m_hSock == -1 || !i_pData || i_iLength <= 0)
        return 0;
    int iSent = 0;
    if (m_clSendDataList.empty() && m_bConnected)
        iSent = Send(i_pData, i_iLength);
    if (iSent < i_iLength) {
        S_SendData stData;
        stData.iDstIP = 0;
        stData.iDstPort = 0;
        stData.iLength = i_iLength - iSent;
        stData.pData = new char[stData.iLength];
        memcpy(stData.pData, i_pData + iSent, static_cast<size_t>(stData.iLength));
        if (m_clSendDataList.empty())
            m_iSendFrontOffset = 0;
        m_clSendDataList.push_back(stData);
        m_iBufferedSend += stData.iLength;
    }
    UpdateQueued();
    return i_iLength;
}

void C_Socket::UpdateQueued() {
    if (m_hSock == -1 || !m_bConnected)
        return;
    while (!m_clSendDataList.empty()) {
        S_SendData& stFront = m_clSendDataList.front();
        int iSent = Send(stFront.pData + m_iSendFrontOffset, stFront.iLength);
        if (iSent <= 0)
            return;
        m_iBufferedSend -= iSent;
        if (iSent < stFront.iLength) {
            stFront.iLength -= iSent;
            m_iSendFrontOffset += iSent;
            return;
        }
        delete[] stFront.pData;
        m_clSendDataList.pop_front();
        m_iSendFrontOffset = 0;
    }
}

void C_Socket::ClearSendQueue() {
    for (S_SendData& stData : m_clSendDataList)
        delete[] stData.pData;
    m_clSendDataList.clear();
    m_iBufferedSend = 0;
    m_iSendFrontOffset = 0;
}

// ---------------------------------------------------------------- receiving

S_RecvData* C_Socket::NewPacket() {
    if (m_clFreePackets.empty())
        return new S_RecvData;
    S_RecvData* pPacket = m_clFreePackets.back();
    m_clFreePackets.pop_back();
    return pPacket;
}

void C_Socket::FreePacket(S_RecvData* i_pPacket) {
    if (m_clFreePackets.size() < kFreePacketsKept)
        m_clFreePackets.push_back(i_pPacket);
    else
        delete i_pPacket;
}

bool C_Socket::Receive() {
    if (m_hSock == -1)
        return false;
    S_RecvData* pPacket = NewPacket();
    ssize_t iResult;
    if (m_bUDP) {
        socklen_t iLen = sizeof(m_stAddrDest);
        iResult = recvfrom(m_hSock, pPacket->pcBuf, sizeof(pPacket->pcBuf), 0,
                           reinterpret_cast<sockaddr*>(&m_stAddrDest), &iLen);
    } else {
        iResult = recv(m_hSock, pPacket->pcBuf, sizeof(pPacket->pcBuf), 0);
    }
    pPacket->iSrcIP = static_cast<int>(m_stAddrDest.sin_addr.s_addr);
    pPacket->iSrcPort = ntohs(m_stAddrDest.sin_port);

    if (iResult == -1) {
        if (!WouldBlock(errno)) {
            OutputErrorMsg("C_Socket::Receive: recv/recvfrom: ", errno);
            Disconnect();
        }
        FreePacket(pPacket);
        return false;
    }
    if (iResult == 0) {
        if (!m_bUDP)
            Disconnect(); // the peer closed the connection
        FreePacket(pPacket);
        return false;
    }
    pPacket->iLength = static_cast<int>(iResult);
    m_pRcvPacketList->push_back(pPacket);
    m_iBufferedReceive += pPacket->iLength;
    m_iTotByteRcvd += pPacket->iLength;
    return true;
}

// Reads a chunk of a stream into up to i_iMaxPackets packets with one
// scattering receive call: the packets are the same as one receive call per
// packet would give, for a fraction of the calls. Returns the number of
// packets appended; 0 when nothing was there, the peer closed (the socket is
// then closed) or the receive failed.
int C_Socket::ReceiveStreamPackets(int i_iMaxPackets) {
    S_RecvData* apPackets[kReadAheadPackets];
    iovec astVec[kReadAheadPackets];
    if (i_iMaxPackets > kReadAheadPackets)
        i_iMaxPackets = kReadAheadPackets;
    for (int i = 0; i < i_iMaxPackets; ++i) {
        apPackets[i] = NewPacket();
        astVec[i].iov_base = apPackets[i]->pcBuf;
        astVec[i].iov_len = sizeof(apPackets[i]->pcBuf);
    }
    ssize_t iResult = readv(m_hSock, astVec, i_iMaxPackets);
    if (iResult == -1 && !WouldBlock(errno)) {
        OutputErrorMsg("C_Socket::Receive: recv/recvfrom: ", errno);
        Disconnect();
    } else if (iResult == 0) {
        Disconnect(); // the peer closed the connection
    }
    int iFilled = 0;
    if (iResult > 0) {
        m_iTotByteRcvd += static_cast<int>(iResult);
        m_iBufferedReceive += static_cast<int>(iResult);
        while (iResult > 0) {
            S_RecvData* pPacket = apPackets[iFilled++];
            pPacket->iLength = iResult > QX_SOCKET_PACKET_SIZE ? QX_SOCKET_PACKET_SIZE : static_cast<int>(iResult);
            pPacket->iSrcIP = static_cast<int>(m_stAddrDest.sin_addr.s_addr);
            pPacket->iSrcPort = ntohs(m_stAddrDest.sin_port);
            m_pRcvPacketList->push_back(pPacket);
            iResult -= pPacket->iLength;
        }
    }
    for (int i = i_iMaxPackets - 1; i >= iFilled; --i)
        FreePacket(apPackets[i]);
    return iFilled;
}

// Waits for the given readiness of the descriptor. Returns 1 when ready,
// 0 when the time ran out, kWoken when the wake handle ended it, -1 when the
// wait failed. Error and hang-up count
// as ready, as they do for select, so the following call sees them.
int C_Socket::WaitReady(short i_sEvents, int i_iTimeout, const char* i_szErrorText) {
    pollfd astPoll[2];
    astPoll[0].fd = m_hSock;
    astPoll[0].events = i_sEvents;
    astPoll[1].fd = m_hWake;
    astPoll[1].events = POLLIN;
    const nfds_t iCount = m_hWake != -1 ? 2 : 1;
    // Within a GetRecvBufferBy no wait goes past its deadline; once it has
    // passed, waits only look at what is there.
    if (m_pclDeadline) {
        int iLeft = m_pclDeadline->RemainingMs();
        if (iLeft >= 0 && (i_iTimeout < 0 || iLeft < i_iTimeout))
            i_iTimeout = iLeft;
    }
    const long long llEnd = NowMs() + (i_iTimeout > 0 ? i_iTimeout : 0);
    int iWait = i_iTimeout < 0 ? -1 : i_iTimeout;
    for (;;) {
        astPoll[0].revents = 0;
        astPoll[1].revents = 0;
        int iResult = poll(astPoll, iCount, iWait);
        if (iResult > 0) {
            if (iCount == 2 && astPoll[1].revents != 0)
                return kWoken; // the owner wants the wait to end
            if (astPoll[0].revents & POLLNVAL) {
                OutputErrorMsg(i_szErrorText, EBADF);
                return -1;
            }
            m_sReadyEvents = astPoll[0].revents;
            return 1;
        }
        if (iResult == 0)
            return 0;
        if (errno != EINTR) {
            OutputErrorMsg(i_szErrorText, errno);
            return -1;
        }
        if (i_iTimeout >= 0) {
            long long llLeft = llEnd - NowMs();
            iWait = llLeft > 0 ? static_cast<int>(llLeft) : 0;
        }
    }
}

bool C_Socket::WaitForReadEvent(int iTimeout) {
    if (m_hSock == -1)
        return false;
    UpdateQueued();
    SetLowWater(1); // any byte is worth reading ahead
    if (WaitReady(POLLIN | POLLRDHUP, iTimeout, "C_Socket::WaitForReadEvent: select: ") != 1)
        return false;
    if (m_bListening) {
        m_bAcceptWillSucceed = true;
        return true;
    }
    if (m_bUDP) {
        for (int iSafeCount = 0; iSafeCount < kReadAheadPackets; ++iSafeCount) {
            if (!Receive())
                break;
        }
        return true;
    }
    // A stream reads ahead the same at most 101 packets, sized by what the
    // system holds, in as few calls as possible. A call that finds nothing
    // ends the wait; it also sees a close by the peer.
    int iSafeCount = kReadAheadPackets;
    bool bFirstRound = true;
    while (iSafeCount > 0 && m_hSock != -1) {
        int iAvailable = 0;
        // The first round offers a few packets without asking how much is
        // there: small messages (command responses) then cost one call.
        int iPackets = bFirstRound ? kFirstReadPackets : 1;
        if (!bFirstRound && ioctl(m_hSock, FIONREAD, &iAvailable) == 0 && iAvailable > 0)
            iPackets = (iAvailable + QX_SOCKET_PACKET_SIZE - 1) / QX_SOCKET_PACKET_SIZE;
        bFirstRound = false;
        if (iPackets > iSafeCount)
            iPackets = iSafeCount;
        int iFilled = ReceiveStreamPackets(iPackets);
        if (iFilled == 0)
            break;
        iSafeCount -= iFilled;
        // A receive that did not fill what it offered has emptied the socket:
        // asking again would only find nothing (two more system calls per
        // command exchange). Later data is read by the next wait. When the
        // peer has hung up, go on so this wait still sees the close.
        const bool bPeerClosed = (m_sReadyEvents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!bPeerClosed && (iFilled < iPackets || m_pRcvPacketList->back()->iLength < QX_SOCKET_PACKET_SIZE))
            break;
    }
    return true;
}

// A connection started without waiting is complete once the socket is
// writable; its pending error tells whether the peer accepted it.
bool C_Socket::CompletePendingConnect() {
    int iError = 0;
    socklen_t iLen = sizeof(iError);
    if (getsockopt(m_hSock, SOL_SOCKET, SO_ERROR, &iError, &iLen) == -1)
        iError = errno;
    if (iError != 0) {
        OutputErrorMsg("C_Socket::Connect: ", iError);
        CloseHandle();
        m_iConnectResult = -1;
        return false;
    }
    m_bConnected = true;
    return true;
}

bool C_Socket::WaitForWriteEvent(int iTimeout) {
    if (m_hSock == -1)
        return false;
    UpdateQueued();
    if (WaitReady(POLLOUT, iTimeout, "C_Socket::WaitForWriteEvent: select: ") != 1)
        return false;
    if (!m_bListening && !m_bConnected)
        return CompletePendingConnect();
    return true;
}

// Waits until the receive list holds the wanted count (-1 or 0: any packet).
// Each wait may last i_iTimeout; the loop goes on while waits bring data.
bool C_Socket::WaitForBufferedBytes(int i_iWanted, int i_iTimeout) {
    if (m_bListening)
        return false; // a listener never holds data; its waits report connections
    while (m_pRcvPacketList->empty() || (i_iWanted > 0 && m_iBufferedReceive < i_iWanted)) {
        if (!WaitForReadEvent(i_iTimeout))
            return !m_pRcvPacketList->empty() && (i_iWanted <= 0 || m_iBufferedReceive >= i_iWanted);
    }
    return true;
}

// Copies from the front of the receive list; with i_bRemove the bytes are
// taken out. i_iWanted -1 stands for exactly the front packet.
int C_Socket::CopyFromList(char* o_pcBuf, int i_iWanted, bool i_bRemove, int* o_iIP, int* o_iPort) {
    int iDelivered = 0;
    int iWanted = i_iWanted;
    std::deque<S_RecvData*>& clList = *m_pRcvPacketList;
    size_t iIndex = 0;
    while ((iWanted == -1 || iDelivered < iWanted) && iIndex < clList.size()) {
        S_RecvData* pPacket = i_bRemove ? clList.front() : clList[iIndex];
        if (o_iIP)
            *o_iIP = pPacket->iSrcIP;
        if (o_iPort)
            *o_iPort = pPacket->iSrcPort;
        if (iWanted == -1)
            iWanted = pPacket->iLength;
        int iCopy = iWanted - iDelivered;
        if (iCopy > pPacket->iLength)
            iCopy = pPacket->iLength;
        if (o_pcBuf)
            memcpy(o_pcBuf + iDelivered, pPacket->pcBuf, static_cast<size_t>(iCopy));
        iDelivered += iCopy;
        if (!i_bRemove) {
            ++iIndex;
        } else if (iCopy == pPacket->iLength) {
            clList.pop_front();
            FreePacket(pPacket);
        } else {
            pPacket->iLength -= iCopy;
            memmove(pPacket->pcBuf, pPacket->pcBuf + iCopy, static_cast<size_t>(pPacket->iLength));
        }
    }
    if (i_bRemove)
        m_iBufferedReceive -= iDelivered;
    return iDelivered;
}

// Puts stream bytes back at the end of the receive list as packets.
void C_Socket::AppendPackets(const char* i_pcData, int i_iLength) {
    int iOffset = 0;
    while (iOffset < i_iLength) {
        S_RecvData* pPacket = NewPacket();
        int iChunk = i_iLength - iOffset;
        if (iChunk > QX_SOCKET_PACKET_SIZE)
            iChunk = QX_SOCKET_PACKET_SIZE;
        memcpy(pPacket->pcBuf, i_pcData + iOffset, static_cast<size_t>(iChunk));
        pPacket->iLength = iChunk;
        pPacket->iSrcIP = static_cast<int>(m_stAddrDest.sin_addr.s_addr);
        pPacket->iSrcPort = ntohs(m_stAddrDest.sin_port);
        m_pRcvPacketList->push_back(pPacket);
        m_iBufferedReceive += iChunk;
        iOffset += iChunk;
    }
}

// A large stream receive: what the list holds goes first, the rest is read
// straight into the caller's buffer. If the count cannot be completed, the
// bytes read here go back into the receive list, so a failed receive takes
// nothing and loses nothing. Each wait sleeps until everything missing can be
// read at once (the low-water mark) instead of waking for every piece that
// arrives; a wait with nothing read yet sleeps for all the bytes the peer is
// expected to send together, up to kExpectWaitMs.
bool C_Socket::ReceiveDirect(char* o_pcBuf, int i_iWanted, int i_iTimeout, int* o_iIP, int* o_iPort,
                             const S_RecvExpect& i_stExpect) {
    const int iBuffered = m_iBufferedReceive;
    char* pcDest = o_pcBuf + iBuffered;
    const int iMissing = i_iWanted - iBuffered;
    const int iExpected = i_stExpect.iBytes - iBuffered;
    bool bExpecting = iExpected > iMissing;
    bool bRead = !i_stExpect.bWaitFirst;
    // A wait ran out: the read after it is the last unless it brings bytes;
    // after the call's deadline (GetRecvBufferBy) it is the last in any case.
    bool bTimedOut = false;
    bool bLastRead = false;
    int iGot = 0;
    bool bComplete = false;
    for (;;) {
        if (bRead) {
            ssize_t iResult = recv(m_hSock, pcDest + iGot, static_cast<size_t>(iMissing - iGot), 0);
            if (iResult > 0) {
                iGot += static_cast<int>(iResult);
                m_iTotByteRcvd += static_cast<int>(iResult);
                if (iGot == iMissing) {
                    bComplete = true;
                    break;
                }
                // A short read has emptied the socket: asking again at once
                // would only find nothing.
                bTimedOut = false;
            } else if (iResult == 0) {
                Disconnect(); // the peer closed the connection
                break;
            } else if (!WouldBlock(errno)) {
                OutputErrorMsg("C_Socket::Receive: recv/recvfrom: ", errno);
                Disconnect();
                break;
            } else if (bTimedOut) {
                break; // nothing new came within the wait
            }
            if (bLastRead)
                break;
        }
        bRead = true;
        UpdateQueued();
        const bool bWaitForExpected = bExpecting && iGot == 0;
        int iTimeout = i_iTimeout;
        if (bWaitForExpected && (iTimeout < 0 || iTimeout > kExpectWaitMs))
            iTimeout = kExpectWaitMs;
        SetLowWater(bWaitForExpected ? iExpected : iMissing - iGot);
        ++m_iReceiveWaits;
        const int iReady = WaitReady(POLLIN, iTimeout, "C_Socket::WaitForReadEvent: select: ");
        if (iReady == 1)
            continue;
        if (iReady != 0)
            break; // woken, or the wait failed
        // The wait sleeps until all that is missing is there: bytes that
        // trickle in slower still count as progress, and less than expected
        // may be all the peer sends.
        if (bWaitForExpected)
            bExpecting = false;
        else if (m_pclDeadline)
            bLastRead = true;
        else
            bTimedOut = true;
    }
    if (!bComplete) {
        AppendPackets(pcDest, iGot);
        return false;
    }
    CopyFromList(o_pcBuf, iBuffered, true, o_iIP, o_iPort);
    if (o_iIP)
        *o_iIP = static_cast<int>(m_stAddrDest.sin_addr.s_addr);
    if (o_iPort)
        *o_iPort = ntohs(m_stAddrDest.sin_port);
    return true;
}

bool C_Socket::GetRecvBuffer(char* o_pcBuf, int* io_iLength, int i_iTimeout, int* o_iIP, int* o_iPort) {
    if (!io_iLength)
        return false;
    const int iWanted = *io_iLength;
    *io_iLength = 0;
    if (iWanted < -1)
        return false;
    if (o_pcBuf && !m_bUDP && !m_bListening && m_hSock != -1 && iWanted - m_iBufferedReceive >= kDirectReceiveMin) {
        if (!ReceiveDirect(o_pcBuf, iWanted, i_iTimeout, o_iIP, o_iPort, S_RecvExpect()))
            return false;
        *io_iLength = iWanted;
        return true;
    }
    if (!WaitForBufferedBytes(iWanted, i_iTimeout))
        return false;
    *io_iLength = CopyFromList(o_pcBuf, iWanted, true, o_iIP, o_iPort);
    return true;
}

bool C_Socket::GetRecvBufferExact(char* o_pcBuf, int i_iLength, int i_iTimeout, const S_RecvExpect& i_stExpect) {
    if (o_pcBuf && i_iLength > m_iBufferedReceive && !m_bUDP && !m_bListening && m_hSock != -1)
        return ReceiveDirect(o_pcBuf, i_iLength, i_iTimeout, nullptr, nullptr, i_stExpect);
    int iLength = i_iLength;
    return GetRecvBuffer(o_pcBuf, &iLength, i_iTimeout, nullptr, nullptr);
}

bool C_Socket::GetRecvBufferBy(char* o_pcBuf, int* io_iLength, const C_Deadline& i_clDeadline, int* o_iIP,
                               int* o_iPort) {
    m_pclDeadline = &i_clDeadline;
    bool bResult = GetRecvBuffer(o_pcBuf, io_iLength, i_clDeadline.RemainingMs(), o_iIP, o_iPort);
    m_pclDeadline = nullptr;
    return bResult;
}

bool C_Socket::PeekRecvBuffer(char* o_pcBuf, int* io_iLength, int i_iTimeout, int* o_iIP, int* o_iPort) {
    if (!io_iLength)
        return false;
    const int iWanted = *io_iLength;
    *io_iLength = 0;
    if (!o_pcBuf || iWanted < -1)
        return false;
    if (!WaitForBufferedBytes(iWanted, i_iTimeout))
        return false;
    if (iWanted == 0)
        return true;
    *io_iLength = CopyFromList(o_pcBuf, iWanted, false, o_iIP, o_iPort);
    return true;
}

int C_Socket::FlushRecvBuffer() {
    if (m_iBufferedReceive == 0 && m_pRcvPacketList->empty())
        return 0;
    int iDiscarded = m_iBufferedReceive;
    for (S_RecvData* pPacket : *m_pRcvPacketList)
        FreePacket(pPacket);
    m_pRcvPacketList->clear();
    m_iBufferedReceive = 0;
    return iDiscarded;
}

void C_Socket::OutputErrorMsg(const char* i_szText, int i_iErrorNr) {
    // The text is composed for a debugger's eyes only; socket failures are
    // reported through results and leave no trace in logs.
    char szMsg[2048];
    snprintf(szMsg, sizeof(szMsg), "%s (%08x)", i_szText ? i_szText : "", static_cast<unsigned>(i_iErrorNr));
    (void)szMsg;
}
