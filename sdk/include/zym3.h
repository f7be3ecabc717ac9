/* The Zym3 layer: the command-line tools' calls. Each one forwards to one
 * Zym2 (or Zym) call and fills in what the tools never vary: partition 0
 * (the session's), the AES key wrap with padding (mechanism 4241), hash
 * type -1, IV length 8, the partition certificate subject (8), selector 0,
 * token length 80. The result is the target's; the few checks of their own
 * are named at the call. */
#ifndef ZYM3_H
#define ZYM3_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_backup.h"
#include "zym2_board_config.h"
#include "zym2_certs.h"
#include "zym2_derive.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_partitions.h"
#include "zym2_sessions.h"
#include "zym2_status.h"
#include "zym2_users.h"
#include "zym2_wrap.h"
#include "zym3_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- application, sessions, login ---- */

/* Registers on device 0 with DMA mode 0. */
StatusCode Zym3Initialize(uint32_t *app_out);
/* `app` is the handle Zym3Initialize writes to `app_out`, so that call comes first. The session
   written here is what the session calls below take as their first argument. */
StatusCode Zym3OpenSession(uint32_t app, uint32_t *session_out);
/* Takes the application handle, not a session. Both are plain uint32_t, so the compiler accepts
   one in place of the other; keep the value from Zym3Initialize until this call. */
StatusCode Zym3Shutdown(uint32_t app);
/* The password is passed as bytes with its own length, so a zero byte inside it does not mark its
   end. Both lengths come from the caller. */
StatusCode Zym3LoginHSM(uint32_t session, uint32_t user_type, const char *name, uint32_t name_len,
                        const uint8_t *password, uint32_t password_len, uint32_t *request_id);
/* No user is named: the logout applies to whatever login the session holds. */
StatusCode Zym3LogoutHSM(uint32_t session, uint32_t *request_id);
/* Two results to read: the status tells whether the query worked, `state` carries the login state.
   Look at `state` after a zero status. */
StatusCode Zym3GetLoginStatus(uint32_t session, uint32_t *state);

/* ---- HSM administration and information ---- */

StatusCode Zym3InitHSM(uint32_t session, const HsmInitConfig *config);
StatusCode Zym3SetNodeId(uint32_t session, uint32_t node_id);
/* A non-zero `vendor` asks the vendor zeroisation (value 1). */
StatusCode Zym3ZeroizeHSM(uint32_t session, uint8_t vendor);
/* The record belongs to the caller. Zym3GetPartitionInfo below differs in that its record also
   carries input, the partition name. */
StatusCode Zym3GetHSMInfo(uint32_t session, HsmInfo *info);
/* The caller writes the partition name into the first bytes of `info`;
 * the answer overwrites the record. */
StatusCode Zym3GetPartitionInfo(uint32_t session, PartitionInfo *info, uint32_t *request_id);
/* `digest` has no length argument, so its size cannot be checked here. The caller must provide
   room for the full digest that `hash_type` selects. */
StatusCode Zym3GetPartnSingleKeyHandleHash(uint32_t session, uint64_t object, uint8_t hash_type,
                                           uint8_t *digest);
/* Takes no object handle, as the digest covers the partition's key handles together rather than
   one key. The rule for the size of `digest` is the same as above. */
StatusCode Zym3GetPartnKeyHandlesHash(uint32_t session, uint8_t hash_type, uint8_t *digest);

/* ---- users and quorum tokens ---- */

StatusCode Zym3CreateUser(uint32_t session, uint32_t user_type, const char *name,
                          uint32_t name_len, const uint8_t *password, uint32_t password_len,
                          const uint8_t *pubkey_block, const uint8_t *signature_block);
/* Has the same argument list as Zym3CreateUser, so the compiler cannot catch one called for the
   other. Neither block has a length argument; their sizes are a matter of contract, not something
   the caller can state. */
StatusCode Zym3ChangeUserPswd(uint32_t session, uint32_t user_type, const char *name,
                              uint32_t name_len, const uint8_t *password, uint32_t password_len,
                              const uint8_t *pubkey_block, const uint8_t *signature_block);
/* `start` is passed by value, so the call cannot move it on. A caller reading the list in parts
   works out the next start itself, from what `count` and `total` report. */
