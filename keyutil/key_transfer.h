// The steps that private and symmetric key imports and exports share: the
// import options and their checks, the wrap of the key bytes (on the HSM or
// with a host copy of the wrapping key), the unwrap into a new key with its
// template, attestation, cluster status and wait; the export's class check,
// wrap on the HSM and unwrap (HSM or host); and the owner-only output file.
#ifndef KEYUTIL_KEY_TRANSFER_H
#define KEYUTIL_KEY_TRANSFER_H

#include <sys/types.h>

#include <cstdint>

#include "conventions.h"
#include "option_scan.h"
#include "zym2_keygen.h"
#include "zym2_status.h"

namespace keyutil {

constexpr uint32_t kTransferBufferLen = 8192;  // wrapped key, DER and plain-key buffers
constexpr uint32_t kWrapOverhead = 8;        // a padded key wrap: the data rounded up to 8, plus 8
constexpr uint32_t kSymKeyBufferLen = 4096;  // an imported symmetric key file
constexpr uint32_t kAttestBufferLen = 9000;
constexpr uint32_t kMechAesWrapPad = 0x1091;
constexpr uint32_t kMechAesWrapPkcs5 = 0x1092;
constexpr StatusCode kBadStringOp = 0x44400084;
constexpr StatusCode kHostStepFailed = 0xFFFFFFFFu;  // -1

// The options of importPrivateKey and imSymKey, as scanned.
struct ImportOptions {
    const char *command = nullptr;  // for the M-value conversion line
    bool symmetric = false;         // imSymKey's M-value handling
    StatusCode held = 0;            // status a help block ends with
    char *label = nullptr;
    uint32_t label_len = 0;
    char *id = nullptr;
    uint32_t id_len = 0;
    char *key_path = nullptr;     // importPrivateKey: the PEM or -frp file
    uint8_t *key_file = nullptr;  // imSymKey: the file's bytes (buffer list)
    uint32_t key_file_len = 0;
    uint64_t wrapping_key = 0;
    uint32_t key_type = 0;  // imSymKey -t
    char *host_key_path = nullptr;
    uint16_t users[8] = {};
    uint8_t user_count = 0;
    uint32_t manage_m = 0;
    uint8_t use_m = 0;
    uint8_t min_srv = 0;
    uint32_t timeout = 0;
    bool sess = false, attest = false, nex = false, parkable = false, always_auth = false,
         splittable = false, frp = false;
    ~ImportOptions();
};

// The import options an option row's callback is given as its `void *`.
inline ImportOptions &import_options(void *a) {
    return *static_cast<ImportOptions *>(a);
}

// Rows both import tables share, by word; each command lists the ones it
// takes in its own table.
extern const OptionRow kImportRowLabel, kImportRowId, kImportRowHostKey, kImportRowUsers,
    kImportRowMValue, kImportRowManageM, kImportRowUseM, kSymRowMValue, kSymRowManageM, kSymRowUseM,
    kImportRowMinSrv, kImportRowTimeout, kImportRowSess, kImportRowAttest, kImportRowNex,
    kImportRowParkable, kImportRowAlwaysAuth;

// After the scan: the mutual-exclusion check and the session/wait option
// checks (the missing-option check between them is the caller's). Returns
// true when help is due.
bool import_mvalue_exclusive(const OptionTable &t, const ScanResult &r);
bool import_session_checks(const OptionTable &t, const ScanResult &r, ImportOptions &o);

// Reads a -wk file: 16, 24 or 32 bytes, else "Invalid file" (false).
bool read_host_aes_key(const char *path, uint8_t key[32], uint32_t *len);

struct ImportTail {
    const char *template_call;   // name on the template result line
    bool unwrap_result_line;     // importPrivateKey prints the unwrap's line
    const char *success_format;  // takes the new handle
};

// Wraps `data` (on the HSM, or on the host with -wk), builds the template
// from args.attrs and unwraps into a new key, then attestation, cluster
// status and wait. args.attrs must be complete but for the defaults step,
// which the caller has applied.
StatusCode import_key_bytes(const ImportOptions &o, KeyGenArgs &args, const uint8_t *data,
                            uint32_t len, const ImportTail &tail);

// After a key-creating request: the success line (and the attestation
// check of a reply that has one), the cluster status, and the wait when
// fewer members than asked hold the key. Gives the command's status.
StatusCode finish_new_key(StatusCode st, uint64_t handle, int32_t request_id,
                          const ImportOptions &o, const uint8_t *attestation,
                          uint32_t attestation_len, const char *success_format);

// A key file read at once into the buffer list: unreadable leaves it
// missing (1); longer than `limit` is refused before anything is copied or
// sent (0, after its line).
int read_limited_key_file(ImportOptions &o, const char *path, uint32_t limit);

// The common record of an import: session, request id, label, id, token,
// extractable, users, M values, parkable bit.
void fill_import_attrs(const ImportOptions &o, KeyGenArgs &args);

// The options of exportPrivateKey and exSymKey.
struct ExportOptions {
    uint64_t key = 0;
    uint64_t wrapping_key = 0;
    bool key_given = false, wrapping_given = false;
    bool wrapping_32 = false;  // exportPrivateKey reads -w as a 32-bit number
    bool mech_bad = false;
    uint32_t mechanism = kMechAesWrapPad;
    const char *out = nullptr;
    const char *host_key_path = nullptr;
};

// Words in pairs from the third: false when help is due.
bool scan_export_options(int argc, char **argv, ExportOptions &o);

struct ExportClass {
    uint32_t key_class;
    const char *not_class_format;  // takes the key handle
};

// Class check, wrap on the HSM under `iv`, unwrap (HSM or host) into
// plain (kTransferBufferLen bytes). 0 with *plain_len, or the status.
StatusCode export_key_bytes(const ExportOptions &o, const ExportClass &want, const uint8_t iv[8],
                            uint8_t *plain, uint32_t *plain_len);

// Writes a new owner-only file beside `path` and renames it over `path`,
// so an existing file of wider mode ends up 0600 too. true on success.
bool write_owner_only(const char *path, const uint8_t *data, size_t len);
// The same with the given mode; nothing changes at `path` on failure.
bool write_replacing(const char *path, const uint8_t *data, size_t len, mode_t mode);

}  // namespace keyutil

#endif
