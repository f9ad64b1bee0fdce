// The client side of the SSL 3.0 / TLS 1.0-1.2 handshake: a state machine
// that builds the client's messages, reads and checks the server's, and
// returns to the caller whenever the channels must wait.
//
// Every field of a server message is read through a bounds-checked reader: a
// short or overrunning field ends the handshake with decode_error, never a
// read past the message.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "r_cert.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/tlsk/ssl/ssl_both.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_hs.h"
#include "source/tlsk/ssl/ssl_msg_io.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_test_options.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"

namespace {

using namespace ssl_hs;
using namespace ssl_hs::clnt;
using ssl_io::cert_limit;
using ssl_io::kAnyType;
using ssl_io::kHsHeader;
using ssl_io::put16;
using ssl_io::put24;
using ssl_io::Reader;

// Message size limits.
constexpr size_t kMaxServerHello = 8192;
constexpr size_t kMaxServerDone = 30;
constexpr size_t kMaxFinished = 64;
constexpr size_t kMaxStatus = 16384;
constexpr size_t kMaxSessionId = 32;
constexpr size_t kPremasterLen = 48;
constexpr int kStatusOcsp = 1;
constexpr int kCurveTypeNamed = 3;
constexpr unsigned char kPointUncompressed = 4;

int fail(R_SSL *s, int func, int reason, int desc);

}  // namespace

// The client's handshake values.
struct SSL_CLNT : ssl_hs::Core {
    SSL_CLNT() : Core(::fail) {}

    int offered_curves = 0;
    int cert_req = 0;      // 1: the server asked for a certificate (and gets one), 2: it gets an empty list
    Bytes cert_types;      // the certificate types the server accepts, in its order, without repeats
    Bytes server_sigalgs;  // the pairs it accepts (TLS 1.2), in its order
    const SSL_CERT_PKEY *own = nullptr;  // the certificate and key sent
    Bytes peer_pub;                      // the server's DH value or EC point
    Bytes status;                        // the stapled response
    Bytes expected_leaf;                 // the server certificate of the first handshake
    int offered_session = 0;             // the hello offered the connection's session id

    void clear_exchange()
    {
        clear_chain();
        free_exchange_keys();
        peer_pub.clear();
    }
    ~SSL_CLNT()
    {
        clear_exchange();
    }
};

namespace {

SSL_CLNT *clnt_of(R_SSL *s)
{
    if (s->s3->clnt == nullptr)
        s->s3->clnt = new (std::nothrow) SSL_CLNT;
    return s->s3->clnt;
}

// Records an error; sends the fatal alert desc (0: none); -1.
int fail(R_SSL *s, int func, int reason, int desc)
{
    ssl_put_error(s, R_ERR_LIB_SSL, func, reason, __FILE__, __LINE__);
    ssl_drop_session(s);
    if (desc > 0)
        ssl3_send_alert(s, SSL3_AL_FATAL, desc);
    s->state = SSL_ST_ERR_CLNT;
    return -1;
}

// Reads one handshake message: its body in c->msg[0, c->need). 1 when whole; <= 0 to return.
int get_message(R_SSL *s, SSL_CLNT *c, int st_header, int st_body, int expected, size_t max)
{
    return ssl_io::read_message(s, c, st_header, st_body, expected, max, R_SSL_F_SSL3_GET_MESSAGE, fail);
}

// Keeps the message just read for the next state.
void keep_message(SSL_CLNT *c)
{
    c->reuse = 1;
}

bool ecdhe_offered(R_SSL *s)
{
    const SSL_SUITE_LIST *l = ssl_get_ciphers(s);
    if (l == nullptr)
        return false;
    for (int i = 0; i < l->count; ++i)
        if (l->items[i]->kx == SSL_KX_ECDHE && ssl_suite_available(s->ctx->cr_ctx, l->items[i]))
            return true;
    return false;
}

// The highest version the method and the options allow; 0 when none.
int client_version(const R_SSL *s)
{
    return highest_version(s, s->method->version);
}

bool version_allowed(const R_SSL *s, int v)
{
    uint32_t a = s->options[SSL_OPT_A];
    switch (v) {
    case R_TLS1_2_VERSION: return !(a & R_SSL_OP_A_NO_TLSv1_2);
    case R_TLS1_1_VERSION: return !(a & R_SSL_OP_A_NO_TLSv1_1);
    case R_TLS1_VERSION: return !(a & R_SSL_OP_A_NO_TLSv1);
    case R_SSL3_VERSION: return !(a & R_SSL_OP_A_NO_SSLv3);
    default: return false;
    }
}

// The connection's extension list for this ClientHello: signature_algorithms (TLS 1.2), supported curves when an
// ECDHE suite is offered, then renegotiation_info when it is sent; each replaces an earlier entry of its type, so
// they go out in this order.
bool build_hello_extensions(R_SSL *s, SSL_CLNT *c, int v, bool reneg_ext)
{
    if (s->ext_list == nullptr && TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &s->ext_list) != 0)
        return false;
    TLS_EXT_LIST *l = s->ext_list;
    if (TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l, TLS_EXT_TYPE_SIG_ALGS) != 0 ||
        TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l, TLS_EXT_TYPE_CURVES) != 0 ||
        TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l, TLS_EXT_TYPE_RENEGOTIATION_INFO) != 0)
        return false;
    auto add = [l](TLS_EXT *e) {
        int st = TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e);
        TLS_EXT_free(e);
        return st == 0;
    };
    TLS_EXT *e = nullptr;
    if (v >= R_TLS1_2_VERSION) {
        TLS_EXT_SIG_ALG pairs[kSigAlgCount];
        for (size_t i = 0; i < kSigAlgCount; ++i)
            pairs[i] = {kSigAlgs[i].hash, kSigAlgs[i].sig};
        if (tls_ext_signature_algorithms_new(pairs, sizeof pairs / sizeof pairs[0], s->mem, &e) != 0 || !add(e))
            return false;
    }
    const uint32_t *curves = ssl_get_curves(s);
    if (ecdhe_offered(s) && curves[0] != 0) {
        if (TLS_EXT_F_ECC_CREATE(curves, 0, s->mem, &e) != 0 || !add(e))
            return false;
        c->offered_curves = 1;
    }
    if (reneg_ext &&
        !tls_ext_add_renegotiation_info(s, c->renegotiating ? c->own_finished : nullptr,
                                        c->renegotiating ? static_cast<uint32_t>(c->own_finished_len) : 0, 0))
        return false;
    return true;
}

int client_hello(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_CLIENT_HELLO;
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, 0);
    int v = c->renegotiating ? s->version : client_version(s);
    if (v == 0)
        return fail(s, f, R_SSL_R_WRONG_SSL_VERSION, 0);
    if (!c->renegotiating) {
        const R_SSL_METHOD *m = s->method->get_ssl_method(v);
        if (m != nullptr)
            s->method = m;
        s->version = v;
        r->suite = nullptr;
    }
    // With the same-version option a later hello on the connection repeats the version the first one sent.
    if (!(s->options[SSL_OPT_C] & R_SSL_OP_C_RENEG_SAME_VERSION) || c->client_version == 0)
        c->client_version = v;
    if (!ssl_start_finish_mac(s))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, 0);
    // The server's address and the time go into the generator before the random is drawn.
    ssl_seed_from_peer(s);
    // Four bytes of time, then 28 random bytes.
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    r->client_random[0] = static_cast<unsigned char>(now >> 24);
    r->client_random[1] = static_cast<unsigned char>(now >> 16);
    r->client_random[2] = static_cast<unsigned char>(now >> 8);
    r->client_random[3] = static_cast<unsigned char>(now);
    unsigned int got = 0;
    if (ssl_rand_bytes(s, SSL_RANDOM_LEN - 4, r->client_random + 4, &got) != 0 || got != SSL_RANDOM_LEN - 4)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, 0);

    Bytes body;
    put16(body, static_cast<size_t>(c->client_version));
    body.insert(body.end(), r->client_random, r->client_random + SSL_RANDOM_LEN);
    // A session of this version kept from an earlier full handshake is offered for resumption.
    const R_SSL_SESSION *sess = s->session;
    c->offered_session = !c->renegotiating && sess != nullptr && !sess->not_resumable && sess->version == v &&
                         sess->session_id_len > 0 && sess->session_id_len <= kMaxSessionId &&
                         sess->master_key_len == SSL_SESS_MASTER_LEN;
    c->hit = 0;
    if (c->offered_session) {
        body.push_back(static_cast<unsigned char>(sess->session_id_len));
        body.insert(body.end(), sess->session_id, sess->session_id + sess->session_id_len);
    } else {
        body.push_back(0);
    }
    const SSL_SUITE_LIST *list = ssl_get_ciphers(s);
    int room = list != nullptr ? 2 * list->count + 2 : 0;
    Bytes suites(static_cast<size_t>(room) + 2, 0);
    int n = list != nullptr ? ssl_write_cipher_list(s->ctx->cr_ctx, list, suites.data(), room) : 0;
    if (n == 0)
        return fail(s, f, R_SSL_R_NO_CIPHERS_AVAILABLE, 0);
    bool reneg_ext = !(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION) &&
                     ((s->options[SSL_OPT_A] & R_SSL_OP_A_RENEG_INFO_EXT) || c->renegotiating);
    if (!c->renegotiating && !(s->options[SSL_OPT_A] & (R_SSL_OP_A_NO_RENEG_INDICATION | R_SSL_OP_A_RENEG_INFO_EXT))) {
        suites[static_cast<size_t>(n)] = kScsvHigh;
        suites[static_cast<size_t>(n) + 1] = kScsvLow;
        n += 2;
    }
    put16(body, static_cast<size_t>(n));
    body.insert(body.end(), suites.begin(), suites.begin() + n);
    body.push_back(1);  // one compression method: null
    body.push_back(0);

    if (c->renegotiating && (s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION) &&
        !(s->options[SSL_OPT_A] & R_SSL_OP_A_LEGACY_RENEG))
        return fail(s, f, R_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, SSL_ALERT_NO_RENEGOTIATION);
    c->offered_curves = 0;
    if (!build_hello_extensions(s, c, v, reneg_ext))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, 0);
    size_t ext_len = 0;
    if (TLS_EXT_F_EXT_LIST_TO_BINARY(s->ext_list, 0, nullptr, &ext_len) != 0)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, 0);
    size_t at = body.size();
    body.resize(at + ext_len);
    if (ext_len > 0 && TLS_EXT_F_EXT_LIST_TO_BINARY(s->ext_list, ext_len, body.data() + at, &ext_len) != 0)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, 0);
    start_message(c, kMtClientHello, body);
    s->state = kStHelloSend;
    return 1;
}

