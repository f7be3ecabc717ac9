// The request bodies of the key commands as the HSM reads them from a
// request's inputs laid end to end: one record and one parser per body.
// Pure functions; a parser refuses a body that does not have its command's
// exact layout (zero bytes where they must be zero, lengths that account
// for every input byte) and says why. Integers are big-endian.
#ifndef HSMSIM_KEY_BODIES_H
#define HSMSIM_KEY_BODIES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "attr_codec.h"
#include "wire.h"

namespace hsmsim {

// Generate key (23, 24-byte body) and key pair (25, 28 bytes): the flags
// word, the hash type of a generate-and-wrap, the mechanism, the template
// (pairs: public then private) and, with flag 8, the wrapping block.
constexpr uint32_t kGenFlagAttributes = 1, kGenFlagWrap = 8;
struct GenerateBody {
    uint32_t flags = 0;
    uint8_t hash_type = 0;
    uint32_t mechanism = 0;
    std::vector<TemplateEntry> tmpl, private_tmpl;
    uint32_t wrap_mechanism = 0;
    Bytes wrapping_key;
};
bool parse_generate(const Bytes &data, bool pair, GenerateBody *out, std::string *why);

// Create object (15): attribute-buffer word, template, key value.
struct CreateBody {
    bool attributes = false;
    std::vector<TemplateEntry> tmpl;
    Bytes value;
};
bool parse_create(const Bytes &data, CreateBody *out, std::string *why);

// PBE key (155): the mode word (0x820D or 0x8203), salt, password,
// iteration count, template.
struct PbeBody {
    bool sha256 = false;
    Bytes salt, password;
    uint32_t iterations = 0;
    std::vector<TemplateEntry> tmpl;
};
bool parse_pbe(const Bytes &data, PbeBody *out, std::string *why);

// Attribute reads: 19/20 (40 bytes, with the attribute id) and 33/34 (32).
constexpr uint8_t kOptionUndefinedFF = 0x10, kOptionKcv = 0x80;
struct AttrReadBody {
    uint8_t options = 0;  // byte 18: 0x04, plus 0x10 and 0x80
    uint64_t handle = 0;
    uint32_t attr = 0;
};
bool parse_attr_read(const Bytes &data, bool one, AttrReadBody *out, std::string *why);

// Set attribute (21): handle, attribute count and the template.
struct SetAttrBody {
    uint64_t handle = 0;
    uint32_t count = 0;
    std::vector<TemplateEntry> tmpl;
};
bool parse_set_attr(const Bytes &data, SetAttrBody *out, std::string *why);

// Key info (16): mode 0 or 2 and the handle.
struct KeyInfoBody {
    uint32_t mode = 0;
    uint64_t handle = 0;
};
bool parse_key_info(const Bytes &data, KeyInfoBody *out, std::string *why);

// The 32-byte body that only names a key (delete 17, tombstone 45, delete
// tombstone 46, export public key 31).
bool parse_handle_body(const Bytes &data, uint64_t *handle, std::string *why);

// Share (18): share or unshare, the handle and the share list.
struct ShareBody {
    bool share = false;
    uint64_t handle = 0;
    std::vector<uint32_t> sessions;
    std::vector<uint16_t> users;
};
bool parse_share(const Bytes &data, ShareBody *out, std::string *why);

// Modify owner (258): handle, new owner, key check value of 0-8 bytes.
struct OwnerBody {
    uint64_t handle = 0;
    uint16_t owner = 0;
    Bytes kcv;
};
bool parse_owner(const Bytes &data, OwnerBody *out, std::string *why);

// Find (22, 191, 205): start, partition word, template.
struct FindBody {
    uint64_t start = 0;
    uint32_t partition = 0;
    std::vector<TemplateEntry> tmpl;
};
bool parse_find(const Bytes &data, uint16_t opcode, FindBody *out, std::string *why);

// Find all (242, 206, 243): start index and user id.
struct FindAllBody {
    uint32_t start = 0;
    uint16_t user = 0;
};
bool parse_find_all(const Bytes &data, FindAllBody *out, std::string *why);

// Extract masked object (129, 240): selector byte, the 3.x flag, handle.
struct ExtractBody {
    uint8_t selector = 0;
    bool v3 = false;
    uint64_t handle = 0;
};
bool parse_extract(const Bytes &data, ExtractBody *out, std::string *why);

// Insert masked object (130, 241): flags word, wanted handle, the object.
struct InsertBody {
    uint32_t flags = 0;
    uint64_t wanted = 0;
    Bytes object;
};
bool parse_insert(const Bytes &data, InsertBody *out, std::string *why);

// Park (230) and unpark (231): the key (or the wanted handle), the parking
// key (0: found by the HSM) and, unparking, the word, flag and object.
struct ParkBody {
    uint32_t word = 0;
    bool flag = false;
    uint64_t handle = 0, parking_key = 0;
    Bytes object;
};
bool parse_park(const Bytes &data, bool unpark, ParkBody *out, std::string *why);

// Sign (49) and verify (50): mode, mechanism, key handle, message, and the
// signature to verify.
struct SignBody {
    uint32_t mode = 0, mechanism = 0;
    uint64_t handle = 0;
    Bytes message, signature;
};
bool parse_sign(const Bytes &data, bool verify, SignBody *out, std::string *why);

// ECDH (51): the caller's parameter, the private key and the peer key.
struct EcdhBody {
    uint32_t param = 0;
    uint64_t handle = 0;
    Bytes peer;
};
bool parse_ecdh(const Bytes &data, EcdhBody *out, std::string *why);

// Derive (69): mechanism word, base key, the derivation parameters (their
// items by type: 3 fixed input, 1 label, 2 context, 6 MAC key, 5 peer key)
// and the template of the new key.
struct DeriveBody {
    uint32_t mechanism = 0, kdf = 0, counter_offset = 0;
    uint64_t base = 0, counter_width = 0, dkm_width = 0;
    std::map<uint32_t, Bytes> items;
    std::vector<TemplateEntry> tmpl;
    Bytes params;  // the KDF parameters as they came, for the observation log
};
bool parse_derive(const Bytes &data, DeriveBody *out, std::string *why);

// Split (24, 448-byte body): attribute-output word, count, the key to
// split, the target handles, the template of the new keys.
struct SplitBody {
    bool attributes = false;
    uint32_t count = 0;
    uint64_t handle = 0;
    std::vector<uint64_t> targets;
    std::vector<TemplateEntry> tmpl;
};
bool parse_split(const Bytes &data, SplitBody *out, std::string *why);

// Key-encryption and password-encryption key (28, 29): the 32-byte block
// and the host's public key.
struct KekBody {
    uint8_t block[32] = {};
    Bytes public_key;
};
bool parse_kek(const Bytes &data, KekBody *out, std::string *why);

}  // namespace hsmsim

#endif
