// Calibration file reader and CRC-16: synthetic files written to a temporary
// directory, read back and checked field by field.

#include "calibration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Negative values come out in two's complement, low byte first: -12 becomes F4 FF. Values outside
// 16 bits lose their upper bits, because just the two low bytes are kept.
Bytes LE16(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return out;
}

// The value is made unsigned before it is shifted, so the bytes of a negative number come out as
// plain two's complement: -100 becomes 9C followed by seven FF bytes.
Bytes LE64(std::initializer_list<int64_t> values)
{
    Bytes out;
    for (int64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<unsigned char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return out;
}

// Steps of 7 modulo 256 make neighbouring bytes differ, so a table read from a slightly wrong file
// offset fails its comparison. Seed 3 gives 3, 10, 17 and so on, and the sequence repeats after
// 256 bytes. Different seeds keep adjacent tables distinguishable.
Bytes Pattern(size_t n, unsigned char seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

// index counts 16-bit elements, not bytes. Copying through memcpy lets the caller pass a table of
// whatever pointer type, with no demand on its alignment.
int16_t Element16(const void* table, size_t index)
{
    int16_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(table) + index * 2, 2);
    return v;
}

// A calibration file under construction: the header, then the table bytes in
// file order. Tables are appended in file order by the test.
struct CalibFile {
    // Value-initialised, so a table whose size a test does not set has size 0 and counts as absent
    // from the file.
    TVBCalibrationHeader header{};
    // Kept apart from the real struct size so that a test can claim a shorter, longer or negative
    // header.
    int headerSize = TVB_HEADER_BYTES;  // as written in the file
    Bytes body;

    // Used directly for bytes that have no byte size of their own in the header, such as the
    // ASubBDrkBeta and darkT0 pair or the bad pixel list.
    void Append(const Bytes& bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); }
    // Appends a table and returns its size for the header.
    uint32_t AddTable(const Bytes& bytes)
    {
        Append(bytes);
        return static_cast<uint32_t>(bytes.size());
    }

    // Takes the header as it stands at the time of the call, so sizes must be assigned first. The
    // layout is the 16-bit header size, that many header bytes, then the body.
    Bytes Serialise() const
    {
        Bytes out = LE16({headerSize});
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&header);
        // headerSize alone decides how much header is written. A smaller value cuts the struct's
        // bytes short, a larger one is padded with a filler pattern, and zero or a negative value
        // writes none, so the body follows the size field directly.
        for (int i = 0; i < headerSize; ++i)
            out.push_back(i < TVB_HEADER_BYTES ? raw[i] : static_cast<unsigned char>(0xA0 + i));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

class CalibrationReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qx_calib_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Tables are released here for the tests that end with a filled record. The files go
        // before the directory because rmdir removes only an empty one.
        TVBFreeCalibrationTable(&m_table);
        for (const std::string& f : m_files)
            std::remove(f.c_str());
        rmdir(m_dir.c_str());
    }

    // Names are numbered by how many files exist so far, so a test can write many files without
    // overwriting one. They stay on disk until TearDown, which lets a test reopen an earlier one
    // through m_files.
    std::string WriteFile(const Bytes& bytes)
    {
        const std::string name = m_dir + "/file" + std::to_string(m_files.size()) + ".bin";
        FILE* fp = std::fopen(name.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        // An empty vector may return a null data pointer, so nothing is written then; the file
        // still exists with length zero.
        if (!bytes.empty()) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
        }
        std::fclose(fp);
        m_files.push_back(name);
        return name;
    }

    int Read(const CalibFile& file) { return Read(file.Serialise()); }
    // Returns the reader's own result, 0 for success and 1 for failure. m_table is not freed
    // between calls, so a second Read in the same test also exercises how the reader treats a
    // record that already holds tables.
    int Read(const Bytes& bytes) { return TVBReadCalibrationFile(WriteFile(bytes).c_str(), &m_table, &m_banks); }

    // Looks at the table pointers alone: header fields, bank count and checksums may still hold
    // values when this returns true. A new table pointer in the record has to be added here, or a
    // leftover in it would go unnoticed.
    bool RecordIsEmpty() const
    {
        const TVBCalibrationTable& t = m_table;
        const void* pointers[] = {t.tmpZTable, t.tmpTTable, t.tmpP0Table, t.sptZTable, t.sptTTable, t.sptP0Table,
                                  t.sptTmpZTable, t.sptTmpTTable, t.sptTmpP0Table, t.tmpXTable, t.tmpYTable,
                                  t.sptXTable, t.sptYTable, t.sptTmpXTable, t.sptTmpYTable, t.refK,
                                  t.ASubBBadPixelMap};
        for (const void* p : pointers)
            if (p != nullptr)
                return false;
        for (int b = 0; b < TVB_MAX_BANKS; ++b)
            if (t.AsubBDarkTableBank[b] || t.AsubBDrkK0TableBank[b] || t.AsubBDrkK1TableBank[b] ||
                t.AmbK0TableBank[b] || t.AmbK1TableBank[b] || t.BDarkTableBank[b])
                return false;
        return true;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    // Starts with null pointers, so the first read or free has no old tables to release.
    TVBCalibrationTable m_table{};
    // No bank count is negative, so -1 shows when the reader has not stored one.
    int m_banks = -1;
};

