/* Key attributes: attribute ids and names, the attribute set from which key
 * templates are built, the template builders, attribute and curve files,
 * template validation and the printing of attributes read back from an HSM.
 * Every function runs on the caller's thread and keeps no state; a template
 * a builder returns is a 4096-byte buffer the caller frees with free(). */
#ifndef ZYM2_ATTRIBUTES_H
#define ZYM2_ATTRIBUTES_H

#include <stdint.h>
#include <stdio.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* An AttributeTemplate is a run of entries {u32 id BE; u32 length BE; value}.
 * Inside a request, and as the value of a wrap/unwrap template attribute,
 * it is preceded by a 12-byte header {u32 0; u32 count BE; u32 length+12 BE}. */
#define ZYM2_TEMPLATE_MAX 4096
#define ZYM2_TEMPLATE_HEADER_SIZE 12
#define ZYM2_ATTR_ENTRY_HEADER_SIZE 8

/* Attribute ids (PKCS#11 numbers plus vendor ids). */
enum {
    OBJ_ATTR_CLASS = 0x0,
    OBJ_ATTR_TOKEN = 0x1,
    OBJ_ATTR_PRIVATE = 0x2,
    OBJ_ATTR_LABEL = 0x3,
    OBJ_ATTR_APPLICATION = 0x10,
    OBJ_ATTR_VALUE = 0x11,
    OBJ_ATTR_CERTIFICATE_TYPE = 0x80,
    OBJ_ATTR_ISSUER = 0x81,
    OBJ_ATTR_SERIAL_NUMBER = 0x82,
    OBJ_ATTR_TRUSTED = 0x86,
    OBJ_ATTR_KEY_TYPE = 0x100,
    OBJ_ATTR_SUBJECT = 0x101,
    OBJ_ATTR_ID = 0x102,
    OBJ_ATTR_SENSITIVE = 0x103,
    OBJ_ATTR_ENCRYPT = 0x104,
    OBJ_ATTR_DECRYPT = 0x105,
    OBJ_ATTR_WRAP = 0x106,
    OBJ_ATTR_UNWRAP = 0x107,
    OBJ_ATTR_SIGN = 0x108,
    OBJ_ATTR_SIGN_RECOVER = 0x109,
    OBJ_ATTR_VERIFY = 0x10A,
    OBJ_ATTR_VERIFY_RECOVER = 0x10B,
    OBJ_ATTR_DERIVE = 0x10C,
    OBJ_ATTR_START_DATE = 0x110,
    OBJ_ATTR_END_DATE = 0x111,
    OBJ_ATTR_MODULUS = 0x120,
    OBJ_ATTR_MODULUS_BITS = 0x121,
    OBJ_ATTR_PUBLIC_EXPONENT = 0x122,
    OBJ_ATTR_PRIVATE_EXPONENT = 0x123,
    OBJ_ATTR_PRIME_1 = 0x124,
    OBJ_ATTR_PRIME_2 = 0x125,
    OBJ_ATTR_EXPONENT_1 = 0x126,
    OBJ_ATTR_EXPONENT_2 = 0x127,
    OBJ_ATTR_COEFFICIENT = 0x128,
    OBJ_ATTR_PRIME = 0x130,
    OBJ_ATTR_SUBPRIME = 0x131,
    OBJ_ATTR_BASE = 0x132,
    OBJ_ATTR_PRIME_BITS = 0x133,
    OBJ_ATTR_VALUE_BITS = 0x160,
    OBJ_ATTR_VALUE_LEN = 0x161,
    OBJ_ATTR_EXTRACTABLE = 0x162,
    OBJ_ATTR_LOCAL = 0x163,
    OBJ_ATTR_NEVER_EXTRACTABLE = 0x164,
    OBJ_ATTR_ALWAYS_SENSITIVE = 0x165,
    OBJ_ATTR_KEY_GEN_MECH = 0x166,
    OBJ_ATTR_MODIFIABLE = 0x170,
    OBJ_ATTR_ACCESS = 0x171,
    OBJ_ATTR_DESTROYABLE = 0x172,
    OBJ_ATTR_KCV = 0x173,
    OBJ_ATTR_ALL = 0x200,
    OBJ_ATTR_ALWAYS_AUTHENTICATE = 0x202,
    OBJ_ATTR_WRAP_WITH_TRUSTED = 0x210,
    AWPAY_OBJ_ATTR_KEY_USAGE = 0x300,
    AWPAY_OBJ_ATTR_KEY_MODE_OF_USE = 0x301,
    AWPAY_OBJ_ATTR_KEY_VERSION = 0x302,
    AWPAY_OBJ_ATTR_KEY_EXPORTABILITY = 0x303,
    AWPAY_OBJ_ATTR_HMAC_TYPE = 0x304,
    AWPAY_OBJ_ATTR_IK_KSN = 0x307,
    AWPAY_OBJ_ATTR_BDK_TYPE = 0x308,
    OBJ_EXT_ATTR1 = 0x1000,
    OBJ_ATTR_EKCV = 0x1003,
    OBJ_ATTR_SECURE_MACHINE_ONLY = 0x100001F5,
    OBJ_ATTR_WRAP_TEMPLATE = 0x40000211,
    OBJ_ATTR_UNWRAP_TEMPLATE = 0x40000212
};
/* Ids above INT_MAX stay out of the enum (C enums are int). */
#define OBJ_ATTR_VENDOR_DEFINED 0x80000000U
#define OBJ_ATTR_SPLITTABLE 0x80000002U
#define OBJ_ATTR_IS_SPLIT 0x80000003U
#define OBJ_ATTR_AUTH_FACTOR 0x80000004U
#define OBJ_ATTR_CMAC_KCV 0x80000005U
#define OBJ_ATTR_M_VALUE 0xF000000DU
#define OBJ_ATTR_USE_KEY_MVALUE 0xF000000FU
#define OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE 0xF0000010U

