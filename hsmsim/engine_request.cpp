// The frame checks and key lookup of the crypto-engine handlers.
#include "engine_request.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "key_ops.h"

namespace hsmsim {

// Reads an engine request's input front to back and settles whether the request may go on. The
// reader keeps one offset that moves only when a take succeeds, so a short field leaves the
// position where it was. engine_caller comes first, since the KeyCaller it fills is what the key
// and context lookups ask for. A false or null result from these checks means the answer already
// holds its failure status, so the handler has only to return.
bool InputReader::take(size_t n, const uint8_t **p) {
    if (n > left()) return false;
    *p = data_.data() + at_;
    at_ += n;
    return true;
}

bool InputReader::take(size_t n, Bytes *out) {
    const uint8_t *p = nullptr;
    // A short input returns before the assign, so *out keeps its old contents.
    if (!take(n, &p)) return false;
    out->assign(p, p + n);
    return true;
}

bool InputReader::take_be64(uint64_t *v) {
    const uint8_t *p = nullptr;
    if (!take(8, &p)) return false;
    *v = get_be64(p);
    return true;
}

bool InputReader::take_be16(uint16_t *v) {
    const uint8_t *p = nullptr;
    if (!take(2, &p)) return false;
    *v = get_be16(p);
    return true;
}

void engine_fail(Answer &a, uint32_t status) {
    a.status = status;
    a.data.clear();
}

// The reason goes to ctx.violation alone; the answer carries just the status.
void engine_violation(CommandCtx &ctx, Answer &a, const std::string &why) {
    ctx.violation = why;
    engine_fail(a, kHsmInvalidInput);
}

bool engine_caller(CommandCtx &ctx, const Request &req, Answer &a, uint16_t want_class,
                   KeyCaller *out) {
    if (req.view.req_class != want_class) {
        engine_violation(ctx, a,
                         "opcode " + std::to_string(req.view.opcode) + " of class " +
                             std::to_string(req.view.req_class) + ", not " +
                             std::to_string(want_class));
        return false;
    }
    if (req.data.size() > kEngineInputLimit) {
        engine_violation(ctx, a, std::to_string(req.data.size()) + " input bytes");
        return false;
    }
    if (key_caller(ctx, req, a, 0, out)) return true;
    // Keeps the status key_caller set and drops whatever payload it may have left.
    engine_fail(a, a.status);
    return false;
}

namespace {

KeyObject *engine_key_of(CommandCtx &ctx, const KeyCaller &c, const Request &req, uint64_t handle,
                         std::initializer_list<uint32_t> types, Answer &a) {
    // Plain requests of the management utility carry no key handle in
    // their request part; where one is given it must be the input's.
    if (req.view.key_handle && req.view.key_handle != handle) {
        engine_violation(ctx, a,
                         "key-handle input " + std::to_string(handle) + ", request names " +
                             std::to_string(req.view.key_handle));
        return nullptr;
    }
    KeyObject *obj = named_object(ctx, c, handle, a, 0);
    if (!obj) {
        engine_fail(a, a.status);
        return nullptr;
    }
    // Class and type are tested before any usage flag, so a key of the wrong kind gets
    // kHsmKeyNotValid even if its usage would be refused too. An empty type list refuses every
    // key.
    if (obj->key_class != kClassSecret ||
        std::find(types.begin(), types.end(), obj->key_type) == types.end()) {
        engine_fail(a, kHsmKeyNotValid);
        return nullptr;
    }
    return obj;
}

}  // namespace

KeyObject *engine_key(CommandCtx &ctx, const KeyCaller &c, const Request &req, uint64_t handle,
                      std::initializer_list<uint32_t> types, uint32_t usage, Answer &a) {
    // Passing the same usage twice turns the either-or test into a test of that one flag.
    return engine_key_either(ctx, c, req, handle, types, usage, usage, a);
}

KeyObject *engine_key_either(CommandCtx &ctx, const KeyCaller &c, const Request &req,
                             uint64_t handle, std::initializer_list<uint32_t> types,
                             uint32_t usage1, uint32_t usage2, Answer &a) {
    KeyObject *obj = engine_key_of(ctx, c, req, handle, types, a);
    // One of the two usages is enough; the key is refused only when both are off.
    if (obj && !obj->is_true(usage1) && !obj->is_true(usage2)) {
        engine_fail(a, kHsmNotPermitted);
        return nullptr;
    }
    return obj;
}

std::shared_ptr<EngineContext> engine_context(CommandCtx &ctx, const KeyCaller &c,
                                              const Request &req, Answer &a) {
    std::shared_ptr<EngineContext> e;
    // The context must belong to the caller's registration before its engine record is fetched. A
    // foreign context and one without a record end in the same status, so the answer does not tell
    // them apart.
    if (ctx.state.context_session(req.view.context, *c.reg))
        e = ctx.state.context_engine(req.view.context);
    if (!e) engine_fail(a, kHsmInvalidHandle);
    return e;
}

bool take_initial_value(CommandCtx &ctx, InputReader &in, uint32_t hash_type, Answer &a) {
    EngineBytes h0 = initial_hash_value(hash_type);
    const uint8_t *p = nullptr;
    if (h0.empty()) return true;
    // The value is consumed even when it differs from the standard one; a hash type without an
    // initial value returned above with nothing taken.
    if (in.take(h0.size(), &p) && same_bytes(p, h0.data(), h0.size())) return true;
    engine_violation(
        ctx, a,
        "initial hash value of type " + std::to_string(hash_type) + " is not the standard one");
    return false;
}

uint32_t single_output(const Request &req) {
    return output_capacity(req.view, 0, 0);
}

}  // namespace hsmsim
