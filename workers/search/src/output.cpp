/*
 * Turns search events into lines and writes them to one descriptor through a fixed buffer. The
 * public event methods all pass through write, which makes room if needed, copies the line in and
 * flushes unless a batch is held. Bytes that a failed flush leaves behind stay at the front of the
 * buffer and go out before later lines.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvik::search {

using namespace search_protocol;

void EventWriter::write(const SearchEvent& event) {
    line_.clear();
    line_.reserve(128);
    append_event_line(line_, event);
    // With 8000 of 8192 bytes used, a line of 300 does not fit in the remaining 192, so the older
    // lines go out first.
    if (line_.size() > sizeof(buf_) - used_) {
        flush();
        if (line_.size() > sizeof(buf_)) {
            // Only when nothing is left over, so that lines never interleave.
            if (used_ == 0) {
                std::size_t off = 0;
                while (off < line_.size()) {
                    ssize_t n = ::write(fd_, line_.data() + off, line_.size() - off);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
            return;
        }
        if (line_.size() > sizeof(buf_) - used_) return;  // still blocked: the line is lost
    }
    std::memcpy(buf_ + used_, line_.data(), line_.size());
    used_ += line_.size();
    if (!held_) flush();
}

void EventWriter::flush() {
    std::size_t off = 0;
    while (off < used_) {
        ssize_t n = ::write(fd_, buf_ + off, used_ - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    if (off > 0) {
        // Moves the unwritten rest to the front: if 100 of 300 bytes went out, the other 200 start
        // at 0 again.
        std::memmove(buf_, buf_ + off, used_ - off);
        used_ -= off;
    }
}

void EventWriter::hit(std::string_view path) { write(HitEvent{std::string(path)}); }

void EventWriter::checkpoint(std::string_view path) { write(CheckpointEvent{std::string(path)}); }

void EventWriter::failed_panic(std::string_view path) { write(FailedEvent{std::string(path)}); }

void EventWriter::done() { write(DoneEvent{}); }

void EventWriter::error(SearchErrorKind kind, std::string_view text) {
    std::string msg;
    if (kind == SearchErrorKind::InvalidMask) msg = "could not parse the file mask: ";
    msg.append(text);
    write(ErrorEvent{kind, std::move(msg)});
}

}  // namespace zorvik::search
