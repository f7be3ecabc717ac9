// User attributes: names, the user-attribute file reader, the template that
// withdraws the crypto officer's management right, the check before a
// template is sent, and the printing of a user record with its attributes.
// No state; every walk is bounded by the bytes given.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attr_pairs.h"
#include "byte_order.h"
#include "zym2_user_attrs.h"

namespace {

// Translates user attributes between ids, external names and display names through one table, and
// reads, builds, checks and prints templates made of them. read_user_attribute_file has
// read_user_pairs turn the file's name and value pairs into a template and hands the buffer to the
// caller. validate_user_attr_template walks a template and refuses unknown ids, repeated ids and
// values above 1. dump_user_info prints a fixed-layout user record, then passes the template to
// dump_user_attr_to_file.
struct UserAttr {
    uint32_t id;
    const char *ext_name;
    const char *name;
};

// Rows must follow the ids from 1 upwards without gaps, because the id lookups read row id - 1.
constexpr UserAttr kUserAttrs[] = {
    {CKA_USER_SIGN, "CKA_USER_SIGN", "SIGN"},
    {CKA_USER_WRAP, "CKA_USER_WRAP", "WRAP"},
    {CKA_USER_UNWRAP, "CKA_USER_UNWRAP", "UNWRAP"},
    {CKA_USER_MODIFIABLE, "CKA_USER_MODIFIABLE", "MODIFY OBJECT"},
    {CKA_USER_DERIVE, "CKA_USER_DERIVE", "DERIVE KEY"},
    {CKA_USER_KEYGEN, "CKA_USER_KEYGEN", "KEYGEN"},
    {CKA_MANAGE_BY_CO, "CKA_MANAGE_BY_CO", "MANAGE BY CO"},
};
constexpr uint32_t kUserAttrCount = sizeof kUserAttrs / sizeof kUserAttrs[0];
constexpr char kInvalid[] = "INVALID_USER_ATTR";
constexpr uint32_t kMaxValueLen = 3;

bool known(uint32_t id) {
    // Refusing 0 keeps id - 1 from wrapping. Code that indexes kUserAttrs or the seen array by id
    // relies on this test first.
    return id >= 1 && id <= kUserAttrCount;
}

// The value stored for an entry whose file value could not be read; the
// check before sending refuses it.
constexpr char kUnreadValue[] = "255";

bool read_user_pairs(FILE *fp, uint8_t *buf, uint32_t *len, uint32_t *count) {
    attr::TemplateWriter w(buf, "read_user_attribute_file");
    char name[attr::kNameMax + 1];
    char line[attr::kLineSize];
    for (;;) {
        attr::Pair p = attr::read_attr_pair(fp, name, line);
        if (p == attr::Pair::kEnd) break;
        uint32_t id = user_attr_name_to_type(name);
        // One unknown name rejects the whole file.
        if (id == 0xFFFFFFFFU) {
            std::printf("\n\tError:Invalid functionality in the template");
            return false;
        }
        // A pair with a readable value is finished here. Anything else falls through and is stored
        // with kUnreadValue, so the bad entry stays visible to the later check instead of
        // vanishing from the template.
        if (p == attr::Pair::kPair && attr::copy_int_value(w, id, line)) continue;
        // sizeof counts the NUL, so 4 bytes are passed, one more than kMaxValueLen lets through at
        // validation.
        if (!w.bytes(id, kUnreadValue, sizeof kUnreadValue)) {
            std::printf("Failed to copy error value");
            return false;
        }
        // A name without a value ends the reading; a pair with an unreadable value moves on to the
        // next pair.
        if (p == attr::Pair::kNoValue) break;
    }
    *len = w.length();
    if (count) *count = w.count();
    return true;
}

}  // namespace

extern "C" const char *const userType[7] = {"Unknown", "CU", "CO", "PCO", "HMCO", "AU", "PRECO"};

