// qx_ll.cpp - placeholder until the device connection and command channel land.
#include "qx_internal.h"
#include "qx_ll_internal.h"

QX_Result QX_LL_Close(QX_Device_Handle_t)
{
    return QX_BAD_HANDLE;
}
