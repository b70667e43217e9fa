// frame_source.h - what a camera sends as its next frame: the test pattern,
// or the next frame of a recording.
#ifndef QX_EMULATOR_FRAME_SOURCE_H
#define QX_EMULATOR_FRAME_SOURCE_H

#include <cstdint>

#include "qx_camera.h"

class C_Recording;

// One camera's position in what it sends. pRecording null: the test pattern.
struct S_FrameSource {
    const C_Recording* pRecording = nullptr;
    bool bLoop = false;
    int iNextRecord = 0;
    int iLastRate = 0; // frame rate of the record sent last (0: none yet)
    // The image buffer holds the test pattern: every frame carries the same
    // pattern, so it is generated once rather than per frame.
    bool bPatternReady = false;
};

enum E_FrameResult { EMU_FRAME_READY, EMU_FRAME_END, EMU_FRAME_READ_ERROR };

// Fills the 80-byte image header and the 2457600-byte image of the next frame,
// numbered iFrameCounter and stamped with iFPS; a recorded frame keeps its
// recorded rate unless bHostSetRate. EMU_FRAME_END when a recording played
// without --loop has no frame left.
E_FrameResult NextFrame(S_FrameSource& stSource, uint32_t iFrameCounter, int iFPS, bool bHostSetRate,
                        QX_LL_EthImageHeader* o_pHeader, int16_t* o_pImage);

// Back to the first frame of the recording (a new connection pair).
void RewindFrameSource(S_FrameSource& stSource);

#endif // QX_EMULATOR_FRAME_SOURCE_H
