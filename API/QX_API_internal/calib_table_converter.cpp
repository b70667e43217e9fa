// calib_table_converter.cpp - cuts the tables of calibration records down to
// the camera's window of interest and writes them in the camera's table
// formats: bank blocks of row blocks, each row block a fixed sequence of
// sections (one item per window column) and a bad-pixel entry.
//
// Every table and bank a converter reads is checked against the window before
// anything is written, so a short or damaged calibration file is refused
// rather than read past its end.

#include "calibration.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A Z item is 16 bits wide, hence two bytes per item. The merged multimode record has nine items
// (18 bytes) because it keeps items 1 and 2 of both files next to the combined ones.
constexpr int kZBytes = TVB_Z_ITEMS_PER_PIXEL * 2;
constexpr int kMergedZItems = 9;
constexpr int kMergedZBytes = kMergedZItems * 2;
// One 16-bit count and up to three 16-bit columns: 2 + 3 * 2 = 8 bytes, the same for each row
// however many bad pixels it has.
constexpr int kBadPixelEntryBytes = 8;
constexpr int kMaxBadPixelsPerRow = 3;

// ---- window ----

struct Window {
    // All four bounds are inclusive: top 10 and bottom 12 are three rows. An end before its start
    // means an empty range, which is valid and not an error.
    int top, bottom, left, right;

    bool HasRows() const { return top <= bottom; }
    bool HasColumns() const { return left <= right; }
    int Rows() const { return HasRows() ? bottom - top + 1 : 0; }
    int Columns() const { return HasColumns() ? right - left + 1 : 0; }

    // Rows and columns actually used lie on the calibration grid.
    bool InGrid() const
    {
        // A range is checked only when it is not empty, because the bounds of an empty one are
        // never used as an index.
        if (HasRows() && (top < 0 || bottom >= TVB_GRID_ROWS))
            return false;
        if (HasColumns() && (left < 0 || right >= TVB_GRID_COLUMNS))
            return false;
        return true;
    }
};

// Element index in a table that holds the full grid, so the stride is the grid width and not the
// window's. With 176 columns, row 2 and column 5 give 357. The row must not be negative, since the
// cast would turn it into a huge index.
uint64_t GridIndex(int row, int column)
{
    return static_cast<uint64_t>(row) * TVB_GRID_COLUMNS + static_cast<uint64_t>(column);
}

// ---- sources: a table or bank with its size in bytes ----

struct Source {
    // Borrowed from the calibration record and never freed here. A null pointer means that the
    // table is absent, whatever size says.
    const unsigned char* bytes;
    uint64_t size;
};

Source TableSource(const void* table, uint32_t size)
{
    return Source{static_cast<const unsigned char*>(table), size};
}

// The header gives the size of a whole bank group, so one bank's share is that size divided by the
// bank count of the file version. A bank that was not loaded has a null pointer and counts as
// absent.
Source BankSource(int64_t* const banks[], int bank, uint32_t groupSize, const TVBCalibrationHeader& h)
{
    return TableSource(banks[bank], groupSize / TVBBanksPerGroup(h.CalibHeaderVersion));
}

// An absent source is always fine (it gives zeros); a present one must hold
// every element the window reads, up to lastRow (below 0: no row is read).
bool Covers(const Source& s, int elementBytes, int lastRow, const Window& w)
{
    if (s.bytes == nullptr || !w.HasRows() || !w.HasColumns() || lastRow < 0)
        return true;
    // Indexes grow with row and column, so testing the last element covers all earlier ones. The
    // division drops a partial element at the end. For 16-bit items, last row 1, right column 3
    // and 176 columns, the index is 179, so at least 360 bytes are needed.
    return s.size / static_cast<uint64_t>(elementBytes) > GridIndex(lastRow, w.right);
}

