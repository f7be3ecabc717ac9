// Test-only request records of the key commands, laid out from the key
// command tables (not from the SDK's builders), and templates in the host's
// encodings: numbers as "%d\n" text, booleans as '1' or '0' and a NUL, the
// vendor-defined sub-records. A record owns its buffers; one thread uses it.
#ifndef HSMSIM_KEY_REQUESTS_H
#define HSMSIM_KEY_REQUESTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "test_requests.h"

namespace simtest {

// Attribute ids the tests name.
namespace aid {
constexpr uint32_t kClass = 0x0, kToken = 0x1, kPrivate = 0x2, kLabel = 0x3, kValue = 0x11,
                   kTrusted = 0x86, kKeyType = 0x100, kId = 0x102, kSensitive = 0x103,
                   kEncrypt = 0x104, kDecrypt = 0x105, kWrap = 0x106, kUnwrap = 0x107,
                   kSign = 0x108, kVerify = 0x10A, kDerive = 0x10C, kModulus = 0x120,
                   kModulusBits = 0x121, kPublicExponent = 0x122, kPrime = 0x130, kValueLen = 0x161,
                   kExtractable = 0x162, kLocal = 0x163, kNeverExtractable = 0x164,
                   kKeyGenMech = 0x166, kAccess = 0x171, kKcv = 0x173, kAll = 0x200,
                   kWrapWithTrusted = 0x210, kExtAttr1 = 0x1000, kVendorDefined = 0x80000000,
                   kMValues = 0xF0000010;
}  // namespace aid

// A template in the host's encodings.
struct Tmpl {
    Bytes bytes;
    uint32_t count = 0;
    Tmpl &raw(uint32_t id, const Bytes &v);
    Tmpl &num(uint32_t id, int64_t v);  // "%d\n"
    Tmpl &flag(uint32_t id, bool v);    // '1'/'0' and a NUL
    Tmpl &text(uint32_t id, const std::string &s) { return raw(id, Bytes(s.begin(), s.end())); }
    Tmpl &ext64(uint32_t id, uint64_t v);
    Tmpl &users(const std::vector<uint16_t> &ids);     // "users:"
    Tmpl &sessions(const std::vector<uint32_t> &ids);  // "sessns:"
    Tmpl &m_values(uint32_t manage, uint8_t use);      // "m_value:", "m_value2:"
    Bytes with_header() const;                         // {0, count, length + 12} first
};

// Templates as the key API sends them for common keys (token keys of the
// usual usages).
Tmpl secret_template(uint32_t key_type, uint32_t len, bool token = true);
Tmpl public_template(uint32_t key_type, uint32_t bits_or_curve, uint32_t exponent = 0);
Tmpl private_template(uint32_t key_type);

// Generation mechanisms.
constexpr uint32_t kMechAes = 4224, kMechDes3 = 305, kMechRc4 = 272, kMechGeneric = 848,
                   kMechRsa = 10, kMechDsa = 16, kMechEc = 4160;

// 23: `attr_room` > 0 asks for the attributes into that much room.
TestRequest generate_key_request(uint32_t session, uint32_t mechanism, const Tmpl &t,
                                 uint32_t attr_room = 0, bool attest = false);
// 25: reply 984 bytes.
TestRequest generate_pair_request(uint32_t session, uint32_t mechanism, const Tmpl &pub,
                                  const Tmpl &priv, uint32_t attr_room = 0, bool attest = false);
// 23 or 25 with flag 8 (and 1 with `with_attrs`): the wrapped key under an
// RSA public key (DER), with RSA_AES and hash type `hash`.
TestRequest gen_and_wrap_request(uint32_t session, uint32_t mechanism, const Tmpl &t,
                                 const Tmpl *priv, uint8_t hash, const Bytes &wrapping_der,
                                 uint32_t room, bool with_attrs);
// 15: word 0 is 1 with an attribute room.
TestRequest create_object_request(uint32_t session, const Tmpl &t, const Bytes &value,
                                  uint32_t attr_room = 0);
// 155: mode 82 0D (`sha256`) or 82 03; `attest_len` > 0 adds that output.
TestRequest pbe_request(uint32_t session, bool sha256, const Bytes &salt, const Bytes &password,
                        uint32_t iterations, const Tmpl &t, uint32_t attest_len = 0,
                        bool attest = false);
// 19 with a value room, 20 without (room 0).
TestRequest get_attribute_request(uint32_t session, uint64_t handle, uint32_t attr, uint32_t room,
                                  uint8_t options = 0, bool attest = false);
// 34 with a room, 33 without.
TestRequest get_all_request(uint32_t session, uint64_t handle, uint32_t room, uint8_t options = 0,
                            bool attest = false);
TestRequest set_attribute_request(uint32_t session, uint64_t handle, const Tmpl &t);
TestRequest key_info_request(uint32_t session, uint64_t handle, uint32_t mode = 0);
// 17, 45, 46 (16-byte reply) and 31 (16 + `room`).
TestRequest handle_request(uint16_t opcode, uint32_t session, uint64_t handle, uint32_t room = 0);
TestRequest share_request(uint32_t session, uint64_t handle, bool share,
                          const std::vector<uint32_t> &sessions,
                          const std::vector<uint16_t> &users);
TestRequest owner_request(uint32_t session, uint64_t handle, uint16_t owner, const Bytes &kcv);
// 22, 191, 205 with room for `capacity` handles.
TestRequest find_request(uint16_t opcode, uint32_t session, uint64_t start, const Tmpl &t,
                         uint32_t capacity);
// 242, 206, 243 with room for `capacity` entries.
TestRequest find_all_request(uint16_t opcode, uint32_t session, uint32_t start, uint16_t user,
                             uint32_t capacity);
TestRequest extract_request(uint16_t opcode, uint32_t session, uint64_t handle, uint32_t room,
                            uint8_t selector = 0);
TestRequest insert_request(uint16_t opcode, uint32_t session, uint64_t wanted, const Bytes &object,
                           uint32_t flags = 1);
TestRequest park_request(uint32_t session, uint64_t handle, uint64_t parking, uint32_t room,
                         bool attest = false);
TestRequest unpark_request(uint32_t session, uint64_t wanted, uint64_t parking, const Bytes &object,
                           bool attest = false);
TestRequest sign_request(uint32_t session, uint64_t handle, uint32_t mechanism, const Bytes &msg,
                         uint32_t room);
TestRequest verify_request(uint32_t session, uint64_t handle, uint32_t mechanism, const Bytes &msg,
                           const Bytes &sig);
TestRequest ecdh_request(uint32_t session, uint64_t handle, const Bytes &peer, uint64_t context);
TestRequest random_request(uint32_t session, uint32_t len);

// Reply fields.
uint64_t new_handle(const TestRequest &r);  // u64 at 16 of the first output
uint32_t be32_at(const Bytes &b, size_t at);
uint64_t be64_at(const Bytes &b, size_t at);
// The value of one entry of an attribute list (34's form), or empty.
Bytes list_value(const Bytes &list, uint32_t id, bool *found = nullptr);

}  // namespace simtest

#endif
