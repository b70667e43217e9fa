// stop_signal.h - Ctrl-C and SIGTERM set one flag that the DDS programs'
// main loops poll, so they end cleanly instead of dying mid-sample.
#ifndef QX_DDS_STOP_SIGNAL_H
#define QX_DDS_STOP_SIGNAL_H

#include <signal.h>

#include <atomic>

inline std::atomic<bool> gbStop{false};

inline void OnStopSignal(int)
{
    gbStop.store(true);
}

inline void InstallSignalHandlers()
{
    struct sigaction stAction = {};
    stAction.sa_handler = OnStopSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
}

#endif // QX_DDS_STOP_SIGNAL_H
