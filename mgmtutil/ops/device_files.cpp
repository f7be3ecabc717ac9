// Paths and owner-only writes of the per-device key files.
#include "device_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client_helpers.h"

namespace amberw {

// Builds the names of a device's folder and key files and does the raw file work on them,
// reporting by return value without printing. The two path functions format a fixed location and
// pass it through opt_path into the caller's buffer. The folder has to exist before
// write_private_file is called, as that function creates the file but no parent directories.
bool device_dir_path(char *buf, size_t len) {
    char real[kDevicePathMax];
    int n =
        std::snprintf(real, sizeof real, "%s/vtqx%d", "/opt/hsm/", static_cast<int>(kMgmtDevice));
    return n > 0 && static_cast<size_t>(n) < sizeof real &&
           opt_path(real, buf, len < kDevicePathMax ? len : kDevicePathMax);
}

// The partition comes from bits 24 to 29 of the handle: 0x45000012 gives 0x45 & 0x3f = 5, so the
// name ends in "_5".
bool device_file_path(char *buf, size_t len, uint32_t session_handle, const char *name) {
    char real[kDevicePathMax];
    int n = std::snprintf(real, sizeof real, "%s/vtqx%d/%s_%d", "/opt/hsm/",
                          static_cast<int>(kMgmtDevice), name,
                          static_cast<int>(partition_of(session_handle)));
    return n > 0 && static_cast<size_t>(n) < sizeof real &&
           opt_path(real, buf, len < kDevicePathMax ? len : kDevicePathMax);
}

int make_device_dir(const char *path) {
    if (mkdir(path, 0700) == 0) return 0;
    int err = errno;
    struct stat st;
    // EEXIST is returned for a name of whatever kind, so stat decides. It follows links, so a link
    // to a directory is accepted.
    if (err == EEXIST) return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return err;
}

int write_private_file(const char *path, const uint8_t *data, size_t len) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so key
    // bytes are not written through it.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // A file that existed keeps its old mode through O_CREAT: narrow it.
    bool ok = fchmod(fd, 0600) == 0;
    // write may take fewer bytes than asked: after 20 of 32, the next round sends the last 12. An
    // interrupted call is repeated from the same offset.
    for (size_t off = 0; ok && off < len;) {
        ssize_t w = write(fd, data + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) off += static_cast<size_t>(w);
    }
    // close stands first so that the descriptor is released even after a failed write, and its own
    // error counts as a failure.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int read_exact_file(const char *path, uint8_t *data, size_t len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    uint8_t extra;
    bool ok = true;
    while (ok && got < len) {
        ssize_t r = read(fd, data + got, len - got);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file before len bytes were read, which makes the file
        // too short.
        ok = r > 0;
        if (ok) got += static_cast<size_t>(r);
    }
    // One more byte is asked for to prove the file ends here: with len 32, a file of 33 bytes
    // gives -2.
    ok = ok && read(fd, &extra, 1) == 0;
    close(fd);
    return ok ? 0 : -2;
}

}  // namespace amberw
