/*
 * qx_api.h - public interface of libqx_api, the SDK for Ethernet-attached
 * 3D time-of-flight cameras.
 *
 * Plain C interface: this header compiles as C99 and as C++, every function
 * has C linkage, and no exception ever leaves the library.
 */
#ifndef QX_API_H
#define QX_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "qx_commands.h"

#if defined(__GNUC__)
#define QX_EXPORT __attribute__((visibility("default")))
#else
#define QX_EXPORT
#endif

#ifdef __cplusplus
#define QX_EXTERN_C extern "C"
extern "C" {
#else
#define QX_EXTERN_C
#endif

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */
typedef enum QX_Result_e {
    QX_Success = 0x0000,
    QX_Failure = 0x1000,
    QX_BAD_HANDLE = 0x1001,
    QX_BAD_PARAMETERS = 0x1002,
    QX_INCORRECT_VERSION = 0x1003,
    QX_INCORRECT_CALIBCONFIG = 0x1004,
    QX_DEVICE_NOT_FOUND = 0x1005,
    QX_DEVICE_BUSY = 0x1006,
    QX_NOT_SUPPORTED = 0x1007,
    QX_TOO_MANY_DEVICES = 0x1008,
    QX_STREAM_NOT_RUNNING = 0x1009,
    QX_STREAM_NO_IMAGES = 0x100A,
    QX_TIMEOUT = 0x100B,
    QX_CMD_SEND_FAILED = 0x100C,
    QX_CMD_RECV_FAILED = 0x100D,
    QX_NOT_INITIALIZED = 0x100E,
    QX_NO_CONFIG_FILE_FOUND = 0x3000,
    QX_NO_CALIB_FILE_FOUND = 0x3001,
    QX_BAD_CALIB_FILE = 0x3002,
    QX_RESULT_FORCE32 = 0x7FFFFFFF /* keeps the enumeration 32 bits wide */
} QX_Result;

typedef uint32_t QX_Device_Handle_t;

/* ------------------------------------------------------------------ */
/* Logging                                                             */
/* ------------------------------------------------------------------ */
#define QX_LOG_ERROR 0x0001
#define QX_LOG_WARNING 0x0002
#define QX_LOG_INFO 0x0004
#define QX_LOG_TRACE 0x0008
#define QX_LOG_TO_FILE 0x1000
#define QX_LOG_TO_STDOUT 0x2000

/* szMetadata: level letter and time ("E 14:03:07.123");
 * szMessage: the formatted message, ending with a line feed.
 * Runs inside the logger's lock: it must not call into the library. */
typedef void (*QX_LOGCALLBACKTYPE)(char* szMetadata, char* szMessage);

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */
#pragma pack(push, 1)

/* One camera found by enumeration. */
typedef struct QX_DEVICE_INFO_s {
    uint32_t iDeviceType;  /* 0 to 5 */
    char szPath[512];      /* "a.b.c.d:port", what QX_Open takes */
    char szShortName[32];  /* "a.b.c.d" */
    char szSerial[16];     /* always terminated */
    uint32_t iReserved[64];
} QX_DEVICE_INFO;

/* The camera's own frame header, 68 bytes, little-endian. */
typedef struct QX_FRAME_HEADER_EXT_s {
    int16_t magic_number;
    uint8_t version;       /* 0: each payload row has an 8-byte row header */
    uint8_t pixelformat;   /* 1 and 2: the B plane carries YUV422 pairs */
    uint32_t ExpStartSec;
    uint16_t ExpStartMSec;
    uint16_t bytesperpixel;
    uint16_t nrows;
    uint16_t ncols;
    uint32_t processedframecounter;
    uint32_t shippedframecounter;
    uint16_t ExpDuration;
    int32_t temperature;
    uint32_t captureid;
    uint32_t shutter;
    uint32_t cmr;
    uint32_t reportedframerate;
    uint32_t frequency;
    uint32_t mode;
    uint32_t measuredframerate;
    uint32_t lasterrorframe;
    uint16_t dll1;
    uint16_t dll2;
    uint16_t dllerr;
} QX_FRAME_HEADER_EXT;

/* The compact public frame header, 52 bytes, little-endian. Also the header
 * of a frame on a frame channel and of a 3DD file. */
typedef struct QX_FRAME_HEADER_s {
    uint16_t version;
    uint16_t bytesperpixel;
    uint16_t nrows;
    uint16_t ncols;
    uint32_t framecounter;
    uint32_t lasterrorframe;
    uint32_t shutter;
    uint32_t mode;
    uint32_t reportedframerate;
    uint32_t measuredframerate;
    int32_t temperature;
    uint32_t timestamp[3];
    uint16_t precision_b;
    uint16_t format;
} QX_FRAME_HEADER;

#pragma pack(pop)

#if defined(__cplusplus)
static_assert(sizeof(QX_FRAME_HEADER_EXT) == 68, "QX_FRAME_HEADER_EXT is 68 bytes");
static_assert(sizeof(QX_FRAME_HEADER) == 52, "QX_FRAME_HEADER is 52 bytes");
static_assert(sizeof(QX_DEVICE_INFO) == 4 + 512 + 32 + 16 + 256, "QX_DEVICE_INFO layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(QX_FRAME_HEADER_EXT) == 68, "QX_FRAME_HEADER_EXT is 68 bytes");
_Static_assert(sizeof(QX_FRAME_HEADER) == 52, "QX_FRAME_HEADER is 52 bytes");
#endif

/* ------------------------------------------------------------------ */
/* Frame data format word (QX_SetFrameDataFmt)                         */
/* ------------------------------------------------------------------ */
#define QX_FMT_B 0x0001
#define QX_FMT_YUV422 0x0002
#define QX_FMT_Z 0x0004
#define QX_FMT_XY 0x0008
#define QX_FMT_RZ 0x0010
#define QX_FMT_RGB 0x0020
#define QX_FMT_INTERLEAVED 0x0100
#define QX_FMT_MIRROR 0x0400
#define QX_FMT_SCALE_Z 0x4000
#define QX_FMT_NEGATE_Y 0x8000
#define QX_FMT_DEFAULT 0x020D

/* Open flags of QX_Open */
#define QX_OPEN_ALLOW_NO_CALIBCONFIG 0x0002

/* Frame channels */
#define QX_CHANNEL_SEND 0x1
#define QX_CHANNEL_RECV 0x2
#define QX_MAX_CHANNELS 20

/* ------------------------------------------------------------------ */
/* Initialisation, logging, version                                    */
/* ------------------------------------------------------------------ */
QX_EXPORT QX_Result QX_Init(void);
QX_EXPORT QX_Result QX_Exit(void);
QX_EXPORT QX_Result QX_SetLogging(int iFlags, const char* szFilename, QX_LOGCALLBACKTYPE pFunction);
QX_EXPORT QX_Result QX_ReadVersionString(void* pOut, int* iLength);

/* ------------------------------------------------------------------ */
/* Enumeration                                                         */
/* ------------------------------------------------------------------ */
QX_EXPORT QX_Result QX_EnumDevices2(QX_DEVICE_INFO* pDeviceInfo, int* piNumDevices);
QX_EXPORT QX_Result QX_EnumDevices(char** pszDevicePaths, int iMaxDevicePathLen, int* piNumDevices);
QX_EXPORT QX_Result QX_GetSimpleDeviceName(char* szDevicePath, char* szShortName, int iShortNameLen);

/* ------------------------------------------------------------------ */
/* Open, close, commands                                               */
/* ------------------------------------------------------------------ */
QX_EXPORT QX_Result QX_Open(const char* szDevicePath, unsigned int iFlags, QX_Device_Handle_t* phDev);
QX_EXPORT QX_Result QX_Close(QX_Device_Handle_t hDev);
QX_EXPORT QX_Result QX_IOCtl(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam, int iCmdByteLen,
                             QX_CmdRespCode_t* piRespCode, void* pResp, int* piRespByteLen);

/* ------------------------------------------------------------------ */
/* Frames                                                              */
/* ------------------------------------------------------------------ */
QX_EXPORT QX_Result QX_SetFrameDataFmt(QX_Device_Handle_t hDev, int x, int y, int w, int h, int iFlags);
QX_EXPORT QX_Result QX_GetFrameExt(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                                   size_t* piPixelsByteLen);
QX_EXPORT QX_Result QX_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                size_t* piPixelsByteLen);
QX_EXPORT QX_Result QX_GetFrameNewest(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                      size_t* piPixelsByteLen);
QX_EXPORT QX_Result QX_GetFrameARGB(QX_Device_Handle_t hDev, int* xres, int* yres, uint32_t* ExpStartSec,
                                    uint16_t* ExpStartMSec, void* pPixels, size_t* piPixelsByteLen);
QX_EXPORT QX_Result QX_FrameAvailable(QX_Device_Handle_t hDev);

/* ------------------------------------------------------------------ */
/* Long-running streams: statistics, waits, receive times, reconnection */
/* ------------------------------------------------------------------ */

/* Connection state of a device (QX_STREAM_STATS.connection_state). */
#define QX_CONNECTION_CONNECTED 0    /* command and image connections up */
#define QX_CONNECTION_LOST 1         /* a connection failed; reconnection off */
#define QX_CONNECTION_RECONNECTING 2 /* a connection failed; the library is reopening it */

/* Result of QX_GetFrameTimeout (and of calls while reconnecting) when the
 * device's connection is known to be lost. */
#define QX_CONNECTION_LOST_RESULT QX_DEVICE_NOT_FOUND

/* Stream statistics of one device, counted from QX_Open; never reset by
 * starting or stopping the stream. The record only grows: fields are added
 * at its end, and `size` tells how many bytes the library filled in. */
typedef struct QX_STREAM_STATS_s {
    uint32_t size;               /* out: bytes of this record the library filled in */
    uint32_t connection_state;   /* QX_CONNECTION_CONNECTED, _LOST or _RECONNECTING */
    uint64_t frames_completed;   /* frames received whole and queued for the reader */
    uint64_t frames_dropped;     /* queued frames overwritten because the reader was slower */
    uint64_t resyncs;            /* times the stream searched for the next frame header after damage */
    uint64_t header_timeouts;    /* image header waits that ran out (camera silent) */
    uint64_t payload_timeouts;   /* frame payloads that stopped arriving part-way */
    uint64_t frames_refused;     /* frames refused as oversized or damaged */
    uint64_t bytes_received;     /* bytes read from the image connection */
    uint64_t counter_gaps;       /* frames the camera numbered but that never arrived */
    uint64_t reconnects;         /* successful reconnections */
    uint64_t last_frame_time_ns; /* CLOCK_MONOTONIC time of the last complete frame, in ns; 0 = none yet */
    double frame_rate;           /* measured rate of complete frames, in frames/s; 0 = unknown */
    uint32_t streaming;          /* 1 while the stream thread is switched on, else 0 */
    uint32_t reserved;           /* 0 */
} QX_STREAM_STATS;

/* Copies the device's stream statistics into *pStats (at most statsSize
 * bytes; pass sizeof(QX_STREAM_STATS)). Cheap, never blocks on the stream.
 * Results: QX_Success, QX_BAD_PARAMETERS (null or statsSize < 8),
 * QX_BAD_HANDLE, QX_NOT_INITIALIZED. */
QX_EXPORT QX_Result QX_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats, size_t statsSize);

