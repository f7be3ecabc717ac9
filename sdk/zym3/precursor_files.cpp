// The backup precursor files of a backup directory: "precursor.data" (the
// record's bytes) and "backup.info" (one text line per field). The record
// may come from an HSM or a file: no field is trusted to be terminated.
#include <cstdio>
#include <cstring>

#include "file_writes.h"
#include "zym2_helpers.h"
#include "zym3_helpers.h"

namespace {

constexpr StatusCode kCopyFailed = 128;
constexpr size_t kPrecursorMaxPath = 305;
constexpr size_t kMaxLine = 256;

const char *const kFipsStates[] = {
    "non-FIPS mode with single factor authentication",
    "non-FIPS mode with two factor authentication(unsupported)",
    "FIPS mode with single factor authentication",
    "FIPS mode with two factor authentication",
};

bool file_path(char (&out)[kPrecursorMaxPath + 1], const char *dir, const char *name) {
    int n = std::snprintf(out, sizeof out, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) > kPrecursorMaxPath) {
        std::printf("Failed to copy file name(%s)\n", name);
        return false;
    }
    return true;
}

const char *enabled(bool on) {
    return on ? "Enabled" : "Disabled";
}

// Writes the lines of backup.info in order: the first truncates the file,
// the others append; the first failure sticks.
class InfoWriter {
  public:
    explicit InfoWriter(const char *path) : path_(path) {}

    template <typename... Args>
    void line(const char *fail_msg, const char *fmt, Args... args) {
        if (rc_ != 0) return;
        char text[kMaxLine];
        int n = std::snprintf(text, sizeof text, fmt, args...);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
            std::printf("%s", fail_msg);
            rc_ = kCopyFailed;
            return;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(text);
        // Appends print nothing, as append_file does.
        int err = 0;
        rc_ = zym2::write_whole_file(path_, bytes, static_cast<uint32_t>(n),
                                     first_ ? zym2::WriteKind::kTruncate : zym2::WriteKind::kAppend,
                                     zym2::kPrivateFileMode, &err);
        if (first_) zym2::report_write(path_, rc_, err);
        first_ = false;
    }

    // A 32-byte value as 64 upper-case hex digits.
    void hex_line(const char *fail_msg, const char *fmt, const uint8_t (&value)[32]) {
        if (rc_ != 0) return;
        char hex[2 * 32 + 1];
        rc_ = byte2hex(value, hex, 32, sizeof hex);
        line(fail_msg, fmt, static_cast<const char *>(hex));
    }

    StatusCode result() const { return rc_; }

  private:
    const char *path_;
    bool first_ = true;
    StatusCode rc_ = 0;
};

}  // namespace

extern "C" StatusCode savePrecursorInfo(const char *dir, const BackupPrecursor *p) {
    if (!dir || !p) {
        std::printf("Null parameters are passed");
        return 0x4000021c;
    }
    char path[kPrecursorMaxPath + 1];
    if (!file_path(path, dir, "precursor.data")) return kCopyFailed;
    char info_path[kPrecursorMaxPath + 1];
    if (!file_path(info_path, dir, "backup.info")) return kCopyFailed;
    // The record names the backup's key check values: the owner's alone.
    int err = 0;
    StatusCode rc = zym2::report_write(
        path,
        zym2::write_whole_file(path, reinterpret_cast<const uint8_t *>(p), sizeof *p,
                               zym2::WriteKind::kTruncate, zym2::kPrivateFileMode, &err),
        err);
    if (rc != 0) return rc;

    const uint8_t policy = p->policy;
    const unsigned fips = (policy >> 4) & 3;
    // The constant is text only up to its field's end.
    const int constant_len =
        static_cast<int>(strnlen(p->backup_constant, sizeof p->backup_constant));
    InfoWriter w(info_path);
    w.line("Failed to copy Precursor version", "Precursor version : %d\n", p->version);
    w.line("Failed to copy eiDAS Policy", "eiDAS Policy : %s\n", enabled(policy & 0x80));
    w.line("Failed to copy PBKDF2 Policy", "PBKDF2 Policy : %s\n", enabled(policy & 0x40));
    w.line("Failed to copy Backup Constant", "Backup Constant : %.*s\n", constant_len,
           p->backup_constant);
    w.hex_line("Failed to copy veKCV", "Vendor eKCV : 0x%s\n", p->vendor_ekcv);
    w.hex_line("Failed to copy meKCV", "MCO eKCV : 0x%s\n", p->mco_ekcv);
    w.hex_line("Failed to copy meKCV", "PCO eKCV : 0x%s\n", p->pco_ekcv);
    w.hex_line("Failed to copy MAC", "Precursor MAC : 0x%s\n", p->mac);
    w.line("Failed to copy Fips State", "Fips State : %d [%s]\n", fips, kFipsStates[fips]);
    w.line("Failed to copy MTLS policy", "MTLS Enforce Policy : %u\n", policy & 3u);
    w.line("Failed to copy downgrade info", "Backup for downgrade : %s\n",
           (policy & 0x04) ? "Yes" : "No");
    return w.result();
}
