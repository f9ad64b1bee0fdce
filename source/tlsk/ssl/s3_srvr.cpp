// The server side of the SSL 3.0 / TLS 1.0-1.2 handshake: a state machine
// that reads and checks the client's messages, builds the server's, and
// returns to the caller whenever the channels must wait.
//
// Every field of a client message is read through a bounds-checked reader:
// a short or overrunning field ends the handshake with decode_error, never a
// read past the message. The RSA pre-master secret is checked without
// branching on it, and any fault in it only shows as a failed Finished.

#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "r_cert.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_hs.h"
#include "source/tlsk/ssl/ssl_msg_io.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_srvr.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_url.h"

namespace {

using namespace ssl_hs;
using namespace ssl_hs::srvr;
using ssl_io::cert_limit;
using ssl_io::kAnyType;
using ssl_io::kHsHeader;
using ssl_io::put16;
using ssl_io::put24;
using ssl_io::Reader;

constexpr size_t kMinCertUrlBody = 3; /* chain type and the 2-byte list length */
constexpr size_t kMaxU16 = 0xFFFF;    /* the most a 2-byte length field carries */

// Message size limits.
constexpr size_t kMaxClientHello = 16384;
constexpr size_t kMaxClientKx = 8192;
constexpr size_t kMaxCertVerify = 2 + 2 + 1024;  // pair, length and a signature of an 8192-bit key
constexpr size_t kMaxFinished = 64;
constexpr size_t kMaxSessionId = 32;
constexpr size_t kPremasterLen = 48;
constexpr int kCurveTypeNamed = 3;
constexpr uint32_t kCurveP256 = 23;
constexpr unsigned kMaxPointLen = 255;  // a one-byte length
constexpr unsigned kStatusOcsp = 1;
constexpr size_t kCaNameLess = 2;
constexpr size_t kMaxStatusResponse = 0xffffff;
constexpr int32_t kFfdhe2048 = 256;  // the named 2048-bit group used when none is configured

int fail(R_SSL *s, int func, int reason, int desc);

void append(Bytes &b, const unsigned char *p, size_t n)
{
    if (n > 0)
        b.insert(b.end(), p, p + n);
}

// All ones when a == b, else zero, without a branch.
unsigned ct_eq(unsigned a, unsigned b)
{
    unsigned x = a ^ b;
    return 0u - (((x | (0u - x)) >> 31) ^ 1u);
}

}  // namespace

// CA names for CertificateRequest, each the DER of a certificate's subject.
struct SSL_CA_NAMES {
    std::vector<Bytes> names;
    size_t total = 0; /* bytes on the wire: each name with its 2-byte length */
};

// The server's handshake values.
struct SSL_SRVR : ssl_hs::Core {
    SSL_SRVR() : Core(::fail) {}

    int cert_req = 0;                  // a certificate was asked for
    int scsv = 0;                      // the client sent the signalling suite value
    int fit_curves = 0;                // the extension callbacks of this ClientHello are running
    int done_once = 0;                 // a handshake has completed on the connection
    int hello_requested = 0;           // we sent HelloRequest: the client's next ClientHello answers it
    int request_only = 0;              // this run of the state machine only sent HelloRequest
    int url_agreed = 0;                // we took up client_certificate_url: CertificateURL may replace Certificate
    TLS_URL_LIST *url_list = nullptr;  // the URLs of the client's CertificateURL (point into url_body)
    Bytes url_body;
    Bytes peer_sigalgs;                       // the client's signature_algorithms pairs we know, in its order
    std::vector<uint32_t> client_curves;      // the curves the client offered that we know, in its order
    int curves_sent = 0;                      // it sent a supported-curves extension
    int status_requested = 0;                 // it asked for an OCSP response (status_request of type ocsp)
    SSL_SUITE_LIST *client_suites = nullptr;  // the client's suites, for a choice made again
    Bytes status_response;                    // the OCSP response to staple, empty for none
    const SSL_CERT_PKEY *own = nullptr;       // the certificate and key sent
    size_t cv_len = 0;                        // bytes of the transcript a CertificateVerify signs
    unsigned char cv_md[2 * SSL_MAX_MAC] = {};
    int cv_md_len = 0;

    void clear_url()
    {
        tls_ext_url_list_free(url_list);
        url_list = nullptr;
        url_body.clear();
    }
    void clear_exchange()
    {
        clear_chain();
        free_exchange_keys();
    }
    void clear_suites()
    {
        ssl_suite_list_free(client_suites);
        client_suites = nullptr;
    }
    ~SSL_SRVR()
    {
        clear_suites();
        clear_exchange();
        clear_url();
        R_MEM_cleanse(cv_md, sizeof cv_md);
    }
};

namespace {

SSL_SRVR *srvr_of(R_SSL *s)
{
    if (s->s3->srvr == nullptr)
        s->s3->srvr = new (std::nothrow) SSL_SRVR;
    return s->s3->srvr;
}

// Replaces one byte field of the connection's server state by a copy of the len bytes at p.
int set_srvr_bytes(R_SSL *s, Bytes SSL_SRVR::*field, const unsigned char *p, size_t len)
{
    SSL_SRVR *c = srvr_of(s);
    if (c == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    try {
        (c->*field).assign(p, p + len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

// Records an error; sends the fatal alert desc (0: none); -1.
int fail(R_SSL *s, int func, int reason, int desc)
{
    ssl_put_error(s, R_ERR_LIB_SSL, func, reason, __FILE__, __LINE__);
    ssl_drop_session(s);
    if (desc > 0)
        ssl3_send_alert(s, SSL3_AL_FATAL, desc);
    s->state = SSL_ST_ERR_SRVR;
    return -1;
}

const R_SSL_CERT *cert_set(const R_SSL *s)
{
    return s->cert != nullptr ? s->cert : s->ctx->cert;
}

// Reads one handshake message: its body in c->msg[0, c->need). 1 when whole; <= 0 to return.
int get_message(R_SSL *s, SSL_SRVR *c, int st_header, int st_body, int expected, size_t max)
{
    return ssl_io::read_message(s, c, st_header, st_body, expected, max, R_SSL_F_SSL3_GET_CLIENT_HELLO, fail);
}

// The highest version at or below the client's that the method and the options allow; 0 when none.
int choose_version(const R_SSL *s, int client)
{
    return highest_version(s, client);
}

// The server method record of a version.
const R_SSL_METHOD *server_method_of(int v)
{
    switch (v) {
    case R_TLS1_2_VERSION: return R_SSL_TLS12_server_method();
    case R_TLS1_1_VERSION: return R_SSL_TLS11_server_method();
    case R_TLS1_VERSION: return R_SSL_TLS10_server_method();
    case R_SSL3_VERSION: return R_SSL_SSL3_server_method();
    default: return nullptr;
    }
}

// Whether this handshake staples a response: the client asked for one, one is set, and a certificate is sent.
bool stapling(const SSL_SRVR *c)
{
    return c->status_requested && !c->status_response.empty() && !c->hit && c->suite->auth != SSL_AUTH_NONE;
}

// Appends a copy of e to the list and frees e; true on success.
bool add_ext(TLS_EXT_LIST *l, TLS_EXT *e)
{
    int st = TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e);
    TLS_EXT_free(e);
    return st == R_ERROR_NONE;
}

// Gives e the callback cb and appends a copy of it to the list; e is freed either way; true on success.
bool add_ext_cb(TLS_EXT_LIST *l, TLS_EXT *e, TLS_EXT_CB cb)
{
    TLS_EXT_CB_INFO info = {cb, nullptr, nullptr};
    if (TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &info) != R_ERROR_NONE) {
        TLS_EXT_free(e);
        return false;
    }
    return add_ext(l, e);
}

void set_mode(TLS_EXT_LIST *l, unsigned type, int mode)
{
    TLS_EXT *e = nullptr;
    if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(l, type, &e, nullptr) == R_ERROR_NONE)
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_MODE, &mode);
}

// renegotiation_info of the client, checked against the Finished values of the handshake before (none on a first
// handshake): the client's, then ours.
int srv_renegotiation_info(TLS_EXT *ext, R_SSL *s, void *)
{
    SSL_SRVR *c = s != nullptr && s->s3 != nullptr ? s->s3->srvr : nullptr;
    if (c == nullptr || !c->renegotiating)
        return tls_ext_server_renegotiation_info(ext, s, nullptr);
    unsigned char prev[2 * SSL_MAX_MAC];
    std::memcpy(prev, c->peer_finished, static_cast<size_t>(c->peer_finished_len));
    std::memcpy(prev + c->peer_finished_len, c->own_finished, static_cast<size_t>(c->own_finished_len));
    TLS_EXT_DATA d = {static_cast<uint32_t>(c->peer_finished_len + c->own_finished_len), prev};
    int st = tls_ext_server_renegotiation_info(ext, s, &d);
    R_MEM_cleanse(prev, sizeof prev);
    return st;
}

// status_request of the client: only the status type matters here, the responder list and request extensions are
// the client's wishes. Whether it is answered is settled once the callbacks ran.
int srv_status_request(TLS_EXT *ext, R_SSL *s, void *)
{
    SSL_SRVR *c = s != nullptr && s->s3 != nullptr ? s->s3->srvr : nullptr;
    TLS_EXT_DATA d = {0, nullptr};
    if (ext == nullptr || TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &d) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    if (c != nullptr)
        c->status_requested = d.len > 0 && d.data[0] == kStatusOcsp;
    int done = TLS_EXT_MODE_DONE;
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

// The alert the failing entry of the connection's list left; internal_error when none did.
int entry_alert(const R_SSL *s)
{
    int count = 0;
    if (s->ext_list != nullptr)
        TLS_EXT_F_EXT_LIST_GET_INFO(s->ext_list, 0, &count);
    for (int i = 0; i < count; ++i) {
        TLS_EXT *e = nullptr;
        int a = 0;
        if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(s->ext_list, i, &e) == R_ERROR_NONE &&
            TLS_EXT_GET_INFO(e, TLS_EXT_INFO_ALERT, &a) == R_ERROR_NONE && a > 0)
            return a;
    }
    return SSL_ALERT_INTERNAL_ERROR;
}

// The server's list for this ClientHello: what the application configured, with the entries the server itself
// negotiates added when missing (supported curves, never written; signature_algorithms at TLS 1.2;
// status_request when a response is set to staple) and a fresh renegotiation_info unless secure renegotiation is
// off for this peer.
bool build_server_list(R_SSL *s, SSL_SRVR *c)
{
    if (s->ext_list == nullptr && TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &s->ext_list) != R_ERROR_NONE)
        return false;
    TLS_EXT_LIST *l = s->ext_list;
    TLS_EXT *e = nullptr;
    if (!c->hit) {
        if (s->version >= R_TLS1_2_VERSION && TLS_EXT_F_EXT_LIST_CHECK_TYPE(l, TLS_EXT_TYPE_SIG_ALGS) != 0 &&
            (tls_ext_signature_algorithms_new(nullptr, 0, s->mem, &e) != R_ERROR_NONE || !add_ext(l, e)))
            return false;
        // Without an entry of its own the client's curves would be ignored: by default every curve the library
        // knows is acceptable, and the ECDHE curve is then chosen from the client's list.
        if (TLS_EXT_F_EXT_LIST_CHECK_TYPE(l, TLS_EXT_TYPE_CURVES) != 0 &&
            (TLS_EXT_F_ECC_CREATE(tls_ext_ecc_supported_curves(), 1, s->mem, &e) != R_ERROR_NONE || !add_ext(l, e)))
            return false;
        if (!c->status_response.empty() && TLS_EXT_F_EXT_LIST_CHECK_TYPE(l, TLS_EXT_TYPE_STATUS_REQUEST) != 0 &&
            (TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, s, &e) != R_ERROR_NONE ||
             !add_ext_cb(l, e, srv_status_request)))
            return false;
        // A list kept from the handshake before holds these processed: they are processed again.
        set_mode(l, TLS_EXT_TYPE_SIG_ALGS, TLS_EXT_MODE_RUN);
        set_mode(l, TLS_EXT_TYPE_CURVES, TLS_EXT_MODE_RUN);
        set_mode(l, TLS_EXT_TYPE_STATUS_REQUEST, TLS_EXT_MODE_RUN);
        // The client_certificate_url callback fetches what a CertificateURL names, when one comes, not now.
        set_mode(l, TLS_EXT_TYPE_CLIENT_CERT_URL, TLS_EXT_MODE_DONE);
    }
    if (!(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION) &&
        (TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l, TLS_EXT_TYPE_RENEGOTIATION_INFO) != R_ERROR_NONE ||
         tls_ext_renegotiation_info_new(s->mem, nullptr, 0, &e) != R_ERROR_NONE ||
         !add_ext_cb(l, e, srv_renegotiation_info)))
        return false;
    return true;
}

