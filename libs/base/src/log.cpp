/*
 * Passes log events through a per-target level filter to one process-wide sink. Filter text is
 * parsed into directives, and set_log_sink installs filter and sink together under an exclusive
 * lock. enabled and emit_event read that pair under a shared lock, so they see a filter and sink
 * that belong together.
 */
#include "zorvik/base/log.hpp"
#include "zorvik/base/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>

namespace zorvik::log {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, hence the detour through unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-')) return false;
    }
    return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    if (target.size() == directive.size()) return true;
    // The rest must begin with "::", so "net" covers "net::http" but not "network".
    return target.substr(directive.size()).starts_with("::");
}

struct Global {
    std::shared_mutex mutex;
    Filter filter;
    std::shared_ptr<Sink> sink;
};

Global& global() {
    static Global* g = new Global();  // outlives every thread that logs at exit
    return *g;
}

}  // namespace

bool parse_level(std::string_view text, Level& out) {
    std::string l = lower(text);
    if (l == "error") out = Level::Error;
    else if (l == "warn" || l == "warning") out = Level::Warn;
    else if (l == "info") out = Level::Info;
    else if (l == "debug") out = Level::Debug;
    else if (l == "trace") out = Level::Trace;
    else return false;
    return true;
}

// Assigns out on success alone, so a refused text leaves the caller's filter as it was.
// "warn,net=debug,db=off" gives three directives; blanks around a comma are dropped, but blanks
// beside '=' make the text invalid.
bool Filter::parse_strict(std::string_view text, Filter& out) {
    std::vector<Directive> dirs;
    if (text.empty()) {
        out = Filter{};
        return true;
    }
    std::size_t start = 0;
    // With <= a trailing comma still yields one last empty piece, so "info," is refused.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Surrounding blanks are tolerated; an empty piece is not a directive.
        piece = base::trim_ascii_space(piece);
        if (piece.empty()) return false;
        Directive d;
        auto eq = piece.find('=');
        std::string_view level_text = piece;
        if (eq != std::string_view::npos) {
            std::string_view target = piece.substr(0, eq);
            level_text = piece.substr(eq + 1);
            if (!valid_target(target)) return false;
            d.target = std::string(target);
        }
        if (lower(level_text) == "off") {
            d.off = true;
            // enabled tests off before it looks at the level, so this value does not let errors
            // through.
            d.level = Level::Error;
        } else if (!parse_level(level_text, d.level)) {
            return false;  // a bare word must be a level
        }
        dirs.push_back(std::move(d));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out = Filter(std::move(dirs));
    return true;
}

bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty()) {
            if (!best) best = &d;
            continue;
        }
        // The longest matching target wins, whatever the order: with "a=info,a::b=debug", target
        // "a::b::c" gets debug. A directive without a target has length 0 and gives way to one
        // that matches.
        if (target_matches(d.target, target) && (!best || best->target.size() <= d.target.size())) best = &d;
    }
    if (!best) return level == Level::Error;
    if (best->off) return false;
    // Relies on Level values rising from Error towards Trace.
    return static_cast<int>(level) <= static_cast<int>(best->level);
}

std::pair<Filter, std::shared_ptr<Sink>> set_log_sink(Filter filter, std::shared_ptr<Sink> sink) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    // Moving the old sink out leaves its release to the caller, so its destructor does not run
    // under the lock.
    std::pair<Filter, std::shared_ptr<Sink>> old{std::move(g.filter), std::move(g.sink)};
    g.filter = std::move(filter);
    g.sink = std::move(sink);
    return old;
}

bool enabled(std::string_view target, Level level) {
    auto& g = global();
    std::shared_lock lock(g.mutex);
    return g.sink && g.filter.enabled(target, level);
}

void emit_event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& g = global();
    std::shared_ptr<Sink> sink;
    {
        std::shared_lock lock(g.mutex);
        if (!g.sink || !g.filter.enabled(target, level)) return;
        // This copy keeps the sink alive if another thread replaces it, and lets write run
        // unlocked, so a sink that logs or calls set_log_sink does not deadlock.
        sink = g.sink;
    }
    std::vector<Field> list(fields);
    // The event points at this local list, so a sink that wants the fields after write returns
    // must copy them.
    Event e{level, target, message, &list};
    sink->write(e);
}

}  // namespace zorvik::log
