/*
 * Certificate policy processing: the valid policy tree grown and pruned
 * certificate by certificate from the anchor down to the leaf, the
 * counters that decide when an explicit policy is required, and the final
 * tree exported read-only. The working tree is bounded in nodes and in
 * expected-set entries so that a crafted chain cannot make it explode.
 */
#include "source/common/verify/stat_pkix_policy.h"

#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_cert_view.h"

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace r_vfy {
namespace {

using r_der::Cursor;
using r_der::Elem;

/* Error-report numbers of a refused policy extension. */
constexpr int kErrLibrary = 35;
constexpr int kErrFunction = 131;
constexpr int kErrReasonConstraints = 126;
constexpr int kErrReasonAnyMapping = 145;
constexpr const char *kErrFile = "source\\common\\verify\\stat_pkix_policy.c";
// Fixed numbers rather than __LINE__, so the lines given to report() stay the same when code in
// this file moves.
constexpr int kErrLineConstraints = 459;
constexpr int kErrLineAnyMapping = 481;

/* policyConstraints and inhibitAnyPolicy values are at most 4 octets. */
constexpr size_t kMaxSkipOctets = 4;

using Oid = const std::string *; /* interned: equal OIDs share one pointer */

// One entry of a certificate's policy list. The qualifiers sit behind a shared pointer, so the
// nodes made from this entry share one buffer instead of copying it.
struct PolicyInfo {
    Oid oid;
    std::shared_ptr<const std::string> quals; /* null when none */
};

// The parsed policy extension of one certificate. present tells a missing extension, which empties
// the tree, from a parsed one.
struct CertPolicies {
    bool present = false;
    std::vector<PolicyInfo> policies;
    // Points into policies, so it is set only after the vector has stopped growing; a later
    // push_back could move the entries and leave it dangling.
    const PolicyInfo *any = nullptr;
};

// A node of the working tree. Removal only marks it dead, so pointers held in children, in the
// levels and in snapshots stay valid while the tree is being changed.
struct Node {
    Oid valid = nullptr;
    std::shared_ptr<const std::string> quals;
    // The policies the next certificate may assert below this node. It starts with one entry,
    // normally the node's own policy, and map() replaces it when the certificate maps that policy.
    std::vector<Oid> expected;
    Node *parent = nullptr;
    std::vector<Node *> children; /* dead ones included */
    // Kept equal to the number of living entries in children by add() and remove(); prune() relies
    // on it instead of scanning the children.
    int live_children = 0;
    int depth = 0;
    bool alive = true;
};

// Gives each distinct OID one address, so the rest of the code compares and hashes policies by
// pointer. OIDs to be compared must come from the same instance.
class Interner {
public:
    Oid get(const unsigned char *p, size_t n)
    {
        // emplace returns the existing element for a repeated OID. Elements of an unordered_set
        // keep their address across a rehash, so pointers handed out earlier stay good.
        return &*set_.emplace(reinterpret_cast<const char *>(p), n).first;
    }

private:
    std::unordered_set<std::string> set_;
};

// Owns the nodes and groups them by depth, with the anchor's node at depth 0. It enforces both
// bounds, and callers learn of a crossed bound through a null or false result.
class Tree {
public:
    explicit Tree(size_t levels) : levels_(levels) {}
    /* Null when a bound is crossed. */
    Node *add(Node *parent, Oid valid, std::shared_ptr<const std::string> quals, Oid expected)
    {
        // Both bounds are tested before anything is changed, so a refused add leaves the tree as
        // it was. made_ also counts nodes removed since, so pruning gives no node budget back,
        // whereas expected entries can be given back by clear_expected().
        if (made_ >= R_VFY_POLICY_MAX_NODES || expected_entries_ >= R_VFY_POLICY_MAX_EXPECTED)
            return nullptr;
        // A deque does not move its elements when it grows at the end, which keeps the Node
        // pointers in parents, children and levels valid.
        pool_.emplace_back();
        Node *n = &pool_.back();
        ++made_;
        n->valid = valid;
        n->quals = std::move(quals);
        n->expected.push_back(expected);
        ++expected_entries_;
        n->parent = parent;
        n->depth = parent == nullptr ? 0 : parent->depth + 1;
        if (parent != nullptr) {
            parent->children.push_back(n);
            ++parent->live_children;
        }
        // levels_ is sized once in the constructor and not extended here, so a parent must not lie
        // on the last level.
        levels_[static_cast<size_t>(n->depth)].push_back(n);
        return n;
    }
    // Adds a policy to the expected set without duplicates. An entry already there counts as
    // success and uses no budget; false means that the bound is reached.
    bool add_expected(Node *n, Oid o)
    {
        for (Oid e : n->expected)
            if (e == o)
                return true;
        if (expected_entries_ >= R_VFY_POLICY_MAX_EXPECTED)
            return false;
        n->expected.push_back(o);
        ++expected_entries_;
        return true;
    }
    // Kills a node with its whole subtree. The early return for a dead node keeps the parent's
    // live_children from being lowered twice.
    void remove(Node *n)
    {
        if (!n->alive)
            return;
        n->alive = false;
        if (n->parent != nullptr)
            --n->parent->live_children;
        for (Node *c : n->children)
            remove(c);
    }
    /* Deletes childless nodes from depth `from` down to 0. */
    void prune(int from)
    {
        // The order from deep to shallow matters: removing a node at depth 2 can leave its parent
        // at depth 1 without living children, and the next round then catches it. If this reaches
        // the root, the tree becomes empty. Nodes deeper than from are not tested, since the
        // current leaves have no children yet.
        for (int d = from; d >= 0; --d)
            for (Node *n : levels_[static_cast<size_t>(d)])
                if (n->alive && n->live_children == 0)
                    remove(n);
    }
    // Returns a snapshot of the living nodes, so callers may add to or remove from the same level
    // while they loop over it. A depth out of range gives an empty list.
    std::vector<Node *> level(int d) const
    {
        std::vector<Node *> out;
        if (d < 0 || static_cast<size_t>(d) >= levels_.size())
            return out;
        for (Node *n : levels_[static_cast<size_t>(d)])
            if (n->alive)
                out.push_back(n);
        return out;
    }
    bool empty() const
    {
        // The root's state decides for the whole tree, because remove() takes the descendants
        // along with it.
        return levels_.empty() || levels_[0].empty() || !levels_[0][0]->alive;
    }
    Node *root() const
    {
        return empty() ? nullptr : levels_[0][0];
    }
    void clear()
    {
        if (!empty())
            remove(levels_[0][0]);
    }
    void clear_expected(Node *n)
    {
        expected_entries_ -= n->expected.size();
        // Swapping with a temporary gives back the vector's storage as well, which clear() alone
        // would not do.
        std::vector<Oid>().swap(n->expected);
    }
    void release_expected(int d)
    {
        if (d < 0)
            return;
        // Walks the raw level rather than level(d), so the entries of dead nodes are returned to
        // the budget too.
        for (Node *n : levels_[static_cast<size_t>(d)])
            clear_expected(n);
    }

private:
    std::deque<Node> pool_;
    std::vector<std::vector<Node *>> levels_;
    size_t made_ = 0;
    size_t expected_entries_ = 0;
};

/* ---- extension readers ------------------------------------------------- */

int read_policies(const CertView &v, Interner &in, CertPolicies *out)
{
    // A missing extension is no error: the function succeeds with present still false, and go()
    // decides what that means.
    const Extension *x = v.find(oid::kCertPolicies);
    if (x == nullptr)
        return R_ERROR_NONE;
    Elem seq;
    // The sequence must fill the extension value exactly, so trailing bytes are refused, and so is
    // an empty policy list.
    if (r_der::read(x->value.p, x->value.n, &seq) != R_ERROR_NONE || seq.total() != x->value.n ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence) || seq.len == 0)
        return R_ERROR_BAD_DATA;
    out->present = true;
    Oid any = in.get(oid::kAnyPolicy, sizeof oid::kAnyPolicy);
    Cursor c(seq);
    while (!c.done()) {
        Elem info, o, q;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &info) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor ic(info);
        if (ic.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE || o.len == 0)
            return R_ERROR_BAD_DATA;
        PolicyInfo p;
        p.oid = in.get(o.body, o.len);
        if (!ic.done()) {
            if (ic.expect(r_der::kUniversal, true, r_der::kTagSequence, &q) != R_ERROR_NONE || !ic.done() || q.len == 0)
                return R_ERROR_BAD_DATA;
            // Keeps the whole qualifier element from its first header byte, not only its body, so
            // the exported bytes are a complete encoding.
            p.quals = std::make_shared<const std::string>(reinterpret_cast<const char *>(q.start), q.total());
        }
        /* A policy listed twice is malformed. */
        for (const PolicyInfo &e : out->policies)
            if (e.oid == p.oid)
                return R_ERROR_BAD_DATA;
        out->policies.push_back(std::move(p));
    }
    for (const PolicyInfo &e : out->policies)
        if (e.oid == any)
            out->any = &e;
    return R_ERROR_NONE;
}

