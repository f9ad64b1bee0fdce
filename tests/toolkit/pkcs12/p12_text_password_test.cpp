// Text passwords beyond ASCII: the MAC and the PKCS#12 PBE schemes take the
// text as a BMPString (UTF-16BE, surrogate pairs beyond U+FFFF, two zero
// bytes at the end), PBES2 takes its UTF-8 bytes, as the openssl tool does
// both ways; a file whose writer widened each byte of the text opens too.
#include <cstdlib>

#include "p12_test_util.h"

namespace p12test {
namespace {

// A text password and its BMPString, written out by hand.
struct TextPassword {
    const char* name;
    std::string text;
    Bytes bmp;
};
const std::vector<TextPassword>& text_passwords() {
    static const std::vector<TextPassword> p = {
        {"e acute", "p\xc3\xa9", {0x00, 'p', 0x00, 0xe9, 0x00, 0x00}},
        {"CJK", "\xe9\x8d\xb5", {0x93, 0x75, 0x00, 0x00}},                            // U+9375
        {"beyond U+FFFF", "\xf0\x9f\x94\x91", {0xd8, 0x3d, 0xdd, 0x11, 0x00, 0x00}},  // U+1F511
    };
    return p;
}

// Each byte widened to two, as older writers made any text.
Bytes widened_text(const std::string& text) {
    Bytes out;
    for (unsigned char c : text) out.insert(out.end(), {0x00, c});
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// The decode flags of a plain reader and of the TLS layer's keystore.
const int kReadFlags[] = {R_PKCS12_DECODE_DECRYPT_KEYS,
                          R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD};

class P12TextPassword : public P12Base {
protected:
    // openssl pkcs12 -export of the P-256 key and certificate under the password.
    std::string tool_export(const std::string& password, const std::string& args, const std::string& tag) {
        const std::string out = dir->file("text_" + tag + ".p12");
        EXPECT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key("p256") + " -in " + cert("p256") + " -out " + out +
                                      " -passout 'pass:" + password + "' " + args))
            << tag;
        return out;
    }

    // Checks that the keystore's first entry is the P-256 key with its certificate, and that the key signs.
    void check_p256(R_PKCS12_STORE* ks) {
        R_PKCS12_ENTRY* e = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, 0, &e), 0);
        const Bytes want = pem_cert_der(cert("p256"));
        EXPECT_EQ(e->kind, R_PKCS12_ENTRY_KEY_CERT);
        if (e->kind == R_PKCS12_ENTRY_KEY_CERT) {
            EXPECT_EQ(der_of(e->cert), want);
            sign_and_verify(e->key, want);
        }
        if (e->key) R_PKEY_free(e->key);
    }

    // A keystore of the P-256 pair read from an openssl file, to be written anew.
    R_PKCS12_STORE* fresh_p256() {
        R_PKCS12_STORE* src = nullptr;
        EXPECT_EQ(open(tool_export("src", "", "src"), "src", R_PKCS12_DECODE_DECRYPT_KEYS, &src), 0);
        R_PKCS12_STORE* out = src ? copy_of_first(src) : nullptr;
        r_p12_store_free_call(src);
        return out;
    }

    // Sets each integer information id of the keystore.
    static void configure(R_PKCS12_STORE* ks, const std::vector<std::pair<int, int>>& settings) {
        for (const auto& [id, v] : settings) {
            int value = v;
            ASSERT_EQ(r_p12_store_set_info_call(ks, id, &value), 0) << id;
        }
    }
};

// The writers of this library: its defaults (PBE-SHA1-3DES safes and keys, an
// HMAC-SHA-1 MAC), and PBES2 with AES-256 and SHA-256 (its safes under the
// password's bytes as given, as the openssl tool reads them).
struct Writer {
    const char* name;
    std::vector<std::pair<int, int>> settings;
    int encode_flags;
};
const std::vector<Writer>& writers() {
    static const std::vector<Writer> w = {
        {"defaults", {{R_PKCS12_INFO_ITERATIONS, 2048}}, R_PKCS12_ENCODE_SHROUD_KEYS},
        {"pbes2",
         {{R_PKCS12_INFO_ITERATIONS, 2048},
          {R_PKCS12_INFO_PBE_ALG, R_PKCS12_PBE_PBES2},
          {R_PKCS12_INFO_PBES2_CIPHER, R_CR_ID_AES_256_CBC},
          {R_PKCS12_INFO_PBES2_PRF_DIGEST, R_CR_ID_SHA256},
          {R_PKCS12_INFO_MAC_DIGEST, R_CR_ID_SHA256}},
         R_PKCS12_ENCODE_SHROUD_KEYS | R_PKCS12_ENCODE_RAW_SAFE_PASSWORD},
    };
    return w;
}

