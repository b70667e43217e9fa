// Frame files: 3DD records read back as written and refused when damaged;
// point clouds and pixel access for every layout of the pixel data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx_formats.h"

namespace {

// The camera test pattern in any layout: B = col, Z = col + 2000 (0 in the
// first row's first 16 columns: no measurement there), X = (col - w/2) * 14,
// Y = (row - h/2) * 14.
struct PatternPixel {
    // Unsigned on purpose: B and Z are stored as plain 16-bit words, and a Z of 0 stands for no
    // measurement.
    uint16_t b, z;
    // Signed, because columns left of the centre and rows above it give negative values.
    int16_t x, y;
};

PatternPixel PatternAt(int r, int c, int w, int h)
{
    // Only Z is cleared for the 16 unmeasured pixels; their B, X and Y keep the normal pattern, so
    // tests can tell that Z alone marks a pixel as invalid.
    const uint16_t z = (r == 0 && c < 16) ? 0 : uint16_t(c + 2000);
    // The halves are integer divisions: with w = 40, column 20 has X = 0 and column 16 has X = -4
    // * 14 = -56.
    return {uint16_t(c), z, int16_t((c - w / 2) * 14), int16_t((r - h / 2) * 14)};
}

// Builds a frame whose header and pixel bytes agree with each other for the given format. The
// counter goes into the header only, so frames of equal size and format have equal pixels whatever
// their counter.
qxf::Frame MakeFrame(int w, int h, uint16_t iFormat, uint32_t iCounter = 7)
{
    qxf::Frame f;
    f.stHeader.version = 1;
    f.stHeader.ncols = uint16_t(w);
    f.stHeader.nrows = uint16_t(h);
    f.stHeader.format = iFormat;
    f.stHeader.bytesperpixel = uint16_t(qxf::BytesPerPixelOfFormat(iFormat));
    f.stHeader.framecounter = iCounter;
    const int wpp = f.stHeader.bytesperpixel / 2;
    // The words start as 0, so any word of a pixel that the components below do not fill stays 0.
    std::vector<uint16_t> words(size_t(w) * h * wpp);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const PatternPixel p = PatternAt(r, c, w, h);
            // The order of the pushes is the storage order B, Z, X, Y; a component absent from the
            // format moves the later ones forward.
            std::vector<uint16_t> comps;
            if (iFormat & QX_FMT_B) comps.push_back(p.b);
            // Scaled Z maps 0..5000 onto 0..65535 and truncates: 2016 becomes 26423, which reads
            // back as about 2015.95.
            if (iFormat & QX_FMT_Z) comps.push_back((iFormat & QX_FMT_SCALE_Z) ? uint16_t(p.z * 65535 / 5000) : p.z);
            if (iFormat & QX_FMT_XY) {
                comps.push_back(uint16_t(p.x));
                comps.push_back(uint16_t(p.y));
            }
            for (size_t k = 0; k < comps.size(); ++k) {
                // Interleaved keeps the words of one pixel together; otherwise each row holds its
                // w values of one component, then the w of the next. For w = 64 and 4 words per
                // pixel, Z (k = 1) at row 1, column 2 is word 265 interleaved and word 322 by
                // rows.
                const size_t at = (iFormat & QX_FMT_INTERLEAVED) ? (size_t(r) * w + c) * wpp + k
                                                                 : size_t(r) * w * wpp + k * w + c;
                words[at] = comps[k];
            }
        }
    }
    f.aPixels.resize(words.size() * 2);
    memcpy(f.aPixels.data(), words.data(), f.aPixels.size());
    return f;
}

std::string TempPath(const char* szName)
{
    return std::string(testing::TempDir()) + "/" + szName;
}

