// Reading the lines of an FTP "LIST" answer: Unix long listings, MS-DOS
// listings and RFC 3659 fact lines, each read by a bounded hand-written
// matcher. Lines of no known form are skipped.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::ftpvane {

enum class FtpEntryType { File, Directory, Symlink };

struct ParsedLine {
    FtpEntryType type = FtpEntryType::File;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // seconds since the epoch, UTC; never negative
    friend bool operator==(const ParsedLine&, const ParsedLine&) = default;
};

// One decoded line (without its line end); `now` is the current time, for
// Unix dates without a year.
std::optional<ParsedLine> parse_list_line(std::string_view line, std::time_t now);

// Splits the raw data of a "LIST" answer into lines (LF, then one CR
// removed), decodes them as UTF-8 with replacement characters and parses
// each; empty and unknown lines are dropped.
std::vector<ParsedLine> parse_listing(std::string_view data, std::time_t now);

// The entry a parsed line becomes.
plugin_protocol::WireEntry ftp_list_entry(const ParsedLine& line);

// Invalid UTF-8 sequences replaced with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zorvik::ftpvane
