// qx record: a recording into a 3DD file, with each frame's host receive time
// in the receive-time file beside it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "interrupt.h"
#include "progress.h"
#include "qx_tool.h"

namespace qx {

namespace {

struct RecordOptions {
    std::string sDevice;
    std::string sPath;
    long iFrames = 0;       // 0: no frame limit
    double dSeconds = 0.0;  // 0: no time limit
    StreamOptions stStream;
};

struct FileCloser {
    void operator()(FILE* p) const { fclose(p); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForWriting(const std::string& sPath)
{
    File pFile(fopen(sPath.c_str(), "wb"));
    if (!pFile)
        throw Failure(Format("%s: %s", sPath.c_str(), strerror(errno)));
    return pFile;
}

// Each frame reaches the file before the next is awaited, so a recording
// ended in any way holds whole records up to the last frame written.
void WriteFrame(FILE* pFile, FILE* pTimes, const std::string& sPath, const qxf::Frame& stFrame, long iIndex,
                uint64_t iRealtimeNs, uint64_t iMonotonicNs)
{
    std::string sError;
    if (!qxf::Write3ddRecord(pFile, stFrame, &sError) || fflush(pFile) != 0)
        throw Failure(Format("%s: %s", sPath.c_str(), sError.empty() ? strerror(errno) : sError.c_str()));
    const std::string sLine =
        qxf::ReceiveTimesLine(uint64_t(iIndex), stFrame.stHeader.framecounter, iRealtimeNs, iMonotonicNs);
    if (fputs(sLine.c_str(), pTimes) < 0 || fflush(pTimes) != 0)
        throw Failure(Format("%s: %s", qxf::ReceiveTimesPathFor(sPath).c_str(), strerror(errno)));
}

int RunRecord(const RecordOptions& stOptions)
{
    Camera clCamera(stOptions.sDevice);
    File pFile = OpenForWriting(stOptions.sPath);
    File pTimes = OpenForWriting(qxf::ReceiveTimesPathFor(stOptions.sPath));
    fputs(qxf::ReceiveTimesHeaderLine().c_str(), pTimes.get());
    StartStream(clCamera, stOptions.stStream);
    const uint64_t iDropsBefore = clCamera.Stats().frames_dropped;

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    ProgressLine clProgress;
    qxf::Frame stFrame;
    long iCount = 0;
    uint64_t iGaps = 0, iBytes = 0;
    uint32_t iLastCounter = 0;
    while ((stOptions.iFrames == 0 || iCount < stOptions.iFrames) &&
           (stOptions.dSeconds <= 0 || elapsed() < stOptions.dSeconds)) {
        if (!clCamera.NextFrame(&stFrame))
            break;
        uint64_t iRealtimeNs = 0, iMonotonicNs = 0;
        clCamera.ReceiveTimes(&iRealtimeNs, &iMonotonicNs);
        WriteFrame(pFile.get(), pTimes.get(), stOptions.sPath, stFrame, iCount, iRealtimeNs, iMonotonicNs);
        if (iCount > 0 && stFrame.stHeader.framecounter > iLastCounter + 1)
            iGaps += stFrame.stHeader.framecounter - iLastCounter - 1;
        iLastCounter = stFrame.stHeader.framecounter;
        iBytes += qxf::kHeaderBytes + stFrame.aPixels.size();
        ++iCount;
        if (clProgress.Enabled()) {
            const uint64_t iDrops = clCamera.Stats().frames_dropped - iDropsBefore;
            const std::string sLimit = stOptions.iFrames ? Bar(double(iCount), double(stOptions.iFrames)) + " "
                                       : stOptions.dSeconds > 0 ? Bar(elapsed(), stOptions.dSeconds) + " "
                                                                : "";
            clProgress.Show(Format("%s%ld frames  %.1f fps  %llu dropped  %.1f MB", sLimit.c_str(), iCount,
                                   iCount / std::max(elapsed(), 1e-3),
                                   static_cast<unsigned long long>(std::max(iDrops, iGaps)), iBytes / 1e6));
        }
    }
    const double dSeconds = elapsed();
    clProgress.End();
    clCamera.Stop();
    const uint64_t iDrops = clCamera.Stats().frames_dropped - iDropsBefore;
    if (fclose(pFile.release()) != 0 || fclose(pTimes.release()) != 0)
        throw Failure(Format("%s: %s", stOptions.sPath.c_str(), strerror(errno)));
    fprintf(stderr, "%ld frames (%.1f MB) recorded to %s in %.1f s, %.1f fps, %llu dropped, %llu counter gaps%s\n",
            iCount, iBytes / 1e6, stOptions.sPath.c_str(), dSeconds, iCount / std::max(dSeconds, 1e-3),
            static_cast<unsigned long long>(iDrops), static_cast<unsigned long long>(iGaps),
            Interrupted() ? " (interrupted)" : "");
    return kExitOk;
}

}  // namespace

void AddRecord(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<RecordOptions>();
    CLI::App* pCommand = clApp.add_subcommand(
        "record", "record frames into a .3dd file (receive times in FILE.3dd.times) until a limit or Ctrl-C");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    pCommand->add_option("-o,--output", pOptions->sPath, "the .3dd file")
        ->required()
        ->check(CLI::Validator(
            [](std::string& s) {
                return s.size() > 4 && s.compare(s.size() - 4, 4, ".3dd") == 0 ? std::string()
                                                                              : "a recording is a .3dd file";
            },
            "FILE.3dd"));
    auto* pFrames = pCommand->add_option("--frames", pOptions->iFrames, "stop after N frames")
                        ->check(CLI::Range(1L, 1000000000L));
    pCommand->add_option("--seconds", pOptions->dSeconds, "stop after S seconds")
        ->check(CLI::Range(0.001, 1e9))
        ->excludes(pFrames);
    AddStreamOptions(pCommand, &pOptions->stStream);
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunRecord(*pOptions); }; });
}

}  // namespace qx
