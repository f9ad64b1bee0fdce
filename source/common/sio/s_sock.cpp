// The socket layer: socket options, readiness waits, the "socket" channel a
// TLS connection reads and writes through, and text forms of addresses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "r_mem.h"
#include "r_ssl_err.h"
#include "source/common/bio/bio_int.h"
#include "source/common/sio/r_sio_int.h"

namespace {

// Wraps a socket as a BIO channel and supplies helpers for socket options, waits, address text and
// name lookup. r_sio_socket_bio_new prepares the socket, allocates a SockChannel and attaches
// kSockMethod, through which reads, writes and control commands reach the socket. Reads and writes
// clear the retry flags before touching the socket and set them again when repeating the call can
// help. A hard write failure or an explicit shutdown sets kChanBroken, which the wait commands
// consult. The readiness calls all end in wait_for, and releasing the channel closes the socket
// only while kChanClose is set.
constexpr int kChanClose = 0x1;
constexpr int kChanNbio = 0x2;
// Set by a hard write failure or a shutdown, and cleared when R_SIO_CTRL_SET_SOCKET installs
// another socket.
constexpr int kChanBroken = 0x4;
// With kDrainSize this bounds the drain at 10 reads of 128 bytes, 1280 in all, so a peer that
// keeps sending cannot hold up the close.
constexpr int kDrainReads = 10;
constexpr int kDrainSize = 128;
constexpr long kMinRetryWaitUsec = 100;
constexpr long kUsecPerSec = 1000000;
constexpr unsigned int kMinPeerAddrLen = 16;
constexpr int kHostNameMax = 1025;
constexpr int kIpv4TextMin = 16;
// Eight groups of four hex digits and seven colons make 39 characters, 40 with the NUL, so the
// longest form fits.
constexpr int kIpv6TextMin = 41;
constexpr int kIpv6Groups = 8;

// bio must stay the first member: as_sock casts the R_BIO pointer straight to this type.
struct SockChannel {
    R_BIO bio;
    int sock;
    int flags;
    // Both texts are made by peer_text on first request and freed by sock_free; null means not
    // made yet.
    char *peer_numeric;
    char *peer_name;
};

SockChannel *as_sock(R_BIO *bio)
{
    return reinterpret_cast<SockChannel *>(bio);
}

// Only an interrupted call or one that would block is worth repeating: a
// reset, aborted or unreachable connection is final.
bool should_retry(int result, int err)
{
    if (result != 0 && result != -1)
        return false;
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY;
}

void sys_error(const char *, int func, int err, int sio_func, int sio_reason)
{
    r_err_put(R_ERR_LIB_SYS, func, err & 0xfff, __FILE__, __LINE__);
    r_err_put(R_ERR_LIB_SIO, sio_func, sio_reason, __FILE__, __LINE__);
}

// Shuts the sending side, drains what the peer still sends (without ever
// blocking), then closes the socket.
void graceful_close(int *sock)
{
    // Closing an old descriptor number again could hit a descriptor that other code has opened
    // since.
    if (*sock == R_SIO_INVALID_SOCKET)
        return;
    // Closing with unread input can make TCP send a reset, which may cost the peer data still on
    // its way; the drain lowers that chance. If shutdown fails, as on an unconnected socket, the
    // code goes straight to close.
    if (shutdown(*sock, SHUT_WR) == 0) {
        char scratch[kDrainSize];
        for (int i = 0; i < kDrainReads; ++i) {
            ssize_t n = recv(*sock, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || n == -1)
                break;
        }
    }
    close(*sock);
    *sock = R_SIO_INVALID_SOCKET;
}

// Returns 1 when ready, 0 on timeout and -1 on failure; sio_func names the public caller in the
// error record.
int wait_for(int sock, long usec, bool for_read, int sio_func)
{
    // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write outside the set.
    if (sock < 0 || sock >= FD_SETSIZE)
        return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_set set;
        // Set and timeout are rebuilt for each attempt because select overwrites the set and, on
        // Linux, the timeout too.
        FD_ZERO(&set);
        FD_SET(sock, &set);
        struct timeval tv;
        tv.tv_sec = usec / kUsecPerSec;
        tv.tv_usec = usec % kUsecPerSec;
        int r =
            for_read ? select(sock + 1, &set, nullptr, nullptr, &tv) : select(sock + 1, nullptr, &set, nullptr, &tv);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        int err = errno;
        // One interruption by a signal is forgiven, and the wait starts over with the whole
        // timeout, raised to at least 100 microseconds. A second one is recorded and returned as a
        // failure.
        if (err == EINTR && attempt == 0) {
            if (usec < kMinRetryWaitUsec)
                usec = kMinRetryWaitUsec;
            continue;
        }
        sys_error("select", R_SYS_F_SELECT, err, sio_func, R_SIO_R_SELECT_ERROR);
        return -1;
    }
    return -1;
}

