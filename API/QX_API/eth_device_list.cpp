// eth_device_list.cpp - the cameras one discovery run has found.
#include "eth_device_list.h"

#include <cstddef>

// Keeps cameras in arrival order in a vector, while a set of packed address and port keys turns
// repeats away.
uint64_t C_EthDeviceList::Key(int32_t iIP, int32_t iPort)
{
    // Without the inner uint32_t cast, a negative port would sign-extend over the address bits.
    return (uint64_t(uint32_t(iIP)) << 32) | uint64_t(uint32_t(iPort));
}

const S_EthDevInfo* C_EthDeviceList::Get(int iIndex) const
{
    if (iIndex < 0 || iIndex >= Size())
        return nullptr;
    // A later Add may reallocate the vector and leave this pointer dangling.
    return &m_clDevices[static_cast<size_t>(iIndex)];
}

bool C_EthDeviceList::Contains(int32_t iIP, int32_t iPort) const
{
    return m_clKeys.count(Key(iIP, iPort)) != 0;
}

bool C_EthDeviceList::Add(const S_EthDevInfo& stInfo)
{
    if (!m_clKeys.insert(Key(stInfo.iIP, stInfo.iPort)).second)
        return false;
    m_clDevices.push_back(stInfo);
    return true;
}
