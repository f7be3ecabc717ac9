// The node's information answers built from its model, shared by the
// handshake's end-to-end rows and the plain administration rows: the HSM
// information (148), a partition's information record (one 162 answer, one
// entry of 165), and the small checks the administration families share.
#ifndef HSMSIM_ADMIN_REPLIES_H
#define HSMSIM_ADMIN_REPLIES_H

#include <string>

#include "command_table.h"

namespace hsmsim {

constexpr size_t kHsmInfoReplyLen = 732, kPartitionRecordLen = 248, kReplyWordLen = 16;
constexpr size_t kFirmwareTextAt = 292;  // where the daemon's handshake reads it
// The records AdminState::info_overlay lays bytes over.
constexpr uint32_t kHsmInfoOverlay = 148, kPartitionInfoOverlay = 162;

// The FIPS state the node reports: -1 zeroised, else 0..3.
int32_t hsm_fips_state(const CommandCtx &ctx);
// The firmware version the node reports: an update's, else the configured.
// The label the node answers with: the initialisation's, else its configuration's.
const std::string &hsm_label_text(const CommandCtx &ctx);
const std::string &firmware_text(const CommandCtx &ctx);
// Policy 14: whether a partition's backups must be complete (1) or not (0).
constexpr uint32_t kBackupCompleteness = 14;
uint8_t backup_completeness(const NodeConfig &cfg, const std::string &partition);
// The masking key of a partition: the one cloning gave it, else the cluster's.
const std::vector<uint8_t> &masking_key_of(const CommandCtx &ctx, const Partition &p);
// The 148 answer, `len` bytes of it (an older HSM's 420 cut the same way).
Bytes hsm_info_reply(const CommandCtx &ctx, size_t len);
// A partition's 248-byte record at `at`.
void put_partition_record(CommandCtx &ctx, const Partition &p, uint8_t *at);

// The partition name field (16 bytes at `at`, at most 15 characters).
std::string name_field(const Bytes &data, size_t at);
// The session a body names at `at` (big-endian, masked), when it belongs to
// the connection's registration; otherwise the answer fails with 0x8B.
Session *body_session(CommandCtx &ctx, const Request &req, size_t at, Answer &a, size_t len);
// The request carries `dlen` input bytes; otherwise the answer fails with
// 0x81 (`len` bytes) and the violation names the command.
bool input_is(CommandCtx &ctx, const Request &req, size_t dlen, Answer &a, size_t len);
// Refuses a request without outputs: the status in the header, no data.
void refuse(CommandCtx &ctx, Answer &a, uint32_t status, const std::string &why);
// The header's session belongs to the connection's registration (requests
// without a body header); otherwise refused with 0x8B.
bool header_session_ok(CommandCtx &ctx, const Request &req, Answer &a);
// The partition the connection registered for.
Partition &own_partition(CommandCtx &ctx);

}  // namespace hsmsim

#endif
