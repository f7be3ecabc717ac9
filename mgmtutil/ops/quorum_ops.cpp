// The quorum token requests (see quorum_ops.h). Each body is laid out here
// byte by byte; answers shorter than their table minimum fail with -1.
#include "quorum_ops.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "client_helpers.h"
#include "ops_common.h"
#include "sessions.h"
#include "zym2_users.h"

namespace amberw {

namespace {

// kOpTimeouts serves both reading and setting the time-outs; the word at body offset 8 tells them
// apart, 1 to read and 3 to set.
constexpr uint16_t kOpGetToken = 218, kOpApprove = 219, kOpList = 220, kOpDelete = 222,
                   kOpRegister = 9, kOpTimeouts = 224;
constexpr uint32_t kBadArgs = 129, kQuorumOpsNoServer = 0x4000021c, kTooLong = 0x40000232, kQuorumOpsNameMax = 32,
                   kQuorumOpsBodyMax = 8192, kKeyBlock = 512, kSigBlock = 256;
// The sizes follow from the offsets used below. kTokenAnswerMin is a 16-byte head plus one 80-byte
// token, kDeleteMin is the 24-byte head plus one token, and kTimeoutBody ends right after the word
// at 24.
constexpr uint32_t kTokenAnswerMin = 96, kTokenBody = 104, kApproveHead = 112,
                   kApproveAnswerHead = 24, kDeleteMin = 104, kDeleteHead = 24, kReply = 16,
                   kTimeoutBody = 28, kTimeoutAnswer = 24, kListBody = 24, kListHead = 20,
                   kRegisterHead = 64, kRegisterFlags = 16;
// Status for a caller's buffer that is too small; the needed length is then left in *len so the
// caller can retry.
constexpr uint32_t kMoreRoom = 183;

// The request with the session handle in its record; the transport's
// result after the request's message.
int send(ServerConn *s, uint32_t handle, uint16_t opcode, const Bytes &body, uint32_t answer_len,
         int use_e2e, Bytes *answer, const char *fail_fmt, const char *op_name = nullptr) {
    // own_request receives no separate handle, so the caller's handle is lent to the server record
    // for this one call.
    const uint32_t saved = s->session_handle;
    s->session_handle = handle;
    int rc = own_request(s, opcode, body, answer_len, answer);
    // Restored before the result is looked at, so the failure path leaves the record as it was
    // too.
    s->session_handle = saved;
    (void)use_e2e;  // own_request follows the server's end-to-end state
    if (rc != 0) {
        // fail_fmt must match this choice: two %s when op_name is given, one when it is not.
        if (op_name)
            std::printf(fail_fmt, op_name, result_to_string(rc));
        else
            std::printf(fail_fmt, result_to_string(rc));
    }
    return rc;
}

// Returns true for the bad case, after printing the line. Callers run it before reading fields, so
// the fixed offsets below min are present in the answer.
bool short_answer(const Bytes &answer, size_t min, const char *line) {
    if (answer.size() >= min) return false;
    std::printf("%s\n", line);
    return true;
}

}  // namespace

// On entry *len is the capacity of token, on success the token's length. The server's non-zero
// status is returned unchanged, while -1 marks an answer too short to parse.
int getTokenApi(ServerConn *s, uint32_t handle, uint8_t service, uint64_t key, const char *user,
                uint8_t *token, uint32_t *len, uint32_t flags, int use_e2e) {
    if (!token || !len) return static_cast<int>(kBadBuffers);
    if (!user) {
        std::printf("Uname shouldn't be NULL\n");
        return static_cast<int>(kBadArgs);
    }
    // Scanning at most 33 bytes is enough to tell a name that is too long and bounds the read when
    // no terminator follows.
    const size_t name_len = strnlen(user, kQuorumOpsNameMax + 1);
    if (name_len > kQuorumOpsNameMax) {
        std::printf("Max namelength is %d\n", static_cast<int>(kQuorumOpsNameMax));
        return static_cast<int>(kBadArgs);
    }
    Bytes body(kTokenBody, 0), answer;
    put_be32(body.data() + 8, flags);
    // The one-byte service is widened to a two-byte field at 26.
    put_be16(body.data() + 26, service);
    // The key is written big-endian at 32..39: 0x0102 puts 1 in byte 38 and 2 in byte 39. A zero
    // key needs no write because the body starts zeroed.
    if (key)
        for (int i = 0; i < 8; ++i) body[32 + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    // The name fills at most 56..87 and travels without a required terminator; a shorter one is
    // padded by the zeroed body.
    std::memcpy(body.data() + 56, user, name_len);
    const uint32_t capacity = *len;
    int rc = send(s, handle, kOpGetToken, body, capacity + kTokenAnswerMin, use_e2e, &answer,
                  "getToken failed: %s\n");
    if (rc != 0) return rc;
    if (short_answer(answer, kTokenAnswerMin, "Invalid response from server forgetToken"))
        return -1;
    const uint32_t status = get_be32(answer.data());
    if (status != 0) return static_cast<int>(status);
    const uint32_t token_len = get_be32(answer.data() + 8);
    *len = token_len;
    // *len already holds the needed size. With a capacity of 50 and an 80-byte token, the caller
    // gets 183, *len is 80 and nothing is copied.
    if (token_len > capacity) return static_cast<int>(kMoreRoom);
    // The size check above guarantees at least 96 bytes, so subtracting the 16-byte head cannot
    // wrap.
    if (token_len > answer.size() - 16) return static_cast<int>(kOutOfBounds);
    std::memcpy(token, answer.data() + 16, token_len);
    return 0;
}

// The body is a 112-byte head, then token_count tokens, then approval_count approvals. The answer
// carries one result word per approval, in the same order.
int approveTokenApi(ServerConn *s, uint32_t handle, const uint8_t *single, uint16_t token_count,
                    const uint8_t *tokens, uint16_t approval_count, const uint8_t *approvals,
                    uint32_t *results, int use_e2e) {
    if (!s || !approvals || !results || (!tokens && token_count)) return static_cast<int>(kBadArgs);
    // Widening to size_t comes before the multiplication. One token and two approvals give 2 * 289
    // + 80 + 112 = 770 bytes.
    const size_t body_len =
        size_t{approval_count} * kApprovalLen + size_t{token_count} * kTokenLen + kApproveHead;
    Bytes body(body_len, 0), answer;
    // The form word is 2 when a single token sits in the head and 3 when it does not.
    put_be32(body.data() + 8, single ? 2 : 3);
    put_be32(body.data() + 12, handle);
    // The 80 bytes fill 24..103 and end exactly where the two counts begin.
    if (single) std::memcpy(body.data() + 24, single, kTokenLen);
    put_be16(body.data() + 104, token_count);
    put_be16(body.data() + 106, approval_count);
    // tokens may be null when the count is 0, so the copy is skipped then.
    if (token_count)
        std::memcpy(body.data() + kApproveHead, tokens, size_t{token_count} * kTokenLen);
    std::memcpy(body.data() + kApproveHead + size_t{token_count} * kTokenLen, approvals,
                size_t{approval_count} * kApprovalLen);
    const uint32_t answer_len = kApproveAnswerHead + 4u * approval_count;
    int rc = send(s, handle, kOpApprove, body, answer_len, use_e2e, &answer,
                  "approveToken failed: %s\n");
    if (rc != 0) return rc;
    // The full expected length is required, for example 24 + 4 * 2 = 32 bytes for two approvals,
    // which keeps the result loop inside the answer.
    if (short_answer(answer, answer_len, "Invalid response from server for approveToken"))
        return -1;
    const uint32_t status = get_be32(answer.data());
    // On a non-zero status the caller's results stay untouched.
    if (status == 0)
        for (uint16_t i = 0; i < approval_count; ++i)
            results[i] = get_be32(answer.data() + kApproveAnswerHead + 4u * i);
    return static_cast<int>(status);
}

int deleteTokenApi(ServerConn *s, uint32_t handle, const uint8_t *tokens, uint32_t len,
                   uint32_t flags, int use_e2e) {
    // Just one of these values is accepted at a time; a combination such as 6 is refused before
    // anything is sent.
    if (flags != 0 && flags != 2 && flags != 4 && flags != 8) {
        std::printf("Invalid Flags passed\n");
        return static_cast<int>(kBadArgs);
    }
    // The body never drops below room for one token: a len of 40 gives 104 bytes, a len of 160
    // gives 184.
    const size_t body_len = len > kTokenLen ? size_t{len} + kDeleteHead : kDeleteMin;
    Bytes body;
    // The size depends on the caller's len, so a failed allocation is turned into -12 instead of
    // leaving as an exception.
    try {
        body.assign(body_len, 0);
    } catch (const std::bad_alloc &) {
        std::printf("Unable to allocate memory of size: %u\n", static_cast<unsigned>(body_len));
        return -12;
    }
    put_be32(body.data() + 8, flags);
    // The token byte length goes in host (little-endian) order.
    for (int i = 0; i < 4; ++i) body[16 + i] = static_cast<uint8_t>(len >> (8 * i));
    // With no tokens the area behind the head stays zero.
    if (tokens && len) std::memcpy(body.data() + kDeleteHead, tokens, len);
    Bytes answer;
    int rc = send(s, handle, kOpDelete, body, kReply, use_e2e, &answer, "delToken failed: %s\n");
    if (rc != 0) return rc;
    if (short_answer(answer, kReply, "Invalid response from server for delToken")) return -1;
    return static_cast<int>(get_be32(answer.data()));
}

// Lays out a 64-byte head, the data and then the optional blocks. Bad arguments, including a name
// with a zero byte before name_len, give the same code as a missing server.
int registerMofNKeyApi(ServerConn *s, uint32_t handle, uint32_t user_type, const char *name,
                       uint32_t name_len, const uint8_t *data, uint32_t data_len,
                       const uint8_t *key_block, const uint8_t *signature, const char *op_name,
                       int use_e2e) {
    if (!s || !data || !data_len || !name || !name_len) return static_cast<int>(kQuorumOpsNoServer);
    // The name's field is 28..59: a longer one is refused before building.
    if (name_len > kQuorumOpsNameMax || strnlen(name, kQuorumOpsNameMax + 1) < name_len)
        return static_cast<int>(kQuorumOpsNoServer);
    // With 300 bytes of data and both blocks the sum is 64 + 300 + 512 + 256 = 1132. It is done in
    // size_t so that a large data_len reaches the limit check unwrapped.
    const size_t body_len = size_t{kRegisterHead} + data_len + (key_block ? kKeyBlock : 0) +
                            (signature ? kSigBlock : 0);
    if (body_len > kQuorumOpsBodyMax) {
        std::printf("%s:%d: Input too long\n", "registerMofNKeyApi", 402);
        return static_cast<int>(kTooLong);
    }
    Bytes body(body_len, 0), answer;
    put_be32(body.data() + 8, kRegisterFlags);
    put_be32(body.data() + 12, handle);
    put_be32(body.data() + 20, user_type);
    put_be32(body.data() + 24, name_len);
    std::memcpy(body.data() + 28, name, name_len);
    put_be32(body.data() + 60, data_len);
    std::memcpy(body.data() + kRegisterHead, data, data_len);
    size_t at = kRegisterHead + size_t{data_len};
    if (key_block) std::memcpy(body.data() + at, key_block, kKeyBlock);
    if (signature) std::memcpy(body.data() + at + kKeyBlock, signature, kSigBlock);
    // The format has two %s, so op_name must not reach send as null; the default name takes care
    // of that.
    int rc = send(s, handle, kOpRegister, body, kReply, use_e2e, &answer, "%s failed: %s\n",
                  op_name ? op_name : "registerMofnPubKey");
    if (rc != 0) return rc;
    if (answer.size() < kReply) {
        std::printf("Invalid response from server for %s\n", op_name ? op_name : "");
        return -1;
    }
    return static_cast<int>(get_be32(answer.data()));
}

int getTokenTimeoutApi(ServerConn *s, uint32_t handle, uint32_t *creation, uint32_t *approval,
                       int use_e2e) {
    if (!creation || !approval) return static_cast<int>(kBadArgs);
    Bytes body(kTimeoutBody, 0), answer;
    // Form 1 asks for the current values; the rest of the body stays zero.
    put_be32(body.data() + 8, 1);
    int rc = send(s, handle, kOpTimeouts, body, kTimeoutAnswer, use_e2e, &answer,
                  "getTokenTimeout failed: %s\n");
    if (rc != 0) return rc;
    if (short_answer(answer, kTimeoutAnswer, "Invalid response from server for getTokenTimeout"))
        return -1;
    const uint32_t status = get_be32(answer.data());
    // Both outputs are written together and only on status 0, so a refusal leaves the caller's
    // values alone.
    if (status == 0) {
        *creation = get_be32(answer.data() + 16);
        *approval = get_be32(answer.data() + 20);
    }
    return static_cast<int>(status);
}

int setTokenTimeoutApi(ServerConn *s, uint32_t handle, int32_t creation, int32_t approval,
                       uint32_t which, int use_e2e) {
    // Bit 4 of which selects creation and bit 8 approval, and a negative value is refused only if
    // its bit is set. With which 4, creation 600 and approval -1, the call goes through.
    if (((which & 4) && creation < 0) || ((which & 8) && approval < 0))
        return static_cast<int>(kBadArgs);
    Bytes body(kTimeoutBody, 0), answer;
    put_be32(body.data() + 8, 3);
    put_be32(body.data() + 16, which);
    // Both values are sent whatever which says, so an unselected -1 travels as 0xffffffff.
    put_be32(body.data() + 20, static_cast<uint32_t>(creation));
    put_be32(body.data() + 24, static_cast<uint32_t>(approval));
    int rc = send(s, handle, kOpTimeouts, body, kTimeoutAnswer, use_e2e, &answer,
                  "setTokenTimeout failed: %s\n");
    if (rc != 0) return rc;
    if (short_answer(answer, kTimeoutAnswer, "Invalid response from server for setTokenTimeout"))
        return -1;
    return static_cast<int>(get_be32(answer.data()));
}

int listTokensApi(ServerConn *s, uint32_t handle, uint32_t start, uint8_t *buf, uint32_t *len,
                  uint32_t *count, int use_e2e) {
    if (!buf || !len || !count) return static_cast<int>(kBadArgs);
    Bytes body(kListBody, 0), answer;
    put_be32(body.data() + 12, handle);
    put_be32(body.data() + 20, start);
    const uint32_t capacity = *len;
    // The answer may need the whole buffer plus the 20-byte head, so both are asked for.
    int rc = send(s, handle, kOpList, body, capacity + kListHead, use_e2e, &answer,
                  "listTokens failed: %s\n");
    if (rc != 0) return rc;
    if (short_answer(answer, kListHead, "Invalid response from server for listTokens")) return -1;
    const uint32_t status = get_be32(answer.data());
    // For this status the word at 12 is the length needed. Other failures leave *len as the caller
    // set it.
    if (status == kMoreRoom) *len = get_be32(answer.data() + 12);
    if (status != 0) return static_cast<int>(status);
    const uint32_t n = get_be32(answer.data() + 12);
    // The data must fit both the caller's buffer and what really arrived; the head was checked
    // above, so the subtraction cannot wrap.
    if (n > capacity || n > answer.size() - kListHead) return static_cast<int>(kOutOfBounds);
    std::memcpy(buf, answer.data() + kListHead, n);
    *len = n;
    *count = get_be32(answer.data() + 16);
    return 0;
}

// Adds the null check, the server selection, the record's own session handle and the shell's
// end-to-end setting to getTokenApi. The other wrappers that call an Api function do the same.
int getToken(ServerConn *s, uint32_t service, uint64_t key, const char *user, uint8_t *token,
             uint32_t *len, uint32_t flags) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return getTokenApi(s, s->session_handle, static_cast<uint8_t>(service), key, user, token, len,
                       flags, cmd_ctx.use_e2e);
}

// Either single or tokens must be given. A null tokens with a non-zero count passes here and is
// refused by approveTokenApi.
int approveToken(ServerConn *s, const uint8_t *single, uint32_t token_count, const uint8_t *tokens,
                 uint32_t approval_count, const uint8_t *approvals, uint32_t *results) {
    if (!s || (!tokens && !single) || !approvals || !results) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return approveTokenApi(s, s->session_handle, single, static_cast<uint16_t>(token_count), tokens,
                           static_cast<uint16_t>(approval_count), approvals, results,
                           cmd_ctx.use_e2e);
}

int delToken(ServerConn *s, const uint8_t *tokens, uint32_t len, uint32_t flags) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return deleteTokenApi(s, s->session_handle, tokens, len, flags, cmd_ctx.use_e2e);
}

