// qx_ll_discovery.cpp - finding cameras: one UDP broadcast per local network,
// one second of replies, one record per camera.
#include "qx_ll_discovery.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>

#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "socket_2.h"
#include "deadline.h"

namespace {

// GetLocalAddressInfo lists at most 24; asking for more costs nothing.
const int kInterfacesAsked = 64;
const int kAddressTextSize = 32;
const char* const kLimitedBroadcast = "255.255.255.255";

// The result serves only as wording for the log. Command 0 is what BuildDiscoveryRequest writes;
// any other value is named as a reset.
const char* RequestName(const QX_LL_EthPCtoQXBroadCast* pstData)
{
    return QX_ReadBE32(&pstData->iCommand) == 0 ? "enumerate" : "reset ip cfg";
}

// A camera address as the reply decodes it: first octet least significant.
void FormatDeviceIP(int32_t iIP, char* o_szText, size_t iSize)
{
    // Worked example: 0x0A01A8C0 gives 0xC0, 0xA8, 0x01, 0x0A from the lowest byte up, printed as
    // 192.168.1.10.
    const uint32_t iValue = static_cast<uint32_t>(iIP);
    std::snprintf(o_szText, iSize, "%d.%d.%d.%d", int(iValue & 0xFF), int((iValue >> 8) & 0xFF),
                  int((iValue >> 16) & 0xFF), int((iValue >> 24) & 0xFF));
}

// An unreadable address or mask text reads as all ones, as the system's
// classic parser has it; a missing mask thus aims the broadcast at the
// interface's own address instead of a foreign network.
uint32_t ParseAddressText(const char* szText)
{
    in_addr stAddr;
    if (inet_pton(AF_INET, szText, &stAddr) != 1)
        return 0xFFFFFFFFu;
    return stAddr.s_addr;
}

// (address AND mask) OR (NOT mask), in network byte order.
int BroadcastAddressOf(const S_InterfaceInfo& stInterface)
{
    const uint32_t iAddress = ParseAddressText(stInterface.szIP);
    const uint32_t iMask = ParseAddressText(stInterface.szMask);
    return static_cast<int>((iAddress & iMask) | ~iMask);
}

// A failed set-up is logged and ends only this one send, so the caller's loop goes on to the next
// interface. The result of the send itself is not passed on.
void SendTo(C_Socket& clSocket, int iAddress, const char* szAddress, int iPort, const char* pData, int iLen,
            const char* szRequest)
{
    if (!clSocket.InitSendUDP(iAddress, iPort, true)) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_LL SendBroadcastToAllInterfaces: Send %s broadcast on %s, init failed\n",
               szRequest, szAddress);
        return;
    }
    clSocket.SendQueued(const_cast<char*>(pData), iLen);
}

// Binds the first free port of the reply range; -1 when none is free.
int BindReplyPort(C_Socket& clSocket)
{
    // A port counts as bound only when the call returns the very number asked for; any other
    // result moves on to the next port. A port already taken therefore costs one attempt, not the
    // whole search.
    for (int iPort = QX_LL_REPLY_PORT_FIRST; iPort <= QX_LL_REPLY_PORT_LAST; ++iPort) {
        if (clSocket.InitRecvUDP(iPort, false) == iPort)
            return iPort;
    }
    return -1;
}

// Cameras learn from the request which port to answer on, so iReplyPort must be the port already
// bound by BindReplyPort.
void BuildDiscoveryRequest(QX_LL_EthPCtoQXBroadCast* pstRequest, int iReplyPort)
{
    QX_WriteEnvelope(pstRequest, sizeof(QX_LL_EthPCtoQXBroadCast), QX_LL_TYPE_DISCOVERY_REQUEST);
    QX_WriteBE32(&pstRequest->iReplyPort, static_cast<uint32_t>(iReplyPort));
    QX_WriteBE32(&pstRequest->iCommand, 0);
}

