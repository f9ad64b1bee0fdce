// Property trees through the public calls: the node model and cursor, the
// dotted text form, and the XML form checked against Python's xml.etree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_props.h"
#include "r_res.h"
#include "source/common/bio/r_bio_int.h"

namespace {

// The XML reader insists on this first line and refuses one that starts with <?xml. To Python's
// parser it is an ordinary processing instruction, so etree reads the same files and takes them as
// UTF-8.
const char kHeader[] = "<?zov version=\"1.0\" encoding=\"utf-8\"?>";

// Owns a memory BIO for the length of a scope. Do not copy one, as both copies would free the same
// BIO.
struct Bio {
    R_BIO* bio = R_BIO_new_mem();
    ~Bio() { R_BIO_free(bio); }
    // Looks at the bytes without consuming them: tests compare the text and then read a tree from
    // the same BIO.
    std::string held() const {
        unsigned char* data = nullptr;
        long n = R_BIO_ctrl(bio, R_BIO_CTRL_INFO, 0, &data);
        return n > 0 ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(n)) : std::string();
    }
};

// Owns the library context and each tree and cursor made through tree() and cursor(), so the tests
// free none of them.
class Props : public ::testing::Test {
protected:
    R_LIB_CTX* ctx = nullptr;
    std::vector<R_PROPS*> trees;
    std::vector<R_PROPS_CURSOR*> cursors;

    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &ctx), R_ERROR_NONE);
    }
    // Runs in the reverse order of creation: cursors point into trees, and trees were made from
    // the context.
    void TearDown() override {
        for (R_PROPS_CURSOR* c : cursors) R_PROPS_cursor_free(c);
        for (R_PROPS* t : trees) R_PROPS_free(t);
        R_LIB_CTX_delete(ctx);
    }
    R_PROPS* tree(int form) {
        R_PROPS* t = nullptr;
        EXPECT_EQ(R_PROPS_new(ctx, form, nullptr, &t), R_ERROR_NONE);
        trees.push_back(t);
        return t;
    }
    // A new cursor stands on the root, which at() and the calls of dump() on a new cursor rely on.
    R_PROPS_CURSOR* cursor(R_PROPS* t) {
        R_PROPS_CURSOR* c = nullptr;
        EXPECT_EQ(R_PROPS_cursor_new(t, &c), R_ERROR_NONE);
        cursors.push_back(c);
        return c;
    }
    static std::string name(R_PROPS_CURSOR* c) {
        const char* n = nullptr;
        EXPECT_EQ(R_PROPS_get_name(c, &n), R_ERROR_NONE);
        return n ? n : "(null)";
    }
    // Keeps three outcomes apart: a failed call gives its status as text, a node without a value
    // gives (none), and an empty value gives the empty string.
    static std::string value(R_PROPS_CURSOR* c) {
        const char* v = nullptr;
        int st = R_PROPS_get_value(c, &v);
        if (st != R_ERROR_NONE) return "(status " + std::to_string(st) + ")";
        return v ? v : "(none)";
    }
    // Value found at a dotted path from the root, with exact child matching.
    std::string at(R_PROPS* t, const std::vector<std::string>& path) {
        // Uses a cursor of its own, so the caller's does not move. path[0] stands for the root and
        // is not compared; for root, b, c the search looks for b among the root's children and
        // then c among those of b. Of equal names the first one wins.
        R_PROPS_CURSOR* c = cursor(t);
        for (size_t i = 1; i < path.size(); ++i) {
            if (R_PROPS_to_first_child(c) != R_ERROR_NONE) return "(missing)";
            while (name(c) != path[i])
                if (R_PROPS_to_next_sibling(c) != R_ERROR_NONE) return "(missing)";
        }
        return value(c);
    }
};