int sock_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    if (r_atomic_dec(&bio->references) > 0)
        return 1;
    SockChannel *c = as_sock(bio);
    if (c->flags & kChanClose)
        graceful_close(&c->sock);
    if (c->peer_numeric != nullptr)
        R_MEM_free(bio->mem, c->peer_numeric);
    if (c->peer_name != nullptr)
        R_MEM_free(bio->mem, c->peer_name);
    // The block goes last, since bio->mem and both text pointers are read from it above.
    R_MEM_free(bio->mem, bio);
    return 1;
}

int sock_read(R_BIO *bio, void *buf, int len)
{
    if (buf == nullptr || len <= 0)
        return 0;
    SockChannel *c = as_sock(bio);
    r_bio_clear_retry(bio);
    // recv does not set errno when it returns 0 at end of stream; without this reset a stale
    // EAGAIN would make the end look like a retry.
    errno = 0;
    ssize_t n = recv(c->sock, buf, static_cast<size_t>(len), 0);
    int ret = static_cast<int>(n);
    if (ret < 1 && should_retry(ret, errno))
        R_BIO_set_flags(bio, R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ);
    return ret;
}

int sock_write(R_BIO *bio, const void *data, int len)
{
    SockChannel *c = as_sock(bio);
    r_bio_clear_retry(bio);
    if (data == nullptr || len <= 0)
        return 0;
    errno = 0;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. The call may accept fewer than len bytes, and the caller must send
    // the rest.
    ssize_t n = send(c->sock, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    int ret = static_cast<int>(n);
    if (ret < 1) {
        // EAGAIN asks the caller to repeat the write, while EPIPE or ECONNRESET marks the channel
        // broken, so that the wait commands fail at once instead of selecting on a dead
        // connection.
        if (should_retry(ret, errno))
            R_BIO_set_flags(bio, R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_WRITE);
        else
            c->flags |= kChanBroken;
    }
    return ret;
}

int sock_puts(R_BIO *bio, const char *text)
{
    if (text == nullptr)
        return 0;
    return sock_write(bio, text, static_cast<int>(std::strlen(text)));
}

int sock_gets(R_BIO *, char *, int)
{
    return -1;
}

// Returns the text length and stores a pointer to the text in out. The channel keeps ownership, so
// the caller must not free it or use it after the channel is released.
long peer_text(SockChannel *c, bool numeric, char **out)
{
    char **slot = numeric ? &c->peer_numeric : &c->peer_name;
    if (*slot == nullptr) {
        struct sockaddr_storage ss;
        unsigned int len = sizeof ss;
        if (r_sio_getpeername(c->sock, &ss, &len) != 0)
            return -1;
        char text[kHostNameMax];
        int n = r_sio_addr_to_text(reinterpret_cast<struct sockaddr *>(&ss), numeric ? 1 : 0, sizeof text, text);
        // The -2 or -3 of r_sio_addr_to_text goes back unchanged, and the slot stays null, so the
        // next request tries again.
        if (n < 1)
            return n;
        if (R_MEM_strdup(c->bio.mem, text, slot) != R_ERROR_NONE)
            return -1;
    }
    if (out != nullptr)
        *out = *slot;
    return static_cast<long>(std::strlen(*slot));
}

long sock_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    SockChannel *c = as_sock(bio);
    switch (cmd) {
    case R_SIO_CTRL_GET_CLOSE: return (c->flags & kChanClose) ? 1 : 0;
    case R_SIO_CTRL_SET_CLOSE: c->flags = (num & 1) ? (c->flags | kChanClose) : (c->flags & ~kChanClose); return 1;
    // Writes go straight to the socket, so a flush finds nothing held back.
    case R_BIO_CTRL_FLUSH:
    case 128: return 1;
    case R_BIO_CTRL_HAS_DATA:
    case R_BIO_CTRL_HAS_ROOM:
        if (c->flags & kChanNbio)
            return 1;
        if (c->flags & kChanBroken)
            return -1;
        return cmd == R_BIO_CTRL_HAS_DATA ? R_SIO_can_read(c->sock) : R_SIO_can_write(c->sock);
    case R_BIO_CTRL_WAIT_DATA:
    case R_BIO_CTRL_WAIT_ROOM:
        // num is the wait in microseconds.
        if (num < 0 || (c->flags & kChanBroken))
            return -1;
        return cmd == R_BIO_CTRL_WAIT_DATA ? R_SIO_wait_readable(c->sock, num) : R_SIO_wait_writable(c->sock, num);
    case R_SIO_CTRL_SHUTDOWN:
        // This closes the socket even when kChanClose is clear. The descriptor is invalid
        // afterwards, so sock_free does not close it a second time.
        graceful_close(&c->sock);
        c->flags |= kChanBroken;
        return 1;
    case R_SIO_CTRL_SET_NBIO:
        // If fcntl fails, kChanNbio keeps its old value and still matches the descriptor.
        if (!R_SIO_socket_nbio(c->sock, num != 0))
            return 0;
        c->flags = num != 0 ? (c->flags | kChanNbio) : (c->flags & ~kChanNbio);
        return 1;
    case R_SIO_CTRL_SET_KEEPALIVE: return r_sio_set_keepalive(c->sock, num != 0);
    case R_SIO_CTRL_SET_SOCKET:
        if (ptr == nullptr)
            return -1;
        // The old socket is closed only if the channel owned it; bit 0 of num then decides who
        // owns the new one.
        if (c->flags & kChanClose)
            graceful_close(&c->sock);
        c->sock = *static_cast<int *>(ptr);
        c->flags &= ~kChanBroken;
        c->flags = (num & 1) ? (c->flags | kChanClose) : (c->flags & ~kChanClose);
        return 1;
    case R_SIO_CTRL_GET_SOCKET:
        if (ptr != nullptr)
            *static_cast<int *>(ptr) = c->sock;
        return -1;
    case R_BIO_CTRL_GET_SELF:
        if (ptr == nullptr)
            return 0;
        *static_cast<R_BIO **>(ptr) = bio;
        return 1;
    case R_SIO_CTRL_GETSOCKNAME:
    case R_SIO_CTRL_GETPEERNAME: {
        if (num < 0)
            return -1;
        unsigned int len = static_cast<unsigned int>(num);
        int r = cmd == R_SIO_CTRL_GETSOCKNAME ? r_sio_getsockname(c->sock, ptr, &len)
                                              : r_sio_getpeername(c->sock, ptr, &len);
        return r == 0 ? 1 : -1;
    }
    case R_SIO_CTRL_PEER_TEXT: return peer_text(c, (num & 1) != 0, static_cast<char **>(ptr));
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, nullptr);
    }
}

