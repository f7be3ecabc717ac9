// The messages of an image update: begin, chunk and end of firmware,
// bootloader and Secure Machine images (150, 5, 151), the Secure Machine
// application's own (289, 290, 291), the deletes (305, 294), the
// firmware-signing key (257) and the update permission (308). Stateless.
#include <cstdio>

#include "image_common.h"
#include "request_frame.h"
#include "zym2_images.h"

using namespace zym2;

namespace {

// Begin, chunk and end are separate requests, and no progress is kept between them, so the caller
// issues them in that order. Firmware, bootloader and Secure Machine images share 150, 5 and 151
// and differ only in the flags word. The Secure Machine application has opcodes of its own and
// sends no target flag.
constexpr uint16_t kOpBegin = 150;
constexpr uint16_t kOpChunk = 5;
constexpr uint16_t kOpEnd = 151;
constexpr uint16_t kOpSmAppBegin = 289;
constexpr uint16_t kOpSmAppChunk = 290;
constexpr uint16_t kOpSmAppEnd = 291;
constexpr uint16_t kOpSmAppDelete = 294;
constexpr uint16_t kOpSmImageDelete = 305;
constexpr uint16_t kOpImportSigningKey = 257;
constexpr uint16_t kOpAllowUpdate = 308;
constexpr uint32_t kImageBody = 32;
constexpr uint32_t kSmAppBody = 68;
// Large enough for the big-endian wait time that the application's begin reads at reply offset 16
// (bytes 16 to 19); the 16-byte replies used elsewhere would end just before it.
constexpr uint32_t kSmAppReply = 24;
// Ends right after the signature length: the word at offset 24 takes bytes 24 to 27, so 28 is the
// smallest body that signed_block_request can fill.
constexpr uint32_t kSigningKeyBody = 28;
constexpr uint32_t kMaxControl = 4096;
constexpr uint32_t kMaxControlSignature = 512;

// Sends a request that is nothing but a body, used for the begin of all three image kinds. The
// reply bytes are dropped, so the caller learns only the status.
StatusCode image_request(uint16_t opcode, uint32_t handle, uint32_t flags, uint32_t at24) {
    uint8_t body[kImageBody], reply[16] = {};
    Body b(body);
    b.flags(flags).handle(handle).u32(24, at24);
    return Request(opcode, handle).in(b).out(reply, sizeof reply).send();
}

// A piece of an image behind its body: the whole input stays within 8192.
StatusCode chunk_request(uint16_t opcode, uint32_t handle, uint32_t flags, uint32_t body_size,
                         uint32_t reply_size, const uint8_t *data, uint32_t len) {
    // Refused before a request is built, so a null chunk sends nothing.
    if (!data) return ZYM2_ERR_INVALID_INPUT;
    // Both buffers have the size of the larger application form. body_size and reply_size choose
    // how much of them is used: 32 and 16 for images, 68 and 24 for the application.
    uint8_t body[kSmAppBody], reply[kSmAppReply] = {};
    Body b(body, body_size);
    b.flags(flags).handle(handle).u32(24, len);
    // The 8192 limit covers body and data together, so one chunk carries at most 8160 bytes for an
    // image (8192 - 32) and 8124 for the application (8192 - 68). Larger images have to be split
    // by the caller.
    return Request(opcode, handle).in(b).in(data, len).out(reply, reply_size).limit_input().send();
}

// Closes an image update with the authentication block and an optional signature. Only the
// authentication block is mandatory; a null one returns an error before anything is sent.
StatusCode end_request(uint32_t handle, const uint8_t *auth, uint32_t auth_len, uint32_t flags,
                       const uint8_t *signature, uint32_t signature_len) {
    if (!auth) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[kImageBody], reply[16] = {};
    Body b(body);
    // The lengths at 20 and 24 follow the order in which the two blocks are appended below; change
    // both together.
    b.flags(flags).handle(handle).u32(20, auth_len).u32(24, signature_len);
    return Request(kOpEnd, handle)
        .in(b)
        .in(auth, auth_len)
        .in_opt(signature, signature_len)
        .out(reply, sizeof reply)
        .send();
}

// 257 and 308: two lengths and two blocks behind a body without a handle.
StatusCode signed_block_request(uint16_t opcode, uint32_t handle, uint32_t body_size,
                                const uint8_t *block, uint32_t block_len, const uint8_t *signature,
                                uint32_t signature_len) {
    uint8_t body[kImageBody], reply[16] = {};
    Body b(body, body_size);
    // The handle goes only to the Request and not into the body, unlike in the other helpers here.
    b.u32(20, block_len).u32(24, signature_len);
    return Request(opcode, handle)
        .in(b)
        .in(block, block_len)
        .in_opt(signature, signature_len)
        .out(reply, sizeof reply)
        .limit_input()
        .send();
}

// Shared by both deletes, whose body carries just the handle. A caller that expects no reply
// passes null and 0.
StatusCode delete_request(uint16_t opcode, uint32_t handle, uint8_t *reply, uint32_t reply_len) {
    uint8_t body[kImageBody];
    Body b(body);
    b.handle(handle);
    return Request(opcode, handle).in(b).out_opt(reply, reply_len).no_reply_word().send();
}

}  // namespace

