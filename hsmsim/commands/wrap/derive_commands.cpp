// Keys made from other keys: derivation from a base key (69) by the
// mechanism table below, and split of a secret key into shares (24) that
// are the same on every node for the same key and count, so that the
// daemon can replicate a split by running it again with target handles.
// Handlers run on the node's loop thread over the node's model.
#include <openssl/evp.h>

#include <set>

#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "derive_kdf.h"
#include "json_fields.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr size_t kDeriveReplyLen = 24, kSplitReplyLen = 424, kHandlesAt = 24;
constexpr uint32_t kMaxSplit = 50;
constexpr uint16_t kAttrOffset = 8;
enum Item : uint32_t { kLabel = 1, kContext = 2, kFixedInput = 3, kPeerKey = 5, kMacKey = 6 };

// The key sizes of generation, and DES of 8 bytes.
bool derived_size_ok(uint32_t type, size_t len) {
    return type == kTypeDes ? len == 8 : secret_size_ok(type, len);
}

AttrBytes item(const DeriveBody &b, uint32_t type) {
    auto it = b.items.find(type);
    return it == b.items.end() ? AttrBytes{} : it->second;
}

uint32_t secret_base(const KeyObject &base) {
    return base.key_class == kClassSecret && !base.value.empty() ? 0 : kHsmKeyNotValid;
}

// The secret a derivation starts from: the base key's value, or for the
// ECDH forms the shared secret of the base EC (or X25519/X448) private key
// and the peer's point or raw public key.
uint32_t ecdh_input(const DeriveBody &b, const KeyObject &base, SecretBytes *z) {
    if (base.key_class != kClassPrivate || base.key_type != kTypeEc || !base.pkey)
        return kHsmKeyNotValid;
    AttrBytes peer = item(b, kPeerKey);
    if (peer.empty()) return kHsmInvalidInput;
    return ecdh_secret(base.pkey, peer, z);
}

uint32_t counter(const DeriveBody &b, CounterPrf prf, const char *md, const SecretBytes &key,
                 size_t len, SecretBytes *out) {
    if (b.counter_width > 32 || b.dkm_width > 64) return kHsmInvalidInput;
    CounterKdf k;
    k.prf = prf;
    if (md) k.digest = md;
    k.counter_bits = static_cast<uint32_t>(b.counter_width);
    k.length_bits = static_cast<uint32_t>(b.dkm_width);
    k.fixed_input = item(b, kFixedInput);
    k.label = item(b, kLabel);
    k.context = item(b, kContext);
    return counter_kdf(k, key, len, out);
}

// The KDF step of each mechanism over its input secret `in`.
uint32_t kdf_hmac(const DeriveBody &b, const char *md, const SecretBytes &in, size_t len,
                  SecretBytes *out) {
    return counter(b, CounterPrf::Hmac, md, in, len, out);
}
uint32_t kdf_cmac(const DeriveBody &b, const char *, const SecretBytes &in, size_t len,
                  SecretBytes *out) {
    return counter(b, CounterPrf::CmacAes, nullptr, in, len, out);
}
// The label is the salt; the context, or else the fixed input, the info.
uint32_t kdf_hkdf(const DeriveBody &b, const char *md, const SecretBytes &in, size_t len,
                  SecretBytes *out) {
    AttrBytes info = item(b, kContext);
    if (info.empty()) info = item(b, kFixedInput);
    return hkdf(EVP_get_digestbyname(md), in, item(b, kLabel), info, len, out);
}
// The leading bytes of the shared secret.
uint32_t kdf_none(const DeriveBody &, const char *, const SecretBytes &in, size_t len,
                  SecretBytes *out) {
    if (len > in.size()) return kHsmBadKeySize;
    out->assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
    return 0;
}
// The label is the shared information.
uint32_t kdf_x963(const DeriveBody &b, const char *md, const SecretBytes &in, size_t len,
                  SecretBytes *out) {
    return x963_kdf(md, in, item(b, kLabel), len, out);
}
// Extract: a MAC of the shared secret under the MAC key; then the counter
// KDF under what it gave.
uint32_t two_step(const DeriveBody &b, CounterPrf prf, const char *md, const SecretBytes &in,
                  size_t len, SecretBytes *out) {
    AttrBytes mac_key = item(b, kMacKey);
    if (mac_key.empty()) return kHsmInvalidInput;
    SecretBytes key(mac_key.begin(), mac_key.end()), extracted;
    if (uint32_t rc = mac_once(prf, md ? md : "SHA256", key, in, &extracted)) return rc;
    return counter(b, prf, md, extracted, len, out);
}
uint32_t kdf_two_step_hmac(const DeriveBody &b, const char *md, const SecretBytes &in, size_t len,
                           SecretBytes *out) {
    return two_step(b, CounterPrf::Hmac, md, in, len, out);
}
uint32_t kdf_two_step_cmac(const DeriveBody &b, const char *, const SecretBytes &in, size_t len,
                           SecretBytes *out) {
    return two_step(b, CounterPrf::CmacAes, nullptr, in, len, out);
}

