// Calibration table conversion: records built in memory on the full grid with
// values that follow from their position, converted for small windows and
// decoded back section by section.

#include "calibration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Pixels are numbered row by row, row * kCols + col, in the source tables below; the window {0,
// 131, 0, 175} used later covers the whole grid.
constexpr int kCols = TVB_GRID_COLUMNS;
constexpr int kGridPixels = TVB_GRID_ROWS * TVB_GRID_COLUMNS;
// Marks output bytes the converter left alone. Value16 clears bit 15, so a 16-bit source value
// never has 0xEE as its high byte and cannot pass for two unwritten bytes.
constexpr unsigned char kUnwritten = 0xEE;

// ---- source values, a function of table, pixel and item ----

int16_t Value16(int base, int row, int col, int item = 0)
{
    // The step of 7 per pixel leaves room for items 0 to 6 of a Z record, so neighbouring pixels
    // do not repeat each other's items. Row 1, column 2 with base 100 gives 100 + 178 * 7 = 1346.
    // The mask wraps large sums and keeps the result non-negative, so the cast to 16 bits loses
    // nothing.
    return static_cast<int16_t>((base + (row * kCols + col) * 7 + item) & 0x7FFF);
}

int64_t Value64(int base, int row, int col)
{
    // Multiplying in 64 bits makes values outgrow 32 bits inside the grid: base 41 passes the
    // int32 range at the 53rd pixel, since 41000123 * 53 is above 2147483647. That is what makes
    // the Low32 and Low16 expectations meaningful.
    return static_cast<int64_t>(base) * 1000003LL * (row * kCols + col + 1) - 5;
}

template <typename T>
T* Allocate(size_t bytes)
{
    // Allocation must match std::free, which the tests call on these tables before replacing them.
    // A request for zero bytes still asks for one, because calloc(0) may return null and null
    // stands for an absent table here.
    return static_cast<T*>(std::calloc(bytes > 0 ? bytes : 1, 1));
}

// A calibration record that owns its tables; fields are set with the size
// the header announces, as the reader leaves them.
struct Record {
    // Value-initialised, so every table pointer starts null and every size zero; a test that fills
    // few tables leaves the rest absent.
    TVBCalibrationTable t{};

    // The version decides how many banks BankGroup fills. The default has to give eight, since the
    // multimode test reads banks 4 to 7.
    explicit Record(uint16_t version = 303) { t.header.CalibHeaderVersion = version; }
    ~Record() { TVBFreeCalibrationTable(&t); }
    // A copy would hold the same table pointers and the two destructors would release them twice.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Each filler returns the size in bytes for the header (its fields are
    // packed, so they are assigned rather than bound to references).
    uint32_t Table16(int16_t*& field, int base, int pixels = kGridPixels)
    {
        // Two bytes per pixel. The old pointer in field is overwritten without being released, so
        // a caller replacing a table frees it first. A smaller pixel count gives a table that ends
        // partway through the grid.
        const uint32_t size = static_cast<uint32_t>(pixels) * 2;
        field = Allocate<int16_t>(size);
        for (int i = 0; i < pixels; ++i)
            field[i] = Value16(base, i / kCols, i % kCols);
        return size;
    }
    // Tables sharing one header size (X/Y and their derived copies).
    void Table16Shared(int16_t*& field, uint32_t size, int base)
    {
        // The size comes from the header field set by the first table of the pair, so that field
        // must be filled before this call; with size 0 no values are written.
        field = Allocate<int16_t>(size);
        for (uint32_t i = 0; i < size / 2; ++i)
            field[i] = Value16(base, static_cast<int>(i) / kCols, static_cast<int>(i) % kCols);
    }
    uint32_t ZTable(int16_t*& field, int base, int pixels = kGridPixels)
    {
        // Seven 16-bit items per pixel, 14 bytes, with the items of one pixel stored together.
        const uint32_t size = static_cast<uint32_t>(pixels) * 14;
        field = Allocate<int16_t>(size);
        for (int i = 0; i < pixels; ++i)
            for (int k = 0; k < 7; ++k)
                field[i * 7 + k] = Value16(base, i / kCols, i % kCols, k);
        return size;
    }
    // Fills banks 0..N-1 of a group; a negative base leaves a bank absent.
    uint32_t BankGroup(int64_t* (&banks)[TVB_MAX_BANKS], std::vector<int> bases, int pixels = kGridPixels)
    {
        // The bank count follows the header version, not the length of bases: version 301 gives
        // four banks, so later ones stay null. A bases list shorter than the count also leaves the
        // remaining banks null.
        const int n = TVBBanksPerGroup(t.header.CalibHeaderVersion);
        for (int b = 0; b < n && b < static_cast<int>(bases.size()); ++b) {
            if (bases[b] < 0)
                continue;
            banks[b] = Allocate<int64_t>(static_cast<size_t>(pixels) * 8);
            for (int i = 0; i < pixels; ++i)
                banks[b][i] = Value64(bases[b], i / kCols, i % kCols);
        }
        // The announced size covers n banks even when some are absent. For the full grid and eight
        // banks it is 23232 * 8 * 8 = 1486848 bytes.
        return static_cast<uint32_t>(pixels) * 8 * static_cast<uint32_t>(n);
    }
    void BadPixels(std::vector<int16_t> pairs)
    {
        // The list holds (row, column) pairs, so the header count is half the number of values.
        // Call it once per record, because an earlier map would not be released.
        t.header.numASubBBadPixels = static_cast<uint16_t>(pairs.size() / 2);
        t.ASubBBadPixelMap = Allocate<int16_t>(pairs.size() * 2);
        std::memcpy(t.ASubBBadPixelMap, pairs.data(), pairs.size() * 2);
    }

