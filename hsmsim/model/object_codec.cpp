// Serialised, masked and parked objects. Plaintexts live in wiping buffers;
// every reader checks each length against what is left.
#include "object_codec.h"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "byte_order.h"
#include "key_material.h"
#include "key_ops.h"
#include "sim_types.h"

namespace hsmsim {

namespace {

// Shared by the serialised object and the masked header. decode_object and unmask_object both
// refuse any other value, so raising it shuts out bytes written before.
constexpr uint8_t kVersion = 1;
// These values go into the serialised bytes, so encode_object and decode_material have to agree on
// them.
constexpr uint8_t kFormNone = 0, kFormSecret = 1, kFormPrivate = 2, kFormPublic = 3;
// Header and nonce field together form the 24 bytes of additional data of a masked object; the 12
// random bytes fill the front of the 16-byte field.
constexpr size_t kMaskedHeader = 8, kNonceField = 16, kNonce = 12, kTag = 16;
constexpr uint32_t kHsmInvalidInputWord = 0x81;

// A template, so that one writer serves both SecretBytes and AttrBytes and secrets need not pass
// through a plain buffer.
template <typename Buf>
void put32(Buf *b, uint32_t v) {
    uint8_t t[4];
    put_be32(t, v);
    b->insert(b->end(), t, t + 4);
}
template <typename Buf>
void put16(Buf *b, uint16_t v) {
    uint8_t t[2];
    put_be16(t, v);
    b->insert(b->end(), t, t + 2);
}

// Reads a serialised object front to back.
class Reader {
  public:
    Reader(const uint8_t *p, size_t len) : p_(p), left_(len) {}
    bool take(size_t n, const uint8_t **out) {
        // Comparing with what is left, instead of adding n to a position, means a length such as
        // 0xFFFFFFFF cannot wrap. On failure neither the position nor *out changes.
        if (n > left_) return false;
        *out = p_;
        p_ += n;
        left_ -= n;
        return true;
    }
    bool u8(uint8_t *v) {
        const uint8_t *q;
        // The comma expression stores the byte only after take succeeded and then yields true, so
        // a short read leaves *v as it was.
        return take(1, &q) && (*v = *q, true);
    }
    bool u16(uint16_t *v) {
        const uint8_t *q;
        return take(2, &q) && (*v = get_be16(q), true);
    }
    bool u32(uint32_t *v) {
        const uint8_t *q;
        return take(4, &q) && (*v = get_be32(q), true);
    }
    // Looks at the remainder without consuming it; nothing left counts as zero.
    bool rest_zero() const {
        for (size_t i = 0; i < left_; ++i)
            if (p_[i]) return false;
        return true;
    }