// ---------------------------------------------------------------- CRC-16

TEST(CcittCrc, CheckValues)
{
    struct Case {
        const char* text;
        uint16_t crc;
    } cases[] = {{"123456789", 0xE5CC}, {"abc", 0x8CDA}, {"", 0x1D0F}};
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text);
        const int n = static_cast<int>(std::strlen(c.text));
        EXPECT_EQ(ccitt_crc(bytes, n), c.crc) << c.text;
        // The continuing form returns the same 16-bit CRC with bit 16 set as well: "abc" gives
        // 0x8CDA from ccitt_crc and 0x18CDA here.
        EXPECT_EQ(ccitt_crc_more(bytes, n, ccitt_crc_init()), 0x10000u | c.crc) << c.text;
    }
    EXPECT_EQ(ccitt_crc_init(), 0x1D0F);
    EXPECT_EQ(ccitt_crc(nullptr, 0), 0x1D0F);
    // A negative length counts as no bytes, so the result is the initial value and the pointer's
    // content does not matter.
    EXPECT_EQ(ccitt_crc(reinterpret_cast<const unsigned char*>("x"), -5), 0x1D0F);
}

TEST(CcittCrc, ContinuationEqualsCrcOfJoinedBuffers)
{
    const Bytes all = Pattern(300, 3);
    const uint16_t whole = ccitt_crc(all.data(), 300);
    // Splits 0 and 300 leave one side empty, which checks that an empty part does not disturb the
    // running value.
    for (int split : {0, 1, 150, 299, 300}) {
        const unsigned int first = ccitt_crc(all.data(), split);
        const unsigned int more = ccitt_crc_more(all.data() + split, 300 - split, first);
        EXPECT_EQ(more, 0x10000u | whole) << split;
        // A previous ccitt_crc_more result (bit 16 set) continues the same way.
        const unsigned int chained = ccitt_crc_more(all.data() + split, 300 - split,
                                                    ccitt_crc_more(all.data(), split, ccitt_crc_init()));
        EXPECT_EQ(chained, 0x10000u | whole) << split;
    }
    // No bytes: init's low 16 bits with bit 16 set.
    EXPECT_EQ(ccitt_crc_more(nullptr, 0, 0x2ABCDu), 0x1ABCDu);
    EXPECT_EQ(ccitt_crc_more(all.data(), 0, 0x1234u), 0x11234u);
}

// ---------------------------------------------------------------- header

