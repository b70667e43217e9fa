// recording_file.h - small 3DD recordings for replay tests: records of the
// emulated sensor's size (640 x 480 pixels of 8 bytes, planar B, Z, X, Y)
// whose pixels and header fields differ from record to record. Header only.
#ifndef QX_TEST_RECORDING_FILE_H
#define QX_TEST_RECORDING_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx_api.h"

namespace qxtest {

struct RecordedFrame {
    QX_FRAME_HEADER stHeader;
    std::vector<uint8_t> aPixels;
};

// Record i: pixels from a generator seeded with i, so no two records and no
// record and the test pattern look alike; shutter, mode, temperature and
// timestamps vary with i as well.
inline RecordedFrame MakeRecordedFrame(int i, uint16_t iCols = 640, uint16_t iRows = 480)
{
    RecordedFrame st;
    memset(&st.stHeader, 0, sizeof(st.stHeader));
    st.stHeader.version = 1;
    st.stHeader.bytesperpixel = 8;
    st.stHeader.nrows = iRows;
    st.stHeader.ncols = iCols;
    st.stHeader.framecounter = 1000u + static_cast<uint32_t>(i);
    st.stHeader.lasterrorframe = 77u + static_cast<uint32_t>(i);
    st.stHeader.shutter = 300u + static_cast<uint32_t>(i);
    st.stHeader.mode = 31u + static_cast<uint32_t>(i);
    st.stHeader.reportedframerate = 20;
    st.stHeader.measuredframerate = 19;
    st.stHeader.temperature = -5 + i;
    st.stHeader.timestamp[0] = 1700000000u + static_cast<uint32_t>(i);
    st.stHeader.timestamp[1] = static_cast<uint32_t>(100 + i);
    st.stHeader.timestamp[2] = static_cast<uint32_t>(2000 + i);
    st.stHeader.precision_b = 255;
    st.stHeader.format = QX_FMT_DEFAULT;
    st.aPixels.resize(size_t(iCols) * iRows * 8);
    uint32_t iState = 2463534242u + static_cast<uint32_t>(i) * 7919u;
    for (uint8_t& b : st.aPixels) {
        iState ^= iState << 13;
        iState ^= iState >> 17;
        iState ^= iState << 5;
        b = static_cast<uint8_t>(iState);
    }
    return st;
}

// Writes the records back to back to a new file in the temporary directory;
// its path, or empty on failure. The caller removes it.
inline std::string WriteRecording(const std::vector<RecordedFrame>& aFrames, size_t iExtraBytes = 0)
{
    char szPath[] = "/tmp/qx_replay_XXXXXX";
    int h = mkstemp(szPath);
    if (h < 0)
        return std::string();
    FILE* f = fdopen(h, "wb");
    bool bOk = f != nullptr;
    for (const RecordedFrame& st : aFrames) {
        bOk = bOk && fwrite(&st.stHeader, sizeof(st.stHeader), 1, f) == 1;
        bOk = bOk && fwrite(st.aPixels.data(), 1, st.aPixels.size(), f) == st.aPixels.size();
    }
    std::vector<uint8_t> aExtra(iExtraBytes, 0x11);
    if (iExtraBytes > 0)
        bOk = bOk && fwrite(aExtra.data(), 1, aExtra.size(), f) == aExtra.size();
    if (f != nullptr)
        bOk = fclose(f) == 0 && bOk;
    if (!bOk) {
        unlink(szPath);
        return std::string();
    }
    return szPath;
}

// Removes a recording when the test ends.
class TempRecording {
public:
    explicit TempRecording(const std::string& szPath) : m_szPath(szPath) {}
    ~TempRecording()
    {
        if (!m_szPath.empty())
            unlink(m_szPath.c_str());
    }
    TempRecording(const TempRecording&) = delete;
    TempRecording& operator=(const TempRecording&) = delete;
    const std::string& Path() const { return m_szPath; }

private:
    std::string m_szPath;
};

} // namespace qxtest

#endif // QX_TEST_RECORDING_FILE_H