// The mechanism word: bit 31 set, the mechanism in bits 27 to 30, and for
// the hashed mechanisms a hash code in the low bits. 0x1050 (4176) stays
// the plain ECDH derive of the daemon's own requests.
constexpr uint32_t kWordFlag = 0x80000000u, kEcdhDerive = 0x1050;
struct DeriveMechanism {
    uint32_t number;
    bool hashed, ecdh, aes_base;
    uint32_t (*kdf)(const DeriveBody &b, const char *md, const SecretBytes &in, size_t len,
                    SecretBytes *out);
};
constexpr DeriveMechanism kMechanisms[] = {
    {1, true, false, false, &kdf_hmac},
    {2, false, false, true, &kdf_cmac},
    {3, true, false, false, &kdf_hkdf},
    {8, false, true, false, &kdf_none},
    {9, true, true, false, &kdf_hmac},
    {11, true, true, false, &kdf_hkdf},
    {12, true, true, false, &kdf_x963},
    {13, true, true, false, &kdf_two_step_hmac},
    {14, false, true, false, &kdf_two_step_cmac},
};
constexpr DeriveMechanism kPlainEcdh = {8, false, true, false, &kdf_none};

// The digest of a hash code: 2 SHA-1, 5 SHA-224, 6 SHA-256, 7 SHA-384,
// 8 SHA-512.
const char *digest_of(uint32_t code) {
    switch (code) {
        case 2:
            return "SHA1";
        case 5:
            return "SHA224";
        case 6:
            return "SHA256";
        case 7:
            return "SHA384";
        case 8:
            return "SHA512";
        default:
            return nullptr;
    }
}

// The mechanism and digest of a word, or null.
const DeriveMechanism *mechanism_of(uint32_t word, const char **md) {
    *md = nullptr;
    if (word == kEcdhDerive) return &kPlainEcdh;
    if (!(word & kWordFlag)) return nullptr;
    const uint32_t number = (word >> 27) & 0xF, code = word & 0x07FFFFFF;
    for (const DeriveMechanism &m : kMechanisms) {
        if (m.number != number) continue;
        if (!m.hashed) return code == 0 ? &m : nullptr;
        *md = digest_of(code);
        return *md ? &m : nullptr;
    }
    return nullptr;
}

uint32_t run_derive(const DeriveBody &b, const DeriveMechanism &m, const char *md,
                    const KeyObject &base, size_t len, SecretBytes *out) {
    SecretBytes z;
    const SecretBytes *in = &base.value;
    if (m.ecdh) {
        if (uint32_t rc = ecdh_input(b, base, &z)) return rc;
        in = &z;
    } else if (uint32_t rc = secret_base(base)) {
        return rc;
    } else if (m.aes_base && base.key_type != kTypeAes) {
        return kHsmInvalidInput;
    }
    return m.kdf(b, md, *in, len, out);
}

