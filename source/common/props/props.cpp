/*
 * Property trees: the node model and cursor shared by both forms, the dotted
 * text form, the public guarded calls and the two resource items.
 */
#include "source/common/props/r_props_int.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto_kernel/r_ck_seam.h"
#include "r_res.h"

namespace {

const unsigned int kPathTextSize = R_PROPS_NAME_MAX + 1; /* one dotted path, trimmed */
const unsigned int kLineTextSize = R_PROPS_LINE_MAX + 1; /* one text-form line or value */
// Room for a full dotted name and its terminator; write_text_node refuses a name that would not
// fit.
const unsigned int kFullNameSize = R_PROPS_FULL_NAME_MAX + 1;

// Position of the node among its siblings, found by a linear scan; -1 for a root.
int child_index(const R_PROPS_NODE *node)
{
    const R_PROPS_NODE *parent = node->parent;
    if (parent == nullptr || parent->children == nullptr)
        return -1;
    for (int i = 0; i < parent->children->count; ++i)
        if (parent->children->data[i] == node)
            return i;
    return -1;
}

// Gives null for an index outside the list, which r_props_to_next_sibling relies on when it asks
// for the place after the last child.
R_PROPS_NODE *child_at(const R_PROPS_NODE *node, int i)
{
    if (node->children == nullptr || i < 0 || i >= node->children->count)
        return nullptr;
    return static_cast<R_PROPS_NODE *>(node->children->data[i]);
}

bool same_name(const R_PROPS_NODE *node, const char *name)
{
    return node->name != nullptr && std::strcmp(node->name, name) == 0;
}

/* First descendant of node named name, depth-first in child order. */
R_PROPS_NODE *find_descendant(R_PROPS_NODE *node, const char *name)
{
    if (node->children == nullptr)
        return nullptr;
    for (int i = 0; i < node->children->count; ++i) {
        R_PROPS_NODE *c = child_at(node, i);
        // A child is tested before its own subtree, and that subtree before the next sibling. If
        // root has the children a and x, and a also holds an x, the result is the x under a.
        if (same_name(c, name))
            return c;
        if (R_PROPS_NODE *d = find_descendant(c, name))
            return d;
    }
    return nullptr;
}

// Looks at direct children only; among children of the same name the first one wins.
R_PROPS_NODE *find_child(R_PROPS_NODE *node, const char *name)
{
    if (node->children == nullptr)
        return nullptr;
    for (int i = 0; i < node->children->count; ++i)
        if (same_name(child_at(node, i), name))
            return child_at(node, i);
    return nullptr;
}

/* Cuts the next "."-separated component of *path into comp; 10022 when it
 * is longer than R_PROPS_NAME_MAX. *path advances past the separator. */
int next_component(const char **path, char comp[kPathTextSize], bool *more)
{
    // For "a.b" this yields "a" with more set and then "b" without it. A trailing dot, as in "a.",
    // leaves an empty last component, which text_set_path_value refuses.
    const char *p = *path;
    const char *dot = std::strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    // Checked before the copy, so the component and its terminator fit comp.
    if (n > R_PROPS_NAME_MAX)
        return R_ERROR_BAD_DATA;
    std::memcpy(comp, p, n);
    comp[n] = '\0';
    *path = dot ? dot + 1 : p + n;
    *more = dot != nullptr;
    return R_ERROR_NONE;
}

/* Walks a dotted path where every component past the first names a child
 * of the node reached: the first component may also name the node itself.
 * Missing nodes are created when create is set. */
int walk_exact(R_PROPS_CURSOR *cursor, const char *path, bool create)
{
    R_PROPS_NODE *start = cursor->node;
    const char *p = path;
    char comp[kPathTextSize];
    bool first = true;
    int st = R_ERROR_NONE;
    for (;;) {
        bool more = false;
        if ((st = next_component(&p, comp, &more)) != R_ERROR_NONE)
            break;
        R_PROPS_NODE *here = cursor->node;
        R_PROPS_NODE *next = nullptr;
        // Only the first component may match the current node. Standing on root, "root.b" goes to
        // its child b, while "root.root" needs a child that is also called root.
        if (here != nullptr && first && same_name(here, comp))
            next = here;
        else if (here != nullptr)
            next = find_child(here, comp);
        if (next != nullptr) {
            cursor->node = next;
        } else if (!create) {
            st = R_ERROR_NOT_FOUND;
            // r_props_add_child moves the cursor onto the node it made, so the next component is
            // attached below it. In an empty tree the first component becomes the root.
            break;
        } else if ((st = r_props_add_child(cursor, comp)) != R_ERROR_NONE) {
            break;
        }
        first = false;
        if (!more)
            break;
    }
    // A failed lookup puts the cursor back. In create mode it stays where the walk stopped, and
    // nodes already made are kept, so a caller who needs the old position must save it.
    if (st != R_ERROR_NONE && !create)
        cursor->node = start;
    return st;
}

void free_attr(R_MEM *mem, R_PROPS_ATTR *a)
{
    if (a == nullptr)
        return;
    R_MEM_free(mem, a->name);
    R_MEM_free(mem, a->value);
    R_MEM_free(mem, a);
}

/* Dotted text form values are written with "\\", "\n" and "\r" escaped so
 * that multi-line values survive a round trip. */
std::string escape_text_value(const char *v)
{
    std::string out;
    for (; *v; ++v) {
        if (*v == '\\')
            out += "\\\\";
        else if (*v == '\n')
            out += "\\n";
        else if (*v == '\r')
            out += "\\r";
        else
            out += *v;
    }
    return out;
}

// Works in place: an escape takes two characters and writes one, so the write position cannot
// overtake the read position. A backslash before another character is kept as it stands.
void unescape_text_value(char *v)
{
    char *w = v;
    for (char *r = v; *r; ++r) {
        if (r[0] == '\\' && (r[1] == '\\' || r[1] == 'n' || r[1] == 'r')) {
            *w++ = r[1] == 'n' ? '\n' : r[1] == 'r' ? '\r' : '\\';
            // Skips the second character of the pair. Without this, an escaped backslash followed
            // by n would be read as a line break.
            ++r;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
}

}  // namespace

extern "C" {

/* ---- common slots ------------------------------------------------------- */

void r_props_node_free(R_PROPS *tree, R_PROPS_NODE *node)
{
    // Null is accepted, so R_PROPS_free can pass the root of an empty tree. The node is not
    // unlinked from its parent here; a caller freeing a linked node must take it out of the child
    // list first, as r_props_delete does.
    if (node == nullptr)
        return;
    R_MEM *mem = tree->mem;
    R_MEM_free(mem, node->value);
    if (node->attrs != nullptr) {
        for (int i = 0; i < node->attrs->count; ++i)
            free_attr(mem, static_cast<R_PROPS_ATTR *>(node->attrs->data[i]));
        r_ptr_stack_free(node->attrs);
    }
    if (node->children != nullptr) {
        // Children are freed before the stack that holds their pointers.
        for (int i = 0; i < node->children->count; ++i)
            r_props_node_free(tree, child_at(node, i));
        r_ptr_stack_free(node->children);
    }
    R_MEM_free(mem, node->name);
    R_MEM_free(mem, node);
}

int r_props_cursor_new(R_PROPS *tree, R_PROPS_CURSOR **out)
{
    void *p = nullptr;
    int st = R_MEM_zalloc(tree->mem, sizeof(R_PROPS_CURSOR), &p);
    if (st != R_ERROR_NONE)
        return st;
    R_PROPS_CURSOR *c = static_cast<R_PROPS_CURSOR *>(p);
    c->tree = tree;
    // In an empty tree the cursor starts on null, the state in which r_props_add_child creates the
    // root.
    c->node = tree->root;
    *out = c;
    return R_ERROR_NONE;
}

int r_props_cursor_free(R_PROPS_CURSOR *cursor)
{
    // The allocator is reached through the tree, so cursors have to be freed before their tree.
    if (cursor != nullptr)
        R_MEM_free(cursor->tree->mem, cursor);
    return R_ERROR_NONE;
}

int r_props_set_name(R_PROPS_CURSOR *cursor, int mode, const char *name)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    // Add mode is for a node without a name. Nodes from r_props_add_child already have one, so
    // renaming them takes replace mode.
    if (mode == R_PROPS_MODE_ADD && n->name != nullptr)
        return R_ERROR_FAILED;
    R_MEM_free(cursor->tree->mem, n->name);
    // Cleared before the copy, so a failed allocation leaves no pointer to freed memory. The new
    // name must not be the node's own old string.
    n->name = nullptr;
    return R_MEM_strdup(cursor->tree->mem, name, &n->name);
}

int r_props_set_value(R_PROPS_CURSOR *cursor, int mode, const char *value)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    // A node holds either a value or children; r_props_add_child keeps the same rule from the
    // other side.
    if (n->children != nullptr && n->children->count > 0)
        return R_ERROR_BAD_DATA;
    if (mode == R_PROPS_MODE_ADD && n->value != nullptr)
        return R_ERROR_FAILED;
    R_MEM_free(cursor->tree->mem, n->value);
    n->value = nullptr;
    return R_MEM_strdup(cursor->tree->mem, value, &n->value);
}

int r_props_add_child(R_PROPS_CURSOR *cursor, const char *name)
{
    R_PROPS *tree = cursor->tree;
    R_PROPS_NODE *parent = cursor->node;
    // Even an empty value blocks children, because the test is for null and not for length.
    if (parent != nullptr && parent->value != nullptr)
        return R_ERROR_BAD_DATA;
    // White space is refused inside a name, not just at its ends.
    for (const char *p = name; *p; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)))
            return R_ERROR_BAD_DATA;
    if (parent == nullptr && tree->root != nullptr)
        return R_ERROR_FAILED; /* a tree has one root */
    void *p = nullptr;
    int st = R_MEM_zalloc(tree->mem, sizeof(R_PROPS_NODE), &p);
    if (st != R_ERROR_NONE)
        return st;
    R_PROPS_NODE *node = static_cast<R_PROPS_NODE *>(p);
    if ((st = R_MEM_strdup(tree->mem, name, &node->name)) != R_ERROR_NONE) {
        R_MEM_free(tree->mem, node);
        return st;
    }
    if (parent == nullptr) {
        tree->root = node;
    } else {
        // Remembers whether the child list was created by this call, so a failed push removes only
        // a list that was not there before.
        bool made = false;
        if (parent->children == nullptr) {
            parent->children = r_ptr_stack_new(tree->mem, nullptr);
            if (parent->children == nullptr) {
                r_props_node_free(tree, node);
                return R_ERROR_ALLOC_FAILURE;
            }
            made = true;
        }
        if (r_ptr_stack_push(parent->children, node) <= 0) {
            if (made) {
                r_ptr_stack_free(parent->children);
                parent->children = nullptr;
            }
            r_props_node_free(tree, node);
            return R_ERROR_FAILED;
        }
        // Linked to the parent only after the push has succeeded; until then the node can be freed
        // without touching the tree.
        node->parent = parent;
    }
    // The cursor now stands on the new node, so a second call would add a grandchild. To add a
    // sibling, go back to the parent first.
    cursor->node = node;
    return R_ERROR_NONE;
}

