// The file stream: a byte stream over an open runtime file, and the opener
// that takes a wide-character path.

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"
#include "source/common/bio/wide_path.h"

namespace {

// Adapts a runtime FILE to the stream method table. r_bio_file_new stores the FILE in a new
// R_BIO_FILE, and the shared calls such as R_BIO_read then reach the functions here through
// file_method. ri_file_open builds on it: it converts path and mode, opens the file and hands it
// over. Position, end-of-file and error state live in the FILE, so reads, writes and controls
// share them. The cast relies on R_BIO being the first member of R_BIO_FILE.
R_BIO_FILE *as_file(R_BIO *bio)
{
    return reinterpret_cast<R_BIO_FILE *>(bio);
}

int file_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    // With two holders the count falls from 2 to 1 and the file stays open; only the last release
    // goes on.
    if (r_atomic_dec(&bio->references) > 0)
        return 1;
    R_BIO_FILE *f = as_file(bio);
    if ((f->own_flags & R_BIO_FILE_CLOSE) != 0 && f->file != nullptr)
        std::fclose(f->file);
    R_MEM_free(bio->mem, bio);
    return 1;
}

int file_write(R_BIO *bio, const void *data, int len)
{
    if (data == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if (len == 0)
        return 0;
    size_t n = std::fwrite(data, 1, static_cast<size_t>(len), as_file(bio)->file);
    // A short write counts as success: 3 of 10 bytes taken returns 3, and the caller has to offer
    // the rest again.
    if (n == 0)
        return -1;
    return static_cast<int>(n);
}

int file_read(R_BIO *bio, void *buf, int len)
{
    if (buf == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if (len == 0)
        return 0;
    FILE *file = as_file(bio)->file;
    size_t n = std::fread(buf, 1, static_cast<size_t>(len), file);
    // A count of 0 means end of file or an error, and ferror tells them apart: 0 for the end, -1
    // for the error.
    if (n == 0 && std::ferror(file))
        return -1;
    return static_cast<int>(n);
}

int file_puts(R_BIO *bio, const char *text)
{
    if (text == nullptr)
        return -1;
    size_t n = std::strlen(text);
    // The write slot takes an int length, so longer text is refused before the cast could change
    // its length.
    if (n > INT_MAX)
        return -1;
    return file_write(bio, text, static_cast<int>(n));
}

int file_gets(R_BIO *bio, char *out, int size)
{
    if (out == nullptr || size < 1)
        return out == nullptr ? -1 : 0;
    r_bio_clear_retry(bio);
    out[0] = 0;
    // fgets stores at most size - 1 characters and keeps the newline: with size 4, "abcdef" yields
    // "abc" and the next call goes on at "d".
    if (std::fgets(out, size, as_file(bio)->file) == nullptr)
        return std::ferror(as_file(bio)->file) ? -1 : 0;
    return static_cast<int>(std::strlen(out));
}

long file_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    FILE *file = as_file(bio)->file;
    switch (cmd) {
    case R_BIO_CTRL_RESET: return std::fseek(file, 0, SEEK_SET) == 0 ? 1 : 0;
    // True only once a read has run into the end, not when the position merely stands there.
    case R_BIO_CTRL_EOF: return std::feof(file) ? 1 : 0;
    case R_BIO_CTRL_FLUSH: return std::fflush(file) == 0 ? 1 : 0;
    case R_BIO_CTRL_DUP: return 1;
    case R_BIO_CTRL_PENDING:
    case R_BIO_CTRL_WPENDING: return 0;
    case R_BIO_CTRL_GET_SELF:
        if (ptr == nullptr)
            return 0;
        *static_cast<R_BIO **>(ptr) = bio;
        return 1;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, nullptr);
    }
}

const R_BIO_METHOD file_method = {
    R_BIO_TYPE_FILE, "FILE pointer", file_free, file_write, file_read, file_puts, file_gets, file_ctrl,
};

}  // namespace

extern "C" {

const R_BIO_METHOD *r_bio_file_method(void)
{
    return &file_method;
}

int r_bio_file_new(R_MEM *mem, uint32_t flags, FILE *file, R_BIO **out)
{
    if (file == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_BIO *bio = nullptr;
    int st = R_BIO_new_ef(mem, sizeof(R_BIO_FILE), &file_method, &bio);
    if (st != R_ERROR_NONE)
        return st;
    R_BIO_FILE *f = as_file(bio);
    f->file = file;
    // The stream takes the file over only here, so after the failure return above the caller still
    // has to close it.
    if ((flags & R_BIO_FILE_NOCLOSE) == 0)
        f->own_flags |= R_BIO_FILE_CLOSE;
    *out = bio;
    return R_ERROR_NONE;
}

R_BIO *ri_file_open(R_MEM *mem, const wchar_t *path, const wchar_t *mode)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
    std::string narrow_path;
    std::string narrow_mode;
    if (!r_wide_path_to_utf8(path, &narrow_path) || !r_wide_path_to_utf8(mode, &narrow_mode))
        return nullptr;
    FILE *file = std::fopen(narrow_path.c_str(), narrow_mode.c_str());
    if (file == nullptr)
        return nullptr;
    R_BIO *bio = nullptr;
    // Flags of 0 make the stream close the file when freed. On failure no stream owns it, so it is
    // closed here.
    if (r_bio_file_new(mem, 0, file, &bio) != R_ERROR_NONE) {
        std::fclose(file);
        return nullptr;
    }
    return bio;
}

}  // extern "C"
