// Test harness: a bare algorithm object driving the cipher object directly,
// with its error reports recorded, and helpers for keys and OpenSSL.
#ifndef TESTS_TOOLKIT_CIPHER_CIPHER_HARNESS_H
#define TESTS_TOOLKIT_CIPHER_CIPHER_HARNESS_H

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "support/legacy_crypto.h"

namespace halvtest {

using Bytes = std::vector<unsigned char>;

// The hex and random-input helpers are the legacy cipher tests' own, so
// that files using either set compile together.
using legacytest::hex;
using legacytest::random_bytes;
using legacytest::tohex;

inline std::string tohex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct Report {
    int reason;
    int func;
};

// An algorithm object as the crypto API layer would hand it to the cipher
// kind, with a memory object and an error-report entry.
class CipherObj {
public:
    explicit CipherObj(const R_CK_CIPHER_INFO* info, uint32_t obj_flags = 0) {
        R_MEM_new_default(&mem_);
        obj_.method = &method();
        obj_.mem = mem_;
        obj_.state_flags = obj_flags;
        item_.type = 601;
        item_.method = &item_method;
        item_.impl = info;
        status_ = r_ck_cipher_new(&obj_, &item_);
        current() = this;
    }
    ~CipherObj() {
        r_ck_cipher_free(&obj_);
        R_MEM_delete(&mem_);
    }
    CipherObj(const CipherObj&) = delete;
    CipherObj& operator=(const CipherObj&) = delete;

    int status() const { return status_; }
    R_KALG* obj() { return &obj_; }
    R_CK_CIPHER_STATE* state() { return r_ck_cipher_state(&obj_); }
    const std::vector<Report>& reports() const { return reports_; }
    bool reported(int reason) const {
        for (const auto& r : reports_)
            if (r.reason == reason) return true;
        return false;
    }
    void clear_reports() { reports_.clear(); }

    int init(const Bytes* key, const Bytes* iv, int dir) {
        current() = this;
        R_ITEM k{key ? static_cast<unsigned int>(key->size()) : 0u,
                 key ? const_cast<unsigned char*>(key->data()) : nullptr};
        R_ITEM v{iv ? static_cast<unsigned int>(iv->size()) : 0u,
                 iv ? const_cast<unsigned char*>(iv->data()) : nullptr};
        return r_ck_cipher_init(&obj_, key ? &k : nullptr, iv ? &v : nullptr, dir);
    }
    int update(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int* out_len) {
        current() = this;
        return r_ck_cipher_update(&obj_, in, len, out, out_len);
    }
    int final(unsigned char* out, unsigned int* out_len) {
        current() = this;
        return r_ck_cipher_final(&obj_, out, out_len);
    }
    int set_int(int id, int32_t v) {
        current() = this;
        return r_ck_cipher_set_info(&obj_, id, &v);
    }
    int get_int(int id, int32_t* v) {
        current() = this;
        return r_ck_cipher_get_info(&obj_, id, v);
    }

    // Runs a whole message split at the given sizes (the rest in one piece).
    int run(const Bytes& in, const std::vector<size_t>& splits, Bytes* out) {
        out->assign(in.size() + 64, 0);
        size_t pos = 0, o = 0;
        auto feed = [&](size_t n) {
            unsigned int ol = static_cast<unsigned int>(out->size() - o);
            const int s = update(in.data() + pos, static_cast<unsigned int>(n), out->data() + o, &ol);
            pos += n;
            o += ol;
            return s;
        };
        for (size_t n : splits) {
            if (pos + n > in.size()) break;
            const int s = feed(n);
            if (s) return s;
        }
        int s = feed(in.size() - pos);
        if (s) return s;
        unsigned int ol = static_cast<unsigned int>(out->size() - o);
        s = final(out->data() + o, &ol);
        if (s) return s;
        out->resize(o + ol);
        return 0;
    }

private:
    static void report(R_KALG*, int, int reason, int func) { current()->reports_.push_back({reason, func}); }
    static int item_method(const R_RES_ITEM* item, int cmd, void* out) {
        if (cmd == R_RES_CMD_GET_INFO) {
            *static_cast<const void**>(out) = item->impl;
            return 0;
        }
        return 10011;
    }
    static const R_KALG_METHOD& method() {
        static R_KALG_METHOD m = [] {
            R_KALG_METHOD x{};
            x.version = 1;
            x.kind = 2;
            x.report_error = &CipherObj::report;
            return x;
        }();
        return m;
    }
    static CipherObj*& current() {
        static CipherObj* c = nullptr;
        return c;
    }

