/* Small shared helpers of the SDK: number and hex text, whole-file reading
 * and writing, partition backup hash files, EC curve tables, argument checks
 * of the key API, block padding, audit data insertion, crypto opcode
 * classes, the legacy device nodes and a few texts. All are plain functions
 * callable from any thread, except the device-node table (set up before
 * worker threads start). Failures print their message to standard output. */
#ifndef ZYM2_HELPERS_H
#define ZYM2_HELPERS_H

#include <stdbool.h>
#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- numbers and text ---- */

/* Decimal digits only, value up to 4294967295: 0; else 0x44400084. */
StatusCode zt4k_str_to_uint32(uint32_t *out, const char *text);
/* Upper-case hex of count bytes and a NUL: 0; 129 missing pointer or an out
 * size below 2 * count + 1. */
StatusCode byte2hex(const uint8_t *in, char *out, uint32_t count, uint32_t out_size);
void hex_dump(const char *title, const uint8_t *bytes, uint32_t len);
/* "m,n" into out[0], out[1] (text is cut in place): 0, -1 for a third field. */
int read_mvalues_from_string(char *text, uint8_t out[2]);

/* ---- files ---- */

/* 1; 0 for a name starting with '-'. */
int is_valid_file_name(const char *name);
/* 0; 0x4000021c NULL; 0x40000229 cannot open; 0x40000224 short write. */
StatusCode clear_file(const char *path);
StatusCode write_file(const char *path, const uint8_t *data, uint32_t len);
StatusCode append_file(const char *path, const uint8_t *data, uint32_t len);
/* Whole file into buf: 0 and *out_len; 0x4000021c NULL or larger than the
 * buffer; 0x40000229 cannot open; 0x4000022a empty or unreadable. */
StatusCode read_file(const char *path, uint8_t *buf, uint32_t buf_size, uint32_t *out_len);
/* Whole signature file into a new buffer the caller frees: 0; 0x40000102
 * missing; 0x4000021c empty; 0x40000101 no memory; 0x40000229 read failure. */
StatusCode read_user_file(const char *path, uint32_t *out_len, uint8_t **out_buf);
bool is_accessible_file(const char *path);
/* qsort comparison of two `const char *` backup key file paths. */
int cmpstring_nodeid(const void *a, const void *b);

/* ---- partition backup files: 0, or -1 after a message ---- */

int ReadHash(const char *dir, uint8_t *buf, uint32_t *len, uint32_t partition,
             uint32_t per_partition);
int SaveHash(const uint8_t *hash, uint32_t len, uint32_t per_partition, const char *dir,
             uint32_t partition);
int SaveSig(const uint8_t sig[256], const char *dir);

/* ---- EC curves ---- */

/* NID of a curve name ("NID_secp384r1"...), 0 for any other name. */
uint32_t curve_name_to_type(const char *name);
/* Name of an HSM curve type 1..29, NULL for any other. */
const char *get_curve_name_from_type(uint32_t curve_type);
/* HSM curve type of a NID; 0 after "Invalid EC Curve ID %d\n". */
uint32_t get_curveid_from_nid(uint32_t nid);
/* Field size in bytes of a few NIDs; 0xFFFFFFFF for others. */
uint32_t get_prime_length_from_NID(uint32_t nid);
/* Template of {NID; value} entries: 0 and *count, or 0x4000021c. */
StatusCode validate_config_pregen_cache_template(const uint8_t *tmpl, uint32_t len,
                                                 uint32_t *count);

/* ---- argument checks of the key API ---- */

bool validate_key_class_arg(uint32_t key_class);
bool validate_key_type_arg(uint32_t key_type);
bool is_valid_hashlen(uint32_t len); /* low 16 bits */
bool is_valid_counter_width(uint32_t width);
bool is_HKDF_kdf(uint32_t kdf);
bool is_wrap_kdf_require_salt(uint32_t kdf);
uint32_t get_hash_size_from_kdf_type(uint32_t kdf);
/* 0 when use_key is 1..8 or both are 0; else 128 after a message. */
uint32_t validate_usekey_mvalue(uint8_t use_key, uint32_t manage_key);

/* ---- padding and handles ---- */

/* Fills n (low byte) bytes with n and returns n. */
uint32_t add_padding(uint8_t *buf, uint32_t n);
/* 0 and the length without the pad; 129 for a bad pad. */
StatusCode verify_and_remove_aes_padding(const uint8_t *data, uint32_t *len);
/* Clears the device bits (31, 30) of each handle in place. */
void remove_dev_id_from_session_handle_list(uint32_t *handles, uint32_t count);

/* ---- requests and connections ---- */

/* Puts the caller's audit data in front of the request's inputs; the block
 * (*block) is the caller's to free after sending. 0, 128, or the status of
 * reading the audit data (0x4000018b when none is set). */
StatusCode insert_extra_info_in_request_buffer(ApiRequest *req, uint8_t **block);
/* Receives len bytes unless the peer closes first: the count, or -1. */
int read_conn_data(int sock, void *buf, uint32_t len);
/* True when a crypto request of this opcode and engine words signs or
 * decrypts with a stored key. */
bool is_sign_decrypt_opcode(uint32_t opcode, uint16_t param1, uint16_t param2);

/* ---- legacy device nodes (no program calls them; they fail here) ---- */

int CspInitialize(uint32_t dev);
int CspShutdown(uint32_t dev);
int CspDebug(void *block, uint32_t dev);

/* ---- texts ---- */

const char *get_boot_id_as_string(uint32_t boot_state);

/* Secure Machine application diagnostics as the SDK returns them. */
typedef struct SmAppDiagInfo {
    uint32_t session;
    uint64_t mem_max;
    uint64_t mem_current;
    uint64_t mem_available;
    uint64_t storage_current;
    uint64_t storage_available;
    uint32_t cpu;        /* hundredths of a per cent */
    uint32_t log_len;    /* in: capacity of log_data; out: bytes returned */
    uint64_t success[4]; /* from host, to host, from FW, to FW */
    uint64_t errors[4];
    uint8_t health_state;
    uint8_t coredump;
    uint8_t *log_data;
} SmAppDiagInfo;

/* Prints the state of a Secure Machine application control record (at
 * least 72 bytes: byte 5 action, 6 state, 7-70 digest, 71 update flag). */
void print_smAppStatus(const void *ctrl);
/* Appends the log data to log_path (when given) and prints the figures. */
void dump_smAppDiagInfo(const SmAppDiagInfo *info, const char *log_path);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
