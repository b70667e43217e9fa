// Threads, events, timer and directory search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "common.h"
#include "futex_event.h"
#include "timer.h"

using Clock = std::chrono::steady_clock;

static double MsSince(Clock::time_point tStart)
{
    // The duration is a double, so fractions of a millisecond are kept and not truncated to whole
    // ones.
    return std::chrono::duration<double, std::milli>(Clock::now() - tStart).count();
}

// ------------------------------------------------------------------ mutex

TEST(Mutex, TryEnterFailsWhileAnotherThreadHoldsIt)
{
    // The attempt comes from a second thread because an owner's own attempt would succeed if the
    // mutex were recursive.
    C_Mutex clMutex;
    clMutex.Enter();
    // Starts as true, so the check fails unless TryEnter really returns false. The join before the
    // read makes a plain bool enough.
    bool bTaken = true;
    std::thread t([&] { bTaken = clMutex.TryEnter(); });
    t.join();
    EXPECT_FALSE(bTaken);
    clMutex.Leave();
    // Leave runs only after a successful TryEnter, since a mutex must not be released by a thread
    // that does not hold it.
    if (clMutex.TryEnter())
        clMutex.Leave();
    else
        ADD_FAILURE() << "a free mutex is taken by TryEnter";
}

// ------------------------------------------------------------------ event
// The condition-variable event and the futex event keep the same contract.

template <typename T>
class Event : public ::testing::Test {};
using EventTypes = ::testing::Types<C_Event, C_FutexEvent>;
// Every TYPED_TEST below is built once per listed type, so a new event class gets the whole set by
// joining the list.
TYPED_TEST_SUITE(Event, EventTypes);

TYPED_TEST(Event, SignalBeforeWaitIsKeptAndConsumedOnce)
{
    TypeParam clEvent;
    // A timeout of 0 polls: it reports and consumes a pending signal without sleeping. A new event
    // has none pending.
    EXPECT_FALSE(clEvent.Wait(0));
    clEvent.Signal();
    EXPECT_TRUE(clEvent.Wait(0));
    EXPECT_FALSE(clEvent.Wait(0));
}

TYPED_TEST(Event, TwoSignalsCountAsOne)
{
    TypeParam clEvent;
    clEvent.Signal();
    clEvent.Signal();
    Clock::time_point tStart = Clock::now();
    EXPECT_TRUE(clEvent.Wait(-1));
    EXPECT_LT(MsSince(tStart), 100.0);
    // The 50 ms give a wrongly counted second signal time to show up.
    EXPECT_FALSE(clEvent.Wait(50));
}

TYPED_TEST(Event, UnsignalledWaitTimesOutAfterTheTimeout)
{
    TypeParam clEvent;
    Clock::time_point tStart = Clock::now();
    // 1500 ms spans a whole second plus a fraction. A conversion that lost the second would return
    // after 500 ms, one that lost the fraction after 1000 ms, and both fall below the 1450 ms
    // limit.
    EXPECT_FALSE(clEvent.Wait(1500));
    double dMs = MsSince(tStart);
    EXPECT_GE(dMs, 1450.0);
    EXPECT_LT(dMs, 3000.0);
}

TYPED_TEST(Event, NegativeTimeoutOtherThanMinusOneDoesNotBlock)
{
    TypeParam clEvent;
    Clock::time_point tStart = Clock::now();
    // Integer division splits -1999 into -1 s and -999 ms, both negative, so this value exercises
    // each part of a seconds-and-remainder conversion.
    EXPECT_FALSE(clEvent.Wait(-1999));
    EXPECT_LT(MsSince(tStart), 500.0);
    clEvent.Signal();
    // A negative timeout must still collect a signal that is already pending.
    EXPECT_TRUE(clEvent.Wait(-5));
}

TYPED_TEST(Event, SignalFromAnotherThreadWakesAWaiter)
{
    TypeParam clEvent;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clEvent.Signal();
    });
    Clock::time_point tStart = Clock::now();
    EXPECT_TRUE(clEvent.Wait(5000));
    // The limit lies below the 5000 ms timeout, which tells a wake-up from a wait that merely ran
    // out.
    EXPECT_LT(MsSince(tStart), 4000.0);
    t.join();
}

