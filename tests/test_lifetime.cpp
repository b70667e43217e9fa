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

// Releases a fixed number of threads at once, round after round.
class Barrier {
public:
    explicit Barrier(int iCount) : m_iCount(iCount) {}
    void Wait()
    {
        std::unique_lock<std::mutex> clLock(m_clMutex);
        const int iGeneration = m_iGeneration;
        if (++m_iArrived == m_iCount) {
            m_iArrived = 0;
            ++m_iGeneration;
            m_clCond.notify_all();
            return;
        }
        m_clCond.wait(clLock, [&] { return iGeneration != m_iGeneration; });
    }

private:
    std::mutex m_clMutex;
    std::condition_variable m_clCond;
    const int m_iCount;
    int m_iArrived = 0;
    int m_iGeneration = 0;
};

// Runs each function on a thread of its own, all released together.
void RunTogether(const std::vector<std::function<void()>>& afnWork)
{
    Barrier clStart(static_cast<int>(afnWork.size()));
    std::vector<std::thread> aThreads;
    for (const auto& fnWork : afnWork)
        aThreads.emplace_back([&clStart, &fnWork] {
            clStart.Wait();
            fnWork();
        });
    for (auto& clThread : aThreads)
        clThread.join();
}

// Ends the test program when a round hangs: a call that never returns must
// fail the run in bounded time, not hold it until the suite's time-out.
class Watchdog {
public:
    Watchdog(int iSeconds, const char* szWhat) : m_szWhat(szWhat)
    {
        m_clThread = std::thread([this, iSeconds] {
            std::unique_lock<std::mutex> clLock(m_clMutex);
            if (!m_clCond.wait_for(clLock, std::chrono::seconds(iSeconds), [this] { return m_bDisarmed; })) {
                std::fprintf(stderr, "hung: %s\n", m_szWhat);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> clLock(m_clMutex);
            m_bDisarmed = true;
        }
        m_clCond.notify_all();
        m_clThread.join();
    }

private:
    const char* m_szWhat;
    std::mutex m_clMutex;
    std::condition_variable m_clCond;
    bool m_bDisarmed = false;
    std::thread m_clThread;
};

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

    // A camera closed a moment ago may still count as busy until the
    // emulator has seen the connection end.
    static QX_Result OpenRetryingBusy(int n, QX_Device_Handle_t* phDev)
    {
        const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(10);
        QX_Result iResult;
        while ((iResult = QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, phDev)) == QX_DEVICE_BUSY &&
               Clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return iResult;
    }

    static QX_Device_Handle_t OpenCamera(int n)
    {
        QX_Device_Handle_t hDev = 0;
        EXPECT_EQ(OpenRetryingBusy(n, &hDev), QX_Success) << "camera " << n;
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

// ---------------------------------------------------------------------------
// A handle closed twice at once is closed once, and neither close touches the
// device another thread opens meanwhile (it may get the entry just freed).

TEST_F(LifetimeTest, DoubleCloseLeavesAConcurrentOpenAlone)
{
    Watchdog clWatchdog(300, "double close beside an open");
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        const int nA = (3 * iRound) % 15, nB = (nA + 1) % 15, nKeep = (nA + 2) % 15;
        const QX_Device_Handle_t hA = OpenCamera(nA);
        // A handle is one more than the largest open one: with a larger one
        // open, the device opened in the race does not get hA again (a
        // second close that came after it would then close it, rightly).
        const QX_Device_Handle_t hKeep = OpenCamera(nKeep);
        QX_Device_Handle_t hB = 0;
        QX_Result iClose1 = QX_Failure, iClose2 = QX_Failure, iOpen = QX_Failure;
        RunTogether({[&] { iClose1 = QX_Close(hA); }, [&] { iClose2 = QX_Close(hA); },
                     [&] { iOpen = OpenRetryingBusy(nB, &hB); }});
        EXPECT_EQ((iClose1 == QX_Success) + (iClose2 == QX_Success), 1) << "round " << iRound;
        EXPECT_EQ((iClose1 == QX_BAD_HANDLE) + (iClose2 == QX_BAD_HANDLE), 1) << "round " << iRound;
        ASSERT_EQ(iOpen, QX_Success) << "round " << iRound;
        char szVersion[128] = {0};
        int iLength = sizeof(szVersion);
        QX_CmdRespCode_t iResp = 0;
        EXPECT_EQ(QX_IOCtl(hB, CMD_DE_GET_CA_VERSION, nullptr, 0, &iResp, szVersion, &iLength), QX_Success);
        EXPECT_EQ(QX_Close(hB), QX_Success);
        EXPECT_EQ(QX_Close(hKeep), QX_Success);
    }
}

// Lookups of one device while others open and close: the device-table state
// is read under its lock (ThreadSanitizer sees any unguarded access), and the
// device looked up is always found.

TEST_F(LifetimeTest, LookupsBesideOpenAndCloseOfOtherDevices)
{
    Watchdog clWatchdog(300, "lookups beside open and close");
    const QX_Device_Handle_t hKept = OpenCamera(14);
    std::atomic<bool> bDone{false};
    std::atomic<int> iWrong{0};
    RunTogether({[&] {
                     while (!bDone)
                         if (QX_FrameAvailable(hKept) != QX_STREAM_NOT_RUNNING)
                             ++iWrong;
                 },
                 [&] {
                     for (int iRound = 0; iRound < kRounds / 2; ++iRound) {
                         const QX_Device_Handle_t h = OpenCamera(iRound % 14);
                         EXPECT_EQ(QX_Close(h), QX_Success);
                     }
                     bDone = true;
                 }});
    EXPECT_EQ(iWrong, 0);
    EXPECT_EQ(QX_Close(hKept), QX_Success);
}

// ---------------------------------------------------------------------------
// QX_Exit while other threads are inside the library: the calls in flight
// return, QX_Exit returns, and calls after it find the library uninitialised
// (or initialise it afresh), never a destroyed mutex.

bool EndsAtShutdown(QX_Result iResult)
{
    return iResult == QX_BAD_HANDLE || iResult == QX_NOT_INITIALIZED;
}

// The callers keep calling until QX_Exit has returned, through the whole
// teardown; their later calls initialise the library afresh and find the
// handle unknown.
TEST_F(LifetimeTest, ExitWhileOtherThreadsUseADevice)
{
    Watchdog clWatchdog(300, "exit beside frame, command and availability calls");
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        ASSERT_EQ(QX_Init(), QX_Success);
        const QX_Device_Handle_t hDev = OpenCamera(iRound % 15);
        QX_CmdRespCode_t iResp = 0;
        ASSERT_EQ(QX_IOCtl(hDev, CMD_DE_SENSOR_START, nullptr, 0, &iResp, nullptr, nullptr), QX_Success);
        std::atomic<bool> bExited{false};
        QX_Result iExit = QX_Failure;
        QX_Result iAvailableAfter = QX_Success, iCommandAfter = QX_Success, iFrameAfter = QX_Success;
        std::vector<uint8_t> aPixels(640 * 480 * 8);
        auto fnCommand = [&] {
            char szReply[128];
            QX_CmdRespCode_t iCode = 0;
            int iLength = sizeof(szReply);
            return QX_IOCtl(hDev, CMD_DE_GET_CA_VERSION, nullptr, 0, &iCode, szReply, &iLength);
        };
        auto fnFrame = [&] {
            QX_FRAME_HEADER stHeader;
            size_t iLength = aPixels.size();
            return QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength);
        };
        RunTogether({[&] {
                         while (!bExited)
                             QX_FrameAvailable(hDev);
                         iAvailableAfter = QX_FrameAvailable(hDev);
                     },
                     [&] {
                         while (!bExited)
                             fnCommand();
                         iCommandAfter = fnCommand();
                     },
                     [&] {
                         while (!bExited)
                             fnFrame();
                         iFrameAfter = fnFrame();
                     },
                     [&] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(20 + iRound % 7));
                         iExit = QX_Exit();
                         bExited = true;
                     }});
        EXPECT_EQ(iExit, QX_Success) << "round " << iRound;
        EXPECT_TRUE(EndsAtShutdown(iAvailableAfter)) << iAvailableAfter;
        EXPECT_TRUE(EndsAtShutdown(iCommandAfter)) << iCommandAfter;
        EXPECT_TRUE(EndsAtShutdown(iFrameAfter)) << iFrameAfter;
        QX_Exit();
    }
}