    R_MEM* mem_ = nullptr;
    R_KALG obj_{};
    R_RES_ITEM item_{};
    int status_ = 0;
    std::vector<Report> reports_;
};

// An information record whose selector returns one fixed record, so that a
// test can drive any family through the cipher object.
struct FixedInfo {
    R_CK_CIPHER_INFO info;
};
template <const R_CK_CIPHER_IMPL* (*Getter)(void)>
inline const R_CK_CIPHER_INFO* fixed_info(int32_t key_len) {
    static R_CK_CIPHER_INFO infos[3] = {
        {nullptr, 16, Getter, nullptr}, {nullptr, 24, Getter, nullptr}, {nullptr, 32, Getter, nullptr}};
    return key_len == 16 ? &infos[0] : key_len == 24 ? &infos[1] : &infos[2];
}

inline bool have_aesni() { return r_ck_cpu_capability_mask(0x90402) != 0; }

// Masks every processor feature the AES records can use (AES-NI, SSE4.1,
// PCLMULQDQ, VIA PadLock).
inline void mask_accelerators() {
    uint32_t mask[10] = {0};
    mask[0] = (1u << 25) | (1u << 19) | (1u << 1);
    mask[4] = 0xFFFFFFFFu;
    r_cpu_features_mask_set(mask, 10);
}

// HALV_PORTABLE_ONLY=1 runs the whole program as on a processor without
// those features (the environment of portable_env.cpp masks them first).
inline bool portable_run() {
    const char* v = std::getenv("HALV_PORTABLE_ONLY");
    return v && *v && std::strcmp(v, "0") != 0;
}

// Masks the accelerators for the lifetime of the object.
class PortableOnly {
public:
    PortableOnly() { mask_accelerators(); }
    ~PortableOnly() {
        if (portable_run())
            mask_accelerators();
        else
            r_cpu_features_mask_clear();
    }
};

// OpenSSL reference for the AES modes (no padding unless asked).
inline const EVP_CIPHER* evp_aes(int mode, size_t key_len) {
    switch (mode) {
    case R_AES_MODE_ECB:
        return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case R_AES_MODE_CBC:
        return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case R_AES_MODE_CFB:
        return key_len == 16 ? EVP_aes_128_cfb128() : key_len == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    case R_AES_MODE_OFB:
        return key_len == 16 ? EVP_aes_128_ofb() : key_len == 24 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    case R_AES_MODE_CTR:
        return key_len == 16 ? EVP_aes_128_ctr() : key_len == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    default: return nullptr;
    }
}

inline Bytes evp_run(int mode, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, evp_aes(mode, key.size()), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// SP 800-38A CFB with 64-bit segments, built from OpenSSL's ECB.
inline Bytes cfb64_reference(const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
    Bytes reg = iv, out(in.size());
    for (size_t off = 0; off < in.size(); off += 8) {
        const Bytes o = evp_run(R_AES_MODE_ECB, key, {}, reg, true, false);
        const size_t n = std::min<size_t>(8, in.size() - off);
        Bytes c(8);
        for (size_t i = 0; i < n; ++i) {
            out[off + i] = static_cast<unsigned char>(in[off + i] ^ o[i]);
            c[i] = enc ? out[off + i] : in[off + i];
        }
        std::memmove(reg.data(), reg.data() + 8, 8);
        std::memcpy(reg.data() + 8, c.data(), 8);
    }
    return out;
}

// The reference result of any AES mode (ECB ignores the IV).
inline Bytes reference(int mode, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
    if (mode == R_AES_MODE_CFB64) return cfb64_reference(key, iv, in, enc);
    return evp_run(mode, key, mode == R_AES_MODE_ECB ? Bytes{} : iv, in, enc, pad);
}

}  // namespace halvtest

#endif
