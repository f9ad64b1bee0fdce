// Converts a wide-character (UTF-32 on this platform) path to UTF-8.

#include <cstdint>

#include "source/common/bio/wide_path.h"

// Encodes each UTF-32 unit as one to four UTF-8 bytes, chosen by its size. On false, out holds
// what was converted before the bad unit.
bool r_wide_path_to_utf8(const wchar_t *wide, std::string *out)
{
    out->clear();
    for (const wchar_t *p = wide; *p != 0; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // A negative wchar_t turns into a huge unsigned value, so the upper limit rejects it too.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29
            // into the second.
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}