TYPED_TEST(Event, EachSignalReleasesAtMostOneWaiter)
{
    TypeParam clEvent;
    std::atomic<int> iWoken(0);
    auto waiter = [&] {
        if (clEvent.Wait(1500))
            ++iWoken;
    };
    std::thread t1(waiter), t2(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both waiters should be asleep by now, with about 1400 ms left. One takes the signal and the
    // other times out, so the count ends at 1. A waiter that starts late does not change this,
    // because an unconsumed signal is kept.
    clEvent.Signal();
    t1.join();
    t2.join();
    EXPECT_EQ(iWoken.load(), 1);
}

// Two threads hand a turn back and forth many times, each signal racing the
// other thread going to sleep: a lost wake-up stalls the exchange.
TYPED_TEST(Event, NoSignalIsLostWhileTheWaiterFallsAsleep)
{
    TypeParam clPing, clPong;
    const int iTurns = 20000;
    // Shared by both loops: a stall on either side ends the two of them, so a failure costs a few
    // timeouts of 5 s and not one per turn.
    std::atomic<int> iStalls(0);
    std::thread t([&] {
        for (int i = 0; i < iTurns && iStalls == 0; ++i) {
            if (!clPing.Wait(5000)) {
                ++iStalls;
                break;
            }
            clPong.Signal();
        }
    });
    for (int i = 0; i < iTurns && iStalls == 0; ++i) {
        clPing.Signal();
        if (!clPong.Wait(5000))
            ++iStalls;
    }
    clPing.Signal(); // a thread still waiting after a stall ends now
    t.join();
    EXPECT_EQ(iStalls.load(), 0);
}

// ----------------------------------------------------------------- thread

static void* SleepAndMark(void* pParam)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The flag lives on the test's stack, so the test must not return before this thread has
    // ended.
    static_cast<std::atomic<bool>*>(pParam)->store(true);
    return nullptr;
}

TEST(Thread, WaitForThreadExitIgnoresTimeoutAndJoinsOnce)
{
    std::atomic<bool> bDone(false);
    C_Thread clThread(SleepAndMark, &bDone);
    // The thread sleeps for 300 ms. A wait that honoured the 10 ms would return with bDone still
    // false.
    EXPECT_TRUE(clThread.WaitForThreadExit(10));
    EXPECT_TRUE(bDone.load());
    // The thread is already joined, so a second wait has nothing to join and reports false.
    EXPECT_FALSE(clThread.WaitForThreadExit(-1));
}

TEST(Thread, FailedCreationIsNotJoined)
{
    // With no function to run, no thread is started, and the wait must report that instead of
    // joining an invalid handle.
    C_Thread clThread(nullptr, nullptr);
    EXPECT_FALSE(clThread.WaitForThreadExit(-1));
}

TEST(Thread, NumberOfCPUsIsPositive)
{
    EXPECT_GE(C_Thread::NumberOfCPUs(), 1);
}

// ------------------------------------------------------------------ timer

TEST(Timer, IntervalIsNeverZero)
{
    C_Timer clTimer;
    // Ends the interval running since construction, so the next reading covers only the gap
    // between two adjacent calls. That gap must still come out above zero.
    clTimer.GetInterval();
    double dSecond = clTimer.GetInterval();
    EXPECT_GT(dSecond, 0.0);
    EXPECT_LT(dSecond, 50.0);
}

static void SleepMs(int iMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
}

TEST(Timer, PeekKeepsTheIntervalRunning)
{
    C_Timer clTimer;
    clTimer.Reset();
    SleepMs(300);
    // Peeks are cumulative: about 300 ms here, 300 + 200 = 500 at the second, and 600 at
    // GetInterval, which then starts a new interval. The lower bounds allow 1 ms for rounding.
    double dPeek1 = clTimer.PeekInterval();
    SleepMs(200);
    double dPeek2 = clTimer.PeekInterval();
    SleepMs(100);
    double dGet = clTimer.GetInterval();
    double dAfter = clTimer.GetInterval();

    EXPECT_GE(dPeek1, 299.0);
    EXPECT_LT(dPeek1, 450.0);
    EXPECT_GE(dPeek2, 499.0);
    EXPECT_LT(dPeek2, 750.0);
    EXPECT_GE(dGet, 599.0);
    EXPECT_LT(dGet, 900.0);
    EXPECT_GT(dAfter, 0.0);
    EXPECT_LT(dAfter, 50.0);
}

// A loop that waits for an interval by peeking at it, at any pace, waits that
// long in real time: peeks neither drop the fraction of a millisecond they
// see nor add time of their own.
TEST(Timer, FrequentPeeksNeitherLoseNorInventTime)
{
    // The slow pace exposes a peek that drops fractions, as 0.18 ms would always round down to
    // nothing. The fast pace exposes a peek that adds a minimum step each time.
    const struct {
        const char* szName;
        int iPauseUs; // between peeks; 0: as fast as possible
    } aPaces[] = {{"every 0.18 ms", 180}, {"back to back", 0}};
    for (const auto& stPace : aPaces) {
        SCOPED_TRACE(stPace.szName);
        const auto t0 = std::chrono::steady_clock::now();
        auto RealMs = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        };
        C_Timer clTimer;
        // The real-time limit ends the loop if the timer hardly advances, and the 600 ms check
        // then fails.
        while (clTimer.PeekInterval() < 300.0 && RealMs() < 3000.0) {
            if (stPace.iPauseUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(stPace.iPauseUs));
        }
        EXPECT_GE(RealMs(), 299.0);
        EXPECT_LT(RealMs(), 600.0);
    }
}

TEST(Timer, ResetDiscardsPeekedTime)
{
    C_Timer clTimer;
    SleepMs(200);
    clTimer.PeekInterval();
    clTimer.Reset();
    // If Reset kept the peeked time, this would read at least 200 ms.
    EXPECT_LT(clTimer.GetInterval(), 100.0);
}

