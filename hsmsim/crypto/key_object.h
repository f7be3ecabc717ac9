// A key object as a node's store holds it: where it lives (number, owning
// node, token or session), who may use it, its class, type and material,
// and its attributes in the binary form the attribute list gives them.
// Plain values, copied freely; key material sits in buffers that are wiped
// when freed. Touched on the node's loop thread only.
#ifndef HSMSIM_KEY_OBJECT_H
#define HSMSIM_KEY_OBJECT_H

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace hsmsim {

// An allocator that wipes what it frees, for key material.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U> &) const {
        return false;
    }
};
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

using PKey = std::shared_ptr<EVP_PKEY>;
inline PKey own_pkey(EVP_PKEY *k) {
    return PKey(k, EVP_PKEY_free);
}

// Key classes and types by their wire numbers.
constexpr uint32_t kClassPublic = 2, kClassPrivate = 3, kClassSecret = 4;
constexpr uint32_t kTypeRsa = 0, kTypeDsa = 1, kTypeEc = 3, kTypeGeneric = 16, kTypeRc4 = 18,
                   kTypeDes = 19, kTypeDes3 = 21, kTypeAes = 31;

// Object numbers: 1-5 are the HSM's own (4 the user KEK); numbers above
// 102399 do not exist. Handles carry the owning node in bits 31-27 and mark
// session objects with bit 17.
constexpr uint32_t kFirstObjectNumber = 6, kMaxObjectNumber = 102399, kUserKekNumber = 4;
constexpr uint64_t kSessionKeyBit = 0x20000, kNumberMask = 0x1FFFF;

// The partition's special keys among the HSM's own numbers (3, and 4 the
// user KEK): a partition backup carries them and its restore puts them
// back under their numbers.
inline bool is_special_key(uint32_t number) {
    return number == 3 || number == kUserKekNumber;
}

struct KeyObject {
    uint32_t number = 0;
    uint32_t owner_node = 0;
    bool token = true;
    uint32_t session = 0;            // session objects: the session that made them
    uint64_t registration = 0;       // session objects: its registration
    uint16_t owner = 0;              // user id; 0: every user of the partition (the HSM's own)
    std::vector<uint16_t> users;     // shared with, at most 8
    std::vector<uint32_t> sessions;  // sessions named for it, at most 8
    // Quorum M values of managing and using the key. Kept and reported;
    // no approval is asked for yet.
    uint8_t manage_m = 0, use_m = 0;
    bool tombstoned = false;
    uint32_t key_class = 0, key_type = 0;
    SecretBytes value;  // secret keys, and public points OpenSSL cannot hold
    PKey pkey;          // asymmetric keys (a private key's object holds the pair)
    std::map<uint32_t, std::vector<uint8_t>> attrs;

    uint64_t handle() const {
        return (uint64_t{owner_node & 0x1F} << 27) | (token ? 0 : kSessionKeyBit) | number;
    }
    bool has(uint32_t id) const { return attrs.count(id) != 0; }
    // A boolean (or one-byte) attribute is set to 1.
    bool is_true(uint32_t id) const {
        auto it = attrs.find(id);
        return it != attrs.end() && it->second.size() == 1 && it->second[0] == 1;
    }
    uint64_t ext_attr1() const;
    bool may_use(uint16_t user) const;  // owner, shared with, or the HSM's own
};

}  // namespace hsmsim

#endif