// The tool's default file (PBES2 with AES-256-CBC, an HMAC-SHA-256 MAC) and
// its -legacy one (PBE-SHA1-RC2-40 and PBE-SHA1-3DES, an HMAC-SHA-1 MAC)
// open with the text typed, for the plain reader and the TLS layer's flags
// alike. ASCII text and text that is not UTF-8 (which the tool widens byte
// by byte too) open as before, and a wrong text is still the MAC's mismatch.
TEST_F(P12TextPassword, ToolFilesOpenWithTheTextTyped) {
    std::vector<std::pair<std::string, std::string>> passwords;
    for (const TextPassword& p : text_passwords()) passwords.emplace_back(p.name, p.text);
    passwords.emplace_back("ASCII", "s3cret");
    passwords.emplace_back("not UTF-8", "caf\xe9");
    for (const auto& [name, text] : passwords) {
        for (const char* args : {"", "-legacy"}) {
            SCOPED_TRACE(name + " " + args);
            const std::string path = tool_export(text, args, "tool");
            for (int flags : kReadFlags) {
                SCOPED_TRACE(flags);
                R_PKCS12_STORE* ks = nullptr;
                ASSERT_EQ(open(path, text.c_str(), flags, &ks), 0);
                check_p256(ks);
                r_p12_store_free_call(ks);
            }
        }
    }
    // A wrong text is still the MAC's mismatch once every form was tried.
    R_PKCS12_STORE* ks = nullptr;
    EXPECT_EQ(open(tool_export("p\xc3\xa9", "", "wrong"), "p\xc3\xa8", R_PKCS12_DECODE_DECRYPT_KEYS, &ks),
              R_PKCS12_STATUS_MAC_MISMATCH);
    r_p12_store_free_call(ks);
}

// A file this library wrote under a text password beyond ASCII opens in the
// openssl tool with the same text, without its fallback to the widened form
// (which it warns of), and again here.
TEST_F(P12TextPassword, OurFilesOpenInTheToolWithTheSameText) {
    const std::string want_pub = dir->file("text_want.pub");
    ASSERT_TRUE(halvtest::openssl("pkey -in " + key("p256") + " -pubout -out " + want_pub));
    for (const TextPassword& p : text_passwords()) {
        for (const Writer& w : writers()) {
            SCOPED_TRACE(std::string(p.name) + " " + w.name);
            R_PKCS12_STORE* ks = fresh_p256();
            ASSERT_NE(ks, nullptr);
            ASSERT_NO_FATAL_FAILURE(configure(ks, w.settings));
            ASSERT_EQ(set_password(ks, R_PKCS12_INFO_PASSWORD, p.text.c_str()), 0);
            ASSERT_EQ(R_PKCS12_STORE_encode(ks, w.encode_flags), 0);
            const std::string path = dir->file("text_ours.p12"), pem = dir->file("text_ours.pem"),
                              err = dir->file("text_ours.err"), got_pub = dir->file("text_got.pub");
            ASSERT_EQ(R_PKCS12_STORE_write_file(ks, path.c_str()), 0);
            r_p12_store_free_call(ks);

            const std::string command =
                "openssl pkcs12 -nodes -in " + path + " -passin 'pass:" + p.text + "' -out " + pem + " 2>" + err;
            EXPECT_EQ(std::system(command.c_str()), 0) << halvtest::read_file(err);
            EXPECT_EQ(halvtest::read_file(err).find("Warning"), std::string::npos) << halvtest::read_file(err);
            ASSERT_TRUE(halvtest::openssl("pkey -in " + pem + " -pubout -out " + got_pub));
            EXPECT_EQ(halvtest::read_file(got_pub), halvtest::read_file(want_pub));

            for (int flags : kReadFlags) {
                SCOPED_TRACE(flags);
                R_PKCS12_STORE* back = nullptr;
                ASSERT_EQ(open(path, p.text.c_str(), flags, &back), 0);
                check_p256(back);
                r_p12_store_free_call(back);
            }
        }
    }
}

// The text opens a file whose writer made it the BMPString and one whose
// writer widened each byte (older writers did, this one among them), each
// written here with those bytes as the password, in every form the writers
// use: the widened form is tried after the BMPString failed.
TEST_F(P12TextPassword, TheTextOpensFilesOfTheBmpStringAndOfTheWidenedForm) {
    for (const TextPassword& p : text_passwords()) {
        for (const auto& [form_name, form] :
             {std::pair<const char*, Bytes>{"BMPString", p.bmp}, {"widened", widened_text(p.text)}}) {
            for (const Writer& w : writers()) {
                SCOPED_TRACE(std::string(p.name) + " " + form_name + " " + w.name);
                R_PKCS12_STORE* ks = fresh_p256();
                ASSERT_NE(ks, nullptr);
                ASSERT_NO_FATAL_FAILURE(configure(ks, w.settings));
                Bytes bytes = form;
                R_PKCS12_PASSWORD pw{R_PKCS12_PASSWORD_BYTES, static_cast<unsigned int>(bytes.size()), bytes.data()};
                ASSERT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD, &pw), 0);
                // The safes of PBES2 under the form too, as a writer that widened the text put them.
                ASSERT_EQ(R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_SHROUD_KEYS), 0);
                const Bytes file = encoded(ks);
                r_p12_store_free_call(ks);
                for (int flags : kReadFlags) {
                    SCOPED_TRACE(flags);
                    R_PKCS12_STORE* back = nullptr;
                    unsigned int used = 0;
                    ASSERT_EQ(R_PKCS12_STORE_from_binary(ctx, nullptr, static_cast<unsigned int>(file.size()),
                                                         file.data(), &used, &back),
                              0);
                    ASSERT_EQ(set_password(back, R_PKCS12_INFO_PASSWORD, p.text.c_str()), 0);
                    ASSERT_EQ(R_PKCS12_STORE_decode(back, flags), 0);
                    check_p256(back);
                    r_p12_store_free_call(back);
                }
            }
        }
    }
}

}  // namespace
}  // namespace p12test
