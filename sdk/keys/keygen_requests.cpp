// The requests that make a key from a template: a secret key (23), a key
// pair (25), an object from given material (15), with the attribute,
// generate-and-wrap and attestation outputs read back. Every length the HSM
// names is checked against the buffer it lies in before it is used.
// Stateless; any thread.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "key_requests.h"
#include "token_flags_scope.h"
#include "zym2_init.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

constexpr uint32_t kGenerateReplyLen = 24;
constexpr uint32_t kPairReplyLen = 984;
constexpr uint32_t kPairHandlesEnd = 32;  // the two handles at 16-31
constexpr uint32_t kBlockHeader = ZYM2_TEMPLATE_HEADER_SIZE;

// The generate-and-wrap arguments of 23 and 25.
struct WrapOutput {
    uint32_t mechanism;
    uint32_t key_len;
    const uint8_t *key;
    uint8_t *buf;
    uint32_t *len;
    uint32_t *offset;
};

// The attribute buffer, when the caller gave one with its size.
struct AttrOutput {
    uint8_t *buf;
    uint32_t *len;
    bool given() const { return buf && len; }
};

// Size of the attribute block(s) at the start of `buf` of `cap` bytes: a
// block is 12 header bytes (its length at 8-11) and that many more; a pair
// returns two. When a length word lies beyond `cap`, the size is the
// least that would have held it, so the caller learns the buffer is short.
uint64_t attribute_size(const uint8_t *buf, uint64_t cap, bool pair) {
    uint32_t l1, l2;
    if (!read_be32(buf, cap, 8, &l1)) return kBlockHeader;
    uint64_t first = uint64_t{l1} + kBlockHeader;
    if (!pair) return first;
    if (!read_be32(buf, cap, first + 8, &l2)) return first + kBlockHeader;
    return first + l2 + kBlockHeader;
}

uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The attribute output of 23, 25 and 15: the size needed is always written
// back; a block larger than the buffer makes a success 0x4000020e, one
// within it that did not all arrive (`delivered` bytes) 0x44400085.
StatusCode attribute_output(AttrOutput attrs, bool pair, StatusCode rc, uint32_t delivered) {
    if (!attrs.given()) return rc;
    uint64_t needed = attribute_size(attrs.buf, *attrs.len, pair);
    if (needed > *attrs.len) {
        std::printf(pair ? "Buffer is smaller than response"
                         : "Output buffer is smaller than data from FW");
        if (rc == ZYM2_SUCCESS) rc = kBufferTooSmall;
    } else if (rc == ZYM2_SUCCESS &&
               !reported_fits("attribute block size", needed, *attrs.len, delivered)) {
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    *attrs.len = clamp32(needed);
    return rc;
}

// The wrapped-key output: attribute block(s) when an attribute buffer is
// given, a length word, 4 bytes, the wrapped key. Everything must lie in the
// wrapped-key buffer, else nothing of it is returned.
StatusCode wrapped_output(const WrapOutput &w, AttrOutput attrs, bool pair, uint32_t delivered) {
    uint64_t cap = *w.len;
    uint64_t part = 0;
    if (attrs.given()) {
        part = attribute_size(w.buf, cap, pair);
        if (part > *attrs.len || part > cap) {
            std::printf("Output buffer is smaller than data from FW");
            return kBufferTooSmall;
        }
    }
    uint32_t wrapped_len;
    if (!read_be32(w.buf, cap, part, &wrapped_len) || part + 8 + wrapped_len > cap) {
        std::printf("Output buffer is smaller than data from FW");
        return kBufferTooSmall;
    }
    if (!reported_fits("wrapped key output", part + 8 + wrapped_len, cap, delivered))
        return ZYM2_ERR_INVALID_MEMCPY;
    if (attrs.given()) {
        std::memmove(attrs.buf, w.buf, part);
        *attrs.len = static_cast<uint32_t>(part);
    }
    *w.len = wrapped_len;
    *w.offset = static_cast<uint32_t>(part + 8);
    return ZYM2_SUCCESS;
}

// Body bytes 0-23 of 23 and 25.
void generate_body(Body &b, uint32_t session, uint32_t mechanism, uint32_t flags, bool wrap,
                   bool attrs, uint8_t hash_type) {
    b.u32(0, wrap ? flags : (attrs ? 1 : flags))
        .handle(session)
        .u32(16, kOptionWord | (wrap ? hash_type : 0))
        .u32(20, mechanism);
}

// Outputs after the reply, and the generate-and-wrap inputs.
void add_outputs(Request &r, const WrapOutput *w, AttrOutput attrs, uint8_t *attestation,
                 uint8_t (&block)[8]) {
    if (w) {
        put_be32(block, w->mechanism);
        put_be32(block + 4, w->key_len);
        r.in(block, sizeof block).in(w->key, w->key_len).out(w->buf, *w->len);
    } else if (attrs.given()) {
        r.out(attrs.buf, *attrs.len);
    }
    if (attestation) r.out(attestation, kKeygenAttestationLen).attest();
}

bool wrap_args_ok(const WrapOutput &w) {
    return w.key && w.buf && w.len && w.offset;
}

}  // namespace

