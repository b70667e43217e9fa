// test_netns.h - network namespaces for tests: a guard that the test runs in
// a namespace of its own, and a second namespace joined by a veth pair.
#ifndef QX_TEST_NETNS_H
#define QX_TEST_NETNS_H

#include <sys/types.h>

#include <functional>
#include <string>

// True when this process runs in a network namespace other than process 1's,
// so broadcasts and servers cannot reach a real network.
bool InPrivateNetNamespace();

// A named network namespace joined to the caller's by a veth pair, the
// network 10.200.<iSubnet>.0/24: .1 on this side, .2 on the far side.
// Everything is removed by Destroy (also run by the destructor).
class VethPeerNamespace {
public:
    explicit VethPeerNamespace(int iSubnet);
    ~VethPeerNamespace();

    // false when the system refuses; what was made is removed again.
    bool Create();
    void Destroy();

    const std::string& Name() const { return m_sName; }
    // This side's end of the veth pair (the far end is "qxpeer").
    const std::string& LocalLink() const { return m_sLocalLink; }
    std::string LocalAddress() const;
    std::string PeerAddress() const;
    std::string BroadcastAddress() const;

    // Forks a child that enters the far namespace and runs fFunction there,
    // exiting with its result. The child gets the write end of a pipe and
    // writes one byte to it once it is ready; the call waits for that byte up
    // to iReadyTimeoutMs. Returns the child's pid, or -1 (child killed) when
    // it did not get ready.
    pid_t RunInside(const std::function<int(int hReadyFd)>& fFunction, int iReadyTimeoutMs);
    // Kills and reaps a child started by RunInside.
    static void StopChild(pid_t iPid);

private:
    VethPeerNamespace(const VethPeerNamespace&) = delete;
    VethPeerNamespace& operator=(const VethPeerNamespace&) = delete;

    int m_iSubnet;
    std::string m_sName;
    std::string m_sLocalLink;
    bool m_bCreated = false;
};

#endif // QX_TEST_NETNS_H
