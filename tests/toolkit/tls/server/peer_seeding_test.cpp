// Client and server feed the peer's address and the time to their public
// random generator during a handshake over TCP, unless the library's
// capability resources carry bit 0x80. The capability word is process-wide
// and only ever gains bits, so each case runs in a child process of its own;
// a layer placed under each context's generator records every seed.
#include "source/tlsk/ssl/ssl_int.h"
#include "toolkit/tls/server/server_fixture.h"

#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_cr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace tls_server_test {
namespace {

// ---- a layer under a generator's base that records what it is seeded with ----
using Seeds = std::vector<Bytes>;

Seeds*& seeds_of(R_CK_RANDOM* o) { return *static_cast<Seeds**>(o->ctx); }
int rec_generate(R_CK_RANDOM* o, unsigned char* out, unsigned int* out_len, unsigned int len) {
    return r_ck_random_generate(o->next, out, out_len, len);
}
int rec_generate_ex(R_CK_RANDOM* o, void* a, unsigned int bits, unsigned char* out, unsigned int* out_len,
                    unsigned int max_len) {
    return r_ck_random_generate_ex(o->next, a, bits, out, out_len, max_len);
}
int rec_seed(R_CK_RANDOM* o, const unsigned char* data, unsigned int len) {
    seeds_of(o)->emplace_back(data, data + len);
    return r_ck_random_seed(o->next, data, len);
}
int rec_ctrl(R_CK_RANDOM* o, int cmd, long arg, void* inout) {
    return o->next ? r_ck_random_ctrl(o->next, cmd, arg, inout) : 0;
}
int rec_get_info(R_CK_RANDOM* o, int type, int id, void* out) {
    return o->next ? r_ck_random_get_info(o->next, type, id, out) : 0;
}
int rec_set_info(R_CK_RANDOM* o, int type, int id, void* in) {
    return o->next ? r_ck_random_set_info(o->next, type, id, in) : 0;
}
const R_CK_RANDOM_METHOD kRecorder = {nullptr,  nullptr,        rec_generate,   rec_generate_ex,
                                      rec_seed, rec_ctrl,       rec_get_info,   rec_set_info,
                                      nullptr,  sizeof(Seeds*), "Seed Recorder"};

// Places a recorder right under the generator's base layer; false when it cannot.
bool record_seeds(R_CR* rand, Seeds* into) {
    R_CK_RANDOM* head = nullptr;
    R_CK_RANDOM* layer = nullptr;
    if (rand == nullptr || R_CR_get_info(rand, R_CK_INFO_KERNEL_RANDOM, &head) != 0 || head == nullptr ||
        r_ck_random_new(&layer, &kRecorder, head->mem) != 0)
        return false;
    seeds_of(layer) = into;
    layer->next = head->next;
    head->next = layer;
    return true;
}

// ---- one handshake in a child process ----
struct Outcome {
    int ready = 0;         // contexts, sockets and recorders in place
    int handshake = 0;     // both sides finished
    uint32_t caps = 0;     // the process-wide word's bit 0x80
    int client_peer = 0;   // seeds that start with the server's address and go on with the time
    int server_peer = 0;   // seeds that start with the client's address and go on with the time
    int address_seen = 0;  // seeds of either side that hold the peer's address anywhere
    int client_seeds = 0;
    int server_seeds = 0;
};

// The item a library that asks for no automatic seeding lists.
const R_RES_ITEM kNoAutoSeeding = {
    2800, 5, SSL_CAP_RAND_NO_AUTO, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, nullptr};
const R_RES_ITEM* const kNoAutoSeedingList[] = {&kNoAutoSeeding, nullptr};

int starts_with_then_more(const Seeds& seeds, const Bytes& prefix) {
    int n = 0;
    for (const Bytes& s : seeds) n += s.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
    return n;
}
int holding(const Seeds& seeds, const Bytes& part) {
    int n = 0;
    for (const Bytes& s : seeds) n += std::search(s.begin(), s.end(), part.begin(), part.end()) != s.end();
    return n;
}
Bytes peer_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(&a);
    return Bytes(p, p + len);
}

