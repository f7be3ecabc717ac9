// A partition's backup into its directory: the driver (smart-card batch
// and, for the certificate-derived key, the card's part), the backup
// sequence on one server, its users and the key-backup key's export. After
// the backup began, every path ends it on the HSM. Shell thread only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup_dir.h"
#include "backup_ops.h"
#include "client_helpers.h"
#include "device_files.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "readers.h"
#include "request_channel.h"
#include "sessions.h"
#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_backup.h"
#include "zym2_helpers.h"
#include "zym2_keys.h"
#include "zym2_wrap.h"
#include "zym3_helpers.h"

namespace amberw {

namespace {

// Statuses, limits and key numbers for this backup. kNoUsers ends a user listing and kNoSuchKey
// marks an absent special key or object, while kMoreFollow is a success status saying that entries
// remain, so a plain test against 0 would take it for an error.
constexpr uint32_t kNoUsers = 220, kMoreFollow = 183, kNoSuchKey = 169, kUserBuffer = 8000,
                   kKeyPage = 1100, kWrappedKbkMax = 40, kBackupKbkWrapKey = 4, kEndHashMax = 120;
// The SDK's buffer wrap refuses an explicit initial value for its
// mechanism; 0 selects the standard one.
constexpr uint64_t kBackupAesWrapIv = 0;

// Lets the Digest pointer free its context on the early returns. A Digest may also stay null,
// which is how a run without completeness is told apart further down.
struct DigestFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Empties dir of its regular files after one confirmation. 0 or -1.
int empty_directory(const char *dir) {
    // The directory must already exist: nothing here creates it, and a failed open stops the run
    // before the HSM is asked for anything.
    DIR *d = opendir(dir);
    if (!d) {
        std::printf("Backup failed: unable to access backup directory '%s'\n", dir);
        return -1;
    }
    // Set by the first regular file found, so an empty directory causes no question and a
    // directory with many files causes just one.
    bool asked = false;
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        char path[512];
        int n = std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        // A path cut short by snprintf could name a different file, which the unlink below would
        // then delete. With 512 bytes, 511 characters still fit and 512 are refused.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            std::printf("backupPartition failed: Invalid file length");
            rc = -1;
            break;
        }
        struct stat st;
        // lstat does not follow links, so a symbolic link is passed over like a subdirectory, "."
        // and "..", and its target is left alone. Such entries stay in the directory and do not
        // count as content to confirm.
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!asked) {
            char text[600];
            std::snprintf(text, sizeof text, "\n'%s' is not empty, all files will be deleted.",
                          dir);
            // Any nonzero answer is a refusal. As this comes before the first unlink, a refused
            // run has deleted nothing.
            if (print_message_and_read_confirmation(text, nullptr, true) != 0) {
                std::printf("Backup failed: operation cancelled.");
                rc = -1;
                break;
            }
            asked = true;
        }
        if (unlink(path) != 0) {
            std::printf("Backup failed: unable to empty backup directory");
            rc = -1;
            break;
        }
    }
    closedir(d);
    return rc;
}

// One eKCV of the operator into its precursor field: true when absent or
// valid hex of at most 64 digits.
bool put_ekcv(const char *text, uint8_t field[32]) {
    // Length is counted in hex digits: 64 digits give the 32 bytes that the field holds. An empty
    // string is refused here, while an operand that was not given is a null pointer, which
    // precursor_flags skips before calling.
    size_t n = std::strlen(text);
    if (n == 0 || n > 64) return false;
    uint8_t bytes[33] = {};
    int got = keyutil::hex2bin(text, static_cast<int>(n), bytes);
    if (got < 0 || got > 32) return false;
    // A shorter value fills only the front of the field. The rest keeps the zeros that
    // backupPartition gave the precursor when it value-initialised it.
    std::memcpy(field, bytes, static_cast<size_t>(got));
    return true;
}

