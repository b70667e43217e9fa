// bench_call_counts.h - counts heap allocations and the C library calls that
// enter the kernel, made by this process, by interposing them: the benchmark
// executable defines malloc, recv, poll, ... itself, counts, and forwards to
// the C library. Include it in exactly one source file of a benchmark.
//
// Calls are counted apart for the thread that called MarkCallerThread (the
// application's reading thread) and for every other thread (the library's
// stream threads). Futex calls of the C library cannot be seen directly; they
// are counted where they happen: every condition-variable wait, a signal or
// broadcast that finds a waiter, a mutex lock that finds the mutex taken and
// an unlock that has to wake a waiter. Calls made through syscall() are seen.
#ifndef QX_BENCH_CALL_COUNTS_H
#define QX_BENCH_CALL_COUNTS_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// The C library's own entry points to its allocator. The allocation wrappers below forward to
// these by name and not through dlsym, which can itself allocate and would then re-enter malloc
// before the forward pointer is known.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace qxcount {

// The values index the counter arrays and the names in CallName, so a new kind goes before
// CALL_KINDS and needs its name at the same position there.
enum E_Call { RECV, READ, POLL, IOCTL, SOCKOPT, SLEEP, SEND, FUTEX, OTHER, CALL_KINDS };
inline const char* CallName(int iKind)
{
    static const char* const aszNames[CALL_KINDS] = {"recv", "read", "poll", "ioctl", "sockopt",
                                                     "sleep", "send", "futex", "other"};
    // There is no range check: iKind must be from 0 to CALL_KINDS - 1.
    return aszNames[iKind];
}

// First index of aiCalls; the bool in gbCallerThread selects between the two values.
enum E_Thread { STREAM_THREADS, CALLER_THREAD, THREAD_KINDS };

struct Counters {
    std::atomic<uint64_t> aiCalls[THREAD_KINDS][CALL_KINDS];
    // One total for the whole process: unlike the calls, allocations are not split by thread.
    std::atomic<uint64_t> iAllocs;
};
// Zero-initialised before any constructor runs: allocations during start-up
// are counted safely.
inline Counters gCounters;
// Each thread starts with false, so its calls go to STREAM_THREADS until it marks itself.
inline thread_local bool gbCallerThread = false;

// Affects only the thread that calls it, and only from then on: what it did before stays counted
// under STREAM_THREADS. Call it before taking the first snapshot of a window.
inline void MarkCallerThread()
{
    gbCallerThread = true;
}

inline void Count(E_Call eCall)
{
    // Relaxed order is enough because the counters are plain totals and no other data is published
    // through them. A mutex here would not do: locking it would run the pthread_mutex_lock wrapper
    // below, which counts as well.
    gCounters.aiCalls[gbCallerThread ? CALLER_THREAD : STREAM_THREADS][eCall].fetch_add(1,
                                                                                      std::memory_order_relaxed);
}

// A copy of the counts at one moment; differences of two give a window.
struct Snapshot {
    uint64_t aiCalls[THREAD_KINDS][CALL_KINDS] = {};
    uint64_t iAllocs = 0;

    // Loads the counters one after another without stopping other threads, so calls made meanwhile
    // may show in one count and not yet in another. Over a window of many frames this hardly
    // matters.
    static Snapshot Take()
    {
        Snapshot s;
        for (int t = 0; t < THREAD_KINDS; ++t)
            for (int c = 0; c < CALL_KINDS; ++c)
                s.aiCalls[t][c] = gCounters.aiCalls[t][c].load();
        s.iAllocs = gCounters.iAllocs.load();
        return s;
    }
    // Subtract the earlier snapshot from the later one. The counts are unsigned, so the wrong
    // order wraps round to huge numbers instead of going negative.
    Snapshot operator-(const Snapshot& o) const
    {
        Snapshot s;
        for (int t = 0; t < THREAD_KINDS; ++t)
            for (int c = 0; c < CALL_KINDS; ++c)
                s.aiCalls[t][c] = aiCalls[t][c] - o.aiCalls[t][c];
        s.iAllocs = iAllocs - o.iAllocs;
        return s;
    }
    uint64_t Calls(E_Thread eThread) const
    {
        uint64_t n = 0;
        for (int c = 0; c < CALL_KINDS; ++c)
            n += aiCalls[eThread][c];
        return n;
    }
    // "recv 1.00 poll 0.50 ..." per frame, kinds that occurred only.
    std::string PerFrame(E_Thread eThread, double dFrames) const
    {
        // Building the text may allocate, which raises the live counters but not this snapshot.
        // Take the closing snapshot of a window before formatting anything.
        std::string sz;
        char acItem[48];
        for (int c = 0; c < CALL_KINDS; ++c) {
            // Skipping on dFrames <= 0 also keeps the division below from dividing by zero; with
            // no frames the result is "none".
            if (aiCalls[eThread][c] == 0 || dFrames <= 0)
                continue;
            // With 50 recv calls and 100 poll calls over 100 frames the items are "recv 0.50" and
            // " poll 1.00"; the blank is put in front of every item but the first.
            snprintf(acItem, sizeof(acItem), "%s%s %.2f", sz.empty() ? "" : " ", CallName(c),
                     double(aiCalls[eThread][c]) / dFrames);
            sz += acItem;
        }
        return sz.empty() ? "none" : sz;
    }
};

