// The sealed pieces of a partition backup and the keys that seal them,
// shared by the backup, restore and key-backup-key families. A piece is
// "AWBK", u8 kind, u8 flags (bit 0: a session key), two zero bytes, a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag; the first
// eight bytes are the additional data. Loop thread only.
#ifndef HSMSIM_BACKUP_PIECES_H
#define HSMSIM_BACKUP_PIECES_H

#include <set>
#include <string>

#include "command_table.h"
#include "attr_codec.h"
#include "key_access.h"

namespace hsmsim {

using Sealed = AttrBytes;

constexpr uint8_t kPieceConfig = 1, kPieceUser = 2, kPieceKey = 3, kPieceObject = 4, kPieceKbk = 5;
constexpr size_t kBackupReplyLen = 16, kPrecursorLen = 164, kPrecursorMacAt = 132;
constexpr size_t kBackupHashLen = 32;

// The cluster's pre-shared backup key (precursor MACs, exported KBKs).
SecretBytes backup_key(const CommandCtx &ctx);
// The primary KBK; a node that has none yet makes one.
const SecretBytes &primary_kbk(BackupState &b);
bool seal(const SecretBytes &key, uint8_t kind, uint8_t flags, const SecretBytes &plain,
          Sealed *out);
// The flags byte of a piece of `kind`, without opening it; false when the
// bytes are no such piece.
bool piece_flags(const uint8_t *p, size_t len, uint8_t kind, uint8_t *flags);
bool unseal(const SecretBytes &key, uint8_t kind, const uint8_t *p, size_t len, SecretBytes *plain);
// The precursor MAC of a 164-byte precursor.
void precursor_mac(const CommandCtx &ctx, const uint8_t *precursor, uint8_t mac[32]);
// The hash a backup ends with and a restore is checked against: the
// backup key's HMAC-SHA-256 over the SHA-256 of the pieces in their order.
bool backup_hash(const CommandCtx &ctx, const std::vector<BackupPiece> &pieces,
                 uint8_t out[kBackupHashLen]);

// The plain forms of a partition's configuration and of a user record.
constexpr size_t kConfigPlain = 32, kUserPlain = 96;
SecretBytes config_plain(const Partition &p);
// The configuration applied; false (nothing changed) when a value is out
// of its range.
bool apply_config(const SecretBytes &plain, Partition *p);
SecretBytes user_plain(const User &u);
bool user_from_plain(const SecretBytes &p, User *u);

// The caller's running backup or restore; nullptr with 0x82 answered.
template <typename Run>
Run *running_run(std::map<std::string, Run> &runs, const KeyCaller &c, Answer &a, size_t len) {
    auto it = runs.find(c.part->name);
    if (it != runs.end()) return &it->second;
    fail(a, len, kHsmBadState);
    return nullptr;
}

}  // namespace hsmsim

#endif
