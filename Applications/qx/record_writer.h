// record_writer.h - the thread that writes a recording: takes fetched frames
// from the slots in order and appends each as a 3DD record to the file, and
// its receive times as a line of the receive-time file beside it.
#ifndef QX_TOOL_RECORD_WRITER_H
#define QX_TOOL_RECORD_WRITER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "record_slots.h"

namespace qx {

class RecordWriter {
public:
    // Gives a lent frame back to the library once it is written (or not
    // written after a failure). Called on the writer's thread.
    using GiveBack = std::function<void(const uint8_t* pLent)>;

    // Creates (replaces) the 3DD file and its receive-time file and starts
    // writing what pSlots publishes. Throws Failure naming a file that
    // cannot be created.
    RecordWriter(const std::string& sPath, RecordSlots* pSlots, GiveBack fnGiveBack = GiveBack());
    // Ends like Finish, without reporting an error.
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Closes the slots, waits until every frame published has been written
    // and closes the files. Throws Failure naming the file after a write
    // error; the file then ends with the last whole record written.
    void Finish();

    // A write failed: nothing more will be written.
    bool Failed() const { return m_bFailed.load(); }
    uint64_t RecordsWritten() const { return m_iRecords.load(); }
    uint64_t BytesWritten() const { return m_iBytes.load(); }

private:
    void Run();
    bool WriteRecord(const RecordSlot& stSlot);
    bool WriteTimes(const RecordSlot& stSlot);
    void Fail(const std::string& sWhat);
    void Stop();

    std::string m_sPath;
    RecordSlots* m_pSlots;
    GiveBack m_fnGiveBack;
    int m_iFile = -1;
    FILE* m_pTimes = nullptr;
    std::string m_sError;  // written by the thread, read after it ended
    std::atomic<bool> m_bFailed{false};
    std::atomic<uint64_t> m_iRecords{0};
    std::atomic<uint64_t> m_iBytes{0};
    std::thread m_clThread;
};

}  // namespace qx

#endif  // QX_TOOL_RECORD_WRITER_H
