// The keystore engine reached through its resource: its locks, information,
// states and the removal of entries; and the keystore context made through
// its own resource.
#include "p12_test_util.h"
#include "source/common/module/pkcs12/r_p12_int.h"

namespace p12test {
namespace {

class P12Engine : public P12Base {
protected:
    void SetUp() override {
        P12Base::SetUp();
        ASSERT_EQ(R_LIB_CTX_get_resource_impl(lib, kP12EngineResType, kP12ResSubtype, 0, nullptr,
                                              reinterpret_cast<const void**>(&m)),
                  0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->new_engine(lib, nullptr, nullptr, &eng), 0);
    }
    void TearDown() override {
        if (eng) {
            EXPECT_EQ(m->free_engine(eng), 0);
        }
        P12Base::TearDown();
    }
    // A state holding the keys and certificates of an openssl file, unpaired.
    R_PKCS12_STATE* state_of(const std::string& k) {
        const std::string path = dir->file(k + "_eng.p12");
        EXPECT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key(k) + " -in " + cert(k) + " -out " + path +
                                      " -passout pass:pw -legacy"));
        R_PKCS12_STATE* st = nullptr;
        EXPECT_EQ(m->state_new(eng, nullptr, &st), 0);
        R_PKCS12_PASSWORD pw{R_PKCS12_PASSWORD_TEXT, 2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
        EXPECT_EQ(m->state_set_info(st, kP12StPwGeneral, &pw), 0);
        // 0x02 the key codecs, 0x80 no pairing: the key and the certificate stay two entries.
        EXPECT_EQ(m->read_file(st, 0x82, path.c_str()), 0);
        return st;
    }
    const R_PKCS12_ENGINE_METHOD* m = nullptr;
    R_PKCS12_ENGINE* eng = nullptr;
};

TEST_F(P12Engine, LocksAndInformation) {
    for (int cmd : {kP12LockExclusive, kP12LockShared}) {
        EXPECT_EQ(m->lock(eng, cmd), 0);
        EXPECT_EQ(m->unlock(eng, cmd), 0);
    }
    for (int bad : {0, 1, 2, 16}) {
        EXPECT_EQ(m->lock(eng, bad), R_ERROR_BAD_TYPE) << bad;
        EXPECT_EQ(m->unlock(eng, bad), R_ERROR_BAD_TYPE) << bad;
    }
    // The crypto context is the CMS context's, and the library context the CMS context's.
    R_CMS_CTX* cms = nullptr;
    R_CR_CTX *cr = nullptr, *cms_cr = nullptr;
    R_LIB_CTX *l = nullptr, *cms_lib = nullptr;
    ASSERT_EQ(m->get_info(eng, kP12EngCms, &cms), 0);
    ASSERT_EQ(m->get_info(eng, kP12EngCrCtx, &cr), 0);
    ASSERT_EQ(r_cms_ctx_get_info(cms, R_CMS_CTX_INFO_CR_CTX, &cms_cr), 0);
    EXPECT_EQ(cr, cms_cr);
    ASSERT_EQ(m->get_info(eng, kP12EngLib, &l), 0);
    ASSERT_EQ(r_cms_ctx_get_info(cms, R_CMS_CTX_INFO_LIB_CTX, &cms_lib), 0);
    EXPECT_EQ(l, cms_lib);
    R_CR* rnd = nullptr;
    ASSERT_EQ(m->get_info(eng, kP12EngRandom, &rnd), 0);
    EXPECT_NE(rnd, nullptr);
    EXPECT_EQ(m->get_info(eng, 42, &rnd), R_ERROR_BAD_VALUE);
    unsigned char seed[16] = {1, 2, 3};
    R_ITEM s{sizeof seed, seed};
    EXPECT_EQ(m->set_info(eng, kP12EngSeed, &s), 0);
    EXPECT_EQ(m->set_info(eng, 1, &s), R_ERROR_BAD_VALUE);
}

TEST_F(P12Engine, StatesAnswerTheirSettingsAndRemoveEntries) {
    R_PKCS12_STATE* st = state_of("p256");
    int count = 0;
    ASSERT_EQ(m->state_get_info(st, kP12StCount, &count), 0);
    ASSERT_EQ(count, 2);
    // The read took over the algorithm of the file's encrypted safe: PBE-SHA1-RC2-40 for a legacy file.
    R_ITEM oid{};
    ASSERT_EQ(m->state_get_info(st, kP12StPbeOid, &oid), 0);
    const Bytes want_rc2_40 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x06};
    EXPECT_EQ(Bytes(oid.data, oid.data + oid.len), want_rc2_40);
    int cipher = R_CR_ID_AES_256_CBC;
    ASSERT_EQ(m->state_set_info(st, kP12StCipher, &cipher), 0);
    ASSERT_EQ(m->state_get_info(st, kP12StCipher, &oid), 0);
    EXPECT_EQ(oid.len, 9u);
    int status = -1;
    ASSERT_EQ(m->state_get_info(st, kP12StStatus, &status), 0);
    EXPECT_EQ(status, 0);

