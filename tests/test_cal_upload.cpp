// Configuration, calibration and lookup upload against the fake camera, with
// synthetic files written to a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "cal_upload.h"
#include "calibration.h"
#include "fake_camera.h"
#include "log_capture.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "qx_internal.h"

using qxtest::FakeCamera;
using qxtest::FakeCommand;
using qxtest::FakeReply;
using qxtest::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- files

void WriteFile(const std::string& szName, const Bytes& aBytes)
{
    // The temporary directory starts empty, so the Configuration and Calibration folders come into
    // being with the first file written to them.
    fs::create_directories(fs::path(szName).parent_path());
    // Opening for writing truncates, so a test can write the same name again in a loop and get
    // just the new bytes.
    FILE* fp = std::fopen(szName.c_str(), "wb");
    // ASSERT macros leave only the function they stand in, which must return void. The calling
    // test goes on after a failure here.
    ASSERT_NE(fp, nullptr) << szName;
    // An empty vector may have a null data pointer. The file is still created with length 0, which
    // the empty-file cases need.
    if (!aBytes.empty()) {
        ASSERT_EQ(std::fwrite(aBytes.data(), 1, aBytes.size(), fp), aBytes.size());
    }
    std::fclose(fp);
}

void WriteText(const std::string& szName, const std::string& szText)
{
    // The bytes go out unchanged, so line ends such as "\r\n" reach the lookup parser as given.
    WriteFile(szName, Bytes(szText.begin(), szText.end()));
}

// Repeatable test bytes. i * 131 alone would repeat after 256 bytes; adding i >> 8 shifts each
// following run, so blocks that are swapped or sent twice no longer match. Seed 5 starts with 35,
// then 131 + 35 = 166.
Bytes Pattern(size_t n, unsigned iSeed)
{
    Bytes a(n);
    for (size_t i = 0; i < n; ++i)
        a[i] = static_cast<uint8_t>((i * 131 + iSeed * 7 + (i >> 8)) & 0xFF);
    return a;
}

// Goes through the unsigned type so that a negative value splits into defined bytes: -5 becomes
// 0xFB, 0xFF.
Bytes LE16(int16_t iValue)
{
    return {static_cast<uint8_t>(uint16_t(iValue) & 0xFF), static_cast<uint8_t>(uint16_t(iValue) >> 8)};
}

// A calibration file whose tables cover grid rows 0 .. iGridRows-1 (all 176
// columns), with a recognisable first value in each T table.
struct CalibSpec {
    // Handed to TVBBanksPerGroup, which decides how large the dark and ambient tables of the file
    // are.
    int iVersion = 303;  // 8 banks per group in the file
    int iGridRows = 8;
    int iP0Rows = -1;    // rows covered by the P0 tables; -1: iGridRows
    int iTBytes = 4;     // bytes of each T table
    // These values come back as command parameters: 111, 222 and 333 with 4011 to 4013, iDarkT0
    // with 4015 and iBeta with 4016. They all differ, so a mix-up shows in the event list.
    int16_t iTmpT = 111, iSptT = 222, iSptTmpT = 333;
    int16_t iBeta = -5, iDarkT0 = 77;
    // Stored in the header. It is sent as a value of its own only from the multimode file, as
    // 4019.
    uint16_t iSptTmpTemperature = 4321;
    // Becomes the parameter length of 400b for the main file and of 400d for the second one.
    int iRefKBytes = 16;
    // Files built from different seeds differ in their tables, which shows whether a table was
    // made from the right file.
    unsigned iSeed = 1;
};

// Puts the recognisable value into the first two bytes. With iBytes 1 only the low byte fits, and
// the loop condition keeps the write inside the table.
Bytes TTable(int iBytes, int16_t iFirst)
{
    Bytes a = Pattern(size_t(iBytes), 9);
    Bytes v = LE16(iFirst);
    for (size_t i = 0; i < a.size() && i < 2; ++i)
        a[i] = v[i];
    return a;
}

// Builds the file as a 2-byte header length, the header and the body. The header receives table
// sizes and no offsets here, so the order of the add calls is the layout: moving one of them
// changes what a reader finds in every later table.
Bytes BuildCalibFile(const CalibSpec& s)
{
    // The default of 8 rows gives 8 * 176 = 1408 pixels, so a Z table at 14 bytes a pixel takes
    // 19712 bytes.
    const size_t iPixels = size_t(s.iGridRows) * TVB_GRID_COLUMNS;
    const size_t iP0Pixels = size_t(s.iP0Rows < 0 ? s.iGridRows : s.iP0Rows) * TVB_GRID_COLUMNS;
    const int iBanks = TVBBanksPerGroup(s.iVersion);
    TVBCalibrationHeader h;
    // Fields not set below must be zero: the tests build the file a second time and compare header
    // bytes.
    std::memset(&h, 0, sizeof(h));
    h.CalibHeaderVersion = uint16_t(s.iVersion);
    std::strcpy(h.embSDKver, "synthetic");
    h.bRow = 0;
    // The last row is inclusive, so 8 rows are stored as 0 to 7.
    h.eRow = uint16_t(s.iGridRows - 1);
    h.bCol = 0;
    h.eCol = TVB_GRID_COLUMNS - 1;
    h.sptTmpTemperature = s.iSptTmpTemperature;
    // Has to agree with the single row and column pair appended at the end of the body.
    h.numASubBBadPixels = 1;

    Bytes body;
    // Steps of a hundred keep the seeds of two specs apart; seed 1 uses 100 to 114 for its fifteen
    // patterned tables.
    unsigned iSeed = s.iSeed * 100;
    // Appends a table and gives its size for the header field (the header is
    // packed: its fields are assigned, never referenced).
    auto add = [&](const Bytes& aTable) {
        body.insert(body.end(), aTable.begin(), aTable.end());
        return uint32_t(aTable.size());
    };
    h.tmpZTableSize = add(Pattern(iPixels * 14, iSeed++));
    h.tmpTTableSize = add(TTable(s.iTBytes, s.iTmpT));
    h.tmpP0TableSize = add(Pattern(iP0Pixels * 2, iSeed++));
    h.sptZTableSize = add(Pattern(iPixels * 14, iSeed++));
    h.sptTTableSize = add(TTable(s.iTBytes, s.iSptT));
    h.sptP0TableSize = add(Pattern(iP0Pixels * 2, iSeed++));
    h.sptTmpZTableSize = add(Pattern(iPixels * 14, iSeed++));
    h.sptTmpTTableSize = add(TTable(s.iTBytes, s.iSptTmpT));
    h.sptTmpP0TableSize = add(Pattern(iP0Pixels * 2, iSeed++));
    // These two values lie between the tables and have no size field; beta comes first in the
    // file, although the upload sends iDarkT0 before it.
    Bytes aBeta = LE16(s.iBeta), aDark = LE16(s.iDarkT0);
    body.insert(body.end(), aBeta.begin(), aBeta.end());
    body.insert(body.end(), aDark.begin(), aDark.end());
    // With 8 banks and 1408 pixels each of the six tables below takes 8 * 1408 * 8 = 90112 bytes.
    const size_t iGroup = size_t(iBanks) * iPixels * 8;
    h.AsubBDarkTableSize = add(Pattern(iGroup, iSeed++));
    h.AsubBDrkK0TableSize = add(Pattern(iGroup, iSeed++));
    h.AsubBDrkK1TableSize = add(Pattern(iGroup, iSeed++));
    h.AmbK0TableSize = add(Pattern(iGroup, iSeed++));
    h.AmbK1TableSize = add(Pattern(iGroup, iSeed++));
    h.BDarkTableSize = add(Pattern(iGroup, iSeed++));
    h.xTableSize = add(Pattern(iPixels * 2, iSeed++));
    h.yTableSize = add(Pattern(iPixels * 2, iSeed++));
    h.refKTableSize = add(Pattern(size_t(s.iRefKBytes), iSeed++));
    Bytes aBad = {3, 0, 5, 0}; // row 3, column 5
    body.insert(body.end(), aBad.begin(), aBad.end());

    // The file starts with the header's length, 198, in two bytes. The header itself therefore
    // lies at bytes 2 to 199.
    Bytes aFile = LE16(TVB_HEADER_BYTES);
    const uint8_t* pHeader = reinterpret_cast<const uint8_t*>(&h);
    aFile.insert(aFile.end(), pHeader, pHeader + TVB_HEADER_BYTES);
    aFile.insert(aFile.end(), body.begin(), body.end());
    return aFile;
}

