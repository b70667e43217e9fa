// cal_upload.cpp - uploads configuration files, calibration tables and lookup
// tables from a directory tree on the host into a camera. Everything reaches
// the camera through QX_IOCtl, either as single commands or as tables cut
// into 400-byte blocks.
//
// Each upload works in memory of its own; only uploads for the same camera
// take turns (C_CameraUploadLock), so several cameras are calibrated at once.
//
// Files on disk are untrusted: every table is converted only when it covers
// the camera's window, every file name must fit its buffer, and a lookup line
// is parsed within its terminated buffer.
#include "cal_upload.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "qx_commands.h"
#include "qx_internal.h"
#include "qxapi_guard.h"
#include "qxapi_calls.h"

namespace {

// One camera takes one upload at a time: two uploads for the same camera
// would interleave their table blocks, which the camera assembles by type
// and offset. Uploads for different cameras share nothing and run side by
// side. A camera's lock exists while an upload for it holds or waits for it.
class C_CameraUploadLock {
public:
    explicit C_CameraUploadLock(QX_Device_Handle_t hDev) : m_hDev(hDev)
    {
        S_Entry* pEntry;
        {
            std::lock_guard<std::mutex> clLock(Registry());
            pEntry = &Entries()[hDev];
            ++pEntry->iUsers;
        }
        pEntry->clMutex.lock();
        m_pEntry = pEntry;
    }
    ~C_CameraUploadLock()
    {
        m_pEntry->clMutex.unlock();
        std::lock_guard<std::mutex> clLock(Registry());
        if (--m_pEntry->iUsers == 0)
            Entries().erase(m_hDev);
    }

private:
    C_CameraUploadLock(const C_CameraUploadLock&) = delete;
    C_CameraUploadLock& operator=(const C_CameraUploadLock&) = delete;
    struct S_Entry {
        std::mutex clMutex;
        int iUsers = 0; // under Registry()
    };
    // Entries stay where they are while others are added or erased.
    static std::mutex& Registry()
    {
        static std::mutex clRegistry;
        return clRegistry;
    }
    static std::map<QX_Device_Handle_t, S_Entry>& Entries()
    {
        static std::map<QX_Device_Handle_t, S_Entry> mEntries;
        return mEntries;
    }
    const QX_Device_Handle_t m_hDev;
    S_Entry* m_pEntry = nullptr;
};

const int kMultimodeCalibNumber = 3143;
// The widest number a 16-bit frequency prints as; names built with it are the
// longest an upload can need.
const int kWidestFrequency = 65535;

// ---- little-endian helpers ----

void PutLE32(unsigned char* p, uint32_t iValue)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(iValue >> (8 * i));
}

uint16_t GetLE16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// ---- commands ----

// A command without reply buffer; the result of the exchange.
QX_Result SendCommand(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, const void* pParam, int iLength)
{
    return QX_IOCtl(hDev, iCmd, const_cast<void*>(pParam), iLength, nullptr, nullptr, nullptr);
}

QX_Result SendValue16(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, uint16_t iValue)
{
    const unsigned char abValue[2] = {static_cast<unsigned char>(iValue), static_cast<unsigned char>(iValue >> 8)};
    return SendCommand(hDev, iCmd, abValue, 2);
}

// Sends the first value of a T table. A table too short to hold one counts as
// absent: the command then carries a null parameter, which the transport
// refuses, as for an absent table.
void SendFirstValue(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, const int16_t* pTable, uint32_t iTableSize)
{
    SendCommand(hDev, iCmd, (pTable && iTableSize >= 2) ? pTable : nullptr, 2);
}

// A query with a 2-byte reply buffer. The value is taken over only when the
// query succeeded; reply bytes that did not arrive keep the preset value.
QX_Result Query16(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd, uint16_t* piValue)
{
    unsigned char abReply[2] = {static_cast<unsigned char>(*piValue), static_cast<unsigned char>(*piValue >> 8)};
    QX_CmdRespCode_t iRespCode = 0;
    int iLength = 2;
    QX_Result iResult = QX_IOCtl(hDev, iCmd, nullptr, 0, &iRespCode, abReply, &iLength);
    if (iResult == QX_Success)
        *piValue = GetLE16(abReply);
    return iResult;
}

// A store command: no parameter, a 2-byte reply buffer.
QX_Result SendStoreCommand(QX_Device_Handle_t hDev, QX_CmdCode_t iCmd)
{
    unsigned char abReply[2] = {0, 0};
    QX_CmdRespCode_t iRespCode = 0;
    int iLength = 2;
    return QX_IOCtl(hDev, iCmd, nullptr, 0, &iRespCode, abReply, &iLength);
}

