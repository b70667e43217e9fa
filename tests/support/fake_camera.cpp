// fake_camera.cpp - the scriptable loopback camera of the tests.
#include "fake_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "qx_camera.h"
#include "qx_commands.h"

namespace qxtest {

namespace {

// Longest idle wait of Run's poll; when it runs out, the loop looks at m_bStop again.
const int kPollMs = 50;
// Bounds a blocked send on an accepted connection, and also how long FastStreamLoop waits for an
// image connection to appear.
const int kSendTimeoutMs = 5000;

// With iPort 0 the kernel picks a free port, and getsockname reads it back into stAddr.
// *piBoundPort is written only on success, so callers keep their old value when -1 is returned.
int ListenOnLoopback(int iPort, int* piBoundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int iOne = 1;
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(uint16_t(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(stAddr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&stAddr), &iLen) != 0) {
        close(fd);
        return -1;
    }
    *piBoundPort = ntohs(stAddr.sin_port);
    return fd;
}

// A loopback port on which nobody listens (bound once, then released).
int UnusedPort()
{
    // Stays 0 when no listener could be opened.
    int iPort = 0;
    int fd = ListenOnLoopback(0, &iPort);
    if (fd >= 0)
        close(fd);
    return iPort;
}

// Splits the milliseconds into seconds and microseconds: 5000 becomes {5, 0} and 100 becomes {0,
// 100000}. Once the time is up, a blocked send returns what it has queued so far, or -1 with
// EAGAIN.
void SetSendTimeout(int fd, int iMs)
{
    timeval stTv{iMs / 1000, (iMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stTv, sizeof(stTv));
}

// Continues after partial sends until all bytes are handed to the kernel. A send timeout counts as
// failure like any other error, and part of the data may have gone out by then.
bool SendAll(int fd, const void* pData, size_t iLength)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    while (iLength > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test program.
        ssize_t n = send(fd, p, iLength, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        iLength -= size_t(n);
    }
    return true;
}

// False when the peer has closed the connection (and sent nothing before).
bool PeerStillConnected(int fd)
{
    char c;
    // Peeking leaves a pending byte in place for ServeOneCommand. 0 means the peer closed, while
    // EAGAIN means open but quiet; unread data counts as connected even if a close follows it.
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// CLOCK_MONOTONIC in nanoseconds into the 8 bytes at p.
void StampSendTime(uint8_t* p)
{
    timespec stNow{};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    const uint64_t iNs = uint64_t(stNow.tv_sec) * 1000000000u + uint64_t(stNow.tv_nsec);
    std::memcpy(p, &iNs, sizeof(iNs));
}

// The shutdown wakes a thread still blocked on the socket, which close alone does not do on Linux.
// Setting -1 makes a second call do nothing.
void CloseFd(int* pfd)
{
    if (*pfd >= 0) {
        shutdown(*pfd, SHUT_RDWR);
        close(*pfd);
        *pfd = -1;
    }
}

} // namespace

// The data holds the characters without a terminating zero, so "PX3B-160" is announced as 8 bytes.
FakeReply FakeReply::Text(const std::string& szText)
{
    FakeReply stReply;
    stReply.aData.assign(szText.begin(), szText.end());
    return stReply;
}

// Low byte first: 119 gives 77 00 and -2 gives FE FF in hex.
FakeReply FakeReply::Int16(int16_t iValue)
{
    FakeReply stReply;
    stReply.aData = {uint8_t(uint16_t(iValue) & 0xFF), uint8_t(uint16_t(iValue) >> 8)};
    return stReply;
}

// Data longer than the parameter area is cut by Answer, yet the announced length stays the full
// size unless iByteLen overrides it.
FakeReply FakeReply::Bytes(const std::vector<uint8_t>& aData)
{
    FakeReply stReply;
    stReply.aData = aData;
    return stReply;
}

// The command is still recorded and the hook still runs; only the answer is left out.
FakeReply FakeReply::Ignore()
{
    FakeReply stReply;
    stReply.bAnswer = false;
    return stReply;
}

// Test pattern modulo 256 that tests can recompute for a single byte: seed 1, row 2, byte 3 gives
// 13 + 62 + 21 + 0 = 96. The last term is needed because 7 * 256 is 0 modulo 256; without it a row
// would repeat every 256 bytes.
uint8_t FakeFrame::PixelByte(int iRow, int iByte) const
{
    return uint8_t(iSeed * 13u + unsigned(iRow) * 31u + unsigned(iByte) * 7u + unsigned(iByte >> 8));
}

// The pixel rows back to back, without the row headers Build adds for version 0.
std::vector<uint8_t> FakeFrame::Pixels() const
{
    const size_t iRowBytes = size_t(iCols) * iBytesPerPixel;
    std::vector<uint8_t> aPixels(iRowBytes * iRows);
    for (int r = 0; r < iRows; ++r)
        for (size_t b = 0; b < iRowBytes; ++b)
            aPixels[r * iRowBytes + b] = PixelByte(r, int(b));
    return aPixels;
}

// Version 0 puts 8 bytes ahead of each row. With 160 columns of 8 bytes and 120 rows that is 1288
// * 120 = 154560 instead of 153600. Build sizes its buffer with this, so both must agree on the
// row format.
size_t FakeFrame::PayloadSize() const
{
    return (size_t(iCols) * iBytesPerPixel + (iVersion == 0 ? 8 : 0)) * iRows;
}

std::vector<uint8_t> FakeFrame::Build() const
{
    std::vector<uint8_t> aFrame(sizeof(QX_LL_EthImageHeader) + PayloadSize());
    QX_LL_EthImageHeader stImage;
    // Header fields not assigned below go out as zero.
    std::memset(&stImage, 0, sizeof(stImage));
    QX_WriteEnvelope(&stImage, sizeof(QX_LL_EthImageHeader), QX_LL_TYPE_IMAGE);
    stImage.stHeader.magic_number = 0x3412;
    stImage.stHeader.version = iVersion;
    stImage.stHeader.pixelformat = iPixelFormat;
    stImage.stHeader.bytesperpixel = iBytesPerPixel;
    stImage.stHeader.nrows = iRows;
    stImage.stHeader.ncols = iCols;
    stImage.stHeader.processedframecounter = iCounter;
    stImage.stHeader.shippedframecounter = iCounter;
    stImage.stHeader.lasterrorframe = iLastErrorFrame;
    stImage.stHeader.reportedframerate = 25;
    stImage.stHeader.measuredframerate = 0xDEAD;
    std::memcpy(aFrame.data(), &stImage, sizeof(stImage));
    uint8_t* p = aFrame.data() + sizeof(stImage);
    const size_t iRowBytes = size_t(iCols) * iBytesPerPixel;
    for (int r = 0; r < iRows; ++r) {
        if (iVersion == 0) {
            // Row headers carry no pixel data; make them look unlike pixels.
            std::memset(p, 0xEE, 8);
            p += 8;
        }
        for (size_t b = 0; b < iRowBytes; ++b)
            *p++ = PixelByte(r, int(b));
    }
    return aFrame;
}

FakeCamera::FakeCamera() : FakeCamera(Options()) {}

// Only fills in the default answers; sockets and the thread come with Start. SetReply replaces a
// default, or puts a one-time reply on top of it.
FakeCamera::FakeCamera(const Options& stOptions) : m_stOptions(stOptions)
{
    m_mReplies[CMD_DE_GET_CA_VERSION] = {FakeReply::Text("CA 1.2.3")};
    m_mReplies[CMD_DE_GET_DE_VERSION] = {FakeReply::Text("DE 4.5.6")};
    m_mReplies[CMD_DE_GET_PRODUCT_CODE] = {FakeReply::Text("PX3B-160")};
    m_mReplies[CMD_DE_GET_UNIT_NUMBER] = {FakeReply::Text("0012345678")};
    m_mReplies[CMD_DE_GET_DEVICE_TYPE] = {FakeReply::Int16(2)};
    m_mReplies[CMD_DE_GET_WOI_TOP] = {FakeReply::Int16(0)};
    m_mReplies[CMD_DE_GET_WOI_BOTTOM] = {FakeReply::Int16(119)};
    m_mReplies[CMD_DE_GET_WOI_LEFT] = {FakeReply::Int16(0)};
    m_mReplies[CMD_DE_GET_WOI_RIGHT] = {FakeReply::Int16(159)};
    m_mReplies[CMD_DE_GET_CONFIG_STATUS] = {FakeReply::Int16(1)};
}

// Both threads must have ended before the descriptors are closed, since they use them without
// further checks. The stream goes first because it sends on the image connection.
FakeCamera::~FakeCamera()
{
    StopFastStream();
    m_bStop = true;
    if (m_aiWakePipe[1] >= 0) {
        // One byte makes the wake pipe readable, so Run leaves poll at once rather than at its
        // next timeout.
        char c = 0;
        (void)!write(m_aiWakePipe[1], &c, 1);
    }
    if (m_clThread.joinable())
        m_clThread.join();
    CloseFd(&m_iCommandConn);
    CloseFd(&m_iImageConn);
    CloseFd(&m_iCommandListen);
    CloseFd(&m_iImageListen);
    for (int& fd : m_aiWakePipe)
        if (fd >= 0)
            close(fd);
}

// The thread starts last because Run polls the pipe and both listeners. Hosts can connect as soon
// as this returns, as the kernel queues them until Run accepts. After a failure, whatever was
// opened is left for the destructor to close.
bool FakeCamera::Start()
{
    if (pipe(m_aiWakePipe) != 0)
        return false;
    m_iCommandListen = ListenOnLoopback(m_stOptions.iCommandPort, &m_iCommandPort);
    m_iImageListen = ListenOnLoopback(0, &m_iImagePort);
    if (m_iCommandListen < 0 || m_iImageListen < 0)
        return false;
    m_clThread = std::thread([this] { Run(); });
    return true;
}

// The port is filled in by Start, so call this afterwards.
std::string FakeCamera::DevicePath() const
{
    return "127.0.0.1:" + std::to_string(m_iCommandPort);
}

// A lasting reply drops everything stored for the code, including unused one-time replies.
// One-time replies are stacked on top and Answer takes the newest first: after lasting L, then
// one-time A and B, the host gets B, A, L, L.
void FakeCamera::SetReply(uint16_t iCode, const FakeReply& stReply)
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    std::vector<FakeReply>& aReplies = m_mReplies[iCode];
    if (!stReply.bOnce)
        aReplies.clear();
    aReplies.push_back(stReply);
}

// The hook runs on the camera's thread, after the command is recorded and before it is answered,
// so a slow hook delays the answer.
void FakeCamera::SetCommandHook(std::function<void(const FakeCommand&)> fnHook)
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    m_fnHook = std::move(fnHook);
}

std::vector<FakeCommand> FakeCamera::Commands() const
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    return m_aCommands;
}

