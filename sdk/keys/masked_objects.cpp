// Masked objects: a key taken out of the HSM encrypted under the HSM's own
// masking key (129, 240) and put back (130, 241), also by the daemon to copy
// a key to another node. Stateless; any thread.
#include "key_requests.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// The object's length is the last word of these 20 bytes, at offset 16; the object itself goes to
// a second output.
constexpr uint32_t kExtractReplyLen = 20;
// What the daemon's prepared extract asks for: 8192 bytes in all.
constexpr uint32_t kPreparedObjectLen = 8172;
// The body takes 32 bytes and the length word 4. insert() takes these 36 off the limit before it
// compares, so the whole request stays within the limit and no sum can wrap.
constexpr uint32_t kInsertOverhead = 36;  // body and length word

// With a target the call ends right after send(), and neither buf nor len is read or written here.
// Without one, *len is the buffer's capacity going in, and 0 asks only for the size.
StatusCode extract(uint16_t opcode, uint32_t session, uint64_t handle, uint8_t selector,
                   uint8_t for_3x, uint8_t *buf, uint32_t *len, void *target,
                   uint32_t *request_id) {
    // Even a size query, with *len 0, has to pass a non-null buf.
    if (!target && (!len || !buf)) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[40], reply[kExtractReplyLen] = {};
    Body b(body);
    b.handle(session).u8(16, selector).u8(20, for_3x & 1).u64(24, handle);
    Request r(opcode, session);
    r.in(b).out(reply, sizeof reply).key(handle).target(target).request_id(request_id);
    // The second output has three cases: 8172 bytes with no buffer behind them for a target, the
    // caller's *len bytes, or no output at all when *len is 0.
    if (target)
        r.out(nullptr, kPreparedObjectLen);
    else if (*len)
        r.out(buf, *len);
    StatusCode rc = r.reply_fields(sizeof reply).send();
    if (target || rc != ZYM2_SUCCESS) return rc;
    // A length the caller's buffer cannot hold, or that did not arrive, is
    // no success (a size query with capacity 0 is).
    uint32_t capacity = *len;
    // Output 1 exists only when capacity is non-zero, so a size query passes 0 here and does not
    // ask for delivered(1).
    return answer_length("masked object length", rc, get_be32(reply + 16), capacity,
                         capacity ? r.delivered(1) : 0, len, capacity == 0);
}

// *handle works both ways: it brings the wanted handle, or 0 for no particular one, and is
// overwritten only when created() accepts the result.
StatusCode insert(uint16_t opcode, uint32_t session, uint64_t *handle, const uint8_t *object,
                  uint32_t len, uint32_t flags, void *target, uint32_t *request_id) {
    // Lengths 8, 24, 40 and so on pass. Below 8 the unsigned subtraction wraps but still leaves a
    // remainder: 4 gives 12 and is refused.
    if (len == 0 || (len - 8) % 16 != 0 || !object || !handle) return ZYM2_ERR_INVALID_INPUT;
    if (len > kCheckedInputLimit - kInsertOverhead) return ZYM2_ERR_INPUT_TOO_BIG;
    uint64_t wanted = *handle;
    // Non-zero flags lift the object number check for kInsertMasked only; under
    // kInsertMaskedWithUser a non-zero handle is checked whatever the flags say.
    bool any_handle = opcode == kInsertMasked && flags != 0;
    if (wanted && !any_handle && (wanted & ZYM2_KEY_OBJECT_MASK) > ZYM2_MAX_OBJECT_NUMBER)
        return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[32], length[4], reply[24] = {};
    Body b(body);
    b.handle(session).u32(16, flags).u64(24, wanted);
    put_be32(length, len);
    Request r(opcode, session);
    StatusCode rc = r.in(b)
                        .in(length, sizeof length)
                        .in(object, len)
                        .out(reply, sizeof reply)
                        .reply_fields(sizeof reply)
                        .accept_partial()
                        .target(target)
                        .request_id(request_id)
                        .send();
    // With a target the reply is not looked at, so *handle keeps the wanted value.
    if (target) return rc;
    rc = creation_result(r, rc);
    if (created(rc)) *handle = get_be64(reply + 16);
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2ExtractMaskedObject(uint32_t session, uint64_t handle, uint8_t selector,
                                              uint8_t *buf, uint32_t *len) {
    return extract(kExtractMasked, session, handle, selector, 0, buf, len, nullptr, nullptr);
}

// Only the lowest bit of for_3x reaches the request, so 2 counts as 0.
extern "C" StatusCode Zym2ExtractMaskedObjectFor3X(uint32_t session, uint64_t handle,
                                                   uint8_t selector, uint8_t *buf, uint32_t *len,
                                                   uint8_t for_3x) {
    return extract(kExtractMasked, session, handle, selector, for_3x, buf, len, nullptr, nullptr);
}

extern "C" StatusCode Zym2ExtractMaskedObjectWithUserInfo(uint32_t session, uint64_t handle,
                                                          uint8_t *buf, uint32_t *len,
                                                          uint32_t *request_id) {
    return extract(kExtractMaskedWithUser, session, handle, 0, 0, buf, len, nullptr, request_id);
}

// With a target, buf and len may be null, because extract() skips their check; with a null target
// this sends and answers like the plain form.
extern "C" StatusCode Zym2ExtractMaskedObjectWithUserInfo2(uint32_t session, uint64_t handle,
                                                           uint8_t *buf, uint32_t *len,
                                                           void *target) {
    return extract(kExtractMaskedWithUser, session, handle, 0, 0, buf, len, target, nullptr);
}

extern "C" StatusCode Zym2InsertMaskedObject(uint32_t session, uint64_t *handle,
                                             const uint8_t *object, uint32_t len, uint8_t flags) {
    return insert(kInsertMasked, session, handle, object, len, flags, nullptr, nullptr);
}

extern "C" StatusCode Zym2InsertMaskedObjectWithUserInfo(uint32_t session, uint64_t *handle,
                                                         const uint8_t *object, uint32_t len,
                                                         uint32_t flags, uint32_t *request_id) {
    return insert(kInsertMaskedWithUser, session, handle, object, len, flags, nullptr, request_id);
}

// The handle pointer is required even with a target, although nothing is written through it then.
extern "C" StatusCode Zym2InsertMaskedObjectWithUserInfo2(uint32_t session, uint64_t *handle,
                                                          const uint8_t *object, uint32_t len,
                                                          uint32_t flags, void *target) {
    return insert(kInsertMaskedWithUser, session, handle, object, len, flags, target, nullptr);
}