// Cameras of device type 0 may support multimode; others never do. A failed
// query counts as no support.
uint16_t QueryMultimodeSupport(QX_Device_Handle_t hDev, int16_t iDeviceType)
{
    uint16_t iSupport = 0;
    if (iDeviceType == 0 && Query16(hDev, CMD_DE_GET_MULTIMODE_SUPPORT, &iSupport) != QX_Success) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API Open: Unable to get support for multimode\n", hDev);
        iSupport = 0;
    }
    return iSupport;
}

// ---- the camera an upload is for ----

// What an upload needs of the device-table entry, copied when it starts.
struct S_UploadTarget {
    char szProductCode[sizeof(__QX_Device_Context::productcode)];
    char szUnitNo[sizeof(__QX_Device_Context::unitno)];
    int16_t iDeviceType;
    int iTop, iBottom, iLeft, iRight;

    int Rows() const { return iBottom - iTop + 1; }
    int Columns() const { return iRight - iLeft + 1; }
    // The window lies on the calibration grid (rows 0..131, columns 0..175)
    // and is not empty; the output buffers are sized for exactly that.
    bool WindowOnGrid() const
    {
        return iTop >= 0 && iLeft >= 0 && iTop <= iBottom && iLeft <= iRight && iBottom < TVB_GRID_ROWS &&
               iRight < TVB_GRID_COLUMNS;
    }
    // The product code and unit number come from the camera and become part
    // of file names: a path separator in them would lead the upload to files
    // outside the caller's directory tree.
    bool NamesStayInPath() const
    {
        return std::strchr(szProductCode, '/') == nullptr && std::strchr(szUnitNo, '/') == nullptr;
    }
};

QX_Result RefuseCameraNames(QX_Device_Handle_t hDev, const char* szFunction)
{
    QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API %s: Product code or unit number holds a path separator\n", hDev, szFunction);
    return QX_BAD_PARAMETERS;
}

S_UploadTarget TargetOf(const __QX_Device_Context& stEntry)
{
    S_UploadTarget stTarget;
    std::memcpy(stTarget.szProductCode, stEntry.productcode, sizeof(stTarget.szProductCode));
    stTarget.szProductCode[sizeof(stTarget.szProductCode) - 1] = '\0';
    std::memcpy(stTarget.szUnitNo, stEntry.unitno, sizeof(stTarget.szUnitNo));
    stTarget.szUnitNo[sizeof(stTarget.szUnitNo) - 1] = '\0';
    stTarget.iDeviceType = stEntry.devicetype;
    stTarget.iTop = stEntry.woi_top;
    stTarget.iBottom = stEntry.woi_bottom;
    stTarget.iLeft = stEntry.woi_left;
    stTarget.iRight = stEntry.woi_right;
    return stTarget;
}

// ---- file names ----

// Formats into a name buffer; false when the name would not fit.
bool FormatName(char (&szName)[QX_UPLOAD_NAME_SIZE], const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
bool FormatName(char (&szName)[QX_UPLOAD_NAME_SIZE], const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int n = std::vsnprintf(szName, sizeof(szName), szFormat, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof(szName))) {
        szName[0] = '\0';
        return false;
    }
    return true;
}

const char* const kLookupSuffixes[4] = {"_lookup_spt.csv", "_lookup_tmp.csv", "_lookup_mmst.csv", "_lookup_zfine.csv"};
const int kLookupTypes[4] = {SPATIO_TEMPORAL_LUTABLE, TEMPORAL_LUTABLE, MMST_LUTABLE, ZFINE_LUTABLE};

const char* const kMultimodeConfigSuffixes[4] = {"_MS_ST_Continuous", "_MS_ST_Alternate", "_MS_Temporal_Continuous",
                                                  "_MS_Temporal_AlternateBanks"};
const int kMultimodeConfigTypes[4] = {CONFIG_FILE_MS_ST_CONT, CONFIG_FILE_MS_ST_ALT, CONFIG_FILE_MS_TEMP_CONT,
                                      CONFIG_FILE_MS_TEMP_ALT};

struct S_LookupNames {
    char aszLookup[4][QX_UPLOAD_NAME_SIZE];
};

struct S_UploadNames {
    char szConfig[QX_UPLOAD_NAME_SIZE];
    char aszMultimodeConfig[4][QX_UPLOAD_NAME_SIZE];
    char szCalib[QX_UPLOAD_NAME_SIZE];
    char szCalib2[QX_UPLOAD_NAME_SIZE]; // empty without multimode support
    char szCalib3[QX_UPLOAD_NAME_SIZE];
    S_LookupNames stLookup;
};