// ---------------------------------------------------------------- what the camera received

struct SeenTable {
    // No table yet; the type numbers in the uploads start at 0, so 0 could not mark this.
    int iType = -1;
    Bytes aData;
    bool bWellFormed = true; // offsets in order, 400-byte blocks, zeros after the data
};

// Puts the value together byte by byte, so p needs no alignment. The shifts are done unsigned,
// which keeps a set top bit well defined.
int32_t GetLE32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Turns the commands into events: "4009" for a command without parameter,
// "4017:1" for a 2-byte value, "400b/16" for longer parameters, and "T1:5232"
// for a run of table blocks of one type (the table itself goes to aTables).
std::vector<std::string> Events(const std::vector<FakeCommand>& aCmds, std::vector<SeenTable>* pTables = nullptr)
{
    std::vector<std::string> aEvents;
    std::vector<SeenTable> aTables;
    for (const FakeCommand& c : aCmds) {
        char sz[64];
        // The size test protects the fixed offsets read below. A block command of another size is
        // not decoded and appears in the list as a plain command with its length.
        if (c.iCode == CMD_DE_SEND_TABLE_BLOCK && c.aParam.size() == QX_TABLE_BLOCK_SIZE) {
            const int iType = GetLE32(&c.aParam[0]);
            const int iSize = GetLE32(&c.aParam[4]);
            const int iOffset = GetLE32(&c.aParam[8]);
            // Offset 0 starts a new table even when the type is unchanged, so two uploads in a row
            // give two events instead of one long one.
            if (iOffset == 0 || aTables.empty() || aTables.back().iType != iType) {
                aTables.push_back(SeenTable{});
                aTables.back().iType = iType;
                // An empty place that each block of the table overwrites with the total so far;
                // what remains is the full size.
                aEvents.push_back("");
            }
            SeenTable& t = aTables.back();
            // The offset must equal the bytes collected so far, and those must be a multiple of
            // 400, so only the last block may be short. 1000 bytes pass as 400, 400 and 200 at
            // offsets 0, 400 and 800.
            bool bOk = iOffset == int(t.aData.size()) && iSize >= 1 && iSize <= QX_TABLE_BLOCK_DATA &&
                       (t.aData.size() % QX_TABLE_BLOCK_DATA) == 0;
            // The block header takes 12 bytes, so the padding starts at 12 + iSize. The loop tests
            // bOk first and never runs with a size that failed the check above.
            for (size_t i = 12 + size_t(iSize); bOk && i < c.aParam.size(); ++i)
                bOk = c.aParam[i] == 0;
            // One bad block marks the whole table, and a good one after it cannot clear the mark.
            t.bWellFormed = t.bWellFormed && bOk;
            // Even from a malformed block only data that lies inside it is copied.
            if (iSize >= 1 && iSize <= QX_TABLE_BLOCK_DATA)
                t.aData.insert(t.aData.end(), c.aParam.begin() + 12, c.aParam.begin() + 12 + iSize);
            std::snprintf(sz, sizeof(sz), "T%d:%zu", iType, t.aData.size());
            aEvents.back() = sz;
            continue;
        }
        // Two-byte parameters are printed as signed numbers, so 0xFFFB appears as -5. Longer ones
        // show only their length and need a separate check if their bytes matter.
        if (c.aParam.empty())
            std::snprintf(sz, sizeof(sz), "%04x", c.iCode);
        else if (c.aParam.size() == 2)
            std::snprintf(sz, sizeof(sz), "%04x:%d", c.iCode, int(int16_t(c.aParam[0] | c.aParam[1] << 8)));
        else
            std::snprintf(sz, sizeof(sz), "%04x/%zu", c.iCode, c.aParam.size());
        aEvents.push_back(sz);
    }
    // Callers that compare only the event text leave the pointer out.
    if (pTables)
        *pTables = aTables;
    return aEvents;
}

// One string lets a single comparison check which commands came, their values and their order.
std::string Join(const std::vector<std::string>& a)
{
    std::string s;
    for (const std::string& e : a)
        s += (s.empty() ? "" : " ") + e;
    return s;
}

// The width of 4 pads with blanks and not zeros, so handle 1 gives "[   1]". The expected log
// lines depend on this form.
std::string Dev(QX_Device_Handle_t h)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "[%4x]", h);
    return sz;
}

// ---------------------------------------------------------------- fixture

const int kTop = 2, kBottom = 5, kLeft = 3, kRight = 9; // 4 rows x 7 columns
// The bounds are inclusive: 5 - 2 + 1 = 4 rows and 9 - 3 + 1 = 7 columns.
const int kRows = kBottom - kTop + 1, kCols = kRight - kLeft + 1;
// 4 * (32 + 120 * 7) = 3488 bytes for one frequency. With one frequency the upload adds a
// spatio-temporal part of half that size, 5232 in all.
const int kTemporalSize = kRows * (32 + 120 * kCols);
// 4 * (8 + 38 * 7) = 1096 bytes.
const int kSpatialSize = kRows * (8 + 38 * kCols);
// 4 * (32 + 136 * 7) = 3936 bytes.
const int kMmstSize = kRows * (32 + 136 * kCols);

// Gives each test a running library, a started fake camera and an empty directory. A test normally
// writes its files, calls Open, runs an upload and then compares Received and the captured log
// with what it expects.
class CalUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QX_Init(), QX_Success);
        ASSERT_TRUE(LogCapture::Install());
        // mkdtemp writes the chosen name over the six X, so it needs an array of its own and not a
        // string literal.
        char szPattern[] = "/tmp/qx_upload_XXXXXX";
        ASSERT_NE(mkdtemp(szPattern), nullptr);
        m_szDir = szPattern;
        // The replies for the window are in place before the camera starts, because opening the
        // device reads and stores the window.
        SetWindow(kTop, kBottom, kLeft, kRight);
        // Frequency 20 selects the files numbered 0020, the default number in ConfigName.
        m_clCam.SetReply(CMD_DE_GET_FREQUENCY, FakeReply::Int16(20));
        ASSERT_TRUE(m_clCam.Start());
    }
    void TearDown() override
    {
        // Shuts the library down while the fake camera still exists; members are destroyed only
        // after TearDown.
        QX_Exit();
        EXPECT_TRUE(LogCapture::AllEndWithLineFeed());
        // With an error code the removal reports a failure instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_szDir, ec);
    }

    // Bottom and right are the last row and column inside the window, not one past them.
    void SetWindow(int iTop, int iBottom, int iLeft, int iRight)
    {
        m_clCam.SetReply(CMD_DE_GET_WOI_TOP, FakeReply::Int16(int16_t(iTop)));
        m_clCam.SetReply(CMD_DE_GET_WOI_BOTTOM, FakeReply::Int16(int16_t(iBottom)));
        m_clCam.SetReply(CMD_DE_GET_WOI_LEFT, FakeReply::Int16(int16_t(iLeft)));
        m_clCam.SetReply(CMD_DE_GET_WOI_RIGHT, FakeReply::Int16(int16_t(iRight)));
    }
    // A camera of device type 0 that supports multimode, second frequency 30.
    void MakeMultimode()
    {
        // Called before Open: the uploads never ask for the device type themselves, so it has to
        // be known by then. The second frequency of 30 selects the file numbered 0030.
        m_clCam.SetReply(CMD_DE_GET_DEVICE_TYPE, FakeReply::Int16(0));
        m_clCam.SetReply(CMD_DE_GET_MULTIMODE_SUPPORT, FakeReply::Int16(1));
        m_clCam.SetReply(CMD_DE_GET_FREQUENCY2, FakeReply::Int16(30));
    }
    // Opens the camera and forgets the commands of the open.
    QX_Device_Handle_t Open()
    {
        QX_Device_Handle_t h = 0;
        EXPECT_EQ(QX_Open(m_clCam.DevicePath().c_str(), 0, &h), QX_Success);
        m_clCam.ClearCommands();
        // The log of the open goes as well, so that later counts of exactly one line hold for the
        // upload alone.
        LogCapture::Clear();
        return h;
    }

    // Product code and unit number must be those the fake camera reports, and the four digits are
    // the frequency. The suffix of the extra multimode configurations stands between the number
    // and ".bin".
    std::string ConfigName(const std::string& szSuffix = "", const char* szNumber = "0020") const
    {
        return m_szDir + "/Configuration/PX3B-160_Config_Unit0012345678_" + szNumber + szSuffix + ".bin";
    }
    // 0020 and 0030 follow the two frequencies; 3143 is the fixed number of the multimode
    // spatio-temporal file.
    std::string CalibName(const char* szNumber) const
    {
        return m_szDir + "/Calibration/CalibrationDataUnit0012345678_" + szNumber + ".bin";
    }
    // Lookup names carry the kind instead of a frequency, so one set serves whatever the camera
    // runs at.
    std::string LookupName(const char* szKind) const
    {
        return m_szDir + "/Calibration/CalibrationDataUnit0012345678_lookup_" + szKind + ".csv";
    }

    // The commands since the last ClearCommands, as event text. A test that wants one step alone
    // clears them first.
    std::vector<std::string> Received(std::vector<SeenTable>* pTables = nullptr) const
    {
        return Events(m_clCam.Commands(), pTables);
    }

    FakeCamera m_clCam;
    std::string m_szDir;
};

