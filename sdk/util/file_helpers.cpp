// Whole-file reading and writing with the SDK's fixed messages and codes,
// file name checks and the sort order of backup key files. Each call opens
// and closes its own file; any thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_writes.h"
#include "zym2_helpers.h"

using zym2::kSharedFileMode;
using zym2::report_write;
using zym2::write_whole_file;
using zym2::WriteKind;

namespace {

// Prints and returns in one call, so each entry point can refuse null arguments with a single
// return.
StatusCode null_parameters() {
    std::printf("Null parameters are passed");
    return ZYM2_ERR_INVALID_INPUT;
}

// Backup key file names are "key_<handle>" or "key_<node>_<counter>".
uint64_t backup_file_number(const char *path, bool two_numbers) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    unsigned long first = 0, second = 0;
    // Numbers that do not match stay 0, since sscanf leaves them untouched. In the two-number form
    // the second one is the result: "b/key_3_17" gives 17.
    if (two_numbers) {
        std::sscanf(name, "key_%lu_%lu", &first, &second);
        return second;
    }
    std::sscanf(name, "key_%lu", &first);
    return first;
}

// Counts in the file name alone, so a directory such as "my_dir" does not change the result.
int underscores(const char *path) {
    const char *slash = std::strrchr(path, '/');
    int n = 0;
    for (const char *p = slash ? slash + 1 : path; *p; ++p) n += *p == '_';
    return n;
}

}  // namespace

// Looks only at the first character; whether the file exists is not checked. Null is refused
// without a message.
extern "C" int is_valid_file_name(const char *name) {
    if (!name) return 0;
    if (name[0] == '-') {
        std::printf("\n\tInvalid file name \"%s\"\n", name);
        return 0;
    }
    return 1;
}

// Returns rc unchanged, so the writers can wrap their call in it. Codes other than the two tested
// here print nothing.
StatusCode zym2::report_write(const char *path, StatusCode rc, int err) {
    if (rc == ZYM2_ERR_OPEN_FILE) std::printf("Could not open file '%s' for writing.\n", path);
    if (rc == ZYM2_ERR_WRITE_FILE)
        std::printf("fwrite failure on file %s : %s\n", path, std::strerror(err));
    return rc;
}

extern "C" StatusCode clear_file(const char *path) {
    if (!path) return null_parameters();
    int err = 0;
    // With length 0 the write loop never runs, so the null data pointer is not read; the
    // truncation does the work.
    return report_write(
        path, write_whole_file(path, nullptr, 0, WriteKind::kTruncate, kSharedFileMode, &err), err);
}

// A length of 0 is allowed here and leaves an empty file, unlike in append_file.
extern "C" StatusCode write_file(const char *path, const uint8_t *data, uint32_t len) {
    if (!path || !data) return null_parameters();
    int err = 0;
    return report_write(
        path, write_whole_file(path, data, len, WriteKind::kTruncate, kSharedFileMode, &err), err);
}

extern "C" StatusCode append_file(const char *path, const uint8_t *data, uint32_t len) {
    if (!path || !data) return null_parameters();
    // Refused before the open, so an empty append does not create the file. Unlike write_file,
    // this function prints no message when the write fails.
    if (len == 0) return ZYM2_ERR_WRITE_FILE;
    return write_whole_file(path, data, len, WriteKind::kAppend, kSharedFileMode);
}

// Opens, checks that the target is a regular file, sets it up and then writes all of data. Any
// failure before the first write gives the open status, and err_out is then left alone. After a
// write failure the file may hold part of the data, and the old content of a truncated file is
// gone.
StatusCode zym2::write_whole_file(const char *path, const uint8_t *data, uint32_t len,
                                  WriteKind kind, mode_t mode, int *err_out) {
    bool append = kind == WriteKind::kAppend;
    // Not truncated before it is known to be a regular file; non-blocking,
    // so a pipe without a reader is refused rather than waited on.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
    int fd = open(path, flags, mode);
    struct stat st;
    bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // open applies the mode only to a file it creates, so an older file with wider permissions is
    // narrowed here, before any data goes in.
    if (regular && mode == kPrivateFileMode) regular = fchmod(fd, mode) == 0;
    if (regular && !append) regular = ftruncate(fd, 0) == 0;
    if (!regular) {
        // The descriptor may be open even though a later check failed, for example on a device
        // node.
        if (fd >= 0) close(fd);
        return ZYM2_ERR_OPEN_FILE;
    }
    uint32_t done = 0;
    int err = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
    // interrupted by a signal is simply repeated.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 does not set errno, so EIO stands in for it.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    // close can report a write error that was held back until then. An error already found by the
    // loop keeps its own errno.
    if (close(fd) != 0 && done == len) {
        err = errno;
        done = 0;
    }
    if (done != len) {
        if (err_out) *err_out = err;
        return ZYM2_ERR_WRITE_FILE;
    }
    return ZYM2_SUCCESS;
}

