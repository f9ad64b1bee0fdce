// TLS contexts and connections: creation and release, option groups, the
// verification settings, application data, channels, the handshake entry
// points and the classification of failed calls.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "r_mem.h"
#include "r_rand.h"
#include "r_ssl.h"
#include "r_verify.h"
#include "source/common/bio/r_bio_int.h"
#include "source/common/sio/r_sio_int.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_test_options.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace {

constexpr int kSessionCacheMode = 2;
constexpr long kSessionCacheSize = 20480;
// One value feeds two limits of a new context, max_cert_list and max_record_write, so changing it
// moves both.
constexpr uint32_t kMaxHandshakeMessage = 102400;
constexpr uint32_t kMaxSendFragment = 16384;
constexpr int kMaxKeyBits = 4096;
constexpr long kLimitA = 8192;
constexpr long kLimitB = 128;
// Number of pairs R_SSL_set_ex_data adds each time the array is full, so the room goes 0, 4, 8 and
// so on.
constexpr int kExDataGrow = 4;
constexpr int kClassServerRetryAccept = 3;
constexpr int kClassRetryConnect = 2;
constexpr int kInfoReservedNull = 13; /* an id that always answers R_ERROR_NULL_ARG */

#ifdef HALV_TLS_TEST_OPTIONS
constexpr uint32_t kGroupBMask = R_SSL_OP_GROUP_B_MASK;
#else
// Without HALV_TLS_TEST_OPTIONS the two test bits are taken out of the mask, so
// R_SSL_CTX_set_options drops them silently and they never reach ctx->options through that call.
constexpr uint32_t kGroupBMask =
    R_SSL_OP_GROUP_B_MASK & ~(R_SSL_OP_B_TEST_BAD_PMS_BYTE2 | R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1);
#endif
// Indexed by option group, in the same order as the options arrays of contexts and connections. A
// bit that appears in no mask is ignored by R_SSL_CTX_set_options.
const uint32_t kGroupMasks[SSL_OPT_GROUPS] = {R_SSL_OP_GROUP_A_MASK, kGroupBMask, R_SSL_OP_GROUP_C_MASK,
                                              R_SSL_OP_GROUP_D_MASK};

// The lists are macros so that the 25-suite string can be joined from the other two at compile
// time: 16 names, a colon, then 9 names. A suite added to either macro therefore also appears in
// the combined list.
#define SUITES_16                                                                                                  \
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:" \
    "EDH-RSA-AES256-GCM-SHA384:EDH-RSA-AES256-SHA256:EDH-DSS-AES256-GCM-SHA384:EDH-DSS-AES256-SHA256:"             \
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:" \
    "EDH-DSS-AES128-GCM-SHA256:EDH-DSS-AES128-SHA256:EDH-RSA-AES128-GCM-SHA256:EDH-RSA-AES128-SHA256"
#define SUITES_9                                                                         \
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:EDH-RSA-AES256-SHA:EDH-DSS-AES256-SHA:" \
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:EDH-DSS-AES128-SHA:EDH-RSA-AES128-SHA:AES128-SHA"

const char kSuites16[] = SUITES_16;
const char kSuites25[] = SUITES_16 ":" SUITES_9;
const char kSuites9[] = SUITES_9;

// A null library context or a failed query counts as not filtered, so callers cannot tell those
// cases from a mode of zero.
bool lib_ctx_mode_filtered(R_LIB_CTX *lib)
{
    int32_t mode = 0;
    if (lib == nullptr || r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_MODE, &mode) != R_ERROR_NONE)
        return false;
    return mode != 0;
}

// A failed query yields 0, the same as a stored 0. R_SSL_CTX_new_ef uses this for the minimum
// strengths, which then stay at 0 instead of failing the creation.
int lib_ctx_int(R_LIB_CTX *lib, int id)
{
    int32_t v = 0;
    if (r_lib_ctx_get_info(lib, id, &v) != R_ERROR_NONE)
        return 0;
    return v;
}

// Installed as handshake_func by R_SSL_set_connect_state and run by R_SSL_do_handshake. The
// connection is cleared only when no handshake is under way, so a call repeated after a want-read
// or want-write result continues from the state already reached.
int client_handshake(R_SSL *s)
{
    if (!(s->state & (SSL_ST_CONNECT | SSL_ST_ACCEPT)) || (s->state & SSL_ST_BEFORE))
        ssl_clear(s, 0);
    return s->method->ssl_connect(s);
}

// Server counterpart of client_handshake, with the same rule: clearing a handshake in progress
// would throw away its state and start it again from the beginning.
int server_handshake(R_SSL *s)
{
    if (!(s->state & (SSL_ST_CONNECT | SSL_ST_ACCEPT)) || (s->state & SSL_ST_BEFORE))
        ssl_clear(s, 0);
    return s->method->ssl_accept(s);
}

// Serves both the last release in R_SSL_CTX_free and the failure exits of R_SSL_CTX_new_ef. The
// context was allocated zero-filled, so members not yet created are null or zero here, and each
// release function called must accept that. The block itself goes last because ctx->mem is needed
// until then.
void ctx_destroy(R_SSL_CTX *ctx)
{
    ssl_ctx_sess_cache_free(ctx);
    ssl_ca_names_free(ctx->ca_names);
    TLS_EXT_F_EXT_LIST_free(ctx->ext_list);
    ssl_cert_free(ctx->cert);
    ssl_chain_free(ctx->mem, ctx->extra_certs);
    ssl_ctx_crypto_free(ctx);
    ssl_settings_free(ctx->mem, ctx->settings);
    ssl_policies_free(ctx);
    ssl_ctx_verify_free(ctx);
    r_status_list_free(ctx->errors);
    R_MEM_free(ctx->mem, ctx);
}

