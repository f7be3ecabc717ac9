// Backup, restore and clone of the current server's partition: the option
// pairs (a flag and its value, in any order) are read and checked here,
// before anything is sent; the operations own the directory and requests.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup_ops.h"
#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "key_commands.h"
#include "server_table.h"

namespace amberw {

namespace {

// Arguments 1 and 2 are the directory and the mechanism, so pairs start at 3: backup reads 3/4 to
// 11/12, restore 3/4 to 13/14. A new option needs its pair count raised too.
constexpr int kBackupPairs = 5, kRestorePairs = 6, kFirstPair = 3;
constexpr uint32_t kMaxPfs = 15, kPfsShift = 64, kPfsMark = 32, kMaxIgnoreValue = 255;

// The fixed keys' check values every pair reader may set.
struct Ekcvs {
    // Null means the option was not given, and it is passed on to the operation as null. The
    // pointers are kept as keycmd::str returned them; nothing here copies or frees them.
    const char *vendor = nullptr;
    const char *mco = nullptr;
    const char *pco = nullptr;
};

// The eKCV the flag's second character names; null for none of them.
const char **ekcv_slot(Ekcvs *e, char which) {
    // Returning the member's address lets both pair readers assign through one call, and null
    // tells them to try their own flags next.
    switch (which) {
        case 'v':
            return &e->vendor;
        case 'm':
            return &e->mco;
        case 'p':
            return &e->pco;
        default:
            return nullptr;
    }
}

// Empty text is refused too. Checking digits first keeps out the signs and leading spaces that
// strtoull would accept.
bool all_digits(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

struct BackupArgs {
    Ekcvs ekcv;
    const char *au = nullptr;
    const char *cert = nullptr;
};

void read_backup_pairs(ParsedCommand *cmd, BackupArgs *a) {
    for (int i = 0; i < kBackupPairs; ++i) {
        const char *flag = keycmd::str(cmd, kFirstPair + 2 * i);
        const char *value = keycmd::str(cmd, kFirstPair + 2 * i + 1);
        // The pairs may come in any order, so each is recognised by its flag's second character
        // and not by its position. A flag given twice keeps the last value.
        if (!flag || std::strlen(flag) != 2) continue;
        if (const char **slot = ekcv_slot(&a->ekcv, flag[1]))
            *slot = value;
        else if (flag[1] == 'a')
            a->au = value;
        else if (flag[1] == 'c')
            a->cert = value;
        else
            std::printf("Invalid arg\n");
    }
}

struct RestoreArgs {
    Ekcvs ekcv;
    const char *pfs = nullptr;
    long sanity = 0;
    long session = 0;
};

void options_line() {
    std::printf("Invalid command options specified\n");
}

// An ignore flag's value: whole decimal, 0..255; false after the messages.
bool read_ignore_value(const char *value, const char *name, long *out) {
    char *end = nullptr;
    errno = 0;
    // `end` stays at the first character not converted, so "1x" fails on *end, and empty text
    // needs the separate *value test. errno is cleared beforehand because strtol sets it only on
    // overflow.
    long v = std::strtol(value, &end, 10);
    if (!*value || *end || errno != 0 || v < 0 || v > static_cast<long>(kMaxIgnoreValue)) {
        std::printf("Failed to convert %s flag value\n", name);
        options_line();
        return false;
    }
    *out = v;
    return true;
}

// One "-i..." pair; false after the messages.
bool read_ignore_pair(const char *flag, const char *value, RestoreArgs *a) {
    static const char kSanity[] = "ignore_object_sanity_failure",
                      kSession[] = "ignore_session_key_failure";
    const char *name = flag + 1;
    // sizeof counts the terminator, so 1 is taken off to compare just the visible characters of
    // the name.
    if (std::strncmp(name, kSanity, sizeof kSanity - 1) == 0)
        return read_ignore_value(value, kSanity, &a->sanity);
    if (std::strncmp(name, kSession, sizeof kSession - 1) == 0)
        return read_ignore_value(value, kSession, &a->session);
    std::printf("Invalid flag\n");
    options_line();
    return false;
}

// Reading stops at the first bad pair, and false makes the command end before any request. A
// missing flag skips its pair, but a flag without a value is an error.
bool read_restore_pairs(ParsedCommand *cmd, RestoreArgs *a) {
    for (int i = 0; i < kRestorePairs; ++i) {
        const char *flag = keycmd::str(cmd, kFirstPair + 2 * i);
        const char *value = keycmd::str(cmd, kFirstPair + 2 * i + 1);
        if (!flag) continue;
        if (!value) {
            std::printf("Invalid option value\n");
            options_line();
            return false;
        }
        // This test must come before ekcv_slot: the second character of "-pfs" is 'p', which would
        // otherwise store the value as the pco eKCV.
        if (std::strcmp(flag, "-pfs") == 0) {
            a->pfs = value;
        } else if (std::strlen(flag) <= 1) {
            // The length is checked before flag[1] is used below, since an empty flag has no
            // second character to read.
            std::printf("Invalid restore partition option\n");
            options_line();
            return false;
        } else if (const char **slot = ekcv_slot(&a->ekcv, flag[1])) {
            *slot = value;
        } else if (flag[1] == 'i') {
            if (!read_ignore_pair(flag, value, a)) return false;
        } else {
            std::printf("Invalid ekcv flag\n");
            options_line();
            return false;
        }
    }
    return true;
}

// The PFS code of a given value (value * 64 + 32); false after the message.
bool pfs_code(const char *text, uint32_t *code) {
    errno = 0;
    // Text that is not all digits becomes 0 here and is caught by the repeated all_digits test,
    // while overflow shows in errno.
    unsigned long long v = all_digits(text) ? std::strtoull(text, nullptr, 10) : 0;
    if (!all_digits(text) || errno != 0 || v > 0xffffffffULL) {
        std::printf("Invalid pfs strong crypto value\n");
        return false;
    }
    // Only 1 to 15 get past this point, so the code runs from 1 * 64 + 32 = 96 to 15 * 64 + 32 =
    // 992 and cannot overflow.
    if (v < 1 || v > kMaxPfs) {
        std::printf("Invalid pfs strong crypto %u specified\n", static_cast<unsigned>(v));
        return false;
    }
    *code = static_cast<uint32_t>(v) * kPfsShift + kPfsMark;
    return true;
}

void bad_mechanism() {
    std::printf("Invalid KBK Wrap Mechanism specified\n");
}

}  // namespace

// Returns 0 whether the backup worked or not; the outcome is told only by the printed lines.
int backup_partition_end_cmd_func(ParsedCommand *cmd) {
    const char *dir = keycmd::str(cmd, 1);
    uint32_t mechanism = keycmd::u32(cmd, 2);
    BackupArgs a;
    read_backup_pairs(cmd, &a);
    // The AU flag defaults to 1 when the option is absent.
    int backup_au = 1;
    if (a.au) {
        errno = 0;
        unsigned long long v = all_digits(a.au) ? std::strtoull(a.au, nullptr, 10) : 2;
        if (errno != 0 || v > 1) {
            std::printf("Invalid AU BackupFlag\n");
            return 0;
        }
        backup_au = static_cast<int>(v);
    }
    // Readability is tested up front so that a bad path ends the command before the operation
    // starts.
    if (a.cert && access(a.cert, R_OK) != 0) {
        std::printf("\nCannot access cert file: %s\n", std::strerror(errno));
        return 0;
    }
    if (mechanism != kPreSharedKeys && mechanism != kCertAuthDerivedKey) {
        bad_mechanism();
        return 0;
    }
    // The eKCVs and the cert path are all plain char pointers, so the compiler would not notice
    // two of them swapped.
    if (backup_partition(current_server(), dir, mechanism, a.ekcv.vendor, a.ekcv.mco, a.ekcv.pco,
                         a.cert, backup_au) != 0)
        std::printf("Backup failed\n");
    return 0;
}

int restore_partition_end_cmd_func(ParsedCommand *cmd) {
    const char *dir = keycmd::str(cmd, 1);
    uint32_t mechanism = keycmd::u32(cmd, 2);
    RestoreArgs a;
    if (!read_restore_pairs(cmd, &a)) return 0;
    // Restore accepts the two mechanisms of backup and also their WithCheck forms.
    if (mechanism != kPreSharedKeys && mechanism != kCertAuthDerivedKey &&
        mechanism != kPreSharedKeysWithCheck && mechanism != kCertAuthDerivedKeyWithCheck) {
        bad_mechanism();
        return 0;
    }
    // 0 stands for no -pfs option; it cannot be mistaken for a given value, whose code is at least
    // 96.
    uint32_t pfs = 0;
    if (a.pfs && !pfs_code(a.pfs, &pfs)) return 0;
    // The pair reader let through 0 to 255, and this narrows it to 0 or 1: 7 is refused here,
    // while 300 already failed as a conversion. Negative numbers never get this far.
    if (a.sanity > 1) {
        std::printf("Invalid ignore_object_sanity_failure value\n");
        return 0;
    }
    if (a.session > 1) {
        std::printf("Invalid ignore_session_key_failure value\n");
        return 0;
    }
    if (restore_partition(current_server(), dir, mechanism, a.ekcv.vendor, a.ekcv.mco, a.ekcv.pco,
                          pfs, static_cast<int>(a.sanity), static_cast<int>(a.session)) != 0)
        std::printf("Restore failed\n");
    return 0;
}

// The current server is one side of the clone and argument 2 names the other. The range is checked
// before the caution, so a mistyped id is refused without a question.
int clone_end_cmd_func(ParsedCommand *cmd) {
    uint32_t target = keycmd::u32(cmd, 2);
    if (!validate_serverID_in_range(target)) {
        std::printf("Invalid server id: server id should be in between 0 and 31.\n");
        return 0;
    }
    if (!confirm_caution(warning1)) return 0;
    // An id in range may still have no server in its slot, which is what this lookup catches.
    if (!get_server_by_id(target)) {
        std::printf("clone failed: invalid SERVER ID %d\n", static_cast<int>(target));
        return 0;
    }
    // Only success is reported here; on failure this handler adds no line.
    if (cloneCmd(current_server(), target) == 0) std::printf("clone success\n");
    return 0;
}

}  // namespace amberw
