// The key-backup key: export (166) and import (167), the primary slot
// (250), the slot record (251) and the shares (217). The export's three
// lengths are added in 64 bits before they are compared with the caller's
// buffer. Stateless; the slot record's reply buffer lives for one call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "request_frame.h"
#include "returned_length.h"
#include "zym2_backup.h"

using namespace zym2;

namespace {

// Checks the arguments of each key-backup key call, places them at fixed offsets in a request body
// and sends it. Export and slot information also decode the reply into the caller's memory, while
// the other calls hand back only the status. Mode 0 makes export and import work with three parts
// instead of one, and both then insist on the arguments for the extra two.
constexpr uint16_t kOpExportKbk = 166;
constexpr uint16_t kOpImportKbk = 167;
constexpr uint16_t kOpStoreKbkShare = 217;
constexpr uint16_t kOpSetKbkPrimary = 250;
constexpr uint16_t kOpKbkSlotInfo = 251;
constexpr uint32_t kExportReply = 28;
constexpr uint32_t kSlotInfoReply = 992;
constexpr uint32_t kSlotInfoAt = 24;
constexpr uint32_t kModeWithParts = 0;
constexpr uint8_t kAllSlots = 255;

// Judges the low byte alone: 0x0102 passes as 2, while 0x0100 fails as 0. Callers send the whole
// 16-bit value, so the high byte reaches the HSM unchanged.
bool valid_slot(uint16_t slot) {
    uint8_t low = slot & 0xFF;
    return low >= 1 && low <= 3;
}

}  // namespace

extern "C" StatusCode Zym2ExportKBK(uint32_t handle, uint8_t *buf, uint32_t *len, uint32_t *len2,
                                    uint32_t *len3, uint32_t partition, uint32_t mode) {
    if (!buf || !len || (mode == kModeWithParts && (!len2 || !len3)))
        return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[28], reply[kExportReply] = {};
    Body b(body);
    b.handle(handle).u32(20, mode).u32(24, partition_of(handle, partition));
    Request req(kOpExportKbk, handle);
    StatusCode r = req.in(b).out(reply, sizeof reply).out(buf, *len).no_reply_word().send();
    if (r != ZYM2_SUCCESS && r != ZYM2_HSM_RESPONSE_TOO_SMALL) return r;
    uint32_t a = get_be32(reply + 16), b2 = get_be32(reply + 20), c = get_be32(reply + 24);
    // In 64 bits: a sum that wraps must not pass for a small one.
    uint64_t needed = uint64_t{a} + b2 + c;
    if (beyond_arrival("key-backup key length", needed, *len, req.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    // All three lengths count in every mode. Lengths 60, 30 and 20 need 110 bytes, so a buffer of
    // 100 is too small; *len then becomes 60, and in mode 0 *len2 and *len3 become 30 and 20. To
    // size a new buffer the caller must add the three up.
    if (needed > *len) {
        std::printf("Provided buffer is smaller than required %d\n", static_cast<int>(a));
        if (r != ZYM2_HSM_RESPONSE_TOO_SMALL) r = kBufferTooSmall;
    }
    *len = a;
    if (mode == kModeWithParts) {
        *len2 = b2;
        *len3 = c;
    }
    return r;
}

extern "C" StatusCode Zym2ImportKBK(uint32_t handle, const uint8_t *kbk, const uint8_t *part2,
                                    const uint8_t *part3, uint32_t kbk_len, uint32_t len2,
                                    uint32_t len3, uint32_t partition, uint32_t mode) {
    if (!kbk || kbk_len == 0) return ZYM2_ERR_NULL_REQUEST_ID;
    // In other modes part2 and part3 are ignored, even when given, and their lengths are left out
    // of the body.
    bool with_parts = mode == kModeWithParts;
    if (with_parts && (!part2 || !part3 || len2 == 0 || len3 == 0)) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[40], reply[16] = {};
    Body b(body);
    b.handle(handle).u32(20, mode).u32(24, partition_of(handle, partition)).u32(28, kbk_len);
    if (with_parts) b.u32(32, len2).u32(36, len3);
    Request req(kOpImportKbk, handle);
    req.in(b).in(kbk, kbk_len);
    // The inputs follow the order of their lengths in the body: 28 for the key, 32 and 36 for the
    // parts.
    if (with_parts) req.in(part2, len2).in(part3, len3);
    return req.out(reply, sizeof reply).no_reply_word().send();
}

extern "C" StatusCode Zym2SetKBKPrimary(uint32_t handle, uint16_t slot) {
    if (!valid_slot(slot)) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t body[56];
    Body b(body);
    b.u16(22, slot);
    return Request(kOpSetKbkPrimary, handle).in(b).param1(0).no_reply_word().send();
}

extern "C" StatusCode Zym2GetKBKSlotInfo(uint32_t handle, uint16_t selector, uint32_t value,
                                         KbkSlotInfo *info) {
    // Besides slots 1 to 3, a low byte of 255 is accepted here, which Zym2SetKBKPrimary refuses.
    if (!valid_slot(selector) && (selector & 0xFF) != kAllSlots) return ZYM2_HSM_INVALID_PARAMS;
    if (!info) {
        std::printf("Invalid input");
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    auto *reply = static_cast<uint8_t *>(std::calloc(1, kSlotInfoReply));
    if (!reply) {
        std::printf("Memory allocation failure");
        return ZYM2_ERR_ALLOC;
    }
    uint8_t body[28];
    Body b(body);
    b.u32(20, value).u16(26, selector);
    StatusCode rc =
        Request(kOpKbkSlotInfo, handle).in(b).out(reply, kSlotInfoReply).param1(0).param2(0).send();
    // Copied only on success, so a failure leaves *info as it was. KbkSlotInfo must fit in the 992
    // - 24 = 968 bytes after the offset.
    if (rc == ZYM2_SUCCESS) std::memcpy(info, reply + kSlotInfoAt, sizeof *info);
    std::free(reply);
    return rc;
}

extern "C" StatusCode Zym2StoreKBKShare1(uint32_t handle, uint32_t value, uint32_t, uint8_t byte49,
                                         uint8_t byte48, const uint8_t *x, uint32_t x_len,
                                         const uint8_t *y, uint32_t y_len) {
    uint8_t body[52], reply[16] = {};
    Body b(body);
    // The length of x stands before that of y here, yet y is added first to the inputs below.
    // Swapping either pair would match lengths with the wrong data.
    b.u32(20, value).u32(24, x_len).u32(28, y_len).u8(48, byte48).u8(49, byte49);
    return Request(kOpStoreKbkShare, handle)
        .in(b)
        .in_opt(y, y_len)
        .in_opt(x, x_len)
        .out(reply, sizeof reply)
        .send();
}

// Same request with byte 49 set to 0; `unused` is passed on to a parameter that is ignored.
extern "C" StatusCode Zym2StoreKBKShare(uint32_t handle, uint32_t value, uint32_t unused,
                                        uint8_t byte48, const uint8_t *x, uint32_t x_len,
                                        const uint8_t *y, uint32_t y_len) {
    return Zym2StoreKBKShare1(handle, value, unused, 0, byte48, x, x_len, y, y_len);
}
