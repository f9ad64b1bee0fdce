// Keystores against the openssl tool: files it writes open here with each
// key paired to its certificate and able to sign, and files written here
// open in it with the same key.
#include <sys/stat.h>

#include "p12_test_util.h"

namespace p12test {
namespace {

// Runs the keystore calls and the openssl command line against each other. In one direction
// openssl exports a file, the store reads it, takes a password and decodes it, and the entries are
// compared with the source certificate and used to sign. In the other, a store is filled or
// reused, given its password and settings, encoded and written, and openssl's dump of it is
// compared by public key. The password has to be set before a decode or encode, and encode comes
// before the write. Keys got from an entry are freed by the test, separately from the store.
class P12Openssl : public P12Base {
protected:
    // Writes a keystore with openssl pkcs12 -export for a key set.
    std::string export_p12(const std::string& k, const std::string& args, const std::string& pass,
                           const std::string& tag) {
        // Key and tag alone make the name, so exporting the same pair twice writes to one path:
        // "rsa" with "nopw_src" gives rsa_nopw_src.p12 both times.
        const std::string out = dir->file(k + "_" + tag + ".p12");
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
        // After a failed export the path is still returned, and the caller's open then has to
        // report the problem.
        EXPECT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key(k) + " -in " + cert(k) + " -out " + out +
                                      " -passout pass:" + pass + " " + args))
            << tag;
        // Just the path is returned; the caller opens the file with the password and flags it
        // wants to test, which need not match the ones used here.
        return out;
    }

    // Checks the keystore holds the key paired with its certificate and the key signs.
    void check_pair(R_PKCS12_STORE* ks, const std::string& k) {
        // A fatal check in this helper leaves the helper but not the calling test, which goes on
        // to free its store.
        int count = 0;
        ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
        // The certificate file is PEM while an entry holds its own certificate object, so both are
        // brought to DER and compared byte by byte.
        const Bytes want = pem_cert_der(cert(k));
        bool found = false;
        // The loop does not stop at the match: later entries may carry keys that still have to be
        // freed, and extra certificates, such as a CA added with -certfile, are passed over.
        for (int i = 0; i < count; ++i) {
            R_PKCS12_ENTRY* e = nullptr;
            ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, i, &e), 0);
            // The kind is tested as well as the bytes, so a file whose key and certificate come
            // out as two separate entries does not count as found.
            if (e->kind == R_PKCS12_ENTRY_KEY_CERT && der_of(e->cert) == want) {
                found = true;
                sign_and_verify(e->key, want);
            }
            // get_entry hands out a key that the caller has to free, whether or not this entry was
            // the match. The certificate and the entry itself are not freed here.
            if (e->key) R_PKEY_free(e->key);
        }
        EXPECT_TRUE(found) << "no entry pairs the key with its certificate";
    }
};

// Runs every row of the table against every key set, so an option that works for RSA but not for
// another key type shows up under its own trace.
TEST_F(P12Openssl, OpensFilesOfEveryKindWithKeysPairedToCertificates) {
    // This CA has no tie to the tested keys. It serves the "certfile" row, where it adds a
    // certificate without a key, and it must exist before the table because that row's arguments
    // contain its path.
    const std::string ca_key = dir->file("ca.key"), ca_crt = dir->file("ca.crt");
    ASSERT_TRUE(halvtest::openssl("req -x509 -new -newkey rsa:2048 -nodes -keyout " + ca_key +
                                  " -subj /CN=ca -days 2 -out " + ca_crt));
    // The flags follow the way the file was made: the -nomac file is decoded with the MAC check
    // off, and the empty password is tried both with and without
    // R_PKCS12_DECODE_RAW_SAFE_PASSWORD. The tag becomes part of the file name, so a new row needs
    // a tag of its own.
    struct Case {
        const char* tag;
        std::string args;
        const char* pass;
        int flags;
    } cases[] = {
        {"default", "", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"tls", "", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD},
        {"legacy", "-legacy", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"nomac", "-nomac", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_NO_MAC},
        {"nopbe", "-keypbe NONE -certpbe NONE", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"empty", "", "", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD},
        {"empty0", "", "", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"iter1", "-iter 1", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"sha512", "-macalg sha512", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"descert", "-descert", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"name", "-name \"my key\"", "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
        {"certfile", "-certfile " + ca_crt, "s3cret", R_PKCS12_DECODE_DECRYPT_KEYS},
    };
    // Key sets are the outer loop and file kinds the inner one; the trace joins both, for example
    // "rsa legacy".
    for (const KeySet& k : key_sets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(k.name + " " + c.tag);
            const std::string path = export_p12(k.name, c.args, c.pass, c.tag);
            R_PKCS12_STORE* ks = nullptr;
            // Fatal, since check_pair needs a decoded store. The first combination that fails to
            // open therefore ends the test, and the later ones are not run.
            ASSERT_EQ(open(path, c.pass, c.flags, &ks), 0);
            check_pair(ks, k.name);
            r_p12_store_free_call(ks);
        }
    }
}