// The class of a channel's retry state, or -1 when it asks for no retry.
int retry_class(const R_BIO *bio, bool reading)
{
    if (bio == nullptr)
        return -1;
    uint32_t f = R_BIO_get_flags(bio);
    if (!(f & R_BIO_FLAGS_SHOULD_RETRY))
        return -1;
    // Read is tested before write, so a channel that has both flags set reports a wanted read.
    if (f & R_BIO_FLAGS_READ)
        return R_SSL_ERROR_WANT_READ;
    if (f & R_BIO_FLAGS_WRITE)
        return R_SSL_ERROR_WANT_WRITE;
    // A pending connect is reported for either direction, but a pending accept only when reading.
    // Reason 2 gives WANT_CONNECT on both sides, while reason 3 gives WANT_ACCEPT for the read
    // channel and SYSCALL for the write channel.
    if (f & R_BIO_FLAGS_IO_SPECIAL) {
        int reason = R_BIO_get_retry_reason(bio);
        if (reason == kClassRetryConnect)
            return R_SSL_ERROR_WANT_CONNECT;
        if (reading && reason == kClassServerRetryAccept)
            return R_SSL_ERROR_WANT_ACCEPT;
        return R_SSL_ERROR_SYSCALL;
    }
    // A retry flag with no direction is treated like no retry at all, so R_SSL_get_error goes on
    // to its later tests.
    return -1;
}

}  // namespace

extern "C" {

/* ---- library ---------------------------------------------------------- */

int R_SSL_library_init(void)
{
    // Defaults are set up only when no state comes back from the first call. Their result is
    // discarded, so the return value reflects the loading of the error strings alone.
    if (r_state_install(nullptr) == nullptr)
        (void)R_STATE_init_defaults();
    return ssl_err_load_strings();
}

// The results are string literals that the caller must not free. An unknown id gives null.
const char *R_SSL_get_build_info(int id)
{
    switch (id) {
    case R_SSL_BUILD_INFO_PRODUCT: return "Orvex Vantor Suite 4.6.0.0";
    case R_SSL_BUILD_INFO_DATE: return "2020-11-18 12:11";
    case R_SSL_BUILD_INFO_CFLAGS: return "-std=c++17 -Wall -Wextra -Wshadow -Werror";
    case R_SSL_BUILD_INFO_PLATFORM: return "linux-x86_64";
    case R_SSL_BUILD_INFO_NAME: return "vks-4_6_0_0-fcs-dist";
    case R_SSL_BUILD_INFO_ID: return "R20201118121039";
    default: return nullptr;
    }
}

// Chooses among three static lists by protocol version and by the group A bits. A method that is
// not TLS 1.2, or no method, gets the 9 SHA-1 suites. A TLS 1.2 method gets the 16 newer suites
// when SSLv3, TLS 1.0 and TLS 1.1 are all disabled and TLS 1.2 is not. With TLS 1.0 still allowed,
// for instance, the test against older fails and the full 25 are offered.
const char *ssl_default_cipher_string(const R_SSL_METHOD *method, uint32_t a)
{
    if (method == nullptr || method->version != R_TLS1_2_VERSION)
        return kSuites9;
    const uint32_t older = R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1;
    if (!(a & R_SSL_OP_A_NO_TLSv1_2) && (a & older) == older)
        return kSuites16;
    return kSuites25;
}

/* ---- contexts ---------------------------------------------------------- */

R_SSL_CTX *R_SSL_CTX_new(R_LIB_CTX *lib_ctx, const R_SSL_METHOD *method)
{
    return R_SSL_CTX_new_ef(lib_ctx, nullptr, method);
}

// Builds a context with one reference, owned by the caller. Each failure after the allocation goes
// through ctx_destroy, so a step added here must leave the context in a form that ctx_destroy can
// release.
R_SSL_CTX *R_SSL_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, const R_SSL_METHOD *method)
{
    if (lib_ctx == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_NEW, R_SSL_R_NULL_LIB_CTX);
        return nullptr;
    }
    if (method == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_NEW, R_SSL_R_NULL_SSL_METHOD_PASSED);
        return nullptr;
    }
    // The allocator is looked for in order: the argument, then the one of the library context,
    // then the default. A failed query resets mem to null so that the default is still tried.
    if (mem == nullptr && r_lib_ctx_get_info(lib_ctx, R_LIB_CTX_INFO_MEM, &mem) != R_ERROR_NONE)
        mem = nullptr;
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_SSL_CTX), &p) != R_ERROR_NONE) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    R_SSL_CTX *ctx = static_cast<R_SSL_CTX *>(p);
    ctx->mem = mem;
    ctx->references = 1;
    ctx->method = method;
    // The error queue comes first because later failures are recorded against the context. Until
    // it exists, errors can only be reported without an object.
    if (ssl_err_queue_new(mem, &ctx->errors) != R_ERROR_NONE) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_NEW, R_ERR_R_SUFFERED_A_GENERAL_INTERNAL_FAILURE);
        ctx_destroy(ctx);
        return nullptr;
    }
    const SslErrScope scope(ctx);
    ctx->lib_ctx = lib_ctx;
    ctx->session_cache_mode = kSessionCacheMode;
    ctx->session_timeout = method->get_timeout();
    ctx->max_cert_list = kMaxHandshakeMessage;
    ctx->max_record_write = kMaxHandshakeMessage;
    // A client checks its peer's chain unless told otherwise.
    ctx->verify_mode = method->role == SSL_ROLE_CLIENT ? R_SSL_VERIFY_PEER : R_SSL_VERIFY_NONE;
    // Set explicitly because the zero fill would otherwise leave a depth of 0.
    ctx->verify_depth = -1;
    ctx->session_cache_size = kSessionCacheSize;
    ctx->capabilities = ssl_caps_of_lib(lib_ctx);
    // This has to precede the DSA check further down: ssl_caps_test is given no context, so it
    // cannot read the bits from ctx->capabilities.
    ssl_caps_add(ctx->capabilities);
    ctx->min_strength_a = lib_ctx_int(lib_ctx, R_LIB_CTX_INFO_STRENGTH_A);
    ctx->min_strength_b = lib_ctx_int(lib_ctx, R_LIB_CTX_INFO_STRENGTH_B);
    // These bits go into options but not into options_set, which R_SSL_CTX_set_options fills with
    // the bits its caller asked for. With them set, ssl_default_cipher_string returns the 16-suite
    // list for a TLS 1.2 method.
    ctx->options[SSL_OPT_A] |= R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1;
    // Marks the cipher list as the built-in one. New connections inherit the mark, and
    // ssl_reset_default_cipher_list replaces the string only while it is set.
    ctx->default_list = 1;
    if (ssl_ctx_crypto_new(ctx, lib_ctx) != R_ERROR_NONE) {
        ctx_destroy(ctx);
        return nullptr;
    }
    if (int st = ssl_ctx_verify_new(ctx); st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_NEW,
                    st == R_ERROR_ALLOC_FAILURE ? R_ERR_R_MALLOC_FAILURE : R_SSL_R_INTERNAL_ERROR);
        ctx_destroy(ctx);
        return nullptr;
    }
    if (ssl_caps_test(SSL_CAP_DSA) && !ssl_dsa_available(ctx)) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_NEW, R_SSL_R_UNABLE_TO_LOAD_DSA_ROUTINES);
        ctx_destroy(ctx);
        return nullptr;
    }
    ctx->max_key_bits = kMaxKeyBits;
    ctx->max_key_bits_own = kMaxKeyBits;
    ctx->max_send_fragment = kMaxSendFragment;
    ctx->rsa_blinding = 1;
    ctx->limit_a = kLimitA;
    ctx->limit_b = kLimitB;
    ctx->options[SSL_OPT_A] |= R_SSL_OP_A_SERVER_PREFERENCE;
    // Comes after the last failure exit, so it runs only for a context that is really handed to
    // the caller.
    ssl_ex_data_new(R_SSL_EX_CLASS_SSL_CTX, ctx, nullptr, 0);
    return ctx;
}

