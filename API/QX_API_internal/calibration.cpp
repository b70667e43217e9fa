// calibration.cpp - reads a calibration file into a TVBCalibrationTable:
// header, tables, bank groups, derived X/Y tables and checksums.
//
// Table sizes come from the file, so before a table is allocated the reader
// checks that the file still holds that many bytes; a damaged size therefore
// fails the read instead of claiming gigabytes of memory.

#include "calibration.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

// Longer tables are read in pieces: 10000000 bytes take two full reads and one of 2000000.
constexpr long kMaxBytesPerRead = 4000000;
constexpr int kP0CycleUnits = 8192;

// ---- little-endian element access on raw table bytes ----

int16_t LoadLE16(const unsigned char* bytes, uint64_t index)
{
    const unsigned char* p = bytes + index * 2;
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Keeps the low 16 bits, so a value out of range wraps: 40000 reads back as -25536.
void StoreLE16(unsigned char* bytes, uint64_t index, int32_t value)
{
    unsigned char* p = bytes + index * 2;
    const uint32_t bits = static_cast<uint32_t>(value);
    p[0] = static_cast<unsigned char>(bits & 0xFF);
    p[1] = static_cast<unsigned char>((bits >> 8) & 0xFF);
}

// The double complement avoids relying on how the compiler shifts negative numbers: -5 by two bits
// gives ~(4 >> 2) = -2.
int32_t ArithmeticShiftRight(int32_t value, int bits)
{
    // Rounds toward minus infinity, as the camera's firmware expects.
    return value >= 0 ? (value >> bits) : ~((~value) >> bits);
}

// Takes the pointer by reference and clears it, so releasing the same field twice does nothing the
// second time.
template <typename T>
void ReleaseBuffer(T*& pointer)
{
    std::free(pointer);
    pointer = nullptr;
}

// A regular file must still hold TableSize bytes; other streams are not
// checked here and fail on the short read instead.
bool StreamHasBytesLeft(FILE* fp, long TableSize)
{
    struct stat st;
    const int fd = fileno(fp);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // The position must come from the stream and not from the descriptor, because buffered reading
    // moves the descriptor ahead of what was consumed.
    const long position = ftell(fp);
    if (position < 0)
        return true;
    // In a 1000-byte file at position 900, a table of 200 bytes is refused because only 100 are
    // left.
    return static_cast<long long>(st.st_size) - position >= TableSize;
}

// Reads a table of the header-given size into a typed record field.
template <typename T>
int ReadTableInto(T** field, uint32_t size, FILE* fp)
{
    // Starts from null so that TVBReadOneTable allocates the buffer, which then belongs to the
    // record. A size of 0 succeeds and sets the field to null. The field's old pointer is
    // overwritten without being freed, so it must have been released before.
    unsigned char* bytes = nullptr;
    if (TVBReadOneTable(&bytes, static_cast<long>(size), fp) != 0)
        return 1;
    *field = reinterpret_cast<T*>(bytes);
    return 0;
}

// ---- checksums ----

// CRC over a buffer of any length, continued from crc (16 bits).
uint16_t ContinueCrc(uint16_t crc, const void* buffer, uint64_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    constexpr uint64_t kChunk = 1u << 30;
    // ccitt_crc_more takes its length as an int, so a large table goes through in pieces of at
    // most 2^30 bytes. A null buffer leaves the CRC unchanged.
    while (bytes != nullptr && size > 0) {
        const uint64_t piece = size < kChunk ? size : kChunk;
        // The mask drops the continuation flag and keeps the 16 CRC bits for the next piece.
        crc = static_cast<uint16_t>(ccitt_crc_more(bytes, static_cast<int>(piece), crc) & 0xFFFF);
        bytes += piece;
        size -= piece;
    }
    return crc;
}

uint16_t CrcOf(const void* buffer, uint64_t size)
{
    return ContinueCrc(ccitt_crc_init(), buffer, size);
}

// Continues over every bank of a group; the result carries the continuation
// flag like ccitt_crc_more's.
unsigned int ContinueCrcOverBanks(unsigned int crc, int64_t* const banks[], int firstBank, int nBanks,
                                  uint32_t bankBytes)
{
    // The empty call at the end of each step only puts the flag back, which ContinueCrc strips.
    for (int b = firstBank; b < nBanks; ++b)
        crc = ccitt_crc_more(nullptr, 0, ContinueCrc(static_cast<uint16_t>(crc), banks[b], bankBytes));
    return crc;
}

// Checksums of absent tables keep the 0 that TVBReadCalibrationFile set. The P0 checksums are
// missing here because ReadP0Table has to take them before it converts the data.
void ComputeChecksums(PTVBCalibrationTable t, int nBanks)
{
    const TVBCalibrationHeader& h = t->header;
    if (h.tmpZTableSize != 0)
        t->cksum.tmpZTable = CrcOf(t->tmpZTable, h.tmpZTableSize);
    if (h.tmpTTableSize != 0)
        t->cksum.tmpTTable = CrcOf(t->tmpTTable, h.tmpTTableSize);
    if (h.sptZTableSize != 0)
        t->cksum.sptZTable = CrcOf(t->sptZTable, h.sptZTableSize);
    if (h.sptTTableSize != 0)
        t->cksum.sptTTable = CrcOf(t->sptTTable, h.sptTTableSize);

    if (h.AsubBDarkTableSize != 0) {
        // The dark checksum begins with the two 16-bit values in front of the dark banks, in the
        // same bytes as fread stored them.
        unsigned char darkValues[4];
        std::memcpy(darkValues, &t->ASubBDrkBeta, 2);
        std::memcpy(darkValues + 2, &t->darkT0, 2);
        unsigned int crc = ccitt_crc(darkValues, 4);
        // A CRC depends on the order of its input, so the groups must follow each other as they do
        // in the file.
        crc = ContinueCrcOverBanks(crc, t->AsubBDarkTableBank, 0, nBanks, h.AsubBDarkTableSize / nBanks);
        crc = ContinueCrcOverBanks(crc, t->AsubBDrkK0TableBank, 0, nBanks, h.AsubBDrkK0TableSize / nBanks);
        crc = ContinueCrcOverBanks(crc, t->AsubBDrkK1TableBank, 0, nBanks, h.AsubBDrkK1TableSize / nBanks);
        t->cksum.Dark = crc;
    }
    if (h.AmbK0TableSize != 0) {
        const uint32_t ambK0Bytes = h.AmbK0TableSize / nBanks;
        // Bank 0 starts this CRC, which is why the next line continues from bank 1.
        unsigned int crc = CrcOf(t->AmbK0TableBank[0], ambK0Bytes);
        crc = ContinueCrcOverBanks(crc, t->AmbK0TableBank, 1, nBanks, ambK0Bytes);
        crc = ContinueCrcOverBanks(crc, t->AmbK1TableBank, 0, nBanks, h.AmbK1TableSize / nBanks);
        crc = ContinueCrcOverBanks(crc, t->BDarkTableBank, 0, nBanks, h.BDarkTableSize / nBanks);
        t->cksum.Amb = crc;
    }
    if (h.xTableSize != 0) {
        // Covers the X and Y tables as read from the file, not the tables derived from them.
        const uint16_t crc = CrcOf(t->tmpXTable, h.xTableSize);
        t->cksum.XY = ccitt_crc_more(nullptr, 0, ContinueCrc(crc, t->tmpYTable, h.yTableSize));
    }
}

// ---- P0 tables ----

// Files up to version 304 store P0 in degrees, later ones in 8192 units per
// cycle; the camera takes 8192 units per cycle, offset by one cycle.
void ConvertP0Table(unsigned char* bytes, uint32_t size, uint16_t version)
{
    if (bytes == nullptr)
        return;
    // Counts whole 16-bit elements; an odd byte at the end stays as it is.
    const uint64_t count = size / 2;
    for (uint64_t i = 0; i < count; ++i) {
        int32_t value = LoadLE16(bytes, i);
        // In a version 304 file 90 degrees become 90 * 8192 / 360 = 2048, and the offset makes
        // that -6144. A later file stores 2048 directly and arrives at the same value.
        if (version <= 304)
            value = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<int32_t>((value * kP0CycleUnits) / 360.0)));
        StoreLE16(bytes, i, value - kP0CycleUnits);
    }
}