StatusCode Zym3ListUsers(uint32_t session, uint32_t start, UserListEntry *entries, uint32_t *count,
                         uint32_t *total, uint32_t *request_id);
/* `name_len` is sent as one byte. */
StatusCode Zym3DeleteUser(uint32_t session, uint32_t user_type, const char *name,
                          uint32_t name_len);
/* The value comes back as one byte, the width Zym3SetMValue sends. A 32-bit argument of 258
   (0x102) given there goes out as 2, so keep M values within 0 to 255. */
StatusCode Zym3GetMValue(uint32_t session, uint8_t service, uint8_t *value);
/* `value` is sent as one byte. */
StatusCode Zym3SetMValue(uint32_t session, uint8_t service, uint32_t value);
/* A token is 80 bytes, the size Zym3DeleteToken takes, so `token` needs at least that much room.
   `user` has no length argument, unlike the names in the login and user calls, so it must end in
   NUL. */
StatusCode Zym3GetToken(uint32_t session, uint8_t service, uint64_t key_handle, const char *user,
                        uint8_t *token, uint32_t *token_len, uint32_t flags);
/* `tokens` is one flat block with the tokens back to back: at 80 bytes a token, 3 tokens take 240
   bytes. Both counts are 16 bits wide, so a larger number is cut on the way in. `status` is an
   output apart from the returned status. */
StatusCode Zym3ApproveToken(uint32_t session, const uint8_t *token, uint16_t token_count,
                            const uint8_t *tokens, uint16_t approval_count,
                            const ApprovalRecord *approvals, uint32_t *status);
/* The size of `buffer` can be given nowhere but in `*len`, which is in bytes. `count` is a
   separate number; do not use one for the other. */
StatusCode Zym3ListTokens(uint32_t session, uint8_t *buffer, uint32_t *len, uint32_t *count);
/* One 80-byte token. */
StatusCode Zym3DeleteToken(uint32_t session, const uint8_t *token, uint32_t flags);

/* ---- cloning and certificates ---- */

StatusCode Zym3CloneSourceInit(uint32_t session, uint8_t *out, uint32_t *len);
/* Second step of the clone exchange. Zym3CloneSourceInit is the one step without input, so the
   exchange starts there, and its output is the data given here. */
StatusCode Zym3CloneTargetInit(uint32_t session, const uint8_t *data, uint32_t data_len,
                               uint8_t *out, uint32_t *len);
/* Third step, back on the source side: reads what the target's init step wrote and produces the
   message for Zym3CloneTargetStage1. */
StatusCode Zym3CloneSourceStage1(uint32_t session, const uint8_t *data, uint32_t data_len,
                                 uint8_t *out, uint32_t *len);
/* Last of the four steps. It still has an output buffer and length, so the caller passes them here
   too, although no later clone call in this group reads them. */
StatusCode Zym3CloneTargetStage1(uint32_t session, const uint8_t *data, uint32_t data_len,
                                 uint8_t *out, uint32_t *len);
/* The certificate is input, so its length is passed by value. In Zym3GetCert the length is a
   pointer, because the call has to report how much it wrote. */
StatusCode Zym3StoreCert(uint32_t session, uint32_t owner, const uint8_t *cert, uint32_t len);
/* `*len` is the one argument that can tell the size of `buf`, so set it before the call rather
   than leaving it uninitialised. */
StatusCode Zym3GetCert(uint32_t session, uint32_t type, uint8_t *buf, uint32_t *len);
/* For the partition (subject 8). */
StatusCode Zym3GetCertReq(uint32_t session, uint8_t *buf, uint32_t *len);
/* Has no length argument: the caller provides the 64 bytes the parameter is named for, the same
   size as the randoms of Zym3ValidateCert. */
StatusCode Zym3GetSourceRandom(uint32_t session, uint8_t *random64);
/* Takes two certificates and a 64-byte random as input, and writes a second random and the `kx`
   data. The randoms have no length arguments, so both buffers must be full size, while `kx` has
   its size in `*kx_len`. `random64` and `random_out64` are different buffers with opposite
   directions. */
StatusCode Zym3ValidateCert(uint32_t session, const uint8_t *cert, uint32_t cert_len,
                            const uint8_t *random64, const uint8_t *cert2, uint32_t cert2_len,
                            uint8_t *random_out64, uint8_t *kx, uint32_t *kx_len);
