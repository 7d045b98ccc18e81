// zorvik_search: carries out one file search described by a manifest and
// reports it as JSON lines on standard output. Closing standard input ends
// it at once with status 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "output.hpp"
#include "panic.hpp"
#include "search.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A message that cannot be written is dropped, since there is nowhere left to report it.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Fills closed descriptors 0 to 2 with /dev/null; otherwise a file opened later could get number 1
// or 2 and receive the events or messages. Going upwards, open normally returns `fd` itself, the
// lowest free number, and then it must stay open; only another number is duplicated and closed.
void open_missing_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null >= 0 && null != fd) {
            const zorvik::base::UniqueFd spare(null);
            ::dup2(spare.get(), fd);
        }
    }
}

// Ends the process as soon as standard input ends or fails.
void start_cancel_watcher() {
    // Input bytes are discarded; only the end or an error counts. _exit ends the process without
    // waiting for the search or flushing buffered events.
    std::thread([] {
        char buf[64];
        while (true) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            ::_exit(0);
        }
    }).detach();
}

bool read_whole(const char* path, std::string& out, int& err) {
    const zorvik::base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        err = errno;
        return false;
    }
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    open_missing_std_fds();
    // Comes after the descriptors are filled, because the watcher reads descriptor 0 at once.
    start_cancel_watcher();
    zorvik::search::install_search_panic_hook();

    const char* manifest_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--manifest") == 0) {
            // Only the first --manifest counts; as the last argument it leaves the path null,
            // which ends with status 2.
            if (i + 1 < argc) manifest_path = argv[i + 1];
            break;
        }
    }
    if (!manifest_path) {
        write_stderr("zorvik_search: missing --manifest <path>\n");
        ::_exit(2);
    }

    std::string text;
    int err = 0;
    if (!read_whole(manifest_path, text, err)) {
        write_stderr("zorvik_search: failed to read manifest: " + zorvik::base::os_error_text(err) + "\n");
        ::_exit(3);
    }
    ::unlink(manifest_path);
    // The manifest file is already unlinked here, so a text that does not parse ends with status 3
    // and leaves no file behind.
    auto manifest = zorvik::search_protocol::parse_manifest(text);
    if (!manifest) {
        write_stderr("zorvik_search: failed to read manifest: " + manifest.error() + "\n");
        ::_exit(3);
    }

    zorvik::search::EventWriter out(1);
    zorvik::search::run_search(*manifest, out);
    // Needed before _exit, which runs no destructors and would lose events still buffered after a
    // failed write.
    out.flush();
    ::_exit(0);
}
