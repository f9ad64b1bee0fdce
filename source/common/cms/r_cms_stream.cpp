// The streaming filters of signed data ("CMS signed data"), enveloped data
// ("cms enveloped data", EnvelopedData and AuthEnvelopedData) and of data
// ("cms data read"). Writing, the caller's bytes become the content of a
// BER message (indefinite lengths, the content in OCTET STRING segments)
// written to the next stream; the signatures go into the trailer when the
// writer finishes. Reading, a BER message is taken from the next stream and
// its content handed to the caller as it arrives; the trailer is read at the
// end and every signature (or the padding or tag) checked before the last
// read reports the end. Enveloped content is encrypted and decrypted as it
// passes.
// Only the header, one segment header and the trailer are ever held; the
// content passes through in the caller's buffers.
#include <string.h>

#include <algorithm>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/bio/bio_int.h"
#include "source/common/bio/r_bio_int.h"
#include "source/common/cms/r_cms_env_int.h"

using namespace r_cms;

namespace {

constexpr uint8_t kTagSeq = 0x30, kTagSet = 0x31, kTagOid = 0x06, kTagInt = 0x02, kTagOctets = 0x04;
constexpr uint8_t kTagOctetsCons = 0x24, kTagCtx0 = 0xa0, kTagCtx0Prim = 0x80, kTagCtx1 = 0xa1;
constexpr size_t kMaxHeaderElement = 1u << 20;  // digest algorithms, OIDs
constexpr size_t kMaxTrailer = 64u << 20;       // certificates, CRLs and signer infos
constexpr size_t kMaxDepth = 16;                // nested segment containers
constexpr size_t kReadChunk = 16384;
constexpr size_t kCipherBlock = 16;
constexpr int kFilterType = R_BIO_TYPE_FILTER | 0x16;
const unsigned char kEoc[2] = {0, 0};

enum State {
    kIdle = 0,
    kReadHeader = 16,
    kReadContent = 17,
    kReadTrailer = 18,
    kAwaitDigests = 19,
    kWriteContent = 33,
    kWriteTrailer = 34,  // the whole message is made; the next stream still holds some of it back
    kDone = 40,
    kDetached = 255
};
// the caller has still to store the digests of the content that went by
constexpr int kDigestsAwaited = -19;
// the next stream would block: the caller repeats the call once it is ready
constexpr int kWouldBlock = -20;

struct Container {
    bool indefinite;
    uint64_t end;  // absolute end for a definite length
};

struct Digests {
    std::vector<int32_t> ids;
    std::vector<R_CR *> ops;
    ~Digests()
    {
        clear();
    }
    void clear()
    {
        for (R_CR *o : ops)
            R_CR_delete(&o);
        ops.clear();
        ids.clear();
    }
    int start(R_CR_CTX *cr, R_MEM *mem, const std::vector<int32_t> &want)
    {
        clear();
        ids = want;
        for (int32_t id : ids) {
            R_CR *op = nullptr;
            int st = R_CR_new_ef(cr, mem, R_CR_CLASS_DIGEST, id, 0, &op);
            if (st == 0)
                st = R_CR_digest_init(op);
            if (st) {
                R_CR_delete(&op);
                return st;
            }
            ops.push_back(op);
        }
        return 0;
    }
    int update(const unsigned char *p, size_t n)
    {
        for (R_CR *op : ops) {
            const int st = R_CR_digest_update(op, p, static_cast<unsigned int>(n));
            if (st)
                return st;
        }
        return 0;
    }
    int finish(std::vector<Bytes> *values)
    {
        values->clear();
        for (R_CR *op : ops) {
            unsigned char out[64];
            unsigned int len = sizeof(out);
            const int st = R_CR_digest_final(op, out, &len);
            if (st)
                return st;
            values->emplace_back(out, out + len);
        }
        return 0;
    }
};

// The ContentInfo around a written message comes from the machine's
// streaming encoder: the header part (up to the content type), then the
// caller's already encoded pieces inside [0], and the closing octets once
// the pieces end. Content segments other than the first bypass it.
class OuterCoder {
public:
    ~OuterCoder()
    {
        reset();
    }
    void reset()
    {
        r_asn1_coder_free(coder_);
        coder_ = nullptr;
        if (list_)
            r_item_list_free(list_);
        list_ = nullptr;
        program_ = nullptr;
    }
    // Loads the program and emits the header part into *out.
    int start(R_MEM *mem, int which, const unsigned char *oid, unsigned int oid_len, Bytes *out)
    {
        reset();
        mem_ = mem;
        program_ = r_asn1_program_get(which);
        if (!program_ || (list_ = r_item_list_new(mem)) == nullptr || (coder_ = r_asn1_stream_new(mem)) == nullptr)
            return R_ERROR_ALLOC_FAILURE;
        r_asn1_coder_set_node_cb(coder_, r_asn1_default_node_cb());
        if (r_item_list_add(list_, kItemType, kItemTypeSub, 0, oid, static_cast<int>(oid_len), R_ITEM_COPY) != 0)
            return R_ERROR_ALLOC_FAILURE;
        r_item_list_remove(list_, kItemPiece, kItemPieceSub);
        const uint32_t *program = program_;
        return run(&program, out);
    }
    // One encoded piece inside [0] (the first one also opens it).
    int piece(const unsigned char *p, size_t n, Bytes *out)
    {
        if (!list_ || n == 0 || n > static_cast<size_t>(INT32_MAX))
            return R_ERROR_INVALID_STATE;
        if (r_item_list_add(list_, kItemPiece, kItemPieceSub, 0, p, static_cast<int>(n), R_ITEM_REPLACE) != 0)
            return R_ERROR_ALLOC_FAILURE;
        for (int round = 0; round < kMaxRounds; round++) {
            const uint32_t *none = nullptr;
            const int st = run(&none, out);
            if (st)
                return st;
            R_ITEM_RECORD *rec = nullptr;
            if (r_item_list_find(list_, kItemPiece, kItemPieceSub, nullptr, &rec, 0) != 0 || rec->len == 0)
                return 0;
        }
        return R_ERROR_FAILED;
    }
    // No more pieces: the rest of the encoding.
    int finish(Bytes *out)
    {
        if (!list_)
            return R_ERROR_INVALID_STATE;
        for (int round = 0; round < kMaxRounds; round++) {
            if (r_asn1_coder_finished(coder_))
                return drain(out);
            if (r_item_list_add(list_, kItemPiece, kItemPieceSub, 0, nullptr, 0, R_ITEM_REPLACE) != 0)
                return R_ERROR_ALLOC_FAILURE;
            const uint32_t *none = nullptr;
            const int st = run(&none, out);
            if (st)
                return st;
        }
        return R_ERROR_FAILED;
    }

private:
    static constexpr int kItemType = 112, kItemTypeSub = 16, kItemPiece = 1, kItemPieceSub = 16;
    static constexpr int kMaxRounds = 64;
    static constexpr size_t kChunk = 4096;
    // Runs the program once (*program the first time) and takes everything
    // it writes; 10002 (waiting for a piece) is no failure.
    int run(const uint32_t **program, Bytes *out)
    {
        int st = encode(*program, false, out);
        *program = nullptr;
        while (st == R_ERROR_BUFFER_TOO_SMALL)
            st = encode(nullptr, true, out);
        // the part signals are the OP filter's business; drop them
        uint32_t flags = 0;
        r_asn1_coder_toggle_flags(coder_, &flags, 0);
        r_asn1_coder_toggle_flags(coder_, nullptr, flags & kSignals);
        return st == R_ERROR_IO ? 0 : st;
    }
    int drain(Bytes *out)
    {
        int st = R_ERROR_BUFFER_TOO_SMALL;
        while (st == R_ERROR_BUFFER_TOO_SMALL)
            st = encode(nullptr, true, out);
        return st == R_ERROR_IO ? 0 : st;
    }
    int encode(const uint32_t *program, bool writer_only, Bytes *out)
    {
        const size_t at = out->size();
        out->resize(at + kChunk);
        if (writer_only)
            r_asn1_coder_toggle_flags(coder_, nullptr, R_ASN1_FLAG_NO_PROGRAM);
        size_t n = 0;
        const int st = r_asn1_stream_encode(&coder_, program, list_, out->data() + at, &n, kChunk, mem_);
        if (writer_only)
            r_asn1_coder_toggle_flags(coder_, nullptr, R_ASN1_FLAG_NO_PROGRAM);
        out->resize(at + (n < kChunk ? n : kChunk));
        return st;
    }
    static constexpr uint32_t kSignals = 0x7000;
    R_ASN1_CODER *coder_ = nullptr;
    R_ITEM_LIST *list_ = nullptr;
    const uint32_t *program_ = nullptr;
    R_MEM *mem_ = nullptr;
};

// Where reading stands: a read that the next stream cannot complete yet goes back to the last of these, and the
// caller's repeated read parses the same bytes again.
struct ReadMark {
    size_t pos = 0;
    uint64_t abs = 0;
    std::vector<Container> outer, content;
    uint64_t seg_left = 0;
    bool has_content = false, raw = false, suffix_owed = false;
    Bytes frame, inner;
    size_t frame_pos = 0, inner_pos = 0;
    StreamHeader header;
    size_t trailer_len = 0;
    int state = kIdle;
};

struct Stream {
    R_CMS_CONTENT *obj = nullptr;
    bool is_signed = false;
    bool is_env = false;
    // enveloped: the cipher, the key callback, decrypted bytes not yet handed out
    R_CR *cipher = nullptr;
    R_CMS_KEY_CB key_cb{nullptr, nullptr};
    bool auth = false;
    bool content_done = false;
    R_CMS_SECRET pending;
    size_t pending_pos = 0;
    int options = 0;
    R_CMS_VERIFY_CB verify_cb{nullptr, nullptr};
    int state = kIdle;
    int status = 0;
    // reading
    Bytes in;
    size_t pos = 0;
    uint64_t abs = 0;  // absolute offset of in[pos]
    bool eof = false;
    bool blocked = false;            // the next stream asked for a retry during this read
    ReadMark saved;                  // the bytes from saved.pos on stay buffered
    std::vector<Container> outer;    // ContentInfo, [0], SignedData, encapsulation, [0]
    std::vector<Container> content;  // the content's own segment containers
    uint64_t seg_left = 0;
    bool has_content = false;
    // content of another type than Data in PKCS #7 form: its contents octets framed as 30 80 ... 00 00
    bool raw = false;
    bool suffix_owed = false;
    Bytes frame, inner;  // bytes owed to the caller: the framing (not digested), inner headers (digested)
    size_t frame_pos = 0, inner_pos = 0;
    StreamHeader header;
    Bytes trailer;
    Digests digests;
    // writing: the ContentInfo's coder, and whether a content segment went
    // through it yet (which opens the segments' container for Data)
    OuterCoder outer_coder;
    bool first_segment = true;
    // encoded bytes the next stream held back (it would block): written before anything else
    Bytes held;
    size_t held_pos = 0;
    // signed data: the caller supplies the digests (none computed here)
    bool caller_digests = false;
    ~Stream()
    {
        R_CR_delete(&cipher);
        if (obj)
            r_cms_content_free(obj);
    }
};

struct CmsFilter {
    R_BIO_FILTER base;
    Stream *s;
};

CmsFilter *flt(R_BIO *bio)
{
    return reinterpret_cast<CmsFilter *>(bio);
}

R_BIO *next_of(R_BIO *bio)
{
    return flt(bio)->base.next;
}

int fail(Stream *s, int st)
{
    s->status = st ? st : R_ERROR_FAILED;
    s->state = kDone;
    return -1;
}

// ---- reading: a window over the next stream --------------------------------

void commit(Stream *s)
{
    ReadMark &m = s->saved;
    m.pos = s->pos;
    m.abs = s->abs;
    m.outer = s->outer;
    m.content = s->content;
    m.seg_left = s->seg_left;
    m.has_content = s->has_content;
    m.raw = s->raw;
    m.suffix_owed = s->suffix_owed;
    m.frame = s->frame;
    m.inner = s->inner;
    m.frame_pos = s->frame_pos;
    m.inner_pos = s->inner_pos;
    m.header = s->header;
    m.trailer_len = s->trailer.size();
    m.state = s->state;
}

void rollback(Stream *s)
{
    ReadMark &m = s->saved;
    s->pos = m.pos;
    s->abs = m.abs;
    s->outer.swap(m.outer);
    s->content.swap(m.content);
    s->seg_left = m.seg_left;
    s->has_content = m.has_content;
    s->raw = m.raw;
    s->suffix_owed = m.suffix_owed;
    s->frame.swap(m.frame);
    s->inner.swap(m.inner);
    s->frame_pos = m.frame_pos;
    s->inner_pos = m.inner_pos;
    s->header = m.header;
    s->trailer.resize(m.trailer_len);
    s->state = m.state;
    s->status = 0;
}

// At least need bytes past pos are buffered, unless the stream ended first or would block (s->blocked, and no
// more reading in this call).
bool fill(R_BIO *bio, Stream *s, size_t need)
{
    if (s->saved.pos > 0 && s->saved.pos == s->in.size()) {
        s->in.clear();
        s->pos = s->saved.pos = 0;
    }
    while (s->in.size() - s->pos < need && !s->eof && !s->blocked) {
        if (s->saved.pos > kReadChunk) {
            s->in.erase(s->in.begin(), s->in.begin() + static_cast<ptrdiff_t>(s->saved.pos));
            s->pos -= s->saved.pos;
            s->saved.pos = 0;
        }
        const size_t old = s->in.size();
        s->in.resize(old + kReadChunk);
        const int n = R_BIO_read(next_of(bio), s->in.data() + old, static_cast<int>(kReadChunk));
        s->in.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) {
            // no byte now is the end only when the next stream does not ask to be asked again
            if (R_BIO_get_flags(next_of(bio)) & R_BIO_FLAGS_SHOULD_RETRY)
                s->blocked = true;
            else
                s->eof = true;
        }
    }
    return s->in.size() - s->pos >= need;
}