// The tables the camera should get, converted from the files independently of
// the upload.
struct ExpectedTables {
    // aTemporal holds two parts back to back: the table of the first frequency, then either that
    // of the second or the half-sized spatio-temporal one.
    Bytes aSpatial, aTemporal, aMmst;
};

ExpectedTables Convert(const std::string& szMain, const std::string& szSecond, const std::string& szMmst)
{
    ExpectedTables e;
    // All three start zeroed because t2 and t3 are read only when a name is given, yet all three
    // are freed at the end.
    TVBCalibrationTable t1{}, t2{}, t3{};
    int n1 = 0, n2 = 0, n3 = 0;
    EXPECT_EQ(TVBReadCalibrationFile(szMain.c_str(), &t1, &n1), 0);
    e.aSpatial.resize(size_t(kSpatialSize));
    EXPECT_EQ(TC_CreateSpatialTable(kTop, kBottom, kLeft, kRight, e.aSpatial.data(), t1, n1), kSpatialSize);
    // Room for two full tables, the larger of the two layouts. Without a second file it is cut to
    // 3488 + 1744 = 5232 bytes below.
    e.aTemporal.resize(size_t(2 * kTemporalSize));
    EXPECT_EQ(TC_CreateTemporalTable(kTop, kBottom, kLeft, kRight, e.aTemporal.data(), t1), kTemporalSize);
    if (!szSecond.empty()) {
        EXPECT_EQ(TVBReadCalibrationFile(szSecond.c_str(), &t2, &n2), 0);
        EXPECT_EQ(TC_CreateTemporalTable(kTop, kBottom, kLeft, kRight, e.aTemporal.data() + kTemporalSize, t2),
                  kTemporalSize);
    } else {
        // A single frequency takes its second part from the same file, written directly behind the
        // first.
        EXPECT_EQ(TC_CreateSpatioTemporalTable(kTop, kBottom, kLeft, kRight, e.aTemporal.data() + kTemporalSize, t1),
                  kTemporalSize / 2);
        e.aTemporal.resize(size_t(kTemporalSize + kTemporalSize / 2));
    }
    if (!szMmst.empty()) {
        EXPECT_EQ(TVBReadCalibrationFile(szMmst.c_str(), &t3, &n3), 0);
        e.aMmst.resize(size_t(kMmstSize));
        // The multimode table is made from the main file and the multimode file together.
        EXPECT_EQ(TC_CreateMMSpatioTemporalTable(kTop, kBottom, kLeft, kRight, e.aMmst.data(), t1, t3), kMmstSize);
    }
    TVBFreeCalibrationTable(&t1);
    TVBFreeCalibrationTable(&t2);
    TVBFreeCalibrationTable(&t3);
    return e;
}

// Gives the first table of the type, or null. The pointer leads into the caller's vector and is
// good only while that stays unchanged.
const SeenTable* FindTable(const std::vector<SeenTable>& a, int iType)
{
    for (const SeenTable& t : a)
        if (t.iType == iType)
            return &t;
    return nullptr;
}

std::string Str(int i)
{
    return std::to_string(i);
}

// ---------------------------------------------------------------- QX_SendTable

TEST_F(CalUpload, SendTableCutsIntoBlocks)
{
    QX_Device_Handle_t h = Open();
    const Bytes aData = Pattern(1000, 3);
    struct Case {
        int iSize;
        bool bNull;
        QX_Result iResult;
        std::vector<int> aiBlockSizes;
    };
    // 401 bytes is the smallest size that needs a second block. Size 0 fails with or without data
    // but still writes its log line, while a negative size, or a null pointer with a size above 0,
    // is refused before that line.
    const Case aCases[] = {
        {400, false, QX_Success, {400}},      {401, false, QX_Success, {400, 1}},
        {1, false, QX_Success, {1}},          {1000, false, QX_Success, {400, 400, 200}},
        {0, false, QX_Failure, {}},           {0, true, QX_Failure, {}},
        {-1, false, QX_BAD_PARAMETERS, {}},   {5, true, QX_BAD_PARAMETERS, {}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iSize);
        m_clCam.ClearCommands();
        LogCapture::Clear();
        void* pData = c.bNull ? nullptr : const_cast<uint8_t*>(aData.data());
        EXPECT_EQ(QX_SendTable(h, 7, pData, c.iSize), c.iResult);
        std::vector<FakeCommand> aCmds = m_clCam.Commands();
        // Stops here on a wrong count, since the loop below uses the same index for the expected
        // sizes.
        ASSERT_EQ(aCmds.size(), c.aiBlockSizes.size());
        for (size_t i = 0; i < aCmds.size(); ++i) {
            const FakeCommand& b = aCmds[i];
            EXPECT_EQ(b.iCode, CMD_DE_SEND_TABLE_BLOCK);
            // 12 bytes of type, size and offset and 400 bytes of data. Short blocks are filled up
            // to the same length.
            ASSERT_EQ(b.aParam.size(), 412u);
            EXPECT_EQ(GetLE32(&b.aParam[0]), 7);
            EXPECT_EQ(GetLE32(&b.aParam[4]), c.aiBlockSizes[i]);
            EXPECT_EQ(GetLE32(&b.aParam[8]), int(i * 400));
            EXPECT_EQ(0, std::memcmp(&b.aParam[12], &aData[i * 400], size_t(c.aiBlockSizes[i])));
            for (size_t j = 12 + size_t(c.aiBlockSizes[i]); j < 412; ++j)
                ASSERT_EQ(b.aParam[j], 0) << "byte " << j << " after the data";
        }
        const std::string szLog =
            Dev(h) + " QX_API SendTable: Sending table (type=7), " + Str(c.iSize) + " bytes\n";
        // The line comes once for an accepted call however many blocks follow, and not at all for
        // refused parameters.
        EXPECT_EQ(LogCapture::Count(szLog, 'I'), c.iResult == QX_BAD_PARAMETERS ? 0 : 1);
    }
    // No other camera is open, so the next handle is unknown. The last case of the loop sent
    // nothing, so the count of 0 below belongs to both calls.
    EXPECT_EQ(QX_SendTable(h + 1, 7, const_cast<uint8_t*>(aData.data()), 10), QX_BAD_HANDLE);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_SEND_TABLE_BLOCK), 0);
}

TEST_F(CalUpload, SendTableStopsAtTheFirstLostBlock)
{
    QX_Device_Handle_t h = Open();
    FakeReply stBad = FakeReply::Int16(0);
    stBad.bBadFrame = true;
    // Only the first answer is damaged. A sender that carried on would get good answers for the
    // remaining four of the five blocks, and the count below would show it.
    stBad.bOnce = true;
    m_clCam.SetReply(CMD_DE_SEND_TABLE_BLOCK, stBad);
    Bytes aData = Pattern(2000, 1);
    EXPECT_EQ(QX_SendTable(h, 1, aData.data(), int(aData.size())), QX_CMD_RECV_FAILED);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_SEND_TABLE_BLOCK), 1);
    EXPECT_EQ(LogCapture::Count(Dev(h) + " QX_API SendTable: Block at offset 0 not sent (code 0x100d)\n", 'E'), 1);
}

