// Tests of the non-blocking socket: send queue, receive list, large direct
// receives, connection set-up and the address helpers. Loopback only.
#include "socket_2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives C_Socket over loopback TCP, UDP and Unix socket pairs, mostly from one thread. The object
// works without a thread of its own: WaitForReadEvent moves arrived bytes from the kernel into a
// list of packets, WaitForWriteEvent completes a pending connect and pushes the send queue, and
// GetRecvBuffer and PeekRecvBuffer serve from the list, waiting if it is short. Tests must
// therefore keep calling the waits on both ends, or the data stops. AttachedPair gives control
// over packet boundaries through a raw peer descriptor, while TcpPair gives a real connection.
// Addresses are ints in network byte order, as inet_addr returns them.
const int kLoopback = static_cast<int>(inet_addr("127.0.0.1"));

// A linear congruential generator, so the same seed gives the same bytes and lost, doubled or
// swapped data shows in a plain compare. Bits 16 to 23 are used because the low bits of such a
// generator repeat quickly. With seed 7 the first state is 3429651764 after wrapping, and the
// first byte is 108.
std::vector<char> Pattern(size_t i_iSize, unsigned i_uSeed = 7) {
    std::vector<char> clData(i_iSize);
    unsigned uState = i_uSeed;
    for (size_t i = 0; i < i_iSize; ++i) {
        uState = uState * 1103515245u + 12345u;
        clData[i] = static_cast<char>(uState >> 16);
    }
    return clData;
}

// Blocking write of everything on a raw descriptor.
bool WriteAll(int i_hFd, const char* i_pData, size_t i_iLength) {
    while (i_iLength > 0) {
        // A stream write may take only part of the data, so the loop moves on by what was taken
        // until nothing is left.
        ssize_t iDone = write(i_hFd, i_pData, i_iLength);
        if (iDone <= 0)
            return false;
        i_pData += iDone;
        i_iLength -= static_cast<size_t>(iDone);
    }
    return true;
}

// A C_Socket on one end of a stream socket pair; the test drives the other
// end directly.
struct AttachedPair {
    // The pair's first descriptor is handed to clSock; the destructor closes just the peer end. If
    // socketpair fails, hPeer stays -1 and the first write of a test reports it.
    C_Socket clSock;
    int hPeer = -1;
    AttachedPair() {
        int ahFds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ahFds) == 0) {
            clSock.AttachConnected(ahFds[0]);
            hPeer = ahFds[1];
        }
    }
    ~AttachedPair() { ClosePeer(); }
    void ClosePeer() {
        if (hPeer != -1)
            close(hPeer);
        // Resetting to -1 lets a test close the peer early: the destructor then skips it instead
        // of closing a descriptor number that may have been reused.
        hPeer = -1;
    }
    // Sends i_iLength bytes from the peer and reads them into the list as packets.
    void Feed(const char* i_pData, size_t i_iLength) {
        // The whole block is written before the socket reads, so it must fit into the kernel's
        // buffer or the write would block for good. A failed ASSERT here leaves Feed only, not the
        // calling test.
        ASSERT_TRUE(WriteAll(hPeer, i_pData, i_iLength));
        int iBefore = clSock.RecvBufferSize();
        // Waiting until the list has grown by the full length keeps two Feeds from merging.
        // Otherwise bytes of the next block could be read together with the tail of this one, and
        // the packet boundaries the tests count on would move.
        while (clSock.RecvBufferSize() < iBefore + static_cast<int>(i_iLength))
            ASSERT_TRUE(clSock.WaitForReadEvent(1000));
    }
};

// A TCP connection over loopback: client made by Connect, server by accept.
struct TcpPair {
    C_Socket clListener;
    C_Socket clClient;
    std::unique_ptr<C_Socket> pServer;
    bool Open() {
        // Port 0 lets the kernel choose a free port, so tests don't collide. Connect can finish
        // before the accept below because the kernel completes the handshake for a listening
        // socket; that is why one thread is enough.
        if (!clListener.InitListen(0))
            return false;
        if (!clClient.Connect(kLoopback, clListener.ListenOnPort(), 2000))
            return false;
        if (!clListener.WaitForReadEvent(2000) || !clListener.AcceptWillSucceed())
            return false;
        // The caller owns the accepted object, so it goes straight into the unique_ptr.
        pServer.reset(clListener.AcceptConnection());
        return pServer && pServer->GetSocketActive();
    }
};

