/*
 * Serves file requests (list, stat, mkdir, rename, remove, read, write, upload, download) from an
 * FTP server. A request that needs the server goes through ftp_connect, which hands out one shared
 * control connection and logs in when there is none. Transfers keep a fixed order: open the
 * passive data connection, send the command, take the preliminary reply, move the data, close the
 * data connection, take the final reply. A step left out would make the next command read a reply
 * that is not its own. Folder contents seen on the way are kept in memory_, which can answer stat
 * and mkdir without asking, so operations that change a name must report it there.
 */
#include "ftp_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "ftp_listing.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::ftpvane {

namespace {

// A line longer than this, or a listing larger than kMaxListing, fails the whole listing instead
// of being cut short. The error texts shift these values down to KiB and MiB, so they should stay
// whole multiples of those units.
constexpr std::size_t kMaxListingLine = 64uz * 1024;
constexpr std::size_t kMaxListing = 256uz * 1024 * 1024;
constexpr std::size_t kCopyBuffer = 256uz * 1024;
// An upload reads and sends in smaller pieces, which stay in the CPU's
// cache between the read and the send: a quarter of the CPU time of 256 KiB
// pieces and faster to the server. (sendfile costs less CPU still but
// reaches the server more slowly.)
constexpr std::size_t kUploadPiece = 64uz * 1024;
// Folders deeper than this are not walked by a recursive remove.
constexpr int kMaxRemoveDepth = 256;
constexpr std::string_view kLogTarget = "zorvik::ftpvane";

using pp::PluginError;
using pp::PluginErrorKind;

// CR, LF and NUL would end or split the command line: refused before
// anything is sent.
std::optional<PluginError> invalid_name(std::string_view path) {
    // The explicit length 3 is needed: built from the bare literal, the view would end before the
    // NUL and a name holding one would pass.
    if (path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return std::nullopt;
    return PluginError{PluginErrorKind::Other, "invalid name: " + base::display_lossy(path)};
}

std::string os_text(int err) { return base::os_error_text(err); }

// Reads what the data connection holds until the server closes it.
FtpResult<void> read_all(int fd, const std::function<FtpResult<void>(std::string_view)>& sink) {
    char buf[64 * 1024];
    for (;;) {
        // An interrupted call is repeated and a result of 0 is the normal end. A failure of the
        // sink comes back the same way as a socket failure, so callers that stop early set a flag
        // of their own to tell the two apart.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_failure(errno));
        }
        if (n == 0) return {};
        if (auto r = sink(std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
    }
}

// Returns only when the socket has taken every byte or failed. Success means that the data was
// handed over, not that the server stored it; that is known from the final reply on the control
// connection.
FtpResult<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a
        // SIGPIPE, which would end the process by default.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_failure(errno));
        }
        // send may take less than was offered, so only the accepted part is dropped and the loop
        // goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text in server messages
// stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Plain substring search that respects case: the text has to be lowered first, because the words
// passed in are lower case.
bool says_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// The root is a case of its own to avoid a double slash: "/" and "a" give "/a", while "/pub" and
// "a" give "/pub/a".
std::string child_of(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The features of a FEAT reply: one per line, indented by a space.
FtpFeatures features_of(const FtpReply& reply) {
    FtpFeatures f;
    for (std::string_view line : reply_lines(reply.raw)) {
        // The first and last lines of the reply carry the code and have no leading space, so this
        // test leaves just the feature lines.
        if (!line.starts_with(' ')) continue;
        line.remove_prefix(1);
        while (line.ends_with(' ')) line.remove_suffix(1);
        // Only the first word counts, in any case: " MLST type*;size*;" is read as "mlst" and its
        // parameters are ignored.
        const std::string word = lower(line.substr(0, line.find(' ')));
        if (word == "mlst") f.mlst = true;
        if (word == "size") f.size = true;
        if (word == "mdtm") f.mdtm = true;
    }
    return f;
}

// The text after the code of a one-line reply ("213 1234" gives "1234").
std::string_view reply_value(const FtpReply& reply) {
    std::string_view v = reply.raw;
    while (v.ends_with('\n') || v.ends_with('\r')) v.remove_suffix(1);
    // Skips the three digits and the separator after them. A reply with nothing behind them gives
    // an empty value, which ask_entry then fails to read as a number.
    return v.size() > 4 ? v.substr(4) : std::string_view();
}

}  // namespace

// Turns a failure into the error shown to the caller, with the operation's word in front, as in
// "stat: ...". stat and ask_entry act on the kind, so a wording missing from these lists changes
// what they do: it stays Other and is not taken as a missing name.
PluginError ftp_error_with_context(const char* word, const FtpFailure& failure) {
    // Classed by what the server said, never by digits inside a message: a
    // 550 is sent for a missing file, a refused one and a folder that is
    // not empty alike.
    PluginErrorKind kind = PluginErrorKind::Other;
    // Failures without a reply code, such as socket errors or the size limits set here, skip the
    // text search and stay Other.
    if (failure.code && *failure.code >= 450 && *failure.code < 600) {
        const std::string said = lower(failure.text);
        // The first group that matches wins, so a text that fits several is classed as NotFound
        // before the others are tried.
        if (says_any(said, {"no such file", "no such directory", "not found", "does not exist", "doesn't exist",
                            "not exist", "cannot find", "can't find"}))
            kind = PluginErrorKind::NotFound;
        else if (says_any(said, {"already exists", "file exists", "directory exists", "folder exists"}))
            kind = PluginErrorKind::AlreadyExists;
        else if (says_any(said, {"permission denied", "access denied", "not permitted"}))
            kind = PluginErrorKind::PermissionDenied;
    }
    return {kind, fmt::format("{}: {}", word, failure.text)};
}

// Gives the live control connection or makes a new one: connect, greeting, login, binary type,
// features. The pointer refers to connection_ itself, so it must not be kept across another call
// of this method, which may replace the connection.
pp::PluginResult<FtpControl*> FtpPlugin::ftp_connect(std::chrono::milliseconds timeout) {
    if (connection_ && !connection_->lost()) {
        // Listings and transfers use different timeouts on the same connection, so each call sets
        // its own again.
        connection_->set_timeout(timeout);
        return &*connection_;
    }
    // A control connection the server dropped is opened again, once: a
    // failure of that attempt is remembered like a first one.
    connection_.reset();
    // What was learned over the former connection goes with it; the folders are listed again when
    // needed.
    memory_.clear();
    // After a failed attempt later requests get the same error at once, without contacting the
    // server, so a wrong password is not sent again and again. unlock clears it.
    if (remembered_failure_) return std::unexpected(PluginError::other(*remembered_failure_));
    auto fail = [&](std::string text) -> std::unexpected<PluginError> {
        remembered_failure_ = std::move(text);
        return std::unexpected(PluginError::other(*remembered_failure_));
    };
    auto step_failed = [&](const char* prefix, const FtpFailure& f) { return fail(fmt::format("{}: {}", prefix, f.text)); };
    // Both values become part of a command line, so they are checked before the connection is even
    // opened.
    if (invalid_name(args_.user) || invalid_name(args_.password))
        return step_failed("login", FtpFailure{"invalid name: the user or the password holds a line break or NUL"});
    auto ctl = FtpControl::connect(args_.host, args_.port, timeout);
    if (!ctl) return step_failed("connect", ctl.error());
    if (auto greeting = ctl->expect({220}); !greeting) return step_failed("connect", greeting.error());
    // 230 means that the user is logged in without a password; 331 asks for one, and only then is
    // PASS sent.
    auto user = ctl->command("USER " + args_.user, {230, 331});
    // A refused user or password: 530 (not logged in) or 430 (invalid
    // user name or password) to USER or PASS.
    auto login_failed = [&](const FtpFailure& f) {
        if (f.code && (*f.code == 530 || *f.code == 430)) return fail(pp::login_failed_text(f.text));
        return step_failed("login", f);
    };
    if (!user) return login_failed(user.error());
    if (user->code == 331) {
        if (auto pass = ctl->command("PASS " + args_.password, {230}); !pass) return login_failed(pass.error());
    }
    // Binary type makes the server send and store bytes unchanged. In text mode line ends could be
    // converted, and the byte counts compared in the transfers would no longer agree.
    if (auto type = ctl->command("TYPE I", {200}); !type) return step_failed("TYPE I", type.error());
    // What the server offers beyond the basic commands; a server without
    // FEAT offers nothing more.
    features_ = {};
    // A refused FEAT is no failure and leaves all features off. Only a connection lost during the
    // command ends the attempt.
    if (auto feat = ctl->command("FEAT", {211})) {
        features_ = features_of(*feat);
    } else if (ctl->lost()) {
        return step_failed("FEAT", feat.error());
    }
    // Stored only after every step has passed, so connection_ never holds a session that is half
    // logged in.
    connection_ = std::move(*ctl);
    return &*connection_;
}

pp::PluginResult<void> FtpPlugin::unlock(const std::string& password) {
    // The user connects again with this password: the next request tries.
    args_.password = password;
    // Without this ftp_connect would go on returning the old failure and never try the new
    // password. A connection that is still alive stays in use; the password matters from the next
    // login on.
    remembered_failure_.reset();
    return {};
}

pp::PluginResult<pp::Capabilities> FtpPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.can_local_transfer = true;
    return c;
}

// Fetches and parses one folder and does not touch memory_ itself; the callers decide what is
// remembered. The raw data is collected first and parsed at the end, so the server is finished
// with the transfer before any entry is used.
pp::PluginResult<ParsedListing> FtpPlugin::read_listing(const std::string& dir, const char* word) {
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.listing));
    FtpControl& c = *ctl;
    // The data connection comes before LIST because the server needs it to send its answer.
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context(word, data.error()));
    if (auto pre = c.command("LIST " + dir, {150, 125}); !pre) {
        return std::unexpected(ftp_error_with_context(word, pre.error()));
    }
    std::string raw;
    // Offset in raw where the line still being received begins. It lives across pieces, so
    // finished lines are not searched again.
    std::size_t line_start = 0;
    std::optional<FtpFailure> too_big;
    auto got = read_all(data->get(), [&](std::string_view piece) -> FtpResult<void> {
        raw.append(piece);
        // Tested after the append, so raw can pass the limit by one piece at most before the
        // transfer is stopped.
        if (raw.size() > kMaxListing) {
            too_big = FtpFailure{fmt::format("the listing is larger than {} MiB", kMaxListing >> 20)};
            return std::unexpected(*too_big);
        }
        for (;;) {
            auto nl = raw.find('\n', line_start);
            if (nl == std::string::npos) break;
            // Leaves line_start at the overlong line, so the check below the loop catches it too,
            // even though its end has already arrived.
            if (nl - line_start > kMaxListingLine) break;
            line_start = nl + 1;
        }
        if (raw.size() - line_start > kMaxListingLine) {
            too_big = FtpFailure{fmt::format("a listing line is longer than {} KiB", kMaxListingLine >> 10)};
            return std::unexpected(*too_big);
        }
        return {};
    });
    // The rest of the data is not wanted, so the transfer is aborted instead of waiting for its
    // end and its normal final reply.
    if (too_big) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context(word, *too_big));
    }
    data->reset();
    // The final reply is taken even when reading the data failed, which keeps replies and commands
    // in step. A refusal by the server is reported first, as its text says more than the broken
    // data connection does.
    auto fin = c.expect({226, 250});
    if (!fin) return std::unexpected(ftp_error_with_context(word, fin.error()));
    if (!got) return std::unexpected(ftp_error_with_context(word, FtpFailure{"Response contains an invalid syntax"}));
    ParsedListing listing = parse_listing(raw, std::time(nullptr));
    if (listing.unreadable > 0) {
        // Once per listing: the lines themselves, so that a form this
        // reader lacks can be added.
        std::string texts;
        for (const auto& t : listing.unreadable_texts) texts += (texts.empty() ? "" : "\n") + t;
        log::warn(kLogTarget, "listing lines that could not be read were left out",
                  {{"folder", dir}, {"count", std::to_string(listing.unreadable)}, {"lines", texts}});
    }
    return listing;
}

