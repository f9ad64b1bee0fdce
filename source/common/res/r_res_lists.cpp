/*
 * The two built-in resource lists: the suite list (certificates, keys,
 * messages) and the crypto list (algorithms, entropy, curves), each in type
 * order, ended by a null pointer.
 *
 * HOW ITEMS REACH THE LISTS:
 * - Algorithm families of the crypto kernel (types 601-605) register in
 *   crypto_kernel/provider/r_sw_registry.cpp; every item of that registry is
 *   in the crypto list without any change here.
 * - Objects of the toolkit's layers add one line under their marker in
 *   kSuiteParts or kCryptoParts below, naming a function that returns their
 *   items as a null-terminated list (an item the list holds more than once
 *   is returned again, not copied). The parts are merged in type order;
 *   within one (type, subtype) the order of the lines, then of each part's
 *   list, is the search order.
 */
#include "r_res.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_res.h"
#include "source/common/cms/r_cms_int.h"
#include "source/common/crypto/r_cr_ctx_int.h"
#include "source/common/module/crl/src/r_crl_int.h"
#include "source/common/module/crl/src/r_store_int.h"
#include "source/common/module/ocsp/r_ocsp_int.h"
#include "source/common/module/pkcs12/r_p12_int.h"
#include "source/common/pkey/r_pkey_int.h"
#include "source/common/props/r_props_int.h"
#include "source/common/time/r_time_int.h"
#include "source/common/verify/r_vfy_chain_modules.h"
#include "source/common/verify/r_vfy_res.h"
#include "source/common/verify/stat_ocsp.h"

#include <algorithm>
#include <vector>

