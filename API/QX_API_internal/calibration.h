/*
 * calibration.h - calibration files: the on-disk and in-memory header, the
 * record that holds one file, the reader, the conversion into the camera's
 * table formats and the CRC-16 routines.
 *
 * Compiles as C99 and as C++; every function has C linkage and is exported
 * from libqx_api.
 *
 * All multi-byte values of a calibration file are little-endian. The reader
 * copies file bytes into memory unchanged, so the header below has exactly
 * the byte layout of the file header and every table keeps file byte order.
 *
 * Calibration files come from disk and are treated as untrusted: table sizes
 * and counts from a file never make the reader or the converters access
 * memory outside the buffers they allocated or were given.
 */
#ifndef QX_CALIBRATION_H
#define QX_CALIBRATION_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calibration grid: per-pixel tables hold element r * 176 + c for the
 * absolute sensor row r and column c. Converted tables cover rows 0 to 131. */
#define TVB_GRID_COLUMNS 176
#define TVB_GRID_ROWS 132
#define TVB_MAX_BANKS 8
#define TVB_Z_ITEMS_PER_PIXEL 7
#define TVB_HEADER_BYTES 198

#pragma pack(push, 1)
/* The calibration file header (after its 2-byte headerSize), byte for byte.
 * Sent unchanged to the camera as its calibration header table. */
typedef struct TVBCalibrationHeader {
    uint16_t CalibHeaderVersion;  /* format version: bank count, P0 units */
    char embSDKver[64];
    uint32_t Date;
    uint32_t Time;
    uint16_t bRow;                /* calibrated region, inclusive */
    uint16_t eRow;
    uint16_t bCol;
    uint16_t eCol;
    uint16_t calibFreq;
    uint16_t tmpCalibVersion;
    uint16_t tmpItemsPerPixel;
    uint16_t tmpStartPhase;
    uint16_t tmpStepSize;
    uint16_t tmpEndPhase;
    uint16_t tmpTemperature;
    uint32_t tmpZTableSize;
    uint32_t tmpTTableSize;
    uint32_t tmpP0TableSize;
    uint16_t sptCalibVersion;
    uint16_t sptItemsPerPixel;
    uint16_t sptStartPhase;
    uint16_t sptStepSize;
    uint16_t sptEndPhase;
    uint16_t sptTemperature;
    uint32_t sptZTableSize;
    uint32_t sptTTableSize;
    uint32_t sptP0TableSize;
    uint32_t AsubBDarkTableSize;  /* bank groups: total bytes of all banks */
    uint32_t AsubBDrkK0TableSize;
    uint32_t AsubBDrkK1TableSize;
    uint32_t AmbK0TableSize;
    uint32_t AmbK1TableSize;
    uint32_t BDarkTableSize;
    uint16_t xyCalibVersion;
    uint32_t xTableSize;
    uint32_t yTableSize;
    uint16_t zCalib;
    uint32_t refKTableSize;
    uint16_t sptTmpCalibVersion;
    uint16_t sptTmpItemsPerPixel;
    uint16_t sptTmpStartPhase;
    uint16_t sptTmpStepSize;
    uint16_t sptTmpEndPhase;
    uint16_t sptTmpTemperature;
    uint32_t sptTmpZTableSize;
    uint32_t sptTmpTTableSize;
    uint32_t sptTmpP0TableSize;
    uint16_t numASubBBadPixels;   /* (row, column) pairs in the bad-pixel map */
} TVBCalibrationHeader, *PTVBCalibrationHeader;
#pragma pack(pop)

#if defined(__cplusplus)
#define TVB_CHECK_LAYOUT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TVB_CHECK_LAYOUT(cond, name) _Static_assert(cond, #name)
#else
#define TVB_CHECK_LAYOUT(cond, name) typedef char tvb_layout_check_##name[(cond) ? 1 : -1]
#endif
#define TVB_CHECK_OFFSET(field, off) \
    TVB_CHECK_LAYOUT(offsetof(TVBCalibrationHeader, field) == (off), field)

