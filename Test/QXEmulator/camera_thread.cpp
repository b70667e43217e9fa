// camera_thread.cpp - one emulated camera: its listeners, the connection pair
// of the host it serves, and the command exchange. Every socket wait polls;
// the loop sleeps 1 ms per pass.
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
const useconds_t kPassSleepUs = 1000;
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
        iStatus = EMU_IMAGE_PORT_BASE + 2 * st.n;
        st.pTcp2Listening = new C_Socket(EMU_IMAGE_PORT_BASE + 2 * st.n);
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

void ServeCommands(S_CameraState& st)
{
    QX_LL_EthCommand stFrame;
    for (;;) {
        int iLength = sizeof(stFrame);
        if (!st.pTcpOpenedCommand->GetRecvBuffer(reinterpret_cast<char*>(&stFrame), &iLength, 0, nullptr, nullptr) ||
            iLength != static_cast<int>(sizeof(stFrame)))
            return;
        if (!QX_CheckEnvelope(&stFrame, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND))
            continue; // dropped without reply
        AnswerCommand(st.n, st.iCameraIP, &stFrame);
        st.pTcpOpenedCommand->SendQueued(reinterpret_cast<char*>(&stFrame), sizeof(stFrame));
    }
}

void RunPass(S_CameraState& st)
{
    if (st.pBcastReceive != nullptr)
        AnswerDiscovery(st.pBcastReceive, st.pUdpSend, st.iCameraIP);

    st.pTcp1Listening->WaitForReadEvent(0);
    if (st.pTcp1Listening->m_bAcceptWillSucceed)
        AcceptCommandConnection(st);

    if (st.pTcp2Listening != nullptr)
        PollImageListener(st);

    if (CheckConnection(st))
        return;

    if (st.bOpened) {
        FlushIdleImageConnection(st);
        ServeCommands(st);
    }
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
}

} // namespace

void* EmulateDeviceThread(void* pParameter)
{
    S_CameraState st;
    st.n = ParameterToCameraNumber(pParameter);
    InitContext(gContext[st.n]);
    EmuPrint("[%d] Emulated camera v1.30 started\n", st.n);

    const int iCommandPort = EMU_COMMAND_PORT_BASE + 2 * st.n;
    st.pTcp1Listening = new C_Socket(iCommandPort);
    if (!st.pTcp1Listening->GetSocketActive()) {
        EmuPrint("[%d] Camera: Could not listen on port %d (critical error)\n", st.n, iCommandPort);
        delete st.pTcp1Listening;
        return nullptr;
    }

    if (st.n == 0) {
        st.pBcastReceive = new C_Socket();
        st.pBcastReceive->InitRecvUDP(QX_LL_DISCOVERY_PORT, true);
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

    for (;;) {
        RunPass(st);
        usleep(kPassSleepUs);
    }
    return nullptr;
}