int FakeCamera::CountCommands(uint16_t iCode) const
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    int iCount = 0;
    for (const FakeCommand& stCmd : m_aCommands)
        iCount += stCmd.iCode == iCode;
    return iCount;
}

void FakeCamera::ClearCommands()
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    m_aCommands.clear();
}

// Commands already recorded count too, so call ClearCommands first to wait for new ones. True
// means the command has arrived, not that its answer has been sent.
bool FakeCamera::WaitForCommands(uint16_t iCode, int iCount, int iTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_clMutex);
    return m_clChanged.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] {
        int n = 0;
        for (const FakeCommand& stCmd : m_aCommands)
            n += stCmd.iCode == iCode;
        return n >= iCount;
    });
}

// True means a connection was accepted and not closed on this side; a close by the host is not
// noticed here.
bool FakeCamera::WaitImageConnection(int iTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_clMutex);
    return m_clChanged.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] { return m_iImageConn >= 0; });
}

bool FakeCamera::SendImageBytes(const void* pData, size_t iLength)
{
    int fd;
    {
        // Held only to read the descriptor: sending under the lock would let a slow host block the
        // recording of commands.
        std::lock_guard<std::mutex> lock(m_clMutex);
        fd = m_iImageConn;
    }
    return fd >= 0 && SendAll(fd, pData, iLength);
}

