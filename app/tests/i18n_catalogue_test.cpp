// The built-in catalogues and the tr / tr_args fall-backs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::i18n {
namespace {

// Parses one catalogue into a fresh bundle and returns its keys in the order message_keys gives
// them, so the comparison of two catalogues covers order as well as content. The language must be
// a valid identifier, as the result of create is used unchecked. A parse error is reported but
// does not stop the function.
std::vector<std::string> keys_of(std::string_view catalogue, std::string_view language) {
    auto bundle = Bundle::create(language);
    auto added = bundle->add_resource(catalogue);
    EXPECT_TRUE(added) << language << ": " << (added ? "" : added.error().detail);
    return bundle->message_keys();
}

TEST(I18nCatalogue, BothParseAndHoldTheSameKeys) {
    auto english = keys_of(english_catalogue(), "en");
    auto polish = keys_of(polish_catalogue(), "pl");
    EXPECT_FALSE(english.empty());
    EXPECT_EQ(english, polish);
    for (const auto& key : english) {
        // regex_match needs the whole key to fit: words of lower-case letters and digits joined by
        // single hyphens. "conflict-title-n" passes; "Op-copy", "op--copy" and "-op" do not.
        EXPECT_TRUE(std::regex_match(key, std::regex("[a-z0-9]+(-[a-z0-9]+)*"))) << key;
    }
}

// Every placeable variable a message uses in English is one the Polish text
// can take too, and no Polish text needs an argument English does not get.
TEST(I18nCatalogue, PolishTextsTakeTheSameArguments) {
    CatalogueState state{init_i18n("en", english_catalogue()), init_i18n("pl", polish_catalogue()), true};
    // Group 1 is the variable's name, taken from a plain placeable such as { $name } as well as
    // from a selector such as { $count ->. Names are lower-case letters only; one with a digit or
    // a hyphen would not be counted.
    std::regex var(R"(\{\s*\$([a-z]+)\s*(\}|->))");
    std::map<std::string, std::set<std::string>> en_vars, pl_vars;
    // Reads the catalogue line by line instead of through the parser. A line that starts in column
    // one and holds " = " sets the current key, and variables on the lines after it are added to
    // that key, so the variants of a select expression count for their message.
    auto collect = [&](std::string_view text, std::map<std::string, std::set<std::string>>& out) {
        std::string s(text);
        std::istringstream lines(s);
        std::string line, key;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] != '#' && line[0] != ' ' && line.find(" = ") != std::string::npos) {
                key = line.substr(0, line.find(" = "));
                // Makes an empty set even when the message has no variables. Without it such
                // messages would drop out of the comparison and of the formatting loop below.
                out[key];
            }
            for (std::sregex_iterator it(line.begin(), line.end(), var), end; it != end; ++it) out[key].insert((*it)[1]);
        }
    };
    collect(english_catalogue(), en_vars);
    collect(polish_catalogue(), pl_vars);
    // Sets ignore how often a name occurs, so Polish may repeat $count in more plural variants
    // than English and still compare equal.
    EXPECT_EQ(en_vars, pl_vars);
    // With all arguments given, every message formats in both languages.
    for (const auto& [key, names] : en_vars) {
        std::vector<std::pair<std::string, std::string>> args;
        // "3" serves both as plain text and as a number, so it also suits selectors on plural
        // categories: "other" in English, "few" in Polish.
        for (const auto& n : names) args.emplace_back(n, "3");
        Args map(args.begin(), args.end());
        // Each bundle is asked directly, not through tr_in, so a Polish message that fails cannot
        // be hidden by its English text.
        EXPECT_TRUE(lookup_message(state.english, key, &map)) << key;
        EXPECT_TRUE(lookup_message(state.polish, key, &map)) << key;
    }
}

TEST(I18nCatalogue, FallBacks) {
    const CatalogueState english{init_i18n("en", english_catalogue()), init_i18n("pl", polish_catalogue()), false};
    // A Polish bundle lacking one key falls back to English for it.
    const CatalogueState polish{init_i18n("en", english_catalogue()),
                                init_i18n("pl", "copy-suffix = kopia\nop-copy = Kopiowanie: { $name }\n"), true};
    struct Case {
        const CatalogueState* state;
        const char* key;
        std::vector<std::pair<std::string, std::string>> args;
        std::string text;
    };
    // The order tried is Polish if chosen, then English, then the key itself; a null state gives
    // the key at once. "op-copy" without arguments fails in both bundles of the polish state and
    // so comes back as "op-copy". When a name is given twice the later value wins, hence "Copy b".
    const std::vector<Case> cases = {
        {nullptr, "fnbar-help", {}, "fnbar-help"},
        {nullptr, "op-copy", {{"name", "a"}}, "op-copy"},
        {&english, "fnbar-help", {}, "Help"},
        {&english, "no-such-key", {}, "no-such-key"},
        {&english, "op-copy", {{"name", "report.txt"}}, "Copy report.txt"},
        {&english, "op-copy", {}, "op-copy"},
        {&english, "op-copy", {{"name", "a"}, {"name", "b"}}, "Copy b"},
        {&english, "conflict-title-n", {{"index", "2"}, {"total", "5"}}, "Target already exists  (2 of 5)"},
        {&polish, "copy-suffix", {}, "kopia"},
        {&polish, "fnbar-help", {}, "Help"},
        {&polish, "op-copy", {{"name", "a.txt"}}, "Kopiowanie: a.txt"},
        {&polish, "op-copy", {}, "op-copy"},
        {&polish, "no-such-key", {}, "no-such-key"},
    };
    for (const auto& tc : cases) EXPECT_EQ(tr_in(tc.state, tc.key, tc.args), tc.text) << tc.key;
}

