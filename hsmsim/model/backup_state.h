// What a node keeps for backups and restores: its key-backup keys (three
// slots, one primary; a fresh node makes a random one in slot 1 when first
// asked), the shares stored of them, and the partitions a backup or a
// restore is running on. Part of the node's model; loop thread only.
#ifndef HSMSIM_BACKUP_STATE_H
#define HSMSIM_BACKUP_STATE_H

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "key_object.h"

namespace hsmsim {

constexpr uint8_t kKbkSlots = 3;

struct BackupState {
    std::array<SecretBytes, kKbkSlots> kbk;  // empty: a slot without a key
    uint8_t primary = 1;                     // 1..3
    uint32_t shares = 0;                     // shares stored by 217
    // The fixed key-backup key a 217 of type 35 or 66 stored (type 35 as
    // opened, type 66 as given), and its check value: the first 3 bytes of
    // its SHA-256.
    SecretBytes fixed_key;
    Bytes fixed_kcv;
    std::set<std::string> backing_up, restoring;
};

}  // namespace hsmsim

#endif