// Pre-order dump of a tree: depth, name, attributes and value.
std::string dump(R_PROPS_CURSOR* c, int depth = 0) {
    // Moves the cursor through the subtree and brings it back to where it started, which the
    // recursion depends on. A node a with value 1 under the root prints as 1<a value=[1].
    std::string out = std::to_string(depth) + "<" + std::string([&] {
                          const char* n = nullptr;
                          R_PROPS_get_name(c, &n);
                          return n ? n : "";
                      }());
    int na = 0;
    // The first call, with a null array, asks for the number of attributes; the second fills in
    // that many names.
    if (R_PROPS_get_attrs(c, nullptr, &na) == R_ERROR_NONE && na > 0) {
        std::vector<const char*> names(static_cast<size_t>(na));
        R_PROPS_get_attrs(c, names.data(), &na);
        for (const char* a : names) {
            const char* v = nullptr;
            R_PROPS_get_attr(c, a, &v);
            out += " " + std::string(a) + "=[" + (v ? v : "(none)") + "]";
        }
    }
    const char* v = nullptr;
    // An empty value prints as value=[] and a missing one prints nothing, so comparing dumps also
    // tells these two apart.
    if (R_PROPS_get_value(c, &v) == R_ERROR_NONE && v) out += " value=[" + std::string(v) + "]";
    out += "\n";
    if (R_PROPS_to_first_child(c) == R_ERROR_NONE) {
        // A failed step to the next sibling leaves the cursor on the last child, so the single
        // step to the parent below returns to the starting node.
        do out += dump(c, depth + 1);
        while (R_PROPS_to_next_sibling(c) == R_ERROR_NONE);
        R_PROPS_to_parent(c);
    }
    return out;
}

TEST_F(Props, NodeModelRulesAndStatuses) {
    R_PROPS* t = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* c = cursor(t);
    const char* s = nullptr;
    EXPECT_EQ(R_PROPS_get_name(c, &s), R_ERROR_FAILED);  // empty tree: no current node
    ASSERT_EQ(R_PROPS_goto_create(c, "a"), R_ERROR_NONE);
    EXPECT_EQ(name(c), "a");
    // A single name is not enough: the path needs the place of an existing node and, after a
    // slash, the name to add.
    EXPECT_EQ(R_PROPS_add_path(t, "a"), R_ERROR_NOT_FOUND);
    ASSERT_EQ(R_PROPS_add_path(t, "a/b"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_add_path(t, "b/c"), R_ERROR_NONE);  // the head is found as a dotted name
    ASSERT_EQ(R_PROPS_walk_from_root(c, "b", nullptr, nullptr), R_ERROR_NONE);
    EXPECT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_REPLACE, "x"), R_ERROR_BAD_DATA);  // b has children
    ASSERT_EQ(R_PROPS_walk_from_root(c, "c", nullptr, nullptr), R_ERROR_NONE);
    // ADD fills a value that is not there yet and refuses to overwrite; REPLACE overwrites.
    ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, "one"), R_ERROR_NONE);
    EXPECT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, "two"), R_ERROR_FAILED);
    EXPECT_EQ(value(c), "one");
    EXPECT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_REPLACE, "two"), R_ERROR_NONE);
    EXPECT_EQ(value(c), "two");
    EXPECT_EQ(R_PROPS_goto_create(c, "d"), R_ERROR_BAD_DATA);  // c has a value
    EXPECT_EQ(R_PROPS_set_value(c, 3, "x"), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "k", "v"), R_ERROR_NOT_SUPPORTED);  // empty slot
    EXPECT_EQ(R_PROPS_clear_value(c), R_ERROR_NONE);
    // A cleared value reads as empty, not as (none).
    EXPECT_EQ(value(c), "");
    EXPECT_EQ(R_PROPS_to_first_child(c), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_PROPS_to_next_sibling(c), R_ERROR_NOT_FOUND);
    // The node already has a name, so ADD fails and, as the next line checks, the old name stays.
    EXPECT_EQ(R_PROPS_set_name(c, R_PROPS_MODE_ADD, "z"), R_ERROR_FAILED);
    EXPECT_EQ(name(c), "c");
    EXPECT_EQ(R_PROPS_goto_create(nullptr, "a"), R_ERROR_NULL_ARG);
    // Freeing a null cursor is allowed, unlike creating a node through one.
    EXPECT_EQ(R_PROPS_cursor_free(nullptr), R_ERROR_NONE);

    // Deleting the root empties the tree; a new root can follow.
    ASSERT_EQ(R_PROPS_cursor_to_root(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_delete(c), R_ERROR_NONE);
    // The cursor outlives the deleted root and reports no current node, as on a tree that was
    // never filled.
    EXPECT_EQ(R_PROPS_get_name(c, &s), R_ERROR_FAILED);
    ASSERT_EQ(R_PROPS_goto_create(c, "fresh"), R_ERROR_NONE);
    EXPECT_EQ(name(c), "fresh");
}