void R_SSL_CTX_free(R_SSL_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    // The result is the count after the decrement. With two holders it is 1 and the context stays;
    // the last holder gets 0 and destroys it. Each connection holds one reference, so a context
    // outlives its connections even if the application frees it first.
    if (r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &ctx->references, -1) > 0)
        return;
    ctx_destroy(ctx);
}

// The same word is offered to each group and the masks pick out what belongs there. Bits are only
// ever added, so this call cannot switch off a default. The result is the union of all groups
// after the change, which means that passing 0 reads the current options without altering them.
uint32_t R_SSL_CTX_set_options(R_SSL_CTX *ctx, uint32_t bits)
{
    if (ctx == nullptr)
        return 0;
    uint32_t all = 0;
    for (int g = 0; g < SSL_OPT_GROUPS; ++g) {
        ctx->options[g] |= bits & kGroupMasks[g];
        ctx->options_set[g] |= bits & kGroupMasks[g];
        all |= ctx->options[g];
    }
    return all;
}

void R_SSL_CTX_set_verify_mode(R_SSL_CTX *ctx, int mode)
{
    if (ctx == nullptr)
        return;
    ctx->verify_mode = mode;
    // Records that the application chose the mode. New connections copy the mark, and it stops
    // R_SSL_set_connect_state and R_SSL_set_accept_state from replacing the mode with the default
    // of the role.
    ctx->verify_explicit = 1;
}

int R_SSL_CTX_get_verify_mode(const R_SSL_CTX *ctx)
{
    return ctx != nullptr ? ctx->verify_mode : -1;
}

void R_SSL_CTX_set_verify_depth(R_SSL_CTX *ctx, int depth)
{
    if (ctx != nullptr)
        ctx->verify_depth = depth;
}

// Callback and argument are replaced as a pair, and only the pointers are stored. Connections
// created earlier keep what they copied.
void R_SSL_CTX_set_verify_callback(R_SSL_CTX *ctx, R_SSL_VERIFY_CB cb, void *arg)
{
    if (ctx == nullptr)
        return;
    ctx->verify_cb = cb;
    ctx->verify_arg = arg;
}

// An empty seed is refused as a bad parameter instead of being accepted as a call with no effect.
int R_SSL_CTX_add_seed(R_SSL_CTX *ctx, const unsigned char *bytes, unsigned int len)
{
    if (ctx == nullptr || bytes == nullptr || len == 0)
        return R_ERROR_BAD_PARAMETER;
    return R_CR_random_seed(ctx->rand, bytes, len);
}

