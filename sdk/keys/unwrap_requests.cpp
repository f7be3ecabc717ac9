// The unwrap request (226) in its record form and its extended form: the
// wrapped key (or, in import mode, key material first wrapped on the HSM by
// 227) becomes a new key with the template sent beside it. The copy that
// may hold key material is wiped before it is freed. Stateless; any thread.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "token_flags_scope.h"
#include "wrap_internal.h"
#include "zym2_init.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

constexpr uint32_t kUnwrapHandleEnd = 24;  // the new handle at 16-23

constexpr uint32_t kUnwrapReplyLen = 24;
constexpr uint32_t kImportRoom = 32;  // what a wrap adds to key material at most
constexpr uint32_t kUnwrapOption = 0x400;

// Modes 0 and 2 hand over plain key material; other modes, such as 1 and 3, hand over bytes that
// are wrapped already.
bool imports(uint32_t mode) {
    return mode == 0 || mode == 2;
}

// The bytes sent: the caller's, or in import mode a copy wrapped on the HSM.
class WrappedCopy {
  public:
    // The wipe covers the whole capacity and not just len_, since a wrap may have written beyond
    // the original length. buf_ is null if make was not reached or could not allocate. The object
    // must not be copied, as both copies would free the same buffer.
    ~WrappedCopy() {
        if (buf_) {
            OPENSSL_cleanse(buf_, size_);
            std::free(buf_);
        }
    }
    // Call it once per object, with a len already checked to be at least 1. In import mode 32
    // bytes of room are added, so 32 bytes of key material get a 64-byte buffer.
    StatusCode make(const uint8_t *in, uint32_t len, bool import) {
        size_ = len + (import ? kImportRoom : 0);
        buf_ = static_cast<uint8_t *>(std::malloc(size_));
        if (!buf_) return ZYM2_ERR_ALLOC;
        std::memcpy(buf_, in, len);
        len_ = len;
        return ZYM2_SUCCESS;
    }
    // Wraps the copy in place under the unwrapping key.
    template <typename Wrap>
    StatusCode wrap(Wrap w) {
        // out goes in as the capacity and comes back as the wrapped length. Under AES key wrap
        // with padding, 32 bytes of key material become 40 in their 64-byte buffer, and len_
        // follows. On failure len_ keeps its value and the callers return before sending.
        uint32_t out = size_;
        StatusCode rc = w(buf_, len_, &out);
        if (rc == ZYM2_SUCCESS) len_ = out;
        return rc;
    }
    const uint8_t *data() const { return buf_; }
    uint32_t len() const { return len_; }

  private:
    uint8_t *buf_ = nullptr;
    uint32_t size_ = 0;
    uint32_t len_ = 0;
};

// What both forms send besides their own inputs.
struct UnwrapCall {
    uint32_t session;
    uint32_t mode;
    uint32_t flags;
    // The mechanism as sent: by now ZYM2_WRAP_RSA_PKCS has become ZYM2_WRAP_RSA_OAEP plus a bit in
    // flags.
    uint32_t mechanism;
    uint64_t unwrapping_key;
    bool want_attrs;
};

void unwrap_body(Body &b, const UnwrapCall &c) {
    // The mode loses its lowest bit, so 0 and 1 send 0 while 2 and 3 send 1. Import has been dealt
    // with before the body is built and is not told apart in it.
    b.u32(0, c.want_attrs ? 1 : 0)
        .u32(8, c.mode >> 1)
        .handle(c.session)
        .u32(16, c.flags)
        .u32(20, c.mechanism)
        .u64(24, zym2_key_handle_on_node(c.unwrapping_key));
}

// Sends, through the attestation output when one is asked for, with
// 0x30000081 taken as success; the new handle is read in every case.
StatusCode send_unwrap(Request &r, const uint8_t *reply, uint8_t *attestation,
                       uint32_t *attestation_len, bool attest, uint64_t *new_handle,
                       uint32_t *request_id) {
    r.accept_partial().request_id(request_id).reply_fields(kUnwrapHandleEnd);
    StatusCode rc = attest ? send_with_attestation(r, attestation, attestation_len) : r.send();
    // Both callers zero reply beforehand, so a request that brings nothing back yields handle 0
    // and not leftover stack bytes.
    if (new_handle) *new_handle = get_be64(reply + 16);
    return rc;
}

}  // namespace

