// Lifetimes under careless use: several threads calling into the library
// while another closes the same device, opens another one or shuts the
// library down, and children started by the application. Whatever the order
// of the calls, the library must not crash, hang or disturb another device.
// Every race is driven round after round, its threads released together
// through a barrier.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_process.h"
#include "qx_api.h"
#include "qx_commands.h"
#include "socket_2.h"
#include "test_netns.h"

namespace {

using qxtest::EmulatorProcess;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// Each open costs ThreadSanitizer most of a second (120 MB of frame memory
// shadowed): fewer rounds, still enough to hit the races.
const int kRounds = 12;
#elif defined(__SANITIZE_ADDRESS__)
const int kRounds = 25;
#else
const int kRounds = 40;
#endif

// Socket descriptors of this process that a child would inherit.
std::vector<std::string> InheritableSockets()
{
    std::vector<std::string> aFound;
    for (int fd = 0; fd < 4096; ++fd) {
        const int iFlags = fcntl(fd, F_GETFD);
        if (iFlags < 0 || (iFlags & FD_CLOEXEC))
            continue;
        char szLink[64];
        char szTarget[256] = {0};
        std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
        if (readlink(szLink, szTarget, sizeof(szTarget) - 1) > 0 && std::strncmp(szTarget, "socket:", 7) == 0)
            aFound.push_back(std::to_string(fd) + " " + szTarget);
    }
    return aFound;
}

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "cameras only run in a network namespace of the test's own";
        ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 20000));
        ASSERT_EQ(QX_Init(), QX_Success);
    }

    void TearDown() override
    {
        QX_Exit();
        m_clEmulator.Kill();
    }

    static QX_Device_Handle_t OpenCamera(int n)
    {
        QX_Device_Handle_t hDev = 0;
        EXPECT_EQ(QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, &hDev), QX_Success) << "camera " << n;
        return hDev;
    }

    EmulatorProcess m_clEmulator;
};

// ---------------------------------------------------------------------------
// Children started by the application inherit none of the library's sockets:
// a camera stays free once the application is gone, whatever its children do.

TEST_F(LifetimeTest, NoSocketOfTheLibraryIsInheritedByAChild)
{
    const QX_Device_Handle_t hDev = OpenCamera(0);
    // The socket class in every role: listener, accepted and connected ends,
    // UDP sender and receiver.
    C_Socket clListener(0);
    ASSERT_TRUE(clListener.GetSocketActive());
    C_Socket clClient;
    C_Socket clUdpOut, clUdpIn;
    ASSERT_TRUE(clUdpOut.InitSendUDP(0x0100007f, 9, false));
    ASSERT_GT(clUdpIn.InitRecvUDP(0, false), 0);
    clClient.Connect("127.0.0.1", clListener.ListenOnPort(), 2000);
    ASSERT_TRUE(clListener.WaitForReadEvent(2000));
    C_Socket* pAccepted = clListener.AcceptConnection();
    ASSERT_NE(pAccepted, nullptr);

    EXPECT_EQ(InheritableSockets(), std::vector<std::string>());

    delete pAccepted;
    EXPECT_EQ(QX_Close(hDev), QX_Success);
}

} // namespace
