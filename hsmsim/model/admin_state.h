// What a node keeps for its administration: the initialisation and FIPS
// state, configuration values, policies and the pre-generation cache
// template as set, the audit log, the canned dumps and logs, and per
// partition its limits, private data area and handle-digest versions. Part
// of the node's model (loop thread only).
#ifndef HSMSIM_ADMIN_STATE_H
#define HSMSIM_ADMIN_STATE_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace hsmsim {

// Limits and modes a partition was created or resized with.
struct PartitionSettings {
    uint32_t key_store_size = 1024;
    uint32_t ssl_contexts = 1024;
    uint8_t accelerators = 1;
    uint32_t policy = 0;  // from the create flags (bits 0, 1, 4; bit 2 the SM capability)
    uint8_t extra = 0;
    std::string second;           // the create's second text
    std::optional<uint8_t> fips;  // the partition's FIPS byte; unset: the HSM's state
    uint8_t approval = 0;         // bit 2 set, bits 1-0 the mode
    bool pmcc = false;
    std::vector<uint8_t> masking_key;  // set by cloning; empty: the cluster's
};

constexpr size_t kMaxPrivateData = 1 << 20;  // bytes a partition's private data area holds

// The private data area: committed bytes, and a write in progress (its
// chunks must come in position order and at consecutive offsets).
struct PrivateData {
    Bytes data;
    bool writing = false;
    uint32_t total = 0, base = 0;
    Bytes pending;
};

// Version of one kind of handle digest: bumped whenever the sorted handles
// differ from the ones the last digest covered.
struct DigestVersion {
    std::vector<uint32_t> handles;
    uint64_t version = 0;
    uint64_t bump(std::vector<uint32_t> now);
};

constexpr size_t kAuditRecordLen = 128;
using AuditRecord = std::array<uint8_t, kAuditRecordLen>;

// The audit log: one record per management command, numbered from 1. At
// capacity the oldest goes, unless the log is set to refuse (then
// management commands get 261 until a checkpoint is acknowledged).
struct AuditLog {
    std::deque<AuditRecord> records;
    uint64_t next_seq = 1;
    uint64_t acked = 0;  // last sequence number an acknowledged checkpoint covered
    size_t capacity = 4096;
    bool refuse_when_full = false;
    struct Checkpoint {
        bool valid = false;
        uint64_t last = 0;
        uint8_t value[32] = {};
    } checkpoint;  // the last one signed

    uint64_t first_seq() const { return next_seq - records.size(); }
    uint64_t last_seq() const { return next_seq - 1; }
    size_t unacknowledged() const;
    bool full() const { return refuse_when_full && unacknowledged() >= capacity; }
    void append(AuditRecord r);  // r's bytes 0-7 receive its sequence number
    const AuditRecord *find(uint64_t seq) const;
};

// An image update in progress: begin (150), chunks (5), end (151) with one
// flag word (the bootloader's bit 1 only in the begin).
struct ImageUpdate {
    bool running = false;
    uint32_t flags = 0;
    Bytes image;
};

// A Secure Machine application update in progress (289-291).
struct AppUpdate {
    bool running = false;
    uint32_t size = 0;
    Bytes image;
};

// Certificate authentication between two partitions and the cloning that
// follows it: this node's ephemeral P-256 key and randoms, the key agreed
// (SHA-256 over the shared secret, the source's and the target's random),
// and the cloning stage reached.
struct CloneState {
    std::shared_ptr<EVP_PKEY> ephemeral;
    Bytes own_kx;  // its public point, uncompressed
    Bytes source_random, target_random;
    bool source = false;          // this node is the source of the agreement
    std::vector<uint8_t> agreed;  // empty until the agreement completes
    int stage = 0;                // the last cloning stage done (80-83), 0 none
    Bytes source_start, target_start;
    void clear();  // back to none, the agreed key wiped
};

// The admin part of the node's model.
struct AdminState {
    bool zeroised = false;
    bool init_pending = false;  // initialised, the end (149) not yet seen
    // An initialisation has ended since the last zeroisation: the utility
    // may register again on a connection it registered before.
    bool initialised_again = false;
    std::optional<int32_t> fips_state;  // unset: the node configuration's
    std::optional<std::string> label;   // unset: the node configuration's
    std::string group_id = "group0";
    std::optional<uint32_t> node_id;  // unset: the node's own
    uint32_t min_password = 8, max_password = 32;
    Bytes init_config;                    // the last initialisation record applied (168 bytes)
    std::map<uint32_t, uint32_t> config;  // opcode 228: type -> value
    Bytes pregen_template;                // opcode 310
    std::map<uint32_t, Bytes> policies;   // opcode 113: type -> value bytes
    uint32_t slave_config = 0;
    bool shutdown = false;  // the node goes down once the answer is out
    Bytes debug_dump;       // served in 4096-byte pieces, then refused
    size_t dump_at = 0;
    std::map<std::pair<uint32_t, uint32_t>, Bytes> core_files;  // (selector, index)
    std::string error_log;
    AuditLog audit;
    ImageUpdate update;
    AppUpdate app_update;
    // Versions an accepted update installed; unset: the configuration's.
    std::optional<std::string> firmware, bootloader, sm_version;
    Bytes fw_signing_key, fw_update_control;  // 257 and 308 as they came
    // Certificates stored by owner type (DER); PARTITION_TA ones by slot
    // with their version.
    std::map<uint32_t, Bytes> certs;
    std::map<uint32_t, std::pair<uint32_t, Bytes>> ta_certs;
    Bytes source_random;                 // the last 64 bytes sub-command 5 handed out
    std::shared_ptr<EVP_PKEY> node_key;  // the key of the node's own certificates
    // Bytes laid over the information records after they are built, by
    // record (148 HSM, 162 partition) and offset in the record: tests give
    // an answer values the node would never send.
    std::map<uint32_t, std::map<uint32_t, uint8_t>> info_overlay;
    CloneState clone;

    AdminState();  // the canned dump, core files and error log
};

// The default crypto officer an initialisation leaves in the node's
// partition; its password is the initialisation's default group password.
constexpr const char *kDefaultCryptoOfficer = "admin";

}  // namespace hsmsim

#endif
