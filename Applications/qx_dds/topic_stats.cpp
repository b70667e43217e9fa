// topic_stats.cpp - what one topic delivered.
#include "topic_stats.h"

namespace qxdds {

// Accumulates per-topic counts as samples are added and hands out a copy whose rate is worked out
// at read time. Add and Snapshot share one mutex, so a copy never shows half of a sample's update.
// Digest turns a payload into the value by which Add tells distinct contents apart.
uint64_t Digest(const uint8_t* pData, size_t iLength)
{
    uint64_t iHash = 1469598103934665603ull;
    for (size_t i = 0; i < iLength; ++i) {
        iHash ^= pData[i];
        iHash *= 1099511628211ull;
    }
    return iHash;
}

void TopicStats::Add(const eprosima::fastrtps::rtps::GUID_t& stWriter, uint64_t iSequence, uint64_t iSize,
                     bool bWellFormed, uint64_t iDigest)
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    TopicSnapshot& st = m_stCounts;
    st.iMinSize = st.iSamples == 0 ? iSize : std::min(st.iMinSize, iSize);
    st.iMaxSize = std::max(st.iMaxSize, iSize);
    st.iSamples++;
    st.iBytes += iSize;
    st.iLastSize = iSize;
    if (!bWellFormed)
        st.iMalformed++;
    auto itWriter = m_aiLastSequence.find(stWriter);
    if (itWriter == m_aiLastSequence.end()) {
        m_aiLastSequence[stWriter] = iSequence;
        st.iWriters++;
    } else {
        // Sequence 10 followed by 14 adds 3 gaps. A repeated or late number adds none, and a late
        // one does not take back the gap counted earlier.
        if (iSequence > itWriter->second + 1)
            st.iGaps += iSequence - itWriter->second - 1;
        if (iSequence > itWriter->second)
            itWriter->second = iSequence;
    }
    if (!(stWriter == m_stLatestWriter)) {
        m_stLatestWriter = stWriter;
        st.iLatestWriterSamples = 0;
    }
    st.iLatestWriterSamples++;
    st.iLastDigest = iDigest;
    // The set stops growing at 17 entries, which bounds its memory; a count of 17 therefore means
    // more than 16 different contents.
    if (m_aiDigests.size() <= kMaxDigests)
        m_aiDigests.insert(iDigest);
    st.iDistinctDigests = m_aiDigests.size();
}

TopicSnapshot TopicStats::Snapshot()
{
    std::lock_guard<std::mutex> clLock(m_clMutex);
    const Clock::time_point tNow = Clock::now();
    const double dSeconds = std::chrono::duration<double>(tNow - m_tSnapshot).count();
    // Each call restarts the interval, so a second caller would shorten the first one's.
    m_stCounts.dRate = dSeconds > 0 ? double(m_stCounts.iSamples - m_iSamplesAtSnapshot) / dSeconds : 0;
    m_iSamplesAtSnapshot = m_stCounts.iSamples;
    m_tSnapshot = tNow;
    return m_stCounts;
}

} // namespace qxdds