/* The producing half of the key exchange: what it writes to `buf` is the input of
   Zym3TargetKeyExchange, with `*len` passed there by value. */
StatusCode Zym3SourceKeyExchange(uint32_t session, uint8_t *buf, uint32_t *len);
/* The consuming half: it has no output buffer, so the status is all the caller learns about the
   exchange. */
StatusCode Zym3TargetKeyExchange(uint32_t session, const uint8_t *data, uint32_t len);

/* ---- backup and restore (the session's partition) ---- */

/* `flag` is taken as one byte. */
StatusCode Zym3BackupBegin(uint32_t session, uint32_t flag);
/* Closes what Zym3BackupBegin opened on the same session. The config, user and key calls below
   belong between the two. */
StatusCode Zym3BackupEnd(uint32_t session);
/* The bytes written here are what Zym3RestoreConfig reads back. Store `*len` along with them,
   since the restore call needs the exact length. */
StatusCode Zym3BackupConfig(uint32_t session, uint8_t *buf, uint32_t *len);
/* `start_index` is a pointer, so the call can hand back where to go on. Keep the same variable
   between calls when the users do not fit in one buffer; `len` is in bytes, `count` in users. */
StatusCode Zym3BackupUsersFromIndex(uint32_t session, uint32_t *start_index, uint8_t *buf,
                                    uint32_t *len, uint32_t *count, uint32_t option);
/* The form without an index: there is no way to ask for a later part, so `buf` should have room
   for all the users. Otherwise use Zym3BackupUsersFromIndex. */
StatusCode Zym3BackupUsers(uint32_t session, uint8_t *buf, uint32_t *len, uint32_t *count,
                           uint32_t option);
/* Backs up one key per call, so a full backup loops over handles found beforehand, for instance
   with Zym3FindAllKeys. */
StatusCode Zym3BackupKey(uint32_t session, uint64_t key, uint8_t *buf, uint32_t *len);
/* Not supported: 0x40000110. */
StatusCode Zym3RestoreBegin(uint32_t session, uint32_t unused1, uint8_t partition,
                            uint32_t unused2, uint32_t unused3, uint8_t flag);
StatusCode Zym3RestoreEnd(uint32_t session);
/* Expects the bytes Zym3BackupConfig wrote, with their length now passed by value. */
StatusCode Zym3RestoreConfig(uint32_t session, const uint8_t *data, uint32_t len);
/* `records` is a flat array of equal records, so `count` records of `record_size` bytes must be
   readable: 4 records of 100 bytes take 400. `restored` lets the caller see progress, which
   Zym3RestoreUsers cannot report. */
StatusCode Zym3RestoreUsersFromIndex(uint32_t session, const uint8_t *records,
                                     uint32_t record_size, uint32_t *restored, uint32_t count,
                                     uint8_t byte20);
/* Has no `restored` output: after a failure the caller has a status but not the number of records
   that went in. */
StatusCode Zym3RestoreUsers(uint32_t session, const uint8_t *records, uint32_t record_size,
                            uint32_t count, uint8_t byte20);
/* `flag` is sent as one byte. */
StatusCode Zym3RestoreKey(uint32_t session, uint32_t flag, const uint8_t *data, uint32_t len,
                          uint64_t *key_out);
/* Share 31 of the primary key-backup key, type 3, unsigned. */
StatusCode Zym3StoreKBKShare(uint32_t session, const uint8_t *share, uint32_t share_len);

/* ---- key objects ---- */

/* `share` and `user_count` are sent as one byte each; no sessions. */
StatusCode Zym3ShareKey(uint32_t session, uint64_t key, uint32_t share, const uint16_t *users,
                        uint32_t user_count, uint32_t *request_id);
/* `users` comes without a capacity. The count is one byte, so it can report at most 255 users; an
   array of 255 entries (510 bytes) holds any list it can describe. */
StatusCode Zym3GetKeyInfo(uint32_t session, uint64_t key, uint16_t *users, uint8_t *user_count,
                          uint8_t *manage_m_value, uint32_t *request_id);
/* Also gives the M value for using the key. Prefer it where the two values may differ, as they can
   on a key made with Zym3GenerateSymmetricKey2; Zym3GetKeyInfo shows the manage value alone. */