TEST_F(CalUpload, LostCalibrationBlockEndsTheUpload)
{
    // A table that did not reach the camera must not be followed by the rest
    // (and in a full upload by the store command) as if it had.
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    QX_Device_Handle_t h = Open();
    FakeReply stBad = FakeReply::Int16(0);
    stBad.bBadFrame = true;
    stBad.bOnce = true;
    m_clCam.SetReply(CMD_DE_SEND_TABLE_BLOCK, stBad);
    m_clCam.ClearCommands();
    // Empty names leave out the second and the multimode file, so only the main file is in play.
    EXPECT_EQ(LoadAndSendCalibFile(h, CalibName("0020").c_str(), "", ""), QX_CMD_RECV_FAILED);
    // The header goes out first and is itself a table, 198 bytes in one block. Losing it must stop
    // the apply command and everything behind it.
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_SEND_TABLE_BLOCK), 1);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_APPLY_CALIB_HEADER), 0);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_STORE_CALIB_CONFIG), 0);
}

// ---------------------------------------------------------------- full upload

TEST_F(CalUpload, FullUploadWithoutMultimode)
{
    WriteFile(ConfigName(), Pattern(100, 5));
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    QX_Device_Handle_t h = Open();
    ASSERT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Success);

    std::vector<SeenTable> aTables;
    // The upload in order: frequency query, configuration and its 4009, calibration header and its
    // 4014, five single values, spatial and temporal table, reflection coefficient, multimode
    // switched off, store. The store stands last because the camera must not keep a partial set.
    const std::string szExpected = "5014 T2:100 4009 T3:198 4014 4011:111 4012:222 4013:333 4015:77 4016:-5 T0:" +
                                   Str(kSpatialSize) + " T1:" + Str(kTemporalSize * 3 / 2) +
                                   " 400b/16 4017:0 400c";
    EXPECT_EQ(Join(Received(&aTables)), szExpected);
    for (const SeenTable& t : aTables)
        EXPECT_TRUE(t.bWellFormed) << t.iType;

    // Configuration bytes unchanged, the header as in the file, the tables
    // as the converters make them for the window.
    EXPECT_EQ(FindTable(aTables, CONFIG_FILE)->aData, Pattern(100, 5));
    // Building the file again gives the same bytes. The range from 2 to 200 leaves out the length
    // in front of the header.
    const Bytes aFile = BuildCalibFile(CalibSpec{});
    EXPECT_EQ(FindTable(aTables, CALIBRATION_HEADER)->aData, Bytes(aFile.begin() + 2, aFile.begin() + 200));
    // Runs the converters directly on the same file, so the comparison also covers the cutting
    // into blocks and their order.
    ExpectedTables e = Convert(CalibName("0020"), "", "");
    EXPECT_EQ(FindTable(aTables, SPATIAL_CALTABLE)->aData, e.aSpatial);
    EXPECT_EQ(FindTable(aTables, TEMPORAL_CALTABLE)->aData, e.aTemporal);

    const std::string d = Dev(h);
    const std::string aszInfo[] = {
        "[____] QX_API LoadConfigFile: File " + ConfigName() + "\n",
        d + " QX_API LoadAndSendCalibFile: Read file " + CalibName("0020") + "\n",
        d + " QX_API LoadAndSendCalibFile: Sending header, 198 bytes\n",
        d + " QX_API LoadAndSendCalibFile: Sending Spatial calibration table, " + Str(kSpatialSize) + " bytes...\n",
        d + " QX_API LoadAndSendCalibFile: Sending Temporal calibration table, " + Str(kTemporalSize * 3 / 2) +
            " bytes...\n",
        d + " QX_API LoadAndSendCalibFile: Sending partial reflection coefficient, 16 bytes...\n",
        d + " QX_API LoadAndSendCalibFile: Multimode Spatio-Temporal calibration table not loaded (" +
            CalibName("3143") + ").\n",
        d + " QX_API SetConfigCalib: Done\n"};
    // A missing 3143 file is reported as information and does not fail the upload; missing lookup
    // files give a warning.
    for (const std::string& sz : aszInfo)
        EXPECT_EQ(LogCapture::Count(sz, 'I'), 1) << sz;
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Begin\n", 'T'), 1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Lookup tables not loaded\n", 'W'), 1);
    EXPECT_EQ(LogCapture::Count("second partial"), 0);
    EXPECT_EQ(LogCapture::Count("", 'E'), 0);
}

TEST_F(CalUpload, FullUploadWithMultimodeConfigsAndLookups)
{
    MakeMultimode();
    WriteFile(ConfigName(), Pattern(2048, 5)); // the largest allowed
    // Listed in the order of upload. The sizes 10 to 13 tell the files apart and come back as T9,
    // T11, T12 and T13, each followed by its own 4009.
    const char* aszSuffixes[] = {"_MS_ST_Continuous", "_MS_ST_Alternate", "_MS_Temporal_Continuous",
                                 "_MS_Temporal_AlternateBanks"};
    for (int i = 0; i < 4; ++i)
        WriteFile(ConfigName(aszSuffixes[i]), Pattern(size_t(10 + i), unsigned(i)));
    CalibSpec stMain, stSecond, stMmst;
    stSecond.iSeed = 2;
    // A length other than the main file's 16 makes it visible which coefficient goes out with 400b
    // and which with 400d.
    stSecond.iRefKBytes = 8;
    stMmst.iSeed = 3;
    // Unlike the 333 of the main file, so the list shows that 4013 takes its value from the main
    // file and 4018 from the multimode one.
    stMmst.iSptTmpT = -444;
    stMmst.iSptTmpTemperature = 555;
    WriteFile(CalibName("0020"), BuildCalibFile(stMain));
    WriteFile(CalibName("0030"), BuildCalibFile(stSecond));
    WriteFile(CalibName("3143"), BuildCalibFile(stMmst));
    // Each number becomes two bytes: three values give T6:6, one T7:2, two T8:4 and four T10:8.
    WriteText(LookupName("spt"), "1,2,3\n");
    WriteText(LookupName("tmp"), "4\n");
    WriteText(LookupName("mmst"), "5,6\n");
    WriteText(LookupName("zfine"), "7,8,9,10\n");

    QX_Device_Handle_t h = Open();
    ASSERT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Success);
    std::vector<SeenTable> aTables;
    // 5015 appears twice because the configuration part and the calibration part each ask for
    // multimode. T1 is 2 * 3488 = 6976 bytes here, a full table for each frequency.
    const std::string szExpected =
        "5014 5015 5016 T2:2048 4009 T9:10 4009 T11:11 4009 T12:12 4009 T13:13 4009 5015 T3:198 4014 4011:111 "
        "4012:222 4013:333 4015:77 4016:-5 T0:" +
        Str(kSpatialSize) + " T1:" + Str(2 * kTemporalSize) + " 400b/16 400d/8 4017:1 4018:-444 4019:555 T5:" +
        Str(kMmstSize) + " T6:6 T7:2 T8:4 T10:8 400c";
    EXPECT_EQ(Join(Received(&aTables)), szExpected);
    for (const SeenTable& t : aTables)
        EXPECT_TRUE(t.bWellFormed) << t.iType;
    ExpectedTables e = Convert(CalibName("0020"), CalibName("0030"), CalibName("3143"));
    EXPECT_EQ(FindTable(aTables, TEMPORAL_CALTABLE)->aData, e.aTemporal);
    EXPECT_EQ(FindTable(aTables, MMST_CALTABLE)->aData, e.aMmst);
    // Values are sent low byte first.
    EXPECT_EQ(FindTable(aTables, ZFINE_LUTABLE)->aData, (Bytes{7, 0, 8, 0, 9, 0, 10, 0}));
    const std::string d = Dev(h);
    EXPECT_EQ(LogCapture::Count(d + " QX_API LoadAndSendCalibFile: Sending second partial reflection coefficient, "
                                    "8 bytes...\n",
                                'I'),
              1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API LoadAndSendCalibFile: Sending Multimode Spatio-Temporal calibration "
                                    "table, " +
                                    Str(kMmstSize) + " bytes...\n",
                                'I'),
              1);
    EXPECT_EQ(LogCapture::Count("Lookup tables not loaded"), 0);
}

