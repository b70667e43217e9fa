// send_images_thread.cpp - a camera's sending thread: while the camera is
// started it hands one frame per frame period to the image connection.
#include <cstring>

#include "emulator_console.h"
#include "emulator_context.h"
#include "qx_camera.h"
#include "test_pattern.h"

namespace {

const int16_t kHeaderMagic = 0x3412;
const uint8_t kRowFormatNoRowHeaders = 1;
const uint16_t kBytesPerPixel = 8;
const uint32_t kFrameMode = 25;

void BuildImageHeader(QX_LL_EthImageHeader* pHeader, uint32_t iFrameCounter, int iFPS)
{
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

// Polls the image connection (drains its send queue, notices a close) and
// hands it one frame, or skips the frame while too much is still unsent.
void SendOneFrame(int n, S_Context& stContext, int iFrameCounter)
{
    C_Socket* pImage = stContext.pTcpOpenedImage.load();
    if (pImage == nullptr) {
        stContext.bSendError.store(true);
        return;
    }
    pImage->WaitForWriteEvent(0);
    pImage->WaitForReadEvent(0);
    if (!pImage->GetSocketActive())
        stContext.bSendError.store(true);

    if (pImage->SendBufferSize() > EMU_MAX_QUEUED_IMAGE_BYTES) {
        EmuPrint("[%d] Camera_img: Too much data buffered (unsent), skipping image %d\n", n, iFrameCounter);
        return;
    }
    QX_LL_EthImageHeader stHeader;
    BuildImageHeader(&stHeader, static_cast<uint32_t>(iFrameCounter), stContext.iFPS.load());
    GenerateTestpatternImage(stContext.aImage, EMU_FRAME_COLS, EMU_FRAME_ROWS);
    pImage->SendQueued(reinterpret_cast<char*>(&stHeader), sizeof(stHeader));
    pImage->SendQueued(reinterpret_cast<char*>(stContext.aImage), EMU_FRAME_BYTES);
    EmuPrint("[%d] ***** Camera_img: Sent image %d (%d header bytes + %d bytes)\n", n, iFrameCounter,
             static_cast<int>(sizeof(stHeader)), EMU_FRAME_BYTES);
}

// The frame period in ms: divider times the rate's period in whole ms.
int FramePauseMs(const S_Context& stContext)
{
    int iFPS = stContext.iFPS.load();
    if (iFPS < EMU_FPS_MIN)
        iFPS = EMU_FPS_MIN;
    return stContext.iFPSDiv.load() * (1000 / iFPS);
}

} // namespace

void* SendImagesThread(void* pParameter)
{
    const int n = ParameterToCameraNumber(pParameter);
    S_Context& stContext = gContext[n];
    int iFrameCounter = 0; // never reset: it keeps counting across connections
    bool bStartSeen = false;
    bool bStopSeen = true;

    for (;;) {
        if (stContext.bStarted.load()) {
            if (!bStartSeen) {
                stContext.pStartSeen->Signal();
                bStartSeen = true;
                bStopSeen = false;
            }
            if (!stContext.bSendError.load()) {
                SendOneFrame(n, stContext, iFrameCounter);
                iFrameCounter++;
            }
        } else if (!bStopSeen) {
            stContext.pStopSeen->Signal();
            bStopSeen = true;
            bStartSeen = false;
        }
        // The pause ends early when the camera thread starts or stops us.
        stContext.pSenderWake->Wait(FramePauseMs(stContext));
    }
    return nullptr;
}