StatusCode Zym3GetKeyInfo2(uint32_t session, uint64_t key, uint16_t *users, uint8_t *user_count,
                           uint8_t *manage_m_value, uint8_t *use_m_value, uint32_t *request_id);
/* The handle is passed by value, so the caller's own copy stays as it was and must not be used
   after a successful delete. */
StatusCode Zym3DeleteKey(uint32_t session, uint64_t key, uint32_t *request_id);
/* The masked object written to `buf` is the input of Zym3InsertMaskedObject; keep `*len` with it. */
StatusCode Zym3ExtractMaskedObject(uint32_t session, uint64_t key, uint8_t *buf, uint32_t *len,
                                   uint32_t *request_id);
/* The output comes before the inputs here. Afterwards use the handle written to `key_out`, not the
   one that was given to Zym3ExtractMaskedObject. */
StatusCode Zym3InsertMaskedObject(uint32_t session, uint64_t *key_out, const uint8_t *object,
                                  uint32_t len, uint32_t *request_id);
/* ZymFindKey; "more keys than the buffer holds" (183) is success. */
StatusCode Zym3FindKeyCli(FindKeyArgs *args);
/* A find from an index in the session's partition, without sessions.
 * NULL `count`: 0x4000021c; with `handles`, 183 is success. */
StatusCode Zym3FindKey(uint32_t session, uint32_t start_index, uint32_t key_class,
                       uint32_t key_type, uint32_t token, const uint16_t *users,
                       uint8_t user_count, const uint8_t *id, uint32_t id_len, const char *label,
                       uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
                       const uint8_t *kcv, uint32_t kcv_len, uint64_t *handles, uint32_t *count,
                       uint32_t *request_id);
/* Whether the key exists on the cluster. */
StatusCode Zym3FindSingleKey(uint32_t session, uint64_t key, uint32_t *request_id);
/* `user_id` is sent as 16 bits; from index 0. */
StatusCode Zym3FindAllKeys(uint32_t session, uint32_t user_id, uint64_t *handles, uint8_t *flags,
                           uint32_t *count);
/* Attribute 512 reads every attribute. */
StatusCode Zym3GetAttribute(uint32_t session, uint64_t key, uint32_t attr, uint8_t *value,
                            uint32_t *len, uint8_t *attestation, uint32_t *attestation_len,
                            uint32_t *request_id);
/* The two one-byte switches sit far apart: `undefined_ff` before the outputs, `kcv` at the very
   end. Value and attestation are separate buffers with separate lengths, so set both lengths
   before the call. */
StatusCode Zym3GetAttributeWithFlags(uint32_t session, uint64_t key, uint32_t attr,
                                     uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                     uint8_t *attestation, uint32_t *attestation_len,
                                     uint32_t *request_id, uint8_t kcv);
/* Zym3GetAttributeWithFlags without the undefined-value flag. */
StatusCode Zym3GetAttribute3(uint32_t session, uint64_t key, uint32_t attr, uint8_t *value,
                             uint32_t *len, uint8_t *attestation, uint32_t *attestation_len,
                             uint32_t *request_id, uint8_t kcv);
/* `count` is the number of attributes in `tmpl` and `len` their total bytes. Both describe the
   same template, so anything appended to it has to change both. */
StatusCode Zym3SetAttribute(uint32_t session, uint64_t key, uint32_t count, const uint8_t *tmpl,
                            uint32_t len, uint32_t *request_id);
/* Takes a buffer and length like Zym3GetAttribute, but has no attestation output. */
StatusCode Zym3ExportPublicKey(uint32_t session, uint64_t key, uint8_t *buf, uint32_t *len,
                               uint32_t *request_id);

/* ---- key generation (no session list, no attribute buffer) ---- */

/* One M value for managing and using the key. */
StatusCode Zym3GenerateSymmetricKey(uint32_t session, uint32_t key_type, uint32_t key_size,
                                    const uint16_t *users, uint8_t user_count, uint32_t m_value,
                                    const uint8_t *id, uint32_t id_len, const char *label,
                                    uint32_t label_len, uint8_t token, uint8_t extractable,
                                    uint64_t *key_out, uint8_t *attestation,
                                    uint32_t *request_id);
