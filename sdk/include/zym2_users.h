/* Users of a partition and the quorum (M of N) tokens: create, change the
 * password, rename the primary crypto officer, register an M-of-N key,
 * delete, list, read and set user attributes, login failures and unlocks;
 * M values; get, approve, list and delete tokens and their validity
 * settings; and the printers of tokens and token lists. Every call returns
 * the transport's error, else the daemon's or the HSM's status, else the
 * HSM's reply word (0 success). A call given a target only builds and sends
 * (daemon build) and returns the send's result. Integers in the records are
 * big-endian as the HSM sends them unless a comment says otherwise. The
 * records are the caller's; any thread may call. */
#ifndef ZYM2_USERS_H
#define ZYM2_USERS_H

#include <stddef.h>
#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

enum {
    ZYM2_USER_TYPE_CU = 1,
    ZYM2_USER_TYPE_CO = 2,
    ZYM2_USER_TYPE_PCO = 3,
    ZYM2_USER_TYPE_HMCO = 4,
    ZYM2_USER_TYPE_AU = 5,
    ZYM2_USER_TYPE_PRECO = 6
};

enum {
    ZYM2_PUBKEY_BLOCK_LEN = 512,
    ZYM2_SIGNATURE_BLOCK_LEN = 256,
    ZYM2_MAX_LISTED_USERS = 200,
    ZYM2_TOKEN_LEN = 80,
    ZYM2_TOKEN_INFO_HEAD = 84,
    ZYM2_APPROVER_NAME_LEN = 32
};

/* Services of a token (M values are per service). */
enum { ZYM2_SERVICE_USE_KEY = 5, ZYM2_SERVICE_MANAGE_KEY = 6 };

/* Delete-token flags: the given tokens, every token of the partition, of
 * the user, of the key named by the first given token. */
enum {
    ZYM2_DELETE_GIVEN = 0,
    ZYM2_DELETE_PARTITION = 2,
    ZYM2_DELETE_USER = 4,
    ZYM2_DELETE_KEY = 8
};

/* One user of a list, and the user-information record. */
typedef struct UserListEntry {
    uint8_t user_id[4];
    uint8_t user_type[4];
    char name[32]; /* NUL-terminated */
    /* bit 30 second factor; bits 31-30 not both zero: a public key is
     * registered; bits 29-0 the login failure count */
    uint8_t flags[4];
} UserListEntry;
ZYM2_STATIC_ASSERT(offsetof(UserListEntry, name) == 8, "user name offset");
ZYM2_STATIC_ASSERT(offsetof(UserListEntry, flags) == 40, "user flags offset");
ZYM2_STATIC_ASSERT(sizeof(UserListEntry) == 44, "UserListEntry size");

/* What getting a token returns and token files hold. */
typedef struct QuorumToken {
    uint8_t token_id[2];
    uint8_t service[2]; /* 5 and 6 carry a key handle */
    uint8_t node_id[4];
    uint8_t key_handle[8];
    uint8_t reserved[16];
    char user[32]; /* NUL-terminated unless it fills the field */
    uint8_t validity[8];
    uint8_t validity2[8]; /* used when `validity` is zero */
} QuorumToken;
ZYM2_STATIC_ASSERT(offsetof(QuorumToken, key_handle) == 8, "token key handle offset");
ZYM2_STATIC_ASSERT(offsetof(QuorumToken, user) == 32, "token user offset");
ZYM2_STATIC_ASSERT(offsetof(QuorumToken, validity) == 64, "token validity offset");
ZYM2_STATIC_ASSERT(offsetof(QuorumToken, validity2) == 72, "token second validity offset");
ZYM2_STATIC_ASSERT(sizeof(QuorumToken) == 80, "QuorumToken size");

/* The head of one entry of a token list; one 32-byte approver name per
 * current approval follows it: 84 + 32 x approvals bytes in all. */
