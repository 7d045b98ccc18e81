/*
 * Turns search events into single JSON lines and back. Writing goes through begin, field and
 * finish in that order, because begin leaves two objects open that finish closes. Reading tries
 * quick_scan first, which compares the line with the writer's literal text and decodes the path
 * itself; whatever it does not match goes to parse_general, which builds a JSON document. The
 * writer's key order, spacing and constant values are therefore repeated in quick_scan, and a
 * change on one side only sends lines down the general way.
 */
#include "zorvik/search_protocol/search_protocol.hpp"

#include <cstdint>
#include <cstring>

#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::search_protocol {

namespace {

void begin(std::string& out, std::string_view kind) {
    out.append("{\"v\":1,\"");
    out.append(kind);
    out.append("\":{");
}

// Only the value is escaped; the key goes out as it stands. `first` must be true for the first
// member of the event object, or the object would begin with a comma.
void field(std::string& out, std::string_view key, std::string_view value, bool first) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    append_json_string(out, value);
}

void finish(std::string& out) { out.append("}}\n"); }

std::string_view error_kind_name(SearchErrorKind kind) {
    switch (kind) {
        case SearchErrorKind::InvalidMask: return "invalid_mask";
        case SearchErrorKind::InvalidContentQuery: return "invalid_content_query";
    }
    // Reached only if the value is none of the enumerators.
    return "invalid_content_query";
}

}  // namespace

// Copies ordinary bytes in runs, where `run` marks the first byte not yet copied. For a"b the
// quote at i = 1 flushes the a, moves run to 2 and writes \", and the append after the loop brings
// the b.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative without the cast and would
        // be taken for a control byte.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_event_line(std::string& out, const SearchEvent& event) {
    std::visit(base::Overloaded{
                   [&](const HitEvent& e) {
                       begin(out, "hit");
                       field(out, "path", e.path, true);
                   },
                   [&](const CheckpointEvent& e) {
                       begin(out, "checkpoint");
                       field(out, "path", e.path, true);
                   },
                   [&](const FailedEvent& e) {
                       begin(out, "failed");
                       field(out, "path", e.path, true);
                       // quick_scan expects exactly this member after the path; a failed line
                       // without it is still read, by parse_general.
                       field(out, "kind", "panic", false);
                   },
                   [&](const ErrorEvent& e) {
                       begin(out, "error");
                       // Either member may be absent, so the comma before msg depends on whether
                       // kind was written. With neither, the line is {"v":1,"error":{}}.
                       bool first = true;
                       if (e.kind) {
                           field(out, "kind", error_kind_name(*e.kind), first);
                           first = false;
                       }
                       if (e.msg) field(out, "msg", *e.msg, first);
                   },
                   [&](const DoneEvent&) {
                       begin(out, "done");
                       field(out, "reason", "complete", true);
                   },
               },
               event);
    finish(out);
}

namespace {

// The lines the program writes have one fixed shape. This scan reads exactly
// that shape and nothing else: for any other line it gives up (Quick::Other)
// and the general reader decides, so both read every line alike.
enum class Quick { Other, Hit, Checkpoint, Failed, Done };

// Leaves `s` untouched on a mismatch, so prefixes can be tried one after another. substr clamps
// its length, so a shorter `s` just compares unequal.
bool take(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a JSON string body (after its opening quote) up to its closing quote
// into `out`. False for what the scan does not take: a control byte, bytes
// that are not UTF-8, an escape of a surrogate, or a missing closing quote.
bool scan_string(std::string_view& s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    const char* p = s.data();
    const char* end = p + s.size();
    while (true) {
        const char* run = p;
        while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
        // A run stops only at ASCII bytes or the end, so it cannot cut a valid multi-byte
        // character in two, and each run can be checked by itself.
        if (!base::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p - run)))) return false;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
        if (*p == '"') {
            // Leaves `s` just behind the closing quote, where quick_scan compares the rest of the
            // line.
            s.remove_prefix(static_cast<std::size_t>(p + 1 - s.data()));
            return true;
        }
        if (++p == end) return false;
        switch (*p++) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (end - p < 4) return false;
                unsigned cp = 0;
                for (int k = 0; k < 4; ++k) {
                    const int d = hex_digit(p[k]);
                    if (d < 0) return false;
                    // Each digit shifts the earlier ones up by four bits: 20ac goes 0x2, 0x20,
                    // 0x20a, 0x20ac.
                    cp = cp << 4 | static_cast<unsigned>(d);
                }
                p += 4;
                // The general reader joins a surrogate pair into one character and refuses a lone
                // surrogate, so neither is decided here.
                if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                // Encodes the code point as UTF-8: 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
                // Four digits reach 0xFFFF at most, so no four-byte form is needed.
                if (cp < 0x80) {
                    out.push_back(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | cp >> 6));
                    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | cp >> 12));
                    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                }
                break;
            }
            default: return false;
        }
    }
}

