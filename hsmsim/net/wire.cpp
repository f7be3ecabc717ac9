// Message framing and the plain bodies of a server connection, as the
// simulated HSM reads and writes them. Stateless.
#include "wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace hsmsim {

DaemonMsgHeader decode_header(const uint8_t *p) {
    DaemonMsgHeader h;
    // Copied rather than cast, because `p` need not be aligned; it must point at a full header.
    std::memcpy(&h, p, sizeof h);
    return h;
}

// `len` must fit the 16-bit in_len, so 65535 is the longest body the header can describe.
Bytes encode_message(DaemonMsgHeader hdr, const uint8_t *body, size_t len) {
    hdr.in_len = static_cast<uint16_t>(len);
    Bytes out(kHeaderSize + len);
    std::memcpy(out.data(), &hdr, kHeaderSize);
    if (len) std::memcpy(out.data() + kHeaderSize, body, len);
    return out;
}

bool is_e2e_record(const DaemonMsgHeader &hdr) {
    return hdr.status == 0 && hdr.in_len > 0 &&
           (hdr.e2e_msg == kE2eRecord || hdr.e2e_msg == kE2eRecordAlt);
}

// Walks the body front to back, checking each length before reading. Descriptors are appended, so
// `out` must start empty; after a false return it may be partly filled.
bool parse_request_body(const DaemonMsgHeader &hdr, const Bytes &body, RequestBody *out,
                        std::string *why) {
    // This class carries an extra header in front of the request part.
    size_t off = hdr.msg_type == MSG_CLASS_CLUSTER_SM ? CLUSTER_SM_HEADER_SIZE : 0;
    if (body.size() < off + HSM_REQ_PART_SIZE) {
        *why = "request body shorter than its request part";
        return false;
    }
    std::memcpy(&out->part, body.data() + off, HSM_REQ_PART_SIZE);
    off += HSM_REQ_PART_SIZE;
    size_t ndesc = size_t{out->part.n_in} + out->part.n_out;
    if (out->part.n_in > ZYM2_MAX_BUFFERS || out->part.n_out > ZYM2_MAX_BUFFERS ||
        body.size() < off + ndesc * BUF_DESC_SIZE) {
        *why = "buffer descriptors missing or too many";
        return false;
    }
    size_t in_total = 0;
    for (size_t i = 0; i < ndesc; ++i) {
        BufDesc d;
        std::memcpy(&d, body.data() + off + i * BUF_DESC_SIZE, BUF_DESC_SIZE);
        // Inputs come first. With n_in 2 and n_out 1, descriptors 0 and 1 must have kind 0 and
        // descriptor 2 kind 1.
        bool is_input = i < out->part.n_in;
        if (d.kind != (is_input ? 0 : 1)) {
            *why = "descriptor " + std::to_string(i) + " has the wrong direction";
            return false;
        }
        if (is_input) {
            out->in.push_back(d);
            in_total += d.len;
        } else {
            out->out.push_back(d);
        }
    }
    off += ndesc * BUF_DESC_SIZE;
    // Only inputs carry bytes, and the match is exact: inputs of 16 and 32 need just 48 bytes
    // after the descriptors, and one more is refused.
    if (body.size() != off + in_total) {
        *why = "body length " + std::to_string(body.size()) + " does not match its inputs (" +
               std::to_string(off + in_total) + ")";
        return false;
    }
    out->input.assign(body.begin() + static_cast<long>(off), body.end());
    return true;
}

DaemonMsgHeader answer_header(const DaemonMsgHeader &req, uint8_t msg_type, uint32_t status,
                              uint8_t e2e_msg, uint16_t idleness, size_t len) {
    // Fields not set below go back as the request had them, which includes `inconn`. The idleness
    // word travels in cli_unique_id.
    DaemonMsgHeader h = req;
    h.msg_type = msg_type;
    h.status = status;
    h.e2e_msg = e2e_msg;
    h.cli_unique_id = idleness;
    h.in_len = static_cast<uint16_t>(len);
    h.out_len = static_cast<uint16_t>(len);
    h.out_len2 = 0;
    return h;
}

DaemonMsgHeader unsolicited_header(uint8_t msg_type, uint16_t idleness, size_t len) {
    DaemonMsgHeader h{};
    h.msg_type = msg_type;
    h.cli_unique_id = idleness;
    h.inconn = ~uint64_t{0};
    h.in_len = static_cast<uint16_t>(len);
    return h;
}

Bytes encode_utility_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries) {
    Bytes out(kUtilClusterInfoSize, 0);
    size_t n = std::min<size_t>(entries.size(), 32);
    for (size_t i = 0; i < n; ++i) {
        const ClusterEntry &c = entries[i];
        uint8_t *e = out.data() + i * kUtilClusterEntrySize;
        // The buffer starts zeroed and at most 127 bytes are copied, so a long host is cut but
        // keeps its NUL at byte 127.
        std::strncpy(reinterpret_cast<char *>(e), c.host.c_str(), 127);
        put_le16(e + 128, static_cast<uint16_t>(c.zone_id));
        put_le16(e + 130, static_cast<uint16_t>(c.node_id));
        std::strncpy(reinterpret_cast<char *>(e + 132), c.host.c_str(), 127);
        put_le16(e + 260, c.port);
        put_le16(e + 264, c.util_port);
        e[268] = c.enabled ? 1 : 0;
    }
    // The count follows the full table, 32 * 270 = 8640, however few entries are used. Only its
    // low half is written; the high half stays zero.
    put_le32(out.data() + 8640, static_cast<uint32_t>(n));
    put_le32(out.data() + 8648, static_cast<uint32_t>(version));
    return out;
}

Bytes encode_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries) {
    // There is no cap here and the body grows with the list: three entries take 24 + 3 * 148 = 468
    // bytes.
    Bytes out(kClusterHeadSize + kClusterEntrySize * entries.size(), 0);
    put_le32(out.data(), static_cast<uint32_t>(version));
    put_le32(out.data() + 4, static_cast<uint32_t>(entries.size()));
    uint8_t *e = out.data() + kClusterHeadSize;
    for (const ClusterEntry &c : entries) {
        std::strncpy(reinterpret_cast<char *>(e), c.host.c_str(), 127);
        put_le16(e + 128, c.port);
        put_le32(e + 132, static_cast<uint32_t>(c.node_id));
        put_le32(e + 136, static_cast<uint32_t>(c.zone_id));
        e[140] = c.enabled ? 1 : 0;
        // A colon marks an IPv6 literal; an IPv4 address or a host name gets AF_INET. The
        // constants are the build platform's own.
        put_le32(e + 144, c.host.find(':') != std::string::npos ? AF_INET6 : AF_INET);
        e += kClusterEntrySize;
    }
    return out;
}

}  // namespace hsmsim
