// The runtime layer on Winsock: error numbers, thread slots and
// sockets with time-outs, against a listener on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "failing_alloc.h"
#include "zrt/zrt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset the limits; fractions
// of a millisecond are cut off.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Nothing here calls WSAStartup, so the raw Winsock calls in the helpers count on Winsock being up
// once ZRT_InitEx has run.
class Runtime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, ZRT_InitEx()); }
    static void TearDownTestSuite() { ZRT_FiniEx(); }
};

// A listening socket on 127.0.0.1, port chosen by the system.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    // A constructor cannot report failure, so port stays 0 when bind or listen fails, and the
    // connect that follows shows it.
    explicit Listener(int backlog = 4) {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, backlog) != 0)
            return;
        int len = sizeof a;
        // Port 0 asked the system to choose, and the choice can be read only after bind.
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // Blocks until a connection is waiting, so it is called only after a connect has succeeded.
    SOCKET accept_one() const { return accept(s, nullptr, nullptr); }
};

// Uses EXPECT because ASSERT cannot leave a function that returns a value.
ZRT_SockAddr loopback(int port) {
    ZRT_SockAddr addr;
    std::memset(&addr, 0, sizeof addr);
    EXPECT_EQ(0, ZRT_MakeAddrByString(AF_INET, "127.0.0.1", port, &addr));
    return addr;
}

// A connected pair: the runtime's client socket and the accepted peer.
struct Pair {
    // Declared first, so it listens before the constructor body connects.
    Listener listener;
    int client = -1;
    SOCKET peer = INVALID_SOCKET;
    // One thread is enough: the system completes the connection into the listen queue before
    // accept is called. If connecting fails, peer stays INVALID_SOCKET, which each test checks
    // first.
    Pair() {
        client = ZRT_CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ZRT_SockAddr addr = loopback(listener.port);
        if (ZRT_ConnectWithTimeOut(client, &addr, 2000) == 0) peer = listener.accept_one();
    }
    ~Pair() {
        if (client >= 0) ZRT_CloseSocket(client);
        if (peer != INVALID_SOCKET) closesocket(peer);
    }
};

// As the tests use it, 1 means readable, or closed by the peer, and 0 means that the time ran out.
int wait_readable(int sock, int ms) { return ZRT_WaitReady(sock, false, ms); }

}  // namespace

TEST_F(Runtime, ErrorNumbersAreWinsocks) {
    EXPECT_EQ(WSAEWOULDBLOCK, ZRT_ERR_WOULDBLOCK);
    EXPECT_EQ(10035, ZRT_ERR_WOULDBLOCK);
    EXPECT_EQ(10004, ZRT_ERR_INTERRUPTED);
    EXPECT_TRUE(ZRT_IsWouldBlock(10035));
    EXPECT_FALSE(ZRT_IsWouldBlock(11));  // EAGAIN means nothing here
    // Winsock and Win32 errors share one value per thread, so the runtime's single getter must
    // report both kinds.
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(WSAECONNRESET, ZRT_GetSystemLastError());
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ERROR_ACCESS_DENIED, ZRT_GetSystemLastError());
    EXPECT_EQ(0x01020304u, ZRT_Ntohl(ZRT_Htonl(0x01020304u)));
    const uint32_t be = ZRT_Htonl(0x01020304u);
    // The round trip above would also pass if neither function swapped anything; the first byte in
    // memory proves network order.
    EXPECT_EQ(1, reinterpret_cast<const unsigned char *>(&be)[0]);
}

TEST_F(Runtime, ThreadSlotsAreSeparatePerThreadAndKeepTheLastError) {
    uint32_t slot = ZRT_ThreadTls_Create();
    ASSERT_NE(ZRT_TLS_INVALID, slot);
    EXPECT_EQ(nullptr, ZRT_ThreadTls_GetValue(slot));
    ASSERT_EQ(0, ZRT_ThreadTls_SetValue(slot, reinterpret_cast<void *>(intptr_t{-5})));
    // Starts non-null, so the null seen after the join must come from the thread's own read.
    void *seen = reinterpret_cast<void *>(1);
    std::thread t([&] {
        seen = ZRT_ThreadTls_GetValue(slot);
        ZRT_ThreadTls_SetValue(slot, reinterpret_cast<void *>(intptr_t{9}));
    });
    t.join();
    EXPECT_EQ(nullptr, seen);
    // TlsGetValue itself clears the last error; the runtime must not.
    SetLastError(WSAETIMEDOUT);
    // Still -5, so the 9 stored by the other thread did not reach this one, and a negative number
    // survives being kept as a pointer.
    EXPECT_EQ(-5, static_cast<int>(reinterpret_cast<intptr_t>(ZRT_ThreadTls_GetValue(slot))));
    EXPECT_EQ(static_cast<DWORD>(WSAETIMEDOUT), GetLastError());
    ZRT_ThreadTls_SetValue(slot, nullptr);
    EXPECT_EQ(static_cast<DWORD>(WSAETIMEDOUT), GetLastError());
    EXPECT_EQ(0, ZRT_ThreadTls_Destroy(slot));
}