TEST_F(CalUpload, MultimodeNeedsTheSecondCalibrationFile)
{
    MakeMultimode();
    WriteFile(ConfigName(), Pattern(10, 5));
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    QX_Device_Handle_t h = Open();
    // Only the file for the first frequency exists. The configuration, header and spatial table
    // have gone out by then, but the temporal table needs both files.
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_NO_CALIB_FILE_FOUND);
    const std::string d = Dev(h);
    EXPECT_EQ(LogCapture::Count(d + " QX_API LoadAndSendCalibFile: File not found 2 (" + CalibName("0030") + ")\n", 'E'),
              1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Error (code 0x3001)\n", 'E'), 1);
    // Without the store command the camera is not told to keep the incomplete set.
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_STORE_CALIB_CONFIG), 0);
    EXPECT_EQ(Join(Received()), "5014 5015 5016 T2:10 4009 5015 T3:198 4014 4011:111 4012:222 4013:333 4015:77 "
                                "4016:-5 T0:" + Str(kSpatialSize));
}

TEST_F(CalUpload, FailedQueries)
{
    // Without bOnce the damaged answer stays in force until the test sets another reply for that
    // command.
    FakeReply stBad = FakeReply::Int16(0);
    stBad.bBadFrame = true;
    // The second step answers the frequency query without data, which counts as 0 and leads to the
    // files numbered 0000.
    WriteFile(ConfigName("", "0000"), Pattern(10, 5));
    WriteFile(CalibName("0000"), BuildCalibFile(CalibSpec{}));
    // Device type 0 makes the upload ask for multimode at all, and it is set before the open.
    m_clCam.SetReply(CMD_DE_GET_DEVICE_TYPE, FakeReply::Int16(0));
    QX_Device_Handle_t h = Open();
    const std::string d = Dev(h);

    // No frequency: nothing else is asked.
    m_clCam.SetReply(CMD_DE_GET_FREQUENCY, stBad);
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Failure);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Unable to get frequency\n", 'E'), 1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Error (code 0x1000)\n", 'E'), 1);
    EXPECT_EQ(Join(Received()), "5014");

    // The multimode query fails twice: the upload goes on without multimode.
    m_clCam.SetReply(CMD_DE_GET_FREQUENCY, FakeReply{}); // no data: frequency 0
    m_clCam.SetReply(CMD_DE_GET_MULTIMODE_SUPPORT, stBad);
    m_clCam.ClearCommands();
    LogCapture::Clear();
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Success);
    // One line for each of the two places that ask, the configuration and the calibration part.
    EXPECT_EQ(LogCapture::Count(d + " QX_API Open: Unable to get support for multimode\n", 'E'), 2);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_GET_FREQUENCY2), 0);
    EXPECT_EQ(m_clCam.CountCommands(CMD_DE_SET_REFK2), 0);

    // Multimode, but no second frequency.
    m_clCam.SetReply(CMD_DE_GET_MULTIMODE_SUPPORT, FakeReply::Int16(1));
    // Once the camera says it has multimode, the second frequency is required, so this failure
    // ends the upload where the one above did not.
    m_clCam.SetReply(CMD_DE_GET_FREQUENCY2, stBad);
    m_clCam.ClearCommands();
    LogCapture::Clear();
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Failure);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Unable to get frequency 2\n", 'E'), 1);
    EXPECT_EQ(Join(Received()), "5014 5015 5016");

    // The store command is not answered properly.
    m_clCam.SetReply(CMD_DE_GET_MULTIMODE_SUPPORT, FakeReply::Int16(0));
    // All steps before the store succeed, so the result is the transport's own code for the
    // damaged answer and not the general QX_Failure.
    m_clCam.SetReply(CMD_DE_STORE_CALIB_CONFIG, stBad);
    LogCapture::Clear();
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_CMD_RECV_FAILED);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Error (code 0x100d)\n", 'E'), 1);
    EXPECT_EQ(LogCapture::Count("SetConfigCalib: Done"), 0);
}

TEST_F(CalUpload, MainConfigurationFileProblems)
{
    // The calibration file is good throughout, so each failure comes from the configuration.
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    QX_Device_Handle_t h = Open();
    const std::string d = Dev(h);
    struct Case {
        const char* szName;
        int iSize; // -1: no file
        const char* szLoadLine;
        char cLevel;
    };
    // A missing file gives no line from the loader, an empty one a trace line and one of 2049
    // bytes, one over the limit, an error. The caller returns the same result for all three.
    const Case aCases[] = {
        {"missing", -1, nullptr, 0},
        {"empty", 0, "[____] QX_API LoadConfigFile: Config file not found\n", 'T'},
        {"too big", 2049, "[____] QX_API LoadConfigFile: Config file too big\n", 'E'},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // Takes away the previous case's file, so that a case without one really finds none.
        std::remove(ConfigName().c_str());
        if (c.iSize >= 0)
            WriteFile(ConfigName(), Pattern(size_t(c.iSize), 1));
        m_clCam.ClearCommands();
        LogCapture::Clear();
        EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_NO_CONFIG_FILE_FOUND);
        // The loader names a file as soon as it could be opened, even when it then refuses the
        // contents.
        EXPECT_EQ(LogCapture::Count("[____] QX_API LoadConfigFile: File " + ConfigName() + "\n", 'I'),
                  c.iSize >= 0 ? 1 : 0);
        if (c.szLoadLine) {
            EXPECT_EQ(LogCapture::Count(c.szLoadLine, c.cLevel), 1);
        }
        EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Bad main config file (" + ConfigName() + ")\n", 'E'),
                  1);
        EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Error (code 0x3000)\n", 'E'), 1);
        // The frequency has to be asked because it is part of the file name; nothing is sent after
        // the bad file.
        EXPECT_EQ(Join(Received()), "5014");
    }
}

TEST_F(CalUpload, OnlyDepthEnginePcAndBadHandles)
{
    QX_Device_Handle_t h = Open();
    // With the last argument true the call has nothing to do on the camera: it succeeds without a
    // command and does not need a path.
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), true), QX_Success);
    EXPECT_EQ(QX_SetConfigCalib(h, nullptr, true), QX_Success);
    EXPECT_TRUE(m_clCam.Commands().empty());
    // The handle is checked even when there would be nothing to send.
    EXPECT_EQ(QX_SetConfigCalib(h + 1, m_szDir.c_str(), true), QX_BAD_HANDLE);
    EXPECT_EQ(QX_SetConfigCalib(h + 1, m_szDir.c_str(), false), QX_BAD_HANDLE);
    EXPECT_EQ(QX_SetConfigCalib2(h + 1, m_szDir.c_str()), QX_BAD_HANDLE);
    EXPECT_EQ(LoadAndSendCalibFile(h + 1, CalibName("0020").c_str(), "", ""), QX_BAD_HANDLE);
    // A null path is refused as soon as files would have to be read.
    EXPECT_EQ(QX_SetConfigCalib(h, nullptr, false), QX_BAD_PARAMETERS);
    EXPECT_EQ(QX_SetConfigCalib2(h, nullptr), QX_BAD_PARAMETERS);
    EXPECT_TRUE(m_clCam.Commands().empty());
    EXPECT_EQ(LogCapture::Count("", 'E'), 0);
}