    // Everything a full conversion reads, with distinct bases per table.
    void FillAll()
    {
        TVBCalibrationHeader& h = t.header;
        // Bases differ by at least 100 between 16-bit tables, so a section read from the wrong
        // table shows up at the same pixel. For banks the tens digit names the group and the units
        // digit is the bank number plus one: 45 is AmbK0, bank 4.
        h.tmpP0TableSize = Table16(t.tmpP0Table, 100);
        h.sptP0TableSize = Table16(t.sptP0Table, 200);
        h.sptTmpP0TableSize = Table16(t.sptTmpP0Table, 300);
        h.xTableSize = Table16(t.tmpXTable, 400);
        h.yTableSize = Table16(t.tmpYTable, 500);
        // xTableSize and yTableSize have to be set by the two table fills above before the shared
        // copies can take their size.
        Table16Shared(t.sptTmpXTable, h.xTableSize, 600);
        Table16Shared(t.sptTmpYTable, h.yTableSize, 700);
        h.tmpZTableSize = ZTable(t.tmpZTable, 800);
        h.sptZTableSize = ZTable(t.sptZTable, 900);
        h.sptTmpZTableSize = ZTable(t.sptTmpZTable, 1000);
        h.AsubBDarkTableSize = BankGroup(t.AsubBDarkTableBank, {11, 12, 13, 14, 15, 16, 17, 18});
        h.AsubBDrkK0TableSize = BankGroup(t.AsubBDrkK0TableBank, {21, 22, 23, 24, 25, 26, 27, 28});
        h.AsubBDrkK1TableSize = BankGroup(t.AsubBDrkK1TableBank, {31, 32, 33, 34, 35, 36, 37, 38});
        h.AmbK0TableSize = BankGroup(t.AmbK0TableBank, {41, 42, 43, 44, 45, 46, 47, 48});
        h.AmbK1TableSize = BankGroup(t.AmbK1TableBank, {51, 52, -1, 54, 55, 56, 57, 58});  // bank 2 absent
        h.BDarkTableSize = BankGroup(t.BDarkTableBank, {61, 62, 63, 64, 65, 66, 67, 68});
    }
};

// ---- decoding the output ----

class OutputReader {
public:
    // Keeps a reference, so the output vector must outlive the reader.
    explicit OutputReader(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    // Reads n bytes as a little-endian signed number and moves on; n must be 1 to 8. The loop
    // starts at the highest byte, and at() throws if the layout runs past the buffer.
    int64_t Get(int n)
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | m_bytes.at(m_pos + static_cast<size_t>(i));
        m_pos += static_cast<size_t>(n);
        const int shift = 64 - 8 * n;
        // Moves the value's top bit up to bit 63 and back, which copies the sign. Bytes FE FF with
        // n = 2 give 0xFFFE, shifted by 48 and back to -2.
        return static_cast<int64_t>(v << shift) >> shift;  // sign-extend
    }
    bool Unwritten(int n)
    {
        bool all = true;
        for (int i = 0; i < n; ++i)
            all = all && m_bytes.at(m_pos + static_cast<size_t>(i)) == kUnwritten;
        // The position advances by n even when a byte differs, so later reads stay aligned. Some
        // callers ignore the result and use the call just to step over bytes.
        m_pos += static_cast<size_t>(n);
        return all;
    }
    void Skip(size_t n) { m_pos += n; }

private:
    const std::vector<unsigned char>& m_bytes;
    size_t m_pos = 0;
};

// Both bounds are inclusive, so 5 to 5 is one row and a bottom one less than top gives zero rows.
struct Window {
    int top, bottom, left, right;
    int Rows() const { return bottom - top + 1; }
    int Cols() const { return right - left + 1; }
};

using Converter = std::function<int(const Window&, void*)>;

// Runs a converter on a buffer pre-filled with kUnwritten and 64 guard bytes.
std::vector<unsigned char> Convert(const Converter& convert, const Window& w, int expectedSize)
{
    // The returned buffer still includes the 64 guard bytes, so a reader that goes slightly too
    // far meets 0xEE values rather than the end of the vector.
    std::vector<unsigned char> out(static_cast<size_t>(expectedSize) + 64, kUnwritten);
    // EXPECT rather than ASSERT, because this function returns a value and gtest's fatal
    // assertions need a void function. An expected size of 0 also checks that an empty window is
    // accepted and not answered with -1.
    EXPECT_EQ(convert(w, out.data()), expectedSize);
    for (size_t i = static_cast<size_t>(expectedSize); i < out.size(); ++i)
        EXPECT_EQ(out[i], kUnwritten) << "written past the table at " << i;
    return out;
}