// Reads datagrams for the reply window of 1000 ms, a deadline fixed when the
// window opens: a flood of datagrams, each handled on its own, cannot stretch
// it, and no wait goes beyond it.
void CollectReplies(C_Socket& clSocket, C_EthDeviceList* pList, int iReplyPort)
{
    const C_Deadline clWindow(QX_LL_DISCOVERY_WINDOW_MS);
    char acBuffer[QX_SOCKET_PACKET_SIZE];
    while (!clWindow.Expired()) {
        int iLength = -1;
        int iSenderIP = 0;
        int iSenderPort = 0;
        // The remaining time caps the wait: with 30 ms left in the window, the receive is given at
        // most 30 ms.
        const int iWaitMs = std::min(QX_LL_DISCOVERY_WAIT_MS, clWindow.RemainingMs());
        // The result of ProcessDiscoveryReply is not needed: a rejected or repeated reply adds
        // nothing to the list and reading simply continues.
        if (clSocket.GetRecvBuffer(acBuffer, &iLength, iWaitMs, &iSenderIP, &iSenderPort))
            ProcessDiscoveryReply(pList, acBuffer, iLength, iSenderIP, iReplyPort);
    }
}

} // namespace

// Checks one datagram and adds its camera to the list; true only when the camera was newly added.
// iSenderIP and iReplyPort are used for log text alone: the address stored for the camera is the
// one inside the reply.
bool ProcessDiscoveryReply(C_EthDeviceList* pList, const char* pData, int iLength, int iSenderIP, int iReplyPort)
{
    if (!pList || !pData)
        return false;
    char szSender[kAddressTextSize];
    if (!C_Socket::IPToString(iSenderIP, szSender, sizeof(szSender)))
        szSender[0] = '\0';

    const int iValidLength = static_cast<int>(sizeof(QX_LL_EthQXtoPCUDPReply));
    // The length must match exactly, which also makes the fixed-size copy below stay within the
    // received data.
    if (iLength != iValidLength) {
        QX_LOG(QX_LEVEL_TRACE,
               "[____] QX_LL FindEthDevices: Got invalid UDP reply on port %d from (%s) (invalid length %d, valid %d)\n",
               iReplyPort, szSender, iLength, iValidLength);
        return false;
    }

    // The copy gives the fields a properly typed and aligned object; the receive buffer is a plain
    // character array without that guarantee.
    QX_LL_EthQXtoPCUDPReply stReply;
    std::memcpy(&stReply, pData, sizeof(stReply));
    const int iDeviceType = QX_DeviceTypeFromCode(QX_ReadBE32(&stReply.iType));
    // The size field in the reply must agree with the structure as well, and a negative device
    // type marks a code that is not accepted.
    if (!QX_HasMagic(stReply.szMagic) || QX_ReadBE32(&stReply.iSize) != sizeof(stReply) || iDeviceType < 0) {
        QX_LOG(QX_LEVEL_WARNING,
               "[____] QX_LL FindEthDevices: Got invalid UDP reply on port %d from (%s) (ok length but invalid data)\n",
               iReplyPort, szSender);
        return false;
    }

    S_EthDevInfo stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    // The big-endian read puts the first byte sent on top, while FormatDeviceIP prints the lowest
    // byte first. The bytes 0A 01 A8 C0 thus stand for 192.168.1.10.
    stInfo.iIP = static_cast<int32_t>(QX_ReadBE32(&stReply.iDeviceIP));
    stInfo.iPort = static_cast<int32_t>(QX_ReadBE32(&stReply.iDeviceListeningPort));
    std::memcpy(stInfo.szSerial, stReply.szSerial, sizeof(stInfo.szSerial));
    // A serial that fills the whole field loses its last character to the terminator.
    stInfo.szSerial[sizeof(stInfo.szSerial) - 1] = '\0';
    stInfo.iDeviceType = iDeviceType;
    QX_LOG(QX_LEVEL_TRACE, "[____] QX_LL FindEthDevices: Scanning device IP: 0x%04x, Port: %d, Type: %d\n",
           static_cast<unsigned>(stInfo.iIP), stInfo.iPort, stInfo.iDeviceType);

    // The first reply of a camera wins; a camera reached over two networks
    // answers twice.
    if (!pList->Add(stInfo))
        return false;

    char szDevice[kAddressTextSize];
    FormatDeviceIP(stInfo.iIP, szDevice, sizeof(szDevice));
    QX_LOG(QX_LEVEL_TRACE,
           "[____] QX_LL FindEthDevices: Got valid UDP reply on port %d from (%s), device listens on TCP port %d\n",
           iReplyPort, szDevice, stInfo.iPort);
    return true;
}

