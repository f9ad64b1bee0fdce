#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <stdexcept>

#include "utilsUnicode.h"

namespace cli {
namespace platform {

bool ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is this one.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

bool isConsole(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return isatty(fd) == 1;
}

int openTerminalForPrompts() {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isConsole(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool consoleColumns(int fd, std::uint64_t& columns) {
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
    columns = ws.ws_col;
    return true;
}

const char* styleSequence(int style) {
    // Every style starts from the terminal's own attributes (reset), so that
    // one style never leaks into the next.
    switch (style) {
    case 0: return "\x1b[0m";     // default
    case 1: return "\x1b[0;92m";  // green, intense
    case 2: return "\x1b[0;1m";   // bright: intense on the default colours
    case 3: return "\x1b[0;93m";  // yellow, intense (warnings)
    case 4: return "\x1b[0;91m";  // red, intense (errors)
    case 5: return "\x1b[0;90m";  // grey
    case 6: return "\x1b[0;94m";  // blue, intense
    default: return nullptr;
    }
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long readSome(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// ---- echo control ----

namespace {

std::mutex echoMutex;
bool echoSaved = false;
int echoFd = -1;
struct termios echoMode;

// Set when the guard's mode is taken back after a stop; a byte in the pipe
// (made once for the process, [0] read by the hidden read, [1] written by
// takeBack) wakes the read that waits.
std::atomic<bool> echoResumed{false};
std::atomic<int> resumePipeRead{-1};
std::atomic<int> resumePipeWrite{-1};
std::once_flag resumePipeOnce;

// The terminal and the count of the bytes the line editor left unread there
// (noteKeysLeftUnread), -1 for none.
std::atomic<int> keysLeftFd{-1};
std::atomic<std::size_t> keysLeftCount{0};

std::size_t takeKeysLeftUnread(int fd) {
    const int noted = keysLeftFd.exchange(-1);
    return noted == fd ? keysLeftCount.load() : 0;
}

void drainResumePipe() {
    const int fd = resumePipeRead.load();
    char drained[64];
    while (fd >= 0 && ::read(fd, drained, sizeof drained) > 0) {}
}

}  // namespace

void noteKeysLeftUnread(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
        forgetKeysLeftUnread();
        return;
    }
    keysLeftCount.store(static_cast<std::size_t>(waiting));
    keysLeftFd.store(fd);
}

void forgetKeysLeftUnread() { keysLeftFd.store(-1); }

EchoOffGuard::EchoOffGuard(int fd) {
    std::call_once(resumePipeOnce, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        resumePipeRead.store(fds[0]);
        resumePipeWrite.store(fds[1]);
    });
    std::lock_guard<std::mutex> lock(echoMutex);
    echoResumed.store(false);
    drainResumePipe();
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) return;
    struct termios quiet = mode;
    // The terminal's own line mode erases bytes, not characters (one byte of
    // a character of EUC-JP, or of UTF-8 without IUTF8), and cuts a line at
    // its bound (4095 bytes), sending what is left of it: the reader applies
    // its keys instead (TypedLine), taking what is typed byte by byte, so
    // that nothing after the line's end leaves the terminal. Its signal keys
    // are the reader's too: the terminal acts on one as it comes, before the
    // reader could take the literal next typed with it for what it is; so
    // are its flow keys, at once where the output runs, else once the
    // question is asked (takeFlowKeys), which a prompt written while the
    // output is stopped waits for. The mapping of line ends stays the
    // terminal's.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG);
    if (outputRuns(fd)) quiet.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // A read gives at once what has come, after a wait for it (readTyped):
    // one that waited for a key a stop then dropped would take the first
    // key typed after the stop for one of the line dropped.
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return;
    // What waits to be read now was typed in the terminal's own line mode,
    // but for what the line editor left unread, which comes first.
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) typedAhead_ = static_cast<std::size_t>(waiting);
    keysAhead_ = std::min(takeKeysLeftUnread(fd), typedAhead_);
    typedAhead_ -= keysAhead_;
    keys_ = lineKeysOf(mode);
    echoFd = fd;
    echoMode = mode;
    echoSaved = true;
    changed_ = true;
}

EchoOffGuard::~EchoOffGuard() {
    if (changed_) restoreNow();
}

void EchoOffGuard::restoreNow() {
    std::lock_guard<std::mutex> lock(echoMutex);
    if (!echoSaved) return;
    echoSaved = false;
    tcsetattr(echoFd, TCSANOW, &echoMode);
}

namespace {

// The guard's mode while the terminal is given back for a stop.
bool echoGivenBack = false;
struct termios echoTaken;

}  // namespace

void EchoOffGuard::giveBack() {
    std::lock_guard<std::mutex> lock(echoMutex);
    if (!echoSaved || echoGivenBack) return;
    if (tcgetattr(echoFd, &echoTaken) != 0) return;
    // Taken back with the terminal's flow control, until the question is
    // asked again.
    echoTaken.c_iflag = (echoTaken.c_iflag & ~static_cast<tcflag_t>(IXON)) | (echoMode.c_iflag & IXON);
    echoGivenBack = tcsetattr(echoFd, TCSANOW, &echoMode) == 0;
}

void EchoOffGuard::takeBack() {
    std::lock_guard<std::mutex> lock(echoMutex);
    if (!echoGivenBack) return;
    echoGivenBack = false;
    if (!echoSaved) return;
    // The question is asked again: what a terminal kept of the line typed
    // before the stop would otherwise begin the new answer unseen. The
    // guard's mode is back, what was typed meanwhile dropped, before the
    // reader is woken to ask again: a key typed at the new prompt is then
    // neither echoed nor dropped. The reader looks for the wake before each
    // key it takes (readWaking), so that none typed once the echo is off
    // again is taken for one of the line dropped.
    struct termios taken = echoTaken;
    if (outputRuns(echoFd)) taken.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(echoFd, TCSAFLUSH, &taken);
    echoResumed.store(true);
    const int wake = resumePipeWrite.load();
    const char byte = 1;
    // A full pipe already wakes the read.
    if (wake >= 0 && ::write(wake, &byte, 1) < 0) {}
}

void EchoOffGuard::takeFlowKeys() {
    std::lock_guard<std::mutex> lock(echoMutex);
    if (!echoSaved || echoGivenBack || (echoMode.c_iflag & IXON) == 0) return;
    struct termios mode;
    if (tcgetattr(echoFd, &mode) != 0 || (mode.c_iflag & IXON) == 0) return;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(echoFd, TCSANOW, &mode);
}

bool outputRuns(int fd) {
    // A terminal whose output is stopped has no room for it.
    struct pollfd room = {fd, POLLOUT, 0};
    return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

bool terminalHungUp(int error) {
    // A terminal whose other end closed fails its reads, writes and its
    // other calls with EIO.
    return error == EIO;
}

void sendSignalOfKey(int fd, int signal, bool drops) {
    // The terminal drops what waits to be read as the key comes: the line
    // typed before it, which the reader dropped (TypedLine), not what came
    // after it, which waits now. What waits to be written goes.
    if (drops) tcflush(fd, TCOFLUSH);
    const pid_t foreground = tcgetpgrp(fd);
    if (foreground > 0 && ::kill(-foreground, signal) == 0) return;
    ::raise(signal);
}

namespace {

// Empty reads in a row after which a terminal that says it has input and
// gives none counts as ended.
constexpr int maxEmptyReads = 64;

// EchoOffGuard::readSome, and with `emptyWaits` readTyped.
long readWaking(int fd, void* data, std::size_t size, bool& resumed, bool emptyWaits) {
    resumed = false;
    const int wake = resumePipeRead.load();
    for (int empty = 0;;) {
        if (echoResumed.exchange(false)) {
            drainResumePipe();
            resumed = true;
            return 0;
        }
        // A read that does not wait (a descriptor that does not block) is
        // made at once, with what it finds; in the guard's mode one that
        // finds nothing fails as it would in the terminal's own.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
            const long n = platform::readSome(fd, data, size);
            if (n != 0 || !emptyWaits) return n;
            errno = EAGAIN;
            return -1;
        }
        // Without the pipe a read that waits is made at once too.
        if (wake < 0 && !emptyWaits) return platform::readSome(fd, data, size);
        struct pollfd waited[2];
        waited[0].fd = fd;
        waited[0].events = POLLIN;
        waited[0].revents = 0;
        waited[1].fd = wake;
        waited[1].events = POLLIN;
        waited[1].revents = 0;
        const int rc = ::poll(waited, wake < 0 ? 1 : 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (wake >= 0 && waited[1].revents != 0) {
            drainResumePipe();
            continue;
        }
        // The guard's mode was taken back after a stop while the read
        // waited: what has come was typed at the prompt asked again.
        if (echoResumed.load()) continue;
        // Input, or its end or failure, which the read tells.
        const long n = platform::readSome(fd, data, size);
        // In the guard's mode a read gives at once what has come: what the
        // wait saw may have gone since (a stop drops what was typed), and
        // only a terminal that hung up has ended.
        if (n == 0 && emptyWaits && (waited[0].revents & (POLLHUP | POLLERR)) == 0 && ++empty < maxEmptyReads) {
            continue;
        }
        return n;
    }
}

}  // namespace

long EchoOffGuard::readSome(int fd, void* data, std::size_t size, bool& resumed) {
    return readWaking(fd, data, size, resumed, false);
}

long EchoOffGuard::readTyped(int fd, void* data, std::size_t size, bool& resumed) {
    return readWaking(fd, data, size, resumed, true);
}

// ---- input character set ----

namespace {

std::string upperCodeset() {
    std::string codeset = nl_langinfo(CODESET);
    for (char& c : codeset) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return codeset;
}

bool isUtf8Compatible(const std::string& codeset) {
    // Plain ASCII is the "C" locale's; UTF-8 is read as its superset so that
    // UTF-8 input survives a program that has not set its locale yet.
    return codeset == "UTF-8" || codeset == "UTF8" || codeset == "ANSI_X3.4-1968" || codeset == "ASCII" ||
           codeset == "US-ASCII";
}

bool inputIsUtf8() { return isUtf8Compatible(upperCodeset()); }

void reserveUnits(std::vector<char16_t>& out, std::size_t needed) {
    if (out.size() < needed) growWiping(out, needed);
}

// UTF-16LE bytes as code units.
void appendUnits(const char* bytes, std::size_t size, char16_t* out, std::size_t& count) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        out[count++] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
}

}  // namespace

// A conversion from the input character set to UTF-16, closed with its end.
class InputConversion {
public:
    explicit InputConversion(const std::string& codeset) : cd_(iconv_open("UTF-16LE", codeset.c_str())) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error("MultiByteToWideChar: failed to estimate buffer size");
        }
    }
    ~InputConversion() { iconv_close(cd_); }
    InputConversion(const InputConversion&) = delete;
    InputConversion& operator=(const InputConversion&) = delete;
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

int consoleInputCodePage() {
    const std::string codeset = upperCodeset();
    if (codeset == "UTF-8" || codeset == "UTF8") return 65001;
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII") return 20127;
    if (codeset == "EUC-JP" || codeset == "SHIFT_JIS" || codeset == "SJIS" || codeset == "CP932") return 932;
    if (codeset == "GB2312" || codeset == "GBK" || codeset == "GB18030" || codeset == "CP936") return 936;
    if (codeset == "EUC-KR" || codeset == "CP949" || codeset == "UHC") return 949;
    if (codeset == "BIG5" || codeset == "BIG5-HKSCS" || codeset == "CP950") return 950;
    if (codeset == "TIS-620" || codeset == "CP874") return 874;
    return 0;
}

void inputBytesToUtf16(const char* bytes, std::size_t length, std::vector<char16_t>& out, std::size_t& count,
                       bool* undecodable) {
    if (undecodable != nullptr) *undecodable = false;
    if (length == 0) return;
    const std::string codeset = upperCodeset();
    if (isUtf8Compatible(codeset)) {
        if (undecodable != nullptr) *undecodable = !utils::isValidUtf8(bytes, length);
        const std::size_t units = utils::toWide(bytes, length, nullptr);
        reserveUnits(out, count + units);
        utils::toWide(bytes, length, out.data() + count);
        count += units;
        return;
    }
    const InputConversion conversion(codeset);
    char chunk[512];
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = length;
    auto append = [&](std::size_t produced) {
        reserveUnits(out, count + produced / 2);
        appendUnits(chunk, produced, out.data(), count);
    };
    while (inLeft > 0) {
        char* outPtr = chunk;
        std::size_t outLeft = sizeof chunk;
        const std::size_t rc = iconv(conversion.get(), &in, &inLeft, &outPtr, &outLeft);
        append(sizeof chunk - outLeft);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            if (errno == EILSEQ || errno == EINVAL) {
                // Undecodable or cut off: one U+FFFD, then go on after the byte.
                if (undecodable != nullptr) *undecodable = true;
                reserveUnits(out, count + 1);
                out[count++] = 0xFFFD;
                ++in;
                --inLeft;
                continue;
            }
            wipe(chunk, sizeof chunk);
            throw std::runtime_error("MultiByteToWideChar: failed to convert buffer to wchar_t");
        }
    }
    wipe(chunk, sizeof chunk);
}

