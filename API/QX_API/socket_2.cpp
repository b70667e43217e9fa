// socket_2.cpp - placeholder, being written.
#include "socket_2.h"

C_Socket::C_Socket() : m_bAcceptWillSucceed(false), m_hSock(-1), m_iBufferedReceive(0), m_iBufferedSend(0),
    m_iTotByteRcvd(0), m_iTotByteSent(0), m_pRcvPacketList(new std::deque<S_RecvData*>), m_stAddrDest(),
    m_stAddrLocal(), m_bListening(false), m_iListenOnPort(-1), m_iConnectResult(-1), m_bConnected(false), m_bUDP(false) {}
C_Socket::C_Socket(int) : C_Socket() {}
C_Socket::~C_Socket() { delete m_pRcvPacketList; }
bool C_Socket::Init() { return true; }
bool C_Socket::InitListen(int) { return false; }
C_Socket* C_Socket::AcceptConnection() { return nullptr; }
bool C_Socket::Connect(int, int, int) { return false; }
bool C_Socket::Connect(const char*, int, int) { return false; }
bool C_Socket::InitSendUDP(int, int, bool) { return false; }
int C_Socket::InitRecvUDP(int, bool) { return -1; }
bool C_Socket::SetNonBlocking() { return true; }
bool C_Socket::SetNoDelay() { return false; }
int C_Socket::Disconnect() { return 0; }
unsigned C_Socket::ConnectedToIP() { return 0; }
bool C_Socket::AttachConnected(int) { return false; }
int C_Socket::Send(char*, int) { return 0; }
int C_Socket::SendQueued(char*, int) { return 0; }
void C_Socket::UpdateQueued() {}
void C_Socket::ClearSendQueue() {}
bool C_Socket::Receive() { return false; }
bool C_Socket::WaitForReadEvent(int) { return false; }
bool C_Socket::WaitForWriteEvent(int) { return false; }
bool C_Socket::PeekRecvBuffer(char*, int* l, int, int*, int*) { if (l) *l = 0; return false; }
bool C_Socket::GetRecvBuffer(char*, int* l, int, int*, int*) { if (l) *l = 0; return false; }
int C_Socket::FlushRecvBuffer() { return 0; }
void C_Socket::OutputErrorMsg(const char*, int) {}
