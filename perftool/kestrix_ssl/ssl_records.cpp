// Record protection on a context: the record state of each direction lives
// at an offset inside the context, added to the handle sent.
#include "ssl_request.h"

using namespace kestrix;

namespace {

constexpr uint16_t kMajorRecord = 0x0d;
constexpr uint32_t kMaxPaddingBlocks = 15;

// The state of the direction that the block ciphers' own offsets serve.
uint64_t cipher_offset(const Cipher &c, uint32_t version) {
    const bool wide = version > 2048;
    if (c.kind == CipherKind::Stream) return wide ? 656 : 496;
    if (c.kind == CipherKind::Block8) return wide ? 456 : 272;
    return wide ? 456 : 304;
}

uint64_t other_offset(uint32_t version) {
    return version > 2048 ? 256 : 176;
}

// Request id, context, length, algorithms: the record calls' checks.
StatusCode record_checks(uint32_t request_type, const uint32_t *request_id, uint64_t context,
                         uint32_t len, bool other_lengths_ok, uint32_t hash_type, uint32_t cipher) {
    if (StatusCode rc = check_type_and_context(request_type, request_id, context)) return rc;
    if (len > kRecordLimit || !other_lengths_ok) return kErrIllegalLength;
    return check_algorithms(hash_type, cipher);
}

uint16_t record_opcode(uint32_t record_kind) {
    return static_cast<uint16_t>(((record_kind & 0xf) << 12) | kMajorRecord);
}

uint32_t encrypted_length(const Cipher &c, uint32_t mac, uint32_t padding_blocks, uint32_t data_len,
                          uint32_t version) {
    uint32_t n = data_len + mac;
    if (c.block) n = (padding_blocks * c.block + data_len + mac + c.block) / c.block * c.block;
    return n + (version > 1 ? c.iv_len : 0);
}

// P from the last byte; P + MAC + 1 within the record, then every one of
// the last P + 1 bytes equal to P (but for version 1).
bool padding_sound(const uint8_t *out, uint32_t len, uint32_t mac, uint32_t version,
                   uint32_t *plain) {
    const uint32_t p = out[len - 1];
    if (p + mac + 1 > len) return false;
    if (version != 1) {
        for (uint32_t i = len - p - 1; i < len; ++i)
            if (out[i] != p) return false;
    }
    *plain = len - p - mac - 1;
    return true;
}

}  // namespace

extern "C" StatusCode Zym2EncryptRecord(uint32_t session, uint32_t request_type, uint64_t context,
                                        uint32_t cipher, uint32_t hash_type, uint32_t version,
                                        uint32_t side, uint32_t record_kind,
                                        uint32_t padding_blocks, const uint8_t *seq,
                                        const uint8_t *iv, uint32_t data_len, const uint8_t *data,
                                        uint16_t *encrypted_len, uint8_t *output,
                                        uint32_t *request_id) {
    // The padding blocks have four bits of the word; more would change
    // the version the word names.
    if (StatusCode rc = record_checks(request_type, request_id, context, data_len,
                                      padding_blocks <= kMaxPaddingBlocks, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const uint64_t offset = side != 0 ? other_offset(version) : cipher_offset(c, version);
    const uint32_t enc =
        encrypted_length(c, mac_length(c, hash_type), padding_blocks, data_len, version);
    if (encrypted_len) *encrypted_len = static_cast<uint16_t>(enc);
    SslRequest r(session, request_type, record_opcode(record_kind), kClassData, context + offset);
    r.params(static_cast<uint16_t>(hash_type | (padding_blocks << 8) | (cipher << 3) |
                                   (version * 4) | wide_hash_bits(version, hash_type)),
             0);
    if (version > 1) {
        r.in(seq, 8);
        if (c.iv_len) r.in(iv, c.iv_len);
    }
    r.in(data, data_len);
    if (has_extra(version)) r.out(nullptr, 8);
    r.out(output, enc);
    return r.send(request_id);
}

extern "C" StatusCode Zym2DecryptRecord(uint32_t session, uint32_t request_type, uint64_t context,
                                        uint32_t cipher, uint32_t hash_type, uint32_t version,
                                        uint32_t side, uint32_t record_kind, const uint8_t *seq,
                                        const uint8_t *iv, uint32_t record_len,
                                        const uint8_t *record, uint16_t *plain_len, uint8_t *output,
                                        uint32_t *request_id) {
    if (StatusCode rc =
            record_checks(request_type, request_id, context, record_len, true, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const uint32_t mac = mac_length(c, hash_type);
    // The two blocks before the end, and the MAC of a record without
    // padding, must lie inside the record.
    if (c.block ? record_len < 2 * c.block : record_len < mac) return kErrIllegalLength;
    const uint64_t offset = side == 1 ? cipher_offset(c, version) : other_offset(version);
    SslRequest r(session, request_type, record_opcode(record_kind), kClassData, context + offset);
    r.params(static_cast<uint16_t>(hash_type | 0x80 | (cipher << 3) | (version * 4) |
                                   wide_hash_bits(version, hash_type)),
             0);
    if (version > 1) {
        r.in(seq, 8);
        if (c.iv_len) r.in(iv, c.iv_len);
    }
    if (c.block) r.in(record + record_len - 2 * c.block, 2 * c.block);
    r.in(record, record_len);
    if (has_extra(version) && c.kind != CipherKind::Aead) r.out(nullptr, c.block + 8);
    r.out(output, record_len);
    StatusCode rc = r.send(request_id);
    if (rc != 0 || request_type == 1) return rc;
    uint32_t plain = record_len - mac;
    // Without the output the padding is unknown, but a record that cannot
    // hold the MAC and the padding-length byte is bad for every P.
    if (c.block &&
        (output ? !padding_sound(output, record_len, mac, version, &plain) : mac + 1 > record_len))
        return kBadPadding;
    if (plain_len) *plain_len = static_cast<uint16_t>(plain);
    return 0;
}