// Keeps the low 32 bits and reads them as signed: 3000000000 becomes -1294967296. Low16 does the
// same with 16 bits, so 70000 becomes 4464.
int Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

// Checks a temporal or spatio-temporal bank block: P0, X, Y, Z, K0, K1, BD, bad-pixel entry.
void ExpectTemporalBlock(OutputReader& in, const Window& w, int p0, int x, int y, int z, int k0, int k1, int bd)
{
    for (int r = w.top; r <= w.bottom; ++r) {
        // Within a row each section holds its values for the whole window width before the next
        // section begins; the data is not interleaved by pixel.
        for (int base : {p0, x, y})
            for (int c = w.left; c <= w.right; ++c)
                ASSERT_EQ(in.Get(2), Value16(base, r, c)) << "base " << base << " r " << r << " c " << c;
        for (int c = w.left; c <= w.right; ++c)
            for (int k = 0; k < 7; ++k)
                ASSERT_EQ(in.Get(2), Value16(z, r, c, k));
        // A negative base means the bank is absent and zeros are expected. This applies to K0 and
        // K1; the BD check below has no such case.
        for (int base : {k0, k1})
            for (int c = w.left; c <= w.right; ++c)
                ASSERT_EQ(in.Get(4), base < 0 ? 0 : Low32(Value64(base, r, c))) << "bank base " << base;
        for (int c = w.left; c <= w.right; ++c)
            ASSERT_EQ(in.Get(2), Low16(Value64(bd, r, c)));
        // An entry takes 8 bytes: a 16-bit count and room for three columns. With a count of 0 the
        // remaining 6 bytes stay as they were.
        ASSERT_EQ(in.Get(2), 0);  // no bad pixels
        ASSERT_TRUE(in.Unwritten(6));
    }
}

// One converter call per table kind, for a table-driven test.
struct Kind {
    const char* name;
    int blocks;      // bank blocks
    // 30 is P0, X and Y (6), Z (14), K0 and K1 (8) and BD (2). Spatial has 38: three 4-byte
    // sections (12), BD, AK0 and AK1 (6), P0, X and Y (6) and Z (14). Multimode has 34 because its
    // merged Z record has nine items, 18 bytes.
    int bytesPerCol; // per window column in a row block
    Converter convert;

    // The 8 is the bad-pixel entry closing each row. For the full grid the temporal table takes 4
    // * 132 * (30 * 176 + 8) = 2792064 bytes.
    int Size(const Window& w) const { return blocks * w.Rows() * (bytesPerCol * w.Cols() + 8); }
};

// The lambdas refer to both records without copying them, so the records must outlive the list;
// changes made to them later are seen by the converters. Multimode is the one kind that reads t2,
// and spatial is fixed to a bank argument of 5.
std::vector<Kind> AllKinds(const TVBCalibrationTable& t, const TVBCalibrationTable& t2)
{
    return {
        {"temporal", 4, 30, [&](const Window& w, void* d) { return TC_CreateTemporalTable(w.top, w.bottom, w.left, w.right, d, t); }},
        {"spatio-temporal", 2, 30, [&](const Window& w, void* d) { return TC_CreateSpatioTemporalTable(w.top, w.bottom, w.left, w.right, d, t); }},
        {"spatial", 1, 38, [&](const Window& w, void* d) { return TC_CreateSpatialTable(w.top, w.bottom, w.left, w.right, d, t, 5); }},
        {"multimode", 4, 34, [&](const Window& w, void* d) { return TC_CreateMMSpatioTemporalTable(w.top, w.bottom, w.left, w.right, d, t, t2); }},
    };
}

// ---------------------------------------------------------------- sizes

TEST(CalibConverter, SizesAndNothingWrittenPastTheTable)
{
    Record rec, second;
    rec.FillAll();
    second.FillAll();
    const std::vector<Kind> kinds = AllKinds(rec.t, second.t);
    // In the order of AllKinds, as is fullGrid. One pixel takes blocks * (bytesPerCol + 8): 4 *
    // 38, 2 * 38, 1 * 46 and 4 * 42.
    const int onePixel[] = {152, 76, 46, 168};
    const int fullGrid[] = {2792064, 1396032, 883872, 3163776};  // the upload's buffer sizes
    for (size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].name);
        // An inner pixel and the first and last pixels of the grid, where an index error at either
        // end would show.
        for (Window w : {Window{5, 5, 7, 7}, Window{0, 0, 0, 0}, Window{131, 131, 175, 175}})
            Convert(kinds[k].convert, w, onePixel[k]);
        Convert(kinds[k].convert, Window{0, 131, 0, 175}, fullGrid[k]);
        Convert(kinds[k].convert, Window{20, 29, 100, 149}, kinds[k].Size(Window{20, 29, 100, 149}));
    }
}

