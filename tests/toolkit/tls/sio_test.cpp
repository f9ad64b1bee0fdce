// The socket layer: the "socket" channel over loopback sockets, readiness
// waits, address texts and the host-name cache.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "r_sio.h"
#include "source/common/sio/r_sio_int.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// A connected pair of loopback TCP sockets on a fresh port.
struct TcpPair {
    // -1 stands for not open: the destructor closes just the descriptors that are 0 or above, so a
    // test that closes an end itself must set the field back to -1.
    int client = -1;
    int server = -1;
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 leaves the choice to the kernel; getsockname writes the chosen port into a, and
        // connect below uses it.
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection from the listen backlog before accept runs, so one
        // thread can do both steps. On failure server stays -1, which the tests check first.
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

class SioTest : public LibFixture {
protected:
    // Wraps sock in a channel that the caller frees. EXPECT records a failed creation, as ASSERT
    // cannot be used in a function that returns a value.
    static R_BIO* channel(int sock, uint32_t flags) {
        R_BIO* bio = nullptr;
        EXPECT_EQ(r_sio_socket_bio_new(nullptr, flags, sock, &bio), 0);
        return bio;
    }
};

// Takes a non-blocking channel through its three read results in turn: -1 with the read retry
// flags, a byte count, and 0 at end of stream. The last two carry no retry flags, so a caller can
// tell waiting from finished.
TEST_F(SioTest, NonBlockingReadWantsReadAndPeerCloseIsEndOfStream) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    R_BIO* bio = channel(p.client, R_SIO_BIO_NOCLOSE | R_SIO_BIO_NBIO);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(R_BIO_get_type(bio), R_BIO_TYPE_SOCKET);
    EXPECT_STREQ(R_BIO_get_name(bio), "socket");
    char buf[16];
    EXPECT_EQ(R_BIO_read(bio, buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(bio) & R_BIO_FLAGS_RETRY_MASK, uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ));

    ASSERT_EQ(send(p.server, "abc", 3, 0), 3);
    // The time is in microseconds, here two seconds. Loopback delivery is not instant, and a
    // non-blocking read made too early would give -1 instead of 3.
    ASSERT_EQ(R_SIO_wait_readable(p.client, 2000000), 1);
    EXPECT_EQ(R_BIO_read(bio, buf, sizeof buf), 3);
    EXPECT_EQ(R_BIO_get_flags(bio) & R_BIO_FLAGS_RETRY_MASK, 0u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    close(p.server);
    // Without this the destructor would close the same number again, which may by then belong to
    // another descriptor.
    p.server = -1;
    ASSERT_EQ(R_SIO_wait_readable(p.client, 2000000), 1);
    EXPECT_EQ(R_BIO_read(bio, buf, sizeof buf), 0);
    EXPECT_EQ(R_BIO_get_flags(bio) & R_BIO_FLAGS_RETRY_MASK, 0u) << "end of stream is no retry";
    EXPECT_EQ(R_BIO_read(bio, nullptr, 4), 0);
    R_BIO_free(bio);
    // The channel was made without the close flag: the socket is still open.
    EXPECT_EQ(fcntl(p.client, F_GETFD), 0);
}

// The server end never reads, so the client's writes fill the kernel's buffers until the channel
// asks for a write retry. A reset from the server then turns that temporary refusal into a
// permanent one.
TEST_F(SioTest, FullSocketWantsWriteAndDeadPeerIsNoRetry) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    int small = 4096;
    setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    R_BIO* bio = channel(p.client, R_SIO_BIO_NOCLOSE | R_SIO_BIO_NBIO);
    std::vector<char> chunk(65536, 'x');
    int ret = 0;
    // Partial writes count as progress; the first result of 0 or below ends the loop. The bound of
    // 1000 chunks keeps the test finite if the channel never refuses.
    for (int i = 0; i < 1000 && (ret = R_BIO_write(bio, chunk.data(), static_cast<int>(chunk.size()))) > 0; ++i) {}
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(R_BIO_get_flags(bio) & R_BIO_FLAGS_RETRY_MASK, uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_WRITE));
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_HAS_ROOM, 0, nullptr), 1) << "a non-blocking channel always says yes";
    EXPECT_EQ(R_SIO_can_write(p.client), 0);

    // The peer goes away with unread data: its reset ends the connection
    // for good, and the channel never asks to be retried.
    linger lg{1, 0};
    setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(p.server);
    p.server = -1;
    // The reset may take a moment to arrive, and until then writes can still be refused as
    // would-block. The loop tries for about a second, 100 rounds of 10 ms, until a failure comes
    // without the retry flag.
    for (int i = 0; i < 100 && ret != 0; ++i) {
        ret = R_BIO_write(bio, chunk.data(), static_cast<int>(chunk.size()));
        if (ret < 0 && (R_BIO_get_flags(bio) & R_BIO_FLAGS_SHOULD_RETRY) == 0) break;
        usleep(10000);
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(R_BIO_get_flags(bio) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_WAIT_ROOM, 0, nullptr), -1) << "broken";
    R_BIO_free(bio);
}