constexpr unsigned kExtEcPointFormats = 11;
constexpr unsigned kSniHostName = 0;
constexpr unsigned char kPointUncompressed = 0;

// server_name: a non-empty list that fills the payload, each name with its 2-byte length, at most one host name,
// and that one non-empty and of printable ASCII (an IDN travels as its ASCII form). 0, or the alert.
int server_name_alert(const unsigned char *p, size_t n)
{
    Reader rd(p, n);
    unsigned list = 0;
    if (!rd.u16(&list) || list == 0 || list != rd.left())
        return SSL_ALERT_DECODE_ERROR;
    bool host_seen = false;
    while (rd.left() > 0) {
        unsigned type = 0, len = 0;
        const unsigned char *name = nullptr;
        if (!rd.u8(&type) || !rd.u16(&len) || !rd.bytes(len, &name))
            return SSL_ALERT_DECODE_ERROR;
        if (type != kSniHostName)
            continue;  // other name types are not read
        if (len == 0)
            return SSL_ALERT_DECODE_ERROR;
        if (host_seen)
            return SSL_ALERT_ILLEGAL_PARAMETER;
        host_seen = true;
        for (unsigned i = 0; i < len; ++i)
            if (name[i] <= 0x20 || name[i] >= 0x7f)
                return SSL_ALERT_ILLEGAL_PARAMETER;
    }
    return 0;
}

// ec_point_formats: a non-empty list that fills the payload and holds the uncompressed form. 0, or the alert.
int point_formats_alert(const unsigned char *p, size_t n)
{
    if (n < 2 || p[0] != n - 1)
        return SSL_ALERT_DECODE_ERROR;
    return std::memchr(p + 1, kPointUncompressed, n - 1) != nullptr ? 0 : SSL_ALERT_ILLEGAL_PARAMETER;
}

// Whether `total` bytes are a run of whole extension entries (type, length, payload).
bool extension_entries_frame(const unsigned char *entries, size_t total)
{
    for (Reader frame(entries, total); frame.left() > 0;) {
        unsigned type = 0, len = 0;
        const unsigned char *payload = nullptr;
        if (!frame.u16(&type) || !frame.u16(&len) || !frame.bytes(len, &payload))
            return false;
    }
    return true;
}

// The extensions the server reads without an entry of its own, checked whole: 0, or the alert. A block whose
// framing is broken is left to the negotiation, which refuses it (decode_error): its framing is walked first, so
// that no entry's content is judged in a block that does not parse (a hello whose earlier lengths are off reads
// arbitrary bytes as extensions).
int hello_extension_alert(const unsigned char *entries, size_t total)
{
    if (!extension_entries_frame(entries, total))
        return 0;
    Reader rd(entries, total);
    while (rd.left() > 0) {
        unsigned type = 0, len = 0;
        const unsigned char *payload = nullptr;
        if (!rd.u16(&type) || !rd.u16(&len) || !rd.bytes(len, &payload))
            return 0;
        int alert = 0;
        if (type == TLS_EXT_TYPE_SERVER_NAME)
            alert = server_name_alert(payload, len);
        else if (type == kExtEcPointFormats)
            alert = point_formats_alert(payload, len);
        if (alert != 0)
            return alert;
    }
    return 0;
}

// The ClientHello's extensions, negotiated against the server's list: types the server has no entry for are
// ignored, a repeated type or a bad length is decode_error. A new session's callbacks run in the next state; a
// resumed session's kept entries run again at once. *run tells whether callbacks are pending.
int hello_extensions(R_SSL *s, SSL_SRVR *c, Reader &rd, bool *run)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_HELLO;
    const int bad_content = R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER;
    *run = false;
    c->status_requested = 0;
    if (c->hit) {
        // A resumed session brings back what its first handshake negotiated.
        TLS_EXT_LIST *kept = nullptr;
        if (s->session->ext_list != nullptr && TLS_EXT_F_EXT_LIST_DUP(s->session->ext_list, s->mem, &kept) != 0)
            return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
        tls_ext_conn_set_list(s, kept);
    }
    if (!build_server_list(s, c))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    unsigned total = 0;
    const unsigned char *block = rd.here();
    const unsigned char *entries = nullptr;
    if (rd.left() > 0 && (!rd.u16(&total) || !rd.bytes(total, &entries) || rd.left() != 0))
        return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
    if (int alert = total > 0 ? hello_extension_alert(entries, total) : 0)
        return fail(s, f, bad_content, alert);
    if (total == 0) {
        // Nothing asked for: nothing is answered.
        int st = TLS_EXT_F_EXT_VERIFY_MANDATORY(s->ext_list, nullptr);
        tls_ext_conn_set_list(s, nullptr);
        if (st != R_ERROR_NONE)
            return fail(s, f, R_SSL_R_THE_EXTENSIONS_REQUESTED_WERE_NOT_REPLIED_BY_THE_OTHER_PEER,
                        SSL_ALERT_DECODE_ERROR);
        return 1;
    }
    int alert = -1;
    size_t used = 0;
    if (TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(block, total + 2u, s, c->hit, &alert, &used) != R_ERROR_NONE)
        return fail(s, f, bad_content, alert > 0 ? alert : SSL_ALERT_INTERNAL_ERROR);
    if (!c->hit) {
        *run = s->ext_list != nullptr;
        return 1;
    }
    // Only a renegotiation_info the client sent now counts for the resumed handshake.
    TLS_EXT *sent = nullptr;
    if (tls_ext_find_in_hello(block, total + 2u, s, TLS_EXT_TYPE_RENEGOTIATION_INFO, &sent) != R_ERROR_NONE ||
        (sent == nullptr && s->ext_list != nullptr &&
         TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO) != R_ERROR_NONE)) {
        TLS_EXT_free(sent);
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    }
    TLS_EXT_free(sent);
    if (s->ext_list != nullptr && TLS_EXT_F_EXT_LIST_RESUME(s->ext_list, s) != R_ERROR_NONE)
        return fail(s, f, bad_content, entry_alert(s));
    return 1;
}

// What the server answers, once the callbacks ran: status_request (empty) only when a response is stapled, and
// client_certificate_url only after SSL 3.0 on a full handshake.
void settle_answers(R_SSL *s, SSL_SRVR *c);

// The curves of the client's supported-curves entry that the library knows, in its order; false when the
// payload is malformed.
bool read_client_curves(R_SSL *s, SSL_SRVR *c)
{
    c->client_curves.clear();
    c->curves_sent = 0;
    TLS_EXT *e = nullptr;
    TLS_EXT_DATA d = {0, nullptr};
    if (s->ext_list == nullptr ||
        TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_CURVES, &e, nullptr) != R_ERROR_NONE ||
        TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d) != R_ERROR_NONE)
        return true;
    c->curves_sent = 1;
    const uint32_t *known = tls_ext_ecc_supported_curves();
    size_t room = 1;
    while (known[room - 1] != 0)
        ++room;
    std::vector<uint32_t> got(room, 0);
    size_t count = 0;
    if (d.data == nullptr || tls_ext_ecc_decode(d.data, d.len, known, got.data(), room, &count) != R_ERROR_NONE)
        return false;
    c->client_curves.assign(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

// The named curve for an ECDHE exchange: the first curve of the context's temporary EC keys the client offered,
// else the first of our default list it offered; 0 when none.
uint32_t choose_curve(const R_SSL *s, const SSL_SRVR *c)
{
    auto offered = [c](uint32_t id) {
        if (!c->curves_sent)
            return id == kCurveP256;  // a client that names no curves takes P-256
        for (uint32_t x : c->client_curves)
            if (x == id)
                return true;
        return false;
    };
    for (const R_SSL_CERT *set : {s->cert, s->ctx->cert}) {
        if (set == nullptr)
            continue;
        for (int slot : {SSL_TMP_ECDH_256, SSL_TMP_ECDH_384, SSL_TMP_KEY_1}) {
            int32_t named = 0;
            R_PKEY *k = set->tmp[slot].key;
            if (k != nullptr && R_PKEY_get_type(k) == R_PKEY_TYPE_ECC &&
                R_PKEY_get_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &named) == R_ERROR_NONE) {
                uint32_t id = tls_ext_ecc_curve_from_kernel(named);
                if (id != 0 && offered(id) && ssl_ec_curve_acceptable(8 * tls_ext_ecc_field_bytes(id)))
                    return id;
            }
        }
    }
    for (const uint32_t *l = ssl_get_curves(s); *l != 0; ++l)
        if (offered(*l) && ssl_ec_curve_acceptable(8 * tls_ext_ecc_field_bytes(*l)))
            return *l;
    return 0;
}

