// Key creation: generate a secret key (23), a key pair (25), a
// password-based key (155), and create an object from given values (15),
// with the generate-and-wrap form of 23 and 25 and the attribute and
// attestation outputs. Handlers run on the node's loop thread over the
// node's model; a new object belongs to the user logged in on the request's
// session. RSA and DSA pairs are made away from the loop thread: the handler
// hands the generation off and runs again, checks and all, with the key.
#include <functional>

#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr size_t kKeygenReplyLen = 24, kPairReplyLen = 984;
constexpr uint32_t kMechRsaAes = 4180;

// Secret-key generation mechanisms and the key type each makes.
struct SecretMechanism {
    uint32_t mechanism, key_type;
};
constexpr SecretMechanism kSecretMechanisms[] = {
    {848, kTypeGeneric}, {272, kTypeRc4}, {305, kTypeDes3}, {4224, kTypeAes}};

constexpr uint32_t kMechRsaPair = 10, kMechDsaPair = 16, kMechEcPair = 4160;

// The attribute block of a creation: the attribute list with its header's
// third word holding the length of the entries alone.
AttrBytes creation_block(const KeyObject &obj) {
    AttrBytes b = attribute_list(listed_attributes(obj, false));
    put_be32(b.data() + 8, static_cast<uint32_t>(b.size() - 12));
    return b;
}

// What generate-and-wrap needs besides the key: the RSA wrapping key and
// the hash of its OAEP, checked before anything is made.
struct WrapRequest {
    PKey wrapping;
    const EVP_MD *md = nullptr;
};
uint32_t check_wrap(const GenerateBody &b, const ParsedTemplate &t, WrapRequest *w) {
    if (b.wrap_mechanism != kMechRsaAes || !(w->md = wrap_hash(b.hash_type)))
        return kHsmBadMechanism;
    w->wrapping = public_from_der(b.wrapping_key.data(), b.wrapping_key.size());
    if (!w->wrapping) return kHsmInvalidInput;
    // A key made non-extractable still leaves once, in this wrap: that is
    // what the atomic form is for.
    (void)t;
    return EVP_PKEY_get_base_id(w->wrapping.get()) != EVP_PKEY_RSA ? kHsmKeyNotValid : 0;
}

// The wrapped-key output: the attribute blocks when asked for, the wrapped
// length, the length of its RSA part, the wrapped key.
uint32_t wrapped_output(const WrapRequest &w, const SecretBytes &material, const AttrBytes &blocks,
                        AttrBytes *out) {
    AttrBytes wrapped;
    uint32_t rsa_len = 0;
    if (uint32_t rc = rsa_aes_wrap(w.wrapping, w.md, material, &wrapped, &rsa_len)) return rc;
    *out = blocks;
    AttrBytes len = be32_bytes(static_cast<uint32_t>(wrapped.size())), rsa = be32_bytes(rsa_len);
    out->insert(out->end(), len.begin(), len.end());
    out->insert(out->end(), rsa.begin(), rsa.end());
    out->insert(out->end(), wrapped.begin(), wrapped.end());
    return 0;
}

// Finishes a creation's answer: the reply, the variable output (cut to its
// capacity; with an attestation it is padded to it, so that the block lands
// in its own output) and the creation attestation over reply and blocks.
void creation_answer(CommandCtx &ctx, const Request &req, Answer &a, AttrBytes reply, AttrBytes out,
                     uint32_t capacity, const AttrBytes &blocks) {
    a.data = std::move(reply);
    size_t reply_len = a.data.size();
    if (out.size() > capacity) out.resize(capacity);
    a.data.insert(a.data.end(), out.begin(), out.end());
    if (!req.view.attest) return;
    AttrBytes record(a.data.begin(), a.data.begin() + static_cast<long>(reply_len));
    record.insert(record.end(), blocks.begin(), blocks.end());
    append_block_attestation(ctx.cfg.keys.attestation_key, &a.data, reply_len + capacity,
                             kCreationAttestationLen, record);
}

uint32_t variable_capacity(const Request &req, size_t reply_len, bool has_output) {
    uint32_t others = static_cast<uint32_t>(reply_len) +
                      (req.view.attest ? static_cast<uint32_t>(kCreationAttestationLen) : 0);
    return has_output ? output_capacity(req.view, 1, others) : 0;
}