namespace {

// The sequences cut short a decoder keeps what it found of.
constexpr std::size_t keptCompletions = 64;

}  // namespace

TypedCharacterDecoder::TypedCharacterDecoder() : utf8_(inputIsUtf8()) {
    if (utf8_) return;
    conversion_.reset(new InputConversion(upperCodeset()));
    // The sequences kept are bytes typed (a secret's): their room is taken
    // once, so that none is freed unwiped as it would be when they grew.
    completions_.reserve(keptCompletions);
}

TypedCharacterDecoder::~TypedCharacterDecoder() {
    if (!completions_.empty()) wipe(completions_.data(), completions_.size());
}

namespace {

// The bytes tried after a sequence cut short, those that go on the
// sequences of the character sets of several bytes first (the second to
// fourth bytes of EUC, GBK, GB18030 and Big5), so that one that some bytes
// complete is found after a few tries.
struct ProbeOrder {
    unsigned char bytes[256];
    ProbeOrder() {
        std::size_t n = 0;
        const auto add = [&](unsigned first, unsigned last) {
            for (unsigned b = first; b <= last; ++b) bytes[n++] = static_cast<unsigned char>(b);
        };
        add(0xA1, 0xFE);
        add(0x30, 0x39);
        add(0x80, 0xA0);
        add(0x40, 0x7E);
        add(0xFF, 0xFF);
        add(0x00, 0x2F);
        add(0x3A, 0x3F);
        add(0x7F, 0x7F);
    }
};

const ProbeOrder probeOrder;

// The conversions one look at a sequence cut short may cost: all of those
// that two missing bytes can make, and more than any character set of the
// C library needs for a sequence that some bytes complete.
constexpr std::size_t completionBudget = 2 * 256 * 257;

}  // namespace

