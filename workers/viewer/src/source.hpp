// The viewed bytes: a read-only shared map of a whole file, or bytes held in
// memory, shared by reference counting between the state, the load, search
// tasks and the views. Mapped files are guarded: when the file shrinks under
// the map, the pages past its new end read as zero bytes instead of killing
// the process with SIGBUS, and `source_truncated` turns true.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::viewer {

class SourceBytes {
public:
    static std::shared_ptr<const SourceBytes> in_memory(std::string bytes);
    ~SourceBytes();
    SourceBytes(const SourceBytes&) = delete;
    SourceBytes& operator=(const SourceBytes&) = delete;

    std::string_view bytes() const { return view_; }
    std::size_t size() const { return view_.size(); }
    bool mapped() const { return map_ != nullptr; }

private:
    friend std::expected<std::shared_ptr<const SourceBytes>, std::string> map_file(const std::string& path);
    SourceBytes() = default;
    std::string held_;
    void* map_ = nullptr;
    std::size_t map_len_ = 0;
    std::string_view view_;
};

using Bytes = std::shared_ptr<const SourceBytes>;

// Opens `path` for reading when it names a regular file. The type is looked
// at first, on a descriptor that opens nothing (O_PATH), so a FIFO, socket or
// device is refused without being opened and nothing blocks; the file
// itself is then opened without blocking and checked to be the same one.
// `st` receives its status. The error is the errno (EISDIR for a folder,
// ENODEV for anything else that is no regular file).
std::expected<base::UniqueFd, int> open_regular_file(const std::string& path, struct stat& st);

// Opens `path`, reads its size and maps it whole (read-only, shared); an
// empty file gives empty bytes, not mapped. The error is the system's text
// ("msg (os error N)").
std::expected<Bytes, std::string> map_file(const std::string& path);

// Installs the SIGBUS guard of mapped sources (once per process).
void install_truncation_guard();
// True once a mapped file was found shorter than its map.
bool source_truncated();

}  // namespace zorvik::viewer
