// interrupt.h - Ctrl-C: the first one asks the running job to end (it checks
// Interrupted() between waits); if the job has not ended 3 s later, or on a
// second Ctrl-C, the program ends at once.
#ifndef QX_TOOL_INTERRUPT_H
#define QX_TOOL_INTERRUPT_H

namespace qx {

void InstallInterruptHandler();
bool Interrupted();

}  // namespace qx

#endif  // QX_TOOL_INTERRUPT_H
