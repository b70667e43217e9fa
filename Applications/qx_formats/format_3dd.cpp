// The 3DD image file: records of a 52-byte frame header and its pixels, back
// to back; and the receive-time file kept beside a recording.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "qx_formats.h"

namespace qxf {

namespace {

// The header is stored little-endian, field by field as the API fills it.
void DecodeHeader(const uint8_t* p, QX_FRAME_HEADER* pHeader)
{
    // Built from single bytes, so neither the host's byte order nor the alignment of p matters:
    // bytes 34 12 (hex) give 0x1234.
    auto u16 = [&](int iOff) { return uint16_t(p[iOff] | (p[iOff + 1] << 8)); };
    auto u32 = [&](int iOff) {
        return uint32_t(p[iOff]) | (uint32_t(p[iOff + 1]) << 8) | (uint32_t(p[iOff + 2]) << 16) |
               (uint32_t(p[iOff + 3]) << 24);
    };
    pHeader->version = u16(0);
    pHeader->bytesperpixel = u16(2);
    pHeader->nrows = u16(4);
    pHeader->ncols = u16(6);
    pHeader->framecounter = u32(8);
    pHeader->lasterrorframe = u32(12);
    pHeader->shutter = u32(16);
    pHeader->mode = u32(20);
    pHeader->reportedframerate = u32(24);
    pHeader->measuredframerate = u32(28);
    // The signed value travels as its two's complement bits, so FF FF FF FF (hex) reads back as
    // -1.
    pHeader->temperature = int32_t(u32(32));
    pHeader->timestamp[0] = u32(36);
    pHeader->timestamp[1] = u32(40);
    pHeader->timestamp[2] = u32(44);
    pHeader->precision_b = u16(48);
    pHeader->format = u16(50);
}

}  // namespace

// Mirror of DecodeHeader: both use the same offsets, so a change to one must be made in the other.
// p must have room for 52 bytes.
void Encode3ddHeader(const QX_FRAME_HEADER& h, uint8_t* p)
{
    auto u16 = [&](int iOff, uint16_t v) {
        p[iOff] = uint8_t(v);
        p[iOff + 1] = uint8_t(v >> 8);
    };
    auto u32 = [&](int iOff, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[iOff + i] = uint8_t(v >> (8 * i));
    };
    u16(0, h.version);
    u16(2, h.bytesperpixel);
    u16(4, h.nrows);
    u16(6, h.ncols);
    u32(8, h.framecounter);
    u32(12, h.lasterrorframe);
    u32(16, h.shutter);
    u32(20, h.mode);
    u32(24, h.reportedframerate);
    u32(28, h.measuredframerate);
    u32(32, uint32_t(h.temperature));
    u32(36, h.timestamp[0]);
    u32(40, h.timestamp[1]);
    u32(44, h.timestamp[2]);
    u16(48, h.precision_b);
    u16(50, h.format);
}

namespace {

// Lets unique_ptr close the file on every return path. The result of fclose is dropped here, so a
// writer that cares about late errors has to flush first.
struct FileCloser {
    void operator()(FILE* p) const { fclose(p); }
};

}  // namespace

ReadStatus Parse3ddRecord(const uint8_t* pData, size_t iSize, Frame* pFrame, size_t* piConsumed,
                          std::string* sError)
{
    *piConsumed = 0;
    // An empty rest is the normal end, not an error, so a caller can step through a buffer by
    // *piConsumed until End comes back. *piConsumed stays 0 unless a whole record was parsed.
    if (iSize == 0)
        return ReadStatus::End;
    if (iSize < kHeaderBytes) {
        *sError = "truncated frame header (" + std::to_string(iSize) + " of 52 bytes)";
        return ReadStatus::Error;
    }
    QX_FRAME_HEADER stHeader;
    DecodeHeader(pData, &stHeader);
    if (!CheckHeader(stHeader, sError))
        return ReadStatus::Error;
    const size_t iPixelBytes = PixelBytesOf(stHeader);
    // The length check above keeps this subtraction from wrapping below zero.
    if (iSize - kHeaderBytes < iPixelBytes) {
        *sError = "truncated pixel data (" + std::to_string(iSize - kHeaderBytes) + " of " +
                  std::to_string(iPixelBytes) + " bytes)";
        return ReadStatus::Error;
    }
    // The frame is changed only from here on, after all checks, so an Error leaves the caller's
    // frame as it was.
    pFrame->stHeader = stHeader;
    pFrame->aPixels.assign(pData + kHeaderBytes, pData + kHeaderBytes + iPixelBytes);
    *piConsumed = kHeaderBytes + iPixelBytes;
    return ReadStatus::Ok;
}

ReadStatus Read3ddRecord(FILE* pFile, Frame* pFrame, std::string* sError)
{
    uint8_t aHeader[kHeaderBytes];
    const size_t iGot = fread(aHeader, 1, kHeaderBytes, pFile);
    // Only zero bytes without a read error count as a clean end. Between 1 and 51 bytes is a
    // truncated header, and zero bytes with ferror set falls through to the read error below.
    if (iGot == 0 && !ferror(pFile))
        return ReadStatus::End;
    if (iGot < kHeaderBytes) {
        *sError = ferror(pFile) ? std::string("read error: ") + strerror(errno)
                                : "truncated frame header (" + std::to_string(iGot) + " of 52 bytes)";
        return ReadStatus::Error;
    }
    QX_FRAME_HEADER stHeader;
    DecodeHeader(aHeader, &stHeader);
    if (!CheckHeader(stHeader, sError))
        return ReadStatus::Error;
    const size_t iPixelBytes = PixelBytesOf(stHeader);
    // CheckHeader has bounded the size before this allocation: at most 1472 x 1792 x 14 = 36929536
    // bytes. The buffer is overwritten before the read is known to succeed, so after an Error the
    // frame's contents must not be used.
    pFrame->aPixels.resize(iPixelBytes);
    const size_t iPixelsGot = fread(pFrame->aPixels.data(), 1, iPixelBytes, pFile);
    if (iPixelsGot < iPixelBytes) {
        *sError = "truncated pixel data (" + std::to_string(iPixelsGot) + " of " + std::to_string(iPixelBytes) +
                  " bytes)";
        return ReadStatus::Error;
    }
    // Set last, so the header is replaced only once all its pixels have arrived.
    pFrame->stHeader = stHeader;
    return ReadStatus::Ok;
}

bool Write3ddRecord(FILE* pFile, const Frame& stFrame, std::string* sError)
{
    const size_t iPixelBytes = PixelBytesOf(stFrame.stHeader);
    // Checked before anything is written, so a short frame does not leave a header without pixels
    // in the file. Surplus bytes in aPixels are not written.
    if (stFrame.aPixels.size() < iPixelBytes) {
        *sError = "frame holds fewer pixel bytes than its header announces";
        return false;
    }
    uint8_t aHeader[kHeaderBytes];
    Encode3ddHeader(stFrame.stHeader, aHeader);
    if (fwrite(aHeader, 1, kHeaderBytes, pFile) != kHeaderBytes ||
        fwrite(stFrame.aPixels.data(), 1, iPixelBytes, pFile) != iPixelBytes) {
        *sError = std::string("write error: ") + strerror(errno);
        return false;
    }
    return true;
}

bool Read3ddFile(const std::string& sPath, std::vector<Frame>* pFrames, std::string* sError)
{
    std::unique_ptr<FILE, FileCloser> pFile(fopen(sPath.c_str(), "rb"));
    if (!pFile) {
        *sError = sPath + ": " + strerror(errno);
        return false;
    }
    // Frames are appended to pFrames, which is not cleared. It must come in empty for the record
    // number in the message to be the 0-based index in the file, and for the empty-file check
    // after the loop to work.
    for (;;) {
        Frame stFrame;
        std::string sWhy;
        const ReadStatus eStatus = Read3ddRecord(pFile.get(), &stFrame, &sWhy);
        if (eStatus == ReadStatus::End)
            break;
        if (eStatus == ReadStatus::Error) {
            *sError = sPath + ": record " + std::to_string(pFrames->size()) + ": " + sWhy;
            return false;
        }
        pFrames->push_back(std::move(stFrame));
    }
    if (pFrames->empty()) {
        *sError = sPath + ": empty file, no 3DD record";
        return false;
    }
    return true;
}

std::string ReceiveTimesPathFor(const std::string& s3ddPath)
{
    return s3ddPath + ".times";
}

std::string ReceiveTimesHeaderLine()
{
    return "# record framecounter realtime_ns monotonic_ns\n";
}

std::string ReceiveTimesLine(uint64_t iRecord, uint32_t iFrameCounter, uint64_t iRealtimeNs, uint64_t iMonotonicNs)
{
    // The longest line has 20 + 10 + 20 + 20 digits, 3 spaces, a line feed and the terminating
    // zero, 75 bytes in all, so it fits.
    char sz[96];
    snprintf(sz, sizeof sz, "%" PRIu64 " %" PRIu32 " %" PRIu64 " %" PRIu64 "\n", iRecord, iFrameCounter,
             iRealtimeNs, iMonotonicNs);
    return sz;
}

bool WriteWholeFile(const std::string& sPath, const std::string& sBytes, std::string* sError)
{
    // Opening with "wb" empties an existing file at once, so after a write error the old contents
    // are gone.
    std::unique_ptr<FILE, FileCloser> pFile(fopen(sPath.c_str(), "wb"));
    if (!pFile) {
        *sError = sPath + ": " + strerror(errno);
        return false;
    }
    // The flush brings out errors of buffered data, such as a full disk, while they can still be
    // reported; FileCloser would drop them.
    if (fwrite(sBytes.data(), 1, sBytes.size(), pFile.get()) != sBytes.size() || fflush(pFile.get()) != 0) {
        *sError = sPath + ": write error: " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qxf