// Handles the simple fields here, sends the session counters to ssl_ctx_sess_stat and leaves the
// remaining commands to the method. The setters return the value they replace. A result of 0 can
// thus be a stored value as well as the answer for a missing context or method.
long R_SSL_CTX_ctrl(R_SSL_CTX *ctx, int cmd, long num, void *ptr)
{
    if (ctx == nullptr || ctx->method == nullptr)
        return 0;
    const SslErrScope scope(ctx);
    long old = 0;
    switch (cmd) {
    case R_SSL_CTX_CTRL_SET_CACHE_SIZE:
        old = ctx->session_cache_size;
        ctx->session_cache_size = num;
        return old;
    case R_SSL_CTX_CTRL_GET_CACHE_SIZE: return ctx->session_cache_size;
    case R_SSL_CTX_CTRL_SET_CACHE_MODE:
        old = ctx->session_cache_mode;
        ctx->session_cache_mode = static_cast<int>(num);
        return old;
    case R_SSL_CTX_CTRL_GET_CACHE_MODE: return ctx->session_cache_mode;
    case R_SSL_CTX_CTRL_GET_RSA_BLINDING: return ctx->rsa_blinding_word;
    case R_SSL_CTX_CTRL_SET_RSA_BLINDING:
        old = ctx->rsa_blinding_word;
        ctx->rsa_blinding_word = num;
        return old;
    // Unlike the setters, this returns the new value. Bits can only be added, and num 0 simply
    // reads the word.
    case R_SSL_CTX_CTRL_OR_FLAGS: ctx->flag_word |= num; return ctx->flag_word;
    default:
        // The range test depends on the session counter commands being numbered without foreign
        // commands between the first and the last.
        if (cmd >= SSL_SESS_CTRL_FIRST && cmd <= SSL_SESS_CTRL_LAST)
            return ssl_ctx_sess_stat(ctx, cmd);
        return ctx->method->ssl_ctx_ctrl(ctx, cmd, num, ptr);
    }
}

const char *r_ssl_ctx_cipher_string(const R_SSL_CTX *ctx)
{
    return ctx != nullptr ? ctx->cipher_string : nullptr;
}

/* ---- connections ---------------------------------------------------------- */

R_SSL *R_SSL_new(R_SSL_CTX *ctx)
{
    return R_SSL_new_ef(ctx, nullptr);
}

// Creates a connection as a snapshot of the context: modes, limits and options are copied, so
// later changes to those fields of the context do not affect it. The certificate set is shared by
// reference, while the extra chain and the extension list are duplicated. Once the context
// reference is held, failures unwind through R_SSL_free.
R_SSL *R_SSL_new_ef(R_SSL_CTX *ctx, R_MEM *mem)
{
    if (ctx == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
        return nullptr;
    }
    if (ctx->method == nullptr) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_NEW, R_SSL_R_SSL_CTX_HAS_NO_DEFAULT_SSL_VERSION);
        return nullptr;
    }
    if (mem == nullptr)
        mem = ctx->mem;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_SSL), &p) != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    R_SSL *s = static_cast<R_SSL *>(p);
    s->mem = mem;
    s->references = 1;
    // The record has no queue yet, so a failure is reported on the context. It is also freed
    // directly instead of through R_SSL_free, since it holds nothing else and s->ctx is not set.
    if (int st = ssl_err_queue_new(mem, &s->errors); st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_NEW,
                    st == R_ERROR_ALLOC_FAILURE ? R_ERR_R_MALLOC_FAILURE : R_ERR_R_SUFFERED_A_GENERAL_INTERNAL_FAILURE);
        R_MEM_free(mem, s);
        return nullptr;
    }
    const SslErrScope scope(s);
    s->method = ctx->method;
    std::memcpy(s->options, ctx->options, sizeof s->options);
    std::memcpy(s->options_set, ctx->options_set, sizeof s->options_set);
    s->verify_mode = ctx->verify_mode;
    s->verify_explicit = ctx->verify_explicit;
    s->verify_depth = ctx->verify_depth;
    s->max_cert_list = ctx->max_cert_list;
    s->limit_a = ctx->limit_a;
    s->limit_b = ctx->limit_b;
    s->min_key_bits = ctx->min_key_bits;
    s->max_key_bits = ctx->max_key_bits;
    // Only the pointer is copied, so the string must stay valid for as long as the connection uses
    // it.
    s->cipher_string = ctx->cipher_string;
    s->rsa_blinding_word = ctx->rsa_blinding_word;
    s->flag_word = ctx->flag_word;
    s->mode = ctx->mode;
    s->read_ahead = ctx->read_ahead;
    s->rwstate = SSL_NOTHING;
    // Taken before the first exit that calls R_SSL_free, because that function gives one context
    // reference back. Without this step a failed creation would drop a reference belonging to
    // someone else.
    r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &ctx->references, 1);
    s->ctx = ctx;
    if (!ssl_chain_dup(mem, ctx->extra_certs, &s->extra_certs) ||
        (ctx->ext_list != nullptr && TLS_EXT_F_EXT_LIST_DUP(ctx->ext_list, mem, &s->ext_list) != R_ERROR_NONE)) {
        SSL_ERR(s, R_SSL_F_SSL_NEW, R_ERR_R_MALLOC_FAILURE);
        R_SSL_free(s);
        return nullptr;
    }
    // The connection shares the context's certificate set until it changes
    // its own.
    s->cert = ctx->cert;
    // R_SSL_free hands s->cert to ssl_cert_free, so the shared set needs a reference of its own
    // before the next failure exit.
    if (s->cert != nullptr)
        r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &s->cert->references, 1);
    if (!s->method->ssl_new(s)) {
        R_SSL_free(s);
        return nullptr;
    }
    // Connections inherit the mark so that a later change of protocol version may still swap the
    // default cipher string.
    s->default_list = ctx->default_list;
    ssl_clear(s, 1);
    // Forces SSLv3 off for a filtered library context, whatever options were copied. It touches
    // only this connection, not the context.
    if (lib_ctx_mode_filtered(ctx->lib_ctx))
        s->options[SSL_OPT_A] |= R_SSL_OP_A_NO_SSLv3;
    // Verification settings changed on the context later do not reach this
    // connection.
    if (ssl_verify_ctx_copy(s) != R_ERROR_NONE) {
        SSL_ERR(s, R_SSL_F_SSL_NEW, R_ERR_R_MALLOC_FAILURE);
        R_SSL_free(s);
        return nullptr;
    }
    ssl_ex_data_new(R_SSL_EX_CLASS_SSL, s, s->ex_data, s->ex_count);
    return s;
}

