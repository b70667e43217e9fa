// camera_process.h - cameras in processes of their own, so that a test can
// kill one the hard way (SIGKILL) as a camera that loses power would die,
// plus the process figures (open descriptors, resident memory) that show
// whether something was left behind.
//
//   qxtest::EmulatorProcess clEmu;          // the fifteen emulated cameras
//   ASSERT_TRUE(clEmu.Start(QX_EMULATOR_PATH, 5000)); // waits until all listen
//   ... QX_Open("127.0.0.1:1289", ...) ...
//   clEmu.Kill();
//
//   pid_t iPid = qxtest::StartFakeCameraProcess(1401, [](qxtest::FakeCamera& cam) {
//       cam.SetCommandHook(...);             // runs in the child
//   });
//
// Both run in the test's own network namespace; a child dies with the test.
#ifndef QX_TEST_CAMERA_PROCESS_H
#define QX_TEST_CAMERA_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace qxtest {

class FakeCamera;

// The emulator program as a child process; its console output goes to
// szOutput (or /dev/null when empty).
class EmulatorProcess {
public:
    EmulatorProcess() = default;
    ~EmulatorProcess();

    // Starts the program szPath (QX_EMULATOR_PATH) and waits up to
    // iReadyTimeoutMs until all fifteen command ports listen; false (child
    // killed) when they do not.
    bool Start(const char* szPath, int iReadyTimeoutMs, const std::string& szOutput = std::string());
    // SIGKILL and reap; nothing when not running.
    void Kill();
    pid_t Pid() const { return m_iPid; }

    static int CommandPort(int n) { return 1289 + 2 * n; }
    // "127.0.0.1:<command port of camera n>"
    static std::string DevicePath(int n);

private:
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;
    pid_t m_iPid = -1;
};

// True when a TCP socket listens on iPort (any address) in this network
// namespace, or in that of process iInNamespaceOf when it is above 0.
bool TcpPortListening(int iPort, pid_t iInNamespaceOf = 0);
// All fifteen emulator command ports listen (see TcpPortListening).
bool EmulatorPortsListening(pid_t iInNamespaceOf = 0);

// Forks a child that runs a FakeCamera on command port iCommandPort, set up
// by fnSetup (called in the child before the camera starts). Returns the
// child's pid once the camera listens, or -1 (child killed) when it did not
// within iReadyTimeoutMs. Fork before the library starts threads.
pid_t StartFakeCameraProcess(int iCommandPort, const std::function<void(FakeCamera&)>& fnSetup,
                             int iReadyTimeoutMs = 5000);

// SIGKILL and reap a child; nothing for a pid of -1 or below.
void KillProcess(pid_t iPid);
// Waits up to iTimeoutMs for a child to end by itself; true when it did.
bool WaitProcessGone(pid_t iPid, int iTimeoutMs);

// Entries of /proc/self/fd.
int OpenFileDescriptors();
// VmRSS of this process in kB (-1 when unknown).
long ResidentKb();

} // namespace qxtest

#endif // QX_TEST_CAMERA_PROCESS_H
