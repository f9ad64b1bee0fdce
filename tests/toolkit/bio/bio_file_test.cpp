// File streams over regular files, wide-character paths and socket pairs.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bio_test_util.h"

using biotest::BioRef;

namespace {

// Runs file streams over temporary files, wide-character paths and a socket pair, checking the
// bytes, the end of the data, who closes the FILE and which memory object a stream reports. Each
// test gets a fresh directory from SetUp and the default memory object in mem_. A stream made with
// R_BIO_FILE_NOCLOSE leaves its FILE to the test, while one made with flags 0 closes it when
// freed. BioRef frees the streams at the end of their scope, before TearDown removes the
// directory.
class FileBioTest : public ::testing::Test {
protected:
    void SetUp() override {
        mem_ = biotest::default_mem();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/halv_bio_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    R_MEM* mem_ = nullptr;
    std::string dir_;
};

TEST_F(FileBioTest, WriteRewindReadGetsOverAnOpenFile) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_file_new(mem_, R_BIO_FILE_NOCLOSE, f, &raw), R_ERROR_NONE);
    BioRef bio(raw);
    EXPECT_EQ(R_BIO_get_type(bio.get()), R_BIO_TYPE_FILE);
    EXPECT_EQ(R_BIO_puts(bio.get(), "first\n"), 6);
    EXPECT_EQ(R_BIO_printf(bio.get(), "%s=%d\n", "n", 7), 4);
    EXPECT_EQ(R_BIO_write(bio.get(), "tail", 4), 4);
    EXPECT_EQ(R_BIO_ctrl(bio.get(), R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    // Going from writing to reading on one FILE needs a flush or a seek in between. The reset also
    // moves back to the first byte, where the gets calls start.
    EXPECT_EQ(R_BIO_ctrl(bio.get(), R_BIO_CTRL_RESET, 0, nullptr), 1);

    char line[32];
    EXPECT_EQ(R_BIO_gets(bio.get(), line, sizeof line), 6);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(R_BIO_gets(bio.get(), line, sizeof line), 4);
    EXPECT_STREQ(line, "n=7\n");
    char buf[16] = {};
    // Asks for 16 bytes with four left: the end of the file gives a short count first, and 0 only
    // on the next read.
    EXPECT_EQ(R_BIO_read(bio.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(R_BIO_read(bio.get(), buf, sizeof buf), 0);
    EXPECT_EQ(R_BIO_ctrl(bio.get(), R_BIO_CTRL_EOF, 0, nullptr), 1);
    // The stream did not own the file: it is still open after the free.
    R_BIO_free(bio.release());
    EXPECT_EQ(std::fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(f), 'f');
    std::fclose(f);
}

TEST_F(FileBioTest, OpensWideCharacterPaths) {
    // Widening byte by byte is enough because the directory name is plain ASCII.
    std::wstring path(dir_.begin(), dir_.end());
    // U+00E4 becomes C3 A4 in UTF-8 and U+20AC becomes E2 82 AC, the bytes spelled out in the
    // narrow name below.
    path += L"/z\u00e4hler-\u20ac.txt";
    {
        // The inner scope frees the stream, which closes the file and gets the five bytes to disk
        // before it is opened again.
        BioRef out(ri_file_open(mem_, path.c_str(), L"wb"));
        ASSERT_NE(out.get(), nullptr);
        EXPECT_EQ(R_BIO_write(out.get(), "hello", 5), 5);
    }
    // The UTF-8 name on disk is the one the wide path names.
    std::string narrow = dir_ + "/z\xc3\xa4hler-\xe2\x82\xac.txt";
    FILE* f = std::fopen(narrow.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    BioRef in(ri_file_open(mem_, path.c_str(), L"rb"));
    ASSERT_NE(in.get(), nullptr);
    char buf[8] = {};
    EXPECT_EQ(R_BIO_read(in.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    std::wstring missing(dir_.begin(), dir_.end());
    missing += L"/missing";
    EXPECT_EQ(ri_file_open(mem_, missing.c_str(), L"rb"), nullptr);
    EXPECT_EQ(ri_file_open(mem_, nullptr, L"rb"), nullptr);
    EXPECT_EQ(ri_file_open(mem_, path.c_str(), nullptr), nullptr);
    // A surrogate on its own has no UTF-8 form, so the path can't be converted. Were it accepted,
    // "wb" would create a file outside dir_ that TearDown does not remove.
    const wchar_t lone_surrogate[] = {L'/', L't', L'm', L'p', L'/', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(ri_file_open(mem_, lone_surrogate, L"wb"), nullptr);

    R_BIO* none = nullptr;
    EXPECT_EQ(r_bio_file_new(mem_, 0, nullptr, &none), R_ERROR_NULL_ARG);
}

TEST_F(FileBioTest, CarriesBytesOverASocketPair) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One runtime file per direction and end: a read file and a write file
    // over the same socket.
    R_BIO* raw[4] = {};
    const char* modes[4] = {"w", "r", "w", "r"};
    // Each FILE closes its own descriptor, so the second one on each end gets a duplicate; sharing
    // a number would close it twice.
    int handles[4] = {fds[0], dup(fds[0]), fds[1], dup(fds[1])};
    for (int i = 0; i < 4; ++i) {
        FILE* f = fdopen(handles[i], modes[i]);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(r_bio_file_new(mem_, 0, f, &raw[i]), R_ERROR_NONE);
    }
    BioRef left_out(raw[0]), left_in(raw[1]), right_out(raw[2]), right_in(raw[3]);
    R_BIO_set_flags(left_out.get(), R_BIO_FLAGS_FLUSH_WRITE);  // every write reaches the peer at once

    EXPECT_EQ(R_BIO_puts(left_out.get(), "ping\n"), 5);
    EXPECT_EQ(R_BIO_write(left_out.get(), "\x00\x01\xff", 3), 3);
    char line[16];
    // gets stops after the newline and leaves the three binary bytes for the read that follows.
    EXPECT_EQ(R_BIO_gets(right_in.get(), line, sizeof line), 5);
    EXPECT_STREQ(line, "ping\n");
    unsigned char bytes[3] = {};
    EXPECT_EQ(R_BIO_read(right_in.get(), bytes, 3), 3);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[2], 0xff);

    EXPECT_EQ(R_BIO_puts(right_out.get(), "pong\n"), 5);
    // right_out lacks the flush flag set on left_out, so without this "pong" would stay in the
    // buffer and the gets below would wait for it.
    EXPECT_EQ(R_BIO_ctrl(right_out.get(), R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_gets(left_in.get(), line, sizeof line), 5);
    EXPECT_STREQ(line, "pong\n");

    // Closing the right end: the left one reads the end of the stream.
    R_BIO_free(right_out.release());
    // Both right-hand streams must go, as their descriptors refer to the same socket and the peer
    // sees the end only when the last is closed.
    R_BIO_free(right_in.release());
    EXPECT_EQ(R_BIO_read(left_in.get(), bytes, 3), 0);
    EXPECT_EQ(R_BIO_ctrl(left_in.get(), R_BIO_CTRL_EOF, 0, nullptr), 1);
}

// A stream answers the memory object it was made with.
TEST_F(FileBioTest, StreamAnswersItsMemoryObject) {
    R_MEM* own = nullptr;
    ASSERT_EQ(R_MEM_new_default(&own), 0);
    ASSERT_NE(own, mem_);
    // Trying two different objects shows that the answer comes from the stream and isn't just the
    // default.
    for (R_MEM* m : {mem_, own}) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        R_BIO* raw = nullptr;
        ASSERT_EQ(r_bio_file_new(m, 0, f, &raw), R_ERROR_NONE);
        BioRef bio(raw);
        EXPECT_EQ(ri_bio_memory(bio.get()), m);
    }
    EXPECT_EQ(ri_bio_memory(nullptr), nullptr);
    // Safe to delete only here: the stream made with own was freed at the end of its loop round.
    R_MEM_delete(&own);
}

}  // namespace
