// The passphrase prompt: the console dialogue through a pipe and through a
// pseudo-terminal (echo off while typing, restored after), confirmation,
// the minimum length ending at end of input, and the callback routes.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_prompt_int.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <thread>

using namespace pkeytest;

namespace {

// Puts a descriptor in place of standard input (and a pipe in place of the
// error stream) for the life of the object.
class StdinFrom {
public:
    // Both originals are duplicated before anything is replaced, so the destructor can put them
    // back. fd itself stays with the caller, who closes it after this object is gone.
    explicit StdinFrom(int fd) {
        saved_in_ = dup(0);
        saved_err_ = dup(2);
        dup2(fd, 0);
        int p[2] = {-1, -1};
        if (pipe(p) == 0) {
            err_read_ = p[0];
            // Descriptor 2 keeps the write end open, so a blocking read of the emptied pipe would
            // wait for ever instead of reporting the end.
            fcntl(err_read_, F_SETFL, O_NONBLOCK);
            dup2(p[1], 2);
            // Descriptor 2 now refers to the write end, so this second handle is not needed.
            close(p[1]);
        }
    }
    ~StdinFrom() {
        dup2(saved_in_, 0);
        dup2(saved_err_, 2);
        close(saved_in_);
        close(saved_err_);
        if (err_read_ >= 0) close(err_read_);
    }
    // Returns what was written to the error stream since the last call; the loop stops when the
    // pipe is empty and read gives -1. Call it while the object lives, because the destructor
    // closes the read end.
    std::string errors() {
        std::string s;
        char buf[256];
        for (ssize_t n; (n = read(err_read_, buf, sizeof(buf))) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    int saved_in_ = -1;
    int saved_err_ = -1;
    int err_read_ = -1;
};

// Writes the whole input before anyone reads, so it must fit in the pipe's buffer. The write end
// is then closed, so the reader meets end of input after the text. The caller owns the returned
// read end; -1 means failure.
int pipe_with(const std::string& input) {
    int p[2];
    if (pipe(p) != 0) return -1;
    if (!input.empty() && write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    close(p[1]);
    return p[0];
}

// pass is compared just when the call succeeds; verify_failures is the number of "Verify failure"
// lines expected on the error stream.
struct ConsoleCase {
    const char* input;
    int confirm;
    int want;
    const char* pass;
    int verify_failures;
};

TEST(ConsolePrompt, ThroughAPipe) {
    const std::string long_line(100, 'x');
    // With confirm set, lines are taken in pairs: a/b, c/d and e/f are three mismatches and the
    // prompt gives up, while a/b then same/same succeeds after one. For "only" the second entry is
    // missing, which counts as one mismatch and then fails. End of input without confirm is an
    // empty passphrase.
    const ConsoleCase cases[] = {
        {"secret\n", 0, 0, "secret", 0},
        {"secret\r\n", 0, 0, "secret", 0},
        {"secret\nsecret\n", 1, 0, "secret", 0},
        {"a\nb\nc\nd\ne\nf\n", 1, R_ERROR_FAILED, "", 3},
        {"a\nb\nsame\nsame\n", 1, 0, "same", 1},
        {"", 0, 0, "", 0},
        {"\n\n", 1, 0, "", 0},
        {"only\n", 1, R_ERROR_FAILED, "", 1},
    };
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.input);
        const int fd = pipe_with(c.input);
        ASSERT_GE(fd, 0);
        char buf[128];
        std::memset(buf, 0x55, sizeof(buf));
        int st = 0;
        std::string errors;
        {
            // The block ends before the checks, so the real error stream is back when they run;
            // the captured text has to be fetched inside it.
            StdinFrom in(fd);
            st = ri_pem_prompt_password(buf, sizeof(buf), "Enter PEM passphrase: ", c.confirm);
            errors = in.errors();
        }
        close(fd);
        EXPECT_EQ(st, c.want);
        if (st == 0) {
            EXPECT_STREQ(buf, c.pass);
        }
        size_t failures = 0;
        for (size_t at = errors.find("Verify failure\n"); at != std::string::npos;
             at = errors.find("Verify failure\n", at + 1))
            ++failures;
        EXPECT_EQ(failures, static_cast<size_t>(c.verify_failures));
        // rfind from position 0 can match at the start alone, so the prompt must be the first
        // thing written.
        EXPECT_EQ(errors.rfind("Enter PEM passphrase: ", 0), 0u) << "the prompt goes to the error stream";
    }
    /* A line longer than 79 characters is cut, and the cut is said. */
    const int fd = pipe_with(long_line + "\n");
    char buf[128];
    std::string errors;
    int st = 0;
    {
        StdinFrom in(fd);
        st = ri_pem_prompt_password(buf, sizeof(buf), "p: ", 0);
        errors = in.errors();
    }
    close(fd);
    ASSERT_EQ(st, 0);
    // buf has room for all 100 characters, so the cut at 79 comes from the prompt's own line
    // limit.
    EXPECT_EQ(std::string(buf), long_line.substr(0, 79));
    EXPECT_NE(errors.find("too long"), std::string::npos);
    /* A passphrase that does not fit the caller's buffer. */
    const int fd2 = pipe_with("0123456789\n");
    {
        StdinFrom in(fd2);
        // Ten digits need 11 bytes with the terminating zero, one more than there is.
        char small[10];
        EXPECT_EQ(ri_pem_prompt_password(small, sizeof(small), "p: ", 0), R_ERROR_BUFFER_TOO_SMALL);
    }
    close(fd2);
}

TEST(ConsolePrompt, ThroughAPseudoTerminalWithEchoOff) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened once the master has been granted and unlocked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Echo must be on at the start, or the later checks of off and restored would mean nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);

