/*
 * Builds the address of an update manifest, reads the manifest's JSON and decides whether it
 * offers a newer version. parse_manifest feeds the text to a SAX handler that copies known
 * top-level fields straight into a Manifest, so no JSON tree is built and repeated keys can be
 * caught. Once the whole text has parsed, finish() looks for missing required fields. The handler
 * keeps the first error it meets, and that text becomes the detail of the returned UpdateError.
 * decide_update then ranks the manifest's version against the running one with parse_version and
 * compare_versions.
 */
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvik/self_update/update.hpp"
#include "zorvik/base/text.hpp"

namespace zorvik::self_update {

namespace {

// Reads the manifest object: known keys with their types, unknown keys
// skipped whatever they hold, every key at most once, no null anywhere.
class ManifestSax : public nlohmann::json_sax<nlohmann::json> {
public:
    Manifest manifest;
    // Holds the top-level keys, unknown ones too, so a repeated unknown key also fails. finish()
    // reads it to find missing fields.
    std::set<std::string> seen;
    std::string error;

    // value() consults the callback just for known keys, so a null under an unknown key is
    // accepted.
    bool null() override { return value("null", [](auto&) { return false; }); }
    bool boolean(bool) override { return value("a boolean", [](auto&) { return false; }); }
    // The parser reports integers with a minus sign here; the others go to number_unsigned.
    bool number_integer(number_integer_t) override { return value("a negative integer", [](auto&) { return false; }); }
    bool number_unsigned(number_unsigned_t v) override {
        return value("an integer", [&](const std::string& k) {
            if (k != "size") return false;
            manifest.size = v;
            return true;
        });
    }
    // An integer too large for 64 bits also arrives here, so a size of 18446744073709551616 is
    // rejected, not rounded.
    bool number_float(number_float_t, const string_t&) override {
        return value("a floating-point number", [](auto&) { return false; });
    }
    bool string(string_t& s) override {
        return value("a string", [&](const std::string& k) {
            // value() has already dropped unknown keys, so a null slot means that `size` was given
            // as text.
            std::string* slot = text_slot(k);
            if (!slot) return false;
            *slot = s;
            return true;
        });
    }
    bool binary(binary_t&) override { return value("binary", [](auto&) { return false; }); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return open("a map");
    }
    bool end_object() override {
        --depth_;
        // While a container is skipped, skipping_ equals depth_ - 1. For {"channel": {"nested":
        // [1]}} the pair (depth_, skipping_) goes (1,0), (2,1), (3,2), then back through (2,1) to
        // (1,0), where keys count again.
        if (depth_ == 1 && skipping_ == 1) skipping_ = 0;
        if (skipping_ > 1) --skipping_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("invalid type: sequence, expected a manifest object");
        return open("a sequence");
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1 && skipping_ == 1) skipping_ = 0;
        if (skipping_ > 1) --skipping_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1 && skipping_ == 0) {
            if (!seen.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
            key_ = k;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = fmt::format("{} (at byte {})", ex.what(), position);
        return false;
    }

    bool finish() {
        // platform, notes and size may be absent and then keep their defaults.
        for (const char* required : {"version", "url", "sha256", "signature"}) {
            if (!seen.contains(required)) return fail(fmt::format("missing field `{}`", required));
        }
        return true;
    }

private:
    std::string* text_slot(const std::string& k) {
        if (k == "version") return &manifest.version;
        if (k == "platform") return &manifest.platform;
        if (k == "notes") return &manifest.notes;
        if (k == "url") return &manifest.url;
        if (k == "sha256") return &manifest.sha256;
        if (k == "signature") return &manifest.signature;
        return nullptr;
    }
    // Must name the keys of text_slot plus `size`: a key missing here is skipped before its slot
    // is looked up.
    static bool known(const std::string& k) {
        return k == "version" || k == "platform" || k == "notes" || k == "url" || k == "sha256" ||
               k == "signature" || k == "size";
    }
    template <class F>
    bool value(const char* what, F take) {
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a manifest object", what));
        if (skipping_ > 0 || depth_ > 1) return true;
        if (!known(key_)) return true;
        if (!take(key_)) {
            const char* expected = key_ == "size" ? "an unsigned 64-bit integer" : "a string";
            return fail(fmt::format("invalid type: {}, expected {} for `{}`", what, expected, key_));
        }
        return true;
    }
    bool open(const char* what) {
        ++depth_;
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (depth_ == 2 && known(key_)) {
            --depth_;
            return fail(fmt::format("invalid type: {}, expected a value for `{}`", what, key_));
        }
        if (depth_ == 2) skipping_ = 1;
        return true;
    }
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    int depth_ = 0;
    int skipping_ = 0;
    std::string key_;
};

}  // namespace

std::string manifest_url(std::string_view base_url, const std::optional<std::string>& channel) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // An absent, empty or "stable" channel gives the same file name, while "beta" puts `beta-`
    // before the platform.
    std::string file = (!channel || channel->empty() || *channel == "stable")
                           ? fmt::format("manifest-{}.json", kPlatform)
                           : fmt::format("manifest-{}-{}.json", *channel, kPlatform);
    return fmt::format("{}/{}", base_url, file);
}

std::expected<Manifest, UpdateError> parse_manifest(std::string_view json) {
    ManifestSax sax;
    // The last argument asks for strict parsing, which makes text after the closing brace an
    // error.
    bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (ok) ok = sax.finish();
    if (!ok) return std::unexpected(UpdateError{UpdateErrorKind::ManifestParse, sax.error});
    return sax.manifest;
}

CheckResult decide_update(const Manifest& m, std::string_view current_version) {
    // The running version is parsed first, so when both are malformed the error names the current
    // one.
    auto current = parse_version(base::trim_ascii_space(current_version));
    if (!current)
        return std::unexpected(UpdateError{UpdateErrorKind::InvalidVersion,
                                           fmt::format("current '{}': {}", current_version, current.error())});
    auto remote = parse_version(base::trim_ascii_space(m.version));
    if (!remote)
        return std::unexpected(
            UpdateError{UpdateErrorKind::InvalidVersion, fmt::format("remote '{}': {}", m.version, remote.error())});
    // An equal or older remote version is a success with an empty offer, not an error. Build
    // metadata counts, so 1.3.6+2 is offered to 1.3.6.
    if (compare_versions(*remote, *current) != std::strong_ordering::greater) return std::optional<Offer>();
    // The version is copied as the manifest wrote it; trimming applied just to the comparison.
    return std::optional<Offer>(Offer{m.version, m.notes, m.url, m.sha256, m.signature, m.size});
}

}  // namespace zorvik::self_update