/* attr_name_to_type's answer for an unknown name. */
#define ZYM2_ATTR_UNKNOWN_NAME 0x11111111U

/* Key classes and key types (PKCS#11 numbering); 0xFFFFFFFF is "any". */
enum {
    KEY_CLASS_DATA = 0,
    KEY_CLASS_CERTIFICATE = 1,
    KEY_CLASS_PUBLIC = 2,
    KEY_CLASS_PRIVATE = 3,
    KEY_CLASS_SECRET = 4
};
enum {
    KEY_TYPE_RSA = 0,
    KEY_TYPE_DSA = 1,
    KEY_TYPE_EC = 3,
    KEY_TYPE_GENERIC_SECRET = 16,
    KEY_TYPE_RC4 = 18,
    KEY_TYPE_DES = 19,
    KEY_TYPE_DES3 = 21,
    KEY_TYPE_AES = 31
};
#define ZYM2_ANY 0xFFFFFFFFU

/* The operation a template is built or checked for. */
enum {
    TEMPLATE_OP_CREATE = 2,
    TEMPLATE_OP_GENERATE = 4,
    TEMPLATE_OP_SET_ATTRIBUTE = 8,
    TEMPLATE_OP_DERIVE = 16,
    TEMPLATE_OP_UNWRAP = 32,
    TEMPLATE_OP_FIND = 64
};

/* usage_flags bits */
enum {
    KEY_USAGE_WRAP = 0x01,
    KEY_USAGE_UNWRAP = 0x02,
    KEY_USAGE_ENCRYPT = 0x04,
    KEY_USAGE_DECRYPT = 0x08,
    KEY_USAGE_SIGN = 0x10,
    KEY_USAGE_VERIFY = 0x20
};

/* The description of one key from which CreateTemplate builds a template.
 * 464 bytes, as embedded (once or twice) in the key API's argument record.
 * "Not given" values: ext_attr1 255, token 255, extractable other than 0/1,
 * derive 2 and above, splittable and is_split 255. */
