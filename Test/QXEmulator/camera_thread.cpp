// camera_thread.cpp - one emulated camera: its listeners, the connection pair
// of the host it serves, and the command exchange. Every socket operation of
// a pass polls; between passes the thread sleeps until one of its sockets,
// the sending thread or a deadline (image connection, held answer) needs it.
#include <poll.h>
#include <unistd.h>

#include <cmath>

#include <cstdio>
#include <cstring>

#include "command_replies.h"
#include "command_table.h"
#include "discovery_responder.h"
#include "emulator_console.h"
#include "emulator_context.h"
#include "qx_camera.h"
#include "sensor_control.h"
#include "timer.h"

namespace {

const int kMaxInterfaces = 8;
const char* const kLoopbackText = "127.0.0.1";
const double kImageConnectionTimeoutMs = 2000.0;
// Datagrams answered per pass at most, so a flood cannot starve the
// connections.
const int kMaxDatagramsPerPass = 16;
const int kNoWakePollMs = 10;
const uint32_t kStatusBusy = 0;

// What the camera thread alone keeps about its camera.
struct S_CameraState {
    int n = 0;
    C_Socket* pTcp1Listening = nullptr;    // command listener
    C_Socket* pTcp2Listening = nullptr;    // image listener, while a pair is being opened
    C_Socket* pTcpOpenedCommand = nullptr; // the command connection
    int iCameraIP = 0;                     // network byte order
    int iCurrentConnectionIP = 0;          // peer of the command connection, 0 when none
    bool bOpened = false;                  // the image connection is established
    C_Timer* pTimer = nullptr;
    C_Socket* pBcastReceive = nullptr;     // camera 0 only
    C_Socket* pUdpSend = nullptr;          // camera 0 only
    C_CommandReplies* pReplies = nullptr;  // answers on their way to the host
    int iUnanswered = 0;                   // commands left unanswered (silent fault)
};

char* PeerText(C_Socket* pSocket, char* szText, int iSize)
{
    if (C_Socket::IPToString(static_cast<int>(pSocket->ConnectedToIP()), szText, iSize) == nullptr)
        szText[0] = 0;
    return szText;
}

// The first interface address that is not the plain loopback address, or 0.
int FindCameraAddress(char* szText, int iSize)
{
    S_InterfaceInfo astList[kMaxInterfaces];
    int iCount = kMaxInterfaces;
    if (!C_Socket::GetLocalAddressInfo(astList, &iCount))
        return 0;
    for (int i = 0; i < iCount; i++) {
        if (strcmp(astList[i].szIP, kLoopbackText) == 0)
            continue;
        snprintf(szText, iSize, "%.31s", astList[i].szIP);
        int iIP = C_Socket::ResolveAddress(astList[i].szIP);
        return iIP == -1 ? 0 : iIP;
    }
    return 0;
}

void AcceptCommandConnection(S_CameraState& st)
{
    C_Socket* pConnection = st.pTcp1Listening->AcceptConnection();
    if (pConnection != nullptr && !pConnection->GetSocketActive()) {
        // The pending connection vanished before it could be taken.
        delete pConnection;
        pConnection = nullptr;
    }
    if (pConnection == nullptr) {
        EmuPrint("[%d] Camera: !!!!! no cmd accept\n", st.n);
        return;
    }

    bool bBusy = st.pTcpOpenedCommand != nullptr;
    uint32_t iStatus = kStatusBusy;
    if (!bBusy) {
        st.pTcpOpenedCommand = pConnection;
        st.iCurrentConnectionIP = static_cast<int>(pConnection->ConnectedToIP());
        iStatus = static_cast<uint32_t>(ImagePort(st.n));
        st.pTcp2Listening = new C_Socket(ImagePort(st.n));
        st.pTimer->Reset();
    }
    char acStatus[4];
    QX_WriteBE32(acStatus, iStatus);
    pConnection->SetNoDelay();
    pConnection->SendQueued(acStatus, sizeof(acStatus));

    char szPeer[32];
    PeerText(pConnection, szPeer, sizeof(szPeer));
    if (bBusy)
        delete pConnection; // closes it right after the busy word
    EmuPrint("[%d] Camera: Got TCP connection from %s (%s)\n", st.n, szPeer,
             bBusy ? "denied (busy)" : "command socket");
}

void AcceptImageConnection(S_CameraState& st)
{
    S_Context& stContext = gContext[st.n];
    C_Socket* pConnection = st.pTcp2Listening->AcceptConnection();
    if (pConnection == nullptr) {
        EmuPrint("[%d] Camera: !!!!! no img accept\n", st.n);
        return;
    }
    char szPeer[32];
    PeerText(pConnection, szPeer, sizeof(szPeer));
    if (static_cast<int>(pConnection->ConnectedToIP()) != st.iCurrentConnectionIP) {
        // Only the host that holds the command connection may stream; the
        // pair is closed further down in this pass.
        stContext.bSendError.store(true);
        EmuPrint("[%d] Camera: Got TCP connection from %s (%s)\n", st.n, szPeer,
                 "invalid connection attempt for image socket -> killed");
    }
    stContext.iPairNumber.fetch_add(1);
    stContext.pTcpOpenedImage.store(pConnection);
    delete st.pTcp2Listening;
    st.pTcp2Listening = nullptr;
    EmuPrint("[%d] Camera: Got TCP connection from %s (%s)\n", st.n, szPeer, "image socket");
    st.bOpened = true;
}

void PollImageListener(S_CameraState& st)
{
    st.pTcp2Listening->WaitForReadEvent(0);
    if (st.pTcp2Listening->m_bAcceptWillSucceed) {
        AcceptImageConnection(st);
    } else if (st.pTimer->PeekInterval() >= kImageConnectionTimeoutMs) {
        gContext[st.n].bSendError.store(true);
        EmuPrint("[%d] Camera: No TCP connection for image socket within timeout\n", st.n);
    }
}

void ClosePair(S_CameraState& st)
{
    S_Context& stContext = gContext[st.n];
    // The sending thread must have left the image connection alone before
    // it is deleted.
    StopSensor(stContext);
    stContext.bSendError.store(false);
    delete st.pTcpOpenedCommand;
    st.pTcpOpenedCommand = nullptr;
    delete stContext.pTcpOpenedImage.exchange(nullptr);
    delete st.pTcp2Listening;
    st.pTcp2Listening = nullptr;
    st.pReplies->Clear();
    EmuPrint("[%d] Camera: TCP connections closed\n", st.n);
    st.iCurrentConnectionIP = 0;
    st.bOpened = false;
}

// Flushes the command connection, reads ahead and closes the pair when the
// host has gone or the pair is marked for closing. True if it was closed.
bool CheckConnection(S_CameraState& st)
{
    if (st.pTcpOpenedCommand == nullptr)
        return false;
    st.pTcpOpenedCommand->WaitForWriteEvent(0);
    st.pTcpOpenedCommand->WaitForReadEvent(0);
    if (st.pTcpOpenedCommand->GetSocketActive() && !gContext[st.n].bSendError.load())
        return false;
    ClosePair(st);
    return true;
}

// While stopped the camera thread owns the image connection: it pushes out
// what the last frame left in the send queue, so a stop never leaves the host
// with a frame cut short.
void FlushIdleImageConnection(S_CameraState& st)
{
    S_Context& stContext = gContext[st.n];
    C_Socket* pImage = stContext.pTcpOpenedImage.load();
    if (pImage != nullptr && !stContext.bStarted.load() && pImage->SendBufferSize() > 0)
        pImage->WaitForWriteEvent(0);
}

// Answers every whole command frame received. False when the host reads its
// answers so little that the pair must be closed.
bool ServeCommands(S_CameraState& st)
{
    QX_LL_EthCommand stFrame;
    for (;;) {
        int iLength = sizeof(stFrame);
        if (!st.pTcpOpenedCommand->GetRecvBuffer(reinterpret_cast<char*>(&stFrame), &iLength, 0, nullptr, nullptr) ||
            iLength != static_cast<int>(sizeof(stFrame)))
            return true;
        if (!QX_CheckEnvelope(&stFrame, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND))
            continue; // dropped without reply
        if (gOptions.astFaults[st.n].bSilent) {
            EmuPrint("[%d] Fault silent: command 0x%04x (serial %u) not answered (%d so far)\n", st.n,
                     stFrame.stCmd.code, stFrame.stCmd.serialn, ++st.iUnanswered);
            continue;
        }
        AnswerCommand(st.n, st.iCameraIP, &stFrame);
        if (!st.pReplies->Send(st.pTcpOpenedCommand, stFrame))
            return false;
    }
}

void AnswerDatagrams(S_CameraState& st)
{
    for (int i = 0; i < kMaxDatagramsPerPass; i++) {
        AnswerDiscovery(st.pBcastReceive, st.pUdpSend, st.iCameraIP);
        if (st.pBcastReceive->RecvBufferSize() == 0)
            return;
    }
}

void RunPass(S_CameraState& st)
{
    if (st.pBcastReceive != nullptr)
        AnswerDatagrams(st);

    st.pTcp1Listening->WaitForReadEvent(0);
    if (st.pTcp1Listening->m_bAcceptWillSucceed)
        AcceptCommandConnection(st);

    if (st.pTcp2Listening != nullptr)
        PollImageListener(st);

    if (CheckConnection(st))
        return;

    if (st.bOpened) {
        FlushIdleImageConnection(st);
        if (!st.pReplies->SendDue(st.pTcpOpenedCommand) || !ServeCommands(st))
            ClosePair(st);
    }
}

// The earlier of two waits in ms (-1 is without limit).
int EarlierWait(int iA, int iB)
{
    if (iA < 0)
        return iB;
    if (iB < 0)
        return iA;
    return iA < iB ? iA : iB;
}

void Watch(pollfd* astSet, int* piCount, int hDescriptor, short sEvents)
{
    if (hDescriptor < 0 || sEvents == 0)
        return;
    astSet[*piCount] = pollfd{hDescriptor, sEvents, 0};
    (*piCount)++;
}

// Sleeps until something needs the camera thread: a datagram, a connection
// to accept, command input, room for unsent answers or for the rest of a
// stopped stream, the sending thread's request to close the pair, or the
// deadline of the image connection or of a held answer.
void WaitForActivity(S_CameraState& st)
{
    S_Context& stContext = gContext[st.n];
    pollfd astSet[8];
    int iCount = 0;
    int iTimeoutMs = -1;
    Watch(astSet, &iCount, stContext.hCameraWake, POLLIN);
    Watch(astSet, &iCount, st.pTcp1Listening->GetHandle(), POLLIN);
    if (st.pBcastReceive != nullptr) {
        Watch(astSet, &iCount, st.pBcastReceive->GetHandle(), POLLIN);
        if (st.pBcastReceive->RecvBufferSize() > 0)
            iTimeoutMs = 0;
    }
    if (st.pTcp2Listening != nullptr) {
        Watch(astSet, &iCount, st.pTcp2Listening->GetHandle(), POLLIN);
        double dLeft = kImageConnectionTimeoutMs - st.pTimer->PeekInterval();
        iTimeoutMs = EarlierWait(iTimeoutMs, dLeft > 0 ? static_cast<int>(std::ceil(dLeft)) : 0);
    }
    if (st.pTcpOpenedCommand != nullptr) {
        C_Socket* pCommand = st.pTcpOpenedCommand;
        Watch(astSet, &iCount, pCommand->GetHandle(),
              static_cast<short>(POLLIN | (pCommand->SendBufferSize() > 0 ? POLLOUT : 0)));
        if (st.bOpened && pCommand->RecvBufferSize() >= static_cast<int>(sizeof(QX_LL_EthCommand)))
            iTimeoutMs = 0;
        iTimeoutMs = EarlierWait(iTimeoutMs, st.pReplies->MsUntilDue());
    }
    // While stopped the camera thread pushes out the rest of the last frame.
    C_Socket* pImage = stContext.pTcpOpenedImage.load();
    if (pImage != nullptr && !stContext.bStarted.load() && pImage->SendBufferSize() > 0)
        Watch(astSet, &iCount, pImage->GetHandle(), POLLOUT);
    if (stContext.bSendError.load())
        iTimeoutMs = 0;
    if (stContext.hCameraWake < 0)
        iTimeoutMs = EarlierWait(iTimeoutMs, kNoWakePollMs); // no event descriptor: look now and then

    if (poll(astSet, static_cast<nfds_t>(iCount), iTimeoutMs) > 0 && (astSet[0].revents & POLLIN) != 0)
        ConsumeCameraWake(stContext);
}

void InitContext(S_Context& stContext)
{
    stContext.pTcpOpenedImage.store(nullptr);
    stContext.bStarted.store(false);
    stContext.bSendError.store(false);
    stContext.pStartSeen = new C_Event();
    stContext.pStopSeen = new C_Event();
    stContext.pSenderWake = new C_Event();
    stContext.iFPS.store(EMU_FPS_DEFAULT);
    stContext.iFPSDiv.store(1);
    CreateCameraWake(stContext);
}

} // namespace

