/* Sessions, login and logout, user authorization, crypto contexts and the
 * completion of non-blocking requests. Every call returns the transport's
 * error, else the daemon's or the HSM's status, else the HSM's reply word
 * (0 success); a call given a target only builds and sends, and returns the
 * send's result. Handles are SessionHandles: device in bits 31-30. A
 * non-blocking call (request type 1) needs a request-id out (0x40000206
 * without) and returns 0x40000080; its buffers must live until completion. */
#ifndef ZYM2_SESSIONS_H
#define ZYM2_SESSIONS_H

#include <stdint.h>

#include "zym2_init.h"
#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- sessions ---- */

typedef struct OpenSessionArgs {
    uint32_t session_type;   /* low 16 bits sent; 1 for the ordinary session */
    uint32_t app_handle;     /* the registered application */
    uint32_t mode;           /* 2 for the ordinary session */
    uint8_t encrypt;         /* non-zero: an encrypted session */
    const LoginNonce *nonce; /* NULL: the application's registration nonce */
    uint32_t *session_out;   /* the new session; daemon build: the SendTarget */
    uint8_t *extra_out;      /* optional 32-byte output */
} OpenSessionArgs;

/* Opcode 36. 0x4000021c NULL record or session out, or a nonce longer
 * than 128 bytes; 0x4000021b a handle without application bits; 0x40000101
 * no memory for the nonce. The session is written only on success. */
StatusCode Zym2OpenSession(uint32_t dev, uint32_t *session_out);
StatusCode Zym2OpenSession2(uint32_t app_handle, uint32_t *session_out);
StatusCode Zym2OpenSession3(uint32_t app_handle, uint32_t mode, uint32_t *session_out);
StatusCode Zym2OpenSession4(uint32_t type, uint32_t app_handle, uint32_t mode,
                            uint32_t *session_out);
StatusCode Zym2OpenSession5(uint32_t type, uint32_t app_handle, uint32_t mode,
                            uint32_t *session_out, uint8_t encrypt, uint8_t *extra_out);
StatusCode Zym2OpenSession6(OpenSessionArgs *args);
StatusCode Zym2OpenEncryptSession(uint32_t app_handle, uint32_t *session_out, uint8_t encrypt,
                                  uint8_t *extra_out);
/* The raw 20-byte reply goes to `reply`; no session is computed. */
StatusCode Zym2OpenEncryptSession2(uint32_t app_handle, uint32_t req_type, uint8_t *reply,
                                   uint8_t encrypt, uint8_t *extra_out, uint32_t *request_id);

typedef struct OpenSessionV2Args {
    uint32_t app_handle; /* replaced by its application part */
    uint8_t encrypt;
} OpenSessionV2Args;

/* Opcode 261. Blocking success turns reply bytes 16-19 into the session
 * handle in host order, device bits set. 0x4000021b no application. */
StatusCode Zym2OpenSessionV2(uint32_t req_type, uint32_t *request_id, OpenSessionV2Args *args,
                             uint8_t *reply24);

/* Opcode 262: the 52-byte request whose first u32 (a handle) is replaced by
 * the masked handle; 4664-byte reply. */
StatusCode Zym2GetServerParams(uint32_t req_type, uint32_t *request_id, uint8_t *request52,
                               uint8_t *reply4664);

/* Opcode 12: four caller blocks sent in order; two 40-byte outputs. Result:
 * the transport's error, else the status. */
StatusCode Zym2EncryptSession(uint32_t handle, uint32_t req_type, const uint8_t *block256,
                              const uint8_t *block32, const uint8_t *block8, const uint8_t *data,
                              uint32_t data_len, uint8_t *out1, uint8_t *out2,
                              uint32_t *request_id);

/* The record of opcode 263, sent whole: 308 + n bytes, the n bytes
 * following the record in the caller's memory. */
typedef struct EncryptSessionV2Args {
    uint32_t handle; /* replaced by the masked handle, big-endian */
    uint8_t data[300];
    uint8_t length[4]; /* n, big-endian */
} EncryptSessionV2Args;

/* 0x4000021c when 308 + n does not fit one request. */
StatusCode Zym2EncryptSessionV2(uint32_t req_type, uint32_t *request_id, EncryptSessionV2Args *args,
                                uint8_t *out80);

/* Opcode 221: lets `session` act with the login of `handle`'s session.
 * `target`: NULL for applications; the daemon's SendTarget. */
StatusCode Zym2AuthorizeSession(uint32_t handle, uint32_t session, void *target);

