#!/usr/bin/env bash
# Fails when a source file includes a header from a layer it may not reach.
# The layers, lowest first: include/ (the public headers), crypto_kernel/,
# source/common/, source/tlsk/, curl_backend/; the client (src/) reaches the
# toolkit through include/ only; the module libraries (modules/) sit on the
# kernel. Above the kernel, its internals are reached only through its one
# seam header. The folders of source/common/ may not include each other in a
# circle. A call that picks a slot of a method table or kind table names it
# (R_OBJ_SLOT_*, R_CK_SLOT_*): a numeric literal where a function takes its
# slot is refused. Every offence is printed as file:line with the rule it
# breaks.
#   check-layers.sh [--root DIR]   check the tree at DIR (default: this checkout)
#   check-layers.sh --self-test    show on a small made-up tree that each rule
#                                  catches what it should and passes the rest
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$top" "$@" <<'PYTHON'
import os
import re
import shutil
import sys
import tempfile

# The one rule table: for each layer, the layers its files may include.
# A header the tree does not hold (the system's, a third party's, a generated
# one) is outside every layer and always allowed. tests/, bench/ and fuzz/
# are not listed: they may include anything.
SEAM = "crypto_kernel/r_ck_seam.h"
RULES = {
    "include": ["include"],
    "crypto_kernel": ["include", "crypto_kernel"],
    "source/common": ["include", "seam", "source/common"],
    "source/tlsk": ["include", "seam", "source/common", "source/tlsk"],
    "curl_backend": ["include", "curl_backend"],
    "src": ["include", "src"],
    "modules": ["include", "seam", "modules"],
}
# Folders whose direct subfolders may not include one another in a circle.
ACYCLIC = ["source/common"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(rel):
    """The layer of a path relative to the root, or None."""
    if rel == SEAM:
        return "seam"
    for name in sorted(RULES, key=len, reverse=True):
        if rel == name or rel.startswith(name + "/"):
            return name
    return None


def resolve(root, rel_file, target, quoted):
    """The root-relative path an include names, or None when outside the tree.

    Quoted names are looked up beside the including file first; both forms
    then in the folders every build gives: the root, include/ and the
    including file's own top folder."""
    bases = []
    if quoted:
        bases.append(os.path.dirname(rel_file))
    bases += ["", "include", rel_file.split("/", 1)[0]]
    for base in bases:
        cand = os.path.normpath(os.path.join(base, target))
        if cand.startswith(".."):
            continue
        if os.path.isfile(os.path.join(root, cand)):
            return cand.replace(os.sep, "/")
    return None


def sources(root):
    for name in sorted(RULES):
        start = os.path.join(root, name)
        for dirpath, dirnames, filenames in os.walk(start):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def module_of(rel, parent):
    rest = rel[len(parent) + 1:]
    return rest.split("/", 1)[0] if "/" in rest else None


def find_circles(edges):
    """Strongly connected sets of more than one module (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


# A function takes a slot through an integer parameter named "slot" or
# ending in "_slot", and a function named "slot" or ending in "_slot" answers
# one; a call passes these a name, never a number.
SLOT_PARAM = re.compile(
    r"^(?:const\s+)?(?:(?:unsigned|signed)\s+)?(?:int|long|short|size_t|u?int\d+_t)\s+(slot|\w+_slot)$")
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*(?:<[^<>;{}()]*>\s*)?\(")
NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)[uUlL]*(?![\w.])")
SLOT_NAMES = "R_OBJ_SLOT_* in crypto_kernel/core/r_obj.h, R_CK_SLOT_* in crypto_kernel/kind/r_ck_kind.h"


def code_only(text):
    """The text with comments, string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(code, start):
    """The top-level arguments of the parenthesis opening at start, with each
    one's offset, and the offset past the closing one (None when unbalanced)."""
    depth, args, begin = 0, [], start + 1
    for i in range(start, len(code)):
        ch = code[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                args.append((code[begin:i], begin))
                return args, i + 1
        elif ch == "," and depth == 1:
            args.append((code[begin:i], begin))
            begin = i + 1
        elif ch == ";" and depth > 0 and code[start - 1:start] != "(":
            return None, None
    return None, None


def slot_offences(root, files):
    """Calls that pass a numeric literal where the called function takes a slot."""
    texts = {}
    takes = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            code = code_only(fh.read())
        texts[rel] = code
        for m in CALL.finditer(code):
            args, _ = arguments(code, m.end() - 1)
            for k, (arg, _) in enumerate(args or []):
                if SLOT_PARAM.match(" ".join(arg.split())):
                    takes.setdefault(m.group(1), set()).add(k)
    offences = []
    for rel, code in texts.items():
        for m in CALL.finditer(code):
            name = m.group(1)
            answers = name == "slot" or name.endswith("_slot")
            if name not in takes and not answers:
                continue
            args, _ = arguments(code, m.end() - 1)
            for k in range(len(args or [])) if answers else sorted(takes[name]):
                if args is None or k >= len(args):
                    continue
                arg, at = args[k]
                if SLOT_PARAM.match(" ".join(arg.split())):
                    continue
                num = NUMBER.search(arg)
                if num:
                    line = code.count("\n", 0, at + num.start()) + 1
                    offences.append("%s:%d: passes the bare slot number %s to %s: name the slot (%s)"
                                    % (rel, line, num.group(1), name, SLOT_NAMES))
    return offences


def check(root):
    """Returns the offences of the tree at root, one line each."""
    offences = slot_offences(root, list(sources(root)))
    module_edges = {parent: {} for parent in ACYCLIC}
    for rel in sources(root):
        own = layer_of(rel)
        if own is None or own == "seam":
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            for lineno, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(2), m.group(1) == '"')
                if target is None:
                    continue
                theirs = layer_of(target)
                if theirs is not None and theirs not in RULES[own]:
                    if theirs == "crypto_kernel" and "seam" in RULES[own]:
                        why = "%s/ reaches the kernel only through %s" % (own, SEAM)
                    else:
                        allowed = ", ".join(l if l == "seam" else l + "/" for l in RULES[own])
                        why = "%s/ may include only %s" % (own, allowed)
                    offences.append("%s:%d: includes %s: %s" % (rel, lineno, target, why))
                for parent in ACYCLIC:
                    if not (rel.startswith(parent + "/") and target.startswith(parent + "/")):
                        continue
                    a, b = module_of(rel, parent), module_of(target, parent)
                    if a and b and a != b:
                        module_edges[parent].setdefault(a, {}).setdefault(b, "%s:%d" % (rel, lineno))
    for parent, edges in module_edges.items():
        for group in find_circles({a: set(bs) for a, bs in edges.items()}):
            members = set(group)
            for a in group:
                for b, where in sorted(edges[a].items()):
                    if b in members:
                        offences.append("%s: %s/%s includes %s/%s: the folders %s of %s/ include each other in a circle"
                                        % (where, parent, a, parent, b, ", ".join(group), parent))
    return offences


def self_test():
    """Each rule on a made-up tree: the allowed includes pass, each wrong one is caught."""
    files = {
        "include/r_pub.h": '#include "r_other.h"\n#include <stdio.h>\n',
        "include/r_other.h": "",
        "crypto_kernel/core/r_int.h": '#include "r_pub.h"\n',
        "crypto_kernel/r_ck_seam.h": '#include "crypto_kernel/core/r_int.h"\n',
        "crypto_kernel/core/r_up.cpp": '#include "source/common/a/a.h"\n',
        "source/common/a/a.h": '#include "crypto_kernel/r_ck_seam.h"\n#include "r_pub.h"\n',
        "source/common/a/a.cpp": '#include "a.h"\n#include "source/common/b/b.h"\n',
        "source/common/b/b.h": "",
        "source/common/b/b.cpp": '#include "crypto_kernel/core/r_int.h"\n',
        "source/common/c/c.h": '#include "source/common/d/d.h"\n',
        "source/common/d/d.h": '#include "source/common/c/c.h"\n',
        "source/common/e/e.cpp": '#include "source/tlsk/ssl/s.h"\n',
        "source/tlsk/ssl/s.h": '#include "source/common/a/a.h"\n#include "crypto_kernel/r_ck_seam.h"\n',
        "curl_backend/be.h": '#include "r_pub.h"\n#include "curl/curl.h"\n',
        "curl_backend/be.c": '#include "be.h"\n#include "source/tlsk/ssl/s.h"\n',
        "src/cli.cpp": '#include "be.h"\n#include "r_pub.h"\n#include <boost/asio.hpp>\n',
        "src/bad.cpp": '#include "curl_backend/be.h"\n',
        "modules/m.cpp": '#include "crypto_kernel/r_ck_seam.h"\n#include "crypto_kernel/core/r_int.h"\n',
        "tests/t.cpp": '#include "crypto_kernel/core/r_int.h"\n#include "src/cli.cpp"\n',
        # Slots: a function taking one by its parameter's name, one answering
        # one by its own name; named slots, slots passed on and numbers in
        # comments and strings pass.
        "crypto_kernel/core/r_slots.cpp": (
            "static int run(void *obj, int op_slot, int count) { return r_obj_slot(obj, op_slot) != 0; }\n"
            "int named(void *o) { return run(o, R_OBJ_SLOT_CTRL, 2) + run(o, kOther, 0); }\n"
            "int bare(void *o) { return run(o, 3, 1); }\n"
            "int picked(void *o, bool w) { return run(o,\n w ? R_CK_SLOT_KW_WRAP : 8, 1); }\n"
            "void *direct(void *o) { return (void *)r_obj_slot(o, 4); }\n"
            "/* run(o, 5, 0) */ const char *k = \"run(o, 6, 0)\";\n"
        ),
    }
    # src/cli.cpp's "be.h" resolves to nothing under src/ or the root: outside
    # the tree, allowed (the client's build does not give curl_backend/).
    expected = [
        ("crypto_kernel/core/r_up.cpp:1:", "crypto_kernel/ may include only include/, crypto_kernel/"),
        ("source/common/b/b.cpp:1:", "reaches the kernel only through crypto_kernel/r_ck_seam.h"),
        ("source/common/e/e.cpp:1:", "source/common/ may include only include/, seam, source/common/"),
        ("curl_backend/be.c:2:", "curl_backend/ may include only include/, curl_backend/"),
        ("src/bad.cpp:1:", "src/ may include only include/, src/"),
        ("modules/m.cpp:2:", "modules/ reaches the kernel only through crypto_kernel/r_ck_seam.h"),
        ("source/common/c/c.h:1:", "in a circle"),
        ("source/common/d/d.h:1:", "in a circle"),
        ("crypto_kernel/core/r_slots.cpp:3:", "passes the bare slot number 3 to run"),
        ("crypto_kernel/core/r_slots.cpp:5:", "passes the bare slot number 8 to run"),
        ("crypto_kernel/core/r_slots.cpp:6:", "passes the bare slot number 4 to r_obj_slot"),
    ]
    tmp = tempfile.mkdtemp(prefix="check-layers.")
    try:
        for rel, text in files.items():
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(text)
        got = check(tmp)
        failed = False
        for where, why in expected:
            if not any(o.startswith(where) and why in o for o in got):
                print("check-layers self-test: missed %s (%s)" % (where, why), file=sys.stderr)
                failed = True
        for o in got:
            if not any(o.startswith(where) and why in o for where, why in expected):
                print("check-layers self-test: wrongly reported %s" % o, file=sys.stderr)
                failed = True
        if failed:
            return 1
        print("check-layers self-test: %d wrong includes and slot numbers caught, the allowed ones passed"
              % len(expected))
        return 0
    finally:
        shutil.rmtree(tmp)


def main(argv):
    root = argv[0]
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if len(args) == 2 and args[0] == "--root":
        root = args[1]
    elif args:
        print("usage: check-layers.sh [--root DIR | --self-test]", file=sys.stderr)
        return 2
    offences = check(root)
    if offences:
        print("Includes that cross a layer the wrong way, and slots passed by number:", file=sys.stderr)
        for o in offences:
            print("  " + o, file=sys.stderr)
        print("check-layers: %d offences" % len(offences), file=sys.stderr)
        return 1
    print("check-layers: every include stays within the layers it may reach, every slot is passed by name")
    return 0


sys.exit(main(sys.argv[1:]))
PYTHON
