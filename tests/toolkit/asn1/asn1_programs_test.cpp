// The fixed programs of the machine: the ContentInfo writers and the Data
// reader driven through the streaming OP filter, the ContentInfo item-list
// encoder and the basicConstraints item-list decoder, each checked against
// what the openssl tool writes and reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/bio/r_bio_int.h"
#include "tests/toolkit/asn1/asn1_test_util.h"

namespace {

using asn1test::Bytes;
using asn1test::openssl_genstr;
using asn1test::read_file;
using asn1test::to_hex;

// Content octets of 1.2.840.113549.1.7.1, without tag and length; callers add those through
// tlv(0x06, ...). The next one ends in 2, which is signedData.
const Bytes kDataOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const Bytes kSignedOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

// A private scratch folder for the openssl tool's files.
class Scratch {
public:
    // mkdtemp writes the chosen name over the XXXXXX, so the template must be a writable array. On
    // failure dir_ stays empty, and ok() reports that to the fixture.
    Scratch() {
        char templ[] = "/tmp/asn1_prog_XXXXXX";
        const char* d = mkdtemp(templ);
        if (d != nullptr) dir_ = d;
    }
    ~Scratch() {
        // Without the check, a folder that was never made would lead to an rm command without a
        // path.
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Returns void because the ASSERT macros need it. A failed assertion leaves this method but
    // does not stop the calling test.
    void put(const std::string& name, const Bytes& b) const {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data pointer, so nothing is written for it and the file
        // is just created empty.
        if (!b.empty()) {
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        }
        std::fclose(f);
    }
    // runs "openssl <args>" inside the folder
    bool openssl(const std::string& args) const {
        // The cd lets the arguments use bare file names. The tool's output is thrown away, so the
        // exit code is the whole result.
        const std::string cmd = "cd " + dir_ + " && openssl " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// Owns one BIO and frees it at the end of the scope, also when an ASSERT leaves the test early.
// Copying is disabled because two owners would free the same BIO twice.
struct BioRef {
    R_BIO* bio = nullptr;
    explicit BioRef(R_BIO* b = nullptr) : bio(b) {}
    ~BioRef() { R_BIO_free(bio); }
    BioRef(const BioRef&) = delete;
    BioRef& operator=(const BioRef&) = delete;
    R_BIO* get() const { return bio; }
};

// The same single ownership for an item list, used by tests that need lists beside the fixture's
// own.
struct ListRef {
    R_ITEM_LIST* list;
    explicit ListRef(R_ITEM_LIST* l) : list(l) {}
    ~ListRef() { r_item_list_free(list); }
    ListRef(const ListRef&) = delete;
    ListRef& operator=(const ListRef&) = delete;
};

// Asks the memory BIO for its buffer and copies the octets out, so the result stays valid after
// the BIO is freed. A count of zero or less gives an empty result.
Bytes held(R_BIO* bio) {
    unsigned char* data = nullptr;
    const long n = R_BIO_ctrl(bio, R_BIO_CTRL_INFO, 0, &data);
    return n > 0 ? Bytes(data, data + n) : Bytes();
}

// One primitive OCTET STRING, the form in which the Data writer is handed each piece of content.
Bytes segment(const Bytes& content) { return asn1test::tlv(0x04, content); }

// Gives each test the default memory, a scratch folder and an item list. The programs exchange
// values with the test through that list. Some tests swap it for a new one midway, and TearDown
// frees whichever is current.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library state is set up before the default memory is asked for.
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(r_mem_get_default(&mem), R_ERROR_NONE);
        list = r_item_list_new(mem);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(scratch.ok());
    }
    void TearDown() override { r_item_list_free(list); }

    // Writes the pieces (already encoded) through an OP filter running the
    // program; the type's OID is item (112, 16). The whole encoding.
    Bytes write_through(int which, const Bytes& oid, const std::vector<Bytes>& pieces) {
        EXPECT_EQ(r_item_list_add(list, 112, 16, 0, oid.data(), static_cast<int>(oid.size()), R_ITEM_COPY), 0);
        // With R_BIO_FILTER_REF_NEXT the sink and the filter are each released by their own
        // BioRef. The filter is declared later, so it goes first.
        BioRef sink(R_BIO_new_mem());
        R_BIO* raw = nullptr;
        EXPECT_EQ(r_bio_new_op(nullptr, R_BIO_FILTER_REF_NEXT, list, r_asn1_program_get(which), sink.get(), &raw),
                  R_ERROR_NONE);
        BioRef op(raw);
        for (const Bytes& p : pieces) {
            // A negative start value gets the loop going. The same piece is offered up to four
            // times until the filter takes it, and it must then be taken whole.
            int n = -1;
            // the first write ends the header part and is repeated
            for (int round = 0; round < 4 && n < 0; round++) n = R_BIO_write(op.get(), p.data(), (int)p.size());
            EXPECT_EQ(n, static_cast<int>(p.size()));
        }
        // The encoding is complete only after the finish call, so this has to come before the sink
        // is read.
        EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_FINISH, 0, nullptr), 1);
        return held(sink.get());
    }