class PeerSeeding : public ServerFixture {
protected:
    // Runs in the child: a server and a client context made after the library
    // got the capability item (when asked), one handshake over loopback TCP.
    Outcome handshake(bool no_auto_seeding) {
        Outcome o;
        if (no_auto_seeding && R_LIB_CTX_add_resources(lib, kNoAutoSeedingList) != 0) return o;
        R_SSL_CTX* server = server_ctx(R_SSL_TLS12_server_method());
        R_SSL_CTX* client = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        if (server == nullptr || client == nullptr) return o;
        R_SSL_CTX_set_verify_callback(client, accept_all, nullptr);
        o.caps = ssl_caps_test(SSL_CAP_RAND_NO_AUTO);

        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t at_len = sizeof at;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len) != 0)
            return o;
        const int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (cfd < 0 || connect(cfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return o;
        const int sfd = accept(listener, nullptr, nullptr);
        if (sfd < 0) return o;

        R_SSL* cs = R_SSL_new(client);
        R_SSL* ss = R_SSL_new(server);
        Seeds client_seeds, server_seeds;
        if (cs == nullptr || ss == nullptr || R_SSL_set_fd(cs, cfd) != 1 || R_SSL_set_fd(ss, sfd) != 1 ||
            ssl_conn_rand(cs, SSL_RAND_PUBLIC) == ssl_conn_rand(ss, SSL_RAND_PUBLIC) ||
            !record_seeds(ssl_conn_rand(cs, SSL_RAND_PUBLIC), &client_seeds) ||
            !record_seeds(ssl_conn_rand(ss, SSL_RAND_PUBLIC), &server_seeds))
            return o;
        o.ready = 1;
        R_SSL_set_connect_state(cs);
        R_SSL_set_accept_state(ss);
        int server_rc = 0;
        std::thread t([&] { server_rc = R_SSL_do_handshake(ss); });
        const int client_rc = R_SSL_do_handshake(cs);
        t.join();
        o.handshake = client_rc == 1 && server_rc == 1;

        const Bytes server_address = peer_of(cfd), client_address = peer_of(sfd);
        o.client_seeds = static_cast<int>(client_seeds.size());
        o.server_seeds = static_cast<int>(server_seeds.size());
        o.client_peer = starts_with_then_more(client_seeds, server_address);
        o.server_peer = starts_with_then_more(server_seeds, client_address);
        o.address_seen = holding(client_seeds, server_address) + holding(server_seeds, client_address);
        return o;
    }

    Outcome in_child(bool no_auto_seeding) {
        Outcome o;
        int fds[2];
        if (pipe(fds) != 0) return o;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            const Outcome mine = handshake(no_auto_seeding);
            _exit(write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
        }
        close(fds[1]);
        if (child > 0) {
            if (read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = Outcome{};
            waitpid(child, nullptr, 0);
        }
        close(fds[0]);
        return o;
    }
};

TEST_F(PeerSeeding, AddressAndTimeSeedBothSidesUnlessCapabilityBit80) {
    const Outcome seeded = in_child(false);
    ASSERT_EQ(seeded.ready, 1);
    EXPECT_EQ(seeded.handshake, 1);
    EXPECT_EQ(seeded.caps, 0u);
    // One seed each: the peer's socket address, then the time.
    EXPECT_EQ(seeded.client_peer, 1);
    EXPECT_EQ(seeded.server_peer, 1);
    EXPECT_EQ(seeded.address_seen, 2);

    const Outcome quiet = in_child(true);
    ASSERT_EQ(quiet.ready, 1);
    EXPECT_EQ(quiet.handshake, 1);
    EXPECT_EQ(quiet.caps, SSL_CAP_RAND_NO_AUTO);
    EXPECT_EQ(quiet.client_peer, 0);
    EXPECT_EQ(quiet.server_peer, 0);
    EXPECT_EQ(quiet.address_seen, 0);
    // Nothing else takes the place of the address and time either.
    EXPECT_EQ(quiet.client_seeds, seeded.client_seeds - 1);
    EXPECT_EQ(quiet.server_seeds, seeded.server_seeds - 1);
}

}  // namespace
}  // namespace tls_server_test
