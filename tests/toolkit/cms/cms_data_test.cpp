// The CMS context and Data content objects: ContentInfos written by the
// openssl tool (DER and streamed BER with indefinite lengths and segmented
// content) read back to the same content, our encoding equal to its DER, and
// the failure statuses of malformed or mismatched input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_kernel/core/r_res_int.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/cms/r_cms_int.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CmsData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(r_cms_ctx_new(lib, nullptr, 0, &ctx), 0);
    }
    void TearDown() override {
        EXPECT_EQ(r_cms_ctx_free(ctx), 0);
        R_LIB_CTX_delete(lib);
    }
    int read(const Bytes& in, unsigned int kind, int flags, R_CMS_CONTENT** out, unsigned int* used = nullptr) {
        unsigned int u = 0;
        return r_cms_ctx_content_from_ber(ctx, nullptr, 0, kind, flags, static_cast<unsigned int>(in.size()), in.data(),
                                          used ? used : &u, out);
    }
    static Bytes content(R_CMS_CONTENT* obj) {
        R_CMS_DATA_BUF b{};
        EXPECT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_CONTENT, &b), 0);
        return Bytes(b.data, b.data + b.len);
    }
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* ctx = nullptr;
};

TEST_F(CmsData, ReadsOpensslContentInfosInDerAndStreamedBer) {
    halvtest::TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    { std::ofstream(dir.file("in.txt"), std::ios::binary) << text; }
    ASSERT_TRUE(halvtest::openssl("cms -data_create -binary -in " + dir.file("in.txt") + " -outform DER -out " +
                                  dir.file("der.bin")));
    ASSERT_TRUE(halvtest::openssl("cms -data_create -binary -stream -in " + dir.file("in.txt") + " -outform DER -out " +
                                  dir.file("ber.bin")));
    const Bytes der = bytes(halvtest::read_file(dir.file("der.bin")));
    const Bytes ber = bytes(halvtest::read_file(dir.file("ber.bin")));
    ASSERT_NE(der, ber) << "the streamed form is BER with indefinite lengths";
    for (const Bytes* in : {&der, &ber}) {
        R_CMS_CONTENT* obj = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(read(*in, 0, R_CMS_FROM_BER_CONTENT_INFO, &obj, &used), 0);
        EXPECT_EQ(used, in->size());
        EXPECT_EQ(content(obj), bytes(text));
        unsigned int kind = 0;
        EXPECT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_KIND, &kind), 0);
        EXPECT_EQ(kind, static_cast<unsigned int>(R_CMS_KIND_DATA));
        // Our encoding of the content is openssl's DER.
        unsigned int n = 0;
        ASSERT_EQ(r_cms_content_encode(obj, 0, 0, nullptr, &n), 0);
        Bytes out(n);
        ASSERT_EQ(r_cms_content_encode(obj, 0, n, out.data(), &n), 0);
        EXPECT_EQ(out, der);
        EXPECT_EQ(r_cms_content_free(obj), 0);
    }
    // A streamed ContentInfo cut short of its end-of-contents octets.
    R_CMS_CONTENT* obj = nullptr;
    for (size_t cut : {size_t{2}, ber.size() / 2, ber.size() - 1}) {
        EXPECT_EQ(read(Bytes(ber.begin(), ber.begin() + static_cast<long>(cut)), 0, R_CMS_FROM_BER_CONTENT_INFO, &obj),
                  R_ERROR_BAD_DATA)
            << cut;
        EXPECT_EQ(obj, nullptr);
    }
}

