// The check that every link of a document lands on exactly one anchor, on
// small documents: it finds what keeps a link from landing and passes a
// document whose links all land.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/docs/docTestSupport.h"

namespace cli {
namespace {

TEST(AnchorCheck, FindsWhatKeepsALinkFromLanding) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> faults;
    };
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

}  // namespace
}  // namespace cli
