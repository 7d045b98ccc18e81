// The render step of the executable renderer: a plain-text report of an
// executable, shared library or object file (format, architecture, entry,
// dependencies, sections, exports, imports and symbols).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::exevane {

// The capacity the report buffer is reserved at before the first line.
inline constexpr std::size_t kReportReserve = 65536;

// Inputs above this size get a report buffer reserved up to the output
// capacity (at most kLargeReportReserve) instead of kReportReserve.
inline constexpr std::size_t kLargeInput = 1 << 20;
inline constexpr std::size_t kLargeReportReserve = 64u << 20;

// The report as it is written: into a fixed buffer first (the output
// segment, so that nothing is copied there afterwards) and, past its end,
// into a string of its own. Without a buffer it is a plain growing string.
class ReportText {
public:
    ReportText() = default;
    explicit ReportText(std::span<char> head) : head_(head) {}
    explicit ReportText(std::string text) : tail_(std::move(text)) {}

    std::size_t size() const { return used_ + tail_.size(); }
    bool empty() const { return size() == 0; }
    char operator[](std::size_t i) const { return i < used_ ? head_[i] : tail_[i - used_]; }
    char back() const { return (*this)[size() - 1]; }

    void append(const char* text, std::size_t n) {
        std::size_t k = std::min(n, head_.size() - used_);
        if (k) std::memcpy(head_.data() + used_, text, k);
        used_ += k;
        if (n > k) tail_.append(text + k, n - k);
    }
    void append(std::size_t n, char c) {
        std::size_t k = std::min(n, head_.size() - used_);
        if (k) std::memset(head_.data() + used_, c, k);
        used_ += k;
        if (n > k) tail_.append(n - k, c);
    }
    void push_back(char c) { append(1, c); }
    ReportText& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    ReportText& operator+=(char c) {
        push_back(c);
        return *this;
    }
    // Only ever shortens.
    void resize(std::size_t n) {
        if (n <= used_) {
            used_ = n;
            tail_.clear();
        } else if (n < size()) {
            tail_.resize(n - used_);
        }
    }
    // The text of a report without a buffer.
    std::string take() && { return std::move(tail_); }

private:
    std::span<char> head_;
    std::size_t used_ = 0;
    std::string tail_;
};

// The last line of a report built without readable names.
inline constexpr std::string_view kNoReadableNames =
    "[readable names left out: working them out passed the time or memory a report may take]\n";

// Appends the report of `bytes` to `out`. A file the object reader does not
// know becomes the one line "Failed to parse executable: {}". Once `out` is
// longer than `limit`, the remaining lines are left out. Without
// `readable_names` no name is demangled, and the report ends with
// kNoReadableNames.
void build_exe_report(std::string_view bytes, std::string& out, std::size_t limit = SIZE_MAX,
                      bool readable_names = true);
void build_exe_report(std::string_view bytes, ReportText& out, std::size_t limit = SIZE_MAX,
                      bool readable_names = true);

// The last line of a report cut to `capacity` bytes.
std::string cut_note(std::uint64_t capacity);

// Fits a report into `capacity` bytes: a longer one is cut at a UTF-8
// character boundary and ends with a line saying how much was cut.
void fit_report(std::string& report, std::uint64_t capacity);

// The whole render step: the report of `input`, fitted to `capacity`.
std::expected<std::string, std::string> render_exe(std::string_view input, std::uint64_t capacity);

// The time and memory one attempt at a report may take.
inline constexpr int kReportTimeoutMs = 4000;
inline constexpr std::uint64_t kReportMemoryLimit = 512ull << 20;
// The stack the report is built on: deep enough for the demanglers'
// recursion on any name they are given.
inline constexpr std::size_t kReportStack = 64u << 20;

// The same written into `output` (the output segment), fitted to its size;
// the result is the report's length. The report is built in a child
// process on a large stack, within kReportTimeoutMs and kReportMemoryLimit:
// a file whose names defeat the demanglers (too deep, or standing for too
// long a text) is reported again without readable names; one that defeats
// the object reader too gets the one line "Failed to parse executable: the
// object reader passed the time or memory a report may take".
std::expected<std::size_t, std::string> render_exe_into(std::string_view input, std::span<char> output);

}  // namespace zorvik::exevane
