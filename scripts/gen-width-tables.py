#!/usr/bin/env python3
"""Generates src/unicodeWidthTable.inc, the four code-point range tables behind
the display-width functions and the escaped code points of src/utilsUnicode.cpp,
from the Unicode character database (Debian's unicode-data package installs it
in /usr/share/unicode, the emoji data in its emoji/ folder).

- zero-width table: general categories Mn, Me and Cf without U+00AD (the soft
  hyphen is shown) and without the prepended concatenation marks (PropList.txt:
  terminals draw each in a column of its own), plus the conjoining Hangul
  medial vowels and final consonants U+1160..U+11FF and those of the Jamo
  Extended-B block U+D7B0..U+D7FF, and U+200B ZERO WIDTH SPACE;
- wide table: East Asian Width classes W and F, the unassigned code points
  that EastAsianWidth.txt gives W by default included, the characters with
  Emoji_Presentation=Yes, and the circled numbers on black squares
  U+3248..U+324F and the Yijing hexagram symbols U+4DC0..U+4DFF, without the
  characters of the categories Mn, Me and Cf and without the regional
  indicators U+1F1E6..U+1F1FF (terminals draw each of them in one column, so
  that the pair of a flag takes two);
- ambiguous-width table: East Asian Width class A without the characters of the
  categories Mn, Me and Cf and without those of the wide table;
- unassigned table: the code points UnicodeData.txt assigns nothing (category
  Cn: the unassigned code points and the noncharacters), which the C library
  cannot print (wcwidth gives -1) and terminals draw in no column, so that
  they are shown escaped.

Where the data leaves a choice, the tables take the widths of the C library in
a UTF-8 locale, by which terminals such as tmux and screen lay text out: a
character drawn in another number of columns than the client counts leaves
the cursor where the line is not.

With --max-age only the code points assigned up to that Unicode version are
taken (DerivedAge.txt), which reproduces the tables of an older version.

Usage: scripts/gen-width-tables.py [--ucd DIR] [--emoji FILE] [--max-age X.Y] [--output FILE]
"""
import argparse
import os
import re
import sys


