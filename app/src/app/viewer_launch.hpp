// Opening files in the viewer program and in external editors: the viewer's
// command lines and theme, what the AccessManifest of a plugin-served file and
// the staged copy of a file the viewer cannot read itself leave behind, the
// list of running viewers with their temporary folders, and the shell-like
// splitting of an editor command. No toolkit type here; the staging and the
// processes go through AppEnv.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app {

// One viewer the window started, with the temporary folder that belongs to
// it (its manifest or staged copy); none for a local file.
struct ViewerProcess {
    base::Child child;
    std::optional<std::string> staging;
};

// The text passed with "--theme".
std::string viewer_theme_arg(const config::Config& config);

// Arguments after the viewer program for a local file (or a staged copy).
std::vector<std::string> viewer_direct_args(const std::string& path, const std::optional<std::string>& renderer,
                                            const std::string& theme);
std::vector<std::string> viewer_manifest_args(const std::string& manifest, const std::string& theme);

// Polls without waiting; once the viewer has ended its folder is removed and
// false is returned.
bool viewer_process_alive(ViewerProcess& viewer);
// Drops the viewers that have ended (removing their folders), keeping order.
void reap_viewers(std::vector<ViewerProcess>& viewers);
// Kills and waits for every viewer still running and removes every folder.
void kill_viewers(std::vector<ViewerProcess>& viewers);

struct ViewerManifest {
    std::string path;      // the file, as the panel names it
    std::string manifest;  // the written manifest.json
    std::string folder;    // its private folder
};

struct StagedFile {
    std::string path;
    std::string staged;
    std::string folder;
    std::string mime;
};

// The editor command split into words as a POSIX shell splits a simple
// command, without any expansion; nothing on an unclosed quote.
std::optional<std::vector<std::string>> split_command(std::string_view command);

}  // namespace zorvik::app
