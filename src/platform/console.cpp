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
#include <cstring>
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
    // The line discipline's erase takes back one whole character: one UTF-8
    // sequence when the input is read as UTF-8, else one byte, since a byte
    // of a single-byte code set (0xA3 for the pound sign in ISO-8859-1)
    // would be taken for the end of the character before it.
    if (inputIsUtf8()) {
        quiet.c_iflag |= IUTF8;
    } else {
        quiet.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    }
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return;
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

// UTF-16LE bytes as code units.
void appendUnits(const char* bytes, std::size_t size, char16_t* out, std::size_t& count) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        out[count++] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
}

}  // namespace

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

void inputBytesToUtf16(const char* bytes, std::size_t length, std::vector<char16_t>& out, std::size_t& count) {
    if (length == 0) return;
    const std::string codeset = upperCodeset();
    if (isUtf8Compatible(codeset)) {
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

TypedCharacter decodeTypedCharacter(const char* bytes, std::size_t length, std::u16string& text) {
    const std::string codeset = upperCodeset();
    if (isUtf8Compatible(codeset)) {
        utils::Utf8Checker checker;
        checker.feed(bytes, length);
        if (checker.failed()) return TypedCharacter::invalid;
        if (!checker.valid()) return TypedCharacter::incomplete;
        text = utils::toWide(bytes, length);
        return TypedCharacter::complete;
    }
    if (length == 0) return TypedCharacter::incomplete;
    if (length > maxTypedCharacterBytes) return TypedCharacter::invalid;
    const InputConversion conversion(codeset);
    // Room for the UTF-16 of a character in every character set.
    constexpr std::size_t unitsPerByte = 4;
    char converted[maxTypedCharacterBytes * unitsPerByte * sizeof(char16_t)];
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = length;
    char* outPtr = converted;
    std::size_t outLeft = sizeof converted;
    const std::size_t rc = iconv(conversion.get(), &in, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<std::size_t>(-1)) {
        return errno == EINVAL ? TypedCharacter::incomplete : TypedCharacter::invalid;
    }
    char16_t units[sizeof converted / sizeof(char16_t)];
    std::size_t count = 0;
    appendUnits(converted, sizeof converted - outLeft, units, count);
    text.assign(units, count);
    return TypedCharacter::complete;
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