// renegotiation_info of the server, checked against the Finished values of the handshake before (none on a first
// handshake): this client's, then the server's.
int clnt_renegotiation_info(TLS_EXT *ext, R_SSL *s, void *)
{
    SSL_CLNT *c = s->s3 != nullptr ? s->s3->clnt : nullptr;
    if (c == nullptr || !c->renegotiating)
        return TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO(ext, s, nullptr);
    unsigned char prev[2 * SSL_MAX_MAC];
    std::memcpy(prev, c->own_finished, static_cast<size_t>(c->own_finished_len));
    std::memcpy(prev + c->own_finished_len, c->peer_finished, static_cast<size_t>(c->peer_finished_len));
    TLS_EXT_DATA d = {static_cast<uint32_t>(c->own_finished_len + c->peer_finished_len), prev};
    int st = TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO(ext, s, &d);
    R_MEM_cleanse(prev, sizeof prev);
    return st;
}

// Puts a fresh renegotiation_info entry into the connection's list, processed by the client's check.
bool expect_renegotiation_info(R_SSL *s, SSL_CLNT *c)
{
    TLS_EXT *e = nullptr;
    TLS_EXT_CB_INFO cb = {clnt_renegotiation_info, nullptr, nullptr};
    return tls_ext_add_renegotiation_info(s, c->renegotiating ? c->own_finished : nullptr,
                                          c->renegotiating ? static_cast<uint32_t>(c->own_finished_len) : 0, 0) &&
           TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO, &e, nullptr) == 0 &&
           TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb) == 0;
}

// The server's extension block, negotiated against what the hello offered: a type not offered is
// unsupported_extension, a repeated one or a bad length decode_error. The negotiated entries' callbacks run in
// the next state; *negotiated tells whether there are any.
int server_extensions(R_SSL *s, SSL_CLNT *c, Reader &rd, bool *negotiated)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_HELLO;
    *negotiated = false;
    if (c->hit) {
        // A resumed session brings back what its first handshake negotiated.
        TLS_EXT_LIST *kept = nullptr;
        if (s->session->ext_list != nullptr && TLS_EXT_F_EXT_LIST_DUP(s->session->ext_list, s->mem, &kept) != 0)
            return fail(s, f, R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER,
                        SSL_ALERT_INTERNAL_ERROR);
        tls_ext_conn_set_list(s, kept);
    }
    // The server's answer to the signalling suite or to the extension is matched against an entry of our own.
    if (!(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION) && !expect_renegotiation_info(s, c))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    unsigned total = 0;
    const unsigned char *block = rd.here();
    const unsigned char *entries = nullptr;
    if (rd.left() > 0 && (!rd.u16(&total) || !rd.bytes(total, &entries)))
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (total > 0) {
        if (s->ext_list == nullptr && TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &s->ext_list) != 0)
            return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
        int alert = -1;
        size_t used = 0;
        if (TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(block, total + 2u, s, c->hit, &alert, &used) != 0)
            return fail(s, f, R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER,
                        alert > 0 ? alert : SSL_ALERT_INTERNAL_ERROR);
        if (c->hit) {
            // Only a renegotiation_info the server sent now counts for the resumed handshake.
            TLS_EXT *sent = nullptr;
            if (tls_ext_find_in_hello(block, total + 2u, s, TLS_EXT_TYPE_RENEGOTIATION_INFO, &sent) != 0 ||
                (sent == nullptr && s->ext_list != nullptr &&
                 TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO) != 0)) {
                TLS_EXT_free(sent);
                return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
            }
            TLS_EXT_free(sent);
        }
        *negotiated = s->ext_list != nullptr;
        return 1;
    }
    if (c->hit)
        return 1;
    // No answer at all: whatever had to be answered is missing, and nothing was negotiated.
    int st = TLS_EXT_F_EXT_VERIFY_MANDATORY(s->ext_list, nullptr);
    tls_ext_conn_set_list(s, nullptr);
    if (st != 0)
        return fail(s, f, R_SSL_R_THE_EXTENSIONS_REQUESTED_WERE_NOT_REPLIED_BY_THE_OTHER_PEER,
                    st == R_ERROR_NOT_FOUND ? SSL_ALERT_DECODE_ERROR : SSL_ALERT_INTERNAL_ERROR);
    return 1;
}

// Runs the callbacks of the negotiated extensions (again, for a resumed session's).
int process_server_extensions(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_HELLO;
    if (s->ext_list == nullptr)
        return 1;
    if (!c->hit)
        return TLS_EXT_PROC_EXTN(s) == 0
                   ? 1
                   : fail(s, f, R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER, 0);
    if (TLS_EXT_F_EXT_LIST_RESUME(s->ext_list, s) == 0)
        return 1;
    // The failing entry left its alert.
    int alert = SSL_ALERT_INTERNAL_ERROR;
    int count = 0;
    TLS_EXT_F_EXT_LIST_GET_INFO(s->ext_list, 0, &count);
    for (int i = 0; i < count; ++i) {
        TLS_EXT *e = nullptr;
        int a = 0;
        if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(s->ext_list, i, &e) == 0 &&
            TLS_EXT_GET_INFO(e, TLS_EXT_INFO_ALERT, &a) == 0 && a > 0) {
            alert = a;
            break;
        }
    }
    return fail(s, f, R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER, alert);
}

// Whether the server acknowledged secure renegotiation: its renegotiation_info passed the check.
bool renegotiation_acknowledged(const R_SSL *s)
{
    TLS_EXT *e = nullptr;
    int mode = 0;
    return s->ext_list != nullptr &&
           TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO, &e, nullptr) == 0 &&
           TLS_EXT_GET_INFO(e, TLS_EXT_INFO_MODE, &mode) == 0 && mode == TLS_EXT_MODE_DONE;
}