// Drops one reference and tears the connection down when none is left. Failed creations also come
// through here, so the members may still be null.
void R_SSL_free(R_SSL *s)
{
    if (s == nullptr)
        return;
    if (r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &s->references, -1) > 0)
        return;
    // Application data is released first, while the connection passed to the release function is
    // still whole.
    for (int i = 0; i < s->ex_count; ++i)
        ssl_ex_data_release(R_SSL_EX_CLASS_SSL, s, s->ex_data[i].key, s->ex_data[i].ptr);
    if (s->ex_data != nullptr)
        R_MEM_free(s->mem, s->ex_data);
    // The secret is wiped as it is freed. Its length is not stored with it, so the buffer must
    // always be SSL_EXTERNAL_SECRET_LEN bytes.
    if (s->ext_secret != nullptr)
        R_MEM_clear_free(s->mem, s->ext_secret, SSL_EXTERNAL_SECRET_LEN);
    if (s->curves != nullptr)
        R_MEM_free(s->mem, s->curves);
    TLS_EXT_F_EXT_LIST_free(s->ext_list);
    ssl_ca_names_free(s->ca_names);
    ssl_settings_free(s->mem, s->settings);
    ssl_session_free(s->session);
    R_VERIFY_CTX_free(s->verify_ctx);
    ssl_verify_conn_free(s);
    ssl_chain_free(s->mem, s->extra_certs);
    ssl_cert_free(s->cert);
    ssl_suite_list_free(s->ciphers);
    ssl_suite_list_free(s->ciphers_by_id);
    // Also reached when ssl_new failed or was not yet called, so a method's ssl_free must cope
    // with protocol state that is absent or partly built.
    if (s->method != nullptr)
        s->method->ssl_free(s);
    // Must come before the channels are freed, because wbio may currently be the buffer.
    // Afterwards wbio is the real channel again. If one channel serves both directions,
    // R_SSL_set_bio took a second reference, so the two frees below balance.
    ssl_free_wbio_buffer(s);
    R_BIO_free(s->rbio);
    R_BIO_free(s->wbio);
    for (R_LIB_CTX *obj : s->obj_slots)
        R_LIB_CTX_delete(obj);
    r_status_list_free(s->errors);
    // Saved before the record is freed, and released last because this may be the reference that
    // keeps the context alive.
    R_SSL_CTX *ctx = s->ctx;
    R_MEM_free(s->mem, s);
    R_SSL_CTX_free(ctx);
}

// Returns a connection to the state before a handshake, keeping its role, channels and
// configuration. With keep_method 0 it also goes back to the context's method if another one was
// in use. The result is 1 whenever a method is set; what the method's own clear returns is not
// passed on.
int ssl_clear(R_SSL *s, int keep_method)
{
    if (s->method == nullptr) {
        SSL_ERR(s, R_SSL_F_SSL_CLEAR, R_SSL_R_NO_METHOD_SPECIFIED);
        return 0;
    }
    s->new_session = 0;
    s->shutdown = 0;
    s->version = s->method->version;
    // The role must already be in s->server, which is why the functions that set the role assign
    // it before calling here.
    s->state = s->server ? SSL_ST_BEFORE_ACCEPT : SSL_ST_BEFORE_CONNECT;
    s->rwstate = SSL_NOTHING;
    s->read_state = SSL_READ_STATE_HEADER;
    ssl_free_wbio_buffer(s);
    if (keep_method || s->method == s->ctx->method)
        s->method->ssl_clear(s);
    else
        ssl_set_method(s, s->ctx->method);
    // Repeated because ssl_set_method may just have installed a method with another version than
    // the one read above.
    s->version = s->method->version;
    return 1;
}

int ssl_set_method(R_SSL *s, const R_SSL_METHOD *method)
{
    if (s == nullptr || method == nullptr)
        return 0;
    if (s->method != method) {
        // The protocol state is kept: running the new record's creation would
        // re-enable a version that the configuration disabled.
        bool new_version = s->method->version != method->version;
        // The versions had to be compared before this assignment, while s->method was still the
        // old one.
        s->method = method;
        // The result is ignored on purpose: for a cipher list that is not the default the call
        // refuses, and that list is meant to stay.
        if (new_version)
            (void)ssl_reset_default_cipher_list(s);
    }
    return method->ssl_clear(s);
}

// Returns library error codes, where R_ERROR_NONE means success, unlike ssl_clear and
// ssl_set_method, which return 1 on success and 0 on failure.
int ssl_reset_default_cipher_list(R_SSL *s)
{
    if (!s->default_list)
        return R_ERROR_BAD_PARAMETER;
    s->cipher_string = ssl_default_cipher_string(s->method, s->options[SSL_OPT_A]);
    return R_ERROR_NONE;
}

const char *r_ssl_cipher_string(const R_SSL *s)
{
    return s != nullptr ? s->cipher_string : nullptr;
}

