// The key store's test API on a node: put a key in as it stands, list the
// objects with their material, read a context's secret. Safe from any
// thread: each call runs on the node's loop thread.
#include "attestation.h"
#include "key_access.h"
#include "key_factory.h"
#include "key_material.h"
#include "node.h"

namespace hsmsim {

namespace {

// The key the provision's material and attributes describe.
uint32_t provisioned_key(const KeyProvision &p, const ParsedTemplate &t, NewKey *k) {
    k->key_class = p.key_class;
    k->key_type = p.key_type;
    k->mechanism = p.mechanism;
    // A secret key is its raw bytes. Any length but zero passes here; the type is not checked
    // against it.
    if (p.key_class == kClassSecret) {
        if (p.value.empty()) return kHsmInvalidInput;
        k->value.assign(p.value.begin(), p.value.end());
        return 0;
    }
    if (p.key_class == kClassPrivate) {
        k->pkey = private_from_der(p.value.data(), p.value.size());
    } else if (p.key_class == kClassPublic) {
        k->pkey = public_from_der(p.value.data(), p.value.size());
        std::optional<uint32_t> curve = t.number(attrid::kModulusBits);
        // Public keys on this curve that do not parse as DER are kept as raw bytes in `value`,
        // with pkey left empty; material_of later returns those bytes. For EC keys the curve is
        // read from kModulusBits, and a missing attribute matches no curve.
        if (!k->pkey && p.key_type == kTypeEc && curve == kCurveFrp && !p.value.empty()) {
            k->value.assign(p.value.begin(), p.value.end());
            return 0;
        }
    }
    // The parsed key must be of the type the provision names: an RSA key declared as EC is
    // refused. A class other than the three above never sets pkey and ends here too.
    if (!k->pkey || key_type_of(k->pkey) != static_cast<int>(p.key_type)) return kHsmInvalidInput;
    return 0;
}

std::vector<uint8_t> material_of(const KeyObject &o) {
    // Private keys are tested first, since public_der below would give only their public half.
    // Objects without a pkey fall through to their raw value.
    if (o.key_class == kClassPrivate && o.pkey) {
        SecretBytes der = private_der(o.pkey);
        return std::vector<uint8_t>(der.begin(), der.end());
    }
    if (o.pkey) return public_der(o.pkey);
    return std::vector<uint8_t>(o.value.begin(), o.value.end());
}

}  // namespace

uint32_t Node::provision_key(const KeyProvision &key) {
    uint32_t rc = 0;
    std::string part = key.partition.empty() ? config().partition : key.partition;
    run_sync([&] {
        std::vector<TemplateEntry> entries;
        ParsedTemplate t;
        NewKey k;
        // The handle carries two numbers: the object's number in the bits of kNumberMask and the
        // owner node in bits 27 to 31. For node 3, 3 << 27 is 402653184, and the shift by 27 below
        // gives 3 back.
        uint32_t number = static_cast<uint32_t>(key.handle & kNumberMask);
        Partition &p = state_.partition(part);
        const User *owner = key.owner.empty() ? nullptr : p.find(key.owner);
        // The order decides which code is returned when several things are wrong: attributes
        // first, then owner, number and finally the material.
        if (!split_entries(key.attributes.data(), key.attributes.size(), &entries))
            rc = kHsmInvalidInput;
        else if ((rc = read_template(entries, false, &t)))
            return;
        else if (!key.owner.empty() && !owner)
            rc = kHsmNoSuchUser;
        else if (number == 0 || number > kMaxObjectNumber || state_.number_in_use(number))
            rc = kHsmHandleInUse;
        else
            rc = provisioned_key(key, t, &k);
        if (rc) return;
        // Without a token attribute the key becomes a token object; one that is explicitly set is
        // left alone, and a false one is refused below.
        if (!t.attrs.count(attrid::kToken)) t.attrs[attrid::kToken] = {1};
        // A key without a named owner gets owner id 0.
        KeyObject obj = make_object(k, t, owner ? owner->spec.id : 0);
        obj.number = number;
        obj.owner_node = static_cast<uint32_t>(key.handle >> 27) & 0x1F;
        if (!obj.token) rc = kHsmAttrBadValue;  // a session key needs a session
        if (!rc) state_.store_object(part, std::move(obj));
    });
    return rc;
}

ResourceCounts Node::resource_counts() {
    ResourceCounts n;
    run_sync([&] { n = state_.resource_counts(); });
    return n;
}

std::vector<ObjectListing> Node::objects(const std::string &partition) {
    std::vector<ObjectListing> out;
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        // Tombstoned objects are listed as well, marked by their flag. Everything is copied out,
        // because the loop thread may change the partition once this returns.
        for (const auto &[number, o] : state_.partition(part).objects) {
            ObjectListing l;
            l.handle = o.handle();
            l.key_class = o.key_class;
            l.key_type = o.key_type;
            l.token = o.token;
            l.tombstoned = o.tombstoned;
            l.owner = o.owner;
            l.users = o.users;
            l.value = material_of(o);
            l.attributes = attribute_list(listed_attributes(o, false));
            out.push_back(std::move(l));
        }
    });
    return out;
}

std::optional<std::vector<uint8_t>> Node::context_secret(uint64_t context) {
    std::optional<std::vector<uint8_t>> out;
    run_sync([&] {
        if (const SecretBytes *s = state_.context_secret(context))
            out.emplace(s->begin(), s->end());
    });
    return out;
}

std::optional<std::vector<uint8_t>> Node::kek_master(const std::string &partition) {
    std::optional<std::vector<uint8_t>> out;
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        const SecretBytes &m = state_.partition(part).kek_master;
        // An empty master secret means no exchange has left one, which the caller sees as nullopt.
        if (!m.empty()) out.emplace(m.begin(), m.end());
    });
    return out;
}

std::vector<uint8_t> Node::attestation_public_key() const {
    // Reads only the configuration, so it needs no trip to the loop thread.
    return attestation_public_der(config().keys.attestation_key);
}

}  // namespace hsmsim
