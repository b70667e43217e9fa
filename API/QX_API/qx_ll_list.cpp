// qx_ll_list.cpp - the transport layer's list of open devices, set up with
// the library and torn down by QX_LL_Exit.
#include <cstdio>

#include "common.h"
#include "qx_internal.h"
#include "qx_ll_internal.h"

DRIVER_CONTEXT gLLDrvCtx = {nullptr, nullptr};
bool gbLLDrvCtxInitialized = false;

QX_Result QX_LL_Init()
{
    if (gbIsInitialized)
        return QX_Success;
    if (!gbLLDrvCtxInitialized) {
        gLLDrvCtx.pOpenDevices = nullptr;
        gLLDrvCtx.pMutex = new C_Mutex();
        gbLLDrvCtxInitialized = true;
    }
    QX_LOG(QX_LEVEL_INFO, "[____] QX_LL DriverInit: Done\n");
    return QX_Success;
}

namespace {

QX_Device_LL* FirstOpenDevice()
{
    C_MutexLock lock(gLLDrvCtx.pMutex);
    return gLLDrvCtx.pOpenDevices;
}

} // namespace

QX_Result QX_LL_Exit()
{
    if (!gbIsInitialized)
        return QX_NOT_INITIALIZED;
    if (gbLLDrvCtxInitialized) {
        while (QX_Device_LL* pDev = FirstOpenDevice()) {
            std::printf("QX_LL DriverCleanup -> Still open devices, closing\n");
            std::fflush(stdout);
            if (QX_LL_Close(pDev->iDeviceNum) != QX_Success)
                break; // never spin on a device that cannot be closed
        }
    }
    std::printf("QX_LL DriverCleanup -> All closed\n");
    std::fflush(stdout);
    if (gbLLDrvCtxInitialized) {
        gLLDrvCtx.pOpenDevices = nullptr;
        delete gLLDrvCtx.pMutex;
        gLLDrvCtx.pMutex = nullptr;
        gbLLDrvCtxInitialized = false;
    }
    return QX_Success;
}