typedef struct KeyAttrSet {
    uint8_t op; /* TEMPLATE_OP_* */
    uint32_t kcv_len;
    uint32_t ekcv_len;
    uint8_t reserved1; /* not used by the builders */
    const uint8_t *kcv;
    const uint8_t *ekcv;
    uint8_t reserved2[8];
    uint32_t *session_handles; /* device bits are cleared in place */
    const uint16_t *user_ids;
    const uint8_t *id;
    const char *label;
    const uint8_t *modulus;
    const uint8_t *prime;
    const uint8_t *base;
    uint32_t key_class;
    uint32_t key_type;
    uint32_t manage_m_value;
    uint32_t id_len;
    uint32_t label_len;
    uint32_t value_len;
    uint32_t modulus_bits;
    int32_t crt_len;
    int32_t public_exponent;
    uint32_t curve_id;
    uint32_t prime_bits;
    uint32_t base_len;
    uint64_t ext_attr1;
    uint8_t token;
    uint8_t session_count;
    uint8_t user_count;
    uint8_t extractable;
    uint8_t usage_flags; /* KEY_USAGE_* */
    uint8_t usage2;      /* not used by the builders */
    uint8_t derive;
    uint8_t splittable;
    uint8_t is_split;
    uint8_t reserved3[224];
    uint8_t use_key_m_value;
    const uint8_t *wrap_template; /* header-prefixed */
    const uint8_t *unwrap_template;
    uint32_t wrap_template_len;
    uint32_t unwrap_template_len;
    uint32_t key_gen_mech;
    uint8_t basic_only;
    uint8_t secure_machine_only;
    uint8_t reserved4;
    uint8_t always_authenticate;
    uint8_t reserved5[40];
} KeyAttrSet;

ZYM2_STATIC_ASSERT(sizeof(KeyAttrSet) == 464, "KeyAttrSet size");

/* Optional extras of SetTemplate4. */
typedef struct TemplateExtras {
    const uint8_t *wrap_template;
    const uint8_t *unwrap_template;
    uint32_t wrap_template_len;
    uint32_t unwrap_template_len;
    uint8_t derive;
    uint32_t ekcv_len;
    const uint8_t *ekcv;
    uint8_t sign;   /* bit 0 */
    uint8_t verify; /* bit 0 */
    uint32_t key_gen_mech;
    uint8_t secure_machine_only;
} TemplateExtras;

/* ---- ids and names ---- */

/* Id of an attribute name accepted in files; ZYM2_ATTR_UNKNOWN_NAME else. */
uint32_t attr_name_to_type(const char *name);
/* Name of an attribute id; an unknown id prints "0x%04x\n" and gives
 * "INVALID_ATTRIBUTE". */
const char *attr_type_to_name(uint32_t id);
/* Prints the settable attributes with their ids. */
void Zym2ListAttributes(void);

/* ---- builders (NULL on any failure, after the failing step's message) ---- */

uint8_t *CreateTemplate(const KeyAttrSet *set, uint32_t *len, uint32_t *count);

uint8_t *SetTemplate4(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                      uint8_t token, uint32_t *session_handles, uint8_t session_count,
                      const uint16_t *user_ids, uint8_t user_count, uint32_t manage_m_value,
                      uint8_t use_key_m_value, const uint8_t *id, uint32_t id_len,
                      const char *label, uint32_t label_len, const uint8_t *kcv, uint32_t kcv_len,
                      uint32_t value_len, uint32_t modulus_bits, const uint8_t *modulus,
                      int32_t crt_len, int32_t public_exponent, uint32_t curve_id,
                      uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
                      const uint8_t *base, uint8_t extractable, const TemplateExtras *extras,
                      uint32_t *len, uint32_t *count);

/* One M value for both manage-key and use-key. */
uint8_t *SetTemplate3(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                      uint8_t token, uint32_t *session_handles, uint8_t session_count,
                      const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                      const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                      const uint8_t *kcv, uint32_t kcv_len, uint32_t value_len,
                      uint32_t modulus_bits, const uint8_t *modulus, int32_t crt_len,
                      int32_t public_exponent, uint32_t curve_id, uint32_t prime_bits,
                      const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                      uint8_t extractable, const TemplateExtras *extras, uint32_t *len,
                      uint32_t *count);

uint8_t *SetTemplate2(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                      uint8_t token, uint32_t *session_handles, uint8_t session_count,
                      const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                      const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                      uint32_t value_len, uint32_t modulus_bits, const uint8_t *modulus,
                      int32_t crt_len, int32_t public_exponent, uint32_t curve_id,
                      uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
                      const uint8_t *base, uint8_t extractable, uint32_t *len, uint32_t *count);

