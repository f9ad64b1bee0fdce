// PKCS#12 keystores: the context, the keystore and its state (entries,
// passwords, algorithms), the merging of keys with their certificates, the
// decoder and encoder of PFX files and the file reader and writer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_state.h"
#include "source/common/module/pkcs12/r_p12_int.h"

using p12::append;
using p12::Bytes;
using p12::Oid;
using p12::put_tlv;
using p12::Reader;
using p12::Tlv;

namespace {

// Starting count of a new state, and the value restored when the iteration setting is given a null
// pointer. It drives the safe's encryption, the MAC and, under PBES2, the shrouded keys. Every
// unit is key-derivation work for whoever opens the file.
constexpr int kDefaultIterations = 200000;
// Count for shrouded keys under the schemes other than PBES2. Encoder::key_bag takes it in place
// of the state's own count, so changing the iteration setting does not change those key bags.
constexpr int kKeyIterations = 2048;
constexpr size_t kSaltLen = 8;
// Bounds the recursion between bag and safe_contents, which a nested file would otherwise control.
// The outermost SafeContents has depth 0 and a nested one is refused once depth + 1 reaches 8, so
// depth 7 is the deepest accepted.
constexpr int kMaxBagDepth = 8;
// 64 MiB, that is 67108864 bytes. read_whole tests the sum before it appends, so a file of exactly
// this size is still read and one byte more is refused.
constexpr size_t kMaxFileSize = 64u << 20;

// Options byte of a state.
constexpr uint8_t kOptNoMac = 0x01, kOptPlainKeyCodec = 0x02, kOptKeepShrouded = 0x08, kOptPlainKeys = 0x10,
                  kOptRawSafeWrite = 0x20, kOptRawSafeRead = 0x40, kOptNoPairing = 0x80;

// Defines a byte array and an Oid that points into it. The bytes are the content octets alone,
// without tag and length: put_tlv adds those when writing and Oid::is compares against the content
// when reading. The array has static storage, so the pointer stays good for the life of the
// program.
#define OID_BYTES(name, ...)                  \
    const uint8_t name##_b[] = {__VA_ARGS__}; \
    const Oid name                            \
    {                                         \
        name##_b, sizeof(name##_b)            \
    }
OID_BYTES(kOidData, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01);
OID_BYTES(kOidEncData, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06);
OID_BYTES(kOidKeyBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x01);
OID_BYTES(kOidShroudedBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x02);
OID_BYTES(kOidCertBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03);
OID_BYTES(kOidCrlBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x04);
OID_BYTES(kOidSecretBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x05);
OID_BYTES(kOidSafeBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06);
OID_BYTES(kOidX509, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x16, 0x01);
OID_BYTES(kOidFriendlyName, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x14);
OID_BYTES(kOidLocalKeyId, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x15);

// For a friendly name or a local key id the bytes are the inner string value without its header.
// For any other attribute they are the whole encoded SEQUENCE, which put_attrs copies out
// unchanged, so an entry added through the API with such an attribute has to bring the complete
// encoding.
struct Attr {
    int type = 0;
    Bytes bytes;
};

// One entry of a state; it holds one reference on its key and certificate.
struct Entry {
    int kind = 0;
    R_PKEY *key = nullptr;
    R_CERT *cert = nullptr;
    // Used by secret and CRL bags: the content octets of the type's object identifier, and what
    // stood inside the [0] wrapper. Neither carries its own outer tag, since the encoder puts the
    // OID tag and the [0] tag back around them.
    Bytes bag_type, bag_value;
    Bytes shrouded;  // the EncryptedPrivateKeyInfo of a key left encrypted
    std::vector<Attr> attrs;
    // The first local key id among the attributes, kept apart so that Decoder::pair can match bags
    // without searching. The encoder does not read it; it writes ids from attrs or makes new ones.
    Bytes lkid;
    Entry() = default;
    // Copying is forbidden because two entries would hold the same key and certificate pointers on
    // a single reference and release them twice.
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    ~Entry()
    {
        release();
    }
    // Nulls the pointers after dropping the references, so it can run on an entry that is about to
    // be refilled, as add does for a replaced pair, and the destructor later finds nothing left to
    // free twice.
    void release()
    {
        if (key)
            R_PKEY_free(key);
        if (cert)
            R_CERT_delete(cert);
        key = nullptr;
        cert = nullptr;
    }
};
using EntryPtr = std::unique_ptr<Entry>;

// Turns bytes into a string usable as a map key. The length is taken from the iterators, so ids
// with zero bytes inside stay distinct.
std::string key_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// The subjectPublicKeyInfo of a key: what pairs a key with a certificate.
bool key_public_id(R_PKEY *key, std::string *out)
{
    unsigned int len = 0;
    // The call without a buffer only asks for the size. A failure or a zero size means that the
    // key cannot be indexed, and the two find functions then compare keys one by one.
    if (!key || R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, 0, nullptr, &len) != 0 ||
        len == 0)
        return false;
    std::string s(len, '\0');
    if (R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, len,
                         reinterpret_cast<unsigned char *>(&s[0]), &len) != 0)
        return false;
    // The second call may report fewer bytes than the first one announced. Without the cut the
    // string would end in filler zeros and would not equal the id of the same key taken from a
    // certificate.
    s.resize(len);
    *out = std::move(s);
    return true;
}
// Goes through key_public_id so that a certificate's id and a key's id are made by the same
// encoder and can be compared as strings. The key obtained from the certificate is released here
// on both outcomes.
bool cert_public_id(R_CERT *cert, std::string *out)
{
    R_PKEY *pub = nullptr;
    if (!cert || R_CERT_get_pkey(cert, 0, &pub) != 0)
        return false;
    const bool ok = key_public_id(pub, out);
    R_PKEY_free(pub);
    return ok;
}
bool cert_der(R_CERT *cert, std::string *out)
{
    unsigned char *der = nullptr;
    unsigned int len = 0;
    if (R_CERT_to_binary(cert, &der, &len) != 0)
        return false;
    out->assign(reinterpret_cast<char *>(der), len);
    // The buffer is given back to the memory object that the certificate names, after its bytes
    // were copied into the caller's string.
    R_MEM *mem = nullptr;
    R_CERT_get_info(cert, R_CERT_INFO_MEM, &mem);
    R_MEM_free(mem, der);
    return true;
}
// An equal public part is not enough to call two keys duplicates: the private parts are compared
// too. A hit in key_by_pub is therefore confirmed here before add drops or replaces anything.
bool keys_equal(R_PKEY *a, R_PKEY *b)
{
    return R_PKEY_get_type(a) == R_PKEY_get_type(b) && R_PKEY_cmp(a, b, R_PKEY_CMP_PUBLIC | R_PKEY_CMP_PRIVATE) == 0;
}
// The slow comparison for keys whose public part cannot be written as an id. It reports a match
// only when the comparison itself succeeded and found the two the same; an error counts as no
// match.
bool key_matches_cert(R_PKEY *key, R_CERT *cert)
{
    R_PKEY *pub = nullptr;
    if (R_CERT_get_pkey(cert, 0, &pub) != 0)
        return false;
    int same = 0;
    const bool ok = r_pkey_compare(pub, key, &same) == 0 && same == 1;
    R_PKEY_free(pub);
    return ok;
}

}  // namespace

// ---- the state ------------------------------------------------------------
struct R_PKCS12_STATE {
    // Not owned. The engine lists its states and deletes those still listed when it goes, so a
    // state cannot outlive its engine. The count below is changed only under the engine's mutex.
    R_PKCS12_ENGINE *engine = nullptr;
    int refs = 1;
    // Handles borrowed from the engine, filled in by st_new. The budget pointer inside is set only
    // while a decode runs (see KdfBudget).
    p12::Services svc;
    std::vector<R_PKCS12_ATTR> view_attrs;  // the attributes of the last get-entry view
    std::vector<EntryPtr> entries;
    Bytes cache;
    // The flags the cached encoding was made with; -1 stands for no cached encoding. Different
    // flags can give different bytes, so the cache answers only a call with equal flags.
    int cache_flags = -1;
    int pbe_alg = R_PKCS12_PBE_SHA1_3DES;
    // Zero means not chosen, here and for prf_digest. A decoded PBES2 safe or a setter fills them
    // in, and encode_state supplies AES-128-CBC and SHA-1 for PBES2 if they are still zero.
    int pbes2_cipher = 0;
    int mac_digest = R_CR_ID_SHA1;
    int prf_digest = 0;
    int iterations = kDefaultIterations;
    // Slot 0 is the fallback for the other three when they are unset while decoding. st_get_info
    // and st_set_info index this array by the distance of an id from kP12StPwGeneral, so the order
    // of the slots must follow the order of those ids.
    p12::Password pw[4];  // general, integrity, privacy, key
    bool no_password = false;
    // The stage whose password was missing or wrong in the last decode, or 0. decode_state clears
    // it at the start, and other errors leave it at 0.
    int status = 0;
    // Stays as the last decode or setter left it. add reads the no-pairing bit from here, so after
    // a decode without pairing, entries added by the caller are not merged either.
    uint8_t options = 0;
    // Merging indexes: a certificate by its DER, by its public key, and a
    // key by its public key. Keys whose public part cannot be written fall
    // back to a scan.
    std::unordered_map<std::string, Entry *> cert_by_der, cert_by_pub, key_by_pub;

    // Forgets the cached encoding. add, set_general_password, st_set_info and st_remove_entry call
    // it; a new way of changing entries, passwords or algorithms has to do the same, or
    // encode_state would answer equal flags with the old bytes.
    void changed()
    {
        cache.clear();
        cache.shrink_to_fit();
        cache_flags = -1;
    }
    // Files an entry under the DER and the public key of its certificate and under the public key
    // of its key, as far as those can be produced. A later entry takes over the slot of an earlier
    // one with the same id. The maps hold plain pointers: the entries are allocated one by one, so
    // growth of the vector does not move them.
    void index(Entry *e)
    {
        std::string id;
        if (e->cert) {
            if (cert_der(e->cert, &id))
                cert_by_der[id] = e;
            if (cert_public_id(e->cert, &id))
                cert_by_pub[id] = e;
        }
        if (e->key && key_public_id(e->key, &id))
            key_by_pub[id] = e;
    }
    // Looks in the index first. The scan after a miss is for keys that index could not file, which
    // is why it skips keys whose id can be written: those would have been found already. Keys left
    // shrouded are skipped as well. The entry found may already have a certificate, and add then
    // replaces it.
    Entry *find_key_for_cert(R_CERT *cert)
    {
        std::string id;
        if (cert_public_id(cert, &id)) {
            auto it = key_by_pub.find(id);
            if (it != key_by_pub.end())
                return it->second;
        }
        for (auto &e : entries) {
            ++p12::work().bag_steps;
            if (e->key && e->shrouded.empty() && !key_public_id(e->key, &id) && key_matches_cert(e->key, cert))
                return e.get();
        }
        return nullptr;
    }
    Entry *find_cert_for_key(R_PKEY *key)
    {
        std::string id;
        if (key_public_id(key, &id)) {
            auto it = cert_by_pub.find(id);
            // The key's id could be written, so the index gives the final answer and a miss means
            // no certificate for it. The scan below is only for keys without an id.
            return it == cert_by_pub.end() ? nullptr : it->second;
        }
        for (auto &e : entries) {
            ++p12::work().bag_steps;
            if (e->cert && key_matches_cert(key, e->cert))
                return e.get();
        }
        return nullptr;
    }
    // Rebuilds the merging indexes after entries went away.
    void reindex()
    {
        // After an erase the maps may still point at a freed entry, so all three are emptied
        // before being filled again. Each remaining certificate and key is encoded anew, which
        // makes a removal cost work in proportion to the number of entries.
        cert_by_der.clear();
        cert_by_pub.clear();
        key_by_pub.clear();
        for (auto &e : entries)
            index(e.get());
    }
    // Adds an entry with the merging rules; the state takes the entry.
    int add(EntryPtr e);
    // The general password as raw bytes (R_PKCS12_INFO_PASSWORD_RAW) or as
    // text turned into UCS-2 (R_PKCS12_INFO_PASSWORD_TEXT_UCS2); null sets
    // the no-password flag.
    int set_general_password(int id, const void *value);
};

// Builds the stored form first and touches the state only once the input has been accepted, so a
// refused value leaves the old password and the cached encoding in place. With a null value the
// stored bytes are empty and the flag is raised, while the slot still counts as set.
int R_PKCS12_STATE::set_general_password(int id, const void *value)
{
    Bytes form;
    bool none = value == nullptr;
    if (id == kP12StPassword && value) {
        const R_ITEM *in = static_cast<const R_ITEM *>(value);
        // A pointer without a length and a length without a pointer are both refused; only the two
        // together, null and 0, mean no password.
        if ((in->data == nullptr) != (in->len == 0))
            return R_ERROR_BAD_VALUE;
        none = in->data == nullptr;
        form = p12::bytes_of(in->data, in->len);
    } else if (value) {
        for (const unsigned char *c = static_cast<const unsigned char *>(value); *c; ++c) {
            // Only ASCII turns into UCS-2 by putting a zero byte in front, so higher bytes are
            // refused instead of being guessed at. "ab" becomes 00 61 00 62, and the two zero
            // bytes after the loop end it: 00 61 00 62 00 00.
            if (*c > 0x7f)
                return R_ERROR_BAD_VALUE;
            form.push_back(0);
            form.push_back(*c);
        }
        form.push_back(0);
        form.push_back(0);
    }
    p12::Password &p = pw[0];
    // Marked as set even when no password was given. encode_state then finds no bytes to encrypt
    // the safe with, yet still writes a MAC, made with the empty password.
    p.set = true;
    p.type = R_PKCS12_PASSWORD_BYTES;
    p.bytes = std::move(form);
    no_password = none;
    changed();
    return 0;
}