R_SSL3_STATE *r_ssl_get_s3(R_SSL *s)
{
    return s != nullptr ? s->s3 : nullptr;
}

// Removes the write buffer and leaves wbio on the channel behind it. While buffering is on, the
// buffer has two references, wbio and bbio, and the channel has one, held by the buffer. The
// channel is raised to 2 first; freeing both buffer references then ends the buffer and its hold,
// leaving 1 for wbio.
void ssl_free_wbio_buffer(R_SSL *s)
{
    if (s->bbio == nullptr)
        return;
    if (s->wbio == s->bbio) {
        R_BIO *next = r_bio_buffer_next(s->bbio);
        r_bio_up_ref(next);
        R_BIO_free(s->wbio);
        s->wbio = next;
    }
    R_BIO_free(s->bbio);
    s->bbio = nullptr;
}

// Creates the buffer on first use and then only moves wbio between buffer and channel. Switching
// off keeps bbio for the next time, and asking for the current setting changes nothing. It fails
// when there is no write channel to put the buffer on.
int ssl_set_wbio_buffering(R_SSL *s, int on)
{
    if (s->bbio == nullptr) {
        if (s->wbio == nullptr)
            return 0;
        if (r_bio_buffer_new(s->mem, R_BIO_FILTER_REF_NEXT, SSL_WBIO_BUFFER_OUT, SSL_WBIO_BUFFER_IN, s->wbio,
                             &s->bbio) != R_ERROR_NONE) {
            SSL_ERR(s, R_SSL_F_SSL_INIT_WBIO_BUFFER, R_ERR_R_BUF_LIB);
            return 0;
        }
    }
    if (on) {
        if (s->wbio != s->bbio) {
            // Dropping wbio's reference does not end the channel, since the buffer was created
            // with R_BIO_FILTER_REF_NEXT and holds its own.
            R_BIO_free(s->wbio);
            r_bio_up_ref(s->bbio);
            s->wbio = s->bbio;
        }
    } else if (s->wbio == s->bbio) {
        // The channel gets its new reference before wbio lets go of the buffer, so wbio owns what
        // it points to. No flush is made here.
        R_BIO *next = r_bio_buffer_next(s->bbio);
        r_bio_up_ref(next);
        R_BIO_free(s->wbio);
        s->wbio = next;
    }
    return 1;
}

// Takes over the caller's references and releases the previous channels. When the same channel is
// given for both directions the caller hands over one reference only, so a second is added here to
// match the two frees in R_SSL_free.
void R_SSL_set_bio(R_SSL *s, R_BIO *rbio, R_BIO *wbio)
{
    if (s == nullptr)
        return;
    ssl_free_wbio_buffer(s);
    R_BIO_free(s->rbio);
    R_BIO_free(s->wbio);
    s->rbio = rbio;
    s->wbio = wbio;
    if (rbio != nullptr && rbio == wbio)
        r_bio_up_ref(rbio);
}

R_BIO *R_SSL_get_rbio(const R_SSL *s)
{
    return s != nullptr ? s->rbio : nullptr;
}

R_BIO *R_SSL_get_wbio(const R_SSL *s)
{
    return s != nullptr ? s->wbio : nullptr;
}

