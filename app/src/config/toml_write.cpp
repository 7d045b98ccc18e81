/*
 * Turns a configuration into TOML text by appending to one string, which the writer class owns
 * until it is moved out at the end. Free functions encode each key, string and float as a TOML
 * token, and the writer joins those tokens into key lines, arrays and headers. The order of calls
 * matters: a TOML key belongs to the last header above it, so the top-level keys must all be
 * written before the first table header.
 */
#include "config/toml_write.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"

namespace zorvik::config {

// Works byte by byte on text that is already UTF-8, so only ASCII characters need escapes and
// multi-byte characters pass through unchanged.
std::string toml_string(std::string_view raw) {
    std::string text = base::is_valid_utf8(raw) ? std::string(raw) : base::display_lossy(raw);
    std::string out = "\"";
    // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative, pass
    // the test below 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// An empty key is not a valid bare key, so it comes out as a pair of quotes. A key such as Ctrl+C
// is quoted because of the plus sign.
std::string toml_key(std::string_view key) {
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return bare ? std::string(key) : toml_string(key);
}

std::string toml_f32(float value) {
    // These two cases must come first: "inf" has neither a dot nor an "e", so the suffix step
    // below would turn it into "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", value);
    // TOML would read a bare 1200 as an integer, so it becomes 1200.0. A text with an exponent,
    // such as 1e+20, is already a float and would be broken by a suffix.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

class Writer {
public:
    // The key is encoded here but the value is written as it is, so callers must pass finished
    // TOML. Plain text has to go through text() instead.
    void line(std::string_view key, std::string_view value) {
        out_ += toml_key(key);
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }
    void text(std::string_view key, std::string_view value) { line(key, toml_string(value)); }
    void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
    void number(std::string_view key, std::uint64_t value) { line(key, fmt::format("{}", value)); }
    void f32(std::string_view key, float value) { line(key, toml_f32(value)); }
    void text_list(std::string_view key, const std::vector<std::string>& list) {
        // Lists of up to one item stay on one line. Longer ones put each item on its own line with
        // a comma after the last one too, which TOML allows in arrays.
        if (list.size() < 2) {
            line(key, list.empty() ? "[]" : "[" + toml_string(list.front()) + "]");
            return;
        }
        std::string value = "[\n";
        for (const auto& item : list) value += "    " + toml_string(item) + ",\n";
        value += "]";
        line(key, value);
    }
    // The name skips toml_key, because quoting would turn a dotted name such as
    // network_shares.fields into one single key instead of a path.
    void header(std::string_view name, bool array) {
        out_ += array ? "\n[[" : "\n[";
        out_ += name;
        out_ += array ? "]]\n" : "]\n";
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::expected<std::string, std::string> config_to_toml(const Config& c) {
    Writer w;
    // Top level: plain values, and empty record lists as empty arrays.
    w.text_list("left_tabs", c.left_tabs);
    w.text_list("right_tabs", c.right_tabs);
    w.number("left_active", c.left_active);
    w.number("right_active", c.right_active);
    w.f32("split_ratio", c.split_ratio);
    w.text("theme", c.theme);
    w.text("custom_base", c.custom_base);
    w.text("language", c.language);
    w.text("log_level", c.log_level);
    w.boolean(quiet_toolkit_logs_key, c.quiet_toolkit_logs);
    // A record list without records has no [[...]] header to show it, so an empty array stands in.
    // The two forms exclude each other: TOML does not allow a key set to an array here to be
    // extended by [[network_shares]] later.
    if (c.network_shares.empty()) w.line("network_shares", "[]");
    if (c.bookmarks.empty()) w.line("bookmarks", "[]");
    if (c.button_bar.empty()) w.line("button_bar", "[]");
    w.boolean("auto_close_progress", c.auto_close_progress);
    w.text_list("disabled_plugins", c.disabled_plugins);
    if (c.editors.empty()) w.line("editors", "[]");
    w.text("terminal_command", c.terminal_command);
    w.f32("window_width", c.window_width);
    w.f32("window_height", c.window_height);
    w.f32("queue_panel_height", c.queue_panel_height);
    w.number("watch_debounce_secs", c.watch_debounce_secs);
    w.number("size_jobs_max", c.size_jobs_max);
    w.number("size_decimals", c.size_decimals);
    w.boolean("size_binary_units", c.size_binary_units);
    w.boolean("auto_check_updates", c.auto_check_updates);
    w.number("update_check_interval_hours", c.update_check_interval_hours);
    w.boolean("single_instance", c.single_instance);
    // TOML has no null, so an unset optional value is left out altogether.
    if (c.last_update_check) w.text("last_update_check", *c.last_update_check);
    if (c.left_path) w.text("left_path", *c.left_path);
    if (c.right_path) w.text("right_path", *c.right_path);

    // Tables, in key order.
    w.header("colors", false);
    w.text("background", c.colors.background);
    w.text("text", c.colors.text);
    w.text("primary", c.colors.primary);
    w.text("success", c.colors.success);
    w.text("warning", c.colors.warning);
    w.text("danger", c.colors.danger);
    for (const auto& share : c.network_shares) {
        w.header("network_shares", true);
        w.text("label", share.label);
        w.text("scheme", share.scheme);
        w.text("host", share.host);
        w.number("port", share.port);
        w.text("user", share.user);
        if (!share.fields.empty()) {
            // This sub-table attaches to the latest [[network_shares]] element, so it must follow
            // that record's header. It also comes after the record's plain keys, which would
            // otherwise land inside the fields table.
            w.header("network_shares.fields", false);
            for (const auto& [key, value] : share.fields) w.text(key, value);
        }
    }
    for (const auto& bookmark : c.bookmarks) {
        w.header("bookmarks", true);
        w.text("label", bookmark.label);
        w.text("path", bookmark.path);
        w.text("group", bookmark.group);
    }
    for (const auto& button : c.button_bar) {
        w.header("button_bar", true);
        w.text("label", button.label);
        w.text("command", button.command);
    }
    w.header("keybindings", false);
    // Chords are free text used as keys, so they rely on the quoting in toml_key. With no bindings
    // the header still stands as an empty table.
    for (const auto& [chord, command] : c.keybindings) w.text(chord, command);
    for (const auto& editor : c.editors) {
        w.header("editors", true);
        w.text("mime", editor.mime);
        w.text("command", editor.command);
    }
    w.header("pack", false);
    w.text("last_packer", c.pack.last_packer);
    w.text("compression", c.pack.compression);
    w.text("chunk_size", c.pack.chunk_size);
    // The whole table is absent when there is no cached update, which keeps "none" distinct from
    // an update with empty texts.
    if (c.cached_update) {
        const auto& u = *c.cached_update;
        w.header("cached_update", false);
        w.text("version", u.version);
        w.text("notes", u.notes);
        w.text("url", u.url);
        w.text("sha256", u.sha256);
        w.text("signature", u.signature);
        w.number("size", u.size);
    }
    return w.take();
}

}  // namespace zorvik::config