bool BuildLookupNames(const char* szPath, const S_UploadTarget& stTarget, S_LookupNames* pNames)
{
    bool bFits = true;
    for (int i = 0; i < 4; ++i)
        bFits = FormatName(pNames->aszLookup[i], "%s/Calibration/CalibrationDataUnit%s%s", szPath, stTarget.szUnitNo,
                           kLookupSuffixes[i]) &&
                bFits;
    return bFits;
}

bool BuildUploadNames(const char* szPath, const S_UploadTarget& stTarget, int iFrequency, int iFrequency2,
                      bool bMultimode, S_UploadNames* pNames)
{
    const char* szProduct = stTarget.szProductCode;
    const char* szUnit = stTarget.szUnitNo;
    bool bFits = FormatName(pNames->szConfig, "%s/Configuration/%s_Config_Unit%s_%.4d.bin", szPath, szProduct, szUnit,
                            iFrequency);
    for (int i = 0; i < 4; ++i)
        bFits = FormatName(pNames->aszMultimodeConfig[i], "%s/Configuration/%s_Config_Unit%s_%.4d%s.bin", szPath,
                           szProduct, szUnit, iFrequency, kMultimodeConfigSuffixes[i]) &&
                bFits;
    bFits = FormatName(pNames->szCalib, "%s/Calibration/CalibrationDataUnit%s_%.4d.bin", szPath, szUnit, iFrequency) &&
            bFits;
    if (bMultimode)
        bFits = FormatName(pNames->szCalib2, "%s/Calibration/CalibrationDataUnit%s_%.4d.bin", szPath, szUnit,
                           iFrequency2) &&
                bFits;
    else
        pNames->szCalib2[0] = '\0';
    bFits = FormatName(pNames->szCalib3, "%s/Calibration/CalibrationDataUnit%s_%.4d.bin", szPath, szUnit,
                       kMultimodeCalibNumber) &&
            bFits;
    return BuildLookupNames(szPath, stTarget, &pNames->stLookup) && bFits;
}

// ---- files ----

// Size of an open file, or -1 when it cannot be told; leaves the position at
// the start.
long FileSize(FILE* fp)
{
    if (std::fseek(fp, 0, SEEK_END) != 0)
        return -1;
    long iSize = std::ftell(fp);
    if (std::fseek(fp, 0, SEEK_SET) != 0)
        return -1;
    return iSize;
}

// ---- lookup lines ----

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal integer at szText: blanks, an optional sign, at least one
// digit. Values beyond the 16-bit range saturate (they are refused anyway).
bool ReadDecimal(const char* szText, long* piValue)
{
    const long kSaturated = 1000000;
    const char* p = szText;
    while (IsBlank(*p))
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    long iValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (iValue < kSaturated)
            iValue = iValue * 10 + (*p - '0');
    }
    *piValue = bNegative ? -iValue : iValue;
    return true;
}

// ---- calibration upload ----

QX_Result RefuseWindow(QX_Device_Handle_t hDev, const char* szFunction, const S_UploadTarget& stTarget)
{
    QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API %s: Window rows %d..%d, columns %d..%d is outside the calibration grid\n",
           hDev, szFunction, stTarget.iTop, stTarget.iBottom, stTarget.iLeft, stTarget.iRight);
    return QX_BAD_PARAMETERS;
}

QX_Result RefuseTables(QX_Device_Handle_t hDev, const char* szFilename)
{
    QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API LoadAndSendCalibFile: Tables do not cover the window (%s)\n", hDev,
           szFilename);
    return QX_BAD_CALIB_FILE;
}

// refK is opaque; its length goes to the transport as it stands (which
// refuses more than a command parameter holds).
int RefKLength(const TVBCalibrationTable& stTable)
{
    if (!stTable.refK)
        return 0;
    return stTable.header.refKTableSize > INT_MAX ? INT_MAX : static_cast<int>(stTable.header.refKTableSize);
}

// What one calibration upload works in: the records of the files it reads
// and the tables converted from them, sized for the camera's window. Each
// upload has its own, freed when it ends, so uploads for different cameras
// never share memory.
struct S_CalibWork {
    TVBCalibrationTable stMain = {};
    TVBCalibrationTable stSecond = {};     // file of the second frequency
    TVBCalibrationTable stMultimode = {};  // multimode spatio-temporal file
    std::unique_ptr<unsigned char[]> pSpatial;
    std::unique_ptr<unsigned char[]> pTemporal; // two tables back to back
    std::unique_ptr<unsigned char[]> pMultimode;
    int iSpatialSize = 0;
    int iTemporalSize = 0; // of one temporal table until the second is added
    int iMultimodeSize = 0;

