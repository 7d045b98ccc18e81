/*
 * Turns a parsed TOML tree into a Config and the smaller records nested in it. Each record type
 * has a static table of FieldDef entries, which pair a key name and a required flag with a
 * function that reads a node into one member. Builders such as text_field and unsigned_field make
 * the common entries, and lambdas cover the special ones. The tables are handed to read_record,
 * while nested records go through their own reader with the key path passed down. Errors travel
 * back as values and ReadError::text words them for display.
 */
#include "config/config_read.hpp"

#include <limits>

#include <fmt/format.h>

#include "config/toml_read.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::config {

using namespace toml_read;

std::string ReadError::text() const {
    std::string out = message;
    if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
    if (line != 0) out += fmt::format(" at line {}, column {}", line, column);
    return out;
}

namespace {

// Bridges a read result and a record member. An error is passed on unchanged and the member keeps
// its earlier value. T is deduced from both the result and the member, so their types must match
// exactly; fields that need a conversion assign the member themselves.
template <class R, class T>
Result<void> store(Result<T> value, R& record, T R::*member) {
    if (!value) return std::unexpected(value.error());
    record.*member = std::move(*value);
    return {};
}

// Works for any record type, unlike the builders further down that are tied to Config. The lambda
// captures just the member pointer and gets the record when it runs, so one table serves any
// number of reads.
template <class R>
FieldDef<R> text_field(std::string_view name, bool required, std::string R::*member) {
    return {name, required, [member](R& r, const toml::node& v, const std::string& path) {
                return store(read_text(v, path), r, member);
            }};
}

Result<PackPrefs> read_pack(const toml::node& value, std::string_view path) {
    // Built on the first call and reused afterwards, as are the tables in the other readers. No
    // field is required, which goes with the 0 passed below.
    static const std::vector<FieldDef<PackPrefs>> fields = {
        text_field("last_packer", false, &PackPrefs::last_packer),
        text_field("compression", false, &PackPrefs::compression),
        text_field("chunk_size", false, &PackPrefs::chunk_size),
    };
    return read_record(value, path, "struct PackPrefs", fields, 0);
}

Result<EditorEntry> read_editor(const toml::node& value, std::string_view path) {
    static const std::vector<FieldDef<EditorEntry>> fields = {
        text_field("mime", true, &EditorEntry::mime),
        text_field("command", true, &EditorEntry::command),
    };
    // The last argument equals the number of fields marked required, here 2. The other readers
    // follow the same pattern, so adding a required field or changing a flag means updating that
    // number too.
    return read_record(value, path, "struct EditorEntry", fields, 2);
}

Result<ButtonDef> read_button(const toml::node& value, std::string_view path) {
    static const std::vector<FieldDef<ButtonDef>> fields = {
        text_field("label", true, &ButtonDef::label),
        text_field("command", true, &ButtonDef::command),
    };
    return read_record(value, path, "struct ButtonDef", fields, 2);
}

Result<Bookmark> read_bookmark(const toml::node& value, std::string_view path) {
    static const std::vector<FieldDef<Bookmark>> fields = {
        text_field("label", true, &Bookmark::label),
        text_field("path", true, &Bookmark::path),
        text_field("group", false, &Bookmark::group),
    };
    // Two, not three, because `group` is optional.
    return read_record(value, path, "struct Bookmark", fields, 2);
}

Result<NetworkShare> read_share(const toml::node& value, std::string_view path) {
    static const std::vector<FieldDef<NetworkShare>> fields = {
        text_field("label", true, &NetworkShare::label),
        text_field("scheme", true, &NetworkShare::scheme),
        text_field("host", true, &NetworkShare::host),
        {"port", true,
         [](NetworkShare& r, const toml::node& v, const std::string& p) -> Result<void> {
             // The limit 65535 is the largest std::uint16_t, so a port within it survives the cast
             // below. The lambda states its return type because `return {}` gives the compiler
             // nothing to deduce it from.
             ZORVIK_TRY_ASSIGN(auto port, read_unsigned(v, p, 65535, "u16"));
             r.port = static_cast<std::uint16_t>(port);
             return {};
         }},
        text_field("user", false, &NetworkShare::user),
        {"fields", false,
         [](NetworkShare& r, const toml::node& v, const std::string& p) {
             // Free-form text pairs, stored as a whole map rather than as named members, so new
             // keys need no change to this table.
             return store(read_text_map(v, p), r, &NetworkShare::fields);
         }},
    };
    // Label, scheme, host and port are the 4 required fields; `user` and `fields` may be left out.
    return read_record(value, path, "struct NetworkShare", fields, 4);
}

// All six colors are marked required even though the `colors` key of the configuration is itself
// optional, so a scheme is meant to be given whole or not at all.
Result<ColorScheme> read_colors(const toml::node& value, std::string_view path) {
    static const std::vector<FieldDef<ColorScheme>> fields = {
        text_field("background", true, &ColorScheme::background),
        text_field("text", true, &ColorScheme::text),
        text_field("primary", true, &ColorScheme::primary),
        text_field("success", true, &ColorScheme::success),
        text_field("warning", true, &ColorScheme::warning),
        text_field("danger", true, &ColorScheme::danger),
    };
    return read_record(value, path, "struct ColorScheme", fields, 6);
}

// Makes the entry for a list of records, with read_one as the reader for a single element. A new
// kind of list needs a reader with this same signature, taking a node and its key path.
template <class T>
FieldDef<Config> list_field(std::string_view name, std::vector<T> Config::*member,
                            Result<T> (*read_one)(const toml::node&, std::string_view)) {
    return {name, false, [member, read_one](Config& c, const toml::node& v, const std::string& path) {
                return store(read_record_list<T>(v, path, read_one), c, member);
            }};
}

FieldDef<Config> text_list_field(std::string_view name, std::vector<std::string> Config::*member) {
    return {name, false, [member](Config& c, const toml::node& v, const std::string& path) {
                return store(read_text_list(v, path), c, member);
            }};
}

FieldDef<Config> bool_field(std::string_view name, bool Config::*member) {
    return {name, false, [member](Config& c, const toml::node& v, const std::string& path) {
                return store(read_bool(v, path), c, member);
            }};
}

FieldDef<Config> f32_field(std::string_view name, float Config::*member) {
    return {name, false, [member](Config& c, const toml::node& v, const std::string& path) {
                return store(read_f32(v, path), c, member);
            }};
}

// The upper limit comes from the member's own type, so changing that type moves the limit with it:
// a std::uint8_t member gets 255. The text in `expected` is passed separately and has to be
// changed by hand to match.
template <class N>
FieldDef<Config> unsigned_field(std::string_view name, N Config::*member, std::string_view expected) {
    // `expected` is captured as a view, not a copy, so callers must pass text that lives as long
    // as the table, such as a string literal.
    return {name, false, [member, expected](Config& c, const toml::node& v, const std::string& path) -> Result<void> {
                ZORVIK_TRY_ASSIGN(auto n, read_unsigned(v, path, std::numeric_limits<N>::max(), expected));
                // Cannot lose bits for a value within the limit given above, as that limit is the
                // maximum of N.
                c.*member = static_cast<N>(n);
                return {};
            }};
}

// Does not use store, because read_text yields a plain string while the member is an optional one.
// A successful read leaves the optional holding a value, which keeps a key that was given apart
// from one that was not.
FieldDef<Config> optional_text_field(std::string_view name, std::optional<std::string> Config::*member) {
    return {name, false, [member](Config& c, const toml::node& v, const std::string& path) -> Result<void> {
                ZORVIK_TRY_ASSIGN(auto text, read_text(v, path));
                c.*member = std::move(text);
                return {};
            }};
}

// Lists the keys of the top-level table. None is marked required, in line with the 0 that
// config_from_toml passes. Adding a setting takes a member in Config and an entry here whose
// builder fits the member's type.
const std::vector<FieldDef<Config>>& config_fields() {
    static const std::vector<FieldDef<Config>> fields = {
        text_list_field("left_tabs", &Config::left_tabs),
        text_list_field("right_tabs", &Config::right_tabs),
        unsigned_field("left_active", &Config::left_active, "usize"),
        unsigned_field("right_active", &Config::right_active, "usize"),
        f32_field("split_ratio", &Config::split_ratio),
        text_field("theme", false, &Config::theme),
        {"colors", false,
         [](Config& c, const toml::node& v, const std::string& p) {
             // The nested reader receives the key path `p`, so an error inside the colors can be
             // reported under its full key rather than just the outer one.
             return store(read_colors(v, p), c, &Config::colors);
         }},
        text_field("custom_base", false, &Config::custom_base),
        text_field("language", false, &Config::language),
        text_field("log_level", false, &Config::log_level),
        bool_field(quiet_toolkit_logs_key, &Config::quiet_toolkit_logs),
        list_field<NetworkShare>("network_shares", &Config::network_shares, read_share),
        list_field<Bookmark>("bookmarks", &Config::bookmarks, read_bookmark),
        list_field<ButtonDef>("button_bar", &Config::button_bar, read_button),
        bool_field("auto_close_progress", &Config::auto_close_progress),
        {"keybindings", false,
         [](Config& c, const toml::node& v, const std::string& p) {
             return store(read_text_map(v, p), c, &Config::keybindings);
         }},
        text_list_field("disabled_plugins", &Config::disabled_plugins),
        list_field<EditorEntry>("editors", &Config::editors, read_editor),
        text_field("terminal_command", false, &Config::terminal_command),
        f32_field("window_width", &Config::window_width),
        f32_field("window_height", &Config::window_height),
        f32_field("queue_panel_height", &Config::queue_panel_height),
        {"pack", false,
         [](Config& c, const toml::node& v, const std::string& p) {
             return store(read_pack(v, p), c, &Config::pack);
         }},
        unsigned_field("watch_debounce_secs", &Config::watch_debounce_secs, "u64"),
        unsigned_field("size_jobs_max", &Config::size_jobs_max, "u64"),
        unsigned_field("size_decimals", &Config::size_decimals, "u8"),
        bool_field("size_binary_units", &Config::size_binary_units),
        bool_field("auto_check_updates", &Config::auto_check_updates),
        unsigned_field("update_check_interval_hours", &Config::update_check_interval_hours, "u64"),
        bool_field("single_instance", &Config::single_instance),
        optional_text_field("last_update_check", &Config::last_update_check),
        {"cached_update", false,
         [](Config& c, const toml::node& v, const std::string& p) -> Result<void> {
             // Uses the same reader that is available outside this namespace, so a cached update
             // has one definition of its fields wherever it is read from.
             ZORVIK_TRY_ASSIGN(auto update, cached_update_from_toml(v, p));
             c.cached_update = std::move(update);
             return {};
         }},
        optional_text_field("left_path", &Config::left_path),
        optional_text_field("right_path", &Config::right_path),
    };
    return fields;
}

}  // namespace