// On Quick::Other `path` may hold a partly decoded string, which the caller must not use. Error
// lines have no branch here and take the general way.
Quick quick_scan(std::string_view s, std::string& path) {
    if (!take(s, "{\"v\":1,\"")) return Quick::Other;
    if (s == "done\":{\"reason\":\"complete\"}}") return Quick::Done;
    Quick kind;
    if (take(s, "hit\":{\"path\":\"")) kind = Quick::Hit;
    else if (take(s, "checkpoint\":{\"path\":\"")) kind = Quick::Checkpoint;
    else if (take(s, "failed\":{\"path\":\"")) kind = Quick::Failed;
    else return Quick::Other;
    if (!scan_string(s, path)) return Quick::Other;
    // The tail must match to the last byte, so an added member, a space or trailing text falls to
    // the general reader.
    if (kind == Quick::Failed ? s == ",\"kind\":\"panic\"}}" : s == "}}") return kind;
    return Quick::Other;
}

std::optional<SearchEvent> parse_general(std::string_view line) {
    // With exceptions switched off, a syntax error comes back as a discarded value instead of
    // being thrown.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    // The pointer leads into `value` and is valid only while that document lives.
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    auto text_in = [](const nlohmann::json* ev, const char* key) -> std::optional<std::string> {
        if (!ev || !ev->is_object()) return std::nullopt;
        auto it = ev->find(key);
        if (it == ev->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (const auto* ev = member("hit")) {
        if (auto path = text_in(ev, "path")) return HitEvent{std::move(*path)};
        // A hit without a usable path ends the reading here; a "failed" key beside it is not
        // consulted.
        return std::nullopt;
    }
    if (const auto* ev = member("failed")) {
        if (auto path = text_in(ev, "path")) return FailedEvent{std::move(*path)};
        return std::nullopt;
    }
    if (const auto* ev = member("checkpoint")) {
        if (auto path = text_in(ev, "path")) return CheckpointEvent{std::move(*path)};
        return std::nullopt;
    }
    // The presence of the key is enough: even {"done":null} counts, because member returns a
    // pointer to the null value.
    if (member("done")) return DoneEvent{};
    if (const auto* ev = member("error")) {
        ErrorEvent e;
        // A kind that is missing or unknown leaves e.kind empty, and the line still counts as an
        // error event.
        if (auto kind = text_in(ev, "kind")) {
            if (*kind == "invalid_mask") e.kind = SearchErrorKind::InvalidMask;
            if (*kind == "invalid_content_query") e.kind = SearchErrorKind::InvalidContentQuery;
        }
        e.msg = text_in(ev, "msg");
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SearchEvent> parse_event_line(std::string_view line) {
    std::string path;
    switch (quick_scan(line, path)) {
        case Quick::Hit: return HitEvent{std::move(path)};
        case Quick::Checkpoint: return CheckpointEvent{std::move(path)};
        case Quick::Failed: return FailedEvent{std::move(path)};
        case Quick::Done: return DoneEvent{};
        case Quick::Other: break;
    }
    return parse_general(line);
}

}  // namespace zorvik::search_protocol
