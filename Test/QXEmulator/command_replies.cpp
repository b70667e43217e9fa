// command_replies.cpp - late, stale and bounded command answers.
#include "command_replies.h"

#include "emulator_console.h"

namespace {

// Decides when a camera's answers leave for the host. Send passes an answer on at once or queues
// it with a due time, and SendDue later releases queued answers from the front. Both routes end in
// Transmit, which puts any stale copies ahead of the real answer. A false result obliges the
// caller to close the connection pair.
const int kAnswerBytes = sizeof(QX_LL_EthCommand);

} // namespace

bool C_CommandReplies::WithinBound(C_Socket* pConnection) const
{
    // Division counts whole unsent frames only: 3 held plus two and a half queued makes 5.
    long iUnsent = static_cast<long>(m_aHeld.size()) + pConnection->SendBufferSize() / kAnswerBytes;
    if (iUnsent <= EMU_MAX_UNSENT_ANSWERS)
        return true;
    EmuPrint("[%d] Camera: Host reads no answers (%ld unsent), closing connections\n", m_n, iUnsent);
    return false;
}

bool C_CommandReplies::Transmit(C_Socket* pConnection, const QX_LL_EthCommand& stAnswer)
{
    // A stale answer is a valid answer to an earlier command: another serial
    // number, which the host must skip.
    for (int i = 0; i < m_pstFaults->iStaleAnswers; i++) {
        QX_LL_EthCommand stStale = stAnswer;
        // With 3 stale answers before serial 10, the loop sends 7, 8 and 9.
        stStale.stCmd.serialn = stAnswer.stCmd.serialn - static_cast<uint32_t>(m_pstFaults->iStaleAnswers - i);
        pConnection->SendQueued(reinterpret_cast<char*>(&stStale), sizeof(stStale));
    }
    if (m_pstFaults->iStaleAnswers > 0) {
        m_iStaleCount += m_pstFaults->iStaleAnswers;
        EmuPrint("[%d] Fault stale: %d stale answers before the answer to serial %u (%d so far)\n", m_n,
                 m_pstFaults->iStaleAnswers, stAnswer.stCmd.serialn, m_iStaleCount);
    }
    // SendQueued takes a non-const pointer, hence the copy.
    QX_LL_EthCommand stCopy = stAnswer;
    pConnection->SendQueued(reinterpret_cast<char*>(&stCopy), sizeof(stCopy));
    return WithinBound(pConnection);
}

bool C_CommandReplies::Send(C_Socket* pConnection, const QX_LL_EthCommand& stAnswer)
{
    if (m_pstFaults->iLateMs <= 0)
        return Transmit(pConnection, stAnswer);
    // SendDue stops at the first entry not yet due, so entries must stay in due order; an
    // unchanging delay ensures that.
    m_aHeld.push_back({Clock::now() + std::chrono::milliseconds(m_pstFaults->iLateMs), stAnswer});
    EmuPrint("[%d] Fault late: answer to serial %u held back %d ms (%d so far)\n", m_n, stAnswer.stCmd.serialn,
             m_pstFaults->iLateMs, ++m_iHeldCount);
    return WithinBound(pConnection);
}

bool C_CommandReplies::SendDue(C_Socket* pConnection)
{
    Clock::time_point tNow = Clock::now();
    while (!m_aHeld.empty() && m_aHeld.front().tDue <= tNow) {
        // Copied out first, because pop_front destroys the entry.
        QX_LL_EthCommand stAnswer = m_aHeld.front().stFrame;
        m_aHeld.pop_front();
        if (!Transmit(pConnection, stAnswer))
            return false;
    }
    return true;
}

int C_CommandReplies::MsUntilDue() const
{
    if (m_aHeld.empty())
        return -1;
    auto iUs = std::chrono::duration_cast<std::chrono::microseconds>(m_aHeld.front().tDue - Clock::now()).count();
    // Rounds up, so 1500 us gives 2 ms; rounding down would wake the caller before the answer is
    // due.
    return iUs <= 0 ? 0 : static_cast<int>((iUs + 999) / 1000);
}
