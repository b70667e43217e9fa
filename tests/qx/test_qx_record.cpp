// qx record's hand-over between the fetching and the writing thread: bounded
// slots written in order, every frame published reaching the file, and a
// write error leaving only whole records behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qx_formats.h"
#include "qx_tool.h"
#include "record_slots.h"
#include "record_writer.h"

namespace {

// Exercises the slot hand-over from both ends. The test takes a free slot, fills it and publishes
// it, as a fetching thread would, and the slots are then drained either by the test's own calls or
// by a RecordWriter. One counter per frame determines its header, pixels and both times, so a
// record read back can be checked from that number alone. The writer tests compare the record file
// with its companion file of receive times, after the writer has gone out of scope.
constexpr int kCols = 8, kRows = 4;
constexpr size_t kPixelBytes = size_t(kCols) * kRows * 2;  // B only

// Fills a slot with a small B-only frame whose pixels all hold iCounter.
void FillSlot(qx::RecordSlot* pSlot, uint32_t iCounter)
{
    // Slots are used again, so the whole header is cleared first and nothing of an earlier frame
    // stays in it.
    pSlot->stHeader = QX_FRAME_HEADER{};
    pSlot->stHeader.ncols = kCols;
    pSlot->stHeader.nrows = kRows;
    pSlot->stHeader.bytesperpixel = 2;
    pSlot->stHeader.format = QX_FMT_B;
    pSlot->stHeader.framecounter = iCounter;
    // Only the low byte of the counter fits a pixel byte: frame 299 is filled with 43, the same as
    // frame 43. The header counter tells such frames apart.
    memset(pSlot->pPixels.get(), int(iCounter & 0xFF), kPixelBytes);
    pSlot->iLength = kPixelBytes;
    // The different offsets would reveal swapped times: counter 7 gives 1007 and 2007.
    pSlot->iRealtimeNs = 1000 + iCounter;
    pSlot->iMonotonicNs = 2000 + iCounter;
}

std::string TempPath(const char* szName)
{
    const char* szDir = getenv("TMPDIR");
    // The process id keeps test programs running at the same time off each other's files.
    return std::string(szDir ? szDir : "/tmp") + "/" + szName + "_" + std::to_string(getpid()) + ".3dd";
}

std::vector<std::string> Lines(const std::string& sPath)
{
    std::ifstream clIn(sPath);
    std::vector<std::string> aLines;
    // getline drops the line end, which is why the comparisons below add "\n" again. A file that
    // cannot be opened gives an empty list.
    for (std::string s; std::getline(clIn, s);)
        aLines.push_back(s);
    return aLines;
}

TEST(RecordSlots, BoundedByCountAndByBudgetAndWrittenInOrder)
{
    // Budget of three frames of kPixelBytes, at most five slots.
    qx::RecordSlots clSlots(5, 3 * kPixelBytes, kPixelBytes);
    std::vector<qx::RecordSlot*> aTaken;
    while (qx::RecordSlot* p = clSlots.TakeFree())
        aTaken.push_back(p);
    ASSERT_EQ(aTaken.size(), 5u) << "before any frame size is known, the count bounds";
    for (uint32_t i = 0; i < 5; ++i) {
        FillSlot(aTaken[i], i);
        clSlots.Publish(aTaken[i]);
    }
    // Two written and given back: three frames are in flight, the budget.
    for (uint32_t i = 0; i < 2; ++i) {
        qx::RecordSlot* p = clSlots.NextToWrite();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->stHeader.framecounter, i);
        clSlots.Release(p);
    }
    // Two of the five slots are empty here, but the three in flight hold 3 * 64 = 192 bytes, so it
    // is the budget that refuses and not the count.
    EXPECT_EQ(clSlots.TakeFree(), nullptr) << "the budget allows three frames of this size";
    // A wait for a slot ends when the writer gives one back.
    std::thread clWriter([&] {
        qx::RecordSlot* p = clSlots.NextToWrite();
        // The pause gives the main thread time to be waiting in TakeFree before the slot comes
        // back.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clSlots.Release(p);
    });
    qx::RecordSlot* pWaited = clSlots.TakeFree(std::chrono::seconds(10));
    // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    clWriter.join();
    ASSERT_NE(pWaited, nullptr);
    FillSlot(pWaited, 5);
    clSlots.Publish(pWaited);
    clSlots.Close();
    // Frames 0 and 1 were released above and frame 2 by the thread, so 3, 4 and the late 5 remain.
    for (uint32_t i = 3; i < 6; ++i) {
        qx::RecordSlot* p = clSlots.NextToWrite();
        ASSERT_NE(p, nullptr) << "slots published before Close are still written";
        EXPECT_EQ(p->stHeader.framecounter, i);
        clSlots.Release(p);
    }
    EXPECT_EQ(clSlots.NextToWrite(), nullptr);
    EXPECT_NE(clSlots.TakeFree(), nullptr);
}