typedef struct TokenInfoEntry {
    QuorumToken token;
    uint8_t approvals[2]; /* current number of approvals */
    uint8_t required[2];  /* required number of approvers */
} TokenInfoEntry;
ZYM2_STATIC_ASSERT(offsetof(TokenInfoEntry, approvals) == 80, "token info approvals offset");
ZYM2_STATIC_ASSERT(offsetof(TokenInfoEntry, required) == 82, "token info required offset");
ZYM2_STATIC_ASSERT(sizeof(TokenInfoEntry) == ZYM2_TOKEN_INFO_HEAD, "TokenInfoEntry size");

/* One signed approval of a token. */
typedef struct ApprovalRecord {
    uint8_t approver_type; /* 1 or 2 */
    char approver[32];
    uint8_t approval[256]; /* a signature over the token */
} ApprovalRecord;
ZYM2_STATIC_ASSERT(offsetof(ApprovalRecord, approval) == 33, "approval offset");
ZYM2_STATIC_ASSERT(sizeof(ApprovalRecord) == 289, "ApprovalRecord size");

/* ---- users ----
 * Names are at most 31 characters and a name length must equal its text;
 * a partition name is 1 to 15 characters. 0x4000021c a NULL, a bad length
 * or a bad partition name (with a message); 0x44400084 a name of 32
 * characters or more where said; 0x40000232 inputs above 8192 bytes.
 * Nothing is sent when a check fails. */

/* Opcode 3. The optional public-key block (512 bytes), signature block
 * (256 bytes), user-attribute template and partition name travel behind
 * the password. 129 a name with a character other than a letter, a digit
 * or '_' ("User name validation failed for CREATE_USER"). */
StatusCode Zym2CreateUserCommon(uint32_t handle, uint32_t user_type, const char *name,
                                uint32_t name_len, const uint8_t *password, uint32_t password_len,
                                const uint8_t *pubkey_block, const uint8_t *signature_block,
                                const uint8_t *attr_template, uint32_t template_len,
                                uint32_t attr_count, const char *partition, uint32_t partition_len,
                                void *target);
StatusCode Zym2CreateUser(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                          const uint8_t *password, uint32_t password_len);
StatusCode Zym2CreateUser2(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                           const uint8_t *password, uint32_t password_len,
                           const uint8_t *pubkey_block, const uint8_t *signature_block);
StatusCode Zym2CreateUserNew(uint32_t handle, uint32_t user_type, const char *name,
                             uint32_t name_len, const uint8_t *password, uint32_t password_len,
                             const uint8_t *pubkey_block, const uint8_t *signature_block);
StatusCode Zym2CreateUserNew2(uint32_t handle, uint32_t user_type, const char *name,
                              uint32_t name_len, const uint8_t *password, uint32_t password_len,
                              const uint8_t *pubkey_block, const uint8_t *signature_block,
                              void *target);
StatusCode Zym2CreateCOPIN(uint32_t handle, const char *name, uint32_t name_len,
                           const uint8_t *password, uint32_t password_len);
StatusCode Zym2CreateCUPIN(uint32_t handle, const char *name, uint32_t name_len,
                           const uint8_t *password, uint32_t password_len);

typedef struct CreateUserArgs {
    uint32_t handle;
    uint32_t user_type;
    const char *name;
    uint32_t name_len;
    const uint8_t *password;
    uint32_t password_len;
    const uint8_t *pubkey_block;    /* 512 bytes, or NULL */
    const uint8_t *signature_block; /* 256 bytes, or NULL */
    const uint8_t *attr_template;   /* or NULL */
    uint32_t template_len;
    const char *partition; /* or NULL */
    uint32_t partition_len;
    void *target;
} CreateUserArgs;

/* Validates and counts the template first ("\n\tInvalid input template
 * file" and the validator's code). 0x4000021c NULL record. */
StatusCode Zym2CreateUserWithArgs(CreateUserArgs *args);

/* Opcode 9. 0x4000021c password length 0 or a NULL; 0x44400084 a name of
 * 32 characters or more. */
