// eth_device_list.h - the cameras one discovery run has found, in order of
// their first reply.
#ifndef QX_ETH_DEVICE_LIST_H
#define QX_ETH_DEVICE_LIST_H

#include <cstdint>
#include <unordered_set>
#include <vector>

// One discovered camera.
struct S_EthDevInfo {
    int32_t iIP;         // first octet in the least significant byte
    int32_t iPort;       // TCP command port
    char szSerial[16];   // always terminated
    int32_t iDeviceType; // 0 to 5
};

// Growable array of S_EthDevInfo. A camera is known by its address and
// command port; the set keeps the duplicate test cheap even when a network
// floods the reply port.
class C_EthDeviceList {
public:
    C_EthDeviceList() {}

    int Size() const { return static_cast<int>(m_clDevices.size()); }
    // Null when iIndex is out of range.
    const S_EthDevInfo* Get(int iIndex) const;
    bool Contains(int32_t iIP, int32_t iPort) const;
    // Appends the entry unless a camera with its address and port is listed;
    // false when it was already there.
    bool Add(const S_EthDevInfo& stInfo);

private:
    C_EthDeviceList(const C_EthDeviceList&) = delete;
    C_EthDeviceList& operator=(const C_EthDeviceList&) = delete;
    static uint64_t Key(int32_t iIP, int32_t iPort);

    std::vector<S_EthDevInfo> m_clDevices;
    std::unordered_set<uint64_t> m_clKeys;
};

#endif // QX_ETH_DEVICE_LIST_H