TEST_F(Props, SiblingsOfTheSameNameAreKeptApart) {
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    R_PROPS_CURSOR* c = cursor(t);
    ASSERT_EQ(R_PROPS_goto_create(c, "r"), R_ERROR_NONE);
    // Each goto_create adds another item instead of moving to the existing one; the step back to
    // the parent makes the next one a sibling, not a child.
    for (const char* v : {"1", "2", "3"}) {
        ASSERT_EQ(R_PROPS_goto_create(c, "item"), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, v), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    }
    ASSERT_EQ(R_PROPS_to_first_child(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_to_next_sibling(c), R_ERROR_NONE);
    EXPECT_EQ(value(c), "2");
    ASSERT_EQ(R_PROPS_delete(c), R_ERROR_NONE);  // removes the second, not the first of that name
    // After a deletion the cursor stands on the parent of the removed node.
    EXPECT_EQ(name(c), "r");
    int n = 0;
    ASSERT_EQ(R_PROPS_get_children(c, nullptr, &n), R_ERROR_NONE);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(R_PROPS_to_first_child(c), R_ERROR_NONE);
    EXPECT_EQ(value(c), "1");
    ASSERT_EQ(R_PROPS_to_next_sibling(c), R_ERROR_NONE);
    EXPECT_EQ(value(c), "3");
}

TEST_F(Props, TextFormWritesAndReadsLines) {
    R_PROPS* t = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* c = cursor(t);
    // On an empty tree the first path creates the root as well; the second one shares that root
    // and adds b and c below it.
    ASSERT_EQ(R_PROPS_set_path_value(c, "root.a", "1"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_path_value(c, "root.b.c", "x"), R_ERROR_NONE);
    Bio out;
    ASSERT_EQ(R_PROPS_write(t, out.bio, 0), R_ERROR_NONE);
    EXPECT_EQ(out.held(), "root.a = 1\nroot.b.c = x\n");

    Bio quoted;
    // The quoted form wraps each line in double quotes and spells its newline as a backslash and
    // n, the shape of a C string literal.
    ASSERT_EQ(R_PROPS_write(t, quoted.bio, R_PROPS_WRITE_QUOTED), R_ERROR_NONE);
    EXPECT_EQ(quoted.held(), "\"root.a = 1\\n\"\n\"root.b.c = x\\n\"\n");

    R_PROPS* u = tree(R_PROPS_FORM_TEXT);
    ASSERT_EQ(R_PROPS_read(u, out.bio), R_ERROR_NONE);
    EXPECT_EQ(at(u, {"root", "a"}), "1");
    EXPECT_EQ(at(u, {"root", "b", "c"}), "x");

    unsigned char buf[64];
    unsigned int len = 0;
    R_PROPS_CURSOR* cu = cursor(u);
    ASSERT_EQ(R_PROPS_concat(cu, nullptr, &len), R_ERROR_NONE);
    EXPECT_EQ(len, 9u);  // root a1 b cx
    // len goes in as the capacity of buf and comes out as the number of bytes written; no
    // terminating zero is relied on.
    len = sizeof(buf);
    ASSERT_EQ(R_PROPS_concat(cu, buf, &len), R_ERROR_NONE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "roota1bcx");
    // Four bytes would hold root and nothing more, so the call is refused.
    len = 4;
    EXPECT_EQ(R_PROPS_concat(cu, buf, &len), R_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(Props, TextFormWalkFindsDescendantsButSettingMatchesThePath) {
    R_PROPS* t = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* c = cursor(t);
    ASSERT_EQ(R_PROPS_set_path_value(c, "root.a.b", "deep"), R_ERROR_NONE);
    // The walk of a single name finds a grandchild when no child is so named.
    ASSERT_EQ(R_PROPS_walk_from_root(c, "b", nullptr, nullptr), R_ERROR_NONE);
    EXPECT_EQ(value(c), "deep");
    // Setting root.b makes a child b of root; root.a.b keeps its value.
    ASSERT_EQ(R_PROPS_cursor_to_root(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_path_value(c, "root.b", "shallow"), R_ERROR_NONE);
    EXPECT_EQ(at(t, {"root", "a", "b"}), "deep");
    EXPECT_EQ(at(t, {"root", "b"}), "shallow");
    Bio out;
    ASSERT_EQ(R_PROPS_write(t, out.bio, 0), R_ERROR_NONE);
    // Lines follow the order of the nodes: a was created before the new b, so its line comes
    // first.
    EXPECT_EQ(out.held(), "root.a.b = deep\nroot.b = shallow\n");
}

TEST_F(Props, TextFormRefusesWhatItWouldCut) {
    // One character over the limit, against a name exactly at the limit that must be accepted.
    const std::string long_name(R_PROPS_NAME_MAX + 1, 'n');
    const std::string ok_name(R_PROPS_NAME_MAX, 'n');
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {long_name, R_ERROR_BUFFER_TOO_SMALL},  // longer than the trimmed path text
        {"root." + std::string(60, 'x'), R_ERROR_BUFFER_TOO_SMALL},
        {"root..a", R_ERROR_BAD_DATA},
        {"root.", R_ERROR_BAD_DATA},
        {"", R_ERROR_BAD_DATA},
    };
    // Each case starts from a tree that already holds root.keep, so a refused path that wrote its
    // value to some node on the way would be seen.
    for (const Case& k : cases) {
        R_PROPS* t = tree(R_PROPS_FORM_TEXT);
        R_PROPS_CURSOR* c = cursor(t);
        ASSERT_EQ(R_PROPS_set_path_value(c, "root.keep", "1"), R_ERROR_NONE);
        EXPECT_EQ(R_PROPS_set_path_value(c, k.path.c_str(), "v"), k.status) << k.path;
        EXPECT_EQ(at(t, {"root", "keep"}), "1") << k.path;  // no ancestor took the value
    }
    // An over-long component in a created path is an error, not a cut name.
    R_PROPS* t = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* c = cursor(t);
    // The same long name that gave R_ERROR_BUFFER_TOO_SMALL through set_path_value is bad data
    // here, where it is the name of a node.
    EXPECT_EQ(R_PROPS_goto_create(c, long_name.c_str()), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_PROPS_goto_create(c, ok_name.c_str()), R_ERROR_NONE);

    // A full name past the writer's limit is reported, not cut.
    R_PROPS* w = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* cw = cursor(w);
    // Each name is accepted by itself; joined by a dot they make 81 characters, which is more than
    // the writer takes.
    ASSERT_EQ(R_PROPS_goto_create(cw, std::string(40, 'a').c_str()), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(cw, std::string(40, 'b').c_str()), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_value(cw, R_PROPS_MODE_ADD, "v"), R_ERROR_NONE);
    Bio out;
    EXPECT_EQ(R_PROPS_write(w, out.bio, 0), R_ERROR_BUFFER_TOO_SMALL);

    // A line past the reader's limit is reported, not cut.
    R_PROPS* r = tree(R_PROPS_FORM_TEXT);
    Bio in;
    // The value alone fills the limit, and the 9 characters of "root.a = " in front push the line
    // past it.
    std::string line = "root.a = " + std::string(R_PROPS_LINE_MAX, 'v') + "\n";
    R_BIO_write(in.bio, line.data(), static_cast<int>(line.size()));
    EXPECT_EQ(R_PROPS_read(r, in.bio), R_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(Props, TextFormRoundTripsEmptyAndMultiLineValues) {
    R_PROPS* t = tree(R_PROPS_FORM_TEXT);
    R_PROPS_CURSOR* c = cursor(t);
    // Values that could break a line format: real line breaks, a backslash and n that must not
    // turn into one, and the separator itself.
    const char* values[] = {"two\nlines", "back\\slash and \\n literal", "cr\r\nlf", "a = b"};
    ASSERT_EQ(R_PROPS_goto_create(c, "root"), R_ERROR_NONE);
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(R_PROPS_goto_create(c, ("v" + std::to_string(i)).c_str()), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, values[i]), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    }
    ASSERT_EQ(R_PROPS_goto_create(c, "empty"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, ""), R_ERROR_NONE);
    Bio out;
    ASSERT_EQ(R_PROPS_write(t, out.bio, 0), R_ERROR_NONE);
    const std::string text = out.held();
    // Four values and the empty one make five lines. Written raw, the line breaks inside the first
    // and third values would make it seven.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;  // one line per value
    R_PROPS* u = tree(R_PROPS_FORM_TEXT);
    ASSERT_EQ(R_PROPS_read(u, out.bio), R_ERROR_NONE) << text;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at(u, {"root", "v" + std::to_string(i)}), values[i]);
    // The helper would give (none) or (missing) if the empty value had been lost on the way.
    EXPECT_EQ(at(u, {"root", "empty"}), "");
}

TEST_F(Props, XmlWritesTheDocumentLayout) {
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    R_PROPS_CURSOR* c = cursor(t);
    ASSERT_EQ(R_PROPS_goto_create(c, "config"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "a"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, "1"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "b"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "n"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "k", "v"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "e"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, ""), R_ERROR_NONE);
    Bio out;
    ASSERT_EQ(R_PROPS_write(t, out.bio, 0), R_ERROR_NONE);
    // Children are indented by a tab each. b has no value and is written as <b/>, while the empty
    // value of e is written as two quote characters, so the two stay different when read back.
    const std::string expect =
        std::string(kHeader) + "\n<config>\n\t<a>1</a>\n\t<b/>\n\t<n k=\"v\"/>\n\t<e>\"\"</e>\n</config>\n\n";
    EXPECT_EQ(out.held(), expect);

    R_PROPS* u = tree(R_PROPS_FORM_XML);
    ASSERT_EQ(R_PROPS_read(u, out.bio), R_ERROR_NONE);
    R_PROPS_CURSOR* cu = cursor(u);
    R_PROPS_CURSOR* ct = cursor(t);
    EXPECT_EQ(dump(cu), dump(ct));
    // Compares with a fixed text as well, since two equal dumps could both lack the same thing.
    EXPECT_EQ(dump(cu), "0<config\n1<a value=[1]\n1<b\n1<n k=[v]\n1<e value=[]\n");

    int depth = 0;
    unsigned int pos = 0;
    ASSERT_EQ(R_PROPS_walk_from_root(cu, "config/n", nullptr, nullptr), R_ERROR_NONE);
    // With a null buffer pos counts the bytes needed, 11 for this node.
    ASSERT_EQ(R_PROPS_node_to_xml(cu, nullptr, &depth, &pos), R_ERROR_NONE);
    std::string node(pos, '\0');
    // pos is the write position as well as the count, so it goes back to 0 before the node is
    // written.
    pos = 0;
    ASSERT_EQ(R_PROPS_node_to_xml(cu, &node[0], &depth, &pos), R_ERROR_NONE);
    EXPECT_EQ(node, "<n k=\"v\"/>\n");
}

TEST_F(Props, XmlAttributesAndSelection) {
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    R_PROPS_CURSOR* c = cursor(t);
    ASSERT_EQ(R_PROPS_goto_create(c, "list"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "item"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "id", "1"), R_ERROR_NONE);
    // ADD refuses an attribute the node already has.
    EXPECT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "id", "9"), R_ERROR_BAD_DATA);
    ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "item"), R_ERROR_NONE);
    EXPECT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "id", "1"), R_ERROR_BAD_DATA);  // sibling has id=1
    ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "id", "2"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, "second"), R_ERROR_NONE);
    EXPECT_EQ(R_PROPS_has_attr(c, "id"), 1);
    EXPECT_EQ(R_PROPS_has_attr(c, "nope"), 0);
    // REPLACE also creates an attribute that is not there; a null value makes one that has a name
    // and no value.
    ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_REPLACE, "flag", nullptr), R_ERROR_NONE);
    // The preset text shows whether the call writes to v. An attribute without a value sets it to
    // null, while an absent one leaves it alone, both with R_ERROR_NONE. Callers must therefore
    // set the pointer first or ask R_PROPS_has_attr.
    const char* v = "untouched";
    ASSERT_EQ(R_PROPS_get_attr(c, "flag", &v), R_ERROR_NONE);
    EXPECT_EQ(v, nullptr);
    v = "untouched";
    ASSERT_EQ(R_PROPS_get_attr(c, "absent", &v), R_ERROR_NONE);
    EXPECT_STREQ(v, "untouched");
    ASSERT_EQ(R_PROPS_remove_attr(c, "flag"), R_ERROR_NONE);
    EXPECT_EQ(R_PROPS_has_attr(c, "flag"), 0);

    ASSERT_EQ(R_PROPS_walk_from_root(c, "list/item", "id", "2"), R_ERROR_NONE);
    EXPECT_EQ(value(c), "second");
    // A null value selects by the attribute's presence alone, so the walk stops at the first item,
    // the one without a value.
    ASSERT_EQ(R_PROPS_walk_from_root(c, "list/item", "id", nullptr), R_ERROR_NONE);
    EXPECT_EQ(value(c), "(none)");
    EXPECT_EQ(R_PROPS_walk_from_root(c, "list/item", "id", "3"), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_PROPS_walk_from_root(c, "other/item", nullptr, nullptr), R_ERROR_NOT_FOUND);
    ASSERT_EQ(R_PROPS_delete_path(t, "list/item"), R_ERROR_NONE);
    int n = 0;
    ASSERT_EQ(R_PROPS_cursor_to_root(c), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_get_children(c, nullptr, &n), R_ERROR_NONE);
    // Of the two items that match the path, one deletion removes just one.
    EXPECT_EQ(n, 1);
    // Concatenation belongs to the text form and is refused for an XML tree.
    EXPECT_EQ(R_PROPS_concat(c, nullptr, reinterpret_cast<unsigned int*>(&n)), R_ERROR_NOT_SUPPORTED);
}

