// Cipher suites: the built-in rows, the per-version lists, cipher lists made
// from a string of suite names or from received codes, and whether a crypto
// context offers all a suite needs.

#include <cstring>

#include "r_mem.h"
#include "source/common/crypto/r_obj_calls.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

// Holds a fixed table of cipher suites and builds from it the lists that a handshake offers,
// parses and chooses from. The per-mask lists and the SSL_SUITE_LIST objects hold pointers into
// that one table, so two suites are the same exactly when their pointers are equal. A suite string
// or received codes are matched against the table and filtered through the crypto context's
// availability answers. The resulting list is stored on a context or connection, written to the
// wire, or walked by the server-side choice. That choice also weighs the protocol version and the
// certificates and temporary keys at hand. Lists own their pointer array but not the rows.
constexpr int kAvailable = 2;
constexpr int kSuiteWireLen = 2;

constexpr uint32_t kAllVersions = SSL_SUITE_SSL3 | SSL_SUITE_TLS1 | SSL_SUITE_TLS1_1 | SSL_SUITE_TLS1_2;
constexpr uint32_t kTls1Up = SSL_SUITE_TLS1 | SSL_SUITE_TLS1_1 | SSL_SUITE_TLS1_2;
constexpr uint32_t kTls12 = SSL_SUITE_TLS1_2;
constexpr uint32_t kRow = SSL_SUITE_FLAG_ROW;
constexpr uint32_t kAead = SSL_SUITE_FLAG_ROW | SSL_SUITE_FLAG_AEAD;

constexpr int k3des = 44;
constexpr int kGcm128 = R_CR_ID_AES_128_GCM;
constexpr int kGcm256 = R_CR_ID_AES_256_GCM;
constexpr int kCbc128 = R_CR_ID_AES_128_CBC;
constexpr int kCbc256 = R_CR_ID_AES_256_CBC;

// Each MAC macro fills the last three fields of a row: digest id, HMAC id and MAC size in bytes.
// The order must match the end of R_SSL_CIPHER, because the rows are initialised by position.
#define SHA1_MAC R_CR_ID_SHA1, R_CR_ID_HMAC_SHA1, 20
#define SHA256_MAC R_CR_ID_SHA256, R_CR_ID_HMAC_SHA256, 32
#define SHA384_MAC R_CR_ID_SHA384, R_CR_ID_HMAC_SHA384, 48
// Each cipher macro gives algorithm id, key bytes, IV bytes and strength in bits. The CBC entries
// have an IV of one whole block, 8 bytes for 3DES and 16 for AES. The GCM ones have 4, the fixed
// part of the nonce, as the other 8 bytes travel with each record.
#define C_3DES k3des, 24, 8, 168
#define C_AES128 kCbc128, 16, 16, 128
#define C_AES256 kCbc256, 32, 16, 256
#define C_GCM128 kGcm128, 16, 4, 128
#define C_GCM256 kGcm256, 32, 4, 256
#define ID(code) (SSL_SUITE_ID_FAMILY | (code))