// RTLD_NEXT looks up the name in the objects after the one holding this code, so a wrapper gets
// the C library's function and not itself. F must match that function's real signature, since the
// cast checks nothing.
template <typename F>
F Next(const char* szName)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, szName));
}

} // namespace qxcount

// ---------------------------------------------------------------- interposers

extern "C" {

void* malloc(size_t n)
{
    // Counted before forwarding, so a request that fails is counted too.
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s)
{
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
// Each call counts as one allocation, even when the block shrinks or is resized in place.
void* realloc(void* p, size_t n)
{
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n)
{
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n)
{
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
int posix_memalign(void** pp, size_t a, size_t n)
{
    // The alignment must be a power of two and at least the size of a pointer: 16 & 15 is 0 and
    // passes, 24 & 23 is 16 and is refused. A refused call is not counted.
    if (a < sizeof(void*) || (a & (a - 1)) != 0)
        return EINVAL;
    qxcount::gCounters.iAllocs.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(a, n);
    // The error is returned as a number, and *pp is left untouched on failure.
    if (!p)
        return ENOMEM;
    *pp = p;
    return 0;
}

ssize_t recv(int fd, void* p, size_t n, int f)
{
    qxcount::Count(qxcount::RECV);
    // The lookup runs once, on the first call; later calls reuse the pointer. The other wrappers
    // that forward through Next work the same way.
    static auto next = qxcount::Next<ssize_t (*)(int, void*, size_t, int)>("recv");
    return next(fd, p, n, f);
}
ssize_t recvfrom(int fd, void* p, size_t n, int f, sockaddr* a, socklen_t* l)
{
    qxcount::Count(qxcount::RECV);
    static auto next = qxcount::Next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    return next(fd, p, n, f, a, l);
}
ssize_t recvmsg(int fd, msghdr* m, int f)
{
    qxcount::Count(qxcount::RECV);
    static auto next = qxcount::Next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    return next(fd, m, f);
}
ssize_t read(int fd, void* p, size_t n)
{
    // Reads of every kind of descriptor count here, not just sockets, and so do calls that return
    // an error or no data.
    qxcount::Count(qxcount::READ);
    static auto next = qxcount::Next<ssize_t (*)(int, void*, size_t)>("read");
    return next(fd, p, n);
}
ssize_t readv(int fd, const iovec* v, int n)
{
    qxcount::Count(qxcount::READ);
    static auto next = qxcount::Next<ssize_t (*)(int, const iovec*, int)>("readv");
    return next(fd, v, n);
}
int poll(pollfd* p, nfds_t n, int t)
{
    qxcount::Count(qxcount::POLL);
    static auto next = qxcount::Next<int (*)(pollfd*, nfds_t, int)>("poll");
    return next(p, n, t);
}
int ppoll(pollfd* p, nfds_t n, const timespec* t, const sigset_t* s)
{
    qxcount::Count(qxcount::POLL);
    static auto next = qxcount::Next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    return next(p, n, t, s);
}
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t)
{
    // select and ppoll share the POLL kind with poll, so the figure covers waiting for descriptors
    // whichever call is used.
    qxcount::Count(qxcount::POLL);
    static auto next = qxcount::Next<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
    return next(n, r, w, e, t);
}
int ioctl(int fd, unsigned long r, ...)
{
    va_list ap;
    va_start(ap, r);
    // The optional argument is fetched as one pointer-sized value and handed on without being
    // looked at.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    qxcount::Count(qxcount::IOCTL);
    static auto next = qxcount::Next<int (*)(int, unsigned long, void*)>("ioctl");
    return next(fd, r, arg);
}
int setsockopt(int fd, int l, int o, const void* v, socklen_t n)
{
    qxcount::Count(qxcount::SOCKOPT);
    static auto next = qxcount::Next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    return next(fd, l, o, v, n);
}
int getsockopt(int fd, int l, int o, void* v, socklen_t* n)
{
    qxcount::Count(qxcount::SOCKOPT);
    static auto next = qxcount::Next<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
    return next(fd, l, o, v, n);
}
int nanosleep(const timespec* r, timespec* m)
{
    qxcount::Count(qxcount::SLEEP);
    static auto next = qxcount::Next<int (*)(const timespec*, timespec*)>("nanosleep");
    return next(r, m);
}
int clock_nanosleep(clockid_t c, int f, const timespec* r, timespec* m)
{
    qxcount::Count(qxcount::SLEEP);
    static auto next = qxcount::Next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
    return next(c, f, r, m);
}
int usleep(useconds_t u)
{
    qxcount::Count(qxcount::SLEEP);
    static auto next = qxcount::Next<int (*)(useconds_t)>("usleep");
    return next(u);
}
ssize_t send(int fd, const void* p, size_t n, int f)
{
    qxcount::Count(qxcount::SEND);
    static auto next = qxcount::Next<ssize_t (*)(int, const void*, size_t, int)>("send");
    return next(fd, p, n, f);
}
ssize_t sendmsg(int fd, const msghdr* m, int f)
{
    qxcount::Count(qxcount::SEND);
    static auto next = qxcount::Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    return next(fd, m, f);
}
ssize_t write(int fd, const void* p, size_t n)
{
    // Shares the SEND kind with the socket calls, so writes to files, pipes or an eventfd raise it
    // as well.
    qxcount::Count(qxcount::SEND);
    static auto next = qxcount::Next<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, p, n);
}

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    // One count per call, made before the thread blocks; a wait still in progress when a snapshot
    // is taken is therefore already included.
    qxcount::Count(qxcount::FUTEX);
    static auto next = qxcount::Next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    return next(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
{
    qxcount::Count(qxcount::FUTEX);
    static auto next =
        qxcount::Next<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>("pthread_cond_timedwait");
    return next(c, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t k, const timespec* t)
{
    qxcount::Count(qxcount::FUTEX);
    static auto next = qxcount::Next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(
        "pthread_cond_clockwait");
    return next(c, m, k, t);
}
// The C library wakes through the kernel only when the condition has waiters
// (their count is kept in the upper bits of __wrefs).
int pthread_cond_signal(pthread_cond_t* c)
{
    // The low three bits are flags and each waiter adds 8: a value of 16 means two waiters, while
    // 1 is a flag alone and is not counted. The load is only a glance, as waiters may come or go
    // before the call below.
    if (__atomic_load_n(&c->__data.__wrefs, __ATOMIC_RELAXED) >> 3)
        qxcount::Count(qxcount::FUTEX);
    static auto next = qxcount::Next<int (*)(pthread_cond_t*)>("pthread_cond_signal");
    return next(c);
}
int pthread_cond_broadcast(pthread_cond_t* c)
{
    if (__atomic_load_n(&c->__data.__wrefs, __ATOMIC_RELAXED) >> 3)
        qxcount::Count(qxcount::FUTEX);
    static auto next = qxcount::Next<int (*)(pthread_cond_t*)>("pthread_cond_broadcast");
    return next(c);
}
int pthread_mutex_lock(pthread_mutex_t* m)
{
    static auto tryNext = qxcount::Next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    static auto next = qxcount::Next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    // A try-lock that succeeds already holds the mutex, so the wrapper must return here; locking
    // again would block on a normal mutex.
    if (tryNext(m) == 0)
        return 0;
    // This counts contention met: the holder may let go before the call below, which then need not
    // sleep.
    qxcount::Count(qxcount::FUTEX);
    return next(m);
}

// The C library's lock word: 2 while a thread sleeps on the mutex.
int pthread_mutex_unlock(pthread_mutex_t* m)
{
    // The word has to be read before forwarding, because unlocking resets it. A value of 1 is a
    // mutex held with nobody asleep on it, whose unlock needs no wake.
    if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) > 1)
        qxcount::Count(qxcount::FUTEX);
    static auto next = qxcount::Next<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
    return next(m);
}
long syscall(long iNumber, ...)
{
    va_list ap;
    va_start(ap, iNumber);
    long a[6];
    // Six is the most arguments a Linux system call takes. All six are fetched and passed on
    // whatever the number, and the kernel uses only those the call defines.
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    // Direct futex calls join the FUTEX kind; OTHER is raised nowhere else, so it holds just the
    // remaining calls made through syscall().
    qxcount::Count(iNumber == SYS_futex ? qxcount::FUTEX : qxcount::OTHER);
    static auto next = qxcount::Next<long (*)(long, ...)>("syscall");
    return next(iNumber, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"

#endif // QX_BENCH_CALL_COUNTS_H