StatusCode Zym2ChangeUserPswdCommon(uint32_t handle, uint32_t user_type, const char *name,
                                    uint32_t name_len, const uint8_t *password,
                                    uint32_t password_len, const uint8_t *pubkey_block,
                                    const uint8_t *signature_block, uint32_t partition_len,
                                    const char *partition, void *target);
StatusCode Zym2ChangeUserPswd(uint32_t handle, uint32_t user_type, const char *name,
                              uint32_t name_len, const uint8_t *password, uint32_t password_len,
                              const uint8_t *pubkey_block, const uint8_t *signature_block);
/* `target`: NULL for applications; the daemon's SendTarget. */
StatusCode Zym2ChangeUserPswd2(uint32_t handle, uint32_t user_type, const char *name,
                               uint32_t name_len, const uint8_t *password, uint32_t password_len,
                               const uint8_t *pubkey_block, const uint8_t *signature_block,
                               void *target);

typedef struct ChangePasswordArgs {
    uint32_t handle;
    uint32_t name_len;
    const char *name;
    const uint8_t *password;
    const uint8_t *signature_block; /* 256 bytes, or NULL */
    uint32_t password_len;
    const uint8_t *pubkey_block; /* 512 bytes, or NULL */
    void *target;
    uint32_t user_type;
    uint32_t partition_len;
    const char *partition; /* or NULL */
} ChangePasswordArgs;
/* 0x4000021c NULL record. */
StatusCode ZymChangeUserPswd(ChangePasswordArgs *args);

typedef struct RenamePcoArgs {
    uint32_t handle;
    uint32_t name_len;
    const char *name; /* the new name */
} RenamePcoArgs;
/* Opcode 9. 0x4000021c NULL record or name, or a bad name length. */
StatusCode ZymRenamePCO(RenamePcoArgs *args);

/* Opcode 9: the user's M-of-N public key (`key`), then the optional
 * 512-byte public-key block and 256-byte signature block. 0x4000021c a
 * NULL key or name, a length 0 or a bad name length. */
StatusCode Zym2RegisterMofNKeyCommon(uint32_t handle, uint32_t user_type, const char *name,
                                     uint32_t name_len, const uint8_t *key, uint32_t key_len,
                                     const uint8_t *pubkey_block, const uint8_t *signature_block,
                                     void *target, uint32_t *request_id);
StatusCode Zym2RegisterMofNKey(uint32_t handle, uint32_t user_type, const char *name,
                               uint32_t name_len, const uint8_t *key, uint32_t key_len,
                               const uint8_t *pubkey_block, const uint8_t *signature_block);
StatusCode Zym2RegisterMofNKey2(uint32_t handle, uint32_t user_type, const char *name,
                                uint32_t name_len, const uint8_t *key, uint32_t key_len,
                                const uint8_t *pubkey_block, const uint8_t *signature_block,
                                void *target, uint32_t *request_id);

/* Opcode 161. 0x4000021c a NULL name or a length unequal to the name's
 * ("\n Invalid username len [%d] and Max len [%d]"); 0x44400084 32
 * characters or more. */
StatusCode Zym2DeleteUserCommon(uint32_t handle, uint32_t user_type, const char *name,
                                uint8_t name_len, const char *partition, uint32_t partition_len);
StatusCode Zym2DeleteUser(uint32_t handle, uint32_t user_type, const char *name, uint8_t name_len);
typedef struct DeleteUserArgs {
    uint32_t handle;
    uint32_t user_type;
    const char *name;
    uint8_t name_len;
    const char *partition; /* or NULL */
    uint32_t partition_len;
} DeleteUserArgs;
StatusCode Zym2DeleteUserWithArgs(DeleteUserArgs *args);

/* Opcode 253: up to *count (at most 200) users from `start` into `entries`
 * (or none). *count receives the number the HSM returned and *total, when
 * given, the partition's total. 0x4000020e more users than were asked for
 * (the count says how many); 183 as the HSM says; 0x4000021c start above
 * 1024, NULL count or more than 200 asked for. */