// Builds a real two-level chain, so that the issuer's certificate travels in the file next to the
// leaf and must not be taken for the key's own.
TEST_F(P12Openssl, ChainOpensWithTheCaCertificateBeside) {
    const std::string ca_key = dir->file("chain_ca.key"), ca_crt = dir->file("chain_ca.crt");
    const std::string leaf_csr = dir->file("leaf.csr"), leaf_crt = dir->file("leaf.crt");
    ASSERT_TRUE(halvtest::openssl("req -x509 -new -newkey rsa:2048 -nodes -keyout " + ca_key +
                                  " -subj /CN=chainca -days 2 -out " + ca_crt));
    ASSERT_TRUE(halvtest::openssl("req -new -key " + key("p256") + " -subj /CN=leaf -out " + leaf_csr));
    // The CA is new and has no serial number file yet; -CAcreateserial makes openssl create one
    // instead of failing.
    ASSERT_TRUE(halvtest::openssl("x509 -req -in " + leaf_csr + " -CA " + ca_crt + " -CAkey " + ca_key +
                                  " -CAcreateserial -days 2 -out " + leaf_crt));
    const std::string out = dir->file("chain.p12");
    // With -chain openssl looks up the leaf's issuer in the -CAfile and puts it into the keystore.
    // The input holds the leaf alone.
    ASSERT_TRUE(halvtest::openssl("pkcs12 -export -chain -CAfile " + ca_crt + " -inkey " + key("p256") + " -in " +
                                  leaf_crt + " -out " + out + " -passout pass:pw"));
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(open(out, "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &ks), 0);
    int count = 0;
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    EXPECT_EQ(count, 2) << "the leaf with its key, and the CA certificate";
    const Bytes leaf = pem_cert_der(leaf_crt), ca = pem_cert_der(ca_crt);
    // Kind and certificate are counted together: the leaf must appear once with the key, the CA
    // once without one. A key attached to the CA would leave both counters at 0.
    int pairs = 0, cas = 0;
    for (int i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* e = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, i, &e), 0);
        if (e->kind == R_PKCS12_ENTRY_KEY_CERT && der_of(e->cert) == leaf) {
            ++pairs;
            sign_and_verify(e->key, leaf);
        }
        if (e->kind == R_PKCS12_ENTRY_CERT && der_of(e->cert) == ca) ++cas;
        // Frees the key of whichever entry had one, after the signing above has finished with it.
        if (e->key) R_PKEY_free(e->key);
    }
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(cas, 1);
    r_p12_store_free_call(ks);
}

// Wrong passwords name the stage that failed.
TEST_F(P12Openssl, WrongPasswordsNameTheStage) {
    // The file is protected with "right" and opened below with "wrong", so the two rows differ
    // only in whether the MAC is checked first.
    const std::string path = export_p12("rsa", "", "right", "wrongpw");
    // With the MAC checked, the wrong password is caught there and reported as stage 1. With the
    // check skipped, it is noticed when decrypting, which gives another status and stage 2.
    struct Case {
        const char* name;
        int flags;
        int want;
        int stage;
    } cases[] = {
        {"mac checked", R_PKCS12_DECODE_DECRYPT_KEYS, R_PKCS12_STATUS_MAC_MISMATCH, 1},
        {"mac skipped", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_NO_MAC, R_PKCS12_STATUS_BAD_PASSWORD, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // open() leaves a store behind even when it fails. The queries below read the failure from
        // it, and it still has to be freed.
        R_PKCS12_STORE* ks = nullptr;
        EXPECT_EQ(open(path, "wrong", c.flags, &ks), c.want);
        // Starts at a value no row expects, as count does with -1, so a query that returned 0
        // without writing its result would not pass.
        int stage = 0;
        EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_FAILED_PASSWORD, &stage), 0);
        EXPECT_EQ(stage, c.stage);
        int count = -1;
        EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
        EXPECT_EQ(count, 0) << "a failed decode adds nothing";
        r_p12_store_free_call(ks);
    }
    // A keystore without any password set: the MAC stage misses it.
    R_PKCS12_STORE* ks = nullptr;
    // The null password makes this a different error from a wrong one: nothing was there to try,
    // yet the stage reported is the same as for a MAC mismatch.
    EXPECT_EQ(open(path, nullptr, R_PKCS12_DECODE_DECRYPT_KEYS, &ks), R_PKCS12_STATUS_PASSWORD_MISSING);
    int stage = 0;
    EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_FAILED_PASSWORD, &stage), 0);
    EXPECT_EQ(stage, 1);
    r_p12_store_free_call(ks);
}

