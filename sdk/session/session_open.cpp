// Opening, encrypting and authorizing sessions (opcodes 36, 261, 262, 12,
// 263, 221). The open forms send the application's registration nonce back
// as a nonce element; the daemon build reads the session-out argument as
// its SendTarget. Reads the login nonce table without a lock.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "zym2_sessions.h"

using namespace zym2;

namespace {

// These numbers pick the request, and each opener pairs its opcode with a reply of its own size:
// 36 answers with kOpenReply bytes, 261 with 24.
constexpr uint16_t kOpOpenSession = 36;
constexpr uint16_t kOpOpenSessionV2 = 261;
constexpr uint16_t kOpServerParams = 262;
constexpr uint16_t kOpEncryptSession = 12;
constexpr uint16_t kOpEncryptSessionV2 = 263;
constexpr uint16_t kOpAuthorizeSession = 221;
constexpr uint32_t kEncryptTimeout = 1080;
constexpr uint32_t kOpenBody = 36;
// The session word sits at offset 16 of the reply, so 16 + 4 gives the 20 bytes.
constexpr uint32_t kOpenReply = 20;
constexpr uint32_t kExtraOut = 32;
constexpr uint32_t kSessionTypeOrdinary = 1;
constexpr uint32_t kModeOrdinary = 2;

// Returns a reference into the shared login_nonce table, so a write through it changes what later
// opens send. Nothing here checks the indexes; callers run check_app_handle first.
LoginNonce &stored_nonce(uint32_t app_handle) {
    return login_nonce[device_of(app_handle)][app_index_of(app_handle)];
}

// The open forms that take the nonce from the table alone send the first
// four bytes of an empty entry, and keep it at four from then on.
const LoginNonce &table_nonce_for_open(uint32_t app_handle) {
    // Has to stay a reference: with a copy, the length set below would not reach the table. Once
    // it is set, Zym2OpenSessionCommon also sends four bytes for that entry instead of none.
    LoginNonce &n = stored_nonce(app_handle);
    if (n.length == 0) n.length = 4;
    return n;
}

// The length is tested before the build copies from the entry. Zym2OpenSessionCommon turns down an
// oversized caller's nonce earlier with ZYM2_ERR_INVALID_INPUT, so the allocation error here comes
// from a table entry.
StatusCode nonce_element(const LoginNonce &n, NonceElement &e) {
    if (n.length > ZYM2_MAX_NONCE) return ZYM2_ERR_ALLOC;  // no element of that size exists
    return e.build(n.nonce, n.length);
}

// Shared by opcodes 36 and 261. The last field is the byte at 32, inside the 36-byte body; type
// travels in 16 bits, so higher bits are dropped.
void write_open_body(Body &b, uint32_t type, uint32_t app_handle, uint32_t mode, uint8_t encrypt) {
    // The device part is stripped from the handle in the body; callers pass the full handle to
    // Request separately.
    b.u32(16, mode).u16(20, static_cast<uint16_t>(type)).u32(28, app_handle & kAppBits);
    b.u8(32, encrypt);
}

// Puts the device number in the top two bits of the big-endian session word from the reply. Device
// 2 with session 5 gives 0x80000000 | 5 = 0x80000005. Device numbers above 3 would not fit in
// those bits.
uint32_t session_with_device(uint32_t app_handle, const uint8_t *reply) {
    return (device_of(app_handle) << 30) | get_be32(reply + 16);
}

}  // namespace