// Reads a P0 table, records the CRC of its raw bytes, then converts it.
int ReadP0Table(int16_t** field, uint32_t size, uint32_t* checksum, uint16_t version, FILE* fp)
{
    if (ReadTableInto(field, size, fp) != 0)
        return 1;
    // The checksum has to be taken first, since the conversion overwrites the table in place. An
    // absent table leaves its checksum alone.
    if (*field != nullptr) {
        *checksum = CrcOf(*field, size);
        ConvertP0Table(reinterpret_cast<unsigned char*>(*field), size, version);
    }
    return 0;
}

// ---- derived X/Y tables ----

enum class XYDerivation { Spatial, SpatioTemporal };

// Elements of an X or Y table read by a derivation over the region
// bRow..eRow, bCol..eCol (row length W = eCol - bCol + 1).
uint64_t RegionElementsRead(const TVBCalibrationHeader& h, XYDerivation kind)
{
    const int64_t rows = static_cast<int64_t>(h.eRow) - h.bRow;  // last relative row
    const int64_t width = static_cast<int64_t>(h.eCol) - h.bCol + 1;
    // The spatial derivation also reads the row below, so it needs at least two rows. Both kinds
    // need two columns for the right-hand neighbour; a smaller region reads nothing.
    const int64_t minRows = kind == XYDerivation::Spatial ? 1 : 0;
    if (rows < minRows || width < 2)
        return 0;
    // Both kinds read up to the last row of the region. Rows 0 to 3 and columns 0 to 3 need 4 * 4
    // = 16 elements.
    return static_cast<uint64_t>((rows + 1) * width);
}

