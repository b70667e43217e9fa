// discovery_responder.cpp - a stand-in camera that answers discovery requests.
#include "discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Plays a camera on one UDP socket: it receives datagrams, recognises discovery requests and sends
// back what the test has set. Bind opens the socket, then either the thread made by Start or the
// caller of ServeFor runs Serve, which polls and hands waiting datagrams to HandleOne. ServeFor
// therefore needs a successful Bind first. The replies and flood settings are shared with the test
// under m_clMutex, while the stop flag and the counters are atomic. Integers in the messages are
// big-endian.
void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t GetBE32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a plain int could overflow at 24 bits. The
    // bytes 00 00 05 08 give 1288.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool IsDiscoveryRequest(const uint8_t* p, ssize_t iLen)
{
    // The length is tested first, so the later reads stay inside the received bytes. Offset 12,
    // the reply port, may hold any value and is left to HandleOne.
    return iLen == 20 && std::memcmp(p + 4, "QXB3", 4) == 0 && GetBE32(p) == 20 && GetBE32(p + 8) == 0 &&
           GetBE32(p + 16) == 0;
}

} // namespace

DiscoveryResponder::~DiscoveryResponder()
{
    Stop();
}

bool DiscoveryResponder::Bind(int iPort)
{
    m_hSock = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_hSock < 0)
        return false;
    int iOn = 1;
    setsockopt(m_hSock, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn));
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(m_hSock);
        m_hSock = -1;
        return false;
    }
    return true;
}

bool DiscoveryResponder::Start(int iPort)
{
    if (!Bind(iPort))
        return false;
    // Cleared before the thread exists; after an earlier Stop the new thread would otherwise end
    // at once.
    m_bStop = false;
    m_clThread = std::thread([this] { Serve(-1); });
    return true;
}

void DiscoveryResponder::Stop()
{
    // The order matters: flag, join, then close. The thread polls and sends on m_hSock until it
    // has ended, and a closed descriptor number could already belong to something else.
    m_bStop = true;
    if (m_clThread.joinable())
        m_clThread.join();
    if (m_hSock >= 0) {
        close(m_hSock);
        m_hSock = -1;
    }
}

void DiscoveryResponder::ServeFor(int iMs)
{
    Serve(iMs);
}

void DiscoveryResponder::SetReplies(const std::vector<Datagram>& aReplies, int iDelayMs)
{
    // May be called while the thread serves. HandleOne works on copies, so a change takes effect
    // from the next valid request.
    std::lock_guard<std::mutex> clLock(m_clMutex);
    m_aReplies = aReplies;
    m_iDelayMs = iDelayMs;
}

void DiscoveryResponder::SetFlood(const Datagram& clDatagram, int iEveryUs, int iForMs)
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    m_clFlood = clDatagram;
    m_iFloodEveryUs = iEveryUs;
    m_iFloodForMs = iForMs;
}

void DiscoveryResponder::Serve(int iMaxMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMaxMs);
    // A negative iMaxMs means no time limit, and tEnd is then not looked at.
    while (!m_bStop && (iMaxMs < 0 || std::chrono::steady_clock::now() < tEnd)) {
        pollfd stPoll = {m_hSock, POLLIN, 0};
        // The 20 ms limit lets an idle loop notice m_bStop soon, which keeps Stop short.
        if (poll(&stPoll, 1, 20) > 0)
            HandleOne();
    }
}

void DiscoveryResponder::HandleOne()
{
    uint8_t acBuf[2048];
    sockaddr_in stFrom;
    socklen_t iFromLen = sizeof(stFrom);
    const ssize_t iLen = recvfrom(m_hSock, acBuf, sizeof(acBuf), 0, reinterpret_cast<sockaddr*>(&stFrom), &iFromLen);
    if (iLen < 0)
        return;
    ++m_iRequests;
    if (!IsDiscoveryRequest(acBuf, iLen))
        return;
    const uint32_t iReplyPort = GetBE32(acBuf + 12);
    m_iLastReplyPort = static_cast<int>(iReplyPort);

    std::vector<Datagram> aReplies;
    int iDelayMs;
    Datagram clFlood;
    int iFloodEveryUs, iFloodForMs;
    {
        // The settings are copied so that the delays and the flood below run without the lock and
        // do not block SetReplies or SetFlood.
        std::lock_guard<std::mutex> clLock(m_clMutex);
        aReplies = m_aReplies;
        iDelayMs = m_iDelayMs;
        clFlood = m_clFlood;
        iFloodEveryUs = m_iFloodEveryUs;
        iFloodForMs = m_iFloodForMs;
    }
    sockaddr_in stTo = stFrom;
    // The answer goes to the sender's address but to the port named in the request, which can
    // differ from the port it was sent from.
    stTo.sin_port = htons(static_cast<uint16_t>(iReplyPort));
    for (const Datagram& clReply : aReplies) {
        // The delay comes before each reply: three replies with 100 ms leave at about 100, 200 and
        // 300 ms.
        if (iDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(iDelayMs));
        sendto(m_hSock, clReply.data(), clReply.size(), 0, reinterpret_cast<sockaddr*>(&stTo), sizeof(stTo));
    }
    const auto tFloodEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iFloodForMs);
    // An empty datagram means no flood. The flag is tested in each round so that Stop can cut a
    // long flood short; no other request is handled meanwhile.
    while (!clFlood.empty() && !m_bStop && std::chrono::steady_clock::now() < tFloodEnd) {
        sendto(m_hSock, clFlood.data(), clFlood.size(), 0, reinterpret_cast<sockaddr*>(&stTo), sizeof(stTo));
        std::this_thread::sleep_for(std::chrono::microseconds(iFloodEveryUs));
    }
}

Datagram DiscoveryResponder::MakeReply(uint32_t iCode, const char* szIP, uint32_t iPort, const std::string& sSerial)
{
    // Starts as zeros, so a serial shorter than 16 bytes is padded with them.
    Datagram clReply(36, 0);
    PutBE32(&clReply[0], 36);
    std::memcpy(&clReply[4], "QXB3", 4);
    PutBE32(&clReply[8], iCode);
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(szIP, "%u.%u.%u.%u", &a, &b, &c, &d);
    PutBE32(&clReply[12], a + (b << 8) + (c << 16) + (d << 24));
    PutBE32(&clReply[16], iPort);
    // The cap of 16 keeps the copy within the buffer, as 20 + 16 = 36; a longer serial is cut.
    std::memcpy(&clReply[20], sSerial.data(), sSerial.size() < 16 ? sSerial.size() : 16);
    return clReply;
}
