// The Fluent runtime: syntax, placeables, references, select expressions,
// plural categories and the errors that make a lookup fail.
#include <gtest/gtest.h>

#include "i18n/fluent.hpp"

namespace zorvik::i18n {
namespace {

// Gives a test a ready bundle holding one text. The move is needed because the bundle sits inside
// the result of create, where a plain return would copy it.
Bundle bundle_of(std::string_view language, std::string_view text) {
    auto bundle = Bundle::create(language);
    EXPECT_TRUE(bundle);
    auto added = bundle->add_resource(text);
    EXPECT_TRUE(added) << (added ? "" : added.error().detail);
    return std::move(*bundle);
}

TEST(I18nFluent, PluralCategories) {
    struct Case {
        const char* language;
        const char* number;
        std::optional<std::string_view> category;
    };
    // In English "1.0" is "other" because its fraction digit counts, while a sign or a leading
    // zero changes nothing. In Polish only 1 itself is "one", so 21 and 1000001 are "many";
    // endings 2 to 4 are "few" except 12 to 14, so 22 and 122 are "few" but 112 is "many". The
    // long number does not fit in 64 bits, yet its last digits 04 must still give "few". Text that
    // is not a number has no category.
    const std::vector<Case> cases = {
        {"en", "1", "one"},      {"en", "0", "other"},    {"en", "2", "other"},   {"en", "1.0", "other"},
        {"en", "-1", "one"},     {"en", "01", "one"},     {"pl", "1", "one"},     {"pl", "2", "few"},
        {"pl", "4", "few"},      {"pl", "5", "many"},     {"pl", "11", "many"},   {"pl", "12", "many"},
        {"pl", "14", "many"},    {"pl", "21", "many"},    {"pl", "22", "few"},    {"pl", "112", "many"},
        {"pl", "122", "few"},    {"pl", "0", "many"},     {"pl", "1.5", "other"}, {"pl", "1000001", "many"},
        {"pl", "10000000000000000000000000004", "few"},  {"pl-PL", "3", "few"},
        {"en", "abc", std::nullopt}, {"en", "", std::nullopt}, {"en", "1.", std::nullopt}, {"en", "1,5", std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(plural_category(tc.language, tc.number), tc.category) << tc.language << " " << tc.number;
}

TEST(I18nFluent, LanguageIdentifiers) {
    // Parts may be joined by a hyphen or an underscore. The bad list has a first part of the wrong
    // length, a digit in the language, empty parts and a space.
    for (const char* ok : {"en", "pl", "pt-BR", "sr-Latn-RS", "de_DE", "yue"}) EXPECT_TRUE(is_language_identifier(ok)) << ok;
    for (const char* bad : {"", "e", "english1", "en-", "-en", "en--US", "en US", "abcd"}) {
        EXPECT_FALSE(is_language_identifier(bad)) << bad;
    }
    EXPECT_FALSE(Bundle::create("not a tag"));
}

TEST(I18nFluent, FormatsPatterns) {
    // The bundle is Polish so that one resource can reach all four categories of the "files"
    // message. In "multi" the indent common to its lines is dropped and only the two extra spaces
    // before "indented" stay.
    Bundle b = bundle_of("pl", R"(# comment
## group comment
plain = Just text
placeable = Copy { $name }
tight = Preview: {$example}
literal = { "{" }braces{ "}" } and { 42 } and { "\u0041\"" }
-brand = Zorvik
uses-term = Thanks for { -brand }!
ref = See: { plain }
multi =
    First line
      indented
    last
inline-multi = Start
    continued
with-attr = Value
    .tooltip = The tip
only-attr =
    .label = Label only
files = { $count ->
    [one] { $count } plik
    [few] { $count } pliki
   *[many] { $count } plików
    [other] { $count } pliku
}
exact = { $n ->
    [0] none
    [one] one
   *[other] { $n } items
}
by-word = { $kind ->
    [dir] Folder
   *[file] File
}
)");
    struct Case {
        const char* key;
        Args args;
        // nullopt means that format gives no text at all, not an empty one.
        std::optional<std::string> text;
    };
    // A variant is matched by exact value or by plural category: for "exact", 0 takes [0] and 1
    // takes [one]. What matches neither takes the starred variant: "1 234" is no number because of
    // its space, so it gets the [many] text with the argument unchanged, and "link" gets "File". A
    // message with only attributes has no text of its own, but "only-attr.label" does.
    const std::vector<Case> cases = {
        {"plain", {}, "Just text"},
        {"placeable", {{"name", "a.txt"}}, "Copy a.txt"},
        {"tight", {{"example", "1.5 KiB"}}, "Preview: 1.5 KiB"},
        {"literal", {}, "{braces} and 42 and A\""},
        {"uses-term", {}, "Thanks for Zorvik!"},
        {"ref", {}, "See: Just text"},
        {"multi", {}, "First line\n  indented\nlast"},
        {"inline-multi", {}, "Start\ncontinued"},
        {"with-attr", {}, "Value"},
        {"with-attr.tooltip", {}, "The tip"},
        {"only-attr", {}, std::nullopt},
        {"only-attr.label", {}, "Label only"},
        {"files", {{"count", "1"}}, "1 plik"},
        {"files", {{"count", "3"}}, "3 pliki"},
        {"files", {{"count", "13"}}, "13 plików"},
        {"files", {{"count", "24"}}, "24 pliki"},
        {"files", {{"count", "2.5"}}, "2.5 pliku"},
        {"files", {{"count", "1 234"}}, "1 234 plików"},
        {"exact", {{"n", "0"}}, "none"},
        {"exact", {{"n", "1"}}, "one"},
        {"exact", {{"n", "7"}}, "7 items"},
        {"by-word", {{"kind", "dir"}}, "Folder"},
        {"by-word", {{"kind", "link"}}, "File"},
        // A missing argument fails the whole lookup.
        {"placeable", {}, std::nullopt},
        {"files", {}, std::nullopt},
        {"no-such-key", {}, std::nullopt},
        {"-brand", {}, std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(b.format(tc.key, tc.args), tc.text) << tc.key;
    EXPECT_TRUE(b.has_message("plain"));
    // A term such as -brand can be used inside messages but is not itself a message that callers
    // can look up.
    EXPECT_FALSE(b.has_message("brand"));
}

TEST(I18nFluent, NoIsolationMarks) {
    Bundle b = bundle_of("en", "op = Copy { $name }\n");
    auto text = b.format("op", {{"name", "x"}});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Copy x");
    // Fluent implementations often wrap placeables in U+2068 and U+2069. Both begin with these two
    // bytes in UTF-8, so one search covers the pair.
    EXPECT_EQ(text->find("\xE2\x81"), std::string::npos);
}

TEST(I18nFluent, RefusesBadResources) {
    struct Case {
        const char* text;
        Bundle::AddError kind;
    };
    // Besides plain syntax slips, the list has a select expression with no default variant, one
    // with two defaults, a function call, a term with attributes but no value, and a first entry
    // that is indented. All of these must be refused as syntax errors.
    const std::vector<Case> cases = {
        {"a = one\na = two\n", Bundle::AddError::DuplicateKey},
        {"a = x { $n\n", Bundle::AddError::Syntax},
        {"a = unbalanced }\n", Bundle::AddError::Syntax},
        {"= no key\n", Bundle::AddError::Syntax},
        {"a\n", Bundle::AddError::Syntax},
        {"a =\n", Bundle::AddError::Syntax},
        {"a = { $n ->\n    [one] x\n}\n", Bundle::AddError::Syntax},
        {"a = { $n ->\n   *[one] x\n   *[other] y\n}\n", Bundle::AddError::Syntax},
        {"a = { NUMBER($n) }\n", Bundle::AddError::Syntax},
        {"-t =\n    .attr = x\n", Bundle::AddError::Syntax},
        {"  a = indented\n", Bundle::AddError::Syntax},
    };
    for (const auto& tc : cases) {
        // A new bundle for each case, so that the check for empty keys sees only what this text
        // added.
        auto b = Bundle::create("en");
        auto r = b->add_resource(tc.text);
        // Has to stop the test on failure, because error() may only be read when the call has
        // failed.
        ASSERT_FALSE(r) << tc.text;
        EXPECT_EQ(r.error().kind, tc.kind) << tc.text;
        // Adding is all or nothing: in the first case "a = one" is valid by itself, yet it must
        // not stay once the second "a" is refused.
        EXPECT_TRUE(b->message_keys().empty()) << "nothing is added on an error";
    }
    Bundle b = bundle_of("en", "a = one\n");
    // Duplicates are also looked for among keys from earlier calls, not just within one text.
    auto again = b.add_resource("a = again\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Bundle::AddError::DuplicateKey);
}

}  // namespace
}  // namespace zorvik::i18n
