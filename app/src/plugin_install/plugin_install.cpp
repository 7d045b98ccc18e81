/*
 * Hashes a chosen plugin program, installs it by running it once, and deletes an installed one
 * again. install_plugin takes a digest of the kind digest_file returns as the approved one. It
 * makes a new folder, copies the program in under a temporary name, compares the digests, renames
 * the copy into place, runs it and parses the .toml files it finds there. Once that folder has
 * been made, each failure return first deletes it whole; earlier returns leave it alone, since it
 * may belong to another plugin.
 */
#include "plugin_install/plugin_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvik/base/libcrypto.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::plugin_install {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPiece = 65536;
// Pause between two looks at the running program, so its exit or the deadline may be noticed about
// this much late.
constexpr std::chrono::milliseconds kPoll{50};

std::string env_or_empty(const char* name) {
    // An unset variable and one that is not valid UTF-8 both come back as empty text, so callers
    // cannot tell them apart.
    const char* v = std::getenv(name);
    if (!v || !base::is_valid_utf8(v)) return {};
    return v;
}

// Reads a pipe to its end on a thread of its own; the text is there once
// `done` is ready.
struct Drain {
    // Shared with the thread, so the buffer outlives this object when finish() detaches. Read it
    // only after finish() has returned true; before that the thread may still be appending.
    std::shared_ptr<std::string> text = std::make_shared<std::string>();
    std::future<void> done;
    // finish() has to run before the object is destroyed: destroying a std::thread that is neither
    // joined nor detached ends the whole process.
    std::thread thread;
    explicit Drain(base::UniqueFd fd) {
        std::promise<void> p;
        done = p.get_future();
        thread = std::thread([fd = std::move(fd), into = text, p = std::move(p)]() mutable {
            std::array<char, 4096> buf{};
            for (;;) {
                const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                // End of file and a real read error both end the loop; what was gathered up to
                // then is kept and `done` is still set.
                if (n <= 0) break;
                into->append(buf.data(), static_cast<std::size_t>(n));
            }
            p.set_value();
        });
    }
    // Joins when the pipe ends by `until`; otherwise lets the thread finish
    // on its own (a program the plugin left behind holds the pipe).
    bool finish(std::chrono::steady_clock::time_point until) {
        // The wait comes before the join because join() has no time limit and would hang on a pipe
        // that stays open.
        if (done.wait_until(until) == std::future_status::ready) {
            thread.join();
            return true;
        }
        thread.detach();
        return false;
    }
};

std::string lossy_trimmed(const std::string& s) { return std::string(base::trim_space(base::display_lossy(s))); }

// Removes the plugin's own folder with everything in it: it was made by
// this install, so nothing of another plugin lies there.
void remove_created(const std::string& folder) {
    // The error_code overload is used so that a failed delete does not throw and hide the install
    // error about to be returned.
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Copies `source` into a private file in `folder`, hashing the bytes that
// were written; returns the temporary file's path and that digest.
std::expected<std::pair<std::string, std::string>, std::string> copy_private(const std::string& source,
                                                                             const std::string& folder) {
    base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected("copy failed: " + base::last_os_error_text());
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system and replaces the name in one step.
    std::string tmpl = base::path_join(folder, ".install-XXXXXX");
    // mkostemp writes the chosen name into `tmpl` in place, which is why `tmpl` can be returned as
    // the path. The file starts out private to the user and not executable.
    base::UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!out) return std::unexpected("copy failed: " + base::last_os_error_text());
    base::Sha256 sha;
    std::array<char, kReadPiece> buf{};
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("copy failed: " + base::last_os_error_text());
        if (n == 0) break;
        std::size_t done = 0;
        // write() may take less than it was given. If 65536 bytes were read and 40000 were
        // written, the next round starts at offset 40000 with 25536 left.
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected("copy failed: " + base::last_os_error_text());
            done += static_cast<std::size_t>(w);
        }
        // Fed from the same buffer that was just written, so the digest describes the copy, even
        // if the source changes between or during the reads.
        sha.feed(buf.data(), static_cast<std::size_t>(n));
    }
    if (::fsync(out.get()) != 0) return std::unexpected("copy failed: " + base::last_os_error_text());
    const auto digest = sha.finish();
    if (!digest) return std::unexpected(std::string("copy failed: SHA-256 unavailable"));
    // The file becomes executable only after all its bytes are written and hashed. On return `out`
    // goes out of scope; Linux refuses to run a program that is still open for writing.
    if (::fchmod(out.get(), 0755) != 0) return std::unexpected("chmod failed: " + base::last_os_error_text());
    return std::pair{tmpl, base::sha256_hex(*digest)};
}

}  // namespace

