// qx record: a recording into a 3DD file, with each frame's host receive time
// in the receive-time file beside it. This thread fetches frames into
// reusable slots; a writer thread of its own appends them to the files, so a
// slow moment of the disk never holds up the camera. Whole frames of the
// default format are written straight from the library's memory while the
// writer keeps up, and copied into the slots only while it is behind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "interrupt.h"
#include "progress.h"
#include "qx_tool.h"
#include "record_slots.h"
#include "record_writer.h"

namespace qx {

namespace {

struct RecordOptions {
    std::string sDevice;
    std::string sPath;
    long iFrames = 0;       // 0: no frame limit
    double dSeconds = 0.0;  // 0: no time limit
    StreamOptions stStream;
};

// Frames in flight between fetching and writing: enough to ride out a slow
// moment of the disk, bounded in memory.
constexpr size_t kMaxSlots = 16;
constexpr size_t kSlotBudgetBytes = size_t(128) << 20;
// Frames lent by the library and still waiting for the writer. One fewer
// than the library allows, so its ring keeps a slot more for the frames that
// arrive while the writer is behind.
constexpr size_t kMaxLent = QX_MAX_HELD_FRAMES - 1;

struct RecordCounts {
    long iQueued = 0;           // frames handed to the writer
    uint64_t iNotWritten = 0;   // frames dropped while every slot waited for the writer
    uint64_t iCounterGaps = 0;  // frames the counters say never reached us
    uint32_t iLastCounter = 0;
    bool bAny = false;

    void Saw(uint32_t iCounter)
    {
        if (bAny && iCounter > iLastCounter + 1)
            iCounterGaps += iCounter - iLastCounter - 1;
        iLastCounter = iCounter;
        bAny = true;
    }
};

// Every slot still waits for the writer, so a frame will be lost whatever
// this thread does. It is lost in the library's queue, which drops its oldest
// frame when full, rather than fetched here only to be thrown away: that work
// took the CPU the writer needed to catch up. The library's drops during the
// wait are the writer's, counted as not written.
RecordSlot* WaitForSlot(Camera& clCamera, RecordSlots& clSlots, const RecordWriter& clWriter,
                        RecordCounts* pCounts)
{
    const uint64_t iDropsBefore = clCamera.Stats().frames_dropped;
    RecordSlot* pSlot = nullptr;
    while (!pSlot && !Interrupted() && !clWriter.Failed())
        pSlot = clSlots.TakeFree(std::chrono::milliseconds(100));
    pCounts->iNotWritten += clCamera.Stats().frames_dropped - iDropsBefore;
    return pSlot;
}

// Frames the library dropped for other reasons than a full set of slots.
uint64_t LibraryDrops(Camera& clCamera, uint64_t iDropsBefore, const RecordCounts& stCounts)
{
    const uint64_t iDrops = clCamera.Stats().frames_dropped - iDropsBefore;
    return iDrops > stCounts.iNotWritten ? iDrops - stCounts.iNotWritten : 0;
}

// The next frame into the slot: lent when bLend allows and the writer is not
// behind with the frames lent already, copied otherwise. Both take the
// oldest queued frame, so the recording keeps the camera's order.
bool FetchIntoSlot(Camera& clCamera, RecordSlots& clSlots, RecordSlot* pSlot, bool bLend, RecordCounts* pCounts)
{
    bool bGot = false;
    try {
        if (bLend && clSlots.LentInFlight() < kMaxLent)
            bGot = clCamera.NextFrameLent(&pSlot->stHeader, &pSlot->pLent, &pSlot->iLength);
        else
            bGot = clCamera.NextFrameInto(&pSlot->stHeader, pSlot->pPixels.get(), pSlot->iCapacity, &pSlot->iLength);
    } catch (...) {
        clSlots.Release(pSlot);
        throw;
    }
    if (!bGot) {
        clSlots.Release(pSlot);
        return false;
    }
    clCamera.ReceiveTimes(&pSlot->iRealtimeNs, &pSlot->iMonotonicNs);
    pCounts->Saw(pSlot->stHeader.framecounter);
    clSlots.Publish(pSlot);
    ++pCounts->iQueued;
    return true;
}

int RunRecord(const RecordOptions& stOptions)
{
    Camera clCamera(stOptions.sDevice);
    RecordSlots clSlots(kMaxSlots, kSlotBudgetBytes, kMaxFrameBytes);
    RecordWriter clWriter(stOptions.sPath, &clSlots, [&clCamera](const uint8_t* p) { clCamera.GiveBack(p); });
    StartStream(clCamera, stOptions.stStream);
    // Lent frames are whole frames in the default layout.
    const bool bLend = stOptions.stStream.sWindow.empty() && DefaultFormat(stOptions.stStream);
    const uint64_t iDropsBefore = clCamera.Stats().frames_dropped;

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    ProgressLine clProgress;
    RecordCounts stCounts;
    while ((stOptions.iFrames == 0 || stCounts.iQueued < stOptions.iFrames) &&
           (stOptions.dSeconds <= 0 || elapsed() < stOptions.dSeconds) && !clWriter.Failed()) {
        RecordSlot* pSlot = clSlots.TakeFree();
        if (!pSlot)
            pSlot = WaitForSlot(clCamera, clSlots, clWriter, &stCounts);
        if (!pSlot || !FetchIntoSlot(clCamera, clSlots, pSlot, bLend, &stCounts))
            break;
        if (clProgress.Enabled()) {
            const uint64_t iDrops = LibraryDrops(clCamera, iDropsBefore, stCounts);
            const long iWritten = long(clWriter.RecordsWritten());
            const std::string sLimit = stOptions.iFrames ? Bar(double(iWritten), double(stOptions.iFrames)) + " "
                                       : stOptions.dSeconds > 0 ? Bar(elapsed(), stOptions.dSeconds) + " "
                                                                : "";
            clProgress.Show(Format("%s%ld frames  %.1f fps  %llu dropped  %llu not written  %.1f MB", sLimit.c_str(),
                                   iWritten, iWritten / std::max(elapsed(), 1e-3),
                                   static_cast<unsigned long long>(iDrops),
                                   static_cast<unsigned long long>(stCounts.iNotWritten),
                                   clWriter.BytesWritten() / 1e6));
        }
    }
    clProgress.End();
    clCamera.Stop();
    clWriter.Finish();
    const double dSeconds = elapsed();
    const uint64_t iDrops = LibraryDrops(clCamera, iDropsBefore, stCounts);
    const uint64_t iWritten = clWriter.RecordsWritten();
    fprintf(stderr,
            "%llu frames (%.1f MB) recorded to %s in %.1f s, %.1f fps, %llu dropped, %llu counter gaps, "
            "%llu not written (disk behind)%s\n",
            static_cast<unsigned long long>(iWritten), clWriter.BytesWritten() / 1e6, stOptions.sPath.c_str(),
            dSeconds, double(iWritten) / std::max(dSeconds, 1e-3), static_cast<unsigned long long>(iDrops),
            static_cast<unsigned long long>(stCounts.iCounterGaps),
            static_cast<unsigned long long>(stCounts.iNotWritten), Interrupted() ? " (interrupted)" : "");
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