// Takes the key path from the caller, since the record can sit under a key, as `cached_update`
// does in config_fields. All six fields are required, matching the 6 below; a partly filled record
// is therefore not an accepted form.
std::expected<CachedUpdate, ReadError> cached_update_from_toml(const toml::node& value, std::string_view key_path) {
    static const std::vector<FieldDef<CachedUpdate>> fields = {
        text_field("version", true, &CachedUpdate::version),
        text_field("notes", true, &CachedUpdate::notes),
        text_field("url", true, &CachedUpdate::url),
        text_field("sha256", true, &CachedUpdate::sha256),
        text_field("signature", true, &CachedUpdate::signature),
        {"size", true,
         [](CachedUpdate& r, const toml::node& v, const std::string& p) {
             // Goes straight through store because the number read already has the type of `size`.
             // The port and the fields made by unsigned_field may be narrower and need a cast
             // instead.
             return store(read_unsigned(v, p, std::numeric_limits<std::uint64_t>::max(), "u64"), r,
                          &CachedUpdate::size);
         }},
    };
    return read_record(value, key_path, "struct CachedUpdate", fields, 6);
}

std::expected<Config, ReadError> config_from_toml(const toml::table& root) {
    // A toml::table is itself a toml::node, so the root goes through the same read_record call as
    // a nested record.
    return read_record(root, "", "struct Config", config_fields(), 0);
}

}  // namespace zorvik::config
