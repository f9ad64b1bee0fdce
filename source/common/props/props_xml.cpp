/*
 * Property trees, XML form: attributes, slash paths with attribute
 * selection, and the XML document writer and reader.
 *
 * Text in values and attribute values is written with the five XML entities
 * and with line breaks, tabs and edge blanks as character references, so
 * that every value (the empty one included) reads back as it was written.
 * The reader is bounded in size and nesting and refuses a document whose
 * elements are not all closed.
 */
#include "source/common/props/r_props_int.h"

#include <cstring>
#include <string>

#include "crypto_kernel/r_ck_seam.h"
#include "r_res.h"
#include "source/common/bio/r_bio_int.h"

namespace {

// The writer puts this constant in front of the body and XmlReader::run compares it byte for byte,
// so changing one character makes documents already written unreadable.
const char kHeader[] = "<?zov version=\"1.0\" encoding=\"utf-8\"?>";
const size_t kHeaderLen = sizeof(kHeader) - 1; /* 38 */
const int kReadChunk = 4096;                   /* reads of the stream; whole pages keep large documents linear */

R_PROPS_NODE *child_at(const R_PROPS_NODE *node, int i)
{
    if (node->children == nullptr || i < 0 || i >= node->children->count)
        return nullptr;
    return static_cast<R_PROPS_NODE *>(node->children->data[i]);
}

R_PROPS_ATTR *attr_at(const R_PROPS_NODE *node, int i)
{
    if (node->attrs == nullptr || i < 0 || i >= node->attrs->count)
        return nullptr;
    return static_cast<R_PROPS_ATTR *>(node->attrs->data[i]);
}

// Returns the first match. The index is written only on a hit, so a caller that passes one must
// preset it. One match is enough because xml_set_attr does not add a second attribute of the same
// name to a node.
R_PROPS_ATTR *find_attr(const R_PROPS_NODE *node, const char *name, int *index)
{
    for (int i = 0; node->attrs && i < node->attrs->count; ++i) {
        R_PROPS_ATTR *a = attr_at(node, i);
        if (std::strcmp(a->name, name) == 0) {
            if (index)
                *index = i;
            return a;
        }
    }
    return nullptr;
}

bool same_name(const R_PROPS_NODE *node, const char *name)
{
    return node->name != nullptr && std::strcmp(node->name, name) == 0;
}

/* True when node carries attribute name (with value, unless value is null). */
bool has_attr_value(const R_PROPS_NODE *node, const char *name, const char *value)
{
    // An attribute stored without a value matches only when the value argument is null; it does
    // not equal the empty string.
    const R_PROPS_ATTR *a = find_attr(node, name, nullptr);
    if (a == nullptr)
        return false;
    if (value == nullptr)
        return true;
    return a->value != nullptr && std::strcmp(a->value, value) == 0;
}

/* ---- slots -------------------------------------------------------------- */

int xml_set_attr(R_PROPS_CURSOR *cursor, int mode, const char *name, const char *value)
{
    // For a name already present, add mode refuses, and other modes replace the value or, when
    // value is null, leave the old one in place. A name not yet present is added in either mode.
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    R_MEM *mem = cursor->tree->mem;
    R_PROPS_ATTR *have = find_attr(n, name, nullptr);
    if (have != nullptr) {
        if (mode == R_PROPS_MODE_ADD)
            return R_ERROR_BAD_DATA;
        if (value == nullptr)
            return R_ERROR_NONE;
        // The copy is made before the old value is freed, so a failed allocation keeps the old
        // value, and value may even point into the string being replaced.
        char *copy = nullptr;
        int st = R_MEM_strdup(mem, value, &copy);
        if (st != R_ERROR_NONE)
            return st;
        R_MEM_free(mem, have->value);
        have->value = copy;
        return R_ERROR_NONE;
    }
    /* A name and its first attribute single out one sibling. */
    bool first = n->attrs == nullptr || n->attrs->count == 0;
    // With a sibling "item" that has id="1", giving this "item" id="1" as its first attribute is
    // refused, while id="2" is accepted. With a null value, a sibling of the same name that has
    // the attribute at all is enough to refuse. Later attributes are not compared. The reader adds
    // attributes through here too, so a document with two such siblings fails to load.
    if (first && n->parent != nullptr && n->parent->children != nullptr) {
        for (int i = 0; i < n->parent->children->count; ++i) {
            R_PROPS_NODE *s = child_at(n->parent, i);
            if (s != n && same_name(s, n->name ? n->name : "") && has_attr_value(s, name, value))
                return R_ERROR_BAD_DATA;
        }
    }
    void *p = nullptr;
    // The memory must be zeroed: a->value stays null when no value is given, and that null is what
    // marks an attribute without a value.
    int st = R_MEM_zalloc(mem, sizeof(R_PROPS_ATTR), &p);
    if (st != R_ERROR_NONE)
        return st;
    R_PROPS_ATTR *a = static_cast<R_PROPS_ATTR *>(p);
    if ((st = R_MEM_strdup(mem, name, &a->name)) != R_ERROR_NONE ||
        (value != nullptr && (st = R_MEM_strdup(mem, value, &a->value)) != R_ERROR_NONE)) {
        R_MEM_free(mem, a->name);
        R_MEM_free(mem, a);
        return st;
    }
    bool made = false;
    if (n->attrs == nullptr) {
        if ((n->attrs = r_ptr_stack_new(mem, nullptr)) == nullptr)
            st = R_ERROR_ALLOC_FAILURE;
        made = true;
    }
    if (st == R_ERROR_NONE && r_ptr_stack_push(n->attrs, a) <= 0) {
        st = R_ERROR_FAILED;
        // A list created by this call is removed again when the push fails, so the node goes back
        // to having no list. xml_get_attr answers differently for a null list and an empty one.
        if (made) {
            r_ptr_stack_free(n->attrs);
            n->attrs = nullptr;
        }
    }
    if (st != R_ERROR_NONE) {
        R_MEM_free(mem, a->value);
        R_MEM_free(mem, a->name);
        R_MEM_free(mem, a);
    }
    return st;
}

int xml_get_attrs(R_PROPS_CURSOR *cursor, const char **names, int *count)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    // Works in two calls: with names null it only reports the number of attributes; otherwise
    // *count is the capacity on entry and the number filled on return. With three attributes and
    // *count 2, two names are filled and *count stays 2. The names point into the tree, so they
    // are valid only while their attributes exist.
    int have = n->attrs ? n->attrs->count : 0;
    if (names == nullptr) {
        *count = have;
        return R_ERROR_NONE;
    }
    int k = *count < have ? *count : have;
    if (k < 0)
        k = 0;
    for (int i = 0; i < k; ++i)
        names[i] = attr_at(n, i)->name;
    *count = k;
    return R_ERROR_NONE;
}

