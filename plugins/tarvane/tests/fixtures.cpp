/*
 * Makes predictable test data and tar streams, and counts how often a file is opened. TarBuilder
 * appends to one string and remembers where its latest header starts, so that size_field can
 * rewrite that header afterwards. Its finish returns a copy with the end blocks, so the builder
 * can still be added to.
 */
#include "fixtures.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane::testing {

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after short
        // cycles. The remainder picks one of 15 characters and never the literal's closing zero
        // byte.
        out[i] = static_cast<char>("abcdefghij\n0123"[(x >> 16) % 15]);
    }
    return out;
}

OpenCounter::OpenCounter(const std::string& path) {
    // Non-blocking, so that count() gets an error from read and stops once the queue is empty,
    // instead of waiting.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // Reads and closes in between keep two opens from being merged into one event.
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
}

OpenCounter::~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenCounter::count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            if (ev->mask & IN_OPEN) ++opens_;
            // Events vary in length: `len` bytes of name may follow the fixed part.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return opens_;
}

std::string tarvane_path() { return test_support::program_path("plugins/tarvane"); }

}  // namespace zorvik::tarvane::testing

namespace zorvik::tarvane::testing {

namespace {

void put_checksum(char* h) {
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    std::string cks = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, cks.data(), 6);
    h[154] = '\0';
}

}  // namespace

TarBuilder& TarBuilder::entry(const std::string& name, char type, const std::string& data, unsigned mode,
                              long long mtime, const std::string& link, std::optional<unsigned long long> size_field) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    auto put = [&](std::size_t off, std::size_t len, unsigned long long v) {
        std::string s = fmt::format("{:0{}o}", v, len - 1);
        std::memcpy(h + off, s.data(), len - 1);
    };
    put(100, 8, mode);
    put(108, 8, 0);
    put(116, 8, 0);
    // The override changes the header alone; the data is still appended and padded by its real
    // length, so the two can disagree.
    put(124, 12, size_field.value_or(data.size()));
    put(136, 12, static_cast<unsigned long long>(mtime));
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    put_checksum(h);
    // An offset, since a pointer into out_ would not survive its growth.
    last_header_ = out_.size();
    out_.append(h, 512);
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
    std::string body;
    for (const auto& [k, v] : records) {
        std::string rest = " " + k + "=" + v + "\n";
        // The length at the front of a record counts its own digits. For "path=ab" the rest is 9
        // bytes: 10 is tried first, but two digits make 11, so the record starts with "11".
        std::size_t len = rest.size() + 1;
        while (std::to_string(len).size() + rest.size() != len) ++len;
        body += std::to_string(len) + rest;
    }
    return entry("PaxHeaders/x", type, body);
}

TarBuilder& TarBuilder::size_field(const std::string& field) {
    // Needs an earlier entry() or pax(); after pax() the header changed is that of the pax record.
    char* h = out_.data() + last_header_;
    std::memcpy(h + 124, field.data(), std::min<std::size_t>(field.size(), 12));
    put_checksum(h);
    return *this;
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
}

std::string TarBuilder::finish() const { return out_ + std::string(1024, '\0'); }

}  // namespace zorvik::tarvane::testing