// Elements are indexed relative to the region, with its width as the row length. The caller must
// have checked both tables against RegionElementsRead.
void DeriveXY(const unsigned char* in, unsigned char* out, const TVBCalibrationHeader& h, XYDerivation kind)
{
    const int64_t width = static_cast<int64_t>(h.eCol) - h.bCol + 1;
    // The spatial kind stops one row early because each step reads row r + 1.
    const int64_t lastRow = static_cast<int64_t>(h.eRow) - h.bRow - (kind == XYDerivation::Spatial ? 1 : 0);
    for (int64_t r = 0; r <= lastRow; ++r) {
        // The last column has no right-hand neighbour and is not written, so it keeps the zeros of
        // the new buffer.
        for (int64_t c = 0; c + 1 < width; ++c) {
            const uint64_t i = static_cast<uint64_t>(r * width + c);
            int32_t sum = LoadLE16(in, i) + LoadLE16(in, i + 1);
            if (kind == XYDerivation::Spatial) {
                // Mean of a 2 x 2 square, rounded down: 10, 11, 12 and 14 add up to 47 and give
                // 11.
                sum += LoadLE16(in, i + width) + LoadLE16(in, i + width + 1);
                StoreLE16(out, i, ArithmeticShiftRight(sum, 2));
            } else {
                // Mean of two neighbours in a row, rounded down: -3 and 0 give -2.
                StoreLE16(out, i, ArithmeticShiftRight(sum, 1));
            }
        }
    }
}

// Replaces *out by a zero-filled buffer of size bytes (none for 0).
bool AllocateZeroed(int16_t** out, uint32_t size)
{
    ReleaseBuffer(*out);
    if (size == 0)
        return true;
    *out = static_cast<int16_t*>(std::calloc(size, 1));
    return *out != nullptr;
}