void advance(Stream *s, size_t n)
{
    s->pos += n;
    s->abs += n;
}

struct Head {
    uint8_t tag = 0;
    bool indefinite = false;
    size_t hdr = 0;
    uint64_t len = 0;
};

// Reads an element header at pos without consuming it; definite lengths must fit their container.
// Streamed messages: one-octet identifiers, lengths of up to four octets in
// any form, the indefinite form (on constructed elements only, checked by the
// reader); the enclosing containers bound the contents.
constexpr r_der::Rules kStreamHeads = [] {
    r_der::Rules r = r_der::kStrict.with_non_minimal_lengths().with_one_octet_tags();
    r.indefinite = true;
    r.bounded = false;
    return r;
}();
// identifier, length form octet and four length octets
constexpr size_t kMaxHeadBytes = 6;

int peek_head(R_BIO *bio, Stream *s, Head *h, const std::vector<Container> &stack)
{
    // the header is read as the bytes arrive: a long-form length needs its octets after the first two
    r_der::Header d;
    r_der::Status st = r_der::Status::kShort;
    for (size_t need = 2; st == r_der::Status::kShort && need <= kMaxHeadBytes; ++need) {
        if (!fill(bio, s, need))
            return R_ERROR_BAD_DATA;
        st = r_der::read_header(s->in.data() + s->pos, need, kStreamHeads, &d);
    }
    if (st != r_der::Status::kOk || (d.indefinite && !d.constructed))
        return R_ERROR_BAD_DATA;
    h->tag = s->in[s->pos];
    h->hdr = d.header;
    h->indefinite = d.indefinite;
    h->len = d.len;
    for (const Container &c : stack)
        if (!c.indefinite && (s->abs + h->hdr > c.end || (!h->indefinite && h->len > c.end - s->abs - h->hdr)))
            return R_ERROR_BAD_DATA;
    return 0;
}