/* Separate M values, so a shared key can need 2 approvals to manage and 1 to use. The types
   differ: `manage_m_value` is 32 bits wide and `use_m_value` 8, so a use value of 256 turns into 0
   at the call without an error. */
StatusCode Zym3GenerateSymmetricKey2(uint32_t session, uint32_t key_type, uint32_t key_size,
                                     const uint16_t *users, uint8_t user_count,
                                     uint32_t manage_m_value, uint8_t use_m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint8_t token, uint8_t extractable,
                                     uint64_t *key_out, uint8_t *attestation,
                                     uint32_t *request_id);
/* The arguments of Zym3GenerateSymmetricKey2 in the same order, with `extras` added at the end for
   what the plain arguments cannot express. */
StatusCode Zym3GenerateSymmetricKey3(uint32_t session, uint32_t key_type, uint32_t key_size,
                                     const uint16_t *users, uint8_t user_count,
                                     uint32_t manage_m_value, uint8_t use_m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint8_t token, uint8_t extractable,
                                     uint64_t *key_out, uint8_t *attestation,
                                     uint32_t *request_id, const TemplateExtras *extras);
/* One M value for both; no prime or base; no private-key id. */
StatusCode Zym3GenerateKeyPair(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                               int32_t public_exponent, uint32_t curve_id, const uint16_t *users,
                               uint8_t user_count, uint32_t m_value, const char *pub_label,
                               uint32_t pub_label_len, const char *priv_label,
                               uint32_t priv_label_len, uint8_t token, uint8_t extractable,
                               const uint8_t *id, uint32_t id_len, uint64_t *pub_out,
                               uint64_t *priv_out, uint8_t *attestation, uint32_t *request_id);
/* The public half comes first in the labels and in the handles. `pub_out` and `priv_out` have the
   same type, so swapping them compiles and leaves each handle in the wrong variable.
   `public_exponent` is a signed 32-bit number: 65537 fits, anything above 2147483647 does not. */
StatusCode Zym3GenerateKeyPair2(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id,
                                const uint16_t *users, uint8_t user_count,
                                uint32_t manage_m_value, uint8_t use_m_value,
                                const char *pub_label, uint32_t pub_label_len,
                                const char *priv_label, uint32_t priv_label_len, uint8_t token,
                                uint8_t extractable, const uint8_t *id, uint32_t id_len,
                                uint64_t *pub_out, uint64_t *priv_out, uint8_t *attestation,
                                uint32_t *request_id);
/* M values outside validate_usekey_mvalue: 0x4000021c, nothing sent. */
StatusCode Zym3GeneratePBEKey2(uint32_t session, const uint16_t *users, uint8_t user_count,
                               uint8_t manage_m_value, uint8_t use_m_value, const uint8_t *id,
                               uint32_t id_len, const char *label, uint32_t label_len,
                               const uint8_t *salt, uint32_t salt_len, const uint8_t *password,
                               uint32_t password_len, uint32_t iterations, uint32_t unused,
                               uint8_t token, uint32_t mode, uint8_t extractable,
                               uint64_t *key_out, uint8_t *attestation, uint32_t *request_id);
/* One M value for both. */
StatusCode Zym3GeneratePBEKey(uint32_t session, const uint16_t *users, uint8_t user_count,
                              uint32_t m_value, const uint8_t *id, uint32_t id_len,
                              const char *label, uint32_t label_len, const uint8_t *salt,
                              uint32_t salt_len, const uint8_t *password, uint32_t password_len,
                              uint32_t iterations, uint32_t unused, uint8_t token, uint32_t mode,
                              uint8_t extractable, uint64_t *key_out, uint8_t *attestation,
                              uint32_t *request_id);
/* No prime, base, sessions, id or attribute buffer; `token` is sent as one
 * byte. */
StatusCode Zym3CreatePublicKey(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                               int32_t public_exponent, uint32_t curve_id, const uint8_t *value,
                               uint32_t value_len, const uint16_t *users, uint8_t user_count,
                               uint32_t manage_m_value, const char *label, uint32_t label_len,
                               uint32_t token, uint8_t use_m_value, uint64_t *key_out,
                               uint32_t *request_id);
/* `block` has no length argument, so the caller cannot state its size. The output length comes
   before the output buffer, the reverse of the order in most calls here. */