// The short forms from Zym2OpenSession to Zym2OpenSession6, and Zym2OpenEncryptSession, all end
// here. Without a target the call writes the session number itself; with one, session_out is
// passed on as the target and must not be written as a number.
extern "C" StatusCode Zym2OpenSessionCommon(OpenSessionArgs *a) {
    if (!a || !a->session_out) return ZYM2_ERR_INVALID_INPUT;
    if (StatusCode rc = check_app_handle(a->app_handle)) return rc;
    // A caller's nonce replaces the table entry for this call and is not stored. An empty table
    // entry is sent with length 0, because this path does not raise it to four.
    const LoginNonce &n = a->nonce ? *a->nonce : stored_nonce(a->app_handle);
    if (a->nonce && n.length > ZYM2_MAX_NONCE) return ZYM2_ERR_INVALID_INPUT;
    NonceElement element;
    if (StatusCode rc = nonce_element(n, element)) {
        std::printf("\n%s:%d zt4k_memcpy failed \r\n", "Zym2OpenSessionCommon", __LINE__);
        return rc;
    }
    uint8_t body[kOpenBody], reply[kOpenReply] = {};
    Body b(body);
    write_open_body(b, a->session_type, a->app_handle, a->mode, a->encrypt);
    // Only the daemon build sends to a target here; the others write the
    // handle from the reply.
    void *target = sdk_backend.builders->output_is_target ? a->session_out : nullptr;
    // Input order matters: the fixed body first, then the nonce element. The reply is the first
    // output, ahead of the optional extra block.
    StatusCode rc = Request(kOpOpenSession, a->app_handle)
                        .in(b)
                        .in(element.data(), element.size())
                        .out(reply, sizeof reply)
                        .out_opt(a->extra_out, kExtraOut)
                        .target(target)
                        .send();
    // On failure session_out keeps its old value, so callers must test the result before using it.
    if (rc == ZYM2_SUCCESS && !target) *a->session_out = session_with_device(a->app_handle, reply);
    return rc;
}

// The null in the initializer is the nonce, which makes the common code take it from the table.
// The values follow the member order of OpenSessionArgs.
extern "C" StatusCode Zym2OpenSession5(uint32_t type, uint32_t app_handle, uint32_t mode,
                                       uint32_t *session_out, uint8_t encrypt, uint8_t *extra_out) {
    OpenSessionArgs a{type, app_handle, mode, encrypt, nullptr, session_out, extra_out};
    return Zym2OpenSessionCommon(&a);
}

