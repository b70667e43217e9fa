// qxapi_channel_drain.cpp - background sending of a channel end's queue.
#include "qxapi_channel_drain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "socket_2.h"

C_ChannelDrain::C_ChannelDrain(C_Socket* i_pclSocket)
    : m_pclSocket(i_pclSocket), m_hConnection(-1), m_hWake(-1), m_bStop(false), m_pclThread(nullptr)
{
    if (i_pclSocket->GetHandle() != -1)
        m_hConnection = fcntl(i_pclSocket->GetHandle(), F_DUPFD_CLOEXEC, 0);
    m_hWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hConnection != -1 && m_hWake != -1)
        m_pclThread = new C_Thread(ThreadMain, this);
}

C_ChannelDrain::~C_ChannelDrain()
{
    if (m_pclThread) {
        m_bStop = true;
        Kick();
        m_pclThread->WaitForThreadExit(-1);
        delete m_pclThread;
    }
    if (m_hWake != -1)
        close(m_hWake);
    if (m_hConnection != -1)
        close(m_hConnection);
}

void C_ChannelDrain::Kick()
{
    const uint64_t iOne = 1;
    if (m_hWake != -1)
        (void)!write(m_hWake, &iOne, sizeof(iOne));
}

void* C_ChannelDrain::ThreadMain(void* i_pParam)
{
    static_cast<C_ChannelDrain*>(i_pParam)->Run();
    return nullptr;
}

// True when queued data waits and the connection can still take it.
bool C_ChannelDrain::QueueWaiting()
{
    C_MutexLock clLock(&m_clMutex);
    return m_pclSocket->GetSocketActive() && m_pclSocket->SendBufferSize() > 0;
}

void C_ChannelDrain::Run()
{
    while (!m_bStop) {
        // A closed or idle connection is not watched at all: a socket whose
        // peer has gone would report readiness without end.
        pollfd astPoll[2] = {{QueueWaiting() ? m_hConnection : -1, POLLOUT, 0}, {m_hWake, POLLIN, 0}};
        if (poll(astPoll, 2, -1) < 0 && errno != EINTR)
            break;
        if (astPoll[1].revents != 0) {
            uint64_t iCount = 0;
            (void)!read(m_hWake, &iCount, sizeof(iCount));
        }
        if (astPoll[0].revents == 0 || m_bStop)
            continue;
        C_MutexLock clLock(&m_clMutex);
        // Sends what the connection takes; a receiver that has gone shows as
        // a readable close, which closes the socket.
        m_pclSocket->UpdateQueued();
        if (astPoll[0].revents & (POLLERR | POLLHUP)) {
            m_pclSocket->WaitForReadEvent(0);
            m_pclSocket->FlushRecvBuffer();
        }
    }
}