// Opens a constructed element of the tag.
int open(R_BIO *bio, Stream *s, uint8_t tag, std::vector<Container> *stack)
{
    Head h;
    int st = peek_head(bio, s, &h, s->outer);
    if (st == 0 && stack != &s->outer)
        st = peek_head(bio, s, &h, *stack);
    if (st)
        return st;
    if (h.tag != tag || stack->size() >= kMaxDepth + 8)
        return R_ERROR_BAD_DATA;
    advance(s, h.hdr);
    stack->push_back(Container{h.indefinite, s->abs + h.len});
    return 0;
}

// At the end of the innermost container?
bool at_end(R_BIO *bio, Stream *s, const Container &c)
{
    if (!c.indefinite)
        return s->abs >= c.end;
    return fill(bio, s, 2) && s->in[s->pos] == 0 && s->in[s->pos + 1] == 0;
}

int close(R_BIO *bio, Stream *s, std::vector<Container> *stack)
{
    const Container c = stack->back();
    if (!at_end(bio, s, c))
        return R_ERROR_BAD_DATA;
    if (c.indefinite)
        advance(s, 2);
    stack->pop_back();
    return 0;
}

// Takes one whole element (at most cap bytes) into out.
int take(R_BIO *bio, Stream *s, size_t cap, Bytes *out)
{
    Head h;
    int st = peek_head(bio, s, &h, s->outer);
    if (st)
        return st;
    size_t total = 0;
    if (!h.indefinite) {
        if (h.len > cap)
            return R_ERROR_BAD_DATA;
        total = h.hdr + static_cast<size_t>(h.len);
        if (!fill(bio, s, total))
            return R_ERROR_BAD_DATA;
    } else {
        // measured once enough of it is buffered
        size_t want = 2 * kReadChunk;
        for (;;) {
            fill(bio, s, want);
            R_CMS_BER e;
            if (r_cms_ber_read(s->in.data() + s->pos, s->in.size() - s->pos, &e) == 0) {
                total = e.total;
                break;
            }
            if (s->eof || s->blocked || s->in.size() - s->pos > cap)
                return R_ERROR_BAD_DATA;
            want = (s->in.size() - s->pos) * 2;
        }
    }
    out->assign(s->in.begin() + static_cast<ptrdiff_t>(s->pos), s->in.begin() + static_cast<ptrdiff_t>(s->pos + total));
    advance(s, total);
    return 0;
}

// The digest operations of the content, or none when the caller supplies
// the digests (the algorithms are still known by their ids).
int start_digests(Stream *s)
{
    bool wait = false;
    int st = r_cms_sd_stream_caller_digests(s->obj, &s->caller_digests, &wait);
    if (st)
        return st;
    if (s->caller_digests) {
        s->digests.clear();
        s->digests.ids = s->header.digest_ids;
        return 0;
    }
    R_CR_CTX *cr = nullptr;
    if ((st = r_cms_ctx_get_info(s->obj->owner, R_CMS_CTX_INFO_CR_CTX, &cr)) != 0)
        return st;
    return s->digests.start(cr, s->obj->mem, s->header.digest_ids);
}

