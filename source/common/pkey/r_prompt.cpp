// The passphrase prompt object and its console dialogue: a callback of the
// application, a line reader behind a built-in callback, or the console
// with confirmation when encrypting. Every buffer that held a passphrase is
// wiped on every way out.
#include "source/common/pkey/r_prompt_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "source/common/pkey/r_console.h"
#include "source/common/pkey/r_pkey_int.h"

#include <cstdio>
#include <cstring>

namespace {

/* The console reads lines of at most 79 characters. */
constexpr size_t kConsoleLine = 80;
constexpr int kAttempts = 3;
constexpr size_t kRetryText = 128;

}  // namespace

// State of one prompt. It owns its copies of text and text2 and the context obtained in
// r_prompt_new; callback, cb_data and reader are kept as plain pointers and are not released with
// it.
struct R_PROMPT {
    // Filled in by R_PROMPT_new_ef once the constructor has returned, not by r_prompt_new itself.
    const R_PROMPT_METHOD *method;
    R_LIB_CTX *lib;
    R_MEM *mem;
    char *text;
    char *text2;
    // Enforced only when the password function is used; a negative value counts as zero.
    int32_t min_len;
    R_LOCK_SET *locks;
    // Starts at 1 and is changed through r_lock_add, up in r_prompt_ctrl and down in
    // r_prompt_free.
    int32_t refs;
    // Null selects the process-wide password function in r_prompt_get_passphrase.
    R_PROMPT_CB callback;
    void *cb_data;
    // A reader function stored as an untyped pointer. Which signature it has is known only from
    // the built-in callback installed beside it, so the two must be set as a pair.
    void *reader;
};

extern "C" {

/* The process-wide password function, initially the console prompt. */
static R_PASSWORD_FN g_password_fn = ri_pem_prompt_password_ex;

// Works in two local line buffers and copies to buf only after success, so a failed dialogue
// leaves the caller's buffer as it was. Only a mismatch leads to another attempt; a console error
// or the end of input stops the loop.
int ri_pem_prompt_password_ex(char *buf, unsigned int size, const char *text, int confirm, int *eof)
{
    char first[kConsoleLine];
    char second[kConsoleLine];
    int st = R_ERROR_FAILED;
    int end = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int cut = 0;
        if (r_console_write(text) != 0) {
            st = R_ERROR_IO;
            break;
        }
        if (r_console_read_line(first, sizeof(first), &cut, &end) != 0) {
            st = R_ERROR_IO;
            break;
        }
        if (cut)
            r_console_write("Passphrase too long: only its first 79 characters are used\n");
        // Tested before the end of input, so without confirmation a last line that also ends the
        // input is still accepted.
        if (!confirm) {
            st = 0;
            break;
        }
        if (end) {
            /* Nothing more can be read for the confirmation. */
            st = R_ERROR_FAILED;
            break;
        }
        if (r_console_write("Verifying password - ") != 0 || r_console_write(text) != 0) {
            st = R_ERROR_IO;
            break;
        }
        if (r_console_read_line(second, sizeof(second), &cut, &end) != 0) {
            st = R_ERROR_IO;
            break;
        }
        // Both entries are limited to 79 characters, so two longer passphrases that differ only
        // after that point count as equal.
        if (std::strcmp(first, second) == 0) {
            st = 0;
            break;
        }
        r_console_write("Verify failure\n");
        st = R_ERROR_FAILED;
        // With the input ended, a further attempt would have nothing to read.
        if (end)
            break;
    }
    if (st == 0) {
        const size_t n = std::strlen(first);
        // The terminator must fit as well: 8 characters need a size of at least 9.
        if (n < size)
            std::memcpy(buf, first, n + 1);
        else
            st = R_ERROR_BUFFER_TOO_SMALL;
    }
    // Reported on failure too, because r_prompt_get_passphrase uses it to decide whether asking
    // again makes sense.
    if (eof)
        *eof = end;
    R_MEM_cleanse(first, sizeof(first));
    R_MEM_cleanse(second, sizeof(second));
    return st;
}

int ri_pem_prompt_password(char *buf, unsigned int size, const char *text, int confirm)
{
    return ri_pem_prompt_password_ex(buf, size, text, confirm, nullptr);
}

int r_password_fn_call(char *buf, unsigned int size, const char *text, int confirm, int *eof)
{
    if (!g_password_fn)
        return R_ERROR_NOT_AVAILABLE;
    return g_password_fn(buf, size, text, confirm, eof);
}