// Our output opens in openssl with the same key, both a fresh keystore with
// the defaults and an openssl PBES2 file read and written back.
TEST_F(P12Openssl, OurFilesOpenInOpenssl) {
    // One key each of RSA, EC and DSA, since the three are encoded differently inside a key bag.
    for (const char* k : {"rsa", "p256", "dsa"}) {
        SCOPED_TRACE(k);
        const std::string src = export_p12(k, "", "pw", "src");
        R_PKCS12_STORE* in = nullptr;
        ASSERT_EQ(open(src, "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &in), 0);
        R_PKCS12_ENTRY* e = nullptr;
        // The export holds one key and its certificate, so index 0 must be the pair; the kind is
        // checked before the entry is used as a source.
        ASSERT_EQ(R_PKCS12_STORE_get_entry(in, 0, &e), 0);
        ASSERT_EQ(e->kind, R_PKCS12_ENTRY_KEY_CERT);
        // This key is used to fill the second store and is freed once, at the end of the loop
        // body, after both stores have been encoded and written.
        R_PKEY* mykey = e->key;

        // A fresh keystore with the defaults (3DES safes and keys, SHA-1 MAC).
        R_PKCS12_STORE* out = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_new(ctx, nullptr, &out), 0);
        // Value initialisation clears the fields not set here, so the new entry carries no
        // attributes and no local key id from the openssl file.
        R_PKCS12_ENTRY add{};
        add.kind = R_PKCS12_ENTRY_KEY_CERT;
        add.key = mykey;
        add.cert = e->cert;
        ASSERT_EQ(R_PKCS12_STORE_add_entry(out, &add), 0);
        ASSERT_EQ(set_password(out, R_PKCS12_INFO_PASSWORD, "newpw"), 0);
        // Integer settings are passed by address, so the value needs a variable and cannot be
        // given as a literal.
        int iter = 2048;
        ASSERT_EQ(r_p12_store_set_info_call(out, R_PKCS12_INFO_ITERATIONS, &iter), 0);
        // write_file takes no password or flags, so everything that shapes the file has to be
        // decided by this encode.
        ASSERT_EQ(R_PKCS12_STORE_encode(out, R_PKCS12_ENCODE_SHROUD_KEYS), 0);
        const std::string ours = dir->file(std::string(k) + "_ours.p12");
        ASSERT_EQ(R_PKCS12_STORE_write_file(out, ours.c_str()), 0);
        struct stat sb;
        ASSERT_EQ(stat(ours.c_str(), &sb), 0);
        // The mask drops the file type bits and keeps the permissions: read and write for the
        // owner, nothing for group or others, because the file holds a private key.
        EXPECT_EQ(sb.st_mode & 0777, 0600u);

        // The openssl file written back: its PBES2 settings are kept.
        ASSERT_EQ(R_PKCS12_STORE_encode(in, R_PKCS12_ENCODE_SHROUD_KEYS | R_PKCS12_ENCODE_RAW_SAFE_PASSWORD), 0);
        // The test never sets an algorithm on this store, so PBES2 can only come from the file
        // that was read. The fresh store above gets no such hint and uses the defaults.
        int alg = 0;
        ASSERT_EQ(r_p12_store_get_info_call(in, R_PKCS12_INFO_PBE_ALG, &alg), 0);
        EXPECT_EQ(alg, R_PKCS12_PBE_PBES2);
        const std::string back = dir->file(std::string(k) + "_back.p12");
        ASSERT_EQ(R_PKCS12_STORE_write_file(in, back.c_str()), 0);

        // The public halves are compared as PEM text. Private key encodings may differ between two
        // files holding the same key, while equal public keys show that it is the same one.
        const std::string want_pub = dir->file("want.pub");
        ASSERT_TRUE(halvtest::openssl("pkey -in " + key(k) + " -pubout -out " + want_pub));
        // The first element spells out the pair type and the second takes it from there. Each file
        // is opened with its own password: the rewritten one still uses "pw", which open() had
        // set.
        for (const auto& [file, pass] : {std::pair<std::string, std::string>{ours, "newpw"}, {back, "pw"}}) {
            const std::string dump = dir->file("dump.pem"), got_pub = dir->file("got.pub");
            // With -nodes the private key goes into the dump unencrypted, which lets the next
            // command read it without a password.
            ASSERT_TRUE(
                halvtest::openssl("pkcs12 -info -nodes -in " + file + " -passin pass:" + pass + " -out " + dump))
                << file;
            ASSERT_TRUE(halvtest::openssl("pkey -in " + dump + " -pubout -out " + got_pub));
            EXPECT_EQ(halvtest::read_file(got_pub), halvtest::read_file(want_pub)) << file;
        }
        R_PKEY_free(mykey);
        r_p12_store_free_call(out);
        r_p12_store_free_call(in);
    }
}

}  // namespace
}  // namespace p12test