    S_CalibWork() = default;
    ~S_CalibWork()
    {
        TVBFreeCalibrationTable(&stMain);
        TVBFreeCalibrationTable(&stSecond);
        TVBFreeCalibrationTable(&stMultimode);
    }
    S_CalibWork(const S_CalibWork&) = delete;
    S_CalibWork& operator=(const S_CalibWork&) = delete;

    // The output buffers for a window of iRows x iCols (on the calibration
    // grid), zeroed: parts a converter leaves unwritten go out as zeros.
    // False when memory is short.
    bool Allocate(int iRows, int iCols)
    {
        iTemporalSize = iRows * (32 + 120 * iCols);
        iSpatialSize = iRows * (8 + 38 * iCols);
        iMultimodeSize = iRows * (32 + 136 * iCols);
        pSpatial.reset(new (std::nothrow) unsigned char[size_t(iSpatialSize)]());
        pTemporal.reset(new (std::nothrow) unsigned char[2 * size_t(iTemporalSize)]());
        pMultimode.reset(new (std::nothrow) unsigned char[size_t(iMultimodeSize)]());
        return pSpatial && pTemporal && pMultimode;
    }
};

// LoadAndSendCalibFile under the camera's upload lock.
QX_Result SendCalibFilesLocked(QX_Device_Handle_t hDev, const char* szFilename, const char* szFilename2,
                               const char* szFilename3)
{
    S_UploadTarget stTarget;
    {
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stTarget = TargetOf(*clEntry);
    }
    if (!szFilename)
        return QX_BAD_PARAMETERS;
    if (!stTarget.WindowOnGrid())
        return RefuseWindow(hDev, "LoadAndSendCalibFile", stTarget);
    const int iTop = stTarget.iTop, iBottom = stTarget.iBottom, iLeft = stTarget.iLeft, iRight = stTarget.iRight;
    S_CalibWork w;
    if (!w.Allocate(stTarget.Rows(), stTarget.Columns())) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API LoadAndSendCalibFile: Not enough memory for the calibration tables\n",
               hDev);
        return QX_Failure;
    }

    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API LoadAndSendCalibFile: Read file %s\n", hDev, szFilename);
    int iBanks = 0;
    if (TVBReadCalibrationFile(szFilename, &w.stMain, &iBanks) != 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API LoadAndSendCalibFile: File not found (%s)\n", hDev, szFilename);
        return QX_NO_CALIB_FILE_FOUND;
    }
    const TVBCalibrationTable& ctable = w.stMain;
    const uint16_t iMultimode = QueryMultimodeSupport(hDev, stTarget.iDeviceType);

    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API LoadAndSendCalibFile: Sending header, %d bytes\n", hDev, TVB_HEADER_BYTES);
    // A table that did not reach the camera ends the upload: storing the
    // rest would leave an incomplete calibration in the camera, reported as
    // success.
    TVBCalibrationHeader stHeader = ctable.header;
    if (QX_Result iSent = QX_SendTable(hDev, CALIBRATION_HEADER, &stHeader, TVB_HEADER_BYTES))
        return iSent;

    SendCommand(hDev, CMD_DE_APPLY_CALIB_HEADER, nullptr, 0);
    SendFirstValue(hDev, CMD_DE_SET_TMP_T, ctable.tmpTTable, ctable.header.tmpTTableSize);
    SendFirstValue(hDev, CMD_DE_SET_SPT_T, ctable.sptTTable, ctable.header.sptTTableSize);
    SendFirstValue(hDev, CMD_DE_SET_SPTTMP_T, ctable.sptTmpTTable, ctable.header.sptTmpTTableSize);
    SendCommand(hDev, CMD_DE_SET_DARK_T0, &ctable.darkT0, 2);
    SendCommand(hDev, CMD_DE_SET_DARK_BETA, &ctable.ASubBDrkBeta, 2);

    if (TC_CreateSpatialTable(iTop, iBottom, iLeft, iRight, w.pSpatial.get(), ctable, iBanks) < 0)
        return RefuseTables(hDev, szFilename);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API LoadAndSendCalibFile: Sending Spatial calibration table, %d bytes...\n", hDev,
           w.iSpatialSize);
    if (QX_Result iSent = QX_SendTable(hDev, SPATIAL_CALTABLE, w.pSpatial.get(), w.iSpatialSize))
        return iSent;

    unsigned char* pTemporal = w.pTemporal.get();
    if (TC_CreateTemporalTable(iTop, iBottom, iLeft, iRight, pTemporal, ctable) < 0)
        return RefuseTables(hDev, szFilename);
    if (iMultimode != 0) {
        int iBanks2 = 0;
        if (!szFilename2 || TVBReadCalibrationFile(szFilename2, &w.stSecond, &iBanks2) != 0) {
            QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API LoadAndSendCalibFile: File not found 2 (%s)\n", hDev,
                   szFilename2 ? szFilename2 : "");
            return QX_NO_CALIB_FILE_FOUND;
        }
        if (TC_CreateTemporalTable(iTop, iBottom, iLeft, iRight, pTemporal + w.iTemporalSize, w.stSecond) < 0)
            return RefuseTables(hDev, szFilename2);
        w.iTemporalSize *= 2;
    } else {
        if (TC_CreateSpatioTemporalTable(iTop, iBottom, iLeft, iRight, pTemporal + w.iTemporalSize, ctable) < 0)
            return RefuseTables(hDev, szFilename);
        w.iTemporalSize += w.iTemporalSize / 2;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API LoadAndSendCalibFile: Sending Temporal calibration table, %d bytes...\n", hDev,
           w.iTemporalSize);
    if (QX_Result iSent = QX_SendTable(hDev, TEMPORAL_CALTABLE, pTemporal, w.iTemporalSize))
        return iSent;

    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API LoadAndSendCalibFile: Sending partial reflection coefficient, %d bytes...\n",
           hDev, static_cast<int>(ctable.header.refKTableSize));
    SendCommand(hDev, CMD_DE_SET_REFK, ctable.refK, RefKLength(ctable));
    if (iMultimode != 0) {
        QX_LOG(QX_LEVEL_INFO,
               "[%4x] QX_API LoadAndSendCalibFile: Sending second partial reflection coefficient, %d bytes...\n", hDev,
               static_cast<int>(w.stSecond.header.refKTableSize));
        SendCommand(hDev, CMD_DE_SET_REFK2, w.stSecond.refK, RefKLength(w.stSecond));
    }

    int iBanks3 = 0;
    if (!szFilename3 || TVBReadCalibrationFile(szFilename3, &w.stMultimode, &iBanks3) != 0) {
        QX_LOG(QX_LEVEL_INFO,
               "[%4x] QX_API LoadAndSendCalibFile: Multimode Spatio-Temporal calibration table not loaded (%s).\n",
               hDev, szFilename3 ? szFilename3 : "");
        SendValue16(hDev, CMD_DE_SET_MMST_ENABLE, 0);
        return QX_Success;
    }
    // Converted before the camera is told to use it, so that a damaged file
    // never leaves the multimode table enabled without its content.
    if (TC_CreateMMSpatioTemporalTable(iTop, iBottom, iLeft, iRight, w.pMultimode.get(), ctable, w.stMultimode) < 0)
        return RefuseTables(hDev, szFilename3);
    SendValue16(hDev, CMD_DE_SET_MMST_ENABLE, 1);
    SendFirstValue(hDev, CMD_DE_SET_MMST_T, w.stMultimode.sptTmpTTable, w.stMultimode.header.sptTmpTTableSize);
    SendCommand(hDev, CMD_DE_SET_MMST_TEMPERATURE, &w.stMultimode.header.sptTmpTemperature, 2);
    QX_LOG(QX_LEVEL_INFO,
           "[%4x] QX_API LoadAndSendCalibFile: Sending Multimode Spatio-Temporal calibration table, %d bytes...\n",
           hDev, w.iMultimodeSize);
    return QX_SendTable(hDev, MMST_CALTABLE, w.pMultimode.get(), w.iMultimodeSize);
}