int read_header(R_BIO *bio, Stream *s)
{
    Bytes oid, ver;
    Head h0;
    const unsigned char *want = nullptr;
    unsigned int want_len = 0;
    int st = r_cms_oid_from_kind(s->is_signed ? R_CMS_KIND_SIGNED : s->obj->kind, &want, &want_len);
    s->auth = s->obj->kind == R_CMS_KIND_AUTH_ENVELOPED;
    if (st == 0)
        st = open(bio, s, kTagSeq, &s->outer);
    if (st == 0)
        st = take(bio, s, kMaxHeaderElement, &oid);
    if (st == 0 && (oid.size() != want_len + 2 || oid[0] != kTagOid || memcmp(oid.data() + 2, want, want_len) != 0))
        st = R_ERROR_BAD_TYPE;
    if (st == 0)
        st = open(bio, s, kTagCtx0, &s->outer);
    if (st)
        return st;
    if (s->is_env) {
        Bytes orig, recips, eoid, alg;
        st = open(bio, s, kTagSeq, &s->outer);
        if (st == 0)
            st = take(bio, s, 8, &ver);
        if (st == 0 && peek_head(bio, s, &h0, s->outer) == 0 && h0.tag == kTagCtx0)
            st = take(bio, s, kMaxHeaderElement, &orig);  // originatorInfo: not needed to decrypt
        if (st == 0)
            st = take(bio, s, kMaxHeaderElement, &recips);
        if (st == 0)
            st = open(bio, s, kTagSeq, &s->outer);
        if (st == 0)
            st = take(bio, s, kMaxHeaderElement, &eoid);
        if (st == 0)
            st = take(bio, s, kMaxHeaderElement, &alg);
        // the recipients and the algorithm are read before any content
        if (st == 0)
            st = r_cms_env_stream_read_header(s->obj, ver, recips, eoid, alg);
        if (st)
            return st;
        if (at_end(bio, s, s->outer.back()))
            return R_ERROR_NOT_FOUND;  // no encrypted content in the message
        if ((st = peek_head(bio, s, &h0, s->outer)) != 0)
            return st;
        s->has_content = true;
        if (h0.tag == kTagCtx0Prim) {
            advance(s, h0.hdr);
            s->seg_left = h0.len;
            return 0;
        }
        return open(bio, s, kTagCtx0, &s->content);
    }
    if (s->is_signed) {
        Bytes set, eoid;
        R_CMS_BER e;
        st = open(bio, s, kTagSeq, &s->outer);
        if (st == 0)
            st = take(bio, s, 8, &ver);
        if (st == 0 && (ver.size() != 3 || ver[0] != kTagInt || ver[1] != 1))
            st = R_ERROR_BAD_DATA;
        if (st == 0)
            st = take(bio, s, kMaxHeaderElement, &set);
        if (st == 0 && (set[0] != kTagSet || r_cms_ber_read(set.data(), set.size(), &e) != 0))
            st = R_ERROR_BAD_DATA;
        if (st == 0)
            st = open(bio, s, kTagSeq, &s->outer);
        if (st == 0)
            st = take(bio, s, kMaxHeaderElement, &eoid);
        if (st == 0 && (eoid[0] != kTagOid || r_cms_ber_read(eoid.data(), eoid.size(), &e) != 0 || e.indefinite))
            st = R_ERROR_BAD_DATA;
        if (st)
            return st;
        s->header.version = ver[2];
        s->header.digest_set = set;
        s->header.eoid.assign(e.content, e.content + e.content_len);
        R_CMS_BER d;
        if (r_cms_ber_read(set.data(), set.size(), &d) != 0)
            return R_ERROR_BAD_DATA;
        BerWalk dw(d.content, d.content_len);
        while (!dw.done()) {
            R_CMS_BER alg;
            int32_t id = 0;
            if (dw.expect(kTagSeq, &alg) != 0 || (st = digest_from_alg(alg.content - alg.hdr, alg.total, &id)) != 0)
                return st ? st : R_ERROR_BAD_DATA;
            s->header.digest_ids.push_back(id);
        }
        if ((st = start_digests(s)) != 0)
            return st;
        if (at_end(bio, s, s->outer.back()))
            return 0;  // detached: no content in the message
        if ((st = open(bio, s, kTagCtx0, &s->outer)) != 0)
            return st;
    }
    // the content: one OCTET STRING, primitive or in segments
    Head h;
    if ((st = peek_head(bio, s, &h, s->outer)) != 0)
        return st;
    s->has_content = true;
    if (h.tag == kTagOctets) {
        advance(s, h.hdr);
        s->seg_left = h.len;
        return 0;
    }
    if (h.tag == kTagOctetsCons)
        return open(bio, s, kTagOctetsCons, &s->content);
    // PKCS #7 form: only a type other than Data may carry an element of its own
    unsigned int kind = 0;
    if (!s->is_signed || !(h.tag & 0x20) ||
        r_cms_kind_from_oid(s->header.eoid.data(), static_cast<unsigned int>(s->header.eoid.size()), &kind) != 0 ||
        kind == R_CMS_KIND_DATA || kind == R_CMS_KIND_TSTINFO)
        return R_ERROR_BAD_DATA;
    s->raw = true;
    s->suffix_owed = true;
    s->frame = {kTagSeq, 0x80};
    advance(s, h.hdr);
    if (h.indefinite)
        s->content.push_back(Container{true, 0});
    else
        s->seg_left = h.len;
    return 0;
}

// Hands out owed bytes: the framing as it is, inner headers digested too.
int owed(Stream *s, unsigned char *out, size_t len)
{
    Bytes *b = s->frame_pos < s->frame.size() ? &s->frame : &s->inner;
    size_t &at = b == &s->frame ? s->frame_pos : s->inner_pos;
    const size_t n = std::min(len, b->size() - at);
    memcpy(out, b->data() + at, n);
    at += n;
    if (b == &s->inner && s->digests.update(out, n) != 0)
        return -1;
    if (at == b->size()) {
        b->clear();
        at = 0;
    }
    return static_cast<int>(n);
}

// The contents octets of a PKCS #7-form element: nested headers and end-of-contents octets are content too; only
// the element's own closing octets end it.
int read_raw(R_BIO *bio, Stream *s, unsigned char *out, size_t len)
{
    if (!s->frame.empty() || !s->inner.empty())
        return owed(s, out, len);
    while (s->seg_left == 0) {
        if (s->content.empty()) {
            if (!s->suffix_owed)
                return 0;
            s->suffix_owed = false;
            s->frame = {0, 0};
            return owed(s, out, len);
        }
        const Container top = s->content.back();
        if (at_end(bio, s, top)) {
            if (close(bio, s, &s->content) != 0)
                return -1;
            if (!s->content.empty() && top.indefinite) {
                s->inner.assign(kEoc, kEoc + 2);
                return owed(s, out, len);
            }
            continue;
        }
        Head h;
        if (peek_head(bio, s, &h, s->content) != 0 || peek_head(bio, s, &h, s->outer) != 0)
            return -1;
        s->inner.assign(s->in.begin() + static_cast<ptrdiff_t>(s->pos),
                        s->in.begin() + static_cast<ptrdiff_t>(s->pos + h.hdr));
        advance(s, h.hdr);
        if (h.indefinite) {
            if (s->content.size() >= kMaxDepth)
                return -1;
            s->content.push_back(Container{true, 0});
        } else {
            s->seg_left = h.len;
        }
        return owed(s, out, len);
    }
    return -2;  // bytes of a definite part: read as any segment
}