namespace p12test {
namespace {

// Decode flags 0: the MAC is checked and keys stay encrypted; such a key is
// written back as it was, and refused together with a key password.
TEST_F(P12Openssl, KeysLeftEncryptedAreWrittenAsTheyWere) {
    // The export pairs one key with its certificate; the count of 1 below shows that pairing works
    // even though the key is not decrypted during the decode.
    const std::string path = export_p12("p256", "", "pw", "keep");
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(open(path, "pw", 0, &ks), 0);
    int count = 0;
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    ASSERT_EQ(count, 1);
    R_PKCS12_ENTRY* e = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, 0, &e), 0);
    // The decode left the key encrypted, but asking for the entry must still yield a key object,
    // which is then the caller's to free.
    EXPECT_NE(e->key, nullptr);
    if (e->key) R_PKEY_free(e->key);
    // No shroud flag is given and none is needed: the key goes out in its existing encryption.
    // That openssl opens the result with "pw" and finds the same public key confirms it.
    ASSERT_EQ(R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_RAW_SAFE_PASSWORD), 0);
    const std::string back = dir->file("keep_back.p12"), dump = dir->file("keep.pem"), pub = dir->file("keep.pub"),
                      want = dir->file("keep_want.pub");
    ASSERT_EQ(R_PKCS12_STORE_write_file(ks, back.c_str()), 0);
    ASSERT_TRUE(halvtest::openssl("pkcs12 -nodes -in " + back + " -passin pass:pw -out " + dump));
    ASSERT_TRUE(halvtest::openssl("pkey -in " + dump + " -pubout -out " + pub));
    ASSERT_TRUE(halvtest::openssl("pkey -in " + key("p256") + " -pubout -out " + want));
    EXPECT_EQ(halvtest::read_file(pub), halvtest::read_file(want));
    // Set only now, after the successful write. A key password asks for the key to be encrypted
    // anew, which is impossible while the store holds just the old ciphertext.
    ASSERT_EQ(set_password(ks, R_PKCS12_INFO_KEY_PASSWORD, "other"), 0);
    EXPECT_EQ(R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_SHROUD_KEYS), R_PKCS12_STATUS_KEY_ENCRYPTED);
    r_p12_store_free_call(ks);
}

}  // namespace
}  // namespace p12test