TEST_F(Runtime, AddressTextMustBeIPv4) {
    ZRT_SockAddr addr;
    std::memset(&addr, 0, sizeof addr);
    // 4660 is 0x1234, whose two bytes differ; a port stored unswapped would read as 0x3412, 13330.
    ASSERT_EQ(0, ZRT_MakeAddrByString(AF_INET, "127.0.0.1", 4660, &addr));
    sockaddr_in sin;
    std::memcpy(&sin, addr.bytes, sizeof sin);
    EXPECT_EQ(AF_INET, sin.sin_family);
    EXPECT_EQ(htons(4660), sin.sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sin.sin_addr.s_addr);
    for (const char *bad : {"", "localhost", "127.0.0.256", "::1", "1.2.3"})
        EXPECT_EQ(-1, ZRT_MakeAddrByString(AF_INET, bad, 1, &addr)) << bad;
}

TEST_F(Runtime, ConnectLeavesTheSocketBlockingYetSendAndRecvNeverBlock) {
    Pair p;
    ASSERT_NE(INVALID_SOCKET, p.peer);
    // Socket time-outs bound the test should a call block after all.
    ASSERT_EQ(0, ZRT_SetSendRecvTimeOut(p.client, 200));
    // Nothing to read: the runtime answers at once with would-block.
    char buf[64];
    auto t0 = Clock::now();
    EXPECT_EQ(-1, ZRT_Recv(p.client, buf, sizeof buf));
    EXPECT_EQ(ZRT_ERR_WOULDBLOCK, ZRT_GetSystemLastError());
    // Below the 200 ms socket time-out, so a receive that blocked until then would fail here.
    EXPECT_LT(ms_since(t0), 150);
    // The socket itself still blocks: a plain recv waits for its time-out
    // (WSAETIMEDOUT), where a non-blocking one would say WSAEWOULDBLOCK.
    t0 = Clock::now();
    EXPECT_EQ(SOCKET_ERROR, recv(static_cast<SOCKET>(p.client), buf, sizeof buf, 0));
    EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
    // The lower bound leaves 50 ms for coarse timers.
    EXPECT_GE(ms_since(t0), 150);
    EXPECT_LT(ms_since(t0), 2000);

    // A full send buffer: ZRT_Send takes what fits and then would-block.
    ZRT_SetBuffSize(p.client, 8192, 8192);
    std::string chunk(65536, 'x');
    long long sent = 0;
    int rc = 0;
    t0 = Clock::now();
    // The peer never reads, so the buffers have to fill. The limits, 2000 chunks (125 MiB) or 5
    // seconds, end the loop if they do not, and rc is then not -1.
    for (int i = 0; i < 2000 && ms_since(t0) < 5000; ++i) {
        rc = ZRT_Send(p.client, chunk.data(), static_cast<int>(chunk.size()));
        if (rc < 0) break;
        // A send may take only part of the chunk, so the returned count is added, not the chunk's
        // size.
        sent += rc;
    }
    EXPECT_EQ(-1, rc) << "sent " << sent << " bytes without ever being told to wait";
    EXPECT_TRUE(ZRT_IsWouldBlock(ZRT_GetSystemLastError()));
    EXPECT_GT(sent, 0);
}