bool FakeCamera::SendFrame(const FakeFrame& stFrame)
{
    std::vector<uint8_t> aFrame = stFrame.Build();
    return SendImageBytes(aFrame.data(), aFrame.size());
}

void FakeCamera::CloseImageConnection()
{
    std::lock_guard<std::mutex> lock(m_clMutex);
    CloseFd(&m_iImageConn);
}

// The old stream must be joined first, because assigning to a running std::thread terminates the
// program. A rate of 0 or less sends without pacing.
void FakeCamera::StartFastStream(const FakeFrame& stFrame, int iFramesPerSecond, bool bStampSendTime)
{
    StopFastStream();
    m_bFastStop = false;
    m_iFastFrames = 0;
    m_clFastThread = std::thread([this, stFrame, iFramesPerSecond, bStampSendTime] {
        FastStreamLoop(stFrame, iFramesPerSecond, bStampSendTime);
    });
}

uint64_t FakeCamera::StopFastStream()
{
    {
        // Setting the flag under the mutex keeps FastStreamLoop from missing the wakeup between
        // its check and its wait. The lock must be released before the join, since the loop takes
        // the same mutex.
        std::lock_guard<std::mutex> lock(m_clMutex);
        m_bFastStop = true;
        m_clChanged.notify_all();
    }
    if (m_clFastThread.joinable())
        m_clFastThread.join();
    return m_iFastFrames;
}