TEST_F(LifetimeTest, ExitWhileOtherThreadsOpenAndClose)
{
    Watchdog clWatchdog(300, "exit beside open and close");
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        ASSERT_EQ(QX_Init(), QX_Success);
        std::atomic<bool> bExited{false};
        QX_Result iExit = QX_Failure;
        auto fnOpenClose = [&](int n) {
            while (!bExited) {
                QX_Device_Handle_t h = 0;
                if (QX_Open(EmulatorProcess::DevicePath(n).c_str(), 0, &h) == QX_Success) {
                    const QX_Result iClose = QX_Close(h);
                    EXPECT_TRUE(iClose == QX_Success || EndsAtShutdown(iClose)) << iClose;
                }
            }
        };
        RunTogether({[&] { fnOpenClose((2 * iRound) % 14); }, [&] { fnOpenClose((2 * iRound) % 14 + 1); },
                     [&] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10 + iRound % 11));
                         iExit = QX_Exit();
                         bExited = true;
                     }});
        EXPECT_EQ(iExit, QX_Success) << "round " << iRound;
        QX_Exit();
    }
}

// A device's stream objects (the control its thread follows, the frame-ready
// event, the queue lock) go in one place, once the thread has ended. Readers
// waiting for frames and callers asking for them beside every order of start,
// stop, close and shutdown never meet a freed one (ASan, TSan) and end with a
// clear result.
TEST_F(LifetimeTest, StreamStartStopCloseAndExitInAnyOrderBesideReaders)
{
    enum E_Step { START, STOP, CLOSE, EXIT };
    const std::vector<std::vector<E_Step>> aaOrders = {
        {CLOSE}, {START, CLOSE}, {START, STOP, CLOSE}, {STOP, START, STOP, START, CLOSE},
        {EXIT},  {START, EXIT},  {START, STOP, EXIT},
    };
    const int kRoundsPerOrder = kRounds / 8 + 1;
    Watchdog clWatchdog(300, "stream start, stop, close and exit beside readers");
    int iCamera = 0;
    for (const std::vector<E_Step>& aSteps : aaOrders) {
        for (int iRound = 0; iRound < kRoundsPerOrder; ++iRound) {
            SCOPED_TRACE("order " + std::to_string(&aSteps - aaOrders.data()) + " round " + std::to_string(iRound));
            ASSERT_EQ(QX_Init(), QX_Success);
            const QX_Device_Handle_t hDev = OpenCamera(iCamera++ % 15);
            ASSERT_NE(hDev, 0u);
            std::atomic<bool> bDone{false};
            std::vector<QX_Result> aiSteps;
            QX_Result iFrameAfter = QX_Success, iAvailableAfter = QX_Success;
            std::vector<uint8_t> aPixels(640 * 480 * 8);
            auto fnFrame = [&] {
                QX_FRAME_HEADER stHeader;
                size_t iLength = aPixels.size();
                return QX_GetFrame(hDev, &stHeader, aPixels.data(), &iLength);
            };
            RunTogether({[&] {
                             while (!bDone)
                                 fnFrame();
                             iFrameAfter = fnFrame();
                         },
                         [&] {
                             while (!bDone)
                                 QX_FrameAvailable(hDev);
                             iAvailableAfter = QX_FrameAvailable(hDev);
                         },
                         [&] {
                             for (E_Step eStep : aSteps) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5 + iRound % 7));
                                 QX_CmdRespCode_t iResp = 0;
                                 switch (eStep) {
                                 case START:
                                     aiSteps.push_back(
                                         QX_IOCtl(hDev, CMD_DE_SENSOR_START, nullptr, 0, &iResp, nullptr, nullptr));
                                     break;
                                 case STOP:
                                     aiSteps.push_back(
                                         QX_IOCtl(hDev, CMD_DE_SENSOR_STOP, nullptr, 0, &iResp, nullptr, nullptr));
                                     break;
                                 case CLOSE:
                                     aiSteps.push_back(QX_Close(hDev));
                                     break;
                                 case EXIT:
                                     aiSteps.push_back(QX_Exit());
                                     break;
                                 }
                             }
                             bDone = true;
                         }});
            EXPECT_EQ(aiSteps, std::vector<QX_Result>(aSteps.size(), QX_Success));
            EXPECT_TRUE(EndsAtShutdown(iFrameAfter)) << iFrameAfter;
            EXPECT_TRUE(EndsAtShutdown(iAvailableAfter)) << iAvailableAfter;
            QX_Exit();
        }
    }
}

} // namespace