TEST_F(Props, XmlReaderCases) {
    const std::string h = std::string(kHeader) + "\n";
    // Entities are decoded once, so &amp;amp; becomes &amp; and an unknown one stays as written.
    // The row built from 37 characters of the header has leading blanks and lacks the final
    // bracket.
    struct Case {
        std::string doc;
        int status;
        // Checked for failed reads too: nodes finished before the error stay in the tree, so
        // <r><a>1 leaves an a without its value. Bad UTF-8 and control bytes leave no tree, even
        // though r opens before them.
        std::string tree;  // dump when read
    } cases[] = {
        {h, R_ERROR_NONE, ""},
        {h + "<!-- note > with a bracket --><r><![CDATA[<x>]]><a>1</a></r>", R_ERROR_NONE, "0<r\n1<a value=[1]\n"},
        {h + "<r><a>x &amp;amp; &lt;&gt;&quot;&apos; &unknown; &#233;&#x1F600;</a></r>", R_ERROR_NONE,
         "0<r\n1<a value=[x &amp; <>\"' &unknown; \xC3\xA9\xF0\x9F\x98\x80]\n"},
        {h + "<r k='a&amp;b' j=\"&lt;\"/>", R_ERROR_NONE, "0<r k=[a&b] j=[<]\n"},
        {h + "<r><e>\"\"</e></r>", R_ERROR_NONE, "0<r\n1<e value=[]\n"},
        {"<?xml version=\"1.0\"?><r/>", R_ERROR_BAD_DATA, ""},
        {"  " + std::string(kHeader, 37), R_ERROR_BAD_DATA, ""},
        {h + "<r>", R_ERROR_BAD_DATA, "0<r\n"},  // cut short
        {h + "<r><a>1</a>", R_ERROR_BAD_DATA, "0<r\n1<a value=[1]\n"},
        {h + "<r><a>1</b></r>", R_ERROR_BAD_DATA, "0<r\n1<a value=[1]\n"},
        {h + "<r><a>1", R_ERROR_BAD_DATA, "0<r\n1<a\n"},
        {h + "<r a=\"1\" a=\"2\"/>", R_ERROR_BAD_DATA, "0<r a=[1]\n"},
        {h + "<r>1<a/></r>", R_ERROR_BAD_DATA, "0<r value=[1]\n"},
        {h + "<r><a>&#0;</a></r>", R_ERROR_BAD_DATA, "0<r\n1<a\n"},
        {h + "<!DOCTYPE r [<!ENTITY e \"x\">]><r/>", R_ERROR_BAD_DATA, ""},
        {h + "<r>\xC0\xAF</r>", R_ERROR_BAD_DATA, ""},  // over-long UTF-8
        {h + "<r>\x01</r>", R_ERROR_BAD_DATA, ""},
        {h + "text<r/>", R_ERROR_BAD_DATA, ""},
        {h + "<!-- never closed", R_ERROR_EOF, ""},
    };
    for (const Case& k : cases) {
        R_PROPS* t = tree(R_PROPS_FORM_XML);
        Bio in;
        R_BIO_write(in.bio, k.doc.data(), static_cast<int>(k.doc.size()));
        EXPECT_EQ(R_PROPS_read(t, in.bio), k.status) << k.doc;
        R_PROPS_CURSOR* c = cursor(t);
        const char* n = nullptr;
        // An empty tree is caught by the failing name call; dump() would print a line for a node
        // that does not exist.
        EXPECT_EQ(R_PROPS_get_name(c, &n) == R_ERROR_NONE ? dump(c) : std::string(), k.tree) << k.doc;
    }
}