// Fills buf and sets out_len only on success; after a failure out_len is 0, but buf may already
// hold the first pieces. An empty file counts as a read failure.
extern "C" StatusCode read_file(const char *path, uint8_t *buf, uint32_t buf_size,
                                uint32_t *out_len) {
    if (out_len) *out_len = 0;
    if (!path || !buf || !out_len) return null_parameters();
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        std::printf("Could not open file '%s' for reading.\n", path);
        return ZYM2_ERR_OPEN_FILE;
    }
    struct stat st;
    // Refuses a file that is too big before anything is copied. If fstat fails, the check in the
    // loop still guards the buffer.
    if (fstat(fileno(fp), &st) == 0 && st.st_size > static_cast<off_t>(buf_size)) {
        std::printf("%s:%d Invalid file %s. Size too big, file_size = %ld, buffer_size = %d \r\n",
                    "read_file", __LINE__, path, static_cast<long>(st.st_size),
                    static_cast<int32_t>(buf_size));
        std::fclose(fp);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Read in small pieces so a file that grew since its size was taken
    // never passes the caller's buffer.
    uint8_t piece[100];
    uint32_t total = 0;
    StatusCode rc = ZYM2_SUCCESS;
    for (;;) {
        size_t cnt = std::fread(piece, 1, sizeof piece, fp);
        if (cnt == 0) break;
        // Tested before the copy. With a buffer of 250 bytes, pieces of 100, 100 and 50 fit, while
        // a third piece of 51 is refused.
        if (total + cnt > buf_size) {
            std::printf("%s:%d Invalid file. Size too big, buffer_size = %d, (size+cnt) = %d \r\n",
                        "read_file", __LINE__, static_cast<int32_t>(buf_size),
                        static_cast<int32_t>(total + cnt));
            rc = ZYM2_ERR_INVALID_INPUT;
            break;
        }
        std::memcpy(buf + total, piece, cnt);
        total += static_cast<uint32_t>(cnt);
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart, and must be asked
    // before an empty total is taken as an empty file.
    if (rc == ZYM2_SUCCESS && std::ferror(fp)) {
        std::printf("file %s read error\n", path);
        rc = ZYM2_ERR_READ_FILE;
    } else if (rc == ZYM2_SUCCESS && total == 0) {
        std::printf("Empty file %s\n", path);
        rc = ZYM2_ERR_READ_FILE;
    }
    std::fclose(fp);
    if (rc == ZYM2_SUCCESS) *out_len = total;
    return rc;
}

// On success the caller owns the buffer and releases it with free. Once the arguments pass the
// null check, any failure leaves out_buf null and out_len 0.
extern "C" StatusCode read_user_file(const char *path, uint32_t *out_len, uint8_t **out_buf) {
    if (out_len) *out_len = 0;
    if (!path || !out_len || !out_buf) return null_parameters();
    *out_buf = nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        std::printf("\n\tError: Signature file %s not found\n", path);
        return ZYM2_ERR_INVALID_ARGS;
    }
    if (st.st_size <= 0 || st.st_size > UINT32_MAX) {
        std::printf("\n\tError: Empty signature file: %s\n", path);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint32_t size = static_cast<uint32_t>(st.st_size);
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf) {
        std::printf("\n\tError: Memory allocation failure for signature");
        return ZYM2_ERR_ALLOC;
    }
    uint32_t got = 0;
    // The file may change after stat. If it grew, read_file refuses it because the buffer has
    // exactly the old size; if it shrank, got differs from size.
    if (read_file(path, buf, size, &got) != ZYM2_SUCCESS || got != size) {
        std::printf("\n\tError: Signature file read failure: %s\n", path);
        std::free(buf);
        return ZYM2_ERR_OPEN_FILE;
    }
    *out_buf = buf;
    *out_len = size;
    return ZYM2_SUCCESS;
}

// access tests read permission for the real user ID, not the effective one. stat follows links, so
// a link to a regular file passes and a directory does not.
extern "C" bool is_accessible_file(const char *path) {
    struct stat st;
    return path && access(path, R_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Comparison function in the form qsort expects: each argument points to an array element that is
// itself a string pointer, hence the extra dereference. A null on either side compares as equal.
extern "C" int cmpstring_nodeid(const void *a, const void *b) {
    const char *pa = a ? *static_cast<const char *const *>(a) : nullptr;
    const char *pb = b ? *static_cast<const char *const *>(b) : nullptr;
    if (!pa || !pb) {
        std::printf("Null parameters are passed");
        return 0;
    }
    // The form of the first name is applied to both, so one list should hold names of one form
    // only.
    bool two = underscores(pa) == 2;
    // Compared on their low 32 bits, as the numbers the names carry; the
    // sign alone orders them, so large differences cannot wrap around.
    auto na = static_cast<uint32_t>(backup_file_number(pa, two));
    auto nb = static_cast<uint32_t>(backup_file_number(pb, two));
    // Gives -1, 0 or 1: for 5 and 9 it is 0 - 1 = -1.
    return (na > nb) - (na < nb);
}