namespace p12test {
namespace {

// Without pairing every bag stays an entry with its attributes: openssl's
// -name becomes the friendlyName in big-endian UCS-2, and the key and the
// certificate share one localKeyId.
TEST_F(P12Openssl, AttributesAreKeptWithoutPairing) {
    // The inner quotes keep "my key" one argument; the space in it also has to survive in the
    // attribute.
    const std::string path = export_p12("rsa", "-name \"my key\"", "pw", "attrs");
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(open(path, "pw", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_NO_PAIRING, &ks), 0);
    int count = 0;
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    // The same kind of export gives one entry when pairing is on; here the key bag and the
    // certificate bag stay apart.
    ASSERT_EQ(count, 2);
    // Six characters at two bytes each, high byte first, make 12 bytes. There is no terminating
    // zero pair, unlike in the password form tested further down.
    const Bytes name = {0, 'm', 0, 'y', 0, ' ', 0, 'k', 0, 'e', 0, 'y'};
    std::vector<Bytes> ids;
    for (int i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* e = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, i, &e), 0);
        EXPECT_TRUE(e->kind == R_PKCS12_ENTRY_KEY || e->kind == R_PKCS12_ENTRY_CERT);
        bool named = false;
        for (unsigned int a = 0; a < e->attr_count; ++a)
            if (e->attrs[a].type == R_PKCS12_ATTR_FRIENDLY_NAME)
                named = Bytes(e->attrs[a].data, e->attrs[a].data + e->attrs[a].len) == name;
        EXPECT_TRUE(named) << "entry " << i;
        // Copied out, because the ids of both entries are compared after the loop.
        ids.emplace_back(e->local_key_id.data, e->local_key_id.data + e->local_key_id.len);
        if (e->key) R_PKEY_free(e->key);
    }
    // Checked first, since two missing ids would be equal as well and the next line alone would
    // pass.
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[0], ids[1]);
    r_p12_store_free_call(ks);
}

// A secret bag goes out and comes back with its type and value; a certificate
// added twice is kept once, and its key added afterwards joins it.
TEST_F(P12Openssl, SecretsRoundTripAndAddsMerge) {
    R_PKCS12_STORE* src = nullptr;
    ASSERT_EQ(open(export_p12("p384", "", "pw", "merge"), "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &src), 0);
    R_PKCS12_ENTRY* pair = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_get_entry(src, 0, &pair), 0);
    // Kept for use in a second store and freed at the end of the test; the entry's certificate is
    // only borrowed from the source store, which therefore stays open.
    R_PKEY* key = pair->key;

    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_new(ctx, nullptr, &ks), 0);
    R_PKCS12_ENTRY cert{};
    cert.kind = R_PKCS12_ENTRY_CERT;
    cert.cert = pair->cert;
    ASSERT_EQ(R_PKCS12_STORE_add_entry(ks, &cert), 0);
    // The second add must return success and not an error; the count of 1 is what shows that the
    // duplicate was dropped.
    ASSERT_EQ(R_PKCS12_STORE_add_entry(ks, &cert), 0);
    int count = 0;
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    // Neither this entry nor the certificate entry carries a local key id, so the two can be
    // joined only by the key matching the certificate.
    R_PKCS12_ENTRY k{};
    k.kind = R_PKCS12_ENTRY_KEY;
    k.key = key;
    ASSERT_EQ(R_PKCS12_STORE_add_entry(ks, &k), 0);
    R_PKCS12_ENTRY* got = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, 0, &got), 0);
    EXPECT_EQ(got->kind, R_PKCS12_ENTRY_KEY_CERT);
    if (got->key) R_PKEY_free(got->key);

    unsigned char type[] = {0x2a, 0x03, 0x04}, value[] = {0x04, 0x02, 's', 'k'};
    R_PKCS12_ENTRY secret{};
    secret.kind = R_PKCS12_ENTRY_SECRET;
    // An R_ITEM is just a length and a pointer, so both arrays have to stay alive until the entry
    // has been added.
    secret.bag_type = R_ITEM{sizeof type, type};
    secret.bag_value = R_ITEM{sizeof value, value};
    ASSERT_EQ(R_PKCS12_STORE_add_entry(ks, &secret), 0);
    ASSERT_EQ(set_password(ks, R_PKCS12_INFO_PASSWORD, "pw2"), 0);
    int iter = 100;
    ASSERT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_ITERATIONS, &iter), 0);
    ASSERT_EQ(R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_SHROUD_KEYS), 0);
    const Bytes out = encoded(ks);

    R_PKCS12_STORE* back = nullptr;
    unsigned int used = 0;
    // Reads from memory this time. Loading and decoding are separate calls, which leaves room to
    // set the password between them.
    ASSERT_EQ(R_PKCS12_STORE_from_binary(ctx, nullptr, static_cast<unsigned int>(out.size()), out.data(), &used, &back),
              0);
    ASSERT_EQ(set_password(back, R_PKCS12_INFO_PASSWORD, "pw2"), 0);
    ASSERT_EQ(R_PKCS12_STORE_decode(back, R_PKCS12_DECODE_DECRYPT_KEYS), 0);
    ASSERT_EQ(r_p12_store_get_info_call(back, R_PKCS12_INFO_COUNT, &count), 0);
    // One entry for the joined key and certificate, one for the secret.
    ASSERT_EQ(count, 2);
    // Entries are told apart by kind, so the test does not depend on the order in which they come
    // back.
    int secrets = 0;
    for (int i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* e = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_get_entry(back, i, &e), 0);
        if (e->kind == R_PKCS12_ENTRY_SECRET) {
            ++secrets;
            EXPECT_EQ(Bytes(e->bag_type.data, e->bag_type.data + e->bag_type.len), Bytes(type, type + 3));
            EXPECT_EQ(Bytes(e->bag_value.data, e->bag_value.data + e->bag_value.len), Bytes(value, value + 4));
        } else {
            EXPECT_EQ(e->kind, R_PKCS12_ENTRY_KEY_CERT);
            sign_and_verify(e->key, der_of(e->cert));
        }
        if (e->key) R_PKEY_free(e->key);
    }
    EXPECT_EQ(secrets, 1);
    R_PKEY_free(key);
    r_p12_store_free_call(back);
    r_p12_store_free_call(ks);
    r_p12_store_free_call(src);
}

