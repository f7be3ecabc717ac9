// A partition's restore from its backup directory on one server, inside
// one restore transaction of the HSM: configuration, users, keys in backup
// order, trust-anchor objects and the PEK, then the end with the backup's
// hash (or zeros) and a new connection. Once the restore began, every
// failure ends it and marks the server's partition state unknown. Shell
// thread only.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup_dir.h"
#include "backup_ops.h"
#include "client_helpers.h"
#include "e2e_layer.h"
#include "device_files.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "readers.h"
#include "request_channel.h"
#include "server_table.h"
#include "sessions.h"
#include "zym2_api.h"
#include "zym2_backup.h"
#include "zym2_helpers.h"
#include "zym2_wrap.h"

namespace amberw {

namespace {

// Restores a backed-up partition onto one server. restorePartition checks its inputs, the hash and
// the precursor before it opens the transaction, so a refusal up to that point leaves
// restore_failed as it was. After the begin it imports the KBK where the mechanism needs one, then
// runs restore_contents, whose steps hand the first nonzero code upward and stop there. Data
// passes from the backup directory through local buffers to the HSM. ServerConn supplies the
// session handle for those calls and carries the restore_failed mark out of them.
constexpr uint32_t kHashUnreadable = 0x4000022a, kRestorePathTooLong = 0x44400084, kSanityRefused = 556,
                   kSessionKeyRefused = 557, kRestoreUserBatch = 8000, kRestoreKbkWrapKey = 4;
// The SDK's buffer wrap refuses an explicit initial value for its
// mechanism; 0 selects the standard one.
constexpr uint64_t kRestoreAesWrapIv = 0;
constexpr uint8_t kRestoreKeyFlags = 1, kIgnoreSanity = 4, kIgnoreSessionKey = 8;
// Status values after which the outcome of the end counts as unknown rather than failed.
// restorePartition consults them just when an e2e session was active before the restore.
constexpr int kLostAnswer[] = {-2, -4, -11};

// The end of a restore that failed after its begin.
int fail_restore(ServerConn *s, int rc) {
    // The result of this end is dropped, so the caller still gets rc, the error that stopped the
    // restore.
    Zym2RestoreEnd(s->session_handle, 0, 0);
    std::printf("\nTarget partition state is UNKNOWN due to restore fail");
    std::printf("\nplease relaunch the util.");
    // Nothing in this restore resets the mark, so it outlives the call on the ServerConn.
    s->restore_failed = 1;
    return rc;
}

// The precursor from the operator's three eKCVs; false when one is not
// valid hex of at most 64 digits.
bool precursor_from_ekcvs(const char *vendor, const char *mco, const char *pco,
                          BackupPrecursor *p) {
    *p = BackupPrecursor{};
    p->version = 1;
    std::snprintf(p->backup_constant, sizeof p->backup_constant, "%s", "MCO_2KEY_BACKUP");
    struct Field {
        const char *text;
        uint8_t *field;
        const char *error;
    } fields[] = {{vendor, p->vendor_ekcv, "\nInvalid Vendor eKCV"},
                  {mco, p->mco_ekcv, "\nInvalid MCO eKCV"},
                  {pco, p->pco_ekcv, "\nInvalid PCO eKCV"}};
    // The fields are filled in turn, so on false p may already hold the eKCVs that came before the
    // bad one. The caller must not use p as it stands then.
    for (const Field &f : fields) {
        size_t n = std::strlen(f.text);
        uint8_t bytes[33] = {};
        // The length is tested before decoding because hex2bin is not told the size of bytes: 64
        // digits become 32 bytes and fit in 33. An empty text gives -1 and is refused like bad
        // hex.
        int got = n > 0 && n <= 64 ? keyutil::hex2bin(f.text, static_cast<int>(n), bytes) : -1;
        if (got < 0 || got > 32) {
            std::printf("%s", f.error);
            return false;
        }
        // A short eKCV is stored from the front of its field. Four digits give got = 2, and what
        // follows those two bytes keeps the zeros from the reset of p.
        std::memcpy(f.field, bytes, static_cast<size_t>(got));
    }
    return true;
}

// Mechanisms 2 and 20: the precursor the restore begins with.
int restore_precursor(const char *dir, const char *vendor, const char *mco, const char *pco,
                      BackupPrecursor *p) {
    // Null means not given. An empty string counts as given and is refused later by
    // precursor_from_ekcvs.
    int given = (vendor ? 1 : 0) + (mco ? 1 : 0) + (pco ? 1 : 0);
    if (given == 3) {
        if (precursor_from_ekcvs(vendor, mco, pco, p)) return 0;
        std::printf(
            "\tTrying restorePartition with precursor.data file as user entered ekcvs "
            "are not valid.");
    } else if (given != 0) {
        std::printf("\nError: Should set vekcv, mekcv and pekcv or none");
    } else {
        std::printf("\tReading precursor.data file");
    }
    // Also reached when three eKCVs were given but one was invalid; valid ones return earlier and
    // the file is not opened.
    return read_backup_precursor(dir, p);
}

// Sends the users kind by kind, in batches that fit one buffer of kRestoreUserBatch bytes. Returns
// -1 when the backup can't be read, otherwise the HSM's status, and stops at the first failure.
int restore_users(uint32_t handle, const char *dir) {
    struct Kind {
        uint32_t type;
        const char *name, *tag;
    } kinds[] = {{kUserCO, "Crypto Officers", "CO"},
                 {kUserCU, "Crypto Users", "CU"},
                 {kUserAU, "Appliance Users", "AU"}};
    std::vector<uint8_t> buf(kRestoreUserBatch);
    for (const Kind &k : kinds) {
        // The read position belongs to one kind and starts again at 0 for the next. ReadUserInfo
        // advances it through the pointer, and a value of 0 after a batch means that this kind is
        // finished.
        uint32_t index = 0;
        do {
            uint32_t count = 0, size = 0;
            if (ReadUserInfo(k.type, &count, kRestoreUserBatch, buf.data(), &index, &size, dir) != 0) {
                std::printf("Restore failed: unable to read %s data from backup", k.name);
                return -1;
            }
            // An empty kind leaves just the inner loop, so no empty batch is sent and the next
            // kind still gets its turn.
            if (count == 0) break;
            uint32_t restored = 0;
            uint32_t st =
                Zym2RestoreUsersFromIndex(handle, 0, buf.data(), size, &restored, count, 0);
            if (st != 0) {
                std::printf("Restore failed: RestoreUsers for %s failure: %s\n", k.tag,
                            result_to_string(static_cast<int>(st)));
                return static_cast<int>(st);
            }
        } while (index != 0);
    }
    return 0;
}

// Walks kTrustAnchorIds and restores those anchors that the backup has a file for. A missing file
// is normal and skips that id, while a file that is there but can't be read fails the restore.
int restore_objects(uint32_t handle, const char *dir) {
    std::vector<uint8_t> buf(kBackupFileMax);
    for (uint8_t id : kTrustAnchorIds) {
        std::string path;
        struct stat st;
        if (object_file_path(dir, kTrustAnchorClass, id, &path) && stat(path.c_str(), &st) != 0)
            continue;
        uint32_t len = 0;
        if (ReadObjectInfo(dir, kTrustAnchorClass, id, buf.data(), kBackupFileMax, &len) != 0) {
            std::printf("Restore failed: unable to read object data");
            return -1;
        }
        uint32_t rc = Zym2RestoreObject(handle, 0, kTrustAnchorClass, id, buf.data(), len);
        if (rc != 0) {
            std::printf("Restore failed: RestoreObject for partition's TA failure: %s\n",
                        result_to_string(static_cast<int>(rc)));
            return static_cast<int>(rc);
        }
    }
    return 0;
}

// Step of the PEK: the backup's "pek" becomes the device's PEK file and
// goes to the server. 0 or the failure.
int restore_pek(ServerConn *s, const char *dir) {
    uint8_t pek[kPekSize];
    if (int rc = read_backup_pek(dir, pek)) return rc;
    char file[kDevicePathMax];
    bool named = device_file_path(file, sizeof file, s->session_handle, "pek.key");
    // wst stays 0 when no path could be built, so named has to be tested before wst; otherwise an
    // unwritten file would pass for a written one.
    int wst = named ? write_private_file(file, pek, kPekSize) : 0;
    // Wiped ahead of the checks below, so their early returns can't leave the key on the stack.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(pek, sizeof pek);
    if (!named) {
        std::printf("restorePartition failed: Invalid pek file length");
        return -1;
    }
    if (wst != 0) {
        std::printf("\nUnable to write the PEK to file '%s': %s\n", file,
                    Zym2ResultAsString(0x40000229));
        return -1;
    }
    // A failed send is reported but doesn't fail the step: the PEK file is already written, and
    // the restore goes on to its end.
    if (send_pek_to_server(s) != 0) std::printf("\nUnable to send PEK to server ");
    return 0;
}

// The steps between begin and end; 0 or the failure.
int restore_contents(ServerConn *s, const char *dir, uint32_t key_options) {
    const uint32_t handle = s->session_handle;
    std::vector<uint8_t> config(kConfigMax);
    uint32_t len = 0;
    if (ReadConfig(dir, config.data(), &len) != 0) {
        std::printf("Restore failed: unable to read the config data");
        return -1;
    }
    uint32_t st = Zym2RestoreConfig(handle, 0, config.data(), len);
    if (st != 0) {
        std::printf("Restore failed: RestoreConfig failure: %s\n",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    if (int rc = restore_users(handle, dir)) return rc;
    // The same prefix must go to the count and to the restore below, since a count of 0 makes
    // restore_key_objects return success without listing the directory.
    uint32_t keys = count_key_files(dir, "key_");
    if (int rc = restore_key_objects(handle, dir, "key_", keys, key_options)) return rc;
    if (int rc = restore_objects(handle, dir)) return rc;
    return restore_pek(s, dir);
}

// After a successful end: a new connection and session on the server.
void reconnect_after_restore(ServerConn *s, bool e2e) {
    s->sess.session_id = 0;
    disconnect_server(s);
    // Failures in here are printed and not returned, so restorePartition still reports the result
    // of the restore itself.
    if (connect_server(s, nullptr, nullptr) != 0) {
        std::printf("Unable to reconnect to server. Please relaunch the util.");
        return;
    }
    // The caller worked out e2e before the restore, because the old connection and its session are
    // gone by now.
    if (e2e) {
        if (openEncryptedSession(s) == 0)
            std::printf("Successfully established the e2e session. Please re-login.");
        else
            std::printf(
                "Unable to establish e2e session to server %d(%s). Please relaunch the "
                "util.\n",
                s->id, s->config->name);
    } else if (unencryptSessionCommand(s) == 0) {
        std::printf("Successfully established the non-e2e session. Please re-login.");
    } else {
        std::printf("Unable to restore the session. Please relaunch the util.");
    }
}

// Folds the bytes together with OR and has no early exit, so the running time depends on n and not
// on the content. With n = 0 it returns true, which makes an empty hash count as zeros.
bool all_zero_in_constant_time(const uint8_t *b, uint32_t n) {
    uint8_t any = 0;
    for (uint32_t i = 0; i < n; ++i) any |= b[i];
    return any == 0;
}

bool lost_answer(int rc) {
    for (int code : kLostAnswer)
        if (rc == code) return true;
    return false;
}

}  // namespace

// Restores the key files that list_key_files finds for the prefix, one HSM call per file. Bit 1 of
// options tolerates kSanityRefused and bit 2 tolerates kSessionKeyRefused; another failure stops
// the loop and is returned. It doesn't end the transaction, so the caller must do that on failure.
int restore_key_objects(uint32_t handle, const char *dir, const char *prefix, uint32_t count,
                        uint32_t options) {
    if (std::strlen(dir) + 1 >= kBackupPathMax) {
        std::printf("\n\t File path too long");
        return static_cast<int>(kRestorePathTooLong);
    }
    // count serves just as this shortcut; the loop below follows the list of paths and not the
    // number.
    if (count == 0) return 0;
    std::vector<std::string> paths;
    int rc = list_key_files(dir, prefix, &paths);
    if (rc != 0) return rc == -1 ? static_cast<int>(kNoMemory) : rc;
    std::vector<uint8_t> buf(kBackupFileMax);
    // Options 0 gives flags 1, option bit 1 alone gives 1 | 4 = 5, and both bits give 1 | 4 | 8 =
    // 13.
    uint8_t flags = kRestoreKeyFlags;
    if (options & 1) flags |= kIgnoreSanity;
    if (options & 2) flags |= kIgnoreSessionKey;
    uint32_t skipped = 0;
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            std::printf("Key file %s does not exist\n", path.c_str());
            continue;
        }
        uint32_t len = 0;
        if (StatusCode rst = read_file(path.c_str(), buf.data(), kBackupFileMax, &len)) {
            std::printf("\n\tFailed to read the Partition key");
            return static_cast<int>(rst);
        }
        uint64_t restored = 0;
        RestoreKeyArgs args{handle, 0, flags, buf.data(), len, &restored};
        uint32_t kst = Zym2RestoreKey2(&args);
        const char *text = result_to_string(static_cast<int>(kst));
        if (kst == 0) {
            std::printf("\n\tZym2RestoreKey returned: 0x%02x : %s\n", kst, text);
            std::printf("\n\t Handle of the restored key is %lld for key file: %s\n",
                        static_cast<long long>(restored), path.c_str());
            continue;
        }
        std::printf("\n\tRestoreKey Failure: 0x%02x : %s\n", kst, text);
        // A refusal is forgiven only if the matching flag was sent with the request. With flags 5,
        // status 556 skips the key and 557 ends the restore.
        bool tolerated = (kst == kSanityRefused && (flags & kIgnoreSanity)) ||
                         (kst == kSessionKeyRefused && (flags & kIgnoreSessionKey));
        if (!tolerated) return static_cast<int>(kst);
        std::printf("\n\tZym2RestoreKey returned: 0x%02x : %s\n", kst, text);
        ++skipped;
    }
    if (skipped) std::printf("\n\t%u key(s) skipped\n", skipped);
    return 0;
}

// Imports the KBK into the HSM, as it is for kCertAuthDerivedKey and otherwise wrapped under the
// key handle kRestoreKbkWrapKey. The transaction must be open already. A null or empty KBK returns
// 128 before any HSM call.
int export_kbk_from_host(uint8_t partition, const uint8_t *kbk, uint32_t kbk_len,
                         uint32_t mechanism, uint32_t handle) {
    if (!kbk || kbk_len == 0) {
        std::printf("Null KBK received !! ");
        return 128;
    }
    uint32_t st = 0;
    if (mechanism == kCertAuthDerivedKey) {
        st = Zym2ImportKBK(handle, kbk, nullptr, nullptr, kbk_len, 0, 0, partition,
                           kCertAuthDerivedKey);
    } else {
        // The card's KBK need not fill whole 8-byte blocks: the wrap pads
        // it, and its output (all of which goes to the HSM) is then longer
        // than the KBK and 8.
        uint32_t wrapped_len = 0;
        // A KBK of 20 bytes is padded to 24 and gains 8 more, so wrapped_len is 32 and not 28.
        // Buffer and import both rely on this length.
        getAESWrapUnwrapOutputlen(1, kbk_len, &wrapped_len, nullptr);
        // The nothrow form returns null on failure, which the test below depends on; plain new
        // would throw past fail_restore and leave the transaction open.
        std::unique_ptr<uint8_t[]> wrapped(new (std::nothrow) uint8_t[wrapped_len]);
        if (!wrapped) {
            std::printf("Failed to allocate memory");
            return static_cast<int>(kNoMemory);
        }
        st = Zym2AesWrapUnwrapBuffer(handle, kRestoreKbkWrapKey, kbk, kbk_len, kRestoreAesWrapIv, wrapped.get(),
                                     1);
        if (st != 0) {
            std::printf("WrapHostKey failed with error %x \n", st);
            return static_cast<int>(st);
        }
        st = Zym2ImportKBK(handle, wrapped.get(), nullptr, nullptr, wrapped_len, 0, 0, partition,
                           mechanism);
    }
    if (st != 0) std::printf("\tZym2ImportKBK failed with error 0x%02x\n", st);
    return static_cast<int>(st);
}

// Runs the whole restore and returns 0 or the code of the step that failed. kbk is used just for
// mechanisms that are not pre-shared, and the three eKCVs just for those that are.
int restorePartition(ServerConn *s, const char *dir, uint32_t mechanism, const uint8_t *kbk,
                     uint32_t kbk_len, const char *vendor_ekcv, const char *mco_ekcv,
                     const char *pco_ekcv, uint32_t begin_flags, int ignore_sanity,
                     int ignore_session_key) {
    if (!s || !dir) {
        std::printf("Restore failed: invalid inputs");
        return -1;
    }
    if (std::strlen(dir) >= kBackupDirMax) {
        std::printf("Restore failed: backup directory name length exceeded");
        return -1;
    }
    // Taken before the restore, since reconnect_after_restore drops the connection this describes.
    // The pointer test must come before the read of active.
    const bool e2e = s->config->e2e_enabled && !is_ldap_mode_enabled() && s->e2e && s->e2e->active;
    select_server(s);
    const uint32_t handle = s->session_handle;
    const bool check =
        mechanism == kPreSharedKeysWithCheck || mechanism == kCertAuthDerivedKeyWithCheck;
    const bool pre_shared = mechanism == kPreSharedKeys || mechanism == kPreSharedKeysWithCheck;

    uint8_t hash[kHashMax] = {};
    uint32_t hash_len = kHashMax;
    // A hash of zeros is the end that asks the HSM for no check: under the
    // integrity check it would let any change of the directory through.
    if (check && (ReadHash(dir, hash, &hash_len, 0, 0) != 0 || all_zero_in_constant_time(hash, hash_len))) {
        std::printf("\n\tError: Failed to read the hash");
        std::printf("\tCan't proceed with --check_integrity option.");
        return static_cast<int>(kHashUnreadable);
    }
    BackupPrecursor precursor{};
    // Read ahead of the begin, so a missing or unreadable precursor returns without a transaction
    // to end.
    if (pre_shared && restore_precursor(dir, vendor_ekcv, mco_ekcv, pco_ekcv, &precursor) != 0)
        return -1;
    // A precursor goes together with bit 1 of the flags: begin_flags 4 is sent as 5. Other
    // mechanisms pass their flags unchanged and a null precursor.
    uint32_t st = pre_shared ? Zym2RestoreBeginWithPrecursor(handle, 0, begin_flags | 1, &precursor)
                             : Zym2RestoreBeginWithPrecursor(handle, 0, begin_flags, nullptr);
    if (st != 0) {
        std::printf("Restore failed: RestoreBegin failure: %s\n",
                    result_to_string(static_cast<int>(st)));
        return static_cast<int>(st);
    }
    if (!pre_shared) {
        int rc = export_kbk_from_host(0, kbk, kbk_len, mechanism, handle);
        if (rc != 0) {
            std::printf("\tExporting KBK from host failed: %s\n", result_to_string(rc));
            return fail_restore(s, rc);
        }
    }
    std::printf("Restoring, it may take time, please wait...");
    // Packs the two switches into the bits that restore_key_objects tests; both set gives 3.
    uint32_t options = (ignore_sanity ? 1u : 0u) | (ignore_session_key ? 2u : 0u);
    if (int rc = restore_contents(s, dir, options)) return fail_restore(s, rc);

    if (!check) {
        std::memset(hash, 0, sizeof hash);
        hash_len = kHashMax;
    }
    st = Zym2RestoreEnd2(handle, 0, 0, hash, hash_len);
    int end = static_cast<int>(st);
    // fail_restore is not used here because the end has already been sent, and it would send
    // another. With e2e active, -4 skips this branch and leaves restore_failed alone; without e2e
    // the same -4 is a failure.
    if (end != 0 && !(e2e && lost_answer(end))) {
        std::printf("Restore failed: RestoreEnd failure: %s\n", result_to_string(end));
        std::printf("\nTarget partition state is UNKNOWN due to restore fail");
        std::printf("\nplease relaunch the util.");
        s->restore_failed = 1;
        return end;
    }
    if (end != 0)
        std::printf("Restore result unknown (%s): check the partition after logging in again.\n",
                    result_to_string(end));
    else
        std::printf("Restore success");
    reconnect_after_restore(s, e2e);
    // After a lost answer this is still the nonzero code, even though the reconnect was attempted,
    // so callers can tell it from a confirmed success.
    return end;
}

}  // namespace amberw