// ------------------------------------------------------------ file search

class FileSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique suffix over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/qx_rt_search_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_sDir = szTemplate;
        for (const char* szName : {"a.txt", ".b.txt", "c.bin"}) {
            FILE* pFile = fopen((m_sDir + "/" + szName).c_str(), "w");
            ASSERT_NE(pFile, nullptr);
            fclose(pFile);
        }
    }
    void TearDown() override
    {
        for (const char* szName : {"a.txt", ".b.txt", "c.bin"})
            unlink((m_sDir + "/" + szName).c_str());
        // rmdir removes only empty directories, so sub goes before its parent. In tests that never
        // create sub the call fails without effect.
        rmdir((m_sDir + "/sub").c_str());
        rmdir(m_sDir.c_str());
    }
    // Collects names in a set because directory order is not fixed. iSize must not exceed the 256
    // bytes of the local buffer.
    std::set<std::string> FindAll(const char* szWild, int iSize = 256)
    {
        std::set<std::string> names;
        void* pHandle = C_FileSystem::FileSearchOpen(const_cast<char*>(m_sDir.c_str()),
                                                     const_cast<char*>(szWild));
        // An ASSERT macro returns without a value and cannot be used in this function, hence the
        // explicit check that follows.
        EXPECT_NE(pHandle, nullptr);
        if (pHandle == nullptr)
            return names;
        char szName[256];
        while (C_FileSystem::FileSearchNext(pHandle, szName, iSize))
            names.insert(szName);
        // An exhausted search must keep answering false when asked again.
        EXPECT_FALSE(C_FileSystem::FileSearchNext(pHandle, szName, iSize));
        C_FileSystem::FileSearchClose(pHandle);
        return names;
    }
    std::string m_sDir;
};

TEST_F(FileSearch, StarDoesNotMatchLeadingDot)
{
    EXPECT_EQ(FindAll("*.txt"), std::set<std::string>({"a.txt"}));
    EXPECT_EQ(FindAll("*"), std::set<std::string>({"a.txt", "c.bin"}));
    EXPECT_EQ(FindAll(".*"), std::set<std::string>({".", "..", ".b.txt"}));
}

TEST_F(FileSearch, LongNameIsCutToTheBuffer)
{
    // Three bytes hold two characters and the terminator, so "a.txt" becomes "a.". The pattern is
    // matched against the full name, since "a." alone would not fit "*.txt".
    EXPECT_EQ(FindAll("*.txt", 3), std::set<std::string>({"a."}));
}

TEST_F(FileSearch, CreateDirMakesAMatchableEntry)
{
    C_FileSystem::CreateDir(const_cast<char*>((m_sDir + "/sub").c_str()));
    struct stat st;
    // ASSERT stops the test here, so st is not read when stat has failed to fill it.
    ASSERT_EQ(stat((m_sDir + "/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(FindAll("s*"), std::set<std::string>({"sub"}));
}

TEST(FileSearchArgs, MissingDirectoryGivesHandleThatFindsNothing)
{
    char szPath[] = "/nonexistent/qx_rt_dir";
    char szWild[] = "*";
    void* pHandle = C_FileSystem::FileSearchOpen(szPath, szWild);
    // Opening succeeds even though the directory is missing. Callers learn of it only through the
    // first FileSearchNext, and the handle still has to be closed.
    ASSERT_NE(pHandle, nullptr);
    char szName[64];
    EXPECT_FALSE(C_FileSystem::FileSearchNext(pHandle, szName, sizeof(szName)));
    C_FileSystem::FileSearchClose(pHandle);
}

TEST(FileSearchArgs, RefusesNullAndOverlongPatterns)
{
    char szPath[] = "/tmp";
    // The two patterns sit on either side of the limit: 31 characters plus the terminator make 32
    // bytes and are accepted, one more is refused.
    char szLong[] = "0123456789012345678901234567890*";  // 32 characters
    char szFits[] = "012345678901234567890123456789*";   // 31 characters
    EXPECT_EQ(C_FileSystem::FileSearchOpen(szPath, nullptr), nullptr);
    // The pattern is a valid one here, so only the null path can cause the refusal.
    EXPECT_EQ(C_FileSystem::FileSearchOpen(nullptr, szFits), nullptr);
    EXPECT_EQ(C_FileSystem::FileSearchOpen(szPath, szLong), nullptr);
    void* pHandle = C_FileSystem::FileSearchOpen(szPath, szFits);
    ASSERT_NE(pHandle, nullptr);
    char szName[64];
    EXPECT_FALSE(C_FileSystem::FileSearchNext(nullptr, szName, sizeof(szName)));
    EXPECT_FALSE(C_FileSystem::FileSearchNext(pHandle, nullptr, 64));
    // A size of 0 leaves no room even for the terminator.
    EXPECT_FALSE(C_FileSystem::FileSearchNext(pHandle, szName, 0));
    C_FileSystem::FileSearchClose(pHandle);
    // Closing a null handle must be harmless, so a caller may close without checking whether the
    // open succeeded.
    C_FileSystem::FileSearchClose(nullptr);
}
