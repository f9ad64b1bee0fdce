/*
 * OCSP revocation check: the context's OCSP settings, the state's response
 * provider, and the module record.
 */
#ifndef HALV_SOURCE_COMMON_VERIFY_STAT_OCSP_H
#define HALV_SOURCE_COMMON_VERIFY_STAT_OCSP_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_ocsp.h"
#include "r_verify.h"

#include <cstdint>
#include <string>
#include <vector>

/* A certificate reference that copies by taking another reference. */
class VfyCertRef {
public:
    VfyCertRef() = default;
    explicit VfyCertRef(R_CERT *c) : cert_(c)
    {
        take();
    }
    VfyCertRef(const VfyCertRef &o) : cert_(o.cert_)
    {
        take();
    }
    VfyCertRef &operator=(const VfyCertRef &o)
    {
        if (this != &o) {
            drop();
            cert_ = o.cert_;
            take();
        }
        return *this;
    }
    ~VfyCertRef()
    {
        drop();
    }
    R_CERT *get() const
    {
        return cert_;
    }

private:
    void take()
    {
        if (cert_ != nullptr)
            R_CERT_ctrl(cert_, R_CERT_CTRL_ADD_REF, nullptr);
    }
    void drop()
    {
        if (cert_ != nullptr)
            R_CERT_delete(cert_);
        cert_ = nullptr;
    }
    R_CERT *cert_ = nullptr;
};

constexpr int32_t kVfyOcspDefaultMaxAge = 60;

struct VfyOcspSettings {
    R_VERIFY_OCSP_TRANSPORT transport = {nullptr, nullptr};
    VfyCertRef requestor;
    R_PKEY *sign_key = nullptr;
    std::vector<VfyCertRef> req_certs;
    std::vector<R_CERT *> req_cert_view; /* null-terminated view for reads */
    bool has_location = false;
    std::string location;
    void *crypto = nullptr;
    int32_t sig_algs[3] = {R_CR_ID_SHA256_RSA, R_CR_ID_SHA1_RSA, 0};
    int32_t check_mode = 1;
    int32_t max_age = kVfyOcspDefaultMaxAge;
    R_VERIFY_OCSP_CHECK_FN check = nullptr;
    int32_t request_value = 0; /* handed to each request as its version */
};

/* Context information of the OCSP settings; R_ERROR_BAD_VALUE for other ids. */
int r_vfy_ocsp_ctx_get(const VfyOcspSettings &s, int id, void *out);
int r_vfy_ocsp_ctx_set(VfyOcspSettings &s, int id, const void *value);

int r_vfy_stat_ocsp(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
extern const R_VERIFY_MODULE r_vfy_module_ocsp;
extern "C" const R_RES_ITEM r_vfy_ocsp_item;

#endif
