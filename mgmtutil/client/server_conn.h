// One HSM server of the management utility and the cluster membership
// answer. Threads: the shell thread owns every field and changes slots; the
// keepalive thread touches a server only while it holds the server's mutex
// (taken with try-lock), and then only closes its link and marks it
// disconnected. Fields both threads read without that lock are atomics.
#ifndef AMBERW_SERVER_CONN_H
#define AMBERW_SERVER_CONN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mgmt_config.h"
#include "server_link.h"

namespace amberw {

struct E2eHandle;

// 270-byte member entry of a ClusterInfo (HSM byte order, used as is).
struct ClusterNodeEntry {
    char hostname[128];
    uint16_t zoneid;
    uint16_t nodeid;
    char back_channel_ip[128];
    uint16_t main_channel_port;
    uint16_t back_channel_port;
    uint16_t util_channel_port;
    uint8_t unused[2];
    uint8_t enabled;
    uint8_t pad;
};

// 8656-byte answer of raw class 39.
struct ClusterInfo {
    ClusterNodeEntry nodes[kMaxServers];
    uint64_t count;
    int32_t version;
    uint8_t pad[4];
};

static_assert(sizeof(ClusterNodeEntry) == 270, "member entry size");
static_assert(offsetof(ClusterNodeEntry, zoneid) == 128, "zoneid");
static_assert(offsetof(ClusterNodeEntry, nodeid) == 130, "nodeid");
static_assert(offsetof(ClusterNodeEntry, back_channel_ip) == 132, "back_channel_ip");
static_assert(offsetof(ClusterNodeEntry, main_channel_port) == 260, "main_channel_port");
static_assert(offsetof(ClusterNodeEntry, back_channel_port) == 262, "back_channel_port");
static_assert(offsetof(ClusterNodeEntry, util_channel_port) == 264, "util_channel_port");
static_assert(offsetof(ClusterNodeEntry, enabled) == 268, "enabled");
static_assert(sizeof(ClusterInfo) == 8656, "cluster info size");
static_assert(offsetof(ClusterInfo, count) == 8640, "count");
static_assert(offsetof(ClusterInfo, version) == 8648, "version");

// The login nonce as the password encryption reads it: its length, then
// the bytes from offset 8.
struct NonceBlock {
    uint16_t nonce_len;
    uint8_t reserved[6];
    uint8_t nonce[128];
};
static_assert(offsetof(NonceBlock, nonce) == 8, "nonce offset");

// What a session start fills and a disconnection clears.
struct SessionFields {
    uint32_t app_id;  // wire byte order
    uint32_t quiet_handshake;
    NonceBlock nonce;
    uint32_t logged_in;
    uint32_t session_id;  // as received
    uint32_t hsm_info_word;
    char user_name[256];
    char user_type[16];
};

constexpr uint32_t kQuietHandshake = 0x1234;
constexpr size_t kKeyHandleSlots = 102400;

struct ServerConn {
    ServerConfig *config = nullptr;  // owned
    uint8_t handshake_key[32] = {};
    char partition_name[16] = {};
    uint32_t node_id = 0;
    SessionFields sess{};
    uint8_t hsm_info[712] = {};
    uint8_t partition_info[248] = {};
    uint32_t cert_flags = 0;
    ServerLink link{};
    std::mutex mutex;
    std::atomic<int64_t> last_activity{0};  // keepalive clock, microseconds
    std::atomic<int64_t> last_ping{0};
    E2eHandle *e2e = nullptr;
    int32_t id = -1;
    std::atomic<uint32_t> connected{0};
    // Set when the link was closed by the keepalive: the shell thread still
    // has to free the link's TLS objects, the e2e handle and key handles.
    std::atomic<uint32_t> needs_release{0};
    uint32_t restore_failed = 0;
    uint32_t session_handle = 0;
    uint32_t limited_mode = 0;
    uint64_t *key_handles = nullptr;
    int32_t key_handle_count = 0;
    uint8_t flags = 0;
};

// Offsets of the partition information record the session start reads.
constexpr size_t kPartitionFipsOffset = 48;
constexpr size_t kPartitionAwpayOffset = 162;
inline uint8_t partition_fips_state(const ServerConn *s) {
    return s->partition_info[kPartitionFipsOffset];
}
inline uint8_t partition_awpay_state(const ServerConn *s) {
    return s->partition_info[kPartitionAwpayOffset];
}

}  // namespace amberw

#endif
