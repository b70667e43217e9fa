// socket_address.cpp - IPv4 address text conversion, name lookup and the
// list of the host's own IPv4 interfaces. No state, no logging.
#include "socket_2.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The interface list is read into a buffer of this size and cut at this count.
const int kInterfaceBufferSize = 2048;
const int kInterfacesMax = 24;
// IsLocalAddress looks at this many interfaces.
const int kLocalInterfacesChecked = 16;

// Writes the IPv4 address of a socket address as dotted decimal into a
// 32-byte field, always terminated.
void WriteAddress(const sockaddr& i_stAddr, char* o_szField) {
    sockaddr_in stIn;
    memcpy(&stIn, &i_stAddr, sizeof(stIn));
    C_Socket::IPToString(static_cast<int>(stIn.sin_addr.s_addr), o_szField, 32);
    o_szField[31] = '\0';
}

} // namespace

char* C_Socket::IPToString(int i_iIP, char* o_szResult, int i_iSize) {
    if (!o_szResult || i_iSize < 16)
        return nullptr;
    unsigned char acOctets[4];
    memcpy(acOctets, &i_iIP, sizeof(acOctets)); // network order: first octet first
    snprintf(o_szResult, static_cast<size_t>(i_iSize), "%u.%u.%u.%u", acOctets[0], acOctets[1], acOctets[2],
             acOctets[3]);
    return o_szResult;
}

int C_Socket::ResolveAddress(const char* i_szHost) {
    if (!i_szHost)
        return -1;
    in_addr_t iAddr = inet_addr(i_szHost);
    if (iAddr != INADDR_NONE)
        return static_cast<int>(iAddr);
    // getaddrinfo instead of the classic host lookup: same answer, but safe
    // to call from several threads at once.
    addrinfo stHints;
    memset(&stHints, 0, sizeof(stHints));
    stHints.ai_family = AF_INET;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(i_szHost, nullptr, &stHints, &pResult) != 0 || !pResult)
        return -1;
    int iResolved = -1;
    for (addrinfo* p = pResult; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in stIn;
            memcpy(&stIn, p->ai_addr, sizeof(stIn));
            iResolved = static_cast<int>(stIn.sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(pResult);
    return iResolved;
}

bool C_Socket::GetLocalAddressInfo(S_InterfaceInfo* o_pstList, int* io_iMaxNum) {
    if (!io_iMaxNum || !o_pstList || *io_iMaxNum <= 0)
        return false;
    const int iCallerMax = *io_iMaxNum;
    *io_iMaxNum = 0;
    int hQuery = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hQuery == -1)
        return false;

    ifreq astReq[kInterfaceBufferSize / sizeof(ifreq)];
    ifconf stConf;
    memset(astReq, 0, sizeof(astReq));
    stConf.ifc_len = sizeof(astReq);
    stConf.ifc_req = astReq;
    if (ioctl(hQuery, SIOCGIFCONF, &stConf) == -1) {
        close(hQuery);
        return false;
    }
    int iCount = stConf.ifc_len / static_cast<int>(sizeof(ifreq));
    if (iCount > kInterfacesMax)
        iCount = kInterfacesMax;
    if (iCount > iCallerMax)
        iCount = iCallerMax;

    for (int i = 0; i < iCount; ++i) {
        S_InterfaceInfo& stInfo = o_pstList[i];
        memset(&stInfo, 0, sizeof(stInfo));
        WriteAddress(astReq[i].ifr_addr, stInfo.szIP);

        ifreq stQuery;
        memset(&stQuery, 0, sizeof(stQuery));
        memcpy(stQuery.ifr_name, astReq[i].ifr_name, sizeof(stQuery.ifr_name));
        stQuery.ifr_name[sizeof(stQuery.ifr_name) - 1] = '\0';
        if (ioctl(hQuery, SIOCGIFBRDADDR, &stQuery) == 0)
            WriteAddress(stQuery.ifr_broadaddr, stInfo.szBroadcast);
        if (ioctl(hQuery, SIOCGIFNETMASK, &stQuery) == 0)
            WriteAddress(stQuery.ifr_netmask, stInfo.szMask);
        if (ioctl(hQuery, SIOCGIFFLAGS, &stQuery) == 0) {
            stInfo.bActive = (stQuery.ifr_flags & IFF_UP) != 0;
            stInfo.bBroadcast = (stQuery.ifr_flags & IFF_BROADCAST) != 0;
            stInfo.bLoopBack = (stQuery.ifr_flags & IFF_LOOPBACK) != 0;
        }
    }
    close(hQuery);
    *io_iMaxNum = iCount;
    return true;
}

bool C_Socket::IsLocalAddress(int i_iIP) {
    S_InterfaceInfo astList[kLocalInterfacesChecked];
    int iCount = kLocalInterfacesChecked;
    if (!GetLocalAddressInfo(astList, &iCount))
        return false;
    for (int i = 0; i < iCount; ++i) {
        if (ResolveAddress(astList[i].szIP) == i_iIP)
            return true;
    }
    return false;
}