int xml_get_attr(R_PROPS_CURSOR *cursor, const char *name, const char **out)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr || n->attrs == nullptr)
        return R_ERROR_FAILED;
    // A name that is not found still returns success and leaves *out untouched, so the caller has
    // to set *out beforehand. On a hit *out may be null, for an attribute without a value, and
    // otherwise points to the tree's own string.
    if (R_PROPS_ATTR *a = find_attr(n, name, nullptr))
        *out = a->value;
    return R_ERROR_NONE;
}

int xml_has_attr(R_PROPS_CURSOR *cursor, const char *name)
{
    return cursor->node != nullptr && find_attr(cursor->node, name, nullptr) != nullptr ? 1 : 0;
}

int xml_remove_attr(R_PROPS_CURSOR *cursor, const char *name)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr || n->attrs == nullptr)
        return R_ERROR_FAILED;
    int i = -1;
    if (R_PROPS_ATTR *a = find_attr(n, name, &i)) {
        // The entry leaves the list before its memory is freed, so the list never holds a dangling
        // pointer. The list itself stays, even when it becomes empty, and removing an unknown name
        // counts as success.
        r_ptr_stack_remove_at(n->attrs, i);
        R_MEM_free(cursor->tree->mem, a->value);
        R_MEM_free(cursor->tree->mem, a->name);
        R_MEM_free(cursor->tree->mem, a);
    }
    return R_ERROR_NONE;
}