    char buf[128] = {};
    int st = -1;
    {
        StdinFrom in(slave);
        // The prompt blocks until a line is typed, so it runs in its own thread. st and buf belong
        // to that thread until join.
        std::thread reader([&] { st = ri_pem_prompt_password(buf, sizeof(buf), "Enter PEM passphrase: ", 0); });
        /* Type only once the prompt has switched echo off. */
        bool quiet = false;
        // Polls every 10 ms, up to 500 times, so it gives up after about five seconds.
        for (int i = 0; i < 500 && !quiet; ++i) {
            struct termios now;
            quiet = tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
            if (!quiet) usleep(10000);
        }
        EXPECT_TRUE(quiet) << "echo is off while the passphrase is read";
        const char typed[] = "hidden words\n";
        // What is written to the master arrives at the terminal as typed input; the newline
        // completes the line.
        ASSERT_EQ(write(master, typed, sizeof(typed) - 1), static_cast<ssize_t>(sizeof(typed) - 1));
        reader.join();
    }
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(buf, "hidden words");
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo is restored";
    // If nothing was echoed a blocking read would hang here; this way it returns -1, which is
    // taken as empty text.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[256] = {};
    const ssize_t n = read(master, echoed, sizeof(echoed) - 1);
    EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0).find("hidden"), std::string::npos)
        << "the terminal did not show the passphrase";
    close(slave);
    close(master);
}

using PromptObject = KeyFixture;