TEST(Formats3dd, RecordsBackToBackReadBackAsWritten)
{
    const std::string path = TempPath("three.3dd");
    FILE* pFile = fopen(path.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::string err;
    // Counters 100 to 102 tell the records apart, so a reader that repeats or reorders them is
    // caught.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(qxf::Write3ddRecord(pFile, MakeFrame(64, 48, QX_FMT_DEFAULT, 100 + i), &err)) << err;
    fclose(pFile);

    std::vector<qxf::Frame> frames;
    ASSERT_TRUE(qxf::Read3ddFile(path, &frames, &err)) << err;
    ASSERT_EQ(frames.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].stHeader.framecounter, 100 + i);
        // The default counter is fine here, since it does not touch the pixels.
        EXPECT_EQ(frames[i].aPixels, MakeFrame(64, 48, QX_FMT_DEFAULT).aPixels);
    }
    // The first record alone is a whole one-frame file: 52 header bytes + pixels.
    qxf::Frame one;
    size_t used = 0;
    // 8 bytes per pixel are the four 16-bit words of the default format, so the buffer ends
    // exactly where the second record begins.
    std::vector<uint8_t> bytes(52 + 64 * 48 * 8);
    pFile = fopen(path.c_str(), "rb");
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), pFile), bytes.size());
    fclose(pFile);
    ASSERT_EQ(qxf::Parse3ddRecord(bytes.data(), bytes.size(), &one, &used, &err), qxf::ReadStatus::Ok) << err;
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(memcmp(&one.stHeader, &frames[0].stHeader, 52), 0);
}