// ---- full upload ----

QX_Result EndSetConfigCalib(QX_Device_Handle_t hDev, QX_Result iResult)
{
    QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Error (code 0x%04x)\n", hDev, static_cast<unsigned>(iResult));
    return iResult;
}

// The file names and configuration files of one full upload: its own, on
// the heap (some 34 KB).
struct S_FullUploadFiles {
    S_UploadNames stNames;
    unsigned char abConfig[QX_CONFIG_FILE_MAX];
    unsigned char aabMultimodeConfig[4][QX_CONFIG_FILE_MAX];
};

// QX_SetConfigCalib after the handle check, under the camera's upload lock.
QX_Result UploadAllLocked(QX_Device_Handle_t hDev, const S_UploadTarget& stTarget, const char* szPath)
{
    if (!stTarget.WindowOnGrid())
        return EndSetConfigCalib(hDev, RefuseWindow(hDev, "SetConfigCalib", stTarget));
    if (!stTarget.NamesStayInPath())
        return EndSetConfigCalib(hDev, RefuseCameraNames(hDev, "SetConfigCalib"));
    const std::unique_ptr<S_FullUploadFiles> pFiles(new (std::nothrow) S_FullUploadFiles);
    if (!pFiles) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Not enough memory for the file names\n", hDev);
        return EndSetConfigCalib(hDev, QX_Failure);
    }
    S_UploadNames& stNames = pFiles->stNames;
    // Refused before anything is sent when the longest names would not fit.
    if (!BuildUploadNames(szPath, stTarget, kWidestFrequency, kWidestFrequency, true, &stNames)) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Path too long for the file names\n", hDev);
        return EndSetConfigCalib(hDev, QX_BAD_PARAMETERS);
    }

    uint16_t iFrequency = 0;
    if (Query16(hDev, CMD_DE_GET_FREQUENCY, &iFrequency) != QX_Success) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Unable to get frequency\n", hDev);
        return EndSetConfigCalib(hDev, QX_Failure);
    }
    const uint16_t iMultimode = QueryMultimodeSupport(hDev, stTarget.iDeviceType);
    uint16_t iFrequency2 = 0;
    if (iMultimode != 0 && Query16(hDev, CMD_DE_GET_FREQUENCY2, &iFrequency2) != QX_Success) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Unable to get frequency 2\n", hDev);
        return EndSetConfigCalib(hDev, QX_Failure);
    }
    BuildUploadNames(szPath, stTarget, iFrequency, iFrequency2, iMultimode != 0, &stNames);

    unsigned char* abConfig = pFiles->abConfig;
    int iConfigSize = LoadConfigFile(stNames.szConfig, abConfig, QX_CONFIG_FILE_MAX);
    if (iConfigSize == 0) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Bad main config file (%s)\n", hDev, stNames.szConfig);
        return EndSetConfigCalib(hDev, QX_NO_CONFIG_FILE_FOUND);
    }
    QX_Result iResult = SendConfigFile(hDev, CONFIG_FILE, abConfig, iConfigSize);
    if (iResult != QX_Success) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib: Could not send main config file (%s)\n", hDev,
               stNames.szConfig);
        return EndSetConfigCalib(hDev, iResult);
    }

    unsigned char (&aabMultimodeConfig)[4][QX_CONFIG_FILE_MAX] = pFiles->aabMultimodeConfig;
    int aiMultimodeConfigSize[4];
    for (int i = 0; i < 4; ++i)
        aiMultimodeConfigSize[i] =
            LoadConfigFile(stNames.aszMultimodeConfig[i], aabMultimodeConfig[i], QX_CONFIG_FILE_MAX);
    for (int i = 0; i < 4; ++i) {
        if (aiMultimodeConfigSize[i] > 0)
            SendConfigFile(hDev, kMultimodeConfigTypes[i], aabMultimodeConfig[i], aiMultimodeConfigSize[i]);
    }

    iResult = SendCalibFilesLocked(hDev, stNames.szCalib, stNames.szCalib2, stNames.szCalib3);
    if (iResult != QX_Success)
        return EndSetConfigCalib(hDev, iResult);

    bool bLookupFailed = false;
    for (int i = 0; i < 4; ++i) {
        if (LoadAndSendLookupFile(hDev, stNames.stLookup.aszLookup[i], kLookupTypes[i]) != QX_Success)
            bLookupFailed = true;
    }
    if (bLookupFailed)
        QX_LOG(QX_LEVEL_WARNING, "[%4x] QX_API SetConfigCalib: Lookup tables not loaded\n", hDev);

    iResult = SendStoreCommand(hDev, CMD_DE_STORE_CALIB_CONFIG);
    if (iResult != QX_Success)
        return EndSetConfigCalib(hDev, iResult);
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API SetConfigCalib: Done\n", hDev);
    return QX_Success;
}

} // namespace