TEST_F(SioTest, ConnectionErrorClassesComeFromTheChannel) {
    tls_test::PlainRecordLayer records;
    TcpPair p;
    ASSERT_GE(p.server, 0);
    // On a blocking socket the read below would wait for data that the peer never sends.
    ASSERT_EQ(R_SIO_socket_nbio(p.client, 1), 1);
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_fd(s, p.client), 1);
    R_SSL_set_connect_state(s);
    char buf[8];
    EXPECT_EQ(R_SSL_read(s, buf, sizeof buf), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
    close(p.server);
    p.server = -1;
    ASSERT_EQ(R_SIO_wait_readable(p.client, 2000000), 1);
    // The return of 0 does not say how the stream ended. A bare TCP close is classed as a
    // system-call error, so the caller can tell a possibly truncated stream from one ended by
    // close_notify.
    EXPECT_EQ(R_SSL_read(s, buf, sizeof buf), 0);
    EXPECT_EQ(R_SSL_get_error(s, 0), R_SSL_ERROR_SYSCALL) << "a close without close_notify";
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
    EXPECT_EQ(fcntl(p.client, F_GETFD), 0) << "the connection leaves the socket open";
}

TEST_F(SioTest, ChannelControls) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    // With flags 0 the channel owns its socket and closes it on free. It gets a duplicate so that
    // p.client stays valid for the second channel and is closed once, by the pair.
    int dup_sock = dup(p.client);
    R_BIO* bio = channel(dup_sock, 0);
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_GET_CLOSE, 0, nullptr), 1);
    int got = -5;
    // The descriptor comes back through the pointer while the return is -1, so that return is no
    // sign of failure. got starts at -5 to show that it was written.
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_GET_SOCKET, 0, &got), -1);
    EXPECT_EQ(got, dup_sock);
    EXPECT_EQ(r_sio_bio_get_socket(bio, nullptr), dup_sock);
    R_BIO* self = nullptr;
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_GET_SELF, 0, &self), 1);
    EXPECT_EQ(self, bio);
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_HAS_DATA, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_WAIT_DATA, -1, nullptr), -1);
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_SET_KEEPALIVE, 1, nullptr), 1);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(dup_sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);
    sockaddr_storage ss;
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_GETPEERNAME, sizeof ss, &ss), 1);
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_GETPEERNAME, 8, &ss), -1);
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_GETSOCKNAME, sizeof ss, &ss), 1);
    char* text = nullptr;
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_PEER_TEXT, 1, &text), 9);
    EXPECT_STREQ(text, "127.0.0.1");
    // A graceful close shuts the socket and marks the channel broken.
    EXPECT_EQ(R_BIO_ctrl(bio, R_SIO_CTRL_SHUTDOWN, 0, nullptr), 1);
    // The same control gave 0 on the idle channel above; -1 tells broken apart from empty.
    EXPECT_EQ(R_BIO_ctrl(bio, R_BIO_CTRL_HAS_DATA, 0, nullptr), -1);
    char buf[4];
    ASSERT_EQ(R_SIO_wait_readable(p.server, 2000000), 1);
    // The shutdown acts on the connection, which both descriptors share. Merely closing dup_sock
    // would leave p.client holding it open, and the peer would see no end.
    EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 0) << "the peer saw the close";
    R_BIO_free(bio);
    R_BIO* plain = channel(p.client, R_SIO_BIO_NOCLOSE);
    EXPECT_EQ(R_BIO_ctrl(plain, R_SIO_CTRL_SET_SOCKET, 0, nullptr), -1);
    EXPECT_EQ(R_BIO_ctrl(plain, R_SIO_CTRL_GET_CLOSE, 0, nullptr), 0);
    R_BIO_free(plain);
}

