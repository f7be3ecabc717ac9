// The hash and signature files of a partition backup, in the backup
// directory the caller names ("hash", "partition_<n>/hash", "signature").
// Raw bytes, nothing else. Each call opens and closes its own file.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

#include "file_writes.h"
#include "zym2_helpers.h"

namespace {

constexpr size_t kReadPathSize = 256;
constexpr size_t kWritePathSize = 338;
constexpr size_t kSignatureSize = 256;

// A path that does not fit its buffer is refused rather than cut, so a
// long directory never sends the bytes to another file.
bool make_path(char *buf, size_t size, const char *fmt, const char *dir, int partition = 0) {
    int n = std::snprintf(buf, size, fmt, dir, partition);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        std::printf("Failed to open the file or directory does not exist %s \n", dir);
        return false;
    }
    return true;
}

bool ensure_directory(const char *path) {
    if (DIR *d = opendir(path)) {
        closedir(d);
        return true;
    }
    if (mkdir(path, 0700) != 0) {
        std::printf("Failed to create Directory %s \n", path);
        return false;
    }
    return true;
}

int write_whole(const char *path, const uint8_t *data, size_t len) {
    // As the backup directory's other files: never through a planted link,
    // the owner's alone.
    StatusCode rc = zym2::write_whole_file(path, data, static_cast<uint32_t>(len),
                                           zym2::WriteKind::kTruncate, zym2::kPrivateFileMode);
    if (rc == ZYM2_ERR_OPEN_FILE) {
        std::printf("Failed to open the file or directory does not exist %s \n", path);
        return -1;
    }
    if (rc != ZYM2_SUCCESS) {
        std::printf("Failed to save the hash : %s\n", path);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int ReadHash(const char *dir, uint8_t *buf, uint32_t *len, uint32_t partition,
                        uint32_t per_partition) {
    if (!dir || !buf || !len) return -1;
    char path[kReadPathSize];
    bool ok = per_partition ? make_path(path, sizeof path, "%s/partition_%d/hash", dir,
                                        static_cast<int>(partition))
                            : make_path(path, sizeof path, "%s/hash", dir);
    if (!ok) return -1;
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        std::printf("Failed to open the hash file: %s\n", path);
        return -1;
    }
    struct stat st;
    int rc = -1;
    if (fstat(fileno(fp), &st) != 0 || st.st_size <= 0) {
        std::printf("File size read failed %s\n", path);
    } else if (st.st_size > static_cast<off_t>(*len)) {
        std::printf("Hash buffer is small");
    } else if (std::fread(buf, 1, static_cast<size_t>(st.st_size), fp) !=
               static_cast<size_t>(st.st_size)) {
        std::printf("Failed to read the hash : %s\n", path);
    } else {
        *len = static_cast<uint32_t>(st.st_size);
        rc = 0;
    }
    std::fclose(fp);
    return rc;
}

extern "C" int SaveHash(const uint8_t *hash, uint32_t len, uint32_t per_partition, const char *dir,
                        uint32_t partition) {
    if (!hash || !dir) return -1;
    char path[kWritePathSize];
    if (per_partition) {
        // The directory and the file use the same (low byte) number.
        int number = static_cast<uint8_t>(partition);
        if (!make_path(path, sizeof path, "%s/partition_%d", dir, number) ||
            !ensure_directory(path) ||
            !make_path(path, sizeof path, "%s/partition_%d/hash", dir, number))
            return -1;
    } else if (!make_path(path, sizeof path, "%s/hash", dir)) {
        return -1;
    }
    return write_whole(path, hash, len);
}

extern "C" int SaveSig(const uint8_t sig[256], const char *dir) {
    if (!sig || !dir) return -1;
    char path[kWritePathSize];
    if (!make_path(path, sizeof path, "%s/signature", dir)) return -1;
    return write_whole(path, sig, kSignatureSize);
}