/* The four values of the session-information reply (opcode 39). */
typedef struct SessionInfo {
    uint32_t info0;
    uint32_t login_status;
    uint32_t info2;
    uint32_t info3;
} SessionInfo;

/* 0x4000021c NULL record. */
StatusCode Zym2GetSessionInfo(uint32_t handle, SessionInfo *info);
/* The raw 32-byte reply. 0x4000021c handle 0 or 0xffffffff, NULL buffer. */
StatusCode Zym2GetSessionInfo2(uint32_t handle, uint8_t *reply32, uint32_t req_type,
                               uint32_t *request_id);
/* Writes the login status on success when `status` is not NULL. */
StatusCode Zym2GetLoginStatus(uint32_t handle, uint32_t *status);

typedef struct CloseSessionArgs {
    uint32_t handle; /* masked in place */
    uint8_t nonce[ZYM2_MAX_NONCE];
    uint16_t nonce_len; /* 0: the application's registration nonce */
    void *target;
    uint32_t own_request; /* 1: `req` and `reply` are the caller's, sent non-blocking */
    ApiRequest *req;
    uint8_t *reply; /* 16 bytes */
} CloseSessionArgs;

/* Opcode 38: a 4-byte nonce travels inline, any other as a nonce element.
 * 0x4000021c NULL record, a nonce longer than 128 bytes, or own_request
 * without a record or reply; with own_request the result is the
 * transport's or the status (0x40000080). */
StatusCode Zym2CloseSessionWithExtNonce(CloseSessionArgs *args);
StatusCode Zym2CloseSession(uint32_t handle);
/* A non-zero nonce goes inline as 4 big-endian bytes; 0 takes the stored one. */
StatusCode Zym2CloseSession2(uint32_t handle, uint32_t nonce);
/* Opcode 37. */
StatusCode Zym2CloseAllSessions(uint32_t handle);
/* Opcode 43. The name length must match the name counted up to 15
 * characters, else 0x4000021c. In the client build a successful close
 * ends the SDK's daemon connections (Zym2GetDriverState then gives -1) when
 * the caller's handle has partition bits, or has none and closed
 * "PARTITION_0"; Zym2ClosePartitionSessions2 does so only with `cleanup`. */
StatusCode Zym2ClosePartitionSessions(uint32_t handle, const char *name, uint8_t name_len);
StatusCode Zym2ClosePartitionSessions2(uint32_t handle, const char *name, uint8_t name_len,
                                       uint8_t cleanup);

/* ---- login and logout ---- */

/* User types; 4 (a crypto user with a second factor) travels as 1. */
enum { ZYM2_USER_CU = 1, ZYM2_USER_CO = 2, ZYM2_USER_PCO = 3, ZYM2_USER_CU_2FA = 4 };

#define ZYM2_SECOND_FACTOR_LEN 256
#define ZYM2_LOGIN_REPLY_LEN 152

typedef struct LoginArgs {
    uint32_t handle;
    uint32_t name_len;
    const char *name;
    const uint8_t *password;
    const uint8_t *second_factor; /* 256 bytes, or NULL */
    uint32_t password_len;
    uint16_t nonce_len; /* in: the nonce buffer's size; out: the nonce's length */
    uint8_t *nonce;     /* receives the login nonce, or NULL */
    void *target;
    uint32_t *request_id;
    uint32_t user_type;
    uint8_t trailing; /* sent as the last input byte */
} LoginArgs;

/* Opcode 13, resent while the answer is busy (0x40000053 after 100
 * resends). 0x4000021c NULL name or password, a name length that does
 * not match the name, a nonce buffer above 128 bytes, a password above 484
 * bytes (228 with a second factor); 0x44400084 a name of 32 characters or
 * more; 0x44400085 a returned nonce longer than the buffer. */
StatusCode ZymLoginHSM(LoginArgs *args);
StatusCode Zym2LoginHSM(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                        const uint8_t *password, uint32_t password_len);
StatusCode Zym2LoginHSM2(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                         const uint8_t *password, uint32_t password_len,
                         const uint8_t *second_factor);
StatusCode Zym2LoginHSMNew(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                           const uint8_t *password, uint32_t password_len,
                           const uint8_t *second_factor);
/* Trailing byte 1. */
StatusCode Zym2LoginHSM3(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                         const uint8_t *password, uint32_t password_len,
                         const uint8_t *second_factor);
StatusCode Zym2LoginHSM4(uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
                         const uint8_t *password, uint32_t password_len, uint32_t *request_id);

