/**
 * @file qx_api.h
 * @brief Public interface of libqx_api, the SDK for Ethernet-attached 3D
 *        time-of-flight cameras.
 *
 * Plain C interface: this header compiles as C99 and as C++, every function
 * has C linkage, and no exception ever leaves the library (an internal
 * failure, running out of memory included, is returned as ::QX_Failure and
 * logged as an error).
 *
 * **The usual road.** ::QX_EnumDevices2 finds the cameras, ::QX_Open opens
 * one by the path found, ::QX_IOCtl with `CMD_DE_SENSOR_START` starts its
 * image stream, ::QX_GetFrame (or ::QX_GetFrameTimeout) takes frames in the
 * format chosen with ::QX_SetFrameDataFmt, ::QX_Close closes the camera and
 * ::QX_Exit releases the library.
 *
 * **Initialisation.** Every function initialises the library on demand when
 * ::QX_Init has not been called, except ::QX_Exit and ::QX_Close, which then
 * return ::QX_NOT_INITIALIZED. ::QX_Init and ::QX_Exit must not run while
 * any other call into the library is in progress.
 *
 * **Threads.** Calls for different devices may run at the same time from
 * different threads. For one device: commands (::QX_IOCtl and everything that
 * sends commands) are carried out one at a time, in the order they take the
 * device's command lock; frames are taken by one reader thread at a time
 * (::QX_GetFrame, ::QX_GetFrameExt, ::QX_GetFrameNewest, ::QX_GetFrameTimeout,
 * ::QX_GetFrameARGB, ::QX_FrameAvailable); ::QX_GetStreamStats and
 * ::QX_GetFrameReceiveTime may be called from any thread at any time. A
 * device is closed only when no other thread of the application uses it.
 * ::QX_GetFrameARGB calls for one device take turns (two of them at once are
 * safe); calls for different devices run side by side.
 *
 * **Buffers.** The caller owns every buffer it passes; the library keeps no
 * pointer to it after the call returns. Where a size goes in and out (as
 * `piPixelsByteLen`), it holds the buffer's capacity in bytes on entry and
 * the number of bytes written on success; the library checks the capacity
 * before it writes. Texts the library writes are always zero-terminated.
 *
 * **Times.** Times and time limits are in milliseconds unless a name says
 * otherwise. The longest time each function can block is given with it.
 */
#ifndef QX_API_H
#define QX_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "qx_commands.h"

/** @cond QX_INTERNAL_MACROS */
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
/** @endcond */

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */

/** Result of every exported function that reports one (32 bits wide). */
typedef enum QX_Result_e {
    QX_Success = 0x0000,         /**< The operation succeeded. */
    QX_Failure = 0x1000,         /**< General failure: no free device entry, a camera identity query failed,
                                      an internal failure (out of memory), a channel send or receive failed,
                                      an empty table upload. */
    QX_BAD_HANDLE = 0x1001,      /**< The handle names no open device (or the channel number is out of range). */
    QX_BAD_PARAMETERS = 0x1002,  /**< A required pointer is null, or a count, length or size is out of range. */
    QX_INCORRECT_VERSION = 0x1003, /**< Defined for callers; the library never returns it. */
    QX_INCORRECT_CALIBCONFIG = 0x1004, /**< ::QX_Open: the camera has no configuration or calibration. */
    QX_DEVICE_NOT_FOUND = 0x1005, /**< The camera could not be connected; also ::QX_CONNECTION_LOST_RESULT. */
    QX_DEVICE_BUSY = 0x1006,     /**< The camera serves another host already; or a frame channel is in use. */
    QX_NOT_SUPPORTED = 0x1007,   /**< Not possible in this state or for this camera or frame. */
    QX_TOO_MANY_DEVICES = 0x1008, /**< Enumeration found more cameras than the array holds (it is filled). */
    QX_STREAM_NOT_RUNNING = 0x1009, /**< A frame was asked for while the device's stream is off. */
    QX_STREAM_NO_IMAGES = 0x100A, /**< No frame is queued (::QX_FrameAvailable), or none delivered yet. */
    QX_TIMEOUT = 0x100B,         /**< No frame arrived within the wait; or a frame channel did not connect. */
    QX_CMD_SEND_FAILED = 0x100C, /**< A command could not be sent: the command connection is closed. */
    QX_CMD_RECV_FAILED = 0x100D, /**< No valid answer to a command arrived within its time limit. */
    QX_NOT_INITIALIZED = 0x100E, /**< The library is not initialised (and could not be, or the call needs ::QX_Init). */
    QX_NO_CONFIG_FILE_FOUND = 0x3000, /**< Configuration upload: no configuration file found. */
    QX_NO_CALIB_FILE_FOUND = 0x3001,  /**< A calibration or lookup file could not be opened. */
    QX_BAD_CALIB_FILE = 0x3002,       /**< A calibration or lookup file is malformed. */
    QX_RESULT_FORCE32 = 0x7FFFFFFF    /**< Keeps the enumeration 32 bits wide; never returned. */
} QX_Result;

/** Device handle: never 0; chosen when a device opens, valid until it closes. */
typedef uint32_t QX_Device_Handle_t;

/* ------------------------------------------------------------------ */
/* Logging                                                             */
/* ------------------------------------------------------------------ */

/** @name Log flags of ::QX_SetLogging
 *  The low 16 bits choose the levels logged, 0x1000 and 0x2000 the outputs.
 *  @{ */
#define QX_LOG_ERROR 0x0001     /**< Log errors (letter E). */
#define QX_LOG_WARNING 0x0002   /**< Log warnings (letter W). */
#define QX_LOG_INFO 0x0004      /**< Log information messages (letter I). */
#define QX_LOG_TRACE 0x0008     /**< Log trace messages (letter T). */
#define QX_LOG_TO_FILE 0x1000   /**< Append every line to the file named; needs a file name. */
#define QX_LOG_TO_STDOUT 0x2000 /**< Print every line on standard output. */
/** @} */