// The entries are positional and must keep the member order of R_BIO_METHOD.
const R_BIO_METHOD kSockMethod = {
    R_BIO_TYPE_SOCKET, "socket", sock_free, sock_write, sock_read, sock_puts, sock_gets, sock_ctrl,
};

}  // namespace

extern "C" {

int R_SIO_sock_init(void)
{
    // POSIX sockets need no start-up.
    return 1;
}

int R_SIO_setsockopt(int sock, int level, int option, const void *value, unsigned int len)
{
    return setsockopt(sock, level, option, value, static_cast<socklen_t>(len));
}

int r_sio_set_keepalive(int sock, int on)
{
    int v = on ? 1 : 0;
    return setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0 ? 1 : 0;
}

int R_SIO_socket_nbio(int sock, int on)
{
    // The current flags are read first so that O_NONBLOCK changes and the other status flags
    // survive.
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl >= 0) {
        fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(sock, F_SETFL, fl) == 0)
            return 1;
    }
    r_err_put(R_ERR_LIB_SYS, R_SYS_F_IOCTLSOCKET, errno & 0xfff, __FILE__, __LINE__);
    return 0;
}

int r_sio_getsockname(int sock, void *addr, unsigned int *len)
{
    if (addr == nullptr || len == nullptr)
        return -1;
    socklen_t l = *len;
    int r = getsockname(sock, static_cast<struct sockaddr *>(addr), &l);
    *len = l;
    return r;
}

