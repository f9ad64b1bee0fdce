// The checks that every link of a document lands on exactly one anchor and
// that every section title is read as one, on small documents: each finds
// what keeps a link from landing or a title from being one, and passes a
// document without such a fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/docs/docTestSupport.h"

namespace cli {
namespace {

// Whole vectors are compared, so order counts: anchorFaults gives what it meets while scanning,
// then anchors set more than once in name order, then the links in document order.
TEST(AnchorCheck, FindsWhatKeepsALinkFromLanding) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> faults;
    };
    // A rejected name still counts as set, so the "2nd" case yields one fault and none for its
    // link. In the cut link, "[[_a]] " takes bytes 0 to 6 and "<<" bytes 7 and 8, so the name
    // starts at byte 9, the number reported. "xref:other.adoc#_a[a]" is looked up by what follows
    // "#", here "_a", which is set.
    const Case cases[] = {
        {"sound: every form, each anchor once",
         "\n[[_a]]\n=== a\nSee <<_a>> and <<_b,b>>, xref:_c[c] and <<_d>>.\n[#_b]\n.T\ntext anchor:_c[] "
         "[[_d,shown]]\n",
         {}},
        {"a link to no anchor",
         "\n[[_a]]\nSee <<__definitions_thing_other_id>> for more details\n",
         {"link to no anchor: __definitions_thing_other_id"}},
        {"an anchor set twice, and a link to it",
         "\n[[_page]]\n=== one\nSee <<_page>>\n\n[[_page]]\n=== two\n",
         {"anchor set 2 times: _page", "link to an anchor set 2 times: _page"}},
        {"the two forms of one anchor", "[#_x]\nblock\n\n[[_x]]\n", {"anchor set 2 times: _x"}},
        {"a macro link to no anchor", "[[_a]] xref:_b[b] xref:other.adoc#_a[a]", {"link to no anchor: _b"}},
        {"a name AsciiDoc does not read as an anchor", "[[2nd]] <<2nd>>", {"not an anchor name: \"2nd\""}},
        {"a link cut by the line's end", "[[_a]] <<_a\n>>", {"unended link at byte 9"}},
        {"look-alikes that are no anchors", "a[#x] b reanchor:_y[] <_z> `[ [ -a ] ]`\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::anchorFaults(c.document), c.faults);
    }
}

TEST(TitleCheck, FindsTitlesAsciiDocReadsAsText) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> faults;
    };
    // A title's level is its count of "=" less one. A title refused for the missing blank line
    // leaves the level alone: after "== C" and the refused "=== /file", "==== download" is level 3
    // measured against 1, hence two faults. One out of sequence does set it, so "=== f" after
    // "==== e" passes.
    const Case cases[] = {
        {"sound: first, after a blank line, after its anchor and block attributes, one level deeper at most",
         "== A\nText\n\n[[_b]]\n[#x.y]\n=== B\n* {empty}\n\n==== c\n\n== D\n\n=== E\n",
         {}},
        {"after a paragraph",
         "== C\nFiles\n=== /file\n\n==== download\n",
         {"section title with no blank line before it, line 3: === /file",
          "section title out of sequence, level 3 after 1, line 5: ==== download"}},
        {"after a list item, its anchor line with it",
         "== C\n\n* {empty}\n[[_d]]\n== D\n",
         {"section title with no blank line before it, line 5: == D"}},
        {"right after another title", "== C\n=== D\n", {"section title with no blank line before it, line 2: === D"}},
        {"a level skipped",
         "== C\n\n==== e\n\n=== f\n",
         {"section title out of sequence, level 3 after 1, line 3: ==== e"}},
        {"the first title two levels down",
         "=== C\n",
         {"section title out of sequence, level 2 after 0, line 1: === C"}},
        {"look-alikes that are no titles", "text\n====\n==x\n==== \n======= seven\n|===\na == b\n&#61;= c\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::titleFaults(c.document), c.faults);
    }
    // Both kinds of fault of one document, those of its links first.
    EXPECT_EQ(test::documentFaults("== C\nText\n=== D\nSee <<_x>>\n"),
              (std::vector<std::string>{"link to no anchor: _x",
                                        "section title with no blank line before it, line 3: === D"}));
}

}  // namespace
}  // namespace cli