// Gives a port that was free a moment ago, so a connect to it is refused, provided no other
// process takes it in between.
int UnusedPort() {
    C_Socket clTemp;
    clTemp.InitListen(0);
    return clTemp.ListenOnPort(); // closed again when clTemp goes
}

// ------------------------------------------------------------------ sending

TEST(SocketSend, QueueHoldsWhatAPeerThatDoesNotReadLeaves) {
    TcpPair stPair;
    ASSERT_TRUE(stPair.Open());
    std::vector<char> clData = Pattern(10 * 1024 * 1024);
    // The return value counts bytes accepted, whether sent or queued. The server reads nothing, so
    // part of the 10 MiB goes to the kernel and the rest stays in the queue, which is what the two
    // size checks below pin down.
    EXPECT_EQ(stPair.clClient.SendQueued(clData.data(), static_cast<int>(clData.size())),
              static_cast<int>(clData.size()));
    EXPECT_GT(stPair.clClient.SendBufferSize(), 0);
    EXPECT_LT(stPair.clClient.SendBufferSize(), static_cast<int>(clData.size()));
    stPair.clClient.ClearSendQueue();
    EXPECT_EQ(stPair.clClient.SendBufferSize(), 0);
}

TEST(SocketSend, QueuedBytesArriveWholeAndInOrderWhileTheWriterWaits) {
    TcpPair stPair;
    ASSERT_TRUE(stPair.Open());
    std::vector<char> clFirst = Pattern(6 * 1024 * 1024, 1);
    // A different seed makes the second block distinct from the first, so bytes that overtake each
    // other are noticed.
    std::vector<char> clSecond = Pattern(3 * 1024 * 1024 + 17, 2);
    ASSERT_EQ(stPair.clClient.SendQueued(clFirst.data(), static_cast<int>(clFirst.size())),
              static_cast<int>(clFirst.size()));
    ASSERT_EQ(stPair.clClient.SendQueued(clSecond.data(), static_cast<int>(clSecond.size())),
              static_cast<int>(clSecond.size()));

    std::vector<char> clExpected(clFirst);
    clExpected.insert(clExpected.end(), clSecond.begin(), clSecond.end());
    std::vector<char> clGot(clExpected.size());
    size_t iGot = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (iGot < clGot.size() && std::chrono::steady_clock::now() < tEnd) {
        // One thread plays both ends: this call pushes more of the queue out, and the next one
        // empties the kernel buffer that would otherwise stay full and stop the sender.
        stPair.clClient.WaitForWriteEvent(0);
        stPair.pServer->WaitForReadEvent(10);
        // Asking for more than the list holds would fail and take nothing, so the request is
        // limited to what is there, and to the room left in clGot.
        int iLen = std::min(stPair.pServer->RecvBufferSize(), static_cast<int>(clGot.size() - iGot));
        if (iLen > 0 && stPair.pServer->GetRecvBuffer(clGot.data() + iGot, &iLen, 0, nullptr, nullptr))
            iGot += static_cast<size_t>(iLen);
    }
    ASSERT_EQ(iGot, clGot.size());
    EXPECT_TRUE(clGot == clExpected);
    EXPECT_EQ(stPair.clClient.SendBufferSize(), 0);
}

TEST(SocketSend, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    AttachedPair stPair;
    stPair.ClosePeer();
    char acData[1000] = {};
    int iTotal = 0;
    for (int i = 0; i < 4; ++i)
        iTotal += stPair.clSock.Send(acData, sizeof(acData));
    EXPECT_EQ(iTotal, 0);
    // The queue still accepts the 1000 bytes although the peer is gone: the result says they were
    // taken over, not that they were delivered.
    EXPECT_EQ(stPair.clSock.SendQueued(acData, sizeof(acData)), static_cast<int>(sizeof(acData)));
    stPair.clSock.WaitForWriteEvent(0); // pushes the queue out again
    // Getting here is the real check. By default a write to a closed peer raises SIGPIPE, which
    // would end the whole test program.
    SUCCEED();
}

TEST(SocketSend, ClosedSocketTakesNothing) {
    C_Socket clSock;
    char acData[10] = {};
    EXPECT_EQ(clSock.Send(acData, 10), 0);
    EXPECT_EQ(clSock.SendQueued(acData, 10), 0);
    EXPECT_EQ(clSock.SendBufferSize(), 0);
    EXPECT_FALSE(clSock.WaitForReadEvent(0));
    EXPECT_FALSE(clSock.WaitForWriteEvent(0));
    EXPECT_EQ(clSock.Disconnect(), 0);
}

