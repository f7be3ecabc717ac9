// What a node keeps for backups and restores: its key-backup keys (three
// slots, one primary; a fresh node makes a random one in slot 1 when first
// asked), the shares stored of them, and the backups and restores running
// per partition. A restore works on a staging copy of its partition that
// its end commits or discards, so a failed restore changes nothing. Part of
// the node's model; loop thread only.
#ifndef HSMSIM_BACKUP_STATE_H
#define HSMSIM_BACKUP_STATE_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "key_object.h"

namespace hsmsim {

constexpr uint8_t kKbkSlots = 3;

struct Partition;

// A piece handed out or taken in, by its kind (configuration, user, key,
// object), in the order it went.
struct BackupPiece {
    uint8_t kind = 0;
    std::vector<uint8_t> bytes;
};

struct BackupRun {
    uint64_t registration = 0;       // the registration that began it
    uint32_t flags = 0;              // the begin's precursor flags
    std::vector<uint8_t> precursor;  // as answered
    std::vector<BackupPiece> pieces;
};

struct RestoreRun {
    uint64_t registration = 0;
    std::shared_ptr<Partition> staging;          // what the commit puts in place
    std::vector<BackupPiece> pieces;             // accepted, in order
    std::optional<std::array<uint8_t, 32>> pek;  // a password key sent meanwhile
};

struct BackupState {
    std::array<SecretBytes, kKbkSlots> kbk;  // empty: a slot without a key
    uint8_t primary = 1;                     // 1..3
    uint32_t shares = 0;                     // shares stored by 217
    // The fixed key-backup key a 217 of type 35 or 66 stored (type 35 as
    // opened, type 66 as given), and its check value: the first 3 bytes of
    // its SHA-256.
    SecretBytes fixed_key;
    Bytes fixed_kcv;
    std::map<std::string, BackupRun> backing_up;
    std::map<std::string, RestoreRun> restoring;
};

}  // namespace hsmsim

#endif
