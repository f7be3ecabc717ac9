// Keys leaving and entering the HSM wrapped: wrap a stored key (225),
// unwrap into a new key with a template (226), and the AES key wrap of a
// buffer the host sends (227). A wrapping key needs WRAP, a wrapped key
// EXTRACTABLE, an unwrapping key UNWRAP, the AES key of 227 ENCRYPT or
// DECRYPT. 226 makes the key only when the template fits the material; its
// mode word 1 brings a private RSA key as modulus and private exponent of
// equal lengths (public exponent from the template), any other word DER.
// Handlers run on the node's loop thread.
#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_factory.h"
#include "key_material.h"
#include "key_ops.h"
#include "wrap_crypto.h"

namespace hsmsim {

namespace {

// Turns one request into one answer for three key-wrapping commands, in the same order each time:
// cut the request bytes into fields, find the caller, check the mechanism, look up the keys and
// their permission attributes, run the cipher, then check that the result fits the output the
// caller named. Request fields sit at fixed offsets in the body, and variable inputs follow it and
// are taken in sequence by a bounds-checked cursor. Unwrapping goes further: the recovered bytes
// must agree with the request's template and with the unwrapping key's own template before a new
// object is stored. The handlers share no state of their own; what lasts lives in the node's
// model, reached through the context.
constexpr size_t kWrapReplyLen = 20, kUnwrapReplyLen = 24, kBufferReplyLen = 16;
constexpr size_t kWrapBody = 40, kBufferBody = 48;
// The IV travels in a 16-byte field in both directions. Wrapping fills the field up with zeros,
// and unwrapping uses only its first kGcmIvLen bytes, so an answered field can be sent back
// unchanged.
constexpr size_t kGcmIvField = 16, kGcmTagLen = 16;
constexpr uint32_t kHsmNoUnwrap = 0x11B, kHsmNoWrap = 0x11D, kHsmNotExtractable = 0x11E,
                   kHsmTemplateInconsistent = 0xAA;

// Reads the inputs laid end to end; every read stays inside them.
class Reader {
  public:
    // The start must not lie beyond the end of the data, or left() wraps round to a huge number;
    // both callers check for kWrapBody bytes first. Only a reference is kept, so the request has
    // to outlive the reader.
    Reader(const Bytes &d, size_t at) : d_(d), at_(at) {}
    size_t left() const { return d_.size() - at_; }
    bool u32(uint32_t *v) {
        if (left() < 4) return false;
        *v = get_be32(d_.data() + at_);
        at_ += 4;
        return true;
    }
    bool u8(uint8_t *v) {
        if (left() < 1) return false;
        *v = d_[at_++];
        return true;
    }
    bool bytes(size_t n, AttrBytes *out) {
        // Comparing n with what is left, instead of adding it to the position, keeps a huge length
        // word from overflowing. A failed read moves nothing and leaves the output as it was.
        if (left() < n) return false;
        out->assign(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return true;
    }
    // At most n bytes.
    void some(size_t n, AttrBytes *out) { bytes(n < left() ? n : left(), out); }

  private:
    const Bytes &d_;
    size_t at_;
};

// 4179's KDF inputs behind the other inputs.
bool read_kdf(Reader &r, WrapSpec *s) {
    if (!r.u32(&s->kdf_type) || !r.u32(&s->aes_size)) return false;
    // Type 1 carries no further inputs, so whatever follows is left for the caller to read.
    if (s->kdf_type == 1) return true;
    uint32_t n = 0;
    // Types 7 to 11 put a length-prefixed salt before the label. has_salt is set even when that
    // length is 0, which keeps an empty salt distinct from none.
    if (s->kdf_type >= 7 && s->kdf_type <= 11) {
        if (!r.u32(&n) || !r.bytes(n, &s->salt)) return false;
        s->has_salt = true;
    }
    return r.u32(&n) && r.bytes(n, &s->label);
}

// The part of a key that is wrapped.
bool material_of(const KeyObject &k, SecretBytes *out) {
    // A secret key gives its raw value and a private key its DER encoding. Any other class, a
    // private key without a pkey, or an empty result gives false, which wrap_key answers as
    // kHsmKeyNotValid.
    if (k.key_class == kClassSecret) {
        *out = k.value;
        return !out->empty();
    }
    if (k.key_class == kClassPrivate && k.pkey) {
        *out = private_der(k.pkey);
        return !out->empty();
    }
    return false;
}

void wrap_key(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    // This check covers all the fixed-offset reads below, the last of which takes bytes 32 to 39,
    // and the reader's start at 40.
    if (d.size() < kWrapBody) return malformed(ctx, "wrap key", "short body", a, kWrapReplyLen);
    WrapSpec s;
    s.flags = get_be32(d.data() + 16);
    s.mechanism = get_be32(d.data() + 20);
    uint64_t wrapping_handle = get_be64(d.data() + 24), key_handle = get_be64(d.data() + 32);
    bool gcm = s.mechanism == kMechAesGcm;
    // AES-GCM's IV and tag answer in fixed fields: an end-to-end request
    // names no output sizes, so the answer cannot follow the caller's.
    const size_t iv_out = kGcmIvField, tag_out = kGcmTagLen;
    Reader r(d, kWrapBody);
    if (s.mechanism == kMechEcdhAes && !read_kdf(r, &s))
        return malformed(ctx, "wrap key", "ECDH-AES KDF inputs", a, kWrapReplyLen);
    // For GCM the first 16 bytes behind the body are the caller's IV field. They are stepped over,
    // since the IV that is answered comes out of wrap_material, and the remainder is the
    // additional data. With 16 bytes or fewer there the additional data is empty.
    if (gcm) {
        AttrBytes ignored;
        r.some(iv_out, &ignored);
        r.some(r.left(), &s.aad);
        s.tag_len = tag_out;
    } else {
        r.some(r.left(), &s.iv);
    }
    KeyCaller c;
    if (!key_caller(ctx, req, a, kWrapReplyLen, &c)) return;
    if (!wrap_mechanism_known(s.mechanism)) return fail(a, kWrapReplyLen, kHsmBadMechanism);
    KeyObject *wrapping = named_object(ctx, c, wrapping_handle, a, kWrapReplyLen);
    if (!wrapping) return;
    KeyObject *key = named_object(ctx, c, key_handle, a, kWrapReplyLen);
    if (!key) return;
    // The wrapping key's permission is tested before the wrapped key's, so a request failing both
    // is answered with kHsmNoWrap. Both tests come before any key material is copied out.
    if (!wrapping->is_true(attrid::kWrap)) return fail(a, kWrapReplyLen, kHsmNoWrap);
    if (!key->is_true(attrid::kExtractable)) return fail(a, kWrapReplyLen, kHsmNotExtractable);
    SecretBytes material;
    if (!material_of(*key, &material)) return fail(a, kWrapReplyLen, kHsmKeyNotValid);
    AttrBytes wrapped, gcm_iv, tag;
    if (uint32_t rc = wrap_material(s, *wrapping, material, &wrapped, &gcm_iv, &tag))
        return fail(a, kWrapReplyLen, rc);
    // For GCM the IV and tag are outputs of their own ahead of the wrapped key, which makes it
    // output 3 instead of 1, with 20 + 16 + 16 = 52 bytes taken by the others.
    size_t others = kWrapReplyLen + (gcm ? iv_out + tag_out : 0);
    uint32_t room = output_capacity(req.view, gcm ? 3 : 1, static_cast<uint32_t>(others));
    if (wrapped.size() > room) {
        fail(a, kWrapReplyLen, kHsmBufferSmall);
        // The needed length goes into the failed reply so that the caller can retry with a larger
        // buffer. It must be written after fail, which lays out the reply.
        put_be32(a.data.data() + 16, static_cast<uint32_t>(wrapped.size()));
        return;
    }
    a.data.assign(kWrapReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(wrapped.size()));
    // A GCM answer holds the IV at 20, the tag at 36 and the wrapped key at 52; for other
    // mechanisms the wrapped key starts at 20. The resizes hold both fields at 16 bytes, so these
    // offsets do not move.
    if (gcm) {
        gcm_iv.resize(iv_out, 0);
        tag.resize(tag_out, 0);
        a.data.insert(a.data.end(), gcm_iv.begin(), gcm_iv.end());
        a.data.insert(a.data.end(), tag.begin(), tag.end());
    }
    a.data.insert(a.data.end(), wrapped.begin(), wrapped.end());
}

// 226's inputs behind its body.
struct UnwrapBody {
    bool want_attrs = false;
    bool modulus_and_exponent = false;  // mode word 1
    uint64_t unwrapping = 0;
    WrapSpec spec;
    AttrBytes wrapped;
    std::vector<TemplateEntry> tmpl;
};

// Behind the body come the length-prefixed wrapped key, for GCM a one-byte tag length and the tag,
// then the template, then the mechanism's parameters. On failure the comma expressions set the
// reason and return false; b may then be partly filled.
bool parse_unwrap(const Bytes &d, UnwrapBody *b, std::string *why) {
    if (d.size() < kWrapBody) return (*why = "short body", false);
    b->want_attrs = get_be32(d.data()) == 1;
    b->modulus_and_exponent = get_be32(d.data() + 8) == 1;
    b->spec.flags = get_be32(d.data() + 16);
    b->spec.mechanism = get_be32(d.data() + 20);
    b->unwrapping = get_be64(d.data() + 24);
    WrapSpec &s = b->spec;
    Reader r(d, kWrapBody);
    uint32_t n = 0;
    if (!r.u32(&n) || !r.bytes(n, &b->wrapped)) return (*why = "wrapped key", false);
    if (s.mechanism == kMechAesGcm) {
        uint8_t tag_len = 0;
        if (!r.u8(&tag_len) || !r.bytes(tag_len, &s.tag)) return (*why = "GCM tag", false);
    }
    // The total counts the template's own 12-byte header, so a total of 40 means 28 bytes of
    // entries. The test for less than 12 must stand before the subtraction, which would otherwise
    // wrap round.
    uint32_t zero = 0, count = 0, total = 0;
    AttrBytes t;
    if (!r.u32(&zero) || !r.u32(&count) || !r.u32(&total) || zero || total < 12 ||
        !r.bytes(total - 12, &t) || !split_entries(t.data(), t.size(), &b->tmpl))
        return (*why = "template", false);
    switch (s.mechanism) {
        case kMechAesGcm: {
            AttrBytes field;
            r.some(kGcmIvField, &field);
            // The min covers a request that ends inside the IV field: the IV is then shorter, and
            // the copy still stays within what was read.
            s.gcm_iv.assign(field.begin(), field.begin() + std::min(field.size(), kGcmIvLen));
            r.some(r.left(), &s.aad);
            break;
        }
        case kMechEcdhAes:
            if (!read_kdf(r, &s)) return (*why = "ECDH-AES KDF inputs", false);
            break;
        default:
            r.some(r.left(), &s.iv);
    }
    return true;
}

// The new key the template describes, when it fits the material.
// Modulus ‖ private exponent, each half the material: an RSA key without CRT
// components whose public exponent the template gives.
PKey modulus_and_exponent_key(const ParsedTemplate &t, const SecretBytes &material) {
    auto e = t.attrs.find(attrid::kPublicExponent);
    // An odd length cannot be two equal halves. With 512 bytes the modulus is the first 256 and
    // the private exponent the last 256. The null returned here becomes kHsmTemplateInconsistent
    // in unwrapped_key.
    if (e == t.attrs.end() || material.empty() || material.size() % 2) return nullptr;
    const size_t half = material.size() / 2;
    return rsa_private_from(material.data(), material.data() + half, half,
                            stored_number(e->second));
}

// Takes the material by value because it may be trimmed and is moved into the new key. The class
// and type are set before the checks, so k is to be used only when the result is 0.
uint32_t unwrapped_key(const ParsedTemplate &t, const WrapSpec &s, SecretBytes material,
                       bool modulus_and_exponent, NewKey *k) {
    std::optional<uint32_t> cls = t.number(attrid::kClass), type = t.number(attrid::kKeyType);
    if (!cls || !type) return kHsmTemplateInconsistent;
    k->key_class = *cls;
    k->key_type = *type;
    if (*cls == kClassSecret) {
        std::optional<uint32_t> len = t.number(attrid::kValueLen);
        // AES-ECB's zero pad leaves the value's length to the template.
        if (s.mechanism == kMechAesEcb && ((s.flags >> 16) & 3) == 2 && len &&
            *len < material.size())
            material.resize(*len);
        if (!secret_size_ok(*type, material.size()) || (len && *len != material.size()))
            return kHsmTemplateInconsistent;
        k->value = std::move(material);
        return 0;
    }
    if (*cls != kClassPrivate) return kHsmTemplateInconsistent;
    // An FRP256v1 private key comes as its 32-byte big-endian scalar (OpenSSL
    // has no name for the curve) and is kept as given.
    if (*type == kTypeEc && t.number(attrid::kModulusBits) == kCurveFrp) {
        // This returns with pkey still null, ahead of the DER parsing and curve comparison below,
        // which need a pkey.
        if (material.size() != 32) return kHsmTemplateInconsistent;
        k->value = std::move(material);
        return 0;
    }
    // The mode word counts only for an RSA template; with any other key type the material is
    // parsed as DER even when the mode is 1.
    k->pkey = modulus_and_exponent && *type == kTypeRsa
                  ? modulus_and_exponent_key(t, material)
                  : private_from_der(material.data(), material.size());
    if (!k->pkey || key_type_of(k->pkey) != static_cast<int>(*type))
        return kHsmTemplateInconsistent;
    std::optional<uint32_t> bits = t.number(attrid::kModulusBits);
    // For EC keys this attribute holds a curve identifier, so it is compared with curve_of. For
    // other types it is a size in bits, such as 2048. A template that leaves it out is accepted.
    if (bits && *type == kTypeEc && *bits != curve_of(k->pkey)) return kHsmTemplateInconsistent;
    if (bits && *type != kTypeEc &&
        *bits != static_cast<uint32_t>(EVP_PKEY_get_bits(k->pkey.get())))
        return kHsmTemplateInconsistent;
    return 0;
}

// The unwrapping key's unwrap template: every attribute it names must be
// asked for with its value.
uint32_t honours_unwrap_template(const KeyObject &unwrapping, const ParsedTemplate &t) {
    auto it = unwrapping.attrs.find(attrid::kUnwrapTemplate);
    if (it == unwrapping.attrs.end()) return 0;
    const AttrBytes &v = it->second;
    // The stored template may start with the same 12-byte header as a request's: a zero word, a
    // count and the total length. It is skipped only when the zero and the total both match;
    // otherwise the entries are read from the first byte. The size test comes first so that the
    // header reads stay inside the value.
    size_t at =
        v.size() >= 12 && get_be32(v.data()) == 0 && get_be32(v.data() + 8) == v.size() ? 12 : 0;
    std::vector<TemplateEntry> entries;
    ParsedTemplate wanted;
    if (!split_entries(v.data() + at, v.size() - at, &entries) ||
        read_template(entries, false, &wanted))
        return kHsmTemplateInconsistent;
    // The check runs one way: the request may ask for more attributes than the key's template
    // names. Both sides went through read_template with the same flag, so the values are compared
    // in the same form.
    for (const auto &[id, value] : wanted.attrs) {
        auto got = t.attrs.find(id);
        if (got == t.attrs.end() || got->second != value) return kHsmTemplateInconsistent;
    }
    return 0;
}

void unwrap_key(CommandCtx &ctx, const Request &req, Answer &a) {
    UnwrapBody b;
    std::string why;
    if (!parse_unwrap(req.data, &b, &why))
        return malformed(ctx, "unwrap key", why, a, kUnwrapReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kUnwrapReplyLen, &c) || !may_create(c, a, kUnwrapReplyLen)) return;
    if (!wrap_mechanism_known(b.spec.mechanism)) return fail(a, kUnwrapReplyLen, kHsmBadMechanism);
    KeyObject *unwrapping = named_object(ctx, c, b.unwrapping, a, kUnwrapReplyLen);
    if (!unwrapping) return;
    if (!unwrapping->is_true(attrid::kUnwrap)) return fail(a, kUnwrapReplyLen, kHsmNoUnwrap);
    ParsedTemplate t;
    if (uint32_t rc = read_template(b.tmpl, false, &t)) return fail(a, kUnwrapReplyLen, rc);
    SecretBytes material;
    if (uint32_t rc = unwrap_material(b.spec, *unwrapping, b.wrapped, &material))
        return fail(a, kUnwrapReplyLen, rc);
    NewKey k;
    // The material is moved away here and must not be used afterwards. The chain keeps the first
    // failure, and nothing has been stored yet, so a refusal needs no undoing.
    uint32_t rc = unwrapped_key(t, b.spec, std::move(material), b.modulus_and_exponent, &k);
    if (!rc) rc = honours_unwrap_template(*unwrapping, t);
    if (!rc) rc = check_creating_template(t, k, *c.part, c.user_id(), false);
    if (rc) return fail(a, kUnwrapReplyLen, rc);
    KeyObject obj = make_object(k, t, c.user_id());
    // Room for the attestation is set aside first, so the attribute block cannot take it. Without
    // a request for attributes the capacity is 0 and the block stays empty.
    uint32_t others = kUnwrapReplyLen + (req.view.attest ? kAttestationLen : 0);
    uint32_t capacity = b.want_attrs ? output_capacity(req.view, 1, others) : 0;
    AttrBytes block;
    if (b.want_attrs) {
        block = attribute_list(listed_attributes(obj, false));
        // The size is checked before place_new_object, so a buffer too small for the attributes
        // does not leave behind a key whose handle the caller never received.
        if (block.size() > capacity) return fail(a, kUnwrapReplyLen, kHsmBufferSmall);
    }
    if ((rc = place_new_object(ctx, c, &obj))) return fail(a, kUnwrapReplyLen, rc);
    a.data.assign(kUnwrapReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
    a.data.insert(a.data.end(), block.begin(), block.end());
    // The attestation is given the reply length plus the whole attribute capacity, not the block's
    // actual size, so a short block does not change that number.
    if (req.view.attest)
        append_attestation(ctx.cfg.keys.attestation_key, &a.data, kUnwrapReplyLen + capacity);
}

// 227: the AES key wrap of the host's bytes; 4242's pad is the host's.
void buffer_wrap(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    // The length word must match the rest of the request exactly: 72 bytes in all go with a word
    // of 24. The size test stands first because it guards both the read at 36 and the subtraction.
    if (d.size() < kBufferBody || get_be32(d.data() + 36) != d.size() - kBufferBody)
        return malformed(ctx, "AES buffer wrap", "body and input length", a, kBufferReplyLen);
    uint32_t mechanism = get_be32(d.data() + 8), op = get_be32(d.data() + 32);
    uint64_t handle = get_be64(d.data() + 24);
    AttrBytes iv(d.begin() + 40, d.begin() + 48);
    // Operation 1 wraps and 0 unwraps. Refusing other values here lets the attribute choice and
    // the op == 1 argument below agree.
    if (op > 1) return malformed(ctx, "AES buffer wrap", "operation word", a, kBufferReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kBufferReplyLen, &c)) return;
    if (mechanism != kMechAesKw && mechanism != kMechAesKwp && mechanism != kMechAesKwPkcs5)
        return fail(a, kBufferReplyLen, kHsmBadMechanism);
    KeyObject *key = named_object(ctx, c, handle, a, kBufferReplyLen);
    if (!key) return;
    if (key->key_class != kClassSecret || key->key_type != kTypeAes)
        return fail(a, kBufferReplyLen, kHsmKeyNotValid);
    if (!key->is_true(op ? attrid::kEncrypt : attrid::kDecrypt))
        return fail(a, kBufferReplyLen, kHsmNotPermitted);
    SecretBytes out;
    if (uint32_t rc = aes_key_wrap(op == 1, mechanism, key->value, iv, d.data() + kBufferBody,
                                   d.size() - kBufferBody, &out))
        return fail(a, kBufferReplyLen, rc);
    uint32_t room = output_capacity(req.view, 1, kBufferReplyLen);
    if (out.size() > room) {
        fail(a, kBufferReplyLen, kHsmBufferSmall);
        // The length sits at 12 in this command's 16-byte reply, not at 16 as in wrap_key. On a
        // short buffer it tells the size needed, and on success the size that follows.
        put_be32(a.data.data() + 12, static_cast<uint32_t>(out.size()));
        return;
    }
    a.data.assign(kBufferReplyLen, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(out.size()));
    a.data.insert(a.data.end(), out.begin(), out.end());
}

constexpr CommandRow kWrapRows[] = {
    request_row(MSG_CLASS_MGMT, 225, &wrap_key),
    request_row(MSG_CLASS_MGMT, 226, &unwrap_key),
    request_row(MSG_CLASS_MGMT, 227, &buffer_wrap),
};

}  // namespace

// The table has static storage, so the span stays valid after the return, and the count follows
// the rows by itself when one is added.
CommandSpan wrap_commands() {
    return {kWrapRows, sizeof kWrapRows / sizeof kWrapRows[0]};
}

}  // namespace hsmsim
