// bench_qx_formats - writing one 640 x 480 frame as a binary PLY (encoding
// plus the file write to /dev/shm), against a plain copy of the same number
// of bytes in the same run. Goal: PLY writing at 200 MB/s or more.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "qx_formats.h"

namespace {

qxf::Frame PatternFrame()
{
    qxf::Frame f;
    f.stHeader.ncols = 640;
    f.stHeader.nrows = 480;
    f.stHeader.bytesperpixel = 8;
    f.stHeader.format = QX_FMT_DEFAULT;
    f.aPixels.resize(640 * 480 * 8);
    uint16_t* p = reinterpret_cast<uint16_t*>(f.aPixels.data());
    for (int r = 0; r < 480; ++r)
        for (int c = 0; c < 640; ++c) {
            p[r * 2560 + c] = uint16_t(c);
            p[r * 2560 + 640 + c] = uint16_t(r == 0 && c < 16 ? 0 : c + 2000);
            p[r * 2560 + 1280 + c] = uint16_t((c - 320) * 14);
            p[r * 2560 + 1920 + c] = uint16_t((r - 240) * 14);
        }
    return f;
}

const char* OutputPath()
{
    return "/dev/shm/bench_qx_formats.ply";
}

void BM_PlyWrite(benchmark::State& state)
{
    const qxf::Frame f = PatternFrame();
    std::string sBytes, sError;
    for (auto _ : state) {
        if (!qxf::EncodePly(f, false, state.range(0) != 0, &sBytes, &sError) ||
            !qxf::WriteWholeFile(OutputPath(), sBytes, &sError))
            state.SkipWithError(sError.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sBytes.size()));
    remove(OutputPath());
}
BENCHMARK(BM_PlyWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reference: the same bytes copied and written without encoding.
void BM_PlainWriteReference(benchmark::State& state)
{
    const std::string sSource(640 * 480 * 16, 'x');
    std::string sBytes, sError;
    for (auto _ : state) {
        sBytes = sSource;
        if (!qxf::WriteWholeFile(OutputPath(), sBytes, &sError))
            state.SkipWithError(sError.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sSource.size()));
    remove(OutputPath());
}
BENCHMARK(BM_PlainWriteReference)->Unit(benchmark::kMillisecond);

void BM_PngWrite(benchmark::State& state)
{
    const qxf::Frame f = PatternFrame();
    std::string sBytes, sError;
    for (auto _ : state)
        if (!qxf::EncodePng(f, qxf::Plane::Z, &sBytes, &sError))
            state.SkipWithError(sError.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 640 * 480 * 2);
}
BENCHMARK(BM_PngWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