int server_hello(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_HELLO;
    SSL_REC *r = ssl_rec_get(s);
    Reader rd(c->msg.data(), c->need);
    unsigned major = 0, minor = 0, sid_len = 0, code = 0, comp = 0;
    const unsigned char *random = nullptr, *sid = nullptr, *cs = nullptr;
    if (!rd.u8(&major) || !rd.u8(&minor))
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    int v = static_cast<int>(major << 8 | minor);
    if (major != static_cast<unsigned>(c->client_version >> 8) || v > c->client_version)
        return fail(s, f, R_SSL_R_WRONG_SSL_VERSION, SSL_ALERT_PROTOCOL_VERSION);
    if (!version_allowed(s, v) || (c->renegotiating && v != s->version))
        return fail(s, f, R_SSL_R_WRONG_SSL_VERSION, SSL_ALERT_PROTOCOL_VERSION);
    if (!rd.bytes(SSL_RANDOM_LEN, &random) || !rd.u8(&sid_len))
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (sid_len > kMaxSessionId)
        return fail(s, f, R_SSL_R_SSL3_SESSION_ID_TOO_LONG, SSL_ALERT_ILLEGAL_PARAMETER);
    if (!rd.bytes(sid_len, &sid) || !rd.bytes(2, &cs) || !rd.u8(&comp))
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    code = static_cast<unsigned>(cs[0]) << 8 | cs[1];
    const R_SSL_CIPHER *suite = ssl_suite_from_bytes(cs);
    if (suite == nullptr || code == (SSL_SUITE_ID_SCSV & 0xffff))
        return fail(s, f, R_SSL_R_UNKNOWN_CIPHER_RETURNED, SSL_ALERT_ILLEGAL_PARAMETER);
    const SSL_SUITE_LIST *list = ssl_get_ciphers(s);
    if (list == nullptr || !ssl_suite_list_has(list, suite) || !ssl_suite_available(s->ctx->cr_ctx, suite))
        return fail(s, f, R_SSL_R_WRONG_CIPHER_RETURNED, SSL_ALERT_ILLEGAL_PARAMETER);
    if (!(suite->versions & ssl_version_bit(v)))
        return fail(s, f, R_SSL_R_WRONG_CIPHER_RETURNED, SSL_ALERT_ILLEGAL_PARAMETER);
    if (suite->kx == SSL_KX_ECDHE && c->offered_curves == 0)
        return fail(s, f, R_SSL_R_WRONG_CIPHER_RETURNED, SSL_ALERT_ILLEGAL_PARAMETER);
    if (comp != 0)
        return fail(s, f, R_SSL_R_UNSUPPORTED_COMPRESSION_ALGORITHM, SSL_ALERT_ILLEGAL_PARAMETER);
    const R_SSL_SESSION *sess = s->session;
    c->hit = c->offered_session && sid_len > 0 && sid_len == sess->session_id_len &&
             std::memcmp(sid, sess->session_id, sid_len) == 0;
    if (c->hit && (suite->id != sess->cipher_id || v != sess->version))
        return fail(s, f, R_SSL_R_OLD_SESSION_CIPHER_NOT_RETURNED, SSL_ALERT_ILLEGAL_PARAMETER);
    tls_ext_max_fragment_reset(s);
    bool negotiated = false;
    if (server_extensions(s, c, rd, &negotiated) <= 0)
        return -1;
    if (rd.left() != 0)
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    // A lower version switches the record without making the connection anew.
    if (v != s->version) {
        const R_SSL_METHOD *m = s->method->get_ssl_method(v);
        if (m == nullptr)
            return fail(s, f, R_SSL_R_WRONG_SSL_VERSION, SSL_ALERT_PROTOCOL_VERSION);
        s->method = m;
        s->version = v;
    }
    std::memcpy(r->server_random, random, SSL_RANDOM_LEN);
    c->suite = suite;
    r->suite = suite;
    if (!ssl_switch_finish_mac(s))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_HANDSHAKE_FAILURE);
    if (!c->hit) {
        if (!SSL_GET_NEW_SESSION(s, 0))
            return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
        s->session->session_id_len = sid_len;
        if (sid_len > 0)
            std::memcpy(s->session->session_id, sid, sid_len);
    }
    s->state = negotiated ? kStSrvHelloExt : kStSrvHelloDone;
    return 1;
}

// After the ServerHello and its extensions: the secure-renegotiation check, then the resumed handshake's keys or
// the full handshake's session keeps what was negotiated.
int server_hello_done(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_HELLO;
    SSL_REC *r = ssl_rec_get(s);
    // Secure renegotiation: a server that never acknowledged it cannot renegotiate.
    if (!(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION) && !renegotiation_acknowledged(s) &&
        !(s->options[SSL_OPT_A] & R_SSL_OP_A_LEGACY_RENEG)) {
        if (c->renegotiating)
            return fail(s, f, R_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, SSL_ALERT_NO_RENEGOTIATION);
        s->options[SSL_OPT_A] |= R_SSL_OP_A_NO_RENEG_INDICATION;
    }
    if (c->hit) {
        // Resumed: the session's master secret, then the server's ChangeCipherSpec and Finished come first.
        if (!ssl_rec_set_session(s, c->suite, s->session->master_key, r->client_random, r->server_random))
            return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
        r->ccs_ok = 1;
        s->state = kStSrvFinished;
        return 1;
    }
    TLS_EXT_F_EXT_LIST_free(s->session->ext_list);
    s->session->ext_list = nullptr;
    if (s->ext_list != nullptr && TLS_EXT_F_EXT_LIST_DUP(s->ext_list, s->session->mem, &s->session->ext_list) != 0)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    s->state = kStSrvCert;
    return 1;
}

// A renegotiation must present the server certificate of the first handshake.
int check_leaf(R_SSL *s, ssl_hs::Core *core, const unsigned char *der, size_t len)
{
    SSL_CLNT *c = static_cast<SSL_CLNT *>(core);
    if (c->chain.size() != 1)
        return 1;
    if (!c->renegotiating || c->expected_leaf.empty())
        c->expected_leaf.assign(der, der + len);
    else if (c->expected_leaf.size() != len || std::memcmp(c->expected_leaf.data(), der, len) != 0)
        return fail(s, R_SSL_F_SSL3_GET_SERVER_CERTIFICATE, R_SSL_R_SSLV3_ALERT_PEER_ERROR_CERTIFICATE,
                    SSL_ALERT_BAD_CERTIFICATE);
    return 1;
}