int listTokens(ServerConn *s, uint32_t start, uint8_t *buf, uint32_t *len, uint32_t *count) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    uint32_t rc = Zym2ListTokens3(s->session_handle, start, buf, len, count, nullptr);
    // A buffer that is too small is returned without a message, as the caller can react to that
    // code; other failures are printed.
    if (rc != 0 && rc != kMoreRoom)
        std::printf("listTokens failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int registerMofnPubKey(ServerConn *s, uint32_t user_type, const char *name, uint32_t name_len,
                       const uint8_t *data, uint32_t data_len, const uint8_t *key_block,
                       const uint8_t *signature, const char *op_name) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return registerMofNKeyApi(s, s->session_handle, user_type, name, name_len, data, data_len,
                              key_block, signature, op_name, cmd_ctx.use_e2e);
}

int getTokenTimeout(ServerConn *s, uint32_t *creation, uint32_t *approval) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return getTokenTimeoutApi(s, s->session_handle, creation, approval, cmd_ctx.use_e2e);
}

int setTokenTimeout(ServerConn *s, int32_t creation, int32_t approval, uint32_t which) {
    if (!s) return static_cast<int>(kQuorumOpsNoServer);
    select_server(s);
    return setTokenTimeoutApi(s, s->session_handle, creation, approval, which, cmd_ctx.use_e2e);
}

void printTokens(const uint8_t *token, uint32_t len) {
    Zym2PrintToken(token, len, 0);
}

void printTokenInfo2(const uint8_t *entries, uint32_t len, uint32_t count, uint32_t start) {
    Zym2PrintTokenInfo2(entries, len, count, start);
}

void printTokenInfo(const uint8_t *entries, uint32_t len, uint32_t count) {
    Zym2PrintTokenInfo(entries, len, count);
}

}  // namespace amberw