int xml_walk(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value)
{
    // The path starts with the name of the current node, not of a child. From node "a", the path
    // "a/b/c" matches "a", then tries each child with "b/c", and the last part "c" is looked up
    // among the children of that "b". Attribute selection applies to the last part only. The
    // cursor moves on success and is otherwise back where it was.
    R_PROPS_NODE *node = cursor->node;
    if (node == nullptr)
        return R_ERROR_NOT_FOUND;
    const char *slash = std::strchr(path, '/');
    if (slash != nullptr) {
        std::string head(path, static_cast<size_t>(slash - path));
        if (!same_name(node, head.c_str()))
            return R_ERROR_NOT_FOUND;
        // Children are tried in order with backtracking: when the first "b" has no "c", the next
        // "b" is tried. The recursive call reads its start from the cursor, so the cursor is set
        // for each attempt.
        for (int i = 0; node->children && i < node->children->count; ++i) {
            cursor->node = child_at(node, i);
            if (xml_walk(cursor, slash + 1, attr_name, attr_value) == R_ERROR_NONE)
                return R_ERROR_NONE;
        }
        // The attempts above moved the cursor to a child, so it has to be put back before
        // reporting failure.
        cursor->node = node;
        return R_ERROR_NOT_FOUND;
    }
    // The root has no siblings to choose from, so only its name is compared and the attribute
    // arguments are not looked at.
    if (node->parent == nullptr)
        return same_name(node, path) ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
    // The last part is searched among all children of the parent, the current node included, so
    // the result does not depend on which sibling the cursor was on.
    for (int i = 0; i < node->parent->children->count; ++i) {
        R_PROPS_NODE *s = child_at(node->parent, i);
        if (same_name(s, path) && (attr_name == nullptr || has_attr_value(s, attr_name, attr_value))) {
            cursor->node = s;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

/* ---- writing ------------------------------------------------------------ */

bool name_is_writable(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    // These characters would end or split a name when the reader scans it, and names are not
    // escaped. The cast matters: bytes of multi-byte UTF-8 characters are negative where char is
    // signed, and would compare as below a blank without it.
    for (const char *p = name; *p; ++p)
        if (std::strchr("<>&\"'/=!?", *p) != nullptr || static_cast<unsigned char>(*p) <= ' ')
            return false;
    return true;
}

// Serves element values and attribute values alike, which is why quotes are escaped too. That also
// keeps a value of two quote characters, written as &quot;&quot;, apart from the bare "" that
// stands for the empty value. The value " a b " becomes "&#32;a b&#32;".
void escape_into(std::string &out, const char *v)
{
    size_t n = std::strlen(v);
    for (size_t i = 0; i < n; ++i) {
        char c = v[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        case ' ':
            /* blanks at either end would be taken for layout */
            out += (i == 0 || i + 1 == n) ? "&#32;" : " ";
            break;
        default: out += c; break;
        }
    }
}

int node_xml(const R_PROPS *tree, const R_PROPS_NODE *n, int depth, std::string &out)
{
    // Stops the recursion on deeply nested trees. As with the other errors here, out then holds a
    // partial element, so callers must discard it.
    if (depth > R_PROPS_XML_DEPTH_MAX)
        return R_ERROR_BAD_LENGTH;
    if (!name_is_writable(n->name))
        return n->name == nullptr ? R_ERROR_FAILED : R_ERROR_BAD_DATA;
    out += '<';
    out += n->name;
    for (int i = 0; n->attrs && i < n->attrs->count; ++i) {
        const R_PROPS_ATTR *a = attr_at(n, i);
        if (!name_is_writable(a->name))
            return R_ERROR_BAD_DATA;
        out += ' ';
        out += a->name;
        if (a->value != nullptr) {
            out += "=\"";
            escape_into(out, a->value);
            out += '"';
        }
    }
    bool kids = n->children != nullptr && n->children->count > 0;
    // A null value and an empty one are written differently: the empty value becomes two quote
    // characters between the tags, while a node with neither value nor children becomes a single
    // self-closed tag.
    if (n->value != nullptr) {
        out += '>';
        if (n->value[0] == '\0')
            out += "\"\"";
        else
            escape_into(out, n->value);
        out += "</";
        out += n->name;
        out += ">\n";
    } else if (!kids) {
        out += "/>\n";
    } else {
        out += ">\n";
        for (int i = 0; i < n->children->count; ++i) {
            // The parent writes the indentation of each child, so an element never indents its own
            // opening tag; only the closing tag after children is indented by the element itself.
            out.append(static_cast<size_t>(depth + 1), '\t');
            int st = node_xml(tree, child_at(n, i), depth + 1, out);
            if (st != R_ERROR_NONE)
                return st;
        }
        out.append(static_cast<size_t>(depth), '\t');
        out += "</";
        out += n->name;
        out += ">\n";
    }
    // The root is recognised by name, so a nested element with the root's name is followed by an
    // empty line as well. The reader skips such lines as layout.
    if (tree->root != nullptr && tree->root->name != nullptr && std::strcmp(n->name, tree->root->name) == 0)
        out += '\n';
    return R_ERROR_NONE;
}

int xml_node_to_xml(R_PROPS_CURSOR *cursor, char *buf, int *depth, unsigned int *pos)
{
    // With buf null only the position advances, which lets a caller measure first and then call
    // again with a buffer. No capacity is passed and no terminator is written, so the buffer must
    // have room for the measured length from *pos on.
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    std::string text;
    int st = node_xml(cursor->tree, cursor->node, *depth, text);
    if (st != R_ERROR_NONE)
        return st;
    // Subtracting keeps the test itself from overflowing: at *pos 0xFFFFFFF0 at most 15 more bytes
    // are accepted.
    if (text.size() > 0xFFFFFFFFu - *pos)
        return R_ERROR_BAD_LENGTH;
    if (buf != nullptr)
        std::memcpy(buf + *pos, text.data(), text.size());
    *pos += static_cast<unsigned int>(text.size());
    return R_ERROR_NONE;
}

int xml_write(R_PROPS *tree, R_BIO *bio, int)
{
    char *text = nullptr;
    unsigned int len = 0;
    int st = R_PROPS_to_xml(tree, &text, &len);
    // A tree without a root gives success and a null text, so nothing is written to the stream and
    // the result is success.
    if (st != R_ERROR_NONE || text == nullptr)
        return st;
    if (R_BIO_write(bio, text, static_cast<int>(len)) != static_cast<int>(len))
        st = R_ERROR_IO;
    // The text is freed after a short write too, and a failure to free is reported only when there
    // is no earlier error to keep.
    if (R_MEM_free(tree->mem, text) != R_ERROR_NONE && st == R_ERROR_NONE)
        st = R_ERROR_FAILED;
    return st;
}

/* ---- reading ------------------------------------------------------------ */

bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Checks the whole input as UTF-8 of the characters XML allows: tab, line
 * feed, carriage return, 0x20 and up, multi-byte forms in shortest form. */
int check_utf8(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Zero bytes are refused here, so the parsed strings can later be passed on with
            // c_str() without being cut short.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return R_ERROR_BAD_DATA;
            ++i;
            continue;
        }
        size_t k;
        uint32_t cp, min;
        // k is the number of continuation bytes and min the smallest code point that needs this
        // length. E2 82 AC gives k = 2 and cp 0x2, then 0x82, then 0x20AC, which is above 0x800
        // and accepted. C0 80 gives 0, below 0x80, and is refused as an overlong form.
        if ((c & 0xE0) == 0xC0) {
            k = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            k = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            k = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return R_ERROR_BAD_DATA;
        }
        // The lead byte counts in n - i, so k more bytes exist only when n - i is greater than k.
        // This must come before the loop that reads them.
        if (n - i <= k)
            return R_ERROR_BAD_DATA;
        for (size_t j = 1; j <= k; ++j) {
            if ((s[i + j] & 0xC0) != 0x80)
                return R_ERROR_BAD_DATA;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return R_ERROR_BAD_DATA;
        i += k + 1;
    }
    return R_ERROR_NONE;
}

void encode_utf8(std::string &out, uint32_t cp)
{
    // Expects a code point that unescape has already checked for range and surrogates. For example
    // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/* Replaces the five named entities and character references; anything else
 * after "&" stays as written. A character reference to a code point XML does
 * not allow is refused. */
int unescape(const std::string &in, std::string &out)
{
    // One pass from left to right, and replaced text is not looked at again, so "&amp;lt;" gives
    // "&lt;" and not "<". The input and output must be different strings, because the output is
    // cleared first.
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '&') {
            out += in[i];
            continue;
        }
        size_t semi = in.find(';', i);
        // A reference is at most 11 characters between "&" and ";". Without a semicolon that near,
        // the "&" is taken as plain text and the scan goes on with the next character.
        if (semi == std::string::npos || semi - i > 12) {
            out += in[i];
            continue;
        }
        std::string ent = in.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            // Only a small x marks hexadecimal: "&#x41;" runs through 4 and 4 * 16 + 1 = 65, the
            // letter A. With a capital X the X is not a digit and the reference is refused.
            bool hex = ent[1] == 'x';
            size_t j = hex ? 2 : 1;
            if (j >= ent.size())
                return R_ERROR_BAD_DATA;
            uint32_t cp = 0;
            for (; j < ent.size(); ++j) {
                char c = ent[j];
                int d = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                if (d < 0)
                    return R_ERROR_BAD_DATA;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                // Checked after every digit, so cp is at most 0x10FFFF before the next
                // multiplication and cannot wrap around in 32 bits.
                if (cp > 0x10FFFF)
                    return R_ERROR_BAD_DATA;
            }
            if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0xD800 && cp <= 0xDFFF))
                return R_ERROR_BAD_DATA;
            encode_utf8(out, cp);
        } else {
            out += in.substr(i, semi - i + 1);
        }
        i = semi;
    }
    return R_ERROR_NONE;
}