int client_hello(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_HELLO;
    SSL_REC *r = ssl_rec_get(s);
    Reader rd(c->msg.data(), c->need);
    unsigned major = 0, minor = 0, sid_len = 0, cs_len = 0, comp_len = 0;
    const unsigned char *random = nullptr, *sid = nullptr, *cs = nullptr, *comp = nullptr;
    if (!rd.u8(&major) || !rd.u8(&minor) || !rd.bytes(SSL_RANDOM_LEN, &random) || !rd.u8(&sid_len))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (sid_len > kMaxSessionId)
        return fail(s, f, R_SSL_R_SSL3_SESSION_ID_TOO_LONG, SSL_ALERT_DECODE_ERROR);
    if (!rd.bytes(sid_len, &sid) || !rd.u16(&cs_len) || !rd.bytes(cs_len, &cs))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (cs_len & 1)
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    // The compression list must fit the message whatever the version.
    if (!rd.u8(&comp_len) || !rd.bytes(comp_len, &comp))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (comp_len == 0 || std::memchr(comp, 0, comp_len) == nullptr)
        return fail(s, f, R_SSL_R_NO_COMPRESSION_SPECIFIED, SSL_ALERT_DECODE_ERROR);
    // The whole hello parses before anything in it is judged: with a length earlier in it off, the suites and
    // the rest are arbitrary bytes, and the client hears decode_error rather than a verdict on them.
    {
        Reader rest(rd.here(), rd.left());
        unsigned total = 0;
        const unsigned char *entries = nullptr;
        if (rest.left() > 0 && (!rest.u16(&total) || !rest.bytes(total, &entries) || rest.left() != 0 ||
                                !extension_entries_frame(entries, total)))
            return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    }
    if (cs_len == 0)
        return fail(s, f, R_SSL_R_NO_CIPHERS_SPECIFIED, SSL_ALERT_ILLEGAL_PARAMETER);

    // A client offering a version above ours is answered with our highest one at or below it.
    const int client_v = static_cast<int>(major << 8 | minor);
    const int v = client_v >= R_SSL3_VERSION ? choose_version(s, client_v) : 0;
    if (v == 0) {
        if (client_v < R_SSL3_VERSION) {
            // Nothing of this protocol family: no answer at all.
            ssl_put_error(s, R_ERR_LIB_SSL, f, R_SSL_R_NO_PROTOCOLS_AVAILABLE, __FILE__, __LINE__);
            s->state = SSL_ST_ERR_SRVR;
            return -1;
        }
        // A version of the family that is switched off here: the client hears why the handshake ends.
        return fail(s, f, R_SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_ALERT_PROTOCOL_VERSION);
    }
    if (c->renegotiating && v != s->version)
        return fail(s, f, R_SSL_R_WRONG_VERSION_NUMBER, SSL_ALERT_PROTOCOL_VERSION);
    if (v != s->version || s->method->version != v) {
        const R_SSL_METHOD *m = server_method_of(v);
        if (m == nullptr) {
            ssl_put_error(s, R_ERR_LIB_SSL, f, R_SSL_R_NO_PROTOCOLS_AVAILABLE, __FILE__, __LINE__);
            s->state = SSL_ST_ERR_SRVR;
            return -1;
        }
        s->method = m;
        s->version = v;
    }
    if (!(s->options[SSL_OPT_C] & R_SSL_OP_C_RENEG_SAME_VERSION) || c->client_version == 0)
        c->client_version = client_v;
    std::memcpy(r->client_random, random, SSL_RANDOM_LEN);

    bool scsv = false;
    for (unsigned i = 0; i < cs_len; i += 2)
        scsv = scsv || (cs[i] == kScsvHigh && cs[i + 1] == kScsvLow);
    c->scsv = 0;
    c->peer_sigalgs.clear();
    c->client_curves.clear();
    c->curves_sent = 0;
    c->status_requested = 0;
    c->url_agreed = 0;
    c->clear_url();
    c->clear_suites();
    if (scsv) {
        // The signal belongs to a first handshake only.
        if (c->renegotiating)
            return fail(s, f, R_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, SSL_ALERT_NO_RENEGOTIATION);
        c->scsv = 1;
    }
    // A client's renegotiation is refused unless allowed or asked for by our HelloRequest (its secure signal is
    // checked once the extensions ran).
    if (c->renegotiating && !(c->hello_requested || (s->flag_word & SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION)))
        return fail(s, f, R_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, SSL_ALERT_NO_RENEGOTIATION);
    // The extension block as received, for the session lookup to compare what a kept session was made under.
    const size_t ext_len = rd.left();
    const unsigned char *ext_block = ext_len > 0 ? c->msg.data() + (c->need - ext_len) : nullptr;

    c->client_suites = ssl_bytes_to_cipher_list(s->ctx->mem, s->ctx->cr_ctx, cs, static_cast<int>(cs_len), nullptr);
    SSL_SUITE_LIST *client = c->client_suites;
    if (client == nullptr)
        return fail(s, f, R_SSL_R_NO_SHARED_CIPHER, SSL_ALERT_HANDSHAKE_FAILURE);
    while (ssl_remove_scsv(client)) {}

    // Resumption of a cached session of this version, under a suite the client still offers.
    c->hit = 0;
    if (sid_len > 0 && !(c->renegotiating && (s->options[SSL_OPT_A] & R_SSL_OP_A_SERVER_PREFERENCE))) {
        R_SSL_SESSION *sess = ssl_ctx_lookup_session_hello(s->ctx, s, v, sid, sid_len, nullptr, 0, ext_block, ext_len);
        if (sess != nullptr && sess->version == v && !sess->not_resumable &&
            sess->master_key_len == SSL_SESS_MASTER_LEN) {
            const R_SSL_CIPHER *kept = nullptr;
            for (int i = 0; i < client->count; ++i)
                if (client->items[i]->id == sess->cipher_id)
                    kept = client->items[i];
            if (kept == nullptr) {
                ssl_session_free(sess);
                return fail(s, f, R_SSL_R_REQUIRED_CIPHER_MISSING, SSL_ALERT_ILLEGAL_PARAMETER);
            }
            // The session's own suite, also with R_SSL_OP_C_RESUME_NULL_CIPHER: moving its keys to a suite
            // without encryption would drop the protection both sides agreed on.
            ssl_set_session(s, sess);
            c->hit = 1;
            c->suite = kept;
        }
        if (sess != nullptr)
            ssl_session_free(sess);
    }
    bool run = false;
    if (hello_extensions(s, c, rd, &run) <= 0)
        return -1;
    if (!c->hit) {
        // ECDHE only on a curve both sides have.
        // A malformed list is refused before a suite is chosen on it.
        if (!read_client_curves(s, c))
            return fail(s, f, R_SSL_R_BAD_PACKET_LENGTH, SSL_ALERT_DECODE_ERROR);
        if (choose_curve(s, c) == 0) {
            int n = 0;
            for (int i = 0; i < client->count; ++i)
                if (client->items[i]->kx != SSL_KX_ECDHE)
                    client->items[n++] = client->items[i];
            client->count = n;
        }
        // Verify mode "once": a renegotiation's new session carries over the client certificate already checked
        // on this connection, so that it is not asked for again.
        R_SSL_SESSION *before = nullptr;
        if (c->renegotiating && (s->verify_mode & R_SSL_VERIFY_CLIENT_ONCE) && s->session != nullptr &&
            s->session->peer != nullptr)
            before = ssl_get1_session(s);
        if (!SSL_GET_NEW_SESSION(s, 1)) {
            ssl_session_free(before);
            return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
        }
        if (before != nullptr) {
            R_CERT_ctrl(before->peer, R_CERT_CTRL_ADD_REF, nullptr);
            s->session->peer = before->peer;
            s->session->verify_result = before->verify_result;
            s->session->verify_outcome = before->verify_outcome;
            ssl_session_free(before);
        }
        if (!(s->ctx->session_cache_mode & (SSL_SC_MODE_SERVER | SSL_SC_MODE_NO_STORE)))
            s->session->session_id_len = 0;
        c->suite = ssl_choose_cipher(s, client, ssl_get_ciphers(s), nullptr);
        if (c->suite == nullptr)
            return fail(s, f, R_SSL_R_NO_SHARED_CIPHER, SSL_ALERT_HANDSHAKE_FAILURE);
    }
    r->suite = c->suite;
    if (!ssl_switch_finish_mac(s))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_HANDSHAKE_FAILURE);
    if (c->hit)
        settle_answers(s, c);
    s->state = run ? kStRunExtensions : kStHello;
    return 1;
}

// The callbacks of the negotiated extensions; a failing one has sent its alert.
int run_extensions(R_SSL *s, SSL_SRVR *c)
{
    c->fit_curves = 1;
    int st = TLS_EXT_PROC_EXTN(s);
    c->fit_curves = 0;
    if (st != R_ERROR_NONE) {
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_TLS_EXT_PROC_EXTN, R_SSL_R_INTERNAL_ERROR, __FILE__, __LINE__);
        ssl_drop_session(s);
        s->state = SSL_ST_ERR_SRVR;
        return -1;
    }
    settle_answers(s, c);
    s->state = kStHello;
    return 1;
}

void settle_answers(R_SSL *s, SSL_SRVR *c)
{
    TLS_EXT *e = nullptr;
    if (s->ext_list == nullptr)
        return;
    if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_STATUS_REQUEST, &e, nullptr) == 0) {
        // An entry of the application's own carries the client's request as negotiated: an ocsp request is
        // answered with the response set, as the library's own entry would.
        TLS_EXT_DATA d = {0, nullptr};
        if (!c->status_requested && TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d) == R_ERROR_NONE && d.len > 0 &&
            d.data != nullptr)
            c->status_requested = d.data[0] == kStatusOcsp;
        uint32_t flags = stapling(c) ? 0 : TLS_EXT_FLAG_NOT_SENT;
        TLS_EXT_DATA empty = {0, nullptr};
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_FLAGS, &flags);
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &empty);
    }
    if (TLS_EXT_F_EXT_LIST_CHECK_TYPE(s->ext_list, TLS_EXT_TYPE_CLIENT_CERT_URL) == 0) {
        // Taken up only when the application gave the connection a client_certificate_url entry: its callback is
        // what fetches the certificates a CertificateURL names; the library fetches nothing itself.
        if (!c->hit && s->version > R_SSL3_VERSION)
            c->url_agreed = 1;
        else
            TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(s->ext_list, TLS_EXT_TYPE_CLIENT_CERT_URL);
    }
}

