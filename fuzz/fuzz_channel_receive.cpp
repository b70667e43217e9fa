// Feeds arbitrary bytes to the receiving end of a frame channel as if its
// peer sent them: frame after frame is received into a buffer of a given
// size until the stream ends. Nothing may be written past the buffer, a
// delivered frame is exactly as long as its header says, and a refused or
// failed frame leaves the receiving end usable.
//
// Input: 2 bytes of buffer size, then the channel's bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qx_api.h"
#include "qx_internal.h"
#include "qxapi_channel.h"
#include "socket_2.h"

namespace {

const size_t kSetupBytes = 2;
const int kChannel = 7;
const int kCallsMax = 32;

void CheckLogLine(char* szMetadata, char* szMessage)
{
    const size_t iLen = std::strlen(szMessage);
    if (iLen == 0 || szMessage[iLen - 1] != '\n' || szMetadata[0] == '\0')
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QX_Init();
    QX_SetLogging(0x100F, "/dev/null", CheckLogLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize < kSetupBytes || iSize > 64 * 1024)
        return 0;
    const size_t iCapacity = size_t(pData[0] | (pData[1] << 8));
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair) != 0)
        return 0;
    int iBuffer = 1 << 20;
    setsockopt(aiPair[1], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    size_t iWritten = 0;
    while (iWritten < iSize - kSetupBytes) {
        ssize_t n = write(aiPair[1], pData + kSetupBytes + iWritten, iSize - kSetupBytes - iWritten);
        if (n <= 0)
            break;
        iWritten += size_t(n);
    }
    close(aiPair[1]);

    // An end open to receive, as QX_OpenFrameChannel leaves it.
    C_Socket* pSocket = new C_Socket();
    pSocket->AttachConnected(aiPair[0]);
    gChannels[kChannel].pclSocket = pSocket;
    gChannels[kChannel].iState = 3;

    // Exactly the capacity (ASan sees past it); never a null buffer.
    std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[iCapacity + 1]);
    uint8_t* pPixels = pBuffer.get() + 1;
    for (int i = 0; i < kCallsMax; ++i) {
        const int iBuffered = pSocket->RecvBufferSize();
        QX_FRAME_HEADER stHeader;
        size_t iLength = iCapacity;
        QX_Result iResult = QX_GetFrameFromChannel(kChannel, &stHeader, pPixels, &iLength);
        if (iResult == QX_Success && (iLength > iCapacity || iLength != QX_ChannelDataLength(&stHeader)))
            std::abort();
        if (iResult != QX_Success && iResult != QX_Failure && iResult != QX_BAD_PARAMETERS)
            std::abort();
        if (iResult != QX_Success && !pSocket->GetSocketActive() && pSocket->RecvBufferSize() == iBuffered)
            break; // ended, and nothing more to take
    }
    QX_CloseFrameChannel(kChannel);
    if (gChannels[kChannel].iState != 0 || gChannels[kChannel].pclSocket != nullptr)
        std::abort();
    return 0;
}