/* QX_GetFrame with the caller's wait: timeoutMs 0 polls, -1 waits until a
 * frame arrives or the device is closed, otherwise the wait in ms. Returns
 * QX_CONNECTION_LOST_RESULT when the image connection is known to be lost
 * (instead of timing out for ever), QX_TIMEOUT when the wait ran out, and
 * otherwise what QX_GetFrame returns. */
QX_EXPORT QX_Result QX_GetFrameTimeout(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                       size_t* piPixelsByteLen, int timeoutMs);

/* Host receive times of the frame most recently delivered to this device's
 * reader (by any QX_GetFrame* call): *pMonotonicNs on CLOCK_MONOTONIC and
 * *pRealtimeNs on CLOCK_REALTIME (ns since 1970), both taken when the frame's
 * last byte arrived. Either pointer may be null. QX_STREAM_NO_IMAGES before
 * the first frame. */
QX_EXPORT QX_Result QX_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonotonicNs,
                                           uint64_t* pRealtimeNs);

/* Opt-in reconnection: intervalMs 0 (the default) turns it off; otherwise,
 * when a connection is lost, the library reopens the same address every
 * intervalMs in the background, refuses a camera with another serial number,
 * restores the data format and window and restarts streaming if it ran. */
QX_EXPORT QX_Result QX_SetReconnect(QX_Device_Handle_t hDev, uint32_t intervalMs);