int server_certificate(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_CERTIFICATE;
    if (c->msg_type == kMtServerKeyExchange) {
        keep_message(c);
        s->state = kStKeyExch;
        return 1;
    }
    if (c->msg_type != kMtCertificate)
        return fail(s, f, R_SSL_R_BAD_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
    Reader rd(c->msg.data(), c->need);
    size_t list_len = 0;
    if (!rd.u24(&list_len) || list_len != rd.left())
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (list_len == 0)
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    c->clear_exchange();
    if (read_cert_list(s, c, rd, f, R_SSL_R_CERT_LENGTH_MISMATCH, R_SSL_R_CANNOT_READ_CERTIFICATE_FROM_BINARY,
                       check_leaf) <= 0)
        return -1;
    R_PKEY *key = nullptr;
    if (R_CERT_get_info(c->chain[0], R_CERT_INFO_PKEY, &key) != 0 || key == nullptr)
        return fail(s, f, R_ERR_R_X509_LIB, SSL_ALERT_BAD_CERTIFICATE);
    int type = R_PKEY_get_type(key);
    if (type != R_PKEY_TYPE_RSA && type != R_PKEY_TYPE_DSA && type != R_PKEY_TYPE_ECC)
        return fail(s, f, R_SSL_R_UNKNOWN_CERTIFICATE_TYPE, SSL_ALERT_CERTIFICATE_UNKNOWN);
    if (ssl_key_validate(s, key, SSL_KEY_USE_PEER) != 0)
        return fail(s, f, kReasonKeyRefused, SSL_ALERT_BAD_CERTIFICATE);
    c->peer_key = key;
    // A stapled response comes only where the server took up our status_request.
    c->status.clear();
    bool stapling = s->ext_list != nullptr &&
                    TLS_EXT_F_EXT_LIST_CHECK_TYPE(s->ext_list, TLS_EXT_TYPE_STATUS_REQUEST) == R_ERROR_NONE;
    s->state = stapling ? kStStatus : kStVerify;
    return 1;
}

// The stapled response: only when one was asked for; otherwise the message is the next state's.
int certificate_status(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_CERTIFICATE;
    if (c->msg_type != kMtCertificateStatus) {
        keep_message(c);
        s->state = kStVerify;
        return 1;
    }
    Reader rd(c->msg.data(), c->need);
    unsigned type = 0;
    size_t len = 0;
    const unsigned char *resp = nullptr;
    if (!rd.u8(&type))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (type != kStatusOcsp)
        return fail(s, f, R_SSL_R_WRONG_MESSAGE_TYPE, SSL_ALERT_ILLEGAL_PARAMETER);
    if (!rd.u24(&len) || len != rd.left() || !rd.bytes(len, &resp))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    c->status.assign(resp, resp + len);
    s->state = kStVerify;
    return 1;
}

// The server's chain through the context's verify callback; without one a peer is never taken on trust.
int verify_chain(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_SERVER_CERTIFICATE;
    if (c->chain.empty()) {
        s->state = kStKeyExch;
        return 1;
    }
    const uint32_t mark = ssl_err_mark(s);
    int ok = SSL_VERIFY_CERT_CHAIN(s, c->chain.data(), static_cast<int>(c->chain.size()));
    if (!ok && s->verify_mode != R_SSL_VERIFY_NONE)
        return fail(s, f, R_SSL_R_CERTIFICATE_VERIFY_FAILED, ssl_verify_alert(ssl_verify_status(s)));
    if (!ok) {
        // The peer is taken as it is: what the check queued is no failure.
        R_SSL_ERR_clear();
        ssl_err_rewind(s, mark);
    }
    s->state = kStKeyExch;
    return 1;
}

// Strips leading zero bytes.
void strip(const unsigned char **p, unsigned *n)
{
    while (*n > 0 && **p == 0) {
        ++*p;
        --*n;
    }
}

// a < b as big-endian numbers without leading zeros.
bool below(const unsigned char *a, unsigned an, const unsigned char *b, unsigned bn)
{
    if (an != bn)
        return an < bn;
    return std::memcmp(a, b, an) < 0;
}

// Checks the signature over client random, server random and params.
int check_signature(R_SSL *s, SSL_CLNT *c, Reader &rd, const unsigned char *params, size_t params_len)
{
    const int f = R_SSL_F_SSL3_GET_KEY_EXCHANGE;
    SSL_REC *r = ssl_rec_get(s);
    int key_type = R_PKEY_get_type(c->peer_key);
    int want_sig = c->suite->auth == SSL_AUTH_RSA ? kSigRsa : c->suite->auth == SSL_AUTH_DSS ? kSigDsa : kSigEcdsa;
    int want_key = want_sig == kSigRsa ? R_PKEY_TYPE_RSA : want_sig == kSigDsa ? R_PKEY_TYPE_DSA : R_PKEY_TYPE_ECC;
    if (key_type != want_key)
        return fail(s, f, R_SSL_R_BAD_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
    int alg = 0;
    if (s->version >= R_TLS1_2_VERSION) {
        unsigned hash = 0, sig = 0;
        if (!rd.u8(&hash) || !rd.u8(&sig))
            return fail(s, f, R_SSL_R_WRONG_SIGNATURE_LENGTH, SSL_ALERT_DECODE_ERROR);
        const SigAlg *a = find_sigalg(hash, sig);
        alg = a != nullptr ? a->alg : 0;
        if (alg == 0 || static_cast<int>(sig) != want_sig)
            return fail(s, f, R_SSL_R_BAD_SIGNATURE, SSL_ALERT_ILLEGAL_PARAMETER);
    }
    unsigned sig_len = 0;
    const unsigned char *sigp = nullptr;
    if (!rd.u16(&sig_len) || sig_len != rd.left() || !rd.bytes(sig_len, &sigp) || sig_len == 0)
        return fail(s, f, R_SSL_R_WRONG_SIGNATURE_LENGTH, SSL_ALERT_DECODE_ERROR);
    Bytes data(r->client_random, r->client_random + SSL_RANDOM_LEN);
    data.insert(data.end(), r->server_random, r->server_random + SSL_RANDOM_LEN);
    data.insert(data.end(), params, params + params_len);
    R_CR_CTX *cr = s->ctx->cr_ctx;
    int ok = 0;
    if (alg == 0 && want_sig == kSigRsa) {
        // Before TLS 1.2: PKCS #1 v1.5 over MD5 and SHA-1 of the data, no digest identifier.
        unsigned char want[kMd5Sha1Len], got[1024];
        unsigned int n = sizeof got;
        R_CR *rsa = nullptr;
        if (md5_sha1(cr, data.data(), data.size(), want) &&
            R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PUBLIC_DECRYPT, &rsa) == 0 &&
            r_ck_asym_decrypt_init(rsa, c->peer_key) == 0 && r_ck_asym_decrypt(rsa, sigp, sig_len, got, &n) == 0 &&
            n == sizeof want && std::memcmp(got, want, sizeof want) == 0)
            ok = 1;
        R_CR_free(rsa);
    } else {
        if (alg == 0)
            alg = want_sig == kSigDsa ? R_CR_ID_SHA1_DSA : R_CR_ID_SHA1_ECDSA;
        ok = verify_signature(s, c->peer_key, alg, data.data(), data.size(), sigp, sig_len);
    }
    if (!ok)
        return fail(s, f, R_SSL_R_BAD_SIGNATURE, SSL_ALERT_DECRYPT_ERROR);
    return 1;
}

int dhe_params(R_SSL *s, SSL_CLNT *c, Reader &rd)
{
    const int f = R_SSL_F_SSL3_GET_KEY_EXCHANGE;
    unsigned pn = 0, gn = 0, yn = 0;
    const unsigned char *p = nullptr, *g = nullptr, *y = nullptr;
    if (!rd.u16(&pn) || !rd.bytes(pn, &p))
        return fail(s, f, R_SSL_R_BAD_DH_P_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (!rd.u16(&gn) || !rd.bytes(gn, &g))
        return fail(s, f, R_SSL_R_BAD_DH_G_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (!rd.u16(&yn) || !rd.bytes(yn, &y))
        return fail(s, f, R_SSL_R_BAD_DH_PUB_KEY_LENGTH, SSL_ALERT_DECODE_ERROR);
    strip(&p, &pn);
    strip(&g, &gn);
    strip(&y, &yn);
    // 1 < g < p and 1 < Ys < p - 1 (the premaster helper holds Ys to the upper bound).
    if (pn == 0 || gn == 0 || yn == 0 || (gn == 1 && g[0] <= 1) || (yn == 1 && y[0] <= 1) || !below(g, gn, p, pn) ||
        !below(y, yn, p, pn) || !(p[pn - 1] & 1))
        return fail(s, f, R_ERR_R_BN_LIB, SSL_ALERT_ILLEGAL_PARAMETER);
    int bits = static_cast<int>(pn - 1) * 8;
    for (unsigned char t = p[0]; t != 0; t >>= 1)
        ++bits;
    if (!ssl_dh_group_acceptable(bits) || (s->min_key_bits > 0 && bits < s->min_key_bits) ||
        (s->max_key_bits > 0 && bits > s->max_key_bits))
        return fail(s, f, R_SSL_R_BAD_DH_P_LENGTH, SSL_ALERT_INSUFFICIENT_SECURITY);
    R_PKEY *key = nullptr;
    if (R_PKEY_new_ef(s->ctx->pkey_ctx, nullptr, R_PKEY_TYPE_DH, &key) != 0)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    c->tmp_key = key;
    R_ITEM pi = {pn, const_cast<unsigned char *>(p)};
    R_ITEM gi = {gn, const_cast<unsigned char *>(g)};
    if (R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_PRIME_MOD, &pi) != 0 ||
        R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_GENERATOR, &gi) != 0 || ssl_apply_key_hint(key, s) != 0)
        return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_INTERNAL_ERROR);
    c->peer_pub.assign(y, y + yn);
    return 1;
}

int ecdhe_params(R_SSL *s, SSL_CLNT *c, Reader &rd)
{
    const int f = R_SSL_F_SSL3_GET_KEY_EXCHANGE;
    unsigned type = 0, id = 0, plen = 0;
    const unsigned char *point = nullptr;
    if (rd.left() < 4 || !rd.u8(&type) || !rd.u16(&id))
        return fail(s, f, R_SSL_R_BAD_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (type != kCurveTypeNamed)
        return fail(s, f, R_SSL_R_UNKNOWN_EC_CURVE_TYPE, SSL_ALERT_DECODE_ERROR);
    // Only a curve this client offered.
    bool offered = false;
    for (const uint32_t *l = ssl_get_curves(s); c->offered_curves && *l != 0; ++l)
        offered = offered || *l == id;
    if (!offered)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_DECODE_ERROR);
    if (!rd.u8(&plen) || !rd.bytes(plen, &point))
        return fail(s, f, R_SSL_R_BAD_LENGTH, SSL_ALERT_DECODE_ERROR);
    // Only uncompressed points of the curve's size.
    if (plen != 2u * static_cast<unsigned>(tls_ext_ecc_field_bytes(id)) + 1 || point[0] != kPointUncompressed)
        return fail(s, f, R_ERR_R_BN_LIB, SSL_ALERT_ILLEGAL_PARAMETER);
    R_PKEY *key = nullptr;
    if (R_PKEY_new_ef(s->ctx->pkey_ctx, nullptr, R_PKEY_TYPE_ECC, &key) != 0)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    c->tmp_key = key;
    int32_t named = tls_ext_ecc_kernel_of(id);
    if (R_PKEY_set_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != 0 || ssl_apply_key_hint(key, s) != 0)
        return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_INTERNAL_ERROR);
    c->peer_pub.assign(point, point + plen);
    return 1;
}