int R_SSL_set_fd(R_SSL *s, int fd)
{
    if (s == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_SET_FD, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    R_BIO *bio = nullptr;
    // With R_SIO_BIO_NOCLOSE the descriptor still belongs to the caller, who has to close it.
    if (r_sio_socket_bio_new(s->mem, R_SIO_BIO_NOCLOSE, fd, &bio) != R_ERROR_NONE) {
        SSL_ERR(s, R_SSL_F_SSL_SET_FD, R_ERR_R_BUF_LIB);
        return 0;
    }
    R_SSL_set_bio(s, bio, bio);
    return 1;
}

// Stores a value under a key and returns the key, or 0 on failure. A known key has its value
// replaced; R_SSL_EX_DATA_NEXT_KEY skips the search and always appends under a fresh key. Null
// values are refused, so this call cannot be used to clear an entry.
int R_SSL_set_ex_data(R_SSL *s, int key, void *ptr)
{
    if (s == nullptr || ptr == nullptr || key < 0)
        return 0;
    if (key != R_SSL_EX_DATA_NEXT_KEY) {
        for (int i = 0; i < s->ex_count; ++i) {
            if (s->ex_data[i].key == key) {
                void *old = s->ex_data[i].ptr;
                s->ex_data[i].ptr = ptr;
                // Setting the same pointer again must not release it, as the entry would then keep
                // a released value.
                if (old != ptr)
                    ssl_ex_data_release(R_SSL_EX_CLASS_SSL, s, key, old);
                return key;
            }
        }
    }
    if (s->ex_count == s->ex_room) {
        int room = s->ex_room + kExDataGrow;
        void *block = s->ex_data;
        if (R_MEM_realloc(s->mem, static_cast<unsigned int>(s->ex_room * sizeof(SSL_EX_PAIR)),
                          static_cast<unsigned int>(room * sizeof(SSL_EX_PAIR)), &block) != R_ERROR_NONE)
            return 0;
        // Array and room are updated only after the reallocation succeeded, so after a failure the
        // old entries remain in use with their old size.
        s->ex_data = static_cast<SSL_EX_PAIR *>(block);
        s->ex_room = room;
    }
    // The key is drawn only once there is room, so a failed allocation does not use one up.
    if (key == R_SSL_EX_DATA_NEXT_KEY)
        key = ssl_ex_next_key();
    s->ex_data[s->ex_count].key = key;
    s->ex_data[s->ex_count].ptr = ptr;
    ++s->ex_count;
    return key;
}

// Null means that the key has no entry, since R_SSL_set_ex_data does not accept null values.
void *R_SSL_get_ex_data(const R_SSL *s, int key)
{
    if (s == nullptr)
        return nullptr;
    for (int i = 0; i < s->ex_count; ++i)
        if (s->ex_data[i].key == key)
            return s->ex_data[i].ptr;
    return nullptr;
}

void R_SSL_set_connect_state(R_SSL *s)
{
    if (s == nullptr)
        return;
    s->server = 0;
    s->shutdown = 0;
    s->handshake_func = client_handshake;
    // A record that can take either role starts without checking; once it
    // is a client it checks its peer unless a mode was set.
    if (!s->verify_explicit)
        s->verify_mode = R_SSL_VERIFY_PEER;
    // Comes last because ssl_clear derives the starting state from s->server. It also returns to
    // the context's method and drops any write buffer.
    ssl_clear(s, 0);
}

// Mirrors R_SSL_set_connect_state for the server role, where the peer is not checked unless a
// verify mode was set explicitly.
void R_SSL_set_accept_state(R_SSL *s)
{
    if (s == nullptr)
        return;
    s->server = 1;
    s->shutdown = 0;
    s->handshake_func = server_handshake;
    if (!s->verify_explicit)
        s->verify_mode = R_SSL_VERIFY_NONE;
    ssl_clear(s, 0);
}

int R_SSL_do_handshake(R_SSL *s)
{
    // An error an earlier call left behind must not decide this call's class.
    R_SSL_ERR_clear();
    if (s == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_DO_HANDSHAKE, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return -1;
    }
    const SslErrScope scope(s);
    if (s->handshake_func == nullptr) {
        SSL_ERR(s, R_SSL_F_SSL_DO_HANDSHAKE, R_SSL_R_CONNECTION_TYPE_NOT_SET);
        return -1;
    }
    // Runs before the state test, so a state changed by this check already counts in it.
    s->method->ssl_renegotiate_check(s);
    // When none of these bits is set the handshake is complete, and the call reports success
    // without doing anything.
    if (s->state & (SSL_ST_CONNECT | SSL_ST_ACCEPT | SSL_ST_BEFORE))
        return s->handshake_func(s);
    return 1;
}

// A null buffer is accepted only when no bytes are asked for.
int R_SSL_read(R_SSL *s, void *buf, int size)
{
    R_SSL_ERR_clear();
    if (s == nullptr || (buf == nullptr && size > 0)) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL3_READ_BYTES, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return -1;
    }
    // After the peer has closed, reads give 0 with no error recorded. Resetting rwstate keeps an
    // earlier retry reason from being reported, and R_SSL_get_error can then answer ZERO_RETURN if
    // the last warning was close_notify.
    if (s->shutdown & SSL_RECEIVED_SHUTDOWN) {
        s->rwstate = SSL_NOTHING;
        return 0;
    }
    const SslErrScope scope(s);
    return s->method->ssl_read(s, buf, size);
}

int R_SSL_write(R_SSL *s, const void *buf, int len)
{
    R_SSL_ERR_clear();
    if (s == nullptr || (buf == nullptr && len > 0)) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_WRITE, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return -1;
    }
    const SslErrScope scope(s);
    // Writing after our own shutdown is an error, unlike reading after the peer's: it records
    // PROTOCOL_IS_SHUTDOWN and returns -1. Data can still be read, because only the sent flag is
    // tested.
    if (s->shutdown & SSL_SENT_SHUTDOWN) {
        s->rwstate = SSL_NOTHING;
        SSL_ERR(s, R_SSL_F_SSL_WRITE, R_SSL_R_PROTOCOL_IS_SHUTDOWN);
        return -1;
    }
    return s->method->ssl_write(s, buf, len);
}

int R_SSL_shutdown(R_SSL *s)
{
    R_SSL_ERR_clear();
    if (s == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL3_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return -1;
    }
    const SslErrScope scope(s);
    return s->method->ssl_shutdown(s);
}

int R_SSL_pending(const R_SSL *s)
{
    if (s == nullptr || s->method == nullptr || s->method->ssl_pending == nullptr)
        return 0;
    return s->method->ssl_pending(s);
}

// Classifies the result of the preceding call, from the most certain evidence to the least: a
// positive result, a recorded error, a channel retry, special waits, an orderly close. It must be
// asked before another call on the library clears or adds errors, since the queue is shared and
// not tied to s.
int R_SSL_get_error(const R_SSL *s, int result)
{
    if (result > 0)
        return R_SSL_ERROR_NONE;
    R_ERR_STATE *es = r_err_get_state(0);
    // Unequal indices mean the queue is not empty, and the entry at top decides. A recorded error
    // outranks a retry, which is why the I/O calls clear the queue on entry.
    if (es != nullptr && es->top != es->bottom) {
        uint32_t code = es->codes[es->top];
        return R_ERR_GET_LIB(code) == R_ERR_LIB_SYS ? R_SSL_ERROR_SYSCALL : R_SSL_ERROR_SSL;
    }
    if (s == nullptr)
        return R_SSL_ERROR_SYSCALL;
    // The retry flags are consulted only for the direction that was blocked, and only for negative
    // results. A read interrupted on a non-blocking channel gives -1 with rwstate SSL_READING, so
    // rbio decides and the answer is WANT_READ.
    if (result < 0 && s->rwstate == SSL_READING) {
        int c = retry_class(s->rbio, true);
        if (c >= 0)
            return c;
    }
    if (result < 0 && s->rwstate == SSL_WRITING) {
        int c = retry_class(s->wbio, false);
        if (c >= 0)
            return c;
    }
    if (s->rwstate == SSL_X509_LOOKUP)
        return R_SSL_ERROR_WANT_X509_LOOKUP;
    if (s->server && s->version >= R_SSL3_VERSION && s->version <= R_TLS1_2_VERSION && s->server_ext_pending)
        return R_SSL_ERROR_WANT_SERVER_EXT;
    // An orderly close needs all three signs: result 0, the received flag and a close_notify
    // alert. A transport that ends without the alert falls through to SYSCALL, so a truncated
    // stream can be told from a finished one.
    if (result == 0 && (s->shutdown & SSL_RECEIVED_SHUTDOWN) && s->s3 != nullptr &&
        s->s3->warn_alert == SSL_ALERT_CLOSE_NOTIFY)
        return R_SSL_ERROR_ZERO_RETURN;
    return R_SSL_ERROR_SYSCALL;
}

