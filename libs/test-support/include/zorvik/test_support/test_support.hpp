// Helpers shared by the tests of every component: temporary folders, scoped
// environment variables, running a function in a child process, and finding
// the built programs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::test_support {

// A fresh folder under the system temporary folder, removed when dropped.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string sub(const std::string& relative) const;
    // Writes a file (creating parent folders) and returns its path.
    std::string write(const std::string& relative, const std::string& contents) const;
    // Creates a folder (with parents) and returns its path.
    std::string mkdir(const std::string& relative) const;

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable, restoring the old
// value when dropped.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ChildResult {
    bool exited = false;  // ended by exit(); else by a signal
    int code = 0;         // exit status, or the signal number
    std::string out;      // what it wrote to standard output
    std::string err;      // what it wrote to standard error
};

// Runs `body` in a forked child whose standard output and error are
// captured; the child exits with the value `body` returns.
ChildResult run_in_child(const std::function<int()>& body);

// For a body run by run_in_child: gives up what lets root ignore file
// permissions (overriding read, write and search checks, and acting as any
// file's owner), so that the checks apply as to every other user. Nothing
// changes for a process that is not root. False when it could not be done.
bool give_up_file_override();

// For a body run by run_in_child: when root, becomes the user and group
// "nobody" (65534) with no supplementary groups. False when that failed.
bool become_nobody();

// The same for a program the test starts: a wrapper (setpriv) that runs it
// as "nobody" when the tests run as root, so that file permissions apply to
// it; nothing otherwise.
std::vector<std::string> unprivileged();

// The application folder of the build (ZORVIK_APP_DIR), where the programs are.
std::string app_dir();
// The source tree's root (ZORVIK_SOURCE_DIR).
std::string source_dir();
// A built program of the application folder; plugins are in "plugins/<name>".
std::string program_path(const std::string& relative);

// True when `tool` is found in PATH.
bool have_tool(const std::string& tool);

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace zorvik::test_support