namespace {

using Part = R_RES_LIST *(*)(void);

/* AES-256-ECB and the null cipher. */
constexpr int32_t kListedTwice[] = {149, 40001};

/* ---- parts of the toolkit core ---- */

R_RES_LIST *core_placeholders()
{
    static const R_RES_ITEM *const k[] = {&r_res_item_placeholder, &r_res_item_placeholder, &r_res_item_placeholder,
                                          &r_res_item_placeholder, nullptr};
    return k;
}
R_RES_LIST *core_edition()
{
    static const R_RES_ITEM *const k[] = {&r_res_item_edition_5_1, &r_res_item_edition_5_2, &r_res_item_edition_5_16,
                                          nullptr};
    return k;
}
R_RES_LIST *core_status_texts()
{
    static const R_RES_ITEM *const k[] = {&r_res_item_status_texts, nullptr};
    return k;
}
R_RES_LIST *time_objects()
{
    static const R_RES_ITEM *const k[] = {&r_res_item_time, nullptr};
    return k;
}

/* ---- parts of the certificate layer ---- */

/* The certificate context (900, 1), which the suite list names twice, the
 * CRL object (3000, 1) and the OCSP objects (4600, 1). */
R_RES_LIST *certificate_context()
{
    static const R_RES_ITEM *const k[] = {&r_cert_ctx_item, &r_cert_ctx_item, &r_crl_item, &r_ocsp_item, nullptr};
    return k;
}

/* Path verification: context, state, entry, path builder, check runner
 * (2200, 3, 5, 6, 10, 11) and the check modules (2200, 2) in runner order. */
R_RES_LIST *verification_objects()
{
    static const R_RES_ITEM *const k[] = {&r_vfy_signature_item,
                                          &r_vfy_ext_item,
                                          &r_vfy_crl_item,
                                          &r_vfy_validity_item,
                                          &r_vfy_ev_item,
                                          &r_vfy_name_constraints_item,
                                          &r_vfy_policy_tree_item,
                                          &r_vfy_policy_item,
                                          &r_vfy_profile_item,
                                          &r_vfy_pairing_item,
                                          &r_vfy_ocsp_item,
                                          &r_vfy_ctx_item,
                                          &r_vfy_state_item,
                                          &r_vfy_entry_item,
                                          &r_vfy_builder_item,
                                          &r_vfy_runner_item,
                                          nullptr};
    return k;
}

/* The certificate store (2600, 1) and its providers (2600, 2). */
R_RES_LIST *certificate_stores()
{
    static const R_RES_ITEM *const k[] = {&r_store_item, &r_store_list_item, &r_store_dir_item, &r_store_res_item,
                                          nullptr};
    return k;
}

/* PKCS#12: the keystore engine (4500, 1) and the keystore context (4800, 1). */
R_RES_LIST *keystore_objects()
{
    static const R_RES_ITEM *const k[] = {&r_p12_engine_item, &r_p12_ctx_item, nullptr};
    return k;
}

/* CMS: the context (2700, 2), the Data, id-smime-ct-TSTInfo, EnvelopedData,
 * SignedData and AuthEnvelopedData content objects (2700, 3), in the list's
 * order, the four recipient kinds and the signer (2700, 4). */
R_RES_LIST *cms_objects()
{
    static const R_RES_ITEM *const k[] = {&r_cms_ctx_item,         &r_cms_data_item,       &r_cms_tstinfo_item,
                                          &r_cms_enveloped_item,   &r_cms_signed_item,     &r_cms_auth_enveloped_item,
                                          &r_cms_recip_kekri_item, &r_cms_recip_ktri_item, &r_cms_recip_kari_item,
                                          &r_cms_recip_pwri_item,  &r_cms_signer_item,     nullptr};
    return k;
}

/* ---- parts of the crypto API layer ---- */

R_RES_LIST *crypto_context()
{
    static const R_RES_ITEM *const k[] = {&r_cr_ctx_item, nullptr};
    return k;
}
/* The IV generator (601, 20101) that the crypto context's cipher objects
 * take fresh IVs from; in the crypto list only. */
R_RES_LIST *iv_generator()
{
    static const R_RES_ITEM *const k[] = {&r_cr_iv_gen_item, nullptr};
    return k;
}
/* The parameter object (606, 80) and its handlers (606, n); the suite list
 * names the object and the handlers 1, 15 and 17 four times each. */
std::vector<const R_RES_ITEM *> params_items(int repeat_listed)
{
    static const int32_t kRepeated[] = {1, 15, 17};
    std::vector<const R_RES_ITEM *> v;
    for (const R_RES_ITEM *const *h = r_alg_params_handler_items; *h; ++h) {
        const bool again = std::find(std::begin(kRepeated), std::end(kRepeated), (*h)->subtype) != std::end(kRepeated);
        for (int i = 0; i < (again ? repeat_listed : 1); ++i)
            v.push_back(*h);
    }
    for (int i = 0; i < repeat_listed; ++i)
        v.push_back(&r_alg_params_item);
    v.push_back(nullptr);
    return v;
}
R_RES_LIST *params_suite()
{
    static const std::vector<const R_RES_ITEM *> v = params_items(4);
    return v.data();
}
R_RES_LIST *params_crypto()
{
    static const std::vector<const R_RES_ITEM *> v = params_items(1);
    return v.data();
}
R_RES_LIST *secret_keys()
{
    static const R_RES_ITEM *const k[] = {&r_skey_item, &r_skey_gen_item, nullptr};
    return k;
}

/* ---- parts of the crypto kernel ---- */

R_RES_LIST *module_handler()
{
    static const R_RES_ITEM *const k[] = {&r_cr_module_item, nullptr};
    return k;
}
/* Class implementations (600, 100001) in the list's order of classes. */
R_RES_LIST *class_templates()
{
    static const int kOrder[] = {1, 5, 8, 9, 11, 10, 4, 7, 3, 2, 6, 12, 13};
    static const std::vector<const R_RES_ITEM *> v = [] {
        std::vector<const R_RES_ITEM *> l;
        for (int c : kOrder)
            l.push_back(r_cr_class_item(c));
        l.push_back(nullptr);
        return l;
    }();
    return v.data();
}
/* The generic random requests RANDOM (100001) and (100003) are answered by the
 * default provider's delegating items, each listed twice: binding one binds
 * the first concrete generator of its preference list that initialises. */
bool is_generic_random(const R_RES_ITEM *item)
{
    return item->type == R_RES_TYPE_ALG_IMPL && (item->subtype == 100001 || item->subtype == 100003);
}

/* Every algorithm resource of the software provider's registry but the
 * generic random requests; the crypto list names a few algorithms twice. */
R_RES_LIST *software_provider()
{
    static const std::vector<const R_RES_ITEM *> v = [] {
        std::vector<const R_RES_ITEM *> l;
        for (R_RES_LIST *p = r_sw_res_items(nullptr); *p; ++p) {
            if (is_generic_random(*p))
                continue;
            l.push_back(*p);
            if ((*p)->type == R_RES_TYPE_ALG_IMPL &&
                std::find(std::begin(kListedTwice), std::end(kListedTwice), (*p)->subtype) != std::end(kListedTwice))
                l.push_back(*p);
        }
        l.push_back(nullptr);
        return l;
    }();
    return v.data();
}

/* The default key validation and the delegating random generators. */
R_RES_LIST *kernel_defaults()
{
    static const R_RES_ITEM *const k[] = {&r_cr_key_validate_default_item, &r_kalg_rand_delegate_100001,
                                          &r_kalg_rand_delegate_100001,    &r_kalg_rand_delegate_100003,
                                          &r_kalg_rand_delegate_100003,    nullptr};
    return k;
}

/* ---- parts of the key layer ---- */

/* The key-encoding resources (600, 100004, 100005) through which key wrap
 * objects encode secret and private keys; in the crypto list only. */
R_RES_LIST *key_encodings()
{
    return r_kw_key_encoding_items();
}

R_RES_LIST *key_objects()
{
    return r_pkey_res_items();
}

/* The crypto list has no key locator source (pkey://): it names no key
 * stores. */
R_RES_LIST *key_objects_crypto()
{
    static const std::vector<const R_RES_ITEM *> v = [] {
        std::vector<const R_RES_ITEM *> l;
        for (R_RES_LIST *p = r_pkey_res_items(); *p; ++p)
            if (*p != &r_pkey_source_pkey && *p != &r_pkey_locator_item)
                l.push_back(*p);
        l.push_back(nullptr);
        return l;
    }();
    return v.data();
}

/* ---- parts of the property layer ---- */

R_RES_LIST *property_objects()
{
    static const R_RES_ITEM *const k[] = {&r_res_item_props_xml, &r_res_item_props_text, nullptr};
    return k;
}

/* ---- the lists ---- */

const Part kSuiteParts[] = {
    /* toolkit core */
    core_placeholders,
    core_edition,
    core_status_texts,
    time_objects,
    /* crypto API objects */
    crypto_context,
    params_suite,
    secret_keys,
    /* keys, key contexts, codecs, named parameters and PEM (1600, 1610,
     * 1611, 1700); passphrase prompt (2000) */
    key_objects,
    /* certificates, stores, CRL, OCSP, PKCS#12 (900, 2600, 3000, 4500,
     * 4600, 4800); path verification and CMS (2200, 2700) */
    certificate_context,
    verification_objects,
    certificate_stores,
    cms_objects,
    keystore_objects,
};

const Part kCryptoParts[] = {
    /* toolkit core */
    core_status_texts,
    time_objects,
    /* crypto kernel */
    module_handler,
    class_templates,
    software_provider,
    kernel_defaults,
    /* kernel algorithm-object templates (600, 100004, 100005) */
    key_encodings,
    /* crypto API objects */
    crypto_context,
    iv_generator,
    params_crypto,
    secret_keys,
    /* keys, key contexts, codecs, named parameters and PEM (1600, 1610,
     * 1611, 1700); passphrase prompt (2000) */
    key_objects_crypto,
    /* property objects (4700) */
    property_objects,
};

template <size_t N>
std::vector<const R_RES_ITEM *> assemble(const Part (&parts)[N])
{
    std::vector<const R_RES_ITEM *> v;
    for (Part part : parts)
        for (R_RES_LIST *p = part(); p && *p; ++p)
            v.push_back(*p);
    std::stable_sort(v.begin(), v.end(), [](const R_RES_ITEM *a, const R_RES_ITEM *b) { return a->type < b->type; });
    v.push_back(nullptr);
    return v;
}

}  // namespace

extern "C" {

R_RES_LIST *R_RES_LIST_get_default(void)
{
    static const std::vector<const R_RES_ITEM *> list = assemble(kSuiteParts);
    return list.data();
}

R_RES_LIST *R_RES_LIST_get_crypto(void)
{
    static const std::vector<const R_RES_ITEM *> list = assemble(kCryptoParts);
    return list.data();
}

}  // extern "C"