StatusCode Zym2ListUsersCommon(uint32_t handle, uint32_t start, UserListEntry *entries,
                               uint32_t *count, uint32_t *total, uint32_t *request_id);
StatusCode Zym2ListUsers(uint32_t handle, uint32_t start, UserListEntry *entries, uint32_t *count,
                         uint32_t *total);
StatusCode Zym2ListUsers2(uint32_t handle, uint32_t start, UserListEntry *entries, uint32_t *count,
                          uint32_t *total, uint32_t *request_id);

/* Opcode 254. *count is written whatever the result (0 without an
 * answer). 0x4000021c NULL name or count, a length outside 1..31;
 * 0x44400084 a length of 32. */
StatusCode Zym2GetLoginFailureCount(uint32_t handle, uint32_t user_type, const char *name,
                                    uint32_t name_len, uint32_t *count);

typedef struct UnlockUserArgs {
    uint32_t handle;
    const char *name;
    uint32_t name_len;
    const char *partition; /* or NULL */
    uint32_t partition_len;
    uint32_t user_type; /* 1 or 5 */
} UnlockUserArgs;
/* Opcode 265. 0x4000021c a NULL, a bad name length, a type other than 1
 * or 5, a bad partition name. */
StatusCode Zym2UnlockUser(UnlockUserArgs *args);

typedef struct UserAttributesArgs {
    uint32_t handle;
    const char *name;
    uint32_t name_len;
    const uint8_t *attr_template;
    uint32_t template_len;
} UserAttributesArgs;
/* Opcode 259. Returns the transport's error, else the status. 0x4000021c
 * a NULL or a name of 32 characters or more; the template validator's
 * code for a template that does not validate. */
StatusCode Zym2SetUserAttributes(UserAttributesArgs *args);

typedef struct UserInfoArgs {
    uint32_t handle;
    const char *name;
    uint32_t name_len;
    UserListEntry *info;  /* the user's record, as the HSM sends it */
    uint8_t *attr_buffer; /* or NULL */
    uint32_t *attr_len;   /* in: the buffer's size; out: the attributes' */
} UserInfoArgs;
/* Opcode 264. The record and the length are written whatever the result;
 * a length above the buffer turns success into 0x4000020e with the needed
 * length, and after a failure no more than the buffer holds is reported.
 * Returns the transport's error, else the status. 0x4000021c a NULL record,
 * name, result area or length, or a name of 32 characters or more. */
StatusCode Zym2GetUserInfo(UserInfoArgs *args);

/* Records of the crypto officer's challenge and unlock, sent whole; the
 * calls turn their length fields to big-endian before sending and the
 * reply's to host order after. */
typedef struct CoChallengeRequest {
    uint8_t data[54];
    uint16_t data_len;
} CoChallengeRequest;
typedef struct CoChallengeReply {
    uint8_t data[192];
    uint16_t len;
    uint8_t pad[2];
} CoChallengeReply;
typedef struct CoUnlockRequest {
    uint8_t data[50];
    uint16_t data_len;
} CoUnlockRequest;
ZYM2_STATIC_ASSERT(sizeof(CoChallengeRequest) == 56, "CoChallengeRequest size");
ZYM2_STATIC_ASSERT(offsetof(CoChallengeReply, len) == 192, "CoChallengeReply length offset");
ZYM2_STATIC_ASSERT(sizeof(CoChallengeReply) == 196, "CoChallengeReply size");
ZYM2_STATIC_ASSERT(sizeof(CoUnlockRequest) == 52, "CoUnlockRequest size");

/* Opcode 77: the reply record, then the request's data length of bytes
 * into `data_out`. Returns the transport's error, else the status.
 * 0x4000021c NULL records. */
StatusCode ZymGetChallengeCO(uint32_t handle, CoChallengeRequest *request, CoChallengeReply *reply,
                             uint8_t *data_out);