void* EmulateDeviceThread(void* pParameter)
{
    S_CameraState st;
    st.n = ParameterToCameraNumber(pParameter);
    InitContext(gContext[st.n]);
    EmuPrint("[%d] Emulated camera v1.30 started\n", st.n);

    const int iCommandPort = CommandPort(st.n);
    st.pTcp1Listening = new C_Socket(iCommandPort);
    if (!st.pTcp1Listening->GetSocketActive()) {
        EmuPrint("[%d] Camera: Could not listen on port %d (critical error)\n", st.n, iCommandPort);
        delete st.pTcp1Listening;
        return nullptr;
    }

    if (st.n == 0) {
        st.pBcastReceive = new C_Socket();
        if (st.pBcastReceive->InitRecvUDP(QX_LL_DISCOVERY_PORT, true) < 0 &&
            gOptions.iBasePort != EMU_DEFAULT_BASE_PORT)
            // Another emulator beside this one holds the discovery port.
            EmuPrint("[%d] Camera: discovery port %d in use, cameras reachable by address only\n", st.n,
                     QX_LL_DISCOVERY_PORT);
        st.pUdpSend = new C_Socket();
    }

    char szAddress[32] = "";
    st.iCameraIP = FindCameraAddress(szAddress, sizeof(szAddress));
    if (st.iCameraIP == 0) {
        EmuPrint("[%d] Camera: no local ip address found (critical error)\n", st.n);
        delete st.pBcastReceive;
        delete st.pUdpSend;
        delete st.pTcp1Listening;
        return nullptr;
    }
    EmuPrint("[%d] Camera: ip address (%s)\n", st.n, szAddress);

    new C_Thread(SendImagesThread, CameraNumberToParameter(st.n)); // runs as long as the program
    st.pTimer = new C_Timer();
    st.pReplies = new C_CommandReplies(st.n, &gOptions.astFaults[st.n]);

    for (;;) {
        RunPass(st);
        WaitForActivity(st);
    }
    return nullptr;
}