void generate_key(CommandCtx &ctx, const Request &req, Answer &a) {
    GenerateBody b;
    std::string why;
    if (!parse_generate(req.data, false, &b, &why))
        return malformed(ctx, "generate key", why, a, kKeygenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeygenReplyLen, &c) || !may_create(c, a, kKeygenReplyLen)) return;
    ParsedTemplate t;
    if (uint32_t rc = read_template(b.tmpl, false, &t)) return fail(a, kKeygenReplyLen, rc);
    NewKey k;
    k.key_class = kClassSecret;
    for (const SecretMechanism &m : kSecretMechanisms)
        if (m.mechanism == b.mechanism) k.key_type = m.key_type;
    if (!k.key_type) return fail(a, kKeygenReplyLen, kHsmBadMechanism);
    k.mechanism = b.mechanism;
    std::optional<uint32_t> len = t.number(attrid::kValueLen);
    if (!len || !secret_size_ok(k.key_type, *len)) return fail(a, kKeygenReplyLen, kHsmBadKeySize);
    if (uint32_t rc = check_creating_template(t, k, *c.part, c.user_id(), false))
        return fail(a, kKeygenReplyLen, rc);
    bool wrap = b.flags & kGenFlagWrap;
    WrapRequest w;
    if (uint32_t rc = wrap ? check_wrap(b, t, &w) : 0) return fail(a, kKeygenReplyLen, rc);
    k.value = random_secret(k.key_type, *len);
    KeyObject obj = make_object(k, t, c.user_id());

    bool with_attrs = b.flags & kGenFlagAttributes;
    uint32_t capacity = variable_capacity(req, kKeygenReplyLen, with_attrs || wrap);
    AttrBytes blocks = with_attrs ? creation_block(obj) : AttrBytes{}, out = blocks;
    if (wrap) {
        if (uint32_t rc = wrapped_output(w, obj.value, blocks, &out))
            return fail(a, kKeygenReplyLen, rc);
        if (out.size() > capacity) return fail(a, kKeygenReplyLen, kHsmBufferSmall);
    }
    if (uint32_t rc = place_new_object(ctx, c, &obj)) return fail(a, kKeygenReplyLen, rc);
    AttrBytes reply(kKeygenReplyLen, 0);
    put_be64(reply.data() + 16, obj.handle());
    creation_answer(ctx, req, a, std::move(reply), std::move(out), capacity, blocks);
}

// How to make the key pair a public template asks for, by the mechanism:
// RSA modulus bits and exponent, DSA prime bits, or an EC curve (in
// MODULUS_BITS of either template).
uint32_t pair_maker(uint32_t mechanism, const ParsedTemplate &pub, const ParsedTemplate &priv,
                    NewKey *k, std::function<PKey()> *make) {
    std::optional<uint32_t> bits = pub.number(attrid::kModulusBits);
    if (!bits) bits = priv.number(attrid::kModulusBits);
    if (mechanism == kMechRsaPair) {
        k->key_type = kTypeRsa;
        auto e = pub.attrs.find(attrid::kPublicExponent);
        uint64_t exponent = e == pub.attrs.end() ? 65537 : stored_number(e->second);
        if (!bits || *bits < 768 || *bits > 4096 || *bits % 256) return kHsmBadKeySize;
        if (exponent < 3 || exponent % 2 == 0) return kHsmAttrBadValue;
        *make = [b = *bits, exponent] { return generate_rsa(b, exponent); };
    } else if (mechanism == kMechDsaPair) {
        k->key_type = kTypeDsa;
        if (!bits) bits = pub.number(attrid::kPrimeBits);
        if (!bits || (*bits != 1024 && *bits != 2048 && *bits != 3072)) return kHsmBadKeySize;
        *make = [b = *bits] { return generate_dsa(b); };
    } else if (mechanism == kMechEcPair) {
        k->key_type = kTypeEc;
        if (!bits || !curve_known(*bits)) return kHsmAttrBadValue;
        k->pkey = generate_ec(*bits);  // quick: made in place
    } else {
        return kHsmBadMechanism;
    }
    return 0;
}

