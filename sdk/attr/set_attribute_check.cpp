// Checks attributes about to be set on an existing key against the key's
// class and type, which are read from the HSM once per check.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "key_attribute_reader.h"
#include "template_codec.h"
#include "zym2_keys.h"

namespace {

// The key's class and type as the HSM holds them; a type that cannot be read
// stays "any".
struct KeyKind {
    // Holds nothing usable until read_kind has succeeded.
    uint32_t key_class = 0;
    uint32_t key_type = ZYM2_ANY;
};

// Leaves *out alone on failure, so the caller must look at the status before using it.
StatusCode read_number(uint32_t session, uint64_t key, uint32_t id, uint32_t *out) {
    uint8_t buf[4] = {};
    uint32_t len = sizeof buf;
    StatusCode rc = zym2_key_attribute_reader(session, key, id, buf, &len);
    // The length comes back from the reader, so it is capped at the four bytes buf really has
    // before the text is parsed. "3\n" with length 2 gives 3.
    if (rc == ZYM2_SUCCESS) *out = attr::value_number(buf, len < sizeof buf ? len : sizeof buf);
    return rc;
}

StatusCode read_kind(uint32_t session, uint64_t key, KeyKind *kind) {
    StatusCode rc = read_number(session, key, OBJ_ATTR_CLASS, &kind->key_class);
    if (rc != ZYM2_SUCCESS) return rc;
    // Read into a local first, so a failed read leaves key_type at ZYM2_ANY. Only a failure to
    // read the class stops the check.
    uint32_t type;
    if (read_number(session, key, OBJ_ATTR_KEY_TYPE, &type) == ZYM2_SUCCESS) kind->key_type = type;
    return ZYM2_SUCCESS;
}

// Expects the id, the length and the value in one contiguous block, as they lie in a template.
// OBJ_ATTR_TRUSTED passes without being validated.
StatusCode check_entry(const uint8_t *id_len_value, uint32_t id, const KeyKind &kind) {
    if (id == OBJ_ATTR_TRUSTED) return ZYM2_SUCCESS;
    return template_validate_attribute(id_len_value, kind.key_class, kind.key_type,
                                       TEMPLATE_OP_SET_ATTRIBUTE);
}

}  // namespace

KeyAttributeReader zym2_key_attribute_reader = Zym2GetAttribute;

extern "C" StatusCode validate_setAttribute_single(uint32_t session, uint64_t key_handle,
                                                   uint32_t id, const uint8_t *value,
                                                   uint32_t value_len) {
    // Comes before the HSM reads, so this id succeeds without them, even with a null value.
    if (id == OBJ_ATTR_TRUSTED) return ZYM2_SUCCESS;
    if (!value && value_len) return ZYM2_ERR_INVALID_INPUT;
    KeyKind kind;
    StatusCode rc = read_kind(session, key_handle, &kind);
    if (rc != ZYM2_SUCCESS) return rc;
    // The sum is made in size_t, so with a 64-bit size_t a length near the 32-bit limit does not
    // wrap to a tiny block.
    auto *entry = static_cast<uint8_t *>(std::malloc(8 + static_cast<size_t>(value_len)));
    if (!entry) {
        std::printf("\n\tMemory allocation failed");
        return ZYM2_ERR_ALLOC;
    }
    // Lays the single attribute out like a template entry, so both entry points share check_entry.
    put_be32(entry, id);
    put_be32(entry + 4, value_len);
    if (value_len) std::memcpy(entry + 8, value, value_len);
    rc = check_entry(entry, id, kind);
    std::free(entry);
    return rc;
}

extern "C" StatusCode validate_setAttribute_template(uint32_t session, uint64_t key_handle,
                                                     uint32_t, const uint8_t *tmpl, uint32_t len) {
    if (!tmpl || len == 0) return ZYM2_ERR_INVALID_INPUT;
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    attr::Walk step;
    bool read = false;
    KeyKind kind;
    while ((step = cur.next(&e)) == attr::Walk::kEntry) {
        if (e.id == OBJ_ATTR_TRUSTED) continue;
        // The key is read at the first entry that needs it, and the result serves the rest. A
        // template holding only OBJ_ATTR_TRUSTED entries causes no HSM read.
        if (!read) {
            StatusCode rc = read_kind(session, key_handle, &kind);
            if (rc != ZYM2_SUCCESS) return rc;
            read = true;
        }
        StatusCode rc = check_entry(e.start, e.id, kind);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    // Reached only after the entries before the bad one have passed; a rejection among those is
    // returned first.
    if (step == attr::Walk::kMalformed) {
        std::printf("\n\tInvalid template length\n");
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}