// Setting null switches the console path off: r_password_fn_call then fails before buf is touched.
// The exchange takes no lock, so make it before other threads can prompt.
R_PASSWORD_FN r_password_fn_set(R_PASSWORD_FN fn)
{
    R_PASSWORD_FN old = g_password_fn;
    g_password_fn = fn;
    return old;
}

// Reads no line itself: it fetches a property through the prompt's method table. reader_cb uses it
// to obtain the stored reader function.
int r_reader_read_line(R_PROMPT *prompt, int id, void *out)
{
    if (!prompt || !out)
        return R_ERROR_NULL_ARG;
    if (!prompt->method || !prompt->method->get_info)
        return R_ERROR_NOT_SUPPORTED;
    return prompt->method->get_info(prompt, id, out);
}

/* Built-in callbacks over a line reader. */
static int reader_cb(R_PROMPT *prompt, char *buf, int size, const char *text, int verify, bool with_prompt)
{
    if (!prompt || !buf || size < 1)
        return 1;
    // Leaves an empty string behind if no reader is found.
    buf[0] = '\0';
    void *reader = nullptr;
    if (r_reader_read_line(prompt, R_PROMPT_INFO_READER, &reader) != 0 || !reader)
        return 1; /* no reader: no passphrase */
    // with_prompt must agree with how the reader was registered, since it picks the function type
    // the stored pointer is called through.
    int n = with_prompt ? reinterpret_cast<R_PROMPT_READER>(reader)(buf, size, text, verify)
                        : reinterpret_cast<R_PROMPT_READER_NP>(reader)(buf, size, verify);
    // Keeps the terminator inside the buffer when the reader reports more than fits: with size 80,
    // a result of 100 becomes 79.
    if (n > size - 1)
        n = size - 1;
    if (n >= 0)
        buf[n] = '\0';
    // A negative result and an empty line both count as failure, so this path does not deliver an
    // empty passphrase.
    return n < 1 ? 1 : 0;
}

int ri_prompt_reader_cb(R_PROMPT *prompt, char *buf, int size, const char *text, int verify)
{
    return reader_cb(prompt, buf, size, text, verify, true);
}

int ri_prompt_reader_np_cb(R_PROMPT *prompt, char *buf, int size, const char *text, int verify)
{
    return reader_cb(prompt, buf, size, text, verify, false);
}

int r_prompt_new(R_LIB_CTX *lib, R_MEM *mem, R_PROMPT **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (!mem && (st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem)) != 0)
        return st;
    R_PROMPT *p = nullptr;
    // Zeroed memory gives the defaults: no callback, no texts and a minimum length of 0.
    if ((st = R_MEM_zalloc(mem, sizeof(R_PROMPT), reinterpret_cast<void **>(&p))) != 0)
        return st;
    p->mem = mem;
    p->refs = 1;
    st = R_LIB_CTX_get_snapshot(lib, &p->lib);
    if (!st)
        st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_LOCK_SET, &p->locks);
    // The object is released directly here, not through r_prompt_free, because the reference count
    // needs the lock set that may not have been obtained.
    if (st) {
        R_LIB_CTX_delete(p->lib);
        R_MEM_free(mem, p);
        return st;
    }
    *out = p;
    return 0;
}

int r_prompt_free(R_PROMPT *p)
{
    if (!p)
        return 0;
    // A nonzero result means other holders remain. With two references the first call stops here
    // and the second one tears the object down.
    if (r_lock_add(p->locks, R_LOCK_OBJ_REFS, &p->refs, -1) != 0)
        return 0;
    R_MEM *mem = p->mem;
    if (p->text)
        R_MEM_free(mem, p->text);
    if (p->text2)
        R_MEM_free(mem, p->text2);
    R_LIB_CTX_delete(p->lib);
    R_MEM_free(mem, p);
    return 0;
}

// Command 1 takes a further reference, to be balanced by one r_prompt_free; the last two
// parameters are ignored.
int r_prompt_ctrl(R_PROMPT *p, int cmd, int, void *)
{
    if (!p)
        return R_ERROR_NULL_ARG;
    if (cmd != 1)
        return R_ERROR_NOT_SUPPORTED;
    r_lock_add(p->locks, R_LOCK_OBJ_REFS, &p->refs, 1);
    return 0;
}