// ---------------------------------------------------------------- receiving

TEST(SocketReceive, PartlyTakenPacketKeepsItsRestAtItsStart) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(4096 + 100);
    stPair.Feed(clData.data(), 4096);
    stPair.Feed(clData.data() + 4096, 100);
    ASSERT_EQ(stPair.clSock.RecvBufferSize(), 4196);

    std::vector<char> clGot(4096 + 100);
    int iLen = 4000;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 4000);
    // 4196 bytes less the 4000 taken leaves 96 in the first packet and 100 in the second.
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 196);

    // The front packet now holds exactly its last 96 bytes.
    iLen = -1;
    ASSERT_TRUE(stPair.clSock.PeekRecvBuffer(clGot.data() + 4000, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 96);
    // 196 bytes span both packets (96 + 100), so Get has to join them in order.
    iLen = 196;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(clGot.data() + 4000, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 196);
    EXPECT_TRUE(clGot == clData);
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 0);
}

TEST(SocketReceive, ShortOfTheWantedCountTimesOutAndTakesNothing) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(300);
    stPair.Feed(clData.data(), 300);

    char acBuf[448];
    int iLen = 448;
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(stPair.clSock.GetRecvBuffer(acBuf, &iLen, 200, nullptr, nullptr));
    // The limit is below the 200 ms asked for, leaving room for timer tolerance while still
    // proving that the call waited.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(150));
    EXPECT_EQ(iLen, 0);
    // A failed Get is all or nothing: it sets the length to 0 and leaves all 300 bytes in the
    // list, so the smaller request below succeeds without waiting.
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 300);

    iLen = 300;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(acBuf, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 300);
    EXPECT_EQ(0, memcmp(acBuf, clData.data(), 300));
}

TEST(SocketReceive, PeekLeavesTheBytesForGet) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(200);
    ASSERT_TRUE(WriteAll(stPair.hPeer, clData.data(), clData.size()));

    char acPeek[80];
    char acGet[80];
    int iLen = 80;
    ASSERT_TRUE(stPair.clSock.PeekRecvBuffer(acPeek, &iLen, 1000, nullptr, nullptr));
    EXPECT_EQ(iLen, 80);
    // Only 80 bytes were asked for, but the wait inside Peek read all 200 into the list. Peek then
    // removes none of them.
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 200);
    iLen = 80;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(acGet, &iLen, 1000, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(acPeek, acGet, 80));
    EXPECT_EQ(0, memcmp(acGet, clData.data(), 80));
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 120);

    iLen = 0;
    EXPECT_TRUE(stPair.clSock.PeekRecvBuffer(acPeek, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 0);
    iLen = 10;
    // Peek refuses a null buffer, unlike Get, which uses null to discard.
    EXPECT_FALSE(stPair.clSock.PeekRecvBuffer(nullptr, &iLen, 0, nullptr, nullptr));

    // A null buffer discards what Get takes.
    iLen = 20;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(nullptr, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 20);
    // Flush returns the number of bytes dropped: 200 less 80 taken and 20 discarded is 100.
    EXPECT_EQ(stPair.clSock.FlushRecvBuffer(), 100);
    EXPECT_EQ(stPair.clSock.FlushRecvBuffer(), 0);
}

TEST(SocketReceive, MinusOneTakesExactlyTheFrontPacket) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(700);
    stPair.Feed(clData.data(), 500);
    stPair.Feed(clData.data() + 500, 200);
    char acBuf[700];
    // A length of -1 asks for the front packet, whatever its size, and the call writes the real
    // size back. The buffer must have room for a whole packet.
    int iLen = -1;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(acBuf, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(iLen, 500);
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 200);
}