/* Opcode 14, resent while busy. Zym2LogoutHSM: user type 1 or 2, else
 * 0x4000021c. Zym2LogoutHSMNew takes the daemon's SendTarget (NULL for
 * applications). */
StatusCode Zym2LogoutHSM(uint32_t handle, uint32_t user_type);
StatusCode Zym2LogoutHSM2(uint32_t handle);
StatusCode Zym2LogoutHSM3(uint32_t handle, uint32_t *request_id);
StatusCode Zym2LogoutHSMNew(uint32_t handle, void *target);

typedef struct AuthorizeUserArgs {
    uint32_t handle;
    uint32_t name_len;
    const char *name;
    const uint8_t *password;  /* the password block */
    const uint8_t *signature; /* optional second-factor signature */
    const uint8_t *user_data; /* optional */
    uint32_t password_len;
    uint32_t signature_len;
    uint32_t user_data_len;
    uint64_t key_handle;
    uint64_t context;
    uint16_t nonce_len; /* in: sent and buffer size; out: returned length */
    uint8_t *nonce;     /* the login nonce sent, and the returned one */
    void *target;
    uint32_t *request_id;
    uint8_t second_factor;
    uint8_t alternate;
    uint8_t option; /* bit 0: clear the quorum token */
} AuthorizeUserArgs;

/* Opcode 266: authorizes the user for one key. 0x4000021c NULL record,
 * password or name, a name length that does not match; 0x44400085 a nonce
 * above 128 bytes or a returned nonce longer than the buffer; 0x40000232
 * more than 8192 input bytes. Daemon build: a nonce of 4 to 128 bytes is
 * required (0x4000021c). */
StatusCode ZymAuthorizeUser(AuthorizeUserArgs *args);

/* ---- crypto contexts (class 2) ---- */

/* Opcode 1; the new context handle into `context`. 0x4000021c NULL out. */
StatusCode Zym2AllocContext(uint32_t handle, uint32_t ignored, uint64_t *context);
StatusCode Zym2AllocContextNew(uint32_t handle, uint64_t *context);
StatusCode Zym2AllocContext3(uint32_t handle, uint64_t *context);
StatusCode Zym2AllocContextWithKey(uint32_t handle, uint64_t *context, uint64_t key_handle);
StatusCode Zym2AllocContextWithContext(uint32_t handle, uint64_t *context, uint64_t in_context,
                                       uint64_t key_handle);
/* Opcode 2. */
StatusCode Zym2FreeContext(uint32_t handle, uint32_t ignored, uint64_t context);
StatusCode Zym2FreeContextNew(uint32_t handle, uint64_t context);
StatusCode Zym2FreeContext3(uint32_t handle, uint64_t context);
StatusCode Zym2FreeContextCli(uint32_t handle, uint64_t context, void *target);
/* Opcode 4: a 48-byte TLS pre-master secret of version major.minor into
 * `secret`. 0x4000021c NULL out. */
StatusCode Zym2GeneratePremasterSecret(uint32_t handle, uint64_t context, uint8_t major,
                                       uint8_t minor, uint8_t *secret48);

/* ---- completion of non-blocking requests ---- */

/* The request's status: 0x40000080 while pending, 0x40000047 unknown id. */
StatusCode Zym2CheckForCompletion(uint32_t request_id);
StatusCode Zym2CheckForCompletion2(uint32_t ignored, uint32_t request_id);
/* Fills the status of each entry that has an answer; *completed = the
 * number of entries whose status is 0. 0x40000206 NULL array or count;
 * 0x40000180 a length of 0 or not a multiple of 12. */
StatusCode Zym2GetAllResults(uint32_t ignored, ResultEntry *entries, uint32_t byte_len,
                             uint32_t *completed);
/* The 256-byte per-node record (32 ClusterStatusEntry) of an earlier
 * request, copied when the daemon found it. 0x4000021c NULL out. */
StatusCode Zym2GetReqClusterStatus(uint32_t ignored, uint8_t *out256, uint32_t request_id);
/* Do nothing; 0. */
StatusCode Zym2FlushRequest(uint32_t request_id);
StatusCode Zym2FlushAllRequests(void);
/* 0 while the SDK is started for the device, -1 otherwise. */
int Zym2GetDriverState(uint32_t dev);
/* `dev_index` points to a device index (0-3): closes every daemon
 * connection of the process and marks the device not started. Returns
 * NULL, so it can run as a thread. */
void *Zym2SDKCleanupWithArgs(void *dev_index);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
