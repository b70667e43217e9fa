// stream_control.h - how a device's stream thread learns what it should do.
// Whoever starts, stops or ends the stream sets the wanted mode under a lock;
// the thread takes the wanted mode at the top of each pass and reports the
// mode it is in. A request can therefore never be left behind for the thread
// to act on later: only the latest wanted mode counts.
//
// A request also makes the wake handle readable. The image socket's waits
// watch it (C_Socket::SetWakeHandle), so a request reaches the thread inside
// a receive that a trickling camera would otherwise keep going.
#ifndef QX_STREAM_CONTROL_H
#define QX_STREAM_CONTROL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum E_StreamMode { QX_STREAM_MODE_STOPPED = 0, QX_STREAM_MODE_RUNNING = 1, QX_STREAM_MODE_ENDING = 2 };

class C_StreamControl {
public:
    C_StreamControl();
    ~C_StreamControl();
    // False when the wake handle could not be created.
    bool IsValid() const { return m_hWake != -1; }

    // Requester side. Sets the wanted mode and wakes the thread; returns the
    // number of this request for WaitReached.
    uint64_t Request(E_StreamMode i_eMode);
    E_StreamMode Wanted() const { return m_eWanted.load(); }
    // Waits until the thread has taken request i_iRequest (or a later one) and
    // reports i_eMode; false when the time runs out or a later request for
    // another mode superseded it.
    bool WaitReached(uint64_t i_iRequest, E_StreamMode i_eMode, int i_iTimeoutMs);

    // Stream thread side. Takes the latest request: returns the wanted mode
    // and its request number, and clears the wake handle.
    E_StreamMode Take(uint64_t* o_piRequest);
    // The thread is now in i_eMode for request i_iRequest.
    void Reached(E_StreamMode i_eMode, uint64_t i_iRequest);
    // A request newer than the last one taken is waiting (no lock).
    bool Pending() const { return m_iRequested.load() != m_iTaken.load(); }
    // Sleeps until a request waits or i_iTimeoutMs passes (-1: no limit).
    void WaitForRequest(int i_iTimeoutMs);
    // Readable while a request waits; for the image socket's waits.
    int WakeHandle() const { return m_hWake; }

private:
    C_StreamControl(const C_StreamControl&) = delete;
    C_StreamControl& operator=(const C_StreamControl&) = delete;

    pthread_mutex_t m_hMutex;
    pthread_cond_t m_hReached; // on the monotonic clock
    int m_hWake;               // eventfd
    std::atomic<E_StreamMode> m_eWanted;
    std::atomic<uint64_t> m_iRequested;
    std::atomic<uint64_t> m_iTaken;
    uint64_t m_iReached;       // under m_hMutex
    E_StreamMode m_eReached;   // under m_hMutex
};

#endif // QX_STREAM_CONTROL_H
