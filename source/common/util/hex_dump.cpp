// Hexadecimal dumps for the key, certificate and parameter printers.

#include <cstring>

#include "source/common/bio/r_bio_int.h"
#include "source/common/util/r_hex_int.h"

namespace {

// Turns a byte buffer into lower-case hex text on a BIO. r_bio_print_hex formats one byte at a
// time and hands the pieces to a LineWriter, which gathers them until flush or, in direct mode,
// writes each piece at once. The mode is fixed before the first output, from the computed line
// width.
const char kDigits[] = "0123456789abcdef";

// Collects text in an 82-byte line, or passes it straight through when the
// line would be wider than 80 columns.
class LineWriter {
public:
    LineWriter(R_BIO *bio, bool direct) : bio_(bio), direct_(direct) {}

    void put(const char *text, int n)
    {
        if (direct_) {
            R_BIO_write(bio_, text, n);
            return;
        }
        // No bounds check here: buffered mode is chosen only for lines of at most 80 columns,
        // which with the line feed make 81 of the 82 bytes.
        std::memcpy(line_ + pos_, text, static_cast<size_t>(n));
        pos_ += n;
    }

    void indent(int n)
    {
        char spaces[80];
        std::memset(spaces, ' ', static_cast<size_t>(n));
        put(spaces, n);
    }

    void flush()
    {
        if (!direct_ && pos_ > 0)
            R_BIO_write(bio_, line_, pos_);
        pos_ = 0;
    }

    bool pending() const
    {
        return pos_ > 0;
    }

private:
    R_BIO *bio_;
    bool direct_;
    char line_[82];
    int pos_ = 0;
};

}  // namespace

extern "C" int r_bio_print_hex(R_BIO *bio, const unsigned char *data, int count, int prefix_mode, int separator,
                               int indent, int per_line)
{
    if ((prefix_mode != 0 && prefix_mode != 1) || indent < 0 || indent > 76 || per_line < 0)
        return -1;
    if (data == nullptr || count < 1)
        return 0;
    // Columns per byte. With indent 4, 16 bytes per line and a separator, 4 + 16 * 3 = 52, so
    // lines are buffered; 32 bytes per line give 100 and go direct.
    const long width = 2 + (prefix_mode == 1 ? 2 : 0) + (separator != 0 ? 1 : 0);
    const bool direct = per_line > 0 ? indent + static_cast<long>(per_line) * width > 80
                                     : indent + static_cast<long>(count) * width > 80;
    LineWriter out(bio, direct);
    if (per_line == 0 && indent > 0)
        out.indent(indent);
    for (int i = 0; i < count; ++i) {
        if (per_line > 0 && indent > 0 && i % per_line == 0)
            out.indent(indent);
        char text[5];
        int n = 0;
        if (prefix_mode == 1) {
            text[n++] = '0';
            text[n++] = 'x';
        }
        text[n++] = kDigits[data[i] >> 4];
        text[n++] = kDigits[data[i] & 0xf];
        if (separator != 0)
            text[n++] = static_cast<char>(separator);
        out.put(text, n);
        if (per_line > 0 && (i + 1) % per_line == 0) {
            out.put("\n", 1);
            out.flush();
        }
    }
    if (out.pending() || per_line == 0) {
        out.put("\n", 1);
        out.flush();
    }
    return 1;
}