/* The older stand-alone builder; a user count of 255 leaves out the owners. */
uint8_t *SetTemplate(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                     uint8_t token, uint32_t *session_handles, uint8_t session_count,
                     const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                     const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                     const uint8_t *kcv, uint32_t kcv_len, uint32_t value_len,
                     uint32_t modulus_bits, const uint8_t *modulus, int32_t crt_len,
                     int32_t public_exponent, uint32_t curve_id, uint32_t prime_bits,
                     const uint8_t *prime, uint32_t base_len, const uint8_t *base, uint32_t *len,
                     uint32_t *count);

/* Default usage bits (and derive) of a key class. */
void default_attributes_for_backward_compatibility(KeyAttrSet *set, uint32_t key_class);

/* Overwrites the first value_len bytes of the value of attribute `id` in
 * place; the stored length stays. 0x4000020f id not found; 0x44400085 the
 * value is longer than the stored one; 0x4000021c NULL or length <= 7. */
StatusCode UpdateAttribute(uint8_t *tmpl, uint32_t len, uint32_t id, const uint8_t *value,
                           uint32_t value_len);

/* ---- files ---- */

enum { PUB_EXP_AS_TEXT = 1, PUB_EXP_AS_BINARY = 2 };

/* Attribute (or wrap/unwrap template) file of name/value pairs into a new
 * template; count may be NULL. 0, or 1 on any failure (*tmpl NULL). */
int read_attr_file(const char *path, uint8_t **tmpl, uint32_t *len, uint32_t *count,
                   uint32_t pub_exp_format);
/* Curve configuration file: entries {NID; number}. 0, or 1 on failure. */
int read_ec_curve_config(const char *path, uint8_t **tmpl, uint32_t *len);

/* ---- validation ---- */

/* Whole template for an operation; sets *count. 0, 129 (duplicate or nested
 * template fault) or 0x4000021c. The 2 form prints the failure code. */
StatusCode validate_template_from_user_ext(uint32_t len, const uint8_t *tmpl, uint32_t *count,
                                           uint8_t mode);
StatusCode validateTemplateFromUser2(uint32_t len, const uint8_t *tmpl, uint32_t *count,
                                     uint8_t mode);
StatusCode validateTemplateFromUser(uint32_t len, const uint8_t *tmpl, uint32_t unused,
                                    uint32_t *count, uint8_t mode);

/* One entry whose whole value follows its 8-byte header in memory. */
StatusCode template_validate_attribute(const uint8_t *entry, uint32_t key_class, uint32_t key_type,
                                       uint8_t mode);
StatusCode validate_common_attribute(const uint8_t *entry, uint8_t mode);
/* Nested (header-prefixed) wrap/unwrap template of value_len bytes: 0 or 129. */
StatusCode validate_wrap_unwrap_template(uint32_t id, const uint8_t *value, uint32_t value_len);
/* 0 for 0 or 1, else 0x4000021c. */
StatusCode is_valid_bool_attr_value(uint32_t unused, uint32_t value);

/* Checks a set-attribute template against the key's class and type (read
 * once from the HSM): 0, a validation code, or the status of reading the
 * class. `count` is the caller's entry count; the walk follows the bytes. */
StatusCode validate_setAttribute_template(uint32_t session, uint64_t key_handle, uint32_t count,
                                          const uint8_t *tmpl, uint32_t len);
/* The same for one attribute. */
StatusCode validate_setAttribute_single(uint32_t session, uint64_t key_handle, uint32_t id,
                                        const uint8_t *value, uint32_t value_len);

/* ---- printing ---- */

/* Writes one attribute, named by its OBJ_ATTR_ text, to fp (nothing without
 * fp). 0; 0x40000102 missing name or value ("Invalid buffers"); 128 when an
 * M value cannot be formatted. */
StatusCode dumpAttribute_utils(FILE *fp, const uint8_t *value, uint32_t len, const char *name);
/* Writes a header-prefixed template under a title. */
void dumpTemplate(FILE *fp, const char *title, const uint8_t *tmpl, uint32_t size);
/* Writes the attribute tuples of a parked object (after an 8-byte prefix)
 * as text to path; returns the result of closing the file, -1 when it was
 * not written. */
int parseTLVTuplesToFile(const char *path, const uint8_t *buf, uint32_t len);
/* Label of a parked-object tuple type. */
const char *tlvConvertTypeToString(uint32_t type);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