std::vector<pp::WireEntry> entries_of(const ParsedListing& listing) {
    std::vector<pp::WireEntry> out;
    out.reserve(listing.lines.size());
    for (const auto& l : listing.lines) out.push_back(ftp_list_entry(l));
    return out;
}

// Lists the folder only when memory_ has no fresh copy. The result points into memory_, so use it
// before anything there is changed.
pp::PluginResult<pp::ListingMemory::Folder*> FtpPlugin::cached_listing(const std::string& dir, const char* word) {
    if (auto* f = memory_.fresh(dir)) return f;
    ZORVIK_TRY_ASSIGN(auto listing, read_listing(dir, word));
    return &memory_.remember(dir, entries_of(listing), false);
}

// Has three outcomes: an entry, an error, or nullopt when the answer settles nothing and the
// caller has to look in the parent's listing.
std::optional<pp::PluginResult<ParsedLine>> FtpPlugin::ask_entry(const std::string& path) {
    if (!features_.mlst && !(features_.size && features_.mdtm)) return std::nullopt;
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.listing));
    FtpControl& c = *ctl;
    if (features_.mlst) {
        auto r = c.command("MLST " + path, {250});
        if (!r) {
            auto e = ftp_error_with_context("stat", r.error());
            // Only a clear "not found" is taken as the final word on the name. Other refusals, for
            // example of the command itself, lead to the parent's listing, unless the connection
            // is gone.
            if (e.kind == PluginErrorKind::NotFound) return std::unexpected(e);
            if (c.lost()) return std::unexpected(e);
            return std::nullopt;  // the parent's listing decides
        }
        // "250-Listing", then " facts; name", then "250 End".
        for (std::string_view line : reply_lines(r->raw)) {
            if (!line.starts_with(' ')) continue;
            line.remove_prefix(1);
            LineRead read = read_fact_line(line);
            if (read.kind != LineKind::Entry) return std::nullopt;
            // Servers may answer MLST with a full path in place of the bare name, so the last part
            // of the path that was asked for is used.
            read.entry.name = std::string(pp::vfs_file_name(path));
            return read.entry;
        }
        return std::nullopt;
    }
    // SIZE answers for files only; a folder or a missing name goes to the
    // parent's listing.
    using Asked = std::optional<pp::PluginResult<ParsedLine>>;
    auto lost = [&](const FtpFailure& f) -> Asked {
        if (c.lost()) return std::unexpected(ftp_error_with_context("stat", f));
        return std::nullopt;
    };
    auto size = c.command("SIZE " + path, {213});
    if (!size) return lost(size.error());
    auto bytes = std::string(reply_value(*size));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), n);
    // The whole value must be a number: "1234" is accepted, while "1234 bytes" stops at the space
    // and gives nullopt, as does a number too large for 64 bits.
    if (ec != std::errc() || end != bytes.data() + bytes.size()) return std::nullopt;
    auto mdtm = c.command("MDTM " + path, {213});
    if (!mdtm) return lost(mdtm.error());
    // Builds a fact line from the two answers so that the time is read by the same code as for
    // MLST. A size of 1234 and a time of 20240102030405 give
    // "type=file;size=1234;modify=20240102030405; a.txt".
    LineRead read = read_fact_line(fmt::format("type=file;size={};modify={}; {}", n, reply_value(*mdtm), std::string(pp::vfs_file_name(path))));
    if (read.kind != LineKind::Entry) return std::nullopt;
    return read.entry;
}

