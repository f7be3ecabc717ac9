// How a new key object is put together: the attributes the HSM gives every
// object, the checks a creating template must pass, and the template's
// attributes and sub-records laid over the HSM's. Shared by generation,
// object creation, masked and parked objects and the test API. Pure
// functions over the records they are given.
#ifndef HSMSIM_KEY_FACTORY_H
#define HSMSIM_KEY_FACTORY_H

#include <cstdint>

#include "attr_codec.h"
#include "hsm_state.h"
#include "key_object.h"

namespace hsmsim {

constexpr uint32_t kHsmAttrReadOnly = 0xAE, kHsmAttrBadType = 0xAF, kHsmAttrBadValue = 0xB0,
                   kHsmBadKeySize = 0xB1, kHsmBadMValue = 0xD1, kHsmNoSuchUser = 0xCE,
                   kHsmObjectsFull = 0xAB;

// Sizes a secret key of a type may have: AES 16/24/32, 3DES 24, RC4
// 1-256, generic secret 1-4096; false for other types.
bool secret_size_ok(uint32_t type, size_t len);

// What a creating command knows of the new key before its template.
struct NewKey {
    uint32_t key_class = 0, key_type = 0;
    SecretBytes value;       // secret keys (and custom-curve points)
    PKey pkey;               // key pairs: the pair for the private object
    uint32_t mechanism = 0;  // the generation mechanism; 0: not generated here
};

// Checks a creating template against the key it describes: class and type
// as the command makes them (0xB0), attributes the HSM alone sets (0xAE;
// LOCAL only when it says otherwise than the HSM would), SENSITIVE and
// PRIVATE 1 for private and secret keys and absent for public ones, an
// extractable public key (0xB0), the users to share with known in the
// partition and at most 8 of them (0xCE, 0xB0), at most 8 sessions, M
// values within 0..8 and the owner count (0xD1). `value_ok`: the template
// may carry OBJ_ATTR_VALUE (object creation).
uint32_t check_creating_template(const ParsedTemplate &t, const NewKey &k, const Partition &part,
                                 uint16_t owner, bool value_ok);

// The object for `k` with the template laid over the HSM's attributes:
// token, owner, shares, sessions, M values and OBJ_EXT_ATTR1 from the
// template; number and owning node are the caller's to set.
KeyObject make_object(const NewKey &k, const ParsedTemplate &t, uint16_t owner);

// A secret key's length fits its type: AES 16, 24 or 32, 3DES 24, RC4
// 1-256, generic secrets 1-4096.
bool secret_size_ok(uint32_t type, size_t len);

// The object's attributes as get-all-attributes lists them: the stored
// ones, the M values, and with `kcv_for_generic` a generic secret's check
// value when it has none stored.
std::map<uint32_t, AttrBytes> listed_attributes(const KeyObject &obj, bool kcv_for_generic);

}  // namespace hsmsim

#endif
