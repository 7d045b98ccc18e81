// Where the program keeps its files: the XDG base directories of the user,
// each joined with the application folder "zorvik". Read afresh from the
// environment on every call; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace zorvik::dirs {

struct AppDirs {
    std::string cache_dir;
    std::string config_dir;
    std::string data_dir;
    std::optional<std::string> runtime_dir;
    std::string state_dir;
};

// The application folder appended to every base directory ("zorvik").
std::string app_folder_name();

// Nothing when no home directory can be found.
std::optional<AppDirs> app_dirs();

// config_dir + "config.toml".
std::optional<std::string> config_path();

// config_dir + "plugins" (not created here).
std::optional<std::string> plugins_dir();

// The home directory as app_dirs finds it: HOME, else the password database.
std::optional<std::string> home_dir();

}  // namespace zorvik::dirs