StatusCode Zym3GenKeyEncKey(uint32_t session, uint32_t mode, const uint8_t *block,
                            uint32_t *out_len, uint8_t *out);

/* ---- unwrap templates (Zym3CreateUnwrapTemplateCommon, nothing sent) ---- */

/* M values outside validate_usekey_mvalue: 0x4000021c. */
StatusCode Zym3CreateUnwrapTemplate4(uint32_t key_class, uint32_t key_type, uint8_t token,
                                     const uint16_t *user_ids, uint8_t user_count,
                                     uint8_t manage_m_value, uint32_t use_key_m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint32_t key_size, uint32_t modulus_bits,
                                     int32_t public_exponent, uint32_t curve_id,
                                     uint8_t extractable, uint8_t *out, uint32_t *len,
                                     uint32_t *count, const TemplateExtras *extras);
/* As Zym3CreateUnwrapTemplate4 without extras. */
StatusCode Zym3CreateUnwrapTemplate3(uint32_t key_class, uint32_t key_type, uint8_t token,
                                     const uint16_t *user_ids, uint8_t user_count,
                                     uint8_t manage_m_value, uint32_t use_key_m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint32_t key_size, uint32_t modulus_bits,
                                     int32_t public_exponent, uint32_t curve_id,
                                     uint8_t extractable, uint8_t *out, uint32_t *len,
                                     uint32_t *count);
/* One M value for managing and using the key. */
StatusCode Zym3CreateUnwrapTemplate2(uint32_t key_class, uint32_t key_type, uint8_t token,
                                     const uint16_t *user_ids, uint8_t user_count,
                                     uint8_t m_value, const uint8_t *id, uint32_t id_len,
                                     const char *label, uint32_t label_len, uint32_t key_size,
                                     uint32_t modulus_bits, int32_t public_exponent,
                                     uint32_t curve_id, uint8_t extractable, uint8_t *out,
                                     uint32_t *len, uint32_t *count);
/* One M value; the key is extractable. */
StatusCode Zym3CreateUnwrapTemplate(uint32_t key_class, uint32_t key_type, uint8_t token,
                                    const uint16_t *user_ids, uint8_t user_count, uint8_t m_value,
                                    const uint8_t *id, uint32_t id_len, const char *label,
                                    uint32_t label_len, uint32_t key_size, uint32_t modulus_bits,
                                    int32_t public_exponent, uint32_t curve_id, uint8_t *out,
                                    uint32_t *len, uint32_t *count);

/* ---- wrap and unwrap (mechanism 4241, hash type -1, IV length 8) ---- */

StatusCode Zym3UnWrapKey(uint32_t session, const uint8_t *wrapped, uint32_t len,
                         uint64_t unwrapping_key, const uint8_t *iv, const uint8_t *tmpl,
                         uint32_t tmpl_len, uint32_t count, uint64_t *key_out,
                         uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id,
                         uint8_t token);
/* `blob` is a WrappedKeyBlob: its template is decoded in place (a blob
 * that does not decode: 0x4000021c) and its key part unwrapped with it. */
StatusCode Zym3UnWrapKeyWithCommonTemplate(uint32_t session, uint8_t *blob, uint32_t blob_len,
                                           uint64_t unwrapping_key, const uint8_t *iv,
                                           uint64_t *key_out, uint8_t *attestation,
                                           uint32_t *attestation_len, int32_t *request_id,
                                           uint8_t token);
/* The spelling "Seperate" is part of the exported name, so correcting it would break callers that
   link to it. M values are not arguments; they have to be in `tmpl`. `request_id` points to a
   signed integer here, unlike in the wrap calls. */
StatusCode Zym3ImportUnWrapKeySeperateMVal(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                           uint64_t unwrapping_key, const uint8_t *iv,
                                           const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                           uint64_t *key_out, uint8_t *attestation,
                                           uint32_t *attestation_len, int32_t *request_id,
                                           uint8_t token);
/* Same argument list as Zym3UnWrapKey and the call above, so the compiler cannot tell the three
   apart. `tmpl_len` is in bytes and `count` in attributes, as Zym3CreateUnwrapTemplateCommon
   returns them. */