// The general password given as raw bytes or as text turned into UCS-2, and
// "no password": each reaches the derivations in the form it was given.
class P12PasswordForms : public P12Openssl {
protected:
    // The setter takes a non-const pointer, hence the cast. A null item is a distinct input from
    // an item with a null data pointer.
    static int raw(R_PKCS12_STORE* ks, const R_ITEM* item) {
        return r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD_RAW, const_cast<R_ITEM*>(item));
    }
    // Stops after loading, unlike open(), so a test can choose the form in which the password is
    // set before it decodes.
    int read_only(const std::string& path, R_PKCS12_STORE** ks) {
        *ks = nullptr;
        return R_PKCS12_STORE_read_file(ctx, nullptr, path.c_str(), 0, ks);
    }
};

TEST_F(P12PasswordForms, RawBytesAndUcs2TextReachTheDerivationsAsGiven) {
    // A legacy file derives every key from the UCS-2 form: the converted text opens it.
    const std::string legacy = export_p12("p256", "-legacy", "pass", "ucs2");
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(read_only(legacy, &ks), 0);
    ASSERT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD_TEXT_UCS2, const_cast<char*>("pass")), 0);
    // Reading the password back shows the stored form: the text went in, and bytes come out.
    R_PKCS12_PASSWORD got{};
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_PASSWORD, &got), 0);
    EXPECT_EQ(got.type, R_PKCS12_PASSWORD_BYTES);
    // "pass" becomes 4 x 2 bytes plus a two-byte terminator, 10 in all. The terminator belongs to
    // the password in PKCS #12 key derivation, so leaving it out would give other keys.
    EXPECT_EQ(Bytes(got.data, got.data + got.len), (Bytes{0, 'p', 0, 'a', 0, 's', 0, 's', 0, 0}));
    ASSERT_EQ(R_PKCS12_STORE_decode(ks, R_PKCS12_DECODE_DECRYPT_KEYS), 0);
    check_pair(ks, "p256");
    r_p12_store_free_call(ks);

    // The default file's PBES2 safes and keys take the raw bytes (its MAC wants UCS-2, so it is not checked here).
    const std::string modern = export_p12("p256", "", "pass", "raw");
    ASSERT_EQ(read_only(modern, &ks), 0);
    // The length 4 leaves out the C string's terminating zero; it would otherwise become a fifth
    // password byte and change the derived keys.
    const R_ITEM pw{4, reinterpret_cast<unsigned char*>(const_cast<char*>("pass"))};
    ASSERT_EQ(raw(ks, &pw), 0);
    ASSERT_EQ(R_PKCS12_STORE_decode(ks, R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_NO_MAC), 0);
    check_pair(ks, "p256");
    // With the MAC checked the raw form is not what the MAC was made with.
    EXPECT_EQ(R_PKCS12_STORE_decode(ks, R_PKCS12_DECODE_DECRYPT_KEYS), R_PKCS12_STATUS_MAC_MISMATCH);
    r_p12_store_free_call(ks);
}