// The client's secure-renegotiation signal: the signalling suite (answered with an empty renegotiation_info) or its
// renegotiation_info accepted by the check. A renegotiating client must have sent it, whatever the options say
// about this peer; a first handshake without it marks the peer as one that never renegotiates with us.
int secure_renegotiation(R_SSL *s, SSL_SRVR *c)
{
    bool received = false;
    if (!(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION)) {
        if (c->scsv) {
            if (!tls_ext_add_renegotiation_info(s, nullptr, 0, 1))
                return fail(s, R_SSL_F_SSL3_GET_CLIENT_HELLO, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
            received = true;
        } else {
            TLS_EXT *e = nullptr;
            int mode = TLS_EXT_MODE_RUN;
            received = s->ext_list != nullptr &&
                       TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO, &e,
                                                              nullptr) == 0 &&
                       TLS_EXT_GET_INFO(e, TLS_EXT_INFO_MODE, &mode) == 0 && mode == TLS_EXT_MODE_DONE;
        }
    }
    if (c->renegotiating && !received)
        return fail(s, R_SSL_F_SSL3_GET_CLIENT_HELLO, R_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, SSL_ALERT_NO_RENEGOTIATION);
    if (!received && !(s->options[SSL_OPT_A] & R_SSL_OP_A_LEGACY_RENEG))
        s->options[SSL_OPT_A] |= R_SSL_OP_A_NO_RENEG_INDICATION;
    return 1;
}

// The session keeps a copy of the answered extensions for its resumption, without what belonged to this handshake
// alone: renegotiation_info (checked anew on each hello), client_certificate_url (a full handshake's) and supported
// curves that had none in common.
bool keep_in_session(R_SSL *s, const TLS_EXT_LIST *answer)
{
    TLS_EXT_F_EXT_LIST_free(s->session->ext_list);
    s->session->ext_list = nullptr;
    TLS_EXT_LIST *kept = nullptr;
    if (TLS_EXT_F_EXT_LIST_DUP(answer, s->session->mem, &kept) != 0)
        return false;
    // Supported curves without one in common (the suite needed none) are no state to resume with.
    SSL_SRVR *c = s->s3->srvr;
    const bool no_curve = c != nullptr && c->curves_sent && c->client_curves.empty();
    if (TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(kept, TLS_EXT_TYPE_RENEGOTIATION_INFO) != 0 ||
        TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(kept, TLS_EXT_TYPE_CLIENT_CERT_URL) != 0 ||
        (no_curve && TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(kept, TLS_EXT_TYPE_CURVES) != 0)) {
        TLS_EXT_F_EXT_LIST_free(kept);
        return false;
    }
    s->session->ext_list = kept;
    return true;
}

int server_hello(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_SEND_SERVER_HELLO;
    SSL_REC *r = ssl_rec_get(s);
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    r->server_random[0] = static_cast<unsigned char>(now >> 24);
    r->server_random[1] = static_cast<unsigned char>(now >> 16);
    r->server_random[2] = static_cast<unsigned char>(now >> 8);
    r->server_random[3] = static_cast<unsigned char>(now);
    unsigned int got = 0;
    if (ssl_rand_bytes(s, SSL_RANDOM_LEN - 4, r->server_random + 4, &got) != 0 || got != SSL_RANDOM_LEN - 4)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    Bytes body;
    put16(body, static_cast<size_t>(s->version));
    append(body, r->server_random, SSL_RANDOM_LEN);
    const R_SSL_SESSION *sess = s->session;
    body.push_back(static_cast<unsigned char>(sess->session_id_len));
    append(body, sess->session_id, sess->session_id_len);
    put16(body, c->suite->id & 0xffff);
    body.push_back(0);
    // The answers: on a resumed session only renegotiation_info; on a new one everything negotiated but
    // signature_algorithms, which the session keeps for a later resumption.
    TLS_EXT_LIST *answer = nullptr;
    struct ListGuard {
        TLS_EXT_LIST *&l;
        ~ListGuard()
        {
            TLS_EXT_F_EXT_LIST_free(l);
        }
    } guard{answer};
    TLS_EXT *reneg = nullptr;
    if (s->ext_list != nullptr) {
        bool ok = true;
        if (c->hit) {
            if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO, &reneg, nullptr) ==
                0)
                ok = TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &answer) == 0 &&
                     TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(answer, reneg) == 0;
        } else {
            ok = TLS_EXT_F_EXT_LIST_DUP(s->ext_list, s->mem, &answer) == 0 &&
                 TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(answer, TLS_EXT_TYPE_SIG_ALGS) == 0 && keep_in_session(s, answer);
        }
        if (!ok)
            return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    }
    size_t ext_len = 0;
    if (answer != nullptr && TLS_EXT_F_EXT_LIST_TO_BINARY(answer, 0, nullptr, &ext_len) != 0)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    const size_t at = body.size();
    body.resize(at + ext_len);
    if (ext_len > 0 && TLS_EXT_F_EXT_LIST_TO_BINARY(answer, ext_len, body.data() + at, &ext_len) != 0)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    start_message(c, kMtServerHello, body);
    if (c->hit && !ssl_rec_set_session(s, c->suite, s->session->master_key, r->client_random, r->server_random))
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    s->state = kStHelloSend;
    return 1;
}

// The named curve of an entry's key, 0 when it has none the library knows.
uint32_t entry_curve(const SSL_CERT_PKEY &e)
{
    R_PKEY *key = nullptr;
    int32_t named = 0;
    if (R_CERT_get_info(e.cert, R_CERT_INFO_PKEY, &key) != R_ERROR_NONE || key == nullptr ||
        R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != R_ERROR_NONE)
        return 0;
    return tls_ext_ecc_curve_from_kernel(named);
}

// The entry of the certificate set that authenticates the suite. For ECDSA the client's curves are walked in its
// order, and the first entry whose key lies on one wins; the first ECDSA entry when the client named no curves.
const SSL_CERT_PKEY *choose_own(const R_SSL *s, const SSL_SRVR *c, const R_SSL_CIPHER *suite)
{
    const R_SSL_CERT *set = cert_set(s);
    if (set == nullptr)
        return nullptr;
    auto fits = [suite](const SSL_CERT_PKEY &e) {
        return e.cert != nullptr && e.key != nullptr &&
               ((suite->auth == SSL_AUTH_RSA && e.kind == SSL_PKEY_RSA) ||
                (suite->auth == SSL_AUTH_DSS && e.kind == SSL_PKEY_DSA) ||
                (suite->auth == SSL_AUTH_ECDSA && (e.kind == SSL_PKEY_ECDSA || e.kind == SSL_PKEY_EC)));
    };
    if (suite->auth == SSL_AUTH_ECDSA && c->curves_sent) {
        for (uint32_t curve : c->client_curves)
            for (int i = 0; i < set->count; ++i)
                if (fits(set->entries[i]) && entry_curve(set->entries[i]) == curve)
                    return &set->entries[i];
    }
    for (int i = 0; i < set->count; ++i)
        if (fits(set->entries[i]))
            return &set->entries[i];
    return nullptr;
}

bool add_cert(Bytes &list, R_CERT *cert)
{
    unsigned char *der = nullptr;
    unsigned int len = 0;
    if (R_CERT_to_binary(cert, &der, &len) != 0 || der == nullptr)
        return false;
    put24(list, len);
    append(list, der, len);
    R_MEM *mem = nullptr;
    R_CERT_get_info(cert, R_CERT_INFO_MEM, &mem);
    R_MEM_free(mem, der);
    return true;
}