// Blocks for the reply window and hands the list to the caller, who must delete it. The result is
// not null even when no reply port could be bound; the list is then empty.
C_EthDeviceList* FindEthDevices()
{
    std::unique_ptr<C_EthDeviceList> pList(new C_EthDeviceList());
    C_Socket clSocket;
    const int iReplyPort = BindReplyPort(clSocket);
    if (iReplyPort < 0) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_LL FindEthDevices: Send enumeration broadcast, init failed (UDP recv)\n");
        return pList.release();
    }
    QX_LOG(QX_LEVEL_INFO, "[____] QX_LL FindEthDevices: Send enumeration broadcast, expecting UDP reply on port %d\n",
           iReplyPort);

    QX_LL_EthPCtoQXBroadCast stRequest;
    BuildDiscoveryRequest(&stRequest, iReplyPort);
    // The reply socket is bound before this point, so answers arriving while later interfaces are
    // still being served can wait there until CollectReplies reads them.
    SendBroadcastToAllInterfaces(&stRequest, sizeof(stRequest), QX_LL_DISCOVERY_PORT);
    CollectReplies(clSocket, pList.get(), iReplyPort);
    return pList.release();
}

// Returns how many entries were filled, 0 without a file. Entries from that count on are left
// unwritten, so callers must not read beyond it.
int ReadIgnoreNetworks(char aszIgnoreNetworks[][QX_LL_IGNORE_ENTRY_SIZE], int iMax)
{
    // The "e" in the mode sets close-on-exec, so a program started meanwhile does not inherit the
    // file.
    FILE* pFile = std::fopen(QX_LL_IGNORE_FILE_PATH, "re");
    if (!pFile)
        return 0;
    QX_LOG(QX_LEVEL_INFO,
           "[____] QX_LL SendBroadcastToAllInterfaces: Using found file \"%s\" to ignore broadcasts on given "
           "interfaces\n",
           QX_LL_IGNORE_FILE_PATH);

    // One entry per line without its line end ("\n" or "\r\n"); a line longer
    // than 127 characters continues in the next entry.
    const int iEntryMax = QX_LL_IGNORE_ENTRY_SIZE - 1;
    int iCount = 0;
    int iLength = 0;
    // Needed for a line of exactly 127 characters: its line end arrives with iLength 0 and would
    // otherwise add an empty entry. A truly blank line does add one and uses up a slot.
    bool bSplit = false; // the current line already filled an entry
    bool bPending = false;
    int c;
    // The count is tested first, so nothing is read and no entry is addressed once the array is
    // full.
    while (iCount < iMax && (c = std::fgetc(pFile)) != EOF) {
        char* szEntry = aszIgnoreNetworks[iCount];
        if (c == '\n') {
            if (iLength > 0 && szEntry[iLength - 1] == '\r')
                --iLength;
            if (iLength > 0 || !bSplit) {
                szEntry[iLength] = '\0';
                ++iCount;
            }
            iLength = 0;
            bSplit = false;
            bPending = false;
            continue;
        }
        szEntry[iLength++] = static_cast<char>(c);
        bPending = true;
        // The characters occupy indexes 0 to 126 and the terminator the last byte. A line of 130
        // characters becomes one entry of 127 and one of 3.
        if (iLength == iEntryMax) {
            szEntry[iLength] = '\0';
            ++iCount;
            iLength = 0;
            bSplit = true;
            bPending = false;
        }
    }
    // Stores a last line that has no line end. After a final line end, or a split that ended
    // exactly at the end of the file, nothing is pending and no extra entry appears.
    if (bPending && iCount < iMax) {
        char* szEntry = aszIgnoreNetworks[iCount];
        if (iLength > 0 && szEntry[iLength - 1] == '\r')
            --iLength;
        szEntry[iLength] = '\0';
        ++iCount;
    }
    std::fclose(pFile);
    return iCount;
}

