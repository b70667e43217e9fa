// fake_camera.h - a scriptable camera on loopback for transport, stream and
// API tests and benchmarks. It speaks the camera side of the command and
// image connections (not discovery):
//
//   qxtest::FakeCamera cam;                  // listens on 127.0.0.1, ports chosen by the system
//   ASSERT_TRUE(cam.Start());
//   QX_Open(cam.DevicePath().c_str(), 0, &h); // "127.0.0.1:<command port>"
//   cam.SetReply(CMD_DE_GET_CONFIG_STATUS, qxtest::FakeReply::Int16(0));
//   cam.WaitImageConnection(2000);
//   cam.SendFrame(qxtest::FakeFrame{});      // header + payload on the image connection
//   cam.CountCommands(CMD_DE_SENSOR_STOP);   // every command received is recorded
//
// Commands are answered one at a time on the camera's own thread, in the order
// they arrive; a delayed answer delays every later one. A second command
// connection while one is served gets the busy word (0) and is closed, as a
// camera does. Unknown codes are answered with RESP_DE_OK and no data.
//
// Default identity: CA version "CA 1.2.3", DE version "DE 4.5.6", product code
// "PX3B-160" (fourth character B), unit number "0012345678", device type 2,
// window 0..119 x 0..159 (160 x 120), configuration status 1.
//
// Frames are sent only when the test asks (SendFrame, SendImageBytes,
// StartFastStream); the sensor start command does nothing by itself, but a
// command hook can react to it.
#ifndef QX_TEST_FAKE_CAMERA_H
#define QX_TEST_FAKE_CAMERA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

// One command as the camera received it.
struct FakeCommand {
    uint32_t iSerial = 0;
    uint16_t iCode = 0;
    uint16_t iByteLen = 0;
    uint16_t iOffset = 0;
    uint32_t iReturnBytesRequested = 0;
    std::vector<uint8_t> aParam; // the first iByteLen bytes of prm (at most 420)
};

// How the camera answers a command code.
struct FakeReply {
    bool bAnswer = true;            // false: no answer at all
    int iDelayMs = 0;               // answer this late
    int iCopies = 1;                // answer this many times (2: a duplicate answer)
    bool bWrongSerialFirst = false; // first a frame with the previous serial number
    uint16_t iRespCode = 0x6001;    // RESP_DE_OK
    std::vector<uint8_t> aData;     // reply bytes (at most 420 fit into prm)
    int iByteLen = -1;              // bytelen sent; -1: aData.size(); may exceed aData and 420
    bool bOnce = false;             // only for the next command of this code, then the previous reply
    bool bBadFrame = false;         // answer with a frame whose iType is wrong
    int iTrickleMs = 0;             // send the answer one byte at a time, this long apart
    int iStaleFloodMs = 0;          // first, for this long, answers with the previous serial number
    int iStaleEveryUs = 400;        // ... one every this many microseconds

    static FakeReply Text(const std::string& szText);
    static FakeReply Int16(int16_t iValue);
    static FakeReply Bytes(const std::vector<uint8_t>& aData);
    static FakeReply Ignore(); // bAnswer false
};

// One frame on the image connection.
struct FakeFrame {
    uint8_t iVersion = 1; // 0: every payload row carries an 8-byte row header
    uint8_t iPixelFormat = 0;
    uint16_t iRows = 120;
    uint16_t iCols = 160;
    uint16_t iBytesPerPixel = 8;
    uint32_t iCounter = 1;                // processedframecounter
    uint32_t iLastErrorFrame = 0xFFFFFFFFu;
    uint32_t iSeed = 0;                   // varies the pixel pattern

    // Byte iByte of pixel row iRow (row header excluded) of this frame.
    uint8_t PixelByte(int iRow, int iByte) const;
    // Pixel data without row headers, as a frame slot holds it.
    std::vector<uint8_t> Pixels() const;
    // 80-byte image header followed by the payload.
    std::vector<uint8_t> Build() const;
    // Bytes of the payload (row headers included for version 0).
    size_t PayloadSize() const;
};

class FakeCamera {
public:
    struct Options {
        int iCommandPort = 0;       // 0: chosen by the system
        bool bBusy = false;         // every command connection gets the busy word
        bool bNoStatusWord = false; // command connections get no status word
        bool bRefuseImage = false;  // the status word names a port nobody listens on
    };

    FakeCamera();
    explicit FakeCamera(const Options& stOptions);
    ~FakeCamera();

    // Listens on 127.0.0.1 and starts the camera's thread; false on failure.
    bool Start();
    int CommandPort() const { return m_iCommandPort; }
    int ImagePort() const { return m_iImagePort; }
    std::string DevicePath() const; // "127.0.0.1:<command port>"

    // Scripting of the answers; a reply set here replaces the previous one.
    void SetReply(uint16_t iCode, const FakeReply& stReply);
    // Called on the camera's thread for every command, before it is answered.
    void SetCommandHook(std::function<void(const FakeCommand&)> fnHook);

    // Commands received so far, oldest first.
    std::vector<FakeCommand> Commands() const;
    int CountCommands(uint16_t iCode) const;
    void ClearCommands();
    // Waits until at least iCount commands of iCode have arrived.
    bool WaitForCommands(uint16_t iCode, int iCount, int iTimeoutMs) const;
    // Command connections accepted (busy ones included).
    int CommandConnections() const { return m_iCommandConnections; }

    // The image connection.
    bool WaitImageConnection(int iTimeoutMs);
    bool SendImageBytes(const void* pData, size_t iLength); // blocking, 5 s send time-out
    bool SendFrame(const FakeFrame& stFrame);
    void CloseImageConnection();

    // Sends frames like stFrame (counter counting up from its iCounter) as
    // fast as the connection takes them, or iFramesPerSecond a second (each
    // frame in one burst at its own time, as a camera does), on a thread of
    // its own, until StopFastStream, which returns the number of frames sent
    // whole. With bStampSendTime, the first 8 payload bytes of each frame
    // carry CLOCK_MONOTONIC in nanoseconds (host byte order), read just
    // before the frame's first byte is sent: one clock for every process on
    // the host, so a reader can tell how long the frame took to reach it.
    void StartFastStream(const FakeFrame& stFrame, int iFramesPerSecond = 0, bool bStampSendTime = false);
    uint64_t StopFastStream();

private:
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    void Run();
    void AcceptCommandConnection();
    bool ServeOneCommand();
    void Answer(const FakeCommand& stCmd, const uint8_t* pFrame);
    void AcceptImageConnection();
    void FastStreamLoop(FakeFrame stFrame, int iFramesPerSecond, bool bStampSendTime);

    Options m_stOptions;
    int m_iCommandListen = -1;
    int m_iImageListen = -1;
    int m_iCommandConn = -1;
    int m_iImageConn = -1;
    int m_aiWakePipe[2] = {-1, -1};
    int m_iCommandPort = 0;
    int m_iImagePort = 0;
    std::atomic<int> m_iCommandConnections{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_clThread;

    mutable std::mutex m_clMutex;
    mutable std::condition_variable m_clChanged;
    std::map<uint16_t, std::vector<FakeReply>> m_mReplies; // back() is the current reply
    std::vector<FakeCommand> m_aCommands;
    std::function<void(const FakeCommand&)> m_fnHook;

    std::thread m_clFastThread;
    std::atomic<bool> m_bFastStop{false};
    std::atomic<uint64_t> m_iFastFrames{0};
};

} // namespace qxtest

#endif // QX_TEST_FAKE_CAMERA_H