TEST_F(P12PasswordForms, MalformedPasswordsAreRefused) {
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_new(ctx, nullptr, &ks), 0);
    unsigned char one = 'x';
    // Length and pointer have to agree: both set or both empty. One without the other is refused,
    // while both empty is the valid way to say that there is no password.
    const struct {
        R_ITEM item;
        int want;
    } cases[] = {
        {{0, &one}, R_ERROR_BAD_VALUE},    // bytes of length 0
        {{3, nullptr}, R_ERROR_BAD_VALUE}, // a length without bytes
        {{1, &one}, 0},
        {{0, nullptr}, 0},  // no password
    };
    // The rows share one store, so the valid ones also show that a refusal before them does no
    // lasting harm.
    for (const auto& c : cases) EXPECT_EQ(raw(ks, &c.item), c.want) << c.item.len;
    // The byte 0xe9 at the end opens a three-byte UTF-8 sequence that never follows, so the text
    // cannot be converted.
    EXPECT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD_TEXT_UCS2, const_cast<char*>("caf\xe9")),
              R_ERROR_BAD_VALUE);
    r_p12_store_free_call(ks);
}

// "No password": the safe is written unencrypted, keys are shrouded under the
// empty password on request (else a key in the clear is refused) and the MAC
// uses the empty password; openssl opens the file with an empty password.
TEST_F(P12PasswordForms, NoPasswordWritesAFileOpensslOpensWithTheEmptyPassword) {
    // A null pointer means "no password" under either setting, and both must lead to the same file
    // and results.
    for (int id : {R_PKCS12_INFO_PASSWORD_RAW, R_PKCS12_INFO_PASSWORD_TEXT_UCS2}) {
        SCOPED_TRACE(id);
        R_PKCS12_STORE* in = nullptr;
        ASSERT_EQ(open(export_p12("rsa", "", "pw", "nopw_src"), "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &in), 0);
        // A new store is used so that the password "pw" of the source does not take part in the
        // encode.
        R_PKCS12_STORE* out = copy_of_first(in);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(r_p12_store_set_info_call(out, id, nullptr), 0);
        int iter = 2048;
        ASSERT_EQ(r_p12_store_set_info_call(out, R_PKCS12_INFO_ITERATIONS, &iter), 0);
        // Refused first and then encoded with shrouding on the same store, so a refused encode
        // must leave it usable.
        EXPECT_EQ(R_PKCS12_STORE_encode(out, 0), R_ERROR_BAD_VALUE);
        ASSERT_EQ(R_PKCS12_STORE_encode(out, R_PKCS12_ENCODE_SHROUD_KEYS), 0);
        const std::string path = dir->file("nopw.p12"), info = dir->file("nopw.txt");
        ASSERT_EQ(R_PKCS12_STORE_write_file(out, path.c_str()), 0);
        ASSERT_TRUE(halvtest::openssl("pkcs12 -info -nodes -in " + path + " -passin pass: -out " + info + " 2>&1"));
        const std::string text = halvtest::read_file(info);
        // The PEM heading appears in the dump only if openssl got at the key with the empty
        // password.
        EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos);
        // Read back with "no password" too.
        R_PKCS12_STORE* back = nullptr;
        ASSERT_EQ(read_only(path, &back), 0);
        ASSERT_EQ(r_p12_store_set_info_call(back, id, nullptr), 0);
        // The MAC check is not switched off, so this also confirms that the MAC was made in the
        // form the reader expects for "no password".
        ASSERT_EQ(R_PKCS12_STORE_decode(back, R_PKCS12_DECODE_DECRYPT_KEYS), 0);
        check_pair(back, "rsa");
        r_p12_store_free_call(back);
        r_p12_store_free_call(out);
        r_p12_store_free_call(in);
    }
}

// RC2-CBC under PBES2 (with its RFC 2268 version of the effective key bits):
// openssl's files open, and ours open in openssl. RC5-CBC-Pad, which the
// openssl tool here does not offer, round-trips through our own reader.
TEST_F(P12Openssl, Rc2AndRc5AsPbes2Ciphers) {
    // OpenSSL 3 keeps RC2 in its legacy provider, so -legacy is needed here and again when openssl
    // reads our file.
    const std::string in_path =
        export_p12("rsa", "-certpbe RC2-CBC -keypbe RC2-CBC -macalg sha256 -legacy", "pw", "rc2");
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(open(in_path, "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &ks), 0);
    check_pair(ks, "rsa");

    const int iter = 2048, pbes2 = R_PKCS12_PBE_PBES2;
    // The setting takes the cipher as a number: 37 gives the RC2 file and 120 the RC5 file, as the
    // byte patterns checked below tell.
    for (int cipher : {37, 120}) {
        SCOPED_TRACE(cipher);
        // Each cipher starts from a fresh copy, so no setting carries over from the round before;
        // the source store is freed after the loop.
        R_PKCS12_STORE* out = copy_of_first(ks);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(set_password(out, R_PKCS12_INFO_PASSWORD, "newpw"), 0);
        for (const auto& [id, v] : {std::pair<int, int>{R_PKCS12_INFO_ITERATIONS, iter},
                                    {R_PKCS12_INFO_PBE_ALG, pbes2},
                                    {R_PKCS12_INFO_PBES2_CIPHER, cipher}}) {
            // The loop variable is const and the setter wants a pointer to a plain int, hence the
            // copy.
            int value = v;
            ASSERT_EQ(r_p12_store_set_info_call(out, id, &value), 0) << id;
        }
        ASSERT_EQ(R_PKCS12_STORE_encode(out, R_PKCS12_ENCODE_SHROUD_KEYS | R_PKCS12_ENCODE_RAW_SAFE_PASSWORD), 0);
        const std::string path = dir->file("rc_" + std::to_string(cipher) + ".p12");
        ASSERT_EQ(R_PKCS12_STORE_write_file(out, path.c_str()), 0);
        if (cipher == 37) {
            // rc2-cbc with RC2-CBC-Parameter {version 58 (128 effective bits), an 8-byte IV}.
            const std::string rc2 = std::string("\x06\x08\x2a\x86\x48\x86\xf7\x0d\x03\x02") +
                                    std::string("\x30\x0d\x02\x01\x3a\x04\x08", 7);
            // The search stops before the IV, whose bytes are not predicted. The sequence length
            // 0x0d is 13: 3 bytes for the version, 2 for the IV's header and 8 for the IV.
            EXPECT_NE(halvtest::read_file(path).find(rc2), std::string::npos);
            const std::string pem = dir->file("rc2.pem"), want_pub = dir->file("rc2_want.pub"),
                              got_pub = dir->file("rc2_got.pub");
            ASSERT_TRUE(
                halvtest::openssl("pkcs12 -legacy -nodes -in " + path + " -passin pass:newpw -out " + pem));
            ASSERT_TRUE(halvtest::openssl("pkey -in " + pem + " -pubout -out " + got_pub));
            ASSERT_TRUE(halvtest::openssl("pkey -in " + key("rsa") + " -pubout -out " + want_pub));
            EXPECT_EQ(halvtest::read_file(got_pub), halvtest::read_file(want_pub));
        }
        if (cipher == 120) {
            // rc5-CBC-PAD with RC5-CBC-Parameters {version 16, 16 rounds, 64-bit blocks, an 8-byte IV}.
            const std::string rc5 = std::string("\x06\x08\x2a\x86\x48\x86\xf7\x0d\x03\x09") +
                                    std::string("\x30\x13\x02\x01\x10\x02\x01\x10\x02\x01\x40\x04\x08", 13);
            // Here the length 0x13 is 19: three integers of 3 bytes each, then 2 for the IV's
            // header and 8 for the IV.
            EXPECT_NE(halvtest::read_file(path).find(rc5), std::string::npos);
        }
        R_PKCS12_STORE* back = nullptr;
        // The raw-password flag matches the one given to encode, and both ciphers pass through
        // this reader, including the one openssl has already checked.
        ASSERT_EQ(open(path, "newpw", R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD, &back), 0);
        check_pair(back, "rsa");
        r_p12_store_free_call(back);
        r_p12_store_free_call(out);
    }
    r_p12_store_free_call(ks);
}

}  // namespace
}  // namespace p12test
