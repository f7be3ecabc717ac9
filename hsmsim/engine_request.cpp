// The engine commands' shared readers and answers.
#include "engine_request.h"

#include "byte_order.h"
#include "key_access.h"

namespace hsmsim {

const uint8_t *EngineInput::take(size_t n) {
    if (n > left()) return nullptr;
    const uint8_t *p = data_.data() + at_;
    at_ += n;
    return p;
}

bool EngineInput::take_u64(uint64_t *v) {
    const uint8_t *p = take(8);
    if (!p) return false;
    *v = get_be64(p);
    return true;
}

void engine_fail(Answer &a, uint32_t status) {
    a.status = status;
    a.data.clear();
}

KeyObject *engine_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a,
                      KeyCaller *caller) {
    KeyCaller c;
    KeyObject *obj = key_caller(ctx, req, a, 0, &c) ? named_object(ctx, c, handle, a, 0) : nullptr;
    if (!obj) a.data.clear();
    if (caller) *caller = c;
    return obj;
}

EngineContext *engine_context(CommandCtx &ctx, const Request &req, Answer &a) {
    Registration *reg = ctx.conn.reg.get();
    EngineContext *e = reg && ctx.state.context_session(req.view.context, *reg)
                           ? ctx.state.engine_context(req.view.context)
                           : nullptr;
    if (!e) engine_fail(a, kHsmInvalidHandle);
    return e;
}

void prefixed_answer(Answer &a, const uint8_t *out, size_t len, uint32_t capacity) {
    a.data.assign(2, 0);
    put_be16(a.data.data(), static_cast<uint16_t>(len));
    if (len > capacity) {
        a.status = kHsmBufferSmall;
        return;
    }
    a.data.insert(a.data.end(), out, out + len);
}

bool has_length_word(const RequestView &v, uint32_t plain_rlen) {
    if (v.attest) return true;
    if (!v.outs.empty()) return v.outs[0] == 2 && v.rlen != plain_rlen;
    return v.rlen != plain_rlen;
}

}  // namespace hsmsim