using P12State = R_PKCS12_STATE;

// Takes the entry and either appends it, merges it into an existing one or drops it as a
// duplicate; all three return 0. Whatever was not moved out is released when e goes out of scope,
// which is why each merge nulls the pointers it has taken over. An entry of kind 0 is ignored.
int P12State::add(EntryPtr e)
{
    changed();
    if (e->kind == 0)
        return 0;
    if (!(options & kOptNoPairing)) {
        std::string id;
        if (e->kind == R_PKCS12_ENTRY_KEY) {
            if (!e->key)
                return R_ERROR_BAD_VALUE;
            // A key that is still encrypted takes no part in the matching and is appended as it
            // stands.
            if (e->shrouded.empty()) {
                if (key_public_id(e->key, &id)) {
                    auto it = key_by_pub.find(id);
                    if (it != key_by_pub.end() && keys_equal(it->second->key, e->key))
                        return 0;
                }
                // The key moves into the entry of its certificate, replacing a key that was there.
                // That entry keeps its place and its own attributes, and the shrouded bytes are
                // cleared because they belong to the key just replaced. It is indexed again so
                // that the new key can be found.
                Entry *c = find_cert_for_key(e->key);
                if (c) {
                    if (c->key)
                        R_PKEY_free(c->key);
                    c->key = e->key;
                    e->key = nullptr;
                    c->shrouded.clear();
                    c->kind = R_PKCS12_ENTRY_KEY_CERT;
                    index(c);
                    return 0;
                }
            }
        } else if (e->kind == R_PKCS12_ENTRY_CERT) {
            if (!e->cert)
                return R_ERROR_BAD_VALUE;
            // The very same certificate, byte for byte, is already in the state, so the new entry
            // is dropped. Another certificate for the same public key does not stop here and goes
            // on to the search for its key.
            if (cert_der(e->cert, &id) && cert_by_der.count(id))
                return 0;
            Entry *k = find_key_for_cert(e->cert);
            if (k) {
                if (k->cert)
                    R_CERT_delete(k->cert);
                k->cert = e->cert;
                e->cert = nullptr;
                k->kind = R_PKCS12_ENTRY_KEY_CERT;
                index(k);
                return 0;
            }
        } else if (e->kind == R_PKCS12_ENTRY_KEY_CERT) {
            if (!e->key || !e->cert)
                return R_ERROR_BAD_VALUE;
            // A pair is matched by its certificate first and by its key only if that finds
            // nothing. A match is overwritten as a whole, attributes included, in contrast to the
            // single key or certificate above, which joins an entry and leaves the attributes
            // there alone.
            Entry *same = nullptr;
            if (cert_der(e->cert, &id)) {
                auto it = cert_by_der.find(id);
                if (it != cert_by_der.end())
                    same = it->second;
            }
            if (!same && key_public_id(e->key, &id)) {
                auto it = key_by_pub.find(id);
                if (it != key_by_pub.end() && keys_equal(it->second->key, e->key))
                    same = it->second;
            }
            if (same) {
                // Drops the references the old pair held before its pointers are overwritten;
                // otherwise they could no longer be released.
                same->release();
                same->kind = e->kind;
                same->key = e->key;
                same->cert = e->cert;
                same->shrouded.clear();
                same->attrs = std::move(e->attrs);
                same->lkid = std::move(e->lkid);
                e->key = nullptr;
                e->cert = nullptr;
                index(same);
                return 0;
            }
        }
    }
    // The plain pointer is taken before the move, since e is empty afterwards and index needs the
    // entry.
    Entry *raw = e.get();
    entries.push_back(std::move(e));
    index(raw);
    return 0;
}

// ---- decoding -------------------------------------------------------------
namespace {

// MacData {DigestInfo {AlgorithmIdentifier, digest}, macSalt, iterations
// DEFAULT 1}, read alike by the MAC check and by the count of what a file
// asks to derive.
struct MacData {
    // Views into the bytes being decoded, not copies: a MacData is usable only as long as that
    // buffer is.
    Tlv value, salt;
    int digest = 0;
    uint32_t iterations = 1;
};

// R_ERROR_BAD_FORMAT for a malformed MacData, a count below 1 or a digest outside the table;
// R_PKCS12_STATUS_WORK_LIMIT for a count above the largest accepted.
int read_mac(const Tlv &mac, MacData *out)
{
    Reader r(mac);
    Tlv di, alg, oid, it;
    int64_t iter = 1;
    if (!r.expect(p12::kTagSeq, &di) || !r.expect(p12::kTagOctets, &out->salt))
        return R_ERROR_BAD_FORMAT;
    // The count may be absent and then stays at 1. If something follows the salt, it has to be one
    // integer and nothing may come after it.
    if (!r.empty() && (!r.next(&it) || !p12::der_uint(it, &iter) || !r.empty()))
        return R_ERROR_BAD_FORMAT;
    // Checked while the count is still 64 bits wide. Narrowing first could turn a huge count into
    // a small acceptable one.
    if (iter < p12::kMinIterations || iter > p12::kMaxIterations)
        return p12::iteration_count_status(iter);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // The clamp comes after the range check, so counts out of range are refused in this build as
    // in the others.
    iter = p12::fuzz_clamped_rounds(iter);
#endif
    out->iterations = static_cast<uint32_t>(iter);
    Reader dr(di);
    if (!dr.expect(p12::kTagSeq, &alg) || !dr.expect(p12::kTagOctets, &out->value) || !dr.empty())
        return R_ERROR_BAD_FORMAT;
    // Only the object identifier of the algorithm is read. Parameters after it, such as the usual
    // NULL, are neither required nor checked.
    Reader ar(alg);
    if (!ar.expect(p12::kTagOid, &oid))
        return R_ERROR_BAD_FORMAT;
    out->digest = p12::digest_by_oid(oid);
    return out->digest ? 0 : R_ERROR_BAD_FORMAT;
}

// Collects the entries of one file. They stay in out until the whole file has been read and
// paired, and only then does decode_state hand them to the state, so entries read before a bad bag
// or a wrong password vanish with the decoder. The algorithm settings are the exception:
// encrypted_safe writes them to the state as it goes.
struct Decoder {
    P12State &st;
    std::vector<EntryPtr> out;

    // Stage 1 is the MAC, 2 the encrypted safes and 3 the shrouded keys. A stage without a
    // password of its own takes the general one in slot 0: with only slots 0 and 3 set, the MAC
    // and the safes use slot 0 and the keys use slot 3.
    const p12::Password *pick(int index) const
    {
        if (st.pw[index].set)
            return &st.pw[index];
        if (st.pw[0].set)
            return &st.pw[0];
        return nullptr;
    }
    const p12::Password *general_or_none() const
    {
        static const p12::Password kEmpty{true, R_PKCS12_PASSWORD_BYTES, Bytes()};
        return st.no_password ? &kEmpty : nullptr;
    }
    const p12::Password *password(int index) const
    {
        const p12::Password *p = pick(index);
        return p ? p : general_or_none();
    }
    // The password forms of stage `index` a right password may need, in the
    // order tried (see p12::password_tries); one when the stage has no
    // password, whose decode then stops before deriving.
    size_t forms(int index, bool ucs2, bool other_form) const
    {
        const p12::Password *p = password(index);
        const size_t n = p ? p12::password_tries(*p, ucs2, other_form).size() : 0;
        return n ? n : 1;
    }

    int attributes(const Tlv &set, Entry *e);
    int shrouded_key(const Tlv &value, Entry *e);
    int bag(const Tlv &bag, int depth);
    int safe_contents(const uint8_t *p, size_t n, int depth);
    int encrypted_safe(const Tlv &content);
    int check_mac(const Tlv &mac, const Tlv &auth_octets);
    int pair();
};

// Walks the SET of attributes of one bag. Friendly names and local key ids must have exactly one
// value of the right string type, or the file is refused. Other attributes are not looked into.
int Decoder::attributes(const Tlv &set, Entry *e)
{
    Reader r(set);
    while (!r.empty()) {
        Tlv a, oid, vals, v;
        if (!r.expect(p12::kTagSeq, &a))
            return R_ERROR_BAD_FORMAT;
        Reader ar(a);
        if (!ar.expect(p12::kTagOid, &oid) || !ar.expect(p12::kTagSet, &vals) || !ar.empty())
            return R_ERROR_BAD_FORMAT;
        const bool fn = kOidFriendlyName.is(oid), lk = kOidLocalKeyId.is(oid);
        if (!fn && !lk) {
            // Kept with its header, so that put_attrs can write back an attribute this code does
            // not understand.
            e->attrs.push_back(Attr{R_PKCS12_ATTR_OTHER, p12::bytes_of(a.whole, a.whole_len)});
            continue;
        }
        Reader vr(vals);
        if (!vr.expect(fn ? p12::kTagBmp : p12::kTagOctets, &v) || !vr.empty())
            return R_ERROR_BAD_FORMAT;
        Bytes b = p12::bytes_of(v.val, v.len);
        // The first id decides the pairing. Further ids are kept as attributes but are not matched
        // on.
        if (lk && e->lkid.empty())
            e->lkid = b;
        e->attrs.push_back(Attr{fn ? R_PKCS12_ATTR_FRIENDLY_NAME : R_PKCS12_ATTR_LOCAL_KEY_ID, std::move(b)});
    }
    return 0;
}

// Works in two ways. With the keep option the encrypted bytes are stored for writing back later
// and no password is needed. Otherwise each form of the password is tried until one yields a key.
// A missing or wrong password is recorded as the key stage in st.status.
int Decoder::shrouded_key(const Tlv &value, Entry *e)
{
    const p12::Services &s = st.svc;
    if (st.options & kOptKeepShrouded) {
        R_PKEY *key = nullptr;
        unsigned int used = 0;
        int rc = R_PKEY_from_binary_ef(s.pkey_ctx, s.mem, 0, R_PKEY_TYPE_ANY,
                                       static_cast<unsigned int>(value.whole_len), value.whole, &used, &key);
        // Being told that the key is encrypted is the expected answer here, because no password
        // was supplied.
        if (rc != 0 && rc != R_PKEY_STATUS_ENCRYPTED) {
            if (key)
                R_PKEY_free(key);
            return R_ERROR_BAD_FORMAT;
        }
        // The entry gets the key before the length is compared, so that its destructor releases
        // the key if the comparison fails.
        e->key = key;
        e->shrouded = p12::bytes_of(value.whole, value.whole_len);
        return used == value.whole_len ? 0 : R_ERROR_FAILED;
    }
    const p12::Password *pw = password(3);
    if (!pw) {
        st.status = p12::kStatusKey;
        return R_PKCS12_STATUS_PASSWORD_MISSING;
    }
    Reader r(value);
    Tlv alg, data;
    if (value.tag != p12::kTagSeq || !r.expect(p12::kTagSeq, &alg) || !r.expect(p12::kTagOctets, &data) || !r.empty())
        return R_ERROR_BAD_FORMAT;
    const bool ucs2 = p12::pbe_scheme_is_p12(alg);
    int rc = R_PKCS12_STATUS_BAD_PASSWORD;
    for (const Bytes &form : p12::password_tries(*pw, ucs2, true)) {
        Bytes plain;
        p12::PbeUsed used;
        rc = p12::pbe_decrypt(s, alg, form, data.val, data.len, &plain, &used);
        // Only a wrong password leads on to the next form. An unknown algorithm, an exhausted
        // budget or another error would not change with the form and ends the decode.
        if (rc == R_PKCS12_STATUS_BAD_PASSWORD)
            continue;
        if (rc)
            return rc;
        R_PKEY *key = nullptr;
        unsigned int n = 0;
        rc = R_PKEY_from_binary_ef(s.pkey_ctx, s.mem, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(plain.size()),
                                   plain.data(), &n, &key);
        // A wrong password can by chance leave valid padding. The plaintext therefore also has to
        // parse as a key that uses up every byte; otherwise the result counts as a wrong password
        // and the next form is tried.
        if (rc == 0 && n == plain.size()) {
            e->key = key;
            return 0;
        }
        if (key)
            R_PKEY_free(key);
        rc = R_PKCS12_STATUS_BAD_PASSWORD;
    }
    if (rc == R_PKCS12_STATUS_BAD_PASSWORD)
        st.status = p12::kStatusKey;
    return rc;
}

// Reads one SafeBag: type, a [0] wrapper with exactly one value, and optionally a SET of
// attributes. Certificates, keys, secrets and CRLs become entries in out, a nested safe recurses,
// and unknown types succeed without leaving an entry. The entry owns whatever was parsed into it,
// so an early return releases it.
int Decoder::bag(const Tlv &b, int depth)
{
    ++p12::work().bag_steps;
    Reader r(b);
    Tlv oid, wrapped, value, attrs;
    if (!r.expect(p12::kTagOid, &oid) || !r.expect(p12::kTagCtx0, &wrapped))
        return R_ERROR_BAD_FORMAT;
    Reader wr(wrapped);
    if (!wr.next(&value) || !wr.empty())
        return R_ERROR_BAD_FORMAT;
    const bool has_attrs = !r.empty();
    if (has_attrs && (!r.expect(p12::kTagSet, &attrs) || !r.empty()))
        return R_ERROR_BAD_FORMAT;
    // A nested safe makes no entry itself; its bags land in the same list as those around it. The
    // depth is tested before the call, which is what ends the recursion on a deeply nested file.
    if (kOidSafeBag.is(oid)) {
        if (depth + 1 >= kMaxBagDepth || value.tag != p12::kTagSeq)
            return R_ERROR_BAD_FORMAT;
        return safe_contents(value.whole, value.whole_len, depth + 1);
    }
    EntryPtr e(new Entry);
    if (has_attrs) {
        // Read before the type is examined, so malformed attributes make the file fail even on a
        // bag whose type would be skipped.
        int rc = attributes(attrs, e.get());
        if (rc)
            return rc;
    }
    const p12::Services &s = st.svc;
    if (kOidCertBag.is(oid)) {
        Reader cr(value);
        Tlv type, cw, der;
        if (value.tag != p12::kTagSeq || !cr.expect(p12::kTagOid, &type) || !cr.expect(p12::kTagCtx0, &cw) ||
            !cr.empty())
            return R_ERROR_BAD_FORMAT;
        if (!kOidX509.is(type))
            return 0;  // other certificate types are skipped
        Reader dr(cw);
        if (!dr.expect(p12::kTagOctets, &der) || !dr.empty())
            return R_ERROR_BAD_FORMAT;
        unsigned int used = 0;
        // The parser has to consume the octet string to its end; bytes left over after the
        // certificate are a format error. The key bag below follows the same rule.
        if (R_CERT_from_binary_ef(s.cert_ctx, s.mem, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.len), der.val,
                                  &used, &e->cert) != 0 ||
            used != der.len)
            return R_ERROR_BAD_FORMAT;
        e->kind = R_PKCS12_ENTRY_CERT;
    } else if (kOidKeyBag.is(oid)) {
        unsigned int used = 0;
        if (R_PKEY_from_binary_ef(s.pkey_ctx, s.mem, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(value.whole_len),
                                  value.whole, &used, &e->key) != 0 ||
            used != value.whole_len)
            return R_ERROR_BAD_FORMAT;
        e->kind = R_PKCS12_ENTRY_KEY;
    } else if (kOidShroudedBag.is(oid)) {
        int rc = shrouded_key(value, e.get());
        if (rc)
            return rc;
        e->kind = R_PKCS12_ENTRY_KEY;
    } else if (kOidSecretBag.is(oid) || kOidCrlBag.is(oid)) {
        // Secret and CRL bags have the same outer form, a type and a [0] value. The value is
        // stored unparsed.
        Reader vr(value);
        Tlv type, inner;
        if (value.tag != p12::kTagSeq || !vr.expect(p12::kTagOid, &type) || !vr.expect(p12::kTagCtx0, &inner) ||
            !vr.empty())
            return R_ERROR_BAD_FORMAT;
        e->bag_type = p12::bytes_of(type.val, type.len);
        e->bag_value = p12::bytes_of(inner.val, inner.len);
        e->kind = kOidSecretBag.is(oid) ? R_PKCS12_ENTRY_SECRET : R_PKCS12_ENTRY_CRL;
    } else {
        return 0;  // unknown bag types are skipped
    }
    out.push_back(std::move(e));
    return 0;
}

// Expects exactly one SEQUENCE in the buffer and hands its members to bag, which calls back here
// for nested safes. It stops at the first bag that fails.
int Decoder::safe_contents(const uint8_t *p, size_t n, int depth)
{
    Reader top(p, n);
    Tlv seq;
    if (!top.expect(p12::kTagSeq, &seq) || !top.empty())
        return R_ERROR_BAD_FORMAT;
    Reader r(seq);
    while (!r.empty()) {
        Tlv b;
        if (!r.expect(p12::kTagSeq, &b))
            return R_ERROR_BAD_FORMAT;
        int rc = bag(b, depth);
        if (rc)
            return rc;
    }
    return 0;
}

// Decrypts one safe and reads its bags. Structure is checked first, then the password is looked
// up, so a malformed safe is reported as such even when no password is set.
int Decoder::encrypted_safe(const Tlv &content)
{
    // EncryptedData {version, EncryptedContentInfo {data, algorithm, [0] IMPLICIT octets}}
    Reader r(content);
    Tlv ed, ver, eci, type, alg, enc;
    int64_t v = 0;
    if (!r.expect(p12::kTagSeq, &ed) || !r.empty())
        return R_ERROR_BAD_FORMAT;
    Reader er(ed);
    // The version has to be an integer, but its value has no influence on the decode.
    if (!er.next(&ver) || !p12::der_uint(ver, &v) || !er.expect(p12::kTagSeq, &eci))
        return R_ERROR_BAD_FORMAT;
    Reader cr(eci);
    if (!cr.expect(p12::kTagOid, &type) || !kOidData.is(type) || !cr.expect(p12::kTagSeq, &alg) || !cr.next(&enc) ||
        enc.tag != p12::kTagCtx0Prim || !cr.empty())
        return R_ERROR_BAD_FORMAT;
    const p12::Password *pw = password(2);
    if (!pw) {
        st.status = p12::kStatusSafe;
        return R_PKCS12_STATUS_PASSWORD_MISSING;
    }
    const bool p12_scheme = p12::pbe_scheme_is_p12(alg);
    // The PKCS#12 schemes take the password as UCS-2. For PBES1 and PBES2 UCS-2 is tried first
    // too, unless the caller asked for the raw form; the last argument of password_tries allows
    // the other form as a second try for these schemes only.
    const bool ucs2 = p12_scheme || !(st.options & kOptRawSafeRead);
    int rc = R_PKCS12_STATUS_BAD_PASSWORD;
    for (const Bytes &form : p12::password_tries(*pw, ucs2, !p12_scheme)) {
        Bytes plain;
        p12::PbeUsed used;
        rc = p12::pbe_decrypt(st.svc, alg, form, enc.val, enc.len, &plain, &used);
        if (rc == R_PKCS12_STATUS_BAD_PASSWORD)
            continue;
        if (rc)
            return rc;
        // A wrong key that passes the padding check leaves bytes that are no SafeContents.
        Reader pr(plain.data(), plain.size());
        Tlv whole;
        if (!pr.expect(p12::kTagSeq, &whole) || !pr.empty()) {
            rc = R_PKCS12_STATUS_BAD_PASSWORD;
            continue;
        }
        // The settings that opened this safe become the state's own, so a later encode writes the
        // same scheme and count. With several encrypted safes the last one opened decides.
        st.pbe_alg = used.alg;
        if (used.alg == R_PKCS12_PBE_PBES2) {
            st.pbes2_cipher = used.cipher;
            st.prf_digest = used.prf_digest;
        }
        st.iterations = static_cast<int>(used.iterations);
        return safe_contents(plain.data(), plain.size(), 0);
    }
    if (rc == R_PKCS12_STATUS_BAD_PASSWORD)
        st.status = p12::kStatusSafe;
    return rc;
}

int hmac(const p12::Services &s, int digest, const Bytes &key, const uint8_t *data, size_t n, Bytes *out)
{
    R_CR *cr = nullptr;
    int rc = R_CR_new(s.cr_ctx, R_CR_CLASS_MAC, p12::hmac_of_digest(digest), 0, &cr);
    if (rc)
        return rc;
    R_ITEM k{static_cast<unsigned int>(key.size()), const_cast<uint8_t *>(key.data())};
    R_SKEY *sk = nullptr;
    rc = R_SKEY_new_ef(s.lib, nullptr, 0, &k, &sk);
    // Room for 64 bytes, the size of a SHA-512 value, then cut to the length actually written.
    // check_mac compares sizes, so the cut is needed for shorter digests.
    out->assign(64, 0);
    unsigned int len = 64;
    if (rc == 0)
        rc = R_CR_sign_init(cr, reinterpret_cast<R_PKEY *>(sk));
    if (rc == 0)
        rc = R_CR_sign(cr, data, static_cast<unsigned int>(n), out->data(), &len);
    if (rc == 0)
        out->resize(len);
    R_SKEY_free(sk);
    R_CR_free(cr);
    return rc;
}

// The MAC key and value for a password form, salt and count.
int mac_value(const p12::Services &s, int digest, const Bytes &form, const uint8_t *salt, size_t salt_len,
              uint32_t iter, const uint8_t *data, size_t n, Bytes *out)
{
    // The digest object is created only to ask for the digest's length, which is also the length
    // of the derived MAC key. check_mac and encode_state share this function, so both sides derive
    // the key in the same way.
    R_CR *md = nullptr;
    int rc = R_CR_new(s.cr_ctx, R_CR_CLASS_DIGEST, digest, 0, &md);
    int32_t u = 0;
    if (rc == 0)
        rc = R_CR_get_info(md, R_CR_INFO_ID_MAC_LEN, &u);
    R_CR_free(md);
    if (rc)
        return rc;
    Bytes key;
    // Charged before the derivation runs: during a decode an exhausted budget ends here, without
    // the rounds having been spent.
    if ((rc = p12::charge_kdf(s, p12::mac_rounds(digest, iter))) != 0)
        return rc;
    rc = p12::p12_kdf(s, digest, 3, form, salt, salt_len, iter, static_cast<size_t>(u), &key);
    if (rc == 0)
        rc = hmac(s, digest, key, data, n, out);
    return rc;
}

// Computes the MAC for each password form and succeeds on the first match. If none matches, the
// result is that of the last form tried, and the MAC stage is recorded in st.status.
int Decoder::check_mac(const Tlv &mac, const Tlv &auth_octets)
{
    MacData m;
    const int read_rc = read_mac(mac, &m);
    if (read_rc != 0)
        return read_rc;
    const p12::Password *pw = password(1);
    if (!pw) {
        st.status = p12::kStatusMac;
        return R_PKCS12_STATUS_PASSWORD_MISSING;
    }
    int rc = R_PKCS12_STATUS_BAD_PASSWORD;
    for (const Bytes &form : p12::password_tries(*pw, true, false)) {
        Bytes got;
        const int mac_rc = mac_value(st.svc, m.digest, form, m.salt.val, m.salt.len, m.iterations, auth_octets.val,
                                     auth_octets.len, &got);
        // Running out of budget says nothing about the password, so it is returned at once and no
        // failed stage is recorded.
        if (mac_rc == R_PKCS12_STATUS_WORK_LIMIT)
            return mac_rc;
        if (mac_rc != 0) {
            rc = R_PKCS12_STATUS_BAD_PASSWORD;
            continue;
        }
        // The lengths are compared first because ct_equal reads got.size() bytes from both sides.
        // A shortened MAC in the file therefore never matches.
        if (got.size() == m.value.len && p12::ct_equal(got.data(), m.value.val, got.size()))
            return 0;
        rc = R_PKCS12_STATUS_MAC_MISMATCH;
    }
    st.status = p12::kStatusMac;
    return rc;
}

// Joins a key and a certificate that carry the same local key id. For bags key, cert A, cert B
// with one id, the key takes A and B stays alone; for A, B, key, A stays alone and B is joined
// with the key. Entries without an id pass through in their order.
int Decoder::pair()
{
    if (st.options & kOptNoPairing)
        return 0;
    // The entries waiting for a partner, by local key id, in file order.
    std::unordered_map<std::string, std::deque<size_t>> waiting;
    for (size_t i = 0; i < out.size(); ++i) {
        ++p12::work().bag_steps;
        if (!out[i]->lkid.empty())
            waiting[key_of(out[i]->lkid)].push_back(i);
    }
    std::vector<bool> used(out.size(), false);
    std::vector<EntryPtr> result;
    result.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        ++p12::work().bag_steps;
        if (used[i])
            continue;
        EntryPtr &e = out[i];
        if (e->lkid.empty()) {
            result.push_back(std::move(e));
            continue;
        }
        std::deque<size_t> &q = waiting[key_of(e->lkid)];
        // Earlier holders of this id have left the queue by now, on their own turn or as a
        // partner, so its front is this very entry. It has to go, or the entry would be offered to
        // itself as partner.
        if (!q.empty() && q.front() == i)
            q.pop_front();
        if (q.empty()) {
            result.push_back(std::move(e));
            continue;
        }
        EntryPtr &other = out[q.front()];
        const bool key_cert = (e->kind == R_PKCS12_ENTRY_KEY && other->kind == R_PKCS12_ENTRY_CERT) ||
                              (e->kind == R_PKCS12_ENTRY_CERT && other->kind == R_PKCS12_ENTRY_KEY);
        // Two certificates with one id are allowed. The current one is passed on alone, and the
        // other stays in the queue, where a key may still claim it.
        if (e->kind == R_PKCS12_ENTRY_CERT && other->kind == R_PKCS12_ENTRY_CERT) {
            result.push_back(std::move(e));
            continue;
        }
        // Any other combination under one id, such as two keys or a key and a secret, makes the
        // file malformed.
        if (!key_cert)
            return R_ERROR_BAD_FORMAT;
        used[q.front()] = true;
        q.pop_front();
        EntryPtr merged(new Entry);
        Entry *k = e->kind == R_PKCS12_ENTRY_KEY ? e.get() : other.get();
        Entry *c = e->kind == R_PKCS12_ENTRY_KEY ? other.get() : e.get();
        merged->kind = R_PKCS12_ENTRY_KEY_CERT;
        // Swapping with the null pointers of the new entry moves the references without counting
        // them again. The old entries stay in out until it is replaced at the end and then have
        // nothing left to release.
        std::swap(merged->key, k->key);
        std::swap(merged->cert, c->cert);
        // Keeps a key that is still encrypted writable after the merge. The merged entry starts
        // without attributes, so encode_state gives it a fresh local key id.
        merged->shrouded = std::move(k->shrouded);
        result.push_back(std::move(merged));
    }
    out = std::move(result);
    return 0;
}