/**
 * Log callback. Receives every logged message while an output (file or
 * standard output) is enabled. Runs inside the logger's lock, on whichever
 * thread logged: it must return quickly and must not call into the library.
 * @param szMetadata level letter and local time, e.g. "E 14:03:07.123"
 * @param szMessage the formatted message, ending with a line feed; valid
 *        only during the call
 */
typedef void (*QX_LOGCALLBACKTYPE)(char* szMetadata, char* szMessage);

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */
#pragma pack(push, 1)

/** One camera found by enumeration. Packed. */
typedef struct QX_DEVICE_INFO_s {
    uint32_t iDeviceType;  /**< Camera device type reported in its discovery reply, 0 to 5. */
    char szPath[512];      /**< "a.b.c.d:port": the path ::QX_Open takes; zero-terminated. */
    char szShortName[32];  /**< "a.b.c.d": the path without its port; zero-terminated. */
    char szSerial[16];     /**< The camera's serial (unit) number; zero-terminated. */
    uint32_t iReserved[64]; /**< Reserved; 0. */
} QX_DEVICE_INFO;

/**
 * The camera's own frame header, 68 bytes, packed, little-endian, as
 * ::QX_GetFrameExt hands it back. Fields the library changes are marked.
 */
typedef struct QX_FRAME_HEADER_EXT_s {
    int16_t magic_number;  /**< Header mark set by the camera; not checked. */
    uint8_t version;       /**< Camera's payload row format (0: rows carried an 8-byte row header, removed by the library). */
    uint8_t pixelformat;   /**< 1 and 2: the B component carries YUV422 colour pairs; otherwise brightness.
                                ::QX_GetFrameARGB needs 2. */
    uint32_t ExpStartSec;  /**< Exposure start, whole seconds, on the camera's own clock (not the host's). */
    uint16_t ExpStartMSec; /**< Exposure start, millisecond part, 0 to 999, same clock. */
    uint16_t bytesperpixel; /**< Set by the library: bytes per delivered pixel (0 to 14), from the data format. */
    uint16_t nrows;        /**< Rows delivered: the window's height when a window is set, else the frame's rows. */
    uint16_t ncols;        /**< Columns delivered: the window's width when a window is set, else the frame's columns. */
    uint32_t processedframecounter; /**< Frame number given by the camera: one more per frame it produced;
                                         wraps from 4294967295 to 0. A jump means frames were skipped. */
    uint32_t shippedframecounter;   /**< The camera's count of frames sent; passed through. */
    uint16_t ExpDuration;  /**< Exposure duration, in the camera's units; passed through. */
    int32_t temperature;   /**< Temperature reported by the camera, in the camera's units. */
    uint32_t captureid;    /**< Capture identifier; passed through. */
    uint32_t shutter;      /**< Exposure of this frame as set by `CMD_DE_SET_SHUTTER`, in units of 0.1 ms. */
    uint32_t cmr;          /**< Camera-specific value; passed through. */
    uint32_t reportedframerate; /**< Frame rate the camera reports, in frames per second. */
    uint32_t frequency;    /**< Modulation frequency number reported by the camera. */
    uint32_t mode;         /**< Camera mode of this frame (as set with `CMD_DE_SET_MODE`). */
    uint32_t measuredframerate; /**< Set by the library: complete frames it received in the last whole second
                                     (calendar second of the host); 0 in the first second. */
    uint32_t lasterrorframe; /**< Frame number of the camera's last erroneous frame; equal to
                                  processedframecounter when this frame is one. */
    uint16_t dll1;         /**< Camera-specific value; passed through. */
    uint16_t dll2;         /**< Camera-specific value; passed through. */
    uint16_t dllerr;       /**< Camera-specific value; passed through. */
} QX_FRAME_HEADER_EXT;

/**
 * The compact public frame header, 52 bytes, packed, little-endian. Also the
 * header of a frame on a frame channel and at the start of a 3DD file, so its
 * layout never changes.
 *
 * The pixel data it describes: for each pixel the selected components as
 * 16-bit little-endian words (RGB as one 32-bit word): B signed brightness
 * (or YUV422 pairs), Z unsigned distance along the optical axis in
 * millimetres (0 = no valid measurement for this pixel), X and Y signed
 * coordinates in millimetres (0 together with Z = 0 = no measurement), RZ
 * radial distance in millimetres. With ::QX_FMT_SCALE_Z, Z and RZ are scaled
 * from 0..5000 mm to 0..65535 (farther values saturate at 65535).
 */
typedef struct QX_FRAME_HEADER_s {
    uint16_t version;       /**< The camera header's 8-bit version, widened. */
    uint16_t bytesperpixel; /**< Bytes per delivered pixel, 0 to 14, from the data format. */
    uint16_t nrows;         /**< Rows delivered (the window's height, or the frame's rows). */
    uint16_t ncols;         /**< Columns delivered (the window's width, or the frame's columns).
                                 The pixel data are ncols * nrows * bytesperpixel bytes. */
    uint32_t framecounter;  /**< The camera's frame number (processedframecounter); wraps to 0 after 4294967295. */
    uint32_t lasterrorframe; /**< Frame number of the camera's last erroneous frame. */
    uint32_t shutter;       /**< Exposure of this frame, in units of 0.1 ms. */
    uint32_t mode;          /**< Camera mode of this frame. */
    uint32_t reportedframerate; /**< Frame rate the camera reports, in frames per second. */
    uint32_t measuredframerate; /**< Complete frames the library received in the last whole second. */
    int32_t temperature;    /**< Temperature reported by the camera, in the camera's units. */
    uint32_t timestamp[3];  /**< Camera clock: [0] exposure start, whole seconds; [1] its millisecond part
                                 (0 to 999); [2] exposure duration in the camera's units. For a host time
                                 see ::QX_GetFrameReceiveTime. */
    uint16_t precision_b;   /**< Full scale of B: 2650 for device type 0, 1023 for type 1, else 255. */
    uint16_t format;        /**< Low 16 bits of the data-format word that produced the pixels (QX_FMT_*). */
} QX_FRAME_HEADER;

#pragma pack(pop)

