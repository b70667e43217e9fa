// Feeds arbitrary bytes to a command exchange as the camera's answer on the
// command connection: response frames are read, checked, skipped as stale
// and handed back; nothing may be written past the caller's reply buffer,
// and a reply handed back never claims more than the buffer holds.
//
// Input: 1 byte of options, 2 bytes of reply buffer size, 2 bytes of command
// code, then the command connection's bytes.
//   options bit 0: give every whole 448-byte frame a valid envelope
//   options bit 1: give the last whole frame the serial number of the command
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "qx_api.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "socket_2.h"

namespace {

const size_t kSetupBytes = 5;
const size_t kFrameBytes = sizeof(QX_LL_EthCommand);
const QX_Device_Handle_t kHandle = 0x51;

// Commands sent by this process so far: the serial number of the next one is
// one more (the serial counter is the process's own and nobody else sends).
uint32_t giCommandsSent = 0;

void CheckLogLine(char* szMetadata, char* szMessage)
{
    const size_t iLen = std::strlen(szMessage);
    if (iLen == 0 || szMessage[iLen - 1] != '\n' || szMetadata[0] == '\0')
        std::abort();
}

// An open device as the transport keeps it, linked into the list of open
// devices, without the stream thread (no start or stop commands are sent).
QX_Device_LL* CommandRecord()
{
    static QX_Device_LL* pDev = [] {
        QX_Device_LL* p = static_cast<QX_Device_LL*>(std::calloc(1, sizeof(QX_Device_LL)));
        p->iDeviceNum = kHandle;
        p->iCurrentCmdTimeout = QX_LL_DEFAULT_CMD_TIMEOUT;
        p->pCommandMutex = new C_Mutex();
        C_MutexLock clLock(gLLDrvCtx.pMutex);
        p->pNext = gLLDrvCtx.pOpenDevices;
        gLLDrvCtx.pOpenDevices = p;
        return p;
    }();
    return pDev;
}

uint16_t CommandCode(const uint8_t* pSetup)
{
    uint16_t iCode = uint16_t(pSetup[3] | (pSetup[4] << 8));
    // Starting and stopping need the stream thread, which this record lacks.
    if (iCode == CMD_DE_SENSOR_START || iCode == CMD_DE_SENSOR_START2 || iCode == CMD_DE_SENSOR_STOP)
        iCode = CMD_DE_GET_CA_VERSION;
    return iCode;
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
    QX_Device_LL* pDev = CommandRecord();
    const uint8_t iOptions = pData[0];
    const uint32_t iRequested = uint32_t(pData[1] | (pData[2] << 8)) % 1024;
    const uint16_t iCode = CommandCode(pData);
    std::vector<uint8_t> aStream(pData + kSetupBytes, pData + iSize);
    const size_t iFrames = aStream.size() / kFrameBytes;
    const uint32_t iSerial = giCommandsSent + 1;
    for (size_t i = 0; i < iFrames && (iOptions & 1); ++i)
        QX_WriteEnvelope(aStream.data() + i * kFrameBytes, kFrameBytes, QX_LL_TYPE_COMMAND);
    if ((iOptions & 2) && iFrames > 0)
        std::memcpy(aStream.data() + (iFrames - 1) * kFrameBytes + offsetof(QX_LL_EthCommand, stCmd), &iSerial,
                    sizeof(iSerial));

    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair) != 0)
        return 0;
    int iBuffer = 1 << 20;
    setsockopt(aiPair[1], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    size_t iWritten = 0;
    while (iWritten < aStream.size()) {
        ssize_t n = write(aiPair[1], aStream.data() + iWritten, aStream.size() - iWritten);
        if (n <= 0)
            break;
        iWritten += size_t(n);
    }
    // The camera said all it had to say; the command itself still fits.
    shutdown(aiPair[1], SHUT_WR);
    C_Socket* pCommand = new C_Socket();
    pCommand->AttachConnected(aiPair[0]);
    pDev->pTCPCommand = pCommand;

    // The reply buffer is exactly as large as requested (ASan sees past it).
    std::vector<uint8_t> aReply(iRequested);
    uint8_t* pReply = aReply.empty() ? nullptr : aReply.data();
    uint16_t iRespCode = 0;
    int iRespSize = -1;
    QX_Result iResult =
        QX_LL_SendCommand(kHandle, iCode, nullptr, 0, &iRespCode, pReply, &iRespSize, 0, iRequested);
    ++giCommandsSent;
    if (iResult == QX_Success && (iRespSize < 0 || uint32_t(iRespSize) > iRequested ||
                                  iRespSize > QX_LL_PARAMETER_MAX_SIZE))
        std::abort();
    if (iResult != QX_Success && iResult != QX_CMD_RECV_FAILED && iResult != QX_CMD_SEND_FAILED)
        std::abort();
    if (iWritten == aStream.size() && (iOptions & 3) == 3 && iFrames > 0 && iResult != QX_Success)
        std::abort(); // a well-formed matching answer was there

    pDev->pTCPCommand = nullptr;
    delete pCommand;
    close(aiPair[1]);
    return 0;
}