TVB_CHECK_LAYOUT(sizeof(TVBCalibrationHeader) == TVB_HEADER_BYTES, header_size);
TVB_CHECK_OFFSET(CalibHeaderVersion, 0);
TVB_CHECK_OFFSET(embSDKver, 2);
TVB_CHECK_OFFSET(Date, 66);
TVB_CHECK_OFFSET(Time, 70);
TVB_CHECK_OFFSET(bRow, 74);
TVB_CHECK_OFFSET(eRow, 76);
TVB_CHECK_OFFSET(bCol, 78);
TVB_CHECK_OFFSET(eCol, 80);
TVB_CHECK_OFFSET(calibFreq, 82);
TVB_CHECK_OFFSET(tmpCalibVersion, 84);
TVB_CHECK_OFFSET(tmpItemsPerPixel, 86);
TVB_CHECK_OFFSET(tmpStartPhase, 88);
TVB_CHECK_OFFSET(tmpStepSize, 90);
TVB_CHECK_OFFSET(tmpEndPhase, 92);
TVB_CHECK_OFFSET(tmpTemperature, 94);
TVB_CHECK_OFFSET(tmpZTableSize, 96);
TVB_CHECK_OFFSET(tmpTTableSize, 100);
TVB_CHECK_OFFSET(tmpP0TableSize, 104);
TVB_CHECK_OFFSET(sptCalibVersion, 108);
TVB_CHECK_OFFSET(sptItemsPerPixel, 110);
TVB_CHECK_OFFSET(sptStartPhase, 112);
TVB_CHECK_OFFSET(sptStepSize, 114);
TVB_CHECK_OFFSET(sptEndPhase, 116);
TVB_CHECK_OFFSET(sptTemperature, 118);
TVB_CHECK_OFFSET(sptZTableSize, 120);
TVB_CHECK_OFFSET(sptTTableSize, 124);
TVB_CHECK_OFFSET(sptP0TableSize, 128);
TVB_CHECK_OFFSET(AsubBDarkTableSize, 132);
TVB_CHECK_OFFSET(AsubBDrkK0TableSize, 136);
TVB_CHECK_OFFSET(AsubBDrkK1TableSize, 140);
TVB_CHECK_OFFSET(AmbK0TableSize, 144);
TVB_CHECK_OFFSET(AmbK1TableSize, 148);
TVB_CHECK_OFFSET(BDarkTableSize, 152);
TVB_CHECK_OFFSET(xyCalibVersion, 156);
TVB_CHECK_OFFSET(xTableSize, 158);
TVB_CHECK_OFFSET(yTableSize, 162);
TVB_CHECK_OFFSET(zCalib, 166);
TVB_CHECK_OFFSET(refKTableSize, 168);
TVB_CHECK_OFFSET(sptTmpCalibVersion, 172);
TVB_CHECK_OFFSET(sptTmpItemsPerPixel, 174);
TVB_CHECK_OFFSET(sptTmpStartPhase, 176);
TVB_CHECK_OFFSET(sptTmpStepSize, 178);
TVB_CHECK_OFFSET(sptTmpEndPhase, 180);
TVB_CHECK_OFFSET(sptTmpTemperature, 182);
TVB_CHECK_OFFSET(sptTmpZTableSize, 184);
TVB_CHECK_OFFSET(sptTmpTTableSize, 188);
TVB_CHECK_OFFSET(sptTmpP0TableSize, 192);
TVB_CHECK_OFFSET(numASubBBadPixels, 196);

/* Checksums the reader computes over the raw file bytes, for the caller. */
typedef struct TVBCalibrationChecksums {
    uint32_t tmpZTable;
    uint32_t tmpTTable;
    uint32_t tmpP0Table;
    uint32_t sptZTable;
    uint32_t sptTTable;
    uint32_t sptP0Table;
    uint32_t sptTmpZTable;
    uint32_t sptTmpTTable;
    uint32_t sptTmpP0Table;
    uint32_t Dark;
    uint32_t Amb;
    uint32_t XY;
} TVBCalibrationChecksums;

/* One calibration file in memory. Every table pointer owns a heap buffer of
 * exactly the table's size in bytes as given by the header (a bank holds
 * group size / N bytes, N from TVBBanksPerGroup), or is null when absent.
 * An all-zero record is empty. */
typedef struct TVBCalibrationTable {
    TVBCalibrationHeader header;
    int16_t* tmpZTable;
    int16_t* tmpTTable;
    int16_t* tmpP0Table;
    int16_t* sptZTable;
    int16_t* sptTTable;
    int16_t* sptP0Table;
    int16_t* sptTmpZTable;
    int16_t* sptTmpTTable;
    int16_t* sptTmpP0Table;
    int16_t ASubBDrkBeta;
    int16_t darkT0;
    int64_t* AsubBDarkTableBank[TVB_MAX_BANKS];
    int64_t* AsubBDrkK0TableBank[TVB_MAX_BANKS];
    int64_t* AsubBDrkK1TableBank[TVB_MAX_BANKS];
    int64_t* AmbK0TableBank[TVB_MAX_BANKS];
    int64_t* AmbK1TableBank[TVB_MAX_BANKS];
    int64_t* BDarkTableBank[TVB_MAX_BANKS];
    int16_t* tmpXTable;
    int16_t* tmpYTable;
    int16_t* sptXTable;       /* derived by TVBCreateSpatialXYTables */
    int16_t* sptYTable;
    int16_t* sptTmpXTable;    /* derived by TVBCreateSpatioTemporalXYTables */
    int16_t* sptTmpYTable;
    int64_t* refK;            /* opaque bytes, refKTableSize of them */
    int16_t* ASubBBadPixelMap; /* numASubBBadPixels (row, column) pairs */
    TVBCalibrationChecksums cksum;
} TVBCalibrationTable, *PTVBCalibrationTable;

/* ------------------------------------------------------------------ */
/* Reader                                                              */
/* ------------------------------------------------------------------ */

/* Reads a whole calibration file into CalTable (released first) and stores the
 * bank count the converters expect in *n_banks (4 for version 301 or lower,
 * else 5). Returns 0 on success, 1 on any failure: file not readable, file
 * shorter than its header announces, allocation failure, or X/Y tables too
 * small for the region bRow..eRow, bCol..eCol. After a failure the record
 * holds no table (only header fields already read); when the file cannot be
 * opened the record is left untouched. */