int server_certificate(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_SEND_SERVER_CERTIFICATE;
    c->own = choose_own(s, c, c->suite);
    if (c->own == nullptr)
        return fail(s, f, R_SSL_R_MISSING_SUITABLE_CERTIFICATE_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
    Bytes list;
    bool ok = add_cert(list, c->own->cert);
    for (const SSL_CHAIN *chain :
         {static_cast<const SSL_CHAIN *>(s->extra_certs), static_cast<const SSL_CHAIN *>(s->ctx->extra_certs)})
        for (int i = 0; ok && chain != nullptr && i < chain->count; ++i)
            ok = add_cert(list, chain->certs[i]);
    if (!ok)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    Bytes body;
    put24(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    start_message(c, kMtCertificate, body);
    s->state = kStCertSend;
    return 1;
}

// The pair the server signs its key exchange with: among the client's pairs that the server's own list holds,
// of the key's type, the first with the suite's PRF digest, else the first; a client
// that sent none takes SHA-1. Null when none fits.
const SigAlg *choose_server_sigalg(const SSL_SRVR *c, unsigned char sig)
{
    if (c->peer_sigalgs.empty())
        return find_sigalg(kHashSha1, sig);
    return pick_sigalg(c->peer_sigalgs, sig, c->suite);
}

// Signs data with the own key: TLS 1.2 with a pair written first, before it RSA over MD5 and SHA-1 (no digest
// identifier) or DSA/ECDSA over SHA-1. Appends the pair, the length and the signature to out; 1/0.
int sign_params(R_SSL *s, SSL_SRVR *c, const Bytes &data, Bytes &out)
{
    R_CR_CTX *cr = s->ctx->cr_ctx;
    unsigned char sig[1024];
    unsigned int n = sizeof sig;
    unsigned char kind_sig = sig_of_kind(c->own->kind);
    int ok = 0;
    if (s->version >= R_TLS1_2_VERSION || kind_sig != kSigRsa) {
        int alg;
        if (s->version >= R_TLS1_2_VERSION) {
            const SigAlg *a = choose_server_sigalg(c, kind_sig);
            if (a == nullptr)
                return 0;
            out.push_back(a->hash);
            out.push_back(a->sig);
            alg = a->alg;
        } else {
            alg = kind_sig == kSigDsa ? R_CR_ID_SHA1_DSA : R_CR_ID_SHA1_ECDSA;
        }
        ok = sign_data(s, c->own->key, alg, data.data(), data.size(), sig, &n);
    } else {
        unsigned char md[kMd5Sha1Len];
        R_CR *rsa = nullptr;
        if (md5_sha1(cr, data.data(), data.size(), md) &&
            R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PRIVATE_ENCRYPT, &rsa) == 0 &&
            r_ck_asym_encrypt_init(rsa, c->own->key) == 0 && ssl_apply_rsa_word(rsa, s, c->own->key) == 0 &&
            r_ck_asym_encrypt(rsa, md, sizeof md, sig, &n) == 0)
            ok = 1;
        R_CR_free(rsa);
    }
    if (!ok)
        return 0;
    put16(out, n);
    append(out, sig, n);
    return 1;
}

// The DH parameters: the configured ones when they reach the minimum size, else the named 2048-bit group. A fresh
// key pair is drawn on them for every handshake.
R_PKEY *dh_params_key(R_SSL *s)
{
    for (const R_SSL_CERT *set : {s->cert, s->ctx->cert}) {
        R_PKEY *p = set != nullptr ? set->tmp[SSL_TMP_DH].key : nullptr;
        if (p != nullptr && ssl_dh_group_acceptable(ssl_dh_bits(p)) &&
            (s->min_key_bits <= 0 || ssl_dh_bits(p) >= s->min_key_bits))
            return ssl_dh_new(p, s->ctx->pkey_ctx);
    }
    R_PKEY *key = nullptr;
    int32_t named = kFfdhe2048;
    if (R_PKEY_new_ef(s->ctx->pkey_ctx, nullptr, R_PKEY_TYPE_DH, &key) != 0)
        return nullptr;
    if (R_PKEY_set_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != 0) {
        R_PKEY_free(key);
        return nullptr;
    }
    return key;
}

int server_key_exchange(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_SEND_SERVER_KEY_EXCHANGE;
    R_CR_CTX *cr = s->ctx->cr_ctx;
    Bytes params;
    R_PKEY_free(c->tmp_key);
    c->tmp_key = nullptr;
    R_CR_free(c->kx);
    c->kx = nullptr;
    if (c->suite->kx == SSL_KX_DHE) {
        c->tmp_key = dh_params_key(s);
        R_ITEM p = {0, nullptr}, g = {0, nullptr}, y = {0, nullptr};
        if (c->tmp_key == nullptr || ssl_apply_key_hint(c->tmp_key, s) != 0)
            return fail(s, f, R_SSL_R_MISSING_TMP_DH_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
        if (!ssl_dh_key_pair(c->tmp_key, cr, s, &c->kx) ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_DH_PRIME_MOD, &p) != 0 ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_DH_GENERATOR, &g) != 0 ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_DH_PUB_KEY, &y) != 0)
            return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_INTERNAL_ERROR);
        for (const R_ITEM &it : {p, g, y}) {
            put16(params, it.len);
            append(params, it.data, it.len);
        }
    } else if (c->suite->kx == SSL_KX_ECDHE) {
        uint32_t curve = choose_curve(s, c);
        int32_t named = tls_ext_ecc_kernel_of(curve);
        if (curve == 0 || R_PKEY_new_ef(s->ctx->pkey_ctx, nullptr, R_PKEY_TYPE_ECC, &c->tmp_key) != 0)
            return fail(s, f, R_SSL_R_MISSING_TMP_DH_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
        R_ITEM pub = {0, nullptr};
        if (R_PKEY_set_info(c->tmp_key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != 0 ||
            ssl_apply_key_hint(c->tmp_key, s) != 0 || !ssl_ecdh_key_pair(c->tmp_key, cr, s, &c->kx) ||
            R_PKEY_get_info(c->tmp_key, R_PKEY_INFO_ID_EC_PUBLIC, &pub) != 0 || pub.len > kMaxPointLen)
            return fail(s, f, R_ERR_R_DH_LIB, SSL_ALERT_INTERNAL_ERROR);
        params.push_back(kCurveTypeNamed);
        put16(params, curve);
        params.push_back(static_cast<unsigned char>(pub.len));
        append(params, pub.data, pub.len);
    } else {
        return fail(s, f, R_SSL_R_UNKNOWN_KEY_EXCHANGE_TYPE, SSL_ALERT_HANDSHAKE_FAILURE);
    }
    SSL_REC *r = ssl_rec_get(s);
    Bytes data(r->client_random, r->client_random + SSL_RANDOM_LEN);
    append(data, r->server_random, SSL_RANDOM_LEN);
    data.insert(data.end(), params.begin(), params.end());
    Bytes body = params;
    if (!sign_params(s, c, data, body))
        return fail(s, f, R_SSL_R_UNKNOWN_PKEY_TYPE, SSL_ALERT_HANDSHAKE_FAILURE);
    start_message(c, kMtServerKeyExchange, body);
    s->state = kStKeyExchSend;
    return 1;
}

// CertificateRequest with ServerHelloDone behind it: the types we read, under TLS 1.2 our own pairs, no names.
int certificate_request(R_SSL *s, SSL_SRVR *c)
{
    static const unsigned char kTypes[] = {kCertTypeRsaSign, kCertTypeDssSign, kCertTypeEcdsaSign};
    Bytes body;
    body.push_back(sizeof kTypes);
    append(body, kTypes, sizeof kTypes);
    if (s->version >= R_TLS1_2_VERSION) {
        put16(body, 2 * kSigAlgCount);
        for (const SigAlg &a : kSigAlgs) {
            body.push_back(a.hash);
            body.push_back(a.sig);
        }
    }
    // The connection's CA names, else the context's: the client may pick its certificate by them.
    const SSL_CA_NAMES *ca = s->ca_names != nullptr ? s->ca_names : s->ctx->ca_names;
    put16(body, ca != nullptr ? ca->total : 0);
    if (ca != nullptr) {
        // The option writes each name's length less 2, as clients built for that reading expect.
        const size_t less = (s->options[SSL_OPT_C] & R_SSL_OP_C_LENIENT_CA_NAMES) ? kCaNameLess : 0;
        for (const Bytes &name : ca->names) {
            put16(body, name.size() >= less ? name.size() - less : 0);
            body.insert(body.end(), name.begin(), name.end());
        }
    }
    start_message(c, kMtCertificateRequest, body);
    add_message(c, kMtServerDone, Bytes());
    c->cert_req = 1;
    s->state = kStCertReqSend;
    return 1;
}

bool must_have_peer(const R_SSL *s)
{
    return (s->verify_mode & R_SSL_VERIFY_PEER) && (s->verify_mode & R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

int client_certificate(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_CERTIFICATE;
    if (c->msg_type == kMtClientKeyExchange) {
        if (must_have_peer(s))
            return fail(s, f, R_SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, SSL_ALERT_HANDSHAKE_FAILURE);
        if (s->version > R_SSL3_VERSION)
            return fail(s, f, R_SSL_R_TLS_PEER_DID_NOT_RESPOND_WITH_CERTIFICATE_LIST, SSL_ALERT_UNEXPECTED_MESSAGE);
        c->reuse = 1;
        s->state = kStReadKx;
        return 1;
    }
    if (c->msg_type == kMtCertificateUrl && c->url_agreed) {
        s->state = kStReadCertUrl;
        return 1;
    }
    // A CertificateURL is taken only where client_certificate_url was agreed. A ClientHello here is refused
    // even with R_SSL_OP_C_RESTART_ON_HELLO: restarting in the middle would escape the message order check.
    if (c->msg_type != kMtCertificate)
        return fail(s, f, R_SSL_R_WRONG_MESSAGE_TYPE, SSL_ALERT_UNEXPECTED_MESSAGE);
    Reader rd(c->msg.data(), c->need);
    size_t list_len = 0;
    if (!rd.u24(&list_len) || list_len != rd.left())
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (read_cert_list(s, c, rd, f, R_SSL_R_LENGTH_MISMATCH, R_ERR_R_ASN1_LIB, nullptr) <= 0)
        return -1;
    s->state = kStCheckChain;
    return 1;
}

// The entry of the connection's extension list that fetches the certificates of a CertificateURL.
TLS_EXT *url_entry(const R_SSL *s)
{
    TLS_EXT *e = nullptr;
    if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(tls_ext_conn_list(s), TLS_EXT_TYPE_CLIENT_CERT_URL, &e, nullptr) != 0)
        return nullptr;
    return e;
}

// CertificateURL: the body is checked and read into the URL list, becomes the payload of the connection's
// client_certificate_url entry, and that entry's callback runs: it hands the certificates it fetched to the
// handshake (ssl_srvr_set_peer_chain) and sets the entry's mode to done, at once or on a later call.
int read_cert_url(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_CERTIFICATE;
    Reader rd(c->msg.data(), c->need);
    unsigned type = 0, list_len = 0;
    if (c->need < kMinCertUrlBody || !rd.u8(&type) || !rd.u16(&list_len) || list_len != rd.left())
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    TLS_EXT *e = url_entry(s);
    if (e == nullptr)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    c->clear_url();
    c->url_body.assign(c->msg.begin(), c->msg.begin() + static_cast<std::ptrdiff_t>(c->need));
    TLS_EXT_DATA d = {static_cast<uint32_t>(c->url_body.size()), c->url_body.data()};
    int mode = TLS_EXT_MODE_SUSPEND;
    if (tls_ext_url_list_parse(c->url_body.data(), c->url_body.size(), &c->url_list) != R_ERROR_NONE ||
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d) != R_ERROR_NONE ||
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_MODE, &mode) != R_ERROR_NONE)
        return fail(s, f, R_SSL_R_INCORRECT_SIZE_CONTENT_OF_THE_DATA_RECEIVED_FROM_THE_OTHER_PEER,
                    SSL_ALERT_INTERNAL_ERROR);
    TLS_EXT_CB_INFO cb = {nullptr, nullptr, nullptr};
    if (TLS_EXT_GET_INFO(e, TLS_EXT_INFO_CB, &cb) != R_ERROR_NONE || cb.cb == nullptr)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    if (cb.cb(e, s, cb.arg1) != R_ERROR_NONE) {
        int alert = 0;
        if (TLS_EXT_GET_INFO(e, TLS_EXT_INFO_ALERT, &alert) != R_ERROR_NONE || alert <= 0)
            alert = TLS_EXT_DEFAULT_ALERT;
        return fail(s, f, R_SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, alert);
    }
    s->state = kStWaitCertUrl;
    return 1;
}

