// The callbacks a connection reports to (information, message and record
// callbacks: its own, else its context's), its mode bits and its read-ahead
// flag.

#include "r_ssl.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

// A callback set on the connection hides the context's one completely; the two are not chained.
// The member pointer lets one lookup serve both info_cb and msg_cb, and the result is null when
// neither object has a callback, so callers test it before the call.
R_SSL_INFO_CB pick(R_SSL_INFO_CB own, const R_SSL_CTX *ctx, R_SSL_INFO_CB R_SSL_CTX::*field)
{
    if (own != nullptr)
        return own;
    return ctx != nullptr ? ctx->*field : nullptr;
}

}  // namespace

extern "C" {

void ssl_info_event(const R_SSL *s, int where, int value)
{
    if (s == nullptr)
        return;
    R_SSL_INFO_CB cb = pick(s->info_cb, s->ctx, &R_SSL_CTX::info_cb);
    if (cb != nullptr)
        cb(s, where, value);
}

// An alert is reported twice with the same arguments: first to the information callback, then to
// the message callback. Each is looked up separately, so one may come from the connection and the
// other from the context.
void ssl_alert_event(const R_SSL *s, int where, int value)
{
    if (s == nullptr)
        return;
    ssl_info_event(s, where, value);
    R_SSL_INFO_CB cb = pick(s->msg_cb, s->ctx, &R_SSL_CTX::msg_cb);
    if (cb != nullptr)
        cb(s, where, value);
}

void ssl_record_event(R_SSL *s, int code, int value)
{
    if (s == nullptr)
        return;
    // The argument comes from the same object as the callback. Mixing them would hand a context's
    // callback the connection's argument.
    if (s->record_cb != nullptr)
        s->record_cb(s, code, value, s->record_cb_arg);
    else if (s->ctx != nullptr && s->ctx->record_cb != nullptr)
        s->ctx->record_cb(s, code, value, s->ctx->record_cb_arg);
}

void R_SSL_CTX_set_info_callback(R_SSL_CTX *ctx, R_SSL_INFO_CB cb)
{
    if (ctx != nullptr)
        ctx->info_cb = cb;
}

void R_SSL_CTX_set_msg_callback(R_SSL_CTX *ctx, R_SSL_INFO_CB cb)
{
    if (ctx != nullptr)
        ctx->msg_cb = cb;
}

void R_SSL_CTX_set_record_callback(R_SSL_CTX *ctx, R_SSL_RECORD_CB cb, void *arg)
{
    if (ctx == nullptr)
        return;
    ctx->record_cb = cb;
    ctx->record_cb_arg = arg;
}

// Adds bits to those already set and returns the resulting mask: mode 0x1 with bits 0x4 gives 0x5.
// Passing 0 just reads the mask. A null context also returns 0, the same as an empty mask.
uint32_t R_SSL_CTX_set_mode(R_SSL_CTX *ctx, uint32_t bits)
{
    if (ctx == nullptr)
        return 0;
    return ctx->mode |= bits;
}

// Clears just the given bits and returns what is left: 0x5 with bits 0x1 gives 0x4.
uint32_t R_SSL_CTX_clear_mode(R_SSL_CTX *ctx, uint32_t bits)
{
    if (ctx == nullptr)
        return 0;
    return ctx->mode &= ~bits;
}

void R_SSL_CTX_set_read_ahead(R_SSL_CTX *ctx, int yes)
{
    // Stored as 0 or 1, whatever nonzero value is passed.
    if (ctx != nullptr)
        ctx->read_ahead = yes != 0;
}

// Passing null removes the connection's own callback, so events go to the context's again.
void R_SSL_set_info_callback(R_SSL *s, R_SSL_INFO_CB cb)
{
    if (s != nullptr)
        s->info_cb = cb;
}

void R_SSL_set_msg_callback(R_SSL *s, R_SSL_INFO_CB cb)
{
    if (s != nullptr)
        s->msg_cb = cb;
}

void R_SSL_set_record_callback(R_SSL *s, R_SSL_RECORD_CB cb, void *arg)
{
    if (s == nullptr)
        return;
    s->record_cb = cb;
    s->record_cb_arg = arg;
}

uint32_t R_SSL_set_mode(R_SSL *s, uint32_t bits)
{
    if (s == nullptr)
        return 0;
    return s->mode |= bits;
}

uint32_t R_SSL_clear_mode(R_SSL *s, uint32_t bits)
{
    if (s == nullptr)
        return 0;
    return s->mode &= ~bits;
}

void R_SSL_set_read_ahead(R_SSL *s, int yes)
{
    if (s != nullptr)
        s->read_ahead = yes != 0;
}

int R_SSL_get_read_ahead(const R_SSL *s)
{
    return s != nullptr ? s->read_ahead : 0;
}

int R_SSL_get_state(const R_SSL *s)
{
    return s != nullptr ? s->state : 0;
}

}  // extern "C"