void FakeCamera::FastStreamLoop(FakeFrame stFrame, int iFramesPerSecond, bool bStampSendTime)
{
    int fd;
    {
        // A host may send the start right after connecting its image
        // connection, before the camera's thread has accepted it.
        std::unique_lock<std::mutex> lock(m_clMutex);
        m_clChanged.wait_for(lock, std::chrono::milliseconds(kSendTimeoutMs),
                             [&] { return m_iImageConn >= 0 || m_bFastStop; });
        fd = m_iImageConn;
    }
    if (fd < 0)
        return;
    // One payload for all frames; only the header changes.
    std::vector<uint8_t> aFrame = stFrame.Build();
    // Short, so that a send blocked by a slow host soon returns and the loop sees m_bFastStop. It
    // stays set on the connection after the stream ends.
    SetSendTimeout(fd, 100);
    // Paced frames go out at fixed times from the start: a late frame is
    // followed by the next one at once, as long as the camera catches up.
    const auto tStart = std::chrono::steady_clock::now();
    for (uint32_t iCounter = stFrame.iCounter; !m_bFastStop; ++iCounter) {
        // Due times are counted from the start, so rounding does not add up: at 25 frames per
        // second, frame 10 is due after 10 * 1000000 / 25 = 400000 microseconds.
        if (iFramesPerSecond > 0)
            std::this_thread::sleep_until(tStart + std::chrono::microseconds(
                                                       uint64_t(iCounter - stFrame.iCounter) * 1000000u /
                                                       unsigned(iFramesPerSecond)));
        QX_LL_EthImageHeader* pHeader = reinterpret_cast<QX_LL_EthImageHeader*>(aFrame.data());
        pHeader->stHeader.processedframecounter = iCounter;
        // The stamp replaces the first 8 payload bytes: the first row header in version 0,
        // otherwise pixel bytes, which then no longer match PixelByte.
        if (bStampSendTime && aFrame.size() >= sizeof(QX_LL_EthImageHeader) + sizeof(uint64_t))
            StampSendTime(aFrame.data() + sizeof(QX_LL_EthImageHeader));
        size_t iSent = 0;
        // Resumes at iSent after a partial send, a timeout or an interrupt, so the host sees an
        // unbroken byte stream. Any other error ends the whole stream.
        while (iSent < aFrame.size() && !m_bFastStop) {
            iovec aIov[1] = {{aFrame.data() + iSent, aFrame.size() - iSent}};
            msghdr stMsg{};
            stMsg.msg_iov = aIov;
            stMsg.msg_iovlen = 1;
            ssize_t n = sendmsg(fd, &stMsg, MSG_NOSIGNAL);
            if (n > 0)
                iSent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
        }
        // A frame cut short by the stop is not counted, although the host has received part of it.
        if (iSent == aFrame.size())
            ++m_iFastFrames;
    }
}