TEST_F(CalUpload, ConcurrentUploadsRunSideBySideAndKeepTheirOwnTables)
{
    // Two cameras with different unit numbers and different calibration
    // files, uploaded from two threads at once. The first camera holds its
    // answer to the closing store command until the second camera has been
    // told to store too: that comes only when the second upload does not
    // wait for the first. Each camera gets exactly the tables of its files.
    FakeCamera clSecond;
    // Another unit number leads the second camera to files of its own in the same directory.
    clSecond.SetReply(CMD_DE_GET_UNIT_NUMBER, FakeReply::Text("0000000002"));
    clSecond.SetReply(CMD_DE_GET_FREQUENCY, FakeReply::Int16(20));
    clSecond.SetReply(CMD_DE_GET_WOI_TOP, FakeReply::Int16(kTop));
    clSecond.SetReply(CMD_DE_GET_WOI_BOTTOM, FakeReply::Int16(kBottom));
    clSecond.SetReply(CMD_DE_GET_WOI_LEFT, FakeReply::Int16(kLeft));
    clSecond.SetReply(CMD_DE_GET_WOI_RIGHT, FakeReply::Int16(kRight));
    ASSERT_TRUE(clSecond.Start());
    CalibSpec stOther;
    // Tables that differ from those of the default seed, so one camera receiving the other's data
    // would be noticed.
    stOther.iSeed = 7;
    const std::string szSecondCalib = m_szDir + "/Calibration/CalibrationDataUnit0000000002_0020.bin";
    WriteFile(ConfigName(), Pattern(10, 5));
    WriteFile(m_szDir + "/Configuration/PX3B-160_Config_Unit0000000002_0020.bin", Pattern(10, 6));
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    WriteFile(szSecondCalib, BuildCalibFile(stOther));
    QX_Device_Handle_t h1 = Open();
    QX_Device_Handle_t h2 = 0;
    // Open serves only the fixture's camera, so the second one is opened by hand.
    ASSERT_EQ(QX_Open(clSecond.DevicePath().c_str(), 0, &h2), QX_Success);
    clSecond.ClearCommands();

    // The store command has a long answer time, so the hold costs nothing.
    std::mutex clMutex;
    std::condition_variable clChanged;
    // The hooks and the test share these marks, so they are touched under clMutex while the
    // uploads run. bOverlapped is read after the join.
    bool bFirstHeld = false, bSecondStored = false, bOverlapped = false;
    m_clCam.SetCommandHook([&](const FakeCommand& c) {
        if (c.iCode != CMD_DE_STORE_CALIB_CONFIG)
            return;
        std::unique_lock<std::mutex> clLock(clMutex);
        bFirstHeld = true;
        clChanged.notify_all();
        // Waiting releases the mutex, which lets the second camera's hook set its mark. The result
        // is false after 30 seconds, so uploads that wait for each other fail the test instead of
        // hanging it.
        bOverlapped = clChanged.wait_for(clLock, std::chrono::seconds(30), [&] { return bSecondStored; });
    });
    clSecond.SetCommandHook([&](const FakeCommand& c) {
        if (c.iCode != CMD_DE_STORE_CALIB_CONFIG)
            return;
        std::lock_guard<std::mutex> clLock(clMutex);
        bSecondStored = true;
        clChanged.notify_all();
    });

    QX_Result iResult1 = QX_Failure, iResult2 = QX_Failure;
    // Runs on its own thread because its last command is answered only once the second upload has
    // come as far.
    std::thread clFirst([&] { iResult1 = QX_SetConfigCalib(h1, m_szDir.c_str(), false); });
    {
        // Starts the second upload only when the first is held at its store command; a second one
        // that finished earlier would prove no overlap. The inner block frees the mutex before
        // that upload, whose hook needs it.
        std::unique_lock<std::mutex> clLock(clMutex);
        EXPECT_TRUE(clChanged.wait_for(clLock, std::chrono::seconds(60), [&] { return bFirstHeld; }));
    }
    iResult2 = QX_SetConfigCalib(h2, m_szDir.c_str(), false);
    clFirst.join();
    // The hooks refer to local variables of this test, while m_clCam lives on into TearDown.
    m_clCam.SetCommandHook(nullptr);
    clSecond.SetCommandHook(nullptr);
    EXPECT_TRUE(bOverlapped) << "the second camera's upload waited for the first camera's";
    EXPECT_EQ(iResult1, QX_Success);
    EXPECT_EQ(iResult2, QX_Success);

    std::vector<SeenTable> aFirst, aSecond;
    Events(m_clCam.Commands(), &aFirst);
    Events(clSecond.Commands(), &aSecond);
    ExpectedTables e1 = Convert(CalibName("0020"), "", "");
    ExpectedTables e2 = Convert(szSecondCalib, "", "");
    // Stops the test when a table did not arrive, because the comparisons below use the pointers.
    ASSERT_NE(FindTable(aFirst, TEMPORAL_CALTABLE), nullptr);
    ASSERT_NE(FindTable(aSecond, TEMPORAL_CALTABLE), nullptr);
    ASSERT_NE(FindTable(aFirst, SPATIAL_CALTABLE), nullptr);
    ASSERT_NE(FindTable(aSecond, SPATIAL_CALTABLE), nullptr);
    // Compares to a single truth value, which keeps thousands of bytes out of the message when it
    // fails.
    EXPECT_TRUE(FindTable(aFirst, TEMPORAL_CALTABLE)->aData == e1.aTemporal);
    EXPECT_TRUE(FindTable(aSecond, TEMPORAL_CALTABLE)->aData == e2.aTemporal);
    EXPECT_TRUE(FindTable(aFirst, SPATIAL_CALTABLE)->aData == e1.aSpatial);
    EXPECT_TRUE(FindTable(aSecond, SPATIAL_CALTABLE)->aData == e2.aSpatial);
    // clSecond is destroyed when the test returns, before TearDown, so its device is closed here.
    EXPECT_EQ(QX_Close(h2), QX_Success);
}

TEST_F(CalUpload, UploadsForOneCameraTakeTurns)
{
    // Two uploads for the same camera from two threads: the camera gets one
    // whole upload after the other, never their table blocks interleaved.
    WriteFile(ConfigName(), Pattern(10, 5));
    WriteFile(CalibName("0020"), BuildCalibFile(CalibSpec{}));
    WriteText(LookupName("spt"), "1,2,3\n");
    QX_Device_Handle_t h = Open();
    // An upload on its own supplies the sequence that the runs on two threads are measured
    // against.
    ASSERT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Success);
    std::vector<std::string> aOnce = Received();
    m_clCam.ClearCommands();

    QX_Result iResult1 = QX_Failure, iResult2 = QX_Failure, iLookups = QX_Failure;
    // Both threads make the same call, so it does not matter which goes first. Mixed table blocks
    // would break into extra events and no longer equal the sequence taken twice.
    std::thread clFirst([&] { iResult1 = QX_SetConfigCalib(h, m_szDir.c_str(), false); });
    iResult2 = QX_SetConfigCalib(h, m_szDir.c_str(), false);
    clFirst.join();
    EXPECT_EQ(iResult1, QX_Success);
    EXPECT_EQ(iResult2, QX_Success);
    std::vector<std::string> aTwice = aOnce;
    aTwice.insert(aTwice.end(), aOnce.begin(), aOnce.end());
    EXPECT_EQ(Join(Received()), Join(aTwice));

    // A lookup upload beside a full one waits its turn as well.
    m_clCam.ClearCommands();
    std::thread clLookups([&] { iLookups = QX_SetConfigCalib2(h, m_szDir.c_str()); });
    iResult1 = QX_SetConfigCalib(h, m_szDir.c_str(), false);
    clLookups.join();
    EXPECT_EQ(iResult1, QX_Success);
    EXPECT_EQ(iLookups, QX_Success);
    // Only the spt file exists: three values in 6 bytes, then the command that stores the lookups.
    const std::string szLookups = "T6:6 4022";
    const std::string szAll = Join(Received());
    // Either upload may win the race, so both orders are right as long as neither is split.
    EXPECT_TRUE(szAll == Join(aOnce) + " " + szLookups || szAll == szLookups + " " + Join(aOnce)) << szAll;
}

// ---------------------------------------------------------------- damaged or hostile input