bool IsIgnoreNetwork(char aszIgnoreNetworks[][QX_LL_IGNORE_ENTRY_SIZE], int iNumIgnoreNetworks, char* szNetworkName)
{
    if (!aszIgnoreNetworks || !szNetworkName)
        return false;
    for (int i = 0; i < iNumIgnoreNetworks; ++i) {
        if (std::strcmp(aszIgnoreNetworks[i], szNetworkName) == 0)
            return true;
    }
    return false;
}

// Returns 0 on every path, so the result does not tell whether anything was sent; set-up failures
// appear only in the log.
int SendBroadcastToAllInterfaces(QX_LL_EthPCtoQXBroadCast* pstData, int iLen, int iPort)
{
    // The length is checked before RequestName reads the command field from the structure.
    if (!pstData || iLen < static_cast<int>(sizeof(QX_LL_EthPCtoQXBroadCast)))
        return 0;
    const char* szRequest = RequestName(pstData);
    const char* pData = reinterpret_cast<const char*>(pstData);
    C_Socket clSocket;

    // The file is read anew for each broadcast, so an edited list takes effect at the next search.
    char aszIgnore[QX_LL_MAX_IGNORE_NETWORKS][QX_LL_IGNORE_ENTRY_SIZE];
    const int iNumIgnore = ReadIgnoreNetworks(aszIgnore, QX_LL_MAX_IGNORE_NETWORKS);

    std::unique_ptr<S_InterfaceInfo[]> pInterfaces(new S_InterfaceInfo[kInterfacesAsked]);
    int iNumInterfaces = kInterfacesAsked;
    if (!C_Socket::GetLocalAddressInfo(pInterfaces.get(), &iNumInterfaces) || iNumInterfaces < 1) {
        QX_LOG(QX_LEVEL_WARNING,
               "[____] QX_LL SendBroadcastToAllInterfaces: Send %s broadcast, no If found, fallback to broadcast on "
               "%s\n",
               szRequest, kLimitedBroadcast);
        // All ones is the same value in either byte order. The ignore list is not consulted on
        // this path.
        SendTo(clSocket, static_cast<int>(0xFFFFFFFFu), kLimitedBroadcast, iPort, pData, iLen, szRequest);
        return 0;
    }

    for (int i = 0; i < iNumInterfaces; ++i) {
        const S_InterfaceInfo& stInterface = pInterfaces[i];
        if (!stInterface.bActive)
            continue;
        const int iBroadcast = BroadcastAddressOf(stInterface);
        char szBroadcast[kAddressTextSize];
        // The text form is what the ignore list is matched against, so an address that cannot be
        // converted is skipped rather than sent to unchecked.
        if (!C_Socket::IPToString(iBroadcast, szBroadcast, sizeof(szBroadcast)))
            continue;
        if (IsIgnoreNetwork(aszIgnore, iNumIgnore, szBroadcast)) {
            QX_LOG(QX_LEVEL_TRACE, "[____] QX_LL SendBroadcastToAllInterfaces: Ignoring %s broadcast on %s\n",
                   szRequest, szBroadcast);
            continue;
        }
        QX_LOG(QX_LEVEL_TRACE, "[____] QX_LL SendBroadcastToAllInterfaces: Send %s broadcast on %s\n", szRequest,
               szBroadcast);
        SendTo(clSocket, iBroadcast, szBroadcast, iPort, pData, iLen, szRequest);
    }
    return 0;
}

