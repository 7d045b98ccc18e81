#include "data_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"

namespace zorvik::viewer {

namespace {

using nlohmann::json;

// The manifest reader. Its rules: fields may come in any order and other
// keys are ignored, a key given twice is an error, and the eight values may
// also come as an array in their declared order. Every error ends in
// " at line {} column {}", the place in the text where it was found; the
// SAX interface sees each key and value as the parser meets it, and the
// iterator below tells how far the parser has read.
struct ReadIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* at;
    const char** read_to;
    reference operator*() const { return *at; }
    ReadIter& operator++() {
        *read_to = ++at;
        return *this;
    }
    ReadIter operator++(int) {
        ReadIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const ReadIter& o) const { return at == o.at; }
    bool operator!=(const ReadIter& o) const { return at != o.at; }
};

constexpr std::array<const char*, 8> kFields = {"kind",       "vfs_path",    "display_name", "size",
                                                "plugin_exe", "plugin_args", "password",     "renderer_plugin_exe"};

// A value as the errors name it: "string \"x\"", "integer `5`", "map", …
std::string unexpected_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            return fmt::format("string {}", v.dump());
        case json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::string invalid_type(const json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

class ManifestReader : public nlohmann::json_sax<json> {
public:
    explicit ManifestReader(const std::string& text) : read_to(text.data()), text_(text) {}

    AccessManifest manifest;
    std::optional<std::string> error;
    const char* read_to;

    bool null() override { return value(json(nullptr), false); }
    bool boolean(bool v) override { return value(json(v), false); }
    bool number_integer(number_integer_t v) override { return value(json(v), true); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v), true); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v), true); }
    bool string(string_t& v) override { return value(json(std::move(v)), false); }
    bool binary(binary_t&) override { return fail("expected value", consumed()); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (stack_.size() == 1 && top_object_) {
            const bool known =
                std::find_if(kFields.begin(), kFields.end(), [&](const char* f) { return k == f; }) != kFields.end();
            if (known && !seen_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k), consumed());
        }
        keys_.back() = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error …"
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        if (what.find("expected end of input") != std::string::npos)
            what = "trailing characters";
        else if (what.find("unexpected end of input") != std::string::npos)
            what = "EOF while parsing a value";
        else if (what.rfind("syntax error while parsing value - ", 0) == 0)
            what = "expected value";
        // The place is the character the parser stopped at (columns count from 1).
        return fail(what, position + 1);
    }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(read_to - text_.data()); }

    bool fail(std::string what, std::size_t at) {
        if (error) return false;
        at = std::min(at, text_.size());
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error = fmt::format("{} at line {} column {}", what, line, at - line_start);
        return false;
    }

    // A scalar: the parser has read one character past a number.
    bool value(json v, bool number) {
        std::size_t at = consumed();
        if (number && at > 0 && at <= text_.size() && !std::strchr("0123456789+-.eE", text_[at - 1])) --at;
        if (stack_.empty()) return fail(invalid_type(v, "struct AccessManifest"), at);
        json& parent = *stack_.back();
        if (stack_.size() == 1) return member(v, at);
        if (parent.is_array())
            parent.push_back(std::move(v));
        else
            parent[keys_.back()] = std::move(v);
        return true;
    }

    bool open(json container) {
        if (stack_.empty()) {
            root_ = std::move(container);
            top_object_ = root_.is_object();
            stack_.push_back(&root_);
        } else {
            json& parent = *stack_.back();
            json* child;
            if (parent.is_array()) {
                parent.push_back(std::move(container));
                child = &parent.back();
            } else {
                child = &(parent[keys_.back()] = std::move(container));
            }
            stack_.push_back(child);
            // A member's compound value is judged where it begins.
            if (stack_.size() == 2) member_at_ = consumed();
        }
        keys_.emplace_back();
        return true;
    }

    bool close() {
        json* done = stack_.back();
        stack_.pop_back();
        keys_.pop_back();
        if (stack_.empty()) return finish();
        if (stack_.size() == 1) {
            json v = std::move(*done);
            // The placeholder in the top container goes: members are kept
            // in the manifest, not in the tree.
            if (stack_.back()->is_array())
                stack_.back()->erase(stack_.back()->size() - 1);
            else
                stack_.back()->erase(keys_.back());
            return member(v, member_at_);
        }
        return true;
    }

    // A whole value of the top container.
    bool member(const json& v, std::size_t at) {
        std::string_view field;
        if (top_object_) {
            field = keys_.back();
        } else {
            if (index_ >= kFields.size()) return fail("trailing characters", at);
            field = kFields[index_++];
            seen_.insert(std::string(field));
        }
        auto bad = take(field, v);
        if (bad) return fail(*bad, at);
        return true;
    }

    std::optional<std::string> take(std::string_view field, const json& v) {
        auto text_or_null = [&](std::optional<std::string>& out) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_string()) return invalid_type(v, "a string");
            out = v.get<std::string>();
            return std::nullopt;
        };
        if (field == "kind") {
            std::string name;
            if (v.is_string()) {
                name = v.get<std::string>();
            } else if (v.is_object() && v.size() == 1) {
                if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
                name = v.begin().key();
            } else {
                return std::string("expected value");
            }
            if (name == "local_mmap")
                manifest.kind = SourceKind::LocalMmap;
            else if (name == "plugin_chunk")
                manifest.kind = SourceKind::PluginChunk;
            else
                return fmt::format("unknown variant `{}`, expected `local_mmap` or `plugin_chunk`", name);
        } else if (field == "vfs_path" || field == "display_name") {
            if (!v.is_string()) return invalid_type(v, "a string");
            (field == "vfs_path" ? manifest.vfs_path : manifest.display_name) = v.get<std::string>();
        } else if (field == "size") {
            if (v.is_number_unsigned()) {
                manifest.size = v.get<std::uint64_t>();
            } else if (v.is_number_integer()) {
                return fmt::format("invalid value: {}, expected u64", unexpected_text(v));
            } else {
                return invalid_type(v, "u64");
            }
        } else if (field == "plugin_exe") {
            return text_or_null(manifest.plugin_exe);
        } else if (field == "plugin_args") {
            if (!v.is_array()) return invalid_type(v, "a sequence");
            manifest.plugin_args.clear();
            for (const auto& a : v) {
                if (!a.is_string()) return invalid_type(a, "a string");
                manifest.plugin_args.push_back(a.get<std::string>());
            }
        } else if (field == "password") {
            return text_or_null(manifest.password);
        } else if (field == "renderer_plugin_exe") {
            return text_or_null(manifest.renderer_plugin_exe);
        }
        return std::nullopt;
    }

    bool finish() {
        const std::size_t at = consumed();
        if (!top_object_) {
            if (index_ < kFields.size())
                return fail(fmt::format("invalid length {}, expected struct AccessManifest with 8 elements", index_),
                            at);
            return true;
        }
        for (const char* f : {"kind", "vfs_path", "display_name", "size"}) {
            if (!seen_.count(f)) return fail(fmt::format("missing field `{}`", f), at);
        }
        return true;
    }

    const std::string& text_;
    json root_;
    bool top_object_ = true;
    std::vector<json*> stack_;
    std::vector<std::string> keys_;
    std::set<std::string> seen_;
    std::size_t index_ = 0;
    std::size_t member_at_ = 0;
};