TEST(CalibConverter, EmptyWindows)
{
    Record rec, second;
    rec.FillAll();
    second.FillAll();
    // Replaces the empty map of rec with one bad pixel at row 3, column 40.
    rec.BadPixels({3, 40});
    for (const Kind& kind : AllKinds(rec.t, second.t)) {
        SCOPED_TRACE(kind.name);
        Convert(kind.convert, Window{6, 5, 0, 10}, 0);  // no rows
        // No columns: only the bad-pixel entries, 8 bytes per row.
        std::vector<unsigned char> out = Convert(kind.convert, Window{2, 4, 9, 8}, kind.blocks * 3 * 8);
        OutputReader in(out);
        for (int b = 0; b < kind.blocks; ++b)
            for (int r = 2; r <= 4; ++r) {
                // Row 3 lists column 40 although the window has no columns: entries are chosen by
                // row and hold grid columns, without regard to the window's left and right.
                EXPECT_EQ(in.Get(2), r == 3 ? 1 : 0);
                if (r == 3) {
                    EXPECT_EQ(in.Get(2), 40);
                }
                // Steps over the unused column slots to reach the next entry; the result is not
                // checked.
                in.Unwritten(r == 3 ? 4 : 6);
            }
    }
}

// ---------------------------------------------------------------- layouts

TEST(CalibConverter, TemporalAndSpatioTemporalLayout)
{
    Record rec;
    rec.FillAll();
    const Window w{3, 4, 10, 12};
    const TVBCalibrationTable& t = rec.t;
    std::vector<unsigned char> temporal = Convert(
        [&](const Window& v, void* d) { return TC_CreateTemporalTable(v.top, v.bottom, v.left, v.right, d, t); }, w,
        4 * 2 * (30 * 3 + 8));
    OutputReader in(temporal);
    const int ambK1[] = {51, 52, -1, 54};  // bank 2 absent: zeros
    // The four blocks use banks 0 to 3 for K0, K1 and BD but repeat the same P0, X, Y and Z. One
    // reader runs through them, which also shows that nothing lies between blocks.
    for (int b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        ExpectTemporalBlock(in, w, 100, 400, 500, 800, 41 + b, ambK1[b], 61 + b);
    }

    std::vector<unsigned char> spatioTemporal = Convert(
        [&](const Window& v, void* d) { return TC_CreateSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, t); },
        w, 2 * 2 * (30 * 3 + 8));
    OutputReader in2(spatioTemporal);
    // The two spatio-temporal blocks take banks 4 and 5 and the sptTmp tables, hence bases 300,
    // 600, 700 and 1000.
    for (int b = 4; b < 6; ++b) {
        SCOPED_TRACE(b);
        ExpectTemporalBlock(in2, w, 300, 600, 700, 1000, 41 + b, 51 + b, 61 + b);
    }
}

TEST(CalibConverter, AbsentTablesGiveZerosAndAbsentZIsNotWritten)
{
    Record rec(301);  // four banks: banks 4 and 5 are absent
    // The size goes into xTableSize because the sptTmp X table shares it with the tmp X table,
    // which stays null here.
    rec.t.header.xTableSize = rec.Table16(rec.t.sptTmpXTable, 600);
    rec.t.header.AmbK0TableSize = rec.BankGroup(rec.t.AmbK0TableBank, {41, 42, 43, 44});
    const Window w{7, 7, 2, 3};
    std::vector<unsigned char> out = Convert(
        [&](const Window& v, void* d) { return TC_CreateSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, rec.t); },
        w, 2 * (30 * 2 + 8));
    OutputReader in(out);
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(in.Get(2), 0);  // P0
        EXPECT_EQ(in.Get(2), 0);
        EXPECT_EQ(in.Get(2), Value16(600, 7, 2));  // X
        EXPECT_EQ(in.Get(2), Value16(600, 7, 3));
        EXPECT_EQ(in.Get(2), 0);  // Y
        EXPECT_EQ(in.Get(2), 0);
        // Two columns of 14 bytes. An absent Z table leaves its section untouched, unlike P0 and
        // Y, which are filled with zeros.
        EXPECT_TRUE(in.Unwritten(28));  // Z
        // 20 bytes for two columns: K0 and K1 at 4 bytes each, BD at 2. K0 has banks 0 to 3 but
        // the blocks ask for 4 and 5, so it is zero as well.
        for (int i = 0; i < 2 * 4 + 2 * 4 + 2 * 2; ++i)
            EXPECT_EQ(in.Get(1), 0);  // K0, K1, BD
        EXPECT_EQ(in.Get(2), 0);
        in.Unwritten(6);
    }
}