// Shortens an existing value to the empty text but does not remove it, so the node still counts as
// having a value and still refuses children. A node without a value stays as it is.
int r_props_clear_value(R_PROPS_CURSOR *cursor)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr || (n->children != nullptr && n->children->count > 0))
        return R_ERROR_FAILED;
    if (n->value != nullptr)
        n->value[0] = '\0';
    return R_ERROR_NONE;
}

int r_props_get_name(R_PROPS_CURSOR *cursor, const char **out)
{
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    *out = cursor->node->name;
    return R_ERROR_NONE;
}

// A leaf without a value succeeds with null in *out, so check the pointer as well as the status.
// The string belongs to the node and must not be freed by the caller.
int r_props_get_value(R_PROPS_CURSOR *cursor, const char **out)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr || (n->children != nullptr && n->children->count > 0))
        return R_ERROR_FAILED;
    *out = n->value;
    return R_ERROR_NONE;
}

int r_props_get_children(R_PROPS_CURSOR *cursor, const char **names, int *count)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    int have = n->children ? n->children->count : 0;
    // Called without names, it only reports how many there are, so the caller can size the array
    // for a second call.
    if (names == nullptr) {
        *count = have;
        return R_ERROR_NONE;
    }
    // On entry *count is the capacity of names, on return the number stored: room for 2 with 5
    // children gives 2, and a negative capacity gives 0. The strings stay owned by the nodes.
    int k = *count < have ? *count : have;
    for (int i = 0; i < k; ++i)
        names[i] = child_at(n, i)->name;
    *count = k < 0 ? 0 : k;
    return R_ERROR_NONE;
}

