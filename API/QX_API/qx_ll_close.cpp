// qx_ll_close.cpp - closing devices: one by QX_LL_Close, or all those left
// open by the shutdown, side by side. Every wait on the way is for an event
// (users leaving, the stream thread ending, frames given back); waits of
// several devices overlap.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "deadline.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "socket_2.h"
#include "stream_argb.h"

namespace {

// How long a stop command may take to leave for a camera that does not read
// its command connection; a camera that reads takes it at once.
const int kStopHandOverMs = 200;

// Hands the stop command to the camera without waiting for its answer; the
// device is claimed and its users have left, so the command mutex is free.
void SendStopCommand(QX_Device_LL* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    QX_LL_EthCommand stCmd;
    std::memset(&stCmd, 0, sizeof(stCmd));
    QX_WriteEnvelope(&stCmd, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND);
    stCmd.stCmd.serialn = QX_LL_NextCommandSerial();
    stCmd.stCmd.code = CMD_DE_SENSOR_STOP;
    C_MutexLock lock(pDev->pCommandMutex);
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL SendCommand: Cmd 0x%04x, first short in param 0x%04x\n", hDev,
           unsigned(CMD_DE_SENSOR_STOP), 0u);
    C_Socket* pSocket = pDev->pTCPCommand;
    if (!pSocket || pSocket->SendQueued(reinterpret_cast<char*>(&stCmd), sizeof(stCmd)) == 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL SendCommand (eth): Error sending cmd\n", hDev);
        return;
    }
    // What the system did not take at once is pushed out before the socket
    // closes (a closing socket drops its queue).
    const C_Deadline clDeadline(kStopHandOverMs);
    while (pSocket->SendBufferSize() > 0 && pSocket->GetSocketActive() && !clDeadline.Expired())
        pSocket->WaitForWriteEvent(clDeadline.RemainingMs());
}

// From here on the stream thread receives nothing and leaves its loop; no
// connection is reopened behind the closer's back.
void BeginEnding(QX_Device_LL* pDev, bool bStopCamera)
{
    StreamEndReconnect(pDev);
    if (StreamStarted(pDev))
        StreamRequestEnd(pDev);
    if (bStopCamera)
        SendStopCommand(pDev);
}

// Joins the stream thread and frees the device.
void FinishClose(QX_Device_LL* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    StreamEnd(pDev);
    StreamReleaseReconnect(pDev);
    StreamFreeArgbStaging(pDev);
    delete pDev->pCommandMutex;
    pDev->pCommandMutex = nullptr;
    UnlinkDevice(pDev);
    delete pDev->pTCPImage;
    delete pDev->pTCPCommand;
    std::free(pDev);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL Close: Device closed\n", hDev);
}

QX_Result CloseOne(QX_Device_Handle_t hDev, bool bStopCamera)
{
    if (!gbIsInitialized || !gbLLDrvCtxInitialized)
        return QX_NOT_INITIALIZED;
    // A second closer of the same device finds it claimed already.
    QX_Device_LL* pDev = ClaimDeviceForClose(hDev);
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_LL Close: Begin device close\n", hDev);
    if (!pDev)
        return QX_BAD_HANDLE;
    CloseClaimedDevices(std::vector<QX_Device_LL*>(1, pDev), bStopCamera);
    return QX_Success;
}

} // namespace

void CloseClaimedDevices(const std::vector<QX_Device_LL*>& apDev, bool bStopCameras)
{
    for (QX_Device_LL* pDev : apDev)
        WaitForDeviceUsers(pDev);
    for (QX_Device_LL* pDev : apDev)
        BeginEnding(pDev, bStopCameras);
    // Frames lent out are given a little time to come back, the same time
    // for all; after that their slots are freed with the record all the same.
    const C_Deadline clReleaseDeadline(QX_RELEASE_WAIT_MS);
    for (QX_Device_LL* pDev : apDev)
        WaitForLentFrames(pDev, clReleaseDeadline);
    for (QX_Device_LL* pDev : apDev)
        FinishClose(pDev);
}

QX_Result QX_LL_Close(QX_Device_Handle_t hDev)
{
    return CloseOne(hDev, false);
}

QX_Result QX_LL_StopAndClose(QX_Device_Handle_t hDev)
{
    return CloseOne(hDev, true);
}