void generate_key_pair(CommandCtx &ctx, const Request &req, Answer &a) {
    GenerateBody b;
    std::string why;
    if (!parse_generate(req.data, true, &b, &why))
        return malformed(ctx, "generate key pair", why, a, kPairReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kPairReplyLen, &c) || !may_create(c, a, kPairReplyLen)) return;
    ParsedTemplate pub_t, priv_t;
    uint32_t rc = read_template(b.tmpl, false, &pub_t);
    if (!rc) rc = read_template(b.private_tmpl, false, &priv_t);
    if (rc) return fail(a, kPairReplyLen, rc);
    NewKey priv;
    priv.key_class = kClassPrivate;
    priv.mechanism = b.mechanism;
    std::function<PKey()> make;
    if ((rc = pair_maker(b.mechanism, pub_t, priv_t, &priv, &make)))
        return fail(a, kPairReplyLen, rc);
    if (make && ctx.computed) {
        priv.pkey = std::move(*ctx.computed);
    } else if (make && ctx.may_compute_apart) {
        a.compute = std::move(make);
        return;
    } else if (make) {
        priv.pkey = make();
    }
    if (!priv.pkey) return fail(a, kPairReplyLen, kHsmBadKeySize);
    NewKey pub = priv;
    pub.key_class = kClassPublic;
    pub.pkey = public_half(priv.pkey);
    rc = check_creating_template(pub_t, pub, *c.part, c.user_id(), false);
    if (!rc) rc = check_creating_template(priv_t, priv, *c.part, c.user_id(), false);
    bool wrap = b.flags & kGenFlagWrap;
    WrapRequest w;
    if (!rc && wrap) rc = check_wrap(b, priv_t, &w);
    if (rc) return fail(a, kPairReplyLen, rc);
    KeyObject pub_obj = make_object(pub, pub_t, c.user_id());
    KeyObject priv_obj = make_object(priv, priv_t, c.user_id());

    bool with_attrs = b.flags & kGenFlagAttributes;
    uint32_t capacity = variable_capacity(req, kPairReplyLen, with_attrs || wrap);
    AttrBytes blocks;
    if (with_attrs) {
        blocks = creation_block(pub_obj);
        AttrBytes second = creation_block(priv_obj);
        blocks.insert(blocks.end(), second.begin(), second.end());
    }
    AttrBytes out = blocks;
    if (wrap) {
        if ((rc = wrapped_output(w, private_der(priv.pkey), blocks, &out)))
            return fail(a, kPairReplyLen, rc);
        if (out.size() > capacity) return fail(a, kPairReplyLen, kHsmBufferSmall);
    }
    if ((rc = place_new_object(ctx, c, &pub_obj)) || (rc = place_new_object(ctx, c, &priv_obj))) {
        ctx.state.delete_object(c.part->name, pub_obj.number);
        return fail(a, kPairReplyLen, rc);
    }
    AttrBytes reply(kPairReplyLen, 0);
    put_be64(reply.data() + 16, pub_obj.handle());
    put_be64(reply.data() + 24, priv_obj.handle());
    creation_answer(ctx, req, a, std::move(reply), std::move(out), capacity, blocks);
}

// The public key or secret a create-object request describes.
uint32_t created_key(const ParsedTemplate &t, const AttrBytes &given, NewKey *k) {
    std::optional<uint32_t> cls = t.number(attrid::kClass), type = t.number(attrid::kKeyType);
    if (!cls || !type) return kHsmAttrBadValue;
    k->key_class = *cls;
    k->key_type = *type;
    auto v = t.attrs.find(attrid::kValue);
    AttrBytes value = given.empty() && v != t.attrs.end() ? v->second : given;
    if (*cls == kClassSecret) {
        std::optional<uint32_t> len = t.number(attrid::kValueLen);
        if (!secret_size_ok(*type, value.size())) return kHsmBadKeySize;
        if (len && *len != value.size()) return kHsmAttrBadValue;
        k->value.assign(value.begin(), value.end());
        return 0;
    }
    std::optional<uint32_t> bits = t.number(attrid::kModulusBits);
    if (*cls == kClassPrivate && *type == kTypeEc) {
        // An EC or Ed25519 private key moved in by its PKCS#8 DER; the
        // curve, when the template names one, must be the key's.
        k->pkey = private_from_der(value.data(), value.size());
        if (!k->pkey || key_type_of(k->pkey) != static_cast<int>(kTypeEc) ||
            (bits && *bits != curve_of(k->pkey)))
            return kHsmAttrBadValue;
        return 0;
    }
    if (*cls != kClassPublic) return kHsmAttrBadValue;
    if (*type == kTypeRsa) {
        auto m = t.attrs.find(attrid::kModulus);
        auto e = t.attrs.find(attrid::kPublicExponent);
        const AttrBytes &modulus = m != t.attrs.end() ? m->second : value;
        if (e == t.attrs.end()) return kHsmAttrBadValue;
        k->pkey = rsa_public_from(modulus, stored_number(e->second));
        if (k->pkey && bits && *bits != static_cast<uint32_t>(EVP_PKEY_get_bits(k->pkey.get())))
            return kHsmAttrBadValue;
    } else if (*type == kTypeEc && bits && *bits == kCurveFrp) {
        // A curve OpenSSL does not know: the point is kept as given.
        if (value.empty()) return kHsmAttrBadValue;
        k->value.assign(value.begin(), value.end());
        return 0;
    } else {
        k->pkey = public_from_value(*type, bits.value_or(0), value);
    }
    return k->pkey ? 0 : kHsmAttrBadValue;
}

