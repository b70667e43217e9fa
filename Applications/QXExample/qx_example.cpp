// qx_example.cpp - capture example: finds the cameras, opens the first one,
// prints its identity, sets mode, exposure and frame rate, grabs 200 frames
// and stores the last one as "qx_example.3dd".
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qx_api.h"

namespace {

const int kMaxDevices = 40;
const int kFramesToGrab = 200;
const uint16_t kShutterMs10 = 20; // 2.0 ms
const uint16_t kFPS = 40;
// Enough for 640 x 480 pixels of 8 bytes.
const size_t kImageBytes = 2457600;
const char* const k3DDFileName = "qx_example.3dd";

QX_DEVICE_INFO aDeviceInfo[kMaxDevices];
short aImage[kImageBytes / sizeof(short)];
QX_FRAME_HEADER stFrameHdr;

// Ends the program through the one failure path.
int Fail()
{
    QX_Exit();
    std::printf("Some error occured\n");
    return -1;
}

// Asks a text of the camera and prints it with its label; a failed query
// prints nothing.
void PrintTextQuery(QX_Device_Handle_t hDevice, QX_CmdCode_t iCmd, const char* szFormat)
{
    char szInfo[128];
    QX_CmdRespCode_t iRespCode = 0;
    int iRespBytes = 127;
    std::memset(szInfo, 0, sizeof(szInfo));
    if (QX_IOCtl(hDevice, iCmd, nullptr, 0, &iRespCode, szInfo, &iRespBytes) != QX_Success)
        return;
    if (iRespBytes < 0)
        iRespBytes = 0;
    if (iRespBytes > 127)
        iRespBytes = 127;
    szInfo[iRespBytes] = '\0';
    std::printf(szFormat, szInfo);
}

uint16_t QueryDeviceType(QX_Device_Handle_t hDevice)
{
    uint16_t iDeviceType = 0;
    QX_CmdRespCode_t iRespCode = 0;
    int iRespBytes = sizeof(iDeviceType);
    if (QX_IOCtl(hDevice, CMD_DE_GET_DEVICE_TYPE, nullptr, 0, &iRespCode, &iDeviceType, &iRespBytes) != QX_Success ||
        iRespCode != RESP_DE_OK)
        return 0;
    return iDeviceType;
}

// The camera mode for a device type; -1 for a type this program does not know.
int ModeForDeviceType(uint16_t iDeviceType)
{
    switch (iDeviceType) {
    case 0: return 12;
    case 1: return 17;
    case 2: return 25;
    case 4:
    case 5: return 35;
    default: return -1;
    }
}

// Sends a command with a 2-byte parameter; the response code is taken when
// bTakeRespCode is set.
QX_Result SendWord(QX_Device_Handle_t hDevice, QX_CmdCode_t iCmd, uint16_t iValue, bool bTakeRespCode)
{
    QX_CmdRespCode_t iRespCode = 0;
    return QX_IOCtl(hDevice, iCmd, &iValue, sizeof(iValue), bTakeRespCode ? &iRespCode : nullptr, nullptr, nullptr);
}

} // namespace

void QXLogCallback(char* szMetadata, char* szMessage)
{
    std::printf("LOG CALLBACK: [%s] %s\n", szMetadata, szMessage);
}

// Writes the frame header and the pixels it announces to "qx_example.3dd".
// A header announcing more pixels than the frame buffer holds is refused
// rather than writing memory that is not the frame.
bool SaveImageAs3DD(short* pPixels, QX_FRAME_HEADER* pstFrmHdr)
{
    const size_t iPixelBytes = size_t(pstFrmHdr->ncols) * pstFrmHdr->nrows * pstFrmHdr->bytesperpixel;
    if (iPixelBytes > kImageBytes)
        return false;
    FILE* pFile = std::fopen(k3DDFileName, "wb");
    if (!pFile)
        return false;
    bool bOk = std::fwrite(pstFrmHdr, 1, sizeof(QX_FRAME_HEADER), pFile) == sizeof(QX_FRAME_HEADER);
    if (bOk)
        bOk = std::fwrite(pPixels, 1, iPixelBytes, pFile) == iPixelBytes;
    if (std::fclose(pFile) != 0)
        bOk = false;
    return bOk;
}

