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
#include <utility>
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

// Drops the viewers that have ended, keeping order, and hands back their
// folders: the caller removes them (remove_viewer_folders) off the event loop.
std::vector<std::string> reap_viewers(std::vector<ViewerProcess>& viewers);
// Removes the folders of viewers that have ended; a failure is logged.
void remove_viewer_folders(const std::vector<std::string>& folders);
// Kills and waits for every viewer still running and removes every folder.
void kill_viewers(std::vector<ViewerProcess>& viewers);

// A program a task started for the window (a viewer, an editor, a
// terminal), on its way to the App in the task's answer, which may be
// copied. The App takes it into its lists. One that no App takes, because
// the window closed while it was starting, ends as the window's programs
// end with the window: a viewer is killed and its folder removed, an editor
// or a terminal goes on running.
class StartedProgram {
public:
    StartedProgram(ViewerProcess process, bool outlives_window)
        : process_(std::move(process)), outlives_window_(outlives_window) {}
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram();

    // The process with its folder, handed over once.
    std::optional<ViewerProcess> take() { return std::exchange(process_, std::nullopt); }

private:
    std::optional<ViewerProcess> process_;
    bool outlives_window_;
};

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

// Starts `program` in the folder `dir` with its standard streams on nothing
// (ENOSYS without a `spawn`).
std::expected<base::Child, int> start_quiet(
    const std::function<std::expected<base::Child, int>(const base::SpawnOptions&)>& spawn, const std::string& program,
    const std::string& dir);

// The editor command split into words as a POSIX shell splits a simple
// command, without any expansion; nothing on an unclosed quote.
std::optional<std::vector<std::string>> split_command(std::string_view command);

}  // namespace zorvik::app