TypedCharacter TypedCharacterDecoder::decode(const char* bytes, std::size_t length, std::u16string& text,
                                             std::size_t& broken) {
    // A byte that starts no character is broken alone.
    broken = 1;
    if (utf8_) {
        utils::Utf8Checker checker;
        checker.feed(bytes, length);
        if (checker.failed()) {
            // The check finds the byte that breaks the sequence: the bytes
            // before it were a sequence's start, one U+FFFD. It judges each
            // byte, so that what it takes for cut short some bytes complete.
            if (length > 1) broken = length - 1;
            return TypedCharacter::invalid;
        }
        if (!checker.valid()) return TypedCharacter::incomplete;
        text = utils::toWide(bytes, length);
        return TypedCharacter::complete;
    }
    // The C library judges a sequence only whole (GB18030 takes the third
    // byte of four for any byte until the fourth came): the bytes after the
    // lead of one that is no character are characters of their own.
    if (length == 0) return TypedCharacter::incomplete;
    if (length > maxTypedCharacterBytes) return TypedCharacter::invalid;
    const TypedCharacter judged = convert(bytes, length, &text);
    if (judged != TypedCharacter::incomplete) return judged;
    for (const Completion& known : completions_) {
        if (known.length == length && std::memcmp(known.bytes, bytes, length) == 0) {
            return known.completes ? TypedCharacter::incomplete : TypedCharacter::invalid;
        }
    }
    Completion looked{};
    std::memcpy(looked.bytes, bytes, length);
    looked.length = length;
    char probe[maxTypedCharacterBytes];
    std::memcpy(probe, bytes, length);
    std::size_t budget = completionBudget;
    // A look that found nothing within its budget leaves the sequence cut
    // short, as the C library has it.
    looked.completes = completes(probe, length, budget) || budget == 0;
    wipe(probe, sizeof probe);
    if (completions_.size() == keptCompletions) {
        wipe(completions_.data(), completions_.size());
        completions_.clear();
    }
    completions_.push_back(looked);
    const bool completesLater = looked.completes;
    wipe(&looked, 1);
    return completesLater ? TypedCharacter::incomplete : TypedCharacter::invalid;
}