extern "C" StatusCode Zym2FirmwareUpdateBeginCommon(uint32_t handle, uint32_t begin_value,
                                                    uint32_t flags) {
    return image_request(kOpBegin, handle, flags, begin_value);
}

extern "C" StatusCode Zym2FirmwareUpdateBegin(uint32_t handle, uint32_t begin_value) {
    return Zym2FirmwareUpdateBeginCommon(handle, begin_value, 0);
}

extern "C" StatusCode Zym2FirmwareUpdateBegin2(uint32_t handle, uint32_t begin_value,
                                               uint32_t flags) {
    return Zym2FirmwareUpdateBeginCommon(handle, begin_value, flags);
}

// The bootloader bit is ORed into the caller's flags, so it is set whatever the caller passes and
// the other bits survive.
extern "C" StatusCode Zym2BootloaderUpdateBeginCommon(uint32_t handle, uint32_t begin_value,
                                                      uint32_t flags) {
    return image_request(kOpBegin, handle, flags | ZYM2_UPDATE_FLAG_BOOTLOADER, begin_value);
}

extern "C" StatusCode Zym2BootloaderUpdateBegin(uint32_t handle, uint32_t begin_value) {
    return Zym2BootloaderUpdateBeginCommon(handle, begin_value, 0);
}

extern "C" StatusCode Zym2BootloaderUpdateBegin2(uint32_t handle, uint32_t begin_value,
                                                 uint32_t flags) {
    return Zym2BootloaderUpdateBeginCommon(handle, begin_value, flags);
}

extern "C" StatusCode Zym2SecureMachineUpdateBegin(uint32_t handle, uint32_t begin_value,
                                                   uint32_t flags) {
    return image_request(kOpBegin, handle, flags | ZYM2_UPDATE_FLAG_SM_IMAGE, begin_value);
}

// Chunks of firmware and Secure Machine images both pass through here, with the 32-byte body and
// 16-byte reply.
extern "C" StatusCode Zym2FirmwareUpdateChunkCommon(uint32_t handle, const uint8_t *data,
                                                    uint32_t len, uint32_t flags) {
    return chunk_request(kOpChunk, handle, flags, kImageBody, 16, data, len);
}

extern "C" StatusCode Zym2FirmwareUpdateChunk(uint32_t handle, const uint8_t *data, uint32_t len) {
    return Zym2FirmwareUpdateChunkCommon(handle, data, len, 0);
}

extern "C" StatusCode Zym2FirmwareUpdateChunk2(uint32_t handle, const uint8_t *data, uint32_t len,
                                               uint32_t flags) {
    return Zym2FirmwareUpdateChunkCommon(handle, data, len, flags);
}

// The target bit is added to every chunk, as it is at begin and end, because opcode 5 alone does
// not tell a Secure Machine image from firmware.
extern "C" StatusCode Zym2SecureMachineUpdateChunk(uint32_t handle, const uint8_t *data,
                                                   uint32_t len, uint32_t flags) {
    return Zym2FirmwareUpdateChunkCommon(handle, data, len, flags | ZYM2_UPDATE_FLAG_SM_IMAGE);
}

extern "C" StatusCode FirmwareUpdateEndCommon(uint32_t handle, const uint8_t *auth,
                                              uint32_t auth_len, uint32_t flags,
                                              const uint8_t *signature, uint32_t signature_len) {
    return end_request(handle, auth, auth_len, flags, signature, signature_len);
}

extern "C" StatusCode Zym2FirmwareUpdateEnd(uint32_t handle, const uint8_t *auth, uint32_t auth_len,
                                            uint32_t flags) {
    // No signature: the length word at offset 24 is sent as 0.
    return FirmwareUpdateEndCommon(handle, auth, auth_len, flags, nullptr, 0);
}