TEST(RecordWriter, EveryPublishedFrameReachesTheFileWithItsTimes)
{
    const std::string sPath = TempPath("qx_record_all");
    const uint32_t kFrames = 300;
    // The budget of 1 MiB is far above 4 * 64 bytes, so here the slot count is the bound that
    // makes the loop wait.
    qx::RecordSlots clSlots(4, size_t(1) << 20, kPixelBytes);
    uint32_t iPublished = 0;
    {
        qx::RecordWriter clWriter(sPath, &clSlots);
        // Four slots for 300 frames: each is taken again as soon as the
        // writer gives it back.
        for (uint32_t i = 0; i < kFrames; ++i) {
            qx::RecordSlot* p = clSlots.TakeFree(std::chrono::seconds(10));
            ASSERT_NE(p, nullptr) << "the writer gave no slot back";
            FillSlot(p, i);
            clSlots.Publish(p);
            ++iPublished;
        }
        // Frames may still be queued when the loop ends, so the counts are compared only after
        // Finish.
        clWriter.Finish();
        EXPECT_EQ(clWriter.RecordsWritten(), iPublished);
        EXPECT_EQ(clWriter.BytesWritten(), iPublished * (qxf::kHeaderBytes + kPixelBytes));
    }

    std::vector<qxf::Frame> aFrames;
    std::string sError;
    ASSERT_TRUE(qxf::Read3ddFile(sPath, &aFrames, &sError)) << sError;
    const std::vector<std::string> aTimes = Lines(qxf::ReceiveTimesPathFor(sPath));
    ASSERT_EQ(aFrames.size(), iPublished);
    // One title line and 300 frame lines make 301, so the line of record k is at k + 1.
    ASSERT_EQ(aTimes.size(), iPublished + 1);
    EXPECT_EQ(aTimes[0] + "\n", qxf::ReceiveTimesHeaderLine());
    uint32_t iLast = 0;
    for (size_t k = 0; k < aFrames.size(); ++k) {
        const uint32_t iCounter = aFrames[k].stHeader.framecounter;
        // Strictly greater also rejects a record written twice.
        EXPECT_TRUE(k == 0 || iCounter > iLast) << "record " << k << " out of order";
        iLast = iCounter;
        EXPECT_EQ(aFrames[k].aPixels, std::vector<uint8_t>(kPixelBytes, uint8_t(iCounter & 0xFF)));
        EXPECT_EQ(aTimes[k + 1] + "\n", qxf::ReceiveTimesLine(k, iCounter, 1000 + iCounter, 2000 + iCounter));
    }
    remove(sPath.c_str());
    remove(qxf::ReceiveTimesPathFor(sPath).c_str());
}

// A file size limit makes the third record's write stop part-way, as a full
// disk would.
TEST(RecordWriter, WriteErrorLeavesWholeRecordsAndNamesTheFile)
{
    const std::string sPath = TempPath("qx_record_full");
    const size_t kRecord = qxf::kHeaderBytes + kPixelBytes;
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns an
    // error instead, which the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit stOld;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &stOld), 0);
    rlimit stLimit = stOld;
    // Two and a half records fit, so the cut falls inside the third. Only the soft limit is
    // lowered, which lets the old value be set again without privileges.
    stLimit.rlim_cur = rlim_t(2 * kRecord + kRecord / 2);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &stLimit), 0);

    // Eight slots for five frames: TakeFree need not wait for a slot from a writer that has
    // already failed.
    qx::RecordSlots clSlots(8, size_t(1) << 20, kPixelBytes);
    std::string sFailure;
    {
        qx::RecordWriter clWriter(sPath, &clSlots);
        for (uint32_t i = 0; i < 5; ++i) {
            qx::RecordSlot* p = clSlots.TakeFree();
            ASSERT_NE(p, nullptr);
            FillSlot(p, i);
            clSlots.Publish(p);
        }
        try {
            clWriter.Finish();
        } catch (const qx::Failure& e) {
            sFailure = e.what();
        }
        EXPECT_TRUE(clWriter.Failed());
        EXPECT_EQ(clWriter.RecordsWritten(), 2u);
    }
    // The limit holds for the whole process, so it is lifted before later tests write files.
    setrlimit(RLIMIT_FSIZE, &stOld);
    // rfind from position 0 tests for a prefix. Had Finish not thrown, sFailure would be empty and
    // fail here.
    EXPECT_EQ(sFailure.rfind(sPath + ": ", 0), 0u) << sFailure;

    std::vector<qxf::Frame> aFrames;
    std::string sError;
    EXPECT_TRUE(qxf::Read3ddFile(sPath, &aFrames, &sError)) << sError;
    EXPECT_EQ(aFrames.size(), 2u);
    // The title line and one line for each of the two whole records; the broken third has none.
    EXPECT_EQ(Lines(qxf::ReceiveTimesPathFor(sPath)).size(), 3u);
    remove(sPath.c_str());
    remove(qxf::ReceiveTimesPathFor(sPath).c_str());
}

TEST(RecordWriter, UncreatableFileIsAFailureNamingIt)
{
    qx::RecordSlots clSlots(2, size_t(1) << 20, kPixelBytes);
    const std::string sPath = "/nonexistent-dir/rec.3dd";
    try {
        // The constructor itself has to throw; FAIL is reached only if it returns.
        qx::RecordWriter clWriter(sPath, &clSlots);
        FAIL() << "no failure";
    } catch (const qx::Failure& e) {
        EXPECT_EQ(std::string(e.what()).rfind(sPath + ": ", 0), 0u) << e.what();
    }
}

}  // namespace
