// The operations a writable archive plugin (zip, 7z) serves beyond the
// defaults of VfsPlugin, declared once for each of their handler classes:
//
//     class ZipPlugin final : public pp::VfsPlugin {
//     public:
//         ZORVIK_WRITABLE_ARCHIVE_OPERATIONS
//         ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/plugin.hpp"

// Expands to bare member declarations, so it belongs in a class body after `public:`, and since
// its last line already ends in a semicolon, the use takes none. Every signature is marked
// `override`: one that no longer matches a virtual of the base stops the build instead of quietly
// adding a new method. No bodies come with it, so each class must define the whole set itself, and
// a line added here obliges all of them. open_read_stream returns the id that read_stream_next and
// close_read_stream take. Names start at `::zorvik` to resolve from any namespace; a `//` comment
// inside would swallow the lines continued after it.
#define ZORVIK_WRITABLE_ARCHIVE_OPERATIONS                                                                             \
    ::zorvik::plugin_protocol::PluginResult<std::vector<::zorvik::plugin_protocol::WireEntry>> list(                  \
        const std::string& path) override;                                                                             \
    ::zorvik::plugin_protocol::PluginResult<void> mkdir(const std::string& path) override;                             \
    ::zorvik::plugin_protocol::PluginResult<void> rename(const std::string& from, const std::string& to) override;     \
    ::zorvik::plugin_protocol::PluginResult<void> remove(const std::string& path, bool recursive) override;            \
    ::zorvik::plugin_protocol::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override;    \
    ::zorvik::plugin_protocol::PluginResult<void> write(const std::string& path, std::string data) override;           \
    ::zorvik::plugin_protocol::PluginResult<::zorvik::plugin_protocol::Capabilities> capabilities() override;          \
    ::zorvik::plugin_protocol::PluginResult<std::string> read_range(const std::string& path, std::uint64_t offset,     \
                                                                    std::uint64_t length) override;                    \
    ::zorvik::plugin_protocol::PluginResult<void> pack(::zorvik::plugin_protocol::Op::Pack request,                    \
                                                       const ::zorvik::plugin_protocol::ProgressSink& progress)        \
        override;                                                                                                      \
    ::zorvik::plugin_protocol::PluginResult<void> unlock(const std::string& password) override;                        \
    ::zorvik::plugin_protocol::PluginResult<::zorvik::plugin_protocol::WireEntry> stat(const std::string& path)        \
        override;                                                                                                      \
    ::zorvik::plugin_protocol::PluginResult<std::uint64_t> open_read_stream(const std::string& path) override;         \
    ::zorvik::plugin_protocol::PluginResult<std::string> read_stream_next(std::uint64_t stream_id) override;           \
    ::zorvik::plugin_protocol::PluginResult<void> close_read_stream(std::uint64_t stream_id) override;                 \
    ::zorvik::plugin_protocol::PluginResult<void> upload_local(const std::string& local_source,                        \
                                                               const std::string& destination, std::uint64_t offset,   \
                                                               std::uint64_t length) override;                         \
    ::zorvik::plugin_protocol::PluginResult<void> download_local(                                                      \
        const std::string& source, const std::string& local_destination, std::uint64_t offset, std::uint64_t length)  \
        override;                                                                                                      \
    ::zorvik::plugin_protocol::PluginResult<::zorvik::plugin_protocol::TreeStats> stat_tree(const std::string& path)  \
        override;                                                                                                      \
    ::zorvik::plugin_protocol::PluginResult<void> add_local(::zorvik::plugin_protocol::Op::AddLocal request,           \
                                                            const ::zorvik::plugin_protocol::ProgressSink& progress)   \
        override;                                                                                                      \
    ::zorvik::plugin_protocol::PluginResult<void> download_batch(                                                      \
        ::zorvik::plugin_protocol::Op::DownloadBatch request, const ::zorvik::plugin_protocol::ProgressSink& progress) \
        override;
