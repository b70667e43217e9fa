// socket_2.h - the system's one way onto the network: an IPv4 socket that is
// always non-blocking, with a send queue for what the system did not take at
// once and a receive list that is read ahead of the caller.
#ifndef QX_SOCKET_2_H
#define QX_SOCKET_2_H

#include <netinet/in.h>

#include <deque>
#include <vector>

class C_Deadline;

#define QX_SOCKET_PACKET_SIZE 4096

// One queued piece of outgoing data.
struct S_SendData {
    int iDstIP;   // always 0: data goes to the connected peer
    int iDstPort; // always 0
    int iLength;  // bytes still to send
    char* pData;  // owned array
};

// One received packet: what one receive call returned.
struct S_RecvData {
    int iSrcIP;   // network byte order
    int iSrcPort; // host byte order
    int iLength;  // valid bytes at the start of pcBuf (1 to 4096)
    char pcBuf[QX_SOCKET_PACKET_SIZE];
};

// One local IPv4 interface.
struct S_InterfaceInfo {
    char szIP[32];
    char szMask[32];
    char szBroadcast[32];
    char szGateway[32]; // always empty
    bool bActive;
    bool bBroadcast;
    bool bLoopBack;
};

// How a receive of GetRecvBufferExact may wait for its bytes.
struct S_RecvExpect {
    // The peer sends this many bytes together, beginning with the ones
    // asked for (an image header and its payload): a wait with nothing
    // read yet sleeps until all of them are there (the socket's receive
    // low-water mark), so that they are then read without another wait.
    // Bytes that stop short of it are taken all the same after a short
    // while (100 ms); 0: no such expectation.
    int iBytes = 0;
    // Sleep before the first read: the peer sends slower than it is read,
    // so a read at once would find nothing.
    bool bWaitFirst = false;
};

class C_Socket {
public:
    C_Socket();
    explicit C_Socket(int i_iListenPort);
    ~C_Socket();

    bool Init();
    bool InitListen(int i_iPort);
    C_Socket* AcceptConnection();
    bool Connect(int i_iAddr, int i_iPort, int iTimeout);
    bool Connect(const char* i_szAddr, int i_iPort, int iTimeout);
    bool InitSendUDP(int i_iAddr, int i_iPort, bool i_bBroadcast);
    int InitRecvUDP(int i_iPort, bool i_bBroadcast);
    bool SetNonBlocking();
    bool SetNoDelay();
    int Disconnect();
    unsigned ConnectedToIP();

    // Takes over an already connected stream descriptor (a socket pair end in
    // tests and fuzz targets); the object must be closed.
    bool AttachConnected(int i_hSock);

    int Send(char* i_pData, int i_iLength);
    int SendQueued(char* i_pData, int i_iLength);
    void UpdateQueued();
    void ClearSendQueue();
    bool Receive();
    bool WaitForReadEvent(int iTimeout);
    bool WaitForWriteEvent(int iTimeout);
    bool PeekRecvBuffer(char* o_pcBuf, int* io_iLength, int i_iTimeout, int* o_iIP, int* o_iPort);
    bool GetRecvBuffer(char* o_pcBuf, int* io_iLength, int i_iTimeout, int* o_iIP, int* o_iPort);
    // GetRecvBuffer that reads a connected stream straight into o_pcBuf
    // whatever the length (no read-ahead into the receive list, so a small
    // read such as an image header takes one recv() and the bytes after it
    // stay in the socket); bytes already in the list are taken first. Each
    // wait sleeps until the bytes still missing are all there (or those of
    // i_stExpect), not for every piece that arrives.
    bool GetRecvBufferExact(char* o_pcBuf, int i_iLength, int i_iTimeout,
                            const S_RecvExpect& i_stExpect = S_RecvExpect());
    // GetRecvBuffer whose whole call ends by i_clDeadline, however the bytes
    // trickle in (GetRecvBuffer's limit applies to each wait for more data).
    // At the deadline what is there already is still taken; the call fails
    // (taking nothing) when that is not enough.
    bool GetRecvBufferBy(char* o_pcBuf, int* io_iLength, const C_Deadline& i_clDeadline, int* o_iIP, int* o_iPort);
    // A descriptor whose readability cuts every wait of this socket short, as
    // if its time had run out (-1: none). The stream thread passes its
    // control's wake handle, so a stop reaches it inside a receive.
    void SetWakeHandle(int i_hWake) { m_hWake = i_hWake; }
    int FlushRecvBuffer();
    void OutputErrorMsg(const char* i_szText, int i_iErrorNr);