pp::PluginResult<std::vector<pp::WireEntry>> FtpPlugin::list(const std::string& path) {
    auto r = list_entries(path);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->entries);
}

pp::PluginResult<pp::Reply::Entries> FtpPlugin::list_entries(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    // Asks the server every time, even when memory_ knows the folder, so a listing that is asked
    // for shows the present state.
    ZORVIK_TRY_ASSIGN(auto listing, read_listing(p, "list"));
    pp::Reply::Entries out;
    for (const auto& l : listing.lines) {
        if (l.name == "." || l.name == "..") continue;
        out.entries.push_back(ftp_list_entry(l));
    }
    const auto& e = out.entries;
    // Many servers answer LIST on a file with the line of that file. Listing "/pub/a.txt" then
    // gives the single entry "a.txt", which is reported as not being a folder.
    if (p != "/" && e.size() == 1 && !e[0].is_dir && e[0].name == pp::vfs_file_name(p)) {
        return std::unexpected(PluginError{PluginErrorKind::NotADirectory, "not a directory: " + path});
    }
    out.unreadable = static_cast<std::uint32_t>(std::min<std::size_t>(listing.unreadable, UINT32_MAX));
    // Comes after the check above, so the path of a file is not remembered as a folder.
    memory_.remember(p, entries_of(listing), true);
    return out;
}

