/*
 * Writes one JSON value into a newly created folder and hands that folder to the caller. The
 * TempDir keeps ownership up to the last statement, so a failure on the way drops the folder with
 * it; release() passes it on only after both the write and the close have succeeded.
 */
#include "util/temp_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::util {

std::expected<TempManifest, std::string> write_temp_manifest(std::string_view prefix,
                                                             const nlohmann::ordered_json& value) {
    auto dir = base::TempDir::create(std::string(prefix));
    if (!dir) return std::unexpected(base::os_error_text(dir.error()));
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));  // the folder goes with `dir`
    }
    std::string path = dir->path() + "/manifest.json";
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(base::last_os_error_text());
    auto written = base::write_all(fd.get(), text);
    // Closed before either result is looked at, since close can report a write error that
    // write_all did not see.
    const int closed = fd.close();
    if (!written) return std::unexpected(base::os_error_text(written.error()));
    if (closed != 0) return std::unexpected(base::os_error_text(closed));
    return TempManifest{dir->release(), std::move(path)};
}

}  // namespace zorvik::util