    bool GetSocketActive() const { return m_hSock != -1; }
    int SendBufferSize() const { return m_iBufferedSend; }
    int RecvBufferSize() const { return m_iBufferedReceive; }
    int ListenOnPort() const { return m_iListenOnPort; }
    bool AcceptWillSucceed() const { return m_bAcceptWillSucceed; }
    int GetHandle() const { return m_hSock; }
    // Waits that stream receives (GetRecvBufferExact) have begun so far.
    unsigned ReceiveWaits() const { return m_iReceiveWaits; }

    // Address helpers (network byte order ints).
    static char* IPToString(int i_iIP, char* o_szResult, int i_iSize);
    static int ResolveAddress(const char* i_szHost);
    static bool GetLocalAddressInfo(S_InterfaceInfo* o_pstList, int* io_iMaxNum);
    static bool IsLocalAddress(int i_iIP);

    bool m_bAcceptWillSucceed;

private:
    C_Socket(const C_Socket&) = delete;
    C_Socket& operator=(const C_Socket&) = delete;

    std::deque<S_SendData> m_clSendDataList;
    int m_hSock;
    int m_iBufferedReceive;
    int m_iBufferedSend;
    int m_iTotByteRcvd;
    int m_iTotByteSent;
    std::deque<S_RecvData*>* m_pRcvPacketList;
    sockaddr_in m_stAddrDest;
    sockaddr_in m_stAddrLocal;
    bool m_bListening;
    int m_iListenOnPort;
    int m_iConnectResult;
    bool m_bConnected;
    bool m_bUDP;

    // Bytes of the front send-queue entry already sent (its iLength counts the
    // rest), so a partly sent entry is not copied again.
    int m_iSendFrontOffset;
    // Packets freed earlier, reused before allocating new ones.
    std::vector<S_RecvData*> m_clFreePackets;

    S_RecvData* NewPacket();
    void FreePacket(S_RecvData* i_pPacket);
    void CloseHandle();
    int WaitReady(short i_sEvents, int i_iTimeout, const char* i_szErrorText);
    // The receive low-water mark: readiness for reading means this many bytes
    // are there (1 unless a stream receive waits for more).
    void SetLowWater(int i_iBytes);
    int m_iLowWater = 1;
    unsigned m_iReceiveWaits = 0;
    bool ReopenAs(int i_iType);
    void SetDestination(int i_iAddr, int i_iPort);
    short m_sReadyEvents = 0; // what the last WaitReady found
    int m_hWake = -1;                         // see SetWakeHandle
    const C_Deadline* m_pclDeadline = nullptr; // set during GetRecvBufferBy
    bool CompletePendingConnect();
    bool WaitForBufferedBytes(int i_iWanted, int i_iTimeout);
    int ReceiveStreamPackets(int i_iMaxPackets);
    bool ReceiveDirect(char* o_pcBuf, int i_iWanted, int i_iTimeout, int* o_iIP, int* o_iPort,
                       const S_RecvExpect& i_stExpect);
    void AppendPackets(const char* i_pcData, int i_iLength);
    int CopyFromList(char* o_pcBuf, int i_iWanted, bool i_bRemove, int* o_iIP, int* o_iPort);
};

#endif // QX_SOCKET_2_H