/** @cond QX_INTERNAL_MACROS */
#if defined(__cplusplus)
static_assert(sizeof(QX_FRAME_HEADER_EXT) == 68, "QX_FRAME_HEADER_EXT is 68 bytes");
static_assert(sizeof(QX_FRAME_HEADER) == 52, "QX_FRAME_HEADER is 52 bytes");
static_assert(sizeof(QX_DEVICE_INFO) == 4 + 512 + 32 + 16 + 256, "QX_DEVICE_INFO layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(QX_FRAME_HEADER_EXT) == 68, "QX_FRAME_HEADER_EXT is 68 bytes");
_Static_assert(sizeof(QX_FRAME_HEADER) == 52, "QX_FRAME_HEADER is 52 bytes");
#endif
/** @endcond */

/* ------------------------------------------------------------------ */
/* Frame data format word (QX_SetFrameDataFmt)                         */
/* ------------------------------------------------------------------ */

/** @name Data-format flags of ::QX_SetFrameDataFmt
 *  Components appear within a pixel in the order B, Z, X, Y, RZ, RGB.
 *  @{ */
#define QX_FMT_B 0x0001           /**< B: signed 16-bit brightness (2 bytes). */
#define QX_FMT_YUV422 0x0002      /**< Colour cameras: B carries YUV422 pairs; selects no output of its own. */
#define QX_FMT_Z 0x0004           /**< Z: unsigned 16-bit distance, mm; 0 = no measurement (2 bytes). */
#define QX_FMT_XY 0x0008          /**< X and Y: signed 16-bit coordinates, mm (4 bytes). */
#define QX_FMT_RZ 0x0010          /**< RZ: unsigned 16-bit radial distance, mm (2 bytes). */
#define QX_FMT_RGB 0x0020         /**< 32-bit colour value (4 bytes). */
#define QX_FMT_INTERLEAVED 0x0100 /**< Pixel after pixel; without it each row holds all B, then all Z, ... */
#define QX_FMT_MIRROR 0x0400      /**< Rows mirrored left to right. */
#define QX_FMT_SCALE_Z 0x4000     /**< Z and RZ scaled from 0..5000 mm to 0..65535. */
#define QX_FMT_NEGATE_Y 0x8000    /**< Y negated. */
#define QX_FMT_DEFAULT 0x020D     /**< The word after ::QX_Open: B, Z and X/Y, planar (8 bytes per pixel). */
/** @} */

/** ::QX_Open flag: open a camera that reports no configuration or calibration. */
#define QX_OPEN_ALLOW_NO_CALIBCONFIG 0x0002

/** @name Frame channels
 *  @{ */
#define QX_CHANNEL_SEND 0x1 /**< ::QX_OpenFrameChannel: open the sending end. */
#define QX_CHANNEL_RECV 0x2 /**< ::QX_OpenFrameChannel: open the receiving end. */
#define QX_MAX_CHANNELS 20  /**< Channels are numbered 0 to QX_MAX_CHANNELS - 1. */
/** @} */

/* ------------------------------------------------------------------ */
/* Initialisation, logging, version                                    */
/* ------------------------------------------------------------------ */

/**
 * Makes the library ready: device tables, logger (errors to standard output).
 * A second call while initialised changes nothing. Optional: other calls
 * initialise on demand. Must not run concurrently with any other call.
 * Blocks: no.
 * @return ::QX_Success, or ::QX_Failure.
 */
QX_EXPORT QX_Result QX_Init(void);

/**
 * Closes every device still open (its stream and both connections, printing
 * a progress line on standard output; unlike ::QX_Close it sends the camera
 * no stop command), closes open frame channels and releases the library; the
 * next call initialises it afresh with default logging.
 * Must not run concurrently with any other call.
 * Blocks: the open devices are closed side by side, so their waits overlap:
 * frames still lent are waited for up to ::QX_RELEASE_WAIT_MS for all devices
 * together; a reopening attempt under way (reconnection on) may add up to
 * about 10 s per device.
 * @return ::QX_Success; ::QX_NOT_INITIALIZED when not initialised.
 */
QX_EXPORT QX_Result QX_Exit(void);

/**
 * Chooses what is logged and where. Replaces all earlier settings: a null
 * file name or callback removes the one set before. Nothing at all is logged
 * (the callback included) unless ::QX_LOG_TO_FILE or ::QX_LOG_TO_STDOUT is set.
 * Blocks: no; the file is opened and closed per line, so it may be rotated.
 * @param iFlags levels (QX_LOG_ERROR ... QX_LOG_TRACE) or-ed with outputs
 *        (::QX_LOG_TO_FILE, ::QX_LOG_TO_STDOUT)
 * @param szFilename log file, required with ::QX_LOG_TO_FILE; copied
 * @param pFunction callback receiving every logged message, or null
 * @return ::QX_Success; ::QX_BAD_PARAMETERS when ::QX_LOG_TO_FILE is set
 *         without a file name (nothing changed).
 */
QX_EXPORT QX_Result QX_SetLogging(int iFlags, const char* szFilename, QX_LOGCALLBACKTYPE pFunction);

/**
 * Copies the library's version string, "qx_api v4.1.2 (x64 <build date>)",
 * cut to fit and always zero-terminated. Needs no initialisation. Blocks: no.
 * @param pOut caller's buffer of *iLength bytes
 * @param iLength in: capacity of pOut in bytes (at least 1);
 *        out: length of the text written plus one
 * @return ::QX_Success; ::QX_BAD_PARAMETERS for a null pointer or *iLength < 1.
 */
QX_EXPORT QX_Result QX_ReadVersionString(void* pOut, int* iLength);

/* ------------------------------------------------------------------ */
/* Enumeration                                                         */
/* ------------------------------------------------------------------ */

/**
 * Finds the cameras on all local networks by a UDP broadcast and collects
 * their replies for one second. Networks listed in the file
 * "qx_enum_eth_ignore.txt" of the current directory are skipped.
 * Blocks: about 1.1 s. May run from several threads.
 * @param pDeviceInfo caller's array of *piNumDevices records
 * @param piNumDevices in: capacity of the array (at least 1); out: records written
 * @return ::QX_Success (also with 0 cameras found); ::QX_TOO_MANY_DEVICES
 *         when more cameras answered than the array holds (the array is
 *         filled); ::QX_BAD_PARAMETERS for a null pointer or a capacity below 1.
 */
QX_EXPORT QX_Result QX_EnumDevices2(QX_DEVICE_INFO* pDeviceInfo, int* piNumDevices);

/**
 * ::QX_EnumDevices2 giving only the paths. Blocks: about 1.1 s.
 * @param pszDevicePaths array of *piNumDevices caller buffers of
 *        iMaxDevicePathLen bytes each; a longer path is cut, always terminated
 * @param iMaxDevicePathLen bytes of each path buffer, at least 24
 * @param piNumDevices in: number of buffers, 1 to 256; out: paths written
 * @return as ::QX_EnumDevices2; ::QX_BAD_PARAMETERS (before any broadcast)
 *         for null pointers, a count outside 1..256 or buffers below 24 bytes.
 */
QX_EXPORT QX_Result QX_EnumDevices(char** pszDevicePaths, int iMaxDevicePathLen, int* piNumDevices);

/**
 * The device path without its port ("192.168.1.10:1289" gives
 * "192.168.1.10"), cut to fit and terminated. Needs no initialisation.
 * Blocks: no.
 * @param szDevicePath a device path
 * @param szShortName caller's buffer of iShortNameLen bytes
 * @param iShortNameLen capacity of szShortName, at least 16
 * @return ::QX_Success; ::QX_BAD_PARAMETERS for null pointers or a buffer below 16 bytes.
 */
QX_EXPORT QX_Result QX_GetSimpleDeviceName(char* szDevicePath, char* szShortName, int iShortNameLen);

/* ------------------------------------------------------------------ */
/* Open, close, commands                                               */
/* ------------------------------------------------------------------ */

/**
 * Opens a camera: connects its command and image connections, stops its
 * sensor and reads its identity and window. The camera sends no images
 * until `CMD_DE_SENSOR_START` is sent with ::QX_IOCtl. The data format is
 * ::QX_FMT_DEFAULT with no window. Each open device holds about 120 MB of
 * frame memory. At most 40 devices are open at once.
 * Blocks: up to 6 s to connect, then up to 3.5 s per identity query
 * (about 45 s for a camera that connects and then stops answering).
 * @param szDevicePath "host:port" as enumeration gives it ("host" alone means port 1289)
 * @param iFlags ::QX_OPEN_ALLOW_NO_CALIBCONFIG or 0
 * @param phDev out: the device handle (also written when a later step fails;
 *        it then names no open device)
 * @return ::QX_Success; ::QX_DEVICE_NOT_FOUND (no connection), ::QX_DEVICE_BUSY
 *         (the camera serves another host), ::QX_INCORRECT_CALIBCONFIG,
 *         ::QX_NOT_SUPPORTED (a path with '#'), ::QX_BAD_PARAMETERS, ::QX_Failure
 *         (an identity query failed, or 40 devices are open). On failure
 *         nothing stays open.
 */
QX_EXPORT QX_Result QX_Open(const char* szDevicePath, unsigned int iFlags, QX_Device_Handle_t* phDev);

/**
 * Stops the camera's sensor, ends the device's stream thread, closes both
 * connections and frees the device's memory; the handle becomes invalid.
 * The stop command is handed to the camera, its answer is not waited for.
 * No other thread may use the device during or after the call.
 * Does not initialise on demand. Succeeds even when the camera no longer answers.
 * Blocks: up to 0.2 s to hand over the stop command, up to ::QX_RELEASE_WAIT_MS
 * for frames still lent, and until the stream thread has left (it is woken at
 * once, also inside a receive); with reconnection on, up to about 10 s more
 * for a reopening attempt under way.
 * @param hDev the device
 * @return ::QX_Success; ::QX_BAD_HANDLE; ::QX_NOT_INITIALIZED.
 */
QX_EXPORT QX_Result QX_Close(QX_Device_Handle_t hDev);

/**
 * Sends one command to the camera and waits for its answer (see
 * qx_commands.h for the codes). `CMD_DE_SENSOR_START` first switches the
 * device's stream thread on, `CMD_DE_SENSOR_STOP` first switches it off.
 * `CMD_API_GET_VERSION` is answered by the library itself (as
 * ::QX_ReadVersionString). `CMD_DE_SET_MODE` and the shutter commands are
 * recorded for the device. On cameras whose product code has 'D' or an
 * earlier character in fourth place, `CMD_DE_SET_SHUTTER_EXT` is rewritten IN
 * THE CALLER'S pParam BUFFER as three uint16: 2, shutter 1, shutter 2 (in
 * 0.1 ms), which is what such cameras take. Commands for one device run one
 * at a time; commands for different devices in parallel.
 * Blocks: up to the command's limit: 3.5 s; 260 s for
 * `CMD_DE_STORE_CALIB_CONFIG`; 120 s for `CMD_DE_STORE_LOOKUP_TABLES`; 15 s for
 * 0x8011 and 0x8012, however slowly the answer's bytes arrive; a late answer
 * to an earlier command that is skipped on the way starts the wait afresh,
 * up to twice the limit in all. Start and stop add up to 5 s for the stream
 * thread; and the wait for a command of another thread to the same device.
 * @param hDev the device
 * @param iCmd command code (CMD_DE_...)
 * @param pParam the command's parameter bytes, or null when iCmdByteLen is 0
 * @param iCmdByteLen parameter length, 0 to 420
 * @param piRespCode out: the camera's response code (`RESP_DE_OK`), or null
 * @param pResp caller's reply buffer of *piRespByteLen bytes, or null
 * @param piRespByteLen in: capacity of pResp; out: reply bytes written (a
 *        longer reply is cut); or null for no reply. Used only with piRespCode.
 * @return ::QX_Success when the camera answered (whatever its response code);
 *         ::QX_CMD_SEND_FAILED (command connection closed), ::QX_CMD_RECV_FAILED
 *         (no valid answer in time), ::QX_TIMEOUT (a start command the camera
 *         answered, but the stream thread did not switch on within 5 s; it
 *         switches on as soon as it can), ::QX_BAD_PARAMETERS (iCmdByteLen above 420
 *         or without data; nothing sent), ::QX_BAD_HANDLE; with reconnection on,
 *         ::QX_CONNECTION_LOST_RESULT at once while the connection is lost.
 */
QX_EXPORT QX_Result QX_IOCtl(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, void* pParam, int iCmdByteLen,
                             QX_CmdRespCode_t* piRespCode, void* pResp, int* piRespByteLen);

/* ------------------------------------------------------------------ */
/* Frames                                                              */
/* ------------------------------------------------------------------ */

/**
 * Chooses the components, layout and window of interest of later frames of
 * the device. A window may reach up to 512 pixels beyond the frame; what lies
 * outside the frame is delivered as zeros. The setting is read without a
 * lock by the frame reader: changed while another thread takes frames, one
 * frame may pair the new flags with the old window. A refused call changes
 * nothing. Blocks: no.
 * @param hDev the device
 * @param x first column of the window (may be negative, down to -512)
 * @param y first row of the window (may be negative, down to -512)
 * @param w window width in pixels, at most 1472; w or h below 1 removes the
 *        window (whole frames are delivered)
 * @param h window height in pixels, at most 1792
 * @param iFlags QX_FMT_* flags; at least one component bit of the low byte,
 *        not both ::QX_FMT_B and ::QX_FMT_YUV422
 * @return ::QX_Success; ::QX_BAD_PARAMETERS for no component, B with YUV422,
 *         or a window out of bounds or certain to hold no image data;
 *         ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SetFrameDataFmt(QX_Device_Handle_t hDev, int x, int y, int w, int h, int iFlags);

/**
 * Takes the oldest queued frame of the device and writes its selected
 * components into the caller's buffer, with the camera's own header.
 * The library queues at most the five newest frames; older ones are dropped
 * when the reader is slower than the camera (counted in ::QX_STREAM_STATS).
 * One reader thread per device.
 * Blocks: up to 1.2 s waiting for a frame.
 * @param hDev the device
 * @param pHeader out: the camera's header with the delivered bytesperpixel,
 *        nrows, ncols and the measured frame rate
 * @param pPixels caller's buffer for ncols * nrows * bytesperpixel bytes
 * @param piPixelsByteLen in: capacity of pPixels in bytes; out: bytes delivered
 * @return ::QX_Success; ::QX_TIMEOUT (no frame within 1.2 s);
 *         ::QX_STREAM_NOT_RUNNING (stream not started); ::QX_BAD_PARAMETERS
 *         (null pointer, or a buffer too small: the frame is then consumed);
 *         ::QX_BAD_HANDLE. On failure header and length are left untouched.
 */
QX_EXPORT QX_Result QX_GetFrameExt(QX_Device_Handle_t hDev, QX_FRAME_HEADER_EXT* pHeader, void* pPixels,
                                   size_t* piPixelsByteLen);

/**
 * ::QX_GetFrameExt with the compact public header. Blocks: up to 1.2 s; a
 * camera that is gone gives ::QX_TIMEOUT on every call (see
 * ::QX_GetFrameTimeout to learn that the connection is lost).
 * @param hDev the device
 * @param pHeader out: the public frame header
 * @param pPixels caller's buffer for ncols * nrows * bytesperpixel bytes
 * @param piPixelsByteLen in: capacity of pPixels in bytes; out: bytes delivered
 * @return as ::QX_GetFrameExt.
 */
QX_EXPORT QX_Result QX_GetFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                size_t* piPixelsByteLen);