TEST(CalibConverter, SpatialTableReadsRowAboveAndPicksBank)
{
    Record rec;
    rec.FillAll();
    // Starts at row 0 on purpose: it has no row above, while row 1 reads from row 0.
    const Window w{0, 1, 4, 5};
    for (int nBanks : {4, 5}) {
        SCOPED_TRACE(nBanks);
        // An argument of 4 selects bank 0 and 5 selects bank 4; added to a group's first base this
        // gives the expected bank, such as 41 + 4 = 45 for AK0.
        const int bank = nBanks == 4 ? 0 : 4;
        std::vector<unsigned char> out = Convert(
            [&](const Window& v, void* d) { return TC_CreateSpatialTable(v.top, v.bottom, v.left, v.right, d, rec.t, nBanks); },
            w, 2 * (38 * 2 + 8));
        OutputReader in(out);
        for (int r = 0; r <= 1; ++r) {
            for (int base : {11, 21, 31})  // AD, ADK0, ADK1
                for (int c = 4; c <= 5; ++c)
                    EXPECT_EQ(in.Get(4), Low32(Value64(base + bank, r, c)));
            for (int c = 4; c <= 5; ++c)
                EXPECT_EQ(in.Get(2), Low16(Value64(61 + bank, r, c)));  // BD
            for (int base : {41, 51})  // AK0, AK1: bits 10 to 25
                for (int c = 4; c <= 5; ++c)
                    EXPECT_EQ(in.Get(2), Low16(Value64(base + bank, r, c) >> 10));
            for (int base : {200, 400, 500})  // P0, X, Y of the row above; zeros on row 0
                for (int c = 4; c <= 5; ++c)
                    EXPECT_EQ(in.Get(2), r == 0 ? 0 : Value16(base, r - 1, c));
            if (r == 0) {
                // On row 0 the Z section is left unwritten, while P0, X and Y are written as
                // zeros.
                EXPECT_TRUE(in.Unwritten(28));
            } else {
                for (int c = 4; c <= 5; ++c)
                    for (int k = 0; k < 7; ++k)
                        EXPECT_EQ(in.Get(2), Value16(900, 0, c, k));
            }
            EXPECT_EQ(in.Get(2), 0);
            in.Unwritten(6);
        }
    }
}

TEST(CalibConverter, AmbientK0NarrowedPerTable)
{
    Record rec(302);
    rec.t.header.AmbK0TableSize = rec.BankGroup(rec.t.AmbK0TableBank, {1, 1, 1, 1, 1});
    // Set in five banks because the spatial table with argument 5 reads bank 4 and the first
    // temporal block reads bank 0.
    for (int b = 0; b < 5; ++b)
        rec.t.AmbK0TableBank[b][10 * kCols + 20] = 100000000;
    const Window w{10, 10, 20, 20};
    std::vector<unsigned char> spatial = Convert(
        [&](const Window& v, void* d) { return TC_CreateSpatialTable(v.top, v.bottom, v.left, v.right, d, rec.t, 5); },
        w, 46);
    // 100000000 >> 10 is 97656, whose low 16 bits are 97656 - 65536 = 32120. The temporal table
    // below keeps the full number, since it fits in 32 bits.
    EXPECT_EQ(spatial[4 * 3 + 2] | (spatial[4 * 3 + 3] << 8), 32120);  // AK0 after AD, ADK0, ADK1, BD
    std::vector<unsigned char> temporal = Convert(
        [&](const Window& v, void* d) { return TC_CreateTemporalTable(v.top, v.bottom, v.left, v.right, d, rec.t); },
        w, 152);
    OutputReader in(temporal);
    in.Skip(6 + 14);  // P0, X, Y, Z
    EXPECT_EQ(in.Get(4), 100000000);  // K0
}

// ---------------------------------------------------------------- bad pixels

TEST(CalibConverter, BadPixelEntries)
{
    // Seven (row, column) pairs, not sorted by row. Row 5 occurs five times, so its entry stops at
    // the first three columns and the count is 3, not 5.
    const std::vector<int16_t> map = {5, 10, 5, 11, 6, 3, 5, 12, 5, 13, 5, 14, -1, 0};
    int16_t entry[4];
    struct Case {
        int row;
        std::vector<int16_t> expected;  // count, columns
    } cases[] = {{5, {3, 10, 11, 12}}, {6, {1, 3}}, {7, {0}}, {-1, {1, 0}}};
    for (const Case& c : cases) {
        // The pattern shows that slots beyond the count are not touched, not even cleared.
        std::fill(entry, entry + 4, static_cast<int16_t>(0x5A5A));
        CreateBadPixelMapForRow(c.row, entry, 7, const_cast<int16_t*>(map.data()));
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(entry[i], i < c.expected.size() ? c.expected[i] : 0x5A5A) << c.row << " " << i;
    }
    // A count of 0 must write a zero count even with a map present; entry[0] still holds 1 from
    // the last case.
    CreateBadPixelMapForRow(5, entry, 0, const_cast<int16_t*>(map.data()));
    EXPECT_EQ(entry[0], 0);
    CreateBadPixelMapForRow(5, entry, 7, nullptr);
    EXPECT_EQ(entry[0], 0);
    // A null destination has to be tolerated; returning without a crash is the whole check.
    CreateBadPixelMapForRow(5, nullptr, 7, const_cast<int16_t*>(map.data()));

    // In a table: after every row's sections, from the first record's map.
    Record rec;
    rec.BadPixels(map);
    std::vector<unsigned char> out = Convert(
        [&](const Window& v, void* d) { return TC_CreateSpatialTable(v.top, v.bottom, v.left, v.right, d, rec.t, 4); },
        Window{5, 6, 0, 0}, 2 * 46);
    OutputReader in(out);
    // One column of spatial sections is 38 bytes, then the row's entry follows. Columns 10 to 12
    // lie outside this one-column window and are still listed.
    in.Skip(38);
    EXPECT_EQ(in.Get(2), 3);
    EXPECT_EQ(in.Get(2), 10);
    EXPECT_EQ(in.Get(2), 11);
    EXPECT_EQ(in.Get(2), 12);
    in.Skip(38);
    EXPECT_EQ(in.Get(2), 1);
    EXPECT_EQ(in.Get(2), 3);
    EXPECT_TRUE(in.Unwritten(4));
}

