// Feeds arbitrary datagrams to the processing of one discovery reply: every
// datagram is accepted or dropped, nothing is read past its length, and every
// record and log line that comes out is terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qx_api.h"
#include "qx_ll_discovery.h"

namespace {

void CheckLogLine(char* szMetadata, char* szMessage)
{
    const size_t iLen = std::strlen(szMessage);
    if (iLen == 0 || szMessage[iLen - 1] != '\n' || szMetadata[0] == '\0')
        std::abort();
}

void CheckRecord(C_EthDeviceList* pList, int iIndex)
{
    QX_DEVICE_INFO stInfo;
    std::memset(&stInfo, 0x7F, sizeof(stInfo));
    if (!EthernetGetDeviceInfo(pList, &stInfo, iIndex))
        std::abort();
    if (stInfo.iDeviceType > 5 || std::memchr(stInfo.szSerial, 0, sizeof(stInfo.szSerial)) == nullptr ||
        std::memchr(stInfo.szPath, 0, sizeof(stInfo.szPath)) == nullptr ||
        std::memchr(stInfo.szShortName, 0, sizeof(stInfo.szShortName)) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every level, formatted and handed to the callback; the file sink keeps
    // standard output quiet.
    QX_SetLogging(0x100F, "/dev/null", CheckLogLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize > 65536)
        return 0;
    const char* pBytes = reinterpret_cast<const char*>(pData);
    const int iLength = static_cast<int>(iSize);
    C_EthDeviceList clList;
    const bool bAccepted = ProcessDiscoveryReply(&clList, pBytes, iLength, 0x0100007F, 60000);
    if (bAccepted != (clList.Size() == 1))
        std::abort();
    if (bAccepted) {
        if (iSize != 36)
            std::abort();
        CheckRecord(&clList, 0);
        // The same camera again is dropped.
        if (ProcessDiscoveryReply(&clList, pBytes, iLength, 0x0100007F, 60000) || clList.Size() != 1)
            std::abort();
    }
    return 0;
}