/**
 * Takes every queued frame and keeps the newest: ::QX_GetFrame repeated while
 * more frames are queued; the caller's header and buffer hold the last one.
 * Blocks: up to 1.2 s for the first frame.
 * @param hDev the device
 * @param pHeader out: the public header of the newest frame
 * @param pPixels caller's buffer for ncols * nrows * bytesperpixel bytes
 * @param piPixelsByteLen in: capacity of pPixels in bytes; out: bytes delivered
 * @return the result of the last ::QX_GetFrame.
 */
QX_EXPORT QX_Result QX_GetFrameNewest(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                      size_t* piPixelsByteLen);

/**
 * Takes the oldest queued frame of a colour camera (pixelformat 2) and
 * converts it into 32-bit colour: per pixel the bytes blue, green, red, alpha.
 * The first ncols * nrows bytes that the device's data format extracts are
 * read as an 8-bit RGGB Bayer mosaic. Where the data format delivers the
 * frame's rows unchanged (::QX_FMT_DEFAULT, whole rows), the mosaic is read
 * where the frame was received, without a copy; otherwise only the extracted
 * rows that hold it are staged, in memory the device keeps for that (as
 * large as the largest mosaic so far, about w * h bytes; freed by
 * ::QX_Close). Calls for one device take turns on that memory; calls for
 * different devices do not wait for each other.
 * Blocks: up to 1.2 s.
 * @param hDev the device
 * @param xres out: columns of the image, or null
 * @param yres out: rows of the image, or null
 * @param ExpStartSec out: exposure start, seconds of the camera's clock, or null
 * @param ExpStartMSec out: its millisecond part, or null
 * @param pPixels caller's buffer of at least 4 * ncols * nrows bytes (of the
 *        frame, or of the window when one is set); NOT checked by the library
 * @param piPixelsByteLen accepted and ignored
 * @return ::QX_Success; ::QX_NOT_SUPPORTED when the frame's pixelformat is not
 *         2 (the frame is consumed); ::QX_BAD_PARAMETERS for a null pPixels, or
 *         when the whole extraction of the frame in the device's format would
 *         take more than 17203200 bytes (the frame is consumed); the other
 *         results of ::QX_GetFrameExt; ::QX_Failure when the conversion fails
 *         or memory to stage the mosaic is short (the frame is lost).
 */