extern "C" const char *get_usertype(uint32_t type) {
    // Only the low byte selects the name: 0x102 gives "CO".
    uint8_t t = static_cast<uint8_t>(type);
    return t < 7 ? userType[t] : "UnKnown";
}

extern "C" uint32_t user_attr_name_to_type(const char *name) {
    if (!name) return 0xFFFFFFFFU;
    // Matches external names exactly and with case, so "SIGN" is not found. The not-found value
    // 0xFFFFFFFF is also one that known() rejects.
    for (const UserAttr &a : kUserAttrs)
        if (std::strcmp(a.ext_name, name) == 0) return a.id;
    return 0xFFFFFFFFU;
}

extern "C" const char *user_attr_type_to_ext_name(uint32_t id) {
    return known(id) ? kUserAttrs[id - 1].ext_name : kInvalid;
}

extern "C" const char *user_attr_type_to_name(uint32_t id) {
    return known(id) ? kUserAttrs[id - 1].name : kInvalid;
}

extern "C" int read_user_attribute_file(const char *path, uint8_t **tmpl, uint32_t *len,
                                        uint32_t *count) {
    // count may be null; tmpl and len may not.
    if (!tmpl || !len) return 1;
    *tmpl = nullptr;
    FILE *fp;
    uint8_t *buf;
    if (!attr::open_attr_file(path, &fp, &buf)) return 1;
    bool ok = read_user_pairs(fp, buf, len, count);
    // Closed before the result is examined, so both outcomes release the file.
    std::fclose(fp);
    if (!ok) {
        // On failure *tmpl stays null and nothing is left to free; on success the caller owns the
        // buffer.
        std::free(buf);
        return 1;
    }
    *tmpl = buf;
    return 0;
}

