// The hashed-directory provider: PEM certificates and CRLs named by the hash
// of a distinguished name ("<hash>.<i>" and "<hash>.r<i>", i from 0 to 4),
// read without following links, and read only.
#include "source/common/module/crl/src/r_store_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/r_bio_int.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/module/crl/src/r_crl_int.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds certificates and CRLs by hashing the DER name in the search criteria and trying that hash
// with each index up to kMaxIndex. A search reads each candidate file into a temporary record,
// lets the criteria's match function decide, and copies the hit to the caller with a small handle
// holding hash and index. No parsed object is cached: a fetch through such a handle opens and
// parses the files again. Between steps the next index lives in the caller's walk, so the provider
// itself does not change after dir_new. The store reaches all of this through kDirMethod.
constexpr uint32_t kDirId = R_STORE_PROVIDER_ID_DIR;
constexpr int kMaxIndex = R_STORE_DIR_MAX_INDEX;
// For a CRL name, "/", eight digits, ".r" and the NUL take 12 of the 21 bytes, which leaves nine
// for the digits of the index.
constexpr size_t kNameRoom = 21; /* "/", eight hex digits, ".r", the index, NUL */

// Holds its own reference to cert_ctx, taken in dir_new and dropped in the destructor. The
// pointers item, mem and lib are not released here. value and mask come from the settings and are
// stamped on every record that is loaded.
struct DirProv : r_store_prov {
    const R_RES_ITEM *item = nullptr;
    R_MEM *mem = nullptr;
    R_CERT_CTX *cert_ctx = nullptr;
    R_LIB_CTX *lib = nullptr;
    std::string path;
    int32_t hash_kind = 0;
    int32_t value = 0;
    uint32_t mask = 0;
    ~DirProv() override
    {
        R_CERT_CTX_delete(cert_ctx);
    }
};

/* The eight bytes that name an entry: the name hash and the index. */
struct DirHandle {
    uint32_t hash;
    int32_t index;
};

DirProv *self(r_store_prov *p)
{
    return static_cast<DirProv *>(p);
}

// The hash is padded to eight lowercase hex digits: path "/x", hash 0x1a2b and index 3 give
// "/x/00001a2b.3" for a certificate and "/x/00001a2b.r3" for a CRL.
std::string file_name(const DirProv *d, uint32_t hash, int index, bool crl)
{
    std::vector<char> buf(d->path.size() + kNameRoom);
    std::snprintf(buf.data(), buf.size(), crl ? "%s/%08x.r%d" : "%s/%08x.%d", d->path.c_str(), hash, index);
    return std::string(buf.data());
}

/* Opens a regular file for reading without following a link (a FIFO or a
 * device does not block or get read); null when it cannot be. */
FILE *open_plain(const std::string &path)
{
    // O_NONBLOCK keeps open from waiting for a writer when the name belongs to a FIFO; O_NOFOLLOW
    // makes it fail when the last path component is a link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The type is checked on the open descriptor and not on the path, so the file checked is the
    // same one that is read afterwards.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds, so on failure it must still be
    // closed here.
    if (f == nullptr)
        close(fd);
    return f;
}

int read_cert(DirProv *d, uint32_t hash, int index, R_CERT **out)
{
    FILE *f = open_plain(file_name(d, hash, index, false));
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    R_BIO *bio = nullptr;
    int st = r_bio_file_new(d->mem, 0, f, &bio);
    // Without a BIO the stream is still ours to close. Once the BIO exists, R_BIO_free is the only
    // cleanup, and f must not be closed here as well.
    if (st != R_ERROR_NONE) {
        std::fclose(f);
        return st;
    }
    st = R_CERT_read_bio_ef(d->cert_ctx, d->mem, bio, R_CERT_TYPE_X509, R_CERT_FORMAT_PEM, out);
    R_BIO_free(bio);
    // A file that cannot be parsed counts as absent, so dir_search goes on to the next index. A
    // failure to make the BIO keeps its own code and ends the search.
    return st != R_ERROR_NONE ? R_ERROR_NOT_FOUND : R_ERROR_NONE;
}

// Same steps and error mapping as read_cert, but for the ".r<i>" name and through the library
// context instead of the certificate context.
int read_crl(DirProv *d, uint32_t hash, int index, R_CRL **out)
{
    FILE *f = open_plain(file_name(d, hash, index, true));
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    R_BIO *bio = nullptr;
    int st = r_bio_file_new(d->mem, 0, f, &bio);
    if (st != R_ERROR_NONE) {
        std::fclose(f);
        return st;
    }
    st = R_CRL_read_bio(d->lib, d->mem, bio, R_CRL_FORMAT_PEM, out);
    R_BIO_free(bio);
    return st != R_ERROR_NONE ? R_ERROR_NOT_FOUND : R_ERROR_NONE;
}

