/*
 * Reading and writing handshake message fields, shared by the client and the server state machines: a
 * bounds-checked reader over one message body, big-endian writers, and the size limit of certificate-bearing
 * messages. Internal (C++ only).
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H
#define HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H

#include <stddef.h>

#include <vector>

#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace ssl_io {

using Bytes = std::vector<unsigned char>;

// Largest certificate-bearing message when neither the connection nor its context sets one.
constexpr size_t kDefaultMaxCertList = 102400;

// A bounds-checked reader over one message body: every read fails, leaving nothing taken, when the body is short.
class Reader {
public:
    Reader(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    size_t left() const
    {
        return n_ - off_;
    }
    const unsigned char *here() const
    {
        return p_ + off_;
    }
    bool u8(unsigned *v)
    {
        if (left() < 1)
            return false;
        *v = p_[off_++];
        return true;
    }
    bool u16(unsigned *v)
    {
        if (left() < 2)
            return false;
        *v = static_cast<unsigned>(p_[off_]) << 8 | p_[off_ + 1];
        off_ += 2;
        return true;
    }
    bool u24(size_t *v)
    {
        if (left() < 3)
            return false;
        *v = static_cast<size_t>(p_[off_]) << 16 | static_cast<size_t>(p_[off_ + 1]) << 8 | p_[off_ + 2];
        off_ += 3;
        return true;
    }
    bool bytes(size_t n, const unsigned char **out)
    {
        if (left() < n)
            return false;
        *out = p_ + off_;
        off_ += n;
        return true;
    }

private:
    const unsigned char *p_;
    size_t n_;
    size_t off_ = 0;
};

inline void put16(Bytes &b, size_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

inline void put24(Bytes &b, size_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 16));
    put16(b, v);
}

// The size limit of a certificate-bearing message: the connection's, else the context's, else the default.
inline size_t cert_limit(const R_SSL *s)
{
    if (s->max_cert_list != 0)
        return s->max_cert_list;
    if (s->ctx != nullptr && s->ctx->max_cert_list != 0)
        return s->ctx->max_cert_list;
    return kDefaultMaxCertList;
}

// Reads one handshake message into c's reader fields (msg, got, need, msg_type, reuse): the 4-byte header in state
// st_header, then the body in st_body, into c->msg[0, c->need). A message kept by the state before (reuse) is handed
// out again. A type other than expected (kAnyType: any) or a body over max ends through fail(s, func, reason,
// alert). 1 when whole; <= 0 to return to the caller (nothing lost: the next call goes on where this one stopped).
constexpr int kAnyType = -1;
constexpr size_t kHsHeader = 4;
template <class Handshake, class Fail>
int read_message(R_SSL *s, Handshake *c, int st_header, int st_body, int expected, size_t max, int func, Fail fail)
{
    if (c->reuse) {
        c->reuse = 0;
        if (expected != kAnyType && c->msg_type != expected)
            return fail(s, func, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
        s->state = st_body;
        return 1;
    }
    if (s->state == st_header) {
        if (c->got == 0)
            c->msg.assign(kHsHeader, 0);
        while (c->got < kHsHeader) {
            int n =
                ssl3_read_bytes(s, SSL3_RT_HANDSHAKE, c->msg.data() + c->got, static_cast<int>(kHsHeader - c->got), 0);
            if (n <= 0) {
                s->rwstate = SSL_READING;
                return n;
            }
            c->got += static_cast<size_t>(n);
        }
        int type = c->msg[0];
        if (expected != kAnyType && type != expected)
            return fail(s, func, R_SSL_R_UNEXPECTED_MESSAGE, SSL_ALERT_UNEXPECTED_MESSAGE);
        size_t size = static_cast<size_t>(c->msg[1]) << 16 | static_cast<size_t>(c->msg[2]) << 8 | c->msg[3];
        if (size > max)
            return fail(s, func, R_SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_ALERT_ILLEGAL_PARAMETER);
        c->msg_type = type;
        c->need = size;
        c->msg.assign(size, 0);
        c->got = 0;
        s->state = st_body;
    }
    while (c->got < c->need) {
        int want = static_cast<int>(c->need - c->got);
        int n = ssl3_read_bytes(s, SSL3_RT_HANDSHAKE, c->msg.data() + c->got, want, 0);
        if (n <= 0) {
            s->rwstate = SSL_READING;
            return n;
        }
        c->got += static_cast<size_t>(n);
    }
    c->got = 0;
    return 1;
}

// Runs a handshake's states through step until done_state or a step that returns <= 0, between raising and
// lowering the in-handshake count: the start event on entering a start state, the loop event after each change
// of state (the callback sees the state just left), the exit event with a failing step's result, which is
// returned; 1 when done_state is reached.
template <class Handshake, class IsStart, class Step>
int run_states(R_SSL *s, Handshake *c, int done_state, int loop_event, int exit_event, IsStart is_start, Step step)
{
    ++s->s3->in_handshake;
    int ret = 1;
    while (s->state != done_state) {
        int before = s->state;
        if (is_start(before))
            ssl_info_event(s, R_SSL_CB_HANDSHAKE_START, 1);
        ret = step(s, c);
        if (ret <= 0)
            break;
        if (s->state != before) {
            int now = s->state;
            s->state = before;
            ssl_info_event(s, loop_event, 1);
            s->state = now;
        }
    }
    --s->s3->in_handshake;
    if (ret <= 0)
        ssl_info_event(s, exit_event, ret);
    return ret;
}

}  // namespace ssl_io

#endif /* HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H */