// ---- internal steps ----

QX_Result ParseLookupLine(const char* szLine, uint16_t* pValues, int iMaxValues, int* piCount)
{
    if (!szLine || !piCount || (iMaxValues > 0 && !pValues))
        return QX_BAD_PARAMETERS;
    *piCount = 0;
    int iCount = 0;
    const char* p = szLine;
    long iValue = 0;
    // Each value starts at p; the next one right after the next comma.
    while (ReadDecimal(p, &iValue)) {
        if (iValue < 0 || iValue > 65535 || iCount >= iMaxValues)
            return QX_BAD_CALIB_FILE;
        pValues[iCount++] = static_cast<uint16_t>(iValue);
        const char* pComma = std::strchr(p, ',');
        if (!pComma)
            break;
        p = pComma + 1;
    }
    *piCount = iCount;
    return QX_Success;
}

QX_Result LoadAndSendLookupFile(QX_Device_Handle_t hDev, const char* szFilename, int iType)
{
    if (!szFilename)
        return QX_BAD_PARAMETERS;
    FILE* fp = std::fopen(szFilename, "re");
    if (!fp)
        return QX_NO_CALIB_FILE_FOUND;
    long iSize = FileSize(fp);
    if (iSize < 0 || iSize > QX_LOOKUP_FILE_MAX) {
        std::fclose(fp);
        return QX_BAD_CALIB_FILE;
    }
    char szLine[QX_LOOKUP_FILE_MAX];
    bool bRead = std::fgets(szLine, sizeof(szLine), fp) != nullptr;
    std::fclose(fp);
    if (!bRead || szLine[0] == '\0')
        return QX_BAD_CALIB_FILE;

    uint16_t aiValues[QX_LOOKUP_MAX_VALUES];
    int iCount = 0;
    QX_Result iResult = ParseLookupLine(szLine, aiValues, QX_LOOKUP_MAX_VALUES, &iCount);
    if (iResult != QX_Success)
        return iResult;
    unsigned char abTable[2 * QX_LOOKUP_MAX_VALUES];
    for (int i = 0; i < iCount; ++i) {
        abTable[2 * i] = static_cast<unsigned char>(aiValues[i]);
        abTable[2 * i + 1] = static_cast<unsigned char>(aiValues[i] >> 8);
    }
    return QX_SendTable(hDev, iType, abTable, 2 * iCount);
}

