// Links the upload object module with the rest of the library (reader,
// converters, API frame, command pass-through, logger) and calls its entry
// points with no camera open.
#include <cstdio>
#include <cstring>

#include "cal_upload.h"
#include "qx_api.h"

namespace {

// Compares the codes the upload functions return for an unopened handle, bad arguments and missing
// files with the expected ones. Expect counts each mismatch in giFailures and carries on, so one
// run reports them all, and main turns the count into the exit code.
int giFailures = 0;

void Expect(const char* szWhat, int iGot, int iWanted)
{
    if (iGot != iWanted) {
        std::printf("FAILED: %s: 0x%04x, expected 0x%04x\n", szWhat, iGot, iWanted);
        ++giFailures;
    }
}

} // namespace

int main()
{
    const QX_Device_Handle_t hNone = 0x1234;
    unsigned char abTable[10] = {1, 2, 3};
    Expect("QX_SendTable, no device", QX_SendTable(hNone, CONFIG_FILE, abTable, sizeof(abTable)), QX_BAD_HANDLE);
    // The handle is as unknown as before, yet another code is expected: the argument checks have
    // to come ahead of the handle lookup. The null and empty cases below rely on the same order.
    Expect("QX_SendTable, negative size", QX_SendTable(hNone, CONFIG_FILE, abTable, -1), QX_BAD_PARAMETERS);
    Expect("QX_SendTable, null data", QX_SendTable(hNone, CONFIG_FILE, nullptr, 5), QX_BAD_PARAMETERS);
    Expect("QX_SendTable, empty", QX_SendTable(hNone, CONFIG_FILE, abTable, 0), QX_Failure);
    Expect("QX_SetConfigCalib2", QX_SetConfigCalib2(hNone, "/nonexistent"), QX_BAD_HANDLE);
    Expect("QX_SetConfigCalib", QX_SetConfigCalib(hNone, "/nonexistent", false), QX_BAD_HANDLE);
    Expect("LoadAndSendCalibFile", LoadAndSendCalibFile(hNone, "/nonexistent/a.bin", "", ""), QX_BAD_HANDLE);
    // Here the missing file has to be reported rather than the unknown handle, the reverse of
    // LoadAndSendCalibFile above.
    Expect("LoadAndSendLookupFile", LoadAndSendLookupFile(hNone, "/nonexistent/a.csv", ZFINE_LUTABLE),
           QX_NO_CALIB_FILE_FOUND);
    Expect("LoadConfigFile", LoadConfigFile("/nonexistent/a.bin", abTable, sizeof(abTable)), 0);

    uint16_t aiValues[4];
    int iCount = 0;
    // There is room for four values but the line holds three: the blanks and the comma after the 3
    // must not produce a fourth.
    Expect("ParseLookupLine", ParseLookupLine(" 1, 2 ,3,\n", aiValues, 4, &iCount), QX_Success);
    Expect("ParseLookupLine count", iCount, 3);
    Expect("QX_Exit", QX_Exit(), QX_Success);

    if (giFailures == 0)
        std::printf("cal_upload object module: all entry points answer\n");
    return giFailures == 0 ? 0 : 1;
}