    // Reads a Data ContentInfo through the Data reader in pieces of the
    // given size; false when the filter fails before the end.
    bool read_data(const Bytes& message, size_t piece, Bytes* content) {
        R_BIO* src = R_BIO_new_mem();
        R_BIO_write(src, message.data(), static_cast<int>(message.size()));
        // Makes the drained source answer 0, an end of input, instead of a negative result that
        // asks for a retry. A message cut short then ends in failure and not in endless retries.
        R_BIO_ctrl(src, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
        R_BIO* raw = nullptr;
        // Created without the reference flag, so the filter takes over src and frees it along with
        // itself. If the creation fails, src still belongs to this method.
        if (r_bio_new_op(nullptr, 0, list, r_asn1_program_get(R_ASN1_PROGRAM_CMS_DATA_READ), src, &raw) != 0) {
            R_BIO_free(src);
            return false;
        }
        BioRef op(raw);
        Bytes buf(piece);
        // The bound stops a filter that keeps asking for a retry. It leaves ample room for 5000
        // octets of content read one at a time.
        for (int rounds = 0; rounds < 100000; rounds++) {
            // A positive count is content, 0 is the regular end, and a negative result is a
            // failure unless the retry flag is set.
            const int n = R_BIO_read(op.get(), buf.data(), static_cast<int>(buf.size()));
            if (n > 0)
                content->insert(content->end(), buf.begin(), buf.begin() + n);
            else if (n == 0)
                return true;
            else if ((R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY) == 0)
                return false;
        }
        return false;
    }

    R_MEM* mem = nullptr;
    R_ITEM_LIST* list = nullptr;
    Scratch scratch;
};

TEST_F(ProgramTest, FiveProgramsByNumber) {
    // Relies on the program numbers being consecutive. Each program is compared with those before
    // it, so two numbers sharing one program would be noticed, and the numbers just outside the
    // range must give null.
    for (int which = R_ASN1_PROGRAM_CMS_OUTER_WRITE; which <= R_ASN1_PROGRAM_BASIC_CONSTRAINTS; which++) {
        const uint32_t* p = r_asn1_program_get(which);
        ASSERT_NE(p, nullptr) << which;
        for (int other = R_ASN1_PROGRAM_CMS_OUTER_WRITE; other < which; other++)
            EXPECT_NE(p, r_asn1_program_get(other));
    }
    EXPECT_EQ(r_asn1_program_get(0), nullptr);
    EXPECT_EQ(r_asn1_program_get(-1), nullptr);
    EXPECT_EQ(r_asn1_program_get(R_ASN1_PROGRAM_BASIC_CONSTRAINTS + 1), nullptr);
}

// The Data writer: indefinite ContentInfo, [0] and segmented OCTET STRING,
// which the openssl tool reads back to the written content.
TEST_F(ProgramTest, DataWriterIsReadByOpenssl) {
    // 300 octets need a length in long form, 82 01 2c, while the second piece fits the short form.
    Bytes first(300), second = {'x', 'y', 'z'};
    for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<unsigned char>(i * 7);
    const Bytes ber = write_through(R_ASN1_PROGRAM_CMS_DATA_WRITE, kDataOid, {segment(first), segment(second)});
    // Each 80 is an indefinite length, and 0x24 is the constructed form of OCTET STRING, whose
    // segments follow as separate 04 elements.
    const Bytes head = asn1test::cat({{0x30, 0x80}, asn1test::tlv(0x06, kDataOid), {0xa0, 0x80, 0x24, 0x80}});
    // Also keeps the iterator arithmetic below within the buffer.
    ASSERT_GT(ber.size(), head.size() + 6);
    EXPECT_EQ(to_hex(Bytes(ber.begin(), ber.begin() + (long)head.size())), to_hex(head));
    // Three containers were opened with indefinite length, and each is closed by its own pair of
    // zero octets.
    EXPECT_EQ(to_hex(Bytes(ber.end() - 6, ber.end())), "000000000000");
    scratch.put("data.ber", ber);
    ASSERT_TRUE(scratch.openssl("cms -data_out -inform DER -in data.ber -out content"));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(to_hex(read_file(scratch.path("content"))), to_hex(expected));
}

// The Data reader takes openssl's DER and its streamed (indefinite,
// segmented) form alike, through buffers of every size from 1 byte.
TEST_F(ProgramTest, DataReaderReadsOpensslMessages) {
    // Larger than the 4096 buffer and smaller than the 65536 one, so the sizes below cover reads
    // in many parts as well as a buffer with room to spare.
    Bytes content(5000);
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<unsigned char>(i * 13 + 1);
    scratch.put("content", content);
    ASSERT_TRUE(scratch.openssl("cms -data_create -binary -in content -outform DER -out der"));
    ASSERT_TRUE(scratch.openssl("cms -data_create -binary -stream -in content -outform DER -out ber"));
    const Bytes der = read_file(scratch.path("der")), ber = read_file(scratch.path("ber"));
    ASSERT_NE(to_hex(der), to_hex(ber));  // the streamed form really differs
    for (const Bytes* msg : {&der, &ber}) {
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
            // The reader stores the type's OID in the list. A new list per round proves that the
            // OID found below came from this round and not from an earlier one.
            r_item_list_free(list);
            list = r_item_list_new(mem);
            Bytes got;
            ASSERT_TRUE(read_data(*msg, piece, &got)) << piece;
            EXPECT_EQ(got.size(), content.size()) << piece;
            EXPECT_TRUE(got == content) << piece;
            R_ITEM_RECORD* oid = nullptr;
            ASSERT_EQ(r_item_list_find(list, 112, 16, nullptr, &oid, 0), 0);
            EXPECT_EQ(to_hex(Bytes(oid->data, oid->data + oid->len)), to_hex(kDataOid));
        }
    }
}