// ---------------------------------------------------------------- multimode

struct MergeCase {
    const char* name;
    // s is the pixel's record in the first file, t the one in the second, and m the nine merged
    // items expected in the output.
    int16_t s[7];
    int16_t t[7];
    int16_t m[9];
};

TEST(CalibConverter, MergedMultimodeZRecords)
{
    // In the harmonic case m4 = (4 + 2) / 2 = 3, m5 = (10 * 4 + 20 * 2) * 0.5 / 3 = 13.3, stored
    // as 13, and m6 = (3 * 16 + 5 * 4) * 0.5 / 9 = 3.8, stored as 3. Items m2 and m8 are s2 and t2
    // unchanged. In the shift case -3 halves to -2 for m0 but to -1 for m4, so the two must not
    // share one rounding rule.
    const MergeCase cases[] = {
        // s3 = 100, t3 = 300: q = 400, h = 150, m1 = 7 * 100 / 150, m7 = 11 * 300 / 150.
        {"harmonic", {0, 7, 9, 100, 4, 10, 3}, {0, 11, 13, 300, 2, 20, 5}, {0, 4, 9, 150, 3, 13, 3, 22, 13}},
        {"q zero", {1, 7, 9, -100, 2, 0, 0}, {1, 11, 13, 100, 2, 0, 0}, {1, 0, 9, 0, 2, 0, 0, 0, 13}},
        {"q negative", {1, 7, 9, -300, 2, 0, 0}, {1, 11, 13, 100, 2, 0, 0}, {1, 0, 9, 0, 2, 0, 0, 0, 13}},
        {"q wraps negative", {0, 7, 9, 30000, 2, 0, 0}, {0, 11, 13, 30000, 2, 0, 0}, {0, 0, 9, 0, 2, 0, 0, 0, 13}},
        // h negative (s3 < 0 < q): kept as m3, m1 and m7 are 0.
        {"h negative", {0, 7, 9, -100, 2, 0, 0}, {0, 11, 13, 200, 2, 0, 0}, {0, 0, 9, -400, 2, 0, 0, 0, 13}},
        {"s4 = t4 = 0", {0, 1, 2, 1, 0, 50, 60}, {0, 1, 2, 1, 0, 70, 80}, {0, 1, 2, 1, 0, 0, 0, 1, 2}},
        {"shift and truncation", {-3, 0, 0, 0, -3, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {-2, 0, 0, 0, -1, 0, 0, 0, 0}},
        // 32-bit products wrap: s6 * s4 * s4 = 32767^3.
        {"wrapping products", {0, 0, 0, 0, 32767, 0, 32767}, {0, 0, 0, 0, 32767, 0, 0}, {0, 0, 0, 0, 32767, 0, 0, 0, 0}},
        // m5 = ((-32768 * -32768 * 2) wrapped to -2^31) * 0.5 / -32768 = 32768, stored in 16 bits.
        {"m5 wraps", {0, 0, 0, 0, -32768, -32768, 0}, {0, 0, 0, 0, -32768, -32768, 0}, {0, 0, 0, 0, -32768, -32768, 0, 0, 0}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record first, second;
        first.t.header.sptTmpZTableSize = first.ZTable(first.t.sptTmpZTable, 1);
        second.t.header.sptTmpZTableSize = second.ZTable(second.t.sptTmpZTable, 2);
        // Record 9 * 176 + 33 = 1617. Its seven items are overwritten in both files while
        // neighbours keep the filler values, so reading a wrong pixel gives other numbers.
        const int pixel = 9 * kCols + 33;
        std::memcpy(first.t.sptTmpZTable + pixel * 7, c.s, 14);
        std::memcpy(second.t.sptTmpZTable + pixel * 7, c.t, 14);
        std::vector<unsigned char> out = Convert(
            [&](const Window& v, void* d) {
                return TC_CreateMMSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, first.t, second.t);
            },
            Window{9, 9, 33, 33}, 168);
        for (int b = 0; b < 4; ++b) {  // the same record in every bank block
            OutputReader in(out);
            // A one-pixel block is 34 + 8 = 42 bytes, and P0, X and Y take 6 bytes ahead of the
            // merged record.
            in.Skip(static_cast<size_t>(b) * 42 + 6);
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(in.Get(2), c.m[i]) << "block " << b << " item m" << i;
        }
    }
}

TEST(CalibConverter, MultimodeSourcesPerBank)
{
    Record first, second;
    first.FillAll();
    second.FillAll();
    // Distinct spatio-temporal P0/X/Y in the second file.
    std::free(second.t.sptTmpP0Table);
    second.t.header.sptTmpP0TableSize = second.Table16(second.t.sptTmpP0Table, 3000);
    const Window w{50, 50, 60, 61};
    std::vector<unsigned char> out = Convert(
        [&](const Window& v, void* d) {
            return TC_CreateMMSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, first.t, second.t);
        },
        w, 4 * (34 * 2 + 8));
    OutputReader in(out);
    for (int b = 4; b <= 7; ++b) {
        SCOPED_TRACE(b);
        // Blocks run over banks 4 to 7; the first two take P0 from the first file and the last two
        // from the second, whose base is 3000.
        const int p0 = b < 6 ? 300 : 3000;
        for (int base : {p0, 600, 700})
            for (int c = 60; c <= 61; ++c)
                EXPECT_EQ(in.Get(2), Value16(base, 50, c));
        // Two columns of nine 16-bit items; their values are covered by the merge test.
        in.Skip(36);  // MZ
        for (int base : {41, 51})
            for (int c = 60; c <= 61; ++c)
                EXPECT_EQ(in.Get(4), Low32(Value64(base + b, 50, c)));
        for (int c = 60; c <= 61; ++c)
            EXPECT_EQ(in.Get(2), Low16(Value64(61 + b, 50, c)));
        EXPECT_EQ(in.Get(2), 0);
        in.Unwritten(6);
    }

    // Without the second Z table the merged records are zeros; without the
    // first, the MZ sections are not written. A 4-bank file has no K0/K1/BD.
    Record fourBanks(301), noZ;
    fourBanks.t.header.sptTmpZTableSize = fourBanks.ZTable(fourBanks.t.sptTmpZTable, 5);
    fourBanks.t.header.AmbK0TableSize = fourBanks.BankGroup(fourBanks.t.AmbK0TableBank, {1, 2, 3, 4});
    const Window one{1, 1, 1, 1};
    std::vector<unsigned char> zeros = Convert(
        [&](const Window& v, void* d) {
            return TC_CreateMMSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, fourBanks.t, noZ.t);
        },
        one, 168);
    std::vector<unsigned char> skipped = Convert(
        [&](const Window& v, void* d) {
            return TC_CreateMMSpatioTemporalTable(v.top, v.bottom, v.left, v.right, d, noZ.t, fourBanks.t);
        },
        one, 168);
    for (int b = 0; b < 4; ++b) {
        // The 34 bytes before the bad-pixel entry are all zero: P0, X and Y are absent, the merge
        // lacks its second source, and banks 4 to 7 do not exist in a 301 file.
        for (int i = 0; i < 34; ++i)
            EXPECT_EQ(zeros[b * 42 + i], 0) << b << " " << i;
        // Bytes 6 to 23 of a block are the 18 bytes of the merged record.
        for (int i = 6; i < 24; ++i)
            EXPECT_EQ(skipped[b * 42 + i], kUnwritten) << b << " " << i;
    }
}

