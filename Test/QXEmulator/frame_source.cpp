// frame_source.cpp - the image header and pixels of a camera's next frame.
#include "frame_source.h"

#include <cstring>

#include "emulator_context.h"
#include "replay_recording.h"
#include "test_pattern.h"

namespace {

const int16_t kHeaderMagic = 0x3412;
const uint8_t kRowFormatNoRowHeaders = 1;
// Four planes of 2-byte values; 640 x 480 x 8 gives the 2457600 bytes of EMU_FRAME_BYTES.
const uint16_t kBytesPerPixel = 8;
const uint32_t kFrameMode = 25;

void BuildImageHeader(QX_LL_EthImageHeader* pHeader, uint32_t iFrameCounter, int iFPS)
{
    // Must come before the envelope is written, or it would wipe it; it also clears what the
    // previous frame left in the header.
    memset(pHeader, 0, sizeof(*pHeader));
    QX_WriteEnvelope(pHeader, sizeof(QX_LL_EthImageHeader), QX_LL_TYPE_IMAGE);
    QX_FRAME_HEADER_EXT& stHeader = pHeader->stHeader;
    stHeader.magic_number = kHeaderMagic;
    stHeader.version = kRowFormatNoRowHeaders;
    stHeader.bytesperpixel = kBytesPerPixel;
    stHeader.nrows = EMU_FRAME_ROWS;
    stHeader.ncols = EMU_FRAME_COLS;
    stHeader.processedframecounter = iFrameCounter;
    stHeader.reportedframerate = static_cast<uint32_t>(iFPS);
    stHeader.mode = kFrameMode;
}

// The recorded frame's own values go back into the fields the host passes
// on to its public header, so the host sees what was recorded; the frame
// counter is the camera's own.
void TakeRecordedFields(const QX_FRAME_HEADER& stRecorded, QX_FRAME_HEADER_EXT* pHeader)
{
    pHeader->lasterrorframe = stRecorded.lasterrorframe;
    pHeader->shutter = stRecorded.shutter;
    pHeader->mode = stRecorded.mode;
    pHeader->temperature = stRecorded.temperature;
    pHeader->ExpStartSec = stRecorded.timestamp[0];
    pHeader->ExpStartMSec = static_cast<uint16_t>(stRecorded.timestamp[1]);
    pHeader->ExpDuration = static_cast<uint16_t>(stRecorded.timestamp[2]);
}

} // namespace

// Leaves bPatternReady alone, since the image buffer still holds the pattern.
void RewindFrameSource(S_FrameSource& stSource) { stSource.iNextRecord = 0; }

E_FrameResult NextFrame(S_FrameSource& stSource, uint32_t iFrameCounter, int iFPS, bool bHostSetRate,
                        QX_LL_EthImageHeader* o_pHeader, int16_t* o_pImage)
{
    BuildImageHeader(o_pHeader, iFrameCounter, iFPS);
    // The pattern is written on the first call only, so the caller must pass the same, unmodified
    // buffer each time.
    if (stSource.pRecording == nullptr) {
        if (!stSource.bPatternReady)
            GenerateTestpatternImage(o_pImage, EMU_FRAME_COLS, EMU_FRAME_ROWS);
        stSource.bPatternReady = true;
        return EMU_FRAME_READY;
    }
    if (stSource.iNextRecord >= stSource.pRecording->FrameCount()) {
        if (!stSource.bLoop)
            return EMU_FRAME_END;
        // Record 0 exists, as C_Recording::Open refuses a file without a whole frame.
        stSource.iNextRecord = 0;
    }
    QX_FRAME_HEADER stRecorded;
    // On failure iNextRecord stays put, so another call tries the same record, but the image
    // buffer may be partly overwritten.
    if (!stSource.pRecording->ReadFrame(stSource.iNextRecord, &stRecorded, o_pImage, EMU_FRAME_BYTES))
        return EMU_FRAME_READ_ERROR;
    stSource.iNextRecord++;
    stSource.iLastRate = static_cast<int>(stRecorded.reportedframerate);
    TakeRecordedFields(stRecorded, &o_pHeader->stHeader);
    // The header already carries iFPS. A record made at 30 replaces an iFPS of 10 until the host
    // sets a rate.
    if (!bHostSetRate)
        o_pHeader->stHeader.reportedframerate = stRecorded.reportedframerate;
    return EMU_FRAME_READY;
}