void create_object(CommandCtx &ctx, const Request &req, Answer &a) {
    CreateBody b;
    std::string why;
    if (!parse_create(req.data, &b, &why))
        return malformed(ctx, "create object", why, a, kKeygenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeygenReplyLen, &c) || !may_create(c, a, kKeygenReplyLen)) return;
    ParsedTemplate t;
    NewKey k;
    uint32_t rc = read_template(b.tmpl, false, &t);
    if (!rc) rc = created_key(t, b.value, &k);
    if (!rc) rc = check_creating_template(t, k, *c.part, c.user_id(), true);
    if (rc) return fail(a, kKeygenReplyLen, rc);
    KeyObject obj = make_object(k, t, c.user_id());
    uint32_t capacity = b.attributes ? output_capacity(req.view, 1, kKeygenReplyLen) : 0;
    AttrBytes block = b.attributes ? creation_block(obj) : AttrBytes{};
    if (block.size() > capacity) {
        // Nothing is made; the header tells the size needed.
        fail(a, kKeygenReplyLen, kHsmBufferSmall);
        if (capacity >= 12) a.data.insert(a.data.end(), block.begin(), block.begin() + 12);
        return;
    }
    if ((rc = place_new_object(ctx, c, &obj))) return fail(a, kKeygenReplyLen, rc);
    a.data.assign(kKeygenReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
    a.data.insert(a.data.end(), block.begin(), block.end());
}

// A PBE key: 3DES from PBKDF2 of the password and salt (HMAC-SHA-256 for
// mode 82 0D, HMAC-SHA-1 for 82 03).
void generate_pbe_key(CommandCtx &ctx, const Request &req, Answer &a) {
    PbeBody b;
    std::string why;
    if (!parse_pbe(req.data, &b, &why)) return malformed(ctx, "PBE key", why, a, kKeygenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeygenReplyLen, &c) || !may_create(c, a, kKeygenReplyLen)) return;
    if (b.iterations < 1 || b.iterations > 10000 || b.password.empty())
        return fail(a, kKeygenReplyLen, kHsmInvalidInput);
    ParsedTemplate t;
    NewKey k;
    k.key_class = kClassSecret;
    k.key_type = kTypeDes3;
    k.mechanism = b.sha256 ? 0x820D : 0x8203;
    uint32_t rc = read_template(b.tmpl, false, &t);
    if (!rc) rc = check_creating_template(t, k, *c.part, c.user_id(), false);
    std::optional<uint32_t> len = t.number(attrid::kValueLen);
    if (!rc && len && *len != 24) rc = kHsmBadKeySize;
    if (rc) return fail(a, kKeygenReplyLen, rc);
    k.value = pbkdf2(b.password, b.salt, b.iterations, b.sha256, 24);
    if (k.value.empty()) return fail(a, kKeygenReplyLen, 0x80);
    KeyObject obj = make_object(k, t, c.user_id());
    if ((rc = place_new_object(ctx, c, &obj))) return fail(a, kKeygenReplyLen, rc);
    a.data.assign(kKeygenReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
    // The attestation buffer is the second output, of the caller's length.
    uint32_t block = output_capacity(req.view, 1, kKeygenReplyLen);
    if (req.view.attest && block > kAttestationLen)
        append_block_attestation(ctx.cfg.keys.attestation_key, &a.data, kKeygenReplyLen, block,
                                 AttrBytes(a.data.begin(), a.data.end()));
}

constexpr CommandRow kKeygenRows[] = {
    request_row(MSG_CLASS_MGMT, 23, &generate_key),
    request_row(MSG_CLASS_MGMT, 25, &generate_key_pair),
    request_row(MSG_CLASS_MGMT, 15, &create_object),
    request_row(MSG_CLASS_MGMT, 155, &generate_pbe_key),
};

}  // namespace

CommandSpan keygen_commands() {
    return {kKeygenRows, sizeof kKeygenRows / sizeof kKeygenRows[0]};
}

}  // namespace hsmsim