// What is not a Data ContentInfo, or ends early, fails.
TEST_F(ProgramTest, DataReaderRefusesOtherStructures) {
    scratch.put("content", Bytes{'a', 'b', 'c', 'd'});
    ASSERT_TRUE(scratch.openssl("cms -data_create -binary -in content -outform DER -out der"));
    const Bytes der = read_file(scratch.path("der"));
    // The two hand-built SEQUENCEs have correct lengths: the OID element takes 11 octets, so 0x0d
    // = 11 + 2 and 0x0f = 11 + 4. They are refused for their structure and not for a broken
    // header.
    const Bytes cases[] = {
        Bytes(der.begin(), der.end() - 2),                                                       // cut short
        asn1test::cat({{0x30, 0x0d}, asn1test::tlv(0x06, kDataOid), {0x04, 0x00}}),              // no [0]
        asn1test::cat({{0x30, 0x0f}, asn1test::tlv(0x06, kDataOid), {0xa0, 0x02, 0x02, 0x00}}),  // not octets
        asn1test::tlv(0x31, asn1test::tlv(0x06, kDataOid)),                                      // a SET
    };
    for (const Bytes& c : cases) {
        r_item_list_free(list);
        list = r_item_list_new(mem);
        Bytes got;
        // Content may already have been delivered before the failure, so the test looks at the
        // result and not at got.
        EXPECT_FALSE(read_data(c, 16, &got)) << to_hex(c);
    }
}