TEST(I18nCatalogue, PolishTexts) {
    const CatalogueState polish{init_i18n("en", english_catalogue()), init_i18n("pl", polish_catalogue()), true};
    // The counts cover the Polish plural forms: 1 is "one", 3 and 22 are "few", but 12 is "many"
    // although it ends in 2, because 12 to 14 are excepted. The size "1,5 KiB" is put in as text
    // and needs no number form.
    const std::vector<std::tuple<const char*, std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
        {"copy-suffix", {}, "kopia"},
        {"fnbar-help", {}, "Pomoc"},
        {"delete-n-items", {{"count", "1"}}, "1 element"},
        {"delete-n-items", {{"count", "3"}}, "3 elementy"},
        {"delete-n-items", {{"count", "12"}}, "12 elementów"},
        {"delete-n-items", {{"count", "22"}}, "22 elementy"},
        {"search-status-done", {{"count", "5"}}, "Znaleziono 5 wyników."},
        {"settings-size-preview", {{"example", "1,5 KiB"}}, "Podgląd: 1,5 KiB"},
    };
    for (const auto& [key, args, text] : cases) EXPECT_EQ(tr_in(&polish, key, args), text) << key;
}

TEST(I18nCatalogue, ProcessWideStateIsSetOnce) {
    EXPECT_TRUE(wants_polish("pl"));
    EXPECT_TRUE(wants_polish("PL"));
    EXPECT_TRUE(wants_polish("Pl"));
    // Only the two letters themselves count, in either case; a region suffix or a longer word is
    // not taken as Polish.
    for (const char* other : {"pl-PL", "polski", "", "en", "p"}) EXPECT_FALSE(wants_polish(other)) << other;
    // In a child process, so that the once-cell of this test binary stays empty.
    auto result = test_support::run_in_child([] {
        // Each step returns its own number, so result.code tells which one failed. This one must
        // come first: before any catalogue is installed, tr gives back the key.
        if (tr("fnbar-help") != "fnbar-help") return 1;
        if (!install_catalogues("PL")) return 2;
        if (tr("fnbar-help") != "Pomoc") return 3;
        // A second install must report false and leave the Polish texts in place, which the next
        // two steps check.
        if (install_catalogues("en")) return 4;
        if (tr("fnbar-help") != "Pomoc") return 5;
        if (tr_args("op-copy", {{"name", "x"}}) != "Kopiowanie: x") return 6;
        return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0) << result.err;
}

TEST(I18nCatalogue, BrokenBuiltInCataloguesStopTheProgram) {
    struct Case {
        const char* language;
        const char* text;
        const char* message;
    };
    // Each case gets past the checks before it: the first fails on the language, the second on an
    // unclosed placeable, the third parses but repeats the key "a".
    for (const Case& tc : {Case{"not valid", "a = b\n", "valid language identifier"},
                           Case{"en", "a = { $x\n", "valid .ftl resource"},
                           Case{"en", "a = b\na = c\n", "no message-key conflicts"}}) {
        auto result = test_support::run_in_child([&] {
            // This call must not return. If it did, the child would end normally with 0 and the
            // check on exited would fail.
            init_i18n(tc.language, tc.text);
            return 0;
        });
        EXPECT_FALSE(result.exited) << tc.message;
        EXPECT_NE(result.err.find(tc.message), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace zorvik::i18n

// A first start takes the language of the locale's messages when there is a
// catalogue for it: LC_ALL before LC_MESSAGES before LANG, unset or empty
// ones skipped.
TEST(LanguageFromLocale, FirstSetVariableDecides) {
    using zorvik::i18n::language_from_locale;
    using O = std::optional<std::string_view>;
    // An empty optional stands for an unset variable, and "" for one that is set but empty; both
    // are passed over.
    struct Case {
        O all, messages, lang;
        const char* want;
    };
    // "C" in LC_ALL is a set value, so it decides for English although the other two name Polish.
    // The language part has to be exactly "pl": "pl_PL@euro" matches, "plx_PL" does not.
    const Case cases[] = {
        {{}, {}, "pl_PL.UTF-8", "pl"},
        {{}, {}, "pl", "pl"},
        {{}, {}, "de_DE.UTF-8", "en"},
        {{}, {}, {}, "en"},
        {{}, "pl_PL.UTF-8", "en_US.UTF-8", "pl"},
        {"C", "pl_PL.UTF-8", "pl_PL.UTF-8", "en"},
        {"", "", "pl_PL@euro", "pl"},
        {{}, {}, "plx_PL", "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(language_from_locale(c.all, c.messages, c.lang), c.want)
            << (c.lang ? *c.lang : "-") << " " << (c.messages ? *c.messages : "-");
}