int R_SSL_version(const R_SSL *s)
{
    return s != nullptr ? s->version : 0;
}

const R_SSL_METHOD *R_SSL_get_method(const R_SSL *s)
{
    return s != nullptr ? s->method : nullptr;
}

uint32_t R_SSL_get_options(const R_SSL *s, int index)
{
    if (s == nullptr || index < 0 || index >= SSL_OPT_GROUPS)
        return 0;
    return s->options[index];
}

// Null gives -1, which sets it apart from R_SSL_VERIFY_NONE.
int R_SSL_get_verify_mode(const R_SSL *s)
{
    return s != nullptr ? s->verify_mode : -1;
}

// The id fixes the type that out must point to, and nothing checks it, so a mismatch writes
// through the wrong type. Object pointers written directly here carry no added reference and stay
// owned by the connection or its context.
int R_SSL_get_info(const R_SSL *s, int id, void *out)
{
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_SSL_INFO_LIB_CTX:
        *static_cast<R_LIB_CTX **>(out) = s->lib_ctx != nullptr ? s->lib_ctx : s->ctx->lib_ctx;
        return R_ERROR_NONE;
    case R_SSL_INFO_SETTING_1:
    // The subtraction turns the id into an index, 0 or 1, so the two setting ids must stay
    // adjacent. The object slots below rely on the same numbering.
    case R_SSL_INFO_SETTING_2: return ssl_info_setting(s->settings, id - R_SSL_INFO_SETTING_1, out);
    case R_SSL_INFO_CERT_DATA: return ssl_info_cert_data(s->cert, out);
    case R_SSL_INFO_OBJ_SLOT_1:
    case R_SSL_INFO_OBJ_SLOT_2:
        *static_cast<R_LIB_CTX **>(out) = s->obj_slots[id - R_SSL_INFO_OBJ_SLOT_1];
        return R_ERROR_NONE;
    case R_SSL_INFO_MODE_FILTERED:
        *static_cast<int *>(out) = lib_ctx_mode_filtered(s->ctx->lib_ctx) ? 1 : 0;
        return R_ERROR_NONE;
    case R_SSL_INFO_CR_CTX: *static_cast<R_CR_CTX **>(out) = s->ctx->cr_ctx; return R_ERROR_NONE;
    case R_SSL_INFO_CERT_CTX: *static_cast<R_CERT_CTX **>(out) = s->ctx->cert_ctx; return R_ERROR_NONE;
    case R_SSL_INFO_PKEY_CTX:
    case R_SSL_INFO_PKEY_CTX_B: *static_cast<R_PKEY_CTX **>(out) = s->ctx->pkey_ctx; return R_ERROR_NONE;
    case R_SSL_INFO_ZERO: *static_cast<int *>(out) = 0; return R_ERROR_NONE;
    case R_SSL_INFO_CAPABILITIES: *static_cast<uint32_t *>(out) = s->ctx->capabilities; return R_ERROR_NONE;
    case R_SSL_INFO_PROTOCOL_FLAG_80:
        *static_cast<int *>(out) = (s->s3 != nullptr && (s->s3->flags & SSL3_FLAGS_KEPT)) ? 1 : 0;
        return R_ERROR_NONE;
    case R_SSL_INFO_MEM: *static_cast<R_MEM **>(out) = s->mem; return R_ERROR_NONE;
    case R_SSL_INFO_EXT_LIST: *static_cast<TLS_EXT_LIST **>(out) = s->ext_list; return R_ERROR_NONE;
    // Here out is both input and output: the caller fills in index and receives ext. That field is
    // cleared first, so a missing list or a negative index leaves null and not an old pointer.
    case R_SSL_INFO_EXT_AT: {
        auto *at = static_cast<R_SSL_EXT_AT *>(out);
        TLS_EXT *e = nullptr;
        at->ext = nullptr;
        if (s->ext_list == nullptr || at->index < 0)
            return R_ERROR_BAD_RANGE;
        int st = TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(s->ext_list, at->index, &e);
        at->ext = e;
        return st;
    }
    case kInfoReservedNull: return R_ERROR_NULL_ARG;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Every command goes to the method. A result of 0 may come from it or mean that there is no
// connection or method.
long R_SSL_ctrl(R_SSL *s, int cmd, long num, void *ptr)
{
    if (s == nullptr || s->method == nullptr)
        return 0;
    const SslErrScope scope(s);
    return s->method->ssl_ctrl(s, cmd, num, ptr);
}

}  // extern "C"
