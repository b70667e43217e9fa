// send_images_thread.cpp - a camera's sending thread: while the camera is
// started it hands one frame per frame period to the image connection, and
// acts out the frame faults the command line asked for. While stopped it
// sleeps until the camera thread starts it.
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <vector>

#include "emulator_console.h"
#include "emulator_context.h"
#include "frame_source.h"
#include "image_transmission.h"
#include "replay_recording.h"

namespace {

const int kPushOutLimitMs = 2000; // before a pause or a close, at most this long
const int kMaxJunkBytes = 1000;
const uint8_t kMagicFirstByte = 'Q';

// What the sending thread alone keeps about its camera.
struct S_Sender {
    int n = 0;
    uint32_t iFrameCounter = 0; // never reset: it keeps counting across connections
    bool bStartSeen = false;
    bool bStopSeen = true;
    unsigned iPairNumber = 0;  // connection pair the counts below belong to
    int iFramesThisPair = 0;
    bool bEndReported = false;
    S_FrameSource stSource;
    S_Pacing stPacing;
    const S_FaultPlan* pstFaults = nullptr;
    std::mt19937 clRandom;
    // How often each fault was acted out.
    int iDropped = 0, iGarbled = 0, iTruncated = 0, iDisconnected = 0, iStalled = 0;
};

bool Chance(S_Sender& st, double dRate)
{
    if (dRate <= 0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(st.clRandom) < dRate;
}

int RandomBetween(S_Sender& st, int iLow, int iHigh)
{
    return std::uniform_int_distribution<int>(iLow, iHigh)(st.clRandom);
}

// Random bytes that hold no 'Q', so they cannot contain a header's magic
// and the host's search for the next header finds the real one.
std::vector<char> Junk(S_Sender& st, int iLength)
{
    std::vector<char> a(static_cast<size_t>(iLength));
    for (char& c : a) {
        uint8_t b = static_cast<uint8_t>(RandomBetween(st, 0, 255));
        c = static_cast<char>(b == kMagicFirstByte ? b + 1 : b);
    }
    return a;
}

// A new connection pair starts the per-pair counts and the recording over.
void FollowPair(S_Sender& st, S_Context& stContext)
{
    unsigned iPair = stContext.iPairNumber.load();
    if (iPair == st.iPairNumber)
        return;
    st.iPairNumber = iPair;
    st.iFramesThisPair = 0;
    st.bEndReported = false;
    RewindFrameSource(st.stSource);
}

// Cuts the frame after a random part of its image and closes the image
// connection, as a camera that loses its link mid-frame.
void SendTruncated(S_Sender& st, S_Context& stContext, C_Socket* pImage, QX_LL_EthImageHeader& stHeader)
{
    int iCut = RandomBetween(st, 0, EMU_FRAME_BYTES - 1);
    HandOver(stContext, pImage, reinterpret_cast<char*>(&stHeader), sizeof(stHeader), st.stPacing);
    HandOver(stContext, pImage, reinterpret_cast<char*>(stContext.aImage), iCut, st.stPacing);
    PushOut(stContext, pImage, kPushOutLimitMs);
    shutdown(pImage->GetHandle(), SHUT_RDWR);
    RequestPairClose(stContext);
    EmuPrint("[%d] Fault truncate: image %u cut after %d of %d image bytes, image connection closed (%d so far)\n",
             st.n, st.iFrameCounter, iCut, EMU_FRAME_BYTES, ++st.iTruncated);
}

// Header, then the image; with a stall the first half of the image is pushed
// out and the rest follows after the pause.
void SendWhole(S_Sender& st, S_Context& stContext, C_Socket* pImage, QX_LL_EthImageHeader& stHeader)
{
    const char* pImageBytes = reinterpret_cast<const char*>(stContext.aImage);
    bool bGoOn = HandOver(stContext, pImage, reinterpret_cast<char*>(&stHeader), sizeof(stHeader), st.stPacing);
    int iFirst = st.pstFaults->iStallMs > 0 ? EMU_FRAME_BYTES / 2 : EMU_FRAME_BYTES;
    if (bGoOn)
        bGoOn = HandOver(stContext, pImage, pImageBytes, iFirst, st.stPacing);
    else
        pImage->SendQueued(const_cast<char*>(pImageBytes), iFirst);
    if (iFirst == EMU_FRAME_BYTES)
        return;
    if (bGoOn) {
        PushOut(stContext, pImage, kPushOutLimitMs);
        EmuPrint("[%d] Fault stall: image %u paused for %d ms after %d of %d image bytes (%d so far)\n", st.n,
                 st.iFrameCounter, st.pstFaults->iStallMs, iFirst, EMU_FRAME_BYTES, ++st.iStalled);
        bGoOn = PauseUnlessStopped(stContext, st.pstFaults->iStallMs);
    }
    if (bGoOn)
        HandOver(stContext, pImage, pImageBytes + iFirst, EMU_FRAME_BYTES - iFirst, st.stPacing);
    else
        pImage->SendQueued(const_cast<char*>(pImageBytes + iFirst), EMU_FRAME_BYTES - iFirst);
}

// A damaged header (the host loses this frame) or junk before an intact one
// (the host loses nothing once it has found the header again).
void Garble(S_Sender& st, S_Context& stContext, C_Socket* pImage, QX_LL_EthImageHeader& stHeader)
{
    st.iGarbled++;
    if (RandomBetween(st, 0, 1) == 0) {
        stHeader.szMagic[3] = 'X';
        EmuPrint("[%d] Fault garbage: image %u sent with a damaged header (%d so far)\n", st.n, st.iFrameCounter,
                 st.iGarbled);
        return;
    }
    std::vector<char> aJunk = Junk(st, RandomBetween(st, 1, kMaxJunkBytes));
    HandOver(stContext, pImage, aJunk.data(), static_cast<int>(aJunk.size()), st.stPacing);
    EmuPrint("[%d] Fault garbage: %d random bytes before image %u (%d so far)\n", st.n, static_cast<int>(aJunk.size()),
             st.iFrameCounter, st.iGarbled);
}

// After the set number of frames of a pair both connections close, as when a
// cable is pulled; the camera then takes new connections as after a reboot.
void DisconnectIfDue(S_Sender& st, S_Context& stContext, C_Socket* pImage)
{
    if (st.pstFaults->iDisconnectAfter <= 0 || st.iFramesThisPair != st.pstFaults->iDisconnectAfter)
        return;
    PushOut(stContext, pImage, kPushOutLimitMs);
    RequestPairClose(stContext);
    EmuPrint("[%d] Fault disconnect: connections closed after %d images (%d so far)\n", st.n, st.iFramesThisPair,
             ++st.iDisconnected);
}

// Polls the image connection (drains its send queue, notices a close) and
// hands it one frame, or skips the frame while too much is still unsent.
// False when there was no frame to count (a recording that has ended).
bool SendOneFrame(S_Sender& st, S_Context& stContext)
{
    C_Socket* pImage = stContext.pTcpOpenedImage.load();
    if (pImage == nullptr) {
        RequestPairClose(stContext);
        return true;
    }
    FollowPair(st, stContext);
    pImage->WaitForWriteEvent(0);
    DiscardImageInput(pImage);
    if (!pImage->GetSocketActive())
        RequestPairClose(stContext);

    if (pImage->SendBufferSize() > EMU_MAX_QUEUED_IMAGE_BYTES) {
        EmuPrint("[%d] Camera_img: Too much data buffered (unsent), skipping image %u\n", st.n, st.iFrameCounter);
        return true;
    }
    QX_LL_EthImageHeader stHeader;
    E_FrameResult eResult = NextFrame(st.stSource, st.iFrameCounter, stContext.iFPS.load(),
                                      stContext.bFPSSetByHost.load(), &stHeader, stContext.aImage);
    if (eResult != EMU_FRAME_READY) {
        if (!st.bEndReported)
            EmuPrint(eResult == EMU_FRAME_END ? "[%d] Camera_img: Recording ended, %d images sent\n"
                                              : "[%d] Camera_img: Recording could not be read, %d images sent\n",
                     st.n, st.iFramesThisPair);
        st.bEndReported = true;
        return false;
    }
    st.iFramesThisPair++;
    const S_FaultPlan& stFaults = *st.pstFaults;
    if (Chance(st, stFaults.dDropRate)) {
        EmuPrint("[%d] Fault drop: image %u left out (%d so far)\n", st.n, st.iFrameCounter, ++st.iDropped);
        DisconnectIfDue(st, stContext, pImage);
        return true;
    }
    if (Chance(st, stFaults.dTruncateRate)) {
        SendTruncated(st, stContext, pImage, stHeader);
        return true;
    }
    if (Chance(st, stFaults.dGarbageRate))
        Garble(st, stContext, pImage, stHeader);
    SendWhole(st, stContext, pImage, stHeader);
    EmuPrint("[%d] ***** Camera_img: Sent image %u (%d header bytes + %d bytes)\n", st.n, st.iFrameCounter,
             static_cast<int>(sizeof(stHeader)), EMU_FRAME_BYTES);
    DisconnectIfDue(st, stContext, pImage);
    return true;
}

// The frame period in ms: divider times the rate's period in whole ms. A
// replay runs at the recorded rate until the host sets one.
int FramePauseMs(const S_Sender& st, const S_Context& stContext)
{
    int iFPS = stContext.iFPS.load();
    if (st.stSource.pRecording != nullptr && !stContext.bFPSSetByHost.load() && st.stSource.iLastRate > 0)
        iFPS = st.stSource.iLastRate;
    if (iFPS < EMU_FPS_MIN)
        iFPS = EMU_FPS_MIN;
    if (iFPS > EMU_FPS_MAX)
        iFPS = EMU_FPS_MAX;
    return stContext.iFPSDiv.load() * (1000 / iFPS);
}

void InitSender(S_Sender& st, int n)
{
    st.n = n;
    st.pstFaults = &gOptions.astFaults[n];
    st.stPacing.iKBps = st.pstFaults->iSlowKBps;
    st.stSource.pRecording = gRecording;
    st.stSource.bLoop = gOptions.bLoop;
    // Each camera draws from a generator of its own, so a seed repeats a run
    // whatever the threads' interleaving.
    std::seed_seq clSeed{gOptions.iSeed, static_cast<uint32_t>(n)};
    st.clRandom.seed(clSeed);
}

} // namespace

void* SendImagesThread(void* pParameter)
{
    S_Sender st;
    InitSender(st, ParameterToCameraNumber(pParameter));
    S_Context& stContext = gContext[st.n];

    for (;;) {
        if (stContext.bStarted.load()) {
            if (!st.bStartSeen) {
                stContext.pStartSeen->Signal();
                st.bStartSeen = true;
                st.bStopSeen = false;
            }
            if (!stContext.bSendError.load() && SendOneFrame(st, stContext))
                st.iFrameCounter++;
        } else if (!st.bStopSeen) {
            stContext.pStopSeen->Signal();
            st.bStopSeen = true;
            st.bStartSeen = false;
        }
        // Stopped, the thread sleeps until the camera thread starts it; started,
        // the frame pause ends early when the camera thread stops it. A stop
        // not yet acknowledged (its wake may have ended a stall or a paced
        // send already) goes round at once.
        const bool bStarted = stContext.bStarted.load();
        if (!bStarted && !st.bStopSeen)
            continue;
        stContext.pSenderWake->Wait(bStarted ? FramePauseMs(st, stContext) : -1);
    }
    return nullptr;
}
