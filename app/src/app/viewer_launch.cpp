/*
 * Builds viewer command lines, ends or reaps started programs together with their temporary
 * folders, and splits editor commands into words. A ViewerProcess owns its folder through staging:
 * reap_viewers passes the folders of ended viewers to the caller for remove_viewer_folders, while
 * kill_viewers and an untaken StartedProgram clean up on the spot through end_viewer. Whoever
 * takes the folder path out empties the field, so a folder has one party responsible for removing
 * it.
 */
#include "app/viewer_launch.hpp"

#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::app {

std::string viewer_theme_arg(const config::Config& config) {
    // "custom" is not passed on: it is reduced to its base, and any base other than "light" counts
    // as dark.
    if (config.theme == "custom") return config.custom_base == "light" ? "light" : "dark";
    return config.theme;
}

std::vector<std::string> viewer_direct_args(const std::string& path, const std::optional<std::string>& renderer,
                                            const std::string& theme) {
    std::vector<std::string> a{path};
    if (renderer) {
        a.push_back("--plugin");
        a.push_back(*renderer);
    }
    a.push_back("--theme");
    a.push_back(theme);
    return a;
}

std::vector<std::string> viewer_manifest_args(const std::string& manifest, const std::string& theme) {
    return {"--manifest", manifest, "--theme", theme};
}

namespace {

// Kills and waits for a viewer still running and removes its folder.
void end_viewer(ViewerProcess& viewer) {
    // The process ends before its folder goes, so it cannot still be using files there. Clearing
    // staging afterwards keeps a second call from removing the same path again.
    if (viewer.child.running()) viewer.child.kill_and_wait();
    if (viewer.staging) (void)base::remove_tree(*viewer.staging);
    viewer.staging.reset();
}

}  // namespace

std::vector<std::string> reap_viewers(std::vector<ViewerProcess>& viewers) {
    std::vector<std::string> folders;
    std::erase_if(viewers, [&](ViewerProcess& v) {
        // Running, or its status cannot be had: it stays.
        if (v.child.running() && !v.child.try_wait()) return false;
        // The path is moved out before the entry is erased, since the caller still needs it.
        if (v.staging) folders.push_back(std::exchange(v.staging, std::nullopt).value());
        return true;
    });
    return folders;
}

void remove_viewer_folders(const std::vector<std::string>& folders) {
    for (const auto& dir : folders)
        if (int err = base::remove_tree(dir); err != 0)
            log::warn("zorvik::viewer", "failed to clean viewer staging dir",
                      {{"error", base::os_error_text(err)}, {"dir", base::display_lossy(dir)}});
}

void kill_viewers(std::vector<ViewerProcess>& viewers) {
    for (auto& v : viewers) end_viewer(v);
    viewers.clear();
}

StartedProgram::~StartedProgram() {
    // Empty after take(): the receiver then owns the process, and nothing is ended here.
    if (!process_) return;
    if (!outlives_window_) {
        end_viewer(*process_);
        return;
    }
    // The program is let go without being killed, and a staging folder, if there is one, is left
    // in place.
    if (process_->child.running()) process_->child.detach();
}

std::expected<base::Child, int> start_quiet(
    const std::function<std::expected<base::Child, int>(const base::SpawnOptions&)>& spawn, const std::string& program,
    const std::string& dir) {
    base::SpawnOptions o;
    // The program is a single argv entry, so spaces in its path do not split it.
    o.argv = {program};
    o.cwd = dir;
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    return spawn ? spawn(o) : std::unexpected(ENOSYS);
}

// A single pass in which cur collects the current word and in_word tells whether one has begun.
// Quoted and plain parts that touch join into one word: a"b c"d gives "ab cd". Empty or blank
// input gives an empty list, which differs from the nullopt of an unclosed quote.
std::optional<std::vector<std::string>> split_command(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (!in_word) {
            if (c == ' ' || c == '\t' || c == '\n') {
                ++i;
                continue;
            }
            // Tested only between words, so "a#b" keeps its "#". The newline that ends the comment
            // is left for the blank test above.
            if (c == '#') {
                while (i < n && s[i] != '\n') ++i;
                continue;
            }
            // Set before the quotes are handled, so that '' yields an empty word instead of
            // vanishing.
            in_word = true;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
            ++i;
        } else if (c == '\'') {
            // Nothing is special inside single quotes, not even a backslash, so a plain search
            // finds the end.
            const std::size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n) return std::nullopt;
                const char d = s[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n) return std::nullopt;
                    const char e = s[i + 1];
                    // Within double quotes a backslash escapes just these characters and the
                    // newline, which disappears with it. Before others it is kept, and the next
                    // round reads the following character normally: "\n" typed as two characters
                    // stays two.
                    if (e == '"' || e == '$' || e == '`' || e == '\\') {
                        cur += e;
                        i += 2;
                    } else if (e == '\n') {
                        i += 2;
                    } else {
                        cur += '\\';
                        ++i;
                    }
                    continue;
                }
                cur += d;
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= n) {
                // A lone backslash at the very end is kept as a literal character.
                cur += '\\';
                ++i;
            } else if (s[i + 1] == '\n') {
                i += 2;
            } else {
                cur += s[i + 1];
                i += 2;
            }
        } else {
            cur += c;
            ++i;
        }
    }
    // The last word has no blank after it to close it.
    if (in_word) words.push_back(std::move(cur));
    return words;
}

}  // namespace zorvik::app