// Reads the text once from front to back. The methods share i, the next unread byte, and the tree
// cursor, which stands on the innermost open element. run collects text and hands it to set_text
// at the next "<", then parse_tag handles the markup.
struct XmlReader {
    R_PROPS *tree;
    R_PROPS_CURSOR *cursor;
    const char *s;
    size_t n;
    size_t i = 0;
    int open = 0; /* elements opened and not yet closed */
    bool any_element = false;

    bool at_end() const
    {
        return i >= n;
    }

    int close_element()
    {
        --open;
        // The root has no parent, so the cursor stays on it once it is closed. Only the open
        // counter tells an open root from a closed one.
        if (cursor->node != nullptr && cursor->node->parent != nullptr)
            cursor->node = cursor->node->parent;
        return R_ERROR_NONE;
    }

    /* Ends the markup that started at "<" + prefix with terminator. */
    int skip_until(const char *terminator)
    {
        const char *end = static_cast<const char *>(memmem(s + i, n - i, terminator, std::strlen(terminator)));
        if (end == nullptr)
            return R_ERROR_EOF;
        i = static_cast<size_t>(end - s) + std::strlen(terminator);
        return R_ERROR_NONE;
    }

    int set_text(std::string &text)
    {
        /* cut after the last character that is not white space, line feeds kept */
        size_t end = text.size();
        // Trimming has to come before unescape, so that an edge blank written as "&#32;" is kept
        // while raw blanks are dropped.
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
            --end;
        text.resize(end);
        if (text.empty())
            return R_ERROR_NONE;
        if (!any_element)
            return R_ERROR_BAD_DATA;
        // run drops white space in front of text, line feeds included. Text that still ends in a
        // line feed gets one back in front: "abc", a line feed and a tab become "abc" between two
        // line feeds. Escaped line feeds are not affected, since they are still references here.
        if (text.back() == '\n')
            text.insert(text.begin(), '\n');
        std::string value;
        if (text == "\"\"") {
            value.clear(); /* the written form of the empty value */
        } else {
            int st = unescape(text, value);
            if (st != R_ERROR_NONE)
                return st;
        }
        if (open == 0)
            return R_ERROR_BAD_DATA; /* text outside the root element */
        return r_props_set_value(cursor, R_PROPS_MODE_ADD, value.c_str());
    }

