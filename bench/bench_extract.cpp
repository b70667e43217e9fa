// Frame extraction speed against a plain memcpy of the same bytes, all from a
// frame slot that is not in cache: every iteration takes the next of many
// frame-sized source buffers that together are larger than the last-level
// cache. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx_api.h"
#include "bayer_argb.h"
#include "stream_extract.h"

namespace {

constexpr int kRows = 480;
constexpr int kCols = 640;
constexpr size_t kFrameBytes = static_cast<size_t>(kRows) * kCols * 8;

// Many frames laid out one after another, rotated through so that each
// iteration reads a source that has left the caches.
struct ColdSlots {
    std::vector<uint8_t> clMemory;
    size_t iCount = 0;
    size_t iNext = 0;
    QX_FRAME_HEADER_EXT stHeader{};

    ColdSlots()
    {
        long iLlc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        size_t iTotal = std::max<size_t>(256u << 20, 2 * static_cast<size_t>(std::max(iLlc, 0L)));
        iTotal = std::min<size_t>(iTotal, 2048u << 20);
        iCount = iTotal / kFrameBytes + 1;
        clMemory.resize(iCount * kFrameBytes);
        for (size_t i = 0; i < clMemory.size(); ++i)
            clMemory[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        stHeader.version = 1;
        stHeader.bytesperpixel = 8;
        stHeader.nrows = kRows;
        stHeader.ncols = kCols;
    }
    const uint8_t* Next()
    {
        const uint8_t* p = clMemory.data() + iNext * kFrameBytes;
        iNext = (iNext + 1) % iCount;
        return p;
    }
};

ColdSlots& Slots()
{
    static ColdSlots s;
    return s;
}

std::vector<uint8_t>& Destination()
{
    static std::vector<uint8_t> d(kFrameBytes, 1);
    return d;
}

void ExtractColdSlot(benchmark::State& state, int iFlags, int iPixelFormat = 0)
{
    ColdSlots& S = Slots();
    uint8_t* pDst = Destination().data();
    QX_FRAME_HEADER_EXT stHeader = S.stHeader;
    stHeader.pixelformat = static_cast<uint8_t>(iPixelFormat);
    for (auto _ : state) {
        QX_Result r = ExtractFrameWindow(S.Next(), kFrameBytes, stHeader, -1, -1, -1, -1, iFlags, pDst,
                                         static_cast<int>(kFrameBytes));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

// Every format family, whole frame: (name, format word).
struct FormatCase {
    const char* szName;
    int iFlags;
    int iPixelFormat = 0;
};
const FormatCase kFormats[] = {
    {"PlanarDefault", QX_FMT_DEFAULT},
    {"InterleavedDefault", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED},
    {"PlanarB", QX_FMT_B},
    {"PlanarBZ", QX_FMT_B | QX_FMT_Z},
    {"InterleavedBZ", QX_FMT_B | QX_FMT_Z | QX_FMT_INTERLEAVED},
    {"InterleavedBZXY", QX_FMT_B | QX_FMT_Z | QX_FMT_XY | QX_FMT_INTERLEAVED},
    {"MirrorPlanar", QX_FMT_DEFAULT | QX_FMT_MIRROR},
    {"MirrorInterleaved", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED | QX_FMT_MIRROR},
    {"ScaledZ", QX_FMT_Z | QX_FMT_SCALE_Z},
    {"NegatedY", QX_FMT_XY | QX_FMT_NEGATE_Y},
    {"RadialZ", QX_FMT_RZ},
    {"Grey", QX_FMT_RGB},
    {"YuvColour", QX_FMT_RGB, 2},
    {"MirroredScaledInterleaved", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED | QX_FMT_MIRROR | QX_FMT_SCALE_Z},
};

// Output bytes of a whole-frame extraction with the format word.
size_t OutputBytes(int iFlags)
{
    return static_cast<size_t>(kRows) * kCols * static_cast<size_t>(BytesPerPixelFromFlags(iFlags));
}

void ExtractFormat(benchmark::State& state, int iFlags, int iPixelFormat)
{
    ExtractColdSlot(state, iFlags, iPixelFormat);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(OutputBytes(iFlags)));
}

// memcpy of as many bytes as the format delivers, from a cold slot.
void MemcpyBytes(benchmark::State& state, size_t iBytes)
{
    ColdSlots& S = Slots();
    uint8_t* pDst = Destination().data();
    for (auto _ : state) {
        std::memcpy(pDst, S.Next(), iBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(iBytes));
}

// Copy of exactly what a window reads: per row of the window, memcpy of
// each plane's run of its columns (planes: bit 0 B, 1 Z, 2 X, 3 Y).
void CopyPlaneSpans(benchmark::State& state, int iPlanes, int x, int y, int w, int h)
{
    ColdSlots& S = Slots();
    uint8_t* pDst = Destination().data();
    const size_t iRow = kCols * 8, iPlane = kCols * 2;
    for (auto _ : state) {
        const uint8_t* pSrc = S.Next();
        uint8_t* d = pDst;
        for (int r = y; r < y + h; ++r)
            for (int p = 0; p < 4; ++p)
                if (iPlanes & (1 << p)) {
                    std::memcpy(d, pSrc + r * iRow + p * iPlane + static_cast<size_t>(x) * 2,
                                static_cast<size_t>(w) * 2);
                    d += static_cast<size_t>(w) * 2;
                }
        benchmark::ClobberMemory();
    }
}

// Windows of interest in the middle of the frame, each against the copy of
// the rows and planes it reads.
struct WindowCase {
    const char* szName;
    int iFlags;
    int iPlanes;
    int w, h;
};
const WindowCase kWindows[] = {
    {"Planar160x120", QX_FMT_DEFAULT, 15, 160, 120},
    {"Interleaved160x120", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 15, 160, 120},
    {"PlanarB160x120", QX_FMT_B, 1, 160, 120},
    {"Planar64x48", QX_FMT_DEFAULT, 15, 64, 48},
    {"Interleaved64x48", QX_FMT_DEFAULT | QX_FMT_INTERLEAVED, 15, 64, 48},
    {"PlanarB64x48", QX_FMT_B, 1, 64, 48},
};

void ExtractWindow(benchmark::State& state, const WindowCase* pCase)
{
    ColdSlots& S = Slots();
    uint8_t* pDst = Destination().data();
    const int x = (kCols - pCase->w) / 2, y = (kRows - pCase->h) / 2;
    for (auto _ : state) {
        QX_Result r = ExtractFrameWindow(S.Next(), kFrameBytes, S.stHeader, x, y, pCase->w, pCase->h,
                                         pCase->iFlags, pDst, static_cast<int>(kFrameBytes));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

void CopyWindowSpans(benchmark::State& state, const WindowCase* pCase)
{
    CopyPlaneSpans(state, pCase->iPlanes, (kCols - pCase->w) / 2, (kRows - pCase->h) / 2, pCase->w, pCase->h);
}

// Whole-frame references of reading one plane (B) and three (Z, X, Y) row by
// row: the floor of the single-plane and radial formats in this layout.
const std::pair<const char*, int> kPlaneReads[] = {{"B", 1}, {"ZXY", 14}};

// Demosaicing a 640 x 480 mosaic (the first bytes of a cold slot) into ARGB.
void BayerToArgb(benchmark::State& state)
{
    ColdSlots& S = Slots();
    uint8_t* pDst = Destination().data();
    for (auto _ : state) {
        int r = BayerRGGBToARGB(S.Next(), kCols, pDst, kCols * 4, kCols, kRows);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCols * kRows * 4);
}

void RegisterFormats()
{
    benchmark::RegisterBenchmark("BM_Extract/BayerToArgb", BayerToArgb)
        ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
    for (const auto& pr : kPlaneReads)
        benchmark::RegisterBenchmark((std::string("BM_PlaneRows/") + pr.first).c_str(), CopyPlaneSpans, pr.second,
                                     0, 0, kCols, kRows)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
    for (const WindowCase& c : kWindows) {
        benchmark::RegisterBenchmark((std::string("BM_Window/") + c.szName).c_str(), ExtractWindow, &c)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("BM_WindowCopy/") + c.szName).c_str(), CopyWindowSpans, &c)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
    }
    std::map<size_t, bool> mSizes;
    for (const FormatCase& f : kFormats) {
        benchmark::RegisterBenchmark((std::string("BM_Extract/") + f.szName).c_str(), ExtractFormat, f.iFlags, f.iPixelFormat)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
        mSizes[OutputBytes(f.iFlags)] = true;
    }
    for (const auto& kv : mSizes)
        benchmark::RegisterBenchmark(("BM_Memcpy/" + std::to_string(kv.first)).c_str(), MemcpyBytes, kv.first)
            ->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(5);
}

// Console output plus the speed of each extraction relative to memcpy. The
// runs are interleaved at random and each one's fastest repetition (CPU
// time) is compared, so that other load on the machine weighs on all alike.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& r : reports) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            double& dBest = m_mBest[r.run_name.function_name];
            double dTime = r.GetAdjustedCPUTime();
            if (dBest == 0.0 || dTime < dBest)
                dBest = dTime;
        }
    }
    // Each extraction against memcpy of the bytes it delivers.
    void PrintRatios() const
    {
        std::printf("\n%d x %d frame from a cold slot; best repetition (CPU time), speed relative to memcpy of "
                    "the same output bytes:\n",
                    kCols, kRows);
        for (const FormatCase& f : kFormats) {
            auto itE = m_mBest.find(std::string("BM_Extract/") + f.szName);
            auto itM = m_mBest.find("BM_Memcpy/" + std::to_string(OutputBytes(f.iFlags)));
            if (itE == m_mBest.end() || itM == m_mBest.end())
                continue;
            std::printf("  %-28s %8.1f us  memcpy %8.1f us  ratio %.2f\n", f.szName, itE->second, itM->second,
                        itM->second / itE->second);
        }
        auto itB = m_mBest.find("BM_Extract/BayerToArgb");
        auto itBM = m_mBest.find("BM_Memcpy/" + std::to_string(static_cast<size_t>(kCols) * kRows * 4));
        if (itB != m_mBest.end() && itBM != m_mBest.end())
            std::printf("  %-28s %8.1f us  memcpy %8.1f us  ratio %.2f\n", "BayerToArgb", itB->second,
                        itBM->second, itBM->second / itB->second);
        std::printf("goal: every family >= 0.50 of memcpy of its output bytes\n");
        auto itMB = m_mBest.find("BM_Memcpy/" + std::to_string(static_cast<size_t>(kCols) * kRows * 2));
        for (const auto& pr : kPlaneReads) {
            auto it = m_mBest.find(std::string("BM_PlaneRows/") + pr.first);
            if (it != m_mBest.end() && itMB != m_mBest.end())
                std::printf("  reading plane(s) %-4s row by row: %8.1f us; one plane's memcpy %.1f us: ratio %.2f\n",
                            pr.first, it->second, itMB->second, itMB->second / it->second);
        }
        std::printf("\nwindows, against memcpy of exactly the rows and planes they read:\n");
        for (const WindowCase& c : kWindows) {
            auto itW = m_mBest.find(std::string("BM_Window/") + c.szName);
            auto itC = m_mBest.find(std::string("BM_WindowCopy/") + c.szName);
            if (itW == m_mBest.end() || itC == m_mBest.end())
                continue;
            std::printf("  %-28s %8.2f us  copy %8.2f us  ratio %.2f\n", c.szName, itW->second, itC->second,
                        itC->second / itW->second);
        }
        std::printf("goal: every window >= 0.80\n");
    }

private:
    std::map<std::string, double> m_mBest;
};

} // namespace

int main(int argc, char** argv)
{
    // Repetitions of different benchmarks are interleaved unless asked otherwise.
    std::vector<char*> args(argv, argv + argc);
    char szInterleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, szInterleave);
    int iArgs = static_cast<int>(args.size());
    benchmark::Initialize(&iArgs, args.data());
    Slots(); // fill the buffers before any timing
    Destination();
    RegisterFormats();
    RatioReporter clReporter;
    benchmark::RunSpecifiedBenchmarks(&clReporter);
    clReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