TEST_F(CalibrationReader, HeaderSizeZeroGivesEmptyVersionZeroFile)
{
    CalibFile file;
    // The whole file is then two zero bytes, which must be accepted as a valid file. Version 0
    // accounts for the 4 banks expected below.
    file.headerSize = 0;
    ASSERT_EQ(Read(file), 0);
    EXPECT_EQ(m_banks, 4);
    TVBCalibrationHeader zero{};
    EXPECT_EQ(std::memcmp(&m_table.header, &zero, sizeof(zero)), 0);
    EXPECT_TRUE(RecordIsEmpty());
}

TEST_F(CalibrationReader, ShortHeaderLeavesLaterFieldsZero)
{
    CalibFile file;
    file.headerSize = 100;  // ends after tmpZTableSize
    file.header.CalibHeaderVersion = 305;
    file.header.tmpZTableSize = 4;
    file.header.tmpTTableSize = 1000;  // beyond headerSize: not in the file
    file.header.numASubBBadPixels = 9;
    // These four bytes are the entire body. If the size of 1000 set above were picked up from
    // anywhere, the file would be too short and the read would fail.
    file.Append(LE16({11, -12}));
    ASSERT_EQ(Read(file), 0);
    EXPECT_EQ(m_banks, 5);
    EXPECT_EQ(m_table.header.tmpZTableSize, 4u);
    EXPECT_EQ(m_table.header.tmpTTableSize, 0u);
    EXPECT_EQ(m_table.header.numASubBBadPixels, 0);
    ASSERT_NE(m_table.tmpZTable, nullptr);
    EXPECT_EQ(Element16(m_table.tmpZTable, 1), -12);
    EXPECT_EQ(m_table.tmpTTable, nullptr);
}

TEST_F(CalibrationReader, LongHeaderSkipsExtraBytes)
{
    CalibFile file;
    file.headerSize = 230;
    file.header.CalibHeaderVersion = 301;
    // It is the only table, so its data starts right behind the header. If the filler bytes were
    // not skipped, they would be read as the first elements in place of 1234.
    file.header.tmpTTableSize = file.AddTable(LE16({1234, 5678}));
    ASSERT_EQ(Read(file), 0);
    ASSERT_NE(m_table.tmpTTable, nullptr);
    EXPECT_EQ(Element16(m_table.tmpTTable, 0), 1234);
    EXPECT_EQ(Element16(m_table.tmpTTable, 1), 5678);
}

TEST_F(CalibrationReader, BrokenHeadersFail)
{
    CalibFile negative;
    negative.headerSize = -1;
    EXPECT_EQ(Read(negative), 1);
    CalibFile minimum;
    minimum.headerSize = -32768;
    // The most negative value a 16-bit size can hold, where negating it would overflow 16 bits.
    EXPECT_EQ(Read(minimum), 1);
    EXPECT_EQ(Read(Bytes{0x05}), 1);            // headerSize itself cut short
    EXPECT_EQ(Read(Bytes{}), 1);                // empty file
    Bytes cut = CalibFile{}.Serialise();
    // Leaves the two size bytes and 118 header bytes, fewer than the size field announces.
    cut.resize(120);                            // header cut short
    EXPECT_EQ(Read(cut), 1);
    EXPECT_TRUE(RecordIsEmpty());
}

TEST_F(CalibrationReader, MissingFileLeavesRecordUntouched)
{
    CalibFile file;
    file.header.tmpZTableSize = file.AddTable(Pattern(14, 1));
    ASSERT_EQ(Read(file), 0);
    // Holds the address just for comparison; m_table still owns the buffer. A file that cannot be
    // opened must not cost the caller the tables already loaded, unlike a file that opens but
    // turns out to be damaged.
    int16_t* kept = m_table.tmpZTable;
    EXPECT_EQ(TVBReadCalibrationFile((m_dir + "/missing.bin").c_str(), &m_table, &m_banks), 1);
    EXPECT_EQ(m_table.tmpZTable, kept);
    EXPECT_EQ(TVBReadCalibrationFile(nullptr, &m_table, &m_banks), 1);
    // The path is valid here, so the failure comes from the null record alone.
    EXPECT_EQ(TVBReadCalibrationFile(m_files[0].c_str(), nullptr, &m_banks), 1);
}

