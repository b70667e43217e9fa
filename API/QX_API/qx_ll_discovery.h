// qx_ll_discovery.h - finding cameras by UDP broadcast on every local network.
#ifndef QX_LL_DISCOVERY_H
#define QX_LL_DISCOVERY_H

#include "eth_device_list.h"
#include "qx_api.h"
#include "qx_camera.h"

#define QX_LL_IGNORE_FILE "qx_enum_eth_ignore.txt"
#define QX_LL_IGNORE_FILE_PATH "./" QX_LL_IGNORE_FILE
#define QX_LL_MAX_IGNORE_NETWORKS 16
#define QX_LL_IGNORE_ENTRY_SIZE 128
#define QX_LL_DISCOVERY_WINDOW_MS 1000
#define QX_LL_DISCOVERY_WAIT_MS 100

// Broadcasts a discovery request and collects the replies for one second.
// Never null; the caller deletes the list.
C_EthDeviceList* FindEthDevices();

// Sends iLen bytes as a UDP broadcast to iPort on every local network that the
// ignore file does not name. The result carries no information.
int SendBroadcastToAllInterfaces(QX_LL_EthPCtoQXBroadCast* pstData, int iLen, int iPort);

// Reads the ignore file of the current directory into up to iMax entries;
// returns the number read (0 when there is no file).
int ReadIgnoreNetworks(char aszIgnoreNetworks[][QX_LL_IGNORE_ENTRY_SIZE], int iMax);

// True when szNetworkName equals one of the first iNumIgnoreNetworks entries.
bool IsIgnoreNetwork(char aszIgnoreNetworks[][QX_LL_IGNORE_ENTRY_SIZE], int iNumIgnoreNetworks,
                     char* szNetworkName);

// Fills path, short name, serial and device type of *pDeviceInfo from entry
// iIndex of the list; false when there is no such entry.
bool EthernetGetDeviceInfo(C_EthDeviceList* pList, QX_DEVICE_INFO* pDeviceInfo, int iIndex);

// Handles one datagram that arrived on the reply port: appends the camera it
// announces to the list and returns true, or drops it (invalid, or a camera
// already listed) and returns false. Reads no byte at or beyond iLength.
// iSenderIP is the sender's address in network byte order.
bool ProcessDiscoveryReply(C_EthDeviceList* pList, const char* pData, int iLength, int iSenderIP,
                           int iReplyPort);

#endif // QX_LL_DISCOVERY_H
