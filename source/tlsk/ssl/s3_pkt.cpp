// The record layer: reads records from the connection's read channel and
// unprotects them, delivers their bytes by content type, handles alerts and
// empty records, and builds protected records for the write channel with
// retry of partial writes.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "r_mem.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_hs.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_srvr.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"

namespace {

constexpr int kAlertLen = 2;
constexpr int kMaxWarnings = 5;
constexpr int kAlertReasonBase = 1000;
constexpr int kHelloRequestLen = 4;
constexpr int kWriteSlack = 202;
constexpr int kSsl3Major = 3;
constexpr int kHsHeaderLen = 4;
constexpr int kClientHelloType = ssl_hs::kMtClientHello;
constexpr int kMaxMinor = 3;
constexpr int kServerHelloReadFirst = ssl_hs::srvr::kStReadHello;
constexpr int kServerHelloReadLast = 0x2112;
constexpr int kStateMask = 0xfff;
constexpr int kStateOk = ssl_hs::kStOk;
constexpr int kStClientReadsFinished = ssl_hs::clnt::kStSrvFinished;
constexpr int kHelloRequestState = ssl_hs::clnt::kStHelloRequestSeen;
// Room an encrypted fragment may take beyond its plaintext limit.
constexpr int kEncryptedExtra = 2048;
// Largest records the read buffer holds with read-ahead on.
constexpr int kReadAheadRecords = 4;

int fatal(R_SSL *s, int func, int reason, int alert)
{
    ssl_put_error(s, R_ERR_LIB_SSL, func, reason, __FILE__, __LINE__);
    if (alert > 0)
        ssl3_send_alert(s, SSL3_AL_FATAL, alert);
    return -1;
}

bool alloc_buffers(R_SSL *s, SSL_REC *r)
{
    void *p = nullptr;
    if (r->rbuf == nullptr) {
        // Room for the largest record plus the header of the one after it;
        // with read-ahead for several of the largest records, so that a bulk
        // transfer takes one channel read per few records, not per record.
        const int size = (s->read_ahead ? kReadAheadRecords : 1) * SSL3_RT_MAX_PACKET + SSL_RT_HEADER;
        if (R_MEM_alloc(r->mem, static_cast<unsigned int>(size + SSL_REC_HEADROOM), &p) != 0)
            return false;
        r->rbuf = static_cast<unsigned char *>(p);
        r->rbuf_size = size;
    }
    if (r->wbuf == nullptr) {
        int size = SSL3_RT_MAX_PLAIN + kWriteSlack;
        if (R_MEM_alloc(r->mem, static_cast<unsigned int>(size + SSL_REC_HEADROOM), &p) != 0)
            return false;
        r->wbuf = static_cast<unsigned char *>(p);
        r->wbuf_size = size;
    }
    return true;
}

SSL_REC *rec_of(R_SSL *s, int func)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || !alloc_buffers(s, r)) {
        ssl_put_error(s, R_ERR_LIB_SSL, func, R_ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
        return nullptr;
    }
    return r;
}

// Reads until the read buffer holds want unread bytes (the current record
// starts at the first unread one). Each read may also take up to extra bytes
// beyond them (never waited for), so that the next record's header comes
// with this record's body.
int read_n(R_SSL *s, SSL_REC *r, int want, int extra)
{
    if (s->rbio == nullptr) {
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_READ_N, R_SSL_R_READ_BIO_NOT_SET, __FILE__, __LINE__);
        return -1;
    }
    s->rwstate = SSL_READING;
    const int end = r->rbuf_used + want;
    while (r->rbuf_held < end) {
        errno = 0;
        int n = R_BIO_read(s->rbio, r->rbuf + SSL_REC_HEADROOM + r->rbuf_held, end + extra - r->rbuf_held);
        if (n <= 0)
            return n;
        r->rbuf_held += n;
    }
    s->rwstate = SSL_NOTHING;
    return want;
}

// Bytes a read may take beyond the want ones: with read-ahead all the buffer
// has room for, else the given extra (within the room).
int read_room(const R_SSL *s, const SSL_REC *r, int want, int extra)
{
    const int room = r->rbuf_size - r->rbuf_used - want;
    if (s->read_ahead)
        return room > 0 ? room : 0;
    return extra < room ? extra : room;
}