PickedPluginFile digest_file(const std::string& path) {
    PickedPluginFile p;
    p.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) p.size = static_cast<std::uint64_t>(st.st_size);
    // The result starts as the error marker and is replaced only after a complete read, so a
    // failed open or a broken read never yields the digest of a partial file.
    p.sha256 = std::string(kHashError);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return p;
    base::Sha256 sha;
    std::array<char, kReadPiece> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) return p;  // no retry
        if (n == 0) break;
        sha.feed(buf.data(), static_cast<std::size_t>(n));
    }
    if (const auto digest = sha.finish()) p.sha256 = base::sha256_hex(*digest);
    return p;
}

InstallResult install_plugin(const InstallRequest& r) {
    // 1. The ids that are taken.
    std::set<std::string> taken;
    // Collected before the new folder exists, so the ids the program is about to write cannot
    // clash with themselves in the check at the end.
    for (const auto& m : plugin_host::load_plugin_manifests(r.base_dir, r.user_plugin_dir)) taken.insert(m.id);

    // 2. The plugin's own folder, which must be new.
    if (!is_sha256_text(r.approved_sha256))
        return std::unexpected(
            std::string("the file could not be read, so its SHA-256 is unknown — nothing was installed"));
    // For a target of /p/foo/foo the folder is /p/foo and the name is foo; without a user plugin
    // folder in the request, `home` becomes /p.
    const std::string folder = base::path_parent(r.target);
    auto name = base::path_file_name(r.target);
    if (folder.empty() || !name) return std::unexpected(fmt::format("IO error: {}", "plugin has no parent directory"));
    const std::string home = r.user_plugin_dir.value_or(base::path_parent(folder));
    std::error_code ec;
    if (!home.empty()) {
        fs::create_directories(home, ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A plain mkdir, not create_directories, because it fails when the folder exists. Success
    // therefore proves that the folder is new, and that is what allows remove_created() to delete
    // it whole on the failures below.
    if (::mkdir(folder.c_str(), 0755) != 0) {
        if (errno == EEXIST)
            return std::unexpected(
                fmt::format("'{}' is already installed — remove it first to reinstall.", base::display_lossy(*name)));
        return std::unexpected(base::last_os_error_text());
    }

    // 3. Exactly the approved bytes, put in place only once they check out.
    auto copied = copy_private(r.source, folder);
    if (!copied) {
        remove_created(folder);
        return std::unexpected(copied.error());
    }
    if (copied->second != r.approved_sha256) {
        remove_created(folder);
        return std::unexpected(fmt::format(
            "the file changed after it was approved (SHA-256 is now {}) — nothing was installed", copied->second));
    }
    if (::rename(copied->first.c_str(), r.target.c_str()) != 0) {
        // Taken before the clean-up, whose own system calls may overwrite errno.
        const std::string err = base::last_os_error_text();
        remove_created(folder);
        return std::unexpected("copy failed: " + err);
    }

    // 4. One run without arguments writes the manifest beside the program.
    base::SpawnOptions o;
    o.argv = {r.target};
    std::string tmp = env_or_empty("TMPDIR");
    // An unset PATH or HOME is passed on as an empty value, while TMPDIR falls back to /tmp.
    o.env = std::vector<std::string>{"PATH=" + env_or_empty("PATH"), "HOME=" + env_or_empty("HOME"),
                                     "TMPDIR=" + (tmp.empty() ? std::string("/tmp") : tmp)};
    o.cwd = home.empty() ? folder : home;
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Pipe;
    o.stderr_mode = base::Stdio::Pipe;
    o.new_process_group = true;
    auto child = base::spawn(o);
    if (!child) {
        remove_created(folder);
        return std::unexpected("IO error: " + base::os_error_text(child.error()));
    }
    // Both pipes are drained while the program runs, since it would block on a full pipe and then
    // time out. The text of standard output is not used afterwards.
    Drain out(std::move(child->stdout_pipe()));
    Drain err(std::move(child->stderr_pipe()));

    const auto deadline = std::chrono::steady_clock::now() + r.timeout;
    std::optional<base::ExitStatus> status;
    for (;;) {
        // The exit is looked for before the deadline, so a program that has ended is not reported
        // as timed out, and even a zero timeout gets one look.
        status = child->try_wait();
        if (status || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    if (!status) {
        // The group is signalled before the child is waited for, while the child's process id is
        // still held and so still names this group.
        child->signal_group(SIGKILL);
        child->kill_and_wait();
        // Whatever the program started is gone with its group; the readers
        // end on their own.
        out.finish(std::chrono::steady_clock::now());
        err.finish(std::chrono::steady_clock::now());
        remove_created(folder);
        const double secs = std::chrono::duration<double>(r.timeout).count();
        return std::unexpected(fmt::format("timed out after {:.1f}s — binary did not emit a manifest", secs));
    }
    // One end time for both readers, so together they delay the result by about half a second at
    // most, even if a left-over process keeps the pipes open.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    out.finish(grace);
    const bool err_complete = err.finish(grace);
    if (!status->success()) {
        remove_created(folder);
        // Death by a signal is reported as code -1. With exit code 3 and "bad" on standard error
        // the message reads "binary exited with code 3: bad"; an incomplete standard error is left
        // out.
        const int code = status->exited ? status->code : -1;
        const std::string text = err_complete ? lossy_trimmed(*err.text) : std::string();
        if (text.empty()) return std::unexpected(fmt::format("binary exited with code {}", code));
        return std::unexpected(fmt::format("binary exited with code {}: {}", code, text));
    }

    // 5. The manifests it wrote. The folder is new, so every manifest in it
    // is the program's own.
    std::vector<std::string> candidates;
    // Looks at the top level only. A failure to open the folder or to step on ends the loop and
    // leaves `ec` set, so it has to be checked before the list is used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".toml") candidates.push_back(it->path().string());
    if (ec) {
        remove_created(folder);
        return std::unexpected("IO error: " + ec.message());
    }
    // Directory order is unspecified; sorting gives the returned manifests a repeatable order.
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) {
        remove_created(folder);
        return std::unexpected(std::string("binary ran but wrote no .toml manifest file"));
    }
    std::vector<plugin_host::PluginManifest> parsed;
    // A file that cannot be opened, is not UTF-8 or does not parse is passed over. The install
    // fails only when no manifest is left.
    for (const auto& c : candidates) {
        std::ifstream f(c, std::ios::binary);
        if (!f) continue;
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        if (!base::is_valid_utf8(text)) continue;
        auto m = plugin_host::parse_plugin_manifest(text);
        if (!m) continue;
        m->manifest_dir = folder;
        parsed.push_back(std::move(*m));
    }
    if (parsed.empty()) {
        remove_created(folder);
        return std::unexpected(std::string("could not parse any of the emitted manifest files"));
    }
    std::vector<std::string> dups;
    for (const auto& m : parsed)
        if (taken.contains(m.id)) dups.push_back(m.id);
    // A single taken id undoes the whole install, even if other manifests are new. The separator
    // closes and reopens the quotes, so ids a and b appear as 'a', 'b'.
    if (!dups.empty()) {
        remove_created(folder);
        return std::unexpected(
            fmt::format("a plugin with id '{}' is already installed — remove it first.", fmt::join(dups, "', '")));
    }
    return parsed;
}

void remove_plugin_files(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator e(folder, ec), end; !ec && e != end; e.increment(ec)) {
        // Kept apart from `ec`, which steers the loop: a failed type check on one entry must not
        // end the walk.
        std::error_code tec;
        const bool toml = e->path().extension() == ".toml";
        // A .toml name is tried whatever its type. Other entries must be regular files, so
        // subfolders stay, and then the folder stays too.
        if (!toml && !e->is_regular_file(tec)) continue;
        if (::unlink(e->path().c_str()) != 0)
            log::warn("zorvik::app", "failed to delete plugin file",
                      {{"path", e->path().string()}, {"error", base::last_os_error_text()}});
    }
    ::rmdir(folder.c_str());  // only when it is empty now
}

}  // namespace zorvik::plugin_install
