/*
 * Writes a search manifest as ordered JSON and reads one back in a single pass without building a
 * document. parse_manifest feeds the text through CountingIter to the library's parser, which
 * calls ManifestSax for each token; that handler keeps a stack of frames, works out which field
 * the next value belongs to, checks its type and stores it. A handler that returns false stops the
 * parser, and the first fault is kept with the position CountingIter has reached. Objects and
 * arrays share this path: an object finds its field by key, an array by position.
 */
#include "zorvik/search_protocol/search_protocol.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace zorvik::search_protocol {

namespace {

// An input iterator over the text that records how far the parser has read,
// so that faults found in the callbacks can name a line and column.
class CountingIter {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIter() = default;
    // The mark lives outside the iterator because the parser works on its own copies, all of which
    // report to the same place.
    CountingIter(const char* p, const char** high) : p_(p), high_(high) {}
    reference operator*() const { return *p_; }
    CountingIter& operator++() {
        ++p_;
        // The mark only moves forward, so a copy that lags behind cannot pull it back. The end
        // iterator has no mark, hence the null test.
        if (high_ && p_ > *high_) *high_ = p_;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, so an iterator with a mark can meet the end iterator that has none.
    bool operator==(const CountingIter& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** high_ = nullptr;
};

// Fields of the manifest and of its content query share one enum, so that one switch can store
// both. Unknown stands for a value to be read and dropped.
enum class Field { V, Root, Mask, Exclude, Follow, Content, SkipPaths, LogPath, Query, Mode, Case, Whole, Negative, Unknown };

// The index in this table ties several things together: the same index in kManifestFields, the
// field's bit in Frame::seen, its place in the array form, and the has(1) test for root in
// close_frame. Both tables must keep the same order and length.
constexpr const char* kManifestKeys[] = {"v", "root", "mask", "exclude", "follow_symlinks", "content", "skip_paths", "log_path"};
constexpr Field kManifestFields[] = {Field::V, Field::Root, Field::Mask, Field::Exclude,
                                     Field::Follow, Field::Content, Field::SkipPaths, Field::LogPath};
// Paired with kContentFields in the same way; close_frame relies on query being at index 0 and
// mode at index 1.
constexpr const char* kContentKeys[] = {"query", "mode", "case_sensitive", "whole_word", "negative"};
constexpr Field kContentFields[] = {Field::Query, Field::Mode, Field::Case, Field::Whole, Field::Negative};

// The wording that follows "expected" in a type error.
const char* expected_text(Field f) {
    switch (f) {
        case Field::V: return "u32";
        case Field::Root:
        case Field::Mask:
        case Field::Exclude:
        case Field::Query: return "a string";
        case Field::Mode: return "variant identifier";
        case Field::Follow:
        case Field::Case:
        case Field::Whole:
        case Field::Negative: return "a boolean";
        case Field::Content: return "struct ContentQuery";
        case Field::SkipPaths: return "a sequence";
        case Field::LogPath: return "a string";
        case Field::Unknown: return "any value";
    }
    return "a value";
}

using Json = nlohmann::json;

// Where the parser stands: the manifest itself, its content query, the
// skip list, or a value being skipped.
enum class Ctx { Top, ManifestObject, ManifestArray, ContentObject, ContentArray, SkipList };

// State of one open object or array. Objects use `seen`, `pending` and `have_pending`, array forms
// use `index`, and a skip list needs only its ctx.
struct Frame {
    Ctx ctx;
    std::size_t index = 0;   // next element of an array form
    unsigned seen = 0;       // bit per field already given
    Field pending = Field::Unknown;
    bool have_pending = false;
};

// Receives the parser's callbacks. Values inside an unknown field are only counted by depth, and
// the others are routed by the innermost frame. Use one instance for one text, since nothing
// resets its state.
class ManifestSax : public nlohmann::json_sax<Json> {
public:
    ManifestSax(std::string_view text, const char** high) : text_(text), high_(high) {}

    // Filled while parsing goes on, so after a fault it holds whatever came before; it is complete
    // only when the parser succeeded and top_done is set.
    SearchManifest manifest;
    // The first fault; later ones do not replace it.
    std::string error;
    bool top_done = false;

    bool null() override { return value(Kind::Null, {}); }
    // The scalar callbacks park the typed value in a member and pass its text along for error
    // messages; value() then picks the member that fits `kind`.
    bool boolean(bool b) override {
        bool_ = b;
        return value(Kind::Bool, b ? "true" : "false");
    }
    bool number_integer(number_integer_t n) override {
        int_ = n;
        return value(Kind::Int, fmt::format("{}", n));
    }
    bool number_unsigned(number_unsigned_t n) override {
        uint_ = n;
        return value(Kind::Uint, fmt::format("{}", n));
    }
    // No field takes a floating point number, so the number itself is dropped and only its source
    // text is kept for the message.
    bool number_float(number_float_t, const string_t& s) override { return value(Kind::Float, s); }
    // `text` in value() refers to str_ itself here, so str_ must not change before the value has
    // been stored.
    bool string(string_t& s) override {
        str_ = std::move(s);
        return value(Kind::String, str_);
    }
    // The base class demands this override, though JSON text has no binary values.
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        // Inside an unknown field only the nesting counts. For {"a":[1]} the depth goes 1, 2, 1,
        // 0, and at 0 normal reading resumes.
        if (skip_depth_ > 0) return ++skip_depth_, true;
        Frame* f = frames_.empty() ? nullptr : &frames_.back();
        if (!f) {
            frames_.push_back({Ctx::ManifestObject});
            return true;
        }
        Field slot = current_slot(*f);
        // Starts skipping with this object as level one; its own end_object brings the depth back
        // to 0.
        if (slot == Field::Unknown) return skip_depth_ = 1, true;
        if (slot != Field::Content) return type_error(slot, "map");
        // The query is gathered apart and reaches the manifest only when close_frame has found its
        // required fields. The field callbacks dereference content_, so it must be set before the
        // frame is pushed.
        content_.emplace();
        // The push may move the stored frames, so `f` must not be used after it.
        frames_.push_back({Ctx::ContentObject});
        return true;
    }
    bool end_object() override {
        if (skip_depth_ > 0) return --skip_depth_, true;
        return close_frame();
    }
    // Mirrors start_object, but an array can open the skip list as well as the positional forms of
    // the manifest and the content query.
    bool start_array(std::size_t) override {
        if (skip_depth_ > 0) return ++skip_depth_, true;
        Frame* f = frames_.empty() ? nullptr : &frames_.back();
        if (!f) {
            frames_.push_back({Ctx::ManifestArray});
            return true;
        }
        Field slot = current_slot(*f);
        if (slot == Field::Unknown) return skip_depth_ = 1, true;
        if (slot == Field::SkipPaths) {
            frames_.push_back({Ctx::SkipList});
            return true;
        }
        if (slot == Field::Content) {
            content_.emplace();
            frames_.push_back({Ctx::ContentArray});
            return true;
        }
        return type_error(slot, "sequence");
    }
    bool end_array() override {
        if (skip_depth_ > 0) return --skip_depth_, true;
        return close_frame();
    }
    bool key(string_t& k) override {
        // Keys inside a skipped value are not looked up, so repeats there are not refused.
        if (skip_depth_ > 0) return true;
        Frame& f = frames_.back();
        const char* const* keys = f.ctx == Ctx::ContentObject ? kContentKeys : kManifestKeys;
        const Field* fields = f.ctx == Ctx::ContentObject ? kContentFields : kManifestFields;
        std::size_t count = f.ctx == Ctx::ContentObject ? std::size(kContentKeys) : std::size(kManifestKeys);
        // An unknown key keeps this value, which makes the following value a skipped one. Repeated
        // unknown keys are not refused either, since they have no bit in `seen`.
        f.pending = Field::Unknown;
        f.have_pending = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (k == keys[i]) {
                // The bit follows the table index: root at index 1 sets bit value 2, and a second
                // root finds it set.
                unsigned bit = 1u << i;
                if (f.seen & bit) return fail(fmt::format("duplicate field `{}`", keys[i]));
                f.seen |= bit;
                f.pending = fields[i];
                break;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        // Syntax faults keep the library's own message and position, unless a callback has already
        // recorded a fault.
        if (error.empty()) error = what;
        return false;
    }

private:
    enum class Kind { Null, Bool, Int, Uint, Float, String };

    std::string position() const {
        std::size_t consumed = static_cast<std::size_t>(*high_ - text_.data());
        if (consumed > text_.size()) consumed = text_.size();
        std::size_t line = 1, col = 0;
        for (std::size_t i = 0; i < consumed; ++i) {
            if (text_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return fmt::format("line {} column {}", line, col);
    }
    // Returns false so that callers can return it straight to the parser, which then stops.
    bool fail(const std::string& what) {
        if (error.empty()) error = fmt::format("{} at {}", what, position());
        return false;
    }
    bool zero_byte(std::string_view key) {
        return fail(fmt::format("invalid value: `{}` holds a zero byte, expected a path", key));
    }
    bool type_error(Field slot, std::string_view got) {
        if (slot == Field::Unknown && frames_.empty()) slot = Field::Unknown;
        return fail(fmt::format("invalid type: {}, expected {}", got, expected_text(slot)));
    }

    // The field that the next value fills in the innermost frame.
    Field current_slot(Frame& f) {
        switch (f.ctx) {
            case Ctx::ManifestObject:
            case Ctx::ContentObject: {
                Field slot = f.have_pending ? f.pending : Field::Unknown;
                // A key serves exactly one value. The call uses up the pending key, or advances
                // `index` in an array form, so it must happen once per value.
                f.have_pending = false;
                return slot;
            }
            case Ctx::ManifestArray: {
                std::size_t i = f.index++;
                // Past the last field the answer is Unknown; value() refuses a surplus scalar
                // before it gets this far.
                return i < std::size(kManifestFields) ? kManifestFields[i] : Field::Unknown;
            }
            case Ctx::ContentArray: {
                std::size_t i = f.index++;
                return i < std::size(kContentFields) ? kContentFields[i] : Field::Unknown;
            }
            case Ctx::SkipList: return Field::SkipPaths;
            case Ctx::Top: return Field::Unknown;
        }
        return Field::Unknown;
    }

    // The wording of the value that was found, such as integer `5` or string "x".
    static std::string describe(Kind kind, const std::string& text) {
        switch (kind) {
            case Kind::Null: return "null";
            case Kind::Bool: return fmt::format("boolean `{}`", text);
            case Kind::Int:
            case Kind::Uint: return fmt::format("integer `{}`", text);
            case Kind::Float: return fmt::format("floating point `{}`", text);
            // Dumping as JSON quotes the text and escapes control characters, which keeps the
            // message on one line.
            case Kind::String: return fmt::format("string {}", Json(text).dump());
        }
        return "value";
    }

    // Stores one scalar in the field it belongs to, or fails with what was found and what was
    // expected.
    bool value(Kind kind, const std::string& text) {
        if (skip_depth_ > 0) return true;
        if (frames_.empty()) return fail(fmt::format("invalid type: {}, expected struct SearchManifest", describe(kind, text)));
        Frame& f = frames_.back();
        // This test must come before current_slot, which advances `index`. With 8 fields, the
        // ninth value arrives when index is 8 and is refused.
        if (f.ctx == Ctx::ManifestArray && f.index >= std::size(kManifestFields)) {
            return fail(fmt::format("trailing elements: expected {} values", std::size(kManifestFields)));
        }
        if (f.ctx == Ctx::ContentArray && f.index >= std::size(kContentFields)) {
            return fail(fmt::format("trailing elements: expected {} values", std::size(kContentFields)));
        }
        Field slot = current_slot(f);
        auto wrong = [&] { return type_error(slot, describe(kind, text)); };
        switch (slot) {
            case Field::Unknown: return true;
            case Field::V:
                // The parser reports a number without a minus sign as unsigned, so 4294967295
                // passes here, while 4294967296 and -1 fail below as invalid values and 1.0 as a
                // wrong type.
                if (kind == Kind::Uint && uint_ <= 0xFFFFFFFFull) {
                    manifest.v = static_cast<std::uint32_t>(uint_);
                    return true;
                }
                if (kind == Kind::Int && int_ == 0) {  // "-0"
                    manifest.v = 0;
                    return true;
                }
                if (kind == Kind::Uint || kind == Kind::Int) {
                    return fail(fmt::format("invalid value: {}, expected u32", describe(kind, text)));
                }
                return wrong();
            case Field::Root:
            case Field::Mask:
            case Field::Exclude:
                if (kind != Kind::String) return wrong();
                // A path with a zero byte names another file than its text says.
                if (slot == Field::Root && str_.find('\0') != std::string::npos) return zero_byte("root");
                (slot == Field::Root ? manifest.root : slot == Field::Mask ? manifest.mask : manifest.exclude) = str_;
                return true;
            case Field::Follow:
                if (kind != Kind::Bool) return wrong();
                manifest.follow_symlinks = bool_;
                return true;
            case Field::Content:
                // Only null arrives here as a scalar for this field; a real query comes through
                // start_object or start_array.
                if (kind != Kind::Null) return wrong();
                manifest.content.reset();
                return true;
            case Field::SkipPaths:
                // Elements of the list and the field itself share this slot. Outside a SkipList
                // frame the scalar stands where the list should be.
                if (f.ctx != Ctx::SkipList) return wrong();
                // Field::Root is passed only for its wording, "a string", because SkipPaths would
                // say "a sequence".
                if (kind != Kind::String) return type_error(Field::Root, describe(kind, text));
                manifest.skip_paths.push_back(str_);
                return true;
            case Field::LogPath:
                if (kind == Kind::Null) {
                    manifest.log_path.reset();
                    return true;
                }
                if (kind != Kind::String) return wrong();
                if (str_.find('\0') != std::string::npos) return zero_byte("log_path");
                manifest.log_path = str_;
                return true;
            case Field::Query:
                if (kind != Kind::String) return wrong();
                content_->query = str_;
                return true;
            case Field::Mode:
                // The names are matched exactly, case included, and are the ones mode_name writes.
                if (kind != Kind::String) return wrong();
                if (str_ == "literal") content_->mode = SearchMode::Literal;
                else if (str_ == "regex") content_->mode = SearchMode::Regex;
                else if (str_ == "hex") content_->mode = SearchMode::Hex;
                else return fail(fmt::format("unknown variant `{}`, expected one of `literal`, `regex`, `hex`", str_));
                return true;
            case Field::Case:
            case Field::Whole:
            case Field::Negative:
                if (kind != Kind::Bool) return wrong();
                (slot == Field::Case ? content_->case_sensitive : slot == Field::Whole ? content_->whole_word
                                                                                       : content_->negative) = bool_;
                return true;
        }
        return true;
    }

    // Ends the innermost object or array: required fields must be there.
    bool close_frame() {
        // A copy, because pop_back destroys the frame while its ctx, index and seen are still
        // needed.
        Frame f = frames_.back();
        frames_.pop_back();
        // Tells whether the field at this table index was given. In an array form, index counts
        // the values read, so has(1) needs at least two; in an object it tests the bit.
        auto has = [&](std::size_t bit_index) {
            if (f.ctx == Ctx::ManifestArray || f.ctx == Ctx::ContentArray) return f.index > bit_index;
            return (f.seen & (1u << bit_index)) != 0;
        };
        switch (f.ctx) {
            case Ctx::ManifestObject:
            case Ctx::ManifestArray:
                // Root is the only required field of the manifest. As it is second in order, an
                // array must also give v before it.
                if (!has(1)) return fail(f.ctx == Ctx::ManifestArray ? fmt::format("invalid length {}, expected struct SearchManifest with 8 elements", f.index)
                                                                    : "missing field `root`");
                top_done = true;
                return true;
            case Ctx::ContentObject:
            case Ctx::ContentArray:
                // Both query and mode must be given, although ContentQuery has a default mode. If
                // both are missing, the message names query.
                if (!has(0) || !has(1)) {
                    if (f.ctx == Ctx::ContentArray) return fail(fmt::format("invalid length {}, expected struct ContentQuery with 5 elements", f.index));
                    return fail(fmt::format("missing field `{}`", has(0) ? "mode" : "query"));
                }
                manifest.content = std::move(content_);
                content_.reset();
                return true;
            case Ctx::SkipList:
            case Ctx::Top: return true;
        }
        return true;
    }

    std::string_view text_;
    const char** high_;
    std::vector<Frame> frames_;
    // Levels open inside an unknown value; 0 means that values are being read.
    std::size_t skip_depth_ = 0;
    // The content query under construction, set from its opening bracket until close_frame moves
    // it into the manifest.
    std::optional<ContentQuery> content_;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    std::string str_;
};

}  // namespace

std::string_view mode_name(SearchMode mode) {
    switch (mode) {
        case SearchMode::Literal: return "literal";
        case SearchMode::Regex: return "regex";
        case SearchMode::Hex: return "hex";
    }
    // Reached only if the value is none of the enumerators.
    return "literal";
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// written keys. It matches kManifestKeys and, for the query, kContentKeys.
nlohmann::ordered_json manifest_json(const SearchManifest& manifest) {
    nlohmann::ordered_json m;
    m["v"] = manifest.v;
    m["root"] = manifest.root;
    m["mask"] = manifest.mask;
    m["exclude"] = manifest.exclude;
    m["follow_symlinks"] = manifest.follow_symlinks;
    if (manifest.content) {
        nlohmann::ordered_json c;
        c["query"] = manifest.content->query;
        c["mode"] = mode_name(manifest.content->mode);
        c["case_sensitive"] = manifest.content->case_sensitive;
        c["whole_word"] = manifest.content->whole_word;
        c["negative"] = manifest.content->negative;
        m["content"] = std::move(c);
    } else {
        // An absent query is written as null, which value() reads back as no query.
        m["content"] = nullptr;
    }
    // Set to an array first, so that an empty list is written as [] and the key is never missing.
    m["skip_paths"] = nlohmann::ordered_json::array();
    for (const auto& p : manifest.skip_paths) m["skip_paths"].push_back(p);
    if (manifest.log_path) {
        m["log_path"] = *manifest.log_path;
    } else {
        m["log_path"] = nullptr;
    }
    return m;
}

std::expected<SearchManifest, std::string> parse_manifest(std::string_view text) {
    // The shared mark must outlive both the iterators and the handler, which hold its address.
    const char* high = text.data();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the iterator pair carries the end
    CountingIter first(text.data(), &high), last(text.data() + text.size(), nullptr);
    ManifestSax sax(text, &high);
    bool ok = false;
    try {
        // The final true makes the parser demand the end of the text after the first value, so
        // trailing text is a fault.
        ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        // Anything thrown during parsing becomes an ordinary error result, without a position
        // added here.
        return std::unexpected(std::string(e.what()));
    }
    // Success needs both a parser that ran to the end and a manifest frame that was closed with
    // its root present.
    if (!ok || !sax.top_done) {
        if (sax.error.empty()) return std::unexpected(std::string("invalid manifest"));
        return std::unexpected(sax.error);
    }
    return std::move(sax.manifest);
}

}  // namespace zorvik::search_protocol
