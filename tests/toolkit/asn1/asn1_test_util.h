// Helpers shared by the ASN.1 tests: hex text, test data files, the openssl
// command-line tool as an oracle, and a memory-object fixture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_mem_int.h"

namespace asn1test {

using Bytes = std::vector<unsigned char>;

// Characters that are not hex digits are skipped, so test data can be grouped with spaces: "0401aa
// 05" gives the octets 04 01 aa 05. A digit left without a partner at the end is dropped.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        // hi is -1 while no high digit is pending. It is reset after each pair, so skipped
        // characters may even fall between the two digits of an octet.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((unsigned char)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// One DER element with a single-octet identifier.
inline Bytes tlv(unsigned char id, const Bytes& content) {
    Bytes out{id};
    size_t n = content.size();
    if (n < 128) {
        out.push_back((unsigned char)n);
    } else {
        Bytes len;
        // Inserting each low octet at the front leaves the length big-endian without leading
        // zeros: 300 gives 2c, then 01 2c, and the count octet before it becomes 82.
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), (unsigned char)v);
        out.push_back((unsigned char)(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes read_file(const std::string& path) {
    // A file that cannot be opened yields an empty vector, so callers have to check for that
    // before comparing.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string data_path(const std::string& name) {
    return std::string(HALV_SOURCE_DIR) + "/tests/data/asn1/" + name;
}

// DER that openssl's generator makes of "<genstr>" (the -genstr syntax,
// passed through a config file so that long values fit); empty on failure.
inline Bytes openssl_genstr(const std::string& genstr) {
    char conf[] = "/tmp/asn1_genconf_XXXXXX";
    char path[] = "/tmp/asn1_genout_XXXXXX";
    // mkstemp creates the file and writes the final name over the X's, so both templates must be
    // writable arrays.
    int fd1 = mkstemp(conf);
    int fd2 = mkstemp(path);
    if (fd1 < 0 || fd2 < 0) return {};
    // The output file matters here by its name alone; openssl opens it again through the path in
    // the command.
    close(fd2);
    std::string text = "asn1=" + genstr + "\n";
    Bytes out;
    if (write(fd1, text.data(), text.size()) == (ssize_t)text.size()) {
        close(fd1);
        std::string cmd = std::string("openssl asn1parse -genconf ") + conf + " -noout -out " + path + " 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) out = read_file(path);
    } else {
        close(fd1);
    }
    std::remove(conf);
    std::remove(path);
    return out;
}

class MemFixture : public ::testing::Test {
protected:
    // Derived fixtures call this first and their own TearDown code runs before the base one,
    // because what they allocate comes from mem.
    void SetUp() override { ASSERT_EQ(0, R_MEM_new_default(&mem)); }
    void TearDown() override { R_MEM_delete(&mem); }
    R_MEM* mem = nullptr;
};

}  // namespace asn1test