// The type behind out depends on id, so the caller must pass a pointer to the matching type. Texts
// are handed out without a copy and stay valid only until they are replaced or the prompt is
// freed.
int r_prompt_get_info(R_PROMPT *p, int id, void *out)
{
    if (!p || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_PROMPT_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = p->lib; return 0;
    case R_PROMPT_INFO_TEXT: *static_cast<const char **>(out) = p->text; return 0;
    case R_PROMPT_INFO_MIN_LEN: *static_cast<int32_t *>(out) = p->min_len; return 0;
    case R_PROMPT_INFO_MEM: *static_cast<R_MEM **>(out) = p->mem; return 0;
    case R_PROMPT_INFO_CALLBACK: *static_cast<R_PROMPT_CB *>(out) = p->callback; return 0;
    // The three reader ids share one field, so the answer does not tell which kind of reader was
    // set.
    case R_PROMPT_INFO_READER_CB:
    case R_PROMPT_INFO_READER_NP:
    case R_PROMPT_INFO_READER: *static_cast<void **>(out) = p->reader; return 0;
    case R_PROMPT_INFO_CB_DATA: *static_cast<void **>(out) = p->cb_data; return 0;
    case R_PROMPT_INFO_TEXT2: *static_cast<const char **>(out) = p->text2; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

// Frees the old text before copying the new one, so text must not be the string now held in the
// slot. After a null text or a failed copy the slot is empty, and r_prompt_get_passphrase falls
// back to its default for the main text.
static int replace_text(R_PROMPT *p, char **slot, const char *text)
{
    if (*slot)
        R_MEM_free(p->mem, *slot);
    *slot = nullptr;
    if (!text)
        return R_ERROR_NULL_ARG;
    return R_MEM_strdup(p->mem, text, slot);
}

int r_prompt_set_info(R_PROMPT *p, int id, void *value)
{
    if (!p)
        return R_ERROR_NULL_ARG;
    switch (id) {
    // Both are fixed at creation, because the prompt is later released with them.
    case R_PROMPT_INFO_LIB_CTX:
    case R_PROMPT_INFO_MEM: return R_ERROR_DENIED;
    case R_PROMPT_INFO_TEXT: return replace_text(p, &p->text, static_cast<const char *>(value));
    // The length is passed by address and copied, unlike the callback ids, where value is itself
    // the pointer to store.
    case R_PROMPT_INFO_MIN_LEN:
        if (!value)
            return R_ERROR_NULL_ARG;
        p->min_len = *static_cast<const int32_t *>(value);
        return 0;
    case R_PROMPT_INFO_CALLBACK: p->callback = reinterpret_cast<R_PROMPT_CB>(value); return 0;
    case R_PROMPT_INFO_READER_CB:
    case R_PROMPT_INFO_READER_NP:
        // The callback is switched even when value is null; the reader set earlier then stays in
        // use.
        p->callback = id == R_PROMPT_INFO_READER_CB ? ri_prompt_reader_cb : ri_prompt_reader_np_cb;
        if (value)
            p->reader = value;
        return 0;
    case R_PROMPT_INFO_CB_DATA: p->cb_data = value; return 0;
    case R_PROMPT_INFO_READER: p->reader = value; return 0;
    case R_PROMPT_INFO_TEXT2: return replace_text(p, &p->text2, static_cast<const char *>(value));
    default: return R_ERROR_BAD_VALUE;
    }
}

int r_prompt_get_passphrase(R_PROMPT *p, int verify, unsigned int size, char *buf, unsigned int *out_len)
{
    const char *text = p->text ? p->text : R_PROMPT_DEFAULT_TEXT;
    if (!size)
        return R_ERROR_FAILED;
    // An application callback gets one try and min_len is not applied to its result; the callback
    // can read it through the prompt.
    if (p->callback) {
        buf[0] = '\0';
        if (p->callback(p, buf, static_cast<int>(size), text, verify) != 0) {
            R_MEM_cleanse(buf, size);
            return R_ERROR_FAILED;
        }
        // Ends the text within the buffer before it is measured, in case the callback filled every
        // byte.
        buf[size - 1] = '\0';
        *out_len = static_cast<unsigned int>(std::strlen(buf));
        return 0;
    }
    char retry[kRetryText];
    for (;;) {
        int eof = 0;
        if (r_password_fn_call(buf, size, text, verify, &eof) != 0)
            break;
        const size_t n = std::strlen(buf);
        // A negative minimum is raised to 0 first; cast directly to size_t it would become a huge
        // value that no passphrase reaches.
        if (n >= static_cast<size_t>(p->min_len < 0 ? 0 : p->min_len)) {
            *out_len = static_cast<unsigned int>(n);
            return 0;
        }
        // The rejected entry is wiped before the user is asked again.
        R_MEM_cleanse(buf, size);
        if (eof)
            break; /* input ended: asking again would get nothing */
        std::snprintf(retry, sizeof(retry),
                      "Phrase must be at least %d characters, Try again: ", static_cast<int>(p->min_len));
        text = retry;
    }
    R_MEM_cleanse(buf, size);
    return R_ERROR_FAILED;
}

static const R_PROMPT_METHOD kPromptMethod = {r_prompt_new,      r_prompt_free,     r_prompt_ctrl,
                                              r_prompt_get_info, r_prompt_set_info, r_prompt_get_passphrase};

// Makes the method table available as a resource; R_PROMPT_new_ef asks for the same type with
// subtype 1.
const R_RES_ITEM r_prompt_item = {
    R_PROMPT_RES_TYPE, 1, 0, 0, &r_res_provider_default, r_res_item_method_default, nullptr, &kPromptMethod};

int R_PROMPT_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, void *, R_PROMPT **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_LIB_CTX_get_resource_impl(lib_ctx, R_PROMPT_RES_TYPE, 1, 0, nullptr, &impl);
    if (st)
        return st;
    const R_PROMPT_METHOD *m = static_cast<const R_PROMPT_METHOD *>(impl);
    if (!mem && (st = r_lib_ctx_call_get_info(lib_ctx, R_LIB_CTX_INFO_MEM, &mem)) != 0)
        return st;
    R_PROMPT *p = nullptr;
    if ((st = m->new_prompt(lib_ctx, mem, &p)) != 0)
        return st;
    // Must be set before the prompt is handed out: the public calls go through this table, and
    // R_PROMPT_delete frees nothing without it.
    p->method = m;
    *out = p;
    return 0;
}

// Drops one reference and clears the caller's pointer, even when other holders keep the object
// alive.
int R_PROMPT_delete(R_PROMPT **prompt)
{
    if (!prompt)
        return R_ERROR_NULL_ARG;
    if (*prompt && (*prompt)->method)
        (*prompt)->method->free_prompt(*prompt);
    *prompt = nullptr;
    return 0;
}

int R_PROMPT_set_info(R_PROMPT *prompt, int id, void *value)
{
    // Null is let through only for the two ids that install a built-in callback, where it means
    // keeping the present reader.
    if (!prompt || (!value && id != R_PROMPT_INFO_READER_CB && id != R_PROMPT_INFO_READER_NP))
        return R_ERROR_NULL_ARG;
    if (!prompt->method->set_info)
        return R_ERROR_NOT_AVAILABLE;
    return prompt->method->set_info(prompt, id, value);
}

int R_PROMPT_get_info(R_PROMPT *prompt, int id, void *out)
{
    if (!prompt || !out)
        return R_ERROR_NULL_ARG;
    return prompt->method->get_info(prompt, id, out);
}

int R_PROMPT_get_passphrase(R_PROMPT *prompt, int verify, unsigned int size, char *buf, unsigned int *out_len)
{
    if (!prompt || !prompt->method || !prompt->method->get_passphrase || !buf || !out_len)
        return R_ERROR_NULL_ARG;
    return prompt->method->get_passphrase(prompt, verify, size, buf, out_len);
}

// Null data leaves the earlier cb_data in place instead of clearing it.
int r_prompt_set_callback(R_PROMPT *prompt, R_PROMPT_CB cb, void *data)
{
    int st = R_PROMPT_set_info(prompt, R_PROMPT_INFO_CALLBACK, reinterpret_cast<void *>(cb));
    if (!st && data)
        st = R_PROMPT_set_info(prompt, R_PROMPT_INFO_CB_DATA, data);
    return st;
}

// Stops at the first failure and keeps what was already set. A null reader is skipped, but a null
// text is refused before the old one is freed.
int r_prompt_set_text_min_cb(R_PROMPT *prompt, const char *text, int32_t min_len, void *reader)
{
    int st = R_PROMPT_set_info(prompt, R_PROMPT_INFO_TEXT, const_cast<char *>(text));
    if (!st)
        st = R_PROMPT_set_info(prompt, R_PROMPT_INFO_MIN_LEN, &min_len);
    if (!st && reader)
        st = R_PROMPT_set_info(prompt, R_PROMPT_INFO_READER, reader);
    return st;
}

}  // extern "C"