int r_sio_getpeername(int sock, void *addr, unsigned int *len)
{
    // The caller says how large its buffer is; no length is never assumed.
    if (addr == nullptr || len == nullptr || *len < kMinPeerAddrLen)
        return -1;
    socklen_t l = *len;
    int r = getpeername(sock, static_cast<struct sockaddr *>(addr), &l);
    // getpeername reports the full length even when it cut the address to fit. An IPv6 peer needs
    // 28 bytes, so a 16-byte buffer fails here instead of yielding half an address.
    if (r == 0 && l > *len)
        return -1;
    *len = l;
    return r;
}

int R_SIO_wait_readable(int sock, long usec)
{
    return wait_for(sock, usec, true, R_SIO_F_WAIT_READABLE);
}

int R_SIO_wait_writable(int sock, long usec)
{
    return wait_for(sock, usec, false, R_SIO_F_WAIT_WRITABLE);
}

int R_SIO_can_read(int sock)
{
    return R_SIO_wait_readable(sock, 0);
}

int R_SIO_can_write(int sock)
{
    return R_SIO_wait_writable(sock, 0);
}

int r_sio_socket_bio_new(R_MEM *mem, uint32_t flags, int sock, R_BIO **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // Both options are applied before anything is allocated, so a failure needs no clean-up and
    // leaves the socket open with the caller.
    if ((flags & R_SIO_BIO_NBIO) && !R_SIO_socket_nbio(sock, 1))
        return R_ERROR_IO;
    if ((flags & R_SIO_BIO_KEEPALIVE) && !r_sio_set_keepalive(sock, 1))
        return R_ERROR_IO;
    R_BIO *bio = nullptr;
    int st = R_BIO_new_ef(mem, sizeof(SockChannel), &kSockMethod, &bio);
    if (st != R_ERROR_NONE)
        return st;
    // The two peer texts are not set here; peer_text and sock_free rely on them starting out null.
    SockChannel *c = as_sock(bio);
    c->sock = sock;
    c->flags = 0;
    // The channel owns the socket unless R_SIO_BIO_NOCLOSE leaves the closing to the caller.
    if (!(flags & R_SIO_BIO_NOCLOSE))
        c->flags |= kChanClose;
    if (flags & R_SIO_BIO_NBIO)
        c->flags |= kChanNbio;
    *out = bio;
    return R_ERROR_NONE;
}

int r_sio_bio_get_socket(R_BIO *bio, int *out)
{
    // The type is tested before the cast, since another kind of BIO has no sock field to read.
    if (bio == nullptr || R_BIO_get_type(bio) != R_BIO_TYPE_SOCKET)
        return -1;
    int s = as_sock(bio)->sock;
    if (out != nullptr)
        *out = s;
    return s;
}

int r_sio_addr_length(const struct sockaddr *addr)
{
    if (addr == nullptr)
        return 0;
    if (addr->sa_family == AF_INET6)
        return 16;
    if (addr->sa_family == AF_INET)
        return 4;
    return 0;
}

// The result points into addr itself, in network byte order, and lives only as long as addr does.
const unsigned char *r_sio_addr_bytes(const struct sockaddr *addr)
{
    if (addr == nullptr)
        return nullptr;
    if (addr->sa_family == AF_INET6)
        return reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const unsigned char *>(&reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr);
    return nullptr;
}

