// User requests without the user command body's second input: list (253),
// login failure count (254), unlock (265), set attributes (259), user
// information (264), the crypto officer's challenge and unlock (77, 76),
// and the M values (163, 164). Stateless, any thread.
#include <cstdio>
#include <cstring>

#include "returned_length.h"
#include "byte_order.h"
#include "user_inputs.h"
#include "zym2_user_attrs.h"
#include "zym2_users.h"

using namespace zym2;

namespace {

// Sends the user requests that lay out their own bodies and turns the replies into caller outputs.
// A call fills a small body, or takes the caller's own struct for the crypto officer's pair, then
// sends one Request and reads the answer from a local reply or the caller's buffers. Several
// lengths are both input and output: they give the capacity going in and the reported size coming
// out. Lengths from a reply are therefore checked against what was asked for and what arrived
// before a caller may rely on them.
constexpr uint16_t kOpListUsers = 253;
constexpr uint16_t kOpLoginFailures = 254;
constexpr uint16_t kOpUnlockUser = 265;
constexpr uint16_t kOpSetUserAttrs = 259;
constexpr uint16_t kOpUserInfo = 264;
constexpr uint16_t kOpCoChallenge = 77;
constexpr uint16_t kOpCoUnlock = 76;
constexpr uint16_t kOpGetMValue = 163;
constexpr uint16_t kOpSetMValue = 164;
constexpr uint32_t kQueryReplyLen = 16;
constexpr uint32_t kMaxStartIndex = 1024;
// Keeps the low 30 bits of the reply word, so 0x40000003 is reported as 3 failures.
constexpr uint32_t kFailureMask = 0x3FFFFFFF;

}  // namespace