/* A certificate and a CRL of one hash and index belong together only when
 * the certificate's key verifies the CRL. */
bool companions(R_CRL *crl, R_CERT *cert)
{
    int ok = 0;
    // Both tests are needed: the call can succeed and still report through ok that the signature
    // does not verify.
    return R_CRL_verify(crl, cert, &ok) == R_ERROR_NONE && ok == 1;
}

// The files carry neither value nor mask, so each record gets the ones the provider was configured
// with.
void settle_record(DirProv *d, r_store_rec *rec)
{
    rec->value = d->value;
    rec->mask = d->mask;
}

/* Reads the certificate of (hash, index), then its companion CRL. */
int load_cert_first(DirProv *d, uint32_t hash, int index, r_store_rec *rec)
{
    R_CERT *cert = nullptr;
    int st = read_cert(d, hash, index, &cert);
    if (st != R_ERROR_NONE)
        return st;
    // The record is touched only after the certificate was read, so a failed read leaves it as it
    // was. The old object is released before its pointer is overwritten.
    R_CERT_delete(rec->cert);
    rec->cert = cert;
    R_CRL *crl = nullptr;
    // The CRL is optional: if it is absent, unreadable or not verified by this certificate, the
    // load still succeeds.
    if (read_crl(d, hash, index, &crl) == R_ERROR_NONE) {
        if (companions(crl, cert)) {
            R_CRL_free(rec->crl);
            rec->crl = crl;
        } else {
            R_CRL_free(crl);
        }
    }
    settle_record(d, rec);
    return R_ERROR_NONE;
}

// The mirror of load_cert_first: here the CRL must be readable and the certificate is the optional
// companion.
int load_crl_first(DirProv *d, uint32_t hash, int index, r_store_rec *rec)
{
    R_CRL *crl = nullptr;
    int st = read_crl(d, hash, index, &crl);
    if (st != R_ERROR_NONE)
        return st;
    R_CRL_free(rec->crl);
    rec->crl = crl;
    R_CERT *cert = nullptr;
    if (read_cert(d, hash, index, &cert) == R_ERROR_NONE) {
        if (companions(crl, cert)) {
            R_CERT_delete(rec->cert);
            rec->cert = cert;
        } else {
            R_CERT_delete(cert);
        }
    }
    settle_record(d, rec);
    return R_ERROR_NONE;
}

// Declared ahead because kDirMethod names dir_new, while dir_new stores the address of kDirMethod.
int dir_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *set,
            r_store_prov **out);

int dir_free(r_store_prov *p)
{
    delete self(p);
    return R_ERROR_NONE;
}

int dir_fetch(r_store_prov *p, void *handle, r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    const DirHandle *h = static_cast<const DirHandle *>(handle);
    return load_cert_first(self(p), h->hash, h->index, rec);
}

int dir_fetch_crl(r_store_prov *p, void *handle, r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    const DirHandle *h = static_cast<const DirHandle *>(handle);
    return load_crl_first(self(p), h->hash, h->index, rec);
}