// Makes room for want bytes from the first unread one: the unread bytes move
// to the front of the buffer only when the record would not fit behind them.
void make_room(SSL_REC *r, int want)
{
    if (r->rbuf_used == 0 || r->rbuf_used + want <= r->rbuf_size)
        return;
    unsigned char *base = r->rbuf + SSL_REC_HEADROOM;
    std::memmove(base, base + r->rbuf_used, static_cast<size_t>(r->rbuf_held - r->rbuf_used));
    r->rbuf_held -= r->rbuf_used;
    r->rbuf_used = 0;
}

// The plaintext limit of a received record: the standard one, or for a
// client the length it agreed on with the server.
int plain_limit(const R_SSL *s)
{
    if (!s->server && s->version >= R_SSL3_VERSION) {
        int m = tls_ext_max_fragment_len(s);
        if (m > 0)
            return m;
    }
    return SSL3_RT_MAX_PLAIN;
}

constexpr int kClientReadsServerHello = ssl_hs::clnt::kStSrvHello;
constexpr int kClientReadsServerHelloBody = ssl_hs::clnt::kStSrvHelloBody;

bool version_disabled(const R_SSL *s, int minor)
{
    static const uint32_t kBits[] = {R_SSL_OP_A_NO_SSLv3, R_SSL_OP_A_NO_TLSv1, R_SSL_OP_A_NO_TLSv1_1,
                                     R_SSL_OP_A_NO_TLSv1_2};
    if (s->server && s->state >= kServerHelloReadFirst && s->state <= kServerHelloReadLast)
        return false;
    // A client judges the version of the ServerHello itself, with the protocol_version alert.
    if (!s->server && (s->state == kClientReadsServerHello || s->state == kClientReadsServerHelloBody))
        return false;
    return (s->options[SSL_OPT_A] & kBits[minor]) != 0;
}

