// Loaded into the test's SFTP server: closing a file whose name holds
// "close-fails" closes it and then reports an I/O error, as a server whose
// disk could not keep what was written would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int close(int fd) {
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const int named = n > 0 && (target[n] = '\0', strstr(target, "close-fails") != NULL);
    const int rc = real_close(fd);
    if (named && rc == 0) {
        errno = EIO;
        return -1;
    }
    return rc;
}
