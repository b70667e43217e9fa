// test_pattern.cpp - generated frame images.
#include "test_pattern.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Values are kept to their low 16 bits.
inline short Low16(int iValue) { return static_cast<short>(static_cast<uint16_t>(iValue)); }

enum { PLANE_B = 0, PLANE_Z = 1, PLANE_X = 2, PLANE_Y = 3 };

inline short* Plane(short* pPixels, int w, int y, int iPlane)
{
    return pPixels + static_cast<long>(4) * w * y + static_cast<long>(iPlane) * w;
}

} // namespace

// Columns 0 to 15 carry the row number in every plane, so a receiver can tell
// rows apart; the rest is a ramp in B and Z and centred coordinates in X and Y.
void GenerateTestpatternImage(short* pPixels, int w, int h)
{
    for (int y = 0; y < h; y++) {
        short* pB = Plane(pPixels, w, y, PLANE_B);
        short* pZ = Plane(pPixels, w, y, PLANE_Z);
        short* pX = Plane(pPixels, w, y, PLANE_X);
        short* pY = Plane(pPixels, w, y, PLANE_Y);
        for (int x = 0; x < w; x++) {
            if (x < 16) {
                pB[x] = pZ[x] = pX[x] = pY[x] = Low16(y);
            } else {
                pB[x] = Low16(x);
                pZ[x] = Low16(x + 2000);
                pX[x] = Low16((x - w / 2) * 14);
                pY[x] = Low16((y - h / 2) * 14);
            }
        }
    }
}

void GenerateRandomImage(short* pPixels, int w, int h)
{
    for (int y = 0; y < h; y++) {
        short* pB = Plane(pPixels, w, y, PLANE_B);
        short* pZ = Plane(pPixels, w, y, PLANE_Z);
        short* pX = Plane(pPixels, w, y, PLANE_X);
        short* pY = Plane(pPixels, w, y, PLANE_Y);
        for (int x = 0; x < w; x++) {
            pB[x] = Low16(x + 40);
            pZ[x] = Low16(650 + 32 * (rand() % 40));
            pX[x] = Low16((x - w / 2) * 14);
            pY[x] = Low16((y - h / 2) * 14);
        }
    }
}
