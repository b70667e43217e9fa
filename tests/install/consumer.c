/* Built as C99 against the installed header and library alone: the
 * specified functions and those for long-running streams. */
#include <stdio.h>
#include <string.h>

#include <qx_api.h>

int main(void)
{
    char szVersion[128];
    int iLength = (int)sizeof(szVersion);
    QX_STREAM_STATS stStats;
    QX_FRAME_HEADER stHeader;
    unsigned char abPixels[64];
    size_t iPixels = sizeof(abPixels);
    uint64_t iMono = 0, iReal = 0;
    const QX_Device_Handle_t hNone = 4711;

    if (QX_ReadVersionString(szVersion, &iLength) != QX_Success)
        return 1;
    printf("%s\n", szVersion);
    memset(&stStats, 0, sizeof(stStats));
    /* No device is open: every call refuses the handle. */
    if (QX_GetStreamStats(hNone, &stStats, sizeof(stStats)) != QX_BAD_HANDLE ||
        QX_GetFrameTimeout(hNone, &stHeader, abPixels, &iPixels, 0) != QX_BAD_HANDLE ||
        QX_GetFrameReceiveTime(hNone, &iMono, &iReal) != QX_BAD_HANDLE ||
        QX_SetReconnect(hNone, 500) != QX_BAD_HANDLE)
        return 1;
    if (stStats.connection_state != QX_CONNECTION_CONNECTED || QX_CONNECTION_LOST_RESULT != QX_DEVICE_NOT_FOUND)
        return 1;
    return QX_Exit() == QX_Success ? 0 : 1;
}