    int parse_attributes(bool *self_closed)
    {
        for (;;) {
            while (!at_end() && is_ws(s[i]))
                ++i;
            if (at_end())
                return R_ERROR_BAD_DATA;
            if (s[i] == '>') {
                ++i;
                return R_ERROR_NONE;
            }
            if (s[i] == '/') {
                if (i + 1 >= n || s[i + 1] != '>')
                    return R_ERROR_BAD_DATA;
                i += 2;
                *self_closed = true;
                return R_ERROR_NONE;
            }
            size_t start = i;
            // An empty name is refused below, and with it blanks before "=": in a = "1" the name
            // is stored without a value, and the next round then starts at "=".
            while (!at_end() && !is_ws(s[i]) && s[i] != '/' && s[i] != '=' && s[i] != '>')
                ++i;
            if (at_end() || i == start)
                return R_ERROR_BAD_DATA;
            std::string name(s + start, i - start);
            bool has_value = false;
            std::string raw;
            if (s[i] == '=') {
                ++i;
                has_value = true;
                if (at_end())
                    return R_ERROR_BAD_DATA;
                if (s[i] == '"' || s[i] == '\'') {
                    char q = s[i++];
                    size_t vs = i;
                    while (!at_end() && s[i] != q)
                        ++i;
                    if (at_end())
                        return R_ERROR_BAD_DATA;
                    raw.assign(s + vs, i - vs);
                    ++i;
                } else {
                    // An unquoted value ends at a slash, so in href=a/b the value is "a" and the
                    // slash, not being followed by ">", makes the document fail.
                    size_t vs = i;
                    while (!at_end() && !is_ws(s[i]) && s[i] != '/' && s[i] != '>')
                        ++i;
                    raw.assign(s + vs, i - vs);
                }
            }
            std::string value;
            int st = unescape(raw, value);
            if (st != R_ERROR_NONE)
                return st;
            // has_value keeps a="" (an empty value) apart from a bare a (null value). Add mode
            // makes a repeated attribute name an error.
            if ((st = xml_set_attr(cursor, R_PROPS_MODE_ADD, name.c_str(), has_value ? value.c_str() : nullptr)) !=
                R_ERROR_NONE)
                return st;
        }
    }