// Collects issuer-to-subject policy pairs in the order of the extension. Pairs naming anyPolicy
// are passed through here; go() refuses them so that it can report them on the certificate.
int read_mappings(const CertView &v, Interner &in, std::vector<std::pair<Oid, Oid>> *out)
{
    const Extension *x = v.find(oid::kPolicyMappings);
    if (x == nullptr)
        return R_ERROR_NONE;
    Elem seq;
    if (r_der::read(x->value.p, x->value.n, &seq) != R_ERROR_NONE || seq.total() != x->value.n ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence) || seq.len == 0)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem m, a, b;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &m) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor mc(m);
        if (mc.expect(r_der::kUniversal, false, r_der::kTagOid, &a) != R_ERROR_NONE ||
            mc.expect(r_der::kUniversal, false, r_der::kTagOid, &b) != R_ERROR_NONE || !mc.done() || a.len == 0 ||
            b.len == 0)
            return R_ERROR_BAD_DATA;
        out->emplace_back(in.get(a.body, a.len), in.get(b.body, b.len));
    }
    return R_ERROR_NONE;
}

// Reads an unsigned big-endian number: the octets 01 02 give 1 * 256 + 2 = 258. With at most four
// octets the result lies between 0 and 4294967295, so it cannot collide with the -1 that callers
// use for an absent value.
int read_skip(const unsigned char *p, size_t n, int64_t *out)
{
    if (n == 0)
        return R_ERROR_BAD_DATA;
    if (n > kMaxSkipOctets)
        return R_ERROR_BAD_LENGTH;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    *out = static_cast<int64_t>(v);
    return R_ERROR_NONE;
}