TEST_F(CalUpload, WindowOutsideTheGridIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        int iTop, iBottom, iLeft, iRight;
    };
    // The grid has 132 rows and 176 columns. Besides sizes that are too large, the cases hold
    // windows of a fitting size in the wrong place: rows 120 to 140 are just 21 rows but end below
    // row 131.
    const Case aCases[] = {
        {0, 132, 0, 10},   // 133 rows
        {0, 10, 0, 176},   // 177 columns
        {-1, 10, 0, 10},   // above row 0
        {0, 10, -2, 10},   // left of column 0
        {120, 140, 0, 10}, // reaches below row 131
        {5, 4, 0, 10},     // no rows
        {0, 131, 0, 175},  // the largest window is fine: reaches the files
    };
    // The window as QX_Open would have stored it for such a camera.
    QX_Device_Handle_t h = Open();
    // Changes the stored window directly, which lets one open device run through all the cases.
    __QX_Device_Context* pEntry = &gDevices[GetDeviceIndex(h)];
    for (const Case& c : aCases) {
        SCOPED_TRACE(::testing::Message() << c.iTop << ".." << c.iBottom << " x " << c.iLeft << ".." << c.iRight);
        pEntry->woi_top = int16_t(c.iTop);
        pEntry->woi_bottom = int16_t(c.iBottom);
        pEntry->woi_left = int16_t(c.iLeft);
        pEntry->woi_right = int16_t(c.iRight);
        // The counts are kept in step with the bounds, as an open would leave them. Rows 5 to 4
        // give a count of 0.
        pEntry->nrows = int16_t(c.iBottom - c.iTop + 1);
        pEntry->ncols = int16_t(c.iRight - c.iLeft + 1);
        m_clCam.ClearCommands();
        LogCapture::Clear();
        // True for the last case alone.
        const bool bFits = c.iTop == 0 && c.iBottom == 131 && c.iRight == 175;
        // The test writes no files, so a missing-file result shows that the window passed the
        // check and the search for files began.
        EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), bFits ? QX_NO_CONFIG_FILE_FOUND : QX_BAD_PARAMETERS);
        EXPECT_EQ(LoadAndSendCalibFile(h, CalibName("0020").c_str(), "", ""),
                  bFits ? QX_NO_CALIB_FILE_FOUND : QX_BAD_PARAMETERS);
        if (!bFits) {
            EXPECT_TRUE(m_clCam.Commands().empty());
            // One line from each of the two calls; only QX_SetConfigCalib adds the line with the
            // code.
            EXPECT_EQ(LogCapture::Count("is outside the calibration grid\n", 'E'), 2);
            EXPECT_EQ(LogCapture::Count(Dev(h) + " QX_API SetConfigCalib: Error (code 0x1002)\n", 'E'), 1);
        } else {
            EXPECT_EQ(Join(Received()), "5014");
        }
    }
}

TEST_F(CalUpload, TablesTooSmallForTheWindowFailTheUpload)
{
    WriteFile(ConfigName(), Pattern(10, 5));
    QX_Device_Handle_t h = Open();
    const std::string d = Dev(h);
    struct Case {
        const char* szName;
        CalibSpec stMain;
        bool bMmst; // the damaged table is in the multimode file
        // The last command that may go out before the damaged table is needed. The short grid
        // fails at the spatial table, the short P0 at the temporal one, and the short multimode
        // file after the reflection coefficient.
        std::string szLastEvent;
    };
    CalibSpec stShortGrid; // every table ends above the window's last row
    // Five rows cover 0 to 4, while the window ends at row 5.
    stShortGrid.iGridRows = kBottom;
    CalibSpec stShortP0; // P0 tables end one row early
    // The other tables keep rows 0 to 7, so P0 alone is too short.
    stShortP0.iP0Rows = kBottom;
    const Case aCases[] = {
        {"short grid", stShortGrid, false, "4016:-5"},
        {"short P0", stShortP0, false, "T0:" + Str(kSpatialSize)}, // the spatial table reads one row higher
        {"short multimode file", stShortGrid, true, "400b/16"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // The damage goes into one file at a time; for the multimode case the main file is written
        // whole again.
        WriteFile(CalibName("0020"), BuildCalibFile(c.bMmst ? CalibSpec{} : c.stMain));
        if (c.bMmst)
            WriteFile(CalibName("3143"), BuildCalibFile(c.stMain));
        m_clCam.ClearCommands();
        LogCapture::Clear();
        EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_BAD_CALIB_FILE);
        std::vector<std::string> aEvents = Received();
        ASSERT_FALSE(aEvents.empty());
        EXPECT_EQ(aEvents.back(), c.szLastEvent); // nothing converted from the damaged file is sent
        // Neither the store nor the switch for the multimode table may follow a table that was not
        // converted.
        EXPECT_EQ(m_clCam.CountCommands(CMD_DE_STORE_CALIB_CONFIG), 0);
        EXPECT_EQ(m_clCam.CountCommands(CMD_DE_SET_MMST_ENABLE), 0);
        const std::string szBad = c.bMmst ? CalibName("3143") : CalibName("0020");
        EXPECT_EQ(LogCapture::Count(d + " QX_API LoadAndSendCalibFile: Tables do not cover the window (" + szBad +
                                        ")\n",
                                    'E'),
                  1);
        EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib: Error (code 0x3002)\n", 'E'), 1);
    }
}

TEST_F(CalUpload, ShortOrMissingValuesAreRefusedByTheTransport)
{
    // T tables of one byte and an over-long refK: the commands carry no
    // bytes from outside the tables; the transport refuses them and the
    // upload goes on.
    WriteFile(ConfigName(), Pattern(10, 5));
    CalibSpec s;
    // Each of the three T tables is a byte short of the value it should supply, so 4011, 4012 and
    // 4013 are missing from the events and the transport reports a null pointer three times.
    s.iTBytes = 1;
    // Longer than the transport accepts for one command, so 400b is missing as well.
    s.iRefKBytes = 421;
    WriteFile(CalibName("0020"), BuildCalibFile(s));
    QX_Device_Handle_t h = Open();
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_Success);
    EXPECT_EQ(Join(Received()), "5014 T2:10 4009 T3:198 4014 4015:77 4016:-5 T0:" + Str(kSpatialSize) + " T1:" +
                                    Str(kTemporalSize * 3 / 2) + " 4017:0 400c");
    EXPECT_EQ(LogCapture::Count("iParamSize>0, but data pointer is NULL!", 'E'), 3);
    EXPECT_EQ(LogCapture::Count("iParamSize>QX_LL_PARAMETER_MAX_SIZE", 'E'), 1);
}

TEST_F(CalUpload, PathTooLongForTheNamesIsRefusedBeforeAnythingIsSent)
{
    QX_Device_Handle_t h = Open();
    // The longest lookup name adds "/Calibration/CalibrationDataUnit0012345678_lookup_zfine.csv" (59 bytes).
    const std::string szLookupLimit(2047 - 59, 'p');
    // One character more than the limit: 1989 + 59 = 2048, while the longest accepted name has
    // 2047 characters.
    const std::string szTooLong(2047 - 58, 'p');
    EXPECT_EQ(QX_SetConfigCalib2(h, szTooLong.c_str()), QX_BAD_PARAMETERS);
    EXPECT_EQ(LogCapture::Count(Dev(h) + " QX_API SetConfigCalib2: Path too long for the file names\n", 'E'), 1);
    EXPECT_TRUE(m_clCam.Commands().empty());
    EXPECT_EQ(QX_SetConfigCalib2(h, szLookupLimit.c_str()), QX_Success); // fits: the files are just missing
    // Missing lookup files do not prevent the store command, so it is the only one sent.
    EXPECT_EQ(Join(Received()), "4022");

    m_clCam.ClearCommands();
    EXPECT_EQ(QX_SetConfigCalib(h, szLookupLimit.c_str(), false), QX_BAD_PARAMETERS); // configuration names are longer
    EXPECT_EQ(QX_SetConfigCalib(h, std::string(3000, 'q').c_str(), false), QX_BAD_PARAMETERS);
    // One line for each of the two refused calls, the limit path and the one of 3000 characters.
    EXPECT_EQ(LogCapture::Count(Dev(h) + " QX_API SetConfigCalib: Path too long for the file names\n", 'E'), 2);
    EXPECT_TRUE(m_clCam.Commands().empty());
}

