// The live status line of long-running subcommands.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qx {

// Redraws a status text in place on standard error, where a terminal test made once at
// construction decides whether anything is drawn.
ProgressLine::ProgressLine() : m_bTerminal(isatty(2) == 1) {}

ProgressLine::~ProgressLine()
{
    End();
}

void ProgressLine::Show(const std::string& sText, bool bForce)
{
    if (!m_bTerminal)
        return;
    const auto tNow = std::chrono::steady_clock::now();
    if (m_bShown && !bForce && tNow - m_tLast < std::chrono::milliseconds(100))
        return;
    m_tLast = tNow;
    m_bShown = true;
    // The carriage return goes back to the line's start, and the escape sequence erases what a
    // longer previous text left.
    fprintf(stderr, "\r%s\033[K", sText.c_str());
    fflush(stderr);
}

void ProgressLine::End()
{
    if (m_bShown)
        fputc('\n', stderr);
    m_bShown = false;
}

std::string Bar(double dDone, double dTotal, int iWidth)
{
    const double dFraction = dTotal > 0 ? (dDone > dTotal ? 1.0 : dDone / dTotal) : 0.0;
    // Rounds to nearest: 1 of 5 at width 24 is 4.8, plus 0.5 cut to 5 marks, leaving 19 dots.
    const int iFull = int(dFraction * iWidth + 0.5);
    return "[" + std::string(size_t(iFull), '#') + std::string(size_t(iWidth - iFull), '.') + "]";
}

}  // namespace qx
