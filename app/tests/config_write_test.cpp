// The exact text written for config.toml, and that it reads back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config_read.hpp"
#include "config/load_save.hpp"
#include "config/toml_write.hpp"

namespace zorvik::config {
namespace {

// Fixed tabs keep the expected text independent of the tabs that default_config picks.
Config defaults_with_root_tabs() {
    Config c = default_config();
    c.left_tabs = {"/"};
    c.right_tabs = {"/"};
    return c;
}

// A conversion error is recorded with its text but does not end the test; the empty Config lets
// the caller's own comparison run and fail as well.
Config read_back(const std::string& text) {
    toml::table root = toml::parse(text);
    auto r = config_from_toml(root);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : Config{};
}

// The plain keys have to come before [colors], because in TOML a key after a table header belongs
// to that table. Empty record lists such as bookmarks are therefore written here as [], and the
// unset last_update_check and cached_update are left out.
constexpr const char* kDefaultText = R"(left_tabs = ["/"]
right_tabs = ["/"]
left_active = 0
right_active = 0
split_ratio = 0.5
theme = "system"
custom_base = "dark"
language = "en"
log_level = "info"
quiet_toolkit_logs = true
network_shares = []
bookmarks = []
button_bar = []
auto_close_progress = true
disabled_plugins = []
editors = []
terminal_command = ""
window_width = 1100.0
window_height = 720.0
queue_panel_height = 168.0
watch_debounce_secs = 10
size_jobs_max = 4
size_decimals = 1
size_binary_units = true
auto_check_updates = true
update_check_interval_hours = 6
single_instance = false

[colors]
background = "#1e1e2e"
text = "#cdd6f4"
primary = "#89b4fa"
success = "#a6e3a1"
warning = "#f9e2af"
danger = "#f38ba8"

[keybindings]

[pack]
last_packer = ""
compression = ""
chunk_size = ""
)";

// The text comparison pins order and layout, and the read-back shows that no value is lost on the
// way.
TEST(ConfigWrite, DefaultsGiveTheExactText) {
    auto text = config_to_toml(defaults_with_root_tabs());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kDefaultText);
    EXPECT_EQ(read_back(*text), defaults_with_root_tabs());
}

// Values chosen to differ from the defaults or to strain the writer: quotes, a backslash, a tab, a
// newline, zero and large numbers, and maps filled out of key order.
Config full_config() {
    Config c;
    c.left_tabs = {"/home/ann", "/tmp/a \"quoted\" \\ dir"};
    c.right_tabs = {"sftp://ann@host/srv"};
    c.left_active = 1;
    c.right_active = 0;
    c.split_ratio = 0.3f;
    c.theme = "custom";
    c.colors.primary = "#112233";
    c.custom_base = "light";
    c.language = "pl";
    c.log_level = "debug";
    c.quiet_toolkit_logs = false;
    // The fields are given as share, then domain, and are written in key order as domain, then
    // share. The second share has none, so no [network_shares.fields] header follows it.
    c.network_shares = {
        {"Office", "smb", "files.local", 0, "ann", {{"share", "docs"}, {"domain", "WORK"}}},
        {"Box", "ftp", "box", 2121, "", {}},
    };
    c.bookmarks = {{"Projects", "/home/ann/src", "Work"}, {"Root", "/", ""}};
    c.button_bar = {{"Copy", "cm_Copy"}};
    c.auto_close_progress = false;
    // A key bound to an empty command is kept and must survive the round trip; "f8" is written as
    // f8 = "".
    c.keybindings = {{"ctrl+a", "cm_Copy"}, {"alt++", "cm_SelectAll"}, {"f8", ""}};
    c.disabled_plugins = {"rarvane", "isovane", "tab\there"};
    c.editors = {{"text/*", "code --wait"}};
    c.terminal_command = "kitty --directory";
    c.window_width = 1280.0f;
    c.window_height = 800.25f;
    // 0.1f is not exactly 0.1, yet the file must show 0.1 and still give back the same float.
    c.queue_panel_height = 0.1f;
    c.pack = {"zipvane", "Normal", "100M"};
    c.watch_debounce_secs = 0;
    // Halving the largest unsigned 64-bit value gives 9223372036854775807, the largest signed one,
    // which is the top of the range TOML requires for integers.
    c.size_jobs_max = 18446744073709551615ULL >> 1;
    c.size_decimals = 255;
    c.size_binary_units = false;
    c.auto_check_updates = false;
    c.update_check_interval_hours = 24;
    c.single_instance = true;
    c.last_update_check = "2026-12-21T10:00:00+01:00";
    c.cached_update = CachedUpdate{"1.4.0", "Line one\nLine two", "https://example.invalid/z.AppImage",
                                   "ab12", "c2ln", 123456789};
    return c;
}

