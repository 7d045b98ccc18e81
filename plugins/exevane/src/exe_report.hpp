// The render step of the executable renderer: a plain-text report of an
// executable, shared library or object file (format, architecture, entry,
// dependencies, sections, exports, imports and symbols).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvik::exevane {

// The capacity the report buffer is reserved at before the first line.
inline constexpr std::size_t kReportReserve = 65536;

// Appends the report of `bytes` to `out`. A file the object reader does not
// know becomes the one line "Failed to parse executable: {}".
void build_exe_report(std::string_view bytes, std::string& out);

// Fits a report into `capacity` bytes: a longer one is cut at a UTF-8
// character boundary and ends with a line saying how much was cut.
void fit_report(std::string& report, std::uint64_t capacity);

// The whole render step: the report of `input`, fitted to `capacity`.
std::expected<std::string, std::string> render_exe(std::string input, std::uint64_t capacity);

}  // namespace zorvik::exevane
