// Method records and the SSL3 connection operations every record shares:
// creating and clearing the protocol state, application reads and writes,
// shutdown, renegotiation requests, controls and suite wire bytes.

#include <cerrno>
#include <cstring>

#include "r_mem.h"
#include "r_pkey.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_srvr.h"

namespace {

// Builds the constant method tables for SSL 3.0 to TLS 1.2 and implements the operations they
// share. A table's new function allocates the zeroed s3 state, and its clear function resets that
// state and then stamps the version. Reads, writes, connects, accepts and alerts go through
// record_op to a record-layer table that can be swapped for the whole process. A renegotiation
// request is only a flag in s3, which a later read or write turns into a state change once the
// connection is idle. A delayed client Finished is likewise flushed by the first read or write.
// The control functions validate temporary keys before storing most of them in a certificate set.
constexpr long kDefaultTimeout = 7200;
// The top byte of a suite id names its family and the low 16 bits are the wire bytes, so only ids
// of the form 0x0300xxxx can be written by ssl3_put_cipher_by_char.
constexpr uint32_t kSuiteFamilyMask = 0xff000000u;
constexpr uint32_t kSuiteFamilyTls = 0x03000000u;

// Controls of a connection and of a context.
constexpr int kCtrlGetNumRenegotiations = 8;
constexpr int kCtrlClearNumRenegotiations = 9;
constexpr int kCtrlGetTotalRenegotiations = 10;
constexpr int kCtrlGetFlags = 11;
constexpr int kCtrlExtraChainCert = 17;
constexpr int kCtrlClearExtraChainCerts = 18;
constexpr int kCtrlLimitA = 57;
constexpr int kCtrlLimitB = 58;
constexpr int kCtrlTmpDh = 60;
constexpr int kCtrlTmpRsa = 61;
constexpr int kCtrlCtxTmpRsaCopy = 66;
constexpr int kCtrlCtxKey = 67;
constexpr int kCtrlCtxTmpEcdh256 = 68;
constexpr int kCtrlCtxTmpEcdh384 = 69;
constexpr int kCtrlMinKeySize = 70;
// tmp_slot treats 71 to 73 as one unbroken range, so these values must stay consecutive and no
// other command may be numbered 72.
constexpr int kCtrlTmpKey1 = 71;
constexpr int kCtrlTmpKey3 = 73;
constexpr int kCtrlMaxKeySize = 74;

// Shared by all connections in the process and looked up again at each operation, so a table
// installed later also affects connections that already exist.
const SSL3_RECORD_OPS *g_record_ops = ssl3_record_layer();

// The installed table's operation, or the built-in record layer's where the
// table leaves a slot empty.
template <typename Fn>
Fn record_op(Fn SSL3_RECORD_OPS::*slot)
{
    // The fallback is decided slot by slot, so a table may override just one operation, say
    // write_bytes, and leave its other slots null.
    Fn fn = g_record_ops != nullptr ? g_record_ops->*slot : nullptr;
    return fn != nullptr ? fn : ssl3_record_layer()->*slot;
}

int tls12_clear(R_SSL *s);

// Allocates the protocol state and passes it to the version's clear function, which also sets
// s->version. The memory has to be zeroed because ssl3_clear reads the flags and the pending
// buffer before it wipes them.
int new_state(R_SSL *s, int (*clear)(R_SSL *))
{
    void *p = nullptr;
    if (R_MEM_zalloc(s->mem, sizeof(R_SSL3_STATE), &p) != R_ERROR_NONE) {
        SSL_ERR(s, R_SSL_F_SSL3_NEW, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // The state is attached before clear runs, since ssl3_clear works through s->s3 and does
    // nothing but return 0 when it is null.
    s->s3 = static_cast<R_SSL3_STATE *>(p);
    clear(s);
    return 1;
}

int tls12_new(R_SSL *s)
{
    return new_state(s, tls12_clear);
}

// The version is assigned after ssl3_clear because that function leaves R_SSL3_VERSION behind; in
// the opposite order a TLS connection would start as SSL 3.0. The TLS 1.1 and 1.0 variants depend
// on the same order.
int tls12_clear(R_SSL *s)
{
    ssl3_clear(s);
    s->version = R_TLS1_2_VERSION;
    return 1;
}

int tls11_clear(R_SSL *s)
{
    ssl3_clear(s);
    s->version = R_TLS1_1_VERSION;
    return 1;
}

int tls10_clear(R_SSL *s)
{
    ssl3_clear(s);
    s->version = R_TLS1_VERSION;
    return 1;
}

// A connection made on an older version's own record may use that version.
int tls11_new(R_SSL *s)
{
    if (!new_state(s, tls11_clear))
        return 0;
    // Just this version's bit is lifted, so bans on other versions stay in force. It happens only
    // after the state exists, which leaves the options untouched when allocation fails.
    s->options[SSL_OPT_A] &= ~R_SSL_OP_A_NO_TLSv1_1;
    return 1;
}

int tls10_new(R_SSL *s)
{
    if (!new_state(s, tls10_clear))
        return 0;
    s->options[SSL_OPT_A] &= ~R_SSL_OP_A_NO_TLSv1;
    return 1;
}

int sslv3_new(R_SSL *s)
{
    if (!new_state(s, ssl3_clear))
        return 0;
    s->options[SSL_OPT_A] &= ~R_SSL_OP_A_NO_SSLv3;
    return 1;
}

int ssl3_connect_op(R_SSL *s)
{
    return record_op(&SSL3_RECORD_OPS::connect)(s);
}

int ssl3_accept_op(R_SSL *s)
{
    return record_op(&SSL3_RECORD_OPS::accept)(s);
}

// Turns a request recorded by ssl3_renegotiate into a state change and returns 1, or returns 0
// when there is no request or the moment is wrong. No handshake runs here, and the read and write
// operations ignore the result.
int ssl3_renegotiate_check(R_SSL *s)
{
    R_SSL3_STATE *s3 = s->s3;
    if (s3 == nullptr || !s3->renegotiate)
        return 0;
    bool in_handshake = (s->state & (SSL_ST_CONNECT | SSL_ST_ACCEPT)) != 0;
    // A connection without a write channel counts as having nothing waiting to go out.
    bool pending_out = s->wbio != nullptr && R_BIO_ctrl(s->wbio, R_BIO_CTRL_WPENDING, 0, nullptr) > 0;
    // The request flag is left set here, so the next read or write tries again once the unread
    // data, unsent bytes or running handshake are gone.
    if (s3->pending_len > 0 || pending_out || in_handshake)
        return 0;
    s->state = SSL_ST_RENEGOTIATE;
    s3->renegotiate = 0;
    // Both counters rise together, but the clear control resets only the first. After three
    // renegotiations, a clear and one more, they read 1 and 4.
    ++s3->num_renegotiations;
    ++s3->total_renegotiations;
    return 1;
}

// Sends what the buffering channel kept back since the client's Finished and
// removes the buffering; 1, or the flush's result when it is 0 or less.
int flush_delayed(R_SSL *s)
{
    // Set before the flush so that a would-block result leaves the connection marked as waiting to
    // write; only success puts it back to SSL_NOTHING.
    s->rwstate = SSL_WRITING;
    long n = R_BIO_ctrl(s->wbio, R_BIO_CTRL_FLUSH, 0, nullptr);
    if (n <= 0)
        return static_cast<int>(n);
    s->rwstate = SSL_NOTHING;
    ssl_free_wbio_buffer(s);
    // Dropped only after a successful flush. Until then finished_delayed stays true, and the next
    // read or write repeats the flush.
    s->s3->flags &= ~static_cast<uint32_t>(SSL3_FLAGS_DELAY_CLIENT_FINISHED);
    return 1;
}

// The flag alone is not enough: the buffering channel must exist and still be the current write
// channel, otherwise there is nothing held back to flush.
bool finished_delayed(const R_SSL *s)
{
    return (s->s3->flags & SSL3_FLAGS_DELAY_CLIENT_FINISHED) && s->bbio != nullptr && s->wbio == s->bbio;
}

int ssl3_read_op(R_SSL *s, void *buf, int len)
{
    // Resets errno so that a value left by an earlier, unrelated call is not mistaken for the
    // cause of a failure in this one. The write operation does the same.
    errno = 0;
    ssl3_renegotiate_check(s);
    auto read_bytes = record_op(&SSL3_RECORD_OPS::read_bytes);
    R_SSL3_STATE *s3 = s->s3;
    // A caller that reads before its first write would wait for a server that
    // still waits for the client's Finished: the kept-back flight goes first.
    if (finished_delayed(s)) {
        int ret = flush_delayed(s);
        if (ret <= 0)
            return ret;
    }
    // Marks an application read as under way. Finding 2 here after a -1 return is the signal that
    // handshake data arrived instead, which separates that case from an ordinary -1.
    s3->in_read_app_data = 1;
    int ret = read_bytes(s, SSL3_RT_APPLICATION_DATA, static_cast<unsigned char *>(buf), len, 0);
    if (ret == -1 && s3->in_read_app_data == 2) {
        // The peer renegotiates: the record layer runs the handshake and the
        // read is repeated.
        ssl_err_drop_oldest();
        // Raised only around the repeated read and lowered whatever its result, so the count stays
        // balanced.
        ++s3->in_handshake;
        ret = read_bytes(s, SSL3_RT_APPLICATION_DATA, static_cast<unsigned char *>(buf), len, 0);
        --s3->in_handshake;
    } else {
        s3->in_read_app_data = 0;
    }
    return ret;
}

// The final argument 1 asks the record layer to leave the bytes in place for a later read. Unlike
// a read, a peek neither starts a requested renegotiation nor flushes a delayed Finished.
int ssl3_peek_op(R_SSL *s, void *buf, int len)
{
    return record_op(&SSL3_RECORD_OPS::read_bytes)(s, SSL3_RT_APPLICATION_DATA, static_cast<unsigned char *>(buf), len,
                                                   1);
}

int ssl3_write_op(R_SSL *s, const void *buf, int len)
{
    errno = 0;
    ssl3_renegotiate_check(s);
    auto write_bytes = record_op(&SSL3_RECORD_OPS::write_bytes);
    R_SSL3_STATE *s3 = s->s3;
    if (finished_delayed(s)) {
        // The first application bytes go out with the last handshake flight.
        // A call repeated after a would-block flush finds its bytes already
        // in a record and only finishes the flush.
        if (s3->delay_buf_pop_ret == 0) {
            int ret = write_bytes(s, SSL3_RT_APPLICATION_DATA, buf, len);
            if (ret <= 0)
                return ret;
            // Remembers how many bytes the record took in case the flush fails. If 100 bytes are
            // accepted and the flush returns -1, the caller gets -1; the repeated call finds 100
            // here, skips the write, flushes and returns 100. Without it the data would be sent
            // twice.
            s3->delay_buf_pop_ret = ret;
        }
        int flushed = flush_delayed(s);
        if (flushed <= 0)
            return flushed;
        int ret = s3->delay_buf_pop_ret;
        // Zero means that no write is waiting for its flush, so the value is taken out before it
        // is returned.
        s3->delay_buf_pop_ret = 0;
        return ret;
    }
    return write_bytes(s, SSL3_RT_APPLICATION_DATA, buf, len);
}

int dispatch_alert(R_SSL *s)
{
    return record_op(&SSL3_RECORD_OPS::dispatch_alert)(s);
}

// Closes in steps and is meant to be called again until it returns 1: send close_notify, retry it
// if it is stuck, then read until the peer's own close_notify arrives.
int ssl3_shutdown_op(R_SSL *s)
{
    uint32_t d = s->options[SSL_OPT_D];
    bool before_handshake = (s->state & SSL_ST_BEFORE) != 0;
    if ((d & R_SSL_OP_D_QUIET_SHUTDOWN) || ((d & R_SSL_OP_D_NO_WAIT_SHUTDOWN) && before_handshake)) {
        // Both directions are marked closed without sending anything, either because shutdown is
        // quiet or because waiting is off and no handshake has begun.
        s->shutdown = SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN;
        return 1;
    }
    R_SSL3_STATE *s3 = s->s3;
    if (!(s->shutdown & SSL_SENT_SHUTDOWN)) {
        // Set before the send, so a repeated call goes to the retry branch and dispatches the
        // stored alert rather than preparing a second one.
        s->shutdown |= SSL_SENT_SHUTDOWN;
        s3->send_alert[0] = SSL3_AL_WARNING;
        s3->send_alert[1] = SSL_ALERT_CLOSE_NOTIFY;
        s3->alert_dispatch = 1;
        int ret = dispatch_alert(s);
        if (ret <= 0)
            return ret;
    } else if (s3->alert_dispatch) {
        int ret = dispatch_alert(s);
        // A retry stops only on -1, whereas the first attempt above returns on 0 as well. A 0 here
        // goes on to the checks below, where alert_dispatch still shows whether the alert is
        // waiting.
        if (ret == -1)
            return ret;
    }
    // Without waiting for the peer, success depends only on whether our alert has left.
    if (d & R_SSL_OP_D_NO_WAIT_SHUTDOWN)
        return s3->alert_dispatch ? 0 : 1;
    if (!(s->shutdown & SSL_RECEIVED_SHUTDOWN)) {
        // Type 0 with no buffer asks for no data; the call is made so that incoming records are
        // processed and the peer's close_notify can set SSL_RECEIVED_SHUTDOWN.
        int ret = record_op(&SSL3_RECORD_OPS::read_bytes)(s, 0, nullptr, 0, 0);
        if (ret < 0)
            return ret;
        if (!(s->shutdown & SSL_RECEIVED_SHUTDOWN))
            return ret;
    }
    // Needs both close flags and no alert still queued, so a 0 tells the caller that the shutdown
    // is not finished yet.
    return (s->shutdown == (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN) && !s3->alert_dispatch) ? 1 : 0;
}

// Only records the wish; ssl3_renegotiate_check acts on it during a later read or write. With no
// handshake function set it reports 1 and records nothing, and a connection flagged against
// renegotiation gets 0.
int ssl3_renegotiate(R_SSL *s)
{
    if (s->handshake_func == nullptr)
        return 1;
    if (s->s3->flags & SSL3_FLAGS_NO_RENEGOTIATE)
        return 0;
    s->s3->renegotiate = 1;
    return 1;
}

int ssl3_pending(const R_SSL *s)
{
    // Reports 0 while a record body is still being read, even if pending_len is not zero, so the
    // caller is not promised bytes prematurely.
    if (s->s3 == nullptr || s->s3->reading_body)
        return 0;
    return s->s3->pending_len;
}

// A key-size bound is accepted when a key of that size reaches the minimum
// strength of the library context.
bool size_meets_strength(int bits, int min_strength)
{
    // A minimum of 0 or less switches the check off. With a minimum of 112, a size rated 112
    // passes and one rated 80 fails.
    return min_strength <= 0 || R_PKEY_strength_bits(bits, 0) >= min_strength;
}

constexpr int kReasonKeySizeUnreadable = 1304;
constexpr int kReasonKeyTooWeak = 216;
constexpr int kEcdh256Bits = 256;
constexpr int kEcdh384Bits = 384;

// The slot a temporary-key control fills, -1 for other commands.
int tmp_slot(int cmd)
{
    switch (cmd) {
    case kCtrlTmpDh: return SSL_TMP_DH;
    case kCtrlTmpRsa:
    case kCtrlCtxTmpRsaCopy: return SSL_TMP_RSA;
    case kCtrlCtxKey: return SSL_TMP_KEY_67;
    case kCtrlCtxTmpEcdh256: return SSL_TMP_ECDH_256;
    case kCtrlCtxTmpEcdh384: return SSL_TMP_ECDH_384;
    // The offset maps command 72 to SSL_TMP_KEY_1 + 1, so the three slots must be consecutive and
    // in the same order as the commands.
    default: return cmd >= kCtrlTmpKey1 && cmd <= kCtrlTmpKey3 ? SSL_TMP_KEY_1 + (cmd - kCtrlTmpKey1) : -1;
    }
}

// Stores a copy of key in a temporary slot; 1, or 0 with an error under func.
int store_copy(R_SSL_CERT *set, int slot, R_PKEY *key, int func)
{
    R_PKEY *copy = nullptr;
    if (R_PKEY_dup_ef(key, set->mem, 0, &copy) != R_ERROR_NONE) {
        SSLerr(func, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    ssl_cert_set_tmp(set, slot, copy);
    return 1;
}

// Checks a temporary key against key-size bounds and the minimum strength and
// stores a copy of it in slot; 1, or 0 with an error under func.
int store_checked_key(R_SSL_CERT *set, int slot, R_PKEY *key, int min_bits, int max_bits, int min_strength, int func)
{
    if (key == nullptr) {
        SSLerr(func, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    int bits = R_PKEY_get_size(key);
    if (bits <= 0) {
        SSLerr(func, kReasonKeySizeUnreadable);
        return 0;
    }
    // Limits are inclusive and a maximum of 0 means no upper limit. With bounds 2048 and 4096,
    // sizes 2048 and 4096 pass on size while 1024 and 8192 are refused; the strength minimum must
    // then hold too.
    if (bits < min_bits || (max_bits > 0 && bits > max_bits) || !size_meets_strength(bits, min_strength)) {
        SSLerr(func, kReasonKeyTooWeak);
        return 0;
    }
    return store_copy(set, slot, key, func);
}

// The context's certificate set, made on first use.
R_SSL_CERT *ctx_cert_set(R_SSL_CTX *ctx)
{
    // Creation can fail, in which case null is returned and the next call tries again.
    if (ctx->cert == nullptr)
        ctx->cert = ssl_cert_new(ctx->mem);
    return ctx->cert;
}

long ssl3_ctrl(R_SSL *s, int cmd, long num, void *ptr)
{
    R_SSL3_STATE *s3 = s->s3;
    switch (cmd) {
    case kCtrlGetNumRenegotiations: return s3->num_renegotiations;
    case kCtrlClearNumRenegotiations: {
        // The old count is returned, so a caller can read and reset it in one call.
        long old = s3->num_renegotiations;
        s3->num_renegotiations = 0;
        return old;
    }
    case kCtrlGetTotalRenegotiations: return s3->total_renegotiations;
    case kCtrlGetFlags: return static_cast<long>(s3->flags);
    case kCtrlLimitA: s->limit_a = num; return 1;
    case kCtrlLimitB: s->limit_b = num; return 1;
    case kCtrlMinKeySize:
        // The strength minimum comes from the context even though the bound is stored on the
        // connection. A refused value leaves the previous bound in place.
        if (num < 0 || !size_meets_strength(static_cast<int>(num), s->ctx->min_strength_a))
            return 0;
        s->min_key_bits = static_cast<int>(num);
        return 1;
    // Stored without a check; 0 or a negative number removes the upper limit, since
    // store_checked_key compares only against a positive maximum.
    case kCtrlMaxKeySize: s->max_key_bits = static_cast<int>(num); return 1;
    case kCtrlExtraChainCert: return ssl_chain_add(s->mem, &s->extra_certs, static_cast<R_CERT *>(ptr));
    case kCtrlClearExtraChainCerts:
        ssl_chain_free(s->mem, s->extra_certs);
        // Cleared after the free so that a later add starts a new chain instead of extending
        // released memory.
        s->extra_certs = nullptr;
        return 1;
    case kCtrlTmpRsa:
        // A set shared with the context is refused, because storing the key there would change it
        // for other connections using that context. This command does not create a private set,
        // unlike the DH and numbered key commands below.
        if (s->cert == nullptr || s->cert == s->ctx->cert) {
            SSL_ERR(s, R_SSL_F_SSL3_CTRL, R_SSL_R_SSL_CERT_IS_DEFAULT);
            return 0;
        }
        return store_checked_key(s->cert, SSL_TMP_RSA, static_cast<R_PKEY *>(ptr), s->min_key_bits, s->max_key_bits,
                                 s->ctx->min_strength_a, R_SSL_F_SSL3_CTRL);
    case kCtrlTmpDh:
    case kCtrlTmpKey1:
    case kCtrlTmpKey1 + 1:
    case kCtrlTmpKey3: {
        // Checked before a set is requested, so a call without a key fails before the connection's
        // certificate set is touched.
        if (ptr == nullptr) {
            SSL_ERR(s, R_SSL_F_SSL3_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER);
            return 0;
        }
        R_SSL_CERT *set = ssl_own_cert_set(s);
        if (set == nullptr)
            return 0;
        return store_checked_key(set, tmp_slot(cmd), static_cast<R_PKEY *>(ptr), s->min_key_bits, s->max_key_bits,
                                 s->ctx->min_strength_a, R_SSL_F_SSL3_CTRL);
    }
    default: return 0;
    }
}

// Commands with plain values are answered in the first switch. What remains must map to a
// temporary-key slot, and the second switch decides whether the key is adopted, copied or checked
// first.
long ssl3_ctx_ctrl(R_SSL_CTX *ctx, int cmd, long num, void *ptr)
{
    switch (cmd) {
    case kCtrlLimitA: ctx->limit_a = num; return 1;
    case kCtrlLimitB: ctx->limit_b = num; return 1;
    case kCtrlMinKeySize:
        if (num < 0 || !size_meets_strength(static_cast<int>(num), ctx->min_strength_a))
            return 0;
        ctx->min_key_bits = static_cast<int>(num);
        return 1;
    case kCtrlMaxKeySize: ctx->max_key_bits = static_cast<int>(num); return 1;
    case kCtrlExtraChainCert: return ssl_chain_add(ctx->mem, &ctx->extra_certs, static_cast<R_CERT *>(ptr));
    case kCtrlClearExtraChainCerts:
        ssl_chain_free(ctx->mem, ctx->extra_certs);
        ctx->extra_certs = nullptr;
        return 1;
    default: break;
    }
    int slot = tmp_slot(cmd);
    if (slot < 0)
        return 0;
    auto *key = static_cast<R_PKEY *>(ptr);
    // Null is let through only for the two commands that store the caller's pointer directly; the
    // others need a real key to measure or duplicate.
    if (key == nullptr && cmd != kCtrlTmpRsa && cmd != kCtrlCtxKey) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL3_CTX_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    R_SSL_CERT *set = ctx_cert_set(ctx);
    if (set == nullptr)
        return 0;
    switch (cmd) {
    case kCtrlTmpRsa:
    case kCtrlCtxKey:
        // These two keep the caller's object itself: the set frees it.
        ssl_cert_set_tmp(set, slot, key);
        return 1;
    // Copies without applying size or strength limits, and the caller still owns the original,
    // unlike the two commands above.
    case kCtrlCtxTmpRsaCopy: return store_copy(set, slot, key, R_SSL_F_SSL3_CTX_CTRL);
    case kCtrlCtxTmpEcdh256:
    case kCtrlCtxTmpEcdh384: {
        int need = cmd == kCtrlCtxTmpEcdh256 ? kEcdh256Bits : kEcdh384Bits;
        if (R_PKEY_get_size(key) < need) {
            SSL_CTX_ERR(ctx, R_SSL_F_SSL3_CTX_CTRL, kReasonKeySizeUnreadable);
            return 0;
        }
        // The required curve size is the only bound: the zeros turn off the maximum and the
        // strength check, so the context's own key-size settings do not apply to these two slots.
        return store_checked_key(set, slot, key, need, 0, 0, R_SSL_F_SSL3_CTX_CTRL);
    }
    // Reached by the DH command and commands 71 to 73, which obey the context's configured bounds.
    default:
        return store_checked_key(set, slot, key, ctx->min_key_bits, ctx->max_key_bits, ctx->min_strength_a,
                                 R_SSL_F_SSL3_CTX_CTRL);
    }
}

// Returns the number of bytes a suite takes on the wire. A null out is a size query and gives 2
// before the id is looked at, while an id outside the family gives 0 and writes nothing.
int ssl3_put_cipher_by_char(uint32_t id, unsigned char *out)
{
    if (out == nullptr)
        return 2;
    if ((id & kSuiteFamilyMask) != kSuiteFamilyTls)
        return 0;
    // High byte first, as the protocol sends it: 0x0300C02F becomes C0 then 2F.
    out[0] = static_cast<unsigned char>((id >> 8) & 0xff);
    out[1] = static_cast<unsigned char>(id & 0xff);
    return 2;
}

const R_SSL_CIPHER *suite_from_bytes(const unsigned char *bytes)
{
    return ssl_suite_from_bytes(bytes);
}

// Each method lists the suites whose version bits meet its mask.
#define SUITE_LIST_OPS(tag, mask)                            \
    int suite_count_##tag()                                  \
    {                                                        \
        return ssl_suite_list_count(mask);                   \
    }                                                        \
    const R_SSL_CIPHER *suite_by_index_##tag(unsigned int i) \
    {                                                        \
        return ssl_suite_list_get(mask, i);                  \
    }
// Each use creates a count and an index function over one mask, so the two agree on the same list.
// The SSL 3.0 pair passes two version bits and therefore also lists suites marked for TLS 1.2.
SUITE_LIST_OPS(tls12, SSL_SUITE_TLS1_2)
SUITE_LIST_OPS(tls11, SSL_SUITE_TLS1_1)
SUITE_LIST_OPS(tls10, SSL_SUITE_TLS1)
SUITE_LIST_OPS(ssl3, SSL_SUITE_SSL3 | SSL_SUITE_TLS1_2)

long default_timeout()
{
    return kDefaultTimeout;
}

// Declared ahead because of a cycle: the records below store pointers to these functions, and the
// functions return the addresses of those records.
const R_SSL_METHOD *tls12_client_for_version(int v);
const R_SSL_METHOD *tls12_server_for_version(int v);
const R_SSL_METHOD *tls12_general_for_version(int v);
const R_SSL_METHOD *tls11_client_for_version(int v);
const R_SSL_METHOD *tls11_server_for_version(int v);
const R_SSL_METHOD *tls10_client_for_version(int v);
const R_SSL_METHOD *tls10_server_for_version(int v);
const R_SSL_METHOD *ssl3_client_for_version(int v);
const R_SSL_METHOD *ssl3_server_for_version(int v);

// The values are positional, so their order must match the fields of R_SSL_METHOD; swapping two
// functions with the same signature, such as accept and connect, would still compile.
#define SSL_METHOD_RECORD(ver, newf, clearf, acceptf, connectf, forver, role, tag)                                    \
    {                                                                                                                 \
        ver, newf, clearf, ssl3_free, acceptf, connectf, ssl3_read_op, ssl3_peek_op, ssl3_write_op, ssl3_shutdown_op, \
            ssl3_renegotiate, ssl3_renegotiate_check, ssl3_ctrl, ssl3_ctx_ctrl, suite_from_bytes,                     \
            ssl3_put_cipher_by_char, ssl3_pending, suite_count_##tag, suite_by_index_##tag, forver, default_timeout,  \
            nullptr, role                                                                                             \
    }

// A client record fills its accept slot with ssl_undefined_function, so using it in the wrong role
// queues an error and returns 0 instead of calling through null. Server records do the same for
// connect.
const R_SSL_METHOD kTls12Client = SSL_METHOD_RECORD(R_TLS1_2_VERSION, tls12_new, tls12_clear, ssl_undefined_function,
                                                    ssl3_connect_op, tls12_client_for_version, SSL_ROLE_CLIENT, tls12);
const R_SSL_METHOD kTls12Server =
    SSL_METHOD_RECORD(R_TLS1_2_VERSION, tls12_new, tls12_clear, ssl3_accept_op, ssl_undefined_function,
                      tls12_server_for_version, SSL_ROLE_SERVER, tls12);
// The one record that has both accept and connect, which lets the role be picked later.
const R_SSL_METHOD kTls12General = SSL_METHOD_RECORD(R_TLS1_2_VERSION, tls12_new, tls12_clear, ssl3_accept_op,
                                                     ssl3_connect_op, tls12_general_for_version, SSL_ROLE_BOTH, tls12);
const R_SSL_METHOD kTls11Client = SSL_METHOD_RECORD(R_TLS1_1_VERSION, tls11_new, tls11_clear, ssl_undefined_function,
                                                    ssl3_connect_op, tls11_client_for_version, SSL_ROLE_CLIENT, tls11);
const R_SSL_METHOD kTls11Server =
    SSL_METHOD_RECORD(R_TLS1_1_VERSION, tls11_new, tls11_clear, ssl3_accept_op, ssl_undefined_function,
                      tls11_server_for_version, SSL_ROLE_SERVER, tls11);
const R_SSL_METHOD kTls10Client = SSL_METHOD_RECORD(R_TLS1_VERSION, tls10_new, tls10_clear, ssl_undefined_function,
                                                    ssl3_connect_op, tls10_client_for_version, SSL_ROLE_CLIENT, tls10);
const R_SSL_METHOD kTls10Server =
    SSL_METHOD_RECORD(R_TLS1_VERSION, tls10_new, tls10_clear, ssl3_accept_op, ssl_undefined_function,
                      tls10_server_for_version, SSL_ROLE_SERVER, tls10);
// Uses ssl3_clear directly, since that already leaves the version at SSL 3.0.
const R_SSL_METHOD kSsl3Client = SSL_METHOD_RECORD(R_SSL3_VERSION, sslv3_new, ssl3_clear, ssl_undefined_function,
                                                   ssl3_connect_op, ssl3_client_for_version, SSL_ROLE_CLIENT, ssl3);
const R_SSL_METHOD kSsl3Server =
    SSL_METHOD_RECORD(R_SSL3_VERSION, sslv3_new, ssl3_clear, ssl3_accept_op, ssl_undefined_function,
                      ssl3_server_for_version, SSL_ROLE_SERVER, ssl3);

// A lookup offers a single version and never falls back to a near one. Asking the TLS 1.2 client
// lookup for TLS 1.1 gives null, not the TLS 1.1 client record.
const R_SSL_METHOD *only(int v, int want, const R_SSL_METHOD *m)
{
    return v == want ? m : nullptr;
}

const R_SSL_METHOD *tls12_client_for_version(int v)
{
    return only(v, R_TLS1_2_VERSION, &kTls12Client);
}
const R_SSL_METHOD *tls12_server_for_version(int v)
{
    return only(v, R_TLS1_2_VERSION, &kTls12Server);
}
const R_SSL_METHOD *tls12_general_for_version(int v)
{
    return only(v, R_TLS1_2_VERSION, &kTls12General);
}
const R_SSL_METHOD *tls11_client_for_version(int v)
{
    return only(v, R_TLS1_1_VERSION, &kTls11Client);
}
const R_SSL_METHOD *tls11_server_for_version(int v)
{
    return only(v, R_TLS1_1_VERSION, &kTls11Server);
}
const R_SSL_METHOD *tls10_client_for_version(int v)
{
    return only(v, R_TLS1_VERSION, &kTls10Client);
}
const R_SSL_METHOD *tls10_server_for_version(int v)
{
    return only(v, R_TLS1_VERSION, &kTls10Server);
}
const R_SSL_METHOD *ssl3_client_for_version(int v)
{
    return only(v, R_SSL3_VERSION, &kSsl3Client);
}
const R_SSL_METHOD *ssl3_server_for_version(int v)
{
    return only(v, R_SSL3_VERSION, &kSsl3Server);
}

}  // namespace

extern "C" {

// Passing null selects the built-in record layer. The table is kept by pointer, so it must outlive
// its use, and the returned one lets the caller restore the earlier setting.
const SSL3_RECORD_OPS *r_ssl3_set_record_ops(const SSL3_RECORD_OPS *ops)
{
    const SSL3_RECORD_OPS *old = g_record_ops;
    g_record_ops = ops;
    return old;
}

int ssl_undefined_function(R_SSL *)
{
    SSLerr(R_SSL_F_SSL_UNDEFINED_FUNCTION, R_ERR_R_CALLED_A_FUCTION_YOU_SHOULD_NOT_CALL);
    return 0;
}

// Unlike sslv3_new in the SSL 3.0 records, this leaves the connection's version-ban options alone.
int ssl3_new(R_SSL *s)
{
    return new_state(s, ssl3_clear);
}

// Returns a connection to its starting state without releasing the s3 block itself. Flags in
// SSL3_FLAGS_KEPT and the server object handed back by ssl_srvr_clear survive; everything else in
// the block is zeroed.
int ssl3_clear(R_SSL *s)
{
    R_SSL3_STATE *s3 = s->s3;
    if (s3 == nullptr)
        return 0;
    uint32_t kept = s3->flags & SSL3_FLAGS_KEPT;
    ssl_clnt_free(s);
    SSL_SRVR *srvr = ssl_srvr_clear(s);
    ssl_rec_free(s);
    // The size is rebuilt from the unread length plus the read offset: with 30 bytes consumed and
    // 70 left, 100 bytes are wiped and freed.
    if (s3->pending != nullptr)
        R_MEM_clear_free(s->mem, s3->pending, static_cast<unsigned int>(s3->pending_len + s3->pending_off));
    // Must follow the frees above, because it erases the pointers they rely on, and must precede
    // the lines that put the kept values back.
    std::memset(s3, 0, sizeof *s3);
    s3->srvr = srvr;
    s3->flags = kept | (s->ctx != nullptr ? s->ctx->init_s3_flags : 0);
    ssl_free_wbio_buffer(s);
    s->version = R_SSL3_VERSION;
    return 1;
}

// Releases everything, including the server object that ssl3_clear would retain. The parts go
// before the block that holds them, and the pointer is then nulled, so a second call does nothing.
void ssl3_free(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return;
    ssl_clnt_free(s);
    ssl_srvr_free(s);
    ssl_rec_free(s);
    if (s->s3->pending != nullptr)
        R_MEM_clear_free(s->mem, s->s3->pending, static_cast<unsigned int>(s->s3->pending_len + s->s3->pending_off));
    R_MEM_clear_free(s->mem, s->s3, sizeof(R_SSL3_STATE));
    s->s3 = nullptr;
}

// This and the getters below return the address of a constant record, so the caller has nothing to
// free and can compare methods by pointer.
const R_SSL_METHOD *R_SSL_TLS12_client_method(void)
{
    return &kTls12Client;
}
const R_SSL_METHOD *R_SSL_TLS12_server_method(void)
{
    return &kTls12Server;
}
const R_SSL_METHOD *R_SSL_TLS12_method(void)
{
    return &kTls12General;
}
const R_SSL_METHOD *R_SSL_TLS11_client_method(void)
{
    return &kTls11Client;
}
const R_SSL_METHOD *R_SSL_TLS11_server_method(void)
{
    return &kTls11Server;
}
const R_SSL_METHOD *R_SSL_TLS10_client_method(void)
{
    return &kTls10Client;
}
const R_SSL_METHOD *R_SSL_TLS10_server_method(void)
{
    return &kTls10Server;
}
const R_SSL_METHOD *R_SSL_SSL3_client_method(void)
{
    return &kSsl3Client;
}
const R_SSL_METHOD *R_SSL_SSL3_server_method(void)
{
    return &kSsl3Server;
}

int R_SSL_METHOD_get_version(const R_SSL_METHOD *method)
{
    return method != nullptr ? method->version : 0;
}

// The answer comes from the method's own lookup, so it keeps the role but matches only that
// method's version; a null method or another version gives null.
const R_SSL_METHOD *R_SSL_METHOD_for_version(const R_SSL_METHOD *method, int version)
{
    return method != nullptr ? method->get_ssl_method(version) : nullptr;
}

// A result of 0 can mean either a null method or a suite id outside the TLS family; with a valid
// method, a null out returns the needed size of 2.
int R_SSL_METHOD_suite_to_bytes(const R_SSL_METHOD *method, uint32_t suite_id, unsigned char *out)
{
    return method != nullptr ? method->put_cipher_by_char(suite_id, out) : 0;
}

}  // extern "C"