/* ------------------------------------------------------------------ */
/* Configuration and calibration upload                                */
/* ------------------------------------------------------------------ */

/* Table types, sent as iType with every block of QX_SendTable. */
typedef enum QX_MM_TableEnum_e {
    SPATIAL_CALTABLE = 0,
    TEMPORAL_CALTABLE = 1,        /* temporal, then second temporal or spatio-temporal */
    CONFIG_FILE = 2,              /* main configuration file */
    CALIBRATION_HEADER = 3,       /* the 198-byte calibration file header */
    PROGRAM_EXECUTABLE = 4,       /* not sent by the library */
    MMST_CALTABLE = 5,            /* multimode spatio-temporal calibration table */
    SPATIO_TEMPORAL_LUTABLE = 6,  /* "_lookup_spt.csv" */
    TEMPORAL_LUTABLE = 7,         /* "_lookup_tmp.csv" */
    MMST_LUTABLE = 8,             /* "_lookup_mmst.csv" */
    CONFIG_FILE_MS_ST_CONT = 9,   /* "_MS_ST_Continuous" */
    ZFINE_LUTABLE = 10,           /* "_lookup_zfine.csv" */
    CONFIG_FILE_MS_ST_ALT = 11,   /* "_MS_ST_Alternate" */
    CONFIG_FILE_MS_TEMP_CONT = 12, /* "_MS_Temporal_Continuous" */
    CONFIG_FILE_MS_TEMP_ALT = 13  /* "_MS_Temporal_AlternateBanks" */
} QX_MM_TableEnum;

/* Full upload of configuration, calibration and lookup tables from the
 * directory szPath, ending with storing them in the camera. With
 * bOnlyDepthEnginePC nothing is uploaded. */
QX_EXPORT QX_Result QX_SetConfigCalib(QX_Device_Handle_t hDev, const char* szPath, bool bOnlyDepthEnginePC);
QX_EXPORT QX_Result QX_SetConfigCalib2(QX_Device_Handle_t hDev, const char* szPath);
QX_EXPORT QX_Result QX_SendTable(QX_Device_Handle_t hDev, int iType, void* pData, int iDataSize);

/* ------------------------------------------------------------------ */
/* Frame channels (TCP port 5000 + channel on the local host)          */
/* ------------------------------------------------------------------ */
QX_EXPORT QX_Result QX_OpenFrameChannel(int iChannel, int iFlags);
QX_EXPORT QX_Result QX_CloseFrameChannel(int iChannel);
QX_EXPORT QX_Result QX_SendFrameToChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels);
QX_EXPORT QX_Result QX_GetFrameFromChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels,
                                           size_t* piPixelsByteLen);

#ifdef __cplusplus
}
#endif

#endif /* QX_API_H */