// ---------------------------------------------------------------- refusals

TEST(CalibConverter, WindowsOutsideTheGridAreRefused)
{
    Record rec, second;
    rec.FillAll();
    second.FillAll();
    for (const Kind& kind : AllKinds(rec.t, second.t)) {
        SCOPED_TRACE(kind.name);
        // Each of the first four windows crosses one grid edge by one. The last spans the whole
        // int range, so a row count of bottom - top + 1 would overflow if computed before the
        // bounds are checked. Its top is written as -2147483647 - 1 because 2147483648 does not
        // fit in an int literal.
        for (Window w : {Window{-1, 0, 0, 0}, Window{131, 132, 0, 0}, Window{0, 0, -1, 0}, Window{0, 0, 175, 176},
                         Window{0, 1000000, 0, 175}, Window{-2147483647 - 1, 2147483647, 0, 0}}) {
            std::vector<unsigned char> out(256, kUnwritten);
            EXPECT_EQ(kind.convert(w, out.data()), -1);
            // A refusal has to come before the first write, so the whole buffer keeps its fill.
            EXPECT_EQ(std::count(out.begin(), out.end(), kUnwritten), 256);
        }
        EXPECT_EQ(kind.convert(Window{0, 0, 0, 0}, nullptr), -1);
    }
}