QX_EXPORT QX_Result QX_GetFrameARGB(QX_Device_Handle_t hDev, int* xres, int* yres, uint32_t* ExpStartSec,
                                    uint16_t* ExpStartMSec, void* pPixels, size_t* piPixelsByteLen);

/**
 * Tells whether a frame is queued, without taking it. Blocks: no.
 * @param hDev the device
 * @return ::QX_Success (a frame is queued); ::QX_STREAM_NO_IMAGES (none);
 *         ::QX_STREAM_NOT_RUNNING (stream off); ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_FrameAvailable(QX_Device_Handle_t hDev);

/* ------------------------------------------------------------------ */
/* Long-running streams: statistics, waits, receive times, reconnection */
/* ------------------------------------------------------------------ */

/** @name Connection states (QX_STREAM_STATS.connection_state)
 *  @{ */
#define QX_CONNECTION_CONNECTED 0    /**< Command and image connections up. */
#define QX_CONNECTION_LOST 1         /**< A connection failed; reconnection is off. */
#define QX_CONNECTION_RECONNECTING 2 /**< A connection failed; the library is reopening it. */
/** @} */

/** Result of ::QX_GetFrameTimeout, and of commands while reconnecting, when
 *  the device's connection is known to be lost. */
#define QX_CONNECTION_LOST_RESULT QX_DEVICE_NOT_FOUND