// Content bytes for the caller: 0 at the end of the content.
int read_content(R_BIO *bio, Stream *s, unsigned char *out, size_t len)
{
    if (s->raw) {
        const int r = read_raw(bio, s, out, len);
        if (r != -2)
            return r;
    }
    while (s->seg_left == 0) {
        if (s->content.empty())
            return 0;
        if (at_end(bio, s, s->content.back())) {
            if (close(bio, s, &s->content) != 0)
                return -1;
            continue;
        }
        Head h;
        if (peek_head(bio, s, &h, s->content) != 0 || peek_head(bio, s, &h, s->outer) != 0)
            return -1;
        if (h.tag == kTagOctetsCons) {
            if (s->content.size() >= kMaxDepth || open(bio, s, kTagOctetsCons, &s->content) != 0)
                return -1;
            continue;
        }
        if (h.tag != kTagOctets)
            return -1;
        advance(s, h.hdr);
        s->seg_left = h.len;
    }
    size_t n = len < s->seg_left ? len : static_cast<size_t>(s->seg_left);
    if (s->pos == s->in.size() && !fill(bio, s, 1))
        return -1;
    const size_t have = s->in.size() - s->pos;
    if (n > have)
        n = have;
    memcpy(out, s->in.data() + s->pos, n);
    advance(s, n);
    s->seg_left -= n;
    if (s->digests.update(out, n) != 0)
        return -1;
    return static_cast<int>(n);
}

// The caller's verification context decides on the signers' chains: the message stands when one signer's chain
// verifies, or when the context asks for no checks at all (its flags are 0); the signatures were checked before.
int check_chains(Stream *s)
{
    if (!s->verify_cb.fn)
        return R_ERROR_NULL_ARG;
    R_CERT_STORE_CTX *store = nullptr;
    R_VERIFY_CTX *vctx = nullptr;
    int st = s->verify_cb.fn(s->obj, s->verify_cb.data, &store, &vctx);
    if (st)
        return st;
    if (!vctx)
        return R_ERROR_NULL_ARG;
    int count = 0;
    if ((st = s->obj->method->get_info(s->obj, R_CMS_SD_INFO_SIGNER_COUNT, &count)) != 0)
        return st;
    for (int i = 0; i < count; ++i) {
        R_CMS_INDEXED ix{i, nullptr, 0, nullptr};
        if ((st = s->obj->method->get_info(s->obj, R_CMS_SD_INFO_SIGNER, &ix)) != 0)
            return st;
        int ok = 0;
        R_CMS_CHAIN_ARG a{store, vctx, static_cast<R_CMS_SIGNER *>(ix.object), &ok};
        st = s->obj->method->control(s->obj, R_CMS_SD_CTRL_VERIFY_CHAINS, &a);
        if (st == 0 && ok == 1)
            return 0;
    }
    uint32_t flags = 1;
    if ((st = R_VERIFY_CTX_get_flags(vctx, &flags)) != 0)
        return st;
    return flags == 0 ? 0 : R_ERROR_FAILED;
}

// After the content: the closing octets, the trailer, the end of the message and the signatures.
int verify_read(Stream *s);

int finish_read(R_BIO *bio, Stream *s)
{
    int st = 0;
    if (s->is_signed) {
        if (s->has_content)
            st = close(bio, s, &s->outer);  // [0] around the content
        if (st == 0)
            st = close(bio, s, &s->outer);  // encapsulation
        if (st)
            return st;
        while (!at_end(bio, s, s->outer.back())) {
            Bytes e;
            if ((st = take(bio, s, kMaxTrailer - s->trailer.size(), &e)) != 0)
                return st;
            s->trailer.insert(s->trailer.end(), e.begin(), e.end());
        }
        if ((st = close(bio, s, &s->outer)) != 0)  // SignedData
            return st;
    }
    if (s->is_env) {
        if ((st = close(bio, s, &s->outer)) != 0)  // encryptedContentInfo
            return st;
        bool mac_seen = false;
        while (!at_end(bio, s, s->outer.back())) {
            Bytes e;
            if ((st = take(bio, s, kMaxTrailer, &e)) != 0)
                return st;
            if (s->auth && !mac_seen && e[0] == kTagCtx1)
                return R_ERROR_NOT_SUPPORTED;  // authenticated attributes after the content cannot be checked here
            if (s->auth && !mac_seen) {
                R_CMS_BER m;
                if (e[0] != kTagOctets || r_cms_ber_read(e.data(), e.size(), &m) != 0)
                    return R_ERROR_BAD_DATA;
                if ((st = r_cms_env_stream_set_mac(s->obj, s->cipher, Bytes(m.content, m.content + m.content_len))) !=
                    0)
                    return st;
                mac_seen = true;
            }
        }
        if (s->auth && !mac_seen)
            return R_ERROR_BAD_DATA;
        if ((st = close(bio, s, &s->outer)) != 0)  // EnvelopedData
            return st;
    }
    while (!s->outer.empty())
        if ((st = close(bio, s, &s->outer)) != 0)
            return st;
    if (fill(bio, s, 1))
        return R_ERROR_BAD_DATA;  // bytes after the message
    // a next stream with nothing more for now ends the message as well: what it gives later is not ours
    s->blocked = false;
    if (s->is_env && s->auth) {
        // the tag is checked now; GCM has no text left to give
        unsigned char rest[32];
        unsigned int n = sizeof rest;
        st = R_CR_cipher_final(s->cipher, rest, &n);
        R_MEM_cleanse(rest, sizeof rest);
        if (st || n != 0)
            return st ? st : R_ERROR_BAD_DATA;
    }
    if (!s->is_signed)
        return 0;
    if (!s->has_content)
        return R_ERROR_NOT_FOUND;  // detached: no content went by to check the signatures with
    return verify_read(s);
}

// The signatures over the digests of the content that went by, computed
// here or stored by the caller; kDigestsAwaited while the caller's are not
// all there.
int verify_read(Stream *s)
{
    int st = 0;
    std::vector<Bytes> values;
    if (s->caller_digests) {
        bool caller = false, wait = false;
        if ((st = r_cms_sd_stream_caller_digests(s->obj, &caller, &wait)) != 0)
            return st;
        if (!wait)
            return R_ERROR_INVALID_STATE;  // nobody would supply them
        st = r_cms_sd_stream_supplied_digests(s->obj, s->digests.ids, &values);
        if (st == R_ERROR_NOT_FOUND)
            return r_cms_sd_stream_set_pending(s->obj, true, s->digests.ids) ? R_ERROR_FAILED : kDigestsAwaited;
        if (st || (st = r_cms_sd_stream_set_pending(s->obj, false, s->digests.ids)) != 0)
            return st;
    } else if ((st = s->digests.finish(&values)) != 0) {
        return st;
    }
    int result = 0;
    st = r_cms_sd_stream_finish_read(s->obj, s->header, s->trailer, s->digests.ids, values, &result);
    if (st)
        return st;
    if (result != 1)
        return R_ERROR_FAILED;
    return (s->options & R_CMS_BIO_NO_CHAIN) ? 0 : check_chains(s);
}

