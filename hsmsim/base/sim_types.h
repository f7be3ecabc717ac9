// Public records of the simulated HSM: node configuration, fault knobs and
// the observation entries tests read. Plain values; copying is cheap enough
// for test infrastructure and keeps every thread on its own copy.
#ifndef HSMSIM_SIM_TYPES_H
#define HSMSIM_SIM_TYPES_H

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zym2_msg.h"

namespace hsmsim {

// HSM status words the simulator answers with (texts in the status table).
constexpr uint32_t kHsmUnsupportedOpcode = 0x07;
constexpr uint32_t kHsmInvalidInput = 0x81;
constexpr uint32_t kHsmBadState = 0x82;
constexpr uint32_t kHsmInvalidSession = 0x8B;
constexpr uint32_t kHsmInvalidPartition = 0xC5;
constexpr uint32_t kHsmBusy = 187;
constexpr uint32_t kHsmOtherUserLoggedIn = 0x9E;
constexpr uint32_t kHsmUserLoggedIn = 0x9F;
constexpr uint32_t kHsmNotLoggedIn = 0xA0;
constexpr uint32_t kHsmLoginFailure = 0xA3;
constexpr uint32_t kHsmUserLocked = 0xA4;
constexpr uint32_t kHsmInvalidHandle = 0xA8;
constexpr uint32_t kHsmInvalidUserType = 0xDB;
constexpr uint32_t kHsmAuditLogFull = 261;
constexpr uint32_t kHsmTooManyRecords = 0x99;  // a 3DES key at its usage limit
constexpr uint32_t kHsmTagMismatch = 0x12C;    // an authentication tag did not verify
constexpr uint32_t kHsmZeroised = 0x87;        // the HSM is zeroised (not initialised)
constexpr uint32_t kHsmBufferSmall = 183;      // the caller's output space is too small
// The crypto engine's own.
constexpr uint32_t kHsmNotSupported = 0x08;  // an operation this HSM does not carry out
constexpr uint32_t kHsmMacMismatch = 0x0C;   // an HMAC verification failed
constexpr uint32_t kHsmBadLength = 0x0F;     // a decryption of a partial block
constexpr uint32_t kHsmSignatureBad = 0x12;  // an RSA, ECDSA or EdDSA signature did not verify
constexpr uint32_t kHsmCmacMismatch = 0x22;  // a CMAC verification failed
constexpr uint32_t kHsmInternal = 0x80;      // OpenSSL (or its random source) failed

// User types by their numbers on the wire and their short names.
constexpr uint32_t kUserCU = 1, kUserCO = 2, kUserPCO = 3, kUserHMCO = 4, kUserAU = 5,
                   kUserPRECO = 6;
const char *user_type_name(uint32_t type);  // "?" for none of the above
bool user_type_from_name(const std::string &name, uint32_t *out);

// A user a partition starts with.
struct UserSpec {
    std::string name;  // 1..31 characters, unique in its partition
    uint32_t type = kUserCU;
    std::string password;     // 7..32 characters
    bool two_factor = false;  // logs in only with a second-factor block
    uint16_t id = 0;          // 0: its place in the partition's list, counted from 1
};

// What a node holds for the applications of its clients: sessions opened
// by open-session commands, sessions with a login (e2e sessions included),
// crypto contexts, and session (not token) key objects of every partition.
struct ResourceCounts {
    size_t opened_sessions = 0;
    size_t logged_in = 0;
    size_t contexts = 0;
    size_t session_objects = 0;
};

// What a node tells of one user (never its password).
struct UserStatus {
    std::string name;
    uint16_t id = 0;  // the id key ownership and sharing name it by
    uint32_t type = 0;
    uint32_t failures = 0;
    bool locked = false;
    bool two_factor = false;
};

// A partition of a node with its users; a node's own partition that no
// entry names has no users and the default limit.
struct PartitionSpec {
    std::string name;
    uint32_t login_fail_limit = 20;  // 1..20 wrong passwords lock a user
    std::vector<UserSpec> users;
};

// A key a test puts into a partition as it stands: its handle (the object
// number in bits 16-0 and the owning node in bits 31-27), class and type,
// material (a secret's bytes; a private key as PKCS#8 DER, a public key as
// DER SubjectPublicKeyInfo), owner and further attributes as a template in
// the host's encodings. A provisioned key is a token key unless its
// attributes say otherwise.
struct KeyProvision {
    std::string partition;  // "": the node's own
    uint64_t handle = 0;
    uint32_t key_class = 0, key_type = 0;
    std::vector<uint8_t> value;
    std::string owner;                // user name; "": every user of the partition
    std::vector<uint8_t> attributes;  // entries {u32 id; u32 length; value}
    uint32_t mechanism = 0;           // its generation mechanism; 0: not made on an HSM
};

// One object of a node as tests see it, its material included.
struct ObjectListing {
    uint64_t handle = 0;
    uint32_t key_class = 0, key_type = 0;
    bool token = false, tombstoned = false;
    uint16_t owner = 0;
    std::vector<uint16_t> users;
    std::vector<uint8_t> value;       // a secret's bytes, else the key's DER as provisioned
    std::vector<uint8_t> attributes;  // the attribute list as opcode 34 gives it
};

// Outer TLS of a node's listener.
struct OuterTls {
    bool enabled = true;     // false: plain TCP
    bool tls12_only = true;  // renegotiation needs TLS 1.2
    std::string cert, key;   // the node's certificate and key (PEM)
    std::string client_ca;   // CA file that must have issued the daemon's certificate
    bool verify_client = true;
    std::string ciphers;  // empty: the library's list
};

// The end-to-end server inside every connection.
struct E2eTls {
    std::string cert, key;  // RSA certificate issued by the daemon's owner CA
    std::string ciphers;    // empty: the two GCM suites
    std::string client_ca;  // non-empty: ask the daemon for a certificate from this CA
    int curve_nid = 415;    // P-256
    // Non-empty: the owner CA's certificate (PEM), which the node holds as
    // its partition owner certificate (type 4) from the start.
    std::string owner_ca;
};

// What the nodes of one simulated cluster share: the key that masks objects
// moved between nodes, the value of the user KEK every partition holds
// under handle 4, the key that MACs backup precursors and seals exported
// key-backup keys, and the key that signs attestations. The defaults are
// equal on every node, so nodes configured alike form one cluster.
struct ClusterKeys {
    std::vector<uint8_t> masking_key;   // 32 bytes
    std::vector<uint8_t> user_kek;      // 32 bytes
    std::vector<uint8_t> backup_key;    // 32 bytes: MACs precursors, carries exported KBKs
    std::string attestation_key;        // PEM file of an RSA-2048 key; empty: the process's own
    std::vector<uint8_t> firmware_key;  // 32 bytes: HMAC-SHA-256 key of update images' auth data
};
ClusterKeys default_cluster_keys();

struct NodeConfig {
    uint32_t node_id = 0;  // 0..31, unique in the simulated cluster
    uint32_t zone_id = 0;
    std::string address = "127.0.0.1";  // or "::1"
    uint16_t port = 0;                  // 0: the system picks
    uint16_t util_port = 0;             // the management utility's listener; 0: the system picks
    std::string partition = "PARTITION_1";
    uint8_t fips_state = 2;
    uint8_t awpay_mode = 0;
    std::string firmware = "2.09.07.02-sim";
    // The label and serial number texts of the HSM information (148),
    // which the KEK exchange (28) also mixes into its master secret.
    std::string hsm_label = "kestrix";
    std::string hsm_serial = "2.1-SIM0000001";  // starts with the hardware version
    uint16_t idleness = 0;                      // cli_unique_id word on every answer
    // Request records are put back in envelope order before decryption;
    // false processes them as they arrive (an early one then fails).
    bool reorder_records = true;
    uint8_t version[5] = {2, 9, 7, 2, 0};  // answered to the version message
    // What the daemon's resource tracker meets on a node: every
    // registration's sessions count as logged in (commands that need a user
    // still see none); context handles carry these bits 0-9; a 3DES key is
    // refused (153) after this many uses on the node (0: never).
    bool registration_logged_in = false;
    uint16_t context_low_bits = 0;
    uint32_t des3_usage_limit = 0;
    // Quorum tokens: at most this many per partition; approvals named by an
    // approver listed here are refused (as a bad signature would be).
    uint32_t token_limit = 32;
    std::vector<std::string> refused_approvers;
    // Partitions that enforce backup completeness (policy 14): their backups
    // end with the host's digest, which the node checks and signs.
    std::vector<std::string> backup_completeness;
    // An image update that completes answers 250 (reboot needed), not 0.
    bool update_needs_reboot = false;
    // The Secure Machine application of the partition: the cookie a request
    // must carry at bytes 64-95 of its data, and the status its answers give
    // in their header (big-endian at byte 8).
    std::array<uint8_t, 32> sm_cookie{};
    uint32_t sm_status = 0;
    // Send/receive answers carry this many data bytes (none: the request's
    // data echoed); a handshake answer stops after its length word (under
    // the 132 bytes of a whole one); a clean-up is refused with this SM
    // status (0: accepted).
    std::optional<uint32_t> sm_answer_len;
    bool sm_short_handshake = false;
    uint32_t sm_cleanup_status = 0;
    std::vector<PartitionSpec> partitions;  // read once, when the node starts
    // PEM files (a public key, a certificate or a private key) the node
    // checks signatures with: the smart-card utility's second factors
    // (RSA PKCS#1 v1.5, SHA-256 of the password block; empty: any non-zero
    // factor passes), and the daemon's e2e certificate for the
    // mutual-authentication signature of a user authorization (SHA-256 of
    // the block; empty: such a signature is refused).
    std::string second_factor_key;
    std::string mutual_auth_cert;
    ClusterKeys keys = default_cluster_keys();
    OuterTls tls;
    E2eTls e2e;
};

// Packs the idleness word: bit 0 + bits 1-7 management class, bit 8 + bits
// 9-15 crypto class. A missing value leaves its valid bit clear.
uint16_t pack_idleness(std::optional<uint8_t> mgmt, std::optional<uint8_t> crypto);

// Connections of the utility listener are the management utility's
// (Utility); the daemon's come to the main listener.
enum class Role : uint8_t { Unknown, Management, Worker, Utility };
enum class Scope : uint8_t { Any, Management, Worker, Utility };
bool scope_matches(Scope scope, Role role);

// Steps of the handshake an answer fault can target.
enum class Step : uint8_t {
    Version,
    ServerDetails,  // 0xF4
    WorkerInit,     // 0xF5
    Register,       // 'V' 146
    E2eInit,        // 'K' -> 'J'
    E2eHello,       // 'C' -> 'D'
    E2eFinish,      // 'E' -> 'G'
    Authorize,      // 'V' 221
    HsmInfo,        // 'V' 148
    PartitionInfo,  // 'V' 162
    Ping,
    AnyRequest,  // any answer but a ping's
};
const char *step_name(Step step);
bool step_from_name(const std::string &name, Step *out);

// A command by message class and opcode.
struct CommandKey {
    uint8_t msg_type = 0;
    uint16_t opcode = 0;
};

// Changes one answer (or several: `times`, -1 = until cleared).
struct AnswerFault {
    Step step = Step::AnyRequest;
    std::optional<CommandKey> command;  // set: this command's answers, whatever the step
    Scope scope = Scope::Any;
    int times = 1;
    std::optional<uint32_t> header_status;  // e2e steps: sent plain with this status
    std::optional<uint32_t> hsm_status;     // e2e: plaintext status; plain: BE word at body 0
    std::optional<uint8_t> msg_type;        // wrong class
    std::optional<size_t> body_len;         // cut or zero-pad the answer's data to this length
    // A masked-object export answer (length at 16, object from 20) whose
    // object is zero-padded or cut to this length, the field saying so;
    // applied before body_len and patches.
    std::optional<uint32_t> masked_len;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> patches;  // bytes over the data
    bool plain = false;              // an e2e answer sent plain (header status 0)
    bool stall = false;              // no answer at all
    bool not_run = false;            // the command is not run: the answer is hsm_status alone
    std::optional<uint32_t> req_id;  // echoed req_id replaced
    std::optional<uint8_t> unsolicited_before;  // 'U' or 'p' sent right before the answer
    bool other_opcode_first = false;            // plain: a copy with opcode + 1 goes out first
    std::chrono::milliseconds delay{0};         // answer later; pings go on being answered
};

// Changes outgoing end-to-end records of one session.
enum class RecordFaultKind : uint8_t {
    SwapNextTwo,  // the next record goes out after the one that follows it
    Replay,       // record `seq` is sent twice
    Withhold,     // record `seq` goes out `hold` later, the rest on time
    Corrupt,      // one ciphertext byte of record `seq` flipped
    Short,        // record `seq` replaced by `short_len` (1..40) bytes
    Skip,         // the numbering jumps one at record `seq`: it and the ones after carry one more
};
struct RecordFault {
    RecordFaultKind kind = RecordFaultKind::SwapNextTwo;
    Scope scope = Scope::Any;
    uint64_t seq = 0;  // record number within its session; 0 = the next one
    std::chrono::milliseconds hold{0};
    size_t short_len = 16;
};

// Liveness knobs of a node.
struct Liveness {
    bool ignore_pings = false;
    Scope ping_scope = Scope::Any;
    std::chrono::milliseconds ping_delay{0};
    // A slow engine: making an RSA or DSA key pair takes at least this long
    // (the node keeps answering meanwhile).
    std::chrono::milliseconds engine_time{0};
};

// Close a connection once it has received `messages` messages in all,
// counted from its start (handshake messages and pings count), after
// answering the last one. A rule fires once.
struct CloseAfter {
    Scope scope = Scope::Any;
    int worker_index = -1;  // -1: any
    size_t messages = 1;
};

// One server entry of a CLUSTER_INFO message.
struct ClusterEntry {
    std::string host;
    uint16_t port = 0;
    int32_t node_id = 0;
    int32_t zone_id = 0;
    bool enabled = true;
    uint16_t util_port = 0;  // the utility listener's port (the utility's membership answer)
};

// Decoded head of an end-to-end request plaintext.
struct PacketHeader {
    uint32_t session = 0;
    uint16_t req_class = 0, rlen = 0, opcode = 0, param1 = 0, param2 = 0, dlen = 0;
    uint64_t context = 0;
    uint16_t frag0_len = 0, frag1_len = 0;
    bool audit = false, attest = false;
};

enum class ObsKind : uint8_t {
    Accepted,   // a TCP connection came in (note: peer)
    Received,   // a message (records: once decrypted, in sequence order)
    Sent,       // a message the node wrote (header only)
    Gap,        // a record arrived ahead of the one expected (note: numbers)
    Replay,     // a record number already processed arrived again
    Violation,  // the peer broke the protocol (note: what)
    TlsError,   // outer TLS failed (note: the library's reason)
    Closed,     // the connection ended (note: why)
    Acted,      // what a command acted on (note: e.g. "key 0x...")
    Audit,      // an audited request's audit data (note: the data)
    Notice,     // a daemon's notice, never answered (notice: what it said)
};
const char *obs_kind_name(ObsKind kind);

// A daemon's notice to a node (key push, tombstone, op done), as decoded:
// the notice kind is the header's msg_type; integers in the daemon's host
// order. An op-done notice has no body: its header is the answer's.
struct DaemonNotice {
    uint8_t kind = 0;
    uint16_t opcode = 0;
    std::vector<uint64_t> handles;  // key push: 2 (pair second or 0); split: 50
    std::vector<uint32_t> masks;    // key push: 2; split: 1
    uint8_t state = 0;              // 1 created or changed, 2 removed
    bool well_formed = false;       // body of the kind's length
};

struct Observation {
    ObsKind kind = ObsKind::Received;
    std::chrono::steady_clock::time_point at{};
    uint32_t node_id = 0;
    uint64_t conn_id = 0;
    Role role = Role::Unknown;
    int worker_index = -1;
    DaemonMsgHeader header{};
    bool record = false;  // an end-to-end record
    uint64_t seq = 0;     // envelope sequence number of a record
    bool has_packet = false;
    PacketHeader packet{};
    std::string note;
    DaemonNotice notice;  // ObsKind::Notice only
};

// What a handler may ask of the node it runs on, beyond its model: the node
// sits above the commands, so it lends itself to them through this record.
struct NodePeers {
    const void *self = nullptr;
    std::vector<uint8_t> (*utility_cluster_info)(const void *self) =
        nullptr;  // members, with ports
};

}  // namespace hsmsim

#endif
