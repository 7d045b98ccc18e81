/*
 * Turns TOML manifest text into checked PluginManifest values and gathers them from the two plugin
 * folders. The small readers below each fetch one key of a table and throw Bad on a wrong type or
 * a missing required key, so parse_table reads straight through without checking results.
 * parse_plugin_manifest is where those throws stop and become a ManifestError. Discovery logs that
 * error and carries on with the next file, so one broken manifest does not hide the others. Keys
 * that no reader asks for are ignored.
 */
#include "zorvik/plugin_host/manifest.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <exception>
#include <set>
#include <utility>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::plugin_host {

namespace {

constexpr std::string_view kLogTarget = "plugin_host::manifest";

// A reading failure that carries the node it refers to.
struct Bad {
    // The finished text: fail has already appended the position, so the catch passes it on
    // unchanged.
    std::string message;
};

std::string position_text(const toml::source_region& where) {
    if (where.begin.line == 0) return {};
    return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

// Being noreturn, it lets callers use a pointer right after its null check and lets parse_kind end
// without a return.
[[noreturn]] void fail(const std::string& what, const toml::source_region& where) {
    throw Bad{what + position_text(where)};
}

const toml::node* find(const toml::table& table, std::string_view key) { return table.get(key); }

// Nothing is converted: `version = 2` is an error, not the string "2".
std::string read_string(const toml::node& node, std::string_view key) {
    const auto* s = node.as_string();
    if (!s) fail(fmt::format("key `{}` must be a string", key), node.source());
    return s->get();
}

// A missing key has no node of its own, so the error points at the table that lacks it. An empty
// string counts as present.
std::string required_string(const toml::table& table, std::string_view key) {
    const toml::node* node = find(table, key);
    if (!node) fail(fmt::format("missing required key `{}`", key), table.source());
    return read_string(*node, key);
}

// Only absence gives nullopt; a present key of the wrong type still throws.
std::optional<std::string> optional_string(const toml::table& table, std::string_view key) {
    const toml::node* node = find(table, key);
    if (!node) return std::nullopt;
    return read_string(*node, key);
}

bool optional_bool(const toml::table& table, std::string_view key) {
    const toml::node* node = find(table, key);
    if (!node) return false;
    const auto* b = node->as_boolean();
    if (!b) fail(fmt::format("key `{}` must be a boolean", key), node->source());
    return b->get();
}

// An absent key and an empty array give the same empty list. A single element that is not a string
// rejects the whole manifest, with the error placed at that element.
std::vector<std::string> string_array(const toml::table& table, std::string_view key) {
    std::vector<std::string> out;
    const toml::node* node = find(table, key);
    if (!node) return out;
    const auto* arr = node->as_array();
    if (!arr) fail(fmt::format("key `{}` must be an array of strings", key), node->source());
    for (const toml::node& item : *arr) out.push_back(read_string(item, key));
    return out;
}

// The pointer refers into the parsed tree and is valid only while that tree lives.
const toml::table* optional_table(const toml::table& table, std::string_view key) {
    const toml::node* node = find(table, key);
    if (!node) return nullptr;
    const auto* t = node->as_table();
    if (!t) fail(fmt::format("key `{}` must be a table", key), node->source());
    return t;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" stored as C3 A9 counts 1,
// while "e" followed by a combining accent counts 2.
std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

PluginKind parse_kind(const toml::table& top) {
    std::string kind = required_string(top, "kind");
    if (kind == "vfs") return PluginKind::Vfs;
    if (kind == "viewer") return PluginKind::Viewer;
    if (kind == "packer") return PluginKind::Packer;
    // The lookup cannot be null here, since required_string has already found the key.
    fail(fmt::format("unknown plugin kind `{}` (expected vfs, viewer or packer)", kind), top.get("kind")->source());
}

FieldSpec parse_field(const toml::node& node) {
    const auto* t = node.as_table();
    if (!t) fail("a connection field must be a table", node.source());
    FieldSpec f;
    f.key = required_string(*t, "key");
    f.label = required_string(*t, "label");
    // Without a `kind` key the field keeps the struct's default, Text.
    if (auto kind = optional_string(*t, "kind")) {
        if (*kind == "text")
            f.kind = FieldKind::Text;
        else if (*kind == "number")
            f.kind = FieldKind::Number;
        else if (*kind == "secret")
            f.kind = FieldKind::Secret;
        else
            fail(fmt::format("unknown field kind `{}` (expected text, number or secret)", *kind),
                 t->get("kind")->source());
    }
    f.default_value = optional_string(*t, "default").value_or(std::string{});
    f.required = optional_bool(*t, "required");
    return f;
}

// The first failure ends the parse. Sections are read whatever `kind` says and are not required by
// it, so a viewer manifest without [viewer] passes and users of the result must test the optional.
PluginManifest parse_table(const toml::table& top) {
    PluginManifest m;
    m.id = required_string(top, "id");
    m.name = required_string(top, "name");
    m.version = optional_string(top, "version");
    m.kind = parse_kind(top);
    m.exe = required_string(top, "exe");

    if (const toml::table* c = optional_table(top, "connection")) {
        ConnectionSpec section;
        // A [connection] without `fields` still yields a section, with an empty list, which
        // differs from having no section. Array order is kept because it becomes the command-line
        // order.
        if (const toml::node* fields = find(*c, "fields")) {
            const auto* arr = fields->as_array();
            if (!arr) fail("key `fields` must be an array of tables", fields->source());
            for (const toml::node& item : *arr) section.fields.push_back(parse_field(item));
        }
        m.connection = std::move(section);
    }
    if (const toml::table* v = optional_table(top, "viewer")) {
        ContentSpec section;
        section.extensions = string_array(*v, "extensions");
        section.mime = string_array(*v, "mime");
        m.viewer = std::move(section);
    }
    if (const toml::table* p = optional_table(top, "packer")) {
        PackerSpec section;
        section.extensions = string_array(*p, "extensions");
        section.mime = string_array(*p, "mime");
        section.can_pack = optional_bool(*p, "can_pack");
        section.compression_levels = string_array(*p, "compression_levels");
        section.supports_password = optional_bool(*p, "supports_password");
        section.supports_chunking = optional_bool(*p, "supports_chunking");
        section.supports_encrypt_names = optional_bool(*p, "supports_encrypt_names");
        if (auto icon = optional_string(*p, "icon")) {
            // An empty icon counts 0 and is refused as well; leaving the key out is the way to
            // have none.
            if (code_point_count(*icon) != 1)
                fail("key `icon` must hold exactly one character", p->get("icon")->source());
            section.icon = std::move(*icon);
        }
        m.packer = std::move(section);
    }
    return m;
}

// True when the file name's extension (after the last dot, not counting a
// dot at the start) is exactly "toml".
bool has_toml_extension(std::string_view name) {
    // "zip.toml" and "a.b.toml" pass; ".toml" (dot at 0), "toml" and "zip.TOML" do not.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "toml";
}

}  // namespace

// The parse_error handler must precede the std::exception one, its base class, or syntax errors
// would lose their position. Bad has no base class and needs its own handler.
std::expected<PluginManifest, ManifestError> parse_plugin_manifest(std::string_view text) {
    try {
        toml::table top = toml::parse(text);
        return parse_table(top);
    } catch (const toml::parse_error& e) {
        return std::unexpected(ManifestError{std::string(e.description()) + position_text(e.source())});
    } catch (const Bad& e) {
        return std::unexpected(ManifestError{e.message});
    } catch (const std::exception& e) {
        return std::unexpected(ManifestError{e.what()});
    }
}

std::vector<PluginManifest> load_plugin_manifests(const std::string& base_dir,
                                                  const std::optional<std::string>& user_plugin_dir) {
    // The order matters: the user folder comes first, so its manifests win over shipped ones with
    // the same id.
    std::vector<std::string> roots;
    if (user_plugin_dir) roots.push_back(*user_plugin_dir);
    roots.push_back(base::path_join(base_dir, "plugins"));

    // Only manifests that parsed get in, so a broken user manifest does not displace a shipped one
    // with the same id.
    std::vector<PluginManifest> found;
    base::WalkOptions options;
    options.follow_root = true;
    options.follow_links = false;
    options.max_depth = 4;
    options.with_stat = false;

    for (const std::string& root : roots) {
        base::walk_dir(
            root, options,
            [&](const base::WalkEntry& entry) {
                // Depth 0 is the root folder itself, not a candidate file.
                if (entry.depth == 0) return base::WalkControl::Continue;
                if (!has_toml_extension(entry.name) || entry.name == kExcludedBuildManifestName)
                    return base::WalkControl::Continue;
                auto bytes = base::read_file(entry.path, 1u << 20);
                std::string read_error;
                if (!bytes)
                    read_error = base::os_error_text(bytes.error());
                else if (!base::is_valid_utf8(*bytes))
                    read_error = "stream did not contain valid UTF-8";
                if (!read_error.empty()) {
                    log::warn(kLogTarget, "failed to read plugin manifest",
                              {{"error", read_error}, {"path", base::display_lossy(entry.path)}});
                    return base::WalkControl::Continue;
                }
                auto manifest = parse_plugin_manifest(*bytes);
                if (!manifest) {
                    log::warn(kLogTarget, "skipping malformed plugin manifest",
                              {{"error", manifest.error().message}, {"path", base::display_lossy(entry.path)}});
                    return base::WalkControl::Continue;
                }
                // The parser sees only text, so the folder is filled in here; finding a relative
                // `exe` beside the manifest depends on it.
                manifest->manifest_dir = base::path_parent(entry.path);
                found.push_back(std::move(*manifest));
                return base::WalkControl::Continue;
            },
            [](const base::WalkError&) {});
    }

    std::vector<PluginManifest> out;
    std::set<std::string> seen;
    // insert reports true only for an id not seen before. With ids zip, tar, zip the third is
    // dropped. Ids are compared exactly, so "Zip" and "zip" both stay.
    for (auto& m : found)
        if (seen.insert(m.id).second) out.push_back(std::move(m));
    return out;
}

}  // namespace zorvik::plugin_host