int LoadConfigFile(const char* szFilename, unsigned char* pBuffer, int iLen)
{
    if (!szFilename || !pBuffer)
        return 0;
    FILE* fp = std::fopen(szFilename, "rbe");
    if (!fp)
        return 0;
    QX_LOG(QX_LEVEL_INFO, "[____] QX_API LoadConfigFile: File %s\n", szFilename);
    int iLoaded = 0;
    long iSize = FileSize(fp);
    if (iSize == 0) {
        QX_LOG(QX_LEVEL_TRACE, "[____] QX_API LoadConfigFile: Config file not found\n");
    } else if (iSize > iLen) {
        QX_LOG(QX_LEVEL_ERROR, "[____] QX_API LoadConfigFile: Config file too big\n");
    } else {
        // A file that cannot be sized or delivers nothing is a read error;
        // one that shrank since is taken with the bytes actually read.
        size_t iRead = iSize > 0 ? std::fread(pBuffer, 1, static_cast<size_t>(iSize), fp) : 0;
        if (iRead == 0)
            QX_LOG(QX_LEVEL_ERROR, "[____] QX_API LoadConfigFile: Config file read error\n");
        iLoaded = static_cast<int>(iRead);
    }
    std::fclose(fp);
    return iLoaded;
}

QX_Result SendConfigFile(QX_Device_Handle_t hDev, int iType, void* pData, int iDataSize)
{
    QX_Result iResult = QX_SendTable(hDev, iType, pData, iDataSize);
    if (iResult == QX_Success)
        SendCommand(hDev, CMD_DE_APPLY_CONFIG, nullptr, 0);
    return iResult;
}

QX_Result LoadAndSendCalibFile(QX_Device_Handle_t hDev, const char* szFilename, const char* szFilename2,
                               const char* szFilename3)
{
    const C_CameraUploadLock clLock(hDev);
    return SendCalibFilesLocked(hDev, szFilename, szFilename2, szFilename3);
}

// ---- exported entry points ----