// Waits until the client_certificate_url entry is done: until then each call returns -1 and the connection
// reports a pending server extension.
int wait_cert_url(R_SSL *s, SSL_SRVR *c)
{
    (void)c;
    TLS_EXT *e = url_entry(s);
    int mode = TLS_EXT_MODE_RUN;
    if (e == nullptr || TLS_EXT_GET_INFO(e, TLS_EXT_INFO_MODE, &mode) != R_ERROR_NONE)
        return fail(s, R_SSL_F_SSL3_GET_CLIENT_CERTIFICATE, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    if (mode != TLS_EXT_MODE_DONE) {
        s->server_ext_pending = 1;
        return -1;
    }
    s->server_ext_pending = 0;
    s->state = kStCheckChain;
    return 1;
}

// The client's chain: an empty one is taken only where the verify mode allows it; a non-empty one must carry a
// key that can sign (its CertificateVerify is required) and pass the verify callback.
int check_chain(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_CERTIFICATE;
    if (c->chain.empty()) {
        if (s->version == R_SSL3_VERSION)
            return fail(s, f, R_SSL_R_NO_CERTIFICATES_RETURNED, SSL_ALERT_HANDSHAKE_FAILURE);
        if (must_have_peer(s))
            return fail(s, f, R_SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, SSL_ALERT_HANDSHAKE_FAILURE);
        s->state = kStReadKx;
        return 1;
    }
    R_PKEY *key = nullptr;
    if (R_CERT_get_info(c->chain[0], R_CERT_INFO_PKEY, &key) != 0 || key == nullptr)
        return fail(s, f, R_ERR_R_X509_LIB, SSL_ALERT_BAD_CERTIFICATE);
    int type = R_PKEY_get_type(key);
    if (type != R_PKEY_TYPE_RSA && type != R_PKEY_TYPE_DSA && type != R_PKEY_TYPE_ECC)
        return fail(s, f, R_SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SSL_ALERT_UNSUPPORTED_CERTIFICATE);
    // SSL 3.0 has this server check RSA signatures only.
    if (s->version == R_SSL3_VERSION && type != R_PKEY_TYPE_RSA)
        return fail(s, f, R_SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SSL_ALERT_UNSUPPORTED_CERTIFICATE);
    if (ssl_key_validate(s, key, SSL_KEY_USE_PEER) != 0)
        return fail(s, f, kReasonKeyRefused, SSL_ALERT_BAD_CERTIFICATE);
    // The context's verify callback, else the built-in check against the context's store; the verdict goes to
    // the session.
    const uint32_t mark = ssl_err_mark(s);
    int ok = SSL_VERIFY_CERT_CHAIN(s, c->chain.data(), static_cast<int>(c->chain.size()));
    if (!ok && s->verify_mode != R_SSL_VERIFY_NONE)
        return fail(s, f, R_SSL_R_NO_CERTIFICATE_RETURNED, ssl_verify_alert(ssl_verify_status(s)));
    if (!ok) {
        // The peer is taken as it is: what the check queued is no failure.
        R_SSL_ERR_clear();
        ssl_err_rewind(s, mark);
    }
    c->peer_key = key;
    // The session keeps the client's certificate beside the verdict on it, for a resumption to find again.
    if (s->session != nullptr) {
        R_CERT_delete(s->session->peer);
        R_CERT_ctrl(c->chain[0], R_CERT_CTRL_ADD_REF, nullptr);
        s->session->peer = c->chain[0];
    }
    s->state = kStReadKx;
    return 1;
}

// RSA key transport: the pre-master secret is the decryption when it is 48 bytes starting with the version the
// client offered, else 48 bytes of the offered version and 46 random ones; the choice is made without a branch,
// so a bad value only shows as a failed Finished.
int rsa_premaster(R_SSL *s, SSL_SRVR *c, Reader &rd, unsigned char *pms)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE;
    const R_SSL_CERT *set = cert_set(s);
    R_PKEY *key = nullptr;
    for (int i = 0; set != nullptr && i < set->count && key == nullptr; ++i)
        if (set->entries[i].kind == SSL_PKEY_RSA)
            key = set->entries[i].key;
    if (key == nullptr || R_PKEY_get_type(key) != R_PKEY_TYPE_RSA)
        return fail(s, f, R_SSL_R_MISSING_RSA_CERTIFICATE, SSL_ALERT_HANDSHAKE_FAILURE);
    size_t n = rd.left();
    const unsigned char *enc = c->msg.data();
    const uint32_t opt_c = s->options[SSL_OPT_C];
    if (s->version > R_SSL3_VERSION) {
        unsigned len = 0;
        if (rd.u16(&len) && len == rd.left())
            n = len;
        else if (!(opt_c & R_SSL_OP_C_RSA_UNFRAMED))  // else the whole body is the value, as SSL 3.0 sends it
            return fail(s, f, R_SSL_R_TLS_RSA_ENCRYPTED_VALUE_LENGTH_IS_WRONG, SSL_ALERT_DECODE_ERROR);
        enc += c->need - n;
    }
    if (n < kPremasterLen)
        return fail(s, f, R_SSL_R_TLS_RSA_ENCRYPTED_VALUE_LENGTH_IS_WRONG, SSL_ALERT_DECODE_ERROR);
    unsigned char rnd[kPremasterLen];
    rnd[0] = static_cast<unsigned char>(c->client_version >> 8);
    rnd[1] = static_cast<unsigned char>(c->client_version);
    unsigned int got = 0;
    if (ssl_rand_bytes(s, kPremasterLen - 2, rnd + 2, &got) != 0 || got != kPremasterLen - 2)
        return fail(s, f, R_ERR_R_MALLOC_FAILURE, SSL_ALERT_INTERNAL_ERROR);
    unsigned char dec[1024] = {};
    unsigned int dn = sizeof dec;
    R_CR *rsa = nullptr;
    if (R_CR_new(s->ctx->cr_ctx, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PRIVATE_DECRYPT, &rsa) != 0 ||
        r_ck_asym_decrypt_init(rsa, key) != 0 || ssl_apply_rsa_word(rsa, s, key) != 0) {
        R_CR_free(rsa);
        return fail(s, f, R_SSL_R_BAD_RSA_DECRYPT, SSL_ALERT_INTERNAL_ERROR);
    }
    int st = r_ck_asym_decrypt(rsa, enc, static_cast<unsigned int>(n), dec, &dn);
    R_CR_free(rsa);
    // The version the client offered; the options accept the major version with minor 0, or the negotiated
    // version, as well (each compared without branching on the decrypted bytes).
    unsigned version_ok = ct_eq(dec[0], static_cast<unsigned>(c->client_version >> 8)) &
                          ct_eq(dec[1], static_cast<unsigned>(c->client_version & 0xff));
    const unsigned major = static_cast<unsigned>(s->version >> 8), minor = static_cast<unsigned>(s->version & 0xff);
    if (opt_c & R_SSL_OP_C_PMS_MINOR_ZERO)
        version_ok |= ct_eq(dec[0], major) & ct_eq(dec[1], 0);
    if (opt_c & R_SSL_OP_C_RENEG_SAME_VERSION)
        version_ok |= ct_eq(dec[0], major) & ct_eq(dec[1], minor);
    unsigned good = ct_eq(static_cast<unsigned>(st), 0) & ct_eq(dn, kPremasterLen) & version_ok;
    for (size_t i = 0; i < kPremasterLen; ++i)
        pms[i] = static_cast<unsigned char>((dec[i] & good) | (rnd[i] & ~good));
    R_MEM_cleanse(dec, sizeof dec);
    R_MEM_cleanse(rnd, sizeof rnd);
    return 1;
}