// Reads the next non-empty record into r->rec_*; 1, or <= 0. An application
// data record under an AEAD cipher whose plaintext fits direct_len bytes is
// opened straight into direct (the caller's buffer), saving the copy out of
// the read buffer; a record that fails there leaves direct wiped.
int get_record(R_SSL *s, SSL_REC *r, unsigned char *direct, int direct_len)
{
    const int f = R_SSL_F_SSL3_GET_RECORD;
    for (;;) {
        // Records already read with the last one are taken where they lie;
        // only a record cut off by the buffer's end moves to the front.
        if (r->rbuf_held - r->rbuf_used < SSL_RT_HEADER)
            make_room(r, SSL3_RT_MAX_PACKET);
        int n = read_n(s, r, SSL_RT_HEADER, read_room(s, r, SSL_RT_HEADER, 0));
        if (n <= 0)
            return n;
        const int max_plain = plain_limit(s);
        const unsigned char *h = r->rbuf + SSL_REC_HEADROOM + r->rbuf_used;
        int type = h[0], major = h[1], minor = h[2], len = h[3] << 8 | h[4];
        if (major != kSsl3Major)
            return fatal(s, f, R_SSL_R_WRONG_VERSION_NUMBER, 0);
        // The record of a first ClientHello may carry any version of the family: the hello's own version is
        // what gets negotiated.
        const bool first_hello =
            s->server && !r->rd.active && s->state >= kServerHelloReadFirst && s->state <= kServerHelloReadLast;
        if (minor > kMaxMinor && !first_hello)
            return fatal(s, f, R_SSL_R_WRONG_VERSION_NUMBER, SSL_ALERT_PROTOCOL_VERSION);
        if (minor <= kMaxMinor && version_disabled(s, minor))
            return fatal(s, f, R_SSL_R_WRONG_VERSION_NUMBER, 0);
        // The large-record allowance is never granted: a longer record is an overflow.
        if (len > max_plain + kEncryptedExtra)
            return fatal(s, f, R_SSL_R_PACKET_LENGTH_TOO_LONG, SSL_ALERT_RECORD_OVERFLOW);
        // Under a cipher, an application data record's body is read together
        // with the next header: one read per record in a bulk transfer.
        // Without read-ahead at most a header is taken, never a whole record,
        // so all unread data still shows on the connection below; with it a
        // read takes what the buffer has room for.
        const int ahead = r->rd.active && type == SSL3_RT_APPLICATION_DATA ? SSL_RT_HEADER : 0;
        if (r->rbuf_held - r->rbuf_used < SSL_RT_HEADER + len)
            make_room(r, SSL_RT_HEADER + len + ahead);
        if ((n = read_n(s, r, SSL_RT_HEADER + len, read_room(s, r, SSL_RT_HEADER + len, ahead))) <= 0)
            return n;
        unsigned char *frag = r->rbuf + SSL_REC_HEADROOM + r->rbuf_used + SSL_RT_HEADER;
        r->rbuf_used += SSL_RT_HEADER + len;
        unsigned char *data = nullptr;
        int data_len = 0;
        if (r->rd.active) {
            // Every record under a cipher is decrypted and authenticated, empty ones included.
            const bool to_caller = direct != nullptr && type == SSL3_RT_APPLICATION_DATA;
            if (!ssl_rec_open(s, type, major << 8 | minor, frag, len, to_caller ? direct : nullptr,
                              to_caller ? direct_len : 0, &data, &data_len))
                return fatal(s, f, R_SSL_R_BAD_MAC_DECODE, SSL_ALERT_BAD_RECORD_MAC);
        } else {
            data = frag;
            data_len = len;
        }
        if (data_len > max_plain) {
            if (data == direct)
                R_MEM_cleanse(direct, static_cast<unsigned int>(data_len));
            return fatal(s, f, R_SSL_R_DATA_LENGTH_TOO_LONG, SSL_ALERT_RECORD_OVERFLOW);
        }
        if (data_len == 0) {
            if (!r->rd.active && type == SSL3_RT_APPLICATION_DATA && s->version < R_TLS1_2_VERSION)
                return fatal(s, f, R_SSL_R_BAD_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
            // Empty records carry nothing: skipped, but a peer sending only them is cut off.
            if (++r->empty_records > SSL_MAX_EMPTY_RECORDS)
                return fatal(s, f, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
            continue;
        }
        r->empty_records = 0;
        r->rec_type = type;
        r->rec_version = major << 8 | minor;
        r->rec_data = data;
        r->rec_len = data_len;
        s->s3->pending_len = type == SSL3_RT_APPLICATION_DATA ? data_len : 0;
        return 1;
    }
}

void consume(R_SSL *s, SSL_REC *r, int n)
{
    r->rec_data += n;
    r->rec_len -= n;
    s->s3->pending_len = r->rec_type == SSL3_RT_APPLICATION_DATA ? r->rec_len : 0;
}

bool in_handshake(const R_SSL *s)
{
    return (s->state & (SSL_ST_CONNECT | SSL_ST_ACCEPT)) != 0;
}

int run_handshake(R_SSL *s, int func, int alert)
{
    if (s->handshake_func == nullptr)
        return fatal(s, func, R_SSL_R_SSL_MODE_NOT_SET, 0);
    int ret = s->handshake_func(s);
    if (ret < 0)
        return ret;
    if (ret == 0)
        return fatal(s, func, R_SSL_R_SSL_HANDSHAKE_FAILURE, alert);
    return 1;
}

bool seq_is_one(const unsigned char *seq)
{
    unsigned char acc = 0;
    for (int i = 0; i < SSL_SEQ_LEN - 1; ++i)
        acc |= seq[i];
    return acc == 0 && seq[SSL_SEQ_LEN - 1] == 1;
}

// Builds one record of type at out; its length on the wire, or 0.
int build_record(R_SSL *s, int type, const unsigned char *buf, int len, unsigned char *out)
{
    int prefix = ssl_rec_prefix(s);
    unsigned char *body = out + SSL_RT_HEADER;
    std::memcpy(body + prefix, buf, static_cast<size_t>(len));
    int n = len;
    if (!ssl_rec_seal(s, type, body, &n))
        return 0;
    out[0] = static_cast<unsigned char>(type);
    out[1] = static_cast<unsigned char>(s->version >> 8);
    out[2] = static_cast<unsigned char>(s->version);
    out[3] = static_cast<unsigned char>(n >> 8);
    out[4] = static_cast<unsigned char>(n);
    return SSL_RT_HEADER + n;
}

int write_pending(R_SSL *s, SSL_REC *r, int type, const void *buf, int len)
{
    bool moved = buf != r->wpend_buf && !(s->mode & R_SSL_MODE_MOVING_WRITE_BUFFER);
    if (len < r->wpend_tot || moved || type != r->wpend_type) {
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_WRITE_PENDING, R_SSL_R_BAD_WRITE_RETRY, __FILE__, __LINE__);
        return -1;
    }
    for (;;) {
        errno = 0;
        if (s->wbio == nullptr) {
            ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_WRITE_PENDING, R_SSL_R_BIO_NOT_SET, __FILE__, __LINE__);
            return -1;
        }
        s->rwstate = SSL_WRITING;
        int n = R_BIO_write(s->wbio, r->wbuf + SSL_REC_HEADROOM + r->wbuf_off, r->wbuf_left);
        if (n == r->wbuf_left) {
            r->wbuf_left = 0;
            r->wbuf_off = 0;
            s->rwstate = SSL_NOTHING;
            return r->wpend_ret;
        }
        if (n <= 0)
            return n;
        r->wbuf_off += n;
        r->wbuf_left -= n;
    }
}

