// End-to-end commands of the handshake: authorize session (221), HSM
// information (148) and partition information (162, also asked by
// applications). Handlers run on the node's loop thread; the dispatcher has
// already checked the session.
#include <cstring>

#include "byte_order.h"
#include "admin_replies.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kAuthorizeLen = 16, kHsmInfoLen = 732, kPartitionInfoLen = 264;
constexpr uint32_t kMasterReqId = 0xFFFFFFFFu;

// The request's class and lengths; with `sized_params` its two parameters
// must repeat the input and output sizes, as the request builders set them.
bool expect_shape(CommandCtx &ctx, const Request &req, uint16_t dlen, uint16_t rlen,
                  bool sized_params) {
    const RequestView &p = req.view;
    bool params_ok = !sized_params || (p.param1 == dlen && p.param2 == rlen);
    if (p.req_class == REQ_CLASS_MGMT && p.dlen == dlen && p.rlen == rlen &&
        req.data.size() == dlen && params_ok)
        return true;
    ctx.violation = "opcode " + std::to_string(p.opcode) + " with class " +
                    std::to_string(p.req_class) + ", dlen " + std::to_string(p.dlen) + ", rlen " +
                    std::to_string(p.rlen) + ", parameters " + std::to_string(p.param1) + "/" +
                    std::to_string(p.param2);
    return false;
}

// Inner data {12 zero; BE master handle; 4 zero; ...}: the master handle
// must be this registration's master session.
bool master_handle_ok(CommandCtx &ctx, const Request &req) {
    uint32_t handle = get_be32(req.data.data() + 12) & kSessionMask;
    if (handle == ctx.conn.reg->master_session) return true;
    ctx.violation = "request names master handle " + std::to_string(handle);
    return false;
}

void authorize(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!expect_shape(ctx, req, 24, kAuthorizeLen, true))
        return fail(a, kAuthorizeLen, kHsmInvalidInput);
    if (!master_handle_ok(ctx, req)) return fail(a, kAuthorizeLen, kHsmInvalidSession);
    Registration &reg = *ctx.conn.reg;
    uint32_t target = get_be32(req.data.data() + 20) & kSessionMask;
    // The utility authorizes its connection's own session with request id 0.
    bool own =
        req.hdr.req_id == kMasterReqId || (ctx.conn.role == Role::Utility && req.hdr.req_id == 0);
    if (own) {
        if (target != reg.master_session) {
            ctx.violation = "master authorize names session " + std::to_string(target);
            return fail(a, kAuthorizeLen, kHsmInvalidSession);
        }
        reg.master_authorized = true;
    } else {
        ConnState *w = ctx.state.find_session_conn(target);
        if (!reg.master_authorized) {
            ctx.violation = "worker authorize before the master session's";
            return fail(a, kAuthorizeLen, kHsmBadState);
        }
        if (!w || w->reg.get() != &reg || w->role != Role::Worker || w->stage != Stage::E2eReady) {
            ctx.violation = "authorize names session " + std::to_string(target) +
                            ", not a ready worker of this registration";
            return fail(a, kAuthorizeLen, kHsmInvalidSession);
        }
        // Each worker connection of a daemon lives on its own event thread,
        // whose index the authorize carries.
        for (const auto &[session, index] : reg.workers) {
            if (index == static_cast<int>(req.hdr.req_id) && session != target &&
                ctx.state.find_session_conn(session)) {
                ctx.violation = "worker index " + std::to_string(req.hdr.req_id) +
                                " already belongs to session " + std::to_string(session);
                return fail(a, kAuthorizeLen, kHsmInvalidInput);
            }
        }
        w->worker_index = static_cast<int>(req.hdr.req_id);
        reg.workers[target] = w->worker_index;
    }
    a.data.assign(kAuthorizeLen, 0);
}

void hsm_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!expect_shape(ctx, req, 0, kHsmInfoLen, false))
        return fail(a, kHsmInfoLen, kHsmInvalidInput);
    a.data = hsm_info_reply(ctx, kHsmInfoLen);
}

// Any session of the partition may ask: the handle in the data is then an
// application's, which only its daemon knows, so the session the request
// came on must exist here and belong to this registration.
bool partition_session_ok(CommandCtx &ctx, const Request &req) {
    Registration *reg = ctx.conn.reg.get();
    if (reg && ctx.state.find_session(req.view.session, *reg)) return true;
    ctx.violation = "partition information on session " + std::to_string(req.view.session);
    return false;
}

void partition_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!expect_shape(ctx, req, 36, kPartitionInfoLen, true))
        return fail(a, kPartitionInfoLen, kHsmInvalidInput);
    if (!partition_session_ok(ctx, req)) return fail(a, kPartitionInfoLen, kHsmInvalidSession);
    const char *name = reinterpret_cast<const char *>(req.data.data() + 20);
    if (std::string(name, strnlen(name, 16)) != ctx.cfg.partition) {
        ctx.violation = "partition information asked for another partition";
        return fail(a, kPartitionInfoLen, kHsmInvalidPartition);
    }
    a.data.assign(kPartitionInfoLen, 0);
    put_partition_record(ctx, ctx.state.partition(ctx.cfg.partition), a.data.data() + 16);
}

constexpr CommandRow kInfoRows[] = {
    {.msg_type = MSG_CLASS_MGMT,
     .opcode = 221,
     .via = Via::E2e,
     .stages = stage_bit(Stage::E2eReady),
     .flags = kOnlyManagement | kAlsoUtility,
     .step = Step::Authorize,
     .handler = &authorize},
    {.msg_type = MSG_CLASS_MGMT,
     .opcode = 148,
     .via = Via::E2e,
     .stages = stage_bit(Stage::E2eReady),
     .flags = kNeedsAuthorized,
     .step = Step::HsmInfo,
     .handler = &hsm_info},
    // The record form; plain arrivals (a direct client, the utility before
    // it goes end to end) meet the partition family's row.
    {.msg_type = MSG_CLASS_MGMT,
     .opcode = 162,
     .via = Via::E2e,
     .stages = stage_bit(Stage::E2eReady),
     .flags = kNeedsAuthorized,
     .step = Step::PartitionInfo,
     .handler = &partition_info},
};

}  // namespace

CommandSpan info_commands() {
    return {kInfoRows, sizeof kInfoRows / sizeof kInfoRows[0]};
}

}  // namespace hsmsim