// kind is the address length in bytes, 4 or 16. Returns the text length without the NUL, or 0 on
// failure.
int r_sio_ip_to_text(const unsigned char *a, int kind, char *buf, int size)
{
    if (a == nullptr || buf == nullptr)
        return 0;
    int n = 0;
    if (kind == 4) {
        if (size < kIpv4TextMin)
            return 0;
        n = std::snprintf(buf, static_cast<size_t>(size), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return n > 0 && n < size ? n : 0;
    }
    if (kind != 16 || size < kIpv6TextMin)
        return 0;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
        n = std::snprintf(buf, static_cast<size_t>(size), "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return n > 0 && n < size ? n : 0;
    }
    unsigned g[kIpv6Groups];
    for (int i = 0; i < kIpv6Groups; ++i)
        g[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
    // The first run of two or more zero groups that starts before the last
    // group becomes "::"; the last group is always written.
    int run_start = -1;
    int run_end = -1;
    // For groups 1 0 0 0 0 0 0 2 the scan ends with run_start 1 and run_end 7, and the text
    // becomes 1::2. Without such a run both stay -1, which no index matches.
    for (int i = 0; i + 1 < kIpv6Groups; ++i) {
        if (g[i] == 0 && g[i + 1] == 0) {
            run_start = i;
            run_end = i;
            while (run_end < kIpv6Groups - 1 && g[run_end] == 0)
                ++run_end;
            break;
        }
    }
    size_t pos = 0;
    size_t room = static_cast<size_t>(size);
    for (int i = 0; i < kIpv6Groups; ++i) {
        if (i == run_start) {
            pos += static_cast<size_t>(std::snprintf(buf + pos, room - pos, "::"));
            i = run_end - 1;
            continue;
        }
        // The group right after "::" gets no colon of its own, since the mark already ends in one.
        bool sep = i > 0 && i != run_end;
        pos += static_cast<size_t>(std::snprintf(buf + pos, room - pos, sep ? ":%x" : "%x", g[i]));
    }
    return static_cast<int>(pos);
}

int r_sio_addr_to_text(const struct sockaddr *addr, int flags, int size, char *buf)
{
    if (addr == nullptr || buf == nullptr || size < 2)
        return -3;
    // Without bit 0 a host name is tried first, and a failed lookup falls through to the numeric
    // form.
    if (!(flags & 1)) {
        socklen_t len = addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
        int n = R_SIO_ghba_default(addr, len, buf, static_cast<unsigned int>(size));
        if (n > 0)
            return n;
    }
    const unsigned char *b = r_sio_addr_bytes(addr);
    if (addr->sa_family == AF_INET) {
        int n = r_sio_ip_to_text(b, 4, buf, size);
        return n > 0 ? n : -2;
    }
    if (addr->sa_family == AF_INET6) {
        char inner[kIpv6TextMin + 8];
        int n = r_sio_ip_to_text(b, 16, inner, sizeof inner);
        if (n <= 0)
            return -2;
        // The brackets add two characters, so ::1 becomes [::1]; a result that does not fit is
        // reported as -2.
        int m = std::snprintf(buf, static_cast<size_t>(size), "[%s]", inner);
        return m > 0 && m < size ? m : -2;
    }
    return -3;
}

int R_SIO_ghba_default(const void *addr, unsigned int len, char *host, unsigned int size)
{
    if (addr == nullptr)
        return 0;
    char scratch[kHostNameMax];
    char *out = host != nullptr ? host : scratch;
    socklen_t room = host != nullptr ? size : sizeof scratch;
    int r = EAI_FAIL; /* no name when the host-name lock cannot be taken */
    {
        const RLockHold hold(r_global_lock_get(), R_SIO_LOCK_HOSTS);
        // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return
        // the numeric text as if it were a name.
        if (hold.held())
            r = getnameinfo(static_cast<const struct sockaddr *>(addr), len, out, room, nullptr, 0, NI_NAMEREQD);
    }
    if (r != 0) {
        r_err_put(R_ERR_LIB_SIO, R_SIO_F_GHBA_DEFAULT, R_SIO_R_BAD_GETHOSTBYADDR, __FILE__, __LINE__);
        return 0;
    }
    return static_cast<int>(std::strlen(out));
}

struct addrinfo *R_SIO_ghbn_default(R_MEM *, const char *host)
{
    if (host == nullptr || !R_SIO_sock_init())
        return nullptr;
    static const int kFamilies[] = {AF_UNSPEC, AF_INET6, AF_INET};
    // The unspecified family can return IPv6 and IPv4 together; each is asked for alone only when
    // that gives nothing. The caller releases the list with r_sio_free_addrinfo.
    for (int family : kFamilies) {
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *list = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list != nullptr)
            return list;
    }
    return nullptr;
}

void r_sio_free_addrinfo(R_MEM *, struct addrinfo *list)
{
    if (list != nullptr)
        freeaddrinfo(list);
}

}  // extern "C"