  private:
    const uint8_t *p_;
    size_t left_;
};

bool decode_material(Reader &r, KeyObject *out) {
    uint8_t form = 0;
    uint32_t len = 0;
    const uint8_t *m = nullptr;
    if (!r.u8(&form) || !r.u32(&len) || !r.take(len, &m)) return false;
    switch (form) {
        case kFormNone:
            // Bytes announced under this form would otherwise be dropped unnoticed.
            return len == 0;
        case kFormSecret:
            out->value.assign(m, m + len);
            return true;
        case kFormPrivate:
            out->pkey = private_from_der(m, len);
            return out->pkey != nullptr;
        case kFormPublic:
            out->pkey = public_from_der(m, len);
            return out->pkey != nullptr;
        default:
            return false;
    }
}

void tuple(AttrBytes *b, uint32_t type, const AttrBytes &v) {
    put32(b, type);
    put32(b, static_cast<uint32_t>(v.size()));
    b->insert(b->end(), v.begin(), v.end());
}

}  // namespace

SecretBytes encode_object(const KeyObject &obj) {
    SecretBytes b = {'K', 'O', 'B', 'J', kVersion};
    put32(&b, obj.number);
    put32(&b, obj.owner_node);
    b.push_back(obj.token ? 1 : 0);
    put32(&b, obj.key_class);
    put32(&b, obj.key_type);
    put16(&b, obj.owner);
    // Both list counts go out as a single byte, and decode_object refuses a count above 8.
    b.push_back(static_cast<uint8_t>(obj.users.size()));
    for (uint16_t u : obj.users) put16(&b, u);
    b.push_back(static_cast<uint8_t>(obj.sessions.size()));
    for (uint32_t s : obj.sessions) put32(&b, s);
    b.push_back(obj.manage_m);
    b.push_back(obj.use_m);
    SecretBytes material;
    uint8_t form = kFormNone;
    // pkey takes precedence over value bytes, and the class decides how it is written: as a
    // private key for kClassPrivate, as a public key for any other class. An object with neither
    // gets form 0 and length 0.
    if (obj.pkey && obj.key_class == kClassPrivate) {
        form = kFormPrivate;
        material = private_der(obj.pkey);
    } else if (obj.pkey) {
        form = kFormPublic;
        AttrBytes der = public_der(obj.pkey);
        material.assign(der.begin(), der.end());
    } else if (!obj.value.empty()) {
        form = kFormSecret;
        material = obj.value;
    }
    b.push_back(form);
    put32(&b, static_cast<uint32_t>(material.size()));
    b.insert(b.end(), material.begin(), material.end());
    put32(&b, static_cast<uint32_t>(obj.attrs.size()));
    for (const auto &[id, v] : obj.attrs) {
        put32(&b, id);
        put32(&b, static_cast<uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

bool decode_object(const uint8_t *p, size_t len, KeyObject *out) {
    Reader r(p, len);
    const uint8_t *magic = nullptr;
    uint8_t token = 0, n = 0;
    if (!r.take(5, &magic) || std::memcmp(magic, "KOBJ", 4) != 0 || magic[4] != kVersion)
        return false;
    // Filled locally and moved to *out only after the last check, so a failure at any step leaves
    // the caller's object alone.
    KeyObject o;
    if (!r.u32(&o.number) || !r.u32(&o.owner_node) || !r.u8(&token) || token > 1 ||
        !r.u32(&o.key_class) || !r.u32(&o.key_type) || !r.u16(&o.owner) || !r.u8(&n) || n > 8)
        return false;
    o.token = token == 1;
    o.users.resize(n);
    for (uint16_t &u : o.users)
        if (!r.u16(&u)) return false;
    if (!r.u8(&n) || n > 8) return false;
    o.sessions.resize(n);
    for (uint32_t &s : o.sessions)
        if (!r.u32(&s)) return false;
    uint32_t count = 0;
    if (!r.u8(&o.manage_m) || !r.u8(&o.use_m) || !decode_material(r, &o) || !r.u32(&count))
        return false;
    // The count reserves no memory: each round needs at least 8 bytes for id and length, so an
    // inflated count ends in a failed read. A repeated id keeps the last value.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, vlen = 0;
        const uint8_t *v = nullptr;
        if (!r.u32(&id) || !r.u32(&vlen) || !r.take(vlen, &v)) return false;
        o.attrs[id] = AttrBytes(v, v + vlen);
    }
    // The serialised form does not record its own total length, so being all zero is what tells
    // the padding of mask_object from stray data.
    if (o.number > kMaxObjectNumber || o.owner_node > 31 || !r.rest_zero()) return false;
    *out = std::move(o);
    return true;
}

// with_users only sets header byte 5; the user list is serialised either way, and the flag comes
// back through unmask_object.
bool mask_object(const SecretBytes &masking_key, const KeyObject &obj, bool with_users,
                 AttrBytes *out) {
    SecretBytes plain = encode_object(obj);
    // Rounds up to a multiple of 16: 100 bytes become 115 / 16 * 16 = 112, and 112 stay 112.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    // The fixed parts take 40 bytes, so the largest padded plaintext that fits is 5072 bytes.
    if (kMaskedHeader + kNonceField + plain.size() + kTag > kMaxMaskedObject) return false;
    AttrBytes head = {'A', 'W', 'M', 'O', kVersion, static_cast<uint8_t>(with_users), 0, 0};
    head.resize(kMaskedHeader + kNonceField, 0);
    // Must run before gcm_seal, which takes the nonce from head and also authenticates the whole
    // of head.
    if (RAND_bytes(head.data() + kMaskedHeader, kNonce) != 1) return false;
    AttrBytes sealed;
    if (!gcm_seal(masking_key, head.data() + kMaskedHeader, head, plain, &sealed)) return false;
    *out = head;
    out->insert(out->end(), sealed.begin(), sealed.end());
    return true;
}

uint32_t unmask_object(const SecretBytes &masking_key, const AttrBytes &masked, KeyObject *out,
                       bool *with_users) {
    size_t fixed = kMaskedHeader + kNonceField + kTag;
    // The smallest accepted object is 24 + 16 + 16 = 56 bytes, with one block of plaintext. The
    // size tests come first because the later ones read the first 8 bytes.
    if (masked.size() < fixed + 16 || masked.size() > kMaxMaskedObject ||
        (masked.size() - kMaskedHeader) % 16 != 0 || std::memcmp(masked.data(), "AWMO", 4) != 0 ||
        masked[4] != kVersion || masked[5] > 1 || masked[6] || masked[7])
        return kHsmInvalidInputWord;
    // Has to equal the 24 bytes mask_object sealed as head, or the tag does not verify.
    AttrBytes aad(masked.begin(), masked.begin() + kMaskedHeader + kNonceField);
    SecretBytes plain;
    if (!gcm_open(masking_key, masked.data() + kMaskedHeader, aad, masked.data() + aad.size(),
                  masked.size() - aad.size(), &plain))
        return kHsmTagMismatch;
    // Bytes that open but do not decode give 0x81, not the tag status. *with_users is set on
    // success only.
    if (!decode_object(plain.data(), plain.size(), out)) return kHsmInvalidInputWord;
    *with_users = masked[5] == 1;
    return 0;
}

bool park_object(const KeyObject &obj, const KeyObject &parking_key, const std::string &owner_name,
                 AttrBytes *out) {
    AttrBytes t;
    // An attribute the object lacks gets no tuple at all, while an empty one gets a tuple of
    // length 0.
    auto attr = [&](uint32_t type, uint32_t id) {
        auto it = obj.attrs.find(id);
        if (it != obj.attrs.end()) tuple(&t, type, it->second);
    };
    tuple(&t, kTupleClass, be32_bytes(obj.key_class));
    tuple(&t, kTupleType, be32_bytes(obj.key_type));
    tuple(&t, kTupleToken, {static_cast<uint8_t>(obj.token)});
    attr(kTuplePrivate, attrid::kPrivate);
    attr(kTupleLabel, attrid::kLabel);
    attr(kTupleId, attrid::kId);
    attr(kTupleKcv, attrid::kKcv);
    attr(kTupleModBits, attrid::kModulusBits);
    // One owner: its id in the word, then its name.
    AttrBytes owner = be32_bytes(obj.owner), name(owner_name.begin(), owner_name.end());
    // Cuts a longer name and zero-fills a shorter one, so the owner tuple is 4 + 32 = 36 bytes. A
    // name of 32 bytes or more has no closing zero.
    name.resize(32, 0);
    owner.insert(owner.end(), name.begin(), name.end());
    tuple(&t, kTupleOwnerCount, be32_bytes(1));
    tuple(&t, kTupleWordCount, be32_bytes(1));
    tuple(&t, kTupleOwner, owner);
    tuple(&t, kTupleMValue, be32_bytes(obj.manage_m));
    tuple(&t, kTupleNode, be32_bytes(obj.owner_node));
    // Written even when the parking key has no check value; the tuple is then empty.
    tuple(&t, kTupleParkingKcv,
          parking_key.attrs.count(attrid::kKcv) ? parking_key.attrs.at(attrid::kKcv) : AttrBytes{});
    AttrBytes nonce(kNonce);
    if (RAND_bytes(nonce.data(), kNonce) != 1) return false;
    // read_parked takes the nonce from this tuple for unpark_object.
    tuple(&t, kTupleRandom, nonce);
    tuple(&t, kTupleTimestamp, be64_bytes(static_cast<uint64_t>(std::time(nullptr))));
    tuple(&t, kTupleExtAttr1, be64_bytes(obj.ext_attr1()));
    // Still carries a length word of 0, since read_parked reads type and length before it tests
    // for the end.
    tuple(&t, kTupleEnd, {});
    AttrBytes head = {'A', 'W', 'P', 'K'};
    AttrBytes tuples_len = be32_bytes(static_cast<uint32_t>(t.size()));
    head.insert(head.end(), tuples_len.begin(), tuples_len.end());
    head.insert(head.end(), t.begin(), t.end());
    AttrBytes sealed;
    // The clear tuples are bound in as additional data, so a change to one of them makes
    // unpark_object fail. The plaintext is not padded here, unlike in mask_object.
    if (!gcm_seal(parking_key.value, nonce.data(), head, encode_object(obj), &sealed)) return false;
    *out = head;
    out->insert(out->end(), sealed.begin(), sealed.end());
    return true;
}

bool read_parked(const AttrBytes &parked, ParkedAuth *out) {
    if (parked.size() < 8 || std::memcmp(parked.data(), "AWPK", 4) != 0) return false;
    size_t tuples = get_be32(parked.data() + 4);
    // Written as subtractions from a size known to be at least 8, so a huge tuple length cannot
    // overflow. At least a whole tag must follow the tuples.
    if (tuples > parked.size() - 8 || parked.size() - 8 - tuples < kTag) return false;
    Reader r(parked.data() + 8, tuples);
    // Each round uses up at least 8 bytes, so the loop ends at the end tuple or at a failed read.
    // Types other than the two kept are skipped, and a repeated tuple replaces the earlier one.
    // Nothing read here is authenticated until unpark_object checks the tag.
    while (true) {
        uint32_t type = 0, len = 0;
        const uint8_t *v = nullptr;
        if (!r.u32(&type) || !r.u32(&len) || !r.take(len, &v)) return false;
        if (type == kTupleEnd) break;
        if (type == kTupleParkingKcv) out->parking_kcv.assign(v, v + len);
        if (type == kTupleRandom) out->nonce.assign(v, v + len);
    }
    // unpark_object hands gcm_open a bare pointer to the nonce, so its 12 bytes must be assured
    // here.
    if (!r.rest_zero() || out->nonce.size() != kNonce) return false;
    out->cipher_at = 8 + tuples;
    return true;
}

bool unpark_object(const AttrBytes &parked, const ParkedAuth &auth, const SecretBytes &key,
                   KeyObject *out) {
    // auth must come from read_parked on these same bytes, because cipher_at is relied on to lie
    // inside parked.
    AttrBytes aad(parked.begin(), parked.begin() + static_cast<long>(auth.cipher_at));
    SecretBytes plain;
    return gcm_open(key, auth.nonce.data(), aad, parked.data() + auth.cipher_at,
                    parked.size() - auth.cipher_at, &plain) &&
           decode_object(plain.data(), plain.size(), out);
}

}  // namespace hsmsim