TEST(Formats3dd, DamagedRecordsAreRefusedWithAReason)
{
    const qxf::Frame good = MakeFrame(16, 8, QX_FMT_DEFAULT);
    std::vector<uint8_t> record(52 + good.aPixels.size());
    {
        const std::string path = TempPath("good.3dd");
        FILE* pFile = fopen(path.c_str(), "wb");
        std::string err;
        ASSERT_TRUE(qxf::Write3ddRecord(pFile, good, &err));
        fclose(pFile);
        pFile = fopen(path.c_str(), "rb");
        ASSERT_EQ(fread(record.data(), 1, record.size(), pFile), record.size());
        fclose(pFile);
    }
    // Returns a copy of the good record with one little-endian 16-bit header field replaced; the
    // original stays intact for the other cases.
    auto withU16 = [&](int off, uint16_t v) {
        std::vector<uint8_t> b = record;
        b[off] = uint8_t(v);
        b[off + 1] = uint8_t(v >> 8);
        return b;
    };
    // Each case damages one thing, and the reason is a fragment the error text must contain. The
    // oversized dimensions also leave too few pixel bytes, so those cases pass only if the size is
    // reported rather than the truncation.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"header cut", std::vector<uint8_t>(record.begin(), record.begin() + 30), "truncated frame header"},
        {"pixels cut", std::vector<uint8_t>(record.begin(), record.end() - 1), "truncated pixel data"},
        {"bpp against format", withU16(2, 6), "do not match the format"},
        {"too many columns", withU16(6, 60000), "larger than any camera"},
        {"too many rows", withU16(4, 1793), "larger than any camera"},
    };
    for (const Case& c : cases) {
        qxf::Frame f;
        // A value other than 0 beforehand, so the check below shows that a failed parse resets it.
        size_t used = 99;
        std::string err;
        EXPECT_EQ(qxf::Parse3ddRecord(c.bytes.data(), c.bytes.size(), &f, &used, &err), qxf::ReadStatus::Error)
            << c.name;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(used, 0u) << c.name;

        // The same bytes go through the file reader, which must pass on the reason and add the
        // record's index, counted from 0.
        const std::string path = TempPath("bad.3dd");
        FILE* pFile = fopen(path.c_str(), "wb");
        fwrite(c.bytes.data(), 1, c.bytes.size(), pFile);
        fclose(pFile);
        std::vector<qxf::Frame> frames;
        // Without this, the text left by the parse above could satisfy the next search.
        err.clear();
        EXPECT_FALSE(qxf::Read3ddFile(path, &frames, &err)) << c.name;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("record 0"), std::string::npos) << err;
    }
    std::vector<qxf::Frame> frames;
    std::string err;
    EXPECT_FALSE(qxf::Read3ddFile(TempPath("does-not-exist.3dd"), &frames, &err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    // A file with no records at all is an error too, not an empty success.
    FILE* pEmpty = fopen(TempPath("empty.3dd").c_str(), "wb");
    fclose(pEmpty);
    EXPECT_FALSE(qxf::Read3ddFile(TempPath("empty.3dd"), &frames, &err));
}

// Every layout the camera delivers reads back as the same pattern values.
TEST(FormatsView, EveryLayoutGivesThePatternValues)
{
    const uint16_t formats[] = {QX_FMT_DEFAULT, QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, QX_FMT_Z | QX_FMT_XY,
                                QX_FMT_Z | QX_FMT_XY | QX_FMT_INTERLEAVED | QX_FMT_SCALE_Z,
                                QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_RZ | QX_FMT_RGB};
    for (uint16_t fmt : formats) {
        const qxf::Frame f = MakeFrame(40, 30, fmt);
        const qxf::FrameView v(f);
        for (int r : {0, 7, 29}) {
            // Columns 15 and 16 straddle the end of the unmeasured stretch in row 0; 0 and 39 are
            // the row's edges.
            for (int c : {0, 15, 16, 39}) {
                const PatternPixel p = PatternAt(r, c, 40, 30);
                if (fmt & QX_FMT_B) {
                    EXPECT_EQ(v.Raw(qxf::Plane::B, r, c), p.b);
                }
                // One step of scaled Z is 5000 / 65535, about 0.076, so truncation stays within
                // 0.1; unscaled Z must match exactly.
                EXPECT_NEAR(v.ZMillimetres(r, c), p.z, (fmt & QX_FMT_SCALE_Z) ? 0.1 : 0) << std::hex << fmt;
                // The cast restores the sign: X at column 0 is -280, stored as 65256.
                EXPECT_EQ(int16_t(v.Raw(qxf::Plane::X, r, c)), p.x);
                EXPECT_EQ(int16_t(v.Raw(qxf::Plane::Y, r, c)), p.y);
            }
        }
    }
}

struct PlyFile {
    std::string header;
    std::vector<float> values;  // x y z intensity per point
};

// Splits at the end of the header, whose closing line is 11 characters long with its newline, and
// copies the rest as 4-byte floats. Only meant for binary output without any property beyond the
// four floats.
PlyFile SplitBinaryPly(const std::string& bytes)
{
    PlyFile p;
    const size_t end = bytes.find("end_header\n");
    p.header = bytes.substr(0, end + 11);
    p.values.resize((bytes.size() - p.header.size()) / 4);
    memcpy(p.values.data(), bytes.data() + p.header.size(), p.values.size() * 4);
    return p;
}

TEST(FormatsCloud, PlyLeavesOutPixelsWithoutMeasurementOrKeepsThemAsNaN)
{
    const qxf::Frame f = MakeFrame(40, 30, QX_FMT_DEFAULT);
    std::string bytes, err;
    ASSERT_TRUE(qxf::EncodePly(f, false, false, &bytes, &err)) << err;
    PlyFile ply = SplitBinaryPly(bytes);
    EXPECT_NE(ply.header.find("format binary_little_endian 1.0\n"), std::string::npos);
    EXPECT_NE(ply.header.find("element vertex 1184\n"), std::string::npos) << ply.header;  // 40*30 - 16
    ASSERT_EQ(ply.values.size(), 1184u * 4);
    // The first point kept is row 0, column 16.
    EXPECT_FLOAT_EQ(ply.values[0], (16 - 20) * 14 / 1000.0f);
    // The pattern counts in millimetres and the cloud in metres: Y is -210, hence -0.21.
    EXPECT_FLOAT_EQ(ply.values[1], (0 - 15) * 14 / 1000.0f);
    EXPECT_FLOAT_EQ(ply.values[2], 2.016f);
    EXPECT_FLOAT_EQ(ply.values[3], 16.0f);

    // With the third argument true, the 16 unmeasured pixels stay as points, so point n is again
    // pixel n and column 16 of row 0 starts at value 16 * 4.
    ASSERT_TRUE(qxf::EncodePly(f, false, true, &bytes, &err)) << err;
    ply = SplitBinaryPly(bytes);
    ASSERT_EQ(ply.values.size(), 1200u * 4);
    EXPECT_TRUE(std::isnan(ply.values[0]) && std::isnan(ply.values[2]));
    // Intensity is not blanked along with the coordinates; it is 0 here because B equals the
    // column.
    EXPECT_FLOAT_EQ(ply.values[3], 0.0f);
    EXPECT_FLOAT_EQ(ply.values[16 * 4 + 2], 2.016f);

    ASSERT_TRUE(qxf::EncodePly(f, true, true, &bytes, &err)) << err;
    EXPECT_NE(bytes.find("format ascii 1.0\n"), std::string::npos);
    EXPECT_NE(bytes.find("end_header\nnan nan nan 0\n"), std::string::npos);
}

// An organized cloud keeps the image grid, so all 40 * 30 points must be present and unmeasured
// ones become NaN. The input is interleaved, unlike that of the PLY test.
TEST(FormatsCloud, PcdIsOrganizedWithNaN)
{
    const qxf::Frame f = MakeFrame(40, 30, QX_FMT_DEFAULT | QX_FMT_INTERLEAVED);
    std::string bytes, err;
    ASSERT_TRUE(qxf::EncodePcd(f, false, &bytes, &err)) << err;
    // 12 is the length of the DATA line with its newline; the points follow directly, 16 bytes
    // each.
    const size_t data = bytes.find("DATA binary\n") + 12;
    ASSERT_NE(bytes.find("WIDTH 40\nHEIGHT 30\n"), std::string::npos);
    ASSERT_NE(bytes.find("POINTS 1200\n"), std::string::npos);
    ASSERT_EQ(bytes.size() - data, 1200u * 16);
    float first[4], last[4];
    memcpy(first, bytes.data() + data, 16);
    memcpy(last, bytes.data() + bytes.size() - 16, 16);
    EXPECT_TRUE(std::isnan(first[0]));
    // The last point is row 29, column 39: X = 0.266, Y = 0.196 and Z = 2.039, which shows that
    // the rows were walked to the end in order.
    EXPECT_FLOAT_EQ(last[0], (39 - 20) * 14 / 1000.0f);
    EXPECT_FLOAT_EQ(last[1], (29 - 15) * 14 / 1000.0f);
    EXPECT_FLOAT_EQ(last[2], 2.039f);
}

TEST(FormatsCloud, FramesWithoutCoordinatesAreRefused)
{
    std::string bytes, err;
    // Each of these three formats lacks something the encoder needs: X/Y, then Z, then the B plane
    // asked for.
    EXPECT_FALSE(qxf::EncodePly(MakeFrame(8, 8, QX_FMT_B | QX_FMT_Z), false, false, &bytes, &err));
    EXPECT_NE(err.find("Z and X/Y"), std::string::npos);
    EXPECT_FALSE(qxf::EncodePcd(MakeFrame(8, 8, QX_FMT_B | QX_FMT_XY), false, &bytes, &err));
    EXPECT_FALSE(qxf::EncodePng(MakeFrame(8, 8, QX_FMT_Z | QX_FMT_XY), qxf::Plane::B, &bytes, &err));
    qxf::Frame cut = MakeFrame(8, 8, QX_FMT_DEFAULT);
    // One byte short of what the header promises is enough for both encoders to refuse the frame.
    cut.aPixels.pop_back();
    EXPECT_FALSE(qxf::EncodePly(cut, false, false, &bytes, &err));
    EXPECT_FALSE(qxf::EncodePng(cut, qxf::Plane::Z, &bytes, &err));
}

}  // namespace