// Without memory to remember the mode, ZRT_SetNonBlock fails and the socket
// keeps blocking; nothing is thrown.
TEST_F(Runtime, NonBlockingModeThatCannotBeRememberedIsNotSet) {
    Pair p;
    ASSERT_NE(INVALID_SOCKET, p.peer);
    ASSERT_EQ(0, ZRT_SetSendRecvTimeOut(p.client, 200));
    int rc = 0;
    // Switched on only after the pair is connected, so that the set-up gets its memory.
    testsupport::fail_allocations_after(0);
    // An exception must not skip the call that ends the refusals, or later allocations would fail
    // too; 99 marks that one was thrown.
    try {
        rc = ZRT_SetNonBlock(p.client, 1);
    } catch (...) {
        rc = 99;
    }
    testsupport::stop_failing_allocations();
    // Proves that the call did ask for memory; otherwise the test would not have reached the
    // failure it is about.
    EXPECT_GT(testsupport::refused_allocations(), 0);
    EXPECT_EQ(-1, rc);
    char buf[16];
    EXPECT_EQ(SOCKET_ERROR, recv(static_cast<SOCKET>(p.client), buf, sizeof buf, 0));
    EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError()) << "the socket still blocks";
    // The same call with memory available again: now the mode changes, and the plain recv below
    // answers at once.
    ASSERT_EQ(0, ZRT_SetNonBlock(p.client, 1));
    EXPECT_EQ(SOCKET_ERROR, recv(static_cast<SOCKET>(p.client), buf, sizeof buf, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

TEST_F(Runtime, SelectSendAndRecvMoveBytesBothWays) {
    Pair p;
    ASSERT_NE(INVALID_SOCKET, p.peer);
    ASSERT_EQ(0, ZRT_SetNonBlock(p.client, 1));
    ZRT_SetNoDelay(p.client, 1);
    EXPECT_EQ(0, wait_readable(p.client, 100)) << "nothing sent yet: the wait times out";

    ASSERT_GT(ZRT_WaitReady(p.client, true, 1000), 0);
    ASSERT_EQ(5, ZRT_Send(p.client, "hello", 5));
    // Zero-filled, so the five received bytes are already a terminated string for the comparison.
    char buf[16] = {};
    ASSERT_EQ(5, recv(p.peer, buf, sizeof buf, 0));
    EXPECT_STREQ("hello", buf);

    ASSERT_EQ(3, send(p.peer, "abc", 3, 0));
    ASSERT_EQ(1, wait_readable(p.client, 2000));
    EXPECT_EQ(3, ZRT_Recv(p.client, buf, sizeof buf));
    // Compares three bytes only, because the tail of "hello" is still there and buf now reads
    // "abclo".
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));

    // The peer closes: readable, and the receive reports 0.
    shutdown(p.peer, SD_SEND);
    // Only the peer's sending side was shut, which is enough to signal the end of the data.
    ASSERT_EQ(1, wait_readable(p.client, 2000));
    EXPECT_EQ(0, ZRT_Recv(p.client, buf, sizeof buf));
}

TEST_F(Runtime, ConnectFailsFastOnRefusalAndInTimeWhenNoOneAnswers) {
    int port;
    {
        Listener gone;
        port = gone.port;
    }  // closed: nothing listens there any more
    int s = ZRT_CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(s, 0);
    ZRT_SockAddr addr = loopback(port);
    auto t0 = Clock::now();
    EXPECT_EQ(-1, ZRT_ConnectWithTimeOut(s, &addr, 3000));
    EXPECT_EQ(WSAECONNREFUSED, ZRT_GetSystemLastError());
    // Less than the 3000 ms allowed, so the refusal ended the wait and not the time-out.
    EXPECT_LT(ms_since(t0), 2500);
    ZRT_CloseSocket(s);

    // A listener that never accepts, its queue filled: the next connect
    // gets no answer and ends with the time-out.
    Listener stuck(1);
    std::vector<int> fillers;
    int timed_out = 0;
    // How many connections a queue takes beyond its backlog is up to the system, so up to eight
    // are tried until one times out.
    for (int i = 0; i < 8 && !timed_out; ++i) {
        int c = ZRT_CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ZRT_SockAddr a = loopback(stuck.port);
        t0 = Clock::now();
        if (ZRT_ConnectWithTimeOut(c, &a, 300) != 0) {
            EXPECT_EQ(WSAETIMEDOUT, ZRT_GetSystemLastError());
            long long took = ms_since(t0);
            EXPECT_GE(took, 250);
            EXPECT_LT(took, 2000);
            timed_out = 1;
        }
        // Kept open, the timed-out one included, so that the connections already made go on
        // filling the queue until the loop is over.
        fillers.push_back(c);
    }
    EXPECT_TRUE(timed_out) << "the listener's queue never filled";
    for (int c : fillers) ZRT_CloseSocket(c);
}