// The precursor flags and eKCV fields of a backup; -1 after the reason.
int precursor_flags(uint32_t mechanism, const char *vendor, const char *mco, const char *pco,
                    BackupPrecursor *p, uint32_t *flags) {
    *flags = 0;
    // Other mechanisms send flags 0 and an untouched precursor, and any eKCV texts passed along
    // with them are ignored without a message.
    if (mechanism != kPreSharedKeys) return 0;
    *flags = 1;
    // Ties each operand to its field, its flag bits and its error text. Flags are or-ed onto the
    // base value 1: vendor and PCO together give 1 | 5 | 0x10 = 0x15, and all three give 0x1d.
    struct Field {
        const char *text;
        uint8_t *field;
        uint32_t flag;
        const char *error;
    } fields[] = {{vendor, p->vendor_ekcv, 5, "\nInvalid Vendor EKCV"},
                  {mco, p->mco_ekcv, 8, "\nInvalid MCO EKCV"},
                  {pco, p->pco_ekcv, 0x10, "\nInvalid PCO EKCV"}};
    for (const Field &f : fields) {
        if (!f.text) continue;
        if (!put_ekcv(f.text, f.field)) {
            std::printf("%s", f.error);
            return -1;
        }
        *flags |= f.flag;
    }
    return 0;
}

// The backup's ending after a failure: the plain end and the failure's
// line; returns the failure.
int end_after_failure(uint32_t handle, int rc) {
    // The status of this end call is dropped on purpose of the return value: the caller gets the
    // failure that stopped the backup, not the outcome of the clean-up.
    Zym2BackupEnd(handle, 0, 0);
    std::printf("Backup failed: BackupEnd failure: %s", result_to_string(rc));
    return rc;
}