// Lists of records that are not empty leave the plain keys and become [[...]] tables further down.
// The one-element right_tabs stays on one line, while the lists with two and three elements get a
// line per element and a trailing comma. The literal is raw, so its backslashes are the ones
// expected in the file.
constexpr const char* kFullText = R"(left_tabs = [
    "/home/ann",
    "/tmp/a \"quoted\" \\ dir",
]
right_tabs = ["sftp://ann@host/srv"]
left_active = 1
right_active = 0
split_ratio = 0.3
theme = "custom"
custom_base = "light"
language = "pl"
log_level = "debug"
quiet_toolkit_logs = false
auto_close_progress = false
disabled_plugins = [
    "rarvane",
    "isovane",
    "tab\there",
]
terminal_command = "kitty --directory"
window_width = 1280.0
window_height = 800.25
queue_panel_height = 0.1
watch_debounce_secs = 0
size_jobs_max = 9223372036854775807
size_decimals = 255
size_binary_units = false
auto_check_updates = false
update_check_interval_hours = 24
single_instance = true
last_update_check = "2026-12-21T10:00:00+01:00"

[colors]
background = "#1e1e2e"
text = "#cdd6f4"
primary = "#112233"
success = "#a6e3a1"
warning = "#f9e2af"
danger = "#f38ba8"

[[network_shares]]
label = "Office"
scheme = "smb"
host = "files.local"
port = 0
user = "ann"

[network_shares.fields]
domain = "WORK"
share = "docs"

[[network_shares]]
label = "Box"
scheme = "ftp"
host = "box"
port = 2121
user = ""

[[bookmarks]]
label = "Projects"
path = "/home/ann/src"
group = "Work"

[[bookmarks]]
label = "Root"
path = "/"
group = ""

[[button_bar]]
label = "Copy"
command = "cm_Copy"

[keybindings]
"alt++" = "cm_SelectAll"
"ctrl+a" = "cm_Copy"
f8 = ""

[[editors]]
mime = "text/*"
command = "code --wait"

[pack]
last_packer = "zipvane"
compression = "Normal"
chunk_size = "100M"

[cached_update]
version = "1.4.0"
notes = "Line one\nLine two"
url = "https://example.invalid/z.AppImage"
sha256 = "ab12"
signature = "c2ln"
size = 123456789
)";

TEST(ConfigWrite, FullConfigGivesTheExactTextAndReadsBackEqual) {
    auto text = config_to_toml(full_config());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kFullText);
    EXPECT_EQ(read_back(*text), full_config());
}

TEST(ConfigWrite, OldTabKeysAreWrittenOnlyWhenPresent) {
    Config c = defaults_with_root_tabs();
    c.left_path = "/old";
    auto text = config_to_toml(c);
    ASSERT_TRUE(text);
    // The search text includes the neighbours on both sides, so it also pins the place: after the
    // last plain key and before the first table.
    EXPECT_NE(text->find("single_instance = false\nleft_path = \"/old\"\n\n[colors]"), std::string::npos);
    EXPECT_EQ(text->find("right_path"), std::string::npos);
    EXPECT_EQ(read_back(*text), c);
}

// A whole number needs ".0", since a TOML number with neither point nor exponent is an integer.
// 1e+20 already has an exponent and gets no suffix. One third needs eight digits, 0.33333334, to
// give the same float again.
TEST(ConfigWrite, FloatsUseTheShortestFormThatReadsBack) {
    const std::vector<std::pair<float, std::string>> cases = {
        {1100.0f, "1100.0"}, {0.5f, "0.5"}, {0.1f, "0.1"}, {1.0f / 3.0f, "0.33333334"},
        {1e20f, "1e+20"}, {0.0f, "0.0"}, {-2.0f, "-2.0"}, {16777216.0f, "16777216.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(toml_f32(value), text);
        Config c = defaults_with_root_tabs();
        c.split_ratio = value;
        // The value goes through the whole writer and reader too, not just through toml_f32.
        EXPECT_EQ(read_back(*config_to_toml(c)).split_ratio, value) << text;
    }
}

TEST(ConfigWrite, ControlCharactersAndBadBytesStillReadBack) {
    Config c = defaults_with_root_tabs();
    // The literal is split before "b" because b is a hex digit: "\x01b" would be read as one
    // escape instead of the byte 1 followed by a letter.
    c.terminal_command = std::string("a\x01") + "b\x7f" + "\r\f\b";
    c.left_tabs = {std::string("/tmp/\xff\xfe")};
    auto text = config_to_toml(c);
    ASSERT_TRUE(text);
    Config back = read_back(*text);
    EXPECT_EQ(back.terminal_command, c.terminal_command);
    // Control characters come back unchanged, but bytes that are not UTF-8 cannot be stored in
    // TOML. 0xFF and 0xFE each become U+FFFD, whose UTF-8 form is EF BF BD, so such a path reads
    // back different from the one saved.
    EXPECT_EQ(back.left_tabs.at(0), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A bare TOML key holds ASCII letters, digits, "_" and "-". The plus sign, the empty key and the
// non-ASCII letter therefore need quotes.
TEST(ConfigWrite, KeysAreQuotedUnlessBare) {
    EXPECT_EQ(toml_key("ctrl_a-1"), "ctrl_a-1");
    EXPECT_EQ(toml_key("ctrl+a"), "\"ctrl+a\"");
    EXPECT_EQ(toml_key("alt++"), "\"alt++\"");
    EXPECT_EQ(toml_key(""), "\"\"");
    EXPECT_EQ(toml_key("ą"), "\"ą\"");
}

}  // namespace
}  // namespace zorvik::config
