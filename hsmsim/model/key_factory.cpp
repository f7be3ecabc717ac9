// New key objects: the HSM's own attributes, the checks of a creating
// template, and the object the two make together.
#include "key_factory.h"

#include "key_material.h"

namespace hsmsim {

namespace {

// Vets a creating template and builds the key object from three layers of attributes. A command
// describes its key in a NewKey and runs check_creating_template, which returns 0 or the code of
// the first failure; make_object then trusts the template and checks nothing itself. It lays down
// the defaults, then the template, then the values the HSM alone decides, so a later layer
// overrides an earlier one. The remaining functions answer questions about keys and change
// nothing.
bool secret_or_private(uint32_t key_class) {
    return key_class == kClassSecret || key_class == kClassPrivate;
}

// Attributes the HSM gives a new object before its template is read.
std::map<uint32_t, AttrBytes> defaults_of(const NewKey &k) {
    using namespace attrid;
    std::map<uint32_t, AttrBytes> a;
    a[kClass] = {static_cast<uint8_t>(k.key_class)};
    a[kKeyType] = {static_cast<uint8_t>(k.key_type)};
    a[kToken] = {0};
    a[kPrivate] = {static_cast<uint8_t>(secret_or_private(k.key_class) ? 1 : 0)};
    a[kExtractable] = {1};
    a[kModifiable] = {1};
    a[kDestroyable] = {1};
    a[kTrusted] = {0};
    a[kWrapWithTrusted] = {0};
    for (uint32_t id : {kEncrypt, kDecrypt, kWrap, kUnwrap, kSign, kVerify, kDerive}) a[id] = {0};
    a[kExtAttr1] = be64_bytes(0);
    // Public keys get no SENSITIVE at all, in line with the check that refuses it in their
    // templates.
    if (secret_or_private(k.key_class)) a[kSensitive] = {1};
    return a;
}

// Attributes the HSM sets whatever the template says.
void hsm_attributes(const NewKey &k, std::map<uint32_t, AttrBytes> *a) {
    using namespace attrid;
    (*a)[kClass] = {static_cast<uint8_t>(k.key_class)};
    (*a)[kKeyType] = {static_cast<uint8_t>(k.key_type)};
    (*a)[kLocal] = {static_cast<uint8_t>(k.mechanism ? 1 : 0)};
    // Without a mechanism the key was not generated here: LOCAL is 0 and no generation mechanism
    // is recorded.
    if (k.mechanism) (*a)[kKeyGenMech] = be32_bytes(k.mechanism);
    if (k.key_class == kClassSecret) {
        (*a)[kValueLen] = be32_bytes(static_cast<uint32_t>(k.value.size()));
        // A generic secret gets its check value only when asked (option 0x80).
        if (k.key_type != kTypeGeneric) {
            AttrBytes kcv = key_check_value(k.key_type, k.value);
            // An empty result means no check value could be had, and the attribute is then left
            // out.
            if (!kcv.empty()) (*a)[kKcv] = kcv;
        }
    }
    if (k.pkey) {
        for (auto &[id, v] : public_attributes(k.pkey, k.key_type, k.key_class == kClassPrivate))
            (*a)[id] = v;
    } else if (k.key_type == kTypeEc) {
        // FRP256v1 keys kept as their bytes (public point or private scalar).
        (*a)[kModulusBits] = be32_bytes(kCurveFrp);
    }
    // Reads EXTRACTABLE as the template left it, so this must run after the template is laid in:
    // EXTRACTABLE 0 gives NEVER_EXTRACTABLE 1.
    if (secret_or_private(k.key_class)) {
        (*a)[kAlwaysSensitive] = {1};
        (*a)[kNeverExtractable] = {
            static_cast<uint8_t>((*a)[kExtractable] == AttrBytes{1} ? 0 : 1)};
    }
}

uint32_t check_users(const ParsedTemplate &t, const Partition &part, uint16_t owner) {
    size_t users = t.users ? t.users->size() : 0;
    if (users > 8 || (t.sessions && t.sessions->size() > 8)) return kHsmAttrBadValue;
    for (size_t i = 0; i < users; ++i) {
        uint16_t id = (*t.users)[i];
        const User *u = part.find(id);
        // The owner may not appear in the list, since the quorum count below adds the owner
        // separately.
        if (!u || id == owner) return kHsmNoSuchUser;
    }
    // Quorum: an M value counts owners, so it can be at most the owner and
    // the users the key is shared with.
    size_t owners = users + 1;
    // With two shared users there are 3 owners, so an M of 3 passes and 4 is refused. With eight
    // there are 9, but the limit of 8 still holds. An M of 0 or none at all passes.
    for (const std::optional<uint32_t> &m : {t.manage_m, t.use_m})
        if (m && (*m > 8 || *m > owners)) return kHsmBadMValue;
    return 0;
}

}  // namespace

uint32_t check_creating_template(const ParsedTemplate &t, const NewKey &k, const Partition &part,
                                 uint16_t owner, bool value_ok) {
    using namespace attrid;
    std::optional<uint32_t> cls = t.number(kClass), type = t.number(kKeyType);
    if ((cls && *cls != k.key_class) || (type && *type != k.key_type)) return kHsmAttrBadValue;
    for (const auto &[id, v] : t.attrs) {
        const AttrInfo *info = attr_info(id);
        // A template may repeat the LOCAL value the HSM would set itself; with another value it
        // falls through to the read-only test.
        if (id == kLocal && v == AttrBytes{static_cast<uint8_t>(k.mechanism ? 1 : 0)}) continue;
        if ((info && info->hsm_owned) || (id == kValue && !value_ok)) return kHsmAttrReadOnly;
    }
    std::optional<uint32_t> sensitive = t.number(kSensitive), priv = t.number(kPrivate);
    if (secret_or_private(k.key_class)) {
        if ((sensitive && *sensitive != 1) || (priv && *priv != 1)) return kHsmAttrBadValue;
    } else {
        std::optional<uint32_t> extractable = t.number(kExtractable);
        // For a public key SENSITIVE is refused whatever its value, even 0.
        if (sensitive || (extractable && *extractable != 1)) return kHsmAttrBadValue;
    }
    return check_users(t, part, owner);
}

KeyObject make_object(const NewKey &k, const ParsedTemplate &t, uint16_t owner) {
    KeyObject obj;
    obj.key_class = k.key_class;
    obj.key_type = k.key_type;
    obj.value = k.value;
    obj.pkey = k.pkey;
    obj.owner = owner;
    obj.attrs = defaults_of(k);
    // The value is kept in obj.value alone, so it never shows up among the listed attributes.
    for (const auto &[id, v] : t.attrs)
        if (id != attrid::kValue) obj.attrs[id] = v;
    hsm_attributes(k, &obj.attrs);
    // Read from the merged attributes, so a template without TOKEN makes a session object.
    obj.token = obj.is_true(attrid::kToken);
    if (t.users) obj.users = *t.users;
    if (t.sessions) obj.sessions = *t.sessions;
    // An M value not given is stored as 0. The narrowing loses nothing once the check has held it
    // to 8 or less.
    obj.manage_m = static_cast<uint8_t>(t.manage_m.value_or(0));
    obj.use_m = static_cast<uint8_t>(t.use_m.value_or(0));
    return obj;
}

std::map<uint32_t, AttrBytes> listed_attributes(const KeyObject &obj, bool kcv_for_generic) {
    // Works on a copy, so the M values and a check value made on request are not stored in the
    // object.
    std::map<uint32_t, AttrBytes> a = obj.attrs;
    a[attrid::kMValues] = {obj.manage_m, obj.use_m};
    if (kcv_for_generic && obj.key_type == kTypeGeneric && !a.count(attrid::kKcv)) {
        AttrBytes kcv = key_check_value(obj.key_type, obj.value);
        if (!kcv.empty()) a[attrid::kKcv] = kcv;
    }
    return a;
}

uint64_t KeyObject::ext_attr1() const {
    auto it = attrs.find(attrid::kExtAttr1);
    return it == attrs.end() ? 0 : stored_number(it->second);
}

// Tells only whether the user is among those the key is open to; the M values play no part here.
bool KeyObject::may_use(uint16_t user) const {
    if (owner == 0 || owner == user) return true;
    for (uint16_t u : users)
        if (u == user) return true;
    return false;
}

// Length 0 fails for every type, so an empty value does not pass as a key.
bool secret_size_ok(uint32_t type, size_t len) {
    switch (type) {
        case kTypeAes:
            return len == 16 || len == 24 || len == 32;
        case kTypeDes3:
            return len == 24;
        case kTypeRc4:
            return len >= 1 && len <= 256;
        case kTypeGeneric:
            return len >= 1 && len <= 4096;
        default:
            return false;
    }
}

}  // namespace hsmsim
