// The HSM side of the end-to-end record and packet layouts: splitting a
// request record, decoding a request plaintext, building a response.
// Stateless; every check names what was wrong.
#include "e2e_packet.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace hsmsim {

namespace {

// Expected at byte 24 of a request fragment's head; a response has its status there instead.
constexpr uint8_t kPacketFlags = 0xC0;

std::string num(size_t v) {
    return std::to_string(v);
}

// Checks the fixed bytes 0-31 of a fragment head.
bool check_fixed(const uint8_t *h, uint8_t frag_index, std::string *why) {
    for (int i = 0; i < 16; ++i) {
        if (h[i] != 0) {
            *why = "packet head byte " + num(i) + " not zero";
            return false;
        }
    }
    // The fragment length at bytes 22-23 is left to decode_request_packet, which can compare it
    // with the total.
    if (get_be32(h + 16) != 0xFFFFFFFFu || h[21] != 0 || h[24] != kPacketFlags || h[25] || h[26] ||
        h[27] || h[29] || h[30]) {
        *why = "packet head fixed bytes wrong";
        return false;
    }
    // The caller passes the index it expects, 0 for the first head and 1 for the second.
    if (h[20] != frag_index) {
        *why = "fragment index " + num(h[20]) + ", expected " + num(frag_index);
        return false;
    }
    // These two bytes may vary: decode_request_packet turns byte 28 into audit and byte 31 into
    // attest, where 2 means set.
    if (h[28] > 1 || (h[31] != 0 && h[31] != 2)) {
        *why = "packet flag bytes 28/31 out of range";
        return false;
    }
    return true;
}

}  // namespace

// On success tls_body points into body, so body has to outlive *out and stay unmodified. On
// failure *out may be partly filled.
bool split_request_record(const DaemonMsgHeader &hdr, const Bytes &body, RecordParts *out,
                          std::string *why) {
    size_t off = 0;
    if (hdr.daemon_flags & kFlagExtraInfo) {
        if (body.size() < kExtraInfoSize) {
            *why = "extra block announced but body too short";
            return false;
        }
        const uint8_t *x = body.data();
        // The extra block is little-endian; its key handle starts at byte 12 and ends the 20
        // bytes.
        if (get_le16(x) != 1 || get_le16(x + 2) != 0 || get_le32(x + 4) != 8 ||
            get_le32(x + 8) != 0) {
            *why = "extra block head wrong";
            return false;
        }
        out->has_extra = true;
        out->extra_key_handle = get_le64(x + 12);
        off = kExtraInfoSize;
    }
    // Asks for at least one byte of plaintext: 28 + 24 + 1 = 53 bytes, or 73 with the extra block.
    // The envelope reads below rely on this.
    if (body.size() < off + kEnvelopeSize + kRecordOverhead + 1) {
        *why = "record of " + num(body.size()) + " bytes too short for envelope and body";
        return false;
    }
    const uint8_t *e = body.data() + off;
    // The sequence is big-endian, while the three lengths from byte 16 on are little-endian.
    out->env.seq = get_be64(e);
    for (int i = 8; i < 16; ++i) {
        if (e[i] != 0) {
            *why = "envelope bytes 8-15 not zero";
            return false;
        }
    }
    out->env.body_len = get_le32(e + 16);
    out->env.reply_len = get_le32(e + 20);
    out->env.reply_frag2 = get_le32(e + 24);
    out->tls_body = e + kEnvelopeSize;
    out->tls_len = body.size() - off - kEnvelopeSize;
    // An exact match, so bytes after the record are refused just like a record cut short.
    if (out->env.body_len != out->tls_len) {
        *why = "envelope announces " + num(out->env.body_len) + " bytes, record body has " +
               num(out->tls_len);
        return false;
    }
    if (out->tls_len > kMaxPlaintext + kRecordOverhead) {
        *why = "record body larger than one TLS record";
        return false;
    }
    return true;
}