QX_EXPORT QX_Result QX_SendTable(QX_Device_Handle_t hDev, int iType, void* pData, int iDataSize)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    if (iDataSize < 0 || (iDataSize > 0 && !pData))
        return QX_BAD_PARAMETERS;
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API SendTable: Sending table (type=%d), %d bytes\n", hDev, iType, iDataSize);
    if (iDataSize == 0)
        return QX_Failure;
    if (GetDeviceIndex(hDev) < 0)
        return QX_BAD_HANDLE;

    const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
    unsigned char abBlock[QX_TABLE_BLOCK_SIZE];
    for (int iOffset = 0; iOffset < iDataSize;) {
        const int iBlockSize = iDataSize - iOffset < QX_TABLE_BLOCK_DATA ? iDataSize - iOffset : QX_TABLE_BLOCK_DATA;
        // Bytes after iBlockSize in the last block go out as zeros.
        std::memset(abBlock, 0, sizeof(abBlock));
        PutLE32(abBlock, static_cast<uint32_t>(iType));
        PutLE32(abBlock + 4, static_cast<uint32_t>(iBlockSize));
        PutLE32(abBlock + 8, static_cast<uint32_t>(iOffset));
        std::memcpy(abBlock + 12, pBytes + iOffset, static_cast<size_t>(iBlockSize));
        // A block that did not reach the camera leaves the table incomplete:
        // the rest is not sent and the failure is reported.
        QX_Result iResult = SendCommand(hDev, CMD_DE_SEND_TABLE_BLOCK, abBlock, QX_TABLE_BLOCK_SIZE);
        if (iResult != QX_Success) {
            QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SendTable: Block at offset %d not sent (code 0x%04x)\n", hDev,
                   iOffset, static_cast<unsigned>(iResult));
            return iResult;
        }
        iOffset += iBlockSize;
    }
    return QX_Success;
}
QX_API_GUARD_END("QX_SendTable")

QX_EXPORT QX_Result QX_SetConfigCalib(QX_Device_Handle_t hDev, const char* szPath, bool bOnlyDepthEnginePC)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_API SetConfigCalib: Begin\n", hDev);
    S_UploadTarget stTarget;
    {
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stTarget = TargetOf(*clEntry);
    }
    if (bOnlyDepthEnginePC)
        return QX_Success;
    if (!szPath)
        return QX_BAD_PARAMETERS;
    const C_CameraUploadLock clLock(hDev);
    return UploadAllLocked(hDev, stTarget, szPath);
}
QX_API_GUARD_END("QX_SetConfigCalib")

QX_EXPORT QX_Result QX_SetConfigCalib2(QX_Device_Handle_t hDev, const char* szPath)
try {
    const C_ApiCall clCall;
    if (!clCall.Admitted())
        return QX_NOT_INITIALIZED;
    QX_LOG(QX_LEVEL_TRACE, "[%4x] QX_API SetConfigCalib2: Begin\n", hDev);
    S_UploadTarget stTarget;
    {
        const C_DeviceEntry clEntry(hDev);
        if (!clEntry.Held())
            return QX_BAD_HANDLE;
        stTarget = TargetOf(*clEntry);
    }
    if (!szPath)
        return QX_BAD_PARAMETERS;
    // Lookup tables of two uploads for one camera are not interleaved either.
    const C_CameraUploadLock clLock(hDev);

    if (!stTarget.NamesStayInPath()) {
        QX_Result iResult = RefuseCameraNames(hDev, "SetConfigCalib2");
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib2: Error (code 0x%04x)\n", hDev,
               static_cast<unsigned>(iResult));
        return iResult;
    }
    S_LookupNames stNames;
    if (!BuildLookupNames(szPath, stTarget, &stNames)) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib2: Path too long for the file names\n", hDev);
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib2: Error (code 0x%04x)\n", hDev,
               static_cast<unsigned>(QX_BAD_PARAMETERS));
        return QX_BAD_PARAMETERS;
    }
    static const char* const kFailures[4] = {
        "[%4x] QX_API SetConfigCalib2: Could not send spt lookup file (%s)\n",
        "[%4x] QX_API SetConfigCalib2: Could not send tmp lookup file (%s)\n",
        "[%4x] QX_API SetConfigCalib2: Could not send mmst lookup file (%s)\n",
        "[%4x] QX_API SetConfigCalib2: Could not send z-fine lookup file (%s)\n"};
    for (int i = 0; i < 4; ++i) {
        if (LoadAndSendLookupFile(hDev, stNames.aszLookup[i], kLookupTypes[i]) != QX_Success)
            QX_LOG(QX_LEVEL_ERROR, kFailures[i], hDev, stNames.aszLookup[i]);
    }

    QX_Result iResult = SendStoreCommand(hDev, CMD_DE_STORE_LOOKUP_TABLES);
    if (iResult != QX_Success) {
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib2: CMD_DE_STORE_LOOKUP_TABLES failed\n", hDev);
        QX_LOG(QX_LEVEL_ERROR, "[%4x] QX_API SetConfigCalib2: Error (code 0x%04x)\n", hDev,
               static_cast<unsigned>(iResult));
        return iResult;
    }
    QX_LOG(QX_LEVEL_INFO, "[%4x] QX_API SetConfigCalib2: Done\n", hDev);
    return QX_Success;
}
QX_API_GUARD_END("QX_SetConfigCalib2")
