// Op::Pack of the tar plugin: a new tar archive (plain or compressed by the
// destination's name) written to a temporary file and moved into place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tar_writer.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::tarvane {

plugin_protocol::PluginResult<void> tar_pack(const plugin_protocol::Op::Pack& request,
                                             const plugin_protocol::ProgressSink& progress);

// Adds one walked item to the archive: a folder header, or a file's header
// and bytes. FIFOs and device files get a header only (they are never
// opened); sockets cannot be stored and are left out.
plugin_protocol::PluginResult<void> write_tar_item(TarWriter& writer, const plugin_protocol::PackItem& item);

// Renames `from` to `to` unless something exists at `to` (EEXIST then).
// 0 or errno.
int rename_no_replace(const std::string& from, const std::string& to);

// Removes what a pack that was killed left beside `archive_path`: files of
// that archive's temporary pattern, owned by us, not touched for `min_age`
// (a pack still running writes its file all the time).
void remove_stale_pack_temporaries(const std::string& archive_path,
                                   std::chrono::seconds min_age = std::chrono::minutes(15));

}  // namespace zorvik::tarvane
