// End-to-end record layout as the HSM side sees it: the request record
// (optional extra block, envelope, TLS record body), the request plaintext
// with its fragments, the response plaintext and the response record body.
// Pure functions; all multi-byte fields are as the wire has them.
#ifndef HSMSIM_E2E_PACKET_H
#define HSMSIM_E2E_PACKET_H

#include <string>

#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

constexpr size_t kExtraInfoSize = 20;
constexpr size_t kEnvelopeSize = 28;
constexpr size_t kPacketHeadSize = 56;
constexpr size_t kFragMax = 8872;      // data bytes of the first fragment
constexpr size_t kFrag2Offset = 8928;  // second fragment's 32-byte head
constexpr size_t kFrag2Data = 8960;    // second fragment's data
constexpr size_t kMaxTwoFragData = 16296;
constexpr size_t kMaxPlaintext = 16384;  // one TLS record
constexpr size_t kRecordOverhead = 24;   // explicit nonce + GCM tag

struct Envelope {
    uint64_t seq = 0;
    uint32_t body_len = 0;     // plaintext + 24, as announced
    uint32_t reply_len = 0;    // rlen1 + rlen2 + 24
    uint32_t reply_frag2 = 0;  // rlen2
};

// A request record split into its parts. `tls_body` points into the body.
struct RecordParts {
    bool has_extra = false;
    uint64_t extra_key_handle = 0;
    Envelope env;
    const uint8_t *tls_body = nullptr;
    size_t tls_len = 0;
};
// False with the reason when the record is malformed (sizes, extra block,
// envelope length that disagrees with the body).
bool split_request_record(const DaemonMsgHeader &hdr, const Bytes &body, RecordParts *out,
                          std::string *why);

// The 5-byte TLS 1.2 application-data header put back in front of a body.
Bytes tls_record_from_body(const uint8_t *body, size_t len);

struct RequestPacket {
    PacketHeader head;
    Bytes data;  // both fragments joined
};
// Decodes and checks a request plaintext: fixed bytes, fragment lengths and
// the second fragment's head.
bool decode_request_packet(const Bytes &plain, RequestPacket *out, std::string *why);

// The audit block a packet marked audited carries in front of its data:
// BE32 block length less 4, 4 bytes, BE32 n, n bytes of audit data, then
// DE AD DE AD and 4 bytes (n + 20 in all). Takes it off `data` (and its size off dlen) and gives the
// audit data; false with the reason when the block is not well formed.
bool take_audit_block(RequestPacket *packet, Bytes *audit, std::string *why);

// Response plaintext: 56-byte head (BE f0 at 22, BE status at 24), data from
// 56, and above 8872 data bytes a second head at 8928 (BE f1 at 8950) with
// the rest from 8960. Data longer than 16296 bytes is cut.
Bytes encode_response_packet(uint32_t status, const Bytes &data);

// Response record body: TLS record body followed by the BE u64 sequence.
Bytes response_record_body(const Bytes &tls_body, uint64_t seq);

// True when the envelope announces the reply sizes the packet's rlen asks for.
bool envelope_matches_packet(const Envelope &env, const PacketHeader &head, std::string *why);

// Reply sizes the envelope announces for a request `rlen` (rlen1, rlen2).
void expected_reply_sizes(uint16_t rlen, uint32_t *rlen1, uint32_t *rlen2);

}  // namespace hsmsim

#endif