// Builds the value from single bytes, so neither the alignment of the table nor the byte order of
// the host matters. The cast through uint16_t restores the sign: FF FF becomes -1.
int16_t LoadLE16(const unsigned char* bytes, uint64_t index)
{
    const unsigned char* p = bytes + index * 2;
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int64_t LoadLE64(const unsigned char* bytes, uint64_t index)
{
    const unsigned char* p = bytes + index * 8;
    uint64_t value = 0;
    // Starts with the highest byte and shifts it up, so that byte 0 ends in the lowest bits.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return static_cast<int64_t>(value);
}

// ---- output ----

class TableWriter {
public:
    // Writes into the caller's buffer without knowing its length. The caller must provide room for
    // the complete table of the window.
    explicit TableWriter(void* dest) : m_pStart(static_cast<unsigned char*>(dest)), m_pNext(m_pStart) {}

    // Keeps the low 16 bits and drops the rest: -1 is written as FF FF, 65537 as 01 00.
    void Put16(int64_t value) { PutBytes(static_cast<uint64_t>(value), 2); }
    void Put32(int64_t value) { PutBytes(static_cast<uint64_t>(value), 4); }
    void Copy(const unsigned char* bytes, size_t n)
    {
        std::memcpy(m_pNext, bytes, n);
        m_pNext += n;
    }
    // Moves on without writing, so the bytes passed over keep what the buffer held before.
    void Skip(size_t n) { m_pNext += n; }
    // Skipped bytes count as well, so this is the length of the table and not the number of bytes
    // stored.
    int Written() const { return static_cast<int>(m_pNext - m_pStart); }

private:
    void PutBytes(uint64_t value, int n)
    {
        for (int i = 0; i < n; ++i)
            *m_pNext++ = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    }

    unsigned char* m_pStart;
    unsigned char* m_pNext;
};

// ---- sections ----

void WriteInt16Section(TableWriter& out, const Source& s, int row, const Window& w)
{
    // With an absent source the row is never turned into an index, which lets the spatial table
    // pass row -1 here.
    for (int c = w.left; c <= w.right; ++c)
        out.Put16(s.bytes != nullptr ? LoadLE16(s.bytes, GridIndex(row, c)) : 0);
}

// Z records are copied unchanged; an absent Z table leaves the section as is.
void WriteZSection(TableWriter& out, const Source& z, int row, const Window& w)
{
    // The window's columns are adjacent within a grid row, so one copy takes the whole section.
    // Without a table the section still takes up its full length, which keeps the following
    // sections at their offsets.
    const size_t bytes = static_cast<size_t>(w.Columns()) * kZBytes;
    if (z.bytes == nullptr)
        out.Skip(bytes);
    else
        out.Copy(z.bytes + GridIndex(row, w.left) * kZBytes, bytes);
}

enum class BankItem {
    Low32,      // K0, K1, AD, ADK0, ADK1
    Low16,      // BD
    Shifted16,  // AK0, AK1: bits 10 to 25
};

void WriteBankSection(TableWriter& out, const Source& bank, BankItem item, int row, const Window& w)
{
    for (int c = w.left; c <= w.right; ++c) {
        // Bank elements are 64 bits wide. The item kind decides which bits go out, and an absent
        // bank gives zeros of the same width.
        const int64_t value = bank.bytes != nullptr ? LoadLE64(bank.bytes, GridIndex(row, c)) : 0;
        switch (item) {
        case BankItem::Low32: out.Put32(value); break;
        case BankItem::Low16: out.Put16(value); break;
        // Dropping ten bits and keeping the next sixteen leaves bits 10 to 25: 2048 is written as
        // 2. The sign bits shifted in at the top lie above the part that is kept.
        case BankItem::Shifted16: out.Put16(value >> 10); break;
        }
    }
}

void WriteBadPixelEntry(TableWriter& out, const TVBCalibrationTable& t, int row)
{
    // Only the count and the columns it announces are filled in, so the loop below must not read
    // beyond entry[0].
    int16_t entry[1 + kMaxBadPixelsPerRow];
    CreateBadPixelMapForRow(row, entry, t.header.numASubBBadPixels, t.ASubBBadPixelMap);
    out.Put16(entry[0]);
    for (int i = 1; i <= entry[0]; ++i)
        out.Put16(entry[i]);
    // Fills up to the fixed eight bytes. With two bad pixels six bytes are written and 8 - 2 * 3 =
    // 2 are skipped.
    out.Skip(static_cast<size_t>(kBadPixelEntryBytes - 2 * (1 + entry[0])));  // unused entries keep their bytes
}

// ---- temporal and spatio-temporal row blocks ----

struct TemporalSources {
    Source p0, x, y, z;
};

// Uses the X and Y tables as they came from the file, while the spatio-temporal set takes the
// derived ones.
TemporalSources TemporalTables(const TVBCalibrationTable& t)
{
    const TVBCalibrationHeader& h = t.header;
    return {TableSource(t.tmpP0Table, h.tmpP0TableSize), TableSource(t.tmpXTable, h.xTableSize),
            TableSource(t.tmpYTable, h.yTableSize), TableSource(t.tmpZTable, h.tmpZTableSize)};
}

// The derived X and Y tables have no sizes of their own in the header. They are allocated with the
// sizes of the file's X and Y tables, so those are used here.
TemporalSources SpatioTemporalTables(const TVBCalibrationTable& t)
{
    const TVBCalibrationHeader& h = t.header;
    return {TableSource(t.sptTmpP0Table, h.sptTmpP0TableSize), TableSource(t.sptTmpXTable, h.xTableSize),
            TableSource(t.sptTmpYTable, h.yTableSize), TableSource(t.sptTmpZTable, h.sptTmpZTableSize)};
}

struct AmbientBanks {
    Source k0, k1, bd;
};

AmbientBanks AmbientBanksOf(const TVBCalibrationTable& t, int bank)
{
    const TVBCalibrationHeader& h = t.header;
    return {BankSource(t.AmbK0TableBank, bank, h.AmbK0TableSize, h),
            BankSource(t.AmbK1TableBank, bank, h.AmbK1TableSize, h),
            BankSource(t.BDarkTableBank, bank, h.BDarkTableSize, h)};
}

bool TemporalSourcesCover(const TemporalSources& s, const Window& w)
{
    return Covers(s.p0, 2, w.bottom, w) && Covers(s.x, 2, w.bottom, w) && Covers(s.y, 2, w.bottom, w) &&
           Covers(s.z, kZBytes, w.bottom, w);
}

bool AmbientBanksCover(const AmbientBanks& b, const Window& w)
{
    return Covers(b.k0, 8, w.bottom, w) && Covers(b.k1, 8, w.bottom, w) && Covers(b.bd, 8, w.bottom, w);
}

// Ten bytes per pixel: two 32-bit sections and one 16-bit section, in this order.
void WriteAmbientSections(TableWriter& out, const AmbientBanks& banks, int row, const Window& w)
{
    WriteBankSection(out, banks.k0, BankItem::Low32, row, w);
    WriteBankSection(out, banks.k1, BankItem::Low32, row, w);
    WriteBankSection(out, banks.bd, BankItem::Low16, row, w);
}

// P0, X, Y and Z are repeated in each bank block and only the ambient sections differ. With seven
// Z items a pixel takes 6 + 14 + 10 = 30 bytes, so a row of 176 columns takes 5280 bytes plus the
// 8-byte bad-pixel entry.
void WriteTemporalBankBlock(TableWriter& out, const TVBCalibrationTable& t, const TemporalSources& s, int bank,
                            const Window& w)
{
    const AmbientBanks banks = AmbientBanksOf(t, bank);
    for (int r = w.top; r <= w.bottom; ++r) {
        if (w.HasColumns()) {
            WriteInt16Section(out, s.p0, r, w);
            WriteInt16Section(out, s.x, r, w);
            WriteInt16Section(out, s.y, r, w);
            WriteZSection(out, s.z, r, w);
            WriteAmbientSections(out, banks, r, w);
        }
        // Written outside the column test, so a window without columns still gets one entry per
        // row.
        WriteBadPixelEntry(out, t, r);
    }
}

int CreateTemporalBlocks(const Window& w, void* dest, const TVBCalibrationTable& t, const TemporalSources& s,
                         int firstBank, int lastBank)
{
    if (dest == nullptr || !w.InGrid() || !TemporalSourcesCover(s, w))
        return -1;
    // The banks are checked in a pass of their own, before the first write, so that a refusal
    // leaves dest untouched.
    for (int b = firstBank; b <= lastBank; ++b)
        if (!AmbientBanksCover(AmbientBanksOf(t, b), w))
            return -1;
    TableWriter out(dest);
    for (int b = firstBank; b <= lastBank; ++b)
        WriteTemporalBankBlock(out, t, s, b, w);
    // A window without rows gives 0 bytes, which callers can tell from the -1 of a refusal.
    return out.Written();
}

// ---- merged multimode Z records ----

int32_t Wrap32(int64_t value)
{
    // Keeps the low 32 bits, going through unsigned types to avoid signed overflow: 2147483648
    // becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

int32_t ArithmeticShiftRight(int32_t value, int bits)
{
    // Shifts the complement of a negative value, so the result rounds down without relying on how
    // the compiler shifts negative numbers: -3 by one bit gives ~(2 >> 1) = -2.
    return value >= 0 ? (value >> bits) : ~((~value) >> bits);
}

// Truncates toward zero; not-a-number and values outside 32 bits give 0.
int32_t TruncateToInt32(double value)
{
    // The test must come before the cast, which is undefined for values out of range. The lower
    // limit is one below the smallest integer, because -2147483648.5 still truncates to a valid
    // result.
    if (std::isnan(value) || value <= -2147483649.0 || value >= 2147483648.0)
        return 0;
    return static_cast<int32_t>(value);
}

// Merges the spatio-temporal Z records s and t of one pixel from two files.
// Integer arithmetic is the camera's signed 32-bit arithmetic, wrapping.
void MergeZRecords(const int16_t s[TVB_Z_ITEMS_PER_PIXEL], const int16_t t[TVB_Z_ITEMS_PER_PIXEL],
                   int32_t m[kMergedZItems])
{
    // The sum wraps to 16 bits: 20000 + 20000 becomes -25536. The test for q > 0 then gives h = 0,
    // and it also prevents a division by zero.
    const int16_t q = static_cast<int16_t>(s[3] + t[3]);
    // Harmonic mean of the two items: 100 and 300 give 60000 / 400 = 150.
    const int16_t h = q > 0 ? static_cast<int16_t>(Wrap32(Wrap32(2LL * s[3] * t[3]) / q)) : 0;
    // Half the sum of the weights. It can be 0, and the divisions below then give infinity or
    // not-a-number, which TruncateToInt32 turns into 0.
    const double w = (s[4] + t[4]) * 0.5;
    // Sum for the mean of item 5 weighted by item 4. Values 10 and 20 with weights 2 and 6 give
    // 140, and m[5] becomes 70 / 4 = 17.5, truncated to 17.
    const int32_t weighted5 = Wrap32(static_cast<int64_t>(s[5]) * s[4] + static_cast<int64_t>(t[5]) * t[4]);
    // Item 6 is weighted by the square of item 4, with a wrap after each step to match 32-bit
    // arithmetic. Values 3 and 5 with weights 2 and 6 give 12 + 180 = 192, so m[6] is 96 / 16 = 6.
    const int32_t weighted6 = Wrap32(static_cast<int64_t>(Wrap32(Wrap32(static_cast<int64_t>(s[6]) * s[4]) *
                                                                 static_cast<int64_t>(s[4]))) +
                                     Wrap32(Wrap32(static_cast<int64_t>(t[6]) * t[4]) * static_cast<int64_t>(t[4])));
    m[0] = ArithmeticShiftRight(s[0] + t[0], 1);
    // Rescales item 1 from its own item 3 to the common h: 30 at 100 becomes 3000 / 150 = 20. If h
    // is not positive the result is 0 and nothing is divided.
    m[1] = h > 0 ? (s[1] * s[3]) / h : 0;
    m[2] = s[2];
    m[3] = h;
    m[4] = TruncateToInt32(w);
    m[5] = TruncateToInt32((weighted5 * 0.5) / w);
    m[6] = TruncateToInt32((weighted6 * 0.5) / (w * w));
    m[7] = h > 0 ? (t[1] * t[3]) / h : 0;
    m[8] = t[2];
}

void LoadZRecord(const unsigned char* table, uint64_t index, int16_t z[TVB_Z_ITEMS_PER_PIXEL])
{
    for (int i = 0; i < TVB_Z_ITEMS_PER_PIXEL; ++i)
        z[i] = LoadLE16(table, index * TVB_Z_ITEMS_PER_PIXEL + i);
}

// Merged records of the window, in output byte order, row by row. Only the
// window is merged: no other record is ever written.
unsigned char* MergeZTablesForWindow(const unsigned char* s, const unsigned char* t, const Window& w)
{
    // At least one byte is requested, so that a null result means a failed allocation and never an
    // empty window. The caller frees the buffer.
    const size_t bytes = static_cast<size_t>(w.Rows()) * w.Columns() * kMergedZBytes;
    unsigned char* merged = static_cast<unsigned char*>(std::calloc(bytes > 0 ? bytes : 1, 1));
    // If either table is missing, the zero-filled records are returned as they are.
    if (merged == nullptr || s == nullptr || t == nullptr)
        return merged;
    TableWriter out(merged);
    for (int r = w.top; r <= w.bottom; ++r) {
        for (int c = w.left; c <= w.right; ++c) {
            int16_t sz[TVB_Z_ITEMS_PER_PIXEL];
            int16_t tz[TVB_Z_ITEMS_PER_PIXEL];
            int32_t m[kMergedZItems];
            LoadZRecord(s, GridIndex(r, c), sz);
            LoadZRecord(t, GridIndex(r, c), tz);
            MergeZRecords(sz, tz, m);
            // The items are computed in 32 bits, but only their low 16 bits are stored.
            for (int i = 0; i < kMergedZItems; ++i)
                out.Put16(m[i]);
        }
    }
    return merged;
}

}  // namespace

extern "C" {

// destmap must have room for four items: the count, then up to three columns in the order of the
// map. For row 5, the pairs (5,10), (7,3), (5,20) give 2, 10, 20.
void CreateBadPixelMapForRow(int row, int16_t* destmap, int nBadPixels, int16_t* pixmap)
{
    if (destmap == nullptr)
        return;
    // Set before the map is looked at, so a null map gives a valid entry with no bad pixels.
    destmap[0] = 0;
    if (pixmap == nullptr)
        return;
    const unsigned char* pairs = reinterpret_cast<const unsigned char*>(pixmap);
    // Stops at three matches, as the entry has no room for more. Further bad pixels of the row are
    // left out.
    for (int i = 0; i < nBadPixels && destmap[0] < kMaxBadPixelsPerRow; ++i) {
        if (LoadLE16(pairs, 2 * static_cast<uint64_t>(i)) == row)
            destmap[++destmap[0]] = LoadLE16(pairs, 2 * static_cast<uint64_t>(i) + 1);
    }
}

int TC_CreateTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right, void* dest,
                           TVBCalibrationTable ctable)
{
    const Window w{woi_top, woi_bottom, woi_left, woi_right};
    // Banks 0 to 3, one block after the other. The result is the byte count, or -1 when the window
    // or a table is refused.
    return CreateTemporalBlocks(w, dest, ctable, TemporalTables(ctable), 0, 3);
}

int TC_CreateSpatioTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right, void* dest,
                                 TVBCalibrationTable ctable)
{
    const Window w{woi_top, woi_bottom, woi_left, woi_right};
    return CreateTemporalBlocks(w, dest, ctable, SpatioTemporalTables(ctable), 4, 5);
}