// The special keys and every token key of the partition, in that order,
// numbered from 1. A key the HSM does not back up is reported, counted in
// *skipped and passed over (the caller fails the run once the backup has
// ended); 0 or the failure that stops the walk.
int backup_keys(EVP_MD_CTX *md, uint32_t handle, const char *dir, uint32_t *skipped) {
    // One buffer serves every key in the walk. SaveKeyInfo therefore has to finish with the bytes
    // before the next key overwrites them.
    std::vector<uint8_t> buf(kBackupFileMax);
    uint64_t counter = 1;
    // Backs up one key. A nonzero return stops the whole walk and is kept for a file that could
    // not be stored; a key that the HSM refuses returns 0, so the remaining keys still get their
    // turn.
    auto one = [&](uint64_t key, bool special) -> int {
        // The length is capacity on the way in and size on the way out, so it is set afresh for
        // each key. Otherwise a short key would shrink the room offered to the next one.
        uint32_t len = kBackupFileMax;
        uint32_t st = Zym2BackupKey(handle, 0, key, buf.data(), &len);
        if (st == 0) {
            if (SaveKeyInfo(md, dir, buf.data(), len, key, counter) != 0) {
                std::printf("Backup failed: unable to store keys data");
                return -1;
            }
            // Advances only after a stored key, which keeps the numbers free of gaps. If key 3 is
            // absent and key 4 is present, key 4 gets number 1 and the first token key gets 2.
            ++counter;
            return 0;
        }
        // A partition need not have the special keys, so their absence is no loss. The same status
        // for a token key does count as skipped, because the listing had just named that key.
        if (special && st == kNoSuchKey) return 0;
        std::printf("backupPartition: BackupKey failure: %s\n",
                    result_to_string(static_cast<int>(st)));
        ++*skipped;
        return 0;
    };
    for (uint64_t key : {3ull, 4ull})
        if (int rc = one(key, true)) return rc;

    uint32_t total = 0;
    // The first call passes no handle array and only asks how many keys match. That total bounds
    // the paging loop below.
    uint32_t st = Zym2FindKeyFromIndexAsCount3(handle, 0, 0, ZYM2_ANY, ZYM2_ANY, 1, nullptr, 0,
                                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                               nullptr, 0, nullptr, &total, nullptr, nullptr);
    if (st != 0 && st != kMoreFollow) {
        std::printf("Backup failed: unable to fetch keys: %s\n",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    std::vector<uint64_t> page(kKeyPage);
    // Pages through the listing by index. For 2500 keys and pages of 1100 the starts are 0, 1100
    // and 2200, and the last page brings 300, which takes start to 2500 and ends the loop.
    for (uint32_t start = 0; start < total;) {
        uint32_t count = kKeyPage;
        st = Zym2FindKeyFromIndexAsCount3(handle, 0, start, ZYM2_ANY, ZYM2_ANY, 1, nullptr, 0,
                                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                          0, page.data(), &count, nullptr, nullptr);
        if (st != 0 && st != kMoreFollow) {
            std::printf("Backup failed: unable to backup keys: %s",
                        result_to_string(static_cast<int>(st)));
            return static_cast<int>(st);
        }
        // An empty page would leave start where it is and repeat the same request forever. This
        // can happen when the listing shrinks after the total was taken.
        if (count == 0) break;
        // The special keys may be listed too: they were backed up (or
        // found absent) above already.
        for (uint32_t i = 0; i < count && i < kKeyPage; ++i)
            if (page[i] != 3 && page[i] != 4)
                if (int rc = one(page[i], false)) return rc;
        // Moves on by what the HSM listed, not by what was backed up. The index refers to its
        // listing, in which special and skipped keys take up places too.
        start += count;
    }
    return 0;
}

// The trust-anchor objects; absent ones are skipped.
int backup_objects(EVP_MD_CTX *md, uint32_t handle, const char *dir) {
    std::vector<uint8_t> buf(kBackupFileMax);
    for (uint8_t id : kTrustAnchorIds) {
        // Reset for each object, since the call replaces the capacity with the object's size.
        uint32_t len = kBackupFileMax;
        uint32_t st = Zym2BackupObject(handle, 0, kTrustAnchorClass, id, buf.data(), &len);
        // Any anchor may be missing without harm to the backup. Unlike a refused key, any other
        // status here stops the run at once.
        if (st == kNoSuchKey) continue;
        if (st != 0) {
            std::printf("backupPartition: BackupObject failure: %s\n",
                        result_to_string(static_cast<int>(st)));
            return static_cast<int>(st);
        }
        if (SaveObjectInfo(md, dir, kTrustAnchorClass, id, buf.data(), len) != 0) {
            std::printf("Backup failed: unable to store Object data");
            return -1;
        }
    }
    return 0;
}

// The end call: with the digest and the signature when completeness is
// enforced. 0 or the status.
int backup_end(EVP_MD_CTX *md, uint32_t handle, uint8_t *hash, uint32_t *hash_len, uint8_t *sig) {
    uint32_t st = 0;
    // Kept only for the failure line, so that it names the end call that was really made.
    const char *name = "Zym2BackupEnd2";
    // A null md means that completeness is not enforced. The plain end call is then used, and sig
    // keeps the zeros its caller put there.
    if (md) {
        name = "Zym2BackupEnd3";
        // Finalising closes an OpenSSL digest context to further input, so the work is done on a
        // copy and the caller's running digest is left as it was.
        Digest copy(EVP_MD_CTX_new());
        if (!copy) {
            std::printf("EVP_MD_CTX_create failed.");
            return -5;
        }
        if (EVP_MD_CTX_copy_ex(copy.get(), md) != 1) {
            std::printf("EVP_MD_CTX_copy_ex failed.");
            return -5;
        }
        uint8_t digest[32];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(copy.get(), digest, &n) != 1) {
            std::printf("EVP_DigestFinal failed.");
            return -5;
        }
        st = Zym2BackupEnd3(handle, 0, 0, 0, digest, 32, hash, hash_len, sig);
    } else {
        st = Zym2BackupEnd2(handle, 0, 0, hash, hash_len);
    }
    if (st != 0) std::printf("%s failed: 0x%02x\n", name, st);
    return static_cast<int>(st);
}

// Steps from the configuration to the objects; 0 or the failure (the
// caller ends the backup). *skipped counts keys that did not back up.
int backup_contents(EVP_MD_CTX *md, uint32_t handle, const char *dir, int backup_au,
                    uint32_t *skipped) {
    // The configuration goes first, then users, keys and objects. Every save helper is handed md,
    // so with completeness on, moving a step would change the order in which data reaches the
    // digest.
    std::vector<uint8_t> config(kConfigMax);
    uint32_t len = kConfigMax;
    uint32_t st = Zym2BackupConfig(handle, 0, config.data(), &len);
    if (st != 0) {
        std::printf("Backup failed: BackupConfig failure: %s\n",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    if (SaveConfig(md, config.data(), len, dir) != 0) {
        std::printf("Backup failed: unable to save config data");
        return -1;
    }
    int rc = backupUsers(md, handle, dir, kUserCO);
    // Crypto officers are mandatory: kNoUsers counts as a failure here, while the two user types
    // below may be empty.
    if (rc != 0) {
        std::printf("BackupUsers failed for Partition Crypto Officers.");
        return rc;
    }
    rc = backupUsers(md, handle, dir, kUserCU);
    if (rc != 0 && rc != static_cast<int>(kNoUsers)) {
        std::printf("BackupUsers failed for Partition Crypto Users.");
        return rc;
    }
    // Optional in a plain backup. When completeness is enforced, backupPartition has already
    // refused a run without this flag.
    if (backup_au) {
        rc = backupUsers(md, handle, dir, kUserAU);
        if (rc != 0 && rc != static_cast<int>(kNoUsers)) {
            std::printf("BackupUsers failed for Partition Appliance user.");
            return rc;
        }
    }
    // Skipped keys do not show up in this return code. They are counted in *skipped, so the
    // objects are still backed up after them.
    if ((rc = backup_keys(md, handle, dir, skipped)) != 0) return rc;
    return backup_objects(md, handle, dir);
}

// The files written after the end: "pek", "hash", and with completeness
// the signature and its check. 0 or the failure.
int write_end_files(ServerConn *s, const char *dir, const uint8_t *hash, uint32_t hash_len,
                    const uint8_t *sig, const char *cert_file, bool complete) {
    std::string pek = std::string(dir) + "/pek";
    // Checked before the file is created, with the limit counting the terminating zero: a path
    // must be shorter than kBackupPathMax.
    if (pek.size() >= kBackupPathMax) {
        std::printf("backupPartition failed: Invalid pek backup path");
        return -1;
    }
    // The PEK comes from the connection's handshake key, not from the backup's output, so s has to
    // be the connection on which the backup ran.
    if (write_private_file(pek.c_str(), s->handshake_key, kPekSize) != 0) {
        std::printf("Unable to write the PEK to file '%s': %s\n", pek.c_str(),
                    std::strerror(errno));
        std::printf("Backup failed: BackupEnd failure: %s", result_to_string(-1));
        return -1;
    }
    if (SaveHash(hash, hash_len, 0, dir, 0) != 0) {
        std::printf("\n\tFailed to Save the hash");
        return -1;
    }
    // Without completeness there is no signature to store or check, and the backup is finished
    // with its hash.
    if (!complete) return 0;
    if (SaveSig(sig, dir) != 0) {
        std::printf("\n\tFailed to Save the signature.");
        return -1;
    }
    // The check reads everything back from the directory, including the hash and the signature, so
    // it has to come after both saves.
    int rc = validateCompleteBackup(dir, cert_file);
    if (rc != 0) std::printf("\n\tSignature Verification failed.");
    return rc;
}

}  // namespace

// Backs up all users of one type in batches: the first call starts the listing, and the indexed
// call continues it for as long as it hands back a nonzero index. The result kNoUsers is passed on
// without a message, because only the caller knows whether that type may be empty.
int backupUsers(EVP_MD_CTX *md, uint32_t handle, const char *dir, uint32_t type) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kUserBuffer]);
    if (!buf) {
        std::printf("Memory allocation fail for enc_user_info ");
        return -3;
    }
    uint32_t size = kUserBuffer, count = 0;
    uint32_t st = Zym2BackupUsers(handle, 0, buf.get(), &size, &count, type);
    if (st == kNoUsers) return static_cast<int>(kNoUsers);
    if (st != 0 && st != kMoreFollow) {
        std::printf("Backup failed: unable to backup data: %s",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    // The 0 is the index of the batch's first user. Later batches pass their own start index here
    // instead.
    if (SaveUserInfo(md, buf.get(), size, count, 0, type, dir) != 0) {
        std::printf("Backup failed: unable to save  data");
        return -1;
    }
    // With kMoreFollow the next user's index equals the number already received. If the first
    // batch held 12 users, the second one starts at 12; with a final status the loop does not run
    // at all.
    uint32_t index = st == kMoreFollow ? count : 0;
    while (index != 0) {
        // The call below overwrites index with the next start. The old value is kept because it is
        // the one that belongs to the batch now being saved.
        uint32_t sent = index;
        // Restores the full capacity, which the previous call replaced with the size of its batch.
        size = kUserBuffer;
        st = Zym2BackupUsersFromIndex(handle, 0, &index, buf.get(), &size, &count, type);
        if (st == kNoUsers) return static_cast<int>(kNoUsers);
        if (st != 0 && st != kMoreFollow) {
            std::printf("Backup failed: unable to backup data: %s",
                        result_to_string(static_cast<int>(st)));
            return static_cast<int>(st);
        }
        if (SaveUserInfo(md, buf.get(), size, count, sent, type, dir) != 0) {
            std::printf("Backup failed: unable to save data");
            return -1;
        }
    }
    return 0;
}

// Fetches the KBK from the HSM in one of two forms: still wrapped for the certificate-derived
// mechanism, or unwrapped in host memory for the others. On entry *kbk_len is the room in kbk, and
// on success it is the length written; on failure both are left alone.
int import_kbk_to_host(uint8_t partition, uint32_t mechanism, uint32_t handle, uint8_t *kbk,
                       uint32_t *kbk_len) {
    std::vector<uint8_t> wrapped(kKbkBufferSize);
    uint32_t len = kKbkBufferSize, len2 = kKbkBufferSize, len3 = kKbkBufferSize;
    uint32_t st = Zym2ExportKBK(handle, wrapped.data(), &len, &len2, &len3, partition, mechanism);
    if (st != 0) {
        std::printf("\n\tZym2ExportKBK Failure: 0x%02x : %s\n", st,
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    std::printf("Wrapped KBK size %d \n", static_cast<int>(len));
    // The wrapped form is what backup_partition later hands to the smart card, so it must not be
    // unwrapped on this path.
    if (mechanism == kCertAuthDerivedKey) {
        if (len > kWrappedKbkMax) {
            std::printf("\n\tKey copy failed");
            return static_cast<int>(kOutOfBounds);
        }
        if (len > *kbk_len) {
            std::printf("Failed to copy kbk");
            return static_cast<int>(kOutOfBounds);
        }
        std::memcpy(kbk, wrapped.data(), len);
        *kbk_len = len;
        return 0;
    }
    // Guards the unwrap call against a length that is empty or beyond the buffer. Code 15 is
    // reported and returned as if the unwrap itself had failed.
    if (len == 0 || len > kKbkBufferSize) {
        std::printf("Invalid wrapped key size %d \n", static_cast<int>(len));
        std::printf("Failed to un wrap the key with return code %02x: %s\n", 15,
                    result_to_string(15));
        return 15;
    }
    std::vector<uint8_t> plain(kKbkBufferSize);
    st = Zym2AesWrapUnwrapBuffer(handle, kBackupKbkWrapKey, wrapped.data(), len, kBackupAesWrapIv, plain.data(),
                                 0);
    if (st != 0) {
        std::printf("\n\tZym2AesWrapUnwrapBuffer Failure: 0x%02x : %s\n", st,
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    // AES key wrap adds one 8-byte block, so the plain key is that much shorter: 40 wrapped bytes
    // hold a 32-byte key.
    uint32_t plain_len = len - 8;
    std::printf("Unwrapped key size %d \n", static_cast<int>(plain_len));
    if (plain_len > *kbk_len) {
        std::printf("Failed to copy kbk");
        return static_cast<int>(kOutOfBounds);
    }
    std::memcpy(kbk, plain.data(), plain_len);
    // The vector's memory goes back to the heap without being cleared, so the clear key is wiped
    // first. A plain memset just before the release could be optimised away.
    OPENSSL_cleanse(plain.data(), plain.size());
    *kbk_len = plain_len;
    return 0;
}

// Runs the whole sequence on one server. kbk and kbk_len are used only with the
// certificate-derived mechanism, where they return the wrapped KBK; that call expects the card
// authentication to have been done beforehand, as backup_partition does.
int backupPartition(ServerConn *s, const char *dir, uint32_t mechanism, uint8_t *kbk,
                    uint32_t *kbk_len, const char *vendor_ekcv, const char *mco_ekcv,
                    const char *pco_ekcv, const char *cert_file, int backup_au) {
    if (!s || !dir) return -1;
    if (std::strlen(dir) >= kBackupDirMax) {
        std::printf("Backup failed: backup directory name length exceeded");
        return -1;
    }
    select_server(s);
    if (empty_directory(dir) != 0) return -1;
    const uint32_t handle = s->session_handle;

    // The policy, the operands and the flags are all settled before the begin call, so a refusal
    // up to there can return without ending anything on the HSM.
    uint32_t policy = 0;
    if (getPolicyValue(handle, kPolicyBackupCompleteness, &policy) != 0) {
        std::printf("Not able to get policy for HSM_POLICY_ENFORCE_BACKUP_COMPLETENESS ");
        return -1;
    }
    const bool complete = policy != 0;
    // The final check verifies with the certificate's public key and also reads the appliance
    // users back, so neither can be left out when completeness is on.
    if (complete && (!cert_file || !backup_au)) {
        std::printf(
            "HSM_POLICY_ENFORCE_BACKUP_COMPLETENESS enabled, Partition certificate "
            "missing / backupAU flag unset");
        return -1;
    }
    BackupPrecursor precursor{};
    uint32_t flags = 0;
    if (precursor_flags(mechanism, vendor_ekcv, mco_ekcv, pco_ekcv, &precursor, &flags) != 0)
        return -1;

    uint32_t st = Zym2BackupBeginWithPrecursor(handle, 0, flags, &precursor);
    if (st != 0) {
        std::printf("Backup failed: BackupBegin failure: %s\n",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    // From here on the HSM is in backup mode: every failure ends it.
    if (StatusCode prc = savePrecursorInfo(dir, &precursor)) {
        std::printf("\n\tBackup Precursor saving failed");
        return end_after_failure(handle, static_cast<int>(prc));
    }
    Digest md;
    // Only an enforced backup creates the digest. Otherwise md stays null, and that null is what
    // later selects the plain end call.
    if (complete) {
        md.reset(new_backup_digest());
        if (!md) return end_after_failure(handle, -5);
        if (mechanism == kPreSharedKeys &&
            !feed_digest(md.get(), reinterpret_cast<const uint8_t *>(&precursor), kPrecursorSize))
            return end_after_failure(handle, -5);
    }
    // The export needs the open backup and fills the caller's buffer. The KBK is passed to the
    // card only after this function has returned 0.
    if (mechanism == kCertAuthDerivedKey) {
        int rc = import_kbk_to_host(0, kCertAuthDerivedKey, handle, kbk, kbk_len);
        if (rc != 0) {
            std::printf("Importing KBK to host failed: %s\n", result_to_string(rc));
            return end_after_failure(handle, rc);
        }
    }
    std::printf("Backing up, it may take time, please wait...");
    uint32_t skipped = 0;
    if (int rc = backup_contents(md.get(), handle, dir, backup_au, &skipped))
        return end_after_failure(handle, rc);

    uint8_t hash[kEndHashMax], sig[kSignatureSize] = {};
    uint32_t hash_len = sizeof hash;
    if (int rc = backup_end(md.get(), handle, hash, &hash_len, sig)) {
        std::printf("Backup failed: BackupEnd failure: %s", result_to_string(rc));
        return rc;
    }
    // The HSM has left backup mode by now, so a failure here is returned directly and not through
    // end_after_failure.
    int rc = write_end_files(s, dir, hash, hash_len, sig, cert_file, complete);
    if (rc != 0) return rc;
    // Tested last so that the keys that did back up still get their hash and end files. The run
    // fails all the same, and backup_partition then does not send the KBK to the card.
    if (skipped != 0) {
        std::printf("Backup failed: %u key(s) could not be backed up\n", skipped);
        return -1;
    }
    std::printf("Backup success");
    return 0;
}

}  // namespace amberw
