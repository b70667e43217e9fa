// deadline.h - the point in time by which a wait must end, on the monotonic
// clock. A limit is turned into a deadline once, when the exchange or window
// it bounds begins; every wait inside it then asks how much time is left, so
// the limit holds however many waits it takes and whatever the time of day
// does meanwhile.
#ifndef QX_DEADLINE_H
#define QX_DEADLINE_H

#include <cstdint>
#include <ctime>

class C_Deadline {
public:
    // A deadline i_iMs milliseconds from now; -1 (or any negative) never comes.
    explicit C_Deadline(int i_iMs) : m_iAtUs(i_iMs < 0 ? -1 : NowUs() + int64_t(i_iMs) * 1000) {}
    static C_Deadline Never() { return C_Deadline(-1); }

    bool IsNever() const { return m_iAtUs < 0; }
    bool Expired() const { return !IsNever() && NowUs() >= m_iAtUs; }

    // Milliseconds left for a wait: -1 without limit, else at least 0. Rounded
    // up, so a wait of this length does not end before the deadline.
    int RemainingMs() const
    {
        if (IsNever())
            return -1;
        int64_t iLeftUs = m_iAtUs - NowUs();
        if (iLeftUs <= 0)
            return 0;
        int64_t iLeftMs = (iLeftUs + 999) / 1000;
        return iLeftMs > INT32_MAX ? INT32_MAX : static_cast<int>(iLeftMs);
    }

    // The earlier of the two (a never-deadline is later than any other).
    C_Deadline Earlier(const C_Deadline& i_clOther) const
    {
        if (IsNever())
            return i_clOther;
        if (i_clOther.IsNever())
            return *this;
        return m_iAtUs <= i_clOther.m_iAtUs ? *this : i_clOther;
    }

    // Microseconds on the monotonic clock (not related to the time of day).
    static int64_t NowUs()
    {
        timespec stNow;
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        return int64_t(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
    }

private:
    int64_t m_iAtUs; // -1: never
};

#endif // QX_DEADLINE_H