int client_key_exchange(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE;
    SSL_REC *r = ssl_rec_get(s);
    Reader rd(c->msg.data(), c->need);
    unsigned char pms[1024];
    unsigned int pms_len = 0;
    switch (c->suite->kx) {
    case SSL_KX_RSA:
        if (rsa_premaster(s, c, rd, pms) <= 0)
            return -1;
        pms_len = kPremasterLen;
        break;
    case SSL_KX_DHE: {
        unsigned len = 0;
        const unsigned char *y = nullptr;
        if (c->need == 0)
            return fail(s, f, R_SSL_R_UNABLE_TO_DECODE_DH_CERTS, SSL_ALERT_HANDSHAKE_FAILURE);
        if (!rd.u16(&len) || len == 0 || len != rd.left() || !rd.bytes(len, &y)) {
            if (!(s->options[SSL_OPT_C] & R_SSL_OP_C_DH_UNFRAMED) || c->need < 2)
                return fail(s, f, R_SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG, SSL_ALERT_DECODE_ERROR);
            // The whole body is the value.
            y = c->msg.data();
            len = static_cast<unsigned>(c->need);
        }
        if (c->tmp_key == nullptr)
            return fail(s, f, R_SSL_R_MISSING_TMP_DH_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
        if (!ssl_dh_premaster(c->tmp_key, s, c->kx, pms, &pms_len, sizeof pms, y, len))
            return fail(s, f, R_SSL_R_BAD_DH_PUB_KEY_LENGTH, SSL_ALERT_ILLEGAL_PARAMETER);
        break;
    }
    case SSL_KX_ECDHE: {
        unsigned len = 0;
        const unsigned char *point = nullptr;
        if (!rd.u8(&len) || len == 0 || len != rd.left() || !rd.bytes(len, &point))
            return fail(s, f, R_SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG, SSL_ALERT_DECODE_ERROR);
        if (c->tmp_key == nullptr)
            return fail(s, f, R_SSL_R_MISSING_TMP_DH_KEY, SSL_ALERT_HANDSHAKE_FAILURE);
        if (!ssl_ecdh_premaster(c->tmp_key, s, c->kx, pms, &pms_len, sizeof pms, point, len))
            return fail(s, f, R_SSL_R_BAD_DH_PUB_KEY_LENGTH, SSL_ALERT_ILLEGAL_PARAMETER);
        break;
    }
    default: return fail(s, f, R_SSL_R_UNKNOWN_CIPHER_TYPE, SSL_ALERT_HANDSHAKE_FAILURE);
    }
    int ok = ssl_master_secret(s, pms, pms_len);
    R_MEM_cleanse(pms, sizeof pms);
    // The ephemeral key has done its work.
    R_PKEY_free(c->tmp_key);
    c->tmp_key = nullptr;
    R_CR_free(c->kx);
    c->kx = nullptr;
    if (!ok)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    if (c->peer_key != nullptr) {
        // What the client's CertificateVerify signs: the transcript so far.
        c->cv_len = r->hs.msg_len;
        c->cv_md_len = 0;
        if (s->version < R_TLS1_2_VERSION) {
            int a = ssl_verify_digest(s, 1, c->cv_md);
            int b = a > 0 ? ssl_verify_digest(s, 2, c->cv_md + a) : 0;
            if (b <= 0)
                return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
            c->cv_md_len = a + b;
        }
        s->state = kStReadVerify;
    } else {
        r->ccs_ok = 1;
        s->state = kStReadFinished;
    }
    return 1;
}

int certificate_verify(R_SSL *s, SSL_SRVR *c)
{
    const int f = R_SSL_F_SSL3_GET_CERT_VERIFY;
    SSL_REC *r = ssl_rec_get(s);
    // Every client certificate is proven by a signature with its key.
    if (c->msg_type != kMtCertificateVerify)
        return fail(s, f, R_SSL_R_MISSING_VERIFY_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
    Reader rd(c->msg.data(), c->need);
    int type = R_PKEY_get_type(c->peer_key);
    unsigned char want_sig = type == R_PKEY_TYPE_RSA ? kSigRsa : type == R_PKEY_TYPE_DSA ? kSigDsa : kSigEcdsa;
    int alg = 0;
    if (s->version >= R_TLS1_2_VERSION) {
        unsigned hash = 0, sig = 0;
        if (!rd.u8(&hash) || !rd.u8(&sig))
            return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
        // Only a pair this server asked for, of the certificate's key type.
        const SigAlg *a = find_sigalg(hash, sig);
        if (a == nullptr || sig != want_sig)
            return fail(s, f, R_SSL_R_BAD_SIGNATURE, SSL_ALERT_ILLEGAL_PARAMETER);
        alg = a->alg;
    }
    unsigned n = 0;
    const unsigned char *sigp = nullptr;
    if (!rd.u16(&n) || n == 0 || n != rd.left() || !rd.bytes(n, &sigp))
        return fail(s, f, R_SSL_R_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
    if (c->cv_len == 0 || c->cv_len > r->hs.msg_len || r->hs.msgs == nullptr)
        return fail(s, f, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_DECRYPT_ERROR);
    R_CR_CTX *cr = s->ctx->cr_ctx;
    int ok = 0;
    if (alg == 0 && want_sig == kSigRsa) {
        unsigned char got[1024];
        unsigned int gn = sizeof got;
        R_CR *rsa = nullptr;
        if (R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PUBLIC_DECRYPT, &rsa) == 0 &&
            r_ck_asym_decrypt_init(rsa, c->peer_key) == 0 && r_ck_asym_decrypt(rsa, sigp, n, got, &gn) == 0 &&
            gn == static_cast<unsigned int>(c->cv_md_len) && std::memcmp(got, c->cv_md, gn) == 0)
            ok = 1;
        R_CR_free(rsa);
    } else {
        if (alg == 0)
            alg = want_sig == kSigDsa ? R_CR_ID_SHA1_DSA : R_CR_ID_SHA1_ECDSA;
        ok = verify_signature(s, c->peer_key, alg, r->hs.msgs, c->cv_len, sigp, n);
    }
    if (!ok)
        return fail(s, f, R_SSL_R_BAD_SIGNATURE, SSL_ALERT_DECRYPT_ERROR);
    r->ccs_ok = 1;
    s->state = kStReadFinished;
    return 1;
}

int client_finished(R_SSL *s, SSL_SRVR *c)
{
    if (read_finished(s, c) <= 0)
        return -1;
    s->state = c->hit ? kStOk : kStCcs;
    return 1;
}

// Mixes the client's address and the time into the connection's public generator (its reseed draws on the
// process-wide generator, not on the system's entropy sources).
void seed_from_peer(R_SSL *s)
{
    ssl_seed_from_peer(s);
}

// The states a handshake starts in (reported to the information callback as its start).
bool is_start_state(int state)
{
    switch (state) {
    case SSL_ST_ACCEPT:
    case SSL_ST_BEFORE_ACCEPT:
    case kStAcceptOk:
    case SSL_ST_RENEGOTIATE:
    case kStBeforeBoth: return true;
    default: return false;
    }
}

// Starts an accept: the message reader and the exchange are emptied, the handshake digest started and the write
// channel's buffer put in front of it.
int start_accept(R_SSL *s, SSL_SRVR *c)
{
    SSL_REC *r = ssl_rec_get(s);
    s->server = 1;
    c->renegotiating = c->done_once;
    c->msg.clear();
    c->got = 0;
    c->reuse = 0;
    c->cert_req = 0;
    c->clear_exchange();
    if (!c->renegotiating)
        r->suite = nullptr;
    if (!ssl_start_finish_mac(s))
        return fail(s, R_SSL_F_SSL3_ACCEPT, R_SSL_R_INTERNAL_ERROR, 0);
    // The server's flight (ServerHello to ServerHelloDone, or to Finished when resuming) collects in a buffer
    // in front of the write channel and leaves in one write at the flush.
    if (s->wbio != nullptr && !ssl_set_wbio_buffering(s, 1))
        return fail(s, R_SSL_F_SSL3_ACCEPT, R_ERR_R_BUF_LIB, 0);
    ssl_ctx_sess_count(s->ctx, c->renegotiating ? SSL_SESS_STAT_ACCEPT_RENEGOTIATE : SSL_SESS_STAT_ACCEPT);
    r->ccs_ok = 0;
    s->state = kStReadHello;
    return 1;
}

// We ask the client for a new handshake; its ClientHello arrives later and restarts the accept.
int start_renegotiation(R_SSL *s, SSL_SRVR *c)
{
    if (!c->done_once)
        return fail(s, R_SSL_F_SSL3_ACCEPT, R_SSL_R_UNKNOWN_STATE, 0);
    s->server = 1;
    ssl_ctx_sess_count(s->ctx, SSL_SESS_STAT_ACCEPT_RENEGOTIATE);
    s->state = kStHelloRequest;
    return 1;
}

int hello_request(R_SSL *s, SSL_SRVR *c)
{
    start_message(c, kMtHelloRequest, Bytes());
    s->state = kStHelloRequestSend;
    return 1;
}

int send_hello_request(R_SSL *s, SSL_SRVR *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    c->next_state = kStHelloRequestDone;
    s->state = kStFlush;
    return 1;
}

int hello_request_done(R_SSL *s, SSL_SRVR *c)
{
    c->hello_requested = 1;
    c->request_only = 1;
    s->state = kStOk;
    return 1;
}

int read_client_hello(R_SSL *s, SSL_SRVR *c)
{
    int ret = get_message(s, c, kStReadHello, kStReadHelloBody, kMtClientHello, kMaxClientHello);
    if (ret <= 0)
        return ret;
    seed_from_peer(s);
    return client_hello(s, c);
}

int write_server_hello(R_SSL *s, SSL_SRVR *c)
{
    if (secure_renegotiation(s, c) <= 0)
        return -1;
    return server_hello(s, c);
}

int send_server_hello(R_SSL *s, SSL_SRVR *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    if (!c->hit && s->ext_secret != nullptr) {
        // An external secret makes the master secret at once: the handshake goes on as a resumed one, and the
        // secret is used only this once.
        int ok = ssl_master_secret(s, s->ext_secret, SSL_EXTERNAL_SECRET_LEN);
        R_MEM_clear_free(s->mem, s->ext_secret, SSL_EXTERNAL_SECRET_LEN);
        s->ext_secret = nullptr;
        if (!ok)
            return fail(s, R_SSL_F_SSL3_ACCEPT, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
        c->hit = 1;
    }
    s->state = c->hit ? kStCcs : kStCert;
    return 1;
}

int write_certificate(R_SSL *s, SSL_SRVR *c)
{
    if (c->suite->auth == SSL_AUTH_NONE) {
        s->state = kStKeyExch;
        return 1;
    }
    return server_certificate(s, c);
}

// CertificateStatus: the OCSP response to staple.
int write_certificate_status(R_SSL *s, SSL_SRVR *c)
{
    Bytes body;
    body.push_back(kStatusOcsp);
    put24(body, c->status_response.size());
    body.insert(body.end(), c->status_response.begin(), c->status_response.end());
    start_message(c, kMtCertificateStatus, body);
    s->state = kStStatusSend;
    return 1;
}

// ServerKeyExchange, for every exchange but RSA key transport.
int write_key_exchange(R_SSL *s, SSL_SRVR *c)
{
    if (c->suite->kx == SSL_KX_RSA) {
        s->state = kStCertReq;
        return 1;
    }
    return server_key_exchange(s, c);
}

// CertificateRequest where the verify mode asks for the peer (once: only while the session has none) and the
// suite authenticates the server.
int write_certificate_request(R_SSL *s, SSL_SRVR *c)
{
    if (!(s->verify_mode & R_SSL_VERIFY_PEER) || c->suite->auth == SSL_AUTH_NONE ||
        ((s->verify_mode & R_SSL_VERIFY_CLIENT_ONCE) && s->session != nullptr && s->session->peer != nullptr)) {
        s->state = kStDone;
        return 1;
    }
    return certificate_request(s, c);
}

int write_server_done(R_SSL *s, SSL_SRVR *c)
{
    start_message(c, kMtServerDone, Bytes());
    s->state = kStDoneSend;
    return 1;
}

// The flight that ends with ServerHelloDone; it leaves at the flush, then the client's answer is read.
int send_server_done(R_SSL *s, SSL_SRVR *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    c->next_state = kStReadCert;
    s->state = kStFlush;
    return 1;
}

int read_client_certificate(R_SSL *s, SSL_SRVR *c)
{
    if (!c->cert_req) {
        s->state = kStReadKx;
        return 1;
    }
    int ret = get_message(s, c, kStReadCert, kStReadCertBody, kAnyType, cert_limit(s));
    return ret <= 0 ? ret : client_certificate(s, c);
}

int read_client_key_exchange(R_SSL *s, SSL_SRVR *c)
{
    int ret = get_message(s, c, kStReadKx, kStReadKxBody, kMtClientKeyExchange, kMaxClientKx);
    return ret <= 0 ? ret : client_key_exchange(s, c);
}

int read_certificate_verify(R_SSL *s, SSL_SRVR *c)
{
    int ret = get_message(s, c, kStReadVerify, kStReadVerifyBody, kAnyType, kMaxCertVerify);
    return ret <= 0 ? ret : certificate_verify(s, c);
}

int read_client_finished(R_SSL *s, SSL_SRVR *c)
{
    int ret = get_message(s, c, kStReadFinished, kStReadFinishedBody, kMtFinished, kMaxFinished);
    return ret <= 0 ? ret : client_finished(s, c);
}

// Our Finished leaves at the flush; a resumed handshake then reads the client's ChangeCipherSpec and Finished.
int send_server_finished(R_SSL *s, SSL_SRVR *c)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    c->next_state = c->hit ? kStReadFinished : kStOk;
    ssl_rec_get(s)->ccs_ok = c->hit ? 1 : 0;
    s->state = kStFlush;
    return 1;
}

int flush_flight(R_SSL *s, SSL_SRVR *c)
{
    if (flush_output(s) <= 0)
        return -1;
    s->rwstate = SSL_NOTHING;
    s->state = c->next_state;
    return 1;
}

// One state of the server: each message read or written has its own function.
int step(R_SSL *s, SSL_SRVR *c)
{
    if (ssl_rec_get(s) == nullptr)
        return fail(s, R_SSL_F_SSL3_ACCEPT, R_ERR_R_MALLOC_FAILURE, 0);
    switch (s->state) {
    case SSL_ST_ACCEPT:
    case SSL_ST_BEFORE_ACCEPT:
    case kStAcceptOk:
    case kStBeforeBoth: return start_accept(s, c);
    case SSL_ST_RENEGOTIATE: return start_renegotiation(s, c);
    case kStHelloRequest: return hello_request(s, c);
    case kStHelloRequestSend: return send_hello_request(s, c);
    case kStHelloRequestDone: return hello_request_done(s, c);
    case kStReadHello:
    case kStReadHelloBody: return read_client_hello(s, c);
    case kStRunExtensions: return run_extensions(s, c);
    case kStHello: return write_server_hello(s, c);
    case kStHelloSend: return send_server_hello(s, c);
    case kStCert: return write_certificate(s, c);
    case kStCertSend: return send_then(s, c, stapling(c) ? kStStatus : kStKeyExch);
    case kStStatus: return write_certificate_status(s, c);
    case kStStatusSend: return send_then(s, c, kStKeyExch);
    case kStKeyExch: return write_key_exchange(s, c);
    case kStKeyExchSend: return send_then(s, c, kStCertReq);
    case kStCertReq: return write_certificate_request(s, c);
    case kStCertReqSend:
    case kStDoneSend: return send_server_done(s, c);
    case kStDone: return write_server_done(s, c);
    case kStReadCert:
    case kStReadCertBody: return read_client_certificate(s, c);
    case kStReadCertUrl: return read_cert_url(s, c);
    case kStWaitCertUrl: return wait_cert_url(s, c);
    case kStCheckChain: return check_chain(s, c);
    case kStReadKx:
    case kStReadKxBody: return read_client_key_exchange(s, c);
    case kStReadVerify:
    case kStReadVerifyBody: return read_certificate_verify(s, c);
    case kStReadFinished:
    case kStReadFinishedBody: return read_client_finished(s, c);
    case kStCcs: return write_ccs(s, c, kStCcsSend);
    case kStCcsSend: return send_ccs(s, c, R_SSL_F_SSL3_ACCEPT, SSL_CHANGE_SERVER, kStFinished);
    case kStFinished: return write_finished(s, c, R_SSL_F_SSL3_ACCEPT, SSL_CHANGE_SERVER, kStFinishedSend);
    case kStFinishedSend: return send_server_finished(s, c);
    case kStFlush: return flush_flight(s, c);
    default: return fail(s, R_SSL_F_SSL3_ACCEPT, R_SSL_R_UNKNOWN_STATE, 0);
    }
}

}  // namespace

extern "C" {

int ssl3_accept(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return -1;
    if (s->state == SSL_ST_ERR_SRVR)
        return -1;
    if (s->state == kStOk)
        return 1;
    SSL_SRVR *c = srvr_of(s);
    if (c == nullptr) {
        SSL_ERR(s, R_SSL_F_SSL3_ACCEPT, R_ERR_R_MALLOC_FAILURE);
        return -1;
    }
    int ret = ssl_io::run_states(s, c, kStOk, R_SSL_CB_ACCEPT_LOOP, R_SSL_CB_ACCEPT_EXIT, is_start_state, step);
    if (ret <= 0)
        return ret;
    if (c->request_only) {
        // HelloRequest is out; the session and the statistics wait for the handshake the client starts.
        c->request_only = 0;
        s->rwstate = SSL_NOTHING;
        report_done(s, R_SSL_CB_ACCEPT_EXIT);
        return 1;
    }
    // Established: a full handshake's session keeps what a later one may resume.
    keep_master_secret(s, c);
    R_SSL_SESSION *sess = s->session;
    if (sess != nullptr && sess->session_id_len > 0)
        ssl_ctx_update_cache(s->ctx, s, sess, SSL_SC_MODE_SERVER, c->hit);
    // The lookup counted the hit; every completed handshake is a good accept.
    ssl_ctx_sess_count(s->ctx, SSL_SESS_STAT_ACCEPT_GOOD);
    c->done_once = 1;
    c->hello_requested = 0;
    // The client's chain stays readable; the exchange's own keys go.
    c->end_handshake();
    R_MEM_cleanse(c->cv_md, sizeof c->cv_md);
    ssl_cleanup_key_block(s);
    ssl_free_wbio_buffer(s);
    s->rwstate = SSL_NOTHING;
    report_done(s, R_SSL_CB_ACCEPT_EXIT);
    return 1;
}

void ssl_srvr_free(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return;
    delete s->s3->srvr;
    s->s3->srvr = nullptr;
}

SSL_SRVR *ssl_srvr_clear(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr || s->s3->srvr == nullptr)
        return nullptr;
    SSL_SRVR *old = s->s3->srvr;
    s->s3->srvr = nullptr;
    SSL_SRVR *kept = nullptr;
    if (!old->status_response.empty()) {
        kept = new (std::nothrow) SSL_SRVR;
        if (kept != nullptr)
            kept->status_response.swap(old->status_response);
    }
    delete old;
    return kept;
}

int ssl_srvr_peer_chain(R_SSL *s, R_CERT ***certs, int *count)
{
    if (s == nullptr || s->s3 == nullptr || s->s3->srvr == nullptr)
        return 0;
    *certs = s->s3->srvr->chain.data();
    *count = static_cast<int>(s->s3->srvr->chain.size());
    return 1;
}

int ssl_srvr_set_status_response(R_SSL *s, const unsigned char *resp, size_t len)
{
    if (s == nullptr || s->s3 == nullptr || (resp == nullptr && len > 0) || len > kMaxStatusResponse)
        return R_ERROR_BAD_PARAMETER;
    return set_srvr_bytes(s, &SSL_SRVR::status_response, resp, len);
}

int ssl_srvr_set_peer_chain(R_SSL *s, R_CERT *const *certs, int count)
{
    if (s == nullptr || s->s3 == nullptr || count < 0 || (count > 0 && certs == nullptr))
        return R_ERROR_BAD_PARAMETER;
    SSL_SRVR *c = srvr_of(s);
    if (c == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    if (s->state != kStReadCertUrl && s->state != kStWaitCertUrl)
        return R_ERROR_BAD_PARAMETER;
    for (int i = 0; i < count; ++i)
        if (certs[i] == nullptr)
            return R_ERROR_BAD_PARAMETER;
    c->clear_chain();
    try {
        c->chain.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    for (int i = 0; i < count; ++i) {
        R_CERT_ctrl(certs[i], R_CERT_CTRL_ADD_REF, nullptr);
        c->chain.push_back(certs[i]);
    }
    return R_ERROR_NONE;
}

const TLS_URL_LIST *ssl_srvr_url_list(const R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr || s->s3->srvr == nullptr)
        return nullptr;
    return s->s3->srvr->url_list;
}

void ssl_ca_names_free(SSL_CA_NAMES *names)
{
    delete names;
}

namespace {

int add_ca_name(SSL_CA_NAMES **list, R_CERT *ca)
{
    R_CERT_INFO_TYPED subject = {0, 0, nullptr};
    if (ca == nullptr || R_CERT_get_info(ca, R_CERT_INFO_SUBJECT, &subject) != R_ERROR_NONE ||
        subject.data == nullptr || subject.len == 0 || subject.len > kMaxU16 - 2)
        return R_ERROR_BAD_PARAMETER;
    size_t total = (*list != nullptr ? (*list)->total : 0) + 2 + subject.len;
    if (total > kMaxU16)
        return R_ERROR_BAD_PARAMETER;
    try {
        if (*list == nullptr)
            *list = new SSL_CA_NAMES;
        (*list)->names.emplace_back(subject.data, subject.data + subject.len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    (*list)->total = total;
    return R_ERROR_NONE;
}

}  // namespace

int ssl_add_client_ca(R_SSL *s, R_CERT *ca)
{
    return s != nullptr ? add_ca_name(&s->ca_names, ca) : R_ERROR_BAD_PARAMETER;
}

int ssl_ctx_add_client_ca(R_SSL_CTX *ctx, R_CERT *ca)
{
    return ctx != nullptr ? add_ca_name(&ctx->ca_names, ca) : R_ERROR_BAD_PARAMETER;
}

int ssl_srvr_set_peer_sigalgs(R_SSL *s, const unsigned char *pairs, size_t len)
{
    if (s == nullptr || s->s3 == nullptr || (pairs == nullptr && len > 0))
        return R_ERROR_BAD_PARAMETER;
    return set_srvr_bytes(s, &SSL_SRVR::peer_sigalgs, pairs, len);
}

int ssl_srvr_fit_suite_to_curves(R_SSL *s, const uint32_t *curves)
{
    SSL_SRVR *c = s != nullptr && s->s3 != nullptr ? s->s3->srvr : nullptr;
    const bool any = curves != nullptr && curves[0] != 0;
    // Only while a new session's suite is being settled: a resumed session keeps its suite, and elsewhere a curve
    // in common is all that counts.
    if (c == nullptr || !c->fit_curves || c->hit || c->suite == nullptr || c->client_suites == nullptr)
        return any ? 1 : 0;
    const R_SSL_CIPHER *suite = c->suite;
    if (suite->auth != SSL_AUTH_ECDSA && suite->auth != SSL_AUTH_ECDH && suite->kx != SSL_KX_ECDHE)
        return 1;
    // A suite on elliptic curves needs one in common (the choice already left out ECDHE without one).
    if (!any)
        return 0;
    SSL_SUITE_LIST *client = c->client_suites;
    while (ssl_ecdsa_cert_curve_mismatch(s, suite, curves)) {
        int n = 0;
        for (int i = 0; i < client->count; ++i)
            if (client->items[i] != suite)
                client->items[n++] = client->items[i];
        client->count = n;
        suite = ssl_choose_cipher(s, client, ssl_get_ciphers(s), nullptr);
        if (suite == nullptr)
            return 0;
    }
    if (suite != c->suite) {
        c->suite = suite;
        ssl_rec_get(s)->suite = suite;
        if (!ssl_switch_finish_mac(s))
            return 0;
    }
    return 1;
}

int ssl_srvr_refuses_renegotiation(const R_SSL *s)
{
    const SSL_SRVR *c = s != nullptr && s->s3 != nullptr ? s->s3->srvr : nullptr;
    return !(c != nullptr && c->hello_requested) && !(s->flag_word & SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION);
}

int ssl_srvr_session_reused(const R_SSL *s)
{
    return s != nullptr && s->s3 != nullptr && s->s3->srvr != nullptr && s->s3->srvr->hit;
}

}  // extern "C"