int env_finish(R_BIO *bio, Stream *s)
{
    const int st = finish_read(bio, s);
    if (s->blocked)
        return kWouldBlock;
    if (st)
        return fail(s, st);
    s->state = kDone;
    return 0;
}

// Enveloped content: the key callback names the recipient before the first content byte, then the content is
// decrypted chunk by chunk; at its end the padding (CBC) is checked, and the tag (GCM) once the trailer is read.
int env_read(R_BIO *bio, Stream *s, unsigned char *out, size_t len)
{
    int st = 0;
    if (!s->cipher) {
        if (!s->key_cb.fn)
            return fail(s, R_ERROR_NULL_ARG);
        R_CMS_RECIPIENT *r = nullptr;
        if ((st = s->key_cb.fn(s->obj, s->key_cb.data, &r)) != 0 || !r)
            return fail(s, st ? st : R_ERROR_NOT_FOUND);
        if ((st = r_cms_env_stream_begin_read(s->obj, r, &s->cipher)) != 0)
            return fail(s, st);
    }
    while (s->pending_pos == s->pending.b.size()) {
        s->pending.wipe();
        s->pending_pos = 0;
        if (s->content_done) {
            s->state = kReadTrailer;
            commit(s);
            return env_finish(bio, s);
        }
        Bytes ct(kReadChunk);
        const int n = read_content(bio, s, ct.data(), ct.size());
        if (s->blocked)
            return kWouldBlock;
        if (n < 0)
            return fail(s, R_ERROR_BAD_DATA);
        commit(s);  // these bytes are taken: the cipher has them next
        s->pending.b.resize(static_cast<size_t>(n) + 2 * kCipherBlock);
        unsigned int got = static_cast<unsigned int>(s->pending.b.size());
        if (n > 0) {
            st = R_CR_cipher_update(s->cipher, ct.data(), static_cast<unsigned int>(n), s->pending.b.data(), &got);
        } else {
            s->content_done = true;
            if (s->auth)
                got = 0;  // the tag comes after the content
            else
                st = R_CR_cipher_final(s->cipher, s->pending.b.data(), &got);
        }
        if (st) {
            s->pending.wipe();
            return fail(s, st);
        }
        s->pending.b.resize(got);
    }
    const size_t n = std::min(len, s->pending.b.size() - s->pending_pos);
    memcpy(out, s->pending.b.data() + s->pending_pos, n);
    s->pending_pos += n;
    return static_cast<int>(n);
}

// The end of a read message: done, failed, or waiting (retry) for the
// caller's digests.
int end_read(R_BIO *bio, Stream *s, int st)
{
    if (s->blocked)
        return kWouldBlock;
    if (st == kDigestsAwaited) {
        s->state = kAwaitDigests;
        r_bio_set_retry_read(bio);
        return -1;
    }
    if (st)
        return fail(s, st);
    s->state = kDone;
    return 0;
}

int read_step(R_BIO *bio, Stream *s, unsigned char *buf, size_t len)
{
    if (s->state == kIdle) {
        s->state = kReadHeader;
        commit(s);
    }
    if (s->state == kReadHeader) {
        const int st = read_header(bio, s);
        if (s->blocked)
            return kWouldBlock;
        if (st)
            return fail(s, st);
        s->state = kReadContent;
        commit(s);
    }
    if (s->state == kReadTrailer)
        return s->is_env ? env_finish(bio, s) : end_read(bio, s, finish_read(bio, s));
    if (s->state != kReadContent)
        return fail(s, R_ERROR_INVALID_STATE);
    if (len == 0)
        return 0;
    if (s->is_env)
        return env_read(bio, s, buf, len);
    const int n = s->has_content ? read_content(bio, s, buf, len) : 0;
    if (s->blocked)
        return kWouldBlock;
    if (n < 0)
        return fail(s, R_ERROR_BAD_DATA);
    if (n > 0)
        return n;
    s->state = kReadTrailer;
    commit(s);
    return end_read(bio, s, finish_read(bio, s));
}