    int parse_tag()
    {
        /* s[i] is just past "<" */
        if (n - i >= 3 && std::memcmp(s + i, "!--", 3) == 0)
            return skip_until("-->");
        // Character data sections are skipped like comments, and their content does not become a
        // value. Both tests must stay ahead of the general "!" test below, which refuses
        // everything else that starts that way.
        if (n - i >= 8 && std::memcmp(s + i, "![CDATA[", 8) == 0)
            return skip_until("]]>");
        if (!at_end() && s[i] == '?')
            return skip_until("?>");
        if (!at_end() && s[i] == '!')
            return R_ERROR_BAD_DATA; /* document type declarations are not read */
        size_t start = i;
        // A slash ends the name except in first place, so a closing tag arrives here as "/a" while
        // a self-closed "a" stops in front of its slash.
        while (!at_end() && !is_ws(s[i]) && s[i] != '>' && !(s[i] == '/' && i != start))
            ++i;
        if (at_end())
            return R_ERROR_BAD_DATA;
        std::string name(s + start, i - start);
        if (!name.empty() && name[0] == '/') {
            std::string want = name.substr(1);
            while (!at_end() && is_ws(s[i]))
                ++i;
            if (at_end() || s[i] != '>')
                return R_ERROR_BAD_DATA;
            ++i;
            // The test of open is needed besides the name: the cursor remains on the root after it
            // closes, so a second closing tag for the root would otherwise match.
            if (open == 0 || cursor->node == nullptr || !same_name(cursor->node, want.c_str()))
                return R_ERROR_BAD_DATA;
            return close_element();
        }
        if (name.empty())
            return R_ERROR_BAD_DATA;
        // Tested before the element is added, so open never exceeds the limit.
        if (open >= R_PROPS_XML_DEPTH_MAX)
            return R_ERROR_BAD_LENGTH;
        if (open == 0 && any_element)
            cursor->node = tree->root; /* an element after the root closed joins the root */
        // The code that follows takes the cursor to be on the new element: attributes are set
        // through it and the closing tag is compared with its name.
        int st = r_props_add_child(cursor, name.c_str());
        if (st != R_ERROR_NONE)
            return st;
        any_element = true;
        ++open;
        bool self_closed = false;
        if (s[i] == '/') {
            if (i + 1 >= n || s[i + 1] != '>')
                return R_ERROR_BAD_DATA;
            i += 2;
            self_closed = true;
        } else if (s[i] == '>') {
            ++i;
        } else if ((st = parse_attributes(&self_closed)) != R_ERROR_NONE) {
            return st;
        }
        return self_closed ? close_element() : R_ERROR_NONE;
    }