// The new secret key a template describes: its type and VALUE_LEN.
uint32_t new_secret(const ParsedTemplate &t, NewKey *k, size_t *len) {
    std::optional<uint32_t> type = t.number(attrid::kKeyType), n = t.number(attrid::kValueLen);
    if (!type || !n) return kHsmAttrBadValue;
    if (!derived_size_ok(*type, *n)) return kHsmBadKeySize;
    k->key_class = kClassSecret;
    k->key_type = *type;
    *len = *n;
    return 0;
}

void derive_key(CommandCtx &ctx, const Request &req, Answer &a) {
    DeriveBody b;
    std::string why;
    if (!parse_derive(req.data, &b, &why))
        return malformed(ctx, "derive key", why, a, kDeriveReplyLen);
    // Tests read the block a node received from the observation log.
    ctx.acted = "derive mechanism " +
                hex_text(Bytes{uint8_t(b.mechanism >> 24), uint8_t(b.mechanism >> 16),
                               uint8_t(b.mechanism >> 8), uint8_t(b.mechanism)}) +
                " parameters " + hex_text(b.params);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kDeriveReplyLen, &c) || !may_create(c, a, kDeriveReplyLen)) return;
    const char *md = nullptr;
    const DeriveMechanism *m = mechanism_of(b.mechanism, &md);
    // The words' parameters are of format 1; a counter offset is not taken.
    if (!m || (m != &kPlainEcdh && b.kdf != 1) || b.counter_offset != 0)
        return fail(a, kDeriveReplyLen, kHsmInvalidInput);
    ParsedTemplate t;
    NewKey k;
    size_t len = 0;
    uint32_t rc = read_template(b.tmpl, false, &t);
    if (!rc) rc = new_secret(t, &k, &len);
    if (!rc) rc = check_creating_template(t, k, *c.part, c.user_id(), false);
    if (rc) return fail(a, kDeriveReplyLen, rc);
    KeyObject *base = named_object(ctx, c, b.base, a, kDeriveReplyLen);
    if (!base) return;
    if (!base->is_true(attrid::kDerive)) return fail(a, kDeriveReplyLen, kHsmNotPermitted);
    if ((rc = run_derive(b, *m, md, *base, len, &k.value))) return fail(a, kDeriveReplyLen, rc);
    KeyObject obj = make_object(k, t, c.user_id());
    if ((rc = place_new_object(ctx, c, &obj))) return fail(a, kDeriveReplyLen, rc);
    a.data.assign(kDeriveReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
    if (req.view.attest) append_attestation(ctx.cfg.keys.attestation_key, &a.data, kDeriveReplyLen);
}

// The shares of `source`, each a key of the source's type and size.
std::vector<SecretBytes> shares_of(const SecretBytes &source, uint32_t n) {
    std::vector<SecretBytes> shares;
    for (uint32_t i = 0; i + 1 < n; ++i) shares.push_back(split_share(source, i, n));
    shares.push_back(last_share(source, shares));
    return shares;
}

// The numbers the new keys take: the targets' (free, in range, each once)
// or new ones of this node.
uint32_t check_targets(CommandCtx &ctx, const std::vector<uint64_t> &targets) {
    std::set<uint32_t> seen;
    for (uint64_t t : targets) {
        uint32_t n = static_cast<uint32_t>(t & kNumberMask);
        if (n < kFirstObjectNumber || n > kMaxObjectNumber) return kHsmInvalidInput;
        if (ctx.state.number_in_use(n) || !seen.insert(n).second) return kHsmHandleInUse;
    }
    return 0;
}

uint32_t place_at(CommandCtx &ctx, const KeyCaller &c, uint64_t target, KeyObject *obj) {
    if (!target) return place_new_object(ctx, c, obj);
    obj->number = static_cast<uint32_t>(target & kNumberMask);
    obj->owner_node = static_cast<uint32_t>(target >> 27) & 0x1F;
    if (!obj->token) {
        obj->session = c.session->handle;
        obj->registration = c.reg->id;
    }
    ctx.state.store_object(c.part->name, *obj);
    return 0;
}

