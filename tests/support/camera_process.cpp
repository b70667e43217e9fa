// camera_process.cpp - cameras in child processes, and process figures.
#include "camera_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "fake_camera.h"

namespace qxtest {

namespace {

// Runs cameras as child processes, waits until they are ready, and kills and reaps them. The
// emulator is ready when the kernel's TCP table shows its command ports listening, whereas a
// forked FakeCamera reports by writing one byte into a pipe. A start that fails after the fork
// goes through KillProcess, so the caller gets no half-started child. The deadlines of the polling
// loops use the steady clock, which changes of the system time do not move.
typedef std::chrono::steady_clock Clock;

} // namespace

// The ports run in steps of two from 1289 to 1317. The first one found not listening ends the
// check, and each port reads the table anew.
bool EmulatorPortsListening(pid_t iInNamespaceOf)
{
    for (int n = 0; n < 15; ++n) {
        if (!TcpPortListening(EmulatorProcess::CommandPort(n), iInNamespaceOf))
            return false;
    }
    return true;
}

bool TcpPortListening(int iPort, pid_t iInNamespaceOf)
{
    char szPort[16];
    // The table shows ports as four upper-case hex digits, so 1289 becomes ":0509 ". The colon and
    // the blank make the search match a whole port and not part of an address.
    std::snprintf(szPort, sizeof(szPort), ":%04X ", iPort);
    // /proc/<pid>/net shows the tables of that process's network namespace.
    std::ifstream clFile(iInNamespaceOf > 0 ? "/proc/" + std::to_string(iInNamespaceOf) + "/net/tcp"
                                            : std::string("/proc/net/tcp"));
    std::string sLine;
    std::getline(clFile, sLine); // column titles
    while (std::getline(clFile, sLine)) {
        // "  n: local_address rem_address st ..."; listening is state 0A.
        char szLocal[64], szRemote[64], szState[8];
        if (std::sscanf(sLine.c_str(), "%*d: %63s %63s %7s", szLocal, szRemote, szState) != 3)
            continue;
        // sscanf stops at the blank, so it is added again for the search pattern to match.
        std::string sLocal = std::string(szLocal) + " ";
        if (std::strcmp(szState, "0A") == 0 && sLocal.find(szPort) != std::string::npos)
            return true;
    }
    return false;
}

EmulatorProcess::~EmulatorProcess()
{
    Kill();
}

std::string EmulatorProcess::DevicePath(int n)
{
    return "127.0.0.1:" + std::to_string(CommandPort(n));
}

bool EmulatorProcess::Start(const char* szPath, int iReadyTimeoutMs, const std::string& szOutput)
{
    // One object owns at most one child; a second Start would otherwise lose the pid of the first.
    Kill();
    if (!szPath || szPath[0] == '\0')
        return false;
    m_iPid = fork();
    if (m_iPid < 0)
        return false;
    // The setting survives execl. The kernel sends the signal when the thread that forked ends, so
    // call Start from a thread that outlives the cameras' use.
    if (m_iPid == 0) {
        // The cameras must not outlive a test program that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int hIn = open("/dev/null", O_RDONLY);
        const int hOut = open(szOutput.empty() ? "/dev/null" : szOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (hIn < 0 || hOut < 0)
            _exit(127);
        dup2(hIn, 0);
        dup2(hOut, 1);
        dup2(hOut, 2);
        execl(szPath, szPath, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test program.
        _exit(127);
    }
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iReadyTimeoutMs);
    while (!EmulatorPortsListening()) {
        // A timeout of 0 makes a single check, so a program that exits early fails the start
        // without using up the whole wait.
        if (Clock::now() >= tEnd || WaitProcessGone(m_iPid, 0)) {
            Kill();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void EmulatorProcess::Kill()
{
    KillProcess(m_iPid);
    // With -1 a further Kill, such as the destructor's, does nothing.
    m_iPid = -1;
}

pid_t StartFakeCameraProcess(int iCommandPort, const std::function<void(FakeCamera&)>& fnSetup, int iReadyTimeoutMs)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return -1;
    const pid_t iPid = fork();
    if (iPid < 0) {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return -1;
    }
    if (iPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(aiPipe[0]);
        FakeCamera::Options stOptions;
        stOptions.iCommandPort = iCommandPort;
        // Lives until the process is killed; never destroyed.
        FakeCamera* pCamera = new FakeCamera(stOptions);
        if (fnSetup)
            fnSetup(*pCamera);
        if (!pCamera->Start())
            _exit(3);
        const char cReady = 1;
        if (write(aiPipe[1], &cReady, 1) != 1)
            _exit(4);
        // The child must never return from here, or it would go on running the test's own code as
        // a second copy.
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies leaves no writer: poll wakes, read
    // returns 0, and the start fails at once instead of at the timeout.
    close(aiPipe[1]);
    pollfd stPoll = {aiPipe[0], POLLIN, 0};
    char cReady = 0;
    const bool bReady = poll(&stPoll, 1, iReadyTimeoutMs) == 1 && read(aiPipe[0], &cReady, 1) == 1;
    close(aiPipe[0]);
    if (!bReady) {
        KillProcess(iPid);
        return -1;
    }
    return iPid;
}

void KillProcess(pid_t iPid)
{
    if (iPid <= 0)
        return;
    kill(iPid, SIGKILL);
    int iStatus = 0;
    // A signal can interrupt the wait before the child is reaped, so only EINTR repeats it.
    while (waitpid(iPid, &iStatus, 0) == -1 && errno == EINTR) {
    }
}

bool WaitProcessGone(pid_t iPid, int iTimeoutMs)
{
    if (iPid <= 0)
        return true;
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        int iStatus = 0;
        pid_t iResult = waitpid(iPid, &iStatus, WNOHANG);
        // ECHILD means there is no such child left to wait for, for instance because it was reaped
        // before, and counts as gone.
        if (iResult == iPid || (iResult == -1 && errno == ECHILD))
            return true;
        // Tested after waitpid, so that a timeout of 0 still looks once.
        if (Clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int OpenFileDescriptors()
{
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir)
        return -1;
    int iCount = 0;
    while (dirent* pEntry = readdir(pDir)) {
        // Leaves out "." and "..". With 0, 1 and 2 open and the directory on 3, four entries are
        // counted and 3 is returned.
        if (pEntry->d_name[0] != '.')
            ++iCount;
    }
    closedir(pDir);
    return iCount - 1; // the directory's own descriptor
}

long ResidentKb()
{
    std::ifstream clFile("/proc/self/status");
    std::string sLine;
    while (std::getline(clFile, sLine)) {
        // strtol skips the blanks after the title and stops before the unit.
        if (sLine.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(sLine.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace qxtest