extern "C" StatusCode Zym2GenerateKeyWithTemplateCommon(
    uint32_t session, uint32_t mechanism, const uint8_t *tmpl, uint32_t tmpl_len,
    uint32_t attr_count, uint64_t *handle_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *request_id, uint32_t flags, uint32_t wrap_mechanism,
    uint32_t wrapping_key_len, const uint8_t *wrapping_key, uint8_t *wrapped_key,
    uint32_t *wrapped_key_len, uint32_t *wrapped_key_offset, uint8_t hash_type) {
    bool wrap = (flags & KEYGEN_WRAP) != 0;
    WrapOutput w{wrap_mechanism, wrapping_key_len, wrapping_key,
                 wrapped_key,    wrapped_key_len,  wrapped_key_offset};
    AttrOutput attrs{attr_buf, attr_buf_len};
    if (!tmpl || !tmpl_len || !handle_out || (wrap && !wrap_args_ok(w)))
        return ZYM2_ERR_INVALID_INPUT;
    TokenFlags token_flags(tmpl, tmpl_len);
    uint8_t body[24], reply[kGenerateReplyLen] = {}, block[8];
    Body b(body);
    generate_body(b, session, mechanism, flags, wrap, attrs.given(), hash_type);
    TemplateHeader header(attr_count, tmpl_len);
    Request r(kGenerateKey, session);
    r.in(b).in(header.bytes, sizeof header.bytes).in(tmpl, tmpl_len).out(reply, sizeof reply);
    add_outputs(r, wrap ? &w : nullptr, attrs, attestation, block);
    r.reply_fields(sizeof reply);
    StatusCode rc = creation_result(r, r.accept_partial().request_id(request_id).send());
    if (!created(rc)) return rc;
    if (wrap) {
        StatusCode wrc = wrapped_output(w, attrs, false, r.delivered(1));
        if (wrc != ZYM2_SUCCESS) return wrc;
    }
    *handle_out = get_be64(reply + 16);
    return wrap ? rc : attribute_output(attrs, false, rc, r.delivered(1));
}

