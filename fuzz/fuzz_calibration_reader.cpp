// libFuzzer target: an arbitrary calibration file is read, converted for a
// few windows (one taken from the file itself, unchecked) and released.
// Output buffers are sized for the whole calibration grid, the largest table
// a converter may accept; anything it accepts must fit and match its size.

#include "calibration.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kLargestTable = 4 * TVB_GRID_ROWS * (34 * TVB_GRID_COLUMNS + 8);

int TableSize(int blocks, int bytesPerCol, int top, int bottom, int left, int right)
{
    if (top > bottom)
        return 0;
    const int cols = left <= right ? right - left + 1 : 0;
    return blocks * (bottom - top + 1) * (bytesPerCol * cols + 8);
}

void ConvertWindow(const TVBCalibrationTable& t, int nBanks, int top, int bottom, int left, int right)
{
    static std::vector<unsigned char> out(kLargestTable);
    struct Result {
        int got;
        int blocks;
        int bytesPerCol;
    } results[] = {
        {TC_CreateTemporalTable(top, bottom, left, right, out.data(), t), 4, 30},
        {TC_CreateSpatioTemporalTable(top, bottom, left, right, out.data(), t), 2, 30},
        {TC_CreateSpatialTable(top, bottom, left, right, out.data(), t, nBanks), 1, 38},
        {TC_CreateMMSpatioTemporalTable(top, bottom, left, right, out.data(), t, t), 4, 34},
    };
    for (const Result& r : results)
        if (r.got != -1 && r.got != TableSize(r.blocks, r.bytesPerCol, top, bottom, left, right))
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("calib", 0);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

    TVBCalibrationTable table{};
    int nBanks = 0;
    if (TVBReadCalibrationFile(path, &table, &nBanks) == 0) {
        const TVBCalibrationHeader& h = table.header;
        const int top = h.bRow % TVB_GRID_ROWS;
        const int left = h.bCol % TVB_GRID_COLUMNS;
        ConvertWindow(table, nBanks, top, top + h.eRow % 4, left, left + h.eCol % 8);
        ConvertWindow(table, nBanks, 0, 0, 0, 0);
        ConvertWindow(table, nBanks, static_cast<int16_t>(h.Date), static_cast<int16_t>(h.Date >> 16),
                      static_cast<int16_t>(h.Time), static_cast<int16_t>(h.Time >> 16));
    }
    TVBFreeCalibrationTable(&table);
    close(fd);
    return 0;
}
