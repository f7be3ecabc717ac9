// Session start on a server (appInit, openSession, partition information,
// FIPS and payment-mode agreement), closeSession, AuthorizeSession and the
// SDK queries the mode selection needs.
#include "sessions.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "client_helpers.h"
#include "request_channel.h"
#include "server_table.h"
#include "zym2_certs.h"
#include "zym2_info.h"
#include "zym2_status.h"

namespace amberw {

// Both modes start at -1, which no uint8_t reading can equal, so -1 means no server has set them
// yet. The first server that reports a mode fixes it for the process, and init_to_hsm then refuses
// servers that differ.
int g_fips_state = -1;
int g_awpay_state = -1;

namespace {

// Passed to server_do_op in milliseconds and stored in the request record as 120 seconds.
constexpr int kSessionTimeoutMs = 120000;
constexpr uint32_t kBadNonce = 0x44400085, kSessionsNoMemory = 0x40000101;
// Each size is both the reply length put in the request and the shortest body accepted, so the
// fixed offsets read later lie inside the body.
constexpr size_t kAppInitReply = 152, kOpenReply = 20, kCloseReply = 16, kAuthReply = 16;

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A management request record with its buffers and both length pairs.
ApiRequest record(uint16_t opcode, uint32_t handle, uint16_t p1, uint16_t p2, uint16_t dlen,
                  uint16_t rlen) {
    ApiRequest r{};
    r.opcode = opcode;
    r.req_class = 0;
    r.sess_handle = handle;
    r.param1 = p1;
    r.param2 = p2;
    r.dlen = dlen;
    r.rlen = rlen;
    r.timeout_s = kSessionTimeoutMs / 1000;
    return r;
}

// Only the pointer is stored, so the caller's buffer must outlive the run() call. Buffers are
// added in the order they are to follow each other in the request.
void add_in(ApiRequest &r, void *p, uint32_t len) {
    r.in_ptr[r.n_in] = p;
    r.in_size[r.n_in] = len;
    ++r.n_in;
}

void add_out(ApiRequest &r, void *p, uint32_t len) {
    r.out_ptr[r.n_out] = p;
    r.out_size[r.n_out] = len;
    ++r.n_out;
}

// The reply is parsed from `body`; the callers here never read the out buffers they register.
int run(ServerConn *s, ApiRequest &r, int use_e2e, Bytes *body) {
    return server_do_op(s, &r, kModeRecord, use_e2e, 0, body, class_char(r.req_class), r.opcode,
                        kSessionTimeoutMs, nullptr);
}

// The nonce as the element openSession and closeSession carry.
std::vector<uint8_t> nonce_tlv(const NonceBlock &n) {
    // Twelve bytes of header, three big-endian words (1, 1, length), then the nonce: a 32-byte
    // nonce gives 44 bytes.
    std::vector<uint8_t> tlv(12 + n.nonce_len);
    put_be32(tlv.data(), 1);
    put_be32(tlv.data() + 4, 1);
    put_be32(tlv.data() + 8, n.nonce_len);
    std::memcpy(tlv.data() + 12, n.nonce, n.nonce_len);
    return tlv;
}

// Lines a session command prints for a failed answer.
struct AnswerLines {
    const char *transport;  // with result_to_string of the transport's code
    // Printed as plain text with a newline added, while the other two are printf formats that must
    // hold exactly one %s.
    const char *short_answer;
    const char *status;  // with the HSM status text
};

// The verdict on a session command's answer: the transport's code, -1 for
// an answer shorter than `min`, else the big-endian reply word; each
// failure after its line.
int answer_verdict(int rc, const Bytes &body, size_t min, const AnswerLines &lines) {
    if (rc != 0) {
        std::printf(lines.transport, result_to_string(rc));
        return rc;
    }
    if (body.size() < min) {
        std::printf("%s\n", lines.short_answer);
        return -1;
    }
    uint32_t status = get_be32(body.data());
    if (status != 0) std::printf(lines.status, Zym2ResultAsString(status));
    return static_cast<int>(status);
}

// The first value seen becomes the reference and a mismatch leaves it unchanged. With 2 stored, a
// later 2 passes, while a 3 prints the error and returns false.
bool agree(int *global, uint8_t value, const char *what) {
    if (*global == -1) {
        *global = value;
        return true;
    }
    if (*global == value) return true;
    std::fprintf(stderr, "\nError: %s: Incorrect %s state: %u received. Expected %s state: %d\n\n",
                 "init_to_hsm", what, value, what, *global);
    return false;
}

}  // namespace

int appInitCommand(ServerConn *s) {
    // The name field is 16 bytes at offset 16 of a zeroed block, so 15 characters at most leave a
    // terminating zero.
    if (strnlen(s->partition_name, sizeof s->partition_name) > 15) {
        std::printf("\nappInit failed: invalid partition\n");
        return -1;
    }
    uint8_t in[32] = {};
    in[8] = 0x00;
    in[9] = 0x10;
    in[10] = static_cast<uint8_t>(s->config->nonce_size >> 8);
    in[11] = static_cast<uint8_t>(s->config->nonce_size);
    std::memcpy(in + 16, s->partition_name, strnlen(s->partition_name, 15));
    uint8_t out[kAppInitReply] = {};
    // Handle 0, since no session exists yet.
    ApiRequest r = record(146, 0, 32, kAppInitReply, 32, kAppInitReply);
    add_in(r, in, sizeof in);
    add_out(r, out, sizeof out);
    Bytes body;
    int rc = run(s, r, 0, &body);
    if (rc != 0) {
        std::printf("\nappInit failed: %s\n", result_to_string(rc));
        return rc;
    }
    if (body.size() < kAppInitReply) {
        std::printf("\nappInit failed: invalid response from server\n");
        return -1;
    }
    uint32_t status = get_be32(body.data());
    // Big-endian nonce length: bytes 0x00 0x20 mean 32.
    uint16_t len = static_cast<uint16_t>((body[20] << 8) | body[21]);
    // Keeps the copy below from overrunning the session's nonce buffer. It is tested only on
    // success so that the HSM's own error code is not replaced.
    if (status == 0 && len > sizeof s->sess.nonce.nonce) status = kBadNonce;
    if (status != 0) {
        std::printf("\nappInit failed: %s\n", Zym2ResultAsString(status));
        return static_cast<int>(status);
    }
    // Kept in wire byte order, which is why openSessionCommand passes it through get_be32 before
    // masking.
    std::memcpy(&s->sess.app_id, body.data() + 16, 4);
    s->sess.nonce.nonce_len = len;
    std::memcpy(s->sess.nonce.nonce, body.data() + 24, len);
    return 0;
}

// Needs the app_id and nonce that appInitCommand stored.
int openSessionCommand(ServerConn *s) {
    uint8_t wire[4];
    std::memcpy(wire, &s->sess.app_id, 4);
    // Keeps bits 14 to 29 only: 0x0102c005 becomes 0x0102c000. The result serves as the request's
    // handle and goes into the body too.
    uint32_t app = get_be32(wire) & 0x3fffc000u;
    uint8_t in0[36] = {};
    put_be32(in0 + 16, 2);
    in0[20] = 0;
    in0[21] = 1;
    put_be32(in0 + 28, app);
    std::vector<uint8_t> tlv = nonce_tlv(s->sess.nonce);
    uint8_t out[kOpenReply] = {};
    // The data length covers both input buffers: 36 fixed bytes, 12 of nonce header and the nonce,
    // so 80 for a 32-byte nonce.
    ApiRequest r = record(36, app, 36, kOpenReply,
                          static_cast<uint16_t>(s->sess.nonce.nonce_len + 48), kOpenReply);
    add_in(r, in0, sizeof in0);
    add_in(r, tlv.data(), static_cast<uint32_t>(tlv.size()));
    add_out(r, out, sizeof out);
    Bytes body;
    const AnswerLines lines = {"\nopenSession failed: %s\n",
                               "\nopenSession failed: invalid response from server",
                               "\nopenSession failed: %s\n"};
    if (int rc = answer_verdict(run(s, r, 0, &body), body, kOpenReply, lines)) return rc;
    // session_id keeps the raw wire bytes, while session_handle holds the same word in host order
    // for later requests.
    std::memcpy(&s->sess.session_id, body.data() + 16, 4);
    s->session_handle = get_be32(body.data() + 16);  // device index 0 in bits 31-30
    return 0;
}

int closeSessionCommand(ServerConn *s) {
    uint8_t in0[20] = {};
    const NonceBlock &n = s->sess.nonce;
    std::vector<uint8_t> tlv;
    // A 4-byte nonce fits inside the fixed block and `tlv` stays empty; any other length travels
    // as a second buffer.
    if (n.nonce_len == 4)
        std::memcpy(in0 + 8, n.nonce, 4);
    else
        tlv = nonce_tlv(n);
    uint8_t out[kCloseReply] = {};
    // The mask drops the device index in bits 31-30. The data length is 20 alone, or 64 with a
    // 32-byte nonce.
    ApiRequest r = record(38, s->session_handle & 0x3fffffff, 20, kCloseReply,
                          static_cast<uint16_t>(20 + tlv.size()), kCloseReply);
    add_in(r, in0, sizeof in0);
    if (!tlv.empty()) add_in(r, tlv.data(), static_cast<uint32_t>(tlv.size()));
    add_out(r, out, sizeof out);
    Bytes body;
    const AnswerLines lines = {"closeSession failed: %s\n",
                               "closeSession failed: invalid response from server",
                               "closeSession failed: %s \n"};
    if (int rc = answer_verdict(run(s, r, 0, &body), body, kCloseReply, lines)) return rc;
    // Cleared only after the HSM confirms, so a failed close leaves the handle in place.
    s->session_handle = 0;
    s->sess.session_id = 0;
    return 0;
}

// Unlike open and close, the caller chooses whether this goes end to end. Transport and HSM
// failures share one printed line, so answer_verdict is not used.
int AuthorizeSession(ServerConn *s, uint32_t value, int use_e2e) {
    uint32_t handle = s->session_handle & 0x3fffffff;
    uint8_t in[24] = {};
    put_be32(in + 12, handle);
    put_be32(in + 20, value);
    uint8_t out[kAuthReply] = {};
    ApiRequest r = record(221, handle, 24, kAuthReply, 24, kAuthReply);
    add_in(r, in, sizeof in);
    add_out(r, out, sizeof out);
    Bytes body;
    int rc = run(s, r, use_e2e, &body);
    if (rc == 0 && body.size() < kAuthReply) {
        std::printf("AuthorizeSession failed: invalid response from server\n");
        return -1;
    }
    if (rc == 0) rc = static_cast<int>(get_be32(body.data()));
    if (rc != 0) std::printf("AuthorizeSession failed: %s\n", result_to_string(rc));
    return rc;
}

int getPartitionInfo(ServerConn *s, const char *name, void *info_out) {
    if (!s || !name || !info_out) {
        std::printf("%s: Invalid arguments\n", "getPartitionInfo");
        return -1;
    }
    // The SDK call takes only a session handle, so the server and mode must be put in cmd_ctx
    // before it.
    cmd_ctx.server = s;
    cmd_ctx.use_e2e = server_uses_e2e(s);
    // The name need not be terminated, as at most 16 characters are counted. `info_out` must point
    // to a PartitionInfo.
    uint32_t rc =
        Zym2GetPartitionInfo(s->session_handle, name, static_cast<uint32_t>(strnlen(name, 16)),
                             static_cast<PartitionInfo *>(info_out));
    if (rc != 0)
        std::printf("\ngetPartitionInfo failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// Answers only whether the SDK can fetch the certificate: its bytes land in a scratch buffer that
// is dropped, and the caller gets the status code.
int kstMgmtFindCert(ServerConn *s, uint32_t cert_type) {
    std::vector<uint8_t> scratch(4096);
    uint32_t len = static_cast<uint32_t>(scratch.size());
    cmd_ctx.server = s;
    cmd_ctx.use_e2e = server_uses_e2e(s);
    return static_cast<int>(Zym2GetCert(s->session_handle, cert_type, scratch.data(), &len));
}

int init_to_hsm(ServerConn *s) {
    // The reset below wipes the old app id, nonce and session id, but quiet_handshake has to
    // survive it.
    uint32_t quiet = s->sess.quiet_handshake;
    s->sess = SessionFields{};
    s->sess.quiet_handshake = quiet;
    // The order is fixed: appInit supplies the nonce and app id for openSession, whose handle the
    // partition query then uses.
    if (int rc = appInitCommand(s)) return rc;
    if (int rc = openSessionCommand(s)) return rc;
    s->flags &= static_cast<uint8_t>(~2u);
    if (int rc = getPartitionInfo(s, s->partition_name, s->partition_info)) return rc;
    uint8_t fips = partition_fips_state(s), awpay = partition_awpay_state(s);
    // A FIPS reading of 255 is neither compared nor recorded, so it cannot become the reference;
    // the awpay state has no such exception.
    if (fips != 255 && !agree(&g_fips_state, fips, "fips")) return -1;
    if (!agree(&g_awpay_state, awpay, "awpay")) return -1;
    return 0;
}

int login_hsm(ServerConn *s) {
    int rc = init_to_hsm(s);
    if (rc != 0) {
        std::printf("login_hsm failed\n");
        return rc;
    }
    // Frees the array of an earlier login, so logging in again does not leak; deleting null is
    // harmless.
    delete[] s->key_handles;
    // The nothrow form returns null on failure, which the next check turns into a status code. The
    // slots are uninitialised, and the zero count marks none as valid.
    s->key_handles = new (std::nothrow) uint64_t[kKeyHandleSlots];
    if (!s->key_handles) return static_cast<int>(kSessionsNoMemory);
    s->key_handle_count = 0;
    s->limited_mode = 0;
    return 0;
}

}  // namespace amberw