// ---------------------------------------------------------------- banks

TEST_F(CalibrationReader, BankCountsFollowVersion)
{
    struct Case {
        uint16_t version;
        int banksRead;
        int banksReported;
    } cases[] = {{0, 4, 4}, {301, 4, 4}, {302, 5, 5}, {303, 8, 5}, {400, 8, 5}};
    for (const Case& c : cases) {
        CalibFile file;
        file.header.CalibHeaderVersion = c.version;
        Bytes group;
        for (int b = 0; b < c.banksRead; ++b) {
            // Each bank holds two values that identify it, so swapped banks or a wrong split show
            // up at once. Version 302, for example, gives 5 banks of 16 bytes, a group of 80.
            const Bytes bank = LE64({100 + b, -(100 + b)});
            group.insert(group.end(), bank.begin(), bank.end());
        }
        // The files here that declare an AsubBDark group carry ASubBDrkBeta and darkT0 in front of
        // it. This one declares none, so the bank group starts without those four bytes.
        file.header.AmbK1TableSize = file.AddTable(group);
        file.header.refKTableSize = file.AddTable(Pattern(6, 0x40));
        ASSERT_EQ(Read(file), 0) << c.version;
        EXPECT_EQ(m_banks, c.banksReported) << c.version;
        EXPECT_EQ(TVBBanksPerGroup(c.version), c.banksRead);
        for (int b = 0; b < TVB_MAX_BANKS; ++b) {
            if (b < c.banksRead) {
                ASSERT_NE(m_table.AmbK1TableBank[b], nullptr) << c.version << " bank " << b;
                EXPECT_EQ(m_table.AmbK1TableBank[b][0], 100 + b);
                EXPECT_EQ(m_table.AmbK1TableBank[b][1], -(100 + b));
            } else {
                EXPECT_EQ(m_table.AmbK1TableBank[b], nullptr) << c.version << " bank " << b;
            }
            EXPECT_EQ(m_table.AmbK0TableBank[b], nullptr);
        }
        // The group was consumed exactly: refK follows it.
        ASSERT_NE(m_table.refK, nullptr);
        EXPECT_EQ(std::memcmp(m_table.refK, Pattern(6, 0x40).data(), 6), 0);
    }
}

TEST_F(CalibrationReader, BankGroupNotAMultipleOfBankCount)
{
    CalibFile file;
    file.header.CalibHeaderVersion = 301;  // 4 banks
    file.Append(LE16({-7, 99}));           // ASubBDrkBeta, darkT0
    Bytes group = LE64({11, 22, 33, 44});
    const Bytes rest = {0xE1, 0xE2, 0xE3};
    group.insert(group.end(), rest.begin(), rest.end());
    file.header.AsubBDarkTableSize = file.AddTable(group);  // 35 bytes: 4 banks of 8, 3 left over
    // Claims five bytes although two are appended next. The bank size is 35 / 4 = 8, so 32 bytes
    // are consumed and the three left over stay in the stream, where refK picks them up first.
    file.header.refKTableSize = 5;
    file.Append({0xF1, 0xF2});
    ASSERT_EQ(Read(file), 0);
    EXPECT_EQ(m_table.ASubBDrkBeta, -7);
    EXPECT_EQ(m_table.darkT0, 99);
    EXPECT_EQ(m_table.AsubBDarkTableBank[3][0], 44);
    const unsigned char expected[] = {0xE1, 0xE2, 0xE3, 0xF1, 0xF2};
    EXPECT_EQ(std::memcmp(m_table.refK, expected, 5), 0);
}

// ---------------------------------------------------------------- P0 tables