// len has to fit 16 bits, as the cast drops anything higher; split_request_record lets through at
// most 16384 + 24 = 16408.
Bytes tls_record_from_body(const uint8_t *body, size_t len) {
    Bytes rec(5 + len);
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    put_be16(rec.data() + 3, static_cast<uint16_t>(len));
    std::memcpy(rec.data() + 5, body, len);
    return rec;
}

// Expects a packet filled by decode_request_packet, where dlen equals data.size(), and keeps the
// two equal. The fragment lengths in the head keep their wire values.
bool take_audit_block(RequestPacket *packet, Bytes *audit, std::string *why) {
    static const uint8_t kTrailer[4] = {0xDE, 0xAD, 0xDE, 0xAD};
    Bytes &d = packet->data;
    if (d.size() < 16) {
        *why = "audited packet with " + num(d.size()) + " data bytes";
        return false;
    }
    // The first word does not count itself, hence the 4: with 100 audit bytes it reads 116 and the
    // block is 120. The sum is 64-bit so that a word near 0xFFFFFFFF cannot wrap to a small block.
    const uint64_t block = uint64_t{get_be32(d.data())} + 4;
    const uint32_t n = get_be32(d.data() + 8);
    // The two size tests come before memcmp because together they prove that the trailer at 12 + n
    // lies inside the data.
    if (block > d.size() || block != uint64_t{n} + 16 + 4 ||
        std::memcmp(d.data() + 12 + n, kTrailer, sizeof kTrailer) != 0) {
        *why = "audit block of " + num(block) + " bytes with " + num(n) + " data bytes in " +
               num(d.size());
        return false;
    }
    // Copied before the erase, which shifts the remaining data to the front.
    audit->assign(d.begin() + 12, d.begin() + 12 + n);
    d.erase(d.begin(), d.begin() + static_cast<long>(block));
    packet->head.dlen = static_cast<uint16_t>(packet->head.dlen - block);
    return true;
}

// Sizes are tested before the bytes they cover are read. The head is filled along the way, so on
// failure *out may hold partial values.
bool decode_request_packet(const Bytes &plain, RequestPacket *out, std::string *why) {
    if (plain.size() < kPacketHeadSize) {
        *why = "plaintext of " + num(plain.size()) + " bytes shorter than its head";
        return false;
    }
    const uint8_t *h = plain.data();
    if (!check_fixed(h, 0, why)) return false;
    PacketHeader &p = out->head;
    p.frag0_len = get_be16(h + 22);
    p.audit = h[28] == 1;
    p.attest = h[31] == 2;
    p.session = get_be32(h + 32);
    p.req_class = get_be16(h + 36);
    p.rlen = get_be16(h + 38);
    p.opcode = get_be16(h + 40);
    p.param1 = get_be16(h + 42);
    p.param2 = get_be16(h + 44);
    p.dlen = get_be16(h + 46);
    p.context = get_be64(h + 48);
    // Both lengths must match dlen exactly; a packet without data is 56 bytes long and gives empty
    // data.
    if (p.dlen <= kFragMax) {
        if (p.frag0_len != p.dlen || plain.size() != kPacketHeadSize + p.dlen) {
            *why = "one-fragment packet: frag_len " + num(p.frag0_len) + ", dlen " + num(p.dlen) +
                   ", plaintext " + num(plain.size());
            return false;
        }
        out->data.assign(plain.begin() + kPacketHeadSize, plain.end());
        return true;
    }
    // 88 is the 56-byte head plus the 32-byte second head: dlen 10000 needs 10088 bytes, and the
    // largest dlen, 16296, fills one TLS record of 16384. Passing this test also guarantees that
    // the second head can be read.
    if (p.dlen > kMaxTwoFragData || p.frag0_len != kFragMax ||
        plain.size() != size_t{p.dlen} + 88) {
        *why = "two-fragment packet: frag_len " + num(p.frag0_len) + ", dlen " + num(p.dlen) +
               ", plaintext " + num(plain.size());
        return false;
    }
    const uint8_t *h2 = plain.data() + kFrag2Offset;
    if (!check_fixed(h2, 1, why)) return false;
    // Bytes 24-31 hold the flags with the audit and attest marks, so both fragments must agree on
    // them.
    if (std::memcmp(h2 + 24, h + 24, 8) != 0) {
        *why = "second fragment head differs from the first";
        return false;
    }
    p.frag1_len = get_be16(h2 + 22);
    // For dlen 10000 this has to be 10000 - 8872 = 1128.
    if (p.frag1_len != p.dlen - kFragMax) {
        *why =
            "second fragment length " + num(p.frag1_len) + ", expected " + num(p.dlen - kFragMax);
        return false;
    }
    // The first fragment is full here and ends right where the second head starts; those 32 head
    // bytes are left out of the joined data.
    out->data.assign(plain.begin() + kPacketHeadSize, plain.begin() + kFrag2Offset);
    out->data.insert(out->data.end(), plain.begin() + kFrag2Data, plain.end());
    return true;
}

