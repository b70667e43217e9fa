// emulator_console.cpp - progress lines on standard output.
#include "emulator_console.h"

#include <cstdarg>
#include <cstdio>

void EmuPrint(const char* szFormat, ...)
{
    // One locked stream operation per line keeps lines of thirty threads whole.
    flockfile(stdout);
    va_list args;
    va_start(args, szFormat);
    vfprintf(stdout, szFormat, args);
    va_end(args);
    fflush(stdout);
    funlockfile(stdout);
}