TEST_F(CmsData, KindsAndStatuses) {
    auto ci = [](unsigned char last, const Bytes& inner) {
        Bytes body = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, last, 0xa0};
        body.push_back(static_cast<unsigned char>(inner.size()));
        for (unsigned char b : inner) body.push_back(b);
        Bytes c = {0x30, static_cast<unsigned char>(body.size())};
        for (unsigned char b : body) c.push_back(b);
        return c;
    };
    const Bytes octets = {0x04, 0x03, 'a', 'b', 'c'};
    struct Case {
        const char* name;
        Bytes in;
        unsigned int kind;
        int want;
    } cases[] = {
        {"data", ci(0x01, octets), 0, 0},
        {"data named", ci(0x01, octets), R_CMS_KIND_DATA, 0},
        {"signed data named as data", ci(0x02, octets), R_CMS_KIND_DATA, R_ERROR_BAD_TYPE},
        {"digested data has no object", ci(0x05, octets), 0, R_ERROR_NOT_SUPPORTED},
        {"unknown type", ci(0x09, octets), 0, R_ERROR_NOT_FOUND},
        {"no content", Bytes{0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01}, 0,
         R_ERROR_BAD_DATA},
        {"content not an octet string", ci(0x01, Bytes{0x02, 0x01, 0x05}), 0, R_ERROR_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_CMS_CONTENT* obj = nullptr;
        EXPECT_EQ(read(c.in, c.kind, R_CMS_FROM_BER_CONTENT_INFO, &obj), c.want);
        if (c.want == 0) {
            EXPECT_EQ(content(obj), bytes("abc"));
            r_cms_content_free(obj);
        } else {
            EXPECT_EQ(obj, nullptr);
        }
    }
    // Bare content needs a named kind.
    R_CMS_CONTENT* obj = nullptr;
    EXPECT_EQ(read(octets, 0, 0, &obj), R_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(read(octets, R_CMS_KIND_DATA, 0, &obj), 0);
    // Raw encoding into a buffer one byte short.
    unsigned char small[2] = {0x55, 0x55};
    unsigned int n = 0;
    EXPECT_EQ(r_cms_content_encode(obj, R_CMS_ENCODE_RAW, sizeof small, small, &n), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(small[0], 0x55);
    r_cms_content_free(obj);
}

TEST_F(CmsData, ContextObjects) {
    // Kind 0 makes a Data object; its type-only encoding is the bare ContentInfo.
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(r_cms_ctx_content_new(ctx, nullptr, 0, &obj), 0);
    unsigned int kind = 0, n = 0;
    EXPECT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_KIND2, &kind), 0);
    EXPECT_EQ(kind, static_cast<unsigned int>(R_CMS_KIND_DATA));
    R_CMS_DATA_BUF none{};
    EXPECT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_CONTENT, &none), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_cms_content_encode(obj, 0, 0, nullptr, &n), R_ERROR_NOT_FOUND);
    Bytes type_only(16);
    ASSERT_EQ(r_cms_content_encode(obj, R_CMS_ENCODE_TYPE_ONLY, 16, type_only.data(), &n), 0);
    type_only.resize(n);
    EXPECT_EQ(type_only, (Bytes{0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01}));
    // Set content is copied unless asked to keep the caller's bytes.
    unsigned char text[] = {'x', 'y'};
    R_CMS_DATA_BUF in{R_CMS_DATA_MODE_ENCODED, 2, text};
    ASSERT_EQ(r_cms_content_set_info(obj, R_CMS_INFO_CONTENT, 0, &in), 0);
    R_CMS_DATA_BUF got{};
    ASSERT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_CONTENT, &got), 0);
    EXPECT_NE(got.data, text);
    ASSERT_EQ(r_cms_content_set_info(obj, R_CMS_INFO_CONTENT, 1, &in), 0);
    ASSERT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_CONTENT, &got), 0);
    EXPECT_EQ(got.data, text);
    EXPECT_EQ(r_cms_content_free(obj), 0);
    // Types without an object here, and the library context that cannot be replaced.
    EXPECT_EQ(r_cms_ctx_content_new(ctx, nullptr, R_CMS_KIND_ENCRYPTED, &obj), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_cms_ctx_content_new(ctx, nullptr, R_CMS_KIND_DIGESTED, &obj), R_ERROR_NOT_SUPPORTED);
    // SignedData, EnvelopedData and AuthEnvelopedData have their objects
    for (unsigned int want : {R_CMS_KIND_SIGNED, R_CMS_KIND_ENVELOPED, R_CMS_KIND_AUTH_ENVELOPED}) {
        ASSERT_EQ(r_cms_ctx_content_new(ctx, nullptr, want, &obj), 0);
        unsigned int made_kind = 0;
        EXPECT_EQ(obj->method->get_info(obj, R_CMS_INFO_KIND, &made_kind), 0);
        EXPECT_EQ(made_kind, want);
        EXPECT_EQ(r_cms_content_free(obj), 0);
    }
    EXPECT_EQ(r_cms_ctx_set_info(ctx, R_CMS_CTX_INFO_LIB_CTX, lib), R_ERROR_DENIED);
    // Sub-contexts are made once and kept.
    R_CR_CTX *a = nullptr, *b = nullptr;
    ASSERT_EQ(r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_CR_CTX, &a), 0);
    ASSERT_EQ(r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_CR_CTX, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(r_cms_ctx_get_info(ctx, 4242, &a), R_ERROR_NOT_SUPPORTED);
    // A crypto context set from outside replaces the made one; the CMS context keeps its own reference, so the
    // caller's free leaves it usable (ASan reports a use after free otherwise).
    R_CR_CTX *own = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &own), 0);
    EXPECT_EQ(r_cms_ctx_set_info(ctx, R_CMS_CTX_INFO_CR_CTX, nullptr), R_ERROR_NULL_ARG);
    ASSERT_EQ(r_cms_ctx_set_info(ctx, R_CMS_CTX_INFO_CR_CTX, own), 0);
    EXPECT_EQ(R_CR_CTX_free(own), 0);
    ASSERT_EQ(r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_CR_CTX, &b), 0);
    EXPECT_EQ(b, own);
    R_LIB_CTX *of = nullptr;
    ASSERT_EQ(R_CR_CTX_get_info(b, R_CR_CTX_INFO_ID_LIB_CTX, &of), 0);
    EXPECT_NE(of, nullptr);
}

}  // namespace