// The octets of a ContentInfo of type data: {data, [0] {OCTET STRING}}.
bool data_content(const Tlv &ci, Tlv *octets)
{
    // A false result means either another content type or a malformed one. decode_state then tries
    // the element as encrypted data, where the check of the type sorts out what is neither.
    Reader r(ci);
    Tlv oid, wrapped;
    if (ci.tag != p12::kTagSeq || !r.expect(p12::kTagOid, &oid) || !kOidData.is(oid) ||
        !r.expect(p12::kTagCtx0, &wrapped) || !r.empty())
        return false;
    Reader w(wrapped);
    return w.expect(p12::kTagOctets, octets) && w.empty();
}

// The key-derivation rounds a file declares where they can be read before
// any derivation: its MAC, its encrypted safes and the shrouded keys of its
// plain safes, each counted as its check or decryption charges it, once for
// every password form a right password may need: both forms of an empty
// password, and for a safe under PBES1 or PBES2 read without the raw-password
// option both the UCS-2 and the raw form, whichever its writer used (tried in
// that order). A count above the largest accepted counts as more than any
// decode may spend. A file that asks for more than one decode may spend is
// refused before the first round; what only decryption shows (keys inside
// encrypted safes) and the forms tried after a wrong password are charged as
// they come, each before its derivation runs.
uint64_t declared_rounds(const Decoder &d, const Tlv &octets, bool has_mac, const Tlv &mac)
{
    uint64_t rounds = 0;
    const auto add = [&rounds](uint64_t one, size_t forms) {
        for (size_t i = 0; i < forms; ++i)
            rounds = p12::add_rounds(rounds, one);
    };
    MacData m;
    if (has_mac) {
        // a malformed MacData is the MAC check's format error
        const int rc = read_mac(mac, &m);
        if (rc == 0)
            add(p12::mac_rounds(m.digest, m.iterations), d.forms(1, true, false));
        else if (rc == R_PKCS12_STATUS_WORK_LIMIT)
            add(p12::kRoundsOverBound, 1);
    }
    const bool raw_safe = (d.st.options & kOptRawSafeRead) != 0;
    Reader as(octets.val, octets.len);
    Tlv seq;
    // Errors of structure are not reported from here. The count ends or skips the element, and the
    // decode proper meets the same bytes and returns the error.
    if (!as.expect(p12::kTagSeq, &seq))
        return rounds;
    Reader cis(seq);
    while (!cis.empty()) {
        Tlv ci, inner;
        if (!cis.expect(p12::kTagSeq, &ci))
            break;
        if (data_content(ci, &inner)) {
            Reader top(inner.val, inner.len);
            Tlv bags;
            if (!top.expect(p12::kTagSeq, &bags))
                continue;
            Reader br(bags);
            while (!br.empty()) {
                Tlv bag, oid, wrapped, value, alg;
                if (!br.expect(p12::kTagSeq, &bag))
                    break;
                Reader b(bag);
                // Looks only at shrouded bags that stand directly in this plain safe; other bag
                // types, nested safes among them, are passed over.
                if (!b.expect(p12::kTagOid, &oid) || !kOidShroudedBag.is(oid) || !b.expect(p12::kTagCtx0, &wrapped))
                    continue;
                Reader w(wrapped);
                if (!w.expect(p12::kTagSeq, &value))
                    continue;
                Reader v(value);
                if (v.expect(p12::kTagSeq, &alg))
                    add(p12::pbe_rounds(alg), d.forms(3, p12::pbe_scheme_is_p12(alg), false));
            }
            continue;
        }
        Reader cr(ci);
        Tlv oid, wrapped, ed, ver, eci, type, alg;
        if (!cr.expect(p12::kTagOid, &oid) || !kOidEncData.is(oid) || !cr.expect(p12::kTagCtx0, &wrapped))
            continue;
        Reader wr(wrapped);
        if (!wr.expect(p12::kTagSeq, &ed))
            continue;
        Reader er(ed);
        if (!er.next(&ver) || !er.expect(p12::kTagSeq, &eci))
            continue;
        Reader ecr(eci);
        if (ecr.expect(p12::kTagOid, &type) && ecr.expect(p12::kTagSeq, &alg)) {
            const bool p12_scheme = p12::pbe_scheme_is_p12(alg);
            add(p12::pbe_rounds(alg), d.forms(2, p12_scheme || !raw_safe, !p12_scheme && !raw_safe));
        }
    }
    return rounds;
}

// The key-derivation budget of one decode, taken back at every way out.
class KdfBudget {
public:
    KdfBudget(p12::Services &svc, uint64_t rounds) : svc_(svc), left_(rounds)
    {
        // The services point at the counter inside this object, so the object must live as long as
        // derivations are charged to it. That is also why it cannot be copied: a copy's counter
        // would not be the one being charged.
        svc_.kdf_budget = &left_;
    }
    ~KdfBudget()
    {
        // Cleared on every return path of decode_state. Left in place, the pointer would refer to
        // a dead stack variable when the same state is encoded or decoded next.
        svc_.kdf_budget = nullptr;
    }
    KdfBudget(const KdfBudget &) = delete;
    KdfBudget &operator=(const KdfBudget &) = delete;

private:
    p12::Services &svc_;
    uint64_t left_;
};

// Reads a PFX: structure, limit on declared rounds, MAC, safes, pairing, and last the hand-over to
// the state. The order matters: the work limit comes before any derivation, and the MAC is checked
// before the content it covers is taken apart. Entries already in the state stay and take part in
// the merging, so decoding a second file adds to the first.
int decode_state(P12State &st, const Bytes &bytes)
{
    st.status = 0;
    const uint64_t limit = p12::decode_round_limit();
    KdfBudget budget(st.svc, limit);
    Reader top(bytes.data(), bytes.size());
    Tlv pfx, ver, auth, mac, octets;
    int64_t v = 0;
    // The input has to be exactly one SEQUENCE. Bytes after it make the file malformed, as does a
    // version other than 3 below.
    if (!top.expect(p12::kTagSeq, &pfx) || !top.empty())
        return R_ERROR_BAD_FORMAT;
    Reader r(pfx);
    if (!r.next(&ver) || !p12::der_uint(ver, &v) || v != 3 || !r.expect(p12::kTagSeq, &auth))
        return R_ERROR_BAD_FORMAT;
    const bool has_mac = !r.empty();
    if (has_mac && (!r.expect(p12::kTagSeq, &mac) || !r.empty()))
        return R_ERROR_BAD_FORMAT;
    // The authenticated safe: a ContentInfo of type data, read whole.
    R_CMS_CONTENT *raw = nullptr;
    unsigned int used = 0;
    if (r_cms_ctx_content_from_ber(st.svc.cms, st.svc.mem, 0, R_CMS_KIND_DATA, R_CMS_FROM_BER_CONTENT_INFO,
                                   static_cast<unsigned int>(auth.whole_len), auth.whole, &used, &raw) != 0)
        return R_ERROR_BAD_FORMAT;
    // Holds the content object until the function returns, because octets and the views parsed
    // from it refer to the buffer it reports.
    std::unique_ptr<R_CMS_CONTENT, int (*)(R_CMS_CONTENT *)> content(raw, r_cms_content_free);
    R_CMS_DATA_BUF buf{};
    if (used != auth.whole_len || r_cms_content_get_info(raw, R_CMS_INFO_CONTENT, &buf) != 0)
        return R_ERROR_BAD_FORMAT;
    octets.val = buf.data;
    octets.len = buf.len;
    Decoder d{st, {}};
    // The MAC's rounds are counted only if the MAC will be checked; a decode told to ignore it
    // spends nothing there.
    const uint64_t declared = declared_rounds(d, octets, has_mac && !(st.options & kOptNoMac), mac);
    p12::work().kdf_declared = p12::add_rounds(p12::work().kdf_declared, declared);
    if (declared > limit)
        return R_PKCS12_STATUS_WORK_LIMIT;
    int rc = 0;
    if (!(st.options & kOptNoMac)) {
        // A file without a MAC is refused unless the caller turned the check off. Accepting it
        // silently would let unauthenticated content pass as checked.
        if (!has_mac)
            return R_ERROR_NOT_FOUND;
        if ((rc = d.check_mac(mac, octets)) != 0)
            return rc;
    }
    Reader as(octets.val, octets.len);
    Tlv seq;
    if (!as.expect(p12::kTagSeq, &seq) || !as.empty())
        return R_ERROR_BAD_FORMAT;
    Reader cis(seq);
    while (!cis.empty()) {
        Tlv ci, oid, wrapped, inner;
        if (!cis.expect(p12::kTagSeq, &ci))
            return R_ERROR_BAD_FORMAT;
        // Tries the plain form first; what is not plain data has to be encrypted data, and any
        // other content type is a format error.
        if (data_content(ci, &inner)) {
            rc = d.safe_contents(inner.val, inner.len, 0);
        } else {
            Reader cr(ci);
            if (!cr.expect(p12::kTagOid, &oid) || !kOidEncData.is(oid) || !cr.expect(p12::kTagCtx0, &wrapped) ||
                !cr.empty())
                return R_ERROR_BAD_FORMAT;
            rc = d.encrypted_safe(wrapped);
        }
        if (rc)
            return rc;
    }
    if ((rc = d.pair()) != 0)
        return rc;
    // Here the state's merging rules apply on top of the pairing by id: a certificate and a key
    // without ids are still joined if their public keys agree. Entries handed over before one that
    // fails stay in the state.
    for (EntryPtr &e : d.out) {
        ++p12::work().bag_steps;
        if ((rc = st.add(std::move(e))) != 0)
            return rc;
    }
    return 0;
}

// ---- encoding -------------------------------------------------------------
bool has_bytes(const p12::Password &p)
{
    return p.set && !p.bytes.empty();
}

// Writes the stored attributes and then, if lkid is given, a local key id made by the encoder. The
// caller passes lkid only when the entry has no id of its own, so a bag does not get two. With
// nothing to write the SET is left out altogether, since it is optional in the format.
void put_attrs(Bytes *bag, const Entry &e, const Bytes *lkid)
{
    Bytes set;
    for (const Attr &a : e.attrs) {
        if (a.type == R_PKCS12_ATTR_OTHER) {
            append(&set, a.bytes);
            continue;
        }
        const bool fn = a.type == R_PKCS12_ATTR_FRIENDLY_NAME;
        Bytes body, vals;
        put_tlv(&body, p12::kTagOid, fn ? kOidFriendlyName.p : kOidLocalKeyId.p,
                fn ? kOidFriendlyName.n : kOidLocalKeyId.n);
        put_tlv(&vals, fn ? p12::kTagBmp : p12::kTagOctets, a.bytes);
        put_tlv(&body, p12::kTagSet, vals);
        put_tlv(&set, p12::kTagSeq, body);
    }
    if (lkid) {
        Bytes body, vals;
        put_tlv(&body, p12::kTagOid, kOidLocalKeyId.p, kOidLocalKeyId.n);
        put_tlv(&vals, p12::kTagOctets, *lkid);
        put_tlv(&body, p12::kTagSet, vals);
        put_tlv(&set, p12::kTagSeq, body);
    }
    if (!set.empty())
        put_tlv(bag, p12::kTagSet, set);
}

// The value must be a complete encoded element, because only the [0] wrapper is put around it. The
// order of the three parts is the one Decoder::bag reads.
void put_bag(Bytes *out, const Oid &type, const Bytes &value, const Entry &e, const Bytes *lkid)
{
    Bytes bag;
    put_tlv(&bag, p12::kTagOid, type.p, type.n);
    put_tlv(&bag, p12::kTagCtx0, value);
    put_attrs(&bag, e, lkid);
    put_tlv(out, p12::kTagSeq, bag);
}

struct Encoder {
    P12State &st;
    // Null means that keys are not encrypted on their own. In that case plain_keys_ok decides
    // whether a plain key bag may be written at all.
    const p12::Password *key_pw = nullptr;
    bool plain_keys_ok = false;

