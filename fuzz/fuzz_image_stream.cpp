// Feeds arbitrary bytes to the stream thread's receive as if a camera sent
// them on the image connection: through the header check, the
// resynchronisation and the payload receive, into the frame slots and the
// queue, and every stored frame out again through the extraction.
//
// Input: 8 bytes of extraction set-up (data-format word, window), then the
// image connection's bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "common.h"
#include "qx_api.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "socket_2.h"
#include "stream_extract.h"

namespace {

const size_t kSetupBytes = 8;
const int kPassesMax = 64;
// The whole frame is extracted only up to this size; larger ones through
// the window of the input.
const int64_t kWholeFrameMax = 4 << 20;

void CheckLogLine(char* szMetadata, char* szMessage)
{
    const size_t iLen = std::strlen(szMessage);
    if (iLen == 0 || szMessage[iLen - 1] != '\n' || szMetadata[0] == '\0')
        std::abort();
}

// The parts of a device record the stream thread's receive uses; allocated
// once (its frame memory is large) and reused.
QX_Device_LL* StreamRecord()
{
    static QX_Device_LL* pDev = [] {
        QX_Device_LL* p = static_cast<QX_Device_LL*>(std::calloc(1, sizeof(QX_Device_LL)));
        p->iDeviceNum = 1;
        p->pQueueMutex = new C_Mutex();
        p->pFrameReady = new C_FutexEvent();
        return p;
    }();
    return pDev;
}

// Writes all bytes and closes the descriptor, as a camera that sent them and
// then went away: what fits the socket at once is written here, so small
// inputs arrive in one piece; the rest follows from a thread.
std::thread WriteAndClose(int hFd, const uint8_t* pData, size_t iSize)
{
    fcntl(hFd, F_SETFL, fcntl(hFd, F_GETFL) | O_NONBLOCK);
    size_t iDone = 0;
    while (iDone < iSize) {
        ssize_t n = write(hFd, pData + iDone, iSize - iDone);
        if (n <= 0)
            break;
        iDone += size_t(n);
    }
    if (iDone == iSize) {
        close(hFd);
        return std::thread();
    }
    fcntl(hFd, F_SETFL, fcntl(hFd, F_GETFL) & ~O_NONBLOCK);
    return std::thread([hFd, pData, iSize, iDone] {
        size_t iAt = iDone;
        while (iAt < iSize) {
            ssize_t n = write(hFd, pData + iAt, iSize - iAt);
            if (n <= 0)
                break;
            iAt += size_t(n);
        }
        close(hFd);
    });
}

int16_t Signed8(uint8_t b)
{
    return int16_t(int8_t(b));
}

// A stored frame comes out through the extraction as a reader takes it.
void ExtractSlot(QX_Device_LL* pDev, int iSlot, const uint8_t* pSetup)
{
    if (iSlot < 0 || iSlot >= QX_FRAME_SLOTS)
        std::abort();
    const QX_FRAME_HEADER_EXT& stHeader = pDev->dheadq[iSlot];
    // What the receive wrote into the slot stays inside it.
    if (uint64_t(stHeader.ncols) * stHeader.nrows * stHeader.bytesperpixel > QX_SLOT_SIZE)
        std::abort();
    int iFlags = pSetup[0] | (pSetup[1] << 8);
    int x = Signed8(pSetup[2]) * 4, y = Signed8(pSetup[3]) * 4, w = pSetup[4], h = pSetup[5];
    QX_ExtractWindow stWindow = ResolveExtractWindow(stHeader, x, y, w, h);
    int64_t iBytes = ExtractedByteCount(stWindow, BytesPerPixelFromFlags(iFlags));
    if (iBytes < 0)
        std::abort();
    if (iBytes > kWholeFrameMax)
        return;
    // Exactly the capacity given (ASan sees past it), never a null buffer.
    const int iCapacity = int(iBytes) - (pSetup[6] & 1); // one byte short now and then
    std::unique_ptr<uint8_t[]> pOut(new uint8_t[size_t(iCapacity) + 1]);
    QX_Result iResult = ExtractFrameWindow(pDev->dbufq[iSlot], QX_SLOT_SIZE, stHeader, x, y, w, h, iFlags,
                                           pOut.get() + 1, iCapacity);
    if ((iResult == QX_Success) != (iCapacity >= iBytes))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QX_Init();
    // Every level formatted and handed to the callback; the file sink keeps
    // standard output quiet.
    QX_SetLogging(0x100F, "/dev/null", CheckLogLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize < kSetupBytes || iSize > (1u << 20))
        return 0;
    QX_Device_LL* pDev = StreamRecord();
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair) != 0)
        return 0;
    C_Socket clImage;
    clImage.AttachConnected(aiPair[0]);
    pDev->pTCPImage = &clImage;
    pDev->currdrvbuf = 0;
    pDev->iReaderSlot = -1;
    StreamQueueReset(pDev);
    std::thread clWriter = WriteAndClose(aiPair[1], pData + kSetupBytes, iSize - kSetupBytes);

    S_StreamState stState = {0, true, false};
    for (int iPass = 0; iPass < kPassesMax; ++iPass) {
        const bool bOpen = clImage.GetSocketActive();
        const int iBuffered = clImage.RecvBufferSize();
        if (!bOpen && iBuffered == 0)
            break;
        StreamReceiveFrame(pDev, &stState);
        for (int iSlot = StreamQueuePop(pDev, true); iSlot >= 0; iSlot = StreamQueuePop(pDev, true))
            ExtractSlot(pDev, iSlot, pData);
        // A closed stream whose rest cannot be taken any further.
        if (!bOpen && clImage.RecvBufferSize() == iBuffered)
            break;
    }
    if (clWriter.joinable())
        clWriter.join();
    pDev->pTCPImage = nullptr;
    return 0;
}
