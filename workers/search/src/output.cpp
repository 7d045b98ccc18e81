#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvik::search {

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

void EventWriter::begin(std::string_view kind) {
    line_.clear();
    line_.reserve(128);
    line_.append("{\"v\":1,\"");
    line_.append(kind);
    line_.append("\":{");
}

void EventWriter::field(std::string_view key, std::string_view value, bool first) {
    if (!first) line_.push_back(',');
    line_.push_back('"');
    line_.append(key);
    line_.append("\":");
    append_json_string(line_, value);
}

void EventWriter::finish() {
    line_.append("}}\n");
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
    flush();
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
        std::memmove(buf_, buf_ + off, used_ - off);
        used_ -= off;
    }
}

void EventWriter::hit(std::string_view path) {
    begin("hit");
    field("path", path, true);
    finish();
}

void EventWriter::checkpoint(std::string_view path) {
    begin("checkpoint");
    field("path", path, true);
    finish();
}

void EventWriter::failed_panic(std::string_view path) {
    begin("failed");
    field("path", path, true);
    field("kind", "panic", false);
    finish();
}

void EventWriter::done() {
    begin("done");
    field("reason", "complete", true);
    finish();
}

void EventWriter::error(SearchErrorKind kind, std::string_view text) {
    begin("error");
    if (kind == SearchErrorKind::InvalidMask) {
        field("kind", "invalid_mask", true);
        std::string msg = "could not parse the file mask: ";
        msg.append(text);
        field("msg", msg, false);
    } else {
        field("kind", "invalid_content_query", true);
        field("msg", text, false);
    }
    finish();
}

}  // namespace zorvik::search
