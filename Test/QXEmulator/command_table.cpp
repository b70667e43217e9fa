// command_table.cpp - how an emulated camera answers a command frame: a fixed
// identity, the frame-rate settings and the start and stop handshakes.
#include "command_table.h"

#include <cstdio>
#include <cstring>

#include "emulator_context.h"
#include "qx_commands.h"
#include "sensor_control.h"

namespace {

// Turns a received command frame into its response within the same buffer. A switch on the command
// code either acts on the camera's shared context or overwrites the parameter area with a reply,
// and the length it returns becomes the frame's byte count. Setters read their parameter from that
// same area, which goes back unchanged with a length of 0.
const char* const kDEVersion = "Emulated eth camera DE 1.0";
const char* const kCAVersion = "Emulated eth camera CA 1.0";
const char* const kProductCode = "emuethK41";
const int kDeviceType = 2;
const int kWoiTop = 6;
const int kWoiBottom = 125;
const int kWoiLeft = 6;
const int kWoiRight = 165;
// Both edges belong to the window, hence the + 1: 165 - 6 + 1.
const int kWoiWidth = kWoiRight - kWoiLeft + 1;  // 160
const int kWoiHeight = kWoiBottom - kWoiTop + 1; // 120
const int kConfigStatusConfigured = 1;
const uint8_t kMacByte = 0x80;
const uint32_t kCalibState = 0x1008;

// Writes a text reply zero-terminated; its length without the terminator.
int ReplyText(QX_LL_Pkt_t& stPkt, const char* szText)
{
    // The length is measured on the copy in prm, so a text cut to fit reports its cut length.
    // "emuethK41" reports 9, with the terminator just beyond the counted bytes.
    snprintf(reinterpret_cast<char*>(stPkt.prm), sizeof(stPkt.prm), "%s", szText);
    stPkt.prm[sizeof(stPkt.prm) - 1] = 0;
    return static_cast<int>(strlen(reinterpret_cast<const char*>(stPkt.prm)));
}

int ReplyInt16(QX_LL_Pkt_t& stPkt, int iValue)
{
    // Values travel as two bytes in the machine's own byte order, unlike the big-endian words of
    // the discovery replies.
    int16_t v = static_cast<int16_t>(iValue);
    memcpy(stPkt.prm, &v, sizeof(v));
    return sizeof(v);
}

int ReplyWoiSize(QX_LL_Pkt_t& stPkt)
{
    // Width goes first, then height: 160, 120, four bytes in all.
    uint16_t a[2] = {static_cast<uint16_t>(kWoiWidth), static_cast<uint16_t>(kWoiHeight)};
    memcpy(stPkt.prm, a, sizeof(a));
    return sizeof(a);
}

int ReplyEthConfig(QX_LL_Pkt_t& stPkt, int n, int iCameraIP)
{
    QX_ETH_CONFIG2 stConfig;
    // Clears the fields not set below, so no leftover stack bytes reach the host.
    memset(&stConfig, 0, sizeof(stConfig));
    memcpy(stConfig.static_ip, &iCameraIP, 4); // network order: octets as written
    const uint8_t aMask[4] = {255, 255, 255, 0};
    memcpy(stConfig.static_mask, aMask, 4);
    // The gateway is the camera's own network with 1 as last octet: a camera at a.b.c.d reports
    // a.b.c.1.
    memcpy(stConfig.static_gw, stConfig.static_ip, 3);
    stConfig.static_gw[3] = 1;
    stConfig.static_port = static_cast<uint16_t>(CommandPort(n));
    stConfig.use_dhcp = 0;
    memcpy(stPkt.prm, &stConfig, sizeof(stConfig));
    return sizeof(stConfig);
}

int ReplyMac(QX_LL_Pkt_t& stPkt)
{
    QX_ETH_MAC stMac;
    memset(stMac.mac, kMacByte, sizeof(stMac.mac));
    memcpy(stPkt.prm, &stMac, sizeof(stMac));
    return sizeof(stMac);
}

int ReplyCalibState(QX_LL_Pkt_t& stPkt)
{
    CalibState_t stState;
    memset(&stState, 0, sizeof(stState));
    stState.state = kCalibState;
    memcpy(stPkt.prm, &stState, sizeof(stState));
    return sizeof(stState);
}

int FirstParameterInt16(const QX_LL_Pkt_t& stPkt)
{
    int16_t v;
    // The parameter is signed: bytes FF FF read as -1, which the callers then clamp to their
    // minimum.
    memcpy(&v, stPkt.prm, sizeof(v));
    return v;
}

int Clamp(int iValue, int iMin, int iMax)
{
    return iValue < iMin ? iMin : (iValue > iMax ? iMax : iValue);
}

// Acts on the command; returns the reply length in prm.
int CarryOut(int n, int iCameraIP, QX_LL_Pkt_t& stPkt)
{
    S_Context& stContext = gContext[n];
    switch (stPkt.code) {
    case CMD_DE_SENSOR_START:
        // The response is filled in only after this call returns, so the host gets its
        // acknowledgement after the start has been carried out.
        StartSensor(stContext);
        return 0;
    case CMD_DE_SENSOR_STOP:
        StopSensor(stContext);
        return 0;
    case CMD_DE_SET_FPS:
        // An out-of-range rate is clamped rather than refused, and the host still gets RESP_DE_OK;
        // CMD_DE_GET_FPS shows the rate actually in force.
        stContext.iFPS.store(Clamp(FirstParameterInt16(stPkt), EMU_FPS_MIN, EMU_FPS_MAX));
        // Set after the rate, so a thread that sees the flag also finds the host's value in iFPS.
        stContext.bFPSSetByHost.store(true);
        return 0;
    case CMD_DE_SET_FPS_DIV:
        stContext.iFPSDiv.store(Clamp(FirstParameterInt16(stPkt), EMU_FPS_DIV_MIN, EMU_FPS_DIV_MAX));
        return 0;
    case CMD_DE_ETH_CONFIG2:
        return ReplyEthConfig(stPkt, n, iCameraIP);
    case CMD_DE_ETH_MAC:
        return ReplyMac(stPkt);
    case CMD_DE_GET_FPS:
        return ReplyInt16(stPkt, stContext.iFPS.load());
    case CMD_DE_GET_UNIT_NUMBER: {
        char szSerial[16];
        // Must match the serial that BuildReply puts into the discovery reply, so that a host sees
        // one identity on both paths; camera 2 is "em2" in each.
        snprintf(szSerial, sizeof(szSerial), "em%d", n);
        return ReplyText(stPkt, szSerial);
    }
    case CMD_DE_GET_DE_VERSION:
        return ReplyText(stPkt, kDEVersion);
    case CMD_DE_GET_WOI_TOP:
        return ReplyInt16(stPkt, kWoiTop);
    case CMD_DE_GET_WOI_BOTTOM:
        return ReplyInt16(stPkt, kWoiBottom);
    case CMD_DE_GET_WOI_LEFT:
        return ReplyInt16(stPkt, kWoiLeft);
    case CMD_DE_GET_WOI_RIGHT:
        return ReplyInt16(stPkt, kWoiRight);
    case CMD_DE_GET_CA_VERSION:
        return ReplyText(stPkt, kCAVersion);
    case CMD_DE_GET_CONFIG_STATUS:
        return ReplyInt16(stPkt, kConfigStatusConfigured);
    case CMD_DE_GET_PRODUCT_CODE:
        return ReplyText(stPkt, kProductCode);
    case CMD_DE_GET_WOI_SIZE:
        return ReplyWoiSize(stPkt);
    case CMD_DE_GET_DEVICE_TYPE:
        return ReplyInt16(stPkt, kDeviceType);
    case CMD_DE_GET_CALIB_STATE:
        return ReplyCalibState(stPkt);
    default:
        // A code the camera does not know is acknowledged without data.
        memset(stPkt.prm, 0, sizeof(stPkt.prm));
        return 0;
    }
}

} // namespace

void AnswerCommand(int n, int iCameraIP, QX_LL_EthCommand* pFrame)
{
    QX_LL_Pkt_t& stPkt = pFrame->stCmd;
    // Has to run before the code is overwritten, since the switch selects on it.
    int iReplyLength = CarryOut(n, iCameraIP, stPkt);
    stPkt.code = RESP_DE_OK;
    stPkt.bytelen = static_cast<uint16_t>(iReplyLength);
}