    int key_bag(Bytes *out, const Entry &e, const Bytes *lkid)
    {
        if (!e.shrouded.empty()) {
            // The plain key is not available for encrypting again, so a requested key password
            // cannot be honoured and the call fails. Without one the stored bytes go out as they
            // came in.
            if (key_pw)
                return R_PKCS12_STATUS_KEY_ENCRYPTED;
            put_bag(out, kOidShroudedBag, e.shrouded, e, lkid);
            return 0;
        }
        unsigned int len = 0;
        int rc = R_PKEY_to_binary(e.key, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_ALL, 0, nullptr, &len);
        if (rc)
            return rc;
        Bytes pki(len);
        if ((rc = R_PKEY_to_binary(e.key, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_ALL, len, pki.data(), &len)) != 0)
            return rc;
        pki.resize(len);
        if (!key_pw) {
            // Stops a private key from being written readable by accident: it needs an encrypted
            // safe around it or the caller's explicit consent.
            if (!plain_keys_ok)
                return R_ERROR_BAD_VALUE;
            put_bag(out, kOidKeyBag, pki, e, lkid);
            return 0;
        }
        const p12::PbeRow *row = p12::pbe_by_id(st.pbe_alg);
        if (!row)
            return R_ERROR_NOT_SUPPORTED;
        // Only PBES2 follows the state's count, 200000 unless changed. The other schemes use the
        // fixed 2048.
        p12::PbeUsed how{st.pbe_alg, st.pbes2_cipher, st.prf_digest,
                         static_cast<uint32_t>(row->scheme == p12::kSchemePbes2 ? st.iterations : kKeyIterations)};
        Bytes form, alg, enc, epki;
        if ((rc = p12::password_form(*key_pw, row->scheme == p12::kSchemeP12, &form)) != 0 ||
            (rc = p12::pbe_encrypt(st.svc, how, form, pki, &alg, &enc)) != 0)
            return rc;
        // The algorithm is already a complete element and is appended as it is; with the
        // ciphertext as an OCTET STRING after it, it forms the EncryptedPrivateKeyInfo.
        append(&epki, alg);
        put_tlv(&epki, p12::kTagOctets, enc);
        put_bag(out, kOidShroudedBag, wrap(p12::kTagSeq, epki), e, lkid);
        return 0;
    }
    static Bytes wrap(uint8_t tag, const Bytes &v)
    {
        return p12::wrap(tag, v);
    }

    // Builds the nesting that Decoder::bag takes apart: a SEQUENCE of the X.509 type and a [0]
    // wrapper around an OCTET STRING with the certificate's DER.
    int cert_bag(Bytes *out, const Entry &e, const Bytes *lkid)
    {
        std::string der;
        if (!cert_der(e.cert, &der))
            return R_ERROR_FAILED;
        Bytes value, body, inner;
        put_tlv(&inner, p12::kTagOctets, reinterpret_cast<const uint8_t *>(der.data()), der.size());
        put_tlv(&body, p12::kTagOid, kOidX509.p, kOidX509.n);
        put_tlv(&body, p12::kTagCtx0, inner);
        put_tlv(&value, p12::kTagSeq, body);
        put_bag(out, kOidCertBag, value, e, lkid);
        return 0;
    }
};

// Writes all entries into one safe, encrypts that safe if there is a password for it, and adds the
// MAC over the result. Which password serves which stage is settled first, because the key bags
// inside the safe are built before the safe itself is sealed.
int encode_state(P12State &st, int flags, Bytes *result)
{
    // A repeated call with the same flags returns the earlier bytes, including their random salts,
    // and spends no derivation.
    if (st.cache_flags == flags && !st.cache.empty()) {
        *result = st.cache;
        return 0;
    }
    const uint8_t options =
        static_cast<uint8_t>(st.options | ((flags & R_PKCS12_ENCODE_SHROUD_KEYS) ? 0 : kOptPlainKeys) |
                             ((flags & R_PKCS12_ENCODE_RAW_SAFE_PASSWORD) ? kOptRawSafeWrite : 0));
    static const p12::Password kEmpty{true, R_PKCS12_PASSWORD_BYTES, Bytes()};
    const p12::Password &general = st.pw[0].set ? st.pw[0] : kEmpty;
    const bool general_present = st.pw[0].set || st.no_password;
    // Encrypting the safe takes a password with bytes in it, its own or the general one; otherwise
    // the safe is written plain. The MAC is less strict: a general password that is set but empty
    // still yields one, and only without any password is the MAC left out.
    const p12::Password *safe_pw = has_bytes(st.pw[2]) ? &st.pw[2] : has_bytes(st.pw[0]) ? &st.pw[0] : nullptr;
    const p12::Password *mac_pw = has_bytes(st.pw[1]) ? &st.pw[1] : general_present ? &general : nullptr;
    Encoder enc{st};
    // A separate key password shrouds the keys whatever the flags say. The general password does
    // so only if the caller asks for shrouded keys. With just a general password and flags 0, the
    // keys are plain bags inside the encrypted safe.
    if (st.pw[3].set)
        enc.key_pw = &st.pw[3];
    else if (!(options & kOptPlainKeys) && general_present)
        enc.key_pw = &general;
    enc.plain_keys_ok = safe_pw != nullptr || (flags & R_PKCS12_ENCODE_ALLOW_PLAIN_KEYS);
    if (st.pbe_alg == R_PKCS12_PBE_PBES2) {
        // The defaults are written into the state and not only used for this call, so later
        // queries report the algorithms that were really used.
        if (!st.pbes2_cipher)
            st.pbes2_cipher = R_CR_ID_AES_128_CBC;
        if (!st.prf_digest)
            st.prf_digest = R_CR_ID_SHA1;
    }

    Bytes bags;
    uint32_t counter = 1;
    int rc = 0;
    for (const EntryPtr &e : st.entries) {
        const bool pair = e->kind == R_PKCS12_ENTRY_KEY_CERT;
        Bytes id;
        const Bytes *lkid = nullptr;
        if (pair) {
            bool has = false;
            for (const Attr &a : e->attrs)
                has = has || a.type == R_PKCS12_ATTR_LOCAL_KEY_ID;
            if (!has) {
                // Makes an id from the pair's number, low byte first: the first pair gets 01 00 00
                // 00, the second 02 00 00 00, the 256th 00 01 00 00. The key bag and the
                // certificate bag receive the same id, which is how Decoder::pair joins them
                // again. The number also advances for pairs that bring their own id.
                for (int i = 0; i < 4; ++i)
                    id.push_back(static_cast<uint8_t>(counter >> (8 * i)));
                lkid = &id;
            }
            ++counter;
        }
        switch (e->kind) {
        case R_PKCS12_ENTRY_KEY: rc = enc.key_bag(&bags, *e, nullptr); break;
        case R_PKCS12_ENTRY_CERT: rc = enc.cert_bag(&bags, *e, nullptr); break;
        case R_PKCS12_ENTRY_KEY_CERT:
            rc = enc.key_bag(&bags, *e, lkid);
            if (rc == 0)
                rc = enc.cert_bag(&bags, *e, lkid);
            break;
        case R_PKCS12_ENTRY_SECRET: {
            Bytes body, value;
            put_tlv(&body, p12::kTagOid, e->bag_type);
            put_tlv(&body, p12::kTagCtx0, e->bag_value);
            put_tlv(&value, p12::kTagSeq, body);
            put_bag(&bags, kOidSecretBag, value, *e, nullptr);
            break;
        }
        // CRL entries can be read but have no writer, so a state that holds one cannot be encoded.
        default: rc = R_PKCS12_STATUS_CRL_BAG; break;
        }
        if (rc)
            return rc;
    }
    const Bytes safe = p12::wrap(p12::kTagSeq, bags);
    Bytes ci;
    if (safe_pw) {
        const p12::PbeRow *row = p12::pbe_by_id(st.pbe_alg);
        if (!row)
            return R_ERROR_NOT_SUPPORTED;
        // Mirrors the choice in encrypted_safe: UCS-2 for the PKCS#12 schemes, and for the others
        // too unless the raw form was requested by flag.
        const bool ucs2 = row->scheme == p12::kSchemeP12 || !(options & kOptRawSafeWrite);
        p12::PbeUsed how{st.pbe_alg, st.pbes2_cipher, st.prf_digest, static_cast<uint32_t>(st.iterations)};
        Bytes form, alg, ct, eci, ed;
        if ((rc = p12::password_form(*safe_pw, ucs2, &form)) != 0 ||
            (rc = p12::pbe_encrypt(st.svc, how, form, safe, &alg, &ct)) != 0)
            return rc;
        put_tlv(&eci, p12::kTagOid, kOidData.p, kOidData.n);
        append(&eci, alg);
        put_tlv(&eci, p12::kTagCtx0Prim, ct);
        put_uint(&ed, 0);
        put_tlv(&ed, p12::kTagSeq, eci);
        Bytes body;
        put_tlv(&body, p12::kTagOid, kOidEncData.p, kOidEncData.n);
        put_tlv(&body, p12::kTagCtx0, p12::wrap(p12::kTagSeq, ed));
        put_tlv(&ci, p12::kTagSeq, body);
    } else {
        Bytes body;
        put_tlv(&body, p12::kTagOid, kOidData.p, kOidData.n);
        put_tlv(&body, p12::kTagCtx0, p12::wrap(p12::kTagOctets, safe));
        put_tlv(&ci, p12::kTagSeq, body);
    }
    // The list of safes has one element, holding all the bags.
    const Bytes auth_safe = p12::wrap(p12::kTagSeq, ci);
    Bytes pfx, auth_ci;
    put_uint(&pfx, 3);
    put_tlv(&auth_ci, p12::kTagOid, kOidData.p, kOidData.n);
    put_tlv(&auth_ci, p12::kTagCtx0, p12::wrap(p12::kTagOctets, auth_safe));
    put_tlv(&pfx, p12::kTagSeq, auth_ci);
    if (mac_pw) {
        Bytes salt, form, value;
        if ((rc = p12::random_bytes(st.svc, kSaltLen, &salt)) != 0 ||
            (rc = p12::password_form(*mac_pw, true, &form)) != 0 ||
            (rc = mac_value(st.svc, st.mac_digest, form, salt.data(), salt.size(), static_cast<uint32_t>(st.iterations),
                            auth_safe.data(), auth_safe.size(), &value)) != 0)
            return rc;
        // Used without a null check: digest_setting lets only digests with a known object
        // identifier into mac_digest.
        const Oid *d = p12::digest_oid(st.mac_digest);
        Bytes alg, di, md;
        put_tlv(&alg, p12::kTagOid, d->p, d->n);
        put_tlv(&alg, p12::kTagNull, nullptr, 0);
        put_tlv(&di, p12::kTagSeq, alg);
        put_tlv(&di, p12::kTagOctets, value);
        put_tlv(&md, p12::kTagSeq, di);
        put_tlv(&md, p12::kTagOctets, salt);
        put_uint(&md, static_cast<uint32_t>(st.iterations));
        put_tlv(&pfx, p12::kTagSeq, md);
    }
    *result = p12::wrap(p12::kTagSeq, pfx);
    // Stored only after everything has succeeded, so a failed encode cannot leave a partial result
    // behind in the cache.
    st.cache = *result;
    st.cache_flags = flags;
    return 0;
}

}  // namespace

// ---- the engine ------------------------------------------------------------
namespace {
int decode_state(P12State &st, const Bytes &bytes);
int encode_state(P12State &st, int flags, Bytes *result);
extern const R_PKCS12_ENGINE_METHOD kEngineMethod;
}  // namespace

// Holds what the states of one context share: the library snapshot, the CMS and key contexts, the
// random generator and the mutex, all of which it owns. The digest and certificate contexts belong
// to the CMS context, and the memory object and lock set are borrowed.
struct R_PKCS12_ENGINE {
    const R_PKCS12_ENGINE_METHOD *method = &kEngineMethod;
    R_LIB_CTX *lib = nullptr;  // a snapshot reference
    R_CMS_CTX *cms = nullptr;
    R_PKEY_CTX *pkey = nullptr;
    R_CR_CTX *cr = nullptr;  // the CMS context's
    R_CR *random = nullptr;
    std::vector<R_PKCS12_STATE *> states;
    R_MEM *mem = nullptr;
    R_LOCK_SET *locks = nullptr;
    R_MUTEX *mutex = nullptr;
    R_CERT_CTX *cert = nullptr;  // the CMS context's
    ~R_PKCS12_ENGINE()
    {
        // States still listed are deleted whatever their reference count, so no state may be used
        // once its engine is gone. The order of the teardown runs against that of the set-up:
        // states first, then the generator before the CMS context whose digest context it came
        // from, and the library snapshot last.
        for (R_PKCS12_STATE *s : states)
            delete s;
        if (random)
            R_CR_free(random);
        if (pkey)
            R_PKEY_CTX_delete(&pkey);
        if (cms)
            r_cms_ctx_free(cms);
        r_mutex_free(mutex);
        if (lib)
            R_LIB_CTX_delete(lib);
    }
};

