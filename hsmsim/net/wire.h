// The simulator's own reading and writing of messages on a server
// connection: framing, the ordinary request body, answer headers and the
// CLUSTER_INFO body. Pure functions over byte buffers; no state.
#ifndef HSMSIM_WIRE_H
#define HSMSIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_types.h"
#include "zym2_msg.h"

namespace hsmsim {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 56;
constexpr uint8_t kMsgPing = 3;
constexpr uint8_t kMsgVersion = 11;
constexpr uint8_t kMsgServerDetails = 0xF4;
constexpr uint8_t kMsgWorkerInit = 0xF5;
constexpr uint8_t kE2ePlain = 0, kE2eHandshake = 1, kE2eRecord = 2, kE2eRecordAlt = 3;
constexpr uint8_t kFlagExtraInfo = 0x10;

inline uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t *p) {
    return get_le32(p) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One whole message as it stood on the wire.
struct Message {
    DaemonMsgHeader hdr{};
    Bytes body;
};

// Header from 56 bytes in host order.
DaemonMsgHeader decode_header(const uint8_t *p);
// Header followed by its body; in_len is set from the body's size.
Bytes encode_message(DaemonMsgHeader hdr, const uint8_t *body, size_t len);

// A message is an end-to-end record exactly when its status is 0, it has a
// body and its e2e marker is 2 or 3.
bool is_e2e_record(const DaemonMsgHeader &hdr);

// The ordinary request body behind the header (request part, descriptors,
// input bytes), in host order.
struct RequestBody {
    HsmReqPart part{};
    std::vector<BufDesc> in, out;
    Bytes input;  // all input bytes, in input order
};
// False with the reason when the body is not a well-formed request body.
bool parse_request_body(const DaemonMsgHeader &hdr, const Bytes &body, RequestBody *out,
                        std::string *why);

// The answer header for a request: the request's header echoed with status,
// class, e2e marker and idleness word set; in_len and out_len follow `len`.
DaemonMsgHeader answer_header(const DaemonMsgHeader &req, uint8_t msg_type, uint32_t status,
                              uint8_t e2e_msg, uint16_t idleness, size_t len);
// Header of a message the node sends on its own: plain, status 0, no cookie,
// `inconn` -1.
DaemonMsgHeader unsolicited_header(uint8_t msg_type, uint16_t idleness, size_t len);

// CLUSTER_INFO body: LE version and count, 16 unread bytes, 148-byte entries.
constexpr size_t kClusterEntrySize = 148;
constexpr size_t kClusterHeadSize = 24;
Bytes encode_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries);
// The management utility's membership answer (raw class 39): 32 entries of
// 270 bytes {host[128]; u16 zone; u16 node; back-channel host[128]; u16
// main, back-channel and utility ports; 2; enabled; 1}, then u64 count and
// i32 version, little-endian; entries beyond 32 are dropped.
constexpr size_t kUtilClusterInfoSize = 8656, kUtilClusterEntrySize = 270;
Bytes encode_utility_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries);

}  // namespace hsmsim

#endif
