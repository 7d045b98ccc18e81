#include "zorvik/search_protocol/search_protocol.hpp"

#include "zorvik/base/overloaded.hpp"

namespace zorvik::search_protocol {

namespace {

void begin(std::string& out, std::string_view kind) {
    out.append("{\"v\":1,\"");
    out.append(kind);
    out.append("\":{");
}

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
    return "invalid_content_query";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
                       field(out, "kind", "panic", false);
                   },
                   [&](const ErrorEvent& e) {
                       begin(out, "error");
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

std::optional<SearchEvent> parse_event_line(std::string_view line) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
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
    if (member("done")) return DoneEvent{};
    if (const auto* ev = member("error")) {
        ErrorEvent e;
        if (auto kind = text_in(ev, "kind")) {
            if (*kind == "invalid_mask") e.kind = SearchErrorKind::InvalidMask;
            if (*kind == "invalid_content_query") e.kind = SearchErrorKind::InvalidContentQuery;
        }
        e.msg = text_in(ev, "msg");
        return e;
    }
    return std::nullopt;
}

}  // namespace zorvik::search_protocol