// The length is read as the room in the buffer and rewritten as the size of the address, so it
// must be set before the call. An IPv4 address needs 16 bytes: 8 are refused, 16 are enough.
TEST_F(SioTest, PeerNameNeedsACallerLength) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    sockaddr_storage ss;
    unsigned int len = 8;
    EXPECT_EQ(r_sio_getpeername(p.client, &ss, &len), -1);
    EXPECT_EQ(r_sio_getpeername(p.client, &ss, nullptr), -1);
    EXPECT_EQ(r_sio_getpeername(p.client, nullptr, &len), -1);
    len = sizeof ss;
    EXPECT_EQ(r_sio_getpeername(p.client, &ss, &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    len = 16;
    EXPECT_EQ(r_sio_getpeername(p.client, &ss, &len), 0);
}

TEST_F(SioTest, WaitsTimeOutAndReport) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(R_SIO_wait_readable(p.client, 250000), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // 250000 microseconds are 250 ms; the check leaves 10 ms for timer rounding.
    EXPECT_GE(ms, 240);
    EXPECT_EQ(R_SIO_wait_writable(p.client, 0), 1);
    EXPECT_EQ(R_SIO_can_read(p.client), 0);
    R_SSL_ERR_clear();
    int closed = dup(p.client);
    close(closed);
    EXPECT_EQ(R_SIO_wait_readable(closed, 0), -1);
    // A first argument of 1 removes the entry it returns, oldest first. The system's errno is
    // queued before the library's own error, so it comes out first.
    uint32_t first = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr);
    uint32_t second = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(first, R_ERR_PACK(R_ERR_LIB_SYS, R_SYS_F_SELECT, EBADF));
    EXPECT_EQ(second, R_ERR_PACK(R_ERR_LIB_SIO, R_SIO_F_WAIT_READABLE, R_SIO_R_SELECT_ERROR));
}