// The outer writer wraps an inner structure written in pieces: openssl's own
// SignedData, rewrapped, still verifies and gives its content.
TEST_F(ProgramTest, OuterWriterWrapsSignedDataThatOpensslVerifies) {
    // The certificate is self-signed, so the same file serves as signer and as CAfile in the
    // checks below. -nodes leaves the key unencrypted, which keeps the tool from asking for a
    // password.
    ASSERT_TRUE(scratch.openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=programs"));
    scratch.put("content", Bytes{'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'e', 'x', 't'});
    ASSERT_TRUE(scratch.openssl(
        "cms -sign -binary -nodetach -in content -signer cert.pem -inkey key.pem -outform DER -out signed.der"));
    const Bytes der = read_file(scratch.path("signed.der"));
    // SEQUENCE { OID, [0] { SignedData } } in DER: take the SignedData
    ListRef holder(r_item_list_new(mem));
    R_ITEM_LIST* parts = holder.list;
    ASSERT_NE(parts, nullptr);
    // Enters the SEQUENCE, checks that the first child is an OID, steps to [0], descends into it
    // and stores the element found there.
    static const uint32_t kSplit[] = {
        RA_MATCH_SEQ(), RA_DOWN(1), RA_MATCH_PRIM(6), RA_NEXT(1), RA_DOWN(1), RA_CALL(R_ASN1_CB_STORE_WHOLE, 1, 1),
        RA_STOP(),      0,
    };
    ASSERT_EQ(r_asn1_decode_items_der(kSplit, parts, der.data(), der.size(), nullptr, mem), 0);
    R_ITEM_RECORD* inner = nullptr;
    ASSERT_EQ(r_item_list_find(parts, 1, 1, nullptr, &inner, 0), 0);
    // STORE_WHOLE kept tag and length as well, so sd is a complete element that can be placed into
    // a new wrapper as it is.
    const Bytes sd(inner->data, inner->data + inner->len);
    // The cut falls at a third of the octets, regardless of element borders: the outer writer
    // takes the inner structure as a plain run of octets.
    const size_t cut = sd.size() / 3;
    const Bytes ber =
        write_through(R_ASN1_PROGRAM_CMS_OUTER_WRITE, kSignedOid,
                      {Bytes(sd.begin(), sd.begin() + (long)cut), Bytes(sd.begin() + (long)cut, sd.end())});
    // Two indefinite containers are open here, the SEQUENCE and [0], so four zero octets close
    // them. The inner structure must appear unchanged.
    EXPECT_EQ(to_hex(ber),
              to_hex(asn1test::cat({{0x30, 0x80}, asn1test::tlv(0x06, kSignedOid), {0xa0, 0x80}, sd, {0, 0, 0, 0}})));
    scratch.put("ours.ber", ber);
    ASSERT_TRUE(scratch.openssl("cms -verify -inform DER -in ours.ber -CAfile cert.pem -out got"));
    EXPECT_EQ(to_hex(read_file(scratch.path("got"))), to_hex(read_file(scratch.path("content"))));
    // one altered byte of the signature is noticed by openssl
    Bytes bad = ber;
    // The last four octets are end markers, so this hits the sixth octet from the end of the
    // SignedData, inside the signature value and clear of any header.
    bad[bad.size() - 10] ^= 1;
    scratch.put("bad.ber", bad);
    EXPECT_FALSE(scratch.openssl("cms -verify -inform DER -in bad.ber -CAfile cert.pem -out got2"));
}

// The item-list encoder gives the DER openssl's generator makes.
TEST_F(ProgramTest, ContentInfoEncoderMatchesOpenssl) {
    // Empty content and no content are different cases. An item (112, 17) of length 0 gives [0]
    // with an empty OCTET STRING, while a missing item leaves [0] out. The last case has 200
    // octets, which need the long length form 81 c8, and its generator text is built from the
    // content.
    struct Case {
        Bytes content;
        bool with_content;
        const char* genconf;
    } cases[] = {
        {{'a', 'b', 'c'},
         true,
         "SEQUENCE:s\n[s]\na=OID:1.2.840.113549.1.7.1\nb=EXPLICIT:0,FORMAT:HEX,OCTETSTRING:616263\n"},
        {{}, true, "SEQUENCE:s\n[s]\na=OID:1.2.840.113549.1.7.1\nb=EXPLICIT:0,OCTETSTRING:\n"},
        {{}, false, "SEQUENCE:s\n[s]\na=OID:1.2.840.113549.1.7.1\n"},
        {Bytes(200, 0x5a), true, nullptr},
    };
    for (const Case& c : cases) {
        ListRef holder(r_item_list_new(mem));
        R_ITEM_LIST* items = holder.list;
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(r_item_list_add(items, 112, 16, 0, kDataOid.data(), (int)kDataOid.size(), 0), 0);
        if (c.with_content) {
            ASSERT_EQ(r_item_list_add(items, 112, 17, 0, c.content.data(), (int)c.content.size(), 0), 0);
        }
        const uint32_t* program = r_asn1_program_get(R_ASN1_PROGRAM_CMS_CONTENT_INFO);
        size_t need = 0;
        // The first run has no buffer and yields the length that the second run's buffer is made
        // from.
        ASSERT_EQ(r_asn1_encode_items(program, items, nullptr, &need, 0, mem), 0);
        Bytes out(need);
        size_t got = need;
        ASSERT_EQ(r_asn1_encode_items(program, items, out.data(), &got, out.size(), mem), 0);
        out.resize(got);
        std::string gen = c.genconf
                              ? c.genconf
                              : "SEQUENCE:s\n[s]\na=OID:1.2.840.113549.1.7.1\nb=EXPLICIT:0,FORMAT:HEX,OCTETSTRING:" +
                                    to_hex(c.content) + "\n";
        const Bytes expected = openssl_genstr(gen);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(to_hex(out), to_hex(expected));
        // a short buffer is refused
        if (need > 1) {
            // One octet less than needed must give an error and not a shortened encoding.
            size_t small = need - 1;
            EXPECT_NE(r_asn1_encode_items(program, items, out.data(), &small, need - 1, mem), 0);
        }
    }
}

// basicConstraints values made by openssl's generator decode to their
// fields; other shapes fail.
TEST_F(ProgramTest, BasicConstraintsDecoder) {
    // For a refused shape just genconf and ok count, and the other two fields are fillers. The
    // refused shapes are an extra element, the two fields in the wrong order, a foreign type and a
    // SET in place of the SEQUENCE.
    struct Case {
        const char* genconf;
        bool ok;
        int ca;           // -1 absent
        const char* len;  // hex of pathLenConstraint's octets, null absent
    } cases[] = {
        {"SEQUENCE:s\n[s]\n", true, -1, nullptr},
        {"SEQUENCE:s\n[s]\na=BOOLEAN:TRUE\n", true, 0xff, nullptr},
        {"SEQUENCE:s\n[s]\na=BOOLEAN:TRUE\nb=INTEGER:3\n", true, 0xff, "03"},
        {"SEQUENCE:s\n[s]\nb=INTEGER:300\n", true, -1, "012c"},
        {"SEQUENCE:s\n[s]\na=BOOLEAN:TRUE\nb=INTEGER:3\nc=INTEGER:4\n", false, 0, nullptr},
        {"SEQUENCE:s\n[s]\nb=INTEGER:3\na=BOOLEAN:TRUE\n", false, 0, nullptr},
        {"SEQUENCE:s\n[s]\na=OCTETSTRING:x\n", false, 0, nullptr},
        {"SET:s\n[s]\na=BOOLEAN:TRUE\n", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        const Bytes der = openssl_genstr(c.genconf);
        ASSERT_FALSE(der.empty()) << c.genconf;
        ListRef holder(r_item_list_new(mem));
        R_ITEM_LIST* items = holder.list;
        ASSERT_NE(items, nullptr);
        size_t used = 0;
        // Returns the octets consumed in used, which the check below compares with the full input.
        const int st = r_asn1_decode_items_der(r_asn1_program_get(R_ASN1_PROGRAM_BASIC_CONSTRAINTS), items, der.data(),
                                               der.size(), &used, mem);
        if (!c.ok) {
            EXPECT_NE(st, 0) << c.genconf;
            continue;
        }
        ASSERT_EQ(st, 0) << c.genconf;
        EXPECT_EQ(used, der.size());
        R_ITEM_RECORD* rec = nullptr;
        if (c.ca < 0) {
            // A missing BOOLEAN leaves no item behind. The decoder does not store the default, so
            // a caller has to treat absence as FALSE.
            EXPECT_NE(r_item_list_find(items, 120, 1, nullptr, &rec, 0), 0);
        } else {
            ASSERT_EQ(r_item_list_find(items, 120, 1, nullptr, &rec, 0), 0);
            ASSERT_EQ(rec->len, 1);
            // The record holds the content octet as encoded, and DER writes TRUE as 0xff, so the
            // value to compare with is 0xff and not 1.
            EXPECT_EQ(rec->data[0], c.ca);
        }
        if (c.len == nullptr) {
            EXPECT_NE(r_item_list_find(items, 120, 2, nullptr, &rec, 0), 0);
        } else {
            ASSERT_EQ(r_item_list_find(items, 120, 2, nullptr, &rec, 0), 0);
            // The path length is kept as its INTEGER octets and not as a number: 300 = 0x012c
            // comes back as the two octets 01 2c.
            EXPECT_EQ(to_hex(Bytes(rec->data, rec->data + rec->len)), c.len);
        }
    }
}

}  // namespace
