// emulator_console.h - progress lines on standard output.
#ifndef QX_EMULATOR_CONSOLE_H
#define QX_EMULATOR_CONSOLE_H

// Prints one line and flushes it, so that a reader of a pipe sees every line
// as soon as it is written.
void EmuPrint(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

#endif // QX_EMULATOR_CONSOLE_H