// The manifest and its folder belong to us and nobody else may write them:
// anyone who could would choose what the viewer starts.
std::optional<std::string> check_private(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return fmt::format("{} is not owned by the user or is writable by others", what);
    return std::nullopt;
}

std::expected<std::string, std::string> read_manifest(const std::string& path) {
    // Without blocking: a FIFO in its place is refused, not waited on.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(base::last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error_text());
    if (!S_ISREG(st.st_mode)) return std::unexpected(base::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : ENODEV));
    if (auto bad = check_private(st, "the manifest")) return std::unexpected(*bad);
    struct stat dst {};
    std::string dir = base::path_parent(path);
    if (dir.empty()) dir = ".";
    if (::stat(dir.c_str(), &dst) != 0) return std::unexpected(base::last_os_error_text());
    if (auto bad = check_private(dst, "the manifest's folder")) return std::unexpected(*bad);
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::string canonical_or_empty(const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? std::string() : c.string();
}

bool in_known_folder(const std::string& exe, const std::vector<std::string>& dirs) {
    const std::string real = canonical_or_empty(exe);
    if (real.empty()) return false;
    for (const auto& d : dirs) {
        const std::string rd = canonical_or_empty(d);
        if (!rd.empty() && base::path_within(real, rd) && real != rd) return true;
    }
    return false;
}