int TC_CreateSpatialTable(int woi_top, int woi_bottom, int woi_left, int woi_right, void* dest,
                          TVBCalibrationTable ctable, int n_banks)
{
    const Window w{woi_top, woi_bottom, woi_left, woi_right};
    const TVBCalibrationHeader& h = ctable.header;
    // A four-bank file supplies its first bank, any other count selects the fifth one.
    const int bank = n_banks == 4 ? 0 : 4;
    const Source ad = BankSource(ctable.AsubBDarkTableBank, bank, h.AsubBDarkTableSize, h);
    const Source adk0 = BankSource(ctable.AsubBDrkK0TableBank, bank, h.AsubBDrkK0TableSize, h);
    const Source adk1 = BankSource(ctable.AsubBDrkK1TableBank, bank, h.AsubBDrkK1TableSize, h);
    const AmbientBanks amb = AmbientBanksOf(ctable, bank);
    // P0, X, Y and Z come from the row above each window row.
    const TemporalSources above{TableSource(ctable.sptP0Table, h.sptP0TableSize), TableSource(ctable.tmpXTable, h.xTableSize),
                                TableSource(ctable.tmpYTable, h.yTableSize), TableSource(ctable.sptZTable, h.sptZTableSize)};
    // For a window that ends at row 0 this is -1, which Covers accepts because no row above is
    // read.
    const int lastRowAbove = woi_bottom - 1;

    if (dest == nullptr || !w.InGrid())
        return -1;
    if (!Covers(ad, 8, w.bottom, w) || !Covers(adk0, 8, w.bottom, w) || !Covers(adk1, 8, w.bottom, w) ||
        !AmbientBanksCover(amb, w) || !Covers(above.p0, 2, lastRowAbove, w) || !Covers(above.x, 2, lastRowAbove, w) ||
        !Covers(above.y, 2, lastRowAbove, w) || !Covers(above.z, kZBytes, lastRowAbove, w))
        return -1;

    TableWriter out(dest);
    const Source none{nullptr, 0};
    for (int r = w.top; r <= w.bottom; ++r) {
        if (w.HasColumns()) {
            // A pixel takes 38 bytes: three 32-bit items, three 16-bit bank items, P0, X and Y,
            // and 14 bytes of Z. With 176 columns a row block is 6688 + 8 = 6696 bytes, and 132
            // rows make 883872, the spatial maximum.
            WriteBankSection(out, ad, BankItem::Low32, r, w);
            WriteBankSection(out, adk0, BankItem::Low32, r, w);
            WriteBankSection(out, adk1, BankItem::Low32, r, w);
            WriteBankSection(out, amb.bd, BankItem::Low16, r, w);
            WriteBankSection(out, amb.k0, BankItem::Shifted16, r, w);
            WriteBankSection(out, amb.k1, BankItem::Shifted16, r, w);
            // Grid row 0 has no row above it. The empty source then gives zeros for P0, X and Y,
            // while the Z section is skipped.
            const bool bRowAbove = r > 0;
            WriteInt16Section(out, bRowAbove ? above.p0 : none, r - 1, w);
            WriteInt16Section(out, bRowAbove ? above.x : none, r - 1, w);
            WriteInt16Section(out, bRowAbove ? above.y : none, r - 1, w);
            WriteZSection(out, bRowAbove ? above.z : none, r - 1, w);
        }
        WriteBadPixelEntry(out, ctable, r);
    }
    return out.Written();
}

