// The public PEM functions dispatch to the codec's method table; here a
// recording codec stands in for the real one.

#include <cstring>
#include <string>

#include "bio_test_util.h"
#include "crypto_kernel/core/r_res_int.h"
#include "r_lib_ctx.h"
#include "source/common/base64/r_base64_int.h"

namespace {

// Stands in for a PEM codec and records what the public R_PEM functions pass to it. A pointer to
// it is cast to R_PEM, and the library finds the method table through that pointer, so the table
// pointer has to stay the first member. Two tests place the codec on the stack and set its table
// by hand; another registers a table in a resource list and lets R_PEM_new_ef create the codec.
// The final test checks the certificate label function, which needs no codec.
struct RecordingCodec {
    const R_PEM_METHOD* method;
    std::string last_call;
    std::string label;
    std::string data;
    int id = 0;
    // Kept as a bare pointer and compared by address, never read through.
    void* value = nullptr;
};

RecordingCodec* rec(R_PEM* pem) { return reinterpret_cast<RecordingCodec*>(pem); }

// Releases nothing because the codec lives on the test's stack, which also lets the test read
// last_call after R_PEM_delete.
int rec_free(R_PEM* pem) {
    rec(pem)->last_call = "free";
    return 0;
}

int rec_set_info(R_PEM* pem, int id, void* value) {
    rec(pem)->last_call = "set_info";
    rec(pem)->id = id;
    rec(pem)->value = value;
    // Id 1 fails on purpose, giving the tests a status other than success to see passed through.
    return id == 1 ? R_ERROR_DENIED : R_ERROR_NONE;
}

int rec_decode(R_PEM* pem, R_BIO*, const char* label, unsigned char** out, unsigned int* len) {
    rec(pem)->last_call = "decode";
    rec(pem)->label = label;
    // Static, so the pointer handed out stays valid after the return and the caller has nothing to
    // free.
    static unsigned char der[] = {0x30, 0x00};
    *out = der;
    *len = 2;
    return R_ERROR_NONE;
}

int rec_encode(R_PEM* pem, R_BIO* bio, const char* label, const unsigned char* data, unsigned int len,
               const char* options) {
    rec(pem)->last_call = "encode";
    rec(pem)->label = label;
    rec(pem)->data.assign(reinterpret_cast<const char*>(data), len);
    // Leaves a trace in the stream, such as "CERTIFICATE/opt", which proves that stream, label and
    // options all arrived. Null options show as "-".
    R_BIO_printf(bio, "%s/%s", label, options == nullptr ? "-" : options);
    return R_ERROR_NONE;
}

// Has no creation function in the first slot, since the tests using it build the codec themselves.
const R_PEM_METHOD kFull = {nullptr, rec_free, nullptr, rec_set_info, rec_decode, rec_encode};

// Globals, because creation is handed the context and memory object before a codec exists to
// record them.
R_LIB_CTX* g_seen_ctx = nullptr;
R_MEM* g_seen_mem = nullptr;

// Leaves the method pointer null. The test later finds &kHeap there, so R_PEM_new_ef fills it in
// after this returns.
int heap_new(R_LIB_CTX* ctx, R_MEM* mem, R_PEM** out) {
    g_seen_ctx = ctx;
    g_seen_mem = mem;
    *out = reinterpret_cast<R_PEM*>(new RecordingCodec());
    return R_ERROR_NONE;
}

// Matches the new in heap_new; the codec cannot be inspected after this call.
int heap_free(R_PEM* pem) {
    delete rec(pem);
    return R_ERROR_NONE;
}

const R_PEM_METHOD kHeap = {heap_new, heap_free, nullptr, rec_set_info, rec_decode, rec_encode};
const R_PEM_METHOD kEmpty = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(PemTest, CallsReachTheCodecsMethods) {
    biotest::default_mem();
    biotest::BioRef bio(R_BIO_new_mem());
    RecordingCodec codec;
    codec.method = &kFull;
    R_PEM* pem = reinterpret_cast<R_PEM*>(&codec);

    const unsigned char der[] = {1, 2, 3};
    EXPECT_EQ(R_PEM_write(pem, bio.get(), "CERTIFICATE", der, 3, nullptr), R_ERROR_NONE);
    EXPECT_EQ(codec.last_call, "encode");
    // The explicit length makes this a comparison of three raw bytes, 1, 2 and 3.
    EXPECT_EQ(codec.data, std::string("\1\2\3", 3));
    EXPECT_EQ(biotest::held(bio.get()), "CERTIFICATE/-");

    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(R_PEM_read(pem, bio.get(), "PRIVATE KEY", &out, &len), R_ERROR_NONE);
    EXPECT_EQ(codec.label, "PRIVATE KEY");
    EXPECT_EQ(len, 2u);

    int prompt = 0;
    EXPECT_EQ(R_PEM_ctrl(pem, R_PEM_INFO_PROMPT, &prompt), R_ERROR_NONE);
    EXPECT_EQ(codec.id, 2);
    EXPECT_EQ(codec.value, &prompt);
    // The codec's own statuses pass through unchanged.
    EXPECT_EQ(R_PEM_ctrl(pem, 1, &prompt), R_ERROR_DENIED);

    EXPECT_EQ(R_PEM_delete(pem), R_ERROR_NONE);
    EXPECT_EQ(codec.last_call, "free");
}

TEST(PemTest, MissingArgumentsAndMethods) {
    biotest::default_mem();
    biotest::BioRef bio(R_BIO_new_mem());
    RecordingCodec codec;
    codec.method = &kFull;
    R_PEM* pem = reinterpret_cast<R_PEM*>(&codec);
    const unsigned char der[] = {1};
    unsigned char* out = nullptr;
    unsigned int len = 0;
    int value = 0;

    // Each call drops a single argument and keeps the others valid, so the status can be traced to
    // that argument.
    EXPECT_EQ(R_PEM_write(nullptr, bio.get(), "X", der, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_write(pem, nullptr, "X", der, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_write(pem, bio.get(), nullptr, der, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_write(pem, bio.get(), "X", nullptr, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_read(nullptr, bio.get(), "X", &out, &len), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_read(pem, nullptr, "X", &out, &len), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_read(pem, bio.get(), nullptr, &out, &len), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_ctrl(nullptr, 2, &value), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_ctrl(pem, 2, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_PEM_delete(nullptr), R_ERROR_NONE);
    // Still empty, so the argument checks came before any dispatch and deleting null touched no
    // codec.
    EXPECT_EQ(codec.last_call, "");

    // The arguments are complete from here on, which leaves the empty slot as the cause of each
    // status.
    codec.method = &kEmpty;
    EXPECT_EQ(R_PEM_write(pem, bio.get(), "X", der, 1, nullptr), R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(R_PEM_read(pem, bio.get(), "X", &out, &len), R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(R_PEM_ctrl(pem, 2, &value), R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(R_PEM_delete(pem), R_ERROR_NOT_AVAILABLE);

    R_PEM* made = nullptr;
    EXPECT_EQ(R_PEM_new_ef(nullptr, nullptr, nullptr, &made), R_ERROR_NULL_ARG);
}

TEST(PemTest, NewFindsTheCodecThroughTheLibraryContext) {
    R_MEM* mem = biotest::default_mem();
    // The last field carries the method table that the lookup has to deliver; the list below ends
    // with a null pointer.
    static const R_RES_ITEM item = {
        R_PEM_RESOURCE_TYPE,     R_PEM_RESOURCE_SUBTYPE,    0,       R_RES_FLAG_APPROVED_ALL,
        &r_res_provider_default, r_res_item_method_default, nullptr, &kHeap};
    static const R_RES_ITEM* const list[] = {&item, nullptr};
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(list, 0, &ctx), R_ERROR_NONE);

    R_PEM* pem = nullptr;
    ASSERT_EQ(R_PEM_new_ef(ctx, nullptr, nullptr, &pem), R_ERROR_NONE);
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(g_seen_ctx, ctx);
    EXPECT_EQ(g_seen_mem, mem);  // the context's memory object
    // This is the table from the resource item, so later calls on the codec reach the heap
    // functions.
    EXPECT_EQ(rec(pem)->method, &kHeap);
    biotest::BioRef bio(R_BIO_new_mem());
    const unsigned char der[] = {0x30, 0x00};
    EXPECT_EQ(R_PEM_write(pem, bio.get(), "CERTIFICATE", der, 2, "opt"), R_ERROR_NONE);
    EXPECT_EQ(biotest::held(bio.get()), "CERTIFICATE/opt");
    EXPECT_EQ(R_PEM_delete(pem), R_ERROR_NONE);

    // A context without the codec reports the lookup's status.
    R_LIB_CTX* bare = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(nullptr, 0, &bare), R_ERROR_NONE);
    // Cleared because it still holds the address of the deleted codec; the null check below would
    // otherwise prove nothing.
    pem = nullptr;
    EXPECT_EQ(R_PEM_new_ef(bare, nullptr, nullptr, &pem), R_ERROR_NOT_FOUND);
    EXPECT_EQ(pem, nullptr);
    EXPECT_EQ(R_PEM_new_ef(ctx, nullptr, nullptr, nullptr), R_ERROR_NULL_ARG);
    R_LIB_CTX_delete(bare);
    R_LIB_CTX_delete(ctx);
}

TEST(PemTest, CertificateLabel) {
    char buf[32];
    EXPECT_EQ(R_PEM_CERT_label(1, 12, buf), R_ERROR_NONE);
    EXPECT_STREQ(buf, "CERTIFICATE");
    // Unlike r_id_name_copy, this one fills a short buffer: size 11 leaves 10 characters and the
    // NUL, and size 1 just the NUL.
    EXPECT_EQ(R_PEM_CERT_label(1, 11, buf), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "CERTIFICAT");
    EXPECT_EQ(R_PEM_CERT_label(1, 1, buf), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(R_PEM_CERT_label(1, 0, buf), R_ERROR_BUFFER_TOO_SMALL);
    // The size is ample, so it is the first argument, 2, that is refused.
    EXPECT_EQ(R_PEM_CERT_label(2, 32, buf), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_PEM_CERT_label(1, 32, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace
