// progress.h - one live status line on a terminal (standard error), redrawn
// at most ten times a second; nothing when standard error is not a terminal.
#ifndef QX_TOOL_PROGRESS_H
#define QX_TOOL_PROGRESS_H

#include <chrono>
#include <string>

namespace qx {

class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    bool Enabled() const { return m_bTerminal; }
    // Redraws the line unless it was drawn less than 100 ms ago (bForce
    // draws anyway).
    void Show(const std::string& sText, bool bForce = false);
    // Ends the line so that later output starts on a fresh one.
    void End();

private:
    bool m_bTerminal;
    bool m_bShown = false;
    std::chrono::steady_clock::time_point m_tLast;
};

// "[#######.......]" of iWidth characters for iDone of iTotal.
std::string Bar(double dDone, double dTotal, int iWidth = 24);

}  // namespace qx

#endif  // QX_TOOL_PROGRESS_H