TEST(SocketReceive, BytesSentBeforeThePeerClosedStayReadable) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(1000);
    ASSERT_TRUE(WriteAll(stPair.hPeer, clData.data(), clData.size()));
    stPair.ClosePeer();

    // One wait both reads the 1000 bytes and meets the end of the stream, so it returns true and
    // yet leaves the socket inactive. Later waits fail, but the list can still be read.
    EXPECT_TRUE(stPair.clSock.WaitForReadEvent(1000));
    EXPECT_FALSE(stPair.clSock.GetSocketActive());
    EXPECT_EQ(stPair.clSock.ConnectedToIP(), 0u);
    EXPECT_FALSE(stPair.clSock.WaitForReadEvent(0));

    std::vector<char> clGot(1000);
    int iLen = 1000;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 100, nullptr, nullptr));
    EXPECT_EQ(iLen, 1000);
    EXPECT_TRUE(clGot == clData);
    iLen = 1;
    EXPECT_FALSE(stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 100, nullptr, nullptr));
    EXPECT_EQ(iLen, 0);
}

TEST(SocketReceive, OneWaitReadsAheadAtMost101Packets) {
    TcpPair stPair;
    ASSERT_TRUE(stPair.Open());
    std::vector<char> clData = Pattern(1024 * 1024);
    ASSERT_EQ(stPair.pServer->SendQueued(clData.data(), static_cast<int>(clData.size())),
              static_cast<int>(clData.size()));
    ASSERT_TRUE(stPair.clClient.WaitForReadEvent(1000));
    EXPECT_GT(stPair.clClient.RecvBufferSize(), 0);
    // A wait stops after a bounded number of packets, so a fast sender can't keep the caller
    // inside one call or grow the list without limit.
    EXPECT_LE(stPair.clClient.RecvBufferSize(), 101 * QX_SOCKET_PACKET_SIZE);
    char acPacket[QX_SOCKET_PACKET_SIZE];
    int iLen = -1;
    ASSERT_TRUE(stPair.clClient.PeekRecvBuffer(acPacket, &iLen, 0, nullptr, nullptr));
    EXPECT_GT(iLen, 0);
    EXPECT_LE(iLen, QX_SOCKET_PACKET_SIZE);
    EXPECT_EQ(0, memcmp(acPacket, clData.data(), static_cast<size_t>(iLen)));
}

TEST(SocketReceive, DisconnectKeepsTheReceiveList) {
    AttachedPair stPair;
    std::vector<char> clData = Pattern(50);
    stPair.Feed(clData.data(), 50);
    stPair.clSock.Disconnect();
    EXPECT_FALSE(stPair.clSock.GetSocketActive());
    char acBuf[50];
    int iLen = 50;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(acBuf, &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(acBuf, clData.data(), 50));
}