namespace {

// Reads a regular file (not through a final symbolic link) of bounded size;
// the two statuses name a file that cannot be opened and a failed read.
int read_whole(const char *path, int cannot_open, int read_failed, Bytes *buf)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return cannot_open;
    struct stat sb;
    int st = 0;
    // Examines the opened descriptor and not the path, so the file that was checked is the file
    // that is read, even if the name is replaced meanwhile.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        st = cannot_open;
    while (st == 0) {
        uint8_t piece[4096];
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            st = read_failed;
        if (n <= 0)
            break;
        // Tested before appending, so the buffer cannot grow past the limit. The size from fstat
        // is not relied on, as a file may grow while it is read.
        if (buf->size() + static_cast<size_t>(n) > kMaxFileSize)
            st = R_ERROR_BAD_FORMAT;
        else
            append(buf, piece, static_cast<size_t>(n));
        // The chunk may contain private key bytes, so the stack copy is wiped.
        R_MEM_cleanse(piece, sizeof piece);
    }
    close(fd);
    return st;
}

// Writes bytes to a temporary file of mode 0600 beside path, flushes it and
// renames it over path; the temporary file is removed when anything fails,
// so the old file stays as it was.
int write_atomically(const char *path, const Bytes &bytes)
{
    // Placed in the directory of the target, hence on the same file system, because rename cannot
    // replace a file across file systems.
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return R_ERROR_FAILED;
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the data, and the loop goes on from where it stopped. A
        // result of 0 counts as failure, since repeating it could go on for ever.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data has to be on disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that it runs even after an earlier failure, and its
    // own error still counts.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok ? 0 : R_ERROR_FAILED;
}

// Makes an object holding the caller's memory object, else the library
// context's.
template <class T>
int new_with_mem(R_LIB_CTX *lib, R_MEM *mem, std::unique_ptr<T> *out)
{
    // The object is put into the caller's smart pointer at once, so whatever is added to it later
    // is cleaned up by its destructor if a further step fails.
    out->reset(new (std::nothrow) T);
    if (!*out)
        return R_ERROR_ALLOC_FAILURE;
    int st = 0;
    if (!mem)
        st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem);
    (*out)->mem = mem;
    return st;
}

int eng_free(R_PKCS12_ENGINE *eng)
{
    delete eng;
    return 0;
}

// Builds the engine in steps that each run only if the previous ones succeeded. The order follows
// the dependencies: the snapshot feeds the CMS context, which yields the digest and certificate
// contexts, and the generator needs the former. On failure the unique_ptr destroys the part built
// so far, and *out is not touched.
int eng_new(R_LIB_CTX *lib, const R_RES_ITEM * /*item*/, R_MEM *mem, R_PKCS12_ENGINE **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    std::unique_ptr<R_PKCS12_ENGINE> e;
    int st = new_with_mem(lib, mem, &e);
    mem = e ? e->mem : nullptr;
    if (st == 0)
        st = R_LIB_CTX_get_snapshot(lib, &e->lib);
    if (st == 0)
        st = r_cms_ctx_new(e->lib, mem, 0, &e->cms);
    if (st == 0)
        st = r_cms_ctx_get_info(e->cms, R_CMS_CTX_INFO_CR_CTX, &e->cr);
    if (st == 0)
        st = r_cms_ctx_get_info(e->cms, R_CMS_CTX_INFO_CERT_CTX, &e->cert);
    if (st == 0)
        st = R_PKEY_CTX_new_ef(e->lib, mem, &e->pkey);
    if (st == 0)
        st = R_CR_new(e->cr, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, 0, &e->random);
    if (st == 0)
        st = r_lib_ctx_call_get_info(e->lib, R_LIB_CTX_INFO_LOCK_SET, &e->locks);
    if (st == 0)
        st = r_lock_set_new_mutex(e->locks, mem, &e->mutex);
    if (st)
        return st;
    *out = e.release();
    return 0;
}

// An engine's mutex comes from its library context's lock set: threads
// sharing an engine may open and release states at once. The platform's
// mutex is recursive, as a caller holding the engine's lock opens states.

// Runs a mutex operation for lock command 8 (exclusive) or 4 (shared); the
// engine has one mutex, which serves both. A lock not taken is the caller's
// failure, not a hold.
int lock_op(R_PKCS12_ENGINE *eng, int cmd, int (*op)(R_MUTEX *))
{
    if (!eng)
        return R_ERROR_NULL_ARG;
    // Other commands are refused before the mutex is touched. Both accepted ones take the same
    // mutex, so shared holders exclude each other too.
    if (cmd != kP12LockExclusive && cmd != kP12LockShared)
        return R_ERROR_BAD_TYPE;
    return op(eng->mutex);
}
int eng_lock(R_PKCS12_ENGINE *eng, int cmd)
{
    return lock_op(eng, cmd, r_mutex_lock);
}
int eng_unlock(R_PKCS12_ENGINE *eng, int cmd)
{
    return lock_op(eng, cmd, r_mutex_unlock);
}

// Hands out the engine's own pointers without adding references, so the caller must not free them
// and may use them only while the engine lives. The type behind out depends on the id.
int eng_get_info(R_PKCS12_ENGINE *eng, int id, void *out)
{
    if (!eng || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kP12EngSnapshot: *static_cast<R_LIB_CTX **>(out) = eng->lib; return 0;
    case kP12EngCms: *static_cast<R_CMS_CTX **>(out) = eng->cms; return 0;
    case kP12EngCrCtx: *static_cast<R_CR_CTX **>(out) = eng->cr; return 0;
    case kP12EngLib: return r_cms_ctx_get_info(eng->cms, R_CMS_CTX_INFO_LIB_CTX, out);
    case kP12EngPkeyCtx: *static_cast<R_PKEY_CTX **>(out) = eng->pkey; return 0;
    case kP12EngRandom: *static_cast<R_CR **>(out) = eng->random; return 0;
    case kP12EngMem: *static_cast<R_MEM **>(out) = eng->mem; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

int eng_set_info(R_PKCS12_ENGINE *eng, int id, void *value)
{
    if (!eng || !value)
        return R_ERROR_NULL_ARG;
    if (id != kP12EngSeed)
        return R_ERROR_BAD_VALUE;
    const R_ITEM *seed = static_cast<const R_ITEM *>(value);
    return R_CR_random_seed(eng->random, seed->data, seed->len);
}

// Creates a state with the engine's handles and enters it in the engine's list under the lock. If
// the lock cannot be taken, the unique_ptr deletes the state before anybody else has seen it. The
// memory object falls back to the engine's.
int st_new(R_PKCS12_ENGINE *eng, R_MEM *mem, R_PKCS12_STATE **out)
{
    if (!eng || !out)
        return R_ERROR_NULL_ARG;
    std::unique_ptr<R_PKCS12_STATE> s(new (std::nothrow) R_PKCS12_STATE);
    if (!s)
        return R_ERROR_ALLOC_FAILURE;
    s->engine = eng;
    s->svc.lib = eng->lib;
    s->svc.mem = mem ? mem : eng->mem;
    s->svc.cr_ctx = eng->cr;
    s->svc.pkey_ctx = eng->pkey;
    s->svc.cert_ctx = eng->cert;
    s->svc.random = eng->random;
    s->svc.cms = eng->cms;
    {
        const RLockHold hold(eng->mutex);
        if (!hold.held())
            return hold.status();
        eng->states.push_back(s.get());
    }
    *out = s.release();
    return 0;
}

int st_free(R_PKCS12_STATE *s)
{
    if (!s)
        return 0;
    R_PKCS12_ENGINE *eng = s->engine;
    bool last = false;
    {
        /* a state the engine's lock cannot be taken for keeps its reference
         * and its place in the engine's list */
        const RLockHold hold(eng->mutex);
        if (!hold.held())
            return hold.status();
        // Counting down and leaving the list happen under one hold, so no other thread can see a
        // state that has no references and is still listed. The delete itself waits until the lock
        // has been given up; by then nobody else can reach the state.
        last = --s->refs == 0;
        if (last)
            eng->states.erase(std::find(eng->states.begin(), eng->states.end(), s));
    }
    if (last)
        delete s;
    return 0;
}

int st_add_ref(R_PKCS12_STATE *s)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    const RLockHold hold(s->engine->mutex);
    if (!hold.held())
        return hold.status();
    ++s->refs;
    return 0;
}

R_ITEM item_of(const Bytes &b)
{
    // A view and not a copy: the item is good until the container changes or goes away. The cast
    // is there because R_ITEM has no const pointer, and the bytes are not meant to be written
    // through it.
    return R_ITEM{static_cast<unsigned int>(b.size()), const_cast<uint8_t *>(b.data())};
}
R_ITEM item_of(const Oid *o)
{
    return o ? R_ITEM{static_cast<unsigned int>(o->n), const_cast<uint8_t *>(o->p)} : R_ITEM{0, nullptr};
}

// The id decides what out points to, so a mismatch between the two corrupts memory. Returned items
// and passwords refer to the state's own storage and go stale when that setting changes.
int st_get_info(R_PKCS12_STATE *s, int id, void *out)
{
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kP12StEngine: *static_cast<R_PKCS12_ENGINE **>(out) = s->engine; return 0;
    case kP12StCount: *static_cast<int *>(out) = static_cast<int>(s->entries.size()); return 0;
    case kP12StPassword: *static_cast<R_ITEM *>(out) = item_of(s->pw[0].bytes); return 0;
    case kP12StIterations: *static_cast<int *>(out) = s->iterations; return 0;
    case kP12StPbeOid: {
        const p12::PbeRow *r = p12::pbe_by_id(s->pbe_alg);
        *static_cast<R_ITEM *>(out) = item_of(r ? &r->oid : nullptr);
        return 0;
    }
    case kP12StMem: *static_cast<R_MEM **>(out) = s->svc.mem; return 0;
    case kP12StMacDigest: *static_cast<R_ITEM *>(out) = item_of(p12::digest_oid(s->mac_digest)); return 0;
    case kP12StCipher: *static_cast<R_ITEM *>(out) = item_of(p12::pbes2_cipher_oid(s->pbes2_cipher)); return 0;
    case kP12StPrfDigest: *static_cast<R_ITEM *>(out) = item_of(p12::digest_oid(s->prf_digest)); return 0;
    case kP12StPwGeneral:
    case kP12StPwMac:
    case kP12StPwSafe:
    case kP12StPwKey: {
        // Relies on the four password ids being consecutive and in the order of the pw array. An
        // unset slot is an error and does not read as an empty password.
        p12::Password &p = s->pw[id - kP12StPwGeneral];
        if (!p.set)
            return R_ERROR_FAILED;
        *static_cast<R_PKCS12_PASSWORD *>(out) =
            R_PKCS12_PASSWORD{p.type, static_cast<unsigned int>(p.bytes.size()), p.bytes.data()};
        return 0;
    }
    case kP12StStatus: *static_cast<int *>(out) = s->status; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

int digest_setting(int id, int *out)
{
    // An unknown digest leaves the target untouched, so the caller's setting survives a refused
    // value.
    if (!p12::digest_oid(id))
        return R_ERROR_BAD_DATA;
    *out = id;
    return 0;
}

// Each case validates first and assigns afterwards, so a refused value changes nothing and the
// cached encoding stays valid. changed runs once at the end for the cases that went through.
int st_set_info(R_PKCS12_STATE *s, int id, void *value)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    // Handled before the null check, because null is a meaningful value for these two ids: no
    // password.
    if (id == kP12StPassword || id == kP12StPasswordText)
        return s->set_general_password(id, value);
    if (!value && id != kP12StIterations)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kP12StPwGeneral:
    case kP12StPwMac:
    case kP12StPwSafe:
    case kP12StPwKey: {
        const R_PKCS12_PASSWORD *in = static_cast<const R_PKCS12_PASSWORD *>(value);
        if (!in->data)
            return R_ERROR_BAD_VALUE;
        p12::Password &p = s->pw[id - kP12StPwGeneral];
        p.set = true;
        p.type = in->type;
        p.bytes = p12::bytes_of(in->data, in->len);
        break;
    }
    case kP12StIterations: {
        const int n = value ? *static_cast<int *>(value) : kDefaultIterations;
        if (n < p12::kMinIterations || n > p12::kMaxIterations)
            return R_ERROR_BAD_VALUE;
        s->iterations = n;
        break;
    }
    case kP12StPbeAlg: {
        const int alg = *static_cast<int *>(value);
        if (!p12::pbe_by_id(alg))
            return R_ERROR_NOT_SUPPORTED;
        s->pbe_alg = alg;
        break;
    }
    case kP12StMacDigest: {
        const int rc = digest_setting(*static_cast<int *>(value), &s->mac_digest);
        if (rc)
            return rc;
        break;
    }
    case kP12StCipher: {
        const int c = *static_cast<int *>(value);
        if (!p12::pbes2_cipher_oid(c))
            return R_ERROR_NOT_FOUND;
        s->pbes2_cipher = c;
        break;
    }
    case kP12StPrfDigest: {
        int d = 0;
        const int rc = digest_setting(*static_cast<int *>(value), &d);
        if (rc)
            return rc;
        // MD5 may serve as the MAC digest but not as the PRF of PBES2. The value goes through a
        // local variable so that the setting is still unchanged when it is refused.
        if (d == R_CR_ID_MD5)
            return R_ERROR_BAD_DATA;
        s->prf_digest = d;
        break;
    }
    // Replaces the whole options byte; bits left over from an earlier decode are not kept.
    case kP12StOptions: s->options = static_cast<uint8_t>(*static_cast<int *>(value)); break;
    default: return R_ERROR_BAD_VALUE;
    }
    s->changed();
    return 0;
}