TypedCharacter TypedCharacterDecoder::convert(const char* bytes, std::size_t length, std::u16string* text) {
    const iconv_t cd = conversion_->get();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Room for the UTF-16 of a character in every character set.
    constexpr std::size_t unitsPerByte = 4;
    char converted[maxTypedCharacterBytes * unitsPerByte * sizeof(char16_t)];
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = length;
    char* outPtr = converted;
    std::size_t outLeft = sizeof converted;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<std::size_t>(-1)) {
        const int error = errno;
        wipe(converted, sizeof converted);
        return error == EINVAL ? TypedCharacter::incomplete : TypedCharacter::invalid;
    }
    if (text != nullptr) {
        char16_t units[sizeof converted / sizeof(char16_t)];
        std::size_t count = 0;
        appendUnits(converted, sizeof converted - outLeft, units, count);
        text->assign(units, count);
        wipe(units, count);
    }
    wipe(converted, sizeof converted);
    return TypedCharacter::complete;
}

bool TypedCharacterDecoder::completes(char* probe, std::size_t length, std::size_t& budget) {
    if (length >= maxTypedCharacterBytes) return false;
    for (const unsigned char next : probeOrder.bytes) {
        if (budget == 0) return false;
        --budget;
        probe[length] = static_cast<char>(next);
        const TypedCharacter judged = convert(probe, length + 1, nullptr);
        if (judged == TypedCharacter::complete) return true;
        if (judged == TypedCharacter::incomplete && completes(probe, length + 1, budget)) return true;
    }
    return false;
}

