// replay_recording.cpp - indexes a recording once at start; the sending
// threads read one frame at a time from it (pread: no shared file position).
#include "replay_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emulator_context.h"

namespace {

// The components and layout bits of the data-format word: the pixels of a
// record must be the rows of the image payload, planar B, Z, X and Y.
const uint16_t kComponentAndLayoutBits = QX_FMT_B | QX_FMT_YUV422 | QX_FMT_Z | QX_FMT_XY | QX_FMT_RZ | QX_FMT_RGB |
                                         QX_FMT_INTERLEAVED;
const uint16_t kPayloadLayout = QX_FMT_B | QX_FMT_Z | QX_FMT_XY;
const uint16_t kBytesPerPixel = 8;

bool ReadAt(int hFile, void* pBuf, size_t iLength, int64_t iOffset)
{
    char* p = static_cast<char*>(pBuf);
    while (iLength > 0) {
        ssize_t iRead = pread(hFile, p, iLength, static_cast<off_t>(iOffset));
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead <= 0)
            return false;
        p += iRead;
        iLength -= static_cast<size_t>(iRead);
        iOffset += iRead;
    }
    return true;
}

std::string FrameText(int i, int64_t iOffset)
{
    return "frame " + std::to_string(i) + " (at byte " + std::to_string(iOffset) + ")";
}

// Empty when the header describes a frame the emulated camera could have
// sent; otherwise what is wrong with it.
std::string CheckHeader(const QX_FRAME_HEADER& st)
{
    if (st.ncols != EMU_FRAME_COLS || st.nrows != EMU_FRAME_ROWS || st.bytesperpixel != kBytesPerPixel)
        return "is " + std::to_string(st.ncols) + " x " + std::to_string(st.nrows) + " pixels of " +
               std::to_string(st.bytesperpixel) + " bytes; the emulated camera sends 640 x 480 pixels of 8 bytes";
    if ((st.format & kComponentAndLayoutBits) != kPayloadLayout)
        return "has the data format 0x" + [&] {
            char sz[8];
            snprintf(sz, sizeof(sz), "%04x", st.format);
            return std::string(sz);
        }() + "; only planar B, Z, X, Y frames (the default format) can be sent as they are";
    return std::string();
}

} // namespace

C_Recording::~C_Recording()
{
    if (m_hFile >= 0)
        close(m_hFile);
}

bool C_Recording::Open(const std::string& szPath, std::string* o_szError, std::string* o_szNote)
{
    m_hFile = open(szPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_hFile < 0) {
        *o_szError = szPath + ": " + strerror(errno);
        return false;
    }
    struct stat stInfo;
    if (fstat(m_hFile, &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        *o_szError = szPath + ": not a regular file";
        return false;
    }
    const int64_t iFileSize = stInfo.st_size;
    const int64_t iRecordSize = static_cast<int64_t>(sizeof(QX_FRAME_HEADER)) + EMU_FRAME_BYTES;
    int64_t iOffset = 0;
    while (iOffset < iFileSize) {
        const int i = FrameCount();
        QX_FRAME_HEADER stHeader;
        bool bHeader = iFileSize - iOffset >= static_cast<int64_t>(sizeof(stHeader)) &&
                       ReadAt(m_hFile, &stHeader, sizeof(stHeader), iOffset);
        // A tail shorter than a frame is a recording cut off, whatever its
        // first bytes hold; only the first record is judged by its header
        // alone, so a file of other frames is named as such.
        const bool bWholeRecord = iFileSize - iOffset >= iRecordSize;
        std::string szWrong = bHeader && (bWholeRecord || i == 0) ? CheckHeader(stHeader) : std::string();
        if (!szWrong.empty()) {
            *o_szError = szPath + ": " + FrameText(i, iOffset) + " " + szWrong;
            return false;
        }
        if (!bHeader || !bWholeRecord) {
            if (i == 0) {
                *o_szError = szPath + ": " + std::to_string(iFileSize) + " bytes hold no whole frame";
                return false;
            }
            *o_szNote = szPath + ": the last " + std::to_string(iFileSize - iOffset) +
                        " bytes are not a whole frame and are left out";
            break;
        }
        m_aOffsets.push_back(iOffset);
        iOffset += iRecordSize;
    }
    if (m_aOffsets.empty()) {
        *o_szError = szPath + ": the file is empty";
        return false;
    }
    return true;
}

bool C_Recording::ReadFrame(int i, QX_FRAME_HEADER* o_pstHeader, void* o_pPixels, size_t iPixelBytes) const
{
    if (i < 0 || i >= FrameCount() || iPixelBytes != static_cast<size_t>(EMU_FRAME_BYTES))
        return false;
    const int64_t iOffset = m_aOffsets[static_cast<size_t>(i)];
    return ReadAt(m_hFile, o_pstHeader, sizeof(*o_pstHeader), iOffset) &&
           ReadAt(m_hFile, o_pPixels, iPixelBytes, iOffset + static_cast<int64_t>(sizeof(*o_pstHeader)));
}