int r_props_to_parent(R_PROPS_CURSOR *cursor)
{
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    if (cursor->node->parent == nullptr)
        return R_ERROR_NOT_FOUND;
    cursor->node = cursor->node->parent;
    return R_ERROR_NONE;
}

int r_props_to_first_child(R_PROPS_CURSOR *cursor)
{
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    R_PROPS_NODE *c = child_at(cursor->node, 0);
    if (c == nullptr)
        return R_ERROR_NOT_FOUND;
    cursor->node = c;
    return R_ERROR_NONE;
}

// The root has no sibling position and reports not found, as the last child does; in both cases
// the cursor stays put.
int r_props_to_next_sibling(R_PROPS_CURSOR *cursor)
{
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    int i = child_index(cursor->node);
    R_PROPS_NODE *s = i < 0 ? nullptr : child_at(cursor->node->parent, i + 1);
    if (s == nullptr)
        return R_ERROR_NOT_FOUND;
    cursor->node = s;
    return R_ERROR_NONE;
}

int r_props_delete(R_PROPS_CURSOR *cursor)
{
    R_PROPS_NODE *n = cursor->node;
    if (n == nullptr)
        return R_ERROR_FAILED;
    R_PROPS *tree = cursor->tree;
    // Read before the node is freed, since the cursor is moved there afterwards.
    R_PROPS_NODE *parent = n->parent;
    if (parent == nullptr) {
        tree->root = nullptr;
    } else {
        // Taken out of the list before it is freed, so the parent keeps no pointer to a dead node.
        r_ptr_stack_remove_at(parent->children, child_index(n));
    }
    r_props_node_free(tree, n);
    // Null after the root was deleted. Other cursors inside the removed subtree are not updated
    // and must not be used until they are moved elsewhere, for instance by R_PROPS_cursor_to_root.
    cursor->node = parent;
    return R_ERROR_NONE;
}