int key_exchange(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_KEY_EXCHANGE;
    int kx = c->suite->kx;
    if (c->msg_type != kMtServerKeyExchange) {
        if (kx == SSL_KX_DHE || kx == SSL_KX_ECDHE)
            return fail(s, f, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
        keep_message(c);
        s->state = kStCertReq;
        return 1;
    }
    if (c->peer_key == nullptr)
        return fail(s, f, R_SSL_R_BAD_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
    Reader rd(c->msg.data(), c->need);
    int ok;
    if (kx == SSL_KX_DHE)
        ok = dhe_params(s, c, rd);
    else if (kx == SSL_KX_ECDHE)
        ok = ecdhe_params(s, c, rd);
    else
        return fail(s, f, R_SSL_R_TRIED_TO_USE_UNSUPPORTED_CIPHER, SSL_ALERT_HANDSHAKE_FAILURE);
    if (ok <= 0)
        return -1;
    if (ssl_key_validate(s, c->tmp_key, SSL_KEY_USE_EXCHANGE) != 0)
        return fail(s, f, kReasonKeyRefused, SSL_ALERT_HANDSHAKE_FAILURE);
    size_t params_len = c->need - rd.left();
    if (check_signature(s, c, rd, c->msg.data(), params_len) <= 0)
        return -1;
    s->state = kStCertReq;
    return 1;
}

int certificate_request(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_GET_CERTIFICATE_REQUEST;
    c->cert_req = 0;
    if (c->msg_type == kMtServerDone) {
        keep_message(c);
        s->state = kStDone;
        return 1;
    }
    if (c->msg_type != kMtCertificateRequest)
        return fail(s, f, R_SSL_R_WRONG_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
    Reader rd(c->msg.data(), c->need);
    unsigned n = 0;
    const unsigned char *types = nullptr;
    if (c->need <= 1 || !rd.u8(&n) || n == 0)
        return fail(s, f, R_SSL_R_MISSING_SUPPORTED_CERTIFICATE_TYPES, SSL_ALERT_DECODE_ERROR);
    if (!rd.bytes(n, &types))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    static const unsigned char kKnownTypes[] = {kCertTypeRsaSign,        kCertTypeDssSign,   kCertTypeRsaEphemeralDh,
                                                kCertTypeDssEphemeralDh, kCertTypeEcdsaSign, kCertTypeRsaFixedEcdh,
                                                kCertTypeEcdsaFixedEcdh};
    c->cert_types.clear();
    c->server_sigalgs.clear();
    for (unsigned i = 0; i < n; ++i) {
        bool known = std::memchr(kKnownTypes, types[i], sizeof kKnownTypes) != nullptr;
        bool repeat = std::find(c->cert_types.begin(), c->cert_types.end(), types[i]) != c->cert_types.end();
        if (known && !repeat)
            c->cert_types.push_back(types[i]);
    }
    if (s->version >= R_TLS1_2_VERSION) {
        unsigned sl = 0;
        const unsigned char *sa = nullptr;
        if (!rd.u16(&sl))
            return fail(s, f, R_SSL_R_MISSING_SUPPORTED_SIGNATURE_TYPES, SSL_ALERT_DECODE_ERROR);
        if ((sl & 1) || !rd.bytes(sl, &sa))
            return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
        for (unsigned i = 0; i + 1 < sl; i += 2)
            if (find_sigalg(sa[i], sa[i + 1]) != nullptr) {
                c->server_sigalgs.push_back(sa[i]);
                c->server_sigalgs.push_back(sa[i + 1]);
            }
    }
    unsigned total = 0;
    if (!rd.u16(&total) || total != rd.left())
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    // Each CA name must be one whole DER Name. With the lenient option a list that overruns or holds an
    // undecodable name ends there, without error.
    const bool lenient = (s->options[SSL_OPT_C] & R_SSL_OP_C_LENIENT_CA_NAMES) != 0;
    while (rd.left() > 0) {
        unsigned nl = 0;
        const unsigned char *name = nullptr;
        if (!rd.u16(&nl) || !rd.bytes(nl, &name)) {
            if (lenient)
                break;
            return fail(s, f, R_SSL_R_CA_DN_TOO_LONG, SSL_ALERT_DECODE_ERROR);
        }
        R_CERT_NAME *dn = nullptr;
        unsigned int used = 0;
        const int st = R_CERT_NAME_from_binary(s->ctx->cert_ctx, nullptr, nl, name, &used, &dn);
        R_CERT_NAME_delete(&dn);
        if (st != R_ERROR_NONE) {
            if (lenient) {
                R_SSL_ERR_clear();
                break;
            }
            return fail(s, f, R_ERR_R_ASN1_LIB, SSL_ALERT_DECODE_ERROR);
        }
        if (used != nl)
            return fail(s, f, R_SSL_R_CA_DN_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    }
    c->cert_req = 1;
    s->state = kStDone;
    return 1;
}

#ifdef HALV_TLS_TEST_OPTIONS
constexpr unsigned char kTestPmsFirstByte = 0x70;
#endif

int client_key_exchange(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_SEND_CLIENT_KEY_EXCHANGE;
    R_CR_CTX *cr = s->ctx->cr_ctx;
    Bytes body;
    unsigned char pms[1024];
    unsigned int pms_len = 0;
    int ok = 0;
    switch (c->suite->kx) {
    case SSL_KX_RSA: {
        if (c->peer_key == nullptr || R_PKEY_get_type(c->peer_key) != R_PKEY_TYPE_RSA)
            return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_HANDSHAKE_FAILURE);
        pms[0] = static_cast<unsigned char>(c->client_version >> 8);
        pms[1] = static_cast<unsigned char>(c->client_version);
        unsigned int got = 0;
        if (ssl_rand_bytes_of(s, SSL_RAND_PRIVATE, kPremasterLen - 2, pms + 2, &got) != 0 || got != kPremasterLen - 2)
            return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
        pms_len = kPremasterLen;
        R_CR *rsa = nullptr;
        unsigned char ct[1024];
        unsigned int n = sizeof ct;
        if (R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PUBLIC_ENCRYPT, &rsa) == 0 &&
            r_ck_asym_encrypt_init(rsa, c->peer_key) == 0 && r_ck_asym_encrypt(rsa, pms, pms_len, ct, &n) == 0 &&
            n > 0) {
#ifdef HALV_TLS_TEST_OPTIONS
            // Test settings: the server decrypts a damaged value, or the client keeps a secret of its own.
            if (s->options[SSL_OPT_B] & R_SSL_OP_B_TEST_BAD_PMS_BYTE2)
                ++ct[1];
            if (s->options[SSL_OPT_B] & R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1)
                pms[0] = kTestPmsFirstByte;
#endif
            if (s->version > R_SSL3_VERSION)
                put16(body, n);
            body.insert(body.end(), ct, ct + n);
            ok = 1;
        }
        R_CR_free(rsa);
        if (!ok) {
            R_MEM_cleanse(pms, sizeof pms);
            return fail(s, f, R_SSL_R_BAD_RSA_ENCRYPT, SSL_ALERT_INTERNAL_ERROR);
        }
        break;
    }
    case SSL_KX_DHE: {
        if (c->tmp_key == nullptr)
            return fail(s, f, R_SSL_R_UNABLE_TO_FIND_DH_PARAMETERS, SSL_ALERT_HANDSHAKE_FAILURE);
        R_ITEM pub = {0, nullptr};
        if (!ssl_dh_key_pair(c->tmp_key, cr, s, &c->kx) ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_DH_PUB_KEY, &pub) != 0 ||
            !ssl_dh_premaster(c->tmp_key, s, c->kx, pms, &pms_len, sizeof pms, c->peer_pub.data(),
                              static_cast<unsigned int>(c->peer_pub.size())))
            return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_ILLEGAL_PARAMETER);
        put16(body, pub.len);
        body.insert(body.end(), pub.data, pub.data + pub.len);
        break;
    }
    case SSL_KX_ECDHE: {
        if (c->tmp_key == nullptr)
            return fail(s, f, R_SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS, SSL_ALERT_HANDSHAKE_FAILURE);
        R_ITEM pub = {0, nullptr};
        if (!ssl_ecdh_key_pair(c->tmp_key, cr, s, &c->kx) ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_EC_PUBLIC, &pub) != 0)
            return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_INTERNAL_ERROR);
        // A point off the curve fails here, before anything is sent.
        if (!ssl_ecdh_premaster(c->tmp_key, s, c->kx, pms, &pms_len, sizeof pms, c->peer_pub.data(),
                                static_cast<unsigned int>(c->peer_pub.size())))
            return fail(s, f, R_ERR_R_BN_LIB, SSL_ALERT_ILLEGAL_PARAMETER);
        body.push_back(static_cast<unsigned char>(pub.len));
        body.insert(body.end(), pub.data, pub.data + pub.len);
        break;
    }
    default: return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_HANDSHAKE_FAILURE);
    }
    ok = ssl_master_secret(s, pms, pms_len);
    R_MEM_cleanse(pms, sizeof pms);
    if (!ok)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    start_message(c, kMtClientKeyExchange, body);
    s->state = kStClientKxSend;
    return 1;
}

// Usage bits of the server certificate: what its key type allows, less what its keyUsage extension withholds.
constexpr uint32_t kUseRsa = 0x01, kUseDsa = 0x02, kUseDh = 0x04, kUseEc = 0x08;
constexpr uint32_t kUseSign = 0x10, kUseEncrypt = 0x20, kUseExchange = 0x40;
constexpr int32_t kKuDigitalSignature = 0x80, kKuKeyEncipherment = 0x20, kKuKeyAgreement = 0x08;

