// replay_recording.h - a recording of frames (3DD records back to back: the
// 52-byte public frame header, then the pixels as the host received them)
// that the cameras send instead of the test pattern.
#ifndef QX_EMULATOR_REPLAY_RECORDING_H
#define QX_EMULATOR_REPLAY_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

#include "qx_api.h"

class C_Recording {
public:
    C_Recording() = default;
    ~C_Recording();

    // Opens the file and indexes its records. Refuses (false, o_szError says
    // why) a file without frames, or with a frame of another size or layout
    // than the emulated sensor sends: 640 x 480 pixels, planar B, Z, X, Y of
    // 16 bits each. An incomplete last record (a recording cut off) is left
    // out; o_szNote then says so.
    bool Open(const std::string& szPath, std::string* o_szError, std::string* o_szNote);

    int FrameCount() const { return static_cast<int>(m_aOffsets.size()); }

    // Reads frame i: its header and exactly iPixelBytes pixel bytes. False when
    // the file can no longer be read.
    bool ReadFrame(int i, QX_FRAME_HEADER* o_pstHeader, void* o_pPixels, size_t iPixelBytes) const;

private:
    C_Recording(const C_Recording&) = delete;
    C_Recording& operator=(const C_Recording&) = delete;

    int m_hFile = -1;
    std::vector<int64_t> m_aOffsets; // where each record's header starts
};

// The recording every camera replays, or null for the test pattern; set
// once by main before any camera starts.
extern const C_Recording* gRecording;

#endif // QX_EMULATOR_REPLAY_RECORDING_H
