// Reading config.toml values: every key's accepted values and the exact error
// texts of refused ones.
#include <gtest/gtest.h>

#include <string>

#include "config/config_read.hpp"

namespace zorvik::config {
namespace {

// Checks the step from parsed TOML to a Config, or to a ReadError with its exact text. read joins
// the two stages: toml::parse handles the syntax and config_from_toml the keys and values. Tests
// of accepted input inspect the Config from read, while those of refused input go through
// error_of, which turns either outcome into a string. No file is touched and the tests share no
// state. The error texts name the type, the key path and the position, so a change of wording or
// position shows up here.
std::expected<Config, ReadError> read(const std::string& text) {
    // The text must be valid TOML; syntax errors belong to this call and never become a ReadError.
    toml::table root = toml::parse(text);
    return config_from_toml(root);
}

// Turns an accepted document into a fixed marker, so that a value wrongly let through fails the
// comparison with readable output instead of reaching error() on a result that has none.
std::string error_of(const std::string& text) {
    auto r = read(text);
    if (r) return "<accepted>";
    return r.error().text();
}

TEST(ConfigRead, EmptyDocumentGivesDefaults) {
    auto r = read("# only a comment\n");
    ASSERT_TRUE(r);
    // Compared with a plain Config, not default_config(): the reader leaves the tab lists empty,
    // and filling them from HOME is a later step of loading.
    Config expected;
    EXPECT_EQ(*r, expected);
    EXPECT_TRUE(r->left_tabs.empty());
    // A document without a colour section still gets the full default scheme.
    EXPECT_EQ(r->colors, default_color_scheme());
}

// One document and the test its Config must pass. The test looks only at the key in question, so
// the other defaults can change without touching these rows.
struct Accepted {
    const char* text;
    std::function<bool(const Config&)> check;
};

// Reading checks types and number ranges, not meaning. An active index of 99 without tabs, a split
// of 7.25, an unheard-of theme and port 0 all pass unchanged. Integers are accepted for float
// keys, so split_ratio = 1 gives 1.0. Key names are case sensitive: "Theme" is an unknown key, so
// theme keeps "system". Unknown keys are skipped with everything nested in them, both at the top
// and inside records.
TEST(ConfigRead, AcceptedValuesOfEveryKey) {
    // A record may be a table or an array with its fields in fixed order. Trailing fields that
    // have defaults can be left out of an array: pack with two entries gets an empty third, and a
    // share with four gets no user and no fields. A date in place of a table is treated as a table
    // with one entry unknown to records, so keybindings gets size 1 while pack, whose fields are
    // all optional, stays at its defaults. The largest size_jobs_max here is the top of TOML's
    // signed 64-bit integers.
    const std::vector<Accepted> cases = {
        {"left_tabs = [\"/a\", \"/b\"]", [](const Config& c) { return c.left_tabs == std::vector<std::string>{"/a", "/b"}; }},
        {"right_tabs = []", [](const Config& c) { return c.right_tabs.empty(); }},
        {"left_active = 99", [](const Config& c) { return c.left_active == 99; }},
        {"right_active = 0", [](const Config& c) { return c.right_active == 0; }},
        {"split_ratio = 1", [](const Config& c) { return c.split_ratio == 1.0f; }},
        {"split_ratio = 7.25", [](const Config& c) { return c.split_ratio == 7.25f; }},
        {"theme = \"neon\"", [](const Config& c) { return c.theme == "neon"; }},
        {"Theme = \"dark\"", [](const Config& c) { return c.theme == "system"; }},
        {"custom_base = \"light\"", [](const Config& c) { return c.custom_base == "light"; }},
        {"language = \"pl\"", [](const Config& c) { return c.language == "pl"; }},
        {"log_level = \"debug\"", [](const Config& c) { return c.log_level == "debug"; }},
        {"quiet_toolkit_logs = false", [](const Config& c) { return !c.quiet_toolkit_logs; }},
        {"auto_close_progress = false", [](const Config& c) { return !c.auto_close_progress; }},
        {"keybindings = { \"ctrl+a\" = \"cm_Copy\", f8 = \"\" }",
         [](const Config& c) { return c.keybindings.at("ctrl+a") == "cm_Copy" && c.keybindings.at("f8").empty(); }},
        {"keybindings = 1979-05-27T07:32:00Z", [](const Config& c) { return c.keybindings.size() == 1; }},
        {"disabled_plugins = [\"zipvane\"]", [](const Config& c) { return c.disabled_plugins.size() == 1; }},
        {"terminal_command = \"kitty\"", [](const Config& c) { return c.terminal_command == "kitty"; }},
        {"window_width = 1280", [](const Config& c) { return c.window_width == 1280.0f; }},
        {"window_height = 600.5", [](const Config& c) { return c.window_height == 600.5f; }},
        {"queue_panel_height = 0", [](const Config& c) { return c.queue_panel_height == 0.0f; }},
        {"watch_debounce_secs = 0", [](const Config& c) { return c.watch_debounce_secs == 0; }},
        {"size_jobs_max = 9223372036854775807", [](const Config& c) { return c.size_jobs_max == 9223372036854775807ULL; }},
        {"size_decimals = 255", [](const Config& c) { return c.size_decimals == 255; }},
        {"size_binary_units = false", [](const Config& c) { return !c.size_binary_units; }},
        {"auto_check_updates = false", [](const Config& c) { return !c.auto_check_updates; }},
        {"update_check_interval_hours = 0", [](const Config& c) { return c.update_check_interval_hours == 0; }},
        {"single_instance = true", [](const Config& c) { return c.single_instance; }},
        {"last_update_check = \"2026-01-02T03:04:05Z\"",
         [](const Config& c) { return c.last_update_check == "2026-01-02T03:04:05Z"; }},
        {"left_path = \"/srv\"", [](const Config& c) { return c.left_path == "/srv"; }},
        {"right_path = \"/opt\"", [](const Config& c) { return c.right_path == "/opt"; }},
        {"unknown = { deep = [[1, 2], { when = 1979-05-27 }] }", [](const Config& c) { return c == Config{}; }},
        {"cached_update = [\"2.0\", \"n\", \"u\", \"s\", \"g\", 5]",
         [](const Config& c) { return c.cached_update && c.cached_update->size == 5 && c.cached_update->url == "u"; }},
        {"[cached_update]\nversion = \"2.0\"\nnotes = \"n\"\nurl = \"u\"\nsha256 = \"s\"\nsignature = \"g\"\nsize = 7\nextra = 1",
         [](const Config& c) { return c.cached_update && c.cached_update->size == 7; }},
        {"pack = [\"zip\", \"Normal\"]",
         [](const Config& c) { return c.pack == PackPrefs{"zip", "Normal", ""}; }},
        {"[pack]\nlast_packer = \"zip\"", [](const Config& c) { return c.pack == PackPrefs{"zip", "", ""}; }},
        {"pack = 1979-05-27T07:32:00Z", [](const Config& c) { return c.pack == PackPrefs{}; }},
        {"[[editors]]\nmime = \"text/*\"\ncommand = \"vi\"\nicon = \"x\"",
         [](const Config& c) { return c.editors == std::vector<EditorEntry>{{"text/*", "vi"}}; }},
        {"button_bar = [[\"Copy\", \"cm_Copy\"]]",
         [](const Config& c) { return c.button_bar == std::vector<ButtonDef>{{"Copy", "cm_Copy"}}; }},
        {"bookmarks = [[\"Home\", \"/home\"]]",
         [](const Config& c) { return c.bookmarks == std::vector<Bookmark>{{"Home", "/home", ""}}; }},
        {"[[bookmarks]]\nlabel = \"A\"\npath = \"/a\"\ngroup = \"Work\"",
         [](const Config& c) { return c.bookmarks == std::vector<Bookmark>{{"A", "/a", "Work"}}; }},
        {"[[network_shares]]\nlabel = \"L\"\nscheme = \"ftp\"\nhost = \"h\"\nport = 0\npassword = \"x\"",
         [](const Config& c) { return c.network_shares == std::vector<NetworkShare>{{"L", "ftp", "h", 0, "", {}}}; }},
        {"network_shares = [[\"L\", \"smb\", \"h\", 445, \"u\", { share = \"s\" }]]",
         [](const Config& c) {
             // The size is tested first, since indexing an empty list would be undefined.
             return c.network_shares.size() == 1 && c.network_shares[0].port == 445 &&
                    c.network_shares[0].fields.at("share") == "s";
         }},
        {"network_shares = [[\"L\", \"smb\", \"h\", 65535]]",
         [](const Config& c) { return c.network_shares.at(0).port == 65535 && c.network_shares[0].user.empty(); }},
        {"[colors]\nbackground = \"a\"\ntext = \"b\"\nprimary = \"blue\"\nsuccess = \"d\"\nwarning = \"e\"\ndanger = \"f\"",
         [](const Config& c) { return c.colors.primary == "blue" && c.colors.danger == "f"; }},
    };
    for (const auto& tc : cases) {
        auto r = read(tc.text);
        // The message is built only when the assertion fails, so error() is never called on a
        // successful result.
        ASSERT_TRUE(r) << tc.text << "\n" << r.error().text();
        EXPECT_TRUE(tc.check(*r)) << tc.text;
    }
}

// "invalid type" means the wrong sort of value, "invalid value" an integer outside the range of
// its target: -1 for usize, 256 for u8 or 65536 for u16. Floats are refused for integer keys even
// when whole, so 21.0 is no port. The key path grows with depth, as in
// `network_shares[0].fields.a`; indices start at 0, so `cached_update[5]` is the sixth element,
// and a key such as "ctrl+a" that cannot stand bare is quoted.
TEST(ConfigRead, RefusedValuesWithExactErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"left_tabs = \"/a\"", "invalid type: string \"/a\", expected a sequence for key `left_tabs` at line 1, column 13"},
        {"right_tabs = [\"/a\", 3]", "invalid type: integer `3`, expected a string for key `right_tabs[1]` at line 1, column 21"},
        {"left_active = -1", "invalid value: integer `-1`, expected usize for key `left_active` at line 1, column 15"},
        {"right_active = 1.0", "invalid type: floating point `1.0`, expected usize for key `right_active` at line 1, column 16"},
        {"split_ratio = \"half\"", "invalid type: string \"half\", expected f32 for key `split_ratio` at line 1, column 15"},
        {"theme = 1", "invalid type: integer `1`, expected a string for key `theme` at line 1, column 9"},
        {"custom_base = true", "invalid type: boolean `true`, expected a string for key `custom_base` at line 1, column 15"},
        {"language = [\"pl\"]", "invalid type: sequence, expected a string for key `language` at line 1, column 12"},
        {"log_level = { a = 1 }", "invalid type: map, expected a string for key `log_level` at line 1, column 13"},
        {"quiet_toolkit_logs = \"yes\"",
         "invalid type: string \"yes\", expected a boolean for key `quiet_toolkit_logs` at line 1, column 22"},
        {"auto_close_progress = 1", "invalid type: integer `1`, expected a boolean for key `auto_close_progress` at line 1, column 23"},
        {"keybindings = { \"ctrl+a\" = 5 }",
         "invalid type: integer `5`, expected a string for key `keybindings.\"ctrl+a\"` at line 1, column 28"},
        {"keybindings = [\"a\"]", "invalid type: sequence, expected a map for key `keybindings` at line 1, column 15"},
        {"disabled_plugins = \"zipvane\"",
         "invalid type: string \"zipvane\", expected a sequence for key `disabled_plugins` at line 1, column 20"},
        {"terminal_command = 0", "invalid type: integer `0`, expected a string for key `terminal_command` at line 1, column 20"},
        {"window_width = \"wide\"", "invalid type: string \"wide\", expected f32 for key `window_width` at line 1, column 16"},
        {"window_height = false", "invalid type: boolean `false`, expected f32 for key `window_height` at line 1, column 17"},
        {"queue_panel_height = []", "invalid type: sequence, expected f32 for key `queue_panel_height` at line 1, column 22"},
        {"watch_debounce_secs = 2.5",
         "invalid type: floating point `2.5`, expected u64 for key `watch_debounce_secs` at line 1, column 23"},
        {"size_jobs_max = -4", "invalid value: integer `-4`, expected u64 for key `size_jobs_max` at line 1, column 17"},
        {"size_decimals = 256", "invalid value: integer `256`, expected u8 for key `size_decimals` at line 1, column 17"},
        {"size_binary_units = \"true\"",
         "invalid type: string \"true\", expected a boolean for key `size_binary_units` at line 1, column 21"},
        {"auto_check_updates = 0", "invalid type: integer `0`, expected a boolean for key `auto_check_updates` at line 1, column 22"},
        {"update_check_interval_hours = \"6\"",
         "invalid type: string \"6\", expected u64 for key `update_check_interval_hours` at line 1, column 31"},
        {"single_instance = 1", "invalid type: integer `1`, expected a boolean for key `single_instance` at line 1, column 19"},
        {"last_update_check = 1979-05-27T07:32:00Z",
         "invalid type: map, expected a string for key `last_update_check` at line 1, column 21"},
        {"left_path = 1", "invalid type: integer `1`, expected a string for key `left_path` at line 1, column 13"},
        {"right_path = false", "invalid type: boolean `false`, expected a string for key `right_path` at line 1, column 14"},
        // cached_update
        {"[cached_update]\nversion = \"2\"\nnotes = \"n\"\nurl = \"u\"\nsha256 = \"s\"\nsignature = \"g\"",
         "missing field `size` for key `cached_update` at line 1, column 1"},
        {"[cached_update]\nversion = \"2\"\nnotes = \"n\"\nsha256 = \"s\"\nsignature = \"g\"",
         "missing field `url` for key `cached_update` at line 1, column 1"},
        {"cached_update = [\"2\", \"n\", \"u\", \"s\", \"g\"]",
         "invalid length 5, expected struct CachedUpdate with 6 elements for key `cached_update` at line 1, column 17"},
        {"cached_update = \"2.0\"",
         "invalid type: string \"2.0\", expected struct CachedUpdate for key `cached_update` at line 1, column 17"},
        {"cached_update = 1979-05-27", "missing field `version` for key `cached_update` at line 1, column 17"},
        {"cached_update = [\"2\", \"n\", \"u\", \"s\", \"g\", -1]",
         "invalid value: integer `-1`, expected u64 for key `cached_update[5]` at line 1, column 43"},
        // pack and the record lists
        {"pack = \"zip\"", "invalid type: string \"zip\", expected struct PackPrefs for key `pack` at line 1, column 8"},
        {"pack = { compression = 3 }",
         "invalid type: integer `3`, expected a string for key `pack.compression` at line 1, column 24"},
        {"editors = \"vi\"", "invalid type: string \"vi\", expected a sequence for key `editors` at line 1, column 11"},
        {"[[editors]]\ncommand = \"vi\"", "missing field `mime` for key `editors[0]` at line 1, column 1"},
        {"editors = [{}]", "missing field `mime` for key `editors[0]` at line 1, column 12"},
        {"editors = [[\"text/*\"]]",
         "invalid length 1, expected struct EditorEntry with 2 elements for key `editors[0]` at line 1, column 12"},
        {"editors = [3]", "invalid type: integer `3`, expected struct EditorEntry for key `editors[0]` at line 1, column 12"},
        {"button_bar = [{}]", "missing field `label` for key `button_bar[0]` at line 1, column 15"},
        {"button_bar = [{ label = 1, command = \"cm_Copy\" }]",
         "invalid type: integer `1`, expected a string for key `button_bar[0].label` at line 1, column 25"},
        {"button_bar = [[]]",
         "invalid length 0, expected struct ButtonDef with 2 elements for key `button_bar[0]` at line 1, column 15"},
        {"bookmarks = [{ group = \"g\" }]", "missing field `label` for key `bookmarks[0]` at line 1, column 14"},
        {"bookmarks = [1979-05-27T07:32:00Z]", "missing field `label` for key `bookmarks[0]` at line 1, column 14"},
        {"bookmarks = [[\"A\"]]",
         "invalid length 1, expected struct Bookmark with 3 elements for key `bookmarks[0]` at line 1, column 14"},
        {"[[bookmarks]]\nlabel = \"A\"\npath = \"/a\"\n[[bookmarks]]\nlabel = \"B\"",
         "missing field `path` for key `bookmarks[1]` at line 4, column 1"},
        // network shares
        {"[[network_shares]]\nlabel = \"L\"\nscheme = \"ftp\"\nhost = \"h\"",
         "missing field `port` for key `network_shares[0]` at line 1, column 1"},
        {"[[network_shares]]\nscheme = \"ftp\"\nport = 21", "missing field `label` for key `network_shares[0]` at line 1, column 1"},
        {"network_shares = [{ label = \"L\", scheme = \"s\", host = \"h\", port = 65536 }]",
         "invalid value: integer `65536`, expected u16 for key `network_shares[0].port` at line 1, column 67"},
        {"network_shares = [{ label = \"L\", scheme = \"s\", host = \"h\", port = -1 }]",
         "invalid value: integer `-1`, expected u16 for key `network_shares[0].port` at line 1, column 67"},
        {"network_shares = [{ label = \"L\", scheme = \"s\", host = \"h\", port = \"21\" }]",
         "invalid type: string \"21\", expected u16 for key `network_shares[0].port` at line 1, column 67"},
        {"network_shares = [{ label = \"L\", scheme = \"s\", host = \"h\", port = 21.0 }]",
         "invalid type: floating point `21.0`, expected u16 for key `network_shares[0].port` at line 1, column 67"},
        {"network_shares = [{ label = \"L\", scheme = \"s\", host = \"h\", port = 1, fields = { a = 2 } }]",
         "invalid type: integer `2`, expected a string for key `network_shares[0].fields.a` at line 1, column 85"},
        {"network_shares = [[\"L\", \"s\", \"h\"]]",
         "invalid length 3, expected struct NetworkShare with 6 elements for key `network_shares[0]` at line 1, column 19"},
        {"[network_shares]\nlabel = \"L\"",
         "invalid type: map, expected a sequence for key `network_shares` at line 1, column 1"},
        {"network_shares = [true]",
         "invalid type: boolean `true`, expected struct NetworkShare for key `network_shares[0]` at line 1, column 19"},
        // colours
        {"[colors]\nbackground = \"a\"\ntext = \"b\"\nprimary = \"c\"\nsuccess = \"d\"\nwarning = \"e\"",
         "missing field `danger` for key `colors` at line 1, column 1"},
        {"colors = [\"a\", \"b\", \"c\"]",
         "invalid length 3, expected struct ColorScheme with 6 elements for key `colors` at line 1, column 10"},
        {"colors = 1979-05-27", "missing field `background` for key `colors` at line 1, column 10"},
        {"colors = 7", "invalid type: integer `7`, expected struct ColorScheme for key `colors` at line 1, column 10"},
    };
    for (const auto& [text, expected] : cases) {
        // The input is added to the message because several rows expect nearly the same error.
        EXPECT_EQ(error_of(text), expected) << text;
    }
}

// Both documents hold two bad values and only one error comes back, so the order of reading
// decides which. toml::table keeps its keys sorted, and walking it directly would report
// auto_check_updates before theme in the first document.
TEST(ConfigRead, FirstBadValueInDocumentOrderIsReported) {
    // Keys are taken as they stand in the file, not in the table's own order.
    EXPECT_EQ(error_of("theme = 1\nauto_check_updates = 2\n"),
              "invalid type: integer `1`, expected a string for key `theme` at line 1, column 9");
    EXPECT_EQ(error_of("theme = \"a\"\nsize_decimals = -1\nbookmarks = 3\n"),
              "invalid value: integer `-1`, expected u8 for key `size_decimals` at line 2, column 17");
}

}  // namespace
}  // namespace zorvik::config
