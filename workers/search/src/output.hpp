// The search program's JSON-lines events on standard output: every line is
// built in memory, buffered through 8192 bytes and flushed at once (or with
// the rest of its batch). Write
// failures are ignored; the search goes on.
#pragma once

#include <string>
#include <string_view>

#include "zorvik/search_protocol/search_protocol.hpp"

namespace zorvik::search {

using search_protocol::append_json_string;
using search_protocol::SearchErrorKind;

class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    void hit(std::string_view path);
    void checkpoint(std::string_view path);
    void failed_panic(std::string_view path);
    void done();
    // For InvalidMask `text` is the mask or exclusion text, for
    // InvalidContentQuery the finished message.
    void error(SearchErrorKind kind, std::string_view text);

    // Writes out what is buffered; failures keep the bytes for later.
    void flush();

    // Between `hold` and `release` events gather in the buffer (written out
    // whenever it fills) and go out together at `release`: for a batch of
    // files whose outcomes arrived at the same moment. Otherwise every
    // event is flushed at once.
    void hold() { held_ = true; }
    void release() {
        held_ = false;
        flush();
    }

private:
    void write(const search_protocol::SearchEvent& event);

    int fd_;
    std::string line_;
    char buf_[8192];
    std::size_t used_ = 0;
    bool held_ = false;
};

}  // namespace zorvik::search