int CreateXYTables(PTVBCalibrationTable t, int16_t** outX, int16_t** outY, XYDerivation kind)
{
    if (t == nullptr || t->tmpXTable == nullptr || t->tmpYTable == nullptr)
        return 1;
    const TVBCalibrationHeader& h = t->header;
    const uint64_t needed = RegionElementsRead(h, kind);
    // Checked before the old output tables are released. A table of size 0 is exempt, as nothing
    // is derived from it.
    if ((h.xTableSize != 0 && h.xTableSize / 2 < needed) || (h.yTableSize != 0 && h.yTableSize / 2 < needed))
        return 1;  // the region reaches past the X or Y table
    // If the second allocation fails, the first buffer stays in the record and is released with
    // it.
    if (!AllocateZeroed(outX, h.xTableSize) || !AllocateZeroed(outY, h.yTableSize))
        return 1;
    if (*outX != nullptr)
        DeriveXY(reinterpret_cast<const unsigned char*>(t->tmpXTable), reinterpret_cast<unsigned char*>(*outX),
                 h, kind);
    if (*outY != nullptr)
        DeriveXY(reinterpret_cast<const unsigned char*>(t->tmpYTable), reinterpret_cast<unsigned char*>(*outY),
                 h, kind);
    return 0;
}

// ---- the file body ----

int ReadBankGroup(int64_t* banks[], uint32_t groupSize, int nBanks, FILE* fp)
{
    // The header gives the size of the whole group, so each bank gets an equal share. Banks from
    // nBanks upward are not touched and stay null in a freshly released record.
    for (int b = 0; b < nBanks; ++b)
        if (ReadTableInto(&banks[b], groupSize / nBanks, fp) != 0)
            return 1;
    return 0;
}

int ReadCalibrationBody(FILE* fp, PTVBCalibrationTable t, int* n_banks)
{
    // The header comes first because it holds the sizes of everything that follows.
    if (TVBReadCalibFileHeader(fp, &t->header, n_banks) != 0)
        return 1;
    const TVBCalibrationHeader& h = t->header;
    const uint16_t version = h.CalibHeaderVersion;

    // The file has no offsets, so each table starts where the previous one ended. Changing the
    // order of these reads would load the wrong bytes into each later table.
    if (ReadTableInto(&t->tmpZTable, h.tmpZTableSize, fp) != 0 ||
        ReadTableInto(&t->tmpTTable, h.tmpTTableSize, fp) != 0 ||
        ReadP0Table(&t->tmpP0Table, h.tmpP0TableSize, &t->cksum.tmpP0Table, version, fp) != 0 ||
        ReadTableInto(&t->sptZTable, h.sptZTableSize, fp) != 0 ||
        ReadTableInto(&t->sptTTable, h.sptTTableSize, fp) != 0 ||
        ReadP0Table(&t->sptP0Table, h.sptP0TableSize, &t->cksum.sptP0Table, version, fp) != 0 ||
        ReadTableInto(&t->sptTmpZTable, h.sptTmpZTableSize, fp) != 0 ||
        ReadTableInto(&t->sptTmpTTable, h.sptTmpTTableSize, fp) != 0 ||
        ReadP0Table(&t->sptTmpP0Table, h.sptTmpP0TableSize, &t->cksum.sptTmpP0Table, version, fp) != 0)
        return 1;

    // These four bytes are in the file only when it has dark tables. Reading them regardless would
    // shift everything after them.
    if (h.AsubBDarkTableSize != 0) {
        if (fread(&t->ASubBDrkBeta, 1, 2, fp) != 2 || fread(&t->darkT0, 1, 2, fp) != 2)
            return 1;
    }

    // Taken from the version and not from n_banks, which is 5 for version 303 although its groups
    // hold eight banks.
    const int nBanks = TVBBanksPerGroup(version);
    if (ReadBankGroup(t->AsubBDarkTableBank, h.AsubBDarkTableSize, nBanks, fp) != 0 ||
        ReadBankGroup(t->AsubBDrkK0TableBank, h.AsubBDrkK0TableSize, nBanks, fp) != 0 ||
        ReadBankGroup(t->AsubBDrkK1TableBank, h.AsubBDrkK1TableSize, nBanks, fp) != 0 ||
        ReadBankGroup(t->AmbK0TableBank, h.AmbK0TableSize, nBanks, fp) != 0 ||
        ReadBankGroup(t->AmbK1TableBank, h.AmbK1TableSize, nBanks, fp) != 0 ||
        ReadBankGroup(t->BDarkTableBank, h.BDarkTableSize, nBanks, fp) != 0)
        return 1;

    if (ReadTableInto(&t->tmpXTable, h.xTableSize, fp) != 0 || ReadTableInto(&t->tmpYTable, h.yTableSize, fp) != 0)
        return 1;
    // The derivation needs both tables loaded, and fails the read when the header's region does
    // not fit them.
    if (h.xTableSize != 0 && h.yTableSize != 0) {
        if (TVBCreateSpatialXYTables(t) != 0 || TVBCreateSpatioTemporalXYTables(t) != 0)
            return 1;
    }

    // A bad pixel takes four bytes, a 16-bit row and a 16-bit column, so ten pixels take 40 bytes.
    if (ReadTableInto(&t->refK, h.refKTableSize, fp) != 0 ||
        ReadTableInto(&t->ASubBBadPixelMap, static_cast<uint32_t>(h.numASubBBadPixels) * 4u, fp) != 0)
        return 1;

    // Runs last because it needs the loaded tables of every group it covers.
    ComputeChecksums(t, nBanks);
    return 0;
}

}  // namespace

