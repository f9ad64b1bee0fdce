/*
 * The two built-in resource lists: the suite list (certificates, keys,
 * messages) and the crypto list (algorithms, entropy, curves).
 *
 * HOW TO REGISTER ITEMS: every subsystem has one marked place in each list
 * below. Define the item records next to their implementation (constant
 * R_RES_ITEM data), declare them in the block of extern declarations of the
 * subsystem, and add their addresses at the subsystem's place in the list
 * order given there. Within one (type, subtype) the list order is the search
 * order. Item records that a list names more than once are listed again, not
 * copied. The test of the lists checks every registered item against the
 * complete table of items each list must hold.
 */
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_res_int.h"

#include "r_error.h"

extern "C" {

/* ---- toolkit core items ---- */

static int r_res_status_texts_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd == R_RES_CMD_GET_INFO) {
        *static_cast<const void **>(out) = r_status_table_get();
        return R_ERROR_NONE;
    }
    return r_res_item_method_default(item, cmd, out);
}

/* Withdrawn functions: every command answers 10009. */
const R_RES_ITEM r_res_item_placeholder = {
    R_RES_TYPE_PLACEHOLDER, 0, 0, 0, &r_res_provider_deprecated, r_res_item_method_placeholder, nullptr, nullptr,
};

/* The status texts, published through item command 2. */
const R_RES_ITEM r_res_item_status_texts = {
    R_RES_TYPE_STATUS_TEXTS, 200, 0, R_RES_FLAG_EXACT_ID, &r_res_provider_default, r_res_status_texts_method,
    nullptr, nullptr,
};

/* Three identifier-only items of the edition provider (no implementation). */
const R_RES_ITEM r_res_item_edition_5_1 = {2800, 5, 1, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, nullptr};
const R_RES_ITEM r_res_item_edition_5_2 = {2800, 5, 2, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, nullptr};
const R_RES_ITEM r_res_item_edition_5_16 = {2800, 5, 16, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, nullptr};

/* ---- items of other subsystems (declare them here as they are built) ---- */

/* Time objects (500, 2): */
/* Crypto API objects (600/100000, 606, 800, 1600, 1610, 1611, 1700): */
/* Passphrase prompt (2000, 1): */
/* Property objects (4700, 1 and 2): */
extern const R_RES_ITEM r_res_item_props_xml;
extern const R_RES_ITEM r_res_item_props_text;
/* Kernel algorithm-object templates (600/100001, 600/100004, 600/100005): */
/* Algorithm implementations (601), entropy sources (602), curves (603),
 * software provider records (604), secret-sharing fields (605): */
/* Module handler (50, 1): */
/* Certificates and PKI objects (900, 2600, 3000, 4500, 4600, 4800): */
/* Path verification and CMS (2200, 2700): */

} // extern "C"

namespace {

/* Suite list, in type order. */
R_RES_LIST kSuiteList[] = {
    /* toolkit core: placeholders (0) */
    &r_res_item_placeholder, &r_res_item_placeholder, &r_res_item_placeholder, &r_res_item_placeholder,
    /* time objects (500, 2 [4]) */
    /* crypto API objects: crypto context (600, 100000), R_CR and parameter
     * handlers (606: 1 x4; 11; 12; 13; 14; 15 x4; 16; 17 x4; 18-23; 80 x4),
     * symmetric keys (800: 1; 3) */
    /* certificates (900: 1-17, 20-22, 25, 27-30) */
    /* crypto API objects: key contexts and codecs (1600: 1 x7; 2-14),
     * named parameters (1610: 0-3; 1611), PEM (1700: 1; 2) */
    /* passphrase prompt (2000, 1) */
    /* path verification (2200: 2-6, 10, 11) */
    /* certificate stores (2600: 1; 2) */
    /* CMS (2700: 2; 3; 4) */
    /* edition provider (2800, 5 [1, 2, 16]) */
    &r_res_item_edition_5_1, &r_res_item_edition_5_2, &r_res_item_edition_5_16,
    /* CRL (3000, 1), PKCS#12 engine (4500, 1), OCSP (4600, 1), PKCS#12 context (4800, 1) */
    /* toolkit core: status texts (4900, 200) */
    &r_res_item_status_texts,
    nullptr,
};

/* Crypto list, in type order. */
R_RES_LIST kCryptoList[] = {
    /* module handler (50, 1) */
    /* time objects (500, 2 [4]) */
    /* crypto context (600, 100000); kernel algorithm-object templates
     * (600: 100001 x13; 100004; 100005) */
    /* algorithm implementations (601) */
    /* delegating random generators (601: 100001 x2, 100003 x2) */
    &r_kalg_rand_delegate_100001, &r_kalg_rand_delegate_100001,
    &r_kalg_rand_delegate_100003, &r_kalg_rand_delegate_100003,
    /* entropy sources (602, 100) */
    /* named curves (603) */
    /* software provider records (604: 0-5) */
    /* secret-sharing fields (605, 100006) */
    /* crypto API objects (606, 800, 1600, 1610, 1611, 1700) */
    /* passphrase prompt (2000, 1) */
    /* property objects (4700: 1; 2) */
    &r_res_item_props_xml, &r_res_item_props_text,
    /* toolkit core: status texts (4900, 200) */
    &r_res_item_status_texts,
    nullptr,
};

} // namespace

extern "C" {

R_RES_LIST *R_RES_LIST_get_default(void)
{
    return kSuiteList;
}

R_RES_LIST *R_RES_LIST_get_crypto(void)
{
    return kCryptoList;
}

} // extern "C"