StatusCode Zym3ImportUnWrapKey(uint32_t session, const uint8_t *wrapped, uint32_t len,
                               uint64_t unwrapping_key, const uint8_t *iv, const uint8_t *tmpl,
                               uint32_t tmpl_len, uint32_t count, uint64_t *key_out,
                               uint8_t *attestation, uint32_t *attestation_len,
                               int32_t *request_id, uint8_t token);
/* Takes key type, sizes and label instead of a ready template, and the mechanism from the caller
   instead of the fixed 4241. `in` is not const, so pass writable memory and do not count on its
   contents afterwards. */
StatusCode Zym3UnWrapKeyWithSize(uint32_t session, uint8_t *in, uint32_t in_len,
                                 uint64_t unwrapping_key, const uint8_t *iv, uint32_t key_type,
                                 uint32_t key_size, uint32_t modulus_bits, uint32_t template_flag,
                                 const char *label, uint32_t label_len, uint64_t *key_out,
                                 uint8_t token, uint8_t extractable, uint32_t mechanism,
                                 int32_t *request_id);
/* The wrapped key with its template. */
StatusCode Zym3WrapKeyWithTemplate(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                   const uint8_t *iv, uint8_t *out, uint32_t *len, void *unused);
/* The wrapped key alone. */
StatusCode Zym3WrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                       uint8_t *out, uint32_t *len, void *unused);
/* The wrapping key comes before the key to be wrapped. Both are 64-bit handles, so a swap compiles
   and asks for the wrong key to be exported. */
StatusCode Zym3ExportWrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key,
                             const uint8_t *iv, uint8_t *out, uint32_t *len);
/* The caller picks the mechanism and has to keep it with the wrapped bytes: unwrapping needs the
   same one. It sits between `iv` and `out` here, but before `iv` in Zym3ExportUnwrapKeyWithMech. */
StatusCode Zym3ExportWrapKeyWithMech(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                     const uint8_t *iv, uint32_t mechanism, uint8_t *out,
                                     uint32_t *len);
/* The input is key bytes in host memory rather than a handle; `key` is the wrapping key. The IV
   has no length argument, so `iv` must point to 8 readable bytes. */
StatusCode Zym3WrapHostKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint64_t key,
                           const uint8_t *iv, uint8_t *out, uint32_t *out_len,
                           uint32_t *request_id);
/* The result can go to Zym3ImportUnWrapKey as `wrapped`, with the same key and IV, since both
   calls use the same mechanism and IV length. That turns host key bytes into a key object. */
StatusCode Zym3ImportWrapKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint64_t key,
                             const uint8_t *iv, uint8_t *out, uint32_t *out_len,
                             uint32_t *request_id);
/* The reverse of Zym3WrapHostKey. `out` receives the key itself in host memory, not a handle, so
   the caller should clear the buffer once done. The output pair comes before `key` and `iv` here,
   unlike in the wrap calls. */
StatusCode Zym3UnWrapHostKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t *out_len, uint64_t key, const uint8_t *iv,
                             uint32_t *request_id);
/* Undoes Zym3ExportWrapKey for a caller that wants the bytes, so it needs the same key and IV. The
   note on clearing `out` holds here too. */
StatusCode Zym3ExportUnwrapKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                               uint32_t *out_len, uint64_t key, const uint8_t *iv,
                               uint32_t *request_id);
/* Needs the mechanism that was given to Zym3ExportWrapKeyWithMech; bytes wrapped with another one
   do not unwrap to the original key. */
StatusCode Zym3ExportUnwrapKeyWithMech(uint32_t session, const uint8_t *in, uint32_t in_len,
                                       uint8_t *out, uint32_t *out_len, uint64_t key,
                                       uint32_t mechanism, const uint8_t *iv,
                                       uint32_t *request_id);

/* ---- signatures ---- */

StatusCode Zym3Sign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint64_t key,
                    uint32_t mechanism, uint32_t mode, uint8_t *sig, uint32_t *sig_len);
/* There is no separate output for the verdict, so the returned status must be checked. Message,
   mechanism and mode must be those given to Zym3Sign, and `sig_len` the length it reported, not
   the size of the buffer. */
StatusCode Zym3Verify(uint32_t session, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                      uint32_t sig_len, uint64_t key, uint32_t mechanism, uint32_t mode);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
