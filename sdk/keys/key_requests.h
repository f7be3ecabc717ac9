// Pieces the key builders share: the opcodes, the key-handle form of a
// request, the template header and label checks, and the reading of reply
// fields that never passes the bytes delivered. Stateless; any thread.
#ifndef ZYM2_KEY_REQUESTS_H
#define ZYM2_KEY_REQUESTS_H

#include <cstdint>

#include "request_frame.h"
#include "returned_length.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"

namespace zym2::keys {

enum Opcode : uint16_t {
    kCreateObject = 15,
    kKeyInfo = 16,
    kDeleteKey = 17,
    kShareKey = 18,
    kGetAttribute = 19,
    kGetAttributeSize = 20,
    kSetAttribute = 21,
    kFindKey = 22,
    kGenerateKey = 23,
    kGenerateKeyPair = 25,
    kExportPublicKey = 31,
    kGetAllAttributesSize = 33,
    kGetAllAttributes = 34,
    kTombstoneKey = 45,
    kDeleteTombstone = 46,
    kSign = 49,
    kVerify = 50,
    kEcdh = 51,
    kExtractMasked = 129,
    kInsertMasked = 130,
    kGeneratePbeKey = 155,
    kFindFromIndex = 191,
    kFindFromIndexAsCount = 205,
    kFindAllAsCount = 206,
    kParkObject = 230,
    kUnparkObject = 231,
    kExtractMaskedWithUser = 240,
    kInsertMaskedWithUser = 241,
    kFindAllFromIndex = 242,
    kFindAll = 243,
    kModifyOwner = 258,
};

constexpr uint16_t kFipsRandom = 5;  // class 2
constexpr StatusCode kBadLabel = 0x40000231;
constexpr StatusCode kBadModulus = 0x4000021D;
constexpr StatusCode kBadFindOpcode = 0x40000112;
constexpr uint32_t kMaxLabel = 128;
constexpr uint32_t kAttestationLen = 256;
constexpr uint32_t kKeygenAttestationLen = 952;
constexpr uint32_t kKeypairTimeout = 1080;
constexpr uint32_t kOptionWord = 0x00000400;  // body bytes 16-19 of most key commands

// A key-handle request: the HSM's part of the handle in the body (at
// `at`), the whole handle for routing when `route`, sent to the owner's node.
inline Request &key_handle_request(Request &r, Body &b, uint64_t handle, uint32_t node,
                                   bool route = true) {
    b.u64(24, zym2_key_handle_on_node(handle));
    if (route) r.key(handle);
    return r.key_node(static_cast<uint8_t>(node & 0x1F));
}

// The 12-byte header {0; count; length + 12} in front of a template.
struct TemplateHeader {
    uint8_t bytes[ZYM2_TEMPLATE_HEADER_SIZE];
    TemplateHeader(uint32_t count, uint32_t len) {
        put_be32(bytes, 0);
        put_be32(bytes + 4, count);
        put_be32(bytes + 8, len + ZYM2_TEMPLATE_HEADER_SIZE);
    }
};

// "public" or "private" in any case.
bool reserved_label(const char *label, uint32_t len);
// Generation mechanism of a secret key type and of a key-pair type; 0 for
// a type without one.
uint32_t secret_mechanism(uint32_t key_type);
uint32_t pair_mechanism(uint32_t key_type);
// Sizes of a secret key the caller's template or a split describes: RC4
// 1-255, 3DES 24, AES 16, 24 or 32, generic secret 1 to `generic_max`.
inline bool secret_size_within(uint32_t key_type, uint32_t size, uint32_t generic_max) {
    switch (key_type) {
        case KEY_TYPE_RC4:
            return size >= 1 && size <= 255;
        case KEY_TYPE_DES3:
            return size == 24;
        case KEY_TYPE_AES:
            return size == 16 || size == 24 || size == 32;
        case KEY_TYPE_GENERIC_SECRET:
            return size >= 1 && size <= generic_max;
        default:
            return false;
    }
}
// Entries of a template, up to the first that runs past its end.
uint32_t template_entries(const uint8_t *tmpl, uint32_t len);
// The optional extra-attribute record of the positional calls into a set;
// without one the set asks for the basic attributes only.
void apply_extras(KeyAttrSet &set, const TemplateExtras *extras);

// The final code of a key-creating request: its reply word, or 0x30000081
// when the HSM succeeded on only some nodes.
inline StatusCode creation_result(const Request &r, StatusCode rc) {
    return rc == ZYM2_SUCCESS && r.partial() ? ZYM2_CLUSTER_OP_PARTIAL : rc;
}
inline bool created(StatusCode rc) {
    return rc == ZYM2_SUCCESS || rc == ZYM2_CLUSTER_OP_PARTIAL;
}

// Big-endian words of a buffer, 0 (and false) where the buffer ends first.
inline bool read_be32(const uint8_t *buf, uint64_t size, uint64_t at, uint32_t *out) {
    if (!buf || at + 4 > size) return false;
    *out = get_be32(buf + at);
    return true;
}

// Appends a 256-byte attestation output in the caller's buffer behind the
// request's outputs and sends: the outputs, and for park the parked object,
// are then copied in front of it. 0x4000021c, 0x4000020e, 0x40000232, or the
// request's result.
StatusCode send_with_attestation(Request &r, uint8_t *buf, uint32_t *len);

}  // namespace zym2::keys

#endif
