// The render step of the executable renderer: a plain-text report of an
// executable, shared library or object file (format, architecture, entry,
// dependencies, sections, exports, imports and symbols).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvik::exevane {

// The capacity the report buffer is reserved at before the first line.
inline constexpr std::size_t kReportReserve = 65536;

// Inputs above this size get a report buffer reserved up to the output
// capacity (at most kLargeReportReserve) instead of kReportReserve.
inline constexpr std::size_t kLargeInput = 1 << 20;
inline constexpr std::size_t kLargeReportReserve = 64u << 20;

// Appends the report of `bytes` to `out`. A file the object reader does not
// know becomes the one line "Failed to parse executable: {}". Once `out` is
// longer than `limit`, the remaining lines are left out.
void build_exe_report(std::string_view bytes, std::string& out, std::size_t limit = SIZE_MAX);

// The last line of a report cut to `capacity` bytes.
std::string cut_note(std::uint64_t capacity);

// Fits a report into `capacity` bytes: a longer one is cut at a UTF-8
// character boundary and ends with a line saying how much was cut.
void fit_report(std::string& report, std::uint64_t capacity);

// The whole render step: the report of `input`, fitted to `capacity`.
std::expected<std::string, std::string> render_exe(std::string_view input, std::uint64_t capacity);

}  // namespace zorvik::exevane