std::vector<unsigned char> v6(const char* text) {
    std::vector<unsigned char> b(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

TEST(SioTextTest, AddressTexts) {
    // The first run of two or more zero groups becomes "::", even when a later run is longer:
    // 0:0:1:0:0:0:0:1 gives ::1:0:0:0:0:1. Single zero groups stay, as in 1:0:2:0:3:0:4:0. A run
    // that reaches the end is followed by an explicit 0, so "::" is written "::0". Mapped IPv4
    // addresses keep their dotted ending.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:0:0:0:0:0:0", "1::0"},
        {"0:0:1:0:0:0:0:1", "::1:0:0:0:0:1"},
        {"::", "::0"},
        {"fe80:0:0:0:abcd:0:0:12", "fe80::abcd:0:0:12"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
    };
    char buf[64];
    for (const Case& c : cases) {
        std::vector<unsigned char> b = v6(c.in);
        int n = r_sio_ip_to_text(b.data(), 16, buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    }
    const unsigned char v4[4] = {192, 168, 1, 200};
    EXPECT_EQ(r_sio_ip_to_text(v4, 4, buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "192.168.1.200");
    EXPECT_EQ(r_sio_ip_to_text(v4, 4, buf, 15), 0);
    EXPECT_EQ(r_sio_ip_to_text(v6("::1").data(), 16, buf, 40), 0);
    EXPECT_EQ(r_sio_ip_to_text(v4, 5, buf, sizeof buf), 0);

    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    std::memcpy(&a6.sin6_addr, v6("2001:db8::1").data(), 16);
    // The flag of 1 puts brackets around an IPv6 text, 11 + 2 = 13 characters; the IPv4 text below
    // gets none from the same flag.
    EXPECT_EQ(r_sio_addr_to_text(reinterpret_cast<sockaddr*>(&a6), 1, sizeof buf, buf), 13);
    EXPECT_STREQ(buf, "[2001:db8::1]");
    EXPECT_EQ(r_sio_addr_length(reinterpret_cast<sockaddr*>(&a6)), 16);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(0x7f000001);
    EXPECT_EQ(r_sio_addr_to_text(reinterpret_cast<sockaddr*>(&a4), 1, sizeof buf, buf), 9);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(r_sio_addr_length(reinterpret_cast<sockaddr*>(&a4)), 4);
    EXPECT_EQ(r_sio_addr_to_text(nullptr, 1, sizeof buf, buf), -3);
    EXPECT_EQ(r_sio_addr_to_text(reinterpret_cast<sockaddr*>(&a4), 1, 1, buf), -3);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(r_sio_addr_to_text(&other, 1, sizeof buf, buf), -3);
    EXPECT_EQ(r_sio_addr_length(&other), 0);
    EXPECT_EQ(r_sio_addr_bytes(&other), nullptr);
}

// Resolves numeric names only, counting the calls; "v6first" gives an IPv6
// address followed by an IPv4 one.
int g_resolves = 0;
// AI_NUMERICHOST keeps getaddrinfo from asking a name server, so the tests need no network; a name
// that is no numeric address gives null. SOCK_STREAM avoids repeated entries of one address for
// several socket types.
addrinfo* numeric_resolver(R_MEM*, const char* host) {
    ++g_resolves;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (std::strcmp(host, "v6first") == 0) {
        addrinfo* tail = nullptr;
        if (getaddrinfo("::1", nullptr, &hints, &list) != 0 || getaddrinfo("127.0.0.9", nullptr, &hints, &tail) != 0)
            return nullptr;
        addrinfo* last = list;
        while (last->ai_next != nullptr) last = last->ai_next;
        last->ai_next = tail;
        return list;
    }
    return getaddrinfo(host, nullptr, &hints, &list) == 0 ? list : nullptr;
}

class HostCacheTest : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        // The cache outlives a single test. It is emptied before the resolver is swapped, so that
        // entries from the earlier resolver cannot answer for this one.
        r_sio_ghbn_cache_cleanup(nullptr);
        old = r_sio_ghbn_cache_set_resolver(numeric_resolver);
        g_resolves = 0;
    }
    void TearDown() override {
        r_sio_ghbn_cache_cleanup(nullptr);
        r_sio_ghbn_cache_set_resolver(old);
        LibFixture::TearDown();
    }
    R_SIO_RESOLVE_FN old = nullptr;
};

// Each lookup takes a reference on the shared list and needs its own release. A release lets go of
// the list without dropping it from the cache.
TEST_F(HostCacheTest, SameNameSharesOneList) {
    addrinfo* a = R_SIO_ghbn_cache(nullptr, "127.0.0.1");
    addrinfo* b = R_SIO_ghbn_cache(nullptr, "127.0.0.1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_resolves, 1);
    unsigned long hits = 0;
    unsigned long misses = 0;
    r_sio_ghbn_cache_stats(&hits, &misses);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(misses, 1u);
    R_SIO_ghbn_cache_release(nullptr, a);
    R_SIO_ghbn_cache_release(nullptr, b);
    // Released, still cached.
    addrinfo* c = R_SIO_ghbn_cache(nullptr, "127.0.0.1");
    EXPECT_EQ(c, a);
    EXPECT_EQ(g_resolves, 1);
    R_SIO_ghbn_cache_release(nullptr, c);
    EXPECT_EQ(R_SIO_ghbn_cache(nullptr, nullptr), nullptr);
}

TEST_F(HostCacheTest, FifthNameReplacesTheLeastRecentlyUsedFreeEntry) {
    const char* names[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (const char* n : names) R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, n));
    // Use the first again: the second is now the least recently used.
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, names[0]));
    EXPECT_EQ(g_resolves, 4);
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, "127.0.0.5"));
    EXPECT_EQ(g_resolves, 5);
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, names[0]));
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, names[2]));
    EXPECT_EQ(g_resolves, 5) << "the others stayed";
    // Asked for last, because this miss itself pushes another entry out and could upset the checks
    // before it.
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, names[1]));
    EXPECT_EQ(g_resolves, 6) << "the second was replaced";
}

