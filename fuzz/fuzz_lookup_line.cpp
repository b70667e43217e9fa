// libFuzzer target for the lookup-line parser: any bytes as the first line of
// a lookup file (terminated, as the reader hands it over), with the full
// capacity and with a small one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cal_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize >= QX_LOOKUP_FILE_MAX)
        return 0;
    const std::string szLine(reinterpret_cast<const char*>(pData), iSize);

    uint16_t aiValues[QX_LOOKUP_MAX_VALUES];
    int iCount = -1;
    QX_Result iResult = ParseLookupLine(szLine.c_str(), aiValues, QX_LOOKUP_MAX_VALUES, &iCount);
    if (iResult != QX_Success && iResult != QX_BAD_CALIB_FILE)
        std::abort();
    if (iResult == QX_Success && (iCount < 0 || iCount > QX_LOOKUP_MAX_VALUES))
        std::abort();

    // A smaller capacity refuses exactly the lines with more values.
    uint16_t aiFew[3];
    int iFew = -1;
    QX_Result iFewResult = ParseLookupLine(szLine.c_str(), aiFew, 3, &iFew);
    if (iResult == QX_Success) {
        const bool bFits = iCount <= 3;
        if (bFits != (iFewResult == QX_Success))
            std::abort();
        for (int i = 0; bFits && i < iCount; ++i)
            if (aiFew[i] != aiValues[i])
                std::abort();
    }
    return 0;
}
