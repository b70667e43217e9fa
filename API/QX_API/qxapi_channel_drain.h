// qxapi_channel_drain.h - pushes out what a sending channel end still holds
// queued, in the background. A frame the connection did not take at once is
// sent on as the receiver takes data, so the receiver gets the whole frame
// without waiting for the sender's next call.
//
// The socket stays owned by the channel entry. Everyone who uses it while a
// drain runs holds Lock(); after queueing data the sender calls Kick().
#ifndef QXAPI_CHANNEL_DRAIN_H
#define QXAPI_CHANNEL_DRAIN_H

#include <atomic>

#include "common.h"

class C_Socket;

class C_ChannelDrain {
public:
    // Starts the drain thread for i_pclSocket (a connected sending end).
    explicit C_ChannelDrain(C_Socket* i_pclSocket);
    // Stops and joins the drain thread; the socket is left as it is.
    ~C_ChannelDrain();
    // False when the thread or its wake handle could not be made; the sender
    // then works without it (its queue drains at its own calls).
    bool IsRunning() const { return m_pclThread != nullptr; }

    C_Mutex* Lock() { return &m_clMutex; }
    // Data was queued: the thread watches the connection until it is sent.
    void Kick();

private:
    C_ChannelDrain(const C_ChannelDrain&) = delete;
    C_ChannelDrain& operator=(const C_ChannelDrain&) = delete;

    static void* ThreadMain(void* i_pParam);
    void Run();
    bool QueueWaiting();

    C_Socket* m_pclSocket;
    int m_hConnection; // own duplicate of the socket's descriptor: stays valid
                       // for poll even when the sender's calls close the socket
    int m_hWake;       // eventfd: kicks and the stop request
    std::atomic<bool> m_bStop;
    C_Mutex m_clMutex;
    C_Thread* m_pclThread;
};

#endif // QXAPI_CHANNEL_DRAIN_H