// One thread accepts both kinds of connection and answers commands, so a delayed answer or a slow
// hook holds up new connections as well. The first three poll slots are fixed; slot 3 exists only
// while a command connection is open.
void FakeCamera::Run()
{
    while (!m_bStop) {
        pollfd aFds[4];
        int n = 0;
        aFds[n++] = {m_aiWakePipe[0], POLLIN, 0};
        aFds[n++] = {m_iCommandListen, POLLIN, 0};
        aFds[n++] = {m_iImageListen, POLLIN, 0};
        if (m_iCommandConn >= 0)
            aFds[n++] = {m_iCommandConn, POLLIN, 0};
        if (poll(aFds, nfds_t(n), kPollMs) <= 0)
            continue;
        if (aFds[0].revents)
            break;
        // The served connection first: a host that closed it and connects
        // again at once must not be taken for a second host.
        if (n > 3 && aFds[3].revents)
            ServeOneCommand();
        if (aFds[1].revents & POLLIN)
            AcceptCommandConnection();
        if (aFds[2].revents & POLLIN)
            AcceptImageConnection();
    }
}

void FakeCamera::AcceptCommandConnection()
{
    int fd = accept(m_iCommandListen, nullptr, nullptr);
    if (fd < 0)
        return;
    // Refused connections are counted too.
    ++m_iCommandConnections;
    SetSendTimeout(fd, kSendTimeoutMs);
    int iOne = 1;
    // Without this, the single bytes of a trickled answer could be merged into larger packets.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    uint8_t abStatus[4];
    // The host may have closed the old connection after poll returned, so it is checked again
    // before the new one is turned away.
    if (m_iCommandConn >= 0 && !PeerStillConnected(m_iCommandConn))
        CloseFd(&m_iCommandConn);
    // One host at a time: another one gets status word 0 and is closed.
    if (m_stOptions.bBusy || m_iCommandConn >= 0) {
        QX_WriteBE32(abStatus, 0);
        SendAll(fd, abStatus, sizeof(abStatus));
        CloseFd(&fd);
        return;
    }
    m_iCommandConn = fd;
    // The connection stays open and its commands are served; the host just never gets the word it
    // waits for.
    if (m_stOptions.bNoStatusWord)
        return;
    // The status word tells the host which port to connect to for images; a port without a
    // listener makes that connect fail.
    QX_WriteBE32(abStatus, uint32_t(m_stOptions.bRefuseImage ? UnusedPort() : m_iImagePort));
    SendAll(fd, abStatus, sizeof(abStatus));
}

void FakeCamera::AcceptImageConnection()
{
    int fd = accept(m_iImageListen, nullptr, nullptr);
    if (fd < 0)
        return;
    SetSendTimeout(fd, kSendTimeoutMs);
    // Other threads read m_iImageConn, so it changes under the lock. The newest connection
    // replaces the previous one.
    std::lock_guard<std::mutex> lock(m_clMutex);
    CloseFd(&m_iImageConn);
    m_iImageConn = fd;
    m_clChanged.notify_all();
}

