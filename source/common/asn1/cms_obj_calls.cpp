// Calls that the CMS stream code makes on CMS objects through their method
// tables: two controls (R_OBJ_SLOT_CONTROL) and the entry list (R_OBJ_SLOT_CTRL).
#include <stdint.h>
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_int.h"

namespace {

using InfoFn = int (*)(void *, int, void *);
using CtrlFn = int (*)(void *, int, int, void *);

// A CMS object answers its information through the generic control slot and
// takes its controls through the control slot.
constexpr int kSlotInfo = R_OBJ_SLOT_CTRL;
constexpr int kSlotCtrl = R_OBJ_SLOT_CONTROL;

// The controls are meant for CMS objects only; their tables say so with
// kind 2 in the word that follows the version.
bool is_cms_kind(const void *obj)
{
    const void *table = *static_cast<const void *const *>(obj);
    if (table == nullptr)
        return false;
    int32_t header[2];
    memcpy(header, table, sizeof(header));
    return header[1] == R_CMS_OBJ_KIND;
}

int cms_ctrl(void *obj, int cmd, void *arg)
{
    if (obj == nullptr)
        return R_ERROR_NULL_ARG;
    if (!is_cms_kind(obj))
        return R_ERROR_NOT_SUPPORTED;
    CtrlFn ctrl = reinterpret_cast<CtrlFn>(r_obj_slot(obj, kSlotCtrl));
    if (ctrl == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return ctrl(obj, cmd, 0, arg);
}

int cms_info(void *obj, int id, void *out)
{
    InfoFn info = reinterpret_cast<InfoFn>(r_obj_slot(obj, kSlotInfo));
    if (info == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return info(obj, id, out);
}

}  // namespace

extern "C" {

int r_cms_obj_verify(void *obj, const void *data, int32_t value, int32_t value2)
{
    R_CMS_OBJ_VERIFY_ARG arg = {data, value, value2};
    return cms_ctrl(obj, R_CMS_OBJ_CTRL_VERIFY, &arg);
}

int r_cms_obj_verify_chains(void *obj, const void *data, int32_t value, int32_t value2, int32_t value3)
{
    R_CMS_OBJ_CHAIN_ARG arg = {data, value, value2, value3};
    return cms_ctrl(obj, R_CMS_OBJ_CTRL_VERIFY_CHAINS, &arg);
}

int r_cms_obj_get_entry(void *obj, int32_t index, void **out)
{
    if (obj == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CMS_ENTRY_ARG arg = {index, nullptr};
    int st = cms_info(obj, R_CMS_INFO_ENTRY, &arg);
    if (st == 0)
        *out = arg.out;
    return st;
}

int r_cms_obj_entry_count(void *obj, int32_t *count)
{
    if (obj == nullptr || count == nullptr)
        return R_ERROR_NULL_ARG;
    return cms_info(obj, R_CMS_INFO_ENTRY_COUNT, count);
}

}  // extern "C"