int TC_CreateMMSpatioTemporalTable(int woi_top, int woi_bottom, int woi_left, int woi_right, void* dest,
                                   TVBCalibrationTable ctable, TVBCalibrationTable ctable2)
{
    const Window w{woi_top, woi_bottom, woi_left, woi_right};
    const TemporalSources first = SpatioTemporalTables(ctable);
    const TemporalSources second = SpatioTemporalTables(ctable2);
    // Three cases follow: both Z tables are merged, a first table alone gives zero records, and
    // without a first table the section is skipped.
    const bool bMerge = first.z.bytes != nullptr && second.z.bytes != nullptr;

    if (dest == nullptr || !w.InGrid())
        return -1;
    if (!Covers(first.p0, 2, w.bottom, w) || !Covers(first.x, 2, w.bottom, w) || !Covers(first.y, 2, w.bottom, w) ||
        !Covers(second.p0, 2, w.bottom, w) || !Covers(second.x, 2, w.bottom, w) || !Covers(second.y, 2, w.bottom, w))
        return -1;
    // Without a merge no Z record is read, so the size of a lone Z table does not matter.
    if (bMerge && (!Covers(first.z, kZBytes, w.bottom, w) || !Covers(second.z, kZBytes, w.bottom, w)))
        return -1;
    // The ambient banks 4 to 7 and the bad pixels come from the first file, even for the blocks
    // whose P0, X and Y come from the second.
    for (int b = 4; b <= 7; ++b)
        if (!AmbientBanksCover(AmbientBanksOf(ctable, b), w))
            return -1;

    unsigned char* merged = nullptr;
    if (first.z.bytes != nullptr && w.HasColumns()) {
        // Merged once, after the checks, because all four bank blocks contain the same Z records.
        merged = MergeZTablesForWindow(first.z.bytes, bMerge ? second.z.bytes : nullptr, w);
        if (merged == nullptr)
            return -1;
    }

    TableWriter out(dest);
    for (int b = 4; b <= 7; ++b) {
        // Banks 4 and 5 use P0, X and Y of the first file, banks 6 and 7 those of the second.
        const TemporalSources& s = b < 6 ? first : second;
        const AmbientBanks banks = AmbientBanksOf(ctable, b);
        for (int r = w.top; r <= w.bottom; ++r) {
            if (w.HasColumns()) {
                WriteInt16Section(out, s.p0, r, w);
                WriteInt16Section(out, s.x, r, w);
                WriteInt16Section(out, s.y, r, w);
                const size_t rowBytes = static_cast<size_t>(w.Columns()) * kMergedZBytes;
                if (merged != nullptr)
                    out.Copy(merged + static_cast<size_t>(r - w.top) * rowBytes, rowBytes);
                else
                    out.Skip(rowBytes);
                WriteAmbientSections(out, banks, r, w);
            }
            WriteBadPixelEntry(out, ctable, r);
        }
    }
    std::free(merged);
    return out.Written();
}

}  // extern "C"