/* Opcode 76: the request, then its data. Returns the transport's error,
 * else the status. 0x4000021c NULL request. */
StatusCode ZymUnlockCO(uint32_t handle, CoUnlockRequest *request, const uint8_t *data);

/* ---- M values (opcodes 163, 164) ---- */
/* *value (when given) is written on success only. */
StatusCode Zym2GetMValue(uint32_t handle, uint8_t service, uint8_t *value);
StatusCode Zym2SetMValue(uint32_t handle, uint8_t service, uint8_t value);

/* ---- tokens ----
 * 0x30000081 (success on some servers of the cluster) counts as success
 * for get, approve, list and delete. */

/* Opcode 218: tokens for a service (and key) for `user` into `token`.
 * *token_len (the buffer's size) receives the answer's length whatever the
 * result: success with more than the buffer holds is 0x4000020e with the
 * needed length; after a failure no more than the buffer's size is
 * reported. Flags 4: clean timed-out tokens and create one when none is
 * free. 0x4000021c NULL length. */
StatusCode Zym2GetTokenCommon(uint32_t handle, uint8_t service, uint64_t key_handle,
                              const char *user, uint8_t *token, uint32_t *token_len, uint32_t flags,
                              void *target, uint32_t *request_id);
StatusCode Zym2GetToken(uint32_t handle, uint8_t service, uint64_t key_handle, const char *user,
                        uint8_t *token, uint32_t *token_len, uint32_t flags);
StatusCode Zym2GetToken2(uint32_t handle, uint8_t service, uint64_t key_handle, const char *user,
                         uint8_t *token, uint32_t *token_len, uint32_t flags, void *target,
                         uint32_t *request_id);

/* Opcode 218 with flags 1: what the HSM holds of `token` (80 bytes) into
 * `buffer`; the length rule of Zym2GetTokenCommon. 0x20000000 is added to
 * the result when the HSM marks the answer so. 0x4000021c NULL token, or
 * a buffer without its length. */
StatusCode Zym2GetTokenInfoCommon(uint32_t handle, const uint8_t *token, uint8_t *buffer,
                                  uint32_t *len, void *target, uint32_t *request_id);
StatusCode Zym2GetTokenInfo(uint32_t handle, const uint8_t *token, uint8_t *buffer, uint32_t *len);
StatusCode Zym2GetTokenInfo2(uint32_t handle, const uint8_t *token, uint8_t *buffer, uint32_t *len,
                             void *target, uint32_t *request_id);

/* Opcode 219: one token (or `token_count` tokens) with `approval_count`
 * signed approvals; `status` receives one word per approval as the HSM
 * sends it (big-endian). 129 missing tokens, approvals or status buffer;
 * 0x40000232 more than one request holds. */
StatusCode Zym2ApproveTokenCommon(uint32_t handle, const uint8_t *token, uint16_t token_count,
                                  const uint8_t *tokens, uint16_t approval_count,
                                  const ApprovalRecord *approvals, uint32_t *status, void *target,
                                  uint32_t *request_id, uint32_t flags);
StatusCode Zym2ApproveToken(uint32_t handle, const uint8_t *token, uint16_t token_count,
                            const uint8_t *tokens, uint16_t approval_count,
                            const ApprovalRecord *approvals, uint32_t *status);
StatusCode Zym2ApproveToken2(uint32_t handle, const uint8_t *token, uint16_t token_count,
                             const uint8_t *tokens, uint16_t approval_count,
                             const ApprovalRecord *approvals, uint32_t *status, void *target,
                             uint32_t *request_id);
StatusCode Zym2ApproveToken3(uint32_t handle, const uint8_t *token, uint16_t token_count,
                             const uint8_t *tokens, uint16_t approval_count,
                             const ApprovalRecord *approvals, uint32_t *status, void *target,
                             uint32_t *request_id);