pp::PluginResult<pp::WireEntry> FtpPlugin::stat(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    // The root has no parent whose listing could name it, so its entry is made up here without
    // asking the server.
    if (p == "/") {
        pp::WireEntry root;
        root.name = "/";
        root.mode = 0755;
        root.is_dir = true;
        return root;
    }
    auto not_found = [&] { return std::unexpected(PluginError{PluginErrorKind::NotFound, path + ": not found"}); };
    // A long copy into one folder outlives its listing: the folder is
    // listed again rather than asked about name by name.
    pp::WireEntry known;
    auto relist = [&](const std::string& dir) { return list_entries(dir).has_value(); };
    // Entry and Missing settle the matter from memory. Only Ask goes on to the server, first with
    // a question about the one name and then with the parent's listing.
    switch (memory_.lookup_or_relist(p, known, relist)) {
        case pp::ListingMemory::Known::Entry: return known;
        case pp::ListingMemory::Known::Missing: return not_found();
        case pp::ListingMemory::Known::Ask: break;
    }
    // One question about one name where the server answers it, rather than
    // the whole parent folder.
    if (auto asked = ask_entry(p)) {
        if (!*asked) {
            // Errors other than NotFound come from a lost connection or a failed reconnect. They
            // are passed on, since they say nothing about whether the name exists.
            if (asked->error().kind != PluginErrorKind::NotFound) return std::unexpected(asked->error());
            memory_.changed(p, true);
            return not_found();
        }
        pp::WireEntry e = ftp_list_entry(**asked);
        memory_.learned(p, e);
        return e;
    }
    const std::string parent = pp::vfs_parent(p);
    memory_.forget(parent);  // listed anew below
    ZORVIK_TRY_ASSIGN(auto listed, cached_listing(parent, "stat"));
    if (auto it = listed->entries.find(std::string(pp::vfs_file_name(p))); it != listed->entries.end()) return it->second;
    return not_found();
}

