// Fuzz target for the negotiation of a received hello extension block: a
// connection offers signature_algorithms, supported curves, status_request and
// renegotiation_info; the first input byte picks client or server side and a
// resumed session, the rest is the block.
//
// Invariants checked on every input:
// - a success reads the whole block, asks for no alert, and leaves a list whose
//   types were all offered, each once (none when nothing was answered);
// - a failure asks for decode_error, unsupported_extension or internal_error;
// - the negotiated callbacks run without crashing (again for a resumed session)
//   and the list is written back into a block the negotiation accepts again;
// - one type found in the same bytes has its payload inside them, and a block
//   the negotiation read whole is read by the lookup too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/tls_fuzz_env.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"

namespace {

using tlsfuzz::check;

int accept_all(TLS_EXT*, R_SSL*, void*) { return 0; }

const unsigned kOffered[] = {TLS_EXT_TYPE_SIG_ALGS, TLS_EXT_TYPE_CURVES, TLS_EXT_TYPE_STATUS_REQUEST,
                             TLS_EXT_TYPE_RENEGOTIATION_INFO};

void offer(R_SSL* s) {
    TLS_EXT_LIST* l = nullptr;
    check(TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &l) == 0);
    tls_ext_conn_set_list(s, l);
    const TLS_EXT_SIG_ALG pairs[] = {{4, 1}, {4, 3}};
    TLS_EXT* e = nullptr;
    check(tls_ext_signature_algorithms_new(pairs, 2, nullptr, &e) == 0);
    check(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e) == 0);
    TLS_EXT_free(e);
    check(TLS_EXT_F_ECC_CREATE(tls_ext_ecc_default_curves(), 0, nullptr, &e) == 0);
    check(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e) == 0);
    TLS_EXT_free(e);
    check(TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, s, &e) == 0);
    unsigned char req[] = {1, 0, 0, 0, 0};
    TLS_EXT_DATA d = {sizeof req, req};
    TLS_EXT_CB_INFO cb = {accept_all, nullptr, nullptr};
    check(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d) == 0 && TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb) == 0);
    check(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e) == 0);
    TLS_EXT_free(e);
    check(tls_ext_add_renegotiation_info(s, nullptr, 0, 0) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tlsfuzz::Env env(R_SSL_TLS12_client_method());
    if (size < 1) return 0;
    R_SSL* s = R_SSL_new(env.ctx);
    check(s != nullptr);
    s->server = data[0] & 1;
    int resumed = (data[0] >> 1) & 1;
    offer(s);
    int alert = 0;
    size_t used = 0;
    int st = TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(data + 1, size - 1, s, resumed, &alert, &used);
    // One type looked up in the same bytes: its payload lies inside them, and a block the negotiation read whole
    // is one the lookup reads too.
    TLS_EXT* found = nullptr;
    unsigned want = (data[0] & 4) ? TLS_EXT_TYPE_RENEGOTIATION_INFO : TLS_EXT_TYPE_CURVES;
    int fst = tls_ext_find_in_hello(data + 1, size - 1, s, want, &found);
    if (found != nullptr) {
        TLS_EXT_DATA d = {0, nullptr};
        check(fst == 0 && TLS_EXT_GET_INFO(found, TLS_EXT_INFO_DATA, &d) == 0 && d.len + 4 <= size - 1);
        TLS_EXT_free(found);
    }
    if (st == 0 && size - 1 > 2) check(fst == 0);
    if (st != 0) {
        check(alert == 50 || alert == 110 || alert == 80);
    } else {
        check(alert == -1 && used == size - 1);
        TLS_EXT_LIST* l = tls_ext_conn_list(s);
        int n = 0;
        if (l != nullptr) check(TLS_EXT_F_EXT_LIST_GET_INFO(l, 0, &n) == 0);
        unsigned seen[4] = {};
        for (int i = 0; i < n; ++i) {
            TLS_EXT* e = nullptr;
            unsigned t = 0;
            check(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(l, i, &e) == 0 && TLS_EXT_GET_INFO(e, 0, &t) == 0);
            bool known = false;
            for (size_t k = 0; k < 4; ++k)
                if (kOffered[k] == t) known = ++seen[k] == 1;
            check(known);
        }
        // A resumed session's entries run again, whatever their mode.
        if (l != nullptr && resumed) TLS_EXT_F_EXT_LIST_RESUME(l, s);
        if (l != nullptr && !resumed) {
            size_t len = 0;
            check(TLS_EXT_F_EXT_LIST_TO_BINARY(l, 0, nullptr, &len) == 0);
            std::vector<unsigned char> again(len);
            if (len > 0) check(TLS_EXT_F_EXT_LIST_TO_BINARY(l, again.size(), again.data(), &len) == 0);
            TLS_EXT_PROC_EXTN(s);
            if (len > 0) {
                int alert2 = 0;
                offer(s);
                check(TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(again.data(), again.size(), s, 0, &alert2, nullptr) == 0);
            }
        }
    }
    R_SSL_free(s);
    return 0;
}