// Megabytes of unread input (a camera still streaming) are thrown away at
// the close, so the peer sees an orderly end of the connection, not a reset.
TEST(SocketReceive, DisconnectWithMuchUnreadInputEndsOrderly) {
    TcpPair stPair;
    ASSERT_TRUE(stPair.Open());
    const int hClient = stPair.clClient.GetHandle();
    const int iBufferBytes = 4 << 20;
    // A larger kernel buffer lets the full 1 MiB lie there unread. The client calls no wait in
    // this test, because that would move bytes into the list and out of the state being tested.
    setsockopt(hClient, SOL_SOCKET, SO_RCVBUF, &iBufferBytes, sizeof(iBufferBytes));
    const std::vector<char> clData = Pattern(1 << 20);
    size_t iSent = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (iSent < clData.size() && std::chrono::steady_clock::now() < tEnd) {
        // MSG_DONTWAIT keeps a full buffer from blocking the loop beyond its deadline.
        ssize_t n = send(stPair.pServer->GetHandle(), clData.data() + iSent, clData.size() - iSent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            iSent += size_t(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(iSent, clData.size());
    // Everything sent has arrived before the close.
    int iArrived = 0;
    while (iArrived < int(clData.size()) && std::chrono::steady_clock::now() < tEnd) {
        // FIONREAD gives the bytes waiting unread in the kernel, without taking them.
        ASSERT_EQ(ioctl(hClient, FIONREAD, &iArrived), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(iArrived, int(clData.size()));
    EXPECT_EQ(stPair.clClient.Disconnect(), 0);
    char c;
    // recv returns 0 for an orderly end. Linux answers the close of a TCP socket that still has
    // unread input with a reset, which would show here as -1 with ECONNRESET.
    EXPECT_EQ(recv(stPair.pServer->GetHandle(), &c, 1, 0), 0) << "errno " << errno;
}

// -------------------------------------------------- large direct receives

struct LargeReceive : ::testing::TestWithParam<int> {};

// Header-then-payload as the stream thread reads it: the small read pulls
// part of the payload ahead into packets, the large one takes the rest.
TEST_P(LargeReceive, DeliversTheExactBytes) {
    const int iPayload = 3 * 1024 * 1024 + 5;
    const int iHeader = GetParam();
    std::vector<char> clData = Pattern(static_cast<size_t>(iHeader + iPayload));
    TcpPair stPair;
    ASSERT_TRUE(stPair.Open());
    // A second thread has to send while the main thread waits inside GetRecvBuffer, since the
    // server's queue moves only when its own write wait is called.
    std::thread clWriter([&] {
        int iOffset = 0;
        while (iOffset < static_cast<int>(clData.size())) {
            int iChunk = std::min(100000, static_cast<int>(clData.size()) - iOffset);
            iOffset += stPair.pServer->SendQueued(clData.data() + iOffset, iChunk);
            // The queue is drained before the next chunk is added; the activity check ends the
            // loop if the connection breaks.
            while (stPair.pServer->SendBufferSize() > 0 && stPair.pServer->GetSocketActive())
                stPair.pServer->WaitForWriteEvent(100);
        }
    });
    std::vector<char> clGot(clData.size());
    int iLen = iHeader;
    bool bHeader = iHeader == 0 || stPair.clClient.GetRecvBuffer(clGot.data(), &iLen, 2000, nullptr, nullptr);
    int iIP = 0, iPort = 0;
    int iPayloadLen = iPayload;
    bool bPayload = stPair.clClient.GetRecvBuffer(clGot.data() + iHeader, &iPayloadLen, 2000, &iIP, &iPort);
    // The join must come before the first ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable calls std::terminate. The results are kept in
    // bHeader and bPayload until then.
    clWriter.join();
    ASSERT_TRUE(bHeader);
    ASSERT_TRUE(bPayload);
    EXPECT_EQ(iPayloadLen, iPayload);
    EXPECT_TRUE(clGot == clData);
    EXPECT_EQ(iIP, kLoopback);
    // For a TCP client the reported source is the server it connected to, hence the listener's
    // port.
    EXPECT_EQ(iPort, stPair.clListener.ListenOnPort());
    EXPECT_EQ(stPair.clClient.RecvBufferSize(), 0);
}

// With 0 the large receive starts on an empty list; with 80 the header read has already pulled
// payload into the list, and the large receive must begin with that.
INSTANTIATE_TEST_SUITE_P(HeaderSizes, LargeReceive, ::testing::Values(0, 80));

TEST(SocketLargeReceive, TimeoutMidwayTakesNothingAndLaterCallGetsAllInOrder) {
    AttachedPair stPair;
    const int iTotal = 3 * 1024 * 1024;
    const int iFirst = 1024 * 1024 + 333;
    std::vector<char> clData = Pattern(static_cast<size_t>(iTotal));
    // Some bytes already in the list before the call.
    stPair.Feed(clData.data(), 100);

    std::atomic<bool> bGoOn(false);
    std::thread clWriter([&] {
        WriteAll(stPair.hPeer, clData.data() + 100, static_cast<size_t>(iFirst - 100));
        // Holding the rest back makes the first receive run out of data after 1048909 bytes (1 MiB
        // + 333, of which Feed sent 100).
        while (!bGoOn.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WriteAll(stPair.hPeer, clData.data() + iFirst, static_cast<size_t>(iTotal - iFirst));
    });

    std::vector<char> clGot(static_cast<size_t>(iTotal));
    int iLen = iTotal;
    bool bFirstCall = stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 300, nullptr, nullptr);
    // Both values are saved now because the second call changes them, while the checks have to
    // wait for the join.
    int iBufferedAfterFailure = stPair.clSock.RecvBufferSize();
    int iLenAfterFailure = iLen;
    // Must be set before the join, or the writer would loop forever.
    bGoOn = true;
    iLen = iTotal;
    bool bSecondCall = stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 2000, nullptr, nullptr);
    clWriter.join();

    EXPECT_FALSE(bFirstCall);
    EXPECT_EQ(iLenAfterFailure, 0);
    // Everything that arrived before the time-out is back in the list, so the second call delivers
    // the stream from its first byte.
    EXPECT_EQ(iBufferedAfterFailure, iFirst);
    ASSERT_TRUE(bSecondCall);
    EXPECT_EQ(iLen, iTotal);
    EXPECT_TRUE(clGot == clData);
    EXPECT_EQ(stPair.clSock.RecvBufferSize(), 0);
}

TEST(SocketLargeReceive, PeerCloseMidwayLeavesEveryByteReadable) {
    AttachedPair stPair;
    const int iSent = 1024 * 1024;
    std::vector<char> clData = Pattern(static_cast<size_t>(iSent));
    std::thread clWriter([&] {
        WriteAll(stPair.hPeer, clData.data(), clData.size());
        // Only the writer touches hPeer until the join; after it the destructor sees -1 and closes
        // nothing.
        stPair.ClosePeer();
    });
    std::vector<char> clGot(3 * 1024 * 1024);
    int iLen = static_cast<int>(clGot.size());
    bool bCall = stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 2000, nullptr, nullptr);
    clWriter.join();
    EXPECT_FALSE(bCall);
    EXPECT_EQ(iLen, 0);
    EXPECT_FALSE(stPair.clSock.GetSocketActive());
    ASSERT_EQ(stPair.clSock.RecvBufferSize(), iSent);
    iLen = iSent;
    ASSERT_TRUE(stPair.clSock.GetRecvBuffer(clGot.data(), &iLen, 0, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(clGot.data(), clData.data(), clData.size()));
}

// ------------------------------------------------------------------- UDP

TEST(SocketUdp, OneDatagramWithItsSender) {
    C_Socket clReceiver;
    int iPort = clReceiver.InitRecvUDP(0, false);
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(clReceiver.ListenOnPort(), iPort);

    C_Socket clSender;
    ASSERT_TRUE(clSender.InitSendUDP(kLoopback, iPort, false));
    sockaddr_in stLocal;
    socklen_t iAddrLen = sizeof(stLocal);
    std::vector<char> clFirst = Pattern(123, 3);
    std::vector<char> clSecond = Pattern(77, 4);
    ASSERT_EQ(clSender.SendQueued(clFirst.data(), 123), 123);
    ASSERT_EQ(clSender.SendQueued(clSecond.data(), 77), 77);
    // Asked after the sends, because a UDP socket that was not bound gets its local port from the
    // kernel no later than its first send.
    ASSERT_EQ(getsockname(clSender.GetHandle(), reinterpret_cast<sockaddr*>(&stLocal), &iAddrLen), 0);

    char acBuf[4096];
    int iLen = -1, iIP = 0, iSrcPort = 0;
    ASSERT_TRUE(clReceiver.GetRecvBuffer(acBuf, &iLen, 1000, &iIP, &iSrcPort));
    EXPECT_EQ(iLen, 123);
    EXPECT_EQ(0, memcmp(acBuf, clFirst.data(), 123));
    EXPECT_EQ(iIP, kLoopback);
    EXPECT_EQ(iSrcPort, ntohs(stLocal.sin_port));
    // -1 takes one datagram at a time: 123 bytes, then 77, not 200 together.
    iLen = -1;
    ASSERT_TRUE(clReceiver.GetRecvBuffer(acBuf, &iLen, 1000, nullptr, nullptr));
    EXPECT_EQ(iLen, 77);
}

// ------------------------------------------------------- connection set-up

TEST(SocketSetup, ListenerAcceptsAndNamesThePeer) {
    C_Socket clListener(0);
    ASSERT_TRUE(clListener.GetSocketActive());
    ASSERT_GT(clListener.ListenOnPort(), 0);
    EXPECT_FALSE(clListener.WaitForReadEvent(0));
    EXPECT_FALSE(clListener.AcceptWillSucceed());

    C_Socket clClient;
    ASSERT_TRUE(clClient.Connect("127.0.0.2", clListener.ListenOnPort(), 2000));
    EXPECT_EQ(clClient.ConnectedToIP(), static_cast<unsigned>(inet_addr("127.0.0.2")));
    // The listener notices a waiting client only in its read wait; AcceptWillSucceed reports what
    // that wait found and is false again after the accept.
    ASSERT_TRUE(clListener.WaitForReadEvent(2000));
    EXPECT_TRUE(clListener.AcceptWillSucceed());
    std::unique_ptr<C_Socket> pServer(clListener.AcceptConnection());
    EXPECT_FALSE(clListener.AcceptWillSucceed());
    ASSERT_TRUE(pServer);
    ASSERT_TRUE(pServer->GetSocketActive());
    sockaddr_in stLocal;
    socklen_t iAddrLen = sizeof(stLocal);
    ASSERT_EQ(getsockname(clClient.GetHandle(), reinterpret_cast<sockaddr*>(&stLocal), &iAddrLen), 0);
    EXPECT_EQ(pServer->ConnectedToIP(), stLocal.sin_addr.s_addr);

    char acHello[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(pServer->SendQueued(acHello, 5), 5);
    char acBuf[5];
    int iLen = 5;
    ASSERT_TRUE(clClient.GetRecvBuffer(acBuf, &iLen, 1000, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(acBuf, acHello, 5));
}

TEST(SocketSetup, RefusedConnectionFailsAndLeavesTheSocketClosed) {
    const int iPort = UnusedPort();
    C_Socket clWaiting;
    EXPECT_FALSE(clWaiting.Connect(kLoopback, iPort, 1000));
    EXPECT_FALSE(clWaiting.GetSocketActive());
    EXPECT_EQ(clWaiting.ConnectedToIP(), 0u);

    // Without waiting, the failure shows when the attempt completes.
    C_Socket clPolling;
    // With a time of 0, false can also mean "still under way". The outcome is known only after a
    // write wait, together with GetSocketActive.
    EXPECT_FALSE(clPolling.Connect(kLoopback, iPort, 0));
    EXPECT_FALSE(clPolling.WaitForWriteEvent(1000));
    EXPECT_FALSE(clPolling.GetSocketActive());
    char acData[4] = {};
    EXPECT_EQ(clPolling.SendQueued(acData, 4), 0);
}

TEST(SocketSetup, ConnectWithoutWaitCompletesInALaterWriteWait) {
    C_Socket clListener(0);
    ASSERT_TRUE(clListener.GetSocketActive());
    C_Socket clClient;
    EXPECT_FALSE(clClient.Connect(kLoopback, clListener.ListenOnPort(), 0));
    // Active with no peer address yet is the mark of a connection still being made.
    ASSERT_TRUE(clClient.GetSocketActive());
    EXPECT_EQ(clClient.ConnectedToIP(), 0u);

    // Data written before the connection completes waits in the queue.
    char acData[100];
    memset(acData, 0x5a, sizeof(acData));
    EXPECT_EQ(clClient.SendQueued(acData, 100), 100);
    EXPECT_EQ(clClient.SendBufferSize(), 100);

    ASSERT_TRUE(clClient.WaitForWriteEvent(1000));
    EXPECT_EQ(clClient.ConnectedToIP(), static_cast<unsigned>(kLoopback));
    // The first write wait reports the completed connection; after this second one the 100 queued
    // bytes must have gone out.
    EXPECT_TRUE(clClient.WaitForWriteEvent(1000));
    EXPECT_EQ(clClient.SendBufferSize(), 0);

    ASSERT_TRUE(clListener.WaitForReadEvent(1000));
    std::unique_ptr<C_Socket> pServer(clListener.AcceptConnection());
    ASSERT_TRUE(pServer && pServer->GetSocketActive());
    char acBuf[100];
    int iLen = 100;
    ASSERT_TRUE(pServer->GetRecvBuffer(acBuf, &iLen, 1000, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(acBuf, acData, 100));
}

TEST(SocketSetup, ListenerRefusesOtherRoles) {
    C_Socket clListener;
    ASSERT_TRUE(clListener.InitListen(0));
    const int iPort = clListener.ListenOnPort();
    const int hHandle = clListener.GetHandle();
    EXPECT_FALSE(clListener.InitListen(0));
    EXPECT_FALSE(clListener.Connect(kLoopback, iPort, 100));
    EXPECT_FALSE(clListener.InitSendUDP(kLoopback, iPort, false));
    EXPECT_EQ(clListener.InitRecvUDP(0, false), 0);
    // The refused calls must leave the listening descriptor and its port as they were.
    EXPECT_EQ(clListener.GetHandle(), hHandle);
    EXPECT_EQ(clListener.ListenOnPort(), iPort);

    // Still listening: a client gets through.
    C_Socket clClient;
    EXPECT_TRUE(clClient.Connect(kLoopback, iPort, 2000));
    char acBuf[4];
    int iLen = 4;
    EXPECT_FALSE(clListener.GetRecvBuffer(acBuf, &iLen, 100, nullptr, nullptr));
}

TEST(SocketSetup, AttachRefusesAnOpenObject) {
    AttachedPair stPair;
    ASSERT_TRUE(stPair.clSock.GetSocketActive());
    // After the refusal hPeer still belongs to the test, whose destructor closes it.
    EXPECT_FALSE(stPair.clSock.AttachConnected(stPair.hPeer));
    C_Socket clFresh;
    EXPECT_FALSE(clFresh.AttachConnected(-1));
}

// ------------------------------------------------------- address helpers

TEST(SocketAddress, IPToStringWritesDottedDecimal) {
    struct Case {
        const char* szText;
    } astCases[] = {{"192.168.1.5"}, {"10.0.0.1"}, {"255.255.255.255"}, {"0.0.0.0"}, {"127.0.0.2"}};
    for (const Case& stCase : astCases) {
        char szOut[16];
        ASSERT_EQ(C_Socket::IPToString(static_cast<int>(inet_addr(stCase.szText)), szOut, sizeof(szOut)), szOut);
        EXPECT_STREQ(szOut, stCase.szText);
    }
    char szShort[15];
    EXPECT_EQ(C_Socket::IPToString(kLoopback, szShort, sizeof(szShort)), nullptr);
    EXPECT_EQ(C_Socket::IPToString(kLoopback, nullptr, 32), nullptr);
}

TEST(SocketAddress, ResolveAddress) {
    EXPECT_EQ(C_Socket::ResolveAddress("10.0.0.1"), static_cast<int>(inet_addr("10.0.0.1")));
    EXPECT_EQ(C_Socket::ResolveAddress("192.168.1.5"), static_cast<int>(inet_addr("192.168.1.5")));
    // Four bytes of 0xFF are the int -1, which is also the failure result, so this address can't
    // be told from a failed lookup.
    EXPECT_EQ(C_Socket::ResolveAddress("255.255.255.255"), -1);
    EXPECT_EQ(C_Socket::ResolveAddress("no-such-host.invalid"), -1);
    EXPECT_EQ(C_Socket::ResolveAddress(nullptr), -1);
    EXPECT_EQ(C_Socket::ResolveAddress("localhost"), kLoopback);
}

TEST(SocketAddress, LocalInterfacesListTheLoopback) {
    S_InterfaceInfo astList[8];
    // The count is the room in the list on entry and the number of entries filled on return.
    int iCount = 8;
    ASSERT_TRUE(C_Socket::GetLocalAddressInfo(astList, &iCount));
    ASSERT_GE(iCount, 1);
    bool bFoundLo = false, bFoundSecond = false;
    for (int i = 0; i < iCount; ++i) {
        EXPECT_STREQ(astList[i].szGateway, "");
        if (strcmp(astList[i].szIP, "127.0.0.1") == 0) {
            bFoundLo = true;
            EXPECT_STREQ(astList[i].szMask, "255.0.0.0");
            EXPECT_TRUE(astList[i].bLoopBack);
            EXPECT_TRUE(astList[i].bActive);
            EXPECT_FALSE(astList[i].bBroadcast);
        }
        if (strcmp(astList[i].szIP, "127.0.0.2") == 0)
            bFoundSecond = true;
    }
    EXPECT_TRUE(bFoundLo);
    EXPECT_TRUE(bFoundSecond);

    int iOne = 1;
    // Too little room is no error: the list is cut to one entry. Zero or negative room fails and
    // leaves the count as it was.
    ASSERT_TRUE(C_Socket::GetLocalAddressInfo(astList, &iOne));
    EXPECT_EQ(iOne, 1);

    int iNone = 0;
    EXPECT_FALSE(C_Socket::GetLocalAddressInfo(astList, &iNone));
    EXPECT_EQ(iNone, 0);
    int iNegative = -3;
    EXPECT_FALSE(C_Socket::GetLocalAddressInfo(astList, &iNegative));
    EXPECT_EQ(iNegative, -3);
    EXPECT_FALSE(C_Socket::GetLocalAddressInfo(nullptr, &iCount));
    EXPECT_FALSE(C_Socket::GetLocalAddressInfo(astList, nullptr));
}

TEST(SocketAddress, IsLocalAddress) {
    EXPECT_TRUE(C_Socket::IsLocalAddress(kLoopback));
    EXPECT_TRUE(C_Socket::IsLocalAddress(static_cast<int>(inet_addr("127.0.0.2"))));
    EXPECT_FALSE(C_Socket::IsLocalAddress(static_cast<int>(inet_addr("10.255.255.1"))));
}

} // namespace
