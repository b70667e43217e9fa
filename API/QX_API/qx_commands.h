/*
 * qx_commands.h - camera command codes and the payload records that some
 * commands carry in their parameter or reply. C99 and C++.
 * All payload records are packed and little-endian.
 */
#ifndef QX_COMMANDS_H
#define QX_COMMANDS_H

#include <stdint.h>

typedef uint16_t QX_CmdCode_t;
typedef uint16_t QX_CmdRespCode_t;

/* The only response code: the command was carried out. */
#define RESP_DE_OK 0x6001

#define CMD_DE_SENSOR_START 0x4001
#define CMD_DE_SENSOR_STOP 0x4002
#define CMD_DE_SET_SHUTTER 0x4003
#define CMD_DE_SET_FPS 0x4005
#define CMD_DE_SET_MODE 0x4008
#define CMD_DE_APPLY_CONFIG 0x4009
#define CMD_DE_SET_REFK 0x400B
#define CMD_DE_STORE_CALIB_CONFIG 0x400C
#define CMD_DE_SET_REFK2 0x400D
#define CMD_DE_SET_TMP_T 0x4011
#define CMD_DE_SET_SPT_T 0x4012
#define CMD_DE_SET_SPTTMP_T 0x4013
#define CMD_DE_APPLY_CALIB_HEADER 0x4014
#define CMD_DE_SET_DARK_T0 0x4015
#define CMD_DE_SET_DARK_BETA 0x4016
#define CMD_DE_SET_MMST_ENABLE 0x4017
#define CMD_DE_SET_MMST_T 0x4018
#define CMD_DE_SET_MMST_TEMPERATURE 0x4019
#define CMD_DE_STORE_LOOKUP_TABLES 0x4022
#define CMD_DE_SET_FPS_DIV 0x402A
#define CMD_DE_SET_SHUTTER_EXT 0x4037
#define CMD_DE_ETH_CONFIG2 0x4041
#define CMD_DE_ETH_MAC 0x4043
#define CMD_DE_SENSOR_START2 0x4045
#define CMD_DE_GET_FPS 0x5003
#define CMD_DE_GET_UNIT_NUMBER 0x5007
#define CMD_DE_GET_DE_VERSION 0x5009
#define CMD_DE_GET_WOI_TOP 0x500D
#define CMD_DE_GET_WOI_BOTTOM 0x500E
#define CMD_DE_GET_WOI_LEFT 0x500F
#define CMD_DE_GET_WOI_RIGHT 0x5010
#define CMD_API_GET_VERSION 0x5011
#define CMD_DE_GET_CA_VERSION 0x5012
#define CMD_DE_GET_CONFIG_STATUS 0x5013
#define CMD_DE_GET_FREQUENCY 0x5014
#define CMD_DE_GET_MULTIMODE_SUPPORT 0x5015
#define CMD_DE_GET_FREQUENCY2 0x5016
#define CMD_DE_GET_PRODUCT_CODE 0x5018
#define CMD_DE_GET_WOI_SIZE 0x501B
#define CMD_DE_GET_DEVICE_TYPE 0x5021
#define CMD_DE_8011 0x8011
#define CMD_DE_8012 0x8012
#define CMD_DE_GET_CALIB_STATE 0x8020
#define CMD_DE_SEND_TABLE_BLOCK 0x9001

#pragma pack(push, 1)

typedef struct SHUTTER_s {
    uint16_t shutter_nr;   /* 1 or 2 */
    uint16_t shutter_time; /* exposure in units of 0.1 ms */
} SHUTTER;

typedef struct QX_SHUTTER_EXT_s {
    uint16_t num_shutters; /* the first num_shutters entries are valid */
    SHUTTER shutters[2];
} QX_SHUTTER_EXT;

typedef struct QX_ETH_CONFIG2_s {
    uint8_t static_ip[4]; /* octets in written order */
    uint8_t static_mask[4];
    uint8_t static_gw[4];
    uint16_t static_port; /* TCP command port */
    uint16_t use_dhcp;    /* 0: static address */
    uint8_t static_dns[4];
    uint8_t reserved[16];
} QX_ETH_CONFIG2;

typedef struct QX_ETH_MAC_s {
    uint8_t mac[6];
} QX_ETH_MAC;

typedef struct CalibState_s {
    uint32_t state;
    uint16_t zlut_nr_slices;
    uint16_t reserved[8];
} CalibState_t;

#pragma pack(pop)

#if defined(__cplusplus)
static_assert(sizeof(SHUTTER) == 4, "SHUTTER is 4 bytes");
static_assert(sizeof(QX_SHUTTER_EXT) == 10, "QX_SHUTTER_EXT is 10 bytes");
static_assert(sizeof(QX_ETH_CONFIG2) == 36, "QX_ETH_CONFIG2 is 36 bytes");
static_assert(sizeof(QX_ETH_MAC) == 6, "QX_ETH_MAC is 6 bytes");
static_assert(sizeof(CalibState_t) == 22, "CalibState_t is 22 bytes");
#endif

#endif /* QX_COMMANDS_H */
