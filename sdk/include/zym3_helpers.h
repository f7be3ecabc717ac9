/* Helpers the command-line tools share beside the Zym3 calls: unwrap
 * templates, attribute template files and the vendor attributes added to
 * them, the template help text, argument copies, the smart-card utility's
 * version hello and the backup precursor files. Plain functions on the
 * caller's thread; every buffer they return is the caller's to free(). */
#ifndef ZYM3_HELPERS_H
#define ZYM3_HELPERS_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_backup.h"
#include "zym2_keygen.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- unwrap templates ---- */

/* An unwrap template (operation 32) with CRT length modulus_bits / 8 * 5 / 2,
 * copied into out. *len on entry is out's size, on return the template's
 * length. 0; 129 when no template could be built (M values refused, builder
 * failure, a NULL output) or it does not fit out (nothing written then). */
StatusCode Zym3CreateUnwrapTemplateCommon(uint32_t key_class, uint32_t key_type, uint8_t token,
                                          const uint16_t *user_ids, uint8_t user_count,
                                          uint8_t manage_m_value, uint32_t use_key_m_value,
                                          const uint8_t *id, uint32_t id_len, const char *label,
                                          uint32_t label_len, uint32_t key_size,
                                          uint32_t modulus_bits, int32_t public_exponent,
                                          uint32_t curve_id, uint8_t extractable, uint8_t *out,
                                          uint32_t *len, uint32_t *count,
                                          const TemplateExtras *extras);

/* The same from args->attrs: op and crt_len are set in the record, the
 * template is kept in args->template_bytes (with template_len and
 * template_count) for the caller to free. 0; 0x4000021c NULL arguments or
 * refused M values; 129 after "CreateTemplate failed". */
StatusCode Zym3CreateUnwrapTemplate5(KeyGenArgs *args, uint32_t *len, uint32_t *count);

/* ---- template files and attributes ---- */

/* Size of the buffer read_template_file returns: the 12-byte header and a
 * whole template. */
#define ZYM3_TEMPLATE_FILE_BUFFER (ZYM2_TEMPLATE_HEADER_SIZE + ZYM2_TEMPLATE_MAX)

/* An attribute file as a header-prefixed template in a new buffer of
 * ZYM3_TEMPLATE_FILE_BUFFER bytes; *len is the whole length with the header.
 * An empty template gives NULL and 0 (a warning is printed). 0; 0x4000021c
 * NULL outputs; the file reader's error; 0x20000000 no memory. */
StatusCode read_template_file(const char *path, uint8_t **tmpl, uint32_t *len);

/* Appends to a template of ZYM2_TEMPLATE_MAX bytes (without header) the
 * owner count, the users shared with, both M values, the sessions of a
 * session key and a non-zero CRT length. *len grows only on success.
 * 0; 183 no room; 0x4000021c an M value above the owner count (or NULL
 * arguments); 0x44400084 a text that did not fit. */
StatusCode append_vendor_defined_attribute(uint8_t *tmpl, uint32_t *len, const uint16_t *user_ids,
                                           uint8_t user_count, uint32_t *session_handles,
                                           uint8_t session_count, uint32_t m_value,
                                           uint8_t m_value2, uint64_t crt_len);

/* Appends {id, value_len, value} for OBJ_ATTR_MODULUS and the wrap/unwrap
 * template attributes; nothing for an empty value. 0; 175 another id; 183
 * no room (or NULL template or length). */
StatusCode append_attribute(uint8_t *tmpl, uint32_t *len, uint32_t id, const uint8_t *value,
                            uint32_t value_len);

/* Help lines of -wrap_t / -unwrap_t and the valid template sub-attributes. */
void print_wrap_unwrap_template_attribute_help(int wrap, int unwrap);

/* The templates a tool reads from its -attr_file, -wrap_t and -unwrap_t
 * files. */
typedef struct ExtTemplateArgs {
    uint8_t *attr_template;
    uint32_t attr_template_len;
    uint8_t *wrap_template;
    uint32_t wrap_template_len;
    uint8_t *unwrap_template;
    uint32_t unwrap_template_len;
} ExtTemplateArgs;

/* Frees the three templates that are set and clears them. */
void free_ext_template_args(ExtTemplateArgs *args);

/* ---- arguments ---- */

/* A new NUL-terminated copy of text and its length: 1; 0 for a NULL
 * argument or no memory ("Memory allocation failed"). */
int readArgAsString(const char *text, char **copy, uint32_t *len);

/* ---- smart-card utility link ---- */

/* The record a plain (non-TLS) connection is given as: its socket first. */
typedef struct ScardPlainConn {
    int fd;
} ScardPlainConn;

/* The 10-byte version hello on an accepted smart-card link: conn is an
 * SSL * when tls is non-zero, else a ScardPlainConn *. With send_first the
 * own hello goes first, else the peer's is read first. 0 on success, -1
 * after the failure's message. */
int do_scard_handshake(void *conn, int send_first, int tls);

/* ---- backup precursor files ---- */

/* Writes "precursor.data" (the record's 164 bytes) and "backup.info" (its
 * text) into dir. 0; 128 a path or line that does not fit; write_file's
 * and append_file's errors; byte2hex's error. */
StatusCode savePrecursorInfo(const char *dir, const BackupPrecursor *precursor);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