// A read the next stream cannot complete yet goes back to where it started (or to the last point it passed for
// good) and asks the caller, through the next stream's retry flags, to read again.
int cms_read(R_BIO *bio, void *buf, int len)
{
    Stream *s = flt(bio)->s;
    if (!buf || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if (s->state == kDetached)
        return -1;
    if (s->state == kDone)
        return s->status ? -1 : 0;
    if (s->state == kAwaitDigests)
        return end_read(bio, s, verify_read(s));
    s->blocked = false;
    commit(s);
    const int r = read_step(bio, s, static_cast<unsigned char *>(buf), static_cast<size_t>(len));
    if (r != kWouldBlock)
        return r;
    s->blocked = false;
    rollback(s);
    r_bio_copy_retry(bio, next_of(bio));
    return -1;
}

// ---- writing ---------------------------------------------------------------

// Writes n bytes to the next stream; what it holds back (it would block) is kept, in order, for drain_held.
int put(R_BIO *bio, Stream *s, const unsigned char *p, size_t n)
{
    size_t off = 0;
    while (s->held.empty() && off < n) {
        const int w = R_BIO_write(next_of(bio), p + off, static_cast<int>(std::min<size_t>(n - off, INT32_MAX)));
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (!(R_BIO_get_flags(next_of(bio)) & R_BIO_FLAGS_SHOULD_RETRY))
            return R_ERROR_IO;
        break;
    }
    try {
        s->held.insert(s->held.end(), p + off, p + n);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return 0;
}

int put(R_BIO *bio, Stream *s, const Bytes &b)
{
    return put(bio, s, b.data(), b.size());
}

// Writes what the next stream held back: 0 once all of it went, kWouldBlock (with the next stream's retry flags
// on the filter) while the next stream still would block.
int drain_held(R_BIO *bio, Stream *s)
{
    while (s->held_pos < s->held.size()) {
        const size_t left = s->held.size() - s->held_pos;
        const int w = R_BIO_write(next_of(bio), s->held.data() + s->held_pos,
                                  static_cast<int>(std::min<size_t>(left, INT32_MAX)));
        if (w > 0) {
            s->held_pos += static_cast<size_t>(w);
            continue;
        }
        if (!(R_BIO_get_flags(next_of(bio)) & R_BIO_FLAGS_SHOULD_RETRY))
            return R_ERROR_IO;
        r_bio_copy_retry(bio, next_of(bio));
        return kWouldBlock;
    }
    s->held.clear();
    s->held_pos = 0;
    return 0;
}

void put_indef(Bytes &out, uint8_t tag)
{
    out.push_back(tag);
    out.push_back(0x80);
}

// One primitive OCTET STRING segment (nothing for no bytes).
int put_segment(R_BIO *bio, Stream *s, const unsigned char *p, size_t n)
{
    if (n == 0)
        return 0;
    Bytes seg;
    put_tlv(seg, kTagOctets, p, n);
    return put(bio, s, seg);
}

int write_header(R_BIO *bio, Stream *s)
{
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    int st = r_cms_oid_from_kind(s->is_signed ? R_CMS_KIND_SIGNED : s->obj->kind, &oid, &oid_len);
    if (st)
        return st;
    const bool data = !s->is_env && !s->is_signed;
    Bytes out;
    s->first_segment = true;
    if ((st = s->outer_coder.start(s->obj->mem, data ? R_ASN1_PROGRAM_CMS_DATA_WRITE : R_ASN1_PROGRAM_CMS_OUTER_WRITE,
                                   oid, oid_len, &out)) != 0)
        return st;
    if (data)
        return put(bio, s, out);  // the first segment opens [0] and the segments' container
    Bytes h;
    if (s->is_env) {
        EnvStreamHeader eh;
        if ((st = r_cms_env_stream_begin_write(s->obj, &eh, &s->cipher)) != 0)
            return st;
        s->auth = eh.auth;
        put_indef(h, kTagSeq);
        h.insert(h.end(), eh.before.begin(), eh.before.end());
        put_indef(h, kTagSeq);
        h.insert(h.end(), eh.eci_fields.begin(), eh.eci_fields.end());
        put_indef(h, kTagCtx0);
    } else {
        if ((st = r_cms_sd_stream_header(s->obj, &s->header)) != 0)
            return st;
        if ((st = start_digests(s)) != 0)
            return st;
        put_indef(h, kTagSeq);
        const unsigned char v = static_cast<unsigned char>(s->header.version);
        put_tlv(h, kTagInt, &v, 1);
        h.insert(h.end(), s->header.digest_set.begin(), s->header.digest_set.end());
        put_indef(h, kTagSeq);
        put_tlv(h, kTagOid, s->header.eoid);
        put_indef(h, kTagCtx0);
        put_indef(h, kTagOctetsCons);
    }
    if ((st = s->outer_coder.piece(h.data(), h.size(), &out)) != 0)
        return st;
    return put(bio, s, out);
}

// One content segment: its header (already encoded), then the bytes. The
// first segment of Data goes through the ContentInfo coder, which opens the
// containers in front of it; the rest go straight to the next stream.
int put_content(R_BIO *bio, Stream *s, const Bytes &seg_header, const unsigned char *p, size_t n)
{
    if (!s->is_env && !s->is_signed && s->first_segment) {
        s->first_segment = false;
        Bytes whole(seg_header);
        whole.insert(whole.end(), p, p + n);
        Bytes out;
        const int st = s->outer_coder.piece(whole.data(), whole.size(), &out);
        return st ? st : put(bio, s, out);
    }
    const int st = put(bio, s, seg_header);
    return st ? st : put(bio, s, p, n);
}

// A write first gives the next stream what it held back; while it still would block, the caller's bytes are not
// taken (-1 with the next stream's retry flags) and the caller writes them again.
int cms_write(R_BIO *bio, const void *data, int len)
{
    Stream *s = flt(bio)->s;
    r_bio_clear_retry(bio);
    if (!data || len < 0 || s->state == kDone || s->state == kDetached || s->state == kWriteTrailer)
        return -1;
    int st = drain_held(bio, s);
    if (st == kWouldBlock)
        return -1;
    if (st)
        return fail(s, st);
    if (s->state == kIdle) {
        if ((st = write_header(bio, s)) != 0)
            return fail(s, st);
        s->state = kWriteContent;
    }
    if (s->state != kWriteContent)
        return fail(s, R_ERROR_INVALID_STATE);
    if (len == 0)
        return 0;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (s->is_env) {
        // encrypted on the way: what the cipher gives becomes one segment
        Bytes ct(static_cast<size_t>(len) + 2 * kCipherBlock);
        unsigned int got = static_cast<unsigned int>(ct.size());
        if ((st = R_CR_cipher_update(s->cipher, p, static_cast<unsigned int>(len), ct.data(), &got)) != 0 ||
            (st = put_segment(bio, s, ct.data(), got)) != 0)
            return fail(s, st);
        return len;
    }
    // one primitive segment per write: its header, then the caller's bytes as they are
    Bytes seg;
    const size_t n = static_cast<size_t>(len);
    r_der::put_header(seg, kTagOctets, n);
    if ((s->is_signed && (st = s->digests.update(p, static_cast<size_t>(len))) != 0) ||
        (st = put_content(bio, s, seg, p, n)) != 0)
        return fail(s, st);
    return len;
}

// Ends the content, signs and writes the trailer and the closing octets.
int finish_write(R_BIO *bio, Stream *s)
{
    int st = 0;
    if (s->state == kIdle) {
        if ((st = write_header(bio, s)) != 0)
            return st;
        s->state = kWriteContent;
    }
    // the segments' container of signed and enveloped data (Data's closes
    // with the ContentInfo)
    Bytes tail;
    if (s->is_env || s->is_signed)
        tail.assign(kEoc, kEoc + 2);
    if (s->is_env) {
        Bytes last(2 * kCipherBlock);
        unsigned int got = static_cast<unsigned int>(last.size());
        if ((st = R_CR_cipher_final(s->cipher, last.data(), &got)) != 0 ||
            (st = put_segment(bio, s, last.data(), got)) != 0)
            return st;
        tail.insert(tail.end(), {0, 0});  // encryptedContentInfo
        if (s->auth) {
            Bytes mac;
            if ((st = r_cms_env_stream_mac(s->obj, s->cipher, &mac)) != 0)
                return st;
            put_tlv(tail, kTagOctets, mac);
        }
        tail.insert(tail.end(), {0, 0});  // EnvelopedData
    }
    if (s->is_signed) {
        tail.insert(tail.end(), {0, 0, 0, 0});  // [0] and the encapsulation
        std::vector<Bytes> values;
        Bytes trailer;
        st = s->caller_digests ? r_cms_sd_stream_supplied_digests(s->obj, s->digests.ids, &values)
                               : s->digests.finish(&values);
        if (st || (st = r_cms_sd_stream_sign(s->obj, s->digests.ids, values, !(s->options & R_CMS_BIO_NO_SIGN),
                                             &trailer)) != 0)
            return st;
        tail.insert(tail.end(), trailer.begin(), trailer.end());
        tail.insert(tail.end(), {0, 0});  // SignedData
    }
    Bytes out;
    if ((!tail.empty() && (st = s->outer_coder.piece(tail.data(), tail.size(), &out)) != 0) ||
        (st = s->outer_coder.finish(&out)) != 0 || (st = put(bio, s, out)) != 0)
        return st;
    s->outer_coder.reset();
    return 0;
}

// The end of a written message: the held-back rest goes out (-1 with the retry flags while the next stream would
// block: the caller flushes again), then the next stream is flushed.
long end_write(R_BIO *bio, Stream *s)
{
    const int st = drain_held(bio, s);
    if (st == kWouldBlock)
        return -1;
    s->state = kDone;
    s->status = st;
    if (st)
        return -1;
    R_BIO_ctrl(next_of(bio), R_BIO_CTRL_FLUSH, 0, nullptr);
    return 1;
}

long cms_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    Stream *s = flt(bio)->s;
    switch (cmd) {
    case R_BIO_CTRL_FINISH:
    case R_BIO_CTRL_FLUSH:
        r_bio_clear_retry(bio);
        if (s->state == kWriteTrailer)
            return end_write(bio, s);
        if (s->state != kIdle && s->state != kWriteContent)
            return cmd == R_BIO_CTRL_FLUSH ? R_BIO_ctrl(next_of(bio), cmd, num, ptr) : -1;
        if (cmd == R_BIO_CTRL_FLUSH && s->state == kIdle)
            return R_BIO_ctrl(next_of(bio), cmd, num, ptr);
        {
            const int st = finish_write(bio, s);
            if (st) {
                s->state = kDone;
                s->status = st;
                return -1;
            }
            s->state = kWriteTrailer;
            return end_write(bio, s);
        }
    case R_BIO_CTRL_RESET: {
        // ready for another message; the next stream is reset too
        s->state = kIdle;
        s->status = 0;
        s->in.clear();
        s->pos = 0;
        s->abs = 0;
        s->eof = false;
        s->blocked = false;
        s->saved = ReadMark();
        s->held.clear();
        s->held_pos = 0;
        s->outer.clear();
        s->content.clear();
        s->seg_left = 0;
        s->has_content = false;
        s->raw = s->suffix_owed = false;
        s->frame.clear();
        s->inner.clear();
        s->frame_pos = s->inner_pos = 0;
        s->header = StreamHeader();
        s->trailer.clear();
        s->digests.clear();
        R_CR_delete(&s->cipher);
        s->content_done = false;
        s->pending.wipe();
        s->pending_pos = 0;
        s->outer_coder.reset();
        s->first_segment = true;
        s->caller_digests = false;
        return R_BIO_ctrl(next_of(bio), cmd, num, ptr);
    }
    case R_BIO_CTRL_GET_NEXT:
        // detached: the filter reads and writes no more; the next stream is
        // handed back with a reference of its own
        s->state = kDetached;
        s->outer_coder.reset();
        return r_bio_ctrl_common(bio, cmd, num, ptr, next_of(bio));
    case R_CMS_BIO_CTRL_STATUS: return s->status;
    case R_CMS_BIO_CTRL_KEY_CB:
        if (!s->is_env || !ptr)
            return 0;
        s->key_cb = *static_cast<const R_CMS_KEY_CB *>(ptr);
        return 1;
    case R_CMS_BIO_CTRL_OPTION:
        // signed and enveloped filters only; the data-read filter passes it on like any other control
        if (!s->is_signed && !s->is_env)
            return r_bio_ctrl_common(bio, cmd, num, ptr, next_of(bio));
        if (num != 0)
            s->options &= ~R_CMS_BIO_OPTION;
        else
            s->options |= R_CMS_BIO_OPTION;
        return 1;
    case R_CMS_BIO_CTRL_VERIFY_CB:
        if (!s->is_signed || !ptr)
            return 0;
        s->verify_cb = *static_cast<const R_CMS_VERIFY_CB *>(ptr);
        return 1;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, next_of(bio));
    }
}

