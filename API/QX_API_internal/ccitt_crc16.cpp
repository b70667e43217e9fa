// ccitt_crc16.cpp - table-driven CRC-16 over calibration tables: polynomial
// 0x1021, register preset 0x1D0F, most significant bit first, no final XOR.

#include "calibration.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x1021;
constexpr uint16_t kInitialValue = 0x1D0F;
constexpr unsigned int kContinuedFlag = 0x10000;

// Built at compile time rather than on first call, so concurrent first
// callers never race on the table.
constexpr std::array<uint16_t, 256> BuildCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned int i = 0; i < 256; ++i) {
        unsigned int value = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000) ? ((value << 1) ^ kPolynomial) : (value << 1);
        table[i] = static_cast<uint16_t>(value);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = BuildCrcTable();
static_assert(kCrcTable[1] == kPolynomial, "CRC table entry 1 is the polynomial");

uint16_t UpdateCrc(uint16_t crc, const unsigned char* buf, int n)
{
    if (buf == nullptr)
        return crc;
    for (int i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ buf[i]) & 0xFF]);
    return crc;
}

}  // namespace

extern "C" {

uint16_t ccitt_crc_init(void)
{
    return kInitialValue;
}

uint16_t ccitt_crc(const unsigned char* buf, int n)
{
    return UpdateCrc(kInitialValue, buf, n);
}

unsigned int ccitt_crc_more(const unsigned char* buf, int n, unsigned int init)
{
    return kContinuedFlag | UpdateCrc(static_cast<uint16_t>(init & 0xFFFF), buf, n);
}

}  // extern "C"