/**
 * Stream statistics of one device, counted from ::QX_Open; never reset by
 * starting or stopping the stream. The record only grows: fields are added
 * at its end, and `size` tells how many bytes the library filled in.
 */
typedef struct QX_STREAM_STATS_s {
    uint32_t size;               /**< Out: bytes of this record the library filled in. */
    uint32_t connection_state;   /**< ::QX_CONNECTION_CONNECTED, ::QX_CONNECTION_LOST or ::QX_CONNECTION_RECONNECTING. */
    uint64_t frames_completed;   /**< Frames received whole and queued for the reader. */
    uint64_t frames_dropped;     /**< Queued frames discarded unread because the reader was slower than the
                                      camera (the queue holds five). */
    uint64_t resyncs;            /**< Damaged image headers after which the stream searched for the next header. */
    uint64_t header_timeouts;    /**< Image header waits that ran out while streaming (camera silent, 1.5 s each). */
    uint64_t payload_timeouts;   /**< Frame payloads that stopped arriving part-way (1.5 s without data). */
    uint64_t frames_refused;     /**< Frames refused as oversized. */
    uint64_t bytes_received;     /**< Bytes taken from the image connection while streaming (headers and payloads). */
    uint64_t counter_gaps;       /**< Frames the camera numbered but never sent: the sum of the jumps of
                                      consecutive frame counters on the wire (a counter going backwards or
                                      restarting is not a gap). */
    uint64_t reconnects;         /**< Successful reconnections. */
    uint64_t last_frame_time_ns; /**< CLOCK_MONOTONIC time at which the last complete frame arrived, in ns; 0 = none yet. */
    double frame_rate;           /**< Complete frames per second, averaged over the last second or so; 0 = unknown. */
    uint32_t streaming;          /**< 1 while the stream thread is switched on, else 0. */
    uint32_t reserved;           /**< 0. */
    uint64_t frames_delivered;   /**< Frames handed to the application by the QX_GetFrame* calls. */
    uint64_t reconnects_refused; /**< Reconnections refused: another camera (serial number) answered at the address. */
} QX_STREAM_STATS;

/**
 * Copies the device's stream statistics. Cheap and never blocks on the
 * stream thread; may be called from any thread while the device is open.
 * The counters are read one by one, not as one snapshot.
 * @param hDev the device
 * @param pStats out: the statistics, at most statsSize bytes of them
 * @param statsSize sizeof(QX_STREAM_STATS) of the caller's header; at least 8
 * @return ::QX_Success; ::QX_BAD_PARAMETERS (null, or statsSize below 8);
 *         ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_GetStreamStats(QX_Device_Handle_t hDev, QX_STREAM_STATS* pStats, size_t statsSize);

/**
 * ::QX_GetFrame with the caller's wait. Frames still queued are delivered
 * even when the connection is lost. One reader thread per device.
 * Blocks: up to timeoutMs; with -1 until a frame arrives, the device is
 * closed by another thread, or the connection is lost.
 * @param hDev the device
 * @param pHeader out: the public frame header
 * @param pPixels caller's buffer for ncols * nrows * bytesperpixel bytes
 * @param piPixelsByteLen in: capacity of pPixels in bytes; out: bytes delivered
 * @param timeoutMs 0 polls, -1 waits without limit, otherwise the wait in ms
 * @return ::QX_Success; ::QX_TIMEOUT (the wait ran out);
 *         ::QX_CONNECTION_LOST_RESULT (no frame queued and the connection is
 *         lost or being reopened); ::QX_BAD_HANDLE (also when the device is
 *         closed during the wait); ::QX_BAD_PARAMETERS (also timeoutMs below -1);
 *         otherwise as ::QX_GetFrame.
 */
QX_EXPORT QX_Result QX_GetFrameTimeout(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, void* pPixels,
                                       size_t* piPixelsByteLen, int timeoutMs);

/** Frames one device may lend out through ::QX_AcquireFrame at once. */
#define QX_MAX_HELD_FRAMES 3
/** Longest time ::QX_Close (and ::QX_Exit, for all devices at once) waits
 *  for lent frames to be released, in ms. */
#define QX_RELEASE_WAIT_MS 500

