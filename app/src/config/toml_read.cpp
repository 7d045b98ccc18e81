#include "config/toml_read.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace zorvik::config::toml_read {

namespace {

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

ReadError error_at(std::string message, std::string_view path, const toml::node& where) {
    const auto& begin = where.source().begin;
    return ReadError{std::move(message), std::string(path), begin.line, begin.column};
}

bool is_datetime(const toml::node& value) {
    return value.is_date() || value.is_time() || value.is_date_time();
}

std::string datetime_text(const toml::node& value) {
    std::ostringstream out;
    if (auto d = value.as_date()) out << d->get();
    else if (auto t = value.as_time()) out << t->get();
    else if (auto dt = value.as_date_time()) out << dt->get();
    return out.str();
}

std::string describe(const toml::node& value) {
    if (auto s = value.as_string()) return "string " + quote_debug(s->get());
    if (auto i = value.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = value.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
    if (auto b = value.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
    if (value.is_array()) return "sequence";
    return "map";
}

ReadError invalid_type(const toml::node& value, std::string_view expected, std::string_view path) {
    return error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected), path, value);
}

ReadError invalid_value(const toml::node& value, std::string_view expected, std::string_view path) {
    return error_at(fmt::format("invalid value: {}, expected {}", describe(value), expected), path, value);
}

std::vector<std::pair<std::string, const toml::node*>> entries_in_order(const toml::table& table) {
    struct Entry {
        std::uint32_t line, column;
        std::string key;
        const toml::node* node;
    };
    std::vector<Entry> entries;
    for (const auto& [key, node] : table) {
        const auto& begin = key.source().begin;
        entries.push_back({begin.line, begin.column, std::string(key.str()), &node});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    std::vector<std::pair<std::string, const toml::node*>> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.emplace_back(std::move(e.key), e.node);
    return out;
}

std::string child_path(std::string_view parent, std::string_view key) {
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    std::string part = bare ? std::string(key) : quote_debug(key);
    if (parent.empty()) return part;
    return fmt::format("{}.{}", parent, part);
}

std::string index_path(std::string_view parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

Result<std::string> read_text(const toml::node& value, std::string_view path) {
    if (auto s = value.as_string()) return s->get();
    return std::unexpected(invalid_type(value, "a string", path));
}

Result<bool> read_bool(const toml::node& value, std::string_view path) {
    if (auto b = value.as_boolean()) return b->get();
    return std::unexpected(invalid_type(value, "a boolean", path));
}

Result<std::uint64_t> read_unsigned(const toml::node& value, std::string_view path, std::uint64_t max,
                                    std::string_view expected) {
    auto i = value.as_integer();
    if (!i) return std::unexpected(invalid_type(value, expected, path));
    std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::unexpected(invalid_value(value, expected, path));
    return static_cast<std::uint64_t>(v);
}

Result<float> read_f32(const toml::node& value, std::string_view path) {
    if (auto f = value.as_floating_point()) return static_cast<float>(f->get());
    if (auto i = value.as_integer()) return static_cast<float>(i->get());
    return std::unexpected(invalid_type(value, "f32", path));
}

Result<std::vector<std::string>> read_text_list(const toml::node& value, std::string_view path) {
    const toml::array* array = value.as_array();
    if (!array) return std::unexpected(invalid_type(value, "a sequence", path));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        ZORVIK_TRY_ASSIGN(auto text, read_text(*array->get(i), index_path(path, i)));
        out.push_back(std::move(text));
    }
    return out;
}

Result<std::map<std::string, std::string>> read_text_map(const toml::node& value, std::string_view path) {
    std::map<std::string, std::string> out;
    if (is_datetime(value)) {
        out.emplace(std::string(datetime_marker), datetime_text(value));
        return out;
    }
    const toml::table* table = value.as_table();
    if (!table) return std::unexpected(invalid_type(value, "a map", path));
    for (const auto& [key, node] : entries_in_order(*table)) {
        ZORVIK_TRY_ASSIGN(auto text, read_text(*node, child_path(path, key)));
        out.emplace(key, std::move(text));
    }
    return out;
}

}  // namespace zorvik::config::toml_read