extern "C" StatusCode Zym2ListUsersCommon(uint32_t handle, uint32_t start, UserListEntry *entries,
                                          uint32_t *count, uint32_t *total, uint32_t *request_id) {
    // A start of exactly 1024 is still accepted; `count` is required because it carries the number
    // asked for in and the number returned out.
    if (start > kMaxStartIndex || !count) return ZYM2_ERR_INVALID_INPUT;
    uint32_t asked = *count;
    if (asked > ZYM2_MAX_LISTED_USERS) {
        std::printf("Cannot list %d users at once, Only %d users can be retrieved at a time\n",
                    asked, ZYM2_MAX_LISTED_USERS);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[28], reply[24] = {};
    Body b(body);
    b.handle(handle).u32(20, start).u32(24, asked);
    Request r(kOpListUsers, handle);
    StatusCode rc = r.in(b)
                        .out(reply, sizeof reply)
                        .out_opt(entries, asked * sizeof(UserListEntry))
                        .request_id(request_id)
                        .reply_fields(sizeof reply)
                        .send();
    // A 183 goes on because its reply still carries the counts; any other failure leaves `count`
    // and `total` untouched.
    if (rc != ZYM2_SUCCESS && rc != kHsmBufferSmall) return rc;
    uint32_t returned = r.reply_be32(20);
    // Asked for 10 with 12 returned on success, the caller gets kMoreThanBuffer and a count of 12,
    // which is the size to ask for and not the number of entries in the buffer. Without a buffer,
    // or with 0 asked, neither branch runs and the returned count is passed on as it came.
    if (entries && asked && asked < returned && rc == ZYM2_SUCCESS) {
        rc = kMoreThanBuffer;
    } else if (entries && asked) {
        // A caller that reads on after 183 reads `count` entries: never more
        // than its buffer holds or than came.
        rc = listed_entries("user count", rc, returned, asked,
                            r.delivered(1) / sizeof(UserListEntry), &returned);
        // Leaves before the stores below, so `count` still holds what the caller asked for.
        if (rc == ZYM2_ERR_INVALID_MEMCPY) return rc;
    }
    *count = returned;
    if (total) *total = r.reply_be32(16);
    return rc;
}

extern "C" StatusCode Zym2ListUsers(uint32_t handle, uint32_t start, UserListEntry *entries,
                                    uint32_t *count, uint32_t *total) {
    return Zym2ListUsersCommon(handle, start, entries, count, total, nullptr);
}

extern "C" StatusCode Zym2ListUsers2(uint32_t handle, uint32_t start, UserListEntry *entries,
                                     uint32_t *count, uint32_t *total, uint32_t *request_id) {
    return Zym2ListUsersCommon(handle, start, entries, count, total, request_id);
}

extern "C" StatusCode Zym2GetLoginFailureCount(uint32_t handle, uint32_t user_type,
                                               const char *name, uint32_t name_len,
                                               uint32_t *count) {
    if (!name || !count) return ZYM2_ERR_INVALID_INPUT;
    // Exactly 32 has its own code: a length of 32 gives ZYM2_ERR_INVALID_STRING, while 0 or 33
    // gives ZYM2_ERR_INVALID_INPUT on the next line.
    if (name_len == kUserNameChars) return ZYM2_ERR_INVALID_STRING;
    if (name_len < 1 || name_len >= kUserNameChars) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[36], reply[kQueryReplyLen] = {};
    Body b(body);
    // The type at 0 and the 32-byte name field at 4 fill the 36-byte body exactly; this request
    // has no field for the name's length.
    b.u32(0, user_type).text(4, name, name_len, kUserNameChars);
    // The count is stored whatever the result, and the reply starts zeroed, so when no reply bytes
    // arrive the caller reads 0 and must look at the status to tell that from no failures.
    StatusCode rc = Request(kOpLoginFailures, handle)
                        .in(b)
                        .out(reply, sizeof reply)
                        .limit_input()
                        .reply_fields(8)
                        .send();
    *count = get_be32(reply + 4) & kFailureMask;
    return rc;
}

extern "C" StatusCode Zym2UnlockUser(UnlockUserArgs *a) {
    if (!a || !a->name) {
        std::printf("\n NULL argument passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    constexpr uint32_t kChars = kUserNameChars - 1;
    // At most 31 bytes are read, so a name_len of 32 or more can never match and the name always
    // fits its 32-byte field.
    if (strnlen(a->name, kChars) != a->name_len) {
        std::printf("\n Invalid username len [%d] and Max len [%d]\n", a->name_len, kChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    StatusCode rc = check_partition_name(a->partition, a->partition_len);
    if (rc != ZYM2_SUCCESS) return rc;
    // Only these two user types can be unlocked here; any other is refused before a request is
    // built.
    if (a->user_type != ZYM2_USER_TYPE_CU && a->user_type != ZYM2_USER_TYPE_AU) {
        std::printf("\n Invalid user type");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[144], reply[kQueryReplyLen] = {};
    Body b(body);
    b.handle(a->handle).u32(20, a->user_type).u32(24, a->name_len);
    b.text(28, a->name, a->name_len, kUserNameChars);
    if (a->partition) {
        // This length is written in host order, unlike the user type and name length above, which
        // go through Body. Keep the two ways apart when adding fields.
        put_host32(body + 60, a->partition_len);
        b.text(64, a->partition, a->partition_len, kPartitionNameChars + 1);
    }
    return Request(kOpUnlockUser, a->handle).in(b).out(reply, sizeof reply).limit_input().send();
}

extern "C" StatusCode Zym2SetUserAttributes(UserAttributesArgs *a) {
    if (!a || !a->name || !a->attr_template) {
        std::printf("Args or contents of args are NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (a->name_len >= kUserNameChars) {
        std::printf("\n\tError: Invalid user name length");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint32_t count = 0;
    // The attribute count is not given by the caller: validation produces it, so it must run
    // before the element is built.
    StatusCode rc = validate_user_attr_template(a->attr_template, a->template_len, &count);
    if (rc != ZYM2_SUCCESS) {
        std::printf("\n\tInvalid input template file");
        return rc;
    }
    uint8_t body[60], element[kAttrElement], reply[kQueryReplyLen] = {};
    Body b(body);
    // Both lengths in this body are in host order. The name field runs from 24 to 55, which puts
    // the template length at 56 and ends the body at 60.
    put_host32(body + 20, a->name_len);
    b.text(24, a->name, a->name_len, kUserNameChars);
    put_host32(body + 56, a->template_len);
    // The count goes in host order for this command, whereas create sends it through Body; the
    // element's own length is written the same way for both.
    attr_element(element, count, a->template_len, true);
    return Request(kOpSetUserAttrs, a->handle)
        .in(b)
        .in(element, sizeof element)
        .in_opt(a->attr_template, a->template_len)
        .out(reply, sizeof reply)
        .limit_input()
        .no_reply_word()
        .send();
}

extern "C" StatusCode Zym2GetUserInfo(UserInfoArgs *a) {
    if (!a || !a->name) {
        std::printf("Args or contents of args are NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (a->name_len >= kUserNameChars) {
        std::printf("\n\tError: Invalid user name length");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The record and the length are written after the send: without them
    // there is nowhere to put the answer.
    if (!a->info || !a->attr_len) return ZYM2_ERR_INVALID_INPUT;
    // Without a buffer the capacity is 0, which makes the call a size query: a reported length of
    // 100 comes back in attr_len with kMoreThanBuffer.
    uint32_t capacity = a->attr_buffer ? *a->attr_len : 0;
    uint8_t body[56], reply[64] = {};
    Body b(body);
    put_host32(body + 20, a->name_len);
    b.text(24, a->name, a->name_len, kUserNameChars);
    Request r(kOpUserInfo, a->handle);
    StatusCode rc = r.in(b)
                        .out(reply, sizeof reply)
                        .out_opt(a->attr_buffer, capacity)
                        .limit_input()
                        .no_reply_word()
                        .send();
    // Copied before the result is looked at, so the caller's record is overwritten on failure too,
    // with zeros if nothing arrived. Use it only after checking the status.
    std::memcpy(a->info, reply + 16, sizeof(UserListEntry));
    // No reply word: a success must still have brought the record.
    if (rc == ZYM2_SUCCESS && r.delivered(0) < sizeof reply)
        return short_reply(r.delivered(0), sizeof reply);
    // The length word sits at the end of the 64-byte reply, in host order. With no capacity the
    // second output is not consulted and counts as 0 bytes delivered.
    return report_length(rc, get_host32(reply + 60), capacity, capacity ? r.delivered(1) : 0,
                         a->attr_len);
}

extern "C" StatusCode ZymGetChallengeCO(uint32_t handle, CoChallengeRequest *request,
                                        CoChallengeReply *reply, uint8_t *data_out) {
    if (!request || !reply) return ZYM2_ERR_INVALID_INPUT;
    // Keeps the host value, which sizes the output buffer below, before the field is turned
    // big-endian in the caller's own struct. The field stays that way after the call, so set it
    // again before reusing the request.
    uint16_t data_len = request->data_len;
    put_be16(reinterpret_cast<uint8_t *>(&request->data_len), data_len);
    Request r(kOpCoChallenge, handle);
    StatusCode rc = r.in(request, sizeof *request)
                        .param1(sizeof *request)
                        .out(reply, sizeof *reply)
                        .out_opt(data_out, data_len)
                        .no_reply_word()
                        .send();
    // Turned to host order in place on every result, ahead of the checks, since the comparison
    // with the delivered bytes needs the host value.
    reply->len = get_be16(reinterpret_cast<const uint8_t *>(&reply->len));
    // No reply word: a success must still have brought the record, and the
    // data its length names.
    if (rc == ZYM2_SUCCESS && r.delivered(0) < sizeof *reply)
        return short_reply(r.delivered(0), sizeof *reply);
    // Checked only when there was a buffer to fill; otherwise the length is handed back as the
    // reply gave it.
    if (rc == ZYM2_SUCCESS && data_out && data_len &&
        beyond_arrival("challenge length", reply->len, data_len, r.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    return rc;
}

extern "C" StatusCode ZymUnlockCO(uint32_t handle, CoUnlockRequest *request, const uint8_t *data) {
    if (!request) return ZYM2_ERR_INVALID_INPUT;
    // As with the challenge, the host value is saved first because the caller's field is left
    // big-endian.
    uint16_t data_len = request->data_len;
    put_be16(reinterpret_cast<uint8_t *>(&request->data_len), data_len);
    // The first parameter counts the request struct twice plus the data, cut to 16 bits, and it
    // includes data_len even when `data` is null.
    return Request(kOpCoUnlock, handle)
        .in(request, sizeof *request)
        .in_opt(data, data_len)
        .param1(static_cast<uint16_t>(data_len + 2 * sizeof *request))
        .no_reply_word()
        .send();
}

extern "C" StatusCode Zym2GetMValue(uint32_t handle, uint8_t service, uint8_t *value) {
    uint8_t body[20], reply[kQueryReplyLen] = {};
    Body b(body);
    b.u32(16, service);
    StatusCode rc =
        Request(kOpGetMValue, handle).in(b).out(reply, sizeof reply).reply_fields(12).send();
    // The value is the last byte of the 12 that reply_fields names. A null `value` is allowed and
    // leaves only the status.
    if (rc == ZYM2_SUCCESS && value) *value = reply[11];
    return rc;
}

extern "C" StatusCode Zym2SetMValue(uint32_t handle, uint8_t service, uint8_t value) {
    uint8_t body[20], reply[kQueryReplyLen] = {};
    Body b(body);
    // The set request puts the new value at 0 and keeps the service at 16, where the get request
    // has it too; both bytes are widened to 32-bit fields.
    b.u32(0, value).u32(16, service);
    return Request(kOpSetMValue, handle).in(b).out(reply, sizeof reply).send();
}