/* requireExplicitPolicy and inhibitPolicyMapping, -1 when absent. One or
 * two elements are required (10009 otherwise). */
int read_constraints(const CertView &v, int64_t *require, int64_t *inhibit)
{
    *require = *inhibit = -1;
    const Extension *x = v.find(oid::kPolicyConstraints);
    if (x == nullptr)
        return R_ERROR_NONE;
    Elem seq;
    if (r_der::read(x->value.p, x->value.n, &seq) != R_ERROR_NONE || seq.total() != x->value.n ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    int count = 0;
    uint32_t next_tag = 0;
    while (!c.done()) {
        Elem e;
        if (c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // The count is tested before the tag, so a third element after two good ones gives the
        // same code as an empty sequence. go() turns that code into a reported verdict, while
        // other errors end the run.
        if (++count > 2)
            return R_ERROR_NOT_AVAILABLE;
        // next_tag forces ascending order without repeats: after tag 0 only tag 1 is accepted, and
        // after tag 1 nothing is.
        if (e.cls != r_der::kContext || e.constructed || e.tag > 1 || e.tag < next_tag)
            return R_ERROR_BAD_DATA;
        next_tag = e.tag + 1;
        int st = read_skip(e.body, e.len, e.tag == 0 ? require : inhibit);
        if (st != R_ERROR_NONE)
            return st;
    }
    return count == 0 ? R_ERROR_NOT_AVAILABLE : R_ERROR_NONE;
}

int read_inhibit_any(const CertView &v, int64_t *out)
{
    *out = -1;
    const Extension *x = v.find(oid::kInhibitAnyPolicy);
    if (x == nullptr)
        return R_ERROR_NONE;
    Elem e;
    // A set high bit in the first octet would make the integer negative, which cannot be a skip
    // count.
    if (r_der::read(x->value.p, x->value.n, &e) != R_ERROR_NONE || e.total() != x->value.n ||
        !e.is(r_der::kUniversal, false, r_der::kTagInteger) || e.len == 0 || (e.body[0] & 0x80) != 0)
        return R_ERROR_BAD_DATA;
    /* A leading zero octet keeps a value with the high bit unsigned. */
    const unsigned char *p = e.body;
    size_t n = e.len;
    // The octets 00 FF become FF and read as 255. A lone 00 is kept, because read_skip() refuses
    // an empty value; it reads as 0.
    if (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    return read_skip(p, n, out) == R_ERROR_NONE ? R_ERROR_NONE : R_ERROR_BAD_DATA;
}

/* ---- export ------------------------------------------------------------- */

void free_export_node(R_POLICY_NODE_EXPORT *n)
{
    // Accepts null and frees children before their parent. The parent and leaf pointers are plain
    // references into the same tree and are not followed here.
    if (n == nullptr)
        return;
    for (R_POLICY_NODE_EXPORT *c : n->children)
        free_export_node(c);
    delete[] n->oid.data;
    delete[] n->qualifiers.data;
    delete n;
}

// Makes an owned copy for an export item. Empty input succeeds with a null pointer and length 0,
// so callers must treat false, not a null pointer, as the failure.
bool copy_item(R_ITEM *to, const std::string &from)
{
    to->len = static_cast<unsigned int>(from.size());
    to->data = nullptr;
    if (from.empty())
        return true;
    to->data = new (std::nothrow) unsigned char[from.size()];
    if (to->data == nullptr)
        return false;
    std::memcpy(to->data, from.data(), from.size());
    return true;
}

// Copies a living node and its living descendants, parent first. On failure it returns null after
// freeing what it built below this node, so the caller frees only its own part.
R_POLICY_NODE_EXPORT *export_node(const Node *n, R_POLICY_NODE_EXPORT *parent, int leaf_depth,
                                  R_POLICY_TREE_EXPORT *tree, R_LIB_CTX *lib, R_MEM *mem)
{
    auto *e = new (std::nothrow) R_POLICY_NODE_EXPORT{};
    if (e == nullptr)
        return nullptr;
    e->parent = parent;
    e->mem = mem;
    e->lib = lib;
    if (!copy_item(&e->oid, *n->valid) || !copy_item(&e->qualifiers, n->quals ? *n->quals : std::string())) {
        free_export_node(e);
        return nullptr;
    }
    // Only nodes at the leaf certificate's depth count as leaves; they are listed in the
    // depth-first order of the copy.
    if (n->depth == leaf_depth)
        tree->leaves.push_back(e);
    for (const Node *c : n->children) {
        if (!c->alive)
            continue;
        R_POLICY_NODE_EXPORT *ce = export_node(c, e, leaf_depth, tree, lib, mem);
        if (ce == nullptr) {
            free_export_node(e);
            return nullptr;
        }
        // A child is attached only once it is complete. A failed child has already freed itself,
        // so freeing e releases just the earlier siblings.
        e->children.push_back(ce);
    }
    return e;
}

/* ---- processing --------------------------------------------------------- */

void report(R_CERT *cert, int reason, int line)
{
    (void)R_CERT_CTX_put_error(cert, kErrLibrary, kErrFunction, reason, kErrFile, line);
}

// State of one pass over a chain. It keeps a reference to the inputs, which must therefore outlive
// it, and one interner for certificate and user policies, so their pointers can be compared.
class Run {
public:
    Run(size_t n, const PolicyInputs &in) : n_(n), in_(in), tree_(n) {}
    int go(R_CERT *const *certs, PolicyResult *out);
    Tree &tree()
    {
        return tree_;
    }
    size_t steps() const
    {
        return steps_;
    }

private:
    // Records a policy verdict and the certificate it belongs to. It always returns true so that
    // it can end an && condition; the callers then return R_ERROR_NONE, because the verdict
    // travels in out->status and not in the return code.
    bool fail(PolicyResult *out, int status, size_t i)
    {
        out->status = status;
        out->index = static_cast<int>(i);
        return true;
    }
    /* Returns false when a bound is crossed. */
    bool grow(const CertPolicies &cp, int d, bool any_allowed);
    bool map(const std::vector<std::pair<Oid, Oid>> &maps, const CertPolicies &cp, int d);
    void wrap_up(int d);

    size_t n_;
    const PolicyInputs &in_;
    Tree tree_;
    Interner intern_;
    Oid any_ = nullptr;
    // Counts the work done on nodes, policies and mappings. It is passed out through steps() and
    // does not stop the run.
    size_t steps_ = 0;
};

// Builds depth d from the policies of the certificate at that depth. Example: a parent expects A
// and B, and the certificate lists A and anyPolicy. The first loop adds A with its own qualifiers,
// and the second adds B with those of anyPolicy.
bool Run::grow(const CertPolicies &cp, int d, bool any_allowed)
{
    std::vector<Node *> parents = tree_.level(d - 1);
    std::unordered_map<Oid, std::vector<Node *>> by_expected;
    Node *any_parent = nullptr;
    for (Node *p : parents) {
        steps_ += 1 + p->expected.size();
        // Indexing the parents by expected policy lets each listed policy find its parents with
        // one lookup instead of a scan of the level.
        for (Oid e : p->expected)
            by_expected[e].push_back(p);
        if (p->valid == any_)
            any_parent = p;
    }
    for (const PolicyInfo &pi : cp.policies) {
        ++steps_;
        if (pi.oid == any_)
            continue;
        auto it = by_expected.find(pi.oid);
        if (it != by_expected.end()) {
            steps_ += it->second.size();
            for (Node *p : it->second)
                if (tree_.add(p, pi.oid, pi.quals, pi.oid) == nullptr)
                    return false;
        } else if (any_parent != nullptr) {
            // The anyPolicy parent is used only when no parent expects this policy by name;
            // otherwise the same policy would also get a second, less specific path.
            if (tree_.add(any_parent, pi.oid, pi.quals, pi.oid) == nullptr)
                return false;
        }
    }
    if (cp.any != nullptr && any_allowed) {
        for (Node *p : parents) {
            steps_ += 1 + p->children.size() + p->expected.size();
            // Children from the first loop are noted here, so anyPolicy fills only the gaps. This
            // must run after the named policies have been placed.
            std::unordered_set<Oid> have;
            for (Node *c : p->children)
                if (c->alive)
                    have.insert(c->valid);
            const std::vector<Oid> expected = p->expected;
            for (Oid e : expected)
                if (have.insert(e).second && tree_.add(p, e, cp.any->quals, e) == nullptr)
                    return false;
        }
    }
    return true;
}

// Applies policy mappings to depth d. With A mapped to X and to Y, the node for A ends up
// expecting X and Y and no longer A.
bool Run::map(const std::vector<std::pair<Oid, Oid>> &maps, const CertPolicies &cp, int d)
{
    std::unordered_map<Oid, std::vector<Node *>> by_valid;
    Node *any_node = nullptr;
    for (Node *n : tree_.level(d)) {
        ++steps_;
        by_valid[n->valid].push_back(n);
        if (n->valid == any_)
            any_node = n;
    }
    // The clearing needs its own pass. Done together with the adding below, the second mapping of
    // A would wipe out the X stored by the first.
    for (const auto &m : maps) {
        ++steps_;
        auto it = by_valid.find(m.first);
        if (it != by_valid.end()) {
            steps_ += it->second.size();
            for (Node *n : it->second)
                tree_.clear_expected(n);
        }
    }
    for (const auto &m : maps) {
        ++steps_;
        auto it = by_valid.find(m.first);
        if (it != by_valid.end()) {
            steps_ += it->second.size();
            for (Node *n : it->second)
                if (!tree_.add_expected(n, m.second))
                    return false;
        } else if (any_node != nullptr && any_node->parent != nullptr) {
            // Nobody asserted this policy by name, but anyPolicy covers it, so a sibling of the
            // anyPolicy node is made that expects the mapped policy at once.
            Node *made = tree_.add(any_node->parent, m.first, cp.any != nullptr ? cp.any->quals : nullptr, m.second);
            if (made == nullptr)
                return false;
            // Registering the new node lets a further mapping of the same policy extend its
            // expected set instead of creating a second node.
            by_valid[m.first].push_back(made);
        }
    }
    return true;
}

// Cuts the finished tree down to the user's accepted policies. An empty user set, or one
// containing anyPolicy, accepts everything and leaves the tree unchanged.
void Run::wrap_up(int d)
{
    bool any_user = in_.user_set.empty();
    std::unordered_set<Oid> user;
    for (const std::string &u : in_.user_set) {
        Oid o = intern_.get(reinterpret_cast<const unsigned char *>(u.data()), u.size());
        if (o == any_)
            any_user = true;
        user.insert(o);
    }
    if (any_user || tree_.empty())
        return;
    /* The valid policy node set: nodes whose parent is anyPolicy. */
    std::vector<Node *> node_set;
    std::unordered_set<Oid> in_set;
    // Starts at 1 because the root has no parent to look at. Below an anyPolicy parent is where a
    // policy first enters by name, so testing these nodes decides for the subtrees under them.
    for (int k = 1; k <= d; ++k)
        for (Node *nd : tree_.level(k))
            if (nd->parent->valid == any_) {
                node_set.push_back(nd);
                in_set.insert(nd->valid);
            }
    for (Node *nd : node_set)
        if (nd->valid != any_ && user.count(nd->valid) == 0)
            tree_.remove(nd);
    // A leaf-level anyPolicy node stands for policies not named in the chain, so it is replaced by
    // one node for each user policy not yet in in_set. With user policies A and B and A already
    // present, B is added and the anyPolicy node goes.
    for (Node *nd : tree_.level(d)) {
        if (nd->valid != any_)
            continue;
        for (const std::string &u : in_.user_set) {
            Oid o = intern_.get(reinterpret_cast<const unsigned char *>(u.data()), u.size());
            if (in_set.count(o) == 0 && tree_.add(nd->parent, o, nd->quals, o) == nullptr)
                break; /* the bound only keeps the tree smaller */
        }
        tree_.remove(nd);
    }
    // Removing subtrees and leaf nodes can leave ancestors without children. The tree must be
    // pruned before go() makes its final test for emptiness.
    tree_.prune(d - 1);
}

// Walks from the certificate below the anchor, at index n_ - 2, to the leaf at index 0. The return
// code covers unreadable certificates and extensions, while a chain that fails the policy rules
// gives R_ERROR_NONE with a status in out.
int Run::go(R_CERT *const *certs, PolicyResult *out)
{
    any_ = intern_.get(oid::kAnyPolicy, sizeof oid::kAnyPolicy);
    const int64_t big = static_cast<int64_t>(n_);
    // A counter at 0 means that its rule is in force. Starting at n_ keeps plain counting from
    // reaching 0: with three certificates two are processed, so 3 falls to 1. Only an input flag
    // or a certificate's constraint can bring a counter to 0.
    int64_t explicit_policy = in_.explicit_policy ? 0 : big;
    int64_t inhibit_any = in_.inhibit_any ? 0 : big;
    int64_t policy_mapping = in_.inhibit_mapping ? 0 : big;
    tree_.add(nullptr, any_, nullptr, any_);

    for (size_t k = n_ - 1; k-- > 0;) {
        const size_t i = k;
        // Depth and index run in opposite directions: with n_ = 4, index 2 has depth 1 and index 0
        // has depth 3, the last level of the tree.
        const int d = static_cast<int>(n_ - 1 - i);
        CertView v;
        int st = v.load(certs[i]);
        if (st != R_ERROR_NONE)
            return st;
        CertPolicies cp;
        if ((st = read_policies(v, intern_, &cp)) != R_ERROR_NONE)
            return st;
        const bool self_issued = v.self_issued();
        if (!cp.present) {
            // Once emptied, the tree is not grown again, since growth is skipped for an empty
            // tree. That alone is no failure unless an explicit policy is required now or further
            // down.
            tree_.clear();
            if (explicit_policy == 0 && fail(out, R_VFY_STATUS_NO_POLICIES, i))
                return R_ERROR_NONE;
        } else if (!tree_.empty()) {
            // A self-issued certificate may still use anyPolicy after the counter has run out, but
            // not when it is the leaf.
            bool any_ok = inhibit_any > 0 || (i > 0 && self_issued);
            if (!grow(cp, d, any_ok) && fail(out, R_VFY_STATUS_INVALID_CERT, i))
                return R_ERROR_NONE;
            tree_.prune(d - 1);
            // The next certificate grows from depth d, so the expected sets one level up are
            // finished and can free their budget. Before grow() this would remove the very entries
            // it matches against.
            tree_.release_expected(d - 1);
        }
        // Uses the counter left by the certificates above. This certificate's own constraints are
        // read afterwards and take effect from the next one on, or in the final test for the leaf.
        if (explicit_policy == 0 && tree_.empty() && fail(out, R_VFY_STATUS_NO_VALID_POLICY, i))
            return R_ERROR_NONE;

        int64_t require = -1, inhibit_map = -1;
        st = read_constraints(v, &require, &inhibit_map);
        if (st == R_ERROR_NOT_AVAILABLE) {
            report(certs[i], kErrReasonConstraints, kErrLineConstraints);
            fail(out, R_VFY_STATUS_INVALID_CERT, i);
            return R_ERROR_NONE;
        }
        if (st != R_ERROR_NONE)
            return st;
        int64_t next_explicit = explicit_policy > 0 ? explicit_policy - 1 : 0;

        if (i == 0) {
            // At the leaf only a value of 0 matters, as no further certificate follows to count
            // down a larger one.
            if (require == 0)
                next_explicit = 0;
            wrap_up(d);
        } else {
            std::vector<std::pair<Oid, Oid>> maps;
            if ((st = read_mappings(v, intern_, &maps)) != R_ERROR_NONE)
                return st;
            for (const auto &m : maps)
                if (m.first == any_ || m.second == any_) {
                    report(certs[i], kErrReasonAnyMapping, kErrLineAnyMapping);
                    fail(out, R_VFY_STATUS_INVALID_CERT, i);
                    return R_ERROR_NONE;
                }
            if (!maps.empty() && !tree_.empty()) {
                // Tested before this certificate lowers the counter, so its own inhibit value
                // applies only to the certificates below it.
                if (policy_mapping > 0) {
                    if (!map(maps, cp, d) && fail(out, R_VFY_STATUS_INVALID_CERT, i))
                        return R_ERROR_NONE;
                } else {
                    std::unordered_set<Oid> issuer_side;
                    for (const auto &m : maps)
                        issuer_side.insert(m.first);
                    bool deleted = false;
                    // With mapping inhibited, a mapped policy is dropped rather than passed on
                    // under its issuer-side name.
                    for (Node *nd : tree_.level(d))
                        if (issuer_side.count(nd->valid) != 0) {
                            tree_.remove(nd);
                            deleted = true;
                        }
                    if (deleted)
                        tree_.prune(d - 1);
                }
            }
            if (self_issued) {
                // Self-issued certificates do not use up any of the three counters, so the
                // decrement computed above is undone here.
                next_explicit = explicit_policy;
            } else {
                if (policy_mapping > 0)
                    --policy_mapping;
                if (inhibit_any > 0)
                    --inhibit_any;
            }
            // Constraints can only tighten: with next_explicit at 5 a value of 2 lowers it to 2,
            // while a value of 7 changes nothing. The two counters below follow the same rule.
            if (require >= 0 && require < next_explicit)
                next_explicit = require;
            if (inhibit_map >= 0 && inhibit_map < policy_mapping)
                policy_mapping = inhibit_map;
            int64_t skip = -1;
            if ((st = read_inhibit_any(v, &skip)) != R_ERROR_NONE)
                return st;
            if (skip >= 0 && skip < inhibit_any)
                inhibit_any = skip;
        }
        explicit_policy = next_explicit;
    }
    // Needed after the loop because the leaf's own countdown or constraint, and the user policies
    // applied in wrap_up(), come after the test inside it.
    if (explicit_policy == 0 && tree_.empty())
        fail(out, R_VFY_STATUS_NO_VALID_POLICY, 0);
    return R_ERROR_NONE;
}

}  // namespace

// Runs the policy check and exports the surviving tree. Callers must look at both the return code
// and out->status; out->tree is set only when both report success and the tree is not empty.
int policy_process(R_CERT *const *certs, size_t n, const PolicyInputs &in, R_LIB_CTX *lib, R_MEM *mem,
                   PolicyResult *out)
{
    if (certs == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = PolicyResult{};
    // A chain of fewer than two certificates has nothing below the anchor to process, so it
    // succeeds with the default result and no tree.
    if (n < 2)
        return R_ERROR_NONE;
    try {
        Run run(n, in);
        int st = run.go(certs, out);
        out->steps = run.steps();
        if (st != R_ERROR_NONE || out->status != 0 || run.tree().empty())
            return st;
        auto *t = new (std::nothrow) R_POLICY_TREE_EXPORT{};
        if (t == nullptr)
            return R_ERROR_ALLOC_FAILURE;
        t->lib = lib;
        t->mem = mem;
        // The first reference belongs to the caller, who gives it up with
        // r_policy_tree_export_free().
        t->refs = 1;
        t->root = export_node(run.tree().root(), nullptr, static_cast<int>(n - 1), t, lib, mem);
        if (t->root == nullptr) {
            // export_node() has already freed its partial nodes, so only the tree record is left
            // to delete.
            delete t;
            return R_ERROR_ALLOC_FAILURE;
        }
        out->tree = t;
        return R_ERROR_NONE;
    } catch (const std::bad_alloc &) {
        // The containers used during the run throw when memory is short; the exception is turned
        // into a return code here.
        return R_ERROR_ALLOC_FAILURE;
    }
}

}  // namespace r_vfy

extern "C" {

// The type behind out depends on id: a node pointer, an int32_t, or an R_POLICY_INDEXED whose
// index the caller fills in beforehand. Returned nodes belong to the tree and live only as long as
// it does.
int r_policy_tree_get_info(R_POLICY_TREE_EXPORT *tree, int id, void *out)
{
    if (tree == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_POLICY_TREE_INFO_ROOT: *static_cast<R_POLICY_NODE_EXPORT **>(out) = tree->root; return R_ERROR_NONE;
    case R_POLICY_TREE_INFO_LEAF_COUNT:
        *static_cast<int32_t *>(out) = static_cast<int32_t>(tree->leaves.size());
        return R_ERROR_NONE;
    case R_POLICY_TREE_INFO_LEAF: {
        auto *r = static_cast<R_POLICY_INDEXED *>(out);
        // The negative test must come first, since the cast to size_t would turn -1 into a huge
        // value. A refused index leaves r->out untouched.
        if (r->index < 0 || static_cast<size_t>(r->index) >= tree->leaves.size())
            return R_ERROR_BAD_VALUE;
        r->out = tree->leaves[static_cast<size_t>(r->index)];
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

// Works like the tree query but for one node. The items and nodes returned point into the export
// and must not be freed by the caller; the root's parent is null.
int r_policy_node_get_info(R_POLICY_NODE_EXPORT *node, int id, void *out)
{
    if (node == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_POLICY_NODE_INFO_OID: *static_cast<R_ITEM **>(out) = &node->oid; return R_ERROR_NONE;
    case R_POLICY_NODE_INFO_QUALIFIERS: *static_cast<R_ITEM **>(out) = &node->qualifiers; return R_ERROR_NONE;
    case R_POLICY_NODE_INFO_PARENT: *static_cast<R_POLICY_NODE_EXPORT **>(out) = node->parent; return R_ERROR_NONE;
    case R_POLICY_NODE_INFO_CHILD_COUNT:
        *static_cast<int32_t *>(out) = static_cast<int32_t>(node->children.size());
        return R_ERROR_NONE;
    case R_POLICY_NODE_INFO_CHILD: {
        auto *r = static_cast<R_POLICY_INDEXED *>(out);
        if (r->index < 0 || static_cast<size_t>(r->index) >= node->children.size())
            return R_ERROR_BAD_VALUE;
        r->out = node->children[static_cast<size_t>(r->index)];
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

int r_policy_tree_export_up_ref(R_POLICY_TREE_EXPORT *tree)
{
    if (tree == nullptr)
        return R_ERROR_NULL_ARG;
    // A plain increment: each successful call must be matched by one r_policy_tree_export_free().
    ++tree->refs;
    return R_ERROR_NONE;
}

void r_policy_tree_export_free(R_POLICY_TREE_EXPORT *tree)
{
    if (tree == nullptr || --tree->refs > 0)
        return;
    // Freeing from the root also covers the nodes listed in leaves, because they hang in the same
    // tree; freeing them separately would release them twice.
    r_vfy::free_export_node(tree->root);
    delete tree;
}

}  // extern "C"