/* Opcode 220: `TokenInfoEntry` records from index `start` into `buffer`
 * (*len its size; NULL: only the sizes are asked for). On 0 or 183 *count
 * receives the number of entries and *extra (when given) the answer's
 * bytes 8-11 as they stand; *len always receives the length the HSM gave:
 * with 183 the length the next page needs, on success more than the
 * buffer holds becomes 0x4000020e. 183: more tokens remain; call again from
 * start + *count. 129 NULL length or count. */
StatusCode Zym2ListTokensCommon(uint32_t handle, uint32_t start, uint8_t *buffer, uint32_t *len,
                                uint32_t *count, uint32_t *extra, void *target,
                                uint32_t *request_id);
StatusCode Zym2ListTokens(uint32_t handle, uint8_t *buffer, uint32_t *len, uint32_t *count);
StatusCode Zym2ListTokens2(uint32_t handle, uint8_t *buffer, uint32_t *len, uint32_t *count,
                           void *target, uint32_t *request_id);
StatusCode Zym2ListTokens3(uint32_t handle, uint32_t start, uint8_t *buffer, uint32_t *len,
                           uint32_t *count, uint32_t *extra);
StatusCode Zym2ListTokens4(uint32_t handle, uint32_t start, uint8_t *buffer, uint32_t *len,
                           uint32_t *count, void *target, uint32_t *request_id);

/* Opcode 222: the given tokens (`tokens_len` bytes), or all of the
 * partition, of the user, or of the key named by the first token (flags
 * 0, 2, 4, 8). 129 other flags ("Invalid Flags passed"); 0x4000021c flags
 * 8 without a whole token. */
StatusCode Zym2DeleteTokenCommon(uint32_t handle, const uint8_t *tokens, uint32_t tokens_len,
                                 uint32_t flags, void *target, uint32_t *request_id);
StatusCode Zym2DeleteToken(uint32_t handle, const uint8_t *tokens, uint32_t tokens_len,
                           uint32_t flags);
StatusCode Zym2DeleteToken2(uint32_t handle, const uint8_t *tokens, uint32_t tokens_len,
                            uint32_t flags, void *target, uint32_t *request_id);

/* Opcode 224: the two token validity settings (seconds). 129 NULL outs. */
StatusCode Zym2GetTokenTimeoutCommon(uint32_t handle, int32_t *first, int32_t *second, void *target,
                                     uint32_t *request_id);
StatusCode Zym2GetTokenTimeout(uint32_t handle, int32_t *first, int32_t *second);
StatusCode Zym2GetTokenTimeout2(uint32_t handle, int32_t *first, int32_t *second, void *target,
                                uint32_t *request_id);
/* Flags 4 sets the first, 8 the second: 129 when a value so chosen is
 * negative. */
StatusCode Zym2SetTokenTimeoutCommon(uint32_t handle, int32_t first, int32_t second, uint32_t flags,
                                     void *target, uint32_t *request_id);
StatusCode Zym2SetTokenTimeout(uint32_t handle, int32_t first, int32_t second, uint32_t flags);
StatusCode Zym2SetTokenTimeout2(uint32_t handle, int32_t first, int32_t second, uint32_t flags,
                                void *target, uint32_t *request_id);

/* ---- printing ---- */

/* One 80-byte token; more than 80 bytes prints only the multi-token
 * notice, fewer than 80 nothing. */
void Zym2PrintToken(const uint8_t *token, uint32_t len, uint32_t with_validity);
/* `count` entries of a token list of `total` bytes, numbered from
 * first + 1; an entry that does not fit what remains is not printed. */
void Zym2PrintTokenInfo2(const uint8_t *entries, uint32_t total, uint32_t count, uint32_t first);
/* As Zym2PrintTokenInfo2, numbered from `first`, with each entry's place;
 * returns the index it stopped at. */
uint32_t Zym2PrintTokenInfo3(const uint8_t *entries, uint32_t total, uint32_t count,
                             uint32_t first);
void Zym2PrintTokenInfo(const uint8_t *entries, uint32_t total, uint32_t count);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
