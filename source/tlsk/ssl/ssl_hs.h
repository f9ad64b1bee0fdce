/*
 * The handshake core both ends share: the named message types, reasons, certificate types,
 * signature pairs and states of the SSL 3.0 / TLS 1.0-1.2 handshake, the values both state machines keep, and the
 * steps the client and the server take alike (framing and sending a flight, ChangeCipherSpec, writing and checking
 * Finished, the flush, the session kept at the end). Internal (C++ only).
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_HS_H
#define HALV_SOURCE_TLSK_SSL_SSL_HS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "r_cert.h"
#include "r_pkey.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_msg_io.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace ssl_hs {

using Bytes = std::vector<unsigned char>;

// Handshake message types.
enum MsgType : int {
    kMtHelloRequest = 0,
    kMtClientHello = 1,
    kMtServerHello = 2,
    kMtCertificate = 11,
    kMtServerKeyExchange = 12,
    kMtCertificateRequest = 13,
    kMtServerDone = 14,
    kMtCertificateVerify = 15,
    kMtClientKeyExchange = 16,
    kMtFinished = 20,
    kMtCertificateUrl = 21,
    kMtCertificateStatus = 22,
};

// Error reasons of the handshake without a name in the public reason list (the numbers the error queue shows).
enum Reason : int {
    kReasonKeyRefused = 1114,          // the key validation hook refused a key
    kReasonKeyCallback = 1115,         // the key validation callback failed
    kReasonUnreadableKeyUsage = 1307,  // the server certificate's keyUsage cannot be read
};

// Certificate types of CertificateRequest.
enum CertType : unsigned char {
    kCertTypeRsaSign = 1,
    kCertTypeDssSign = 2,
    kCertTypeRsaEphemeralDh = 5,
    kCertTypeDssEphemeralDh = 6,
    kCertTypeEcdsaSign = 64,
    kCertTypeRsaFixedEcdh = 65,
    kCertTypeEcdsaFixedEcdh = 66,
};

// Hash and signature codes of signature_algorithms.
enum HashCode : unsigned char {
    kHashSha1 = 2,
    kHashSha224 = 3,
    kHashSha256 = 4,
    kHashSha384 = 5,
    kHashSha512 = 6,
};
enum SigCode : unsigned char {
    kSigRsa = 1,
    kSigDsa = 2,
    kSigEcdsa = 3,
};

// The signalling suite value a first ClientHello carries for secure renegotiation.
constexpr unsigned char kScsvHigh = 0x00, kScsvLow = 0xff;

// A hash and signature pair with the algorithm that signs or verifies under it.
struct SigAlg {
    unsigned char hash;
    unsigned char sig;
    int alg;
};
// The pairs both ends offer, ask for and accept, strongest digest first. MD5 has no row.
constexpr SigAlg kSigAlgs[] = {
    {kHashSha512, kSigRsa, R_CR_ID_SHA512_RSA},     {kHashSha512, kSigDsa, R_CR_ID_SHA512_DSA},
    {kHashSha512, kSigEcdsa, R_CR_ID_SHA512_ECDSA}, {kHashSha384, kSigRsa, R_CR_ID_SHA384_RSA},
    {kHashSha384, kSigDsa, R_CR_ID_SHA384_DSA},     {kHashSha384, kSigEcdsa, R_CR_ID_SHA384_ECDSA},
    {kHashSha256, kSigRsa, R_CR_ID_SHA256_RSA},     {kHashSha256, kSigDsa, R_CR_ID_SHA256_DSA},
    {kHashSha256, kSigEcdsa, R_CR_ID_SHA256_ECDSA}, {kHashSha224, kSigRsa, R_CR_ID_SHA224_RSA},
    {kHashSha224, kSigDsa, R_CR_ID_SHA224_DSA},     {kHashSha224, kSigEcdsa, R_CR_ID_SHA224_ECDSA},
    {kHashSha1, kSigRsa, R_CR_ID_SHA1_RSA},         {kHashSha1, kSigDsa, R_CR_ID_SHA1_DSA},
    {kHashSha1, kSigEcdsa, R_CR_ID_SHA1_ECDSA},
};
constexpr size_t kSigAlgCount = sizeof kSigAlgs / sizeof kSigAlgs[0];

// The row of a pair; null when the pair has none.
const SigAlg *find_sigalg(unsigned hash, unsigned sig);
// The signature code of a certificate entry's key kind (SSL_PKEY_*).
unsigned char sig_of_kind(int kind);
// The hash a suite's PRF uses: SHA-384 for the SHA-384 suites, else SHA-256.
unsigned char prf_hash(const R_SSL_CIPHER *suite);
// The pair to sign with under a key of signature code sig: among the peer's pairs (hash, sig bytes in its order)
// that have a row, the first with the suite's PRF digest, else the first; null when none fits.
const SigAlg *pick_sigalg(const Bytes &peer_pairs, unsigned char sig, const R_SSL_CIPHER *suite);

// The state reached when the handshake is done, for both ends.
constexpr int kStOk = 0x0003;

// Client states (the second value of a pair: the message is being sent or its body read). R_SSL_get_state and the
// information callback show these values.
namespace clnt {
enum State : int {
    kStFlush = 0x1100,
    kStHelloRequestSeen = 0x1101,  // shown to the information callback when a HelloRequest arrives
    kStHello = 0x1110,
    kStHelloSend = 0x1111,
    kStSrvHello = 0x1120,
    kStSrvHelloBody = 0x1121,
    kStSrvHelloExt = 0x1122,
    kStSrvHelloDone = 0x1123,
    kStSrvCert = 0x1130,
    kStSrvCertBody = 0x1131,
    kStKeyExch = 0x1140,
    kStKeyExchBody = 0x1141,
    kStCertReq = 0x1150,
    kStCertReqBody = 0x1151,
    kStDone = 0x1160,
    kStDoneBody = 0x1161,
    kStClientCert = 0x1170,
    kStClientCertSend = 0x1173,
    kStCertUrl = 0x1174,
    kStCertUrlSend = 0x1175,
    kStClientKx = 0x1180,
    kStClientKxSend = 0x1181,
    kStClientVerify = 0x1190,
    kStClientVerifySend = 0x1191,
    kStCcs = 0x11a0,
    kStCcsSend = 0x11a1,
    kStFinished = 0x11b0,
    kStFinishedSend = 0x11b1,
    kStSrvFinished = 0x11d0,
    kStSrvFinishedBody = 0x11d1,
    kStStatus = 0x11e1,
    kStStatusBody = 0x11e2,
    kStVerify = 0x11f1,
    // Where a connect starts besides SSL_ST_CONNECT, SSL_ST_BEFORE_CONNECT and SSL_ST_RENEGOTIATE.
    kStConnectOk = SSL_ST_CONNECT | kStOk,
    kStBeforeConnectOk = SSL_ST_BEFORE | SSL_ST_CONNECT | kStOk,
};
}  // namespace clnt

// Server states (the second value of a pair: the message is being sent or its body read). R_SSL_get_state and the
// information callback show these values.
namespace srvr {
enum State : int {
    kStFlush = 0x2100,
    kStReadHello = 0x2110,
    kStReadHelloBody = 0x2111,
    kStRunExtensions = 0x2116,
    kStHelloRequest = 0x2120,
    kStHelloRequestSend = 0x2121,
    kStHelloRequestDone = 0x2122,
    kStHello = 0x2130,
    kStHelloSend = 0x2131,
    kStCert = 0x2140,
    kStCertSend = 0x2141,
    kStStatus = 0x2145,
    kStStatusSend = 0x2146,
    kStKeyExch = 0x2150,
    kStKeyExchSend = 0x2151,
    kStCertReq = 0x2160,
    kStCertReqSend = 0x2161,
    kStDone = 0x2170,
    kStDoneSend = 0x2171,
    kStReadCert = 0x2180,
    kStReadCertBody = 0x2181,
    kStReadCertUrl = 0x2182,
    kStWaitCertUrl = 0x2183,
    kStCheckChain = 0x2184,
    kStReadKx = 0x2190,
    kStReadKxBody = 0x2191,
    kStReadVerify = 0x21a0,
    kStReadVerifyBody = 0x21a1,
    kStReadFinished = 0x21c0,
    kStReadFinishedBody = 0x21c1,
    kStCcs = 0x21d0,
    kStCcsSend = 0x21d1,
    kStFinished = 0x21e0,
    kStFinishedSend = 0x21e1,
    // Where an accept starts besides SSL_ST_ACCEPT, SSL_ST_BEFORE_ACCEPT and SSL_ST_RENEGOTIATE.
    kStAcceptOk = SSL_ST_ACCEPT | kStOk,
    kStBeforeBoth = SSL_ST_BEFORE | SSL_ST_ACCEPT | SSL_ST_CONNECT,
};
}  // namespace srvr

// Records an error from the side's own file and ends the handshake: (s, func, reason, alert) -> -1.
using FailFn = int (*)(R_SSL *, int, int, int);

// What both ends keep while they shake hands: the message being read, the flight being written, the Finished
// values of the last handshake (secure renegotiation binds the next one to them) and the exchange's own keys.
struct Core {
    explicit Core(FailFn f) : fail(f) {}
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    ~Core();

    FailFn fail;
    // message reader
    Bytes msg;
    size_t got = 0;
    size_t need = 0;
    int msg_type = 0;
    int reuse = 0;
    // message writer
    Bytes out;
    int out_type = SSL3_RT_HANDSHAKE;
    int next_state = 0;  // the state after the flush
    int client_version = 0;
    const R_SSL_CIPHER *suite = nullptr;
    int hit = 0;                  // a session is resumed: abbreviated handshake
    int renegotiating = 0;        // this handshake follows a completed one on the connection
    std::vector<R_CERT *> chain;  // the peer's certificates
    R_PKEY *peer_key = nullptr;   // owned by chain[0]
    R_PKEY *tmp_key = nullptr;    // our DH or EC key of the exchange
    R_CR *kx = nullptr;
    unsigned char own_finished[SSL_MAX_MAC] = {};
    int own_finished_len = 0;
    unsigned char peer_finished[SSL_MAX_MAC] = {};
    int peer_finished_len = 0;

    // Frees the peer's certificates (and with them its key).
    void clear_chain();
    // Frees our key of the exchange and what computed with it.
    void free_exchange_keys();
    // Drops the message buffers and the exchange's own keys once a handshake is done.
    void end_handshake();
};

// Starts a flight with one handshake message of type with body.
void start_message(Core *c, int type, const Bytes &body);
// Adds a handshake message of type with body to the flight.
void add_message(Core *c, int type, const Bytes &body);
// Writes the pending flight; 1 when all of it went out, else the write's result.
int send_message(R_SSL *s, Core *c);
// Writes the pending flight, then goes to state next; 1, or the write's result while it must wait.
int send_then(R_SSL *s, Core *c, int next);
// Starts our ChangeCipherSpec record, then goes to state next; 1.
int write_ccs(R_SSL *s, Core *c, int next);
// Sends our ChangeCipherSpec, then switches to the key block and the write cipher of this side (SSL_CHANGE_CLIENT
// or SSL_CHANGE_SERVER) and goes to state next; 1, the write's result while it must wait, or -1 through c->fail
// (func) with internal_error.
int send_ccs(R_SSL *s, Core *c, int func, int side, int next);
// Our Finished of this side into c->own_finished and the flight, then state next; 1, or -1 through c->fail (func)
// with internal_error.
int write_finished(R_SSL *s, Core *c, int func, int side, int next);
// Reads the entries of a Certificate message's certificate_list (its length read already) from rd onto c->chain: an
// entry that overruns the list fails with entry_reason, one that does not decode with decode_reason and
// bad_certificate, one with bytes after its certificate with a certificate length mismatch. on_entry (may be null)
// checks each entry's DER once it is on the chain (<= 0: the handshake has failed). 1, or -1 through c->fail (func).
using CertEntryCheck = int (*)(R_SSL *, Core *, const unsigned char *, size_t);
int read_cert_list(R_SSL *s, Core *c, ssl_io::Reader &rd, int func, int entry_reason, int decode_reason,
                   CertEntryCheck on_entry);
// Checks the peer's Finished in c->msg against what the record layer computed when its ChangeCipherSpec came, and
// keeps it for renegotiation; 1, or -1 through c->fail.
int read_finished(R_SSL *s, Core *c);
// Flushes the write channel; 1 when done, -1 (writing) while the channel must wait.
int flush_output(R_SSL *s);
// The highest version at or below ceiling that the method and the options allow; 0 when none.
int highest_version(const R_SSL *s, int ceiling);
// Signs data/len with key under alg into sig (room *n, then the length); true on success.
bool sign_data(R_SSL *s, R_PKEY *key, int alg, const unsigned char *data, size_t len, unsigned char *sig,
               unsigned int *n);
// The MD5 digest, then the SHA-1 digest, of data/len: what RSA signs before TLS 1.2; true on success.
constexpr size_t kMd5Sha1Len = 36;
bool md5_sha1(R_CR_CTX *cr, const unsigned char *data, size_t len, unsigned char out[kMd5Sha1Len]);
// Whether signature sigp/n by key over data/len verifies under alg.
bool verify_signature(R_SSL *s, R_PKEY *key, int alg, const unsigned char *data, size_t len, const unsigned char *sigp,
                      unsigned n);
// At the end of a full handshake: the connection's session keeps the master secret and the suite.
void keep_master_secret(R_SSL *s, const Core *c);
// The information events of a completed handshake: done, then the side's exit event.
void report_done(R_SSL *s, int exit_event);

}  // namespace ssl_hs

#endif /* HALV_SOURCE_TLSK_SSL_SSL_HS_H */