extern "C" StatusCode Zym2GenerateKeyPairWithTemplateCommon(
    uint32_t session, uint32_t mechanism, const uint8_t *pub_tmpl, uint32_t pub_len,
    uint32_t pub_count, const uint8_t *priv_tmpl, uint32_t priv_len, uint32_t priv_count,
    uint64_t *pub_out, uint64_t *priv_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *request_id, uint32_t flags, uint32_t wrap_mechanism,
    uint32_t wrapping_key_len, const uint8_t *wrapping_key, uint8_t *wrapped_key,
    uint32_t *wrapped_key_len, uint32_t *wrapped_key_offset, uint8_t hash_type) {
    bool wrap = (flags & KEYGEN_WRAP) != 0;
    WrapOutput w{wrap_mechanism, wrapping_key_len, wrapping_key,
                 wrapped_key,    wrapped_key_len,  wrapped_key_offset};
    AttrOutput attrs{attr_buf, attr_buf_len};
    if (!pub_tmpl || !pub_len || !priv_tmpl || !priv_len || !pub_out || !priv_out ||
        (wrap && !wrap_args_ok(w)))
        return ZYM2_ERR_INVALID_INPUT;
    TokenFlags token_flags(pub_tmpl, pub_len, priv_tmpl, priv_len);
    uint8_t body[28], reply[kPairReplyLen] = {}, block[8];
    Body b(body);
    generate_body(b, session, mechanism, flags, wrap, attrs.given(), hash_type);
    // The upper 16 bits of each template's length with its header.
    b.u16(24, static_cast<uint16_t>((uint64_t{pub_len} + kBlockHeader) >> 16))
        .u16(26, static_cast<uint16_t>((uint64_t{priv_len} + kBlockHeader) >> 16));
    TemplateHeader pub_header(pub_count, pub_len), priv_header(priv_count, priv_len);
    Request r(kGenerateKeyPair, session, REQ_CLASS_MGMT, kKeypairTimeout);
    r.in(b)
        .in(pub_header.bytes, sizeof pub_header.bytes)
        .in(pub_tmpl, pub_len)
        .in(priv_header.bytes, sizeof priv_header.bytes)
        .in(priv_tmpl, priv_len)
        .out(reply, sizeof reply);
    add_outputs(r, wrap ? &w : nullptr, attrs, attestation, block);
    r.reply_fields(kPairHandlesEnd);
    StatusCode rc = creation_result(r, r.accept_partial().request_id(request_id).send());
    if (!created(rc)) return rc;
    *pub_out = get_be64(reply + 16);
    *priv_out = get_be64(reply + 24);
    if (wrap) {
        StatusCode wrc = wrapped_output(w, attrs, true, r.delivered(1));
        return wrc != ZYM2_SUCCESS ? wrc : rc;
    }
    return attribute_output(attrs, true, rc, r.delivered(1));
}

extern "C" StatusCode Zym2CreateObjectWithTemplateCommon(uint32_t session, const uint8_t *value,
                                                         uint32_t value_len, uint32_t tmpl_len,
                                                         const uint8_t *tmpl, uint32_t attr_count,
                                                         uint64_t *handle_out, uint8_t *attr_buf,
                                                         uint32_t *attr_buf_len,
                                                         uint32_t *request_id) {
    AttrOutput attrs{attr_buf, attr_buf_len};
    if (!tmpl || !tmpl_len || !handle_out) return ZYM2_ERR_INVALID_INPUT;
    TokenFlags token_flags(tmpl, tmpl_len);
    uint8_t body[20], value_word[4], reply[kGenerateReplyLen] = {};
    Body b(body);
    b.u32(0, attrs.given() ? 1 : 0).handle(session).u32(16, kOptionWord);
    put_be32(value_word, value ? value_len : 0);
    TemplateHeader header(attr_count, tmpl_len);
    Request r(kCreateObject, session);
    r.in(b)
        .in(header.bytes, sizeof header.bytes)
        .in(tmpl, tmpl_len)
        .in(value_word, sizeof value_word)
        .in_opt(value, value_len)
        .out(reply, sizeof reply);
    if (attrs.given()) r.out(attrs.buf, *attrs.len);
    r.reply_fields(sizeof reply);
    StatusCode rc = creation_result(r, r.accept_partial().request_id(request_id).send());
    if (created(rc))
        *handle_out = get_be64(reply + 16);
    else if (rc != ZYM2_HSM_RESPONSE_TOO_SMALL)
        return rc;
    return attribute_output(attrs, false, rc, r.delivered(1));
}