// The first row must stay first, since ssl_add_scsv takes it by index. It is a signalling value
// with no cipher, digest or MAC, hence the zeros. Its name contains spaces, which separate names
// in a cipher string, so no string can select it. The order of the rows is also the order in which
// ssl_suite_list_get numbers them. A row with a new cipher or digest id also needs that id in the
// arrays of ssl_suite_list_usable, or it is never written to the wire.
const R_SSL_CIPHER kSuites[] = {
    {"Renegotiation Protection Request", ID(0x00FF), kAllVersions, kRow, SSL_AUTH_NONE, SSL_KX_NULL, 0, 0, 0, 0, 0, 0,
     0},
    {"DES-CBC3-SHA", ID(0x000A), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_RSA, C_3DES, SHA1_MAC},
    {"EDH-DSS-DES-CBC3-SHA", ID(0x0013), kAllVersions, kRow, SSL_AUTH_DSS, SSL_KX_DHE, C_3DES, SHA1_MAC},
    {"EDH-RSA-DES-CBC3-SHA", ID(0x0016), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_DHE, C_3DES, SHA1_MAC},
    {"ECDHE-ECDSA-DES-CBC3-SHA", ID(0xC008), kTls1Up, kRow, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_3DES, SHA1_MAC},
    {"ECDHE-RSA-DES-CBC3-SHA", ID(0xC012), kTls1Up, kRow, SSL_AUTH_RSA, SSL_KX_ECDHE, C_3DES, SHA1_MAC},
    {"EDH-DSS-AES128-SHA", ID(0x0032), kAllVersions, kRow, SSL_AUTH_DSS, SSL_KX_DHE, C_AES128, SHA1_MAC},
    {"EDH-DSS-AES128-SHA256", ID(0x0040), kTls12, kRow, SSL_AUTH_DSS, SSL_KX_DHE, C_AES128, SHA256_MAC},
    {"ECDHE-ECDSA-AES128-SHA", ID(0xC009), kTls1Up, kRow, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_AES128, SHA1_MAC},
    {"ECDHE-ECDSA-AES128-SHA256", ID(0xC023), kTls12, kRow, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_AES128, SHA256_MAC},
    {"ECDHE-RSA-AES128-SHA", ID(0xC013), kTls1Up, kRow, SSL_AUTH_RSA, SSL_KX_ECDHE, C_AES128, SHA1_MAC},
    {"ECDHE-RSA-AES128-SHA256", ID(0xC027), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_ECDHE, C_AES128, SHA256_MAC},
    {"EDH-DSS-AES128-GCM-SHA256", ID(0x00A2), kTls12, kAead, SSL_AUTH_DSS, SSL_KX_DHE, C_GCM128, SHA256_MAC},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", ID(0xC02B), kTls12, kAead, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_GCM128, SHA256_MAC},
    {"ECDHE-ECDSA-AES256-SHA", ID(0xC00A), kTls1Up, kRow, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_AES256, SHA1_MAC},
    {"ECDHE-ECDSA-AES256-SHA384", ID(0xC024), kTls12, kRow, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_AES256, SHA384_MAC},
    {"ECDHE-RSA-AES256-SHA", ID(0xC014), kTls1Up, kRow, SSL_AUTH_RSA, SSL_KX_ECDHE, C_AES256, SHA1_MAC},
    {"ECDHE-RSA-AES256-SHA384", ID(0xC028), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_ECDHE, C_AES256, SHA384_MAC},
    {"EDH-DSS-AES256-SHA", ID(0x0038), kAllVersions, kRow, SSL_AUTH_DSS, SSL_KX_DHE, C_AES256, SHA1_MAC},
    {"EDH-DSS-AES256-SHA256", ID(0x006A), kTls12, kRow, SSL_AUTH_DSS, SSL_KX_DHE, C_AES256, SHA256_MAC},
    {"EDH-DSS-AES256-GCM-SHA384", ID(0x00A3), kTls12, kAead, SSL_AUTH_DSS, SSL_KX_DHE, C_GCM256, SHA384_MAC},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", ID(0xC02C), kTls12, kAead, SSL_AUTH_ECDSA, SSL_KX_ECDHE, C_GCM256, SHA384_MAC},
    {"EDH-RSA-AES128-SHA", ID(0x0033), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_DHE, C_AES128, SHA1_MAC},
    {"EDH-RSA-AES128-SHA256", ID(0x0067), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_DHE, C_AES128, SHA256_MAC},
    {"EDH-RSA-AES128-GCM-SHA256", ID(0x009E), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_DHE, C_GCM128, SHA256_MAC},
    {"ECDHE-RSA-AES128-GCM-SHA256", ID(0xC02F), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_ECDHE, C_GCM128, SHA256_MAC},
    {"EDH-RSA-AES256-SHA", ID(0x0039), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_DHE, C_AES256, SHA1_MAC},
    {"EDH-RSA-AES256-SHA256", ID(0x006B), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_DHE, C_AES256, SHA256_MAC},
    {"EDH-RSA-AES256-GCM-SHA384", ID(0x009F), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_DHE, C_GCM256, SHA384_MAC},
    {"ECDHE-RSA-AES256-GCM-SHA384", ID(0xC030), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_ECDHE, C_GCM256, SHA384_MAC},
    {"AES128-SHA", ID(0x002F), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_RSA, C_AES128, SHA1_MAC},
    {"AES128-SHA256", ID(0x003C), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_RSA, C_AES128, SHA256_MAC},
    {"AES128-GCM-SHA256", ID(0x009C), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_RSA, C_GCM128, SHA256_MAC},
    {"AES256-SHA", ID(0x0035), kAllVersions, kRow, SSL_AUTH_RSA, SSL_KX_RSA, C_AES256, SHA1_MAC},
    {"AES256-SHA256", ID(0x003D), kTls12, kRow, SSL_AUTH_RSA, SSL_KX_RSA, C_AES256, SHA256_MAC},
    {"AES256-GCM-SHA384", ID(0x009D), kTls12, kAead, SSL_AUTH_RSA, SSL_KX_RSA, C_GCM256, SHA384_MAC},
};
constexpr size_t kSuiteCount = sizeof kSuites / sizeof kSuites[0];