int write_record(R_SSL *s, SSL_REC *r, int type, const unsigned char *buf, int len)
{
    if (r->wbuf_left > 0)
        return write_pending(s, r, type, buf, len);
    if (s->s3->alert_dispatch) {
        int n = ssl3_dispatch_alert(s);
        if (n <= 0)
            return n;
    }
    if (len == 0)
        return 0;
    unsigned char *out = r->wbuf + SSL_REC_HEADROOM;
    int total = 0;
    bool protect = r->wr.active != 0;
    if (protect && (r->flags & SSL_REC_F_SPLIT) && !(r->flags & SSL_REC_F_SPLIT_DONE) &&
        type == SSL3_RT_APPLICATION_DATA && len > 1 && !seq_is_one(r->wr.seq)) {
        int n = build_record(s, type, buf, 1, out);
        if (n == 0)
            return -1;
        total = n;
        ++buf;
        --len;
    }
    if (protect)
        r->flags |= SSL_REC_F_SPLIT_DONE;
    int n = build_record(s, type, buf, len, out + total);
    if (n == 0)
        return -1;
    int whole = len + (total > 0 ? 1 : 0);
    r->wbuf_off = 0;
    r->wbuf_left = total + n;
    r->wpend_tot = whole;
    r->wpend_buf = total > 0 ? buf - 1 : buf;
    r->wpend_type = type;
    r->wpend_ret = whole;
    return write_pending(s, r, type, r->wpend_buf, whole);
}

