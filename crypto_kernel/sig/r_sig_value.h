/*
 * The DER form of a two-number signature value, SEQUENCE { INTEGER r,
 * INTEGER s }, and its fixed-width form r || s, in which each number is
 * left-padded to the same width. ECDSA and DSA both speak it; each names the
 * width (the octets of its group order) and the longest length field it takes.
 */
#ifndef CRYPTO_KERNEL_SIG_R_SIG_VALUE_H
#define CRYPTO_KERNEL_SIG_R_SIG_VALUE_H

#include <cstddef>
#include <cstdint>

namespace r_sig_value {

/* Octets of the DER form of raw (r || s, 2 * width octets). */
size_t der_size(const unsigned char *raw, size_t width);

/* Writes the DER form of raw (r || s, 2 * width octets) to out, which has
 * room for der_size(raw, width) octets, and answers its size. Each INTEGER is
 * minimal: leading zero octets dropped, a zero octet put before a high bit. */
size_t encode(const unsigned char *raw, size_t width, unsigned char *out);

/* The longest DER form of numbers of width octets. */
size_t max_der_size(size_t width);

/* Reads a strict DER signature value of exactly sig_len octets into raw
 * (2 * width octets, each number right-aligned in its half): definite
 * minimal lengths of at most max_length_octets octets, two minimal
 * non-negative INTEGERs of at most width octets each, nothing after them.
 * False for every other encoding. */
bool decode(const unsigned char *sig, size_t sig_len, size_t width, uint8_t max_length_octets, unsigned char *raw);

}  // namespace r_sig_value

#endif
