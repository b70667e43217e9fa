// cal_upload.h - upload of configuration files, calibration tables and
// lookup tables into a camera, through the command pass-through only.
//
// The exported entry points (QX_SetConfigCalib, QX_SetConfigCalib2,
// QX_SendTable) and the table types (QX_MM_TableEnum) are in qx_api.h; this
// header holds the internal steps.
//
// Every upload reads its calibration records into, and converts its tables
// in, memory of its own, sized for the camera's window and freed when it
// ends: uploads for different cameras run side by side. Uploads for one
// camera (QX_SetConfigCalib, QX_SetConfigCalib2, LoadAndSendCalibFile) take
// turns, so that their table blocks never interleave.
#ifndef QX_CAL_UPLOAD_H
#define QX_CAL_UPLOAD_H

#include <cstdint>

#include "calibration.h"
#include "qx_api.h"

// Table blocks: 400 data bytes after a 12-byte head (type, size, offset).
#define QX_TABLE_BLOCK_DATA 400
#define QX_TABLE_BLOCK_SIZE (12 + QX_TABLE_BLOCK_DATA)

// Configuration files are at most this long; every file name built by the
// upload fits a buffer of QX_UPLOAD_NAME_SIZE bytes or is refused.
#define QX_CONFIG_FILE_MAX 2048
#define QX_UPLOAD_NAME_SIZE 2048

// Lookup files: only the first line counts, the file is at most this long
// and the line holds at most QX_LOOKUP_MAX_VALUES values of 0 to 65535.
#define QX_LOOKUP_FILE_MAX 32000
#define QX_LOOKUP_MAX_VALUES 2000

// The largest tables an upload converts: those of the largest window the
// calibration grid allows (132 rows x 176 columns).
#define QX_SPT_CALTABLE_MAX 883872   // spatial table
#define QX_TMP_CALTABLE_MAX 5584128  // two temporal tables back to back
#define QX_MMST_CALTABLE_MAX 3163776 // multimode spatio-temporal table

// Reads, converts and sends the calibration files (szFilename2 is used only
// by cameras with multimode support, szFilename3 is optional).
QX_Result LoadAndSendCalibFile(QX_Device_Handle_t hDev, const char* szFilename, const char* szFilename2,
                               const char* szFilename3);

// Reads the first line of a lookup CSV file and sends its values as a table
// of iType.
QX_Result LoadAndSendLookupFile(QX_Device_Handle_t hDev, const char* szFilename, int iType);

// Parses a lookup line: up to iMaxValues values of 0 to 65535, separated by
// commas. QX_Success with *piCount values in pValues, or QX_BAD_CALIB_FILE for
// a value out of range or one value too many (pValues is then undefined).
QX_Result ParseLookupLine(const char* szLine, uint16_t* pValues, int iMaxValues, int* piCount);

// Reads a configuration file of at most iLen bytes into pBuffer; its size, or
// 0 when nothing was loaded.
int LoadConfigFile(const char* szFilename, unsigned char* pBuffer, int iLen);

// Sends a loaded configuration file and, when that worked, applies it.
QX_Result SendConfigFile(QX_Device_Handle_t hDev, int iType, void* pData, int iDataSize);

#endif // QX_CAL_UPLOAD_H
