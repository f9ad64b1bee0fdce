/*
 * The builder's store view over the toolkit's certificate store: one search
 * object per build, certificates by subject name and CRLs by issuer name.
 */
#include "source/common/verify/r_vfy_store.h"

#include <new>

namespace {

// Adapts a toolkit store search to the VfyStore interface. r_vfy_store_open creates the search and
// gives it to a ToolkitStore, which frees it on destruction. Both lookups take the name from a
// certificate, run it on that one shared search and end the search before returning, so they must
// not overlap on the same object.
constexpr uint32_t kAnyCategory = 0xffffffffu;

// Holds the name for one lookup. Being a local of the lookup, it outlives R_STORE_search_end, so
// the search is never left with a deleted name. Check status() before get().
class NameRef {
public:
    NameRef(R_CERT *cert, bool subject)
    {
        status_ = subject ? R_CERT_get_subject_name(cert, &name_) : R_CERT_get_issuer_name(cert, &name_);
    }
    ~NameRef()
    {
        R_CERT_NAME_delete(&name_);
    }
    // A copy would delete the same name twice.
    NameRef(const NameRef &) = delete;
    NameRef &operator=(const NameRef &) = delete;
    int status() const
    {
        return status_;
    }
    R_CERT_NAME *get() const
    {
        return name_;
    }

private:
    R_CERT_NAME *name_ = nullptr;
    int status_ = R_ERROR_NONE;
};

class ToolkitStore : public VfyStore {
public:
    explicit ToolkitStore(R_STORE_SEARCH *search) : search_(search) {}
    ~ToolkitStore() override
    {
        R_STORE_search_free(&search_);
    }
    ToolkitStore(const ToolkitStore &) = delete;
    ToolkitStore &operator=(const ToolkitStore &) = delete;

    int find_subject(R_CERT *cert, bool use_subject, std::vector<VfyStoreHit> *out) override
    {
        NameRef name(cert, use_subject);
        if (name.status() != R_ERROR_NONE)
            return name.status();
        int st = R_STORE_search_set_name(search_, name.get(), 0xffff);
        // The cap counts what *out already holds: with 30 hits passed in, at most 2 more are
        // added.
        while (st == R_ERROR_NONE && out->size() < kVfyMaxStoreHits) {
            VfyStoreHit hit;
            st = R_STORE_search_get(search_, &hit.cert, nullptr);
            if (st == R_ERROR_NONE)
                st = R_STORE_search_get_value(search_, &hit.value);
            if (st == R_ERROR_NONE) {
                st = R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &hit.crl);
                // A record without a CRL is still a valid hit.
                if (st == R_ERROR_NOT_FOUND) {
                    hit.crl = nullptr;
                    st = R_ERROR_NONE;
                }
            }
            if (st == R_ERROR_NONE) {
                try {
                    out->push_back(hit);
                } catch (const std::bad_alloc &) {
                    st = R_ERROR_ALLOC_FAILURE;
                }
            }
            // This hit did not get into *out, so its references are released here; earlier hits
            // stay in *out and remain the caller's even when an error is returned.
            if (st != R_ERROR_NONE) {
                if (hit.cert != nullptr)
                    R_CERT_delete(hit.cert);
                if (hit.crl != nullptr)
                    R_CRL_free(hit.crl);
                break;
            }
            st = R_STORE_search_next(search_);
        }
        R_STORE_search_end(search_);
        return st == R_ERROR_NOT_FOUND || st == R_ERROR_NOT_SUPPORTED ? R_ERROR_NONE : st;
    }

    int find_crl(R_CERT *cert, bool use_subject, R_CRL **out) override
    {
        *out = nullptr;
        NameRef name(cert, use_subject);
        if (name.status() != R_ERROR_NONE)
            return name.status();
        int st = R_STORE_search_first_crl(search_, name.get(), kAnyCategory);
        // Only the first matching record is read.
        if (st == R_ERROR_NONE)
            st = R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, out);
        R_STORE_search_end(search_);
        if (st != R_ERROR_NONE)
            *out = nullptr;
        return st == R_ERROR_NOT_FOUND || st == R_ERROR_NOT_SUPPORTED ? R_ERROR_NONE : st;
    }

private:
    R_STORE_SEARCH *search_;
};

}  // namespace

int r_vfy_store_open(R_CERT_STORE_CTX *store, std::unique_ptr<VfyStore> *out)
{
    out->reset();
    // Success with *out empty, so callers must test the pointer as well as the status.
    if (store == nullptr)
        return R_ERROR_NONE;
    R_STORE_SEARCH *search = nullptr;
    const int st = R_STORE_search_new(store, nullptr, &search);
    if (st != R_ERROR_NONE)
        return st;
    out->reset(new (std::nothrow) ToolkitStore(search));
    // No ToolkitStore took over the search, so it is freed here.
    if (*out == nullptr) {
        R_STORE_search_free(&search);
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}