std::string plugin_label(const std::optional<std::string>& exe) {
    if (!exe) return "via plugin (streaming)";
    auto name = base::path_file_name(*exe);
    if (!name || name->empty()) return "via plugin (streaming)";
    return fmt::format("via {} (streaming)", base::display_lossy(*name));
}

}  // namespace

std::expected<AccessManifest, std::string> parse_access_manifest(const std::string& text) {
    ManifestReader reader(text);
    const char* begin = text.data();
    json::sax_parse(ReadIter{begin, &reader.read_to}, ReadIter{begin + text.size(), &reader.read_to}, &reader);
    if (reader.error) return std::unexpected(*reader.error);
    return std::move(reader.manifest);
}

std::vector<std::string> known_plugin_dirs() {
    std::vector<std::string> dirs;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back((self.parent_path() / "plugins").string());
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        dirs.push_back(std::string(x) + "/zorvik/plugins");
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        dirs.push_back(std::string(h) + "/.config/zorvik/plugins");
    return dirs;
}

LoadResult load_source(const std::string& manifest_path, const LoadOptions& options) {
    auto text = read_manifest(manifest_path);
    if (!text) return fmt::format("read manifest: {}", text.error());
    ::unlink(manifest_path.c_str());
    auto parsed = parse_access_manifest(*text);
    if (!parsed) return fmt::format("parse manifest: {}", parsed.error());
    const AccessManifest& m = *parsed;
    auto out = std::make_shared<LoadedSource>();
    out->title = m.display_name;
    // Only programs of the plugin folders are started as renderers.
    if (m.renderer_plugin_exe) {
        if (!in_known_folder(*m.renderer_plugin_exe, options.plugin_dirs))
            return fmt::format("renderer plugin is not in a known plugin folder: {}",
                               base::display_lossy(*m.renderer_plugin_exe));
        out->renderer = m.renderer_plugin_exe;
    }

    if (m.kind == SourceKind::LocalMmap) {
        auto bytes = map_file(m.vfs_path);
        if (!bytes) return fmt::format("map source: {}", bytes.error());
        out->label = "local";
        out->bytes = *bytes;
        return std::shared_ptr<const LoadedSource>(out);
    }

    out->label = plugin_label(m.plugin_exe);
    const std::string exe = m.plugin_exe.value_or(std::string());
    if (!in_known_folder(exe, options.plugin_dirs))
        return fmt::format("open plugin source: vfs: plugin program is not in a known plugin folder: {}",
                           base::display_lossy(exe));
    auto host = plugin_host::PluginHost::create(options.spawn_timeout);
    auto process = host->add_process(exe, m.plugin_args);
    auto vfs = std::make_shared<plugin_host::RemoteVfs>(process, std::string(), false);
    if (m.password) {
        auto un = vfs->unlock(*m.password);
        if (!un) return fmt::format("open plugin source: vfs: {}", un.error().text());
    }

    std::string dir = base::path_parent(manifest_path);
    if (manifest_path.empty() || manifest_path == "/") return std::string("manifest has no parent dir");
    if (dir.empty()) dir = ".";
    const std::string copy = base::path_join(dir, kCopyName);
    base::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fmt::format("stream plugin source: io: {}", base::last_os_error_text());
    std::uint64_t offset = 0;
    while (offset < m.size) {
        const std::uint64_t n = std::min(m.size - offset, kCopyChunk);
        auto chunk = vfs->read_range(m.vfs_path, offset, n);
        if (!chunk) return fmt::format("stream plugin source: vfs: {}", chunk.error().text());
        if (chunk->empty()) break;
        if (auto w = base::write_all(fd.get(), *chunk); !w)
            return fmt::format("stream plugin source: io: {}", base::os_error_text(w.error()));
        offset += chunk->size();
    }
    if (const int err = fd.close(); err != 0) return fmt::format("stream plugin source: io: {}", base::os_error_text(err));
    vfs.reset();
    process.reset();
    host.reset();
    auto bytes = map_file(copy);
    // The map keeps the bytes: the copy itself need not outlive this load.
    ::unlink(copy.c_str());
    if (!bytes) return fmt::format("map temp: {}", bytes.error());
    out->bytes = *bytes;
    return std::shared_ptr<const LoadedSource>(out);
}

}  // namespace zorvik::viewer