int cms_free(R_BIO *bio)
{
    if (!r_bio_filter_release(bio))
        return 1;
    delete flt(bio)->s;
    r_bio_filter_destroy(bio, sizeof(CmsFilter));
    return 1;
}

const R_BIO_METHOD kSignedMethod = {kFilterType, "CMS signed data", cms_free, cms_write,
                                    cms_read,    nullptr,           nullptr,  cms_ctrl};
const R_BIO_METHOD kEnvelopedMethod = {
    kFilterType, "cms enveloped data", cms_free, cms_write, cms_read, nullptr, nullptr, cms_ctrl};
const R_BIO_METHOD kDataMethod = {kFilterType, "cms data read", cms_free, cms_write,
                                  cms_read,    nullptr,         nullptr,  cms_ctrl};

}  // namespace

extern "C" int R_CMS_CONTENT_bio_new(R_CMS_CONTENT *obj, int flags, R_BIO *next, R_BIO **out)
{
    if (!obj || !next || !out)
        return R_ERROR_NULL_ARG;
    const bool is_signed = obj->kind == R_CMS_KIND_SIGNED;
    const bool is_env = obj->kind == R_CMS_KIND_ENVELOPED || obj->kind == R_CMS_KIND_AUTH_ENVELOPED;
    if (!is_signed && !is_env && obj->kind != R_CMS_KIND_DATA && obj->kind != R_CMS_KIND_TSTINFO)
        return R_ERROR_NOT_SUPPORTED;
    Stream *s = new (std::nothrow) Stream;
    if (!s)
        return R_ERROR_ALLOC_FAILURE;
    R_BIO *bio = nullptr;
    const R_BIO_METHOD *m = is_signed ? &kSignedMethod : is_env ? &kEnvelopedMethod : &kDataMethod;
    const int st = r_bio_filter_new(obj->mem, sizeof(CmsFilter), m, R_BIO_FILTER_REF_NEXT, next, &bio);
    if (st) {
        delete s;
        return st;
    }
    r_cms_content_add_ref(obj);
    s->obj = obj;
    s->is_signed = is_signed;
    s->is_env = is_env;
    s->options = flags & (R_CMS_BIO_NO_CHAIN | R_CMS_BIO_NO_SIGN | R_CMS_BIO_OPTION);
    flt(bio)->s = s;
    *out = bio;
    return 0;
}