// A list that a caller holds must not be freed under it, so with four entries held the fifth name
// is answered from outside the cache.
TEST_F(HostCacheTest, HeldEntriesAreNeverReplaced) {
    const char* names[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    addrinfo* held[4];
    for (int i = 0; i < 4; ++i) held[i] = R_SIO_ghbn_cache(nullptr, names[i]);
    addrinfo* fifth = R_SIO_ghbn_cache(nullptr, "127.0.0.5");
    ASSERT_NE(fifth, nullptr);
    // Uncached: freed at its release (ASan sees a leak otherwise), and a
    // second lookup resolves again.
    R_SIO_ghbn_cache_release(nullptr, fifth);
    R_SIO_ghbn_cache_release(nullptr, R_SIO_ghbn_cache(nullptr, "127.0.0.5"));
    EXPECT_EQ(g_resolves, 6);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(R_SIO_ghbn_cache(nullptr, names[i]), held[i]);
    // Still referenced at cleanup: freed all the same.
    r_sio_ghbn_cache_cleanup(nullptr);
}

TEST_F(HostCacheTest, LongNamesBypassTheCache) {
    std::string name(129, 'a');
    EXPECT_EQ(R_SIO_ghbn_cache(nullptr, name.c_str()), nullptr);
    EXPECT_EQ(R_SIO_ghbn_cache(nullptr, name.c_str()), nullptr);
    EXPECT_EQ(g_resolves, 2);
    unsigned long misses = 0;
    r_sio_ghbn_cache_stats(nullptr, &misses);
    EXPECT_EQ(misses, 2u);
}

TEST_F(HostCacheTest, HostToAddressTakesTheFirstAddressOfTheSize) {
    unsigned char buf[16] = {0};
    // The list starts with the 16-byte ::1; asking for 4 bytes skips it and takes 127.0.0.9.
    EXPECT_EQ(r_sio_host_to_addr("v6first", nullptr, buf, 4), 4);
    const unsigned char want4[4] = {127, 0, 0, 9};
    EXPECT_EQ(std::memcmp(buf, want4, 4), 0);
    EXPECT_EQ(r_sio_host_to_addr("v6first", nullptr, buf, 16), 16);
    EXPECT_EQ(buf[15], 1);
    EXPECT_EQ(r_sio_host_to_addr("v6first", nullptr, nullptr, 16), 16);
    EXPECT_EQ(r_sio_host_to_addr("no such name", nullptr, buf, 4), 0);
    // The name resolves but has no 16-byte address, which gives the same 0 as an unknown name.
    EXPECT_EQ(r_sio_host_to_addr("127.0.0.1", nullptr, buf, 16), 0);
}

}  // namespace
