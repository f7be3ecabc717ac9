// Writers and readers of the backup directory's configuration, user, key
// and object files, and the key-file listing in backup order. A reader
// takes a file's size from the file and refuses one above its limit before
// any byte reaches the caller's buffer. Shell thread only.
#include <dirent.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup_dir.h"
#include "shell_run.h"
#include "client_helpers.h"
#include "zym2_backup.h"
#include "zym2_helpers.h"

namespace amberw {

namespace {

// Keeps each piece of a partition backup in its own file under one directory, and feeds the saved
// bytes to a running SHA-256 when the caller passes a context. The digest depends on the order of
// the save calls, so whoever recomputes it must read the files in that same order. User files are
// read in batches, with the caller's index carrying the position from one call to the next. Key
// files are found by listing the directory and then sorted, because their names are not known in
// advance.
constexpr uint32_t kBackupFilePathTooLong = 0x44400084;

// printf into a std::string; false when the result reaches `limit`.
template <typename... Args>
bool format_path(std::string *out, size_t limit, const char *fmt, Args... args) {
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    // A result that would be cut short is refused, so no file is opened under a truncated name.
    // The limit counts the terminator: 306 admits at most 305 characters. *out is assigned only on
    // success.
    if (n < 0 || static_cast<size_t>(n) >= limit || static_cast<size_t>(n) >= sizeof buf)
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

bool file_exists(const std::string &path) {
    // Anything stat can reach counts here, a directory included, unlike in regular_size.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The console's answer to the overwrite question: true for yes.
bool confirm_overwrite() {
    for (;;) {
        std::printf("\nOverwrite the existing files(y/n)?:");
        std::fflush(stdout);
        char line[8];
        bool got = read_prompt_line(line, 7);
        // A failed read or a cleared global_run counts as no, which keeps the existing files and
        // stops the loop from spinning on closed input.
        if (!global_run || !got) return false;
        if (!std::strcmp(line, "y") || !std::strcmp(line, "Y")) return true;
        if (!std::strcmp(line, "n") || !std::strcmp(line, "N")) return false;
        std::printf("Invalid Option");
    }
}

// A regular file's size, or -1.
long long regular_size(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes and gives the target's size.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

bool is_key_file_name(const char *name, const char *prefix) {
    // The dot entries need their own tests because an empty prefix matches every name. Only the
    // exact name "kbk" is left out, not names that begin with it.
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strcmp(name, "kbk") != 0 && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Writer and reader both take their names from here, so a changed stem makes existing backups
// unreadable. A null result stops either of them before a file is touched.
const char *user_file_stem(uint32_t type) {
    switch (type) {
        case kUserCO:
            return "Crypto_officer_";
        case kUserCU:
            return "Crypto_user_";
        case kUserAU:
            return "Appliance_user_";
        default:
            return nullptr;
    }
}

EVP_MD_CTX *new_backup_digest() {
    const EVP_MD *md = EVP_get_digestbyname("SHA256");
    if (!md) {
        std::printf("EVP_get_digestbyname failed.");
        return nullptr;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) {
        std::printf("EVP_MD_CTX_create failed.");
        return nullptr;
    }
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        std::printf("EVP_DigestInit failed.");
        // The caller gets only nullptr on this path, so the context has to be freed here.
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool feed_digest(EVP_MD_CTX *md, const uint8_t *data, size_t len) {
    // The null test comes first so that saving without a digest never reaches EVP_DigestUpdate.
    return !md || EVP_DigestUpdate(md, data, len) == 1;
}

int SaveConfig(EVP_MD_CTX *md, const uint8_t *data, uint32_t len, const char *dir) {
    std::string path;
    if (!format_path(&path, kBackupPathMax, "%s/enc_config", dir)) {
        std::printf("SaveConfig failed. Invalid file length");
        return -1;
    }
    // Only this writer asks before replacing a file; a refusal ends the call with -1 and leaves
    // the digest untouched.
    if (file_exists(path)) {
        if (!confirm_overwrite()) return -1;
        std::remove(path.c_str());
    }
    StatusCode rc = write_file(path.c_str(), data, len);
    if (rc == 0x40000229) {
        std::printf("SaveConfig: failed to open the file or directory '%s'\n", path.c_str());
        return -1;
    }
    if (rc != 0) {
        std::printf("SaveConfig: failed to save the config data");
        return -1;
    }
    // The digest is fed after the write here, while the user, key and object writers feed it
    // first. Either way a failure can leave digest and directory out of step, so the digest must
    // not be used after one.
    if (!feed_digest(md, data, len)) {
        std::printf("SHA256_update Failed.");
        return -1;
    }
    return 0;
}

int ReadConfig(const char *dir, uint8_t *buf, uint32_t *len) {
    std::string path;
    if (!format_path(&path, kBackupPathMax, "%s/enc_config", dir)) {
        std::printf("ReadConfig failed. Invalid file length");
        return -1;
    }
    // Opened only to report a file that cannot be opened separately from one without a usable
    // size; read_file does the actual reading below.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("ReadConfig: failed to open the config file '%s'\n", path.c_str());
        return -1;
    }
    std::fclose(f);
    long long size = regular_size(path);
    if (size < 0) {
        std::printf("ReadConfig: failed to get size of config file '%s'\n", path.c_str());
        return -1;
    }
    // Exactly 8000 bytes still pass. The caller's buffer has no length argument, so it must hold
    // kConfigMax bytes whatever the file's size.
    if (size > kConfigMax) {
        std::printf("ReadConfig: config file corrupted '%s'\n", path.c_str());
        return -1;
    }
    uint32_t got = 0;
    if (read_file(path.c_str(), buf, kConfigMax, &got) != 0) {
        std::printf("ReadConfig: failed to read config file '%s'\n", path.c_str());
        return -1;
    }
    *len = got;
    return 0;
}

int SaveUserInfo(EVP_MD_CTX *md, const uint8_t *records, uint32_t record_size, uint32_t count,
                 uint32_t first_index, uint32_t type, const char *dir) {
    const char *stem = user_file_stem(type);
    if (!stem) {
        std::printf("Invalid User type %s:%d \n", "SaveUserInfo", 505);
        return -1;
    }
    for (uint32_t i = 1; i <= count; ++i) {
        std::string path;
        // With first_index 5 the first record here goes to number 6, so a later batch continues
        // the numbering when given the count already saved.
        if (!format_path(&path, kBackupPathMax, "%s/%s%u", dir, stem, first_index + i)) {
            std::printf("SaveUserInfo failed. Invalid file length");
            return -1;
        }
        // Widening to size_t before the multiplication keeps a 64-bit build from wrapping the
        // offset at 32 bits. Record 3 of 100-byte records starts at 200.
        const uint8_t *rec = records + size_t{i - 1} * record_size;
        if (!feed_digest(md, rec, record_size)) {
            std::printf("hash computation failed.");
            return -1;
        }
        // An old file is dropped without a question. The result is ignored because a missing file
        // is just as good.
        std::remove(path.c_str());
        StatusCode rc = write_file(path.c_str(), rec, record_size);
        // A user missing from the directory makes the backup incomplete:
        // the run stops here instead of going on without it.
        if (rc == 0x40000229) {
            std::printf("Failed to open the file: %s \n", path.c_str());
            return -1;
        }
        if (rc != 0) {
            std::printf("SaveUserInfo: failed to write user data file '%s'\n", path.c_str());
            return -1;
        }
    }
    return 0;
}

// Start with *index at 0 and call again until it comes back as 0. With a capacity of 250 and three
// 100-byte records, the first call returns two and sets *index to 2; the second returns one and
// sets it to 0.
int ReadUserInfo(uint32_t type, uint32_t *count, uint32_t capacity, uint8_t *buf, uint32_t *index,
                 uint32_t *record_size, const char *dir) {
    const char *stem = user_file_stem(type);
    if (!stem || !count || !buf || !index || !record_size || !dir) return -1;
    *count = 0;
    uint32_t used = 0;
    for (uint32_t n = *index + 1; n <= kMaxUserFiles; ++n) {
        std::string path;
        if (!format_path(&path, kBackupPathMax, "%s/%s%u", dir, stem, n)) {
            std::printf("ReadUserInfo failed. Invalid file length");
            return -1;
        }
        long long size = regular_size(path);
        // A gap in the numbering is skipped, not an error, so the loop runs on to number 1024
        // before it reports the end.
        if (size < 0) continue;
        // Records of one type are alike in size; a file of another size (or
        // above the limit) is no record of this backup.
        if (size == 0 || size > kBackupFileMax || (*count && size != *record_size)) {
            std::printf("Failed to read data");
            return -1;
        }
        // size is a long long, so the sum cannot wrap. A record that does not fit waits for the
        // next call, as *index still names the one before it. If not even the first fits, another
        // call would get no further, hence the error.
        if (used + size > capacity) {
            if (*count == 0) {
                std::printf("Failed to read data");
                return -1;
            }
            return 0;
        }
        uint32_t got = 0;
        // Comparing with the size from stat catches a file that changed in between, before its
        // record is counted.
        if (read_file(path.c_str(), buf + used, capacity - used, &got) != 0 || got != size) {
            std::printf("Failed to read data");
            return -1;
        }
        used += got;
        *record_size = got;
        ++*count;
        *index = n;
    }
    *index = 0;
    return 0;
}

int SaveKeyInfo(EVP_MD_CTX *md, const char *dir, const uint8_t *data, uint32_t len, uint64_t handle,
                uint64_t counter) {
    std::string path;
    // Handle 7 with counter 2 becomes "key_7_2", so saves of one handle under different counters
    // get separate files.
    if (!format_path(&path, kBackupPathMax, "%s/key_%lld_%lld", dir, static_cast<long long>(handle),
                     static_cast<long long>(counter))) {
        std::printf("SaveKeyInfo failed. Invalid fName length");
        return -1;
    }
    std::printf("Writing key %lld into file %s\n", static_cast<long long>(handle), path.c_str());
    if (!feed_digest(md, data, len)) {
        std::printf("hash computation failed.");
        // A digest failure returns -5, which sets it apart from the -1 of a path or write failure.
        return -5;
    }
    return write_file(path.c_str(), data, len) == 0 ? 0 : -1;
}

bool object_file_path(const char *dir, uint8_t cls, uint8_t id, std::string *path) {
    // The uint8_t arguments are promoted to int, so they print as numbers: class 3 with ID 13
    // gives "class_3_ID_13".
    return format_path(path, kBackupPathMax, "%s/class_%d_ID_%d", dir, cls, id);
}

int SaveObjectInfo(EVP_MD_CTX *md, const char *dir, uint8_t cls, uint8_t id, const uint8_t *data,
                   uint32_t len) {
    std::string path;
    if (!object_file_path(dir, cls, id, &path)) return 128;
    if (!feed_digest(md, data, len)) {
        std::printf("hash computation failed.");
        return 128;
    }
    return write_file(path.c_str(), data, len) == 0 ? 0 : 128;
}

int ReadObjectInfo(const char *dir, uint8_t cls, uint8_t id, uint8_t *buf, uint32_t capacity,
                   uint32_t *len) {
    std::string path;
    if (!object_file_path(dir, cls, id, &path)) return 128;
    long long size = regular_size(path);
    // An empty file is refused here, unlike in ReadConfig, and the limit is the caller's capacity.
    // The object calls report any failure as 128.
    if (size <= 0 || size > capacity) return 128;
    return read_file(path.c_str(), buf, capacity, len) == 0 ? 0 : 128;
}

int list_key_files(const char *dir, const char *prefix, std::vector<std::string> *paths) {
    paths->clear();
    DIR *d = opendir(dir);
    if (!d) return -1;
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (!is_key_file_name(e->d_name, prefix)) continue;
        std::string path;
        if (!format_path(&path, kBackupPathMax, "%s/%s", dir, e->d_name)) {
            std::printf("\n\tKey file path too long");
            // Leaving the loop instead of returning lets closedir run. *paths then holds an
            // unsorted part of the listing, so callers must check the result before using it.
            rc = static_cast<int>(kBackupFilePathTooLong);
            break;
        }
        paths->push_back(path);
    }
    closedir(d);
    if (rc != 0) return rc;
    // readdir promises no order, so the sort makes the sequence repeatable. cmpstring_nodeid takes
    // pointers to char pointers, as a qsort comparison does, hence the two locals. Paths it ranks
    // equal keep their directory order.
    std::stable_sort(paths->begin(), paths->end(), [](const std::string &a, const std::string &b) {
        const char *pa = a.c_str(), *pb = b.c_str();
        return cmpstring_nodeid(&pa, &pb) < 0;
    });
    return 0;
}

int read_backup_precursor(const char *dir, BackupPrecursor *p) {
    std::string path;
    // The spare byte exposes a file that is too long: it ends as a read error or a length of 165,
    // and does not pass as a cut-off 164.
    uint8_t buf[kPrecursorSize + 1];
    uint32_t len = 0;
    if (!format_path(&path, kBackupPathMax, "%s/precursor.data", dir) ||
        read_file(path.c_str(), buf, sizeof buf, &len) != 0 || len != kPrecursorSize) {
        std::printf("\n\nError: Failed to read backup precursor file:%s\n", path.c_str());
        return -1;
    }
    // BackupPrecursor must stay plain data of at least 164 bytes for this raw copy.
    std::memcpy(p, buf, kPrecursorSize);
    return 0;
}

int read_backup_pek(const char *dir, uint8_t pek[kPekSize]) {
    std::string path;
    if (!format_path(&path, kBackupPathMax, "%s/pek", dir)) {
        std::printf("restorePartition failed: Invalid pek backup path");
        return -1;
    }
    uint8_t buf[kPekSize + 1];
    uint32_t len = 0;
    // The read status itself is returned, so callers must test for nonzero and not just for -1.
    // pek is written only when the length is exactly 32.
    if (StatusCode st = read_file(path.c_str(), buf, sizeof buf, &len)) {
        std::printf("Unable to read PEK from file '%s': %s\n", path.c_str(),
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    int rc = 0;
    if (len != kPekSize) {
        std::printf("Invalid PEK in file: '%s'\n", path.c_str());
        rc = -1;
    } else {
        std::memcpy(pek, buf, kPekSize);
    }
    // Wipes the stack copy of the key for both length outcomes. A plain memset could be optimised
    // away because the buffer is not read again.
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

// Uses the same name filter as list_key_files, so the count matches a successful listing as long
// as the directory does not change in between.
uint32_t count_key_files(const char *dir, const char *prefix) {
    DIR *d = opendir(dir);
    if (!d) return 0;
    uint32_t n = 0;
    while (struct dirent *e = readdir(d)) n += is_key_file_name(e->d_name, prefix) ? 1 : 0;
    closedir(d);
    return n;
}

}  // namespace amberw
