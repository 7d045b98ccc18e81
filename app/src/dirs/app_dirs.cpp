/*
 * Works out the user's directories from the environment, with the home directory as the base for
 * fallbacks. app_dirs asks home_dir first and gives up without a home, even if the XDG variables
 * are set; config_path and plugins_dir build on its result and pass that failure on. Nothing is
 * created on disk here.
 */
#include "dirs/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "zorvik/base/path.hpp"

namespace zorvik::dirs {

namespace {

constexpr const char* kAppName = "Zorvik";

// A variable that is set but empty counts as unset, so callers may read the first character of the
// result.
std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A base directory from its variable when it is absolute, else nothing.
std::optional<std::string> xdg_base(const char* name) {
    auto v = env_nonempty(name);
    if (!v || v->front() != '/') return std::nullopt;
    return v;
}

}  // namespace

std::string app_folder_name() {
    // The application name split on white space, each piece lower-cased and
    // the pieces joined with nothing between them. The name is ASCII.
    std::string out;
    for (const char* p = kAppName; *p; ++p) {
        // The character functions are undefined for negative values, hence the unsigned cast.
        auto c = static_cast<unsigned char>(*p);
        if (std::isspace(c)) continue;
        out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
}

std::optional<std::string> home_dir() {
    if (auto h = env_nonempty("HOME")) return h;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion; 512 bytes are used then.
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 512;
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    // The call can succeed without finding an entry, so the pointer is checked as well. The
    // strings of the entry lie in buf and must be copied out before it goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<AppDirs> app_dirs() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    const std::string folder = app_folder_name();
    // With XDG_CACHE_HOME set to "/var/c" the cache folder is "/var/c/zorvik"; unset or relative,
    // with home "/home/u", it is "/home/u/.cache/zorvik".
    auto base = [&](const char* var, const char* fallback) {
        auto v = xdg_base(var);
        return base::path_join(v ? *v : base::path_join(*home, fallback), folder);
    };
    AppDirs d;
    d.cache_dir = base("XDG_CACHE_HOME", ".cache");
    d.config_dir = base("XDG_CONFIG_HOME", ".config");
    d.data_dir = base("XDG_DATA_HOME", ".local/share");
    // Has no fallback below the home directory, so it stays empty without an absolute variable.
    if (auto rt = xdg_base("XDG_RUNTIME_DIR")) d.runtime_dir = base::path_join(*rt, folder);
    d.state_dir = base("XDG_STATE_HOME", ".local/state");
    return d;
}

std::optional<std::string> config_path() {
    auto d = app_dirs();
    if (!d) return std::nullopt;
    return base::path_join(d->config_dir, "config.toml");
}

std::optional<std::string> plugins_dir() {
    auto d = app_dirs();
    if (!d) return std::nullopt;
    return base::path_join(d->config_dir, "plugins");
}

}  // namespace zorvik::dirs
