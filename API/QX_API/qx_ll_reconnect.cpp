// qx_ll_reconnect.cpp - opt-in reconnection of a device whose camera closed
// its command or image connection. A thread of the device's own (started by
// the first QX_SetReconnect that turns it on) reopens the same address at the
// chosen interval, refuses a camera with another unit number, hands the new
// image connection to the stream thread and restarts streaming when it was
// on. The device record, its handle, queue and statistics stay the same.
#include <cstring>

#include <unistd.h>

#include "common.h"
#include "deadline.h"
#include "qx_camera.h"
#include "qx_commands.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"
#include "socket_2.h"
#include "stream_control.h"

namespace {

// Time limit of the commands exchanged on a connection being reopened.
const int kReconnectCommandTimeoutMs = 3500;
// How long the reopener waits for the stream thread to take the new image
// connection before it restarts the camera.
const int kAdoptTimeoutMs = 5000;
const int kAdoptPollUs = 1000;
// A streaming camera silent this long is asked a question: a camera that
// rebooted while the host was not sending answers the old connection with a
// reset, which shows it lost; a camera that merely pauses answers.
const uint64_t kProbeAfterSilenceNs = 5000000000ull;

// One command exchange on a connection not yet handed to the device. Reads
// until the answer to this command's serial number or the time limit.
bool ExchangeOnConnection(C_Socket* pSocket, uint16_t iCmd, char* pReply, int iReplySize)
{
    QX_LL_EthCommand stCmd;
    std::memset(&stCmd, 0, sizeof(stCmd));
    QX_WriteEnvelope(&stCmd, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND);
    stCmd.stCmd.serialn = QX_LL_NextCommandSerial();
    stCmd.stCmd.code = iCmd;
    stCmd.stCmd.iReturnBytesRequested = static_cast<uint32_t>(iReplySize);
    if (pSocket->SendQueued(reinterpret_cast<char*>(&stCmd), sizeof(stCmd)) == 0)
        return false;
    const C_Deadline clDeadline(kReconnectCommandTimeoutMs);
    for (;;) {
        QX_LL_EthCommand stResp;
        int iLength = static_cast<int>(sizeof(stResp));
        if (!pSocket->GetRecvBufferBy(reinterpret_cast<char*>(&stResp), &iLength, clDeadline, nullptr, nullptr) ||
            iLength != static_cast<int>(sizeof(stResp)) ||
            !QX_CheckEnvelope(&stResp, sizeof(QX_LL_EthCommand), QX_LL_TYPE_COMMAND))
            return false;
        if (stResp.stCmd.serialn != stCmd.stCmd.serialn)
            continue;
        if (pReply && iReplySize > 0) {
            // The camera's text is untrusted: cut to the buffer and terminated.
            int iCopy = stResp.stCmd.bytelen;
            if (iCopy > iReplySize - 1)
                iCopy = iReplySize - 1;
            if (iCopy > QX_LL_PARAMETER_MAX_SIZE)
                iCopy = QX_LL_PARAMETER_MAX_SIZE;
            std::memcpy(pReply, stResp.stCmd.prm, static_cast<size_t>(iCopy));
            pReply[iCopy] = '\0';
        }
        return true;
    }
}

// The unit number as the API keeps it: at most 10 characters.
bool SameUnitNumber(const char* szExpected, const char* szFound)
{
    return std::strncmp(szExpected, szFound, QX_LL_SERIAL_CHARS) == 0;
}

// Waits until the stream thread has taken the new image connection.
bool WaitForAdoption(QX_Device_LL* pDev)
{
    const C_Deadline clDeadline(kAdoptTimeoutMs);
    while (pDev->pPendingImage.load() != nullptr) {
        if (clDeadline.Expired())
            return false;
        usleep(kAdoptPollUs);
    }
    return true;
}

// Under the command mutex: puts the new connections in place and restarts
// the camera when the stream is meant to run.
void InstallConnections(QX_Device_LL* pDev, C_Socket* pCommand, C_Socket* pImage)
{
    delete pDev->pTCPCommand;
    pDev->pTCPCommand = pCommand;
    pDev->pPendingImage.store(pImage);
    // Asking the thread for the mode it already has wakes it from whatever
    // wait it is in; it then takes the new image connection.
    const E_StreamMode eWanted = pDev->pStreamControl->Wanted();
    pDev->pStreamControl->Request(eWanted);
    if (!WaitForAdoption(pDev))
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL Reconnect: Stream thread slow to take the new connection\n",
               pDev->iDeviceNum);
    if (eWanted == QX_STREAM_MODE_RUNNING && !ExchangeOnConnection(pCommand, CMD_DE_SENSOR_START, nullptr, 0))
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL Reconnect: Restarting the camera failed\n", pDev->iDeviceNum);
}