bool FakeCamera::ServeOneCommand()
{
    uint8_t abFrame[sizeof(QX_LL_EthCommand)];
    // Waits for a complete command; a host that sends only part of one holds this thread until the
    // rest arrives or the connection ends.
    ssize_t n = recv(m_iCommandConn, abFrame, sizeof(abFrame), MSG_WAITALL);
    if (n != ssize_t(sizeof(abFrame))) {
        // The host closed the connection: ready for the next one.
        CloseFd(&m_iCommandConn);
        return false;
    }
    QX_LL_EthCommand stFrame;
    std::memcpy(&stFrame, abFrame, sizeof(stFrame));
    FakeCommand stCmd;
    stCmd.iSerial = stFrame.stCmd.serialn;
    stCmd.iCode = stFrame.stCmd.code;
    stCmd.iByteLen = stFrame.stCmd.bytelen;
    stCmd.iOffset = stFrame.stCmd.offset;
    stCmd.iReturnBytesRequested = stFrame.stCmd.iReturnBytesRequested;
    // The length comes from the host and is limited before it is used to copy; iByteLen keeps the
    // value as sent.
    size_t iParam = std::min<size_t>(stCmd.iByteLen, QX_LL_PARAMETER_MAX_SIZE);
    stCmd.aParam.assign(stFrame.stCmd.prm, stFrame.stCmd.prm + iParam);
    std::function<void(const FakeCommand&)> fnHook;
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        // Recorded before the answer goes out, so a test whose host call has returned with the
        // answer finds the command in Commands().
        m_aCommands.push_back(stCmd);
        fnHook = m_fnHook;
        m_clChanged.notify_all();
    }
    // Called on a copy and without the lock, so the hook may call methods that take the mutex,
    // such as SetReply or StartFastStream.
    if (fnHook)
        fnHook(stCmd);
    Answer(stCmd, abFrame);
    return true;
}

void FakeCamera::Answer(const FakeCommand& stCmd, const uint8_t* pFrame)
{
    // A code with no stored reply is answered with the default values of FakeReply.
    FakeReply stReply;
    {
        std::lock_guard<std::mutex> lock(m_clMutex);
        auto it = m_mReplies.find(stCmd.iCode);
        if (it != m_mReplies.end() && !it->second.empty()) {
            stReply = it->second.back();
            if (stReply.bOnce)
                it->second.pop_back();
        }
    }
    if (!stReply.bAnswer)
        return;
    if (stReply.iDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(stReply.iDelayMs));
    QX_LL_EthCommand stResp;
    // Starting from the request carries over its serial number and the other fields not changed
    // below.
    std::memcpy(&stResp, pFrame, sizeof(stResp));
    stResp.stCmd.code = stReply.iRespCode;
    // An iByteLen of 0 or more is announced in place of the real data size, so a test can send a
    // length that does not fit the data.
    stResp.stCmd.bytelen = uint16_t(stReply.iByteLen >= 0 ? stReply.iByteLen : int(stReply.aData.size()));
    std::memset(stResp.stCmd.prm, 0, sizeof(stResp.stCmd.prm));
    if (!stReply.aData.empty())
        std::memcpy(stResp.stCmd.prm, stReply.aData.data(),
                    std::min<size_t>(stReply.aData.size(), sizeof(stResp.stCmd.prm)));
    if (stReply.bBadFrame)
        QX_WriteBE32(&stResp.iType, QX_LL_TYPE_IMAGE);
    // Copied after all other changes, so it differs from the real answer only in its serial
    // number: for request 7 it carries 6.
    QX_LL_EthCommand stStale = stResp;
    stStale.stCmd.serialn = stCmd.iSerial - 1;
    if (stReply.bWrongSerialFirst)
        SendAll(m_iCommandConn, &stStale, sizeof(stStale));
    if (stReply.iStaleFloodMs > 0) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(stReply.iStaleFloodMs);
        // Ends when the time is up, the camera stops or a send fails; the real answer follows
        // after that.
        while (!m_bStop && std::chrono::steady_clock::now() < tEnd && SendAll(m_iCommandConn, &stStale, sizeof(stStale)))
            std::this_thread::sleep_for(std::chrono::microseconds(stReply.iStaleEveryUs));
    }
    // 0 copies send no real answer; 2 send the same answer twice under one serial number.
    for (int i = 0; i < stReply.iCopies; ++i) {
        if (stReply.iTrickleMs <= 0) {
            SendAll(m_iCommandConn, &stResp, sizeof(stResp));
            continue;
        }
        const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(&stResp);
        // Checks m_bStop at each byte, so the destructor need not wait for the whole slow answer.
        for (size_t b = 0; b < sizeof(stResp) && !m_bStop; ++b) {
            if (!SendAll(m_iCommandConn, pBytes + b, 1))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(stReply.iTrickleMs));
        }
    }
}

} // namespace qxtest
