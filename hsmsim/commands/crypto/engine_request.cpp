// The frame checks, readers, key and context lookups and answers of the
// crypto-engine handlers.
#include "engine_request.h"

#include <algorithm>
#include <chrono>

#include "byte_order.h"
#include "key_ops.h"

namespace hsmsim {

// Comparing `n` with what is left, rather than adding it to the position, keeps a huge `n` from
// wrapping around; the position never passes the end, so left() cannot underflow. The other
// readers all go through here, so a failed read leaves the position where it was.
const uint8_t *EngineInput::take(size_t n) {
    if (n > left()) return nullptr;
    const uint8_t *p = data_.data() + at_;
    at_ += n;
    return p;
}

// The pointer aims into the request's own data and is valid only as long as that is; on failure
// `*p` keeps its old value.
bool EngineInput::take(size_t n, const uint8_t **p) {
    const uint8_t *q = take(n);
    if (!q) return false;
    *p = q;
    return true;
}

// Copies the bytes, so the caller may trim them, as read_aad does to drop the padding.
bool EngineInput::take(size_t n, Bytes *out) {
    const uint8_t *p = take(n);
    if (!p) return false;
    out->assign(p, p + n);
    return true;
}

bool EngineInput::take_be64(uint64_t *v) {
    const uint8_t *p = take(8);
    if (!p) return false;
    *v = get_be64(p);
    return true;
}

bool EngineInput::take_be16(uint16_t *v) {
    const uint8_t *p = take(2);
    if (!p) return false;
    *v = get_be16(p);
    return true;
}

// Also ends steps that have no output: the digest and HMAC starts pass the update's result
// straight in, and 0 then means success with an empty payload.
void engine_fail(Answer &a, uint32_t status) {
    a.status = status;
    a.data.clear();
}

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
    // The limit is inclusive: 32752 + 1024 + 256 = 34032 bytes pass, 34033 are refused before the
    // session is looked at.
    if (req.data.size() > kEngineInputLimit) {
        engine_violation(ctx, a, std::to_string(req.data.size()) + " input bytes");
        return false;
    }
    if (key_caller(ctx, req, a, 0, out)) return true;
    // key_caller has already set the status; this keeps it and drops any payload, since engine
    // answers carry no reply header.
    engine_fail(a, a.status);
    return false;
}

namespace {

constexpr uint32_t kHsmQuorumNotApproved = 0xD5;

// A private or secret key whose use M is above 1 serves only while this
// node holds a token of the key-use service naming it for the caller, not
// timed out, with at least M approvals.
bool use_approved(const KeyCaller &c, const KeyObject &o) {
    // A `use_m` of 0 or 1 needs no token, nor does a key of another class.
    if (o.use_m <= 1 || (o.key_class != kClassPrivate && o.key_class != kClassSecret)) return true;
    if (!c.user || !c.part) return false;
    const auto now = std::chrono::steady_clock::now();
    // One token must satisfy every condition by itself. With `use_m` 3, two tokens of 2 approvers
    // each do not add up, while one token of 3 is enough. The token is only read here, not used
    // up.
    for (const QuorumToken &t : c.part->quorum.tokens)
        if (t.service == kServiceUseKey && (t.key & kNumberMask) == o.number &&
            t.user == c.user->spec.name && !t.timed_out(now) && t.approvers.size() >= o.use_m)
            return true;
    return false;
}

}  // namespace

// Both engine_key forms and aes_key reach the key store through here, so the approval check holds
// for each of them.
KeyObject *engine_object(CommandCtx &ctx, const KeyCaller &c, uint64_t handle, Answer &a) {
    KeyObject *obj = named_object(ctx, c, handle, a, 0);
    if (!obj) {
        engine_fail(a, a.status);
    } else if (!use_approved(c, *obj)) {
        engine_fail(a, kHsmQuorumNotApproved);
        return nullptr;
    }
    return obj;
}

KeyObject *engine_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a,
                      KeyCaller *caller) {
    KeyCaller c;
    KeyObject *obj = nullptr;
    if (key_caller(ctx, req, a, 0, &c))
        obj = engine_object(ctx, c, handle, a);
    else
        engine_fail(a, a.status);
    // Filled in on failure too, so a caller must test the returned key before relying on it.
    if (caller) *caller = c;
    return obj;
}

const SecretBytes *aes_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a) {
    KeyObject *k = engine_key(ctx, req, handle, a);
    if (!k) return nullptr;
    size_t n = k->value.size();
    if (k->key_type != kTypeAes || (n != 16 && n != 24 && n != 32)) {
        engine_fail(a, kHsmKeyNotValid);
        return nullptr;
    }
    // Points into the stored key object, not at a copy.
    return &k->value;
}

namespace {

// The handle is compared before the key store is asked. A field of 5 with an input of 9 is a
// broken frame even if key 9 exists. A request with two keys must therefore clear the field for
// the second lookup, as decrypt_encrypt does.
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
    KeyObject *obj = engine_object(ctx, c, handle, a);
    if (!obj) return nullptr;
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
    // Passing the same usage twice turns the either-or test into a test of that one attribute.
    return engine_key_either(ctx, c, req, handle, types, usage, usage, a);
}

KeyObject *engine_key_either(CommandCtx &ctx, const KeyCaller &c, const Request &req,
                             uint64_t handle, std::initializer_list<uint32_t> types,
                             uint32_t usage1, uint32_t usage2, Answer &a) {
    KeyObject *obj = engine_key_of(ctx, c, req, handle, types, a);
    if (obj && !obj->is_true(usage1) && !obj->is_true(usage2)) {
        engine_fail(a, kHsmNotPermitted);
        return nullptr;
    }
    return obj;
}

std::shared_ptr<EngineContext> engine_record(CommandCtx &ctx, uint64_t context) {
    Registration *reg = ctx.conn.reg.get();
    // Ownership is settled before the record is fetched, so a context of another registration
    // looks the same as one that does not exist.
    if (!reg || !ctx.state.context_session(context, *reg)) return nullptr;
    return ctx.state.context_engine(context);
}

EngineHold engine_context(CommandCtx &ctx, const Request &req, Answer &a) {
    EngineHold e(engine_record(ctx, req.view.context));
    if (!e) engine_fail(a, kHsmInvalidHandle);
    return e;
}

bool take_initial_value(CommandCtx &ctx, EngineInput &in, uint32_t hash_type, Answer &a) {
    EngineBytes h0 = initial_hash_value(hash_type);
    const uint8_t *p = nullptr;
    // Types without such a value consume nothing, leaving the reader at the next input.
    if (h0.empty()) return true;
    if (in.take(h0.size(), &p) && same_bytes(p, h0.data(), h0.size())) return true;
    engine_violation(
        ctx, a,
        "initial hash value of type " + std::to_string(hash_type) + " is not the standard one");
    return false;
}

uint32_t single_output(const Request &req) {
    // Output 0 with no header before it; sha3_digest, whose answer opens with a 16-byte header,
    // asks for output 1 instead.
    return output_capacity(req.view, 0, 0);
}

// `capacity` counts the bytes after the length word. With `len` 40 and `capacity` 32 the answer is
// 00 28 and the small-buffer status, which tells the peer the size it needs; engine_fail would
// erase that length.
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
    // A first output of 2 bytes is not proof enough: when `rlen` equals `plain_rlen`, those 2
    // bytes are the plain output itself.
    if (!v.outs.empty()) return v.outs[0] == 2 && v.rlen != plain_rlen;
    return v.rlen != plain_rlen;
}

}  // namespace hsmsim
