// Ctrl-C and termination requests end every subcommand promptly.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qx {

namespace {

std::atomic<int> giSignals(0);

void OnSignal(int)
{
    if (giSignals.fetch_add(1) >= 1) {
        static const char szMsg[] = "\nqx: interrupted\n";
        (void)!write(2, szMsg, sizeof szMsg - 1);
        _exit(130);
    }
}

// Every wait of the library has a limit, but the longest (a table upload)
// last minutes: after the first request the job gets 3 s to end cleanly.
void Watchdog()
{
    while (giSignals.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    static const char szMsg[] = "\nqx: interrupted (did not end within 3 s)\n";
    (void)!write(2, szMsg, sizeof szMsg - 1);
    _exit(130);
}

}  // namespace

void InstallInterruptHandler()
{
    struct sigaction stAction = {};
    stAction.sa_handler = OnSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file size limit reached is a write error the job reports (and a
    // recording cuts back to its last whole record), not the end of qx.
    signal(SIGXFSZ, SIG_IGN);
    std::thread(Watchdog).detach();
}

bool Interrupted()
{
    return giSignals.load() != 0;
}

}  // namespace qx