// The device number is checked before it indexes global_application_id; the rest runs through
// forms 2, 3, 4 and 5, each adding one default.
extern "C" StatusCode Zym2OpenSession(uint32_t dev, uint32_t *session_out) {
    if (dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_INPUT;
    return Zym2OpenSession2(global_application_id[dev], session_out);
}

extern "C" StatusCode Zym2OpenSession2(uint32_t app_handle, uint32_t *session_out) {
    return Zym2OpenSession3(app_handle, kModeOrdinary, session_out);
}

extern "C" StatusCode Zym2OpenSession3(uint32_t app_handle, uint32_t mode, uint32_t *session_out) {
    return Zym2OpenSession4(kSessionTypeOrdinary, app_handle, mode, session_out);
}

extern "C" StatusCode Zym2OpenSession4(uint32_t type, uint32_t app_handle, uint32_t mode,
                                       uint32_t *session_out) {
    return Zym2OpenSession5(type, app_handle, mode, session_out, 0, nullptr);
}

extern "C" StatusCode Zym2OpenSession6(OpenSessionArgs *args) {
    return Zym2OpenSessionCommon(args);
}

extern "C" StatusCode Zym2OpenEncryptSession(uint32_t app_handle, uint32_t *session_out,
                                             uint8_t encrypt, uint8_t *extra_out) {
    return Zym2OpenSession5(kSessionTypeOrdinary, app_handle, kModeOrdinary, session_out, encrypt,
                            extra_out);
}

// Hands back the raw 20-byte reply: the session word at offset 16 stays big-endian and carries no
// device bits, unlike the value Zym2OpenSessionCommon stores.
extern "C" StatusCode Zym2OpenEncryptSession2(uint32_t app_handle, uint32_t req_type,
                                              uint8_t *reply, uint8_t encrypt, uint8_t *extra_out,
                                              uint32_t *request_id) {
    if (!reply) return ZYM2_ERR_INVALID_INPUT;
    if (StatusCode rc = check_app_handle(app_handle)) return rc;
    NonceElement element;
    // Comes after the handle check because it indexes the table and may change it. That change
    // stays even if the send fails.
    if (StatusCode rc = nonce_element(table_nonce_for_open(app_handle), element)) return rc;
    uint8_t body[kOpenBody];
    Body b(body);
    write_open_body(b, kSessionTypeOrdinary, app_handle, kModeOrdinary, encrypt);
    return Request(kOpOpenSession, app_handle)
        .in(b)
        .in(element.data(), element.size())
        .out(reply, kOpenReply)
        .out_opt(extra_out, kExtraOut)
        .type(req_type)
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2OpenSessionV2(uint32_t req_type, uint32_t *request_id,
                                        OpenSessionV2Args *args, uint8_t *reply24) {
    if (!args || !reply24) return ZYM2_ERR_INVALID_INPUT;
    // The full handle is kept in a local since the next step strips the device bits from the
    // caller's struct, while the nonce lookup, the request and the session number still need them.
    uint32_t app_handle = args->app_handle;
    if (StatusCode rc = check_app_handle(app_handle)) return rc;
    args->app_handle = app_handle & kAppBits;
    NonceElement element;
    if (StatusCode rc = nonce_element(table_nonce_for_open(app_handle), element)) return rc;
    uint8_t body[kOpenBody];
    Body b(body);
    write_open_body(b, kSessionTypeOrdinary, app_handle, kModeOrdinary, args->encrypt);
    StatusCode rc = Request(kOpOpenSessionV2, app_handle)
                        .in(b)
                        .in(element.data(), element.size())
                        .out(reply24, 24)
                        .type(req_type)
                        .request_id(request_id)
                        .send();
    // Rewrites the session word in place, from big-endian to host order with the device bits
    // added. On failure the reply bytes are left as they came.
    if (rc == ZYM2_SUCCESS) {
        uint32_t session = session_with_device(app_handle, reply24);
        std::memcpy(reply24 + 16, &session, sizeof session);
    }
    return rc;
}

extern "C" StatusCode Zym2GetServerParams(uint32_t req_type, uint32_t *request_id,
                                          uint8_t *request52, uint8_t *reply4664) {
    if (!request52 || !reply4664) return ZYM2_ERR_INVALID_INPUT;
    // The record's first four bytes are the handle in host order. It is masked and written back
    // into the caller's buffer, so the body and the request carry the same value; memcpy avoids
    // any alignment demand on the byte buffer.
    uint32_t handle;
    std::memcpy(&handle, request52, sizeof handle);
    handle &= kHandleMask;
    std::memcpy(request52, &handle, sizeof handle);
    return Request(kOpServerParams, handle)
        .in(request52, 52)
        .out(reply4664, 4664)
        .type(req_type)
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2EncryptSession(uint32_t handle, uint32_t req_type,
                                         const uint8_t *block256, const uint8_t *block32,
                                         const uint8_t *block8, const uint8_t *data,
                                         uint32_t data_len, uint8_t *out1, uint8_t *out2,
                                         uint32_t *request_id) {
    // A null data pointer is accepted only together with a zero length.
    if (!block256 || !block32 || !block8 || (!data && data_len) || !out1 || !out2)
        return ZYM2_ERR_INVALID_INPUT;
    return Request(kOpEncryptSession, handle, REQ_CLASS_MGMT, kEncryptTimeout)
        .in(block256, 256)
        .in(block32, 32)
        .in(block8, 8)
        .in(data, data_len)
        .out(out1, 40)
        .out(out2, 40)
        .type(req_type)
        .request_id(request_id)
        .no_reply_word()
        .send();
}

// args is the head of a longer record: its big-endian length counts the bytes that must follow the
// struct in the same memory.
extern "C" StatusCode Zym2EncryptSessionV2(uint32_t req_type, uint32_t *request_id,
                                           EncryptSessionV2Args *args, uint8_t *out80) {
    if (!args || !out80) return ZYM2_ERR_INVALID_INPUT;
    uint32_t n = get_be32(args->length);
    // The record goes whole into one request, whose length field has 16 bits.
    if (n > 0xFFFFu - sizeof *args) return ZYM2_ERR_INVALID_INPUT;
    uint32_t handle = args->handle & kHandleMask;
    // Overwrites the caller's handle with its big-endian form. A masked handle 0x102 reads back as
    // 0x02010000 on a little-endian host, so set the field again before reusing the struct.
    put_be32(reinterpret_cast<uint8_t *>(&args->handle), handle);
    return Request(kOpEncryptSessionV2, handle)
        .in(args, static_cast<uint32_t>(sizeof *args) + n)
        .out(out80, 80)
        .type(req_type)
        .request_id(request_id)
        .no_reply_word()
        .send();
}

extern "C" StatusCode Zym2AuthorizeSession(uint32_t handle, uint32_t session, void *target) {
    uint8_t body[24], reply[16] = {};
    Body b(body);
    // The session number takes bytes 20 to 23, the end of the 24-byte body, and is sent as given,
    // device bits included.
    b.handle(handle).u32(20, session);
    return Request(kOpAuthorizeSession, handle)
        .in(b)
        .out(reply, sizeof reply)
        .target(target)
        .send();
}