// One list per version mask, filled once for the process (contexts made on
// several threads at once read them).
struct MaskList {
    uint32_t mask;
    // Sized for the whole table, so filling cannot overrun it even when every row matches the
    // mask.
    const R_SSL_CIPHER *rows[kSuiteCount];
    int count;
};

// Returns the list for exactly this mask, or null for a mask that is not one of the four below.
// Masks are compared for equality, not overlap, so a caller cannot combine version bits freely.
MaskList *list_for(uint32_t mask)
{
    static MaskList lists[] = {{SSL_SUITE_TLS1_2, {}, 0},
                               {SSL_SUITE_SSL3 | SSL_SUITE_TLS1_2, {}, 0},
                               {SSL_SUITE_TLS1, {}, 0},
                               {SSL_SUITE_TLS1_1, {}, 0}};
    // The initialiser of a function-local static runs once, and other threads wait until it has
    // finished. No caller can therefore see a half-filled list, and later calls only read.
    static const bool built = [] {
        for (MaskList &l : lists) {
            // One shared bit is enough. Every row carries the TLS 1.2 bit, so both masks
            // containing that bit take in the whole table, while the TLS 1.0 and 1.1 lists leave
            // out the rows marked kTls12.
            for (const R_SSL_CIPHER &c : kSuites)
                if (c.versions & l.mask)
                    l.rows[l.count++] = &c;
        }
        return true;
    }();
    (void)built;
    for (MaskList &l : lists)
        if (l.mask == mask)
            return &l;
    return nullptr;
}

bool is_separator(char c)
{
    return c == ' ' || c == ',' || c == ':' || c == ';';
}

bool query(R_CR_CTX *cr, int cls, int alg, int usage)
{
    return r_obj_available(cr, cls, alg, usage) == kAvailable;
}

// The pair of availability queries (class, algorithm, usage flags) for an authentication or key-exchange kind:
// the kind is available when either answers available, or with `both` when both do.
struct KindQueries {
    // The SSL_AUTH_ or SSL_KX_ value that the lookup loops compare with a suite's field.
    int kind;
    bool both;
    int cls;
    int alg;
    int usage_a;
    int usage_b;
};
constexpr int kAlgRsa = R_PKEY_TYPE_RSA;
constexpr int kAlgDsa = R_PKEY_TYPE_DSA;
constexpr int kAlgEcdsa = 10204;
// Used in place of the RSA row of kAuthQueries for suites that also carry the SSL 3.0 bit. It asks
// about the asymmetric cipher class rather than the signature class.
const KindQueries kAuthSsl3Rsa = {SSL_AUTH_RSA, false, R_CR_CLASS_ASYM_CIPHER, kAlgRsa, 4096, 8192};
const KindQueries kAuthQueries[] = {{SSL_AUTH_RSA, false, R_CR_CLASS_SIGNATURE, kAlgRsa, 4, 2},
                                    {SSL_AUTH_DSS, false, R_CR_CLASS_SIGNATURE, kAlgDsa, 2, 4},
                                    {SSL_AUTH_ECDSA, true, R_CR_CLASS_SIGNATURE, kAlgEcdsa, 2, 4},
                                    {SSL_AUTH_ECDH, true, R_CR_CLASS_SIGNATURE, kAlgEcdsa, 2, 4}};
const KindQueries kKxQueries[] = {{SSL_KX_RSA, false, R_CR_CLASS_ASYM_CIPHER, kAlgRsa, 2048, 0x4000},
                                  {SSL_KX_DHE, true, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_DH, 0, 0},
                                  {SSL_KX_ECDHE, true, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_ECDH, 0, 0}};

// Runs one or two queries. With `both` set and equal usages, as in the DHE and ECDHE rows, the
// second would repeat the first and is skipped. Without `both`, the second is asked only if the
// first was refused.
bool ask(R_CR_CTX *cr, const KindQueries &q)
{
    bool a = query(cr, q.cls, q.alg, q.usage_a);
    if (q.both)
        return a && (q.usage_b == q.usage_a || query(cr, q.cls, q.alg, q.usage_b));
    return a || query(cr, q.cls, q.alg, q.usage_b);
}

bool auth_available(R_CR_CTX *cr, int auth, uint32_t versions)
{
    if (auth == SSL_AUTH_RSA && (versions & SSL_SUITE_SSL3))
        return ask(cr, kAuthSsl3Rsa);
    for (const KindQueries &q : kAuthQueries)
        if (q.kind == auth)
            return ask(cr, q);
    return true;
}

