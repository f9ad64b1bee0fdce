// The patched libcurl takes the certificate-decision options and still
// refuses what it does not know, and takes its options again after a reset.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

int decideNever(void*, const char*, long, void*) { return 2; }

class CurlOptions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
        handle_ = curl_easy_init();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    CURL* handle_ = nullptr;
};

TEST_F(CurlOptions, OptionNumbersFollowTheLastBuiltInOption) {
    EXPECT_EQ(static_cast<int>(CURLOPT_SSL_VALIDATE_CERTIFICATE), CURLOPTTYPE_FUNCTIONPOINT + 323);
    EXPECT_EQ(static_cast<int>(CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA), CURLOPTTYPE_CBPOINT + 324);
    EXPECT_EQ(static_cast<int>(CURLOPT_LASTENTRY) % 10000, 325);
}

TEST_F(CurlOptions, ValidateCertificateOptionsAreAccepted) {
    int userData = 0;
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_SSL_VALIDATE_CERTIFICATE,
                               static_cast<curl_ssl_validate_cert_callback>(decideNever)),
              CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, &userData), CURLE_OK);
    // Null is stored like any other value.
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_SSL_VALIDATE_CERTIFICATE,
                               static_cast<curl_ssl_validate_cert_callback>(nullptr)),
              CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, nullptr), CURLE_OK);
}

TEST_F(CurlOptions, UnknownOptionIsRefused) {
    EXPECT_EQ(curl_easy_setopt(handle_, static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 999), nullptr),
              CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(curl_easy_setopt(handle_, static_cast<CURLoption>(CURLOPTTYPE_LONG + 325), 1L), CURLE_UNKNOWN_OPTION);
}

TEST_F(CurlOptions, OptionsAreListedByName) {
    const curl_easyoption* byName = curl_easy_option_by_name("SSL_VALIDATE_CERTIFICATE");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->id, CURLOPT_SSL_VALIDATE_CERTIFICATE);
    EXPECT_EQ(byName->type, CURLOT_FUNCTION);
    const curl_easyoption* data = curl_easy_option_by_id(CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data->name, "SSL_VALIDATE_CERTIFICATE_DATA");
}

// A transfer that failed before it had a connection (here a URL that does
// not parse) leaves the handle's receive buffer behind; once the handle is
// reset, a receive buffer size is taken again, as on a handle that made no
// transfer yet.
TEST_F(CurlOptions, AReceiveBufferSizeIsTakenAfterAResetWhateverTheTransferBefore) {
    const long size = 128L * 1024L;
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, size), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle_, CURLOPT_URL, "http://a b/"), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(handle_), CURLE_URL_MALFORMAT);
    curl_easy_reset(handle_);
    EXPECT_EQ(curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, size), CURLE_OK);
}

TEST_F(CurlOptions, OnlyHttpAndHttpsAreBuiltIn) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->version, "7.88.1");
    bool http = false;
    for (const char* const* p = info->protocols; *p; ++p) {
        EXPECT_TRUE(std::strcmp(*p, "http") == 0 || std::strcmp(*p, "https") == 0) << *p;
        http = http || std::strcmp(*p, "http") == 0;
    }
    EXPECT_TRUE(http);
}

}  // namespace
