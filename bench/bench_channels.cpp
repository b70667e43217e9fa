// Frames per second through one frame channel, against a plain blocking
// loopback TCP stream carrying the same bytes in the same run. Frames are
// 640 x 480 pixels of 8 bytes; sender and receiver are two processes.
//
// Run inside a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_channels'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "qx_api.h"

namespace {

// Each round forks a receiver, sends to it from the parent and gets the measured rate back through
// a pipe, once over plain sockets and once over the channel. Both pairs follow one protocol:
// numbered headers with a constant payload, where a wrong number or short frame fails the run. The
// receiver does the timing and starts its clock after the first frame, so setup and connection
// retries stay out of the rate. A negative rate means failure and ends the program before any
// medians are printed.
typedef std::chrono::steady_clock Clock;

const int kCols = 640;
const int kRows = 480;
const int kBpp = 8;
// 640 * 480 * 8 = 2,457,600 bytes of pixels per frame, header not included.
const size_t kDataBytes = static_cast<size_t>(kCols) * kRows * kBpp;
const int kFrames = 200;
const int kRounds = 7;
const int kChannel = 0;
const int kPlainPort = 5900;

// Zeroes the whole struct first, since the plain stream sends its raw bytes and unset fields would
// go out undefined. The counter is what the receivers check for lost, repeated or reordered
// frames.
QX_FRAME_HEADER MakeHeader(uint32_t i_uiCounter)
{
    QX_FRAME_HEADER stHeader;
    std::memset(&stHeader, 0, sizeof(stHeader));
    stHeader.bytesperpixel = kBpp;
    stHeader.nrows = kRows;
    stHeader.ncols = kCols;
    stHeader.framecounter = i_uiCounter;
    return stHeader;
}

// Runs the receiver in a child; it writes its frames per second (or -1) to a
// pipe, which the parent reads once its own sending is done.
double RunPair(const std::function<double()>& i_fnReceiver, const std::function<bool()>& i_fnSender)
{
    int hResult[2];
    if (pipe(hResult) != 0)
        return -1;
    pid_t iPid = fork();
    if (iPid == 0) {
        close(hResult[0]);
        // SIGALRM ends a stuck receiver after 120 s. Its end of the pipe closes with it, so the
        // parent's blocking read returns instead of waiting forever.
        alarm(120);
        double dFps = i_fnReceiver();
        (void)!write(hResult[1], &dFps, sizeof(dFps));
        // Skips the exit handlers and stdio flush inherited from the parent; otherwise round
        // results still buffered at the fork could be printed twice.
        _exit(0);
    }
    // The parent must drop its own write end, or read() would never see end of file when the child
    // dies without a result.
    close(hResult[1]);
    bool bSent = i_fnSender();
    double dFps = -1;
    if (read(hResult[0], &dFps, sizeof(dFps)) != static_cast<ssize_t>(sizeof(dFps)))
        dFps = -1;
    close(hResult[0]);
    if (!bSent)
        kill(iPid, SIGKILL);
    // Reaps the child, so that its sockets are closed before the next run uses the same port or
    // channel.
    waitpid(iPid, nullptr, 0);
    return bSent ? dFps : -1;
}

// For example, 199 frames in 0.5 s give 398. A zero or negative interval gives -1, which callers
// treat as a failed run.
double FramesPerSecond(int i_iFrames, Clock::time_point i_tStart)
{
    double dSeconds = std::chrono::duration<double>(Clock::now() - i_tStart).count();
    return dSeconds > 0 ? i_iFrames / dSeconds : -1;
}

// ---- the frame channel --------------------------------------------------------

double ChannelReceiver()
{
    QX_SetLogging(0, nullptr, nullptr);
    if (QX_OpenFrameChannel(kChannel, QX_CHANNEL_RECV) != QX_Success)
        return -1;
    std::vector<char> clPixels(kDataBytes);
    QX_FRAME_HEADER stHeader;
    Clock::time_point tStart;
    for (int i = 0; i < kFrames; ++i) {
        // Set anew for each frame because the call overwrites it: the buffer's capacity goes in,
        // the received length comes out and must be exactly one frame.
        size_t uiLength = clPixels.size();
        if (QX_GetFrameFromChannel(kChannel, &stHeader, clPixels.data(), &uiLength) != QX_Success ||
            stHeader.framecounter != static_cast<uint32_t>(i) || uiLength != kDataBytes)
            return -1;
        if (i == 0)
            tStart = Clock::now(); // the first frame also waits for the sender
    }
    // The clock started after frame 0 arrived, so only the 199 frames after it fall into the
    // measured time.
    double dFps = FramesPerSecond(kFrames - 1, tStart);
    QX_CloseFrameChannel(kChannel);
    return dFps;
}

bool ChannelSender()
{
    QX_SetLogging(0, nullptr, nullptr);
    Clock::time_point tStart = Clock::now();
    // The receiver is a separate process and may not have opened its end yet, so opening is
    // retried every 10 ms for about 10 s.
    while (QX_OpenFrameChannel(kChannel, QX_CHANNEL_SEND) != QX_Success) {
        if (Clock::now() - tStart > std::chrono::seconds(10))
            return false;
        usleep(10000);
    }
    std::vector<char> clPixels(kDataBytes, 0x5A);
    for (int i = 0; i < kFrames; ++i) {
        QX_FRAME_HEADER stHeader = MakeHeader(static_cast<uint32_t>(i));
        // While the receiver is behind, the frame is refused; offer it again
        // shortly (each call also pushes what is queued on).
        Clock::time_point tFrame = Clock::now();
        QX_Result iResult;
        // Only QX_Failure means try again; any other result leaves the loop and is judged below.
        // The 10 s limit applies to each frame, not to the whole run.
        while ((iResult = QX_SendFrameToChannel(kChannel, &stHeader, clPixels.data())) == QX_Failure) {
            if (Clock::now() - tFrame > std::chrono::seconds(10))
                return false;
            usleep(200);
        }
        if (iResult != QX_Success)
            return false;
    }
    return QX_CloseFrameChannel(kChannel) == QX_Success;
}

// ---- a plain blocking TCP stream of the same bytes ----------------------------

bool RecvAll(int i_hSock, char* o_pData, size_t i_uiLength)
{
    // recv() may return any part of the request, so the loop advances until all bytes are in. Zero
    // means the peer closed early and counts as failure, like an error.
    while (i_uiLength > 0) {
        ssize_t iGot = recv(i_hSock, o_pData, i_uiLength, 0);
        if (iGot <= 0)
            return false;
        o_pData += iGot;
        i_uiLength -= static_cast<size_t>(iGot);
    }
    return true;
}

bool SendAll(int i_hSock, const char* i_pData, size_t i_uiLength)
{
    while (i_uiLength > 0) {
        // MSG_NOSIGNAL turns a vanished receiver into an error return; without it SIGPIPE would
        // kill the whole benchmark.
        ssize_t iSent = send(i_hSock, i_pData, i_uiLength, MSG_NOSIGNAL);
        if (iSent <= 0)
            return false;
        i_pData += iSent;
        i_uiLength -= static_cast<size_t>(iSent);
    }
    return true;
}

sockaddr_in LoopbackAddress(int i_iPort)
{
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(i_iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return stAddr;
}

double PlainReceiver()
{
    int hListen = socket(AF_INET, SOCK_STREAM, 0);
    int iOn = 1;
    // Every round binds the same port, and connections of an earlier round may still linger on it,
    // which could otherwise make bind() fail.
    setsockopt(hListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in stAddr = LoopbackAddress(kPlainPort);
    if (bind(hListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 || listen(hListen, 1) != 0)
        return -1;
    int hSock = accept(hListen, nullptr, nullptr);
    close(hListen);
    if (hSock == -1)
        return -1;
    std::vector<char> clPixels(kDataBytes);
    QX_FRAME_HEADER stHeader;
    Clock::time_point tStart;
    for (int i = 0; i < kFrames; ++i) {
        if (!RecvAll(hSock, reinterpret_cast<char*>(&stHeader), sizeof(stHeader)) ||
            stHeader.framecounter != static_cast<uint32_t>(i) || !RecvAll(hSock, clPixels.data(), kDataBytes))
            return -1;
        if (i == 0)
            tStart = Clock::now();
    }
    double dFps = FramesPerSecond(kFrames - 1, tStart);
    close(hSock);
    return dFps;
}

bool PlainSender()
{
    sockaddr_in stAddr = LoopbackAddress(kPlainPort);
    int hSock = -1;
    Clock::time_point tStart = Clock::now();
    for (;;) {
        // A fresh socket per attempt, since one whose connect() failed cannot be portably reused.
        // Attempts fail until the child is listening.
        hSock = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0)
            break;
        close(hSock);
        if (Clock::now() - tStart > std::chrono::seconds(10))
            return false;
        usleep(10000);
    }
    int iOn = 1;
    // Header and payload are separate sends; without this, Nagle's algorithm could hold back a
    // small piece until earlier data is acknowledged.
    setsockopt(hSock, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    std::vector<char> clPixels(kDataBytes, 0x5A);
    for (int i = 0; i < kFrames; ++i) {
        QX_FRAME_HEADER stHeader = MakeHeader(static_cast<uint32_t>(i));
        if (!SendAll(hSock, reinterpret_cast<char*>(&stHeader), sizeof(stHeader)) ||
            !SendAll(hSock, clPixels.data(), kDataBytes))
            return false;
    }
    close(hSock);
    return true;
}

// Sorts its own copy, so the caller's round order stays intact. The input must not be empty; with
// 7 rounds it returns element 3, the true middle, while an even count would give the upper of the
// two middle values.
double Median(std::vector<double> i_clValues)
{
    std::sort(i_clValues.begin(), i_clValues.end());
    return i_clValues[i_clValues.size() / 2];
}

} // namespace

int main()
{
    // Plain and channel runs alternate, and each round's ratio is taken, so
    // that a machine whose speed drifts still gives a fair comparison.
    std::vector<double> clPlain;
    std::vector<double> clChannel;
    std::vector<double> clRatio;
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        double dPlain = RunPair(PlainReceiver, PlainSender);
        double dChannel = RunPair(ChannelReceiver, ChannelSender);
        if (dPlain <= 0 || dChannel <= 0) {
            std::printf("round %d failed\n", iRound + 1);
            return 1;
        }
        clPlain.push_back(dPlain);
        clChannel.push_back(dChannel);
        clRatio.push_back(dChannel / dPlain);
        std::printf("round %d: plain TCP %.1f frames/s, channel %.1f frames/s, ratio %.2f\n", iRound + 1, dPlain,
                    dChannel, dChannel / dPlain);
    }
    double dChannel = Median(clChannel);
    // Counts header and pixels, in decimal megabytes: 400 frames/s would be about 983 MB/s.
    double dMBps = dChannel * (kDataBytes + sizeof(QX_FRAME_HEADER)) / 1e6;
    std::printf("frames of %d x %d x %d bytes, %d per run, medians of %d rounds\n", kCols, kRows, kBpp, kFrames,
                kRounds);
    std::printf("plain loopback TCP: %.1f frames/s\n", Median(clPlain));
    std::printf("frame channel:      %.1f frames/s (%.0f MB/s)\n", dChannel, dMBps);
    // Need not equal the quotient of the two medians above, which may come from different rounds.
    std::printf("channel / plain:    %.2f (median of the rounds' ratios)\n", Median(clRatio));
    return 0;
}