TypedCharacter decodeTypedCharacter(const char* bytes, std::size_t length, std::u16string& text, std::size_t& broken) {
    TypedCharacterDecoder decoder;
    return decoder.decode(bytes, length, text, broken);
}

std::string consoleInputCodeSet() { return nl_langinfo(CODESET); }

bool eraseTakesBackBytes(int fd) {
    if (!inputIsUtf8()) return MB_CUR_MAX > 1;
    struct termios mode;
    return tcgetattr(fd, &mode) == 0 && (mode.c_iflag & IUTF8) == 0;
}

namespace {

// A key of the mode, or -1 for a disabled one.
int keyOf(const struct termios& mode, int index) {
    const cc_t key = mode.c_cc[index];
    return key == _POSIX_VDISABLE ? -1 : static_cast<int>(key);
}

}  // namespace

LineKeys lineKeysOf(const struct termios& mode) {
    LineKeys keys;
    keys.erase = keyOf(mode, VERASE);
    keys.kill = keyOf(mode, VKILL);
    keys.end = keyOf(mode, VEOF);
    keys.lineEnd = keyOf(mode, VEOL);
    if ((mode.c_lflag & IEXTEN) != 0) {
        keys.wordErase = keyOf(mode, VWERASE);
        keys.literalNext = keyOf(mode, VLNEXT);
        keys.lineEnd2 = keyOf(mode, VEOL2);
    }
    if ((mode.c_lflag & ISIG) != 0) {
        keys.interrupt = keyOf(mode, VINTR);
        keys.quit = keyOf(mode, VQUIT);
        keys.suspend = keyOf(mode, VSUSP);
        keys.signalDrops = (mode.c_lflag & NOFLSH) == 0;
    }
    if ((mode.c_iflag & IXON) != 0) {
        keys.stop = keyOf(mode, VSTOP);
        keys.start = keyOf(mode, VSTART);
        keys.anyRestarts = (mode.c_iflag & IXANY) != 0;
    }
    return keys;
}