TEST_F(PromptObject, MinimumLengthStopsAtEndOfInput) {
    R_PROMPT* p = nullptr;
    ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &p), 0);
    int32_t min = 8;
    ASSERT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_MIN_LEN, &min), 0);
    // The first line has 5 characters, fewer than 8, so the prompt asks again and takes the
    // second, which has 11.
    const int fd = pipe_with("short\nlong enough\n");
    char buf[128];
    unsigned int len = 0;
    std::string errors;
    {
        StdinFrom in(fd);
        EXPECT_EQ(R_PROMPT_get_passphrase(p, 0, sizeof(buf), buf, &len), 0);
        errors = in.errors();
    }
    close(fd);
    EXPECT_STREQ(buf, "long enough");
    EXPECT_EQ(len, 11u);
    EXPECT_NE(errors.find("Phrase must be at least 8 characters, Try again: "), std::string::npos);
    /* Input that ends before a long enough line fails instead of asking for ever. */
    const int fd2 = pipe_with("short\n");
    {
        StdinFrom in(fd2);
        EXPECT_EQ(R_PROMPT_get_passphrase(p, 0, sizeof(buf), buf, &len), R_ERROR_FAILED);
    }
    close(fd2);
    EXPECT_EQ(buf[0], '\0') << "the buffer is wiped on failure";
    R_PROMPT_delete(&p);
    EXPECT_EQ(p, nullptr);
}

int g_reader_calls = 0;
// Checks that the text set on the object reaches the reader. It copies the terminating zero but
// returns the length without it.
int reader_with_prompt(char* buf, int size, const char* text, int verify) {
    ++g_reader_calls;
    EXPECT_STREQ(text, "Key: ");
    const char kPass[] = "from reader";
    std::memcpy(buf, kPass, sizeof(kPass));
    return static_cast<int>(sizeof(kPass) - 1);
}
// Fills the whole buffer without a terminating zero and claims ten bytes more than it was given.
int reader_too_long(char* buf, int size, int) {
    std::memset(buf, 'y', static_cast<size_t>(size));
    return size + 10;
}

TEST_F(PromptObject, SettingsAndCallbacks) {
    R_PROMPT* p = nullptr;
    ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &p), 0);
    // The library context is known but cannot be changed after creation, while 77 is no known id;
    // the two are refused with different statuses.
    EXPECT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_LIB_CTX, lib), R_ERROR_DENIED);
    EXPECT_EQ(R_PROMPT_set_info(p, 77, lib), R_ERROR_BAD_VALUE);
    ASSERT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_TEXT, const_cast<char*>("Key: ")), 0);
    const char* text = nullptr;
    ASSERT_EQ(R_PROMPT_get_info(p, R_PROMPT_INFO_TEXT, &text), 0);
    EXPECT_STREQ(text, "Key: ");
    ASSERT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_READER_CB, reinterpret_cast<void*>(reader_with_prompt)), 0);
    char buf[32];
    unsigned int len = 0;
    ASSERT_EQ(R_PROMPT_get_passphrase(p, 1, sizeof(buf), buf, &len), 0);
    EXPECT_STREQ(buf, "from reader");
    // One request with the verify argument set still makes a single call of the reader.
    EXPECT_EQ(g_reader_calls, 1);
    /* A reader that claims more than fits is cut at the buffer. */
    ASSERT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_READER_NP, reinterpret_cast<void*>(reader_too_long)), 0);
    ASSERT_EQ(R_PROMPT_get_passphrase(p, 0, sizeof(buf), buf, &len), 0);
    // One byte is kept for the terminating zero: 31 of 32.
    EXPECT_EQ(len, sizeof(buf) - 1);
    /* The built-in callback without any reader fails and leaves an empty text. */
    ASSERT_EQ(R_PROMPT_set_info(p, R_PROMPT_INFO_READER, nullptr), R_ERROR_NULL_ARG);
    // A second object, because p already has a reader. A null READER_CB is accepted here, whereas
    // a null READER was refused above.
    R_PROMPT* q = nullptr;
    ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &q), 0);
    ASSERT_EQ(R_PROMPT_set_info(q, R_PROMPT_INFO_READER_CB, nullptr), 0);
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(R_PROMPT_get_passphrase(q, 0, sizeof(buf), buf, &len), R_ERROR_FAILED);
    EXPECT_EQ(buf[0], '\0');
    R_PROMPT_delete(&q);
    R_PROMPT_delete(&p);
}

}  // namespace
