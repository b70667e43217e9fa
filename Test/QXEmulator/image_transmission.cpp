// image_transmission.cpp - handing image bytes to the image connection.
#include "image_transmission.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

const int kPacingStepMs = 10;       // one piece per 10 ms keeps the stream smooth
const int kMaxPieceBytes = 1 << 20; // and no piece larger than this
const int kPushStepMs = 50;

int MsUntil(Clock::time_point t)
{
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return iMs > 0 ? static_cast<int>(iMs) : 0;
}

} // namespace

bool PauseUnlessStopped(S_Context& stContext, int iMs)
{
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    for (;;) {
        if (!stContext.bStarted.load())
            return false;
        int iLeft = MsUntil(tEnd);
        if (iLeft <= 0)
            return true;
        // The camera thread signals the wake event when it stops us.
        stContext.pSenderWake->Wait(iLeft);
    }
}

bool HandOver(S_Context& stContext, C_Socket* pImage, const char* pData, int iLength, S_Pacing& stPacing)
{
    if (stPacing.iKBps <= 0) {
        pImage->SendQueued(const_cast<char*>(pData), iLength);
        return true;
    }
    // kB per second is bytes per millisecond.
    const int iPiece = std::min(std::max(stPacing.iKBps * kPacingStepMs, 1), kMaxPieceBytes);
    if (stPacing.tNext < Clock::now())
        stPacing.tNext = Clock::now(); // an idle spell earns no burst
    int iDone = 0;
    while (iDone < iLength) {
        if (!PauseUnlessStopped(stContext, MsUntil(stPacing.tNext))) {
            pImage->SendQueued(const_cast<char*>(pData + iDone), iLength - iDone);
            return false;
        }
        int iNow = std::min(iPiece, iLength - iDone);
        pImage->SendQueued(const_cast<char*>(pData + iDone), iNow);
        pImage->WaitForWriteEvent(0);
        iDone += iNow;
        stPacing.tNext += std::chrono::microseconds(static_cast<long long>(iNow) * 1000 / stPacing.iKBps);
    }
    return true;
}

void PushOut(S_Context& stContext, C_Socket* pImage, int iMaxMs)
{
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(iMaxMs);
    while (pImage->GetSocketActive() && pImage->SendBufferSize() > 0 && stContext.bStarted.load() &&
           Clock::now() < tEnd)
        pImage->WaitForWriteEvent(std::min(kPushStepMs, std::max(MsUntil(tEnd), 1)));
}

void DiscardImageInput(C_Socket* pImage)
{
    pImage->WaitForReadEvent(0);
    pImage->FlushRecvBuffer();
}