// Runs the form's own walk from the root. Whatever error the walk gives, the cursor returns to its
// old node and the caller sees not found. A cursor without a node is refused even when the tree
// has a root.
int r_props_walk_from_root(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value)
{
    R_PROPS *tree = cursor->tree;
    if (cursor->node == nullptr || tree == nullptr || tree->root == nullptr)
        return R_ERROR_FAILED;
    R_PROPS_NODE *was = cursor->node;
    cursor->node = tree->root;
    if (tree->method->walk(cursor, path, attr_name, attr_value) != R_ERROR_NONE) {
        cursor->node = was;
        return R_ERROR_NOT_FOUND;
    }
    return R_ERROR_NONE;
}

int r_props_add_path(R_PROPS *tree, const char *path)
{
    R_PROPS_CURSOR *c = nullptr;
    int st = r_props_cursor_new(tree, &c);
    if (st != R_ERROR_NONE)
        return st;
    // The first path added to an empty tree goes straight to the form's add call and so creates
    // the root.
    if (tree->root == nullptr) {
        st = tree->method->add(c, path);
    } else {
        // The last slash parts the existing parent from the new name. In the text form "a.b/c"
        // walks to a.b and adds c below it.
        const char *slash = std::strrchr(path, '/');
        std::string head = slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
        // Once there is a root, a path without a slash, or with just a leading one, has no parent
        // part and is reported as not found.
        if (head.empty() || r_props_walk_from_root(c, head.c_str(), nullptr, nullptr) != R_ERROR_NONE)
            st = R_ERROR_NOT_FOUND;
        else
            st = tree->method->add(c, slash + 1);
    }
    r_props_cursor_free(c);
    return st;
}

// Deleting from an empty tree succeeds. A path without a slash can only name the root and then
// removes the whole tree; if it names something else, nothing is deleted and the call still
// succeeds.
int r_props_delete_path(R_PROPS *tree, const char *path)
{
    if (tree->root == nullptr)
        return R_ERROR_NONE;
    R_PROPS_CURSOR *c = nullptr;
    int st = r_props_cursor_new(tree, &c);
    if (st != R_ERROR_NONE)
        return st;
    if (std::strchr(path, '/') != nullptr) {
        st = r_props_walk_from_root(c, path, nullptr, nullptr);
        if (st == R_ERROR_NONE)
            st = r_props_delete(c);
    } else if (same_name(tree->root, path)) {
        st = r_props_delete(c);
    }
    r_props_cursor_free(c);
    return st;
}

}  // extern "C"

/* ---- text form ---------------------------------------------------------- */