    // Removing by index: out of range gives 10008; the certificate goes, the key stays and signs.
    EXPECT_EQ(m->remove_entry(st, -1), R_ERROR_NOT_FOUND);
    EXPECT_EQ(m->remove_entry(st, 2), R_ERROR_NOT_FOUND);
    R_PKCS12_ENTRY e{};
    int cert_at = -1;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m->get_entry(st, i, &e), 0);
        if (e.kind == R_PKCS12_ENTRY_CERT) cert_at = i;
        if (e.key) R_PKEY_free(e.key);
    }
    ASSERT_GE(cert_at, 0);
    ASSERT_EQ(m->remove_entry(st, cert_at), 0);
    ASSERT_EQ(m->state_get_info(st, kP12StCount, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(m->get_entry(st, 0, &e), 0);
    ASSERT_EQ(e.kind, R_PKCS12_ENTRY_KEY);
    sign_and_verify(e.key, pem_cert_der(cert("p256")));
    // The removed certificate is matched again by the key it belongs to when added back.
    R_PKCS12_STATE* other = state_of("p256");
    R_PKCS12_ENTRY c{};
    for (int i = 0; i < 2 && c.kind != R_PKCS12_ENTRY_CERT; ++i) {
        ASSERT_EQ(m->get_entry(other, i, &c), 0);
        if (c.key) R_PKEY_free(c.key);
    }
    int options = 0x02;  // pairing on
    ASSERT_EQ(m->state_set_info(st, kP12StOptions, &options), 0);
    ASSERT_EQ(m->add_entry(st, &c), 0);
    R_PKCS12_ENTRY got{};
    ASSERT_EQ(m->get_entry(st, 0, &got), 0);
    EXPECT_EQ(got.kind, R_PKCS12_ENTRY_KEY_CERT);
    R_PKEY_free(got.key);
    R_PKEY_free(e.key);
    // The engine writes the state to a file and reads it into a fresh state; a missing file gives 10008.
    const std::string written = dir->file("engine_written.p12");
    ASSERT_EQ(m->write_file(st, R_PKCS12_ENCODE_SHROUD_KEYS, written.c_str()), 0);
    R_PKCS12_STATE* again = nullptr;
    ASSERT_EQ(m->state_new(eng, nullptr, &again), 0);
    R_PKCS12_PASSWORD pw{R_PKCS12_PASSWORD_TEXT, 2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
    ASSERT_EQ(m->state_set_info(again, kP12StPwGeneral, &pw), 0);
    EXPECT_EQ(m->read_file(again, 0x02, dir->file("missing.p12").c_str()), R_ERROR_NOT_FOUND);
    ASSERT_EQ(m->read_file(again, 0x02, written.c_str()), 0);
    ASSERT_EQ(m->state_get_info(again, kP12StCount, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(m->get_entry(again, 0, &got), 0);
    EXPECT_EQ(got.kind, R_PKCS12_ENTRY_KEY_CERT);
    sign_and_verify(got.key, pem_cert_der(cert("p256")));
    R_PKEY_free(got.key);
    // A state kept by a second reference outlives the first free; the engine frees what is left.
    ASSERT_EQ(m->state_add_ref(other), 0);
    EXPECT_EQ(m->state_free(other), 0);
    ASSERT_EQ(m->state_get_info(other, kP12StCount, &count), 0);
    EXPECT_EQ(m->state_free(st), 0);
}

// The keystore context comes from resource (4800, 1) of the library context.
TEST_F(P12Engine, ContextNeedsItsResource) {
    R_LIB_CTX* bare = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &bare), 0);
    R_PKCS12_STORE_CTX* c = nullptr;
    EXPECT_NE(R_PKCS12_STORE_CTX_new(bare, nullptr, 0, &c), 0);
    EXPECT_EQ(c, nullptr);
    R_LIB_CTX_delete(bare);
    const R_PKCS12_CTX_METHOD* cm = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_resource_impl(lib, kP12CtxResType, kP12ResSubtype, 0, nullptr,
                                          reinterpret_cast<const void**>(&cm)),
              0);
    EXPECT_EQ(cm->reserved(), R_ERROR_NOT_SUPPORTED);
    R_MEM* mem = nullptr;
    ASSERT_EQ(cm->get_info(ctx, kP12CtxMem, &mem), 0);
    EXPECT_NE(mem, nullptr);
    EXPECT_EQ(cm->get_info(ctx, 9, &mem), R_ERROR_BAD_VALUE);
}

}  // namespace
}  // namespace p12test