TEST_F(CalibrationReader, P0Conversion)
{
    struct Case {
        uint16_t version;
        int stored;
        int converted;
    } cases[] = {
        {304, 90, -6144}, {304, -1, -8214}, {304, 360, 0},   {304, 0, -8192},     {300, 180, -4096},
        {305, 100, -8092}, {305, 0, -8192}, {305, -32768, 24576}, {304, 32767, 16543}, {304, -32768, 32586},
    };
    for (const Case& c : cases) {
        CalibFile file;
        file.header.CalibHeaderVersion = c.version;
        const Bytes raw = LE16({c.stored, c.stored});
        file.header.tmpP0TableSize = file.AddTable(raw);
        file.header.sptP0TableSize = file.AddTable(raw);
        // Three bytes make one whole element and one spare byte. Only the whole element may be
        // converted.
        file.header.sptTmpP0TableSize = file.AddTable(Bytes(raw.begin(), raw.begin() + 3));  // odd size
        ASSERT_EQ(Read(file), 0);
        for (const int16_t* table : {m_table.tmpP0Table, m_table.sptP0Table, m_table.sptTmpP0Table})
            EXPECT_EQ(Element16(table, 0), c.converted) << c.version << " " << c.stored;
        EXPECT_EQ(Element16(m_table.tmpP0Table, 1), c.converted);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(m_table.sptTmpP0Table)[2], raw[2]);  // odd byte untouched
        // Checksums are of the stored, unconverted bytes.
        EXPECT_EQ(m_table.cksum.tmpP0Table, ccitt_crc(raw.data(), 4));
        EXPECT_EQ(m_table.cksum.sptP0Table, ccitt_crc(raw.data(), 4));
        EXPECT_EQ(m_table.cksum.sptTmpP0Table, ccitt_crc(raw.data(), 3));
    }
}

// ---------------------------------------------------------------- X/Y tables

TEST_F(CalibrationReader, DerivedXYTablesOnSmallGrid)
{
    CalibFile file;
    // Both ends of the region are inclusive, so 10 to 12 is three rows and 20 to 23 is four
    // columns, 12 elements per table.
    file.header.bRow = 10;  // three rows of four columns
    file.header.eRow = 12;
    file.header.bCol = 20;
    file.header.eCol = 23;
    // clang-format off
    file.header.xTableSize = file.AddTable(LE16({ 0,  4,  8, 12,
                                                 1,  5,  9, 13,
                                                -3, -6, -9, 100}));
    file.header.yTableSize = file.AddTable(LE16({ 2,  2,  2,  2,
                                                 2,  2,  2,  2,
                                                 2,  2,  2,  3}));
    // clang-format on
    ASSERT_EQ(Read(file), 0);
    // Spatial: 2x2 means, arithmetic shift; last row and column stay 0.
    const int spatialX[] = {2, 6, 10, 0, -1, -1, 28, 0, 0, 0, 0, 0};
    const int spatialY[] = {2, 2, 2, 0, 2, 2, 2, 0, 0, 0, 0, 0};
    // Spatio-temporal: means of horizontal neighbours; last column stays 0.
    const int temporalX[] = {2, 6, 10, 0, 3, 7, 11, 0, -5, -8, 45, 0};
    const int temporalY[] = {2, 2, 2, 0, 2, 2, 2, 0, 2, 2, 2, 0};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Element16(m_table.sptXTable, i), spatialX[i]) << i;
        EXPECT_EQ(Element16(m_table.sptYTable, i), spatialY[i]) << i;
        EXPECT_EQ(Element16(m_table.sptTmpXTable, i), temporalX[i]) << i;
        EXPECT_EQ(Element16(m_table.sptTmpYTable, i), temporalY[i]) << i;
    }
    EXPECT_EQ(Element16(m_table.tmpXTable, 11), 100);  // the file's table is kept
}

TEST_F(CalibrationReader, XYTablesTooSmallForRegionFailTheRead)
{
    CalibFile file;
    file.header.bRow = 0;
    file.header.eRow = 131;
    file.header.bCol = 0;
    file.header.eCol = 175;
    // This table is complete and precedes the short one, so the empty record expected below shows
    // that tables loaded before the failure are released too.
    file.header.tmpZTableSize = file.AddTable(Pattern(28, 2));
    file.header.xTableSize = file.AddTable(Pattern(176 * 2 * 4, 5));  // four rows only
    file.header.yTableSize = file.AddTable(Pattern(176 * 2 * 132, 9));
    EXPECT_EQ(Read(file), 1);
    EXPECT_TRUE(RecordIsEmpty());

    // Without a Y table nothing is derived and the region is not used.
    CalibFile noY = file;
    // Drops the Y bytes from the end of the body, to match the size of 0 set next.
    noY.body.resize(28 + 176 * 2 * 4);
    noY.header.yTableSize = 0;
    ASSERT_EQ(Read(noY), 0);
    EXPECT_EQ(m_table.sptXTable, nullptr);
    EXPECT_EQ(m_table.sptTmpXTable, nullptr);
}

TEST_F(CalibrationReader, InvertedRegionDerivesZeroTables)
{
    CalibFile file;
    // Rows come to 2 - 5 + 1 = -2 and columns to 0 - 9 + 1 = -8. Their product is +16, more than
    // the two elements present, yet the read must succeed, so the region has to be treated as
    // empty before any multiplication.
    file.header.bRow = 5;
    file.header.eRow = 2;
    file.header.bCol = 9;
    file.header.eCol = 0;
    file.header.xTableSize = file.AddTable(LE16({7, 7}));
    file.header.yTableSize = file.AddTable(LE16({7, 7}));
    ASSERT_EQ(Read(file), 0);
    EXPECT_EQ(Element16(m_table.sptXTable, 0), 0);
    EXPECT_EQ(Element16(m_table.sptTmpYTable, 1), 0);
}

// ---------------------------------------------------------------- checksums

