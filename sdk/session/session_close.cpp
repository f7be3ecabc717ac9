// Session information and closing sessions (opcodes 39, 38, 37, 43). A
// close sends the application's nonce back: four bytes inline, any other
// length as a nonce element. A partition-session close may end the SDK's
// daemon connections, as the linked build's row says.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "zym2_sessions.h"

using namespace zym2;

namespace {

// Reads a session's state and closes one session, all sessions or those of a partition. The
// single-session closes go through Zym2CloseSessionWithExtNonce, which takes the nonce from its
// arguments or, when the length there is 0, from the shared login_nonce table, indexed by device
// and application. Closing a partition may go on to Zym2SDKCleanup, but only after the close has
// succeeded.
constexpr uint16_t kOpCloseSession = 38;
constexpr uint16_t kOpCloseAll = 37;
constexpr uint16_t kOpSessionInfo = 39;
constexpr uint16_t kOpClosePartition = 43;
constexpr uint32_t kReply = 16;
constexpr uint32_t kSessionInfoReply = 32;
constexpr uint32_t kPartitionChars = 15;
constexpr char kPartitionZero[] = "PARTITION_0";

bool partition_bits(uint32_t handle) {
    // Bits 24 to 29 carry the partition: 0x05000001 gives 5, while 0x40000001 has only bit 30 set
    // above them and counts as outside.
    return ((handle >> 24) & 0x3F) != 0;
}

// A caller in a partition ends its own connections with the close; a
// caller outside any partition only when it closed partition 0.
bool closes_own_partition(uint32_t handle, const char *name, uint32_t len) {
    if (partition_bits(handle)) return true;
    // Comparing the length first keeps memcmp within the name and demands an exact match:
    // PARTITION_0 has 11 characters, so PARTITION_01 with 12 is not it.
    return len == sizeof kPartitionZero - 1 && std::memcmp(name, kPartitionZero, len) == 0;
}

}  // namespace