extern "C" StatusCode fill_disable_user_access_attribute_file(uint8_t **tmpl, uint32_t *len) {
    if (!tmpl || !len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t *buf = attr::new_template_buffer();
    if (!buf) return ZYM2_ERR_ALLOC;
    attr::TemplateWriter w(buf, "fill_disable_user_access_attribute_file");
    // The template holds this single entry, with value 0. The caller takes over the buffer.
    w.number(CKA_MANAGE_BY_CO, 0);
    *tmpl = buf;
    *len = w.length();
    return ZYM2_SUCCESS;
}

extern "C" StatusCode validate_user_attr_template(const uint8_t *tmpl, uint32_t len,
                                                  uint32_t *count) {
    // A null template is accepted only together with length 0.
    if (!count || (!tmpl && len)) return ZYM2_ERR_INVALID_INPUT;
    // Ids start at 1, so the array has one extra slot and index 0 stays unused.
    bool seen[kUserAttrCount + 1] = {};
    uint32_t n = 0;
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    attr::Walk step;
    while ((step = cur.next(&e)) == attr::Walk::kEntry) {
        // Must come before seen[e.id], which would otherwise be indexed by an unchecked id.
        if (!known(e.id)) {
            std::printf("\n\tError: Invalid user attribute %s in template\n", kInvalid);
            return ZYM2_ERR_INVALID_INPUT;
        }
        if (seen[e.id]) {
            std::printf("\n\tError: Duplicate user attribute %s in template\n",
                        user_attr_type_to_ext_name(e.id));
            return ZYM2_ERR_INVALID_INPUT;
        }
        seen[e.id] = true;
        // The length is tested first, so value_number is given at most 3 bytes.
        if (e.len > kMaxValueLen || attr::value_number(e.value, e.len) > 1) {
            std::printf("\n\tError: Invalid value for attribute %s\n",
                        user_attr_type_to_ext_name(e.id));
            return ZYM2_ERR_INVALID_INPUT;
        }
        ++n;
    }
    // The loop stops for a normal end and for a malformed entry alike; this tells them apart.
    // *count is written only once the whole template has passed.
    if (step == attr::Walk::kMalformed) {
        std::printf("\n\tError: Invalid template length\n");
        return ZYM2_ERR_INVALID_INPUT;
    }
    *count = n;
    return ZYM2_SUCCESS;
}

extern "C" StatusCode dump_user_attr_to_file(const char *path, const uint8_t *tmpl, uint32_t size,
                                             uint32_t append) {
    if (!tmpl) {
        std::printf("Invalid inputs to dump_user_attributes\n ");
        return ZYM2_ERR_INVALID_ARGS;
    }
    FILE *fp = nullptr;
    if (path) {
        // Only the low byte of append counts; when it is zero, an existing file is emptied.
        fp = std::fopen(path, (append & 0xFF) ? "a+" : "w+");
        if (!fp) {
            std::printf("Failed to open file\n ");
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    StatusCode rc = ZYM2_SUCCESS;
    // The entry count sits big-endian at offset 4 and is read only when the header fits.
    uint32_t count = size >= ZYM2_TEMPLATE_HEADER_SIZE ? get_be32(tmpl + 4) : 0;
    if (size < ZYM2_TEMPLATE_HEADER_SIZE) {
        std::printf("Invalid template length");
        rc = ZYM2_ERR_INVALID_LENGTH;
    }
    // Each entry, header included, must lie inside the size given.
    attr::TemplateCursor cur(tmpl, size, ZYM2_TEMPLATE_HEADER_SIZE);
    attr::AttrEntry e;
    for (uint32_t i = 0; rc == ZYM2_SUCCESS && i < count; ++i) {
        // Running out of entries early is an error as well: a count of 3 with two entries prints
        // both, then fails.
        if (cur.next(&e) != attr::Walk::kEntry) {
            std::printf("Invalid template length");
            rc = ZYM2_ERR_INVALID_LENGTH;
        } else if (e.len == 0) {
            std::printf("Invalid attribute size");
            rc = ZYM2_ERR_INVALID_LENGTH;
        } else if (known(e.id)) {
            // Ids outside the table are skipped without an error.
            if (fp) {
                std::fprintf(fp, "%s\n", user_attr_type_to_ext_name(e.id));
                if (e.len == 1 && e.value[0] == 0xFF) {
                    std::fputs("Not Defined\n", fp);
                } else {
                    attr::fput_hex(fp, e.value, e.len);
                    std::fputc('\n', fp);
                }
            }
            // An empty value was refused above, so value[0] exists; any non-zero first byte prints
            // as ENABLED.
            std::printf("\t\t|-- %s: %s \n", user_attr_type_to_name(e.id),
                        e.value[0] ? "ENABLED" : "DISABLED");
        }
    }
    // Errors in the loop only set rc, so the file is closed on those paths too.
    if (fp) std::fclose(fp);
    return rc;
}

extern "C" StatusCode dump_user_info(const char *path, const uint8_t *user, const uint8_t *tmpl,
                                     uint32_t size, uint32_t append) {
    if (!user) {
        std::printf("Invalid inputs to dump_user_info\n ");
        return ZYM2_ERR_INVALID_ARGS;
    }
    // The record must hold at least 44 bytes: id at 0, type at 7, name at 8 to 39 and this word at
    // 40. Its low 30 bits are the failure count, so 0x40000003 prints 2FA YES and 3 failures.
    uint32_t flags = get_be32(user + 40);
    std::printf("\n\tUser ID: %d \n", static_cast<int32_t>(get_be32(user)));
    std::printf("\tUser Type: %s \n", get_usertype(user[7]));
    // The precision stops at 32 characters because a full-length name has no NUL before the flags.
    std::printf("\tUser Name: %.32s \n", reinterpret_cast<const char *>(user + 8));
    std::printf("\tMofnPubKey: %s \n", (flags & 0xC0000000U) ? "YES" : "NO");
    std::printf("\t2FA: %s \n", (flags & 0x40000000U) ? "YES" : "NO");
    std::printf("\tLoginFailureCnt: %d \n", static_cast<int32_t>(flags & 0x3FFFFFFFU));
    std::printf("\tUSER ATTRIBUTES:\n");
    return dump_user_attr_to_file(path, tmpl, size, append);
}
