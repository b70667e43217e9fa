// test_pattern.h - generated frame images. An image has h rows; every row
// holds four planes of w 16-bit values in the order B, Z, X, Y.
#ifndef QX_EMULATOR_TEST_PATTERN_H
#define QX_EMULATOR_TEST_PATTERN_H

void GenerateTestpatternImage(short* pPixels, int w, int h);
void GenerateRandomImage(short* pPixels, int w, int h);

#endif // QX_EMULATOR_TEST_PATTERN_H
