// The journal of the small files a copy writes straight under their own
// names. Before such a file is created its name, the size it will reach and
// the instant are noted in a small file of the program's state folder; once
// the file is complete (or removed) the note is cleared. A copy killed
// half-way leaves its note behind: the next start, and the next copy, find
// it (its owner no longer holds its lock) and remove the file it names, but
// only while that file is still the one the dead copy was writing: created
// after the note and shorter than noted. Each copying thread keeps one
// journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

class CopyJournal {
public:
    // The journal of the calling thread, opened on first use in `dir` (the
    // journal folder); nullptr when none can be kept there.
    static CopyJournal* for_this_thread(const std::string& dir);

    ~CopyJournal();
    CopyJournal(const CopyJournal&) = delete;
    CopyJournal& operator=(const CopyJournal&) = delete;

    // Notes that `target` is about to be created and to get `size` bytes.
    // False when the note could not be written (the file must then not be
    // written under its name).
    bool begin(const std::string& target, std::uint64_t size);
    // The noted file is complete, or gone.
    void finish();

private:
    CopyJournal(base::UniqueFd fd, std::string path, char* map);
    base::UniqueFd fd_;
    std::string path_;
    char* map_;  // the journal's first bytes, mapped
    bool open_note_ = false;
};

// Where the journals live: the program's state folder (nothing when no home
// folder is known).
std::optional<std::string> copy_journal_dir();

// Acts on every journal in `dir` whose copy is gone: removes the file it
// names when that is still the dead copy's partial file, then the journal.
// Journals of running copies (this process's too) are left alone. With
// `throttled` a folder is looked through at most once a minute.
void recover_copy_journals(const std::string& dir, bool throttled = false);

}  // namespace zorvik::ops
