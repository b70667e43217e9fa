// qx_camera.h - the records that travel between host and camera.
//
// The envelope fields iSize and iType of every record, all 32-bit fields of
// the two UDP records and the status word are big-endian; the command packet
// and the frame header inside the image header are little-endian. Every record
// is packed. Use the helpers below for the big-endian fields, never the raw
// members.
#ifndef QX_CAMERA_H
#define QX_CAMERA_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx_api.h"

#define QX_LL_MAGIC "QXB3"
#define QX_LL_MAGIC_LEN 4

#define QX_LL_DISCOVERY_PORT 1288
#define QX_LL_DEFAULT_COMMAND_PORT 1289
#define QX_LL_REPLY_PORT_FIRST 60000
#define QX_LL_REPLY_PORT_LAST 62000

#define QX_LL_PARAMETER_MAX_SIZE 420

#define QX_LL_TYPE_DISCOVERY_REQUEST 0
#define QX_LL_TYPE_COMMAND 2
#define QX_LL_TYPE_IMAGE 3

// Frame bounds: at most 1280 rows of 960 pixels and 14 delivered bytes per
// pixel; a row in a slot may carry an 8-byte row header.
#define QX_MAX_ROWS 1280
#define QX_MAX_COLS 960
#define QX_MAX_BYTES_PER_PIXEL 14
#define QX_SLOT_ROW_BYTES (QX_MAX_COLS * QX_MAX_BYTES_PER_PIXEL + 8) /* 13448 */
#define QX_SLOT_SIZE (QX_MAX_ROWS * QX_SLOT_ROW_BYTES)                /* 17213440 */
#define QX_RECV_BUFFER_SIZE ((QX_MAX_ROWS + 1) * QX_SLOT_ROW_BYTES)   /* 17226888 */
#define QX_ARGB_STAGING_SIZE (QX_MAX_ROWS * QX_MAX_COLS * QX_MAX_BYTES_PER_PIXEL) /* 17203200 */

#pragma pack(push, 1)

// Discovery request, host -> camera, 20 bytes.
struct QX_LL_EthPCtoQXBroadCast {
    uint32_t iSize;  // BE, 20
    char szMagic[4]; // "QXB3"
    uint32_t iType;  // BE, 0
    uint32_t iReplyPort; // BE
    uint32_t iCommand;   // BE, 0 = enumerate
};

// Discovery reply, camera -> host, 36 bytes.
struct QX_LL_EthQXtoPCUDPReply {
    uint32_t iSize;  // BE, 36
    char szMagic[4];
    uint32_t iType;  // BE, device-type code 1, 10, 20, 30, 40, 50
    uint32_t iDeviceIP; // BE; a.b.c.d is a + b*2^8 + c*2^16 + d*2^24
    uint32_t iDeviceListeningPort; // BE
    char szSerial[16];
};

// Command packet, 436 bytes, little-endian.
struct QX_LL_Pkt_t {
    uint32_t serialn;
    uint16_t code;
    uint16_t bytelen;
    uint16_t offset;
    uint16_t padding;
    uint32_t iReturnBytesRequested;
    union {
        uint8_t prm[QX_LL_PARAMETER_MAX_SIZE];
        int16_t prm16[QX_LL_PARAMETER_MAX_SIZE / 2];
    };
};

// Command and response frame, 448 bytes.
struct QX_LL_EthCommand {
    uint32_t iSize; // BE, 448
    char szMagic[4];
    uint32_t iType; // BE, 2
    QX_LL_Pkt_t stCmd;
};

// Image header, 80 bytes, followed by the payload.
struct QX_LL_EthImageHeader {
    uint32_t iSize; // BE, 80
    char szMagic[4];
    uint32_t iType; // BE, 3
    QX_FRAME_HEADER_EXT stHeader;
};

#pragma pack(pop)

static_assert(sizeof(QX_LL_EthPCtoQXBroadCast) == 20, "discovery request is 20 bytes");
static_assert(offsetof(QX_LL_EthPCtoQXBroadCast, szMagic) == 4, "request magic offset");
static_assert(offsetof(QX_LL_EthPCtoQXBroadCast, iType) == 8, "request type offset");
static_assert(offsetof(QX_LL_EthPCtoQXBroadCast, iReplyPort) == 12, "request reply port offset");
static_assert(offsetof(QX_LL_EthPCtoQXBroadCast, iCommand) == 16, "request command offset");

