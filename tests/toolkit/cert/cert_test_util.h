// Shared pieces of the certificate tests: a library context over the public
// resource lists, a certificate context, PEM splitting, hex, and the openssl
// tool as the outside oracle working in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/base64/r_base64_int.h"
#include "source/common/cert/src/r_cert_int.h"

namespace certtest {

using Bytes = std::vector<unsigned char>;

// Builds the contexts in order of dependence: library state, library context with its resources,
// then the certificate context on top. Failures are only recorded, so the pointers start as null
// and the destructor tests them.
struct Env {
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    Env() {
        EXPECT_EQ(R_STATE_init_defaults(), 0);
        EXPECT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        // Adds the crypto list to the default one given at creation, before the certificate
        // context is built over lib.
        EXPECT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        EXPECT_EQ(R_CERT_CTX_new(lib, 0, 0, &ctx), 0);
    }
    ~Env() {
        // The certificate context was created over lib, so it goes first.
        if (ctx != nullptr) R_CERT_CTX_delete(ctx);
        if (lib != nullptr) R_LIB_CTX_delete(lib);
    }
};

// Owns a certificate. Calls that create one write straight into p through its address.
struct Cert {
    R_CERT* p = nullptr;
    ~Cert() {
        if (p != nullptr) R_CERT_delete(p);
    }
};

struct Key {
    R_PKEY* p = nullptr;
    ~Key() { R_PKEY_delete(&p); }
};

// Writes two uppercase digits per byte with sep between bytes but not at the ends: 0A FF with ":"
// gives "0A:FF". Empty input gives an empty string.
inline std::string hex(const unsigned char* p, size_t n, const char* sep = "") {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += sep;
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reads digits in pairs and ignores an odd last one, so "0AF" gives the single byte 0A. Writing
// the test as i + 1 < size avoids underflow on an empty string.
inline Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A file that cannot be opened comes back as an empty string, so callers notice it only through
// what they do with the text.
inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the old content. The stream closes on return, so a command run afterwards sees the
// whole file.
inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

/* The DER bodies of every PEM block with a label in a text. */
inline std::vector<Bytes> pem_blocks(const std::string& text, const std::string& label) {
    std::vector<Bytes> out;
    // The label is matched together with its dashes, so "PRIVATE KEY" does not pick up a block
    // labelled "EC PRIVATE KEY".
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string::npos) {
        const size_t body = pos + begin.size();
        const size_t stop = text.find(end, body);
        // A begin line with no end line stops the search, and the blocks found so far are
        // returned.
        if (stop == std::string::npos) break;
        std::string b64;
        for (size_t i = body; i < stop; ++i)
            if (!isspace(static_cast<unsigned char>(text[i]))) b64 += text[i];
        // Base64 turns four characters into at most three bytes, so the text length is always
        // enough room. The vector is cut to the decoded length afterwards.
        Bytes der(b64.size());
        unsigned int len = 0;
        int style = 0;
        EXPECT_EQ(
            R_BASE64_decode(static_cast<unsigned int>(b64.size()), b64.c_str(), &style, der.data(), &len, nullptr), 0);
        der.resize(len);
        out.push_back(der);
        pos = stop + end.size();
    }
    return out;
}

/* Runs a shell command, returns its standard output; fails the test on a
 * non-zero exit. */
inline std::string run(const std::string& cmd) {
    std::string out;
    // The redirection lands at the end of the string, so in a chain joined with && it applies to
    // the last command.
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the shell's wait status, which is non-zero for a failing exit code as well as
    // for death by a signal.
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

/* A private temporary folder removed at the end. */
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/halv_cert_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p != nullptr) path = p;
    }
    ~TempDir() {
        // The path is empty when no folder could be made, and then nothing must be removed.
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Returns the text from the first "key=" up to the end of that line: "a=1", newline, "b=2" with
// key "b" gives "2". A missing key and an empty value both give an empty string.
inline std::string line_value(const std::string& text, const std::string& key) {
    const size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    const size_t s = p + key.size() + 1;
    const size_t e = text.find('\n', s);
    return text.substr(s, e == std::string::npos ? std::string::npos : e - s);
}

// Calls the encoder twice: with a null buffer to learn the length, then with a buffer of exactly
// that size.
inline Bytes to_binary(R_CERT* cert) {
    unsigned int len = 0;
    EXPECT_EQ(r_cert_to_binary(cert, 0, nullptr, &len), 0);
    Bytes out(len);
    EXPECT_EQ(r_cert_to_binary(cert, len, out.data(), &len), 0);
    return out;
}

inline std::string subject_text(R_CERT* cert, bool issuer) {
    std::vector<char> buf(16);
    for (;;) {
        const int st = issuer ? R_CERT_issuer_to_string(cert, static_cast<unsigned int>(buf.size()), buf.data())
                              : R_CERT_subject_to_string(cert, static_cast<unsigned int>(buf.size()), buf.data());
        // Anything but "too small" ends the loop, so other errors are reported at once instead of
        // growing the buffer: 16, 32, 64 and so on.
        if (st != R_ERROR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(st, 0);
            return buf.data();
        }
        buf.resize(buf.size() * 2);
    }
}

/* The private key of a PEM file ("PRIVATE KEY") through the certificate
 * context's key context; null (and a failed expectation) when it does not
 * load. */
inline R_PKEY* private_key_from_pem(R_CERT_CTX* ctx, const std::string& path) {
    R_PKEY_CTX* pkey_ctx = nullptr;
    EXPECT_EQ(R_CERT_CTX_get_info(ctx, R_CERT_CTX_INFO_PKEY_CTX, &pkey_ctx), 0);
    // at(0) throws when the file holds no such block, so a missing key file ends the test here.
    // The caller owns the returned key and must delete it.
    const Bytes der = pem_blocks(read_file(path), "PRIVATE KEY").at(0);
    unsigned int used = 0;
    R_PKEY* key = nullptr;
    EXPECT_EQ(R_PKEY_from_binary_ef(pkey_ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                    der.data(), &used, &key),
              0);
    return key;
}

}  // namespace certtest