// The server certificate must be usable for the suite's authentication and key exchange.
int check_cert_and_algorithm(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_CHECK_CERT_AND_ALGORITHM;
    int auth = c->suite->auth;
    if (auth == SSL_AUTH_NONE || c->chain.empty())
        return 1;
    R_CERT *leaf = c->chain[0];
    int32_t sig_alg = 0;
    R_CERT_get_info(leaf, R_CERT_INFO_OUTER_ALG_ID, &sig_alg);
    uint32_t bits = ssl_cert_type_bits(sig_alg, c->peer_key);
    int32_t ku = 0;
    int st = R_CERT_get_info(leaf, R_CERT_INFO_KEY_USAGE, &ku);
    if (st == R_ERROR_NONE) {
        if ((ku & kKuDigitalSignature) == 0)
            bits &= ~kUseSign;
        if ((ku & kKuKeyEncipherment) == 0)
            bits &= ~kUseEncrypt;
        if ((ku & kKuKeyAgreement) == 0)
            bits &= ~kUseExchange;
    } else if (st != R_ERROR_NOT_FOUND) {
        return fail(s, f, kReasonUnreadableKeyUsage, SSL_ALERT_HANDSHAKE_FAILURE);
    }
    auto has = [bits](uint32_t want) { return (bits & want) == want; };
    // Under RSA key transport the server's key only deciphers: its signing bit is not asked for.
    if (auth == SSL_AUTH_RSA && c->suite->kx != SSL_KX_RSA && !has(kUseRsa | kUseSign))
        return fail(s, f, R_SSL_R_MISSING_RSA_SIGNING_CERT, SSL_ALERT_HANDSHAKE_FAILURE);
    if (auth == SSL_AUTH_ECDSA && !has(kUseEc | kUseSign))
        return fail(s, f, R_SSL_R_MISSING_ECDSA_CAPABLE_PUBLIC_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
    if (auth == SSL_AUTH_DSS && !has(kUseDsa | kUseSign))
        return fail(s, f, R_SSL_R_MISSING_DSA_SIGNING_CERT, SSL_ALERT_HANDSHAKE_FAILURE);
    if (c->suite->kx == SSL_KX_RSA && !has(kUseRsa | kUseEncrypt))
        return fail(s, f, R_SSL_R_MISSING_RSA_ENCRYPTING_CERT, SSL_ALERT_HANDSHAKE_FAILURE);
    if (c->suite->kx == SSL_KX_DHE && !has(kUseDh | kUseExchange) && c->tmp_key == nullptr)
        return fail(s, f, R_SSL_R_MISSING_DH_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
    return 1;
}

// The TLS curve id of an EC key's named curve, 0 when it has none.
uint32_t tls_curve_of(R_PKEY *key)
{
    int32_t named = 0;
    if (key == nullptr || R_PKEY_get_type(key) != R_PKEY_TYPE_ECC ||
        R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != R_ERROR_NONE)
        return 0;
    return tls_ext_ecc_curve_from_kernel(named);
}

// The entry of the certificate set to send: for each type the server accepts, in its order, the entries with a
// certificate and a key of a kind that pairs with it. Facing an EC server key, an EC entry must be on a curve this
// client offers (and, to sign, its keyUsage must allow signing); one on the server key's curve is preferred, else
// the first that fits.
const SSL_CERT_PKEY *choose_certificate(const R_SSL *s, const SSL_CLNT *c)
{
    const R_SSL_CERT *set = s->cert != nullptr ? s->cert : s->ctx->cert;
    if (set == nullptr)
        return nullptr;
    bool server_ec = c->peer_key != nullptr && R_PKEY_get_type(c->peer_key) == R_PKEY_TYPE_ECC;
    uint32_t server_curve = server_ec ? tls_curve_of(c->peer_key) : 0;
    for (unsigned char type : c->cert_types) {
        const SSL_CERT_PKEY *first = nullptr;
        for (int i = 0; i < set->count; ++i) {
            const SSL_CERT_PKEY &e = set->entries[i];
            if (e.cert == nullptr || e.key == nullptr)
                continue;
            bool ec = e.kind == SSL_PKEY_ECDSA || e.kind == SSL_PKEY_EC;
            bool pairs = (type == kCertTypeRsaSign && e.kind == SSL_PKEY_RSA) ||
                         (type == kCertTypeDssSign && e.kind == SSL_PKEY_DSA) ||
                         // A certificate without key usage limits nothing: its EC key may sign too.
                         (type == kCertTypeEcdsaSign && ec);
            if (!pairs)
                continue;
            if (!server_ec)
                return &e;
            if (ec) {
                uint32_t curve = tls_curve_of(e.key);
                bool offered = false;
                for (const uint32_t *l = ssl_get_curves(s); curve != 0 && *l != 0; ++l)
                    offered = offered || *l == curve;
                if (!offered)
                    continue;
                int32_t ku = 0;
                if (type == kCertTypeEcdsaSign && R_CERT_get_info(e.cert, R_CERT_INFO_KEY_USAGE, &ku) == R_ERROR_NONE &&
                    (ku & kKuDigitalSignature) == 0)
                    continue;
                if (curve == server_curve)
                    return &e;
            }
            if (first == nullptr)
                first = &e;
        }
        if (first != nullptr)
            return first;
    }
    return nullptr;
}

// The signature pair for our key: the server's first that suits the key, the suite's digest preferred.
const SigAlg *choose_sigalg(const SSL_CLNT *c, const SSL_CERT_PKEY *own)
{
    return pick_sigalg(c->server_sigalgs, sig_of_kind(own->kind), c->suite);
}

// Asks the application for a certificate and key; 1 with c->own set where it gave both (else none), -1 while it
// wants to be asked again, or on failure.
int ask_client_cert(R_SSL *s, SSL_CLNT *c)
{
    R_CERT *cert = nullptr;
    R_PKEY *key = nullptr;
    int answer = s->ctx->client_cert_cb(s, &cert, &key);
    if (answer < 0) {
        s->rwstate = SSL_X509_LOOKUP;
        return -1;
    }
    s->rwstate = SSL_NOTHING;
    int ret = 1;
    if (answer == 1 && (cert == nullptr || key == nullptr)) {
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_SEND_CLIENT_CERTIFICATE, R_SSL_R_BAD_DATA_RETURNED_BY_CALLBACK,
                      __FILE__, __LINE__);
    } else if (answer == 1) {
        R_SSL_CERT *set = ssl_own_cert_set(s);
        if (set == nullptr || ssl_set_cert(set, cert) != 1 || ssl_set_pkey(set, key) != 1 || set->current < 0)
            ret = fail(s, R_SSL_F_SSL3_SEND_CLIENT_CERTIFICATE, R_SSL_R_MISSING_SUITABLE_CERTIFICATE_KEY,
                       SSL_ALERT_INTERNAL_ERROR);
        else if (set->entries[set->current].cert != nullptr && set->entries[set->current].key != nullptr)
            c->own = &set->entries[set->current];
    }
    R_CERT_delete(cert);
    R_PKEY_delete(&key);
    return ret;
}

// SSL 3.0 has no empty certificate list: a warning says there is none, and no CertificateVerify follows.
int no_certificate(R_SSL *s, SSL_CLNT *c)
{
    c->cert_req = 0;
    c->out.clear();
    if (ssl3_send_alert(s, SSL3_AL_WARNING, SSL_ALERT_NO_CERTIFICATE) <= 0 && s->s3->alert_dispatch) {
        s->rwstate = SSL_WRITING;
        return -1;
    }
    s->state = kStClientKx;
    return 1;
}

int client_certificate(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_SEND_CLIENT_CERTIFICATE;
    c->own = choose_certificate(s, c);
    if (c->own == nullptr && s->ctx->client_cert_cb != nullptr) {
        int st = ask_client_cert(s, c);
        if (st <= 0)
            return st;
    }
    // A signature is only made where this client can make it.
    if (c->own != nullptr && s->version >= R_TLS1_2_VERSION && choose_sigalg(c, c->own) == nullptr)
        c->own = nullptr;
    // SSL 3.0 signs its own digest construction, made here for RSA only.
    if (c->own != nullptr && s->version < R_TLS1_VERSION && c->own->kind != SSL_PKEY_RSA)
        c->own = nullptr;
    if (c->own == nullptr && s->version < R_TLS1_VERSION)
        return no_certificate(s, c);
    Bytes body;
    if (c->own != nullptr) {
        // The certificate's chain, completed from the context's store.
        unsigned char *msg = nullptr;
        size_t len = 0;
        if (SSL3_OUTPUT_CERT_CHAIN(s, c->own->cert, &msg, &len) <= 0)
            return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
        body.assign(msg + kHsHeader, msg + len);
        R_MEM_free(s->mem, msg);
        c->cert_req = 1;
    } else {
        c->cert_req = 2;
        put24(body, 0);
    }
    start_message(c, kMtCertificate, body);
    s->state = kStClientCertSend;
    return 1;
}

// The client's certificate by reference: the body is what the application put into its client_certificate_url
// extension (the URL and hash list). CertificateVerify follows when this client holds a key it can sign with.
int certificate_url(R_SSL *s, SSL_CLNT *c)
{
    TLS_EXT *e = nullptr;
    TLS_EXT_DATA d = {0, nullptr};
    if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_CLIENT_CERT_URL, &e, nullptr) != 0 ||
        TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d) != 0)
        return fail(s, R_SSL_F_SSL3_SEND_CLIENT_CERTIFICATE, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    c->own = choose_certificate(s, c);
    if (c->own != nullptr && s->version >= R_TLS1_2_VERSION && choose_sigalg(c, c->own) == nullptr)
        c->own = nullptr;
    c->cert_req = c->own != nullptr ? 1 : 2;
    start_message(c, kMtCertificateUrl, Bytes(d.data, d.data + d.len));
    s->state = kStCertUrlSend;
    return 1;
}