extern "C" {

int TVBBanksPerGroup(int CalibHeaderVersion)
{
    // Versions up to 301 have four banks, version 302 has five and later ones have eight.
    if (CalibHeaderVersion > 302)
        return 8;
    return CalibHeaderVersion == 302 ? 5 : 4;
}

void TVBDefaultTableHeader(PTVBCalibrationHeader CalHeader)
{
    // Zero sizes mean absent tables, so a cleared header describes an empty calibration.
    if (CalHeader != nullptr)
        std::memset(CalHeader, 0, sizeof(*CalHeader));
}

int TVBReadOneTable(unsigned char** pTable, long TableSize, FILE* fp)
{
    if (pTable == nullptr || fp == nullptr)
        return 1;
    // An absent table is not an error: nothing is read and *pTable stays as it is.
    if (TableSize <= 0)
        return 0;
    if (!StreamHasBytesLeft(fp, TableSize))
        return 1;
    // A buffer passed in by the caller is used as it is and must hold TableSize bytes. Remembering
    // who allocated it keeps the failure path from freeing the caller's memory.
    const bool bAllocated = *pTable == nullptr;
    if (bAllocated) {
        *pTable = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(TableSize)));
        if (*pTable == nullptr)
            return 1;
    }
    for (long done = 0; done < TableSize;) {
        const long piece = TableSize - done < kMaxBytesPerRead ? TableSize - done : kMaxBytesPerRead;
        if (fread(*pTable + done, 1, static_cast<size_t>(piece), fp) != static_cast<size_t>(piece)) {
            if (bAllocated)
                ReleaseBuffer(*pTable);
            return 1;
        }
        done += piece;
    }
    return 0;
}

int TVBReadCalibFileHeader(FILE* fp, PTVBCalibrationHeader CalHeader, int* n_banks)
{
    if (fp == nullptr || CalHeader == nullptr)
        return 1;
    TVBDefaultTableHeader(CalHeader);
    unsigned char sizeBytes[2];
    if (fread(sizeBytes, 1, 2, fp) != 2)
        return 1;
    // The length is a signed 16-bit value, so anything above 32767 turns negative and is refused.
    const int headerSize = static_cast<int16_t>(static_cast<uint16_t>(sizeBytes[0] | (sizeBytes[1] << 8)));
    if (headerSize < 0)
        return 1;
    if (headerSize > 0) {
        unsigned char* bytes = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(headerSize)));
        if (bytes == nullptr)
            return 1;
        // The whole announced header is read even if it is longer than the known part, so that the
        // stream stands at the first table afterwards.
        if (fread(bytes, 1, static_cast<size_t>(headerSize), fp) != static_cast<size_t>(headerSize)) {
            std::free(bytes);
            return 1;
        }
        // A longer header is cut to the known fields; a shorter one leaves the remaining fields at
        // the zeros set above.
        const size_t used = headerSize < TVB_HEADER_BYTES ? static_cast<size_t>(headerSize) : TVB_HEADER_BYTES;
        std::memcpy(CalHeader, bytes, used);
        std::free(bytes);
    }
    if (n_banks != nullptr)
        *n_banks = CalHeader->CalibHeaderVersion > 301 ? 5 : 4;
    return 0;
}