LineKeys lineKeysOf(int fd) {
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) return LineKeys();
    return lineKeysOf(mode);
}

bool makesWord(std::uint32_t codePoint) {
    return codePoint == '_' || std::iswalnum(static_cast<wint_t>(codePoint)) != 0;
}

TypedLine::TypedLine(const LineKeys& keys) : keys_(keys), decoder_(new TypedCharacterDecoder()) {}

TypedLine::~TypedLine() { forgetCharacters(); }

void TypedLine::forgetCharacters() {
    if (!characters_.empty()) wipe(characters_.data(), characters_.size());
    characters_.clear();
}

bool TypedLine::lengthens(char byte) const {
    if (literal_ || (keysFirst_ == 0 && asTyped_ > 0)) return true;
    const int key = static_cast<unsigned char>(byte);
    return key != keys_.erase && key != keys_.kill && key != keys_.wordErase && key != keys_.literalNext &&
           key != keys_.end && key != keys_.interrupt && key != keys_.quit && key != keys_.suspend &&
           key != keys_.stop && key != keys_.start;
}

void TypedLine::split(const char* line, std::size_t length) {
    std::u16string text;
    while (split_ < length) {
        std::size_t size = 1;
        std::size_t broken = 1;
        TypedCharacter decoded = TypedCharacter::incomplete;
        text.clear();
        for (; split_ + size <= length; ++size) {
            decoded = decoder_->decode(line + split_, size, text, broken);
            if (decoded != TypedCharacter::incomplete) break;
        }
        // A character cut short goes whole with the key that takes it back.
        if (decoded == TypedCharacter::incomplete) size = length - split_;
        if (decoded == TypedCharacter::invalid) size = broken;
        bool word = true;  // the bytes of no character
        if (decoded == TypedCharacter::complete && !text.empty()) {
            std::size_t next = 0;
            word = makesWord(utils::codePointAt(text, 0, next));
        }
        // The storage the characters leave as they grow is wiped.
        appendWiping(characters_, Kept{split_, word});
        if (!text.empty()) wipe(&text[0], text.size());
        split_ += size;
    }
}