int dir_search(r_store_prov *p, const r_store_crit *crit, r_store_rec *rec, void **handle, r_store_walk *walk)
{
    if (crit == nullptr || rec == nullptr || walk == nullptr)
        return R_ERROR_NULL_ARG;
    // A walk begun by another provider holds a position with a different meaning, so it is refused
    // until it has been closed.
    if (walk->kind != kWalkNone && walk->kind != kWalkDir)
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    DirProv *d = self(p);
    if (crit->match == nullptr || (crit->mask & d->mask) == 0)
        return R_ERROR_NOT_FOUND;
    const bool crl = crit->crl();
    // Only names can be turned into file names, so CRLs are found by issuer and certificates by
    // subject or certificate criteria. Other kinds yield not found without touching the disk.
    const bool served =
        crl ? crit->kind == R_STORE_KIND_ISSUER : crit->kind == R_STORE_KIND_SUBJECT || crit->kind == R_STORE_KIND_CERT;
    if (!served || crit->name_der.empty())
        return R_ERROR_NOT_FOUND;
    std::string md;
    const int alg = d->hash_kind == R_STORE_DIR_HASH_MD5 ? R_CR_ID_MD5 : R_CR_ID_SHA1;
    int st =
        r_store_digest(d->cert_ctx, alg, crit->name_der.data(), static_cast<unsigned int>(crit->name_der.size()), &md);
    if (st != R_ERROR_NONE)
        return st;
    if (md.size() < sizeof(uint32_t))
        return R_ERROR_FAILED;
    // The first four digest bytes are read with the lowest byte first: 78 56 34 12 gives
    // 0x12345678 and so the file "12345678.0". The cast to unsigned char stops a byte of 0x80 or
    // more from being sign-extended over the higher bits.
    const uint32_t hash = static_cast<uint32_t>(static_cast<unsigned char>(md[0])) |
                          static_cast<uint32_t>(static_cast<unsigned char>(md[1])) << 8 |
                          static_cast<uint32_t>(static_cast<unsigned char>(md[2])) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(md[3])) << 24;
    if (!walk->started) {
        walk->kind = kWalkDir;
        walk->started = true;
        walk->position = 0;
    }
    /* both walks resume after their last hit, so a next step never gives
     * the same file again */
    for (int index = static_cast<int>(walk->position); index <= kMaxIndex; ++index) {
        // A fresh record for each index, so objects of a rejected candidate are released and
        // cannot mix with the next one.
        r_store_rec found;
        st = crl ? load_crl_first(d, hash, index, &found) : load_cert_first(d, hash, index, &found);
        // A gap does not end the walk: with index 0 absent, index 1 is still tried.
        if (st == R_ERROR_NOT_FOUND)
            continue;
        if (st != R_ERROR_NONE)
            return st;
        // Different names can share the same 32-bit hash, so the match function has to confirm
        // every candidate.
        if (crit->match(*crit, found) != R_ERROR_NONE)
            continue;
        walk->position = static_cast<uint64_t>(index) + 1;
        if (handle != nullptr) {
            DirHandle *h = new (std::nothrow) DirHandle{hash, index};
            if (h == nullptr)
                return R_ERROR_ALLOC_FAILURE;
            *handle = h;
        }
        return rec->copy_from(found);
    }
    // Moves past the last index, so another step with this walk runs the loop zero times and
    // reports not found again.
    walk->position = kMaxIndex + 1;
    return R_ERROR_NOT_FOUND;
}

int dir_release(r_store_prov *, void *handle)
{
    // Frees the DirHandle that dir_search allocated. The cast back matters, because delete needs
    // the real type.
    delete static_cast<DirHandle *>(handle);
    return R_ERROR_NONE;
}

int dir_get_info(r_store_prov *, int id, void *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (id != 1)
        return R_ERROR_BAD_TYPE;
    *static_cast<int *>(out) = 0;
    return R_ERROR_NONE;
}

// Entries are positional and must follow the field order of R_STORE_PROVIDER_METHOD. The empty
// slots are replace, add, remove and set_info, which is what makes the provider read only.
const R_STORE_PROVIDER_METHOD kDirMethod = {
    2,          dir_new, dir_free, dir_fetch,   dir_fetch_crl, nullptr,
    dir_search, nullptr, nullptr,  dir_release, nullptr,       dir_get_info,
};

int dir_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *set,
            r_store_prov **out)
{
    if (set == nullptr || set->path == nullptr || cert_ctx == nullptr || out == nullptr)
        return R_ERROR_BAD_PARAMETER;
    DirProv *d = new (std::nothrow) DirProv();
    if (d == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // Copying the path may throw; the exception becomes an error code here. No reference to
    // cert_ctx has been taken yet at this point.
    try {
        d->path = set->path;
    } catch (const std::bad_alloc &) {
        delete d;
        return R_ERROR_ALLOC_FAILURE;
    }
    d->method = &kDirMethod;
    d->item = item;
    d->mem = mem;
    R_CERT_CTX_get_info(cert_ctx, R_CERT_CTX_INFO_LIB_CTX, &d->lib);
    // Balanced by the R_CERT_CTX_delete in the destructor, so the caller keeps its own reference.
    r_cert_ctx_add_ref(cert_ctx);
    d->cert_ctx = cert_ctx;
    d->hash_kind = set->hash_kind;
    d->value = set->value;
    d->mask = set->mask;
    *out = d;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" const R_RES_ITEM r_store_dir_item = {
    R_STORE_RES_TYPE,    R_STORE_RES_PROVIDER,      kDirId,  0,
    &r_res_provider_vks, r_res_item_method_default, nullptr, &kDirMethod,
};
