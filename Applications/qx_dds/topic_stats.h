// topic_stats.h - what one topic delivered: samples, sizes, rate, gaps in
// the writers' sequence numbers, malformed samples and content digests.
// Fed by the DDS receive threads, read by the printing thread.
#ifndef QX_DDS_TOPIC_STATS_H
#define QX_DDS_TOPIC_STATS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fastdds/rtps/common/Guid.h>

namespace qxdds {

// 64-bit FNV-1a of a byte range.
uint64_t Digest(const uint8_t* pData, size_t iLength);

struct TopicSnapshot {
    uint64_t iSamples = 0;
    uint64_t iBytes = 0;         // payload bytes (image or cloud data) of all samples
    uint64_t iLastSize = 0;
    uint64_t iMinSize = 0;
    uint64_t iMaxSize = 0;
    uint64_t iGaps = 0;          // samples the writers numbered that never arrived
    uint64_t iMalformed = 0;     // samples whose sizes contradict each other
    uint64_t iWriters = 0;       // writers seen (a restarted publisher is a new writer)
    uint64_t iLatestWriterSamples = 0; // samples of the writer seen last
    uint64_t iLastDigest = 0;
    uint64_t iDistinctDigests = 0;     // at most kMaxDigests + 1
    double dRate = 0;            // samples/s since the previous snapshot
};

class TopicStats {
public:
    static const size_t kMaxDigests = 16;

    void Add(const eprosima::fastrtps::rtps::GUID_t& stWriter, uint64_t iSequence, uint64_t iSize, bool bWellFormed,
             uint64_t iDigest);
    // Counts so far; the rate covers the time since the previous call.
    TopicSnapshot Snapshot();

private:
    typedef std::chrono::steady_clock Clock;
    std::mutex m_clMutex;
    TopicSnapshot m_stCounts;
    std::map<eprosima::fastrtps::rtps::GUID_t, uint64_t> m_aiLastSequence;
    eprosima::fastrtps::rtps::GUID_t m_stLatestWriter;
    std::set<uint64_t> m_aiDigests;
    uint64_t m_iSamplesAtSnapshot = 0;
    Clock::time_point m_tSnapshot = Clock::now();
};

} // namespace qxdds

#endif // QX_DDS_TOPIC_STATS_H