pp::PluginResult<void> FtpPlugin::mkdir(const std::string& path) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    // A copy asks for every file's folder: one this job listed or made is
    // there already.
    if (memory_.known_folder(p))
        return std::unexpected(PluginError{PluginErrorKind::AlreadyExists, "mkdir: " + path + ": the folder exists"});
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    auto r = ctl->command("MKD " + p, {257});
    // Done before the result is looked at: when the reply is lost the folder may have been made
    // all the same, so what memory_ held about the name no longer counts.
    memory_.changed(p, false);
    if (!r) return std::unexpected(ftp_error_with_context("mkdir", r.error()));
    // A new folder is empty.
    memory_.remember(p, {}, true);
    return {};
}

pp::PluginResult<void> FtpPlugin::rename(const std::string& from, const std::string& to) {
    if (auto bad = invalid_name(from)) return std::unexpected(*bad);
    if (auto bad = invalid_name(to)) return std::unexpected(*bad);
    const std::string a = pp::normalize_vfs_path(from), b = pp::normalize_vfs_path(to);
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    // RNFR only names the source, and 350 says that the server waits for the target. RNTO has to
    // follow directly, with no other command between them.
    if (auto r = ctl->command("RNFR " + a, {350}); !r) return std::unexpected(ftp_error_with_context("rename", r.error()));
    auto r = ctl->command("RNTO " + b, {250});
    memory_.changed(a, true);
    memory_.changed(b, false);
    if (!r) {
        // After a refused rename the old name is probably still there, so the mark as gone that
        // was just set is replaced by a mere change.
        memory_.changed(a, false);
        return std::unexpected(ftp_error_with_context("rename", r.error()));
    }
    return {};
}

