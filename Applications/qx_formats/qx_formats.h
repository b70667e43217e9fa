// qx_formats.h - frame files for the qx tools: the 3DD image file (read and
// write), PLY and PCD point clouds and 16-bit greyscale PNG images.
//
// A frame is what QX_GetFrame delivers: the 52-byte QX_FRAME_HEADER and the
// pixel bytes it announces (ncols x nrows x bytesperpixel), laid out as the
// header's `format` word says (components B, Z, X/Y, RZ, RGB; planar or
// interleaved). Nothing here talks to a camera.
//
// 3DD file: one or more records back to back; a record is the 52 header bytes
// (little-endian) followed by ncols x nrows x bytesperpixel pixel bytes. A
// one-frame file is exactly the file the example capture program writes.
//
// Receive-time file: a recording "NAME.3dd" may have a text file beside it,
// "NAME.3dd.times", so every record of the 3DD file stays an ordinary 3DD
// record. Its first line is the column line
//   "# record framecounter realtime_ns monotonic_ns"
// followed by one line per record, in record order, with four unsigned
// decimal numbers separated by one space: the record's index (0-based), the
// frame's framecounter, and the host's receive time of the frame's last byte
// on CLOCK_REALTIME (ns since 1970) and CLOCK_MONOTONIC (ns); 0 = unknown.
//
// Errors are returned as false / an error status with a one-line message in
// *sError; no function throws except std::bad_alloc.
#ifndef QX_FORMATS_H
#define QX_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qx_api.h"

namespace qxf {

// One frame: header and pixel bytes as QX_GetFrame delivered them.
struct Frame {
    QX_FRAME_HEADER stHeader{};
    std::vector<uint8_t> aPixels;
};

// Largest frame a 3DD record may announce: a window may reach 512 pixels
// beyond a 960 x 1280 sensor, and a pixel has at most 14 bytes.
constexpr int kMaxCols = 1472;
constexpr int kMaxRows = 1792;
constexpr int kMaxBytesPerPixel = 14;
constexpr size_t kHeaderBytes = sizeof(QX_FRAME_HEADER);

// Bytes per pixel that the format word's component bits select
// (2 x B + 2 x Z + 4 x XY + 2 x RZ + 4 x RGB).
int BytesPerPixelOfFormat(uint32_t iFormat);

// True when the header describes a frame this library can hold: size within
// the bounds above and bytesperpixel matching the format's components.
bool CheckHeader(const QX_FRAME_HEADER& stHeader, std::string* sError);

// Pixel bytes the header announces (ncols x nrows x bytesperpixel).
size_t PixelBytesOf(const QX_FRAME_HEADER& stHeader);

// ---------------------------------------------------------------- 3DD ----

enum class ReadStatus { Ok, End, Error };

// Parses one record from data[0..iSize): Ok with *piConsumed bytes used,
// End when iSize is 0, Error (message in *sError) for a truncated record or a
// header that is not a valid frame header. Never reads outside the buffer.
ReadStatus Parse3ddRecord(const uint8_t* pData, size_t iSize, Frame* pFrame, size_t* piConsumed,
                          std::string* sError);

// Reads the next record of an open file: Ok, End at a clean end of file,
// Error for a truncated or invalid record or a read error.
ReadStatus Read3ddRecord(FILE* pFile, Frame* pFrame, std::string* sError);

// The 52 header bytes of a record (little-endian, field by field).
void Encode3ddHeader(const QX_FRAME_HEADER& stHeader, uint8_t* pOut);

// Appends one record to an open file; false on a write error.
bool Write3ddRecord(FILE* pFile, const Frame& stFrame, std::string* sError);

// Reads every record of a 3DD file (false and a message naming the file and
// the record on any error; pFrames then holds the records read before it).
bool Read3ddFile(const std::string& sPath, std::vector<Frame>* pFrames, std::string* sError);

// The receive-time file's name for a 3DD file ("NAME.3dd" -> "NAME.3dd.times").
std::string ReceiveTimesPathFor(const std::string& s3ddPath);
// The column line and one record line of the receive-time file, each ending
// with a line feed.
std::string ReceiveTimesHeaderLine();
std::string ReceiveTimesLine(uint64_t iRecord, uint32_t iFrameCounter, uint64_t iRealtimeNs,
                             uint64_t iMonotonicNs);

// ------------------------------------------------------ pixel access ----

enum class Plane { B, Z, X, Y };

// Read access to one component of a frame's pixels. Valid only after
// CheckHeader succeeded and the pixel buffer holds PixelBytesOf bytes.
class FrameView {
public:
    explicit FrameView(const Frame& stFrame);
    int Cols() const { return m_iCols; }
    int Rows() const { return m_iRows; }
    bool Has(Plane ePlane) const;
    // Raw 16-bit word of a component (unsigned; X and Y are two's complement).
    uint16_t Raw(Plane ePlane, int iRow, int iCol) const;
    // Z in millimetres, undoing the 0..5000 -> 0..65535 scaling when set.
    float ZMillimetres(int iRow, int iCol) const;

private:
    int WordPosition(Plane ePlane) const;
    const uint8_t* m_pPixels;
    int m_iCols, m_iRows, m_iWordsPerPixel;
    uint32_t m_iFormat;
};

// A pixel without a measurement has Z 0.
inline bool HasMeasurement(const FrameView& clView, int iRow, int iCol)
{
    return clView.Raw(Plane::Z, iRow, iCol) != 0;
}

// -------------------------------------------------------- writers ----

// PLY point cloud: x, y, z in metres and intensity (B, 0 without B), all
// float. Pixels without a measurement are left out, or kept with NaN x, y, z
// when bOrganized (then the cloud has ncols x nrows points in row order, and
// the header says so in "obj_info num_cols N" and "obj_info num_rows N").
// Needs Z and X/Y in the frame.
bool EncodePly(const Frame& stFrame, bool bAscii, bool bOrganized, std::string* pOut, std::string* sError);

// PCD point cloud: always organized (WIDTH ncols, HEIGHT nrows) with NaN x, y,
// z for pixels without a measurement; fields x y z intensity as float.
bool EncodePcd(const Frame& stFrame, bool bAscii, std::string* pOut, std::string* sError);

// 16-bit greyscale PNG of one plane, ncols x nrows. B and Z are stored as
// they are; X and Y (signed) are stored plus 32768, so 0 is mid-grey.
bool EncodePng(const Frame& stFrame, Plane ePlane, std::string* pOut, std::string* sError);

// Writes bytes to a file, replacing it; false with a message naming the file.
bool WriteWholeFile(const std::string& sPath, const std::string& sBytes, std::string* sError);

// "b", "z", "x", "y" -> plane; false for anything else.
bool ParsePlane(const std::string& sName, Plane* pPlane);

}  // namespace qxf

#endif  // QX_FORMATS_H
