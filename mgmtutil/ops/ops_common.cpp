// The per-server operation pattern and its two message forms.
#include "ops_common.h"

#include <cstdio>

#include "client_helpers.h"
#include "request_channel.h"
#include "sessions.h"
#include "zym2_status.h"

namespace amberw {

// cmd_ctx is shared by all operations, so each one calls this before its SDK calls or they would
// go to the server chosen last. A null server also clears the end-to-end choice.
void select_server(ServerConn *s) {
    cmd_ctx.server = s;
    cmd_ctx.use_e2e = s ? server_uses_e2e(s) : 0;
}

// Gives an empty string, not null, since the result goes straight into %s.
const char *server_host(const ServerConn *s) {
    return s && s->config ? s->config->hostname : "";
}

int own_request(ServerConn *s, uint16_t opcode, const Bytes &body, uint32_t answer_len,
                Bytes *answer) {
    if (!s) return -1;
    select_server(s);
    ApiRequest r{};
    r.opcode = opcode;
    r.req_class = 0;
    r.sess_handle = s->session_handle;
    r.timeout_s = kOpTimeoutMs / 1000;
    // These fields hold 16 bits, so the body and answer_len must each stay below 65,536.
    r.dlen = r.param1 = static_cast<uint16_t>(body.size());
    r.rlen = r.param2 = static_cast<uint16_t>(answer_len);
    // The request takes bare, writable pointers. This copy and the out buffer must therefore live
    // until server_do_op returns.
    Bytes in(body);
    if (!in.empty()) {
        r.in_ptr[0] = in.data();
        r.in_size[0] = static_cast<uint32_t>(in.size());
        r.n_in = 1;
    }
    Bytes out(answer_len);
    r.out_ptr[0] = out.data();
    r.out_size[0] = answer_len;
    r.n_out = 1;
    return server_do_op(s, &r, kModeRecord, cmd_ctx.use_e2e, 0, answer, MSG_CLASS_MGMT, opcode,
                        kOpTimeoutMs, nullptr);
}

// min must be at least 4, because the status word is read once the length check has passed.
int answer_verdict(int rc, const Bytes &answer, size_t min, const AnswerLines &lines) {
    if (rc != 0) {
        std::printf(lines.transport_fmt, result_to_string(rc));
        return rc;
    }
    if (answer.size() < min) {
        std::printf("%s\n", lines.short_line);
        return -1;
    }
    uint32_t status = get_be32(answer.data());
    if (status != 0) std::printf(lines.status_fmt, Zym2ResultAsString(status));
    // 0x40000101 comes back as the positive 1073742081; a status with the top bit set turns
    // negative. Callers should test for nonzero, not for a sign.
    return static_cast<int>(status);
}

void print_failed(int single, const ServerConn *s, const char *op, const char *text) {
    // A null server is printed as id -1 with an empty host.
    if (single)
        std::printf("%s failed: %s\n", op, text);
    else
        std::printf("%s failed on server %d(%s): %s\n", op, s ? s->id : -1, server_host(s), text);
}

void print_success(int single, const ServerConn *s, const char *op) {
    if (single)
        std::printf("%s success\n", op);
    else
        std::printf("%s success on server %d(%s)\n", op, s ? s->id : -1, server_host(s));
}

int report_result(int single, const ServerConn *s, const char *op, uint32_t rc) {
    if (rc != 0)
        print_failed(single, s, op, Zym2ResultAsString(rc));
    else
        print_success(single, s, op);
    return static_cast<int>(rc);
}

}  // namespace amberw