// Turns the caller's description into an entry with references and copies of its own, so the
// caller keeps what it passed in and may release it afterwards. The merging is left to add, hence
// a return of 0 does not say that the number of entries has grown.
int st_add_entry(R_PKCS12_STATE *s, const R_PKCS12_ENTRY *in)
{
    if (!s || !in)
        return R_ERROR_NULL_ARG;
    if (in->kind < 0 || in->kind > R_PKCS12_ENTRY_SECRET)
        return R_ERROR_FAILED;
    EntryPtr e(new Entry);
    e->kind = in->kind;
    if ((in->kind == R_PKCS12_ENTRY_KEY || in->kind == R_PKCS12_ENTRY_KEY_CERT) && in->key) {
        int rc = R_PKEY_dup_ef(in->key, s->svc.mem, 0, &e->key);
        if (rc)
            return rc;
    }
    if ((in->kind == R_PKCS12_ENTRY_CERT || in->kind == R_PKCS12_ENTRY_KEY_CERT) && in->cert) {
        R_CERT_ctrl(in->cert, R_CERT_CTRL_ADD_REF, nullptr);
        e->cert = in->cert;
    }
    if (in->kind == R_PKCS12_ENTRY_SECRET) {
        if (!in->bag_type.data || !in->bag_value.data)
            return R_ERROR_BAD_VALUE;
        e->bag_type = p12::bytes_of(in->bag_type.data, in->bag_type.len);
        e->bag_value = p12::bytes_of(in->bag_value.data, in->bag_value.len);
    }
    for (unsigned int i = 0; i < in->attr_count; ++i) {
        const R_PKCS12_ATTR &a = in->attrs[i];
        e->attrs.push_back(Attr{a.type, p12::bytes_of(a.data, a.len)});
        if (a.type == R_PKCS12_ATTR_LOCAL_KEY_ID && e->lkid.empty())
            e->lkid = p12::bytes_of(a.data, a.len);
    }
    return s->add(std::move(e));
}

int st_get_entry(R_PKCS12_STATE *s, int index, R_PKCS12_ENTRY *v)
{
    if (!s || !v)
        return R_ERROR_NULL_ARG;
    if (index < 0 || static_cast<size_t>(index) >= s->entries.size())
        return R_ERROR_NOT_FOUND;
    const Entry &e = *s->entries[static_cast<size_t>(index)];
    *v = R_PKCS12_ENTRY{};
    v->kind = e.kind;
    if (e.key) {
        // The caller's own reference: it outlives the view and the keystore.
        int rc = R_PKEY_dup_ef(e.key, nullptr, 0, &v->key);
        if (rc)
            return rc;
    }
    // Borrowed, unlike the key above: no reference is added, so the certificate is good only while
    // the entry holds it. The bag and id items are views into the entry as well.
    v->cert = e.cert;
    v->bag_type = item_of(e.bag_type);
    v->bag_value = item_of(e.bag_value);
    // The attribute list is rebuilt at each call, so the attributes of a previously returned view
    // are invalid from here on.
    s->view_attrs.clear();
    for (const Attr &a : e.attrs)
        s->view_attrs.push_back(
            R_PKCS12_ATTR{a.type, static_cast<unsigned int>(a.bytes.size()), const_cast<uint8_t *>(a.bytes.data())});
    v->attr_count = static_cast<unsigned int>(s->view_attrs.size());
    v->attrs = s->view_attrs.empty() ? nullptr : s->view_attrs.data();
    v->local_key_id = item_of(e.lkid);
    return 0;
}

int st_remove_entry(R_PKCS12_STATE *s, int index)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    if (index < 0 || static_cast<size_t>(index) >= s->entries.size())
        return R_ERROR_NOT_FOUND;
    s->entries.erase(s->entries.begin() + index);
    // Has to follow the erase, since the indexes still point at the deleted entry. Later entries
    // move down by one, so indexes held by the caller shift.
    s->reindex();
    s->changed();
    return 0;
}

// The options replace those of the state as a whole and stay in force afterwards, also for later
// calls of add.
int st_decode(R_PKCS12_STATE *s, int options, unsigned int len, const unsigned char *bytes)
{
    if (!s || (!bytes && len))
        return R_ERROR_NULL_ARG;
    s->options = static_cast<uint8_t>(options);
    return decode_state(*s, p12::bytes_of(bytes, len));
}

int st_read_file(R_PKCS12_STATE *s, int options, const char *path)
{
    if (!s || !path)
        return R_ERROR_NULL_ARG;
    Bytes buf;
    const int rc = read_whole(path, R_ERROR_NOT_FOUND, R_ERROR_FAILED, &buf);
    if (rc)
        return rc;
    s->options = static_cast<uint8_t>(options);
    return decode_state(*s, buf);
}

int st_encode(R_PKCS12_STATE *s, int flags, unsigned int *len, unsigned char **out)
{
    if (!s || !len || !out)
        return R_ERROR_NULL_ARG;
    Bytes der;
    int rc = encode_state(*s, flags, &der);
    if (rc)
        return rc;
    *out = nullptr;
    // The result comes from the state's memory object and must be freed through the same one, as
    // ks_encode does. At least one byte is requested, so that an allocation of size zero does not
    // occur.
    if ((rc = R_MEM_alloc(s->svc.mem, static_cast<unsigned int>(der.size() ? der.size() : 1),
                          reinterpret_cast<void **>(out))) != 0)
        return rc;
    if (!der.empty())
        memcpy(*out, der.data(), der.size());
    *len = static_cast<unsigned int>(der.size());
    return 0;
}

int st_write_file(R_PKCS12_STATE *s, int flags, const char *path)
{
    if (!s || !path)
        return R_ERROR_NULL_ARG;
    Bytes der;
    const int rc = encode_state(*s, flags, &der);
    return rc ? rc : write_atomically(path, der);
}

// The entries are matched by position, so their order must be that of the fields of
// R_PKCS12_ENGINE_METHOD. Engines, states and keystores reach these functions only through the
// table.
const R_PKCS12_ENGINE_METHOD kEngineMethod = {
    1,
    eng_new,
    eng_free,
    eng_lock,
    eng_unlock,
    eng_get_info,
    eng_set_info,
    st_new,
    st_free,
    st_add_ref,
    st_get_info,
    st_set_info,
    st_add_entry,
    st_get_entry,
    st_remove_entry,
    st_decode,
    st_read_file,
    st_encode,
    st_write_file,
};

}  // namespace

// Offers the engine as a library resource. ctx_new looks it up by this type and subtype and calls
// the table found there.
extern "C" const R_RES_ITEM r_p12_engine_item = {
    kP12EngineResType, kP12ResSubtype, 0, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, &kEngineMethod,
};

// ---- context and keystore objects -----------------------------------------
namespace {
extern const R_PKCS12_CTX_METHOD kCtxMethod;
}  // namespace

// Counts one reference for its creator and one for each keystore, so a caller may free the context
// while keystores are still in use; the last of them then deletes it.
struct R_PKCS12_STORE_CTX {
    const R_PKCS12_CTX_METHOD *method = &kCtxMethod;
    int32_t refs = 1;
    R_LOCK_SET *locks = nullptr;
    R_LIB_CTX *lib = nullptr;  // a snapshot reference
    R_CERT_CTX *cert = nullptr;
    R_PKEY_CTX *pkey = nullptr;
    R_PKCS12_ENGINE *engine = nullptr;
    R_MEM *mem = nullptr;
    ~R_PKCS12_STORE_CTX()
    {
        if (cert)
            R_CERT_CTX_delete(cert);
        if (pkey)
            R_PKEY_CTX_delete(&pkey);
        // Freed through its own table, and before the library snapshot, from which the engine and
        // the two contexts above were made.
        if (engine)
            engine->method->free_engine(engine);
        if (lib)
            R_LIB_CTX_delete(lib);
    }
};

struct R_PKCS12_STORE {
    R_PKCS12_STORE_CTX *ctx = nullptr;
    R_PKCS12_STATE *state = nullptr;
    // The keystore's file image, separate from the entries in the state. Loading fills it, decode
    // reads it and encode replaces it, so changes to the entries do not show here until the next
    // encode.
    Bytes encoded;
    // A single slot: ks_get returns a pointer to it, and each further call overwrites what the
    // earlier pointer shows.
    R_PKCS12_ENTRY view{};
    Bytes view_type, view_value;
    R_MEM *mem = nullptr;
    const R_PKCS12_ENGINE_METHOD *eng() const
    {
        return state->engine->method;
    }
    void clear_view()
    {
        view = R_PKCS12_ENTRY{};
        view_type.clear();
        view_value.clear();
    }
};

namespace {

int ctx_free(R_PKCS12_STORE_CTX *ctx)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    // The decision to delete rests on the value that the locked addition returns. Reading refs
    // separately would let two threads both see zero or both miss it.
    if (r_lock_add(ctx->locks, R_LOCK_OBJ_REFS, &ctx->refs, -1) == 0)
        delete ctx;
    return 0;
}

// Builds the context step by step like eng_new, everything from a snapshot of the library context.
// The engine is not created directly but through the method table found among the library's
// resources, and a missing table is an error of its own.
int ctx_new(R_LIB_CTX *lib, const R_RES_ITEM * /*item*/, R_MEM *mem, R_PKCS12_STORE_CTX **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    std::unique_ptr<R_PKCS12_STORE_CTX> ctx;
    int st = new_with_mem(lib, mem, &ctx);
    mem = ctx ? ctx->mem : nullptr;
    if (st == 0)
        st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_LOCK_SET, &ctx->locks);
    if (st == 0)
        st = R_LIB_CTX_get_snapshot(lib, &ctx->lib);
    if (st == 0)
        st = R_CERT_CTX_new_ef(ctx->lib, mem, 0, 0, &ctx->cert);
    if (st == 0)
        st = R_PKEY_CTX_new_ef(ctx->lib, mem, &ctx->pkey);
    const R_PKCS12_ENGINE_METHOD *em = nullptr;
    if (st == 0)
        st = R_LIB_CTX_get_resource_impl(ctx->lib, kP12EngineResType, kP12ResSubtype, 0, nullptr,
                                         reinterpret_cast<const void **>(&em));
    if (st == 0)
        st = em ? em->new_engine(ctx->lib, &r_p12_engine_item, mem, &ctx->engine) : R_ERROR_METHOD_UNDEFINED;
    if (st)
        return st;
    *out = ctx.release();
    return 0;
}