// Empties a folder and then removes it, since RMD is refused for a folder with content. The first
// failure stops the walk, and what was deleted up to then stays deleted.
pp::PluginResult<void> FtpPlugin::remove_tree(const std::string& dir, int depth) {
    if (depth > kMaxRemoveDepth)
        return std::unexpected(PluginError::other(fmt::format("remove: {}: folders nested deeper than {}", dir, kMaxRemoveDepth)));
    ZORVIK_TRY_ASSIGN(auto listing, read_listing(dir, "remove"));
    // Children first: files (and links, never followed) by DELE, folders
    // by walking them in turn.
    for (const auto& l : listing.lines) {
        // Following ".." would lead the walk out of the folder and delete its neighbours; "."
        // would make it walk the same folder again.
        if (l.name == "." || l.name == "..") continue;
        const std::string child = child_of(dir, l.name);
        // These names come from the server and not from the caller, so they need their own check:
        // a CR in the middle of a listed name, for example, survives the splitting into lines.
        if (auto bad = invalid_name(child)) return std::unexpected(*bad);
        if (l.type == FtpEntryType::Directory) {
            ZORVIK_TRY(remove_tree(child, depth + 1));
            continue;
        }
        // Asked for again for each entry because read_listing set the shorter-lived listing
        // timeout on the shared connection, and because the connection may have been replaced
        // meanwhile.
        ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
        if (auto r = ctl->command("DELE " + child, {250}); !r)
            return std::unexpected(ftp_error_with_context("remove", r.error()));
    }
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    if (auto r = ctl->command("RMD " + dir, {250}); !r) return std::unexpected(ftp_error_with_context("remove", r.error()));
    return {};
}

pp::PluginResult<void> FtpPlugin::remove(const std::string& path, bool recursive) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    // Reported before the first command, so that memory_ does not keep the old state when the
    // removal fails halfway.
    memory_.changed(p, true);
    // Trying DELE first saves a question about the type, and a link is removed itself without
    // touching its target.
    if (ctl->command("DELE " + p, {250})) return {};
    // Not a file: a folder, removed at once when empty.
    ZORVIK_TRY_ASSIGN(auto again, ftp_connect(timeouts_.transfer));
    auto r = again->command("RMD " + p, {250});
    if (r) return {};
    // The root is never walked, whatever recursive says. The error given here is the one for RMD,
    // not the one for the DELE before it.
    if (!recursive || p == "/" || again->lost()) return std::unexpected(ftp_error_with_context("remove", r.error()));
    return remove_tree(p, 0);
}

