// emulator_run.h - the emulator program as a child process with options of
// the test's choosing; its console (standard output and error) is read line
// by line so a test can wait for a line or count lines. Header only, so
// tests that link nothing of the library can use it too.
//
//   qxtest::EmulatorRun clEmu;
//   ASSERT_TRUE(clEmu.Start({"--cameras", "1", "--fault", "drop=0.5"}, 1));
//   clEmu.WaitForLine("[0] Fault drop: ", 3000);
//
// The child dies with the test program (PR_SET_PDEATHSIG) and runs in the
// test's own network namespace.
#ifndef QX_TEST_EMULATOR_RUN_H
#define QX_TEST_EMULATOR_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

class EmulatorRun {
public:
    using Clock = std::chrono::steady_clock;

    EmulatorRun() = default;
    ~EmulatorRun() { Stop(); }
    EmulatorRun(const EmulatorRun&) = delete;
    EmulatorRun& operator=(const EmulatorRun&) = delete;

    // Starts QX_EMULATOR_PATH (or szPath) with aArgs; with iReadyCameras above
    // 0 waits up to iTimeoutMs until that many cameras have printed their
    // address line (their listeners are up then). False when the program
    // ended or the cameras did not come up.
    bool Start(const std::vector<std::string>& aArgs, int iReadyCameras, int iTimeoutMs = 10000,
               const char* szPath = QX_EMULATOR_PATH)
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> aArgv = {szPath};
        aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> apArgv;
        for (std::string& sz : aArgv)
            apArgv.push_back(&sz[0]);
        apArgv.push_back(nullptr);
        m_iPid = fork();
        if (m_iPid < 0) {
            close(aiPipe[0]);
            close(aiPipe[1]);
            return false;
        }
        if (m_iPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int hNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(hNull, 0);
            dup2(aiPipe[1], 1);
            dup2(aiPipe[1], 2);
            execv(szPath, apArgv.data());
            _exit(127);
        }
        close(aiPipe[1]);
        m_hOut = aiPipe[0];
        m_clReader = std::thread([this] { ReadLines(); });
        if (iReadyCameras <= 0)
            return true;
        auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        std::unique_lock<std::mutex> lock(m_clMutex);
        while (CountLocked("Camera: ip address (") < iReadyCameras) {
            if (m_bEnded || m_clChanged.wait_until(lock, tEnd) == std::cv_status::timeout)
                return CountLocked("Camera: ip address (") >= iReadyCameras;
        }
        return true;
    }

    // Waits up to iTimeoutMs for the program to end by itself; its exit
    // status, or -1 when it is still running (or was killed).
    int WaitExit(int iTimeoutMs)
    {
        auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_iPid > 0) {
            int iStatus = 0;
            pid_t iDone = waitpid(m_iPid, &iStatus, WNOHANG);
            if (iDone == m_iPid) {
                m_iPid = -1;
                if (m_clReader.joinable())
                    m_clReader.join();
                return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
            }
            if (Clock::now() >= tEnd)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    void Stop()
    {
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, nullptr, 0);
            m_iPid = -1;
        }
        if (m_clReader.joinable())
            m_clReader.join();
        if (m_hOut >= 0) {
            close(m_hOut);
            m_hOut = -1;
        }
    }

    pid_t Pid() const { return m_iPid; }

    // Index of the first line from iFrom on containing szNeedle, or -1 when
    // none arrives within iTimeoutMs.
    long WaitForLine(const std::string& szNeedle, int iTimeoutMs, size_t iFrom = 0)
    {
        std::unique_lock<std::mutex> lock(m_clMutex);
        auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        for (;;) {
            for (size_t i = iFrom; i < m_aLines.size(); i++)
                if (m_aLines[i].find(szNeedle) != std::string::npos)
                    return static_cast<long>(i);
            iFrom = std::max(iFrom, m_aLines.size());
            if (m_bEnded || m_clChanged.wait_until(lock, tEnd) == std::cv_status::timeout) {
                for (size_t i = iFrom; i < m_aLines.size(); i++)
                    if (m_aLines[i].find(szNeedle) != std::string::npos)
                        return static_cast<long>(i);
                return -1;
            }
        }
    }

    int CountLines(const std::string& szNeedle)
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        return CountLocked(szNeedle);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        return m_aLines;
    }

    std::string Text()
    {
        std::string sz;
        for (const std::string& szLine : Lines())
            sz += szLine + "\n";
        return sz;
    }

private:
    int CountLocked(const std::string& szNeedle) const
    {
        return static_cast<int>(std::count_if(m_aLines.begin(), m_aLines.end(), [&](const std::string& s) {
            return s.find(szNeedle) != std::string::npos;
        }));
    }

    void ReadLines()
    {
        std::string szPartial;
        char acBuf[4096];
        for (;;) {
            ssize_t iRead = read(m_hOut, acBuf, sizeof(acBuf));
            if (iRead <= 0)
                break;
            szPartial.append(acBuf, static_cast<size_t>(iRead));
            size_t iEnd;
            std::lock_guard<std::mutex> lock(m_clMutex);
            while ((iEnd = szPartial.find('\n')) != std::string::npos) {
                m_aLines.push_back(szPartial.substr(0, iEnd));
                szPartial.erase(0, iEnd + 1);
            }
            m_clChanged.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_clMutex);
        if (!szPartial.empty())
            m_aLines.push_back(szPartial);
        m_bEnded = true;
        m_clChanged.notify_all();
    }

    pid_t m_iPid = -1;
    int m_hOut = -1;
    std::thread m_clReader;
    std::mutex m_clMutex;
    std::condition_variable m_clChanged;
    std::vector<std::string> m_aLines;
    bool m_bEnded = false;
};

} // namespace qxtest

#endif // QX_TEST_EMULATOR_RUN_H
