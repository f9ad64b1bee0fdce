/*
 * Streams and buffers: the toolkit's internal calls.
 */
#ifndef HALV_R_BIO_INT_H
#define HALV_R_BIO_INT_H

#include "r_bio.h"

#ifdef __cplusplus
extern "C" {
#endif

int r_buf_reserve(R_BUF *buf, uint32_t need, uint32_t flags);

void r_bio_set_retry_read(R_BIO *bio);

void r_bio_clear_retry(R_BIO *bio);

void r_bio_copy_retry(R_BIO *bio, const R_BIO *other);

void r_bio_copy_retry_ex(R_BIO *bio, const R_BIO *other);

int r_obj_has_flag8(const R_BIO *bio);

void r_bio_up_ref(R_BIO *bio);

R_BIO *r_bio_up_ref_ret(R_BIO *bio);

int32_t r_atomic_inc(int32_t *counter);

int32_t r_atomic_dec(int32_t *counter);

void r_bio_pop_free(R_BIO **bio);

long r_bio_ctrl_common(R_BIO *bio, int cmd, long num, void *ptr, R_BIO *next);

const R_BIO_METHOD *r_bio_mem_method(void);

int r_bio_file_new(R_MEM *mem, uint32_t flags, FILE *file, R_BIO **out);

const R_BIO_METHOD *r_bio_file_method(void);

R_BIO *ri_file_open(R_MEM *mem, const wchar_t *path, const wchar_t *mode);

/* Wait in microseconds between control retries (negative counts as 0). */
void r_sleep_us(long usec);

int r_bio_state_name(int state, int size, char *buffer);

/* "OP" (type 0x224): a streaming ASN.1 coder over the next stream, driven
 * by the program (32-bit words ending with 0) with the item list. Reading
 * consumes an encoding from the next stream and returns the content the
 * program delivers (command 71 into the caller's buffer); writing makes the
 * caller's bytes the stream input (item (1, 16)) of the encoding the program
 * builds, which goes to the next stream. A program marks the end of a part
 * (header, content, trailer) with the signal 0x1000; the filter then sets
 * the end-of-content flag and moves to its next state (a write that ends the
 * header returns -1 with the retry flag, and the caller repeats it). Reads
 * return -1 with the retry flag while input is missing, 0 when the program
 * has finished. Control 151 ends the content and writes the rest of the
 * encoding (1 done, 0 the next stream holds output back, -1 failure); 11
 * writes staged output and flushes the next stream; 101 drives reading
 * through the header; 146, 148 and 200 give -1; 149, 150 and 152 as for the
 * converter; others go to the next stream. */
int r_bio_new_op(R_MEM *mem, uint32_t flags, R_ITEM_LIST *list, const uint32_t *program, R_BIO *next, R_BIO **out);

/* "OP DER converter" (type 0x224): reads a whole BER encoding from the next
 * stream (until it reads 0, or -1 with the end-of-content flag) and serves
 * its DER form. Reads return -1 with the retry flag while input is being
 * collected, and -1 without it for input that is not BER. Controls 149, 150
 * and 152 as for the tracing filters; 200 starts over; everything else goes
 * to the next stream. */
int r_bio_new_der_converter(R_MEM *mem, uint32_t flags, R_BIO *next, R_BIO **out);

int r_bio_der_state_name(int state, int size, char *buffer);

/* "R_CR digest" (type 0x208): passes reads and writes through unchanged and
 * digests every byte that passes, in either direction. gets (buffer, size)
 * writes the digest value and returns its length (-1 when the buffer is
 * smaller than the digest or the final step fails); the digest then starts
 * over. Control 200 starts the digest over, 190 tells whether anything was
 * read; others go to the next stream. Needs one of the two contexts: a
 * given crypto context is shared (a reference is taken), else one is made
 * from the library context. */
int r_bio_new_digest_filter(R_LIB_CTX *lib_ctx, R_CR_CTX *cr_ctx, R_MEM *mem, uint32_t flags, int alg_id, R_BIO *next,
                            R_BIO **out);

/* "R_CR cipher" (type 0x20A): encrypts what is written to the next stream
 * and decrypts what is read from it, with cipher objects made from the
 * algorithm parameters (algorithm and IV; a reference is taken) and keyed
 * with the key (kept by the caller for the filter's life).
 *
 * Writing: a write returns its length once its ciphertext is with the next
 * stream. When the next stream holds output back (retry flag), the write
 * returns -1 with the next stream's retry flags; the caller's bytes are
 * taken already, and the caller repeats the same call, which only finishes
 * that output. Control 151 (or 11) ends the message: the last block goes
 * out and the next stream is flushed (its result is returned; 0 with the
 * retry flag while output is held back, -1 on failure); the next write
 * starts a new message.
 *
 * Reading returns plaintext, -1 with the retry flag while the ciphertext
 * read so far yields none, 0 at the end of the message, and -1 without the
 * retry flag for a message that does not decrypt (bad padding, truncated
 * block). Switching between reading and writing drops the message in
 * progress. Controls 153 and 158 as above; 1 starts over and goes to the
 * next stream; 147 and 200 give -1; others go to the next stream. */
int r_bio_new_cipher_filter(R_ALG_PARAMS *source, R_MEM *mem, uint32_t flags, R_SKEY *key, R_BIO *next, R_BIO **out);

/* The memory object a stream allocates from; null for a null stream. */
R_MEM *ri_bio_memory(R_BIO *bio);

#ifdef __cplusplus
}
#endif

#endif