TEST_F(Props, XmlReaderBoundsDepthAndSize) {
    std::string deep = std::string(kHeader);
    // The loop includes the limit itself, so it opens one element more than allowed.
    for (int i = 0; i <= R_PROPS_XML_DEPTH_MAX; ++i) deep += "<a>";
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    Bio in;
    R_BIO_write(in.bio, deep.data(), static_cast<int>(deep.size()));
    // The elements are also left open, which would be bad data; the depth is reported first.
    EXPECT_EQ(R_PROPS_read(t, in.bio), R_ERROR_BAD_LENGTH);

    // The text alone has the permitted size, so the tags and the header put the document over it.
    std::string big = std::string(kHeader) + "<r>" + std::string(R_PROPS_XML_MAX, 'x') + "</r>";
    R_PROPS* u = tree(R_PROPS_FORM_XML);
    Bio in2;
    R_BIO_write(in2.bio, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(R_PROPS_read(u, in2.bio), R_ERROR_BUFFER_TOO_SMALL);
}

// ---- against Python's xml.etree ----------------------------------------

std::string run_python(const std::string& script, const std::string& input_path) {
    // One script file per process: ctest runs the cases of this file side by side.
    const std::string script_path =
        std::string(HALV_BINARY_DIR) + "/props_etree_check_" + std::to_string(getpid()) + ".py";
    {
        // The inner block closes the file, and so flushes it, before Python opens it.
        std::ofstream f(script_path, std::ios::binary);
        f << script;
    }
    std::string out;
    // The error stream is merged into the output, so a Python traceback ends up in the compared
    // text and shows in the failure message.
    FILE* p = popen(("python3 " + script_path + " " + input_path + " 2>&1").c_str(), "r");
    if (p == nullptr) return "(python3 did not start)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for Python to finish, after which the script can be removed.
    pclose(p);
    std::remove(script_path.c_str());
    return out;
}

// Python's dump of a document in the form of dump(): pre-order, attributes
// in document order, the text of leaves ("" stands for the empty value).
const char kEtreeDump[] = R"PY(
import sys, xml.etree.ElementTree as ET
def walk(e, d):
    out = "%d<%s" % (d, e.tag)
    for k, v in e.attrib.items():
        out += " %s=[%s]" % (k, v)
    if len(e) == 0 and e.text is not None:
        out += " value=[%s]" % ("" if e.text == '""' else e.text)
    out += "\n"
    for c in e:
        out += walk(c, d + 1)
    return out
data = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(walk(ET.fromstring(data), 0).encode("utf-8"))
)PY";

