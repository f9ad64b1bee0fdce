// Opens a key file for reading without following a symbolic link at its
// last component, so a link planted in a user's folder cannot redirect the
// read.
#include "source/common/pkey/r_key_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

extern "C" FILE *r_key_file_open_read(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, "rb");
    if (!f)
        ::close(fd);
    return f;
}
