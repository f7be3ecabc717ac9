// The input of fuzz_backup_replies, shared by the target and its seed
// writer: a FuzzedDataProvider stream that names the call, the size of the
// caller's buffer and a variant, then one answer per request the call
// sends (status, payload).
#ifndef AW_FUZZ_BACKUP_REPLIES_INPUT_H
#define AW_FUZZ_BACKUP_REPLIES_INPUT_H

#include <cstddef>
#include <cstdint>

namespace backupfuzz {

// The call whose decoder the answers feed, taken first.
enum class Call : int {
    kBackupBegin,
    kBackupConfig,
    kBackupHsmConfig,
    kBackupUsers,
    kBackupHsmUsers,
    kBackupKey,  // variant 1: no buffer (a size query)
    kBackupObject,
    kBackupEnd,     // variant 0: hash only; 1: digest, hash and signature
    kRestoreUsers,  // variant + 1 requests of up to 30 records
    kRestoreKey,
    kExportKbk,  // variant 0: mode 0 (three lengths); else mode 3
    kKbkSlotInfo,
    kPeerCertVerify,
    kCertRequest,
    kGetCert,  // variant 1: a trust anchor with its version
    kSourceRandom,
    kValidateCert,  // variant bits: 0 own random, 1 key exchange
    kSourceKeyExchange,
    kClone,  // variant: the stage (80 + variant % 4)
    kLast = kClone
};

// Then the caller's buffer size (0..kMaxCapacity) and the variant (0..3).
constexpr uint32_t kMaxCapacity = 9000;
constexpr int kMaxVariant = 3;
// Per answer: a status flag (bool), the status when the flag is set, the
// payload length (0..kMaxPayload) and that many bytes.
constexpr size_t kMaxPayload = 9200;
// Requests beyond this many in one input are refused.
constexpr int kMaxAnswers = 4;
constexpr uint32_t kRefused = 0x40000087;

}  // namespace backupfuzz

#endif
