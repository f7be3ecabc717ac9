// Fuzz target: what the cluster login and the user authorization read of
// outside input. Input: one byte choosing the reader, then its bytes.
//   0: a login or authorization answer body: the new login nonce (u16 length
//      at 16, bytes from 24) is taken only when the body holds it whole and
//      it is at most 128 bytes; otherwise the old nonce stays.
//   1: an application's authorize-user request: accepted only when the fixed
//      part and the three blocks it declares fit; the blocks are then read
//      by their declared lengths.
// Every body is an exact-size copy, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "always_auth_op.h"
#include "byte_order.h"
#include "cluster_login.h"
#include "server_ctx.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void nonce_answer(const std::vector<uint8_t> &body) {
    static ServerCtx server;
    static const uint8_t kOld[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memset(server.login_nonce, 0, sizeof server.login_nonce);
    std::memcpy(server.login_nonce, kOld, sizeof kOld);
    server.login_nonce_len = sizeof kOld;
    const uint32_t len = static_cast<uint32_t>(body.size());
    const bool taken = take_login_nonce(&server, body.empty() ? nullptr : body.data(), len);
    const uint32_t n = len >= 18 ? get_be16(body.data() + 16) : 0;
    check(taken == (len >= 24 && 24 + n <= len && n <= 128));
    if (taken) {
        check(server.login_nonce_len == n);
        check(std::memcmp(server.login_nonce, body.data() + 24, n) == 0);
    } else {
        check(server.login_nonce_len == sizeof kOld);
        check(std::memcmp(server.login_nonce, kOld, sizeof kOld) == 0);
    }
}

void authorize_request(const std::vector<uint8_t> &req) {
    const uint32_t len = static_cast<uint32_t>(req.size());
    const uint32_t st = check_authorize_user_request(req.empty() ? nullptr : req.data(), len);
    if (len < AA_REQ_FIXED) {
        check(st == 129);
        return;
    }
    const uint64_t pw = get_be32(req.data() + AA_REQ_PSWD_LEN_AT);
    const uint64_t sig = get_be32(req.data() + AA_REQ_SIG_LEN_AT);
    const uint64_t ud = get_be32(req.data() + AA_REQ_UDATA_LEN_AT);
    check((st == 0) == (AA_REQ_FIXED + pw + sig + ud <= len));
    if (st != 0) {
        check(st == 129);
        return;
    }
    // Placed as the operation places them.
    const uint8_t *p = req.data() + AA_REQ_FIXED;
    std::vector<uint8_t> password(p, p + pw), signature(p + pw, p + pw + sig),
        udata(p + pw + sig, p + pw + sig + ud);
    check(password.size() + signature.size() + udata.size() + AA_REQ_FIXED <= len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
    if (len < 1) return 0;
    const std::vector<uint8_t> body(in + 1, in + len);
    if (in[0] & 1)
        authorize_request(body);
    else
        nonce_answer(body);
    return 0;
}