/**
 * Lends the newest queued frame without copying it: *ppPixels points at the
 * frame in the library's own memory, in the camera's layout (the default
 * format ::QX_FMT_DEFAULT, planar, whole frame: per row ncols B values, then
 * ncols Z, ncols X and ncols Y values, 16 bits each), whatever
 * ::QX_SetFrameDataFmt chose. Older queued frames are dropped (counted in
 * ::QX_STREAM_STATS). The memory stays unchanged until the frame is given
 * back with ::QX_ReleaseFrame; meanwhile the stream goes on in the other
 * slots. A caller may hold at most ::QX_MAX_HELD_FRAMES frames of a device at
 * once; each one held leaves the queue one frame shorter. ::QX_Close waits up
 * to ::QX_RELEASE_WAIT_MS for frames still held, then closes the device all
 * the same: the pointers are invalid from then on and their release returns
 * ::QX_BAD_HANDLE. Frames lent are taken from the same queue as ::QX_GetFrame
 * takes them: one reader thread per device; releases may come from any
 * thread. Blocks: up to timeoutMs waiting for a frame.
 * @param hDev the device
 * @param pHeader out: the public frame header (bytesperpixel 8, format
 *        ::QX_FMT_DEFAULT, nrows and ncols of the frame)
 * @param ppPixels out: the frame's pixels, read-only
 * @param pBytes out: bytes at *ppPixels (ncols * nrows * 8)
 * @param timeoutMs 0 polls, -1 waits without limit, otherwise the wait in ms
 * @return ::QX_Success; ::QX_DEVICE_BUSY (::QX_MAX_HELD_FRAMES held already:
 *         release one first); ::QX_TIMEOUT; ::QX_STREAM_NOT_RUNNING;
 *         ::QX_CONNECTION_LOST_RESULT (no frame queued and the connection is
 *         lost); ::QX_BAD_PARAMETERS (a null pointer, timeoutMs below -1);
 *         ::QX_BAD_HANDLE (also when the device is closed during the wait).
 *         On failure nothing is written.
 */
QX_EXPORT QX_Result QX_AcquireFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, const void** ppPixels,
                                    size_t* pBytes, int timeoutMs);

/**
 * Lends the oldest queued frame without copying it, and leaves the newer ones
 * queued: the frames come in the order ::QX_GetFrame delivers them and none
 * is dropped to reach the newest, as a recorder that keeps every frame needs.
 * Otherwise the same as ::QX_AcquireFrame: the same layout, header, limit of
 * ::QX_MAX_HELD_FRAMES frames held (the frames of both functions count
 * together), release with ::QX_ReleaseFrame, and the same results. Blocks: up
 * to timeoutMs waiting for a frame.
 * @param hDev the device
 * @param pHeader out: the public frame header, as ::QX_AcquireFrame
 * @param ppPixels out: the frame's pixels, read-only
 * @param pBytes out: bytes at *ppPixels (ncols * nrows * 8)
 * @param timeoutMs 0 polls, -1 waits without limit, otherwise the wait in ms
 * @return as ::QX_AcquireFrame. On failure nothing is written.
 */
QX_EXPORT QX_Result QX_AcquireOldestFrame(QX_Device_Handle_t hDev, QX_FRAME_HEADER* pHeader, const void** ppPixels,
                                          size_t* pBytes, int timeoutMs);

/**
 * Gives a frame lent by ::QX_AcquireFrame back; its memory may be
 * overwritten from then on. Blocks: no. May be called from any thread.
 * @param hDev the device that lent the frame
 * @param pPixels the pointer ::QX_AcquireFrame gave
 * @return ::QX_Success; ::QX_BAD_PARAMETERS (null, or not a frame this device
 *         has lent, e.g. released twice); ::QX_BAD_HANDLE (the device is not
 *         open, e.g. closed meanwhile; nothing is touched).
 */
QX_EXPORT QX_Result QX_ReleaseFrame(QX_Device_Handle_t hDev, const void* pPixels);

/**
 * Host receive times of the frame most recently delivered to this device's
 * reader (by any QX_GetFrame* call), taken when the frame's last byte
 * arrived. Blocks: no.
 * @param hDev the device
 * @param pMonotonicNs out: CLOCK_MONOTONIC time in ns, or null
 * @param pRealtimeNs out: CLOCK_REALTIME time in ns since 1970, or null
 * @return ::QX_Success; ::QX_STREAM_NO_IMAGES before the first frame was
 *         delivered; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_GetFrameReceiveTime(QX_Device_Handle_t hDev, uint64_t* pMonotonicNs,
                                           uint64_t* pRealtimeNs);

/**
 * Opt-in reconnection (off after ::QX_Open). When the command or image
 * connection is lost (the camera closed it, or reset it after a reboot: a
 * streaming camera that has sent no frame for 5 s is asked a question, which
 * a rebooted camera answers with a reset), a thread of the device reopens the same
 * address every intervalMs, checks that the camera there has the unit
 * number read at open (another camera is refused, logged as an error and
 * counted in reconnects_refused), and restarts streaming if it was on; the
 * data format and window stay as set, queued frames and statistics are kept.
 * Meanwhile commands return ::QX_CONNECTION_LOST_RESULT at once and
 * ::QX_GetFrameTimeout returns it after the frames still queued; frames
 * resume afterwards. Camera settings sent earlier (mode, exposure) are not
 * sent again. A cable pulled for a few seconds does not end a connection:
 * its frames resume by themselves. May be called again to change the
 * interval; a connection already lost is reopened from then on. Blocks: no.
 * @param hDev the device
 * @param intervalMs time between attempts in ms, 0 turns reconnection off
 * @return ::QX_Success; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SetReconnect(QX_Device_Handle_t hDev, uint32_t intervalMs);

/* ------------------------------------------------------------------ */
/* Configuration and calibration upload                                */
/* ------------------------------------------------------------------ */

/** Table types, sent as iType with every block of ::QX_SendTable. */
typedef enum QX_MM_TableEnum_e {
    SPATIAL_CALTABLE = 0,          /**< Spatial calibration table. */
    TEMPORAL_CALTABLE = 1,         /**< Temporal, then second temporal or spatio-temporal table. */
    CONFIG_FILE = 2,               /**< Main configuration file. */
    CALIBRATION_HEADER = 3,        /**< The 198-byte calibration file header. */
    PROGRAM_EXECUTABLE = 4,        /**< Not sent by the library. */
    MMST_CALTABLE = 5,             /**< Multimode spatio-temporal calibration table. */
    SPATIO_TEMPORAL_LUTABLE = 6,   /**< Lookup table "_lookup_spt.csv". */
    TEMPORAL_LUTABLE = 7,          /**< Lookup table "_lookup_tmp.csv". */
    MMST_LUTABLE = 8,              /**< Lookup table "_lookup_mmst.csv". */
    CONFIG_FILE_MS_ST_CONT = 9,    /**< Configuration "_MS_ST_Continuous". */
    ZFINE_LUTABLE = 10,            /**< Lookup table "_lookup_zfine.csv". */
    CONFIG_FILE_MS_ST_ALT = 11,    /**< Configuration "_MS_ST_Alternate". */
    CONFIG_FILE_MS_TEMP_CONT = 12, /**< Configuration "_MS_Temporal_Continuous". */
    CONFIG_FILE_MS_TEMP_ALT = 13   /**< Configuration "_MS_Temporal_AlternateBanks". */
} QX_MM_TableEnum;

