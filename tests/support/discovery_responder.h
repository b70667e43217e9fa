// discovery_responder.h - a stand-in camera for discovery tests: a UDP socket
// on the discovery port that answers each discovery request with datagrams
// the test chooses (any bytes, any count, any delay) and counts what it saw.
#ifndef QX_TEST_DISCOVERY_RESPONDER_H
#define QX_TEST_DISCOVERY_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef std::vector<uint8_t> Datagram;

class DiscoveryResponder {
public:
    DiscoveryResponder() {}
    ~DiscoveryResponder();

    // Binds iPort on any local address; false when the port is taken.
    bool Bind(int iPort = 1288);
    // Bind and answer in a background thread until Stop or destruction.
    bool Start(int iPort = 1288);
    void Stop();
    // Answers in the calling thread for iMs milliseconds (a forked child).
    void ServeFor(int iMs);

    // Every valid request is answered with these datagrams in order, each
    // after iDelayMs, sent to the request's source address and its reply port.
    void SetReplies(const std::vector<Datagram>& aReplies, int iDelayMs = 0);

    // After the replies, keeps sending clDatagram to the reply port, one every
    // iEveryUs microseconds, for iForMs (a flood the host must not be held by).
    void SetFlood(const Datagram& clDatagram, int iEveryUs, int iForMs);

    // Datagrams received, valid or not.
    int RequestCount() const { return m_iRequests; }
    // iReplyPort of the latest valid request; -1 before the first.
    int LastReplyPort() const { return m_iLastReplyPort; }

    // A 36-byte discovery reply: device-type code, camera address a.b.c.d,
    // command port, and 16 serial bytes copied as given (no terminator added).
    static Datagram MakeReply(uint32_t iCode, const char* szIP, uint32_t iPort, const std::string& sSerial);

private:
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;
    void Serve(int iMaxMs);
    void HandleOne();

    int m_hSock = -1;
    std::thread m_clThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iRequests{0};
    std::atomic<int> m_iLastReplyPort{-1};
    std::mutex m_clMutex;
    std::vector<Datagram> m_aReplies;
    int m_iDelayMs = 0;
    Datagram m_clFlood;
    int m_iFloodEveryUs = 0;
    int m_iFloodForMs = 0;
};

#endif // QX_TEST_DISCOVERY_RESPONDER_H