    int run()
    {
        while (!at_end() && is_ws(s[i]))
            ++i;
        if (at_end() || s[i] != '<')
            return R_ERROR_BAD_DATA;
        const char *gt = static_cast<const char *>(std::memchr(s + i, '>', n - i));
        // The length is compared first, which also ensures that memcmp has kHeaderLen bytes to
        // read. Blanks before the header are allowed; empty input is refused.
        if (gt == nullptr || static_cast<size_t>(gt - (s + i)) + 1 != kHeaderLen ||
            std::memcmp(s + i, kHeader, kHeaderLen) != 0)
            return R_ERROR_BAD_DATA;
        i += kHeaderLen;
        std::string text;
        bool in_text = false;
        while (!at_end()) {
            char c = s[i];
            if (c != '<') {
                // White space is layout only until the first other character. From then on it
                // belongs to the text, so blanks inside a value are kept.
                if (!in_text && is_ws(c)) {
                    ++i;
                    continue;
                }
                in_text = true;
                text += c;
                ++i;
                continue;
            }
            ++i;
            if (in_text) {
                int st = set_text(text);
                if (st != R_ERROR_NONE)
                    return st;
                text.clear();
                in_text = false;
            }
            int st = parse_tag();
            if (st != R_ERROR_NONE)
                return st;
        }
        if (in_text)
            return R_ERROR_BAD_DATA; /* text after the last element */
        // A document with just the header passes and adds no elements.
        if (any_element && open != 0)
            return R_ERROR_BAD_DATA; /* cut short: an element is still open */
        return R_ERROR_NONE;
    }
};

int xml_read(R_PROPS *tree, R_BIO *bio)
{
    std::string doc;
    char chunk[kReadChunk];
    for (;;) {
        int got = R_BIO_read(bio, chunk, kReadChunk);
        if (got < 1)
            break;
        // Tested before appending, so the collected document stays within the limit. The tree is
        // not touched until the whole stream has been read.
        if (doc.size() + static_cast<size_t>(got) > R_PROPS_XML_MAX)
            return R_ERROR_BUFFER_TOO_SMALL;
        doc.append(chunk, static_cast<size_t>(got));
    }
    return r_xml_parse_document(tree, doc.data(), static_cast<unsigned int>(doc.size()));
}