// One attempt: open, check the unit number, hand the connections over.
void TryReconnect(QX_Device_LL* pDev)
{
    const QX_Device_Handle_t hDev = pDev->iDeviceNum;
    C_Socket* pCommand = nullptr;
    C_Socket* pImage = nullptr;
    if (EthOpenDevice(pDev->szDevicePath, &pCommand, &pImage) != QX_Success)
        return; // logged by the open; tried again after the interval
    char szUnit[QX_LL_SERIAL_CHARS + 1] = {0};
    if (!ExchangeOnConnection(pCommand, CMD_DE_GET_UNIT_NUMBER, szUnit, sizeof(szUnit))) {
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_LL Reconnect: (%s) No unit number received\n", hDev, pDev->szDevicePath);
        delete pImage;
        delete pCommand;
        return;
    }
    if (!SameUnitNumber(pDev->szSerial, szUnit)) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_LL Reconnect: (%s) Camera with unit number %s answers, not %s: refused\n",
               hDev, pDev->szDevicePath, szUnit, pDev->szSerial);
        StatsAdd(pDev->stStats.iReconnectsRefused);
        delete pImage;
        delete pCommand;
        return;
    }
    pDev->pCommandMutex->Enter();
    // The stream thread marks the device connected as it takes the new image
    // connection: should that one die at once, the same thread marks it lost
    // again afterwards, never the other way round.
    InstallConnections(pDev, pCommand, pImage);
    StatsAdd(pDev->stStats.iReconnects);
    pDev->pCommandMutex->Leave();
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL Reconnect: Reconnected to %s\n", hDev, pDev->szDevicePath);
}

// Probes a streaming camera that has sent no frame for a while; a probe
// that finds the connection closed marks it lost (see ExchangeCommand).
void ProbeSilentCamera(QX_Device_LL* pDev, uint64_t* piLastProbeNs)
{
    if (!pDev->bStreamRunning.load())
        return;
    const uint64_t iNow = StatsNowNs(CLOCK_MONOTONIC);
    uint64_t iLastSign = pDev->stStats.iLastFrameMonoNs.load(std::memory_order_relaxed);
    if (*piLastProbeNs > iLastSign)
        iLastSign = *piLastProbeNs;
    if (iLastSign == 0 || iNow - iLastSign < kProbeAfterSilenceNs)
        return;
    *piLastProbeNs = iNow;
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_LL Reconnect: No frame for a while, asking the camera\n", pDev->iDeviceNum);
    uint16_t iResp = 0;
    QX_LL_SendCommand(pDev->iDeviceNum, CMD_DE_GET_DEVICE_TYPE, nullptr, 0, &iResp, nullptr, nullptr, 0, 0);
}

void* ReconnectThread(void* pParameter)
{
    QX_Device_LL* pDev = static_cast<QX_Device_LL*>(pParameter);
    uint64_t iLastProbeNs = 0;
    while (!pDev->bReconnectEnd.load()) {
        const uint32_t iInterval = pDev->iReconnectMs.load();
        // Off: sleep until turned on again or ended.
        pDev->pReconnectWake.load()->Wait(iInterval == 0 ? -1 : static_cast<int>(iInterval));
        if (pDev->bReconnectEnd.load())
            break;
        if (pDev->iReconnectMs.load() == 0)
            continue;
        if (StreamConnectionLost(pDev))
            TryReconnect(pDev);
        else
            ProbeSilentCamera(pDev, &iLastProbeNs);
    }
    return nullptr;
}

} // namespace

QX_Result QX_LL_SetReconnect(QX_Device_Handle_t hDev, uint32_t iIntervalMs, const char* szSerial)
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    const C_OpenDevice clDev = AcquireOpenDevice(hDev);
    QX_Device_LL* const pDev = clDev.Get();
    if (!pDev)
        return QX_BAD_HANDLE;
    bool bFirst = false;
    if (iIntervalMs > 0 && pDev->bReconnectStarted.compare_exchange_strong(bFirst, true)) {
        std::strncpy(pDev->szSerial, szSerial ? szSerial : "", QX_LL_SERIAL_CHARS);
        pDev->szSerial[QX_LL_SERIAL_CHARS] = '\0';
        pDev->pReconnectWake.store(new C_Event());
        pDev->iReconnectMs.store(iIntervalMs);
        pDev->pReconnectThread = new C_Thread(ReconnectThread, pDev);
    } else {
        pDev->iReconnectMs.store(iIntervalMs);
    }
    // A connection lost before now is reopened from now on, and the other way round.
    uint32_t iLost = iIntervalMs > 0 ? QX_CONNECTION_LOST : QX_CONNECTION_RECONNECTING;
    pDev->stStats.iConnectionState.compare_exchange_strong(
        iLost, iIntervalMs > 0 ? QX_CONNECTION_RECONNECTING : QX_CONNECTION_LOST);
    if (C_Event* pWake = pDev->pReconnectWake.load())
        pWake->Signal();
    return QX_Success;
}

void StreamEndReconnect(QX_Device_LL* pDev)
{
    if (!pDev->pReconnectThread)
        return;
    pDev->bReconnectEnd.store(true);
    pDev->pReconnectWake.load()->Signal();
    pDev->pReconnectThread->WaitForThreadExit(-1);
    delete pDev->pReconnectThread;
    pDev->pReconnectThread = nullptr;
}

void StreamReleaseReconnect(QX_Device_LL* pDev)
{
    delete pDev->pReconnectWake.exchange(nullptr);
    delete pDev->pPendingImage.exchange(nullptr);
}