int ctx_get_info(R_PKCS12_STORE_CTX *ctx, int id, void *out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kP12CtxSnapshot: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return 0;
    case kP12CtxCertCtx: *static_cast<R_CERT_CTX **>(out) = ctx->cert; return 0;
    case kP12CtxPkeyCtx: *static_cast<R_PKEY_CTX **>(out) = ctx->pkey; return 0;
    case kP12CtxMem: *static_cast<R_MEM **>(out) = ctx->mem; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

int ctx_reserved(void)
{
    return R_ERROR_NOT_SUPPORTED;
}

int ks_new(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, R_PKCS12_STORE **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    std::unique_ptr<R_PKCS12_STORE> ks(new (std::nothrow) R_PKCS12_STORE);
    if (!ks)
        return R_ERROR_ALLOC_FAILURE;
    ks->mem = mem ? mem : ctx->mem;
    const R_PKCS12_ENGINE_METHOD *em = ctx->engine->method;
    if (!em->state_new)
        return R_ERROR_METHOD_UNDEFINED;
    const int st = em->state_new(ctx->engine, ks->mem, &ks->state);
    if (st)
        return st;
    // The reference on the context is taken only after the state exists. An earlier failure thus
    // leaves the count as it was, and deleting the unfinished keystore gives back nothing it did
    // not take.
    r_lock_add(ctx->locks, R_LOCK_OBJ_REFS, &ctx->refs, 1);
    ks->ctx = ctx;
    *out = ks.release();
    return 0;
}

int ks_free(R_PKCS12_STORE *ks)
{
    if (!ks)
        return 0;
    ks->clear_view();
    ks->eng()->state_free(ks->state);
    // The context is released last and from a local copy: its engine must still be there for
    // state_free, and ks is gone by the time ctx_free runs.
    R_PKCS12_STORE_CTX *ctx = ks->ctx;
    delete ks;
    return ctx_free(ctx);
}

// Only stores a copy of the bytes; nothing is parsed until decode is called, and consumed is the
// full length. *out is also an input: null creates a keystore, anything else is taken as an
// existing one to load into, so the caller must initialise it.
int ks_from_bytes(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *bytes,
                  unsigned int *consumed, R_PKCS12_STORE **out)
{
    if (!ctx || !bytes || !out)
        return R_ERROR_NULL_ARG;
    R_PKCS12_STORE *ks = *out;
    if (!ks) {
        int st = ks_new(ctx, mem, &ks);
        if (st)
            return st;
    }
    ks->encoded = p12::bytes_of(bytes, len);
    if (consumed)
        *consumed = len;
    *out = ks;
    return 0;
}

// Reports the needed size in *len before looking at the buffer, so a caller can ask with a null
// buffer first. With 1200 bytes stored and a buffer of 1000, the call fails, copies nothing and
// leaves 1200 in *len.
int ks_to_binary(R_PKCS12_STORE *ks, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    if (!ks || !len)
        return R_ERROR_NULL_ARG;
    const unsigned int n = static_cast<unsigned int>(ks->encoded.size());
    *len = n;
    if (!buffer)
        return 0;
    if (size < n)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (n)
        memcpy(buffer, ks->encoded.data(), n);
    return 0;
}

int ks_decode(R_PKCS12_STORE *ks, int flags)
{
    if (!ks)
        return R_ERROR_NULL_ARG;
    // Translates public flags into the state's option bits. Keeping keys shrouded is the default
    // and is lifted by a flag, while the other flags add a bit: flags 0 give 0x02 | 0x08 = 0x0a,
    // and ignoring the MAC as well gives 0x0b.
    int o = kOptPlainKeyCodec;
    if (flags & R_PKCS12_DECODE_RAW_SAFE_PASSWORD)
        o |= kOptRawSafeRead;
    if (flags & R_PKCS12_DECODE_NO_MAC)
        o |= kOptNoMac;
    if (!(flags & R_PKCS12_DECODE_DECRYPT_KEYS))
        o |= kOptKeepShrouded;
    if (flags & R_PKCS12_DECODE_NO_PAIRING)
        o |= kOptNoPairing;
    return ks->eng()->decode(ks->state, o, static_cast<unsigned int>(ks->encoded.size()), ks->encoded.data());
}

int ks_encode(R_PKCS12_STORE *ks, int flags)
{
    if (!ks)
        return R_ERROR_NULL_ARG;
    unsigned int len = 0;
    unsigned char *der = nullptr;
    const int rc = ks->eng()->encode(ks->state, flags, &len, &der);
    // The old image is replaced only on success. The temporary buffer, which may hold plain keys,
    // goes back through the memory object that st_encode took it from, and is cleared on the way.
    if (rc == 0)
        ks->encoded = p12::bytes_of(der, len);
    R_MEM_clear_free(ks->state->svc.mem, der, len);
    return rc;
}

int ks_add(R_PKCS12_STORE *ks, const R_PKCS12_ENTRY *entry)
{
    if (!ks || !entry)
        return R_ERROR_NULL_ARG;
    return ks->eng()->add_entry(ks->state, entry);
}

int ks_get(R_PKCS12_STORE *ks, int index, R_PKCS12_ENTRY **out)
{
    if (!ks || !out)
        return R_ERROR_NULL_ARG;
    R_PKCS12_ENTRY v{};
    const int rc = ks->eng()->get_entry(ks->state, index, &v);
    if (rc)
        return rc;
    // The returned key is the caller's; the slot only forgets it.
    ks->view.key = nullptr;
    ks->clear_view();
    ks->view = v;
    // The bag's type and value are copied into the keystore and the view is redirected to the
    // copies, so these two survive a change to the entry. The certificate and the attributes still
    // refer to the state.
    ks->view_type = p12::bytes_of(v.bag_type.data, v.bag_type.len);
    ks->view_value = p12::bytes_of(v.bag_value.data, v.bag_value.len);
    ks->view.bag_type = item_of(ks->view_type);
    ks->view.bag_value = item_of(ks->view_value);
    *out = &ks->view;
    return 0;
}

// Keystore information ids and the state ids they reach.
int state_id(int id)
{
    // Zero is the answer for an unknown id, which ks_set_info turns into an error.
    switch (id) {
    case R_PKCS12_INFO_PASSWORD: return kP12StPwGeneral;
    case R_PKCS12_INFO_MAC_PASSWORD: return kP12StPwMac;
    case R_PKCS12_INFO_SAFE_PASSWORD: return kP12StPwSafe;
    case R_PKCS12_INFO_KEY_PASSWORD: return kP12StPwKey;
    case R_PKCS12_INFO_ITERATIONS: return kP12StIterations;
    case R_PKCS12_INFO_PBE_ALG: return kP12StPbeAlg;
    case R_PKCS12_INFO_MAC_DIGEST: return kP12StMacDigest;
    case R_PKCS12_INFO_PBES2_CIPHER: return kP12StCipher;
    case R_PKCS12_INFO_PBES2_PRF_DIGEST: return kP12StPrfDigest;
    case R_PKCS12_INFO_PASSWORD_RAW: return kP12StPassword;
    case R_PKCS12_INFO_PASSWORD_TEXT_UCS2: return kP12StPasswordText;
    default: return 0;
    }
}

int ks_get_info(R_PKCS12_STORE *ks, int id, void *out)
{
    if (!ks || !out)
        return R_ERROR_NULL_ARG;
    const R_PKCS12_STATE &st = *ks->state;
    switch (id) {
    case R_PKCS12_INFO_CTX: *static_cast<R_PKCS12_STORE_CTX **>(out) = ks->ctx; return 0;
    case R_PKCS12_INFO_COUNT:
    case R_PKCS12_INFO_PASSWORD:
    case R_PKCS12_INFO_MAC_PASSWORD:
    case R_PKCS12_INFO_SAFE_PASSWORD:
    case R_PKCS12_INFO_KEY_PASSWORD:
    case R_PKCS12_INFO_ITERATIONS:
        return ks->eng()->state_get_info(ks->state, id == R_PKCS12_INFO_COUNT ? kP12StCount : state_id(id), out);
    case R_PKCS12_INFO_PBE_ALG: *static_cast<int *>(out) = st.pbe_alg; return 0;
    case R_PKCS12_INFO_FAILED_PASSWORD:
    case R_PKCS12_INFO_FAILED_PASSWORD2:
        // Without a recorded stage there is nothing to report, so the call fails instead of
        // returning a number that looks like a stage.
        if (st.status == 0)
            return R_ERROR_FAILED;
        *static_cast<int *>(out) = st.status - 100;
        return 0;
    case R_PKCS12_INFO_MEM: *static_cast<R_MEM **>(out) = ks->mem; return 0;
    case R_PKCS12_INFO_ENCODED: *static_cast<R_ITEM *>(out) = item_of(ks->encoded); return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

int ks_set_info(R_PKCS12_STORE *ks, int id, void *value)
{
    if (!ks)
        return R_ERROR_NULL_ARG;
    if (id == R_PKCS12_INFO_ENCODED) {
        const R_ITEM *in = static_cast<const R_ITEM *>(value);
        if (!in || !in->data)
            return R_ERROR_NULL_ARG;
        // Replaces the file image only. The entries and settings of the state are untouched until
        // the caller decodes.
        ks->encoded = p12::bytes_of(in->data, in->len);
        return 0;
    }
    if (id == R_PKCS12_INFO_OPTIONS) {
        if (!value)
            return R_ERROR_NULL_ARG;
        int o = kOptNoPairing;
        // Only bit 0x8 has an effect, and it makes no-pairing the sole option of the state.
        // Without the bit the call succeeds and changes nothing. ks_decode composes the options
        // anew, so the setting matters for entries added before the next decode.
        return (*static_cast<int *>(value) & 0x8) ? ks->eng()->state_set_info(ks->state, kP12StOptions, &o) : 0;
    }
    const int sid = state_id(id);
    if (!sid)
        return R_ERROR_BAD_VALUE;
    // Null has a meaning for three ids: the default count for the iterations, and no password for
    // the raw and the text password.
    if (!value && sid != kP12StIterations && sid != kP12StPassword && sid != kP12StPasswordText)
        return R_ERROR_NULL_ARG;
    return ks->eng()->state_set_info(ks->state, sid, value);
}

// Matched by position to the fields of R_PKCS12_CTX_METHOD, as with the engine's table.
const R_PKCS12_CTX_METHOD kCtxMethod = {
    1,           ctx_new,     ctx_free,  ctx_get_info, ctx_reserved, ks_new, ks_free, ks_from_bytes, ks_to_binary,
    ks_get_info, ks_set_info, ks_decode, ks_encode,    ks_add,       ks_get,
};

const R_PKCS12_CTX_METHOD *method_of(R_PKCS12_STORE *ks)
{
    return ks->ctx->method;
}

}  // namespace

extern "C" const R_RES_ITEM r_p12_ctx_item = {
    kP12CtxResType, kP12ResSubtype, 0, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, &kCtxMethod,
};

// ---- public calls: each runs the operation through the context's table -----
extern "C" int R_PKCS12_STORE_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int /*reserved*/, R_PKCS12_STORE_CTX **out)
{
    // Finds the context's method table among the resources of the library context and lets it
    // build the object. The later public calls then go through the table stored in the object.
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = R_LIB_CTX_get_resource(lib_ctx, kP12CtxResType, kP12ResSubtype, 0, nullptr, &item);
    const R_PKCS12_CTX_METHOD *m = nullptr;
    if (st == 0)
        st = R_RES_ITEM_get_impl(item, reinterpret_cast<const void **>(&m));
    if (st == 0 && !m)
        st = R_ERROR_METHOD_UNDEFINED;
    return st ? st : m->new_ctx(lib_ctx, item, mem, out);
}

extern "C" int R_PKCS12_STORE_CTX_free(R_PKCS12_STORE_CTX *ctx)
{
    return ctx ? ctx->method->free_ctx(ctx) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_new(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, R_PKCS12_STORE **out)
{
    return ctx ? ctx->method->ks_new(ctx, mem, out) : R_ERROR_NULL_ARG;
}

extern "C" int r_p12_store_free_call(R_PKCS12_STORE *ks)
{
    return ks ? method_of(ks)->ks_free(ks) : 0;
}

extern "C" int R_PKCS12_STORE_from_binary(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, unsigned int len,
                                          const unsigned char *bytes, unsigned int *consumed, R_PKCS12_STORE **out)
{
    return ctx ? ctx->method->ks_from_bytes(ctx, mem, len, bytes, consumed, out) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_read_file(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, const char *path, int /*flags*/,
                                        R_PKCS12_STORE **out)
{
    if (!ctx || !path || !out)
        return R_ERROR_NULL_ARG;
    Bytes buf;
    // Two different statuses tell the caller whether the file could not be opened or could not be
    // read through.
    int st = read_whole(path, R_ERROR_NULL_ARG, R_ERROR_IO, &buf);
    if (st)
        return st;
    *out = nullptr;
    unsigned int used = 0;
    static const unsigned char kNone = 0;
    // The output was set to null above, so a new keystore is created and a leftover pointer of the
    // caller is not reused. An empty file has no data pointer, and ks_from_bytes refuses a null
    // one, hence the dummy byte passed with length 0.
    st = ctx->method->ks_from_bytes(ctx, mem, static_cast<unsigned int>(buf.size()), buf.empty() ? &kNone : buf.data(),
                                    &used, out);
    // An implementation behind the table that consumes only part of the file has not accepted it.
    // The keystore it made is freed so that the caller gets either a full result or none.
    if (st == 0 && used != buf.size()) {
        r_p12_store_free_call(*out);
        *out = nullptr;
        st = R_ERROR_BAD_DATA;
    }
    return st;
}

extern "C" int R_PKCS12_STORE_to_binary(R_PKCS12_STORE *ks, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    return ks ? method_of(ks)->ks_to_binary(ks, size, buffer, len) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_decode(R_PKCS12_STORE *ks, int flags)
{
    return ks ? method_of(ks)->ks_decode(ks, flags) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_encode(R_PKCS12_STORE *ks, int flags)
{
    return ks ? method_of(ks)->ks_encode(ks, flags) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_write_file(R_PKCS12_STORE *ks, const char *path)
{
    if (!ks || !path)
        return R_ERROR_NULL_ARG;
    // Encodes only if there is no image yet, with flags 0. A keystore that was loaded or encoded
    // before is written as that image, so after changing entries the caller has to encode first
    // for the changes to reach the file.
    if (ks->encoded.empty() && R_PKCS12_STORE_encode(ks, 0) != 0)
        return R_ERROR_FAILED;
    return write_atomically(path, ks->encoded);
}

extern "C" int R_PKCS12_STORE_add_entry(R_PKCS12_STORE *ks, const R_PKCS12_ENTRY *entry)
{
    return ks ? method_of(ks)->ks_add(ks, entry) : R_ERROR_NULL_ARG;
}

extern "C" int R_PKCS12_STORE_get_entry(R_PKCS12_STORE *ks, int index, R_PKCS12_ENTRY **entry)
{
    return ks ? method_of(ks)->ks_get(ks, index, entry) : R_ERROR_NULL_ARG;
}

extern "C" int r_p12_store_get_info_call(R_PKCS12_STORE *ks, int id, void *out)
{
    return ks ? method_of(ks)->ks_get_info(ks, id, out) : R_ERROR_NULL_ARG;
}

extern "C" int r_p12_store_set_info_call(R_PKCS12_STORE *ks, int id, void *value)
{
    return ks ? method_of(ks)->ks_set_info(ks, id, value) : R_ERROR_NULL_ARG;
}