extern "C" StatusCode Zym2FirmwareUpdateEnd2(uint32_t handle, const uint8_t *auth,
                                             uint32_t auth_len, uint32_t flags,
                                             const uint8_t *signature, uint32_t signature_len) {
    return FirmwareUpdateEndCommon(handle, auth, auth_len, flags, signature, signature_len);
}

extern "C" StatusCode Zym2SecureMachineUpdateEnd(uint32_t handle, const uint8_t *auth,
                                                 uint32_t auth_len, uint32_t flags,
                                                 const uint8_t *signature, uint32_t signature_len) {
    return FirmwareUpdateEndCommon(handle, auth, auth_len, flags | ZYM2_UPDATE_FLAG_SM_IMAGE,
                                   signature, signature_len);
}

extern "C" StatusCode Zym2SmAppUpdateBegin(uint32_t handle, uint32_t begin_value) {
    uint8_t body[kSmAppBody], reply[kSmAppReply] = {};
    Body b(body);
    b.handle(handle).u32(24, begin_value);
    StatusCode rc = Request(kOpSmAppBegin, handle).in(b).out(reply, sizeof reply).send();
    // In this case the reply carries a wait time. With 30 in bytes 16 to 19 the message shows 30
    // and 40. The status is still returned unchanged, so the caller decides whether to retry.
    if (rc == ZYM2_HSM_IN_PROGRESS) {
        uint32_t seconds = get_be32(reply + 16);
        std::printf(
            "\nZym2SmAppUpdate: Sm-App update is in progress,Try after %u seconds, not "
            "less than %d seconds\n",
            seconds, static_cast<int>(seconds + 10));
    }
    return rc;
}

extern "C" StatusCode Zym2SmAppUpdateChunk(uint32_t handle, const uint8_t *data, uint32_t len) {
    return chunk_request(kOpSmAppChunk, handle, 0, kSmAppBody, kSmAppReply, data, len);
}

extern "C" StatusCode Zym2SmAppUpdateEnd(uint32_t handle, const uint8_t *signature,
                                         uint32_t signature_len, uint8_t end_value) {
    uint8_t body[kSmAppBody], reply[kSmAppReply] = {};
    Body b(body);
    // This layout differs from end_request: a single byte at 21 and the signature length at 28
    // instead of 24, with no authentication block.
    b.handle(handle).u8(21, end_value).u32(28, signature_len);
    return Request(kOpSmAppEnd, handle)
        .in(b)
        .in_opt(signature, signature_len)
        .out(reply, sizeof reply)
        .send();
}

extern "C" StatusCode Zym2SmImageDelete(uint32_t handle) {
    // The reply is received but not passed on; only the status reaches the caller.
    uint8_t reply[16] = {};
    return delete_request(kOpSmImageDelete, handle, reply, sizeof reply);
}

extern "C" StatusCode Zym2SmAppDelete(uint32_t handle) {
    return delete_request(kOpSmAppDelete, handle, nullptr, 0);
}

extern "C" StatusCode Zym2ImportMCOFwSigningPubKey(uint32_t handle, const uint8_t *key,
                                                   uint32_t key_len, const uint8_t *signature,
                                                   uint32_t signature_len) {
    // Both blocks are read into the request: a missing one must not be
    // read through, and the total is bounded like the other checked inputs.
    if (!key || key_len == 0 || (!signature && signature_len)) return ZYM2_ERR_INVALID_INPUT;
    // A null signature with length 0 gets this far and is sent as unsigned, while a null one with
    // length 256 was refused above. key_len has no cap of its own, so the 8192 limit on the whole
    // input is what bounds it.
    return signed_block_request(kOpImportSigningKey, handle, kSigningKeyBody, key, key_len,
                                signature, signature_len);
}

extern "C" StatusCode Zym2AllowFWUpdate(uint32_t handle, const uint8_t *control,
                                        uint32_t control_len, const uint8_t *signature,
                                        uint32_t signature_len) {
    // Accepts 1 to 4096 bytes. The control block is checked first, so when both arguments are bad
    // only this message is printed.
    if (!control || control_len == 0 || control_len > kMaxControl) {
        std::printf("\n Invalid control message \r");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Here the signature pointer is mandatory, unlike in the key import. At the maximum sizes the
    // input is 32 + 4096 + 512 = 4640 bytes, well under the 8192 limit.
    if (!signature || signature_len > kMaxControlSignature) {
        std::printf("\n\tInvalid signature \r");
        return ZYM2_ERR_INVALID_INPUT;
    }
    return signed_block_request(kOpAllowUpdate, handle, kImageBody, control, control_len, signature,
                                signature_len);
}