TEST(CalibConverter, TablesTooSmallForTheWindowAreRefused)
{
    // 10 * 176 + 20 = 1780 pixels, so the last one held is number 1779 at row 10, column 19, and
    // column 20 is the first one missing. The sptP0 and sptZ cases take one row less because the
    // spatial table reads them from the row above.
    const int shortPixels = 10 * kCols + 20;  // covers up to row 10, column 19
    const Window fits{10, 10, 19, 19};
    const Window past{10, 10, 19, 20};
    using Shrink = std::function<void(Record&)>;
    struct Case {
        const char* name;
        Shrink shrink;
    } cases[] = {
        {"tmpP0", [](Record& r) { std::free(r.t.tmpP0Table); r.t.header.tmpP0TableSize = r.Table16(r.t.tmpP0Table, 1, shortPixels); }},
        {"sptP0", [](Record& r) { std::free(r.t.sptP0Table); r.t.header.sptP0TableSize = r.Table16(r.t.sptP0Table, 1, shortPixels - kCols); }},
        {"sptTmpP0", [](Record& r) { std::free(r.t.sptTmpP0Table); r.t.header.sptTmpP0TableSize = r.Table16(r.t.sptTmpP0Table, 1, shortPixels); }},
        {"tmpZ", [](Record& r) { std::free(r.t.tmpZTable); r.t.header.tmpZTableSize = r.ZTable(r.t.tmpZTable, 1, shortPixels); }},
        {"sptZ", [](Record& r) { std::free(r.t.sptZTable); r.t.header.sptZTableSize = r.ZTable(r.t.sptZTable, 1, shortPixels - kCols); }},
        {"sptTmpZ", [](Record& r) { std::free(r.t.sptTmpZTable); r.t.header.sptTmpZTableSize = r.ZTable(r.t.sptTmpZTable, 1, shortPixels); }},
        {"X header size", [](Record& r) { r.t.header.xTableSize = shortPixels * 2; }},
        {"Y header size", [](Record& r) { r.t.header.yTableSize = shortPixels * 2; }},
        {"AmbK0 banks", [](Record& r) {
             // BankGroup overwrites the pointers, so the old banks are released first; clearing
             // them keeps the record's destructor from freeing a stale pointer if a bank is not
             // filled again.
             for (auto& b : r.t.AmbK0TableBank) { std::free(b); b = nullptr; }
             r.t.header.AmbK0TableSize = r.BankGroup(r.t.AmbK0TableBank, {1, 2, 3, 4, 5, 6, 7, 8}, shortPixels);
         }},
        {"BDark banks", [](Record& r) {
             for (auto& b : r.t.BDarkTableBank) { std::free(b); b = nullptr; }
             r.t.header.BDarkTableSize = r.BankGroup(r.t.BDarkTableBank, {1, 2, 3, 4, 5, 6, 7, 8}, shortPixels);
         }},
        {"AsubBDark banks", [](Record& r) {
             for (auto& b : r.t.AsubBDarkTableBank) { std::free(b); b = nullptr; }
             r.t.header.AsubBDarkTableSize = r.BankGroup(r.t.AsubBDarkTableBank, {1, 2, 3, 4, 5, 6, 7, 8}, shortPixels);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record rec, second;
        rec.FillAll();
        second.FillAll();
        c.shrink(rec);
        // A kind that does not read the shrunken table still converts, so the loop accepts either
        // result but requires at least one refusal per case.
        bool refusedSomewhere = false;
        for (const Kind& kind : AllKinds(rec.t, second.t)) {
            SCOPED_TRACE(kind.name);
            Convert(kind.convert, fits, kind.Size(fits));  // a window the table covers still converts
            // Sized for the complete result, because kinds that do not use the table write all of
            // it.
            std::vector<unsigned char> out(static_cast<size_t>(kind.Size(past)), kUnwritten);
            const int result = kind.convert(past, out.data());
            if (result == -1) {
                refusedSomewhere = true;
                EXPECT_EQ(std::count(out.begin(), out.end(), kUnwritten), static_cast<long>(out.size()));
            } else {
                EXPECT_EQ(result, kind.Size(past));
            }
        }
        EXPECT_TRUE(refusedSomewhere);
    }
}

TEST(CalibConverter, ShortSecondMultimodeZTableIsRefused)
{
    Record first, second;
    first.t.header.sptTmpZTableSize = first.ZTable(first.t.sptTmpZTable, 1);
    // Holds the record of pixel 0 alone, while the first file's table covers the grid; the second
    // table's size must be checked on its own.
    second.t.header.sptTmpZTableSize = second.ZTable(second.t.sptTmpZTable, 2, 1);  // one record
    std::vector<unsigned char> out(168 + 64, kUnwritten);
    EXPECT_EQ(TC_CreateMMSpatioTemporalTable(0, 0, 0, 0, out.data(), first.t, second.t), 168);
    // Two columns would need 4 * (34 * 2 + 8) = 304 bytes, more than out holds, so the refusal
    // must come before any writing.
    EXPECT_EQ(TC_CreateMMSpatioTemporalTable(0, 0, 0, 1, out.data(), first.t, second.t), -1);
    EXPECT_EQ(TC_CreateMMSpatioTemporalTable(1, 1, 0, 0, out.data(), first.t, second.t), -1);
}

}  // namespace
