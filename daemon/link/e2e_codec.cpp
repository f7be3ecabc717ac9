// Byte layout of the end-to-end channel (see e2e_codec.h). Pure functions;
// every write stays inside the sizes the header documents.
#include "e2e_codec.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace {

// Lays out request plaintexts and the framing around their records, and takes response plaintexts
// apart again; encryption happens elsewhere. For a request, e2e_fit judges the length,
// e2e_build_request_packet returns the plaintext size, and that size goes into e2e_put_envelope
// together with the two values from e2e_reply_sizes. For a response, e2e_response_seq reads the
// number behind the record, and e2e_parse_response works on the decrypted bytes.
constexpr const char *kSuites[] = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"};

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Bytes 0-31 of a head: the part the second fragment's head repeats.
void put_head_prefix(uint8_t *h, const E2ePacketFields &f, uint8_t frag_index, uint16_t frag_len) {
    // Clearing first leaves zeros in the bytes not set below: 0-15, 21, 25-27, 29 and 30.
    std::memset(h, 0, 32);
    put_be32(h + 16, 0xFFFFFFFFu);
    h[20] = frag_index;
    put_be16(h + 22, frag_len);
    h[24] = 0xC0;
    h[28] = f.audit ? 1 : 0;
    h[31] = f.attest ? 0x02 : 0;
}

}  // namespace

bool is_valid_e2e_cipher_suite(const char *name) {
    if (!name) return false;
    for (const char *s : kSuites)
        if (std::strcmp(name, s) == 0) return true;
    return false;
}

bool is_e2e_ecdhe_cipher(const char *name) {
    return is_valid_e2e_cipher_suite(name);
}

E2eFit e2e_fit(uint32_t len, bool crypto_class) {
    if (len <= E2E_FRAG_MAX) return E2eFit::OneFragment;
    // The buffer limit is tested before the two-fragment limit: for a crypto class 17000 gives
    // OverLimit and 17777 gives TooBig.
    if (!crypto_class || len > E2E_PACKET_BUF_SIZE) return E2eFit::TooBig;
    if (len <= E2E_TWO_FRAG_MAX) return E2eFit::TwoFragments;
    return E2eFit::OverLimit;
}

// Example: 9000 data bytes give 8960 + 128 = 9088.
uint32_t e2e_packet_size(uint16_t dlen) {
    return dlen <= E2E_FRAG_MAX ? E2E_PACKET_HEAD_SIZE + dlen
                                : E2E_FRAG2_DATA_OFFSET + (dlen - E2E_FRAG_MAX);
}

// Example: dlen 9000 with data_len 8900 puts 8872 bytes into the first fragment, then 28 bytes and
// 100 zeros into the second, and returns 9088.
uint32_t e2e_build_request_packet(const E2ePacketFields &f, const uint8_t *data, size_t data_len,
                                  uint8_t *out) {
    // This limit keeps the writes within 8960 + 7424 = 16384 bytes.
    const uint32_t dlen = std::min<uint32_t>(f.dlen, E2E_TWO_FRAG_MAX);
    const uint32_t frag0 = std::min<uint32_t>(dlen, E2E_FRAG_MAX);
    const uint32_t frag1 = dlen - frag0;
    const size_t have = data ? std::min<size_t>(data_len, dlen) : 0;

    uint8_t *h = out;
    put_head_prefix(h, f, 0, static_cast<uint16_t>(frag0));
    put_be32(h + 32, f.session_handle);
    put_be16(h + 36, f.req_class);
    put_be16(h + 38, f.rlen);
    put_be16(h + 40, f.opcode);
    put_be16(h + 42, f.param1);
    put_be16(h + 44, f.param2);
    put_be16(h + 46, f.dlen);
    put_be64(h + 48, f.context);

    uint8_t *d0 = out + E2E_PACKET_HEAD_SIZE;
    const size_t c0 = std::min<size_t>(have, frag0);
    if (c0) std::memcpy(d0, data, c0);
    std::memset(d0 + c0, 0, frag0 - c0);
    if (frag1 == 0) return E2E_PACKET_HEAD_SIZE + frag0;

    put_head_prefix(out + E2E_FRAG2_HEAD_OFFSET, f, 1, static_cast<uint16_t>(frag1));
    uint8_t *d1 = out + E2E_FRAG2_DATA_OFFSET;
    const size_t c1 = have - c0;
    if (c1) std::memcpy(d1, data + c0, c1);
    std::memset(d1 + c1, 0, frag1 - c1);
    return E2E_FRAG2_DATA_OFFSET + frag1;
}

