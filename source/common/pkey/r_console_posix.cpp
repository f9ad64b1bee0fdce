// The console of the passphrase prompt on POSIX: the error stream, standard
// input read byte by byte (no stdio buffer keeps a copy of the line) and the
// terminal's echo switched off while a line is typed.
#include "source/common/pkey/r_console.h"

#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kIn = 0;
constexpr int kErr = 2;

int write_all(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

extern "C" {

int r_console_write(const char *text)
{
    return write_all(kErr, text, std::strlen(text));
}

int r_console_read_line(char *buf, size_t size, int *cut, int *eof)
{
    *cut = 0;
    *eof = 0;
    struct termios saved;
    const bool tty = ::isatty(kIn) && ::tcgetattr(kIn, &saved) == 0;
    if (tty) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        ::tcsetattr(kIn, TCSAFLUSH, &quiet);
    }
    size_t n = 0;
    int st = 0;
    for (;;) {
        char c = 0;
        const ssize_t r = ::read(kIn, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            st = -1;
            break;
        }
        if (r == 0) {
            *eof = 1;
            break;
        }
        if (c == '\n')
            break;
        if (n + 1 < size)
            buf[n++] = c;
        else
            *cut = 1;
        c = 0;
    }
    while (n && buf[n - 1] == '\r')
        --n;
    buf[n] = '\0';
    if (tty) {
        ::tcsetattr(kIn, TCSAFLUSH, &saved);
        write_all(kErr, "\n", 1);
    }
    return st;
}

}  // extern "C"