namespace {

// The context and the content objects come from resource items of type 2700:
// the content items answer their OID, compare one, and a request of kind 0
// through the context's control makes a Data object.
TEST_F(CmsData, ObjectsComeFromTheirResourceItems) {
    const R_RES_ITEM* item = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_resource(lib, R_CMS_RES_TYPE, R_CMS_RES_CTX, 0, nullptr, &item), 0);
    const R_CMS_CTX_METHOD* cm = nullptr;
    ASSERT_EQ(R_RES_ITEM_get_impl(item, reinterpret_cast<const void**>(&cm)), 0);
    EXPECT_EQ(cm->version, 2u);

    const Bytes tst_oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04};
    R_ITEM want{static_cast<unsigned int>(tst_oid.size()), const_cast<unsigned char*>(tst_oid.data())};
    ASSERT_EQ(cm->resource_query(ctx, R_CMS_RES_TYPE, R_CMS_RES_CONTENT, 0, &want, &item), 0);
    R_ITEM got{};
    ASSERT_EQ(r_res_item_ctrl(item, R_CMS_ITEM_CMD_OID, &got), 0);
    EXPECT_EQ(Bytes(got.data, got.data + got.len), tst_oid);
    EXPECT_EQ(r_res_item_ctrl(item, R_CMS_ITEM_CMD_OID_CMP, &want), 0);
    const Bytes data_oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    R_ITEM other{static_cast<unsigned int>(data_oid.size()), const_cast<unsigned char*>(data_oid.data())};
    EXPECT_EQ(r_res_item_ctrl(item, R_CMS_ITEM_CMD_OID_CMP, &other), R_ERROR_NOT_SUPPORTED);

    R_CMS_CONTENT* obj = nullptr;
    R_CMS_CONTENT_REQUEST rq{1, 0, nullptr, nullptr, &obj};
    ASSERT_EQ(cm->control(ctx, R_CMS_CTX_CTRL_NEW_CONTENT, &rq), 0);
    unsigned int kind = 0;
    ASSERT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_KIND, &kind), 0);
    EXPECT_EQ(kind, static_cast<unsigned int>(R_CMS_KIND_DATA));
    EXPECT_EQ(r_cms_content_free(obj), 0);
    // A request naming the TSTInfo item makes that kind.
    rq.item = item;
    ASSERT_EQ(cm->control(ctx, R_CMS_CTX_CTRL_NEW_CONTENT, &rq), 0);
    ASSERT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_KIND, &kind), 0);
    EXPECT_EQ(kind, static_cast<unsigned int>(R_CMS_KIND_TSTINFO));
    EXPECT_EQ(r_cms_content_free(obj), 0);
    EXPECT_EQ(cm->control(ctx, 1, &rq), R_ERROR_NOT_SUPPORTED);

    // Without the items in the library context no CMS context is made.
    R_LIB_CTX* bare = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &bare), 0);
    R_CMS_CTX* none = nullptr;
    EXPECT_NE(r_cms_ctx_new(bare, nullptr, 0, &none), 0);
    EXPECT_EQ(none, nullptr);
    R_LIB_CTX_delete(bare);
}

}  // namespace