TEST_F(CalibrationReader, ChecksumsOfSmallFile)
{
    CalibFile file;
    file.header.CalibHeaderVersion = 301;  // 4 banks
    const Bytes tmpZ = Pattern(14, 1), tmpT = LE16({300}), sptZ = Pattern(28, 2), sptT = LE16({301, 5});
    const Bytes sptTmpZ = Pattern(14, 3), sptTmpT = LE16({302});
    file.header.tmpZTableSize = file.AddTable(tmpZ);
    file.header.tmpTTableSize = file.AddTable(tmpT);
    file.header.sptZTableSize = file.AddTable(sptZ);
    file.header.sptTTableSize = file.AddTable(sptT);
    file.header.sptTmpZTableSize = file.AddTable(sptTmpZ);
    file.header.sptTmpTTableSize = file.AddTable(sptTmpT);
    const Bytes dark = LE16({-2, 40});
    // The pair sits between the sptTmp tables and the AsubBDark group, and it is part of the Dark
    // checksum.
    file.Append(dark);
    const Bytes ad = LE64({1, 2, 3, 4}), adk0 = LE64({5, 6, 7, 8}), ambK0 = LE64({9, 10, 11, 12}),
                bd = LE64({13, 14, 15, 16});
    file.header.AsubBDarkTableSize = file.AddTable(ad);
    file.header.AsubBDrkK0TableSize = file.AddTable(adk0);
    file.header.AmbK0TableSize = file.AddTable(ambK0);
    file.header.BDarkTableSize = file.AddTable(bd);
    const Bytes x = LE16({1, 2, 3, 4}), y = LE16({5, 6});
    // The region fields are left at 0, which is one row and one column, so tables of four and two
    // elements are both large enough.
    file.header.xTableSize = file.AddTable(x);
    file.header.yTableSize = file.AddTable(y);
    ASSERT_EQ(Read(file), 0);

    const TVBCalibrationChecksums& ck = m_table.cksum;
    EXPECT_EQ(ck.tmpZTable, ccitt_crc(tmpZ.data(), 14));
    EXPECT_EQ(ck.tmpTTable, ccitt_crc(tmpT.data(), 2));
    EXPECT_EQ(ck.sptZTable, ccitt_crc(sptZ.data(), 28));
    EXPECT_EQ(ck.sptTTable, ccitt_crc(sptT.data(), 4));
    // These two stay 0 although the file contains both tables; of the sptTmp tables, the P0 one is
    // given a checksum.
    EXPECT_EQ(ck.sptTmpZTable, 0u);
    EXPECT_EQ(ck.sptTmpTTable, 0u);
    EXPECT_EQ(ck.tmpP0Table, 0u);

    // Dark: the two values, then every AsubBDark, AsubBDrkK0 and (empty) AsubBDrkK1 bank.
    Bytes darkStream = dark;
    darkStream.insert(darkStream.end(), ad.begin(), ad.end());
    darkStream.insert(darkStream.end(), adk0.begin(), adk0.end());
    // Dark, Amb and XY run over several tables through ccitt_crc_more and so carry bit 16, which
    // the single-table checksums above do not. Here the stream is 4 + 32 + 32 = 68 bytes.
    EXPECT_EQ(ck.Dark, 0x10000u | ccitt_crc(darkStream.data(), static_cast<int>(darkStream.size())));
    // Amb: every AmbK0, AmbK1 (empty) and BDark bank.
    Bytes ambStream = ambK0;
    ambStream.insert(ambStream.end(), bd.begin(), bd.end());
    EXPECT_EQ(ck.Amb, 0x10000u | ccitt_crc(ambStream.data(), static_cast<int>(ambStream.size())));
    Bytes xy = x;
    xy.insert(xy.end(), y.begin(), y.end());
    EXPECT_EQ(ck.XY, 0x10000u | ccitt_crc(xy.data(), static_cast<int>(xy.size())));

    // Reading a file without those tables clears the old checksums.
    ASSERT_EQ(Read(CalibFile{}), 0);
    EXPECT_EQ(m_table.cksum.Dark, 0u);
    EXPECT_EQ(m_table.cksum.XY, 0u);
    EXPECT_EQ(m_table.cksum.tmpZTable, 0u);
}

// ---------------------------------------------------------------- damaged files

TEST_F(CalibrationReader, FileEndingInsideATableLeavesRecordEmpty)
{
    CalibFile file;
    file.header.CalibHeaderVersion = 303;
    file.header.tmpZTableSize = file.AddTable(Pattern(28, 1));
    file.header.sptP0TableSize = file.AddTable(LE16({1, 2}));
    file.Append(LE16({3, 4}));  // beta, darkT0
    file.header.AsubBDarkTableSize = file.AddTable(Pattern(8 * 8, 3));
    file.header.refKTableSize = file.AddTable(Pattern(10, 4));
    file.header.numASubBBadPixels = 2;
    file.Append(LE16({1, 2, 3, 4}));
    const Bytes full = file.Serialise();
    // The uncut file must load first, so that the failures below can only come from the cutting.
    // It also fills the record, so the first cut has old tables to clear.
    ASSERT_EQ(Read(full), 0);
    ASSERT_NE(m_table.AsubBDarkTableBank[7], nullptr);
    ASSERT_NE(m_table.ASubBBadPixelMap, nullptr);
    // Cut the file at every length inside the tables: always a clean failure.
    for (size_t length = 2 + TVB_HEADER_BYTES; length < full.size(); ++length) {
        ASSERT_EQ(Read(Bytes(full.begin(), full.begin() + static_cast<long>(length))), 1) << length;
        ASSERT_TRUE(RecordIsEmpty()) << length;
    }
}