pp::PluginResult<std::string> FtpPlugin::ftp_read_file(const std::string& path, std::uint64_t cap) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    FtpControl& c = *ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("read", data.error()));
    if (auto pre = c.command("RETR " + pp::normalize_vfs_path(path), {150, 125}); !pre)
        return std::unexpected(ftp_error_with_context("read", pre.error()));
    // Past the cap only the size is counted, so a large file never fills
    // the memory before it is refused; a file far past it is refused
    // without waiting for its end (a server may send without end).
    std::string bytes;
    std::uint64_t total = 0;
    // The point at which the transfer is cut off, derived from cap. Between cap and this value the
    // data is still read and counted, so that the error can name the exact size.
    const std::uint64_t counted = pp::download_limit(cap);
    bool far_past = false;
    auto got = read_all(data->get(), [&](std::string_view piece) -> FtpResult<void> {
        total += piece.size();
        if (total > counted) {
            far_past = true;
            // This text never reaches the caller: far_past is tested first and gives its own
            // error.
            return std::unexpected(FtpFailure{"stopped"});
        }
        if (bytes.size() <= cap) {
            // Keep at most one byte past the cap, which is enough to refuse.
            std::uint64_t room = cap - bytes.size();
            // Adding one to the largest possible value would wrap to 0, hence the test. With a cap
            // of 10, 8 bytes held and a piece of 5, room is 3: bytes grows to 11, total becomes
            // 13, and later pieces are only counted.
            room = room == ~std::uint64_t{0} ? room : room + 1;
            bytes.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), room))));
        }
        return {};
    });
    if (far_past) {
        c.abort_transfer(*data);
        return std::unexpected(
            PluginError{PluginErrorKind::TooLarge, "more than " + pp::exceeds_cap_text(counted, cap)});
    }
    if (!got) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context("read", got.error()));
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("read", fin.error()));
    // Once this is passed, total is within the cap, so nothing was left out of bytes and it holds
    // the complete file.
    if (total > cap)
        return std::unexpected(PluginError{PluginErrorKind::TooLarge, pp::exceeds_cap_text(total, cap)});
    return bytes;
}

pp::PluginResult<std::string> FtpPlugin::read(const std::string& path, std::uint64_t cap) {
    return ftp_read_file(path, cap);
}

pp::PluginResult<void> FtpPlugin::write(const std::string& path, std::string data_bytes) {
    if (auto bad = invalid_name(path)) return std::unexpected(*bad);
    const std::string p = pp::normalize_vfs_path(path);
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    FtpControl& c = *ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("write", data.error()));
    // Reported before STOR because even a failed upload can leave a new, emptied or partial file
    // on the server.
    memory_.changed(p, false);
    if (auto pre = c.command("STOR " + p, {125, 150}); !pre)
        return std::unexpected(ftp_error_with_context("write", pre.error()));
    if (auto sent = send_all(data->get(), data_bytes); !sent) {
        c.abort_transfer(*data);
        return std::unexpected(ftp_error_with_context("write", sent.error()));
    }
    // Closing the data connection is how the server learns that the file is complete. Waiting for
    // the final reply before this would leave both sides waiting.
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("write", fin.error()));
    return {};
}

pp::PluginResult<void> FtpPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t length) {
    if (offset != 0) return std::unexpected(PluginError{PluginErrorKind::Unsupported, "FTP cannot resume writes"});
    if (auto bad = invalid_name(destination)) return std::unexpected(*bad);
    base::UniqueFd src(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return std::unexpected(PluginError::other(fmt::format("open {}: {}", local_source, os_text(errno))));
    struct stat st {};
    ::fstat(src.get(), &st);
    // The caller's length may exceed the file: with a length of 1000 and a file of 600 bytes, 600
    // are expected. A file that grows meanwhile is sent up to length at most.
    const std::uint64_t expected = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(st.st_size));
    const std::string remote = pp::normalize_vfs_path(destination);
    ZORVIK_TRY_ASSIGN(auto ctl, ftp_connect(timeouts_.transfer));
    FtpControl& c = *ctl;
    auto data = c.open_passive();
    if (!data) return std::unexpected(ftp_error_with_context("upload", data.error()));
    memory_.changed(remote, false);
    if (auto pre = c.command("STOR " + remote, {125, 150}); !pre)
        return std::unexpected(ftp_error_with_context("upload", pre.error()));
    std::uint64_t sent = 0;
    std::vector<char> buffer(kUploadPiece);
    while (sent < length) {
        ssize_t n = ::read(src.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - sent)));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because abort_transfer makes calls of its own that can overwrite errno.
            const int err = errno;
            c.abort_transfer(*data);
            return std::unexpected(PluginError::other(fmt::format("upload: read {}: {}", local_source, os_text(err))));
        }
        if (n == 0) break;
        if (auto s = send_all(data->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) {
            c.abort_transfer(*data);
            return std::unexpected(ftp_error_with_context("upload", s.error()));
        }
        sent += static_cast<std::uint64_t>(n);
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return std::unexpected(ftp_error_with_context("upload", fin.error()));
    // Catches a source that became shorter while it was read. The server cannot notice this, since
    // for it the end of the data is simply the end of the file.
    if (sent < expected)
        return std::unexpected(PluginError::other(
            fmt::format("upload: short transfer: {} of {} bytes of {} were sent", sent, expected, local_source)));
    return {};
}