int deliver(R_SSL *s, SSL_REC *r, unsigned char *buf, int len, int peek)
{
    if (len <= 0)
        return len;
    int n = len < r->rec_len ? len : r->rec_len;
    if (buf != r->rec_data) /* else opened straight into the caller's buffer */
        std::memcpy(buf, r->rec_data, static_cast<size_t>(n));
    if (peek)
        return n;
    if (r->rec_type == SSL3_RT_APPLICATION_DATA)
        ssl_record_event(s, R_SSL_RECORD_CB_READ, n);
    if (r->rec_type == SSL3_RT_HANDSHAKE && !ssl_finish_mac(s, r->rec_data, static_cast<size_t>(n)))
        return fatal(s, R_SSL_F_SSL3_READ_BYTES, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    consume(s, r, n);
    return n;
}

int read_alert(R_SSL *s, SSL_REC *r)
{
    const int f = R_SSL_F_SSL3_READ_BYTES;
    if (r->rec_len != kAlertLen)
        return fatal(s, f, R_SSL_R_BAD_ALERT_RECORD, SSL_ALERT_DECODE_ERROR);
    int level = r->rec_data[0], desc = r->rec_data[1];
    consume(s, r, kAlertLen);
    ssl_alert_event(s, R_SSL_CB_READ_ALERT, level << 8 | desc);
    if (level == SSL3_AL_WARNING) {
        s->s3->warn_alert = desc;
        if (desc == SSL_ALERT_CLOSE_NOTIFY) {
            s->shutdown |= SSL_RECEIVED_SHUTDOWN;
            // Only a connection that was set up can end cleanly.
            if (in_handshake(s))
                return fatal(s, f, R_SSL_R_SSLV3_ALERT_CLOSE_NOTIFY, 0);
            return 0;
        }
        if (++r->warnings >= kMaxWarnings)
            return fatal(s, f, R_SSL_R_EXCESSIVE_WARNING_ALERTS, SSL_ALERT_UNEXPECTED_MESSAGE);
        return 1;
    }
    if (level == SSL3_AL_FATAL) {
        char text[32];
        std::snprintf(text, sizeof text, "%d", desc);
        ssl_put_error(s, R_ERR_LIB_SSL, f, kAlertReasonBase + desc, __FILE__, __LINE__);
        ssl_err_add_text(2, "SSL alert number ", text);
        s->rwstate = SSL_NOTHING;
        r->fatal_alert = desc;
        s->shutdown |= SSL_RECEIVED_SHUTDOWN;
        ssl_drop_session(s);
        // A fatal alert is a failure, not an end of stream: only close_notify reads as 0.
        return -1;
    }
    return fatal(s, f, R_SSL_R_UNKNOWN_ALERT_TYPE, SSL_ALERT_ILLEGAL_PARAMETER);
}

// Runs the handshake function on a handshake record that came outside it; the caller then hears of the
// handshake as a read to be retried (-1 with want-read), or its failure.
int run_and_retry(R_SSL *s, int f)
{
    int ret = run_handshake(s, f, 0);
    if (ret <= 0)
        return ret;
    s->rwstate = SSL_READING;
    R_BIO_clear_flags(s->rbio, R_BIO_FLAGS_READ | R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
    R_BIO_set_flags(s->rbio, R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

// A handshake record outside a handshake: a client accepts only HelloRequest.
int read_post_handshake(R_SSL *s, SSL_REC *r)
{
    const int f = R_SSL_F_SSL3_READ_BYTES;
    if (!s->server) {
        if (r->rec_data[0] != 0)
            return fatal(s, f, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
        if (r->rec_len != kHelloRequestLen || r->rec_data[1] != 0 || r->rec_data[2] != 0 || r->rec_data[3] != 0)
            return fatal(s, f, R_SSL_R_BAD_CLIENT_REQUEST, SSL_ALERT_DECODE_ERROR);
        consume(s, r, kHelloRequestLen);
        // The information callback sees the request as a state of its own.
        int state = s->state;
        s->state = kHelloRequestState;
        ssl_info_event(s, R_SSL_CB_CONNECT_LOOP, 1);
        s->state = state;
        bool finished = (s->state & kStateMask) == kStateOk && !in_handshake(s);
        if (finished && s->handshake_func != nullptr && s->method->ssl_renegotiate(s) &&
            s->method->ssl_renegotiate_check(s)) {
            int ret = run_handshake(s, f, 0);
            if (ret <= 0)
                return ret;
            // Unless asked to go on, the caller hears of the new handshake and calls again.
            if (!(s->mode & R_SSL_MODE_AUTO_RETRY) && r->rbuf_held == r->rbuf_used) {
                s->rwstate = SSL_READING;
                R_BIO_clear_flags(s->rbio, R_BIO_FLAGS_READ | R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
                R_BIO_set_flags(s->rbio, R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY);
                return -1;
            }
        }
        return 1;
    }
    if (s->handshake_func == nullptr)
        return fatal(s, f, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
    // A ClientHello we would refuse, whole in this record: the client is told politely with a warning and the
    // connection goes on as it was.
    if (ssl_srvr_refuses_renegotiation(s) && r->rec_len >= kHsHeaderLen && r->rec_data[0] == kClientHelloType &&
        kHsHeaderLen + (r->rec_data[1] << 16 | r->rec_data[2] << 8 | r->rec_data[3]) == r->rec_len) {
        consume(s, r, r->rec_len);
        // Sent now, or queued in front of the next record when a write is pending.
        ssl3_send_alert(s, SSL3_AL_WARNING, SSL_ALERT_NO_RENEGOTIATION);
        return 1;
    }
    s->state = SSL_ST_ACCEPT;
    s->new_session = 1;
    return run_and_retry(s, f);
}

}  // namespace

extern "C" {

int ssl3_read_bytes(R_SSL *s, int type, unsigned char *buf, int len, int peek)
{
    const int f = R_SSL_F_SSL3_READ_BYTES;
    SSL_REC *r = rec_of(s, f);
    if (r == nullptr)
        return -1;
    if ((type != 0 && type != SSL3_RT_HANDSHAKE && type != SSL3_RT_APPLICATION_DATA) || (len > 0 && buf == nullptr))
        return fatal(s, f, R_SSL_R_INTERNAL_ERROR, 0);
    if (s->s3->in_handshake == 0 && in_handshake(s) && s->handshake_func != nullptr) {
        int ret = run_handshake(s, f, SSL_ALERT_HANDSHAKE_FAILURE);
        if (ret <= 0)
            return ret;
    }
    for (;;) {
        s->rwstate = SSL_NOTHING;
        // Once the peer closed, no further record is read: a handshake it
        // cut short stays failed.
        if (s->shutdown & SSL_RECEIVED_SHUTDOWN) {
            consume(s, r, r->rec_len);
            return in_handshake(s) ? fatal(s, f, R_SSL_R_PROTOCOL_IS_SHUTDOWN, 0) : 0;
        }
        if (r->rec_len == 0) {
            // An application data record read for the caller, where nothing
            // stands between it and delivery, may be opened in the caller's
            // buffer.
            const bool direct = type == SSL3_RT_APPLICATION_DATA && !peek && len > 0 && r->rd.active && r->rd.aead &&
                                !r->ccs_received && !(s->s3->flags & SSL3_FLAGS_SERVER_FINISHED_PENDING);
            int ret = get_record(s, r, direct ? buf : nullptr, direct ? len : 0);
            if (ret <= 0)
                return ret;
        }
        if (r->rec_type != SSL3_RT_ALERT)
            r->warnings = 0;
        // Between the peer's ChangeCipherSpec and its Finished only handshake records may come.
        // A client done before the server's Finished accepts only the server's ChangeCipherSpec next.
        if ((r->ccs_received && r->rec_type != SSL3_RT_HANDSHAKE) ||
            ((s->s3->flags & SSL3_FLAGS_SERVER_FINISHED_PENDING) && r->rec_type != SSL3_RT_CHANGE_CIPHER_SPEC))
            return fatal(s, f, R_SSL_R_DATA_BETWEEN_CCS_AND_FINISHED, SSL_ALERT_UNEXPECTED_MESSAGE);
        if (type != 0 && r->rec_type == type) {
            if (type == SSL3_RT_APPLICATION_DATA && in_handshake(s) && !r->rd.active)
                return fatal(s, f, R_SSL_R_APP_DATA_IN_HANDSHAKE, SSL_ALERT_UNEXPECTED_MESSAGE);
            return deliver(s, r, buf, len, peek);
        }
        if (r->rec_type == SSL3_RT_ALERT) {
            int ret = read_alert(s, r);
            if (ret <= 0)
                return ret;
            continue;
        }
        if (s->shutdown & SSL_SENT_SHUTDOWN) {
            consume(s, r, r->rec_len);
            return 0;
        }
        switch (r->rec_type) {
        case SSL3_RT_CHANGE_CIPHER_SPEC:
            // Only when the handshake waits for one, and only the single byte 1.
            if (!r->ccs_ok || r->rec_len != 1 || r->rec_data[0] != 1)
                return fatal(s, f, R_SSL_R_BAD_CHANGE_CIPHER_SPEC, SSL_ALERT_ILLEGAL_PARAMETER);
            consume(s, r, 1);
            r->ccs_ok = 0;
            r->ccs_received = 1;
            if (!ssl3_apply_change_cipher_spec(s))
                return -1;
            if ((s->state & kStateMask) == kStateOk && (s->s3->flags & SSL3_FLAGS_SERVER_FINISHED_PENDING)) {
                // The server's Finished comes next: the client handshake reads it.
                s->state = kStClientReadsFinished;
                s->s3->flags &= ~static_cast<uint32_t>(SSL3_FLAGS_SERVER_FINISHED_PENDING);
            }
            continue;
        case SSL3_RT_HANDSHAKE: {
            if (s->s3->in_handshake > 0)
                return fatal(s, f, R_SSL_R_UNEXPECTED_RECORD, SSL_ALERT_UNEXPECTED_MESSAGE);
            if (in_handshake(s))
                return run_and_retry(s, f);
            int ret = read_post_handshake(s, r);
            if (ret <= 0)
                return ret;
            continue;
        }
        case SSL3_RT_APPLICATION_DATA: return fatal(s, f, R_SSL_R_UNEXPECTED_RECORD, SSL_ALERT_UNEXPECTED_MESSAGE);
        default:
            if (s->version == R_TLS1_VERSION) {
                consume(s, r, r->rec_len);
                continue;
            }
            return fatal(s, f, R_SSL_R_UNEXPECTED_RECORD, SSL_ALERT_UNEXPECTED_MESSAGE);
        }
    }
}

int ssl3_write_bytes(R_SSL *s, int type, const void *buf_, int len)
{
    const int f = R_SSL_F_SSL3_WRITE_BYTES;
    SSL_REC *r = rec_of(s, f);
    if (r == nullptr)
        return -1;
    if (len < 0 || (len > 0 && buf_ == nullptr))
        return fatal(s, f, R_SSL_R_BAD_LENGTH, 0);
    const auto *buf = static_cast<const unsigned char *>(buf_);
    s->rwstate = SSL_NOTHING;
    int tot = r->wnum;
    r->wnum = 0;
    if (tot > len)
        return fatal(s, f, R_SSL_R_BAD_LENGTH, 0);
    if (s->s3->in_handshake == 0 && in_handshake(s) && s->handshake_func != nullptr) {
        int ret = run_handshake(s, f, 0);
        if (ret <= 0)
            return ret;
    }
    uint32_t frag = s->ctx != nullptr ? s->ctx->max_send_fragment : SSL3_RT_MAX_PLAIN;
    if (frag < 1 || frag > SSL3_RT_MAX_PLAIN)
        frag = SSL3_RT_MAX_PLAIN;
    // A length agreed with the server binds the client's records too: the server refuses longer ones.
    const int agreed = plain_limit(s);
    if (static_cast<uint32_t>(agreed) < frag)
        frag = static_cast<uint32_t>(agreed);
    for (;;) {
        int left = len - tot;
        int chunk = left < static_cast<int>(frag) ? left : static_cast<int>(frag);
        int n = write_record(s, r, type, buf + tot, chunk);
        if (s->s3->in_handshake == 0)
            ssl_record_event(s, R_SSL_RECORD_CB_WRITE, n);
        if (n <= 0) {
            r->wnum = tot;
            return n;
        }
        if (type == SSL3_RT_HANDSHAKE && !ssl_finish_mac(s, buf + tot, static_cast<size_t>(n)))
            return fatal(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
        tot += n;
        // In partial-write mode an application write returns after each record; the caller writes the rest.
        bool partial = (s->mode & R_SSL_MODE_PARTIAL_WRITE) != 0 && type == SSL3_RT_APPLICATION_DATA;
        if (tot >= len || partial) {
            r->flags &= ~SSL_REC_F_SPLIT_DONE;
            return tot;
        }
    }
}

int ssl3_dispatch_alert(R_SSL *s)
{
    SSL_REC *r = rec_of(s, R_SSL_F_SSL3_WRITE_BYTES);
    if (r == nullptr)
        return -1;
    s->s3->alert_dispatch = 0;
    unsigned char alert[kAlertLen] = {s->s3->send_alert[0], s->s3->send_alert[1]};
    int n = write_record(s, r, SSL3_RT_ALERT, alert, kAlertLen);
    if (n <= 0) {
        s->s3->alert_dispatch = 1;
        return n;
    }
    if (alert[0] == SSL3_AL_FATAL && s->wbio != nullptr)
        R_BIO_ctrl(s->wbio, R_BIO_CTRL_FLUSH, 0, nullptr);
    ssl_alert_event(s, R_SSL_CB_WRITE_ALERT, alert[0] << 8 | alert[1]);
    return n;
}

int ssl3_send_alert(R_SSL *s, int level, int desc)
{
    int d = ssl_alert_value(s->version, desc);
    if (d < 0)
        return 1;
    // A session that ended in a fatal alert is never resumed.
    if (level == SSL3_AL_FATAL)
        ssl_drop_session(s);
    SSL_REC *r = ssl_rec_get(s);
    s->s3->send_alert[0] = static_cast<unsigned char>(level);
    s->s3->send_alert[1] = static_cast<unsigned char>(d);
    s->s3->alert_dispatch = 1;
    if (r != nullptr && r->wbuf_left == 0)
        return ssl3_dispatch_alert(s);
    return -1;
}

const SSL3_RECORD_OPS *ssl3_record_layer(void)
{
    static const SSL3_RECORD_OPS kOps = {ssl3_read_bytes, ssl3_write_bytes, ssl3_dispatch_alert, ssl3_connect,
                                         ssl3_accept};
    return &kOps;
}

}  // extern "C"
