// Reading the lines of an FTP "LIST" answer: Unix long listings (the forms
// of many ls implementations and locales), MS-DOS/IIS listings and RFC 3659
// fact lines, each read by a bounded hand-written matcher. A line of no
// known form makes no entry and is counted.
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

// What one line is: an entry, a line that names no entry by design (the
// "total" summary, the "cdir"/"pdir" facts), or a line no form can read.
enum class LineKind { Entry, Ignored, Unreadable };

struct LineRead {
    LineKind kind = LineKind::Unreadable;
    ParsedLine entry;  // for LineKind::Entry
    friend bool operator==(const LineRead&, const LineRead&) = default;
};

// One decoded line (without its line end); `now` is the current time, for
// Unix dates without a year.
LineRead read_list_line(std::string_view line, std::time_t now);

// Reads the facts of one RFC 3659 fact line ("type=file;size=1; name"); the
// form that MLSD lines and the fact line of an MLST reply share.
LineRead read_fact_line(std::string_view line);

struct ParsedListing {
    std::vector<ParsedLine> lines;
    std::size_t unreadable = 0;                  // lines no form could read
    std::vector<std::string> unreadable_texts;  // the first few of them
};

// Splits the raw data of a "LIST" answer into lines (LF, then one CR
// removed), decodes them as UTF-8 with replacement characters and reads
// each; empty lines are dropped.
ParsedListing parse_listing(std::string_view data, std::time_t now);

// The entry a parsed line becomes.
plugin_protocol::WireEntry ftp_list_entry(const ParsedLine& line);

// Invalid UTF-8 sequences replaced with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zorvik::ftpvane