// Works on the record in place: iv, iv_len and mechanism may be rewritten along with the outputs,
// so a caller that reuses *a must set them again.
extern "C" StatusCode ZymUnwrapWithTemplate(KeyGenArgs *a) {
    if (!a || !a->unwrap.wrapped) return ZYM2_ERR_INVALID_INPUT;
    // A null iv becomes the zero value where the mechanism takes one. The three RSA mechanisms may
    // go without; for the rest a missing iv is an error.
    if (!a->iv) {
        if (takes_zero_iv(a->mechanism)) {
            a->iv = kZeroIv;
            a->iv_len = get_key_wrap_iv_len(a->mechanism);
        } else if (a->mechanism != ZYM2_WRAP_RSA_PKCS && a->mechanism != ZYM2_WRAP_RSA_OAEP &&
                   a->mechanism != ZYM2_WRAP_RSA_AES) {
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    uint32_t len = a->unwrap.wrapped_len;
    if (len < 1 || len > kMaxWrapped) {
        std::printf("\n\tInvalid wrapped key length %u\n", len);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // At most 8 bytes are looked at, and fewer if the iv is shorter, so the test does not read
    // past its end.
    if (a->mechanism == kMechAesKwp && any_nonzero(a->iv, a->iv_len < 8 ? a->iv_len : 8)) {
        std::printf("IV must be zero for KEY_WRAP_PAD with latest fw");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The hash type is combined with the option bit: 0xFF gives 0x4FF.
    uint32_t flags = a->wrap_hash_type | kUnwrapOption;
    // PKCS v1.5 has no mechanism value of its own in the request: it travels as OAEP with
    // kRsaV15Flag set.
    if (a->mechanism == ZYM2_WRAP_RSA_PKCS) {
        a->mechanism = ZYM2_WRAP_RSA_OAEP;
        flags |= kRsaV15Flag;
    }
    bool import = imports(a->mode);
    WrappedCopy copy;
    StatusCode rc = copy.make(a->unwrap.wrapped, len, import);
    if (rc != ZYM2_SUCCESS) return rc;
    if (import) {
        rc = copy.wrap([&](uint8_t *buf, uint32_t n, uint32_t *out) {
            return Zym2ImportWrapKey(a->session, buf, n, buf, out, a->base_key, a->mechanism, a->iv,
                                     nullptr);
        });
        if (rc != ZYM2_SUCCESS) return rc;
    }
    // Recorded after the import wrap, which is a request of its own, and before this request is
    // built. The object needs its name: an unnamed temporary would be destroyed at the end of the
    // statement and give the flags up before the send.
    TokenFlags token_flags(a->template_bytes, a->template_len);

    // The same test sets the body's first word and decides below whether the buffer is attached,
    // so the two agree.
    bool attrs = a->attr_buf && a->attr_buf_len;
    UnwrapCall c{a->session, a->mode, flags, a->mechanism, a->base_key, attrs};
    uint8_t body[40], len_word[4], reply[kUnwrapReplyLen] = {};
    Body b(body);
    unwrap_body(b, c);
    // The length after a possible wrap, which is not the caller's: 32 bytes imported may be 40
    // here.
    put_be32(len_word, copy.len());
    TemplateHeader header(a->template_count, a->template_len);
    Request r(kUnwrapKey, a->session);
    r.in(b)
        .in(len_word, 4)
        .in(copy.data(), copy.len())
        .in(header.bytes, sizeof header.bytes)
        .in(a->template_bytes, a->template_len)
        .in(a->iv, a->iv_len)
        .out(reply, sizeof reply)
        .key(a->base_key);
    if (attrs) r.out(a->attr_buf, a->attr_buf_len);
    uint32_t id = 0;
    bool attest = a->attestation && a->attestation_len;
    // The attestation capacity is passed by address and so may be updated. A capacity of 0 counts
    // as not asking for an attestation.
    rc = send_unwrap(r, reply, a->attestation, &a->attestation_len, attest, &a->new_handle, &id);
    a->request_id = static_cast<int32_t>(id);
    if (a->attestation) mark_session_key(a->attestation, &a->attestation_len, a->attrs.token);
    return rc;
}

extern "C" StatusCode Zym2UnwrapWithTemplateCommon(
    uint32_t session, uint32_t mode, uint32_t mechanism, uint8_t hash_type, const uint8_t *iv,
    uint32_t iv_len, const uint8_t *wrapped, uint32_t wrapped_len, const uint8_t *tmpl,
    uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t *new_handle,
    uint8_t *attr_buf, int32_t *attr_buf_len, uint8_t *attestation, uint32_t *attestation_len,
    int32_t *request_id, uint8_t token) {
    // A negative capacity would read as a buffer of 2 GiB and more.
    if (attr_buf_len && *attr_buf_len < 0) return ZYM2_ERR_INVALID_INPUT;
    // Zeroed, so that a refusal inside ZymUnwrapWithTemplate gives the caller handle 0 and request
    // id 0.
    KeyGenArgs a{};
    a.session = session;
    a.mode = mode;
    a.mechanism = mechanism;
    a.wrap_hash_type = hash_type;
    a.iv = iv;
    a.iv_len = iv_len;
    a.unwrap.wrapped = wrapped;
    a.unwrap.wrapped_len = wrapped_len;
    // The cast only fits the field's type; the template is used as input and not written to.
    a.template_bytes = const_cast<uint8_t *>(tmpl);
    a.template_len = tmpl_len;
    a.template_count = count;
    a.base_key = unwrapping_key;
    a.attr_buf = attr_buf;
    a.attr_buf_len = attr_buf_len ? static_cast<uint32_t>(*attr_buf_len) : 0;
    a.attestation = attestation;
    // A null length pointer becomes capacity 0, which turns the attestation off even if a buffer
    // is given.
    a.attestation_len = attestation_len ? *attestation_len : 0;
    a.attrs.token = token;
    StatusCode rc = ZymUnwrapWithTemplate(&a);
    // The outputs are copied back whatever rc is, since the handle and the lengths may have been
    // set by a request that did not succeed.
    if (new_handle) *new_handle = a.new_handle;
    if (request_id) *request_id = a.request_id;
    if (attr_buf_len) *attr_buf_len = static_cast<int32_t>(a.attr_buf_len);
    if (attestation_len) *attestation_len = a.attestation_len;
    return rc;
}

extern "C" StatusCode Zym2UnwrapWithTemplateCommonExtended(
    uint32_t session, uint32_t mode, uint32_t mechanism, const uint8_t *wrapped,
    uint32_t wrapped_len, const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
    uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *attestation_len, uint8_t token, WrapParams *params,
    int32_t *request_id) {
    if (!params || !wrapped || !new_handle || (attr_buf_len && *attr_buf_len < 0))
        return ZYM2_ERR_INVALID_INPUT;
    WrapParams &p = *params;
    const uint8_t *iv = nullptr;
    StatusCode rc = check_extended(mechanism, p, &iv);
    if (rc != ZYM2_SUCCESS) return rc;
    // A label is refused if either its pointer or its length is set, so neither can be passed by
    // accident with this KDF type.
    if (p.kdf_type == 1 && (p.label || p.label_len)) {
        std::printf("pWrpLabelInfo should be NULL and wrp_label_len should be 0 for CKD_NULL KDF.");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (p.salt_len > kMaxKdfText || p.label_len > kMaxKdfText) return ZYM2_ERR_INVALID_INPUT;
    if (wrapped_len < 1 || wrapped_len > kMaxWrapped) {
        std::printf("\n\tInvalid wrapped key length %u\n", wrapped_len);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // flags and sent describe the request, while mechanism keeps the caller's value for the import
    // wrap and for the ECB and GCM tests below.
    uint32_t flags = kUnwrapOption, sent = mechanism;
    if (mechanism == ZYM2_WRAP_RSA_PKCS) {
        sent = ZYM2_WRAP_RSA_OAEP;
        flags |= kRsaV15Flag;
    }
    // The padding type goes in from bit 16 up, clear of the option bit: a pad_type of 2 gives
    // 0x20400. It is widened before the shift so that no bits are lost.
    if (mechanism == ZYM2_WRAP_AES_ECB) flags |= uint32_t{p.pad_type} << 16;
    bool import = imports(mode);
    WrappedCopy copy;
    if ((rc = copy.make(wrapped, wrapped_len, import)) != ZYM2_SUCCESS) return rc;
    if (import) {
        rc = copy.wrap([&](uint8_t *buf, uint32_t n, uint32_t *out) {
            return Zym2WrapHostKey2(session, buf, n, buf, out, unwrapping_key, mechanism, iv,
                                    nullptr);
        });
        if (rc != ZYM2_SUCCESS) return rc;
    }
    // As in the record form, the flags are recorded after the import wrap and held until return,
    // so the early return below gives them up too.
    TokenFlags token_flags(tmpl, tmpl_len);

    // Only the pointers are tested here, so a capacity of 0 still asks for attributes, unlike in
    // the record form.
    bool attrs = attr_buf && attr_buf_len;
    bool gcm = mechanism == ZYM2_WRAP_AES_GCM;
    UnwrapCall c{session, mode, flags, sent, unwrapping_key, attrs};
    uint8_t body[40], len_word[4], tag_len = p.tag_len, reply[kUnwrapReplyLen] = {};
    Body b(body);
    unwrap_body(b, c);
    put_be32(len_word, copy.len());
    TemplateHeader header(count, tmpl_len);
    Request r(kUnwrapKey, session);
    r.in(b).in(len_word, 4).in(copy.data(), copy.len()).key(unwrapping_key);
    // GCM adds a one-byte tag length and the tag between the wrapped key and the template header,
    // and its additional data after the iv. Other mechanisms send neither, so the order of these
    // calls shapes the message.
    if (gcm) r.in(&tag_len, 1).in(p.tag, p.tag_len);
    r.in(header.bytes, sizeof header.bytes).in(tmpl, tmpl_len).in(iv, p.iv_len);
    if (gcm) r.in(p.aad, p.aad_len);
    KdfInputs kdf;
    // A failure here returns before anything is sent and leaves *new_handle untouched; the
    // destructors wipe the copy and reset the token flags.
    if ((rc = kdf.add(r, p)) != ZYM2_SUCCESS) return rc;
    r.out(reply, sizeof reply);
    if (attrs) r.out(attr_buf, static_cast<uint32_t>(*attr_buf_len));
    uint32_t id = 0;
    rc = send_unwrap(r, reply, attestation, attestation_len, attestation && attestation_len,
                     new_handle, &id);
    if (request_id) *request_id = static_cast<int32_t>(id);
    mark_session_key(attestation, attestation_len, token);
    return rc;
}

// This call and the next pass their arguments on unchanged, so a change to the common call's
// parameters must be made in both.
extern "C" StatusCode Zym2UnwrapWithTemplateExtended(
    uint32_t session, uint32_t mode, uint32_t mechanism, const uint8_t *wrapped,
    uint32_t wrapped_len, const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
    uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *attestation_len, uint8_t token, WrapParams *params,
    int32_t *request_id) {
    return Zym2UnwrapWithTemplateCommonExtended(session, mode, mechanism, wrapped, wrapped_len,
                                                tmpl, tmpl_len, count, unwrapping_key, new_handle,
                                                attr_buf, attr_buf_len, attestation,
                                                attestation_len, token, params, request_id);
}

extern "C" StatusCode Zym2UnwrapWithTemplateExtended2(
    uint32_t session, uint32_t mode, uint32_t mechanism, const uint8_t *wrapped,
    uint32_t wrapped_len, const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
    uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *attestation_len, uint8_t token, WrapParams *params,
    int32_t *request_id) {
    return Zym2UnwrapWithTemplateCommonExtended(session, mode, mechanism, wrapped, wrapped_len,
                                                tmpl, tmpl_len, count, unwrapping_key, new_handle,
                                                attr_buf, attr_buf_len, attestation,
                                                attestation_len, token, params, request_id);
}