TEST_F(CalibrationReader, HugeSizesFailWithoutReadingPastTheFile)
{
    CalibFile file;
    file.header.CalibHeaderVersion = 303;
    // In a signed 32-bit integer this would be -16, and TVBReadOneTable accepts a negative size as
    // an empty table. The size must therefore be refused before it is narrowed.
    file.header.tmpZTableSize = 0xFFFFFFF0u;
    file.Append(Pattern(64, 1));
    EXPECT_EQ(Read(file), 1);

    CalibFile banks;
    // Version 0 splits this over 4 banks, about 1 GiB each, which fits a signed integer. The file
    // has no body at all, so it has to be rejected by comparing with the bytes that remain.
    banks.header.AmbK1TableSize = 0xFFFFFFFFu;
    banks.header.xTableSize = 0x7FFFFFFFu;
    banks.header.numASubBBadPixels = 0xFFFF;
    EXPECT_EQ(Read(banks), 1);
    EXPECT_TRUE(RecordIsEmpty());
}

TEST_F(CalibrationReader, RereadReplacesTablesAndFreeNullsEverything)
{
    CalibFile first;
    first.header.CalibHeaderVersion = 303;
    first.header.tmpZTableSize = first.AddTable(Pattern(14, 1));
    first.header.BDarkTableSize = first.AddTable(Pattern(8 * 8, 2));
    first.header.xTableSize = first.AddTable(LE16({1, 2}));
    first.header.yTableSize = first.AddTable(LE16({3, 4}));
    first.header.numASubBBadPixels = 1;
    first.Append(LE16({5, 6}));
    ASSERT_EQ(Read(first), 0);
    ASSERT_EQ(Read(first), 0);  // the second read releases the first one's tables (ASan checks leaks)
    EXPECT_NE(m_table.sptTmpXTable, nullptr);
    EXPECT_NE(m_table.BDarkTableBank[7], nullptr);

    // BDark data makes this nonzero, since bit 16 is set, so the later comparison cannot pass just
    // because both sides are 0.
    const uint32_t amb = m_table.cksum.Amb;
    TVBFreeCalibrationTable(&m_table);
    EXPECT_TRUE(RecordIsEmpty());
    EXPECT_EQ(m_table.header.CalibHeaderVersion, 303);  // header and checksums are kept
    EXPECT_EQ(m_table.cksum.Amb, amb);
    TVBFreeCalibrationTable(&m_table);  // twice is harmless
    TVBFreeCalibrationTable(nullptr);
}

// ---------------------------------------------------------------- lower-level readers

TEST_F(CalibrationReader, ReadOneTableInPiecesAndEdgeSizes)
{
    const Bytes big = Pattern(9000001, 7);  // three read pieces
    FILE* fp = std::fopen(WriteFile(big).c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    unsigned char* table = nullptr;
    // The calls up to the full read must leave the file position alone, because that read is
    // compared with the data from its first byte.
    EXPECT_EQ(TVBReadOneTable(&table, 0, fp), 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(TVBReadOneTable(&table, -5, fp), 0);
    EXPECT_EQ(TVBReadOneTable(nullptr, 5, fp), 1);
    EXPECT_EQ(TVBReadOneTable(&table, 5, nullptr), 1);
    // Leaves exactly one byte of the file unread for the short read further down.
    ASSERT_EQ(TVBReadOneTable(&table, 9000000, fp), 0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::memcmp(table, big.data(), big.size() - 1), 0);
    EXPECT_EQ(TVBReadOneTable(&table, 2, fp), 1);  // one byte left: refused, the existing buffer is kept
    // The caller owns the buffer that TVBReadOneTable allocates and releases it with free.
    std::free(table);
    std::fclose(fp);

    TVBCalibrationHeader header;
    int banks = 0;
    EXPECT_EQ(TVBReadCalibFileHeader(nullptr, &header, &banks), 1);
    // Returns nothing to check; the test passes if a null header is simply ignored.
    TVBDefaultTableHeader(nullptr);
}

}  // namespace
