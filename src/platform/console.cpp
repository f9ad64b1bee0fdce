#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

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

// The input is read as UTF-8 (inputBytesToUtf16 below).
bool inputIsUtf8();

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

void drainResumePipe() {
    const int fd = resumePipeRead.load();
    char drained[64];
    while (fd >= 0 && ::read(fd, drained, sizeof drained) > 0) {}
}

}  // namespace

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
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // The line discipline's erase takes back one whole character only of
    // UTF-8 (with IUTF8), else one byte, half of a character of EUC-JP, GBK
    // or Big5, whose word erase may also stop inside one. With another code
    // set the terminal's erase keys come in with the line and are applied
    // to its characters (applyEraseKeys); IUTF8 stays off there, since a
    // byte of a single-byte code set (0xA3 for the pound sign in ISO-8859-1)
    // would be taken for the end of the character before it.
    EraseKeys erases;
    if (inputIsUtf8()) {
        quiet.c_iflag |= IUTF8;
    } else {
        quiet.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
        if (mode.c_cc[VERASE] != _POSIX_VDISABLE) erases.character = mode.c_cc[VERASE];
        if ((mode.c_lflag & IEXTEN) != 0 && mode.c_cc[VWERASE] != _POSIX_VDISABLE) erases.word = mode.c_cc[VWERASE];
        quiet.c_cc[VERASE] = _POSIX_VDISABLE;
        quiet.c_cc[VWERASE] = _POSIX_VDISABLE;
    }
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return;
    erases_ = erases;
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
    if (!echoSaved || echoGivenBack || tcgetattr(echoFd, &echoTaken) != 0) return;
    echoGivenBack = tcsetattr(echoFd, TCSANOW, &echoMode) == 0;
}

void EchoOffGuard::takeBack() {
    std::lock_guard<std::mutex> lock(echoMutex);
    if (!echoGivenBack) return;
    echoGivenBack = false;
    if (!echoSaved) return;
    // The question is asked again: what a terminal kept of the line typed
    // before the stop would otherwise begin the new answer unseen.
    tcsetattr(echoFd, TCSAFLUSH, &echoTaken);
    echoResumed.store(true);
    const int wake = resumePipeWrite.load();
    const char byte = 1;
    // A full pipe already wakes the read.
    if (wake >= 0 && ::write(wake, &byte, 1) < 0) {}
}

long EchoOffGuard::readSome(int fd, void* data, std::size_t size, bool& resumed) {
    resumed = false;
    const int wake = resumePipeRead.load();
    for (;;) {
        if (echoResumed.exchange(false)) {
            drainResumePipe();
            resumed = true;
            return 0;
        }
        // A read that does not wait (no pipe, or a descriptor that does not
        // block) is made at once, with what it finds.
        const int flags = ::fcntl(fd, F_GETFL);
        if (wake < 0 || (flags >= 0 && (flags & O_NONBLOCK) != 0)) return platform::readSome(fd, data, size);
        struct pollfd waited[2];
        waited[0].fd = fd;
        waited[0].events = POLLIN;
        waited[0].revents = 0;
        waited[1].fd = wake;
        waited[1].events = POLLIN;
        waited[1].revents = 0;
        const int rc = ::poll(waited, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (waited[1].revents != 0) {
            drainResumePipe();
            continue;
        }
        // Input, or its end or failure, which the read tells.
        return platform::readSome(fd, data, size);
    }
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

TypedCharacterDecoder::TypedCharacterDecoder() : utf8_(inputIsUtf8()) {
    if (!utf8_) conversion_.reset(new InputConversion(upperCodeset()));
}

TypedCharacterDecoder::~TypedCharacterDecoder() = default;

TypedCharacter TypedCharacterDecoder::decode(const char* bytes, std::size_t length, std::u16string& text,
                                             std::size_t& broken) {
    // A byte that starts no character is broken alone.
    broken = 1;
    if (utf8_) {
        utils::Utf8Checker checker;
        checker.feed(bytes, length);
        if (checker.failed()) {
            // The check finds the byte that breaks the sequence: the bytes
            // before it were a sequence's start, one U+FFFD.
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
        wipe(converted, sizeof converted);
        return errno == EINVAL ? TypedCharacter::incomplete : TypedCharacter::invalid;
    }
    char16_t units[sizeof converted / sizeof(char16_t)];
    std::size_t count = 0;
    appendUnits(converted, sizeof converted - outLeft, units, count);
    text.assign(units, count);
    wipe(converted, sizeof converted);
    wipe(units, count);
    return TypedCharacter::complete;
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

// Whether the erase of a word goes over the character: letters and digits
// of any script and the underscore make words, as for the terminal's own.
bool isWordCharacter(const std::u16string& text) {
    if (text.empty()) return true;  // the bytes of no character
    std::size_t next = 0;
    const std::uint32_t cp = utils::codePointAt(text, 0, next);
    return cp == '_' || std::iswalnum(static_cast<wint_t>(cp)) != 0;
}

}  // namespace

std::size_t applyEraseKeys(char* bytes, std::size_t length, const EraseKeys& keys) {
    if (keys.character < 0 && keys.word < 0) return length;
    TypedCharacterDecoder decoder;
    // The characters kept so far: where each starts and whether a word's
    // erase goes over it. What follows the last of them is not split yet.
    struct Kept {
        std::size_t start;
        bool word;
    };
    std::vector<Kept> characters;
    std::size_t kept = 0;
    std::size_t split = 0;
    std::u16string text;
    const auto splitKept = [&] {
        while (split < kept) {
            std::size_t size = 1;
            std::size_t broken = 1;
            TypedCharacter decoded = TypedCharacter::incomplete;
            text.clear();
            for (; split + size <= kept; ++size) {
                decoded = decoder.decode(bytes + split, size, text, broken);
                if (decoded != TypedCharacter::incomplete) break;
            }
            // A character cut short by the erase goes whole with it.
            if (decoded == TypedCharacter::incomplete) size = kept - split;
            if (decoded == TypedCharacter::invalid) size = broken;
            characters.push_back(Kept{split, decoded != TypedCharacter::complete || isWordCharacter(text)});
            if (!text.empty()) wipe(&text[0], text.size());
            split += size;
        }
    };
    for (std::size_t i = 0; i < length; ++i) {
        const int byte = static_cast<unsigned char>(bytes[i]);
        if (byte != keys.character && byte != keys.word) {
            bytes[kept++] = bytes[i];
            continue;
        }
        splitKept();
        const auto takeBack = [&] {
            kept = characters.back().start;
            characters.pop_back();
        };
        if (byte == keys.character) {
            if (!characters.empty()) takeBack();
        } else {
            // The characters that make no word before it, then the word.
            while (!characters.empty() && !characters.back().word) takeBack();
            while (!characters.empty() && characters.back().word) takeBack();
        }
        split = kept;
    }
    wipe(bytes + kept, length - kept);
    return kept;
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