// False for an index without a record, which is how QX_LL_EnumDevices finds the end of the list.
bool EthernetGetDeviceInfo(C_EthDeviceList* pList, QX_DEVICE_INFO* pDeviceInfo, int iIndex)
{
    if (!pList || !pDeviceInfo)
        return false;
    const S_EthDevInfo* pInfo = pList->Get(iIndex);
    if (!pInfo)
        return false;
    std::memcpy(pDeviceInfo->szSerial, pInfo->szSerial, sizeof(pDeviceInfo->szSerial));
    pDeviceInfo->szSerial[sizeof(pDeviceInfo->szSerial) - 1] = '\0';
    pDeviceInfo->iDeviceType = static_cast<uint32_t>(pInfo->iDeviceType);
    char szAddress[kAddressTextSize];
    FormatDeviceIP(pInfo->iIP, szAddress, sizeof(szAddress));
    // This is the "host:port" form that SplitDevicePath takes apart, so szPath can be given to
    // QX_LL_Open as it is.
    std::snprintf(pDeviceInfo->szPath, sizeof(pDeviceInfo->szPath), "%s:%d", szAddress, pInfo->iPort);
    std::snprintf(pDeviceInfo->szShortName, sizeof(pDeviceInfo->szShortName), "%s", szAddress);
    return true;
}

// *piNumDevices is the capacity of pDeviceInfo on entry and the number of entries stored on
// return. Each call runs a full search and blocks for the reply window.
QX_Result QX_LL_EnumDevices(QX_DEVICE_INFO* pDeviceInfo, int* piNumDevices)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    if (!pDeviceInfo || !piNumDevices || *piNumDevices < 1)
        return QX_BAD_PARAMETERS;
    // Saved first, because the same variable is cleared for the output.
    const int iCapacity = *piNumDevices;
    *piNumDevices = 0;

    std::unique_ptr<C_EthDeviceList> pList(FindEthDevices());
    QX_Result iResult = QX_Success;
    int iStored = 0;
    for (int i = 0;; ++i) {
        QX_DEVICE_INFO stInfo;
        std::memset(&stInfo, 0, sizeof(stInfo));
        if (!EthernetGetDeviceInfo(pList.get(), &stInfo, i))
            break;
        QX_LOG(QX_LEVEL_INFO, "[____] QX_LL EnumDevices: found -> %s\n", stInfo.szPath);
        // Tested only after another camera was found, so an exactly full array is still a success.
        // With room for 2 and 3 cameras found, entries 0 and 1 are stored, the third is only
        // logged, and the result is QX_TOO_MANY_DEVICES with a count of 2.
        if (i == iCapacity) {
            iResult = QX_TOO_MANY_DEVICES;
            break;
        }
        pDeviceInfo[i] = stInfo;
        iStored = i + 1;
    }
    *piNumDevices = iStored;
    return iResult;
}

QX_Result QX_LL_GetSimpleDeviceName(char* szDevicePath, char* szShortName, int iShortNameLen)
{
    // 16 bytes hold the longest dotted address with its terminator.
    if (!szDevicePath || !szShortName || iShortNameLen < 16)
        return QX_BAD_PARAMETERS;
    std::strncpy(szShortName, szDevicePath, static_cast<size_t>(iShortNameLen));
    // strncpy writes no terminator when the path fills the buffer.
    szShortName[iShortNameLen - 1] = '\0';
    if (char* pColon = std::strrchr(szShortName, ':'))
        *pColon = '\0';
    return QX_Success;
}