/**
 * Uploads the camera's configuration, calibration and lookup tables from the
 * directory szPath ("Configuration/" and "Calibration/" below it, files named
 * after the camera's product code, unit number and frequency), converting the
 * calibration tables for the camera's window, and ends by storing them in the
 * camera. Uploads to one device take turns (a second one waits for the
 * first); uploads to different devices run side by side. Do not stream
 * meanwhile. The converted tables are held only during the call (up to
 * about 10 MB for the largest window).
 * Blocks: minutes (the upload, then up to 260 s for the camera to store).
 * @param hDev the device
 * @param szPath the directory
 * @param bOnlyDepthEnginePC true: upload nothing and return ::QX_Success
 * @return ::QX_Success; ::QX_NO_CONFIG_FILE_FOUND, ::QX_NO_CALIB_FILE_FOUND,
 *         ::QX_BAD_CALIB_FILE; ::QX_BAD_PARAMETERS (a path too long for the
 *         file names); ::QX_Failure (no frequency answer, or no memory for
 *         the tables); the command results of ::QX_IOCtl; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SetConfigCalib(QX_Device_Handle_t hDev, const char* szPath, bool bOnlyDepthEnginePC);

/**
 * Uploads only the four lookup tables from szPath/Calibration and stores
 * them in the camera. A file that cannot be sent is logged and the next one
 * still sent. Takes turns with other uploads to the same device.
 * Blocks: the upload plus up to 120 s for the camera to store.
 * @param hDev the device
 * @param szPath the directory
 * @return ::QX_Success, or the result of the store command; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SetConfigCalib2(QX_Device_Handle_t hDev, const char* szPath);

/**
 * Sends one table to the camera in blocks of 400 bytes (one command each).
 * Blocks: up to 3.5 s per block.
 * @param hDev the device
 * @param iType the table type (::QX_MM_TableEnum)
 * @param pData the table; read only
 * @param iDataSize its length in bytes, at least 1
 * @return ::QX_Success; ::QX_Failure for an empty table; the first failing
 *         command's result; ::QX_BAD_PARAMETERS; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SendTable(QX_Device_Handle_t hDev, int iType, void* pData, int iDataSize);

/* ------------------------------------------------------------------ */
/* Frame channels (TCP port 5000 + channel on the local host)          */
/* ------------------------------------------------------------------ */

/**
 * Opens one end of a numbered one-way frame channel between processes on
 * this host (TCP port 5000 + iChannel on 127.0.0.1).
 * Blocks: up to 5 s (sending end, waits for the receiver to listen) or about
 * 10 s (receiving end, waits for the sender).
 * @param iChannel 0 to ::QX_MAX_CHANNELS - 1
 * @param iFlags ::QX_CHANNEL_SEND or ::QX_CHANNEL_RECV
 * @return ::QX_Success; ::QX_DEVICE_BUSY (this end is open or opening);
 *         ::QX_TIMEOUT (no peer in time, socket error, or no role flag);
 *         ::QX_BAD_HANDLE (channel number out of range).
 */
QX_EXPORT QX_Result QX_OpenFrameChannel(int iChannel, int iFlags);

/**
 * Closes an open channel end. Not while another thread sends or receives on it.
 * Blocks: no.
 * @param iChannel 0 to ::QX_MAX_CHANNELS - 1
 * @return ::QX_Success (also when not open); ::QX_NOT_SUPPORTED (still
 *         opening); ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_CloseFrameChannel(int iChannel);

/**
 * Sends one frame (52-byte header, then ncols * nrows * bytesperpixel bytes)
 * on a sending end. Never waits for a slow receiver: what the connection
 * does not take at once is queued in the library and sent in order, in the
 * background, as the receiver takes data. While earlier frames still wait in
 * the queue, a frame that would take it beyond 1 MiB is refused whole with
 * ::QX_DEVICE_BUSY: nothing of it is sent, the channel stays usable, and the
 * caller may send it (or a newer frame) again later.
 * One thread per channel end. Blocks: no.
 * @param iChannel 0 to ::QX_MAX_CHANNELS - 1
 * @param pHeader the frame's header; read only
 * @param pPixels the frame's pixel data; read only
 * @return ::QX_Success; ::QX_DEVICE_BUSY (queue full: try again);
 *         ::QX_Failure (the connection is closed: close the channel);
 *         ::QX_NOT_SUPPORTED (not open to send); ::QX_BAD_PARAMETERS; ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_SendFrameToChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels);

/**
 * Receives one frame on a receiving end. One thread per channel end.
 * Blocks: up to 5 s without data for the header, and again for the pixels.
 * @param iChannel 0 to ::QX_MAX_CHANNELS - 1
 * @param pHeader out: the frame's header
 * @param pPixels caller's buffer for the pixel data
 * @param piPixelsByteLen in: capacity of pPixels in bytes; out: bytes received
 * @return ::QX_Success; ::QX_BAD_PARAMETERS (null pointer, or a buffer too
 *         small: that frame is discarded, pHeader holds its header);
 *         ::QX_Failure (no complete frame in time); ::QX_NOT_SUPPORTED (not
 *         open to receive); ::QX_BAD_HANDLE.
 */
QX_EXPORT QX_Result QX_GetFrameFromChannel(int iChannel, QX_FRAME_HEADER* pHeader, void* pPixels,
                                           size_t* piPixelsByteLen);

#ifdef __cplusplus
}
#endif

#endif /* QX_API_H */