TEST_F(Props, XmlIsReadByXmlEtreeAsWritten) {
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    R_PROPS_CURSOR* c = cursor(t);
    ASSERT_EQ(R_PROPS_goto_create(c, "root"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "q", "say \"hi\" & 'bye' <now>"), R_ERROR_NONE);
    // Each value is used as element text and as an attribute. XML parsers turn a raw line break or
    // tab inside an attribute into a blank, so these come back unchanged only if the writer uses
    // character references.
    const char* values[] = {"a & b",
                            "<tag>",
                            "x\"y'z",
                            "two\nlines\tand tab",
                            " edge blanks ",
                            "",
                            "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                            "&amp; as text",
                            "\n"};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        ASSERT_EQ(R_PROPS_goto_create(c, "v"), R_ERROR_NONE);
        // Gives each v its own number; an attribute equal to that of a sibling with the same name
        // would be refused.
        ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "i", std::to_string(i).c_str()), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_set_attr(c, R_PROPS_MODE_ADD, "same", values[i]), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_set_value(c, R_PROPS_MODE_ADD, values[i]), R_ERROR_NONE);
        ASSERT_EQ(R_PROPS_to_parent(c), R_ERROR_NONE);
    }
    // inner and leaf have no value, which both dumps must show as nothing, unlike the empty value
    // above.
    ASSERT_EQ(R_PROPS_goto_create(c, "inner"), R_ERROR_NONE);
    ASSERT_EQ(R_PROPS_goto_create(c, "leaf"), R_ERROR_NONE);
    char* doc = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(R_PROPS_to_xml(t, &doc, &len), R_ERROR_NONE);
    // Copied by length before the library's buffer goes back through R_PROPS_free_text.
    const std::string text(doc, len);
    ASSERT_EQ(R_PROPS_free_text(t, doc), R_ERROR_NONE);
    const std::string path = std::string(HALV_BINARY_DIR) + "/props_written_" + std::to_string(getpid()) + ".xml";
    {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // The cursor still stands on leaf, and dump() starts wherever its cursor is.
    ASSERT_EQ(R_PROPS_cursor_to_root(c), R_ERROR_NONE);
    const std::string ours = dump(c);
    EXPECT_EQ(run_python(kEtreeDump, path), ours) << text;

    // And the document reads back into the same tree.
    R_PROPS* u = tree(R_PROPS_FORM_XML);
    Bio in;
    R_BIO_write(in.bio, text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(R_PROPS_read(u, in.bio), R_ERROR_NONE) << text;
    EXPECT_EQ(dump(cursor(u)), ours);
}

TEST_F(Props, XmlMadeByXmlEtreeIsRead) {
    // Here the path argument names the file the script writes, not one it reads. The names and
    // texts cover quotes, markup characters, line breaks, tabs and characters of two, three and
    // four UTF-8 bytes.
    const char script[] = R"PY(
import sys, xml.etree.ElementTree as ET
r = ET.Element("settings", {"name": "a\"b'c<d>&e", "nl": "x\ny\tz"})
for i, v in enumerate(["plain", "a&b<c>d", "quote\"s and 'apos'", "multi\nline", "\u00e9\u20ac\U0001F600"]):
    ET.SubElement(r, "entry", {"n": str(i)}).text = v
g = ET.SubElement(r, "group")
ET.SubElement(g, "empty")
body = ET.tostring(r, encoding="unicode")
doc = '<?zov version="1.0" encoding="utf-8"?>\n<!-- made by etree -->\n' + body
open(sys.argv[1], "wb").write(doc.encode("utf-8"))
)PY";
    const std::string path = std::string(HALV_BINARY_DIR) + "/props_etree_made_" + std::to_string(getpid()) + ".xml";
    // The script prints nothing when it succeeds, so any output is an error report.
    ASSERT_EQ(run_python(script, path), "");
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    R_PROPS* t = tree(R_PROPS_FORM_XML);
    Bio in;
    R_BIO_write(in.bio, doc.data(), static_cast<int>(doc.size()));
    ASSERT_EQ(R_PROPS_read(t, in.bio), R_ERROR_NONE) << doc;
    // Both sides read the same file, so Python's own view of its document is the expected result.
    EXPECT_EQ(dump(cursor(t)), run_python(kEtreeDump, path));
}

}  // namespace