QX_EXPORT int TVBReadCalibrationFile(const char* filename, PTVBCalibrationTable CalTable, int* n_banks);

/* Reads headerSize and the header at the current position of fp. Fields beyond
 * headerSize read as 0, header bytes beyond 198 are skipped; a negative
 * headerSize or a short read returns 1. */
QX_EXPORT int TVBReadCalibFileHeader(FILE* fp, PTVBCalibrationHeader CalHeader, int* n_banks);

/* Reads TableSize bytes into *pTable, allocating them when *pTable is null (an
 * existing buffer must hold TableSize bytes). A TableSize of 0 or less reads
 * nothing and returns 0. Returns 1 on a short read, on allocation failure, or
 * when a regular file has fewer bytes left than TableSize (checked before
 * allocating, so a damaged size never claims memory the file cannot fill). */
QX_EXPORT int TVBReadOneTable(unsigned char** pTable, long TableSize, FILE* fp);

/* Releases every table buffer of CalTable and nulls the pointers; the header,
 * ASubBDrkBeta, darkT0 and cksum are kept. */
QX_EXPORT void TVBFreeCalibrationTable(PTVBCalibrationTable CalTable);

/* Sets all 198 header bytes to 0; nothing for null. */
QX_EXPORT void TVBDefaultTableHeader(PTVBCalibrationHeader CalHeader);

/* Derive sptXTable/sptYTable (2x2 means) and sptTmpXTable/sptTmpYTable (means
 * of horizontal neighbours) from tmpXTable/tmpYTable over the region
 * bRow..eRow, bCol..eCol. Return 0, or 1 when an input is missing, an
 * allocation fails or an input table is too small for the region. */
QX_EXPORT int TVBCreateSpatialXYTables(PTVBCalibrationTable CalTable);
QX_EXPORT int TVBCreateSpatioTemporalXYTables(PTVBCalibrationTable CalTable);

/* Number of banks per bank group stored in a file of the given version. */
QX_EXPORT int TVBBanksPerGroup(int CalibHeaderVersion);

/* ------------------------------------------------------------------ */
/* Conversion into the camera's table formats                          */
/* ------------------------------------------------------------------ */
/*
 * The window woi_top..woi_bottom, woi_left..woi_right is inclusive, in absolute
 * sensor rows and columns. Each converter writes into dest, which must hold
 * the table's size for the window (nrows = woi_bottom - woi_top + 1,
 * ncols = woi_right - woi_left + 1):
 *   temporal           4 * nrows * (30 * ncols + 8)
 *   spatio-temporal    2 * nrows * (30 * ncols + 8)
 *   spatial                nrows * (38 * ncols + 8)
 *   multimode          4 * nrows * (34 * ncols + 8)
 * and returns the number of bytes written (0 when woi_top > woi_bottom).
 *
 * A converter returns -1 and writes nothing when dest is null, the window
 * leaves the calibration grid (rows 0..131, columns 0..175), or a table or
 * bank it reads is present but too small for the window (for the multimode
 * converter this includes both sptTmpZTable records at the window). The
 * upload reports -1 as a bad calibration file.
 *
 * Absent tables and banks give zero items, except Z sections, which are left
 * unwritten when their source is absent.
 */
QX_EXPORT int TC_CreateTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right,
                                     void* dest, TVBCalibrationTable ctable);
QX_EXPORT int TC_CreateSpatioTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right,
                                           void* dest, TVBCalibrationTable ctable);
QX_EXPORT int TC_CreateSpatialTable(int woi_top, int woi_bottom, int woi_left, int woi_right,
                                    void* dest, TVBCalibrationTable ctable, int n_banks);
QX_EXPORT int TC_CreateMMSpatioTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right,
                                             void* dest, TVBCalibrationTable ctable,
                                             TVBCalibrationTable ctable2);

/* Writes the bad-pixel entry of an absolute row into destmap (host order):
 * destmap[0] = count (at most 3), then count column numbers in map order.
 * pixmap holds nBadPixels (row, column) pairs in file byte order. Entries
 * beyond count are not written. */
QX_EXPORT void CreateBadPixelMapForRow(int row, int16_t* destmap, int nBadPixels, int16_t* pixmap);

/* ------------------------------------------------------------------ */
/* CRC-16 (polynomial 0x1021, initial value 0x1D0F, MSB first, no final XOR) */
/* ------------------------------------------------------------------ */
QX_EXPORT uint16_t ccitt_crc_init(void);
/* CRC of n bytes from the initial value; n of 0 or less gives 0x1D0F. */
QX_EXPORT uint16_t ccitt_crc(const unsigned char* buf, int n);
/* Continues a CRC from the low 16 bits of init; returns it with bit 16 set. */
QX_EXPORT unsigned int ccitt_crc_more(const unsigned char* buf, int n, unsigned int init);

#ifdef __cplusplus
}
#endif

#endif /* QX_CALIBRATION_H */
