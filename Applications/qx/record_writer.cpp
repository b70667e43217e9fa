// Writing a recording on a thread of its own, so that fetching frames never
// waits on the disk.
#include "record_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qx_formats.h"
#include "qx_tool.h"

namespace qx {

namespace {

// Writes all of the pieces, continuing after partial writes and signals.
bool WriteAll(int iFile, iovec* pPieces, int iCount)
{
    while (iCount > 0) {
        const ssize_t iWritten = writev(iFile, pPieces, iCount);
        if (iWritten < 0) {
            // A signal arrived before anything was written, so the same pieces are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t iLeft = size_t(iWritten);
        // Skips finished pieces, including empty ones. With pieces of 100 and 1000 bytes and 300
        // written, the first is dropped and the second moves on by 200, leaving 800.
        while (iCount > 0 && iLeft >= pPieces->iov_len) {
            iLeft -= pPieces->iov_len;
            ++pPieces;
            --iCount;
        }
        if (iCount > 0) {
            pPieces->iov_base = static_cast<uint8_t*>(pPieces->iov_base) + iLeft;
            pPieces->iov_len -= iLeft;
        }
    }
    return true;
}

}  // namespace

RecordWriter::RecordWriter(const std::string& sPath, RecordSlots* pSlots, GiveBack fnGiveBack)
    : m_sPath(sPath), m_pSlots(pSlots), m_fnGiveBack(std::move(fnGiveBack))
{
    m_iFile = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_iFile < 0)
        throw Failure(Format("%s: %s", sPath.c_str(), strerror(errno)));
    const std::string sTimesPath = qxf::ReceiveTimesPathFor(sPath);
    m_pTimes = fopen(sTimesPath.c_str(), "we");
    if (!m_pTimes || fputs(qxf::ReceiveTimesHeaderLine().c_str(), m_pTimes) < 0 || fflush(m_pTimes) != 0) {
        // The message is built before the closing calls, which may change errno.
        const std::string sError = Format("%s: %s", sTimesPath.c_str(), strerror(errno));
        if (m_pTimes)
            fclose(m_pTimes);
        // The destructor does not run when a constructor throws, so both files are closed here.
        close(m_iFile);
        throw Failure(sError);
    }
    // Started last, because Run uses both files at once.
    m_clThread = std::thread([this] { Run(); });
}

RecordWriter::~RecordWriter()
{
    Stop();
}

void RecordWriter::Stop()
{
    // Must come before the join: without it Run would wait in NextToWrite for ever.
    m_pSlots->Close();
    if (m_clThread.joinable())
        m_clThread.join();
    // A close may report a delayed write error. An earlier failure keeps its message.
    if (m_iFile >= 0 && close(m_iFile) != 0 && !m_bFailed.load())
        Fail(Format("%s: %s", m_sPath.c_str(), strerror(errno)));
    // Resetting both handles lets the destructor call Stop again after Finish without closing
    // twice.
    m_iFile = -1;
    if (m_pTimes && fclose(m_pTimes) != 0 && !m_bFailed.load())
        Fail(Format("%s: %s", qxf::ReceiveTimesPathFor(m_sPath).c_str(), strerror(errno)));
    m_pTimes = nullptr;
}

void RecordWriter::Finish()
{
    Stop();
    // Stop has joined the thread, so m_sError can be read without a lock.
    if (m_bFailed.load())
        throw Failure(m_sError);
}

void RecordWriter::Fail(const std::string& sWhat)
{
    m_sError = sWhat;
    m_bFailed.store(true);
}

void RecordWriter::Run()
{
    // After a failure the slots are still taken and given back, so the
    // fetching side never runs out of them while it notices the failure.
    while (RecordSlot* pSlot = m_pSlots->NextToWrite()) {
        // A record counts only when both writes succeed, so m_iRecords is also the zero-based
        // number for the next line of receive times.
        if (!m_bFailed.load() && WriteRecord(*pSlot) && WriteTimes(*pSlot))
            m_iRecords.fetch_add(1);
        // Has to precede Release, which clears pLent and lets the fetching side refill the slot.
        if (pSlot->pLent && m_fnGiveBack)
            m_fnGiveBack(pSlot->pLent);
        m_pSlots->Release(pSlot);
    }
}

bool RecordWriter::WriteRecord(const RecordSlot& stSlot)
{
    uint8_t aHeader[qxf::kHeaderBytes];
    qxf::Encode3ddHeader(stSlot.stHeader, aHeader);
    // Header and pixels go out together without being copied into one buffer. The const_cast is
    // needed only because iovec has no const form; writev just reads.
    iovec aPieces[2] = {{aHeader, sizeof aHeader}, {const_cast<uint8_t*>(stSlot.Pixels()), stSlot.iLength}};
    if (WriteAll(m_iFile, aPieces, 2)) {
        // Raised only after a whole record, so it is the length to cut back to: after two records
        // of 1000 bytes and 300 bytes of a third, the file shrinks from 2300 to 2000.
        m_iBytes.fetch_add(sizeof aHeader + stSlot.iLength);
        return true;
    }
    Fail(Format("%s: %s", m_sPath.c_str(), strerror(errno)));
    // A record written in part is cut off again: the file keeps whole
    // records only.
    if (ftruncate(m_iFile, off_t(m_iBytes.load())) != 0)
        m_sError += Format(" (and cutting off the part of the last record failed: %s)", strerror(errno));
    return false;
}

bool RecordWriter::WriteTimes(const RecordSlot& stSlot)
{
    const std::string sLine =
        qxf::ReceiveTimesLine(m_iRecords.load(), stSlot.stHeader.framecounter, stSlot.iRealtimeNs, stSlot.iMonotonicNs);
    // Flushing each line brings a write error to light at the frame it belongs to, not at some
    // later one.
    if (fputs(sLine.c_str(), m_pTimes) >= 0 && fflush(m_pTimes) == 0)
        return true;
    Fail(Format("%s: %s", qxf::ReceiveTimesPathFor(m_sPath).c_str(), strerror(errno)));
    return false;
}

}  // namespace qx
