/*
 * Reading and writing handshake message fields, shared by the client and the server state machines: a
 * bounds-checked reader over one message body, big-endian writers, and the size limit of certificate-bearing
 * messages. Internal (C++ only).
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H
#define HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H

#include <stddef.h>

#include <vector>

#include "source/tlsk/ssl/ssl_int.h"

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

}  // namespace ssl_io

#endif /* HALV_SOURCE_TLSK_SSL_SSL_MSG_IO_H */