namespace {

/* Each component is matched against the node itself, else the first
 * descendant of that name in pre-order. */
int text_walk(R_PROPS_CURSOR *cursor, const char *path, const char *, const char *)
{
    // The walk goes on in a local variable, so the cursor moves only when the whole path has
    // matched.
    R_PROPS_NODE *node = cursor->node;
    if (node == nullptr)
        return R_ERROR_NOT_FOUND;
    const char *p = path;
    char comp[kPathTextSize];
    for (;;) {
        bool more = false;
        int st = next_component(&p, comp, &more);
        if (st != R_ERROR_NONE)
            return st;
        // The first match is final and the search does not go back. With root holding a and x, a
        // holding another x, and only the second x holding y, the path "x.y" stops at the x under
        // a and fails.
        R_PROPS_NODE *next = same_name(node, comp) ? node : find_descendant(node, comp);
        if (next == nullptr)
            return R_ERROR_NOT_FOUND;
        node = next;
        if (!more)
            break;
    }
    cursor->node = node;
    return R_ERROR_NONE;
}

/* A name without "." adds a child; a dotted path is gone to, creating what
 * is missing. Components past the first are children of the node reached,
 * so "root.b" never lands on a deeper "root.a.b". */
int text_goto_create(R_PROPS_CURSOR *cursor, const char *path)
{
    if (std::strchr(path, '.') == nullptr) {
        // A name without a dot bypasses next_component, so its length limit is checked here.
        if (std::strlen(path) > R_PROPS_NAME_MAX)
            return R_ERROR_BAD_DATA;
        return r_props_add_child(cursor, path);
    }
    return walk_exact(cursor, path, true);
}

// Sets one value by path and leaves the cursor where it was. The path is checked in full before
// the first node is created, then walked with creation, and the value is stored on the node
// reached.
int text_set_path_value(R_PROPS_CURSOR *cursor, const char *path, const char *value)
{
    char p[kPathTextSize];
    char v[kLineTextSize];
    int st = r_str_trim_copy(p, path, sizeof(p));
    if (st != R_ERROR_NONE)
        return st;
    if ((st = r_str_trim_copy(v, value, sizeof(v))) != R_ERROR_NONE)
        return st;
    R_PROPS_NODE *was = cursor->node;
    /* A path whose components are cut or missing sets nothing. */
    const char *q = p;
    char comp[kPathTextSize];
    // A dry run over the components: "a..b" or "a." is refused here, before the walk could create
    // a for it.
    for (bool more = true; more;)
        if ((st = next_component(&q, comp, &more)) != R_ERROR_NONE || comp[0] == '\0')
            return R_ERROR_BAD_DATA;
    st = walk_exact(cursor, p, true);
    if (st == R_ERROR_NONE) {
        // Done after trimming, so a line break written as an escape at the end of the value is not
        // yet there for the trim to see.
        unescape_text_value(v);
        st = r_props_set_value(cursor, R_PROPS_MODE_REPLACE, v);
    }
    // Runs on failure too. A cursor that began on null in an empty tree moves to the new root, so
    // the next path is matched against that root instead of trying to create a second one.
    cursor->node = was != nullptr ? was : cursor->tree->root;
    return st;
}

int write_text_node(R_PROPS_NODE *n, const std::string &parent, R_BIO *bio, int mode)
{
    // The full name grows on the way down: the root passes "root" to its child a, which builds
    // "root.a" and passes that on.
    std::string full = parent.empty() ? std::string(n->name ? n->name : "") : parent + "." + (n->name ? n->name : "");
    if (full.size() >= kFullNameSize)
        return R_ERROR_BUFFER_TOO_SMALL;
    // Only nodes with a value produce a line; inner nodes show up just as part of their children's
    // names, and an empty leaf without a value is not written.
    if (n->value != nullptr) {
        std::string v = escape_text_value(n->value);
        // The quoted form puts the line in double quotes with a written-out line break, as in a C
        // string literal: "root.a = 1\n".
        std::string line = mode == R_PROPS_WRITE_QUOTED ? "\"" + full + " = " + v + "\\n\"\n" : full + " = " + v + "\n";
        // The length here includes the line break, which keeps written lines within the limit
        // text_read applies.
        if (line.size() >= kLineTextSize)
            return R_ERROR_BUFFER_TOO_SMALL;
        // A short write is treated as an error, not continued.
        if (R_BIO_puts(bio, line.c_str()) != static_cast<int>(line.size()))
            return R_ERROR_IO;
    }
    for (int i = 0; n->children && i < n->children->count; ++i) {
        int st = write_text_node(child_at(n, i), full, bio, mode);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

int text_write(R_PROPS *tree, R_BIO *bio, int mode)
{
    if (tree->root == nullptr)
        return R_ERROR_NONE;
    return write_text_node(tree->root, std::string(), bio, mode);
}

// Adds the lines to the tree as it stands and stops at the first error, keeping the lines already
// applied. One cursor serves the whole input and is back on the root after each stored line.
int text_read(R_PROPS *tree, R_BIO *bio)
{
    R_PROPS_CURSOR *c = nullptr;
    int st = r_props_cursor_new(tree, &c);
    if (st != R_ERROR_NONE)
        return st;
    // One byte more than a line needs, so the longest allowed line still fits together with its
    // line break and terminator.
    char line[kLineTextSize + 1];
    int n = 0;
    while (st == R_ERROR_NONE && (n = R_BIO_gets(bio, line, sizeof(line))) > 0) {
        bool ended = line[n - 1] == '\n';
        // The line break does not count towards the limit. A last line without one is accepted if
        // it is short enough.
        if (static_cast<unsigned int>(n) - (ended ? 1u : 0u) > R_PROPS_LINE_MAX ||
            (!ended && static_cast<unsigned int>(n) == sizeof(line) - 1)) {
            st = R_ERROR_BUFFER_TOO_SMALL; /* a line longer than the limit is refused, not cut */
            break;
        }
        // A line without an equals sign is skipped silently. The first one splits the line, so a
        // value may contain more of them.
        char *eq = std::strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        char *val = eq + 1;
        /* An empty value is kept as the empty text. */
        const char *t = val;
        while (*t == ' ' || *t == '\r' || *t == '\n')
            ++t;
        if (*t == '\0') {
            char p[kPathTextSize];
            if ((st = r_str_trim_copy(p, line, sizeof(p))) == R_ERROR_NONE) {
                R_PROPS_NODE *was = c->node;
                // Same steps as text_set_path_value, but with a fixed empty text as the value.
                if ((st = walk_exact(c, p, true)) == R_ERROR_NONE)
                    st = r_props_set_value(c, R_PROPS_MODE_REPLACE, "");
                c->node = was != nullptr ? was : tree->root;
            }
            // An error set above is not lost: the loop condition tests st before the next line is
            // read.
            continue;
        }
        // Lines are placed relative to the root made by the first one. After "a.b = 1", the line
        // "c = 2" matches neither the root a nor a child of it, so it creates a.c.
        st = text_set_path_value(c, line, val);
    }
    r_props_cursor_free(c);
    return st;
}

// Appends name and value of the node, then of its children in order, with no separator or
// terminator. A root with a = 1 and b = 2 gives "roota1b2". A node without a name makes the call
// fail.
int text_concat_node(R_PROPS_NODE *n, unsigned char *buf, unsigned int size, unsigned int *pos)
{
    if (n->name == nullptr || n->name[0] == '\0')
        return R_ERROR_BAD_DATA;
    size_t nl = std::strlen(n->name);
    size_t vl = n->value ? std::strlen(n->value) : 0;
    // Keeps the running 32-bit total from wrapping, before it is used for the size check or
    // advanced.
    if (nl + vl > 0xFFFFFFFFu - *pos)
        return R_ERROR_BAD_LENGTH;
    // Without a buffer the function only counts, which lets a caller ask for the size first.
    if (buf != nullptr) {
        if (*pos + nl + vl > size)
            return R_ERROR_BUFFER_TOO_SMALL;
        std::memcpy(buf + *pos, n->name, nl);
        if (vl)
            std::memcpy(buf + *pos + nl, n->value, vl);
    }
    *pos += static_cast<unsigned int>(nl + vl);
    for (int i = 0; n->children && i < n->children->count; ++i) {
        int st = text_concat_node(child_at(n, i), buf, size, pos);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

// *len is the capacity on entry and the bytes written on return. With a null buf the incoming
// value has no effect and the needed size comes back; on failure *len is unchanged.
int text_concat(R_PROPS_CURSOR *cursor, unsigned char *buf, unsigned int *len)
{
    if (cursor->node == nullptr)
        return R_ERROR_FAILED;
    unsigned int pos = 0;
    int st = text_concat_node(cursor->node, buf, *len, &pos);
    if (st == R_ERROR_NONE)
        *len = pos;
    return st;
}

// Entries are matched by position, so their order must follow the declaration of R_PROPS_METHOD.
// The null entries are operations the text form lacks, such as those on attributes; the public
// guards turn them into a not-supported error.
const R_PROPS_METHOD kTextMethod = {
    r_props_cursor_new,
    r_props_cursor_free,
    text_goto_create,
    r_props_add_path,
    r_props_delete,
    r_props_delete_path,
    r_props_set_name,
    nullptr,
    r_props_set_value,
    r_props_clear_value,
    r_props_get_children,
    r_props_get_name,
    r_props_get_value,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    r_props_to_parent,
    r_props_to_first_child,
    r_props_to_next_sibling,
    text_walk,
    r_props_walk_from_root,
    nullptr,
    text_read,
    text_write,
    text_concat,
    text_set_path_value,
};

}  // namespace

extern "C" {

const R_PROPS_METHOD *r_props_text_method(void)
{
    return &kTextMethod;
}

// Registers the text form as a resource; R_PROPS_new finds it by type and subtype and takes the
// method table from it.
const R_RES_ITEM r_res_item_props_text = {
    R_PROPS_RES_TYPE,        R_PROPS_FORM_TEXT,         0,       0,
    &r_res_provider_default, r_res_item_method_default, nullptr, &kTextMethod,
};

/* ---- public guarded calls ----------------------------------------------- */

int R_PROPS_new(R_LIB_CTX *ctx, int subtype, R_MEM *mem, R_PROPS **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = R_LIB_CTX_get_resource(ctx, R_PROPS_RES_TYPE, subtype, 0, nullptr, &item);
    if (st != R_ERROR_NONE)
        return st;
    const void *impl = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &impl)) != R_ERROR_NONE)
        return st;
    const R_PROPS_METHOD *method = static_cast<const R_PROPS_METHOD *>(impl);
    if (mem == nullptr) {
        typedef int (*GetInfo)(R_LIB_CTX *, int, void *);
        GetInfo get_info = reinterpret_cast<GetInfo>(r_obj_slot(ctx, R_OBJ_LIB_CTX_SLOT_GET_INFO));
        // If the context has no such slot, st still holds success from the step before, so a
        // separate code is returned for that case.
        if (get_info == nullptr || (st = get_info(ctx, R_LIB_CTX_INFO_MEM, &mem)) != R_ERROR_NONE)
            return st != R_ERROR_NONE ? st : R_ERROR_NOT_SUPPORTED;
    }
    // Reached with null only if the context answered without an error but had no allocator to
    // give.
    if (mem == nullptr)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    void *p = nullptr;
    if ((st = R_MEM_zalloc(mem, sizeof(R_PROPS), &p)) != R_ERROR_NONE)
        return st;
    R_PROPS *t = static_cast<R_PROPS *>(p);
    t->method = method;
    // Stored as a plain pointer; no reference to the context is taken here. The root stays null
    // until the first node is added.
    t->ctx = ctx;
    t->mem = mem;
    *out = t;
    return R_ERROR_NONE;
}

// Frees the nodes first because they are released through the allocator recorded in the tree.
// Cursors are not tracked and must be freed before this call.
int R_PROPS_free(R_PROPS *props)
{
    if (props == nullptr)
        return R_ERROR_NONE;
    r_props_node_free(props, props->root);
    R_MEM_free(props->mem, props);
    return R_ERROR_NONE;
}

}  // extern "C"

// Checks the tree, its method table and then the one entry about to be called, and returns from
// the enclosing function on the first failure. slot is a member name, not a value, which is why
// this is a macro.
#define PROPS_GUARD_TREE(t, slot)            \
    do {                                     \
        if ((t) == nullptr)                  \
            return R_ERROR_NULL_ARG;         \
        if ((t)->method == nullptr)          \
            return R_ERROR_METHOD_UNDEFINED; \
        if ((t)->method->slot == nullptr)    \
            return R_ERROR_NOT_SUPPORTED;    \
    } while (0)

// Adds the cursor's own null check and then applies the tree checks to the tree it belongs to.
#define PROPS_GUARD_CURSOR(c, slot)        \
    do {                                   \
        if ((c) == nullptr)                \
            return R_ERROR_NULL_ARG;       \
        PROPS_GUARD_TREE((c)->tree, slot); \
    } while (0)

// Used after the null checks of the other arguments, so a call with both a null name and a bad
// mode reports the null.
#define PROPS_GUARD_MODE(m)                                         \
    do {                                                            \
        if ((m) != R_PROPS_MODE_ADD && (m) != R_PROPS_MODE_REPLACE) \
            return R_ERROR_BAD_VALUE;                               \
    } while (0)

extern "C" {

int R_PROPS_cursor_new(R_PROPS *props, R_PROPS_CURSOR **out)
{
    PROPS_GUARD_TREE(props, cursor_new);
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    return props->method->cursor_new(props, out);
}

int R_PROPS_cursor_free(R_PROPS_CURSOR *cursor)
{
    // Unlike the other cursor calls, freeing null succeeds, so cleanup code needs no test of its
    // own.
    if (cursor == nullptr)
        return R_ERROR_NONE;
    PROPS_GUARD_CURSOR(cursor, cursor_free);
    return cursor->tree->method->cursor_free(cursor);
}

// Goes through no method table, so it works the same in either form. It also recovers a cursor
// left on null or on a removed node; in an empty tree it stores null.
int R_PROPS_cursor_to_root(R_PROPS_CURSOR *cursor)
{
    if (cursor == nullptr || cursor->tree == nullptr)
        return R_ERROR_NULL_ARG;
    cursor->node = cursor->tree->root;
    return R_ERROR_NONE;
}

// In the text form a plain name adds a new child even if one of that name exists, while a dotted
// path reuses the nodes it finds. The cursor ends on the node reached.
int R_PROPS_goto_create(R_PROPS_CURSOR *cursor, const char *path)
{
    PROPS_GUARD_CURSOR(cursor, add);
    if (path == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->add(cursor, path);
}

int R_PROPS_add_path(R_PROPS *props, const char *path)
{
    PROPS_GUARD_TREE(props, add_path);
    if (path == nullptr)
        return R_ERROR_NULL_ARG;
    return props->method->add_path(props, path);
}

// On success the cursor stands on the parent, or on null if the root was removed.
int R_PROPS_delete(R_PROPS_CURSOR *cursor)
{
    PROPS_GUARD_CURSOR(cursor, del);
    return cursor->tree->method->del(cursor);
}

int R_PROPS_delete_path(R_PROPS *props, const char *path)
{
    PROPS_GUARD_TREE(props, delete_path);
    if (path == nullptr)
        return R_ERROR_NULL_ARG;
    return props->method->delete_path(props, path);
}

int R_PROPS_set_name(R_PROPS_CURSOR *cursor, int mode, const char *name)
{
    PROPS_GUARD_CURSOR(cursor, set_name);
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    PROPS_GUARD_MODE(mode);
    return cursor->tree->method->set_name(cursor, mode, name);
}

int R_PROPS_set_value(R_PROPS_CURSOR *cursor, int mode, const char *value)
{
    PROPS_GUARD_CURSOR(cursor, set_value);
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    PROPS_GUARD_MODE(mode);
    return cursor->tree->method->set_value(cursor, mode, value);
}

int R_PROPS_clear_value(R_PROPS_CURSOR *cursor)
{
    PROPS_GUARD_CURSOR(cursor, clear_value);
    return cursor->tree->method->clear_value(cursor);
}

// names may be null to ask for the number alone, so only count is checked.
int R_PROPS_get_children(R_PROPS_CURSOR *cursor, const char **names, int *count)
{
    PROPS_GUARD_CURSOR(cursor, get_children);
    if (count == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->get_children(cursor, names, count);
}

int R_PROPS_get_name(R_PROPS_CURSOR *cursor, const char **out)
{
    PROPS_GUARD_CURSOR(cursor, get_name);
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->get_name(cursor, out);
}

int R_PROPS_get_value(R_PROPS_CURSOR *cursor, const char **out)
{
    PROPS_GUARD_CURSOR(cursor, get_value);
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->get_value(cursor, out);
}

int R_PROPS_to_parent(R_PROPS_CURSOR *cursor)
{
    PROPS_GUARD_CURSOR(cursor, to_parent);
    return cursor->tree->method->to_parent(cursor);
}

int R_PROPS_to_first_child(R_PROPS_CURSOR *cursor)
{
    PROPS_GUARD_CURSOR(cursor, to_first_child);
    return cursor->tree->method->to_first_child(cursor);
}

int R_PROPS_to_next_sibling(R_PROPS_CURSOR *cursor)
{
    PROPS_GUARD_CURSOR(cursor, to_next_sibling);
    return cursor->tree->method->to_next_sibling(cursor);
}

// The text form ignores the two attribute arguments, so a match there depends on the names alone.
int R_PROPS_walk(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value)
{
    PROPS_GUARD_CURSOR(cursor, walk);
    if (path == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->walk(cursor, path, attr_name, attr_value);
}

int R_PROPS_walk_from_root(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value)
{
    PROPS_GUARD_CURSOR(cursor, walk_from_root);
    if (path == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->walk_from_root(cursor, path, attr_name, attr_value);
}

// The tree is not emptied first: in the text form, values for paths already present are replaced
// and new paths are added.
int R_PROPS_read(R_PROPS *props, R_BIO *bio)
{
    PROPS_GUARD_TREE(props, read);
    if (bio == nullptr)
        return R_ERROR_NULL_ARG;
    return props->method->read(props, bio);
}

// mode is passed on unchecked; the text writer uses plain lines for a value other than the quoted
// mode.
int R_PROPS_write(R_PROPS *props, R_BIO *bio, int mode)
{
    PROPS_GUARD_TREE(props, write);
    if (bio == nullptr)
        return R_ERROR_NULL_ARG;
    return props->method->write(props, bio, mode);
}

// buf may be null to ask for the size; len is needed in both cases.
int R_PROPS_concat(R_PROPS_CURSOR *cursor, unsigned char *buf, unsigned int *len)
{
    PROPS_GUARD_CURSOR(cursor, concat);
    if (len == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->concat(cursor, buf, len);
}

// The cursor serves as the starting point and in the text form returns there afterwards, so
// several paths can be set one after another from the same place.
int R_PROPS_set_path_value(R_PROPS_CURSOR *cursor, const char *path, const char *value)
{
    PROPS_GUARD_CURSOR(cursor, set_path_value);
    if (path == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->set_path_value(cursor, path, value);
}

// value is not checked here, so a null value reaches the form's own method.
int R_PROPS_set_attr(R_PROPS_CURSOR *cursor, int mode, const char *name, const char *value)
{
    PROPS_GUARD_CURSOR(cursor, set_attr);
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    PROPS_GUARD_MODE(mode);
    return cursor->tree->method->set_attr(cursor, mode, name, value);
}

int R_PROPS_get_attrs(R_PROPS_CURSOR *cursor, const char **names, int *count)
{
    PROPS_GUARD_CURSOR(cursor, get_attrs);
    if (count == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->get_attrs(cursor, names, count);
}

int R_PROPS_get_attr(R_PROPS_CURSOR *cursor, const char *name, const char **out)
{
    PROPS_GUARD_CURSOR(cursor, get_attr);
    if (name == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->get_attr(cursor, name, out);
}

// The answer is yes or no and not an error code, so bad arguments and a form without attributes
// both read as no.
int R_PROPS_has_attr(R_PROPS_CURSOR *cursor, const char *name)
{
    if (cursor == nullptr || name == nullptr || cursor->tree == nullptr || cursor->tree->method == nullptr ||
        cursor->tree->method->has_attr == nullptr)
        return 0;
    return cursor->tree->method->has_attr(cursor, name);
}

int R_PROPS_remove_attr(R_PROPS_CURSOR *cursor, const char *name)
{
    PROPS_GUARD_CURSOR(cursor, remove_attr);
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->remove_attr(cursor, name);
}

// buf is the one argument passed on without a null check; depth and pos are read or written by the
// form and must exist.
int R_PROPS_node_to_xml(R_PROPS_CURSOR *cursor, char *buf, int *depth, unsigned int *pos)
{
    PROPS_GUARD_CURSOR(cursor, node_to_xml);
    if (depth == nullptr || pos == nullptr)
        return R_ERROR_NULL_ARG;
    return cursor->tree->method->node_to_xml(cursor, buf, depth, pos);
}

// Releases the text with the allocator of this tree, so it must have been allocated from that same
// allocator.
int R_PROPS_free_text(R_PROPS *props, char *text)
{
    if (props == nullptr)
        return R_ERROR_NULL_ARG;
    if (text != nullptr)
        R_MEM_free(props->mem, text);
    return R_ERROR_NONE;
}

}  // extern "C"
