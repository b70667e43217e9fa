// qx upload: configuration, calibration and lookup tables into a camera.
//
// The library uploads from a directory tree whose file names it builds from
// the camera's product code, unit number and frequency. The user names the
// files instead: they are linked into such a tree in a fresh temporary
// directory, which is removed afterwards. Progress comes from the library's
// per-table messages.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "camera.h"
#include "commands.h"
#include "progress.h"
#include "qx_tool.h"

namespace qx {

namespace {

// Checks the user's files, asks the camera for the parts of the file names, links the files into a
// temporary tree and uploads them. With a calibration file a single library call does the upload;
// without one the configuration is sent, applied and stored by separate calls. Meanwhile a second
// thread draws progress from two atomic counters that the logging callback advances. The upload's
// result waits in eResult until that thread is joined, and only then becomes a Failure.
constexpr int kBlockBytes = 400;
constexpr long kMaxConfigBytes = 2048;
constexpr long kMaxLookupBytes = 32000;
// The position here is the table's index in the vector from FindLookupFiles and in the linking
// loop of RunUpload, so the order and the count of 4 must agree in all three places.
const char* const kLookupSuffixes[] = {"_lookup_spt.csv", "_lookup_tmp.csv", "_lookup_mmst.csv", "_lookup_zfine.csv"};

struct UploadOptions {
    std::string sDevice;
    std::string sConfig;
    std::string sCalib;
    std::string sLookupDir;
};

// Rounds up, since a partly filled block counts as a whole one: 400 bytes give 1 block, 401 give
// 800 / 400 = 2, and 0 give 0.
long BlocksOf(long iBytes)
{
    return (iBytes + kBlockBytes - 1) / kBlockBytes;
}

// Size of a regular, readable file; throws Failure naming the file.
long CheckedFileSize(const std::string& sPath, const char* szWhat, long iMaxBytes)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes.
    if (stat(sPath.c_str(), &st) != 0)
        throw Failure(Format("%s file %s: %s", szWhat, sPath.c_str(), strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throw Failure(Format("%s file %s: not a regular file", szWhat, sPath.c_str()));
    if (access(sPath.c_str(), R_OK) != 0)
        throw Failure(Format("%s file %s: %s", szWhat, sPath.c_str(), strerror(errno)));
    if (st.st_size == 0)
        throw Failure(Format("%s file %s: empty", szWhat, sPath.c_str()));
    // A limit of 0 means no limit, which is how the calibration file is checked.
    if (iMaxBytes > 0 && st.st_size > iMaxBytes)
        throw Failure(Format("%s file %s: %lld bytes, at most %ld allowed", szWhat, sPath.c_str(),
                             static_cast<long long>(st.st_size), iMaxBytes));
    return long(st.st_size);
}

// Values on the first line of a lookup file (for the progress total).
long LookupValues(const std::string& sPath)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pFile(fopen(sPath.c_str(), "r"), fclose);
    // Counts commas and starts at 1, so "5,6,7" gives 3. A file that cannot be opened also gives
    // 1; that only shifts the progress total.
    long iValues = 1;
    for (int c; pFile && (c = fgetc(pFile.get())) != EOF && c != '\n';)
        iValues += c == ',' ? 1 : 0;
    return iValues;
}

// The lookup files in a directory, by the table each one fills ("" = none).
std::vector<std::string> FindLookupFiles(const std::string& sDir)
{
    // Owning the handle here closes the directory on the throws below as well.
    std::unique_ptr<DIR, int (*)(DIR*)> pDir(opendir(sDir.c_str()), closedir);
    if (!pDir)
        throw Failure(Format("lookup directory %s: %s", sDir.c_str(), strerror(errno)));
    std::vector<std::string> aFound(4);
    while (const dirent* pEntry = readdir(pDir.get())) {
        const std::string sName = pEntry->d_name;
        for (size_t i = 0; i < 4; ++i) {
            const std::string sSuffix = kLookupSuffixes[i];
            // The length test must come first: for a name shorter than the suffix the subtraction
            // would wrap around. compare returns 0 on a match, so any other value skips the name.
            if (sName.size() < sSuffix.size() || sName.compare(sName.size() - sSuffix.size(), sSuffix.size(), sSuffix))
                continue;
            // readdir promises no order, so picking one of two matches would be arbitrary; the
            // user has to decide.
            if (!aFound[i].empty())
                throw Failure(Format("lookup directory %s: two files end in %s", sDir.c_str(), sSuffix.c_str()));
            aFound[i] = sDir + "/" + sName;
        }
    }
    bool bAny = false;
    for (const std::string& s : aFound) {
        if (s.empty())
            continue;
        // Matching looked at names alone. This rejects a subdirectory with a fitting name, an
        // empty file or one above the size limit.
        CheckedFileSize(s, "lookup", kMaxLookupBytes);
        bAny = true;
    }
    if (!bAny)
        throw Failure(Format("lookup directory %s: no file ending in _lookup_spt.csv, _lookup_tmp.csv, "
                             "_lookup_mmst.csv or _lookup_zfine.csv",
                             sDir.c_str()));
    return aFound;
}

// A relative link target is resolved from the directory holding the link, not from the current
// one, so the links in the temporary tree need absolute targets. From /data, "cal/a.bin" becomes
// "/data/cal/a.bin".
std::string AbsolutePath(const std::string& sPath)
{
    if (!sPath.empty() && sPath[0] == '/')
        return sPath;
    char szCwd[4096];
    if (!getcwd(szCwd, sizeof szCwd))
        throw Failure(Format("current directory: %s", strerror(errno)));
    return std::string(szCwd) + "/" + sPath;
}

// A name from the camera becomes part of a file name: nothing that leaves
// the directory.
std::string CheckedNamePart(const std::string& sText, const char* szWhat)
{
    if (sText.empty() || sText.find('/') != std::string::npos || sText == "." || sText == "..")
        throw Failure(Format("the camera's %s '%s' cannot name a file", szWhat, sText.c_str()));
    return sText;
}

// The temporary tree the library reads; removed by the destructor.
class UploadTree {
public:
    UploadTree()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char szTemplate[] = "/tmp/qx-upload-XXXXXX";
        if (!mkdtemp(szTemplate))
            throw Failure(Format("temporary directory: %s", strerror(errno)));
        m_sRoot = szTemplate;
        Mkdir("Configuration");
        Mkdir("Calibration");
    }
    ~UploadTree()
    {
        // Newest first, because a directory can only be removed once the links in it are gone.
        // remove deletes a link itself and not its target, so the user's files stay.
        for (auto it = m_aMade.rbegin(); it != m_aMade.rend(); ++it)
            remove(it->c_str());
        rmdir(m_sRoot.c_str());
    }
    const std::string& Root() const { return m_sRoot; }
    void Link(const std::string& sTarget, const std::string& sRelative)
    {
        const std::string sLink = m_sRoot + "/" + sRelative;
        if (symlink(AbsolutePath(sTarget).c_str(), sLink.c_str()) != 0)
            throw Failure(Format("%s: %s", sLink.c_str(), strerror(errno)));
        // Recorded only after symlink succeeded, so the destructor removes just what this object
        // made.
        m_aMade.push_back(sLink);
    }

private:
    void Mkdir(const char* szName)
    {
        const std::string s = m_sRoot + "/" + szName;
        if (mkdir(s.c_str(), 0700) != 0)
            throw Failure(Format("%s: %s", s.c_str(), strerror(errno)));
        m_aMade.push_back(s);
    }
    std::string m_sRoot;
    std::vector<std::string> m_aMade;
};

// Progress from the library's "Sending table (type=T), N bytes" messages:
// when a table starts, the ones before it are complete.
std::atomic<long> giBlocksDone(0), giBlocksStarted(0);

// Called by the library for its log messages; those that do not carry both numbers are ignored.
// The callback gets no context pointer, hence the counters at namespace level, atomic because the
// progress thread reads them.
void CountTables(char*, char* szMessage)
{
    const char* p = strstr(szMessage, "SendTable: Sending table (type=");
    int iType = 0, iBytes = 0;
    if (p && sscanf(p, "SendTable: Sending table (type=%d), %d bytes", &iType, &iBytes) == 2 && iBytes > 0) {
        // The old started count becomes the done count before the new table is added. A 2048-byte
        // table gives done 0, started 6; a 1000-byte table after it gives done 6, started 9.
        giBlocksDone = giBlocksStarted.load();
        giBlocksStarted += BlocksOf(iBytes);
    }
}

void CheckResult(QX_Result eResult, const UploadOptions& stOptions)
{
    switch (eResult) {
    case QX_Success: return;
    // RunUpload sets this code itself too, when it cannot read the whole configuration file.
    case QX_NO_CONFIG_FILE_FOUND:
        throw Failure(Format("configuration file %s: the library could not load it", stOptions.sConfig.c_str()));
    case QX_NO_CALIB_FILE_FOUND:
    case QX_BAD_CALIB_FILE:
        throw Failure(Format("calibration file %s: not a readable calibration file (%s)", stOptions.sCalib.c_str(),
                             ResultName(eResult).c_str()));
    default: throw Failure(Format("upload failed: %s", ResultName(eResult).c_str()));
    }
}

int RunUpload(const UploadOptions& stOptions)
{
    // The file checks come before the camera is contacted, so a mistyped path fails without
    // touching it.
    const long iConfigBytes = CheckedFileSize(stOptions.sConfig, "configuration", kMaxConfigBytes);
    if (!stOptions.sCalib.empty())
        CheckedFileSize(stOptions.sCalib, "calibration", 0);
    // Without a lookup directory this is four empty strings, so the later loops need no special
    // case.
    const std::vector<std::string> aLookups =
        stOptions.sLookupDir.empty() ? std::vector<std::string>(4) : FindLookupFiles(stOptions.sLookupDir);

    Camera clCamera(stOptions.sDevice);
    const std::string sProduct = CheckedNamePart(clCamera.QueryText(CMD_DE_GET_PRODUCT_CODE), "product code");
    const std::string sUnit = CheckedNamePart(clCamera.QueryText(CMD_DE_GET_UNIT_NUMBER), "unit number");
    uint16_t iFrequency = 0, aWoi[4] = {};
    {
        // As the library does: the frequency is 0 unless the answer says otherwise.
        uint8_t aReply[2] = {0, 0};
        int iLen = 2;
        QX_CmdRespCode_t iResp = 0;
        if (QX_IOCtl(clCamera.Handle(), CMD_DE_GET_FREQUENCY, nullptr, 0, &iResp, aReply, &iLen) != QX_Success)
            throw Failure(clCamera.Path() + ": the camera did not report its frequency");
        // Low byte first: the reply 0x2C, 0x01 gives 0x012C = 300.
        iFrequency = uint16_t(aReply[0] | (aReply[1] << 8));
    }
    // Stops at the first query that fails. The window then counts as 0 by 0, which makes the
    // progress total too small but does not stop the upload.
    const bool bWoi = clCamera.QueryU16(CMD_DE_GET_WOI_LEFT, &aWoi[0]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_TOP, &aWoi[1]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_RIGHT, &aWoi[2]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_BOTTOM, &aWoi[3]);
    // Both edges belong to the window, hence the + 1: left 10 and right 19 make 10 columns. The
    // casts read the edges as signed, so 0xFFFF is -1.
    const long iCols = bWoi ? int16_t(aWoi[2]) - int16_t(aWoi[0]) + 1 : 0;
    const long iRows = bWoi ? int16_t(aWoi[3]) - int16_t(aWoi[1]) + 1 : 0;

    // Expected blocks: configuration, calibration header, spatial and
    // temporal tables (temporal plus spatio-temporal), lookup tables.
    long iTotal = BlocksOf(iConfigBytes);
    // The product is multiplied by 3 before it is halved, since 3 / 2 alone would be 1 in
    // integers. For 2 rows and 3 columns: 1 header block, 244 bytes in 1 block and 1176 bytes in
    // 3, so 5 in all.
    if (!stOptions.sCalib.empty())
        iTotal += 1 + BlocksOf(iRows * (8 + 38 * iCols)) + BlocksOf(iRows * (32 + 120 * iCols) * 3 / 2);
    // Two bytes per value: 201 values are 402 bytes, so 2 blocks.
    for (const std::string& s : aLookups)
        if (!s.empty())
            iTotal += BlocksOf(2 * LookupValues(s));

    // Must outlive the library calls that read from it. As a local object it is also removed when
    // a Failure leaves this function.
    UploadTree clTree;
    // The precision pads with zeros to four digits: 20 becomes "0020" and a frequency of 0 becomes
    // "0000".
    const std::string sF = Format("%.4d", iFrequency);
    clTree.Link(stOptions.sConfig, "Configuration/" + sProduct + "_Config_Unit" + sUnit + "_" + sF + ".bin");
    if (!stOptions.sCalib.empty())
        clTree.Link(stOptions.sCalib, "Calibration/CalibrationDataUnit" + sUnit + "_" + sF + ".bin");
    // Lookup names carry the unit number but, unlike the two above, no frequency.
    for (size_t i = 0; i < 4; ++i)
        if (!aLookups[i].empty())
            clTree.Link(aLookups[i], "Calibration/CalibrationDataUnit" + sUnit + kLookupSuffixes[i]);

    // The callback sees messages only while an output is on: the file
    // output goes to /dev/null.
    QX_SetLogging(QX_LOG_INFO | QX_LOG_TO_FILE, "/dev/null", CountTables);
    ProgressLine clProgress;
    std::atomic<bool> bDone(false);
    // The thread uses locals by reference, so it has to be joined before they go away. Library
    // errors up to the join are kept in eResult rather than thrown, because destroying a
    // std::thread that is still joinable terminates the program.
    std::thread clShow([&] {
        while (!bDone) {
            const long iDone = giBlocksDone.load();
            clProgress.Show(Format("%s %ld of %ld blocks sent", Bar(double(iDone), double(iTotal)).c_str(), iDone,
                                   iTotal));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    QX_Result eResult = QX_Success;
    if (!stOptions.sCalib.empty()) {
        eResult = QX_SetConfigCalib(clCamera.Handle(), clTree.Root().c_str(), false);
    } else {
        // Configuration (and lookup tables) only; then stored in the camera.
        std::vector<uint8_t> aConfig(static_cast<size_t>(iConfigBytes));
        std::unique_ptr<FILE, int (*)(FILE*)> pFile(fopen(stOptions.sConfig.c_str(), "rb"), fclose);
        // The buffer has the size measured at the start, so a file that has shrunk since then
        // gives a short read and nothing is sent.
        if (!pFile || fread(aConfig.data(), 1, aConfig.size(), pFile.get()) != aConfig.size())
            eResult = QX_NO_CONFIG_FILE_FOUND;
        // Each step runs only if those before it succeeded, so a configuration that failed to send
        // or apply is not stored.
        if (eResult == QX_Success)
            eResult = QX_SendTable(clCamera.Handle(), CONFIG_FILE, aConfig.data(), int(aConfig.size()));
        if (eResult == QX_Success)
            eResult = QX_IOCtl(clCamera.Handle(), CMD_DE_APPLY_CONFIG, nullptr, 0, nullptr, nullptr, nullptr);
        // The lookup tables come from the linked tree, after the configuration is applied and
        // before the store command.
        if (eResult == QX_Success && !stOptions.sLookupDir.empty())
            eResult = QX_SetConfigCalib2(clCamera.Handle(), clTree.Root().c_str());
        if (eResult == QX_Success) {
            uint8_t aReply[2];
            int iLen = 2;
            QX_CmdRespCode_t iResp = 0;
            eResult = QX_IOCtl(clCamera.Handle(), CMD_DE_STORE_CALIB_CONFIG, nullptr, 0, &iResp, aReply, &iLen);
        }
    }
    QX_SetLogging(0, nullptr, nullptr);
    // The total is an estimate, so success sets the count to it and the bar ends full. After an
    // error the count covers the tables started, including the one under way.
    giBlocksDone = eResult == QX_Success ? iTotal : giBlocksStarted.load();
    bDone = true;
    // Joined before the last Show, so two threads never draw on clProgress at once.
    clShow.join();
    clProgress.Show(Format("%s %ld of %ld blocks sent", Bar(double(giBlocksDone), double(iTotal)).c_str(),
                           giBlocksDone.load(), iTotal),
                    true);
    clProgress.End();
    // Throws on anything but success; by now the thread has ended, and unwinding removes the
    // temporary tree.
    CheckResult(eResult, stOptions);
    fprintf(stderr, "uploaded to %s: configuration %s%s%s%s\n", clCamera.Path().c_str(), stOptions.sConfig.c_str(),
            stOptions.sCalib.empty() ? "" : ", calibration ", stOptions.sCalib.c_str(),
            stOptions.sLookupDir.empty() ? "" : (", lookup tables from " + stOptions.sLookupDir).c_str());
    return kExitOk;
}

}  // namespace

void AddUpload(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<UploadOptions>();
    CLI::App* pCommand =
        clApp.add_subcommand("upload", "upload configuration, calibration and lookup tables and store them");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    pCommand->add_option("--config", pOptions->sConfig, "configuration file (at most 2048 bytes)")->required();
    pCommand->add_option("--calib", pOptions->sCalib, "calibration file");
    pCommand->add_option("--lookup", pOptions->sLookupDir,
                         "directory with lookup tables (*_lookup_spt.csv, _tmp, _mmst, _zfine)");
    // Stores the job without running it. Both lambdas hold the shared_ptr, so the options outlive
    // AddUpload.
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunUpload(*pOptions); }; });
}

}  // namespace qx
