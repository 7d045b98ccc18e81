// Structured log events: a level, a target (module path such as
// "zorvik::ops"), a message and named fields. Events go to the destination
// installed with set_log_sink (the main program's logging set-up); before
// that, and in programs that install none, they are dropped.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Accepts those names in any letter case (and "warning"); nothing otherwise.
bool parse_level(std::string_view text, Level& out);

struct Field {
    std::string_view name;
    std::string value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>* fields;
};

// One directive of a filter: a bare level, or a target and a level.
struct Directive {
    std::string target;  // empty: applies to every target
    Level level;         // events up to this level pass
    bool off = false;    // "off": nothing passes
};

// A filter in the environment-filter syntax: directives separated by commas,
// each "level" or "target=level". The most specific (longest) matching target
// decides; a target matches itself and its "::" children.
class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

    // Strict: every piece must be a valid directive. An empty text gives a
    // filter without directives (which lets errors only through).
    static bool parse_strict(std::string_view text, Filter& out);

    bool enabled(std::string_view target, Level level) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Where events go once they passed the filter.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide filter and sink (nullptr removes it); answers the
// ones it replaced.
std::pair<Filter, std::shared_ptr<Sink>> set_log_sink(Filter filter, std::shared_ptr<Sink> sink);

bool enabled(std::string_view target, Level level);
void emit_event(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit_event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit_event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit_event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit_event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit_event(Level::Trace, target, message, fields);
}

}  // namespace zorvik::log
