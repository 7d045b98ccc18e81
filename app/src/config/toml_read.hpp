// Value rules shared by the readers of the configuration records: how one
// TOML value becomes a text, number, flag, list, map or record, and the exact
// error each rule gives when the value does not fit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/config_read.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::config::toml_read {

template <class T>
using Result = std::expected<T, ReadError>;

// Key under which a TOML date-time is handed to a map reader.
inline constexpr std::string_view datetime_marker = "$__toml_private_datetime";

ReadError error_at(std::string message, std::string_view path, const toml::node& where);
// "string \"x\"", "integer `5`", "floating point `2.5`", "boolean `true`",
// "sequence", "map" (tables and date-times).
std::string describe(const toml::node& value);
ReadError invalid_type(const toml::node& value, std::string_view expected, std::string_view path);
ReadError invalid_value(const toml::node& value, std::string_view expected, std::string_view path);

bool is_datetime(const toml::node& value);
std::string datetime_text(const toml::node& value);
// The entries of a table in the order in which they stand in the file.
std::vector<std::pair<std::string, const toml::node*>> entries_in_order(const toml::table& table);

std::string child_path(std::string_view parent, std::string_view key);
std::string index_path(std::string_view parent, std::size_t index);

Result<std::string> read_text(const toml::node& value, std::string_view path);
Result<bool> read_bool(const toml::node& value, std::string_view path);
// Unsigned integers up to `max`; `expected` names the width ("u8", "u64", ...).
Result<std::uint64_t> read_unsigned(const toml::node& value, std::string_view path, std::uint64_t max,
                                    std::string_view expected);
Result<float> read_f32(const toml::node& value, std::string_view path);
Result<std::vector<std::string>> read_text_list(const toml::node& value, std::string_view path);
Result<std::map<std::string, std::string>> read_text_map(const toml::node& value, std::string_view path);

// One field of a record: its key, whether it must be present, and how its
// value is stored into the record.
template <class R>
struct FieldDef {
    std::string_view name;
    bool required;
    std::function<Result<void>(R&, const toml::node&, const std::string&)> read;
};

// Reads a record from a table (fields by name, unknown keys skipped), from an
// array (fields by position; fewer than `min_elements` is an error), or from a
// date-time (a table with one unknown key). Anything else is an invalid type
// naming `struct_name`.
template <class R>
Result<R> read_record(const toml::node& value, std::string_view path, std::string_view struct_name,
                      const std::vector<FieldDef<R>>& fields, std::size_t min_elements, R record = R{}) {
    std::vector<bool> seen(fields.size(), false);
    auto check_missing = [&]() -> Result<void> {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                return std::unexpected(error_at("missing field `" + std::string(fields[i].name) + "`", path, value));
            }
        }
        return {};
    };
    if (const toml::table* table = value.as_table()) {
        for (const auto& [key, node] : entries_in_order(*table)) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                if (seen[i]) {
                    return std::unexpected(error_at("duplicate field `" + key + "`", path, *node));
                }
                ZORVIK_TRY(fields[i].read(record, *node, child_path(path, key)));
                seen[i] = true;
                break;
            }
        }
        ZORVIK_TRY(check_missing());
        return record;
    }
    if (const toml::array* array = value.as_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= array->size()) {
                if (i < min_elements) {
                    return std::unexpected(error_at(
                        "invalid length " + std::to_string(i) + ", expected " + std::string(struct_name) + " with " +
                            std::to_string(fields.size()) + " elements",
                        path, value));
                }
                break;
            }
            ZORVIK_TRY(fields[i].read(record, *array->get(i), index_path(path, i)));
        }
        return record;
    }
    if (is_datetime(value)) {
        ZORVIK_TRY(check_missing());
        return record;
    }
    return std::unexpected(invalid_type(value, struct_name, path));
}

// Reads an array of records, each with `read_one`.
template <class R, class F>
Result<std::vector<R>> read_record_list(const toml::node& value, std::string_view path, F read_one) {
    const toml::array* array = value.as_array();
    if (!array) return std::unexpected(invalid_type(value, "a sequence", path));
    std::vector<R> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        ZORVIK_TRY_ASSIGN(auto r, read_one(*array->get(i), index_path(path, i)));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace zorvik::config::toml_read