// The attribute output: the block's offset at 4-5, then the first new
// key's attribute block with its entries' length at 8-11.
AttrBytes split_attributes(const KeyObject &first) {
    AttrBytes out(kAttrOffset, 0);
    out[4] = 0;
    out[5] = kAttrOffset;
    AttrBytes block = attribute_list(listed_attributes(first, false));
    put_be32(block.data() + 8, static_cast<uint32_t>(block.size() - 12));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The source and the new keys' description, checked.
uint32_t split_source(CommandCtx &ctx, const KeyCaller &c, const SplitBody &b,
                      const ParsedTemplate &t, Answer &a, const KeyObject **source, NewKey *k) {
    if (b.count < 1 || b.count > kMaxSplit || (!b.targets.empty() && b.targets.size() != b.count))
        return kHsmInvalidInput;
    const KeyObject *s = named_object(ctx, c, b.handle, a, kSplitReplyLen);
    if (!s) return a.status;
    if (s->key_class != kClassSecret || s->value.empty()) return kHsmKeyNotValid;
    std::optional<uint32_t> type = t.number(attrid::kKeyType), len = t.number(attrid::kValueLen);
    if (type && *type != s->key_type) return kHsmAttrBadValue;
    if (len && *len != s->value.size()) return kHsmBadKeySize;
    k->key_class = kClassSecret;
    k->key_type = s->key_type;
    *source = s;
    if (uint32_t rc = check_creating_template(t, *k, *c.part, c.user_id(), false)) return rc;
    return check_targets(ctx, b.targets);
}

void split_key(CommandCtx &ctx, const Request &req, Answer &a) {
    SplitBody b;
    std::string why;
    if (!parse_split(req.data, &b, &why))
        return malformed(ctx, "split key", why, a, kSplitReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kSplitReplyLen, &c) || !may_create(c, a, kSplitReplyLen)) return;
    ParsedTemplate t;
    NewKey k;
    const KeyObject *source = nullptr;
    uint32_t rc = read_template(b.tmpl, false, &t);
    if (!rc) rc = split_source(ctx, c, b, t, a, &source, &k);
    if (rc) return fail(a, kSplitReplyLen, rc);
    std::vector<SecretBytes> shares = shares_of(source->value, b.count);
    AttrBytes reply(kSplitReplyLen, 0), attrs;
    std::vector<uint32_t> placed;
    for (uint32_t i = 0; i < b.count; ++i) {
        k.value = shares[i];
        KeyObject obj = make_object(k, t, c.user_id());
        obj.attrs[attrid::kIsSplit] = {1};
        if ((rc = place_at(ctx, c, b.targets.empty() ? 0 : b.targets[i], &obj))) {
            for (uint32_t n : placed) ctx.state.delete_object(c.part->name, n);
            return fail(a, kSplitReplyLen, rc);
        }
        placed.push_back(obj.number);
        put_be64(reply.data() + kHandlesAt + 8 * i, obj.handle());
        if (i == 0 && b.attributes) attrs = split_attributes(obj);
    }
    put_be32(reply.data() + 16, b.count);
    a.data = std::move(reply);
    uint32_t others = kSplitReplyLen + (req.view.attest ? kAttestationLen : 0);
    uint32_t capacity = b.attributes ? output_capacity(req.view, 1, others) : 0;
    if (attrs.size() > capacity) attrs.resize(capacity);
    a.data.insert(a.data.end(), attrs.begin(), attrs.end());
    if (req.view.attest)
        append_attestation(ctx.cfg.keys.attestation_key, &a.data, kSplitReplyLen + capacity);
}

constexpr CommandRow kDeriveRows[] = {
    request_row(MSG_CLASS_MGMT, 69, &derive_key),
    request_row(MSG_CLASS_MGMT, 24, &split_key),
};

}  // namespace

CommandSpan derive_commands() {
    return {kDeriveRows, sizeof kDeriveRows / sizeof kDeriveRows[0]};
}

}  // namespace hsmsim
