/* User attributes (per-user permissions the HSM keeps), their files and
 * templates, and the printing of a user record with its attributes. Plain
 * functions without state; templates returned are 4096-byte buffers the
 * caller frees. */
#ifndef ZYM2_USER_ATTRS_H
#define ZYM2_USER_ATTRS_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

enum {
    CKA_USER_SIGN = 1,
    CKA_USER_WRAP = 2,
    CKA_USER_UNWRAP = 3,
    CKA_USER_MODIFIABLE = 4,
    CKA_USER_DERIVE = 5,
    CKA_USER_KEYGEN = 6,
    CKA_MANAGE_BY_CO = 7
};

/* User type names, indexed by type 0..6. */
extern const char *const userType[7];
/* Name of a user type (low byte); "UnKnown" past the table. */
const char *get_usertype(uint32_t type);

/* 1..7, or 0xFFFFFFFF for any other name. */
uint32_t user_attr_name_to_type(const char *name);
/* "CKA_USER_SIGN"... / "SIGN"...; "INVALID_USER_ATTR" for other ids. */
const char *user_attr_type_to_ext_name(uint32_t id);
const char *user_attr_type_to_name(uint32_t id);

/* File of name/value pairs into a new template; count may be NULL.
 * 0, or 1 on failure (*tmpl NULL). */
int read_user_attribute_file(const char *path, uint8_t **tmpl, uint32_t *len, uint32_t *count);
/* One-entry template withdrawing the crypto officer's management right:
 * 0; 0x40000101 no memory; 0x4000021c NULL. */
StatusCode fill_disable_user_access_attribute_file(uint8_t **tmpl, uint32_t *len);
/* 0 and *count, or 0x4000021c after a message. */
StatusCode validate_user_attr_template(const uint8_t *tmpl, uint32_t len, uint32_t *count);

/* Prints a header-prefixed attribute template to the file (appended when
 * the low byte of append is set) and a summary to standard output.
 * 0; 0x40000102 missing template; 0x4000021c cannot open; 0x40000116 bad
 * entry. */
StatusCode dump_user_attr_to_file(const char *path, const uint8_t *tmpl, uint32_t size,
                                  uint32_t append);
/* Prints a user record (at least 44 bytes) and then its attributes. */
StatusCode dump_user_info(const char *path, const uint8_t *user, const uint8_t *tmpl, uint32_t size,
                          uint32_t append);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