// The entries are positional and must follow the field order of R_PROPS_METHOD. The xml_ functions
// supply what is specific to this form: attributes, path walking, and reading and writing.
const R_PROPS_METHOD kXmlMethod = {
    r_props_cursor_new,
    r_props_cursor_free,
    r_props_add_child,
    r_props_add_path,
    r_props_delete,
    r_props_delete_path,
    r_props_set_name,
    xml_set_attr,
    r_props_set_value,
    r_props_clear_value,
    r_props_get_children,
    r_props_get_name,
    r_props_get_value,
    xml_get_attrs,
    xml_get_attr,
    xml_has_attr,
    xml_remove_attr,
    r_props_to_parent,
    r_props_to_first_child,
    r_props_to_next_sibling,
    xml_walk,
    r_props_walk_from_root,
    xml_node_to_xml,
    xml_read,
    xml_write,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" {

const R_PROPS_METHOD *r_props_xml_method(void)
{
    return &kXmlMethod;
}

// Points to the same method table that r_props_xml_method returns, so both ways of reaching the
// XML form behave alike.
const R_RES_ITEM r_res_item_props_xml = {
    R_PROPS_RES_TYPE, R_PROPS_FORM_XML, 0, 0, &r_res_provider_default, r_res_item_method_default, nullptr, &kXmlMethod,
};

int r_xml_parse_document(R_PROPS *tree, const char *text, unsigned int length)
{
    if (tree == nullptr || (text == nullptr && length != 0))
        return R_ERROR_NULL_ARG;
    if (length > R_PROPS_XML_MAX)
        return R_ERROR_BUFFER_TOO_SMALL;
    // All bytes are checked before a cursor is made, so bad encoding is refused with the tree
    // unchanged. A syntax error found later leaves the elements added so far in the tree.
    int st = check_utf8(reinterpret_cast<const unsigned char *>(text), length);
    if (st != R_ERROR_NONE)
        return st;
    R_PROPS_CURSOR *cursor = nullptr;
    if ((st = r_props_cursor_new(tree, &cursor)) != R_ERROR_NONE)
        return st;
    XmlReader r{tree, cursor, text, length};
    st = r.run();
    // The cursor is freed whatever the result of the parse, and a parse error takes precedence
    // over a failure to free.
    if (r_props_cursor_free(cursor) != R_ERROR_NONE && st == R_ERROR_NONE)
        st = R_ERROR_FAILED;
    return st;
}

int R_PROPS_to_xml(R_PROPS *props, char **out, unsigned int *len)
{
    if (props == nullptr || out == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    *len = 0;
    // Success with *out null means that there is no root, so callers must test the pointer as well
    // as the result.
    if (props->root == nullptr)
        return R_ERROR_NONE;
    std::string body;
    int st = node_xml(props, props->root, 0, body);
    if (st != R_ERROR_NONE)
        return st;
    if (body.empty())
        return R_ERROR_BAD_VALUE;
    // A lone root "a" without a value gives 38 header bytes, a line feed, 5 bytes for the element
    // with its line feed and one for the empty line: 45 in all.
    std::string doc = std::string(kHeader) + "\n" + body;
    if (doc.size() > 0xFFFFFFFFu)
        return R_ERROR_BAD_LENGTH;
    void *p = nullptr;
    // The buffer comes from the tree's own memory context and must be freed there, as xml_write
    // does. It has no terminating zero, so *len is the only measure of its length.
    if ((st = R_MEM_alloc(props->mem, static_cast<unsigned int>(doc.size()), &p)) != R_ERROR_NONE)
        return st;
    std::memcpy(p, doc.data(), doc.size());
    *out = static_cast<char *>(p);
    *len = static_cast<unsigned int>(doc.size());
    return R_ERROR_NONE;
}

}  // extern "C"