def read_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def read_emoji_version(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                break
            m = re.search(r"Emoji Version (\d+\.\d+)", line)
            if m:
                return m.group(1)
    return "unknown"


def parse_ranges(path):
    """Yields (first, last, value) from a UCD file of the form 'X..Y ; value # ...'."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, value = [x.strip() for x in line.split(";")[:2]]
            if ".." in cps:
                a, b = cps.split("..")
            else:
                a = b = cps
            yield int(a, 16), int(b, 16), value


def general_categories(path):
    """Maps code point -> general category from UnicodeData.txt (ranges expanded)."""
    cats = {}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    cats[c] = cat
                first = None
                continue
            cats[cp] = cat
    return cats


def default_wide_ranges(path):
    """The ranges that the header of EastAsianWidth.txt gives W by default
    (unassigned code points of the CJK blocks and of planes 2 and 3)."""
    ranges = []
    in_defaults = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                break
            text = line[1:].strip()
            if text.startswith("- "):
                in_defaults = 'default to "W"' in text
                continue
            m = re.search(r"U\+([0-9A-F]{4,6})\.\.U\+([0-9A-F]{4,6})$", text)
            if in_defaults and m:
                ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
    if not ranges:
        sys.exit("%s: no ranges of default width W found in its header" % path)
    return ranges


def to_ranges(cps):
    out = []
    for cp in sorted(cps):
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


LAST_CODE_POINT = 0x10FFFF

# Each is drawn in one column; two of them make a flag of two columns.
REGIONAL_INDICATOR_FIRST = 0x1F1E6
REGIONAL_INDICATOR_LAST = 0x1F1FF

# Conjoining Hangul medial vowels and final consonants of the Jamo Extended-B
# block, drawn on the cell of the syllable they join as those of U+1160..U+11FF.
HANGUL_EXTENDED_JOINED_FIRST = 0xD7B0
HANGUL_EXTENDED_JOINED_LAST = 0xD7FF

# Drawn in two columns by the C library: the circled numbers on black squares
# (East Asian Width A) and the Yijing hexagram symbols (N), between the wide
# blocks around them.
LIBRARY_WIDE_RANGES = ((0x3248, 0x324F), (0x4DC0, 0x4DFF))


def prepended_concatenation_marks(path):
    return {cp for a, b, prop in parse_ranges(path) if prop == "Prepended_Concatenation_Mark"
            for cp in range(a, b + 1)}


def version_tuple(text):
    return tuple(int(x) for x in text.split("."))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--emoji", default=None, help="emoji-data.txt (default: DIR/emoji/emoji-data.txt)")
    ap.add_argument("--max-age", default=None)
    ap.add_argument("--output", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src",
                                                     "unicodeWidthTable.inc"))
    args = ap.parse_args()

    unicode_data = os.path.join(args.ucd, "UnicodeData.txt")
    east_asian = os.path.join(args.ucd, "EastAsianWidth.txt")
    emoji_data = args.emoji or os.path.join(args.ucd, "emoji", "emoji-data.txt")
    version = read_version(east_asian)

    cats = general_categories(unicode_data)
    allowed = None
    if args.max_age:
        limit = version_tuple(args.max_age)
        allowed = set()
        for a, b, age in parse_ranges(os.path.join(args.ucd, "DerivedAge.txt")):
            if version_tuple(age) <= limit:
                allowed.update(range(a, b + 1))

    def assigned(cp):
        return allowed is None or cp in allowed

    zero_cats = {"Mn", "Me", "Cf"}
    prepended = prepended_concatenation_marks(os.path.join(args.ucd, "PropList.txt"))
    zero = {cp for cp, cat in cats.items()
            if cat in zero_cats and cp != 0x00AD and cp not in prepended and assigned(cp)}
    zero.update(range(0x1160, 0x1200))
    zero.update(cp for cp in range(HANGUL_EXTENDED_JOINED_FIRST, HANGUL_EXTENDED_JOINED_LAST + 1)
                if cp in cats and assigned(cp))
    zero.add(0x200B)

    # The listed class of a code point stands over the default of its block.
    wide = set()
    for a, b in default_wide_ranges(east_asian):
        wide.update(range(a, b + 1))
    ambiguous = set()
    for a, b, width in parse_ranges(east_asian):
        for cp in range(a, b + 1):
            wide.discard(cp)
            if not assigned(cp):
                continue
            if width in ("W", "F"):
                wide.add(cp)
            elif width == "A":
                ambiguous.add(cp)
    for a, b, prop in parse_ranges(emoji_data):
        if prop == "Emoji_Presentation":
            wide.update(cp for cp in range(a, b + 1) if assigned(cp))
    for first, last in LIBRARY_WIDE_RANGES:
        wide.update(cp for cp in range(first, last + 1) if assigned(cp))
    wide.difference_update(range(REGIONAL_INDICATOR_FIRST, REGIONAL_INDICATOR_LAST + 1))
    wide = {cp for cp in wide if cats.get(cp) not in zero_cats}
    ambiguous = {cp for cp in ambiguous if cats.get(cp) not in zero_cats and cp not in wide}

    unassigned = {cp for cp in range(LAST_CODE_POINT + 1) if cp not in cats or not assigned(cp)}

    zero_ranges = to_ranges(zero)
    wide_ranges = to_ranges(wide)
    ambiguous_ranges = to_ranges(ambiguous)
    unassigned_ranges = to_ranges(unassigned)
    source = "Unicode %s character database and Emoji %s data" % (version, read_emoji_version(emoji_data))
    if args.max_age:
        source += ", code points assigned up to Unicode %s" % args.max_age

    lines = [
        "// Generated by scripts/gen-width-tables.py from the %s." % source,
        "// Do not edit; run the script again instead.",
        "// Inclusive code-point ranges, sorted ascending, searched by bisection.",
        "",
        "// Non-spacing and enclosing marks and format characters (without U+00AD and",
        "// the prepended concatenation marks), the conjoining Hangul vowels and final",
        "// consonants of U+1160..U+11FF and U+D7B0..U+D7FF, and U+200B: %d ranges." % len(zero_ranges),
        "static const WidthRange zeroWidthTable[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X}," % (a, b) for a, b in zero_ranges]
    lines += [
        "};",
        "",
        "// East Asian Width classes W and F (unassigned code points of default W",
        "// included), Emoji_Presentation=Yes, U+3248..U+324F and U+4DC0..U+4DFF, without",
        "// marks, format characters and the regional indicators: %d ranges." % len(wide_ranges),
        "static const WidthRange wideWidthTable[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X}," % (a, b) for a, b in wide_ranges]
    lines += [
        "};",
        "",
        "// East Asian Width class A without marks, format characters and the wide",
        "// table's characters: %d ranges." % len(ambiguous_ranges),
        "static const WidthRange ambiguousWidthTable[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X}," % (a, b) for a, b in ambiguous_ranges]
    lines += [
        "};",
        "",
        "// Code points assigned nothing (category Cn: unassigned ones and the",
        "// noncharacters): %d ranges." % len(unassigned_ranges),
        "static const WidthRange unassignedTable[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X}," % (a, b) for a, b in unassigned_ranges]
    lines += ["};", ""]
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print("%s: %d zero-width ranges, %d wide ranges, %d ambiguous-width ranges, %d unassigned ranges (%s)" %
          (args.output, len(zero_ranges), len(wide_ranges), len(ambiguous_ranges), len(unassigned_ranges), source),
          file=sys.stderr)


if __name__ == "__main__":
    main()
