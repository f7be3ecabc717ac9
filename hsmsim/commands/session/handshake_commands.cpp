// Plain commands of the server handshake: keep-alive, version, 0xF4 (server
// details), 0xF5 (worker init), registration (146), the e2e handshake
// messages 'K', 'C', 'E', and the renegotiation start 'A'. Handlers run on
// the node's loop thread and only build answers and advance the stage.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "e2e_packet.h"

namespace hsmsim {

namespace {

constexpr uint8_t kDaemonVersion[8] = {2, 9, 7, 2, 0, 0, 0, 0};
constexpr uint32_t kVersionMismatch = ZYM2_ERR_VERSION_MISMATCH;
constexpr size_t kDetailsLen = 64, kRegisterLen = 152, kInitLen = 108, kIdLen = 48;

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

void ping(CommandCtx &, const Request &, Answer &a) {
    a.msg_type = kMsgPing;
}

void version(CommandCtx &ctx, const Request &req, Answer &a) {
    if (ctx.conn.role != Role::Utility) ctx.conn.role = Role::Management;
    ctx.conn.stage = Stage::VersionDone;
    a.data.assign(8, 0);
    std::memcpy(a.data.data(), ctx.cfg.version, 5);
    if (req.data.size() != 8 || std::memcmp(req.data.data(), kDaemonVersion, 8) != 0) {
        ctx.violation = "daemon version is not 2.9.7.2";
        a.status = kVersionMismatch;
    }
}

// The partition key is a property of the partition, the same on every node.
void derive_pek(const std::string &partition, uint8_t out[32]) {
    std::string seed = "hsmsim partition key " + partition;
    unsigned int len = 32;
    EVP_Digest(seed.data(), seed.size(), out, &len, EVP_sha256(), nullptr);
}

void server_details(CommandCtx &ctx, const Request &req, Answer &a) {
    bool utility = ctx.conn.role == Role::Utility;
    // The utility sends a client value in bytes 0-7; the daemon sends none.
    size_t zero_from = utility ? 8 : 0;
    if (req.data.size() != kIdLen || !all_zero(req.data.data() + zero_from, kIdLen - zero_from))
        ctx.violation = utility ? "0xF4 body is not a client value and 40 zero bytes"
                                : "0xF4 body is not 48 zero bytes";
    if (utility && req.data.size() >= 8) {
        std::memcpy(&ctx.conn.client_value, req.data.data(), 8);
        ctx.acted = "client value " + std::to_string(ctx.conn.client_value);
    }
    auto reg = ctx.state.create_registration(ctx.cfg.partition);
    derive_pek(reg->partition, reg->pek);
    ctx.conn.reg = reg;
    ctx.conn.stage = Stage::DetailsDone;
    a.data.assign(kDetailsLen, 0);
    std::strncpy(reinterpret_cast<char *>(a.data.data()), ctx.cfg.partition.c_str(), 15);
    put_le32(a.data.data() + 16, ctx.cfg.node_id);
    put_le32(a.data.data() + 20, ctx.cfg.zone_id);
    std::memcpy(a.data.data() + 24, reg->pek, 32);
    std::memcpy(a.data.data() + 56, &reg->token, 8);
}

void worker_init(CommandCtx &ctx, const Request &req, Answer &a) {
    ctx.conn.role = Role::Worker;
    uint64_t token = 0;
    if (req.data.size() != kIdLen || !all_zero(req.data.data() + 8, kIdLen - 8)) {
        ctx.violation = "0xF5 body is not the token and 40 zero bytes";
        a.status = kHsmInvalidInput;
        return;
    }
    std::memcpy(&token, req.data.data(), 8);
    auto reg = ctx.state.find_by_token(token);
    if (!reg) {
        ctx.violation = "0xF5 carries an unknown daemon token";
        a.status = kHsmInvalidInput;
        return;
    }
    if (!reg->master_authorized) ctx.violation = "worker came before the master session was ready";
    ctx.conn.reg = reg;
    ctx.conn.stage = Stage::Registered;
}

// Registration input: 8 zero; LE u16 0x1000 when the nonce is longer than 4;
// BE u16 nonce size; 4 zero; partition name (16).
bool check_register(CommandCtx &ctx, const Request &req, uint16_t *nonce_size, uint32_t *status) {
    RequestBody rb;
    std::string why;
    *status = kHsmInvalidInput;
    if (!parse_request_body(req.hdr, req.data, &rb, &why)) {
        ctx.violation = "registration: " + why;
        return false;
    }
    const uint8_t *in = rb.input.data();
    if (rb.part.n_in != 1 || rb.part.n_out != 1 || rb.part.dlen != 32 || rb.part.rlen != 152 ||
        rb.part.param1 != 32 || rb.part.param2 != 152 || rb.part.req_class != REQ_CLASS_MGMT ||
        rb.input.size() != 32 || rb.out[0].len != 152) {
        ctx.violation = "registration request part, parameters or buffers are not 32 in / 152 out";
        return false;
    }
    uint16_t size = get_be16(in + 10);
    if (size == 0) size = 128;
    uint16_t marker = get_le16(in + 8);
    // The utility writes the marker whatever its nonce size.
    uint16_t want = size > 4 || ctx.conn.role == Role::Utility ? 0x1000 : 0;
    if (!all_zero(in, 8) || !all_zero(in + 12, 4) || size < 4 || size > 128 || marker != want) {
        ctx.violation = "registration input malformed (nonce size " + std::to_string(size) + ")";
        return false;
    }
    std::string name(reinterpret_cast<const char *>(in + 16),
                     strnlen(reinterpret_cast<const char *>(in + 16), 16));
    if (name != ctx.cfg.partition || name != ctx.conn.reg->partition) {
        ctx.violation = "registration names partition \"" + name + "\"";
        *status = kHsmInvalidPartition;
        return false;
    }
    *nonce_size = size;
    return true;
}

void register_app(CommandCtx &ctx, const Request &req, Answer &a) {
    a.data.assign(kRegisterLen, 0);
    uint16_t size = 0;
    uint32_t status = 0;
    if (!check_register(ctx, req, &size, &status)) {
        put_be32(a.data.data(), status);
        return;
    }
    if (ctx.conn.stage != Stage::DetailsDone) {
        // The utility's registration after a zeroize replaces the old one,
        // only once the new one is known to be sound: a refused one leaves
        // the connection as it was.
        auto fresh = ctx.state.create_registration(ctx.cfg.partition);
        derive_pek(fresh->partition, fresh->pek);
        ctx.state.drop_registration(ctx.conn.reg->token);
        ctx.conn.reg = fresh;
    }
    Registration &reg = *ctx.conn.reg;
    reg.app_id = ctx.state.next_app_id();
    uint8_t *d = a.data.data();
    RAND_bytes(d + 24, size);
    if (size == 4) {
        for (int i = 0; i < 4; ++i) d[24 + i] |= 1;  // a zero short nonce would mean "none"
        std::memcpy(d + 4, d + 24, 4);
    }
    put_be32(d + 16, reg.app_id);
    put_be16(d + 20, size);
    // Session opening, closing and password blocks name this nonce.
    reg.nonce.assign(d + 24, d + 24 + size);
    reg.login_nonce.clear();
    ctx.conn.stage = Stage::Registered;
}

void e2e_init(CommandCtx &ctx, const Request &req, Answer &a) {
    a.msg_type = 'J';
    a.e2e_msg = kE2eHandshake;
    ConnState &c = ctx.conn;
    bool master = c.role == Role::Management || c.role == Role::Utility;
    const uint8_t *b = req.data.data();
    const char *suite = reinterpret_cast<const char *>(b + 5);
    size_t suite_len = req.data.size() == kInitLen ? strnlen(suite, kInitLen - 5) : 0;
    if (req.hdr.e2e_msg != kE2eHandshake) {
        ctx.violation = "'K' without the e2e handshake marker";
    } else if (master && c.stage != Stage::Registered) {
        ctx.violation = "second 'K' on the management connection";
    } else if (req.data.size() != kInitLen || suite_len == kInitLen - 5) {
        ctx.violation = "'K' body is not 108 bytes with a terminated suite";
    } else if (get_le32(b) != c.reg->app_id) {
        ctx.violation = "'K' application id is not the one issued (byte order?)";
    } else if (b[4] != (master ? 1 : 0)) {
        ctx.violation = "'K' master flag does not match the connection";
    } else if (!is_e2e_suite(std::string(suite, suite_len)) ||
               !all_zero(b + 5 + suite_len, kInitLen - 5 - suite_len)) {
        ctx.violation = "'K' suite not accepted or padding not zero";
    }
    if (!ctx.violation.empty()) {
        a.status = kHsmInvalidInput;
        return;
    }
    std::string err;
    auto session = E2eServerSession::create(ctx.e2e_ctx, std::string(suite, suite_len), &err);
    if (!session) {
        ctx.violation = err;
        a.status = kHsmInvalidInput;
        return;
    }
    if (c.session) ctx.state.drop_session(c.session);
    c.e2e = std::move(session);
    c.session = ctx.state.new_session(&c);
    c.inbox.reset();
    c.send_seq = 0;
    c.swap_held.clear();
    if (master) c.reg->master_session = c.session;
    c.stage = Stage::E2eInit;
    a.data.resize(4);
    put_le32(a.data.data(), c.session);
}

// 'C' -> 'D' and 'E' -> 'G': the client's flight in, the server's out. A
// failed handshake answers with what the server wrote (its alert) and waits
// for a new 'K'.
void e2e_flight(CommandCtx &ctx, const Request &req, Answer &a, uint8_t answer, Stage next) {
    a.msg_type = answer;
    a.e2e_msg = kE2eHandshake;
    std::string err;
    if (req.hdr.e2e_msg != kE2eHandshake) {
        ctx.violation = "e2e flight without the e2e handshake marker";
        a.status = kHsmInvalidInput;
        return;
    }
    if (ctx.conn.e2e->take_flight(req.data.data(), req.data.size(), &a.data, &err)) {
        ctx.conn.stage = next;
        return;
    }
    ctx.violation = err;
    ctx.conn.stage = Stage::Registered;
    if (a.data.empty()) a.status = kHsmInvalidInput;
}

void e2e_hello(CommandCtx &ctx, const Request &req, Answer &a) {
    e2e_flight(ctx, req, a, 'D', Stage::E2eHello);
}

void e2e_finish(CommandCtx &ctx, const Request &req, Answer &a) {
    e2e_flight(ctx, req, a, 'G', Stage::E2eReady);
    if (ctx.conn.stage == Stage::E2eReady && a.data.size() != 51)
        ctx.violation =
            "server's last flight is " + std::to_string(a.data.size()) + " bytes, not 51";
}

// Utility channel: server status (35) answers its status only.
void server_status(CommandCtx &, const Request &, Answer &) {}

// Utility channel: the cluster membership (39), every node with its ports.
void utility_cluster_info(CommandCtx &ctx, const Request &, Answer &a) {
    if (ctx.node) a.data = ctx.node->utility_cluster_info(ctx.node->self);
}

// Utility channel: 249 hands the partition a new password key (the 32
// bytes at 13) for the password blocks that follow (after the commit, when
// a restore runs); nothing is answered. After a PEK exchange (29) it must be
// the key both ends derived.
void password_key(CommandCtx &ctx, const Request &req, Answer &a) {
    a.none = true;
    if (req.data.size() != kIdLen || !ctx.conn.reg) {
        ctx.violation = "249 body of " + std::to_string(req.data.size()) + " bytes";
        return;
    }
    // During a restore the key belongs to the partition being restored: it
    // takes effect when the restore commits.
    auto &restoring = ctx.state.backup().restoring;
    auto run = restoring.find(ctx.conn.reg->partition);
    if (run != restoring.end() && run->second.staging &&
        run->second.registration == ctx.conn.reg->id) {
        std::array<uint8_t, 32> pek;
        std::memcpy(pek.data(), req.data.data() + 13, 32);
        run->second.pek = pek;
        ctx.acted = "password key (staged)";
        return;
    }
    const uint8_t *pushed = req.data.data() + 13;
    if (ctx.conn.reg->pek_derived && CRYPTO_memcmp(ctx.conn.reg->pek, pushed, 32) != 0) {
        ctx.violation = "249 key differs from the PEK derived by 29";
        return;
    }
    std::memcpy(ctx.conn.reg->pek, pushed, 32);
    ctx.acted = "password key";
}

// The daemon's answer to '@': the HSM answers 'A' and lets the client
// renegotiate the outer TLS session.
void reneg_start(CommandCtx &, const Request &, Answer &a) {
    a.msg_type = 'A';
}

constexpr CommandRow kHandshakeRows[] = {
    {.msg_type = kMsgPing,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = kAnyStage,
     .flags = 0,
     .step = Step::Ping,
     .handler = &ping},
    {.msg_type = kMsgVersion,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::Fresh),
     .flags = 0,
     .step = Step::Version,
     .handler = &version},
    {.msg_type = kMsgServerDetails,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::VersionDone),
     .flags = 0,
     .step = Step::ServerDetails,
     .handler = &server_details},
    {.msg_type = kMsgWorkerInit,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::Fresh),
     .flags = 0,
     .step = Step::WorkerInit,
     .handler = &worker_init},
    {.msg_type = MSG_CLASS_MGMT,
     .opcode = 146,
     .via = Via::Plain,
     .stages = stage_bit(Stage::DetailsDone),
     .flags = kOnlyManagement | kAlsoUtility | kUtilityAfterZeroize,
     .step = Step::Register,
     .handler = &register_app},
    {.msg_type = 'K',
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = kAfterRegister,
     .flags = 0,
     .step = Step::E2eInit,
     .handler = &e2e_init},
    {.msg_type = 'C',
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::E2eInit),
     .flags = 0,
     .step = Step::E2eHello,
     .handler = &e2e_hello},
    {.msg_type = 'E',
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::E2eHello),
     .flags = 0,
     .step = Step::E2eFinish,
     .handler = &e2e_finish},
    {.msg_type = 35,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = kAnyStage,
     .flags = kOnlyUtility,
     .step = Step::AnyRequest,
     .handler = &server_status},
    {.msg_type = 39,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = kAnyStage,
     .flags = kOnlyUtility,
     .step = Step::AnyRequest,
     .handler = &utility_cluster_info},
    {.msg_type = 249,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::DetailsDone) | kAfterRegister,
     .flags = kOnlyUtility,
     .step = Step::AnyRequest,
     .handler = &password_key},
    {.msg_type = 'A',
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = stage_bit(Stage::E2eReady),
     .flags = 0,
     .step = Step::AnyRequest,
     .handler = &reneg_start},
};

}  // namespace

CommandSpan handshake_commands() {
    return {kHandshakeRows, sizeof kHandshakeRows / sizeof kHandshakeRows[0]};
}

}  // namespace hsmsim
