// command_replies.h - how a camera's answers leave for the host: at once, or
// held back (late answers), preceded by stale answers, and never more than a
// bounded amount per connection.
#ifndef QX_EMULATOR_COMMAND_REPLIES_H
#define QX_EMULATOR_COMMAND_REPLIES_H

#include <chrono>
#include <deque>

#include "emulator_options.h"
#include "qx_camera.h"
#include "socket_2.h"

// Answers that may wait to be sent on one command connection: held answers
// plus what the connection has not sent yet. A host that never reads its
// answers makes the camera close the connection pair once this is exceeded.
#define EMU_MAX_UNSENT_ANSWERS 256

class C_CommandReplies {
public:
    C_CommandReplies(int n, const S_FaultPlan* pstFaults) : m_n(n), m_pstFaults(pstFaults) {}

    // Sends the answer (with the stale answers the faults ask for) or holds it
    // back. False when the connection holds too many unsent answers: the pair
    // must be closed.
    bool Send(C_Socket* pConnection, const QX_LL_EthCommand& stAnswer);
    // Sends the held answers that are due. False as for Send.
    bool SendDue(C_Socket* pConnection);
    // Milliseconds until the next held answer is due, -1 when none is held.
    int MsUntilDue() const;
    // Forgets the held answers (the connection pair closed).
    void Clear() { m_aHeld.clear(); }

private:
    using Clock = std::chrono::steady_clock;
    struct S_Held {
        Clock::time_point tDue;
        QX_LL_EthCommand stFrame;
    };

    bool Transmit(C_Socket* pConnection, const QX_LL_EthCommand& stFrame);
    bool WithinBound(C_Socket* pConnection) const;

    int m_n;
    const S_FaultPlan* m_pstFaults;
    std::deque<S_Held> m_aHeld;
    int m_iHeldCount = 0;  // answers held back so far (late fault)
    int m_iStaleCount = 0; // stale answers sent so far
};

#endif // QX_EMULATOR_COMMAND_REPLIES_H