Bytes encode_response_packet(uint32_t status, const Bytes &data) {
    size_t n = std::min(data.size(), kMaxTwoFragData);
    size_t f0 = std::min(n, kFragMax);
    // The zero fill supplies the head bytes not set below, fragment index 0 among them. 9000 data
    // bytes give 9088: 8872 in the first fragment, 128 in the second, and 88 of heads.
    Bytes out(n <= kFragMax ? kPacketHeadSize + n : n + 88, 0);
    put_be16(out.data() + 22, static_cast<uint16_t>(f0));
    put_be32(out.data() + 24, status);
    // Skipped without data, since memcpy must not be given the null pointer an empty buffer may
    // return.
    if (f0) std::memcpy(out.data() + kPacketHeadSize, data.data(), f0);
    if (n > kFragMax) {
        uint8_t *h2 = out.data() + kFrag2Offset;
        h2[20] = 1;
        put_be16(h2 + 22, static_cast<uint16_t>(n - kFragMax));
        std::memcpy(out.data() + kFrag2Data, data.data() + kFragMax, n - kFragMax);
    }
    return out;
}

// The sequence follows the record body here, whereas a request carries it in the envelope in
// front.
Bytes response_record_body(const Bytes &tls_body, uint64_t seq) {
    Bytes out(tls_body);
    out.resize(tls_body.size() + 8);
    put_be64(out.data() + tls_body.size(), seq);
    return out;
}

// The sizes include the packet heads. rlen 100 gives 156 and 0. rlen 10000 gives 8928 and 1160,
// because 8840 is 8872 less the 32-byte second head; the sum, 10088, is what
// encode_response_packet builds for as many bytes.
void expected_reply_sizes(uint16_t rlen, uint32_t *rlen1, uint32_t *rlen2) {
    if (rlen <= kFragMax) {
        *rlen1 = rlen + 56u;
        *rlen2 = 0;
    } else {
        *rlen1 = kFrag2Offset;
        *rlen2 = rlen - 8840u;
    }
}

bool envelope_matches_packet(const Envelope &env, const PacketHeader &head, std::string *why) {
    uint32_t rlen1 = 0, rlen2 = 0;
    expected_reply_sizes(head.rlen, &rlen1, &rlen2);
    // The total includes the 24 bytes of record overhead but the second size does not: rlen 10000
    // needs 10112 and 1160.
    if (env.reply_len != rlen1 + rlen2 + kRecordOverhead || env.reply_frag2 != rlen2) {
        *why = "envelope announces reply " + num(env.reply_len) + "/" + num(env.reply_frag2) +
               " for rlen " + num(head.rlen);
        return false;
    }
    return true;
}

}  // namespace hsmsim
