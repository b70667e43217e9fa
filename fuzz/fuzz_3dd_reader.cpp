// 3DD files as the qx tools read them: any bytes, parsed record by record and
// turned into every output format, must stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qx_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    size_t iOffset = 0;
    for (;;) {
        qxf::Frame stFrame;
        size_t iUsed = 0;
        std::string sError;
        if (qxf::Parse3ddRecord(pData + iOffset, iSize - iOffset, &stFrame, &iUsed, &sError) != qxf::ReadStatus::Ok)
            break;
        iOffset += iUsed;
        std::string sOut;
        qxf::EncodePly(stFrame, false, false, &sOut, &sError);
        qxf::EncodePcd(stFrame, true, &sOut, &sError);
        qxf::EncodePng(stFrame, qxf::Plane::Z, &sOut, &sError);
        if (iUsed == 52)
            break;  // records without pixels: one is enough
    }
    return 0;
}
