// max_fragment_length: the client's offer, the check of the server's answer
// and the plaintext limit the record layer reads once it was agreed.

#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"

#include <cstdint>

#include "r_error.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

// Builds a client's max_fragment_length offer, checks the server's one-byte answer and reports the
// plaintext limit agreed. The shared state is the entry in the connection's extension list: its
// data byte holds the code and its mode tells whether an answer was accepted. An answer is run
// through the entry's callback on a duplicate, which takes the offer's place once accepted. The
// reset must come before a new ServerHello is handled, or an old agreement would still count.
constexpr int kSmallest = 512;

void put_err(const R_SSL *s, int func, int reason)
{
    ssl_put_error(s, R_ERR_LIB_TLS_EXT, func, reason, __FILE__, __LINE__);
}

// Also bounds the shift in tls_ext_max_fragment_len: codes 1 to 4 shift by 0 to 3.
bool valid_code(int code)
{
    return code >= TLS_EXT_MFL_512 && code <= TLS_EXT_MFL_4096;
}

// Finds the offer or, after a successful answer, the negotiated copy that replaced it. Null covers
// both a missing list and a missing entry.
TLS_EXT *offered(const R_SSL *s)
{
    TLS_EXT *e = nullptr;
    TLS_EXT_LIST *l = tls_ext_conn_list(s);
    if (l == nullptr || TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(l, TLS_EXT_TYPE_MAX_FRAGMENT_LENGTH, &e, nullptr) != 0)
        return nullptr;
    return e;
}

}  // namespace

extern "C" {

int TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(int code, R_MEM *mem, TLS_EXT **out)
{
    const int f = R_TLS_EXT_F_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE;
    if (out == nullptr) {
        put_err(nullptr, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    if (!valid_code(code)) {
        put_err(nullptr, f, R_TLS_EXT_R_INVALID_MAXIMUM_FRAGMENT_SIZE);
        return R_ERROR_BAD_VALUE;
    }
    TLS_EXT *e = nullptr;
    // st carries the first failure past the remaining steps, so a single exit below releases the
    // entry.
    int st = TLS_EXT_NEW(TLS_EXT_TYPE_MAX_FRAGMENT_LENGTH, mem, nullptr, &e);
    unsigned char byte = static_cast<unsigned char>(code);
    TLS_EXT_DATA payload = {1, &byte};
    // The code offered rides along as the callback's first word: the answer is checked against it.
    TLS_EXT_CB_INFO cb = {TLS_EXT_F_EXT_PROCESS_FRAGMENT_SIZE, reinterpret_cast<void *>(static_cast<intptr_t>(code)),
                          nullptr};
    int alert = SSL_ALERT_ILLEGAL_PARAMETER;
    if (st == 0)
        st = TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &payload);
    if (st == 0)
        st = TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb);
    if (st == 0)
        st = TLS_EXT_SET_INFO(e, TLS_EXT_INFO_ALERT, &alert);
    if (st != 0) {
        TLS_EXT_free(e);
        return st;
    }
    *out = e;
    return 0;
}

int TLS_EXT_F_EXT_PROCESS_FRAGMENT_SIZE(TLS_EXT *ext, R_SSL *s, void *arg)
{
    const int f = R_TLS_EXT_F_EXT_PROCESS_FRAGMENT_SIZE;
    TLS_EXT_DATA d = {0, nullptr};
    if (ext == nullptr || TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &d) != 0) {
        put_err(s, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    // The pointer is the code itself and not an address, so it must not be dereferenced.
    const int want = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The server may only agree to the very length asked for.
    if (d.len != 1 || d.data == nullptr || d.data[0] != want || !valid_code(want)) {
        int alert = SSL_ALERT_ILLEGAL_PARAMETER;
        TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_ALERT, &alert);
        // With code 2 offered, a single byte 3 is reported as inconsistent, while a two-byte
        // answer is an invalid size.
        put_err(s, f, d.len == 1 ? R_TLS_EXT_R_INCONSISTENT_FRAGMENT_SIZE : R_TLS_EXT_R_INVALID_MAXIMUM_FRAGMENT_SIZE);
        return R_ERROR_BAD_DATA;
    }
    int done = TLS_EXT_MODE_DONE;
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

int tls_ext_max_fragment_answer(R_SSL *s, const unsigned char *data, size_t len, int *alert)
{
    TLS_EXT *mine = offered(s);
    if (mine == nullptr) {
        *alert = SSL_ALERT_UNSUPPORTED_EXTENSION;
        put_err(s, R_TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN, R_TLS_EXT_R_UNSUPPORTED_EXTENSION);
        return 0;
    }
    *alert = SSL_ALERT_INTERNAL_ERROR;
    TLS_EXT_CB_INFO cb = {nullptr, nullptr, nullptr};
    if (TLS_EXT_GET_INFO(mine, TLS_EXT_INFO_CB, &cb) != 0 || cb.cb == nullptr)
        return 0;
    // The answer is tried on a duplicate, so a refusal leaves the offer's entry in the list.
    TLS_EXT *copy = nullptr;
    if (TLS_EXT_DUP(mine, nullptr, &copy) != 0)
        return 0;
    // Starting from RUN means that only the callback can mark the duplicate done.
    int mode = TLS_EXT_MODE_RUN;
    TLS_EXT_SET_INFO(copy, TLS_EXT_INFO_MODE, &mode);
    // Gives an empty answer a non-null pointer; the callback still refuses it for its length.
    unsigned char none = 0;
    TLS_EXT_DATA answer = {static_cast<uint32_t>(len), len > 0 ? const_cast<unsigned char *>(data) : &none};
    int ok = 0;
    if (TLS_EXT_SET_INFO(copy, TLS_EXT_INFO_DATA, &answer) == 0) {
        if (cb.cb(copy, s, cb.arg1) != 0) {
            TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_ALERT, alert);
            if (*alert <= 0)
                *alert = SSL_ALERT_INTERNAL_ERROR;
        } else {
            // The negotiated copy takes the offer's place.
            TLS_EXT_LIST *l = tls_ext_conn_list(s);
            // The offer goes first, then the copy comes in; if either step fails, the
            // internal_error set above stands. It also stays in *alert on success, so the alert
            // means something only when 0 is returned.
            ok = TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l, TLS_EXT_TYPE_MAX_FRAGMENT_LENGTH) == 0 &&
                 TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, copy) == 0;
        }
    }
    TLS_EXT_free(copy);
    return ok;
}

void tls_ext_max_fragment_reset(R_SSL *s)
{
    // A negotiated copy holds the same code as the offer it replaced, so clearing its mode is
    // enough to make it an offer again.
    TLS_EXT *e = offered(s);
    int mode = TLS_EXT_MODE_RUN;
    if (e != nullptr)
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_MODE, &mode);
}

int tls_ext_max_fragment_len(const R_SSL *s)
{
    TLS_EXT *e = offered(s);
    int mode = TLS_EXT_MODE_RUN;
    TLS_EXT_DATA d = {0, nullptr};
    // Only an answered and checked entry counts: an offer the server ignored leaves the standard limits.
    if (e == nullptr || TLS_EXT_GET_INFO(e, TLS_EXT_INFO_MODE, &mode) != 0 || mode != TLS_EXT_MODE_DONE ||
        TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d) != 0 || d.len < 1 || d.data == nullptr || !valid_code(d.data[0]))
        return 0;
    // Code 3 gives 512 << 2 = 2048.
    return kSmallest << (d.data[0] - 1);
}

}  // extern "C"
