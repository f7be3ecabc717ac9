/* Putting new code on an HSM: firmware, bootloader and Secure Machine images
 * streamed in chunks between a begin and an end, the Secure Machine
 * application's own update, deletes, the firmware-signing key and the
 * signed permission to update. The drivers read the image and its files
 * from disk and run the whole sequence; no call keeps state. Results: the
 * transport's error, else the daemon's or HSM's status, else the HSM's
 * reply word, unless a call says otherwise. */
#ifndef ZYM2_IMAGES_H
#define ZYM2_IMAGES_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Bits of the flag word every begin, chunk and end of an image carries. */
enum {
    ZYM2_UPDATE_FLAG_CALLER = 1,     /* the firmware drivers' flag argument */
    ZYM2_UPDATE_FLAG_BOOTLOADER = 2, /* set by the bootloader begin only */
    ZYM2_UPDATE_FLAG_SIGNED = 4,     /* a signature accompanies the image */
    ZYM2_UPDATE_FLAG_SM_IMAGE = 8    /* set by every Secure Machine call */
};

/* Image pieces the drivers send, and the largest companion files. */
enum {
    ZYM2_IMAGE_CHUNK = 8160,
    ZYM2_SM_APP_CHUNK = 8124,
    ZYM2_IMAGE_AUTH_MAX = 1024,
    ZYM2_SM_APP_SIGNATURE_MAX = 512
};

/* The record the tools fill for a Secure Machine application update. */
typedef struct SmAppUpdateArgs {
    uint32_t handle;
    uint32_t image_size; /* sent as the begin value */
    const char *image_path;
    const char *signature_path;
    uint32_t signature_len;  /* the signature file must hold exactly this */
    uint32_t update_disable; /* its low byte is sent as the end value */
} SmAppUpdateArgs;

/* ---- image messages (opcodes 150, 5, 151) ---- */

/* Begin with the begin value; the first form sends flag word 0. The
 * bootloader forms add bit 1, the Secure Machine form bit 3. */
StatusCode Zym2FirmwareUpdateBegin(uint32_t handle, uint32_t begin_value);
StatusCode Zym2FirmwareUpdateBegin2(uint32_t handle, uint32_t begin_value, uint32_t flags);
StatusCode Zym2BootloaderUpdateBegin(uint32_t handle, uint32_t begin_value);
StatusCode Zym2BootloaderUpdateBegin2(uint32_t handle, uint32_t begin_value, uint32_t flags);
StatusCode Zym2SecureMachineUpdateBegin(uint32_t handle, uint32_t begin_value, uint32_t flags);

/* One piece of the image. 0x4000021c NULL data; 0x40000232 a piece above
 * 8160 bytes. */
StatusCode Zym2FirmwareUpdateChunk(uint32_t handle, const uint8_t *data, uint32_t len);
StatusCode Zym2FirmwareUpdateChunk2(uint32_t handle, const uint8_t *data, uint32_t len,
                                    uint32_t flags);
StatusCode Zym2SecureMachineUpdateChunk(uint32_t handle, const uint8_t *data, uint32_t len,
                                        uint32_t flags);

/* The image's authentication data and, when given, its signature.
 * 0x4000021c NULL auth data. */
StatusCode Zym2FirmwareUpdateEnd(uint32_t handle, const uint8_t *auth, uint32_t auth_len,
                                 uint32_t flags);
StatusCode Zym2FirmwareUpdateEnd2(uint32_t handle, const uint8_t *auth, uint32_t auth_len,
                                  uint32_t flags, const uint8_t *signature, uint32_t signature_len);
StatusCode Zym2SecureMachineUpdateEnd(uint32_t handle, const uint8_t *auth, uint32_t auth_len,
                                      uint32_t flags, const uint8_t *signature,
                                      uint32_t signature_len);

/* ---- Secure Machine application (opcodes 289, 290, 291) ---- */

/* 184 while another update runs: prints when to try again. */
StatusCode Zym2SmAppUpdateBegin(uint32_t handle, uint32_t begin_value);
/* 0x4000021c NULL data; 0x40000232 a piece above 8124 bytes. */
StatusCode Zym2SmAppUpdateChunk(uint32_t handle, const uint8_t *data, uint32_t len);
StatusCode Zym2SmAppUpdateEnd(uint32_t handle, const uint8_t *signature, uint32_t signature_len,
                              uint8_t end_value);

/* Opcodes 305 and 294: the transport's error, else the status. */
StatusCode Zym2SmImageDelete(uint32_t handle);
StatusCode Zym2SmAppDelete(uint32_t handle);

/* Opcode 257. 0x4000021c NULL or empty key, or a NULL signature with a
 * length; 0x40000232 more than 8192 bytes in all. */
StatusCode Zym2ImportMCOFwSigningPubKey(uint32_t handle, const uint8_t *key, uint32_t key_len,
                                        const uint8_t *signature, uint32_t signature_len);
/* Opcode 308. 0x4000021c a control message that is NULL, empty or above
 * 4096 bytes, or a signature that is NULL or above 512 bytes. */
StatusCode Zym2AllowFWUpdate(uint32_t handle, const uint8_t *control, uint32_t control_len,
                             const uint8_t *signature, uint32_t signature_len);

/* ---- drivers: read the files, then begin, chunks, end ---- */

/* Firmware: 0x4000021c no image or auth path; 0x40000229 a file that does
 * not open; 0x4000022a an auth or signature file whose size is not the
 * given length, or an image read error; else the first failing message's
 * code. An end answered 250 (reboot needed) is success. */
StatusCode Zym2FirmwareUpdate(uint32_t handle, const char *image_path, uint32_t begin_value,
                              const char *auth_path, uint32_t auth_len);
StatusCode Zym2FirmwareUpdate2(uint32_t handle, const char *image_path, uint32_t begin_value,
                               const char *auth_path, uint32_t auth_len, uint32_t flag);
StatusCode Zym2FirmwareUpdateNew(uint32_t handle, const char *image_path, uint32_t begin_value,
                                 const char *auth_path, uint32_t auth_len, uint32_t flag);
StatusCode Zym2FirmwareUpdate3(uint32_t handle, const char *image_path, uint32_t begin_value,
                               const char *auth_path, uint32_t auth_len, uint32_t flag,
                               const char *signature_path, uint32_t signature_len);

/* Bootloader: as the firmware driver, but any end status but 0 fails. */
StatusCode Zym2BootloaderUpdate(uint32_t handle, const char *image_path, uint32_t begin_value,
                                const char *auth_path, uint32_t auth_len);
StatusCode Zym2BootloaderUpdate2(uint32_t handle, const char *image_path, uint32_t begin_value,
                                 const char *auth_path, uint32_t auth_len,
                                 const char *signature_path, uint32_t signature_len);

/* Secure Machine application: 0x4000021c NULL record or path; 0x40000229,
 * 0x4000022a as above; else the first failing message's code. */
StatusCode Zym2SmAppUpdate(SmAppUpdateArgs *args);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