TypedLine::Took TypedLine::take(char byte, char* line, std::size_t& length) {
    const int key = static_cast<unsigned char>(byte);
    const auto handOver = [this] {
        forgetCharacters();
        split_ = 0;
        dropped_ = false;
        return Took::handedOver;
    };
    const bool lineEnd = key == keys_.lineEnd || key == keys_.lineEnd2;
    if (keysFirst_ > 0) {
        --keysFirst_;
    } else if (asTyped_ > 0) {
        // The terminal's line mode ended a line at a line end key too.
        --asTyped_;
        line[length++] = lineEnd ? '\n' : byte;
        return key == '\n' || key == '\r' || lineEnd ? handOver() : Took::typing;
    }
    // Any key but those of flow control lets a stopped output run again
    // with IXANY, a key taken as it is too.
    if (keys_.anyRestarts && (literal_ || (key != keys_.stop && key != keys_.start))) stopped_ = false;
    if (literal_) {
        literal_ = false;
        line[length++] = byte;
        return Took::typing;
    }
    // The start key first, where one key is both.
    if (key == keys_.start) {
        stopped_ = false;
        return Took::flowKey;
    }
    if (key == keys_.stop) {
        stopped_ = true;
        return Took::flowKey;
    }
    if (key == keys_.interrupt || key == keys_.quit || key == keys_.suspend) {
        signal_ = key == keys_.interrupt ? SIGINT : key == keys_.quit ? SIGQUIT : SIGTSTP;
        // The terminal lets its output run for a signal key.
        stopped_ = false;
        // The terminal drops the line typed before the key (what comes
        // after it waits to be read).
        if (keys_.signalDrops) {
            wipe(line, length);
            length = 0;
            forgetCharacters();
            split_ = 0;
            dropped_ = false;
        }
        return Took::signalKey;
    }
    if (key == keys_.erase || key == keys_.kill || key == keys_.wordErase) {
        split(line, length);
        const std::size_t before = length;
        const auto takeBack = [&] {
            length = characters_.back().start;
            wipe(&characters_.back(), 1);
            characters_.pop_back();
        };
        if (key == keys_.erase) {
            if (!characters_.empty()) takeBack();
        } else if (key == keys_.wordErase) {
            // The characters that make no word before it, then the word.
            while (!characters_.empty() && !characters_.back().word) takeBack();
            while (!characters_.empty() && characters_.back().word) takeBack();
        } else {
            length = 0;
            forgetCharacters();
        }
        wipe(line + length, before - length);
        split_ = length;
        return Took::typing;
    }
    if (key == keys_.literalNext) {
        literal_ = true;
        return Took::typing;
    }
    if (key == '\n' || key == '\r') {
        line[length++] = byte;
        return handOver();
    }
    if (key == keys_.end) {
        if (length == 0 && !dropped_) {
            reset();
            return Took::inputEnded;
        }
        return handOver();
    }
    if (lineEnd) {
        // Ends the line as a line feed does, in its place: the reader, which
        // ends a line at a line feed, ends the answer there too, and the key
        // is no byte of it.
        line[length++] = '\n';
        return handOver();
    }
    line[length++] = byte;
    return Took::typing;
}

void TypedLine::dropped() {
    forgetCharacters();
    split_ = 0;
    dropped_ = true;
}

void TypedLine::reset() {
    forgetCharacters();
    split_ = 0;
    literal_ = false;
    dropped_ = false;
    stopped_ = false;
    asTyped_ = 0;
    keysFirst_ = 0;
}

std::vector<std::string> typedLines(const std::string& typed, const LineKeys& keys, bool* stopped) {
    TypedLine line(keys);
    std::vector<std::string> lines;
    std::string pending(typed.size(), '\0');
    std::size_t length = 0;
    for (const char byte : typed) {
        const TypedLine::Took took = line.take(byte, &pending[0], length);
        // A signal's key dropped the line being typed, or kept it; the
        // program reads on when the signal lets it. A flow key is none of
        // the line.
        if (took == TypedLine::Took::typing || took == TypedLine::Took::signalKey || took == TypedLine::Took::flowKey) {
            continue;
        }
        lines.emplace_back(pending, 0, length);
        length = 0;
    }
    if (stopped != nullptr) *stopped = line.outputStopped();
    return lines;
}

std::uint32_t systemVersion() {
    struct utsname name;
    if (uname(&name) != 0) return 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::sscanf(name.release, "%u.%u", &major, &minor);
    return (major & 0xFFu) | ((minor & 0xFFu) << 8);
}

}  // namespace platform
}  // namespace cli