int main()
{
    QX_Init();
    QX_SetLogging(0x2007, nullptr, QXLogCallback);

    int iNumDevices = kMaxDevices;
    const QX_Result iEnumResult = QX_EnumDevices2(aDeviceInfo, &iNumDevices);
    if (iEnumResult != QX_Success && iEnumResult != QX_TOO_MANY_DEVICES) {
        std::printf("ERROR: QX_EnumDevices2 code 0x%02x\n", unsigned(iEnumResult));
        return Fail();
    }
    if (iNumDevices == 0) {
        std::printf("ERROR: No QX devices are found\n");
        return Fail();
    }
    std::printf("Found %d QX devices\n", iNumDevices);

    QX_Device_Handle_t hDevice = 0;
    const QX_Result iOpenResult = QX_Open(aDeviceInfo[0].szPath, 0, &hDevice);
    if (iOpenResult != QX_Success) {
        std::printf("ERROR: QX_Open (code 0x%02x)\n", unsigned(iOpenResult));
        return Fail();
    }

    const uint16_t iDeviceType = QueryDeviceType(hDevice);
    std::printf("DeviceType: %d\n", int(iDeviceType));

    PrintTextQuery(hDevice, CMD_API_GET_VERSION, "QX_API version: %s\n");
    PrintTextQuery(hDevice, CMD_DE_GET_DE_VERSION, "DE version: %s\n");
    PrintTextQuery(hDevice, CMD_DE_GET_CA_VERSION, "CA version: %s\n");
    PrintTextQuery(hDevice, CMD_DE_GET_PRODUCT_CODE, "Product code: %s\n");
    PrintTextQuery(hDevice, CMD_DE_GET_UNIT_NUMBER, "S/N: %s\n");

    const int iMode = ModeForDeviceType(iDeviceType);
    if (iMode < 0) {
        std::printf("ERROR: Unknown DeviceType (%d)\n", int(iDeviceType));
        return Fail();
    }

    QX_Result iResult = SendWord(hDevice, CMD_DE_SET_MODE, uint16_t(iMode), true);
    if (iResult != QX_Success) {
        std::printf("ERROR: QX_IOCtl CMD_DE_SET_MODE failed (code 0x%02x)\n", unsigned(iResult));
        return Fail();
    }
    iResult = SendWord(hDevice, CMD_DE_SET_SHUTTER, kShutterMs10, true);
    if (iResult != QX_Success) {
        std::printf("ERROR: QX_IOCtl CMD_DE_SET_SHUTTER failed (code 0x%02x)\n", unsigned(iResult));
        return Fail();
    }
    iResult = SendWord(hDevice, CMD_DE_SET_FPS, kFPS, false);
    if (iResult != QX_Success) {
        std::printf("ERROR: QX_IOCtl CMD_DE_SET_FPS failed (code 0x%02x)\n", unsigned(iResult));
        return Fail();
    }

    iResult = QX_IOCtl(hDevice, CMD_DE_SENSOR_START, nullptr, 0, nullptr, nullptr, nullptr);
    if (iResult != QX_Success) {
        std::printf("ERROR: QX_IOCtl CMD_DE_SENSOR_START failed (code 0x%02x)\n", unsigned(iResult));
        return Fail();
    }

    for (int i = 0; i < kFramesToGrab; ++i) {
        size_t iSize = kImageBytes;
        iResult = QX_GetFrame(hDevice, &stFrameHdr, aImage, &iSize);
        if (iResult != QX_Success) {
            std::printf("ERROR: QX_GetFrame failed (code 0x%02x)\n", unsigned(iResult));
            return Fail();
        }
        std::printf("Got frame %d\n", i);
    }

    if (!SaveImageAs3DD(aImage, &stFrameHdr)) {
        std::printf("ERROR: SaveImageAs3DD failed\n");
        return Fail();
    }

    QX_IOCtl(hDevice, CMD_DE_SENSOR_STOP, nullptr, 0, nullptr, nullptr, nullptr);
    QX_Close(hDevice);
    QX_Exit();
    std::printf("ALL DONE OK\n");
    return 0;
}