int client_verify(R_SSL *s, SSL_CLNT *c)
{
    const int f = R_SSL_F_SSL3_SEND_CLIENT_VERIFY;
    SSL_REC *r = ssl_rec_get(s);
    R_CR_CTX *cr = s->ctx->cr_ctx;
    Bytes body;
    unsigned char sig[1024];
    unsigned int n = sizeof sig;
    int ok = 0;
    if (s->version >= R_TLS1_2_VERSION) {
        const SigAlg *a = choose_sigalg(c, c->own);
        if (a == nullptr)
            return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_HANDSHAKE_FAILURE);
        body.push_back(a->hash);
        body.push_back(a->sig);
        ok = sign_data(s, c->own->key, a->alg, r->hs.msgs, r->hs.msg_len, sig, &n);
    } else if (c->own->kind != SSL_PKEY_RSA) {
        // DSA and ECDSA sign the SHA-1 hash of the transcript alone, with no signature pair before it.
        R_CR *signer = nullptr;
        int alg = c->own->kind == SSL_PKEY_DSA ? R_CR_ID_SHA1_DSA : R_CR_ID_SHA1_ECDSA;
        if (R_CR_new(cr, R_CR_CLASS_SIGNATURE, alg, 0, &signer) == 0 && ssl_apply_cr_hint(signer, s) == 0 &&
            R_CR_sign_init(signer, c->own->key) == 0 &&
            R_CR_sign(signer, r->hs.msgs, static_cast<unsigned int>(r->hs.msg_len), sig, &n) == 0)
            ok = 1;
        R_CR_free(signer);
    } else {
        // RSA over the MD5 and SHA-1 transcript hashes, without a digest identifier.
        unsigned char md[2 * SSL_MAX_MAC];
        int a = ssl_verify_digest(s, 1, md);
        int b = a > 0 ? ssl_verify_digest(s, 2, md + a) : 0;
        R_CR *rsa = nullptr;
        if (b > 0 && R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PRIVATE_ENCRYPT, &rsa) == 0 &&
            r_ck_asym_encrypt_init(rsa, c->own->key) == 0 && ssl_apply_rsa_word(rsa, s, c->own->key) == 0 &&
            r_ck_asym_encrypt(rsa, md, static_cast<unsigned int>(a + b), sig, &n) == 0)
            ok = 1;
        R_CR_free(rsa);
    }
    if (!ok)
        return fail(s, f, R_ERR_R_RSA_LIB, SSL_ALERT_INTERNAL_ERROR);
    put16(body, n);
    body.insert(body.end(), sig, sig + n);
    start_message(c, kMtCertificateVerify, body);
    s->state = kStClientVerifySend;
    return 1;
}

int server_finished(R_SSL *s, SSL_CLNT *c)
{
    if (read_finished(s, c) <= 0)
        return -1;
    // A resumed handshake answers with its own ChangeCipherSpec and Finished.
    s->state = c->hit ? kStCcs : kStOk;
    return 1;
}

bool is_start_state(int state)
{
    switch (state) {
    case SSL_ST_RENEGOTIATE:
    case SSL_ST_CONNECT:
    case SSL_ST_BEFORE_CONNECT:
    case kStBeforeConnectOk:
    case kStConnectOk: return true;
    default: return false;
    }
}

// Starts a connect: the message reader is emptied and the write channel's buffer made.
int start_connect(R_SSL *s, SSL_CLNT *c)
{
    s->server = 0;
    c->msg.clear();
    c->got = 0;
    c->reuse = 0;
    // The buffering channel is made now and put in front of the write channel once the hello is out.
    if (s->wbio != nullptr && !ssl_set_wbio_buffering(s, 0))
        return fail(s, R_SSL_F_SSL3_CONNECT, R_ERR_R_BUF_LIB, 0);
    s->state = kStHello;
    return 1;
}

// A new handshake on an established connection.
int start_renegotiation(R_SSL *s, SSL_CLNT *c)
{
    c->renegotiating = 1;
    return start_connect(s, c);
}

int send_client_hello(R_SSL *s, SSL_CLNT *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    // The client's next messages collect in the buffer and leave together at the flush after Finished.
    if (s->bbio != nullptr && !ssl_set_wbio_buffering(s, 1))
        return fail(s, R_SSL_F_SSL3_CONNECT, R_ERR_R_BUF_LIB, 0);
    s->state = kStSrvHello;
    return 1;
}

int read_server_hello(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStSrvHello, kStSrvHelloBody, kMtServerHello, kMaxServerHello);
    return ret <= 0 ? ret : server_hello(s, c);
}

int run_server_extensions(R_SSL *s, SSL_CLNT *c)
{
    int ret = process_server_extensions(s, c);
    if (ret <= 0)
        return ret;
    s->state = kStSrvHelloDone;
    return 1;
}

int read_server_certificate(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStSrvCert, kStSrvCertBody, kAnyType, cert_limit(s));
    return ret <= 0 ? ret : server_certificate(s, c);
}

int read_certificate_status(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStStatus, kStStatusBody, kAnyType, cert_limit(s));
    if (ret <= 0)
        return ret;
    if (c->msg_type == kMtCertificateStatus && c->need > kMaxStatus)
        return fail(s, R_SSL_F_SSL3_GET_MESSAGE, R_SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_ALERT_ILLEGAL_PARAMETER);
    return certificate_status(s, c);
}

int read_key_exchange(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStKeyExch, kStKeyExchBody, kAnyType, cert_limit(s));
    if (ret <= 0)
        return ret;
    if ((ret = key_exchange(s, c)) <= 0)
        return ret;
    return check_cert_and_algorithm(s, c) <= 0 ? -1 : 1;
}

int read_certificate_request(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStCertReq, kStCertReqBody, kAnyType, cert_limit(s));
    return ret <= 0 ? ret : certificate_request(s, c);
}

// ServerHelloDone: empty, and after a certificate unless the suite authenticates none. Then our certificate (or
// its URL) where one was asked for, else the key exchange.
int read_server_done(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStDone, kStDoneBody, kMtServerDone, kMaxServerDone);
    if (ret <= 0)
        return ret;
    if (c->need != 0)
        return fail(s, R_SSL_F_SSL3_GET_SERVER_DONE, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (c->chain.empty() && c->suite->auth != SSL_AUTH_NONE)
        return fail(s, R_SSL_F_SSL3_GET_SERVER_DONE, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
    if (!c->cert_req)
        s->state = kStClientKx;
    else
        s->state = s->ext_list != nullptr &&
                           TLS_EXT_F_EXT_LIST_CHECK_TYPE(s->ext_list, TLS_EXT_TYPE_CLIENT_CERT_URL) == R_ERROR_NONE
                       ? kStCertUrl
                       : kStClientCert;
    return 1;
}

int send_certificate_url(R_SSL *s, SSL_CLNT *c)
{
    if (s->version < R_TLS1_VERSION)
        return no_certificate(s, c);
    return send_then(s, c, kStClientKx);
}

int send_client_finished(R_SSL *s, SSL_CLNT *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    c->next_state = c->hit ? kStOk : kStSrvFinished;
    ssl_rec_get(s)->ccs_ok = c->hit ? 0 : 1;
    s->state = kStFlush;
    s->s3->flags &= ~static_cast<uint32_t>(SSL3_FLAGS_DELAY_CLIENT_FINISHED);
    // Done at once: the buffered flight leaves with the first application bytes; after a full handshake the
    // record layer reads the server's ChangeCipherSpec and Finished later.
    if (s->options[SSL_OPT_A] & (c->hit ? R_SSL_OP_A_EARLY_DONE_RESUMED : R_SSL_OP_A_EARLY_DONE_FULL)) {
        s->s3->flags |= SSL3_FLAGS_DELAY_CLIENT_FINISHED | (c->hit ? 0u : SSL3_FLAGS_SERVER_FINISHED_PENDING);
        s->state = kStOk;
    }
    return 1;
}

int flush_flight(R_SSL *s, SSL_CLNT *c)
{
    if (flush_output(s) <= 0)
        return -1;
    s->state = c->next_state;
    return 1;
}

int read_server_finished(R_SSL *s, SSL_CLNT *c)
{
    int ret = get_message(s, c, kStSrvFinished, kStSrvFinishedBody, kMtFinished, kMaxFinished);
    return ret <= 0 ? ret : server_finished(s, c);
}

// One state of the client: each message read or written has its own function.
int step(R_SSL *s, SSL_CLNT *c)
{
    if (ssl_rec_get(s) == nullptr)
        return fail(s, R_SSL_F_SSL3_CONNECT, R_ERR_R_MALLOC_FAILURE, 0);
    switch (s->state) {
    case SSL_ST_RENEGOTIATE: return start_renegotiation(s, c);
    case SSL_ST_CONNECT:
    case SSL_ST_BEFORE_CONNECT:
    case kStBeforeConnectOk:
    case kStConnectOk: return start_connect(s, c);
    case kStHello: return client_hello(s, c);
    case kStHelloSend: return send_client_hello(s, c);
    case kStSrvHello:
    case kStSrvHelloBody: return read_server_hello(s, c);
    case kStSrvHelloExt: return run_server_extensions(s, c);
    case kStSrvHelloDone: return server_hello_done(s, c);
    case kStSrvCert:
    case kStSrvCertBody: return read_server_certificate(s, c);
    case kStStatus:
    case kStStatusBody: return read_certificate_status(s, c);
    case kStVerify: return verify_chain(s, c);
    case kStKeyExch:
    case kStKeyExchBody: return read_key_exchange(s, c);
    case kStCertReq:
    case kStCertReqBody: return read_certificate_request(s, c);
    case kStDone:
    case kStDoneBody: return read_server_done(s, c);
    case kStCertUrl: return certificate_url(s, c);
    case kStCertUrlSend: return send_certificate_url(s, c);
    case kStClientCert: return client_certificate(s, c);
    case kStClientCertSend: return send_then(s, c, kStClientKx);
    case kStClientKx: return client_key_exchange(s, c);
    case kStClientKxSend: return send_then(s, c, c->cert_req == 1 ? kStClientVerify : kStCcs);
    case kStClientVerify: return client_verify(s, c);
    case kStClientVerifySend: return send_then(s, c, kStCcs);
    case kStCcs: return write_ccs(s, c, kStCcsSend);
    case kStCcsSend: return send_ccs(s, c, R_SSL_F_SSL3_CONNECT, SSL_CHANGE_CLIENT, kStFinished);
    case kStFinished: return write_finished(s, c, R_SSL_F_SSL3_CONNECT, SSL_CHANGE_CLIENT, kStFinishedSend);
    case kStFinishedSend: return send_client_finished(s, c);
    case kStFlush: return flush_flight(s, c);
    case kStSrvFinished:
    case kStSrvFinishedBody: return read_server_finished(s, c);
    default: return fail(s, R_SSL_F_SSL3_CONNECT, R_SSL_R_UNKNOWN_STATE, 0);
    }
}

}  // namespace