pp::PluginResult<void> FtpPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    if (offset != 0) return std::unexpected(PluginError{PluginErrorKind::Unsupported, "FTP cannot resume reads"});
    if (auto bad = invalid_name(source)) return std::unexpected(*bad);
    // The data goes straight into the destination, which the copy engine
    // made as its own temporary file and watches for the progress it shows.
    // A file made here is removed again when the download fails; one that
    // was there is emptied, so a part never looks like the whole.
    bool made = true;
    // O_EXCL makes creating the file and learning whether it existed one step, so made is true
    // only for a file that this call created itself.
    base::UniqueFd out(::open(local_destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out && errno == EEXIST) {
        made = false;
        out = base::UniqueFd(::open(local_destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    }
    if (!out) return std::unexpected(PluginError::other(fmt::format("create {}: {}", local_destination, os_text(errno))));
    // Every failure after the file is open has to leave through here. An error returned directly
    // would leave partial data behind.
    auto discard = [&](PluginError e) -> std::unexpected<PluginError> {
        if (made) {
            out.reset();
            ::unlink(local_destination.c_str());
        } else {
            (void)::ftruncate(out.get(), 0);
            out.reset();
        }
        return std::unexpected(std::move(e));
    };
    const std::string remote = pp::normalize_vfs_path(source);
    const std::uint64_t limit = pp::download_limit(length);
    auto ctl = ftp_connect(timeouts_.transfer);
    if (!ctl) return discard(ctl.error());
    FtpControl& c = **ctl;
    auto data = c.open_passive();
    if (!data) return discard(ftp_error_with_context("download", data.error()));
    if (auto pre = c.command("RETR " + remote, {150, 125}); !pre) return discard(ftp_error_with_context("download", pre.error()));
    std::uint64_t received = 0;
    std::vector<char> buffer(kCopyBuffer);
    char* buf = buffer.data();
    for (;;) {
        ssize_t n = ::recv(data->get(), buf, buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            FtpFailure f = socket_failure(errno);
            c.abort_transfer(*data);
            return discard(ftp_error_with_context("download", f));
        }
        if (n == 0) break;
        // Tested before writing, so the local file never grows past the limit, even if the server
        // sends without end.
        if (received + static_cast<std::uint64_t>(n) > limit) {
            c.abort_transfer(*data);
            return discard(PluginError::other(pp::download_overrun_text(remote, length)));
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too; otherwise the loop would repeat without
            // getting any further.
            if (w <= 0) {
                // The error text is made before abort_transfer runs, as that may change errno.
                std::string err = w < 0 ? os_text(errno) : std::string("failed to write whole buffer");
                c.abort_transfer(*data);
                return discard(PluginError::other(fmt::format("download {}: {}", remote, err)));
            }
            done += static_cast<std::size_t>(w);
        }
        received += static_cast<std::uint64_t>(n);
    }
    data->reset();
    if (auto fin = c.expect({226, 250}); !fin) return discard(ftp_error_with_context("download", fin.error()));
    // The size is compared only when the caller knew one. This catches a transfer that the server
    // calls complete although bytes are missing.
    if (length != pp::kNoListedSize && received < length)
        return discard(PluginError::other(
            fmt::format("download {}: short transfer: {} of {} bytes arrived", remote, received, length)));
    // Some file systems report a failed write only on close, so the result is checked before the
    // download counts as done.
    if (int err = out.close(); err != 0) return discard(PluginError::other(fmt::format("download {}: {}", remote, os_text(err))));
    return {};
}

}  // namespace zorvik::ftpvane
