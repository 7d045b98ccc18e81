// What a file of a plugin file system becomes before the viewer opens it:
// the AccessManifest the viewer reads it through, or a private copy.
#pragma once

#include <expected>
#include <string>

#include "app/viewer_launch.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::env {

// Writes the AccessManifest of a file of a plugin file system (folder 0700,
// file 0600). Blocking.
std::expected<app::ViewerManifest, std::string> prepare_viewer_manifest(vfs::Vfs& vfs, const std::string& path);

// Reads the whole file (at most 32 MiB) and writes it into a fresh private
// folder under its own name, with the content type its bytes show. Blocking.
std::expected<app::StagedFile, std::string> stage_for_viewer(vfs::Vfs& vfs, const std::string& path);

}  // namespace zorvik::env
