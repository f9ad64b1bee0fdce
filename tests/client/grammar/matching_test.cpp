// Matching, furthest-error merging and completion over small grammars built in
// the tests: the protocol's shared types, word nodes, choices, argument sets
// and optional parts.
#include <gtest/gtest.h>

#include "grammarTestSupport.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "sensitiveString.h"

namespace cli {
namespace {

using test::candidates;
using test::completeWords;
using test::expected;
using test::near;
using test::parseError;
using test::parseName;
using test::terminal;
using test::TestSession;
using test::values;
using test::words;

// The node accepts prefix alone as the short spelling and prefix plus rest as the full one, so an
// empty rest leaves a single spelling. Matching ignores case unless caseSensitive is set.
ParseNodePtr keyword(const std::string& prefix, const std::string& rest, const ParseNodePtr& next,
                     bool caseSensitive = false) {
    return std::make_shared<AbstractKeyword>(prefix, rest, next, caseSensitive, "");
}

// ---- protocol types ---------------------------------------------------------

TEST(ParseProtocol, TerminalTakesOnlyAnExhaustedLine) {
    // The name given to a terminal comes back as the parse result, so a test can tell which path
    // through a grammar took the line.
    auto end = terminal("t");
    EXPECT_EQ(parseName(*end, {}), "t");
    EXPECT_EQ(parseError(*end, words({"extra", "more"})), near("extra"));
    const std::vector<std::string> tokens = words({"x", "y"});
    try {
        end->parse(tokens.cbegin(), tokens.cend());
        ADD_FAILURE() << "surplus words parsed";
    } catch (const UnexpectedTokenException& e) {
        // tokensLeft counts from the offending word to the end of the line. Here nothing was
        // taken, so both "x" and "y" are left.
        EXPECT_EQ(e.tokensLeft, 2u);
    }
}

TEST(ParseProtocol, MergeKeepsFurthestFailureAndUnitesTies) {
    // Fewer tokens left means the parse got further. This error stopped with three words to go,
    // while the two missing-parameter errors below stopped at the very end, with none left.
    CommandLineParsingException a(3);
    a.nearTokens.insert("x");
    CommandLineParsingException b = MandatoryParameterMissingException("zeta");
    CommandLineParsingException c = MandatoryParameterMissingException("Alpha");

    // Starting at 4 makes the seed weaker than every error merged into it. The merges go 4 to 3
    // with "x", then to 0 with "zeta", which drops "x"; "Alpha" ties at 0 and is added.
    CommandLineParsingException acc(4);
    acc.merge(a);
    acc.merge(b);
    acc.merge(c);
    acc.merge(UnexpectedTokenException("late", 2));  // failed earlier: ignored
    EXPECT_EQ(acc.tokensLeft, 0u);
    EXPECT_FALSE(acc.empty);
    // Sorted byte-wise: upper case first.
    EXPECT_EQ(acc.getMessage(), expected("\"Alpha\", \"zeta\""));

    // The same failures in the other order give the same error.
    CommandLineParsingException other(4);
    // Here the best error comes first: 0 left with "Alpha". The later errors with 2 and 3 tokens
    // left change nothing, and "zeta" ties and joins.
    other.merge(c);
    other.merge(UnexpectedTokenException("late", 2));
    other.merge(b);
    other.merge(a);
    EXPECT_EQ(other.getMessage(), acc.getMessage());

    // An error without sets adds nothing; empty follows the sets.
    CommandLineParsingException blank(5);
    // Both errors have 5 tokens left, so they tie, but there is no text to unite. The message
    // stays empty, while what() still gives the fixed class name.
    CommandLineParsingException none(5);
    blank.merge(none);
    EXPECT_TRUE(blank.empty);
    EXPECT_EQ(blank.getMessage(), "");
    EXPECT_EQ(std::string(blank.what()), "CommandLineParsingException");
}

TEST(ParseProtocol, CompletionMergeSkipsNoMatchAndKeepsOrder) {
    CompletionResult acc;
    CompletionResult one;
    one.candidates = {"b", "a"};
    CompletionResult skipped = CompletionResult::makeNoMatch();
    // A no-match result is dropped as a whole on merging. The candidate is put in on purpose, to
    // show that the noMatch flag decides and not an empty list.
    skipped.candidates = {"never"};
    CompletionResult two;
    two.candidates = {"a"};
    two.lastTokenConsumed = true;
    acc.merge(one);
    acc.merge(skipped);
    acc.merge(two);
    // Candidates are appended in merge order without sorting or removing duplicates, so "a" from
    // the first and the third result appears twice.
    EXPECT_EQ(candidates(acc), words({"b", "a", "a"}));
    EXPECT_TRUE(acc.lastTokenConsumed);
    EXPECT_FALSE(acc.noMatch);
}

TEST(ParseProtocol, InternedTextsAndEndMarkerAreShared) {
    // The second text is joined at run time, so the two calls get separate string objects with
    // equal content.
    EXPECT_EQ(internString("volume"), internString(std::string("vol") + "ume"));
    ParseNodePtr a = NullParseNode::instance();
    ParseNodePtr b = NullParseNode::instance();
    EXPECT_EQ(a.get(), b.get());
    const std::vector<std::string> none;
    // The end marker fills the successor slot of nodes whose inner paths end by themselves.
    // Parsing into it throws instead of accepting the line, even when no words are left.
    EXPECT_THROW(a->parse(none.cbegin(), none.cend()), std::runtime_error);
    EXPECT_TRUE(a->complete(none.cbegin(), none.cend(), false).noMatch);
}

TEST(ParseProtocol, MemberWrapperCountsOnlySuccessfulPaths) {
    // useCount tells whether a member has been used on the current path. A failed try must take
    // its count back, or the member would look used when another path is tried.
    auto wrapper = std::make_shared<MaybeParseNode>(keyword("go", "", terminal()), false);
    EXPECT_THROW(parseName(*wrapper, words({"stop"})), CommandLineParsingException);
    EXPECT_EQ(wrapper->useCount, 0);
    EXPECT_EQ(parseName(*wrapper, words({"go"})), "done");
    // The count stays raised after a successful parse. The argument set tests parse new lines with
    // the same grammar after a success, so a set must not take a count left by an earlier line for
    // a use in the new one.
    EXPECT_EQ(wrapper->useCount, 1);
    // Completion leaves the count as it found it, here at the 1 set by the parse before.
    completeWords(*wrapper, words({"zz"}), false);
    EXPECT_EQ(wrapper->useCount, 1);
}

TEST(ParseProtocol, ComparisonFunctions) {
    // The last argument is the number of characters that must agree: "create" and "cr" are
    // compared over 2.
    EXPECT_TRUE(equalPrefixCaseSensitive("create", "cr", 2));
    EXPECT_FALSE(equalPrefixCaseSensitive("create", "CR", 2));
    EXPECT_FALSE(equalPrefixCaseSensitive("cr", "create", 3));  // the shorter text ends first
    EXPECT_TRUE(equalPrefixCaseInsensitive("CREATE", "crEAte", 6));
    // Over three characters "cra" differs from "cre", so the matching first two are not enough.
    EXPECT_FALSE(equalPrefixCaseInsensitive("crate", "create", 3));
    EXPECT_TRUE(lessCaseInsensitive("alpha", "Beta"));
    EXPECT_FALSE(lessCaseInsensitive("Beta", "alpha"));
    // Texts that differ only in case must not be less than each other in either direction; a
    // strict ordering, as sorting needs it, depends on this.
    EXPECT_FALSE(lessCaseInsensitive("Same", "sAME"));
}

class CountingSecret : public SensitiveString {
public:
    // Counting the calls lets the test see exactly when the guard acts on the secret.
    void protect() override { ++protects; }
    int protects = 0;
};

// The guard calls protect() when its scope ends, provided it is armed at that moment. It starts
// armed by default, and a null target is allowed and does nothing.
TEST(ParseProtocol, ArmedGuardProtectsTheSecretAgain) {
    CountingSecret secret;
    { utils::invokeIfArmed guard(&secret); }
    EXPECT_EQ(secret.protects, 1);
    {
        utils::invokeIfArmed guard(&secret);
        guard.disarm();
    }
    EXPECT_EQ(secret.protects, 1);
    try {
        // This guard starts disarmed and is armed later. The exception leaves the scope, and stack
        // unwinding still runs the guard, which raises the count from 1 to 2.
        utils::invokeIfArmed guard(&secret, false);
        guard.arm();
        throw std::runtime_error("left by an exception");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(secret.protects, 2);
    { utils::invokeIfArmed nothing(nullptr); }
}

// ---- keywords, flags, enumerated values ---------------------------------------

TEST(WordNodes, KeywordTakesOnlyShortAndFullSpelling) {
    auto node = keyword("cr", "eate", terminal());
    for (const char* ok : {"cr", "CR", "create", "CREATE"}) EXPECT_EQ(parseName(*node, {ok}), "done") << ok;
    // Anything between the two spellings is refused: "cre" is longer than the short "cr" but is
    // not yet "create". A parser that took unique starts would accept it.
    for (const char* bad : {"cre", "creat", "c", "createx"}) {
        EXPECT_EQ(parseError(*node, {bad}), near(bad)) << bad;
    }
    // A missing keyword is reported by its full spelling only; the short form is not named.
    EXPECT_EQ(parseError(*node, {}), expected("\"create\""));

    // The last argument says whether the final word is finished. While it is still being typed,
    // any start of the full spelling offers the whole word, though parsing would reject it.
    auto r = completeWords(*node, words({"cre"}), false);
    EXPECT_EQ(candidates(r), words({"create"}));
    EXPECT_FALSE(r.lastTokenConsumed);
    // A fully typed word is still offered, and lastTokenConsumed now tells the caller that the
    // word is already complete.
    r = completeWords(*node, words({"create"}), false);
    EXPECT_EQ(candidates(r), words({"create"}));
    EXPECT_TRUE(r.lastTokenConsumed);
    EXPECT_TRUE(completeWords(*node, words({"x"}), false).noMatch);
    // Once finished, the word must be one of the real spellings, so "cre" no longer matches.
    EXPECT_TRUE(completeWords(*node, words({"cre"}), true).noMatch);
}

TEST(WordNodes, CaseSensitiveKeywordAndFlag) {
    auto kw = keyword("Go", "", terminal(), true);
    EXPECT_EQ(parseError(*kw, {"go"}), near("go"));
    // The dash goes before both spellings, giving "-p" and "-port". Usage shows only the full one,
    // with a leading space so that the parts of a line can be strung together.
    auto flag = std::make_shared<AbstractFlag>("p", "ort", terminal(), false, "", false);
    EXPECT_EQ(parseName(*flag, {"-p"}), "done");
    EXPECT_EQ(parseName(*flag, {"-PORT"}), "done");
    EXPECT_EQ(parseError(*flag, {"-po"}), near("-po"));
    EXPECT_EQ(test::usage(*flag), " -port");
}

TEST(WordNodes, NoOpVariantsNeverOfferTheirOwnWord) {
    auto next = keyword("now", "", terminal());
    auto noop = std::make_shared<NoOpKeyword>("help", "", next, true, "");
    // The successor "now" is not offered here either: it becomes reachable only after "help" has
    // been finished, as the call with true below shows.
    EXPECT_TRUE(candidates(completeWords(*noop, {}, false)).empty());
    EXPECT_TRUE(candidates(completeWords(*noop, words({"help"}), false)).empty());
    // An ordinary keyword would offer its word for such a start; this node reports no match.
    EXPECT_TRUE(completeWords(*noop, words({"he"}), false).noMatch);
    auto r = completeWords(*noop, words({"help"}), true);
    EXPECT_EQ(candidates(r), words({"now"}));
    EXPECT_TRUE(r.lastTokenConsumed);
    EXPECT_EQ(parseName(*noop, {"help", "now"}), "done");
}

TEST(WordNodes, PropertyKeywordUndoesItsStoreWhenTheRestFails) {
    TestSession s;
    auto next = keyword("now", "", terminal());
    auto kw =
        std::make_shared<AbstractPropertyKeyword>("go", "", next, false, "", VersionNotes(), "went", 7, &s.context);
    // "go" matches, but "later" does not fit the successor. The context must then hold nothing
    // under id 7, or a failed line would leave a value for a command that never parsed.
    EXPECT_THROW(parseName(*kw, {"go", "later"}), CommandLineParsingException);
    EXPECT_EQ(s.context.root->findValues(7), nullptr);
    EXPECT_EQ(parseName(*kw, {"go", "now"}), "done");
    // The stored text is the configured "went", not the typed word "go".
    EXPECT_EQ(values(*s.context.root, 7), words({"went"}));
}

TEST(WordNodes, EnumeratedValues) {
    TestSession s;
    using Entry = AbstractEnumeratedValue::Entry;
    // The number in each entry is the id under which its value is stored. These two entries differ
    // only in case, and "foo" still parses because an exact match is preferred over the one that
    // ignores case.
    auto exact = std::make_shared<AbstractEnumeratedValue>(std::vector<Entry>{{"Foo", "Foo", 3}, {"foo", "foo", 3}},
                                                           terminal(), &s.context);
    EXPECT_EQ(parseName(*exact, {"foo"}), "done");
    EXPECT_EQ(values(*s.context.root, 3), words({"foo"}));

    // Now "foo" equals neither entry exactly and both when case is ignored. There is no way to
    // choose, so the word is rejected and nothing is stored.
    auto twins = std::make_shared<AbstractEnumeratedValue>(std::vector<Entry>{{"Foo", "Foo", 4}, {"FOO", "FOO", 4}},
                                                           terminal(), &s.context);
    EXPECT_EQ(parseError(*twins, {"foo"}), near("foo"));
    EXPECT_EQ(s.context.root->findValues(4), nullptr);

    // The entries are deliberately unsorted. Errors list them byte-wise, which puts "Beta" before
    // "alpha", while usage and completion keep the order given here.
    auto list = std::make_shared<AbstractEnumeratedValue>(
        std::vector<Entry>{{"zeta", "zeta", 5}, {"Beta", "Beta", 5}, {"alpha", "alpha", 0}}, terminal(), &s.context);
    EXPECT_EQ(parseError(*list, {}), expected("\"Beta\", \"alpha\", \"zeta\""));
    EXPECT_EQ(parseName(*list, {"ALPHA"}), "done");  // id 0 stores nothing
    EXPECT_EQ(s.context.root->findValues(0), nullptr);
    EXPECT_EQ(test::usage(*list), " { zeta | Beta | alpha }");

    auto r = completeWords(*list, {}, false);
    EXPECT_EQ(candidates(r), words({"zeta", "Beta", "alpha"}));
    EXPECT_TRUE(r.lastTokenConsumed);
    EXPECT_EQ(candidates(completeWords(*list, words({"be"}), false)), words({"Beta"}));
    // The offered text has the entry's own case, not the typed one. Unlike a keyword, a fully
    // typed value leaves lastTokenConsumed false.
    r = completeWords(*list, words({"beta"}), false);
    EXPECT_EQ(candidates(r), words({"Beta"}));
    EXPECT_FALSE(r.lastTokenConsumed);
    EXPECT_TRUE(completeWords(*list, words({"q"}), false).noMatch);
}

TEST(WordNodes, PlusMinusFlag) {
    TestSession s;
    // The descending value is passed before the ascending one; swapping the two would reverse what
    // "size-" and "size+" store.
    auto flag = std::make_shared<AbstractPlusMinusFlag>("size", terminal(), "", &s.context, "size.desc", "size.asc");
    EXPECT_EQ(parseName(*flag, {"size"}), "done");
    EXPECT_EQ(parseName(*flag, {"SIZE+"}), "done");
    EXPECT_EQ(parseName(*flag, {"size-"}), "done");
    // The bare word counts as ascending. The three parses share one context without a reset, so
    // their values add up in order.
    EXPECT_EQ(values(*s.context.root, -4), words({"size.asc", "size.asc", "size.desc"}));
    EXPECT_EQ(parseError(*flag, {"size*"}), near("size*"));
    EXPECT_EQ(parseError(*flag, {}), expected("\"size[+|-]\""));
    // The signed forms are offered only once the whole word stands there; a mere start yields just
    // the bare word. With a sign already typed there is nothing left to add.
    EXPECT_EQ(candidates(completeWords(*flag, words({"size"}), false)), words({"size", "size-", "size+"}));
    EXPECT_EQ(candidates(completeWords(*flag, words({"si"}), false)), words({"size"}));
    EXPECT_TRUE(completeWords(*flag, words({"size+"}), false).noMatch);
    EXPECT_EQ(test::usage(*flag), " size[+|-]");
}

TEST(WordNodes, BooleanWords) {
    TestSession s;
    const auto definition = test::booleanDefinition();
    const std::int32_t id = definition->instanceNumber_;
    auto node = createBooleanValueNodes(*definition, terminal(), &s.context);
    for (const char* word : {"Y", "True", "no", "F", "yes", "t", "n", "FALSE"}) {
        EXPECT_EQ(parseName(*node, {word}), "done") << word;
    }
    // Each spelling is reduced to "yes" or "no" before it is stored: "Y" and "True" give "yes",
    // "no" and "F" give "no", and so on through the list.
    EXPECT_EQ(values(*s.context.root, id), words({"yes", "yes", "no", "no", "yes", "yes", "no", "no"}));
    // Only the single letter and the full word count, so "ye" and "fals" fail. The size check
    // below confirms that neither added a ninth value.
    EXPECT_EQ(parseError(*node, {"ye"}), near("ye"));
    EXPECT_EQ(parseError(*node, {"fals"}), near("fals"));
    EXPECT_EQ(values(*s.context.root, id).size(), 8u);
}

// ---- choices, argument sets, optional parts ---------------------------------

TEST(Choices, MergedErrorsOfAlternatives) {
    std::vector<ParseNodePtr> alts = {keyword("create", "", terminal("c")), keyword("delete", "", terminal("d"))};
    // Each alternative ends in its own terminal, so the choice gets the end marker as successor
    // and the returned name shows which alternative won.
    auto choice = std::make_shared<AbstractChoice>(alts, NullParseNode::instance(), false);
    EXPECT_EQ(parseName(*choice, {"delete"}), "d");
    // Both alternatives fail at the same word and each reports it, yet the merged error names it
    // once because the texts are kept as a set.
    EXPECT_EQ(parseError(*choice, {"remove"}), near("remove"));
    EXPECT_EQ(parseError(*choice, {}), expected("\"create\", \"delete\""));
    EXPECT_EQ(test::usage(*choice), " { create | delete }");
}

TEST(Choices, FurthestFailureWinsInEitherOrder) {
    // "show all extra" fails at "extra" on one path and at "all" on the other.
    auto deep = keyword("show", "", keyword("all", "", terminal()));
    // Both alternatives start with "show", so the choice cannot settle on the first one whose
    // first word fits; it has to try the rest of each path.
    auto shallow = keyword("show", "", keyword("some", "", terminal()));
    for (bool swap : {false, true}) {
        std::vector<ParseNodePtr> alts =
            swap ? std::vector<ParseNodePtr>{shallow, deep} : std::vector<ParseNodePtr>{deep, shallow};
        auto choice = std::make_shared<AbstractChoice>(alts, NullParseNode::instance(), false);
        // The deep path stops with one word left, the shallow one with two, so only "extra" is
        // reported. For plain "show" both stop with none left and their expectations are united.
        EXPECT_EQ(parseError(*choice, {"show", "all", "extra"}), near("extra"));
        EXPECT_EQ(parseError(*choice, {"show"}), expected("\"all\", \"some\""));
    }
}

TEST(Choices, EmptyAndAllOptionalChoicesGoToTheSuccessor) {
    auto empty = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{}, terminal("next"), false);
    EXPECT_EQ(parseName(*empty, {}), "next");
    // This alternative can be skipped entirely. With every alternative like that, an empty line
    // falls through to the successor, just as it does for a choice without alternatives.
    auto opt = std::make_shared<AbstractOptional>(keyword("verbose", "", NullParseNode::instance()),
                                                  NullParseNode::instance());
    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{opt}, terminal("next"), false);
    EXPECT_EQ(parseName(*choice, {}), "next");
    // Completion asks only the alternatives.
    EXPECT_EQ(candidates(completeWords(*choice, {}, false)), words({"verbose"}));
}

// create -name <name> [-size <size>] [-tag <tag>]... as an argument set.
struct CreateGrammar {
    explicit CreateGrammar(SessionContext* session, bool repeatableName = false) {
        // Member values need a successor before the set exists, and the set needs its members. The
        // back edge breaks this circle: it is created first and gets its target at the end.
        cycle = std::make_shared<CycleBack>();
        auto nameValue = std::make_shared<AbstractBareArgument>("<name>", cycle, session, 1);
        auto nameFlag = std::make_shared<AbstractFlag>("name", "", nameValue, false, "Name of the volume.", true);
        auto sizeValue = std::make_shared<AbstractBareArgument>("<size>", cycle, session, 2);
        auto sizeFlag = std::make_shared<AbstractFlag>("size", "", sizeValue, false, "", true);
        // Both ways through the optional part lead to the back edge: after the size value, and
        // when the part is skipped.
        auto sizeOptional = std::make_shared<AbstractArgSetOptional>(sizeFlag, cycle);
        auto tagValue = std::make_shared<AbstractBareArgument>("<tag>", cycle, session, 3);
        auto tagFlag = std::make_shared<AbstractFlag>("tag", "", tagValue, false, "", true);
        auto tagOptional = std::make_shared<AbstractArgSetOptional>(tagFlag, cycle);
        // The second argument of each wrapper says whether the member may be used more than once.
        // The name is mandatory because it is not wrapped in an optional part.
        set = std::make_shared<AbstractArgSet>(
            std::vector<MaybeParseNodePtr>{std::make_shared<MaybeParseNode>(nameFlag, repeatableName),
                                           std::make_shared<MaybeParseNode>(sizeOptional, false),
                                           std::make_shared<MaybeParseNode>(tagOptional, true)},
            terminal("create"));
        // Without this assignment the first value parsed would run into a back edge that has no
        // set, which throws std::logic_error.
        cycle->target = set;
        root = keyword("create", "", set);
    }
    std::shared_ptr<CycleBack> cycle;
    std::shared_ptr<AbstractArgSet> set;
    ParseNodePtr root;
};

TEST(ArgumentSets, MembersInAnyOrderEachOnce) {
    TestSession s;
    CreateGrammar g(&s.context);
    EXPECT_EQ(parseName(*g.root, {"create", "-name", "v1", "-size", "10"}), "create");
    // Values gather across parses of one context. Without the reset, id 1 would hold "v1" twice
    // after the next line.
    s.context.reset();
    EXPECT_EQ(parseName(*g.root, {"create", "-size", "10", "-name", "v1"}), "create");
    EXPECT_EQ(values(*s.context.root, 1), words({"v1"}));
    EXPECT_EQ(values(*s.context.root, 2), words({"10"}));
    s.context.reset();
    // A repeatable member may come again.
    EXPECT_EQ(parseName(*g.root, {"create", "-tag", "a", "-name", "v", "-tag", "b"}), "create");
    EXPECT_EQ(values(*s.context.root, 3), words({"a", "b"}));
    s.context.reset();

    // The first "-size" uses the member up, so the second is an unknown word at that point. The
    // missing "-name" is not reported, as the line still has words left.
    EXPECT_EQ(parseError(*g.root, {"create", "-size", "1", "-size", "2", "-name", "x"}), near("-size"));
    EXPECT_EQ(parseError(*g.root, {"create", "-size", "1"}), expected("\"-name\""));
    // Only the mandatory member is asked for; the unused optional ones stay out of the message.
    EXPECT_EQ(parseError(*g.root, {"create"}), expected("\"-name\""));
    // An optional member begun and broken further on reports its own failure.
    EXPECT_EQ(parseError(*g.root, {"create", "-name", "x", "-size"}), expected("\"<size>\""));
    // Every failed try left nothing behind.
    EXPECT_TRUE(s.context.root->values.empty());
}

TEST(ArgumentSets, EmptySetAndBrokenBackEdge) {
    // A set without members passes the line straight to its successor, which also reports the
    // surplus word.
    AbstractArgSet empty(std::vector<MaybeParseNodePtr>{}, terminal("after"));
    EXPECT_EQ(parseName(empty, {}), "after");
    EXPECT_EQ(parseError(empty, {"x"}), near("x"));
    // A back edge whose set is gone is a faulty grammar, reported as such.
    CycleBack orphan;
    const std::vector<std::string> none;
    EXPECT_THROW(orphan.parse(none.cbegin(), none.cend()), std::logic_error);
    EXPECT_THROW(orphan.complete(none.cbegin(), none.cend(), false), std::logic_error);
}

TEST(ArgumentSets, RepeatableMandatoryMemberUsedOnceLetsTheSetEnd) {
    TestSession s;
    CreateGrammar g(&s.context, true);
    // One use satisfies the mandatory member, and being repeatable does not make the set wait for
    // another. The next line shows that a second use is still taken.
    EXPECT_EQ(parseName(*g.root, {"create", "-name", "a"}), "create");
    EXPECT_EQ(parseName(*g.root, {"create", "-name", "a", "-name", "b"}), "create");
}

TEST(ArgumentSets, CompletionOffersUnusedMembersThenTheSuccessor) {
    TestSession s;
    CreateGrammar g(&s.context);
    // The line ends in a finished word, so the next possible words are wanted. They come in member
    // order, whether mandatory or optional.
    auto r = completeWords(*g.root, words({"create"}), true);
    EXPECT_EQ(candidates(r), words({"-name", "-size", "-tag"}));
    r = completeWords(*g.root, words({"create", "-name", "x", "-si"}), false);
    EXPECT_EQ(candidates(r), words({"-size"}));
    // Name and size are used up on this path and drop out. Only the repeatable tag remains, since
    // the terminal behind the set offers no word.
    r = completeWords(*g.root, words({"create", "-name", "x", "-size", "1"}), true);
    EXPECT_EQ(candidates(r), words({"-tag"}));
    EXPECT_TRUE(completeWords(*g.root, words({"delete"}), false).noMatch);
}

TEST(OptionalParts, UnbegunPartAsksForNothingBegunPartReportsItsFailure) {
    // Without a session and with id 0 this value stores nothing, so the test concerns only the
    // path taken. It ends in its own terminal, and "-limit 4" therefore parses without "now".
    auto value = std::make_shared<AbstractBareArgument>("<n>", terminal("limited"), nullptr, 0);
    auto part = std::make_shared<AbstractOptional>(std::make_shared<AbstractFlag>("limit", "", value, false, "", true),
                                                   keyword("now", "", terminal("plain")));
    EXPECT_EQ(parseName(*part, {"now"}), "plain");
    EXPECT_EQ(parseName(*part, {"-limit", "4"}), "limited");
    EXPECT_EQ(parseError(*part, {}), expected("\"now\""));
    // The skipped path fails at "-limit" with one word left, the begun path after it with none.
    // The furthest failure wins, so the missing value is named and not "now".
    EXPECT_EQ(parseError(*part, {"-limit"}), expected("\"<n>\""));
    EXPECT_EQ(test::usage(*part), " [ -limit <n> ] now");
    auto r = completeWords(*part, {}, false);
    EXPECT_EQ(candidates(r), words({"-limit", "now"}));
}

TEST(OptionalParts, CycleBackAndBreakAreInvisible) {
    TestSession s;
    CreateGrammar g(&s.context);
    rapidjson::Document doc;
    EXPECT_TRUE(g.cycle->getJson(doc.GetAllocator()).IsNull());
    // The back edge prints nothing. If it printed its target, usage would go from the set to a
    // member and back to the set without end.
    EXPECT_EQ(test::usage(*g.cycle), "");
    auto stop = std::make_shared<BreakUsageAndHelp>(terminal());
    EXPECT_EQ(test::usage(*stop), "");
    EXPECT_EQ(parseName(*stop, {}), "done");
    EXPECT_EQ(test::usage(*g.root), " create -name <name> [ -size <size> ] [ -tag <tag> ]");
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

// ---- completion over a small command set ---------------------------------------

// create -name <name> [-kind {thin | thick | Thick}]
// credit <amount>
// show [<sort field>[+|-]]
struct CommandSet {
    explicit CommandSet(SessionContext* session) {
        // The members return to the set through this back edge, so its target must be assigned
        // once the set has been built.
        auto cycle = std::make_shared<CycleBack>();
        auto nameValue = std::make_shared<AbstractBareArgument>("<name>", cycle, session, 1);
        auto nameFlag = std::make_shared<AbstractFlag>("name", "", nameValue, false, "", true);
        using Entry = AbstractEnumeratedValue::Entry;
        // "thick" and "Thick" are both entries so that the tests can reach the ambiguous case,
        // while "thin" stays unique in any case.
        auto kinds = std::make_shared<AbstractEnumeratedValue>(
            std::vector<Entry>{{"thin", "thin", 2}, {"thick", "thick", 2}, {"Thick", "Thick", 2}}, cycle, session);
        auto kindFlag = std::make_shared<AbstractFlag>("kind", "", kinds, false, "", true);
        auto set = std::make_shared<AbstractArgSet>(
            std::vector<MaybeParseNodePtr>{
                std::make_shared<MaybeParseNode>(nameFlag, false),
                std::make_shared<MaybeParseNode>(std::make_shared<AbstractArgSetOptional>(kindFlag, cycle), false)},
            terminal("create"));
        cycle->target = set;
        auto create = keyword("create", "", set);
        auto credit =
            keyword("credit", "", std::make_shared<AbstractBareArgument>("<amount>", terminal("credit"), session, 3));
        auto size =
            std::make_shared<AbstractPlusMinusFlag>("size", terminal("show"), "", session, "size.desc", "size.asc");
        auto name =
            std::make_shared<AbstractPlusMinusFlag>("name", terminal("show"), "", session, "name.desc", "name.asc");
        // Usage shows the given text instead of the two alternatives; parsing and completion still
        // work with "size" and "name".
        auto sort = std::make_shared<ObfuscatedChoice>(std::vector<ParseNodePtr>{size, name}, NullParseNode::instance(),
                                                       true, "<sort field>[+|-]");
        // Each sort field ends in its own terminal, so at most one can follow "show". The optional
        // part lets "show" stand alone as well.
        auto show = keyword("sh", "ow", std::make_shared<AbstractOptional>(sort, terminal("show")));
        root = std::make_shared<RootOperationChoice>(std::vector<ParseNodePtr>{create, credit, show},
                                                     NullParseNode::instance(), false);
    }
    std::shared_ptr<RootOperationChoice> root;
};

TEST(Completion, CandidatesOfASmallCommandSet) {
    TestSession s;
    CommandSet g(&s.context);
    struct Case {
        std::vector<std::string> tokens;
        // True when the last word is finished and completion is to offer what may follow it.
        bool ended;
        std::vector<std::string> expect;
        bool lastTokenConsumed;
    };
    const Case cases[] = {
        // Nothing typed: every action word; several candidates clear the flag.
        {{}, false, {"create", "credit", "show"}, false},
        // An ambiguous start offers both words.
        {{"cre"}, false, {"create", "credit"}, false},
        // A unique start offers its word, not yet consumed.
        {{"crea"}, false, {"create"}, false},
        // The short spelling is a whole word already.
        {{"sh"}, false, {"show"}, true},
        {{"create"}, true, {"-name", "-kind"}, false},
        {{"create", "-k"}, false, {"-kind"}, false},
        // The enumerated words after -kind: exact, case-insensitive twins, start.
        {{"create", "-kind"}, true, {"thin", "thick", "Thick"}, false},
        {{"create", "-kind", "th"}, false, {"thin", "thick"}, false},
        {{"create", "-kind", "THICK"}, false, {"thick", "Thick"}, false},
        {{"create", "-kind", "THIN"}, false, {"thin"}, false},
        {{"create", "-kind", "thin"}, true, {"-name"}, true},
        // The mandatory -name used: only the unused optional member and the end.
        {{"create", "-name", "v"}, true, {"-kind"}, true},
        {{"credit", "12"}, false, {}, false},
        {{"show", "si"}, false, {"size"}, false},
        {{"show", "size"}, false, {"size", "size-", "size+"}, false},
        {{"show"}, true, {"size", "name"}, false},
    };
    // For "THICK" no entry matches exactly, so both twins are offered, while "th" brings only the
    // entries that begin with it in lower case. "credit 12" has no candidates, yet it is a match,
    // because a free value may still be typed on.
    for (const Case& c : cases) {
        const CompletionResult r = completeWords(*g.root, c.tokens, c.ended);
        // The last word is attached to each check, since a failure in the loop would not otherwise
        // show which case it came from.
        const std::string where = c.tokens.empty() ? "<none>" : c.tokens.back();
        EXPECT_EQ(candidates(r), c.expect) << where;
        EXPECT_EQ(r.lastTokenConsumed, c.lastTokenConsumed) << where;
        EXPECT_FALSE(r.noMatch) << where;
    }
    // A finished ambiguous word matches nothing; the root choice still answers.
    EXPECT_TRUE(candidates(completeWords(*g.root, words({"cre"}), true)).empty());
    // Completion stores nothing.
    EXPECT_TRUE(s.context.root->values.empty());
}

TEST(Completion, ParsingTheSameSetReportsAmbiguityAndMissingWords) {
    TestSession s;
    CommandSet g(&s.context);
    // Only the short and the full spelling match: a unique start is no word.
    EXPECT_EQ(parseError(*g.root, {"crea"}), near("crea"));
    // All three actions fail with no words left, so their expectations are united. "show" appears
    // in full although "sh" would do.
    EXPECT_EQ(parseError(*g.root, {}), expected("\"create\", \"credit\", \"show\""));
    // The case-insensitive word that fits two entries is ambiguous.
    EXPECT_EQ(parseError(*g.root, {"create", "-name", "v", "-kind", "THICK"}), near("THICK"));
    // The typed "THIN" fits one entry only, and that entry's own text "thin" is what gets stored.
    EXPECT_EQ(parseName(*g.root, {"create", "-name", "v", "-kind", "THIN"}), "create");
    EXPECT_EQ(values(*s.context.root, 2), words({"thin"}));
    // Here the words are sorted byte-wise, with "Thick" first, while completion lists them in
    // entry order.
    EXPECT_EQ(parseError(*g.root, {"create", "-kind"}), expected("\"Thick\", \"thick\", \"thin\""));
    s.context.reset();
    EXPECT_EQ(parseName(*g.root, {"SH", "size-"}), "show");
    EXPECT_EQ(values(*s.context.root, -4), words({"size.desc"}));
    // After "size" the line must end. Skipping the sort field would fail earlier, at "size", so
    // the error names the surplus "name".
    EXPECT_EQ(parseError(*g.root, {"show", "size", "name"}), near("name"));
    EXPECT_EQ(test::usage(*g.root),
              " { create -name <name> [ -kind { thin | thick | Thick } ] | credit <amount> |"
              " show [ <sort field>[+|-] ] }");
}

}  // namespace
}  // namespace cli