// As with authentication, a kind that has no row, such as SSL_KX_NULL, counts as available.
bool kx_available(R_CR_CTX *cr, int kx)
{
    for (const KindQueries &q : kKxQueries)
        if (q.kind == kx)
            return ask(cr, q);
    return true;
}

// The zeroed memory is a valid empty list: no array, count 0, room 0. The allocator is remembered
// in the list because growing and freeing must go through the same one.
SSL_SUITE_LIST *list_new(R_MEM *mem)
{
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(SSL_SUITE_LIST), &p) != 0)
        return nullptr;
    auto *l = static_cast<SSL_SUITE_LIST *>(p);
    l->mem = mem;
    return l;
}

// Insertion sort in place, ascending by id. Ids ending in C02B, 009C, 002F become 002F, 009C,
// C02B. The strict comparison keeps equal ids in their original order.
void sort_by_id(SSL_SUITE_LIST *l)
{
    for (int i = 1; i < l->count; ++i) {
        const R_SSL_CIPHER *c = l->items[i];
        int j = i;
        for (; j > 0 && l->items[j - 1]->id > c->id; --j)
            l->items[j] = l->items[j - 1];
        l->items[j] = c;
    }
}

}  // namespace

extern "C" {

const R_SSL_CIPHER *ssl_suite_table(size_t *count)
{
    if (count != nullptr)
        *count = kSuiteCount;
    return kSuites;
}

int ssl_suite_list_count(uint32_t mask)
{
    MaskList *l = list_for(mask);
    return l != nullptr ? l->count : 0;
}

// The index is unsigned, so a negative value converted by the caller becomes huge and fails the
// range check instead of reading before the array.
const R_SSL_CIPHER *ssl_suite_list_get(uint32_t mask, unsigned int index)
{
    MaskList *l = list_for(mask);
    if (l == nullptr || index >= static_cast<unsigned int>(l->count))
        return nullptr;
    return l->rows[index];
}

// An unknown version gives 0, which matches no row, so ssl_choose_cipher finds nothing for it.
uint32_t ssl_version_bit(int version)
{
    switch (version) {
    case R_SSL3_VERSION: return SSL_SUITE_SSL3;
    case R_TLS1_VERSION: return SSL_SUITE_TLS1;
    case R_TLS1_1_VERSION: return SSL_SUITE_TLS1_1;
    case R_TLS1_2_VERSION: return SSL_SUITE_TLS1_2;
    default: return 0;
    }
}

// Reads exactly two bytes, high byte first, and the caller must make sure they exist. Bytes C0 2F
// give ID(0xC02F), the row "ECDHE-RSA-AES128-GCM-SHA256". The TLS 1.2 list is searched because it
// holds every row. A code that is not in the table gives null.
const R_SSL_CIPHER *ssl_suite_from_bytes(const unsigned char *b)
{
    if (b == nullptr)
        return nullptr;
    uint32_t id = SSL_SUITE_ID_FAMILY | static_cast<uint32_t>(b[0]) << 8 | b[1];
    MaskList *l = list_for(SSL_SUITE_TLS1_2);
    for (int i = 0; i < l->count; ++i)
        if (l->rows[i]->id == id)
            return l->rows[i];
    return nullptr;
}

int ssl_suite_is_aead(const R_SSL_CIPHER *c)
{
    return c != nullptr && (c->flags & SSL_SUITE_FLAG_AEAD) != 0;
}

// AEAD rows still carry the MAC size of their digest, for example 32 for "AES128-GCM-SHA256", but
// the cipher authenticates the record itself. They therefore need no MAC key, and the answer is 0.
int ssl_suite_mac_secret_size(const R_SSL_CIPHER *c)
{
    return c == nullptr || ssl_suite_is_aead(c) ? 0 : c->mac_size;
}

// SHA-1 suites are raised to SHA-256, the default of the TLS 1.2 PRF, as are the signalling row
// with its zero digest and a null suite. Otherwise the row's own digest is used, so
// "AES256-GCM-SHA384" gives SHA-384.
int ssl_suite_prf_digest(const R_SSL_CIPHER *c)
{
    if (c == nullptr || c->hmac_id == R_CR_ID_HMAC_SHA1 || c->digest_id == 0)
        return R_CR_ID_SHA256;
    return c->digest_id;
}

void ssl_suite_list_free(SSL_SUITE_LIST *l)
{
    if (l == nullptr)
        return;
    // The array goes first, because both its address and the allocator are read from the list. The
    // rows belong to the static table and are not freed.
    R_MEM_free(l->mem, l->items);
    R_MEM_free(l->mem, l);
}

// Appends without looking for duplicates; a caller that wants none checks with ssl_suite_list_has
// first. The list must not be null. Returns 0 on allocation failure, with count and room
// unchanged.
int ssl_suite_list_push(SSL_SUITE_LIST *l, const R_SSL_CIPHER *c)
{
    if (l->count == l->room) {
        // Capacity goes 0, 16, 32, 64, so the 17th push is the second to allocate.
        int room = l->room == 0 ? 16 : l->room * 2;
        void *p = l->items;
        if (R_MEM_realloc(l->mem, static_cast<unsigned int>(l->room * sizeof(void *)),
                          static_cast<unsigned int>(room * sizeof(void *)), &p) != 0) {
            SSLerr(R_SSL_F_SSL_CREATE_CIPHER_LIST, R_ERR_R_MALLOC_FAILURE);
            return 0;
        }
        l->items = static_cast<const R_SSL_CIPHER **>(p);
        l->room = room;
    }
    l->items[l->count++] = c;
    return 1;
}

// Compares row addresses, which works because lists are filled with pointers into kSuites. A null
// list contains nothing.
int ssl_suite_list_has(const SSL_SUITE_LIST *l, const R_SSL_CIPHER *c)
{
    for (int i = 0; l != nullptr && i < l->count; ++i)
        if (l->items[i] == c)
            return 1;
    return 0;
}

int ssl_suite_available(R_CR_CTX *cr, const R_SSL_CIPHER *c)
{
    if (c == nullptr)
        return 0;
    // The signalling value has cipher and digest ids of 0, so it must be accepted before the
    // crypto context is asked about them.
    if (c->id == SSL_SUITE_ID_SCSV)
        return 1;
    return query(cr, R_CR_CLASS_CIPHER, c->cipher_alg, 0) && query(cr, R_CR_CLASS_DIGEST, c->digest_id, 0) &&
           auth_available(cr, c->auth, c->versions) && kx_available(cr, c->kx);
}

// Builds the new list completely before touching the caller's, so a failure leaves *list and
// *by_id as they were. The old lists are freed on success, so both pointers must be null or valid
// on entry. The returned pointer is the one stored in *list and must not be freed separately.
// Unknown or unavailable names are skipped silently; only an empty result is an error.
SSL_SUITE_LIST *ssl_create_cipher_list(uint32_t mask, SSL_SUITE_LIST **list, SSL_SUITE_LIST **by_id, const char *str,
                                       R_MEM *mem, R_CR_CTX *cr_ctx)
{
    if (list == nullptr || str == nullptr)
        return nullptr;
    MaskList *ml = list_for(mask);
    SSL_SUITE_LIST *res = list_new(mem);
    if (ml == nullptr || res == nullptr) {
        ssl_suite_list_free(res);
        SSLerr(R_SSL_F_SSL_CREATE_CIPHER_LIST, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    const char *p = str;
    while (*p != '\0') {
        while (is_separator(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            ++p;
        size_t n = static_cast<size_t>(p - start);
        // Reached when the string ends in separators, as in "AES128-SHA:". The pointer then stands
        // on the terminator and the outer loop ends.
        if (n == 0)
            continue;
        for (int i = 0; i < ml->count; ++i) {
            const R_SSL_CIPHER *c = ml->rows[i];
            // The token is not zero-terminated, so the length is compared first. This also keeps
            // "AES128-SHA" from matching "AES128-SHA256". Case matters.
            if (std::strlen(c->name) != n || std::memcmp(c->name, start, n) != 0)
                continue;
            // A suite named twice is offered once, at its first place.
            if (ssl_suite_list_has(res, c) || !ssl_suite_available(cr_ctx, c))
                break;
            if (!ssl_suite_list_push(res, c)) {
                ssl_suite_list_free(res);
                return nullptr;
            }
            break;
        }
    }
    if (res->count == 0) {
        ssl_suite_list_free(res);
        SSLerr(R_SSL_F_SSL_CREATE_CIPHER_LIST, R_SSL_R_NO_CIPHERS_LOADED);
        return nullptr;
    }
    // The second list holds the same rows sorted by id, while the first keeps the order of the
    // string, which is the order of preference.
    if (by_id != nullptr) {
        SSL_SUITE_LIST *copy = list_new(mem);
        bool ok = copy != nullptr;
        for (int i = 0; ok && i < res->count; ++i)
            ok = ssl_suite_list_push(copy, res->items[i]) != 0;
        if (!ok) {
            ssl_suite_list_free(copy);
            ssl_suite_list_free(res);
            SSLerr(R_SSL_F_SSL_CREATE_CIPHER_LIST, R_ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        sort_by_id(copy);
        ssl_suite_list_free(*by_id);
        *by_id = copy;
    }
    // From here nothing can fail, so the old list can be released.
    ssl_suite_list_free(*list);
    *list = res;
    return res;
}

// Turns received two-byte codes into a list in the sender's order, skipping codes that are unknown
// or unavailable; a repeated code stays repeated. With a list in *out, that list is refilled and
// stays the caller's on failure, though its former content is gone. Otherwise a new one is made
// and, if out is not null, stored there. If no suite remains, the result is null and no error is
// raised here.
SSL_SUITE_LIST *ssl_bytes_to_cipher_list(R_MEM *mem, R_CR_CTX *cr_ctx, const unsigned char *bytes, int len,
                                         SSL_SUITE_LIST **out)
{
    // Each code takes two bytes, so an odd length means a malformed message and nothing of it is
    // parsed.
    if (len < 0 || len % kSuiteWireLen != 0 || (len > 0 && bytes == nullptr)) {
        SSLerr(R_SSL_F_SSL_BYTES_TO_CIPHER_LIST, R_SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST);
        return nullptr;
    }
    bool own = out == nullptr || *out == nullptr;
    SSL_SUITE_LIST *l = own ? list_new(mem) : *out;
    if (l == nullptr) {
        SSLerr(R_SSL_F_SSL_BYTES_TO_CIPHER_LIST, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    // Resetting only the count keeps the array of a reused list, so refilling it often needs no
    // allocation.
    l->count = 0;
    for (int i = 0; i < len; i += kSuiteWireLen) {
        const R_SSL_CIPHER *c = ssl_suite_from_bytes(bytes + i);
        if (c == nullptr || !ssl_suite_available(cr_ctx, c))
            continue;
        if (!ssl_suite_list_push(l, c)) {
            if (own)
                ssl_suite_list_free(l);
            return nullptr;
        }
    }
    if (l->count == 0) {
        if (own)
            ssl_suite_list_free(l);
        return nullptr;
    }
    if (out != nullptr)
        *out = l;
    return l;
}

// Removes one signalling entry, the last one, and returns 1, or 0 if there was none. A list with
// several needs repeated calls.
int ssl_remove_scsv(SSL_SUITE_LIST *l)
{
    for (int i = l != nullptr ? l->count - 1 : -1; i >= 0; --i) {
        if (l->items[i]->id != SSL_SUITE_ID_SCSV)
            continue;
        // Closes the gap. With 5 entries and the match at index 3, one pointer moves down; with
        // the match at index 4, none does.
        std::memmove(&l->items[i], &l->items[i + 1], static_cast<size_t>(l->count - i - 1) * sizeof(void *));
        --l->count;
        return 1;
    }
    return 0;
}

int ssl_add_scsv(SSL_SUITE_LIST *l)
{
    return l != nullptr && ssl_suite_list_push(l, &kSuites[0]);
}

// Marks which suites of the list the crypto context supports, one byte per entry, so usable needs
// room for l->count bytes. An entry whose cipher or digest is not in the arrays below is passed
// over without writing its byte. The caller must therefore zero the array beforehand, as
// ssl_write_cipher_list does.
int ssl_suite_list_usable(const SSL_SUITE_LIST *l, unsigned char *usable, R_CR_CTX *cr)
{
    // Each component is asked once per call: 0 unknown, 1 refused, 2 offered.
    static const int kCiphers[] = {40001, 44, 37, 142, 150, 201, 203, 20001, 20003};
    static const int kDigests[] = {R_CR_ID_SHA1, R_CR_ID_SHA256, R_CR_ID_SHA384};
    unsigned char cipher_ok[sizeof kCiphers / sizeof kCiphers[0]] = {};
    unsigned char digest_ok[sizeof kDigests / sizeof kDigests[0]] = {};
    // The second index separates suites with the SSL 3.0 bit from the rest, because auth_available
    // asks a different RSA question for them and one cached answer would be wrong for the other.
    unsigned char auth_ok[SSL_AUTH_ECDH + 1][2] = {};
    unsigned char kx_ok[SSL_KX_NULL + 1] = {};
    // Asks only while the slot is still 0 and afterwards repeats the stored answer. The callbacks
    // are plain function pointers and cannot capture, which is why the crypto context is passed
    // along.
    auto answer = [](unsigned char *slot, bool (*ask)(R_CR_CTX *, int, int), R_CR_CTX *c, int a, int b) {
        if (*slot == 0)
            *slot = ask(c, a, b) ? 2 : 1;
        return *slot == 2;
    };
    for (int i = 0; l != nullptr && i < l->count; ++i) {
        const R_SSL_CIPHER *c = l->items[i];
        if (c->id == SSL_SUITE_ID_SCSV) {
            usable[i] = 1;
            continue;
        }
        int ci = -1, di = -1;
        for (size_t k = 0; k < sizeof kCiphers / sizeof kCiphers[0]; ++k)
            if (kCiphers[k] == c->cipher_alg)
                ci = static_cast<int>(k);
        for (size_t k = 0; k < sizeof kDigests / sizeof kDigests[0]; ++k)
            if (kDigests[k] == c->digest_id)
                di = static_cast<int>(k);
        if (ci < 0 || di < 0 || c->auth > SSL_AUTH_ECDH || c->kx > SSL_KX_NULL)
            continue;
        const int ssl3 = (c->versions & SSL_SUITE_SSL3) ? 1 : 0;
        // Evaluation stops at the first refusal, so later components stay unknown until another
        // suite needs them.
        bool ok = answer(
                      &cipher_ok[ci], [](R_CR_CTX *x, int a, int) { return query(x, R_CR_CLASS_CIPHER, a, 0); }, cr,
                      c->cipher_alg, 0) &&
                  answer(
                      &digest_ok[di], [](R_CR_CTX *x, int a, int) { return query(x, R_CR_CLASS_DIGEST, a, 0); }, cr,
                      c->digest_id, 0) &&
                  answer(
                      &auth_ok[c->auth][ssl3],
                      [](R_CR_CTX *x, int a, int v) { return auth_available(x, a, v ? SSL_SUITE_SSL3 : 0); }, cr,
                      c->auth, ssl3) &&
                  answer(
                      &kx_ok[c->kx], [](R_CR_CTX *x, int a, int) { return kx_available(x, a); }, cr, c->kx, 0);
        usable[i] = ok ? 1 : 0;
    }
    return 1;
}

// Writes the usable suites as two-byte codes and returns the number of bytes written. An empty
// list, a failed allocation or no usable suite all give 0.
int ssl_write_cipher_list(R_CR_CTX *cr_ctx, const SSL_SUITE_LIST *l, unsigned char *out, int room)
{
    if (l == nullptr || l->count == 0)
        return 0;
    void *p = nullptr;
    if (R_MEM_zalloc(l->mem, static_cast<unsigned int>(l->count), &p) != 0)
        return 0;
    auto *usable = static_cast<unsigned char *>(p);
    ssl_suite_list_usable(l, usable, cr_ctx);
    int n = 0;
    // Only whole codes are written: with room for 5 bytes, two suites fit and the fifth byte stays
    // unused.
    for (int i = 0; i < l->count && n + kSuiteWireLen <= room; ++i) {
        if (!usable[i])
            continue;
        // The casts drop the family bits added by ID, so ID(0xC02F) goes out as C0 2F, the reverse
        // of ssl_suite_from_bytes.
        out[n] = static_cast<unsigned char>(l->items[i]->id >> 8);
        out[n + 1] = static_cast<unsigned char>(l->items[i]->id);
        n += kSuiteWireLen;
    }
    R_MEM_free(l->mem, usable);
    return n;
}

// Each value returned is one of the four masks known to list_for, and this must stay so, or
// building a cipher list fails. A null method or any other version falls to the TLS 1.2 list.
uint32_t ssl_method_suite_mask(const R_SSL_METHOD *method)
{
    switch (method != nullptr ? method->version : 0) {
    case R_SSL3_VERSION: return SSL_SUITE_SSL3 | SSL_SUITE_TLS1_2;
    case R_TLS1_VERSION: return SSL_SUITE_TLS1;
    case R_TLS1_1_VERSION: return SSL_SUITE_TLS1_1;
    default: return SSL_SUITE_TLS1_2;
    }
}

int ssl_ctx_build_cipher_list(R_SSL_CTX *ctx)
{
    if (ssl_create_cipher_list(ssl_method_suite_mask(ctx->method), &ctx->ciphers, &ctx->ciphers_by_id,
                               ctx->cipher_string != nullptr ? ctx->cipher_string : "", ctx->mem,
                               ctx->cr_ctx) == nullptr) {
        ssl_ctx_put_error(ctx, R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, R_SSL_R_LIBRARY_HAS_NO_CIPHERS, __FILE__,
                          __LINE__);
        return 0;
    }
    return 1;
}

// Gives the connection lists of its own, allocated with the context's allocator. If the string
// yields no suite, the earlier lists stay in force.
int ssl_set_cipher_list(R_SSL *s, const char *str)
{
    if (s == nullptr || s->ctx == nullptr)
        return 0;
    return ssl_create_cipher_list(ssl_method_suite_mask(s->method), &s->ciphers, &s->ciphers_by_id, str, s->ctx->mem,
                                  s->ctx->cr_ctx) != nullptr;
}

// The connection's own list takes precedence over the context's. The result is borrowed, and it is
// freed when a new cipher list is set on its owner.
const SSL_SUITE_LIST *ssl_get_ciphers(const R_SSL *s)
{
    if (s == nullptr)
        return nullptr;
    if (s->ciphers != nullptr)
        return s->ciphers;
    return s->ctx != nullptr ? s->ctx->ciphers : nullptr;
}

// Fills one flag per authentication kind and, from SSL_CAPS_KX on, one per key exchange kind.
// Kinds not assigned here, such as SSL_AUTH_NONE, stay 0 after the memset, so no suite using them
// can be chosen. If either set is null, all flags stay 0.
void ssl_cert_capabilities(const R_SSL_CERT *set, const R_SSL_CERT *ctx_set, SSL_CERT_CAPS *caps)
{
    std::memset(caps, 0, sizeof *caps);
    if (set == nullptr || ctx_set == nullptr)
        return;
    // A certificate without its private key cannot authenticate the server, so an entry counts
    // only when both are present.
    auto has = [set](int kind) {
        for (int i = 0; i < set->count; ++i)
            if (set->entries[i].kind == kind && set->entries[i].cert != nullptr && set->entries[i].key != nullptr)
                return true;
        return false;
    };
    // A temporary key on the connection or on the context is enough, whereas certificates are
    // looked up in the connection's set only.
    auto either_tmp = [set, ctx_set](int slot) {
        return set->tmp[slot].key != nullptr || ctx_set->tmp[slot].key != nullptr;
    };
    const bool ec = ssl_caps_test(SSL_CAP_EC) != 0;
    caps->b[SSL_AUTH_RSA] = has(SSL_PKEY_RSA);
    caps->b[SSL_CAPS_KX + SSL_KX_RSA] = has(SSL_PKEY_RSA);
    caps->b[SSL_CAPS_KX + SSL_KX_DHE] = ssl_caps_test(SSL_CAP_DH) != 0 && either_tmp(SSL_TMP_DH);
    caps->b[SSL_CAPS_KX + SSL_KX_ECDHE] =
        ec && (either_tmp(SSL_TMP_ECDH_256) || either_tmp(SSL_TMP_ECDH_384) || either_tmp(SSL_TMP_KEY_1));
    // An EC certificate without keyUsage is not restricted, so it signs as well as one that allows signing.
    caps->b[SSL_AUTH_ECDSA] = ec && (has(SSL_PKEY_ECDSA) || has(SSL_PKEY_EC));
    caps->b[SSL_AUTH_DSS] = has(SSL_PKEY_DSA);
}

// Returns the first suite, in the order of the preferred side, that fits the version and the
// server's keys and that the other side also lists. If the client sends A, B and the server has B,
// A, the result is A, or B with server preference set. Null means no common suite.
const R_SSL_CIPHER *ssl_choose_cipher(const R_SSL *s, const SSL_SUITE_LIST *client, const SSL_SUITE_LIST *server,
                                      const SSL_SUITE_LIST *server_by_id)
{
    if (s == nullptr || client == nullptr || server == nullptr)
        return nullptr;
    SSL_CERT_CAPS caps;
    ssl_cert_capabilities(s->cert, s->ctx != nullptr ? s->ctx->cert : nullptr, &caps);
    const uint32_t vbit = ssl_version_bit(s->version);
    const bool server_first = (s->flag_word & SSL_FLAG_SERVER_PREFERENCE) != 0;
    const SSL_SUITE_LIST *walk = server_first ? server : client;
    // The sorted list serves only as a membership test here, so its order does not affect the
    // choice.
    const SSL_SUITE_LIST *other = server_first ? client : (server_by_id != nullptr ? server_by_id : server);
    for (int i = 0; i < walk->count; ++i) {
        const R_SSL_CIPHER *c = walk->items[i];
        // The lists may hold suites of other versions, so each is checked against the negotiated
        // one; a GCM row is passed over at TLS 1.1. The key exchange bound is tested before the
        // value is used as an index.
        if (!(c->versions & vbit) || c->kx > SSL_KX_ECDHE || !caps.b[c->auth] || !caps.b[SSL_CAPS_KX + c->kx])
            continue;
        if (ssl_suite_list_has(other, c))
            return c;
    }
    return nullptr;
}

int ssl_dh_group_acceptable(int p_bits)
{
    return p_bits >= SSL_MIN_DH_BITS;
}

int ssl_ec_curve_acceptable(int field_bits)
{
    return field_bits >= SSL_MIN_EC_BITS;
}

}  // extern "C"