// Each pointer must be null or come from malloc, so a new record has to be zeroed before its first
// use. The header and the checksums are not cleared.
void TVBFreeCalibrationTable(PTVBCalibrationTable CalTable)
{
    if (CalTable == nullptr)
        return;
    TVBCalibrationTable& t = *CalTable;
    ReleaseBuffer(t.tmpZTable);
    ReleaseBuffer(t.tmpTTable);
    ReleaseBuffer(t.tmpP0Table);
    ReleaseBuffer(t.sptZTable);
    ReleaseBuffer(t.sptTTable);
    ReleaseBuffer(t.sptP0Table);
    ReleaseBuffer(t.sptTmpZTable);
    ReleaseBuffer(t.sptTmpTTable);
    ReleaseBuffer(t.sptTmpP0Table);
    // Goes through all bank slots, as the number loaded depends on the file version; empty slots
    // are null and cost nothing.
    for (int b = 0; b < TVB_MAX_BANKS; ++b) {
        ReleaseBuffer(t.AsubBDarkTableBank[b]);
        ReleaseBuffer(t.AsubBDrkK0TableBank[b]);
        ReleaseBuffer(t.AsubBDrkK1TableBank[b]);
        ReleaseBuffer(t.AmbK0TableBank[b]);
        ReleaseBuffer(t.AmbK1TableBank[b]);
        ReleaseBuffer(t.BDarkTableBank[b]);
    }
    ReleaseBuffer(t.tmpXTable);
    ReleaseBuffer(t.tmpYTable);
    ReleaseBuffer(t.sptXTable);
    ReleaseBuffer(t.sptYTable);
    ReleaseBuffer(t.sptTmpXTable);
    ReleaseBuffer(t.sptTmpYTable);
    ReleaseBuffer(t.refK);
    ReleaseBuffer(t.ASubBBadPixelMap);
}

int TVBCreateSpatialXYTables(PTVBCalibrationTable CalTable)
{
    if (CalTable == nullptr)
        return 1;
    return CreateXYTables(CalTable, &CalTable->sptXTable, &CalTable->sptYTable, XYDerivation::Spatial);
}

int TVBCreateSpatioTemporalXYTables(PTVBCalibrationTable CalTable)
{
    if (CalTable == nullptr)
        return 1;
    return CreateXYTables(CalTable, &CalTable->sptTmpXTable, &CalTable->sptTmpYTable, XYDerivation::SpatioTemporal);
}

int TVBReadCalibrationFile(const char* filename, PTVBCalibrationTable CalTable, int* n_banks)
{
    if (filename == nullptr || CalTable == nullptr)
        return 1;
    // Opened before the old tables are released, so the record keeps its contents when the file
    // cannot be opened.
    FILE* fp = fopen(filename, "rbe");
    if (fp == nullptr)
        return 1;
    TVBFreeCalibrationTable(CalTable);
    // Checksums are written only for tables that are present, so those of the previous file must
    // be cleared first.
    std::memset(&CalTable->cksum, 0, sizeof(CalTable->cksum));
    const int result = ReadCalibrationBody(fp, CalTable, n_banks);
    fclose(fp);
    // A failed read can leave some tables loaded. Releasing them here leaves null pointers instead
    // of half a calibration.
    if (result != 0)
        TVBFreeCalibrationTable(CalTable);
    return result;
}

}  // extern "C"