static_assert(sizeof(QX_LL_EthQXtoPCUDPReply) == 36, "discovery reply is 36 bytes");
static_assert(offsetof(QX_LL_EthQXtoPCUDPReply, iType) == 8, "reply type offset");
static_assert(offsetof(QX_LL_EthQXtoPCUDPReply, iDeviceIP) == 12, "reply address offset");
static_assert(offsetof(QX_LL_EthQXtoPCUDPReply, iDeviceListeningPort) == 16, "reply port offset");
static_assert(offsetof(QX_LL_EthQXtoPCUDPReply, szSerial) == 20, "reply serial offset");

static_assert(sizeof(QX_LL_Pkt_t) == 436, "command packet is 436 bytes");
static_assert(offsetof(QX_LL_Pkt_t, code) == 4, "packet code offset");
static_assert(offsetof(QX_LL_Pkt_t, bytelen) == 6, "packet bytelen offset");
static_assert(offsetof(QX_LL_Pkt_t, offset) == 8, "packet offset offset");
static_assert(offsetof(QX_LL_Pkt_t, iReturnBytesRequested) == 12, "packet return bytes offset");
static_assert(offsetof(QX_LL_Pkt_t, prm) == 16, "packet prm offset");

static_assert(sizeof(QX_LL_EthCommand) == 448, "command frame is 448 bytes");
static_assert(offsetof(QX_LL_EthCommand, stCmd) == 12, "command packet offset");

static_assert(sizeof(QX_LL_EthImageHeader) == 80, "image header is 80 bytes");
static_assert(offsetof(QX_LL_EthImageHeader, stHeader) == 12, "frame header offset");

static_assert(offsetof(QX_FRAME_HEADER_EXT, version) == 2, "version offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, pixelformat) == 3, "pixelformat offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, ExpStartSec) == 4, "ExpStartSec offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, ExpStartMSec) == 8, "ExpStartMSec offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, bytesperpixel) == 10, "bytesperpixel offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, nrows) == 12, "nrows offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, ncols) == 14, "ncols offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, processedframecounter) == 16, "counter offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, shippedframecounter) == 20, "shipped offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, ExpDuration) == 24, "ExpDuration offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, temperature) == 26, "temperature offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, captureid) == 30, "captureid offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, shutter) == 34, "shutter offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, cmr) == 38, "cmr offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, reportedframerate) == 42, "reported rate offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, frequency) == 46, "frequency offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, mode) == 50, "mode offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, measuredframerate) == 54, "measured rate offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, lasterrorframe) == 58, "lasterrorframe offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, dll1) == 62, "dll1 offset");
static_assert(offsetof(QX_FRAME_HEADER_EXT, dllerr) == 66, "dllerr offset");

static_assert(offsetof(QX_FRAME_HEADER, framecounter) == 8, "public counter offset");
static_assert(offsetof(QX_FRAME_HEADER, temperature) == 32, "public temperature offset");
static_assert(offsetof(QX_FRAME_HEADER, timestamp) == 36, "public timestamp offset");
static_assert(offsetof(QX_FRAME_HEADER, precision_b) == 48, "public precision offset");
static_assert(offsetof(QX_FRAME_HEADER, format) == 50, "public format offset");

// Big-endian field helpers. The fields may sit at unaligned addresses inside
// packed records or raw buffers, so they are read and written byte by byte.
inline uint32_t QX_ReadBE32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

inline void QX_WriteBE32(void* p, uint32_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

inline bool QX_HasMagic(const void* pMagic)
{
    return std::memcmp(pMagic, QX_LL_MAGIC, QX_LL_MAGIC_LEN) == 0;
}

// Fills the envelope of any record: iSize, magic, iType.
inline void QX_WriteEnvelope(void* pRecord, uint32_t iSize, uint32_t iType)
{
    uint8_t* b = static_cast<uint8_t*>(pRecord);
    QX_WriteBE32(b, iSize);
    std::memcpy(b + 4, QX_LL_MAGIC, QX_LL_MAGIC_LEN);
    QX_WriteBE32(b + 8, iType);
}

// True when the envelope carries the magic, iSize and iType given.
inline bool QX_CheckEnvelope(const void* pRecord, uint32_t iSize, uint32_t iType)
{
    const uint8_t* b = static_cast<const uint8_t*>(pRecord);
    return QX_HasMagic(b + 4) && QX_ReadBE32(b) == iSize && QX_ReadBE32(b + 8) == iType;
}

// Device-type code of a discovery reply -> device type; -1 for an unknown code.
inline int QX_DeviceTypeFromCode(uint32_t iCode)
{
    switch (iCode) {
    case 1: return 0;
    case 10: return 1;
    case 20: return 2;
    case 30: return 3;
    case 40: return 4;
    case 50: return 5;
    default: return -1;
    }
}

#endif // QX_CAMERA_H