extern "C" {

int ssl3_connect(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return -1;
    if (s->state == SSL_ST_ERR_CLNT)
        return -1;
    SSL_CLNT *c = clnt_of(s);
    if (c == nullptr) {
        SSL_ERR(s, R_SSL_F_SSL3_CONNECT, R_ERR_R_MALLOC_FAILURE);
        return -1;
    }
    int ret = ssl_io::run_states(s, c, kStOk, R_SSL_CB_CONNECT_LOOP, R_SSL_CB_CONNECT_EXIT, is_start_state, step);
    if (ret <= 0)
        return ret;
    if (s->s3->flags & SSL3_FLAGS_SERVER_FINISHED_PENDING) {
        // Done before the server's Finished: the handshake values stay until the record layer has read it.
        report_done(s, R_SSL_CB_CONNECT_EXIT);
        return 1;
    }
    // Established: a full handshake's session keeps what a later one may resume.
    keep_master_secret(s, c);
    R_SSL_SESSION *sess = s->session;
    if (sess != nullptr)
        ssl_ctx_update_cache(s->ctx, s, sess, SSL_SC_MODE_CLIENT, c->hit);
    ssl_ctx_sess_count(s->ctx, c->hit ? SSL_SESS_STAT_HITS : SSL_SESS_STAT_CONNECT_GOOD);
    c->end_handshake();
    ssl_cleanup_key_block(s);
    if (!(s->s3->flags & SSL3_FLAGS_DELAY_CLIENT_FINISHED))
        ssl_free_wbio_buffer(s);
    s->rwstate = SSL_NOTHING;
    report_done(s, R_SSL_CB_CONNECT_EXIT);
    return 1;
}

void ssl_clnt_free(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return;
    delete s->s3->clnt;
    s->s3->clnt = nullptr;
}

int r_ssl_get_stapled_response(const R_SSL *s, R_ITEM *out)
{
    if (s == nullptr || out == nullptr || s->s3 == nullptr || s->s3->clnt == nullptr || s->s3->clnt->status.empty())
        return 0;
    out->data = s->s3->clnt->status.data();
    out->len = static_cast<unsigned int>(s->s3->clnt->status.size());
    return 1;
}

int ssl_clnt_peer_chain(R_SSL *s, R_CERT ***certs, int *count)
{
    if (s == nullptr || s->s3 == nullptr || s->s3->clnt == nullptr)
        return 0;
    *certs = s->s3->clnt->chain.data();
    *count = static_cast<int>(s->s3->clnt->chain.size());
    return 1;
}

}  // extern "C"

extern "C" int ssl_set_curves(R_SSL *s, const uint32_t *list)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    uint32_t *copy = nullptr;
    if (list != nullptr) {
        int st = tls_ext_ecc_check_list(list);
        if (st != 0) {
            ssl_put_error(s, R_ERR_LIB_TLS_EXT, R_TLS_EXT_F_ECC_CREATE, R_TLS_EXT_R_UNSUPPORTED_NAMED_CURVE, __FILE__,
                          __LINE__);
            return st;
        }
        size_t n = 0;
        while (list[n] != 0)
            ++n;
        void *p = nullptr;
        if (R_MEM_alloc(s->mem, static_cast<unsigned int>((n + 1) * sizeof(uint32_t)), &p) != 0) {
            SSL_ERR(s, R_SSL_F_SSL3_CLIENT_HELLO, R_ERR_R_MALLOC_FAILURE);
            return R_ERROR_ALLOC_FAILURE;
        }
        copy = static_cast<uint32_t *>(p);
        std::memcpy(copy, list, (n + 1) * sizeof(uint32_t));
    }
    if (s->curves != nullptr)
        R_MEM_free(s->mem, s->curves);
    s->curves = copy;
    // An offered curves entry refers to the old array; the next ClientHello makes it anew.
    if (s->ext_list != nullptr)
        TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(s->ext_list, TLS_EXT_TYPE_CURVES);
    return 0;
}

extern "C" int R_SSL_set_curves(R_SSL *s, const uint32_t *curves)
{
    return ssl_set_curves(s, curves);
}

extern "C" void R_SSL_CTX_set_client_cert_cb(R_SSL_CTX *ctx, R_SSL_CLIENT_CERT_CB cb)
{
    if (ctx != nullptr)
        ctx->client_cert_cb = cb;
}

extern "C" void R_SSL_set_key_validate_cb(R_SSL *s, R_SSL_KEY_VALIDATE_CB cb, void *arg)
{
    if (s == nullptr)
        return;
    s->key_validate_cb = cb;
    s->key_validate_arg = arg;
}

extern "C" const uint32_t *ssl_get_curves(const R_SSL *s)
{
    return s != nullptr && s->curves != nullptr ? s->curves : tls_ext_ecc_default_curves();
}

extern "C" int ssl_verify_alert(int result)
{
    struct Row {
        int status;
        int alert;
    };
    static const Row kRows[] = {{1, SSL_ALERT_UNKNOWN_CA},
                                {5, SSL_ALERT_UNKNOWN_CA},
                                {6, SSL_ALERT_UNKNOWN_CA},
                                {7, SSL_ALERT_UNKNOWN_CA},
                                {14, SSL_ALERT_UNKNOWN_CA},
                                {2, SSL_ALERT_DECRYPT_ERROR},
                                {15, SSL_ALERT_DECRYPT_ERROR},
                                {3, SSL_ALERT_BAD_CERTIFICATE},
                                {12, SSL_ALERT_BAD_CERTIFICATE},
                                {13, SSL_ALERT_BAD_CERTIFICATE},
                                {4, SSL_ALERT_CERTIFICATE_EXPIRED},
                                {16, SSL_ALERT_CERTIFICATE_EXPIRED},
                                {8, SSL_ALERT_CERTIFICATE_REVOKED},
                                {10, SSL_ALERT_HANDSHAKE_FAILURE},
                                {11, SSL_ALERT_INTERNAL_ERROR},
                                {22, SSL_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE},
                                {23, SSL_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE},
                                {R_SSL_VERIFY_STATUS_HOST_MISMATCH, SSL_ALERT_BAD_CERTIFICATE},
                                {R_SSL_VERIFY_STATUS_KEY_PURPOSE, SSL_ALERT_UNSUPPORTED_CERTIFICATE}};
    for (const Row &r : kRows)
        if (r.status == result)
            return r.alert;
    return SSL_ALERT_CERTIFICATE_UNKNOWN;
}
