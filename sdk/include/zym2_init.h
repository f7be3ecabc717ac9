/* SDK start-up, application registration and finalisation, and the small
 * helpers of the same family (version checks, token flags, login nonce,
 * epoll). The process state below is written only by start-up, registration
 * and finalisation, which an application runs before and after its other
 * threads use the SDK. */
#ifndef ZYM2_INIT_H
#define ZYM2_INIT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define ZYM2_MAX_DEVICES 4
#define ZYM2_MAX_APPS 1024
#define ZYM2_MAX_NONCE 128

/* Login nonce of one registered application. */
typedef struct LoginNonce {
    uint16_t length;
    uint8_t nonce[ZYM2_MAX_NONCE];
} LoginNonce;

/* Process state. */
extern pid_t process_id;                             /* -1: not started */
extern int32_t ZYM1_driver_handle[ZYM2_MAX_DEVICES]; /* 0 started, -1 not */
extern uint32_t global_application_id[ZYM2_MAX_DEVICES];
extern uint32_t global_dma_mode; /* 0 or 1 */
extern LoginNonce login_nonce[ZYM2_MAX_DEVICES][ZYM2_MAX_APPS];

typedef struct AppInitArgs {
    uint32_t dev;        /* 0..3 */
    int32_t reserved;    /* not used */
    uint32_t dma_mode;   /* 0 or 1 */
    char partition[16];  /* at most 15 characters are sent */
    uint16_t nonce_size; /* 0 (taken as 128) or 4..128 */
    uint8_t teardown;    /* undo the start-up when registration fails */
} AppInitArgs;

typedef struct AppInitResult {
    uint32_t app_handle;
    uint8_t nonce[ZYM2_MAX_NONCE];
    uint16_t nonce_len;
} AppInitResult;

/* Daemon build: the result record of Zym2AppInitWithExtNonce is read only
 * as this record, whose first member names where the 146 request goes. */
typedef struct AppInitTargetRecord {
    SendTarget *target;
} AppInitTargetRecord;

typedef struct AppFinalizeArgs {
    uint32_t app_handle;
    uint8_t nonce[ZYM2_MAX_NONCE];
    uint16_t nonce_len; /* 0: the stored login nonce */
    uint8_t teardown;
    ApiRequest *req; /* caller's request record, needed when non-blocking */
    int32_t nonblocking;
    void *target; /* set: return the transport's result, read no reply */
} AppFinalizeArgs;

/* Starts the SDK in this process for a device: thread table, endpoint and
 * the calling thread's connection. 0 (also when already started),
 * 0x4000021a already started, 0x4000004a no table, 0x40000040 no daemon,
 * 0x40000235 device above 3. Daemon build: 0. */
StatusCode Zym2SDKInit(uint32_t dev, int32_t dev_state);
/* Closes every daemon connection of the process; device 0 (or `dev`) is
 * marked not started. */
void Zym2SDKCleanup(void);
void Zym2SDKCleanupByDev(uint32_t dev);

/* Registers the application (opcode 146). 0x4000021c bad records, DMA mode
 * or nonce size; 0x40000235 device; 0x4000021a already registered; 184 a
 * registration in progress; 0x40000234 version mismatch; 173 nonce size
 * mismatch; otherwise the transport's, the daemon's or the HSM's status. */
StatusCode Zym2AppInitWithExtNonce(AppInitArgs *args, AppInitResult *result);
/* Ends the registration (opcode 147). `reply` points to the caller's 16-byte
 * reply buffer pointer (may point to NULL when blocking). 0x4000021c bad
 * arguments, 0x4000021b not registered, 0x40000101 no memory for the nonce,
 * 0x40000080 sent non-blocking; otherwise transport, daemon or HSM status. */
StatusCode Zym2AppFinalizeWithExtNonce(AppFinalizeArgs *args, uint8_t **reply);

/* Registration wrappers: partition "PARTITION_1" unless given, 4-byte
 * nonce, tear-down on failure. 0x4000021c for a null name or out pointer;
 * Zym2Initialize6 0x44400085 for a nonce longer than 4 bytes. Daemon build:
 * the handle-out pointer of 2, 3, 5 and 6 is taken as the SendTarget. */
StatusCode Zym2Initialize(uint32_t dev, uint32_t dma_mode);
StatusCode Zym2Initialize2(uint32_t dev, uint32_t dma_mode, uint32_t *handle_out);
StatusCode Zym2Initialize3(uint32_t dev, uint32_t dma_mode, const char *partition,
                           uint32_t *handle_out);
StatusCode Zym2Initialize4(uint32_t dev, uint32_t dma_mode, const char *partition);
StatusCode Zym2Initialize5(uint32_t dev, int32_t reserved, uint32_t dma_mode, const char *partition,
                           uint32_t *handle_out);
StatusCode Zym2Initialize6(uint32_t dev, uint32_t dma_mode, const char *partition,
                           uint32_t *handle_out, uint8_t *nonce_out);
StatusCode Zym2InitializeNew(uint32_t dev, uint32_t dma_mode, const char *partition);

/* Finalisation wrappers (blocking, the stored nonce unless given). */
StatusCode Zym2Shutdown(uint32_t dev);
StatusCode Zym2Shutdown2(uint32_t app_handle);
StatusCode Zym2Shutdown3(uint32_t app_handle, const uint8_t *nonce4, uint8_t teardown);

/* 1 when block bytes 8-11 equal own[0..3] (prints the version line), else 0
 * (prints the mismatch line). */
int is_sdk_version_compatible(const uint8_t *block, const uint8_t *own);
/* 1 when `version` lies outside [minimum, maximum]; each packs the major
 * version in its low byte and the minor in the next. */
int version_compatible(uint32_t version, uint32_t minimum, uint32_t maximum);

/* Token flags of the calling thread before a key-creating request. */
void update_thread_token_op(uint32_t len1, const uint8_t *tmpl1, uint32_t len2,
                            const uint8_t *tmpl2);
/* 1 when the template's token attribute is 1 or absent, else 0. */
int is_token_template(uint32_t len, const uint8_t *tmpl);

/* Nonce TLV {1; 1; length; nonce} (big-endian words), length + 12 bytes that
 * the caller frees. 0 or 0x40000101. */
StatusCode set_nonce_in_TLV(const uint8_t *nonce, uint32_t len, uint8_t **tlv);
/* A 4-byte nonce goes into `word` and no TLV is made; else a TLV. */
StatusCode set_nonce_in_request(const uint8_t *nonce, uint32_t len, uint8_t **tlv, uint8_t *word);

/* Poll of one non-blocking request: the transport's error, else its status. */
StatusCode Zym2CheckForCompletionCommon(uint32_t request_id);
/* Sends a prepared request, non-blocking when its `nonblocking` is set. */
StatusCode compat_ioctl(ApiRequest *req);

struct epoll_event;
/* epoll descriptor, -1 no instance, -2 registration failed. */
int Zym2EpollInit(struct epoll_event *ev, int size, uint32_t dev);
/* Number of events, -1 on failure. */
int Zym2EpollWait(int epfd, struct epoll_event *events, int max_events, int timeout_ms);

/* Copies at most n characters and always a terminating NUL (dst needs
 * n + 1 bytes); 0, or -1 for a null pointer. */
int zt4k_strncpy(char *dst, const char *src, size_t n);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