TEST_F(CalUpload, CameraNamesWithAPathSeparatorAreRefusedBeforeAnythingIsSent)
{
    // Product code and unit number come from the camera and end up in file
    // names; a separator in them must not lead the upload out of szPath.
    QX_Device_Handle_t h = Open();
    __QX_Device_Context* pEntry = &gDevices[GetDeviceIndex(h)];
    // The second name has no dots, so the separator alone must be enough for a refusal.
    const char* const aszUnits[] = {"../../etc", "a/b"};
    for (const char* szUnit : aszUnits) {
        SCOPED_TRACE(szUnit);
        // Overwrites the name that the open stored, with the length limited to the field.
        std::snprintf(pEntry->unitno, sizeof(pEntry->unitno), "%s", szUnit);
        m_clCam.ClearCommands();
        LogCapture::Clear();
        EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_BAD_PARAMETERS);
        EXPECT_EQ(QX_SetConfigCalib2(h, m_szDir.c_str()), QX_BAD_PARAMETERS);
        EXPECT_TRUE(m_clCam.Commands().empty());
        // One line from the full upload and one from the lookup upload, since both put the unit
        // number into their names.
        EXPECT_EQ(LogCapture::Count("holds a path separator\n", 'E'), 2);
    }
    // Puts the good unit number back, so that the product code is the only thing wrong. Only the
    // full upload is tried, as lookup names do not contain the product code.
    std::snprintf(pEntry->unitno, sizeof(pEntry->unitno), "%s", "0012345678");
    std::snprintf(pEntry->productcode, sizeof(pEntry->productcode), "%s", "../PX3B");
    m_clCam.ClearCommands();
    EXPECT_EQ(QX_SetConfigCalib(h, m_szDir.c_str(), false), QX_BAD_PARAMETERS);
    EXPECT_TRUE(m_clCam.Commands().empty());
}

// ---------------------------------------------------------------- lookup files

TEST_F(CalUpload, LookupLines)
{
    QX_Device_Handle_t h = Open();
    // The largest of the 2000 values is 1999 * 32 = 63968 and fits into 16 bits. sz2000 ends with
    // a comma, so adding "7" makes exactly one value too many.
    std::string sz2000, sz2001;
    for (int i = 0; i < 2000; ++i)
        sz2000 += std::to_string(i * 32) + ",";
    sz2001 = sz2000 + "7";
    struct Case {
        const char* szName;
        std::string szContent; // "<missing>": no file
        QX_Result iResult;
        std::vector<uint16_t> aiValues;
    };
    // Anything between a number and the next comma is skipped, but a field that does not begin
    // with a number ends the list without an error. A line without values parses well and then
    // fails as a table of size 0, which QX_SendTable answers with QX_Failure.
    const Case aCases[] = {
        {"blanks", " 1,  2 ,3\n", QX_Success, {1, 2, 3}},
        {"trailing comma", "1,2,\n", QX_Success, {1, 2}},
        {"text before a comma", "1 5,2", QX_Success, {1, 2}},
        {"signs and limits", "+0,65535,-0\r\n", QX_Success, {0, 65535, 0}},
        {"only the first line", "9,8\n7,6\n", QX_Success, {9, 8}},
        {"stops at text", "1,x,3\n", QX_Success, {1}},
        {"empty line", "\n", QX_Failure, {}},
        {"empty file", "", QX_BAD_CALIB_FILE, {}},
        {"65536", "1,65536\n", QX_BAD_CALIB_FILE, {}},
        {"minus one", "1,-1\n", QX_BAD_CALIB_FILE, {}},
        {"huge", "99999999999999999999999\n", QX_BAD_CALIB_FILE, {}},
        {"2000 values", sz2000 + "\n", QX_Success, {}},
        {"2001 values", sz2001 + "\n", QX_BAD_CALIB_FILE, {}},
        {"file too long", std::string(32001, ' '), QX_BAD_CALIB_FILE, {}},
        {"missing", "<missing>", QX_NO_CALIB_FILE_FOUND, {}},
    };
    const std::string szFile = LookupName("tmp");
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // Without this the case with no file would find the one written before it.
        std::remove(szFile.c_str());
        if (c.szContent != "<missing>")
            WriteText(szFile, c.szContent);
        m_clCam.ClearCommands();
        EXPECT_EQ(LoadAndSendLookupFile(h, szFile.c_str(), TEMPORAL_LUTABLE), c.iResult);
        std::vector<SeenTable> aTables;
        Received(&aTables);
        // A refused file must send nothing, not even the values in front of the bad one.
        if (c.iResult != QX_Success) {
            EXPECT_TRUE(aTables.empty());
            continue;
        }
        ASSERT_EQ(aTables.size(), 1u);
        EXPECT_EQ(aTables[0].iType, TEMPORAL_LUTABLE);
        Bytes aExpected;
        // Among the successful cases only the one with 2000 values leaves its list empty; the
        // expected bytes are made here with the formula that built the text.
        if (c.aiValues.empty()) {
            for (int i = 0; i < 2000; ++i) {
                aExpected.push_back(uint8_t((i * 32) & 0xFF));
                aExpected.push_back(uint8_t((i * 32) >> 8));
            }
        }
        for (uint16_t v : c.aiValues) {
            aExpected.push_back(uint8_t(v & 0xFF));
            aExpected.push_back(uint8_t(v >> 8));
        }
        EXPECT_EQ(aTables[0].aData, aExpected);
    }
}

TEST_F(CalUpload, LookupUploadSendsAllFourThenStores)
{
    // tmp is left out and mmst holds a value above 65535, so two of the four files fail in
    // different ways.
    WriteText(LookupName("spt"), "1,2\n");
    WriteText(LookupName("mmst"), "70000\n");
    WriteText(LookupName("zfine"), "3\n");
    QX_Device_Handle_t h = Open();
    const std::string d = Dev(h);
    // A lookup file that cannot be sent is logged and passed over; the others are still sent and
    // stored and the call succeeds.
    EXPECT_EQ(QX_SetConfigCalib2(h, m_szDir.c_str()), QX_Success);
    // Two values from spt and one from zfine, 4 and 2 bytes, then the store command.
    EXPECT_EQ(Join(Received()), "T6:4 T10:2 4022");
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: Begin\n", 'T'), 1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: Could not send tmp lookup file (" + LookupName("tmp") +
                                    ")\n",
                                'E'),
              1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: Could not send mmst lookup file (" +
                                    LookupName("mmst") + ")\n",
                                'E'),
              1);
    EXPECT_EQ(LogCapture::Count("Could not send", 'E'), 2);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: Done\n", 'I'), 1);

    // The store command fails: two error lines and its result.
    FakeReply stBad = FakeReply::Int16(0);
    stBad.bBadFrame = true;
    m_clCam.SetReply(CMD_DE_STORE_LOOKUP_TABLES, stBad);
    LogCapture::Clear();
    // Unlike a bad file, a failed store command decides the result of the call.
    EXPECT_EQ(QX_SetConfigCalib2(h, m_szDir.c_str()), QX_CMD_RECV_FAILED);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: CMD_DE_STORE_LOOKUP_TABLES failed\n", 'E'), 1);
    EXPECT_EQ(LogCapture::Count(d + " QX_API SetConfigCalib2: Error (code 0x100d)\n", 'E'), 1);
}

TEST(LookupLineParser, BoundsAndRefusals)
{
    // Room for exactly three values, so a fourth would have to be written outside the array.
    uint16_t ai[3];
    int n = -1;
    EXPECT_EQ(ParseLookupLine("1,2,3", ai, 3, &n), QX_Success);
    EXPECT_EQ(n, 3);
    // The fourth value is refused, not silently dropped.
    EXPECT_EQ(ParseLookupLine("1,2,3,4", ai, 3, &n), QX_BAD_CALIB_FILE);
    // A comma at the end does not count as one more value, so a full array still succeeds.
    EXPECT_EQ(ParseLookupLine("1,2,3,", ai, 3, &n), QX_Success);
    EXPECT_EQ(n, 3);
    // Here an empty line is a success with count 0; the failure seen for such a file comes from
    // the sending step.
    EXPECT_EQ(ParseLookupLine("", ai, 3, &n), QX_Success);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ParseLookupLine("- 1", ai, 3, &n), QX_Success); // a sign must touch its digits
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ParseLookupLine(nullptr, ai, 3, &n), QX_BAD_PARAMETERS);
}

} // namespace