// rlen2 counts the second head as well: rlen 9000 gives 8928 and 160, together the 9088 bytes of
// the whole reply plaintext.
void e2e_reply_sizes(uint16_t rlen, uint32_t *rlen1, uint32_t *rlen2) {
    if (rlen <= E2E_FRAG_MAX) {
        *rlen1 = rlen + E2E_PACKET_HEAD_SIZE;
        *rlen2 = 0;
    } else {
        *rlen1 = E2E_FRAG2_HEAD_OFFSET;
        *rlen2 = rlen - (E2E_FRAG_MAX - E2E_FRAG2_HEAD_SIZE);
    }
}

void e2e_put_envelope(uint8_t *out, uint64_t seq, uint32_t plain_len, uint32_t rlen1,
                      uint32_t rlen2) {
    put_be64(out, seq);
    std::memset(out + 8, 0, 8);
    put_le32(out + 16, plain_len + E2E_RECORD_OVERHEAD);
    // For rlen 9000 this word is 9088 + 24 = 9112.
    put_le32(out + 20, rlen1 + rlen2 + E2E_RECORD_OVERHEAD);
    put_le32(out + 24, rlen2);
}

void e2e_put_extra_info(uint8_t *out, const uint8_t *key_handle8) {
    std::memset(out, 0, E2E_EXTRA_INFO_SIZE);
    out[0] = 1;
    out[4] = 8;
    std::memcpy(out + 12, key_handle8, 8);
}

void e2e_put_tls_header(uint8_t *out, uint16_t body_len) {
    out[0] = 0x17;
    out[1] = 0x03;
    out[2] = 0x03;
    put_be16(out + 3, body_len);
}

// record must include the 8 bytes behind the encrypted part. seq is not written on failure.
bool e2e_response_seq(const uint8_t *record, size_t len, uint64_t *seq) {
    if (!record || len < E2E_MIN_RESPONSE_RECORD) return false;
    *seq = get_be64(record + len - E2E_SEQ_SIZE);
    return true;
}

// out is reset first, so after TooShort its status is 0 without having been received; look at the
// verdict before the status. The fragment pointers go into plain and last only as long as it does.
E2eResponseCheck e2e_parse_response(const uint8_t *plain, size_t len, E2eResponseView *out) {
    *out = E2eResponseView{};
    if (!plain || len < E2E_PACKET_HEAD_SIZE) return E2eResponseCheck::TooShort;
    out->status = get_be32(plain + 24);
    out->frag0_len = get_be16(plain + 22);
    if (len < out->frag0_len) return E2eResponseCheck::ShorterThanF0;
    out->frag0 = plain + E2E_PACKET_HEAD_SIZE;
    if (len <= E2E_FRAG2_HEAD_OFFSET) {
        // Example: an announced length of 100 in a 120-byte plaintext yields 120 - 56 = 64 bytes.
        out->frag0_take = static_cast<uint32_t>(std::min<size_t>(
            {static_cast<size_t>(out->frag0_len), E2E_FRAG_MAX, len - E2E_PACKET_HEAD_SIZE}));
        return E2eResponseCheck::Ok;
    }
    // Past 8928 bytes the first fragment counts as full, whatever length it announced.
    out->frag0_take = E2E_FRAG_MAX;
    if (len < E2E_FRAG2_DATA_OFFSET) {
        out->bad_frag1 = true;
        return E2eResponseCheck::Ok;
    }
    const uint32_t f1 = get_be16(plain + E2E_FRAG2_HEAD_OFFSET + 22);
    out->frag1 = plain + E2E_FRAG2_DATA_OFFSET;
    // With 9000 bytes only 40 lie behind offset 8960, so an announced 100 is cut to 40.
    out->frag1_len = static_cast<uint32_t>(std::min<size_t>(f1, len - E2E_FRAG2_DATA_OFFSET));
    return E2eResponseCheck::Ok;
}
