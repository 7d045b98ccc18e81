// The zip plugin's state and request handler: one archive per process,
// indexed at start-up, read on demand, rewritten whole on every change.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "entry_reader.hpp"
#include "zip_index.hpp"
#include "zorvik/plugin_protocol/archive_operations.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::zipvane {

namespace pp = plugin_protocol;

using plugin_protocol::kMaxReplyBytes;

class ZipPlugin final : public pp::VfsPlugin {
public:
    // zip_open_archive: never fails; a failure is kept in open_error.
    static std::unique_ptr<ZipPlugin> open(const std::string& archive_path);

    ZORVIK_WRITABLE_ARCHIVE_OPERATIONS

    // The state (public for the tests).
    std::string archive_path;
    std::string comment;
    std::optional<std::string> open_error;
    std::optional<std::string> password;
    ZipIndex index;
    ArchiveHandle file;  // the indexed archive, kept open across requests (none when it does not exist)
    pp::ReadStreamTable streams;
    bool locked = false;

private:
    // One entry of the archive a rewrite writes.
    struct PlanItem {
        std::uint32_t record = kNoRecord;  // carried from the archive; kNoRecord: a new directory or the pending file
        std::string key;
        std::string name;  // the name to write
        bool is_dir = false;
        std::optional<std::uint32_t> mode;
    };
    using Plan = std::vector<PlanItem>;

    // The file a change puts into the archive.
    struct PendingWrite {
        std::string key;
        std::string data;      // Op::Write
        base::UniqueFd fd;     // Op::UploadLocal: the open local file
        std::uint64_t size = 0;
    };

    std::optional<pp::PluginError> check_open_error() const;
    std::optional<pp::PluginError> check_unlocked() const;
    // The checks of a request that needs the archive readable and unlocked.
    std::optional<pp::PluginError> guards();

    // The archive is indexed when a request first needs it: a request for
    // one name (stat, read, download, stream) is served by a pass over the
    // central directory for that name alone, until kMaxScans passes were
    // made; the whole index (the folder tree) is built for everything else.
    // A defect found on the way becomes open_error.
    static constexpr int kMaxScans = 2;
    void open_archive();
    void take_index(IndexResult r);
    void ensure_index();
    // `locked` and the archive's defects known (a pass without a name).
    void ensure_scanned();
    void scan(std::optional<std::string_view> key);
    // Makes the record under `key` (canonical) findable by record_for.
    void prepare_lookup(const std::string& key);
    // The record stored under `key`, or nullptr (then the index is whole).
    const ZipRecord* record_for(const std::string& key);

    // The file record under a request path, or its error reply.
    pp::PluginResult<const ZipRecord*> file_record(const std::string& path);
    // Every entry of the index, in archive order, as a rewrite keeps it.
    Plan current_plan() const;
    // Indexes the archive anew (after a rewrite) and keeps the new file open.
    void load_index();

    // The whole entry (no window) or the bytes [offset, offset + length).
    pp::PluginResult<std::string> zip_read_entry(const std::string& path, std::uint64_t cap,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> window);
    // Decodes the whole entry once and remembers whether its checks passed,
    // until the archive or the password changes: ranges are served only
    // from entries that passed.
    pp::PluginResult<void> verify_entry(const ZipRecord& rec);
    // Writes the bytes [offset, offset + length) of the entry into a local
    // file; without `create` the file must exist already.
    pp::PluginResult<void> copy_entry(const ZipRecord& rec, const std::string& local_destination,
                                      std::uint64_t offset, std::uint64_t length, bool create);
    pp::PluginResult<void> zip_write_entry(const std::string& path, PendingWrite pending);
    // Writes the archive anew from `plan`; adopts the new archive's index
    // once it is in place.
    pp::PluginResult<void> zip_rewrite(const Plan& plan, PendingWrite* pending);
    // Carries every item of `plan` into `writer`: files as stored bytes,
    // directories as fresh entries; deletes the rest. The pending file is
    // left to the caller.
    pp::PluginResult<void> carry_records(ArchiveWriter& writer, const Plan& plan, pp::PackProgress* progress);
    // The password new file entries are encrypted with, when the archive is.
    const std::string* write_password() const;

    bool index_whole_ = false;  // `index` holds every record (else: those of scanned_key_)
    std::optional<std::string> scanned_key_;
    int scans_ = 0;
    NameSieve sieve_;  // from the pass without a name, until the whole index is built
    // One buffer serves every download and check of the process: as large
    // as the largest entry copied so far, between kSmallCopyBuffer and
    // kCopyBuffer bytes (a small entry costs no large allocation); left
    // uninitialised.
    std::span<unsigned char> copy_buffer(std::uint64_t entry_size);
    std::unique_ptr<unsigned char[]> copy_buffer_;
    std::size_t copy_capacity_ = 0;
    // verify_entry's verdicts by local header offset (no error: it passed).
    std::map<std::uint64_t, std::optional<pp::PluginError>> verdicts_;
};

}  // namespace zorvik::zipvane
