// discovery_responder.cpp - camera 0 answers discovery for every camera of the emulator.
#include "discovery_responder.h"

#include <cstdio>
#include <cstring>

#include "emulator_context.h"
#include "qx_camera.h"

namespace {

const uint32_t kDeviceTypeCode = 20;
const uint32_t kCommandEnumerate = 0;

// A request is answered only when it is exactly a well-formed enumerate
// request naming a port a reply can be sent to.
bool IsEnumerateRequest(const char* pcBuf, int iLength)
{
    if (iLength != static_cast<int>(sizeof(QX_LL_EthPCtoQXBroadCast)))
        return false;
    if (!QX_CheckEnvelope(pcBuf, sizeof(QX_LL_EthPCtoQXBroadCast), QX_LL_TYPE_DISCOVERY_REQUEST))
        return false;
    if (QX_ReadBE32(pcBuf + offsetof(QX_LL_EthPCtoQXBroadCast, iCommand)) != kCommandEnumerate)
        return false;
    uint32_t iReplyPort = QX_ReadBE32(pcBuf + offsetof(QX_LL_EthPCtoQXBroadCast, iReplyPort));
    return iReplyPort >= 1 && iReplyPort <= 65535;
}

void BuildReply(QX_LL_EthQXtoPCUDPReply* pReply, int j, int iCameraIP)
{
    memset(pReply, 0, sizeof(*pReply));
    QX_WriteEnvelope(pReply, sizeof(QX_LL_EthQXtoPCUDPReply), kDeviceTypeCode);
    // a.b.c.d travels as a + b*2^8 + c*2^16 + d*2^24: the network-order int
    // read as a little-endian number.
    const uint8_t* pOctets = reinterpret_cast<const uint8_t*>(&iCameraIP);
    uint32_t iWire = uint32_t(pOctets[0]) | (uint32_t(pOctets[1]) << 8) | (uint32_t(pOctets[2]) << 16) |
                     (uint32_t(pOctets[3]) << 24);
    QX_WriteBE32(&pReply->iDeviceIP, iWire);
    QX_WriteBE32(&pReply->iDeviceListeningPort, static_cast<uint32_t>(CommandPort(j)));
    snprintf(pReply->szSerial, sizeof(pReply->szSerial), "em%d", j);
}

} // namespace

void AnswerDiscovery(C_Socket* pBcastReceive, C_Socket* pUdpSend, int iCameraIP)
{
    char pcBuf[QX_SOCKET_PACKET_SIZE];
    int iLength = -1;
    int iSrcIP = 0;
    int iSrcPort = 0;
    if (!pBcastReceive->GetRecvBuffer(pcBuf, &iLength, 0, &iSrcIP, &iSrcPort))
        return;
    if (!IsEnumerateRequest(pcBuf, iLength))
        return;

    int iReplyPort = static_cast<int>(QX_ReadBE32(pcBuf + offsetof(QX_LL_EthPCtoQXBroadCast, iReplyPort)));
    if (!pUdpSend->InitSendUDP(iSrcIP, iReplyPort, false))
        return;
    for (int j = 0; j < gOptions.iCameras; j++) {
        QX_LL_EthQXtoPCUDPReply stReply;
        BuildReply(&stReply, j, iCameraIP);
        pUdpSend->SendQueued(reinterpret_cast<char*>(&stReply), sizeof(stReply));
    }
}