extern "C" StatusCode Zym2GetSessionInfo2(uint32_t handle, uint8_t *reply32, uint32_t req_type,
                                          uint32_t *request_id) {
    if (handle == 0 || handle == 0xFFFFFFFFu) {
        std::printf("invalid session handle");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (!reply32) {
        std::printf("null respGetSessionInfo pointer");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[20];
    Body b(body);
    b.handle(handle);
    return Request(kOpSessionInfo, handle)
        .in(b)
        .out(reply32, kSessionInfoReply)
        .type(req_type)
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2GetSessionInfo(uint32_t handle, SessionInfo *info) {
    if (!info) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[20], reply[kSessionInfoReply] = {};
    Body b(body);
    b.handle(handle);
    StatusCode rc = Request(kOpSessionInfo, handle).in(b).out(reply, sizeof reply).send();
    // The caller's structure is filled only after success, from four big-endian words that take up
    // reply bytes 16 to 31, in the field order of SessionInfo.
    if (rc != ZYM2_SUCCESS) return rc;
    *info = SessionInfo{get_be32(reply + 16), get_be32(reply + 20), get_be32(reply + 24),
                        get_be32(reply + 28)};
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2GetLoginStatus(uint32_t handle, uint32_t *status) {
    SessionInfo info;
    StatusCode rc = Zym2GetSessionInfo(handle, &info);
    // info holds nothing until the call succeeds, so it is read only then; with a null status the
    // caller just gets the result code.
    if (rc == ZYM2_SUCCESS && status) *status = info.login_status;
    return rc;
}

extern "C" StatusCode Zym2CloseSessionWithExtNonce(CloseSessionArgs *a) {
    if (!a || (a->own_request && (!a->req || !a->reply))) {
        std::printf("\n %s:%d Invalid inputs passed \r\n", "Zym2CloseSessionWithExtNonce",
                    __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The nonce field holds 128 bytes; a longer length would send what lies
    // behind it.
    if (a->nonce_len > ZYM2_MAX_NONCE) return ZYM2_ERR_INVALID_INPUT;
    const uint8_t *nonce = a->nonce;
    uint32_t nonce_len = a->nonce_len;
    if (nonce_len == 0) {
        // The lookup takes the handle as the caller passed it, so it comes before the mask below.
        const LoginNonce &stored = login_nonce[device_of(a->handle)][app_index_of(a->handle)];
        nonce = stored.nonce;
        nonce_len = stored.length;
    }
    // The masked value is written back, so a caller that reuses the arguments finds it in them.
    a->handle &= kHandleMask;

    uint8_t body[20];
    Body b(body);
    b.handle(a->handle);
    NonceElement element;
    // A 4-byte nonce fills bytes 8 to 11 of the body; build is then not called, and element is
    // passed on just as it was constructed.
    if (nonce_len == 4) {
        b.bytes(8, nonce, 4);
    } else if (StatusCode rc = element.build(nonce, nonce_len)) {
        std::printf("\n%s:%d set_nonce_in_request() failed for nonce-size %ld, with error %s \r\n",
                    "Zym2CloseSessionWithExtNonce", __LINE__, static_cast<long>(nonce_len),
                    Zym2ResultAsString(rc));
        return rc;
    }
    uint8_t own_reply[kReply] = {};
    bool own = a->own_request != 0;
    Request req(own ? a->req : nullptr, kOpCloseSession, a->handle);
    req.in(b).in_opt(element.data(), element.size()).out(own ? a->reply : own_reply, kReply);
    req.target(a->target);
    // The caller's own record goes non-blocking; it finds the id in it.
    if (own) req.type(1).request_id(&a->req->req_id).no_reply_word();
    return req.send();
}

extern "C" StatusCode Zym2CloseSession(uint32_t handle) {
    CloseSessionArgs a{};
    a.handle = handle;
    return Zym2CloseSessionWithExtNonce(&a);
}

extern "C" StatusCode Zym2CloseSession2(uint32_t handle, uint32_t nonce) {
    CloseSessionArgs a{};
    a.handle = handle;
    // A nonce of 0 leaves nonce_len at 0 and so selects the stored nonce; 0x01020304 goes out as
    // the bytes 01 02 03 04.
    if (nonce != 0) {
        put_be32(a.nonce, nonce);
        a.nonce_len = 4;
    }
    return Zym2CloseSessionWithExtNonce(&a);
}

extern "C" StatusCode Zym2CloseAllSessions(uint32_t handle) {
    uint8_t reply[kReply] = {};
    return Request(kOpCloseAll, handle).out(reply, sizeof reply).send();
}

extern "C" StatusCode Zym2ClosePartitionSessions2(uint32_t handle, const char *name,
                                                  uint8_t name_len, uint8_t cleanup) {
    if (check_name(name, name_len, kPartitionChars, 0) != ZYM2_SUCCESS) {
        std::printf("\n Invalid partition len [%d] and Max len [%d]", name_len, kPartitionChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[36], reply[kReply] = {};
    Body b(body);
    // The 16-byte name field takes up the rest of the 36-byte body and is one byte wider than the
    // longest name of 15.
    b.handle(handle).text(20, name, name_len, 16);
    StatusCode rc = Request(kOpClosePartition, handle).in(b).out(reply, sizeof reply).send();
    // The cleanup runs only if the close succeeded, the caller asked for it, the build's row
    // allows it and the partition is the caller's own; its outcome does not change the code
    // returned.
    if (rc == ZYM2_SUCCESS && cleanup && sdk_backend.builders->cleanup_after_partition_close &&
        closes_own_partition(handle, name, name_len))
        Zym2SDKCleanup();
    return rc;
}

extern "C" StatusCode Zym2ClosePartitionSessions(uint32_t handle, const char *name,
                                                 uint8_t name_len) {
    return Zym2ClosePartitionSessions2(handle, name, name_len, 1);
}
