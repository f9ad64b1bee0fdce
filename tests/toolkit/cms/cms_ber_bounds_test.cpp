// The BER measuring of the CMS reader on hostile lengths: indefinite nesting
// far past the cap, length fields larger than the input, segmented content
// nested within and past the cap, and the Data encoder's short buffer.
#include <gtest/gtest.h>

#include <vector>

#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/cms/r_cms_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kDataCi[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

// ContentInfo { data, [0] content } with everything indefinite.
Bytes content_info(const Bytes& content) {
    Bytes b = {0x30, 0x80};
    b.insert(b.end(), kDataCi, kDataCi + sizeof(kDataCi));
    b.insert(b.end(), {0xa0, 0x80});
    b.insert(b.end(), content.begin(), content.end());
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

// An OCTET STRING holding "x" inside depth constructed, indefinite segment containers.
Bytes nested_octets(int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x24, 0x80});
    b.insert(b.end(), {0x04, 0x01, 'x'});
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0, 0});
    return b;
}

class CmsBerBounds : public ::testing::Test {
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
    int read(const Bytes& in, R_CMS_CONTENT** out) {
        unsigned int used = 0;
        *out = nullptr;
        return r_cms_ctx_content_from_ber(ctx, nullptr, 0, 0, R_CMS_FROM_BER_CONTENT_INFO,
                                          static_cast<unsigned int>(in.size()), in.data(), &used, out);
    }
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* ctx = nullptr;
};

TEST_F(CmsBerBounds, DeepIndefiniteNestingIsAnErrorNotARecursion) {
    Bytes deep;
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x30, 0x80});
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0, 0});
    R_CMS_CONTENT* obj = nullptr;
    EXPECT_EQ(read(deep, &obj), R_ERROR_BAD_DATA);
    EXPECT_EQ(read(content_info(deep), &obj), R_ERROR_BAD_DATA);
    EXPECT_EQ(obj, nullptr);
    R_CMS_BER e;
    EXPECT_EQ(r_cms_ber_read(deep.data(), deep.size(), &e), R_ERROR_BAD_DATA);
}

TEST_F(CmsBerBounds, SegmentNestingWithinTheCapReadsAndPastItFails) {
    struct Case {
        int depth;
        int want;
    };
    for (const Case& c : {Case{0, 0}, Case{10, 0}, Case{40, 0}, Case{200, R_ERROR_BAD_DATA}}) {
        SCOPED_TRACE(c.depth);
        R_CMS_CONTENT* obj = nullptr;
        const Bytes in = content_info(nested_octets(c.depth));  // a primitive value stays in the caller's bytes
        EXPECT_EQ(read(in, &obj), c.want);
        if (c.want == 0) {
            R_CMS_DATA_BUF b{};
            ASSERT_EQ(r_cms_content_get_info(obj, R_CMS_INFO_CONTENT, &b), 0);
            EXPECT_EQ(Bytes(b.data, b.data + b.len), Bytes{'x'});
            r_cms_content_free(obj);
        } else {
            EXPECT_EQ(obj, nullptr);
        }
    }
}

TEST_F(CmsBerBounds, LengthsBeyondTheInputAreRefusedWithoutWrapping) {
    const std::vector<Bytes> cases = {
        {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00},                        // outer length far past the input
        {0x30, 0x88, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},      // more length octets than allowed
        content_info({0x04, 0x84, 0xff, 0xff, 0xff, 0xf0, 'a'}),            // content length near the top
        content_info({0x24, 0x80, 0x04, 0x84, 0x7f, 0xff, 0xff, 0xff, 0, 0}),  // a segment past its container
        {0x30, 0x80, 0x06, 0x09},                                          // cut short inside the OID
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        R_CMS_CONTENT* obj = nullptr;
        EXPECT_EQ(read(cases[i], &obj), R_ERROR_BAD_DATA);
        EXPECT_EQ(obj, nullptr);
        R_CMS_BER e;
        EXPECT_NE(r_cms_ber_read(cases[i].data(), cases[i].size(), &e), 0);
    }
}

TEST_F(CmsBerBounds, DataEncodingIntoAShortBuffer) {
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(r_cms_ctx_content_new(ctx, nullptr, 0, &obj), 0);
    const Bytes content(300, 'c');
    R_CMS_DATA_BUF b{R_CMS_DATA_MODE_RAW, static_cast<unsigned int>(content.size()), content.data()};
    ASSERT_EQ(r_cms_content_set_info(obj, R_CMS_INFO_CONTENT, 0, &b), 0);
    Bytes out(content.size() - 1);
    unsigned int len = 0;
    EXPECT_EQ(r_cms_content_encode(obj, R_CMS_ENCODE_RAW, static_cast<unsigned int>(out.size()), out.data(), &len),
              R_ERROR_BUFFER_TOO_SMALL);
    // the ContentInfo needs the header lengths of all three levels: 300 + 4 + 4 + 11 + 4
    ASSERT_EQ(r_cms_content_encode(obj, 0, 0, nullptr, &len), 0);
    EXPECT_EQ(len, 300u + 4 + 4 + sizeof(kDataCi) + 4);
    r_cms_content_free(obj);
}

}  // namespace
