// Digests and MACs of the crypto engine ('W'): one-shot digest (0x0606),
// digest start, update and finish on a context (0x0206, 0x0006, 0x0406),
// one-shot HMAC and CMAC with their verification and key check (0x0607),
// HMAC start, update and finish on a context (0x0207, 0x0007, 0x0407);
// and SHA-3/SHAKE as management request 277. Loop thread; a context's
// engine state is used under its lock.
#include "byte_order.h"
#include "engine_request.h"

namespace hsmsim {

namespace {

constexpr uint16_t kOneShot = 0x0606, kStart = 0x0206, kFinish = 0x0406;
constexpr uint16_t kHmacStart = 0x0207, kHmacFinish = 0x0407;
constexpr uint16_t kMacWord = 8, kVerifyWord = 9, kKeyCheckWord = 10, kVerifyCheckWord = 11;
constexpr uint16_t kCmacType = 7;
constexpr uint32_t kKeyChecked = 291;
constexpr size_t kCmacLen = 16, kHmacSlot = 64, kHashMacReplyLen = 16;

uint16_t word_of(const Request &req) {
    return row_opcode(MSG_CLASS_CRYPTO, req.view.opcode);
}

// A digest or MAC into the request's only output; 183 without room.
void answer_digest(const Request &req, Answer &a, const EngineBytes &out) {
    if (single_output(req) < out.size()) return engine_fail(a, kHsmBufferSmall);
    a.data.assign(out.begin(), out.end());
}

// The length a finished digest has: SHAKE squeezes the output's room.
size_t digest_len(const Request &req, uint32_t hash_type) {
    return is_shake(hash_type) ? single_output(req) : 0;
}

// Types 7 to 11 carry an empty input in H(0)'s place, which adds nothing.
void digest_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kEngineClassData, &c)) return;
    uint16_t word = word_of(req);
    uint32_t type = req.view.param2;
    EngineInput in(req.data);
    if ((word == kOneShot || word == kStart) && !take_initial_value(ctx, in, type, a)) return;
    const uint8_t *data = nullptr;
    size_t len = in.left();
    in.take(len, &data);
    if (word == kOneShot) {
        MdCtx md;
        EngineBytes out;
        uint32_t rc = digest_start(type, &md);
        if (!rc) rc = digest_update(md.get(), data, len);
        if (!rc) rc = digest_finish(md.get(), digest_len(req, type), &out);
        return rc ? engine_fail(a, rc) : answer_digest(req, a, out);
    }
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    if (word == kStart) {
        e->clear();
        if (uint32_t rc = digest_start(type, &e->digest)) return engine_fail(a, rc);
        e->state = EngineState::Digest;
        e->hash_type = type;
        return engine_fail(a, digest_update(e->digest.get(), data, len));
    }
    if (e->state != EngineState::Digest) return engine_fail(a, kHsmBadState);
    if (e->hash_type != type)
        return engine_violation(ctx, a,
                                "digest of type " + std::to_string(e->hash_type) +
                                    " continued as type " + std::to_string(type));
    if (uint32_t rc = digest_update(e->digest.get(), data, len)) return engine_fail(a, rc);
    if (word != kFinish) return;
    EngineBytes out;
    uint32_t rc = digest_finish(e->digest.get(), digest_len(req, type), &out);
    e->clear();
    rc ? engine_fail(a, rc) : answer_digest(req, a, out);
}

// An HMAC or CMAC key for `usage`: HMAC on generic secrets, CMAC on AES
// and 3DES keys.
KeyObject *mac_key(CommandCtx &ctx, const KeyCaller &c, const Request &req, uint64_t handle,
                   bool cmac, uint32_t usage, Answer &a) {
    if (cmac) return engine_key(ctx, c, req, handle, {kTypeAes, kTypeDes3}, usage, a);
    return engine_key(ctx, c, req, handle, {kTypeGeneric}, usage, a);
}

uint32_t mac_start(bool cmac, uint32_t hash_type, const KeyObject &key, MacCtx *m) {
    return cmac ? cmac_start(key.key_type == kTypeDes3, key.value, m)
                : hmac_start(hash_type, key.value, m);
}

// 0x0607: param1 8 MAC, 10 its key check, 9 verify, 11 its key check;
// param2 the hash type, 7 for CMAC. A verification answers by status.
void mac_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kEngineClassKey, &c)) return;
    uint16_t kind = req.view.param1;
    bool cmac = req.view.param2 == kCmacType;
    bool verify = kind == kVerifyWord || kind == kVerifyCheckWord;
    if (kind < kMacWord || kind > kVerifyCheckWord)
        return engine_violation(ctx, a, "MAC request word " + std::to_string(kind));
    EngineInput in(req.data);
    uint64_t expected_len = cmac ? kCmacLen : 0;
    Bytes expected;
    if (verify && cmac && (!in.take_be64(&expected_len) || expected_len > kCmacLen))
        return engine_violation(ctx, a, "CMAC verification without a MAC length");
    if (verify && !in.take(cmac ? kCmacLen : kHmacSlot, &expected))
        return engine_violation(ctx, a, "MAC verification without its MAC slot");
    uint64_t handle = 0;
    if ((!cmac && !take_initial_value(ctx, in, req.view.param2, a))) return;
    if (!in.take_be64(&handle)) return engine_violation(ctx, a, "MAC request without a key");
    KeyObject *key =
        mac_key(ctx, c, req, handle, cmac, verify ? attrid::kVerify : attrid::kSign, a);
    if (!key) return;
    MacCtx m;
    if (uint32_t rc = mac_start(cmac, req.view.param2, *key, &m)) return engine_fail(a, rc);
    if (kind == kKeyCheckWord || kind == kVerifyCheckWord) return engine_fail(a, kKeyChecked);
    const uint8_t *data = nullptr;
    size_t len = in.left();
    in.take(len, &data);
    EngineBytes mac;
    if (uint32_t rc = mac_update(m.get(), data, len)) return engine_fail(a, rc);
    if (uint32_t rc = mac_finish(m.get(), &mac)) return engine_fail(a, rc);
    if (!verify) return answer_digest(req, a, mac);
    // A CMAC cut to nothing would match any data: it verifies nothing.
    size_t n = cmac ? expected_len : mac.size();
    if (n == 0 || !same_bytes(mac.data(), expected.data(), n))
        return engine_fail(a, cmac ? kHsmCmacMismatch : kHsmMacMismatch);
}

// HMAC on a context: start names the key and the verify flag (param1 bit
// 0); the finish of a verifying chain brings the expected MAC in a 64-byte
// slot.
void hmac_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    uint16_t word = word_of(req);
    bool start = word == kHmacStart;
    KeyCaller c;
    if (!engine_caller(ctx, req, a, start ? kEngineClassKey : kEngineClassData, &c)) return;
    uint32_t type = req.view.param2;
    bool verify = req.view.param1 & 1;
    EngineInput in(req.data);
    uint64_t handle = 0;
    Bytes expected;
    if (start && (!take_initial_value(ctx, in, type, a))) return;
    if (start && !in.take_be64(&handle))
        return engine_violation(ctx, a, "HMAC start without a key");
    if (word == kHmacFinish && verify && !in.take(kHmacSlot, &expected))
        return engine_violation(ctx, a, "HMAC verification without its MAC slot");
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    const uint8_t *data = nullptr;
    size_t len = in.left();
    in.take(len, &data);
    if (start) {
        KeyObject *key =
            mac_key(ctx, c, req, handle, false, verify ? attrid::kVerify : attrid::kSign, a);
        if (!key) return;
        e->clear();
        if (uint32_t rc = hmac_start(type, key->value, &e->hmac)) return engine_fail(a, rc);
        e->state = EngineState::Hmac;
        e->hash_type = type;
        e->verify = verify;
        return engine_fail(a, mac_update(e->hmac.get(), data, len));
    }
    if (e->state != EngineState::Hmac) return engine_fail(a, kHsmBadState);
    if (e->hash_type != type || e->verify != verify)
        return engine_violation(ctx, a, "HMAC chain continued with another type or verify flag");
    if (uint32_t rc = mac_update(e->hmac.get(), data, len)) return engine_fail(a, rc);
    if (word != kHmacFinish) return;
    EngineBytes mac;
    uint32_t rc = mac_finish(e->hmac.get(), &mac);
    e->clear();
    if (rc) return engine_fail(a, rc);
    if (!verify) return answer_digest(req, a, mac);
    if (!same_bytes(mac.data(), expected.data(), mac.size())) engine_fail(a, kHsmMacMismatch);
}

// 277: four zero bytes, then the message; the answer is a 16-byte reply
// header (its length word at 12) and the hash. SHAKE squeezes the room the
// request leaves for the hash.
void sha3_digest(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!key_caller(ctx, req, a, kHashMacReplyLen, &c)) return;
    uint32_t type = req.view.param2;
    EngineInput in(req.data);
    const uint8_t *zero = nullptr;
    if (!in.take(4, &zero) || get_be32(zero) != 0)
        return malformed(ctx, "SHA-3", "no leading zero word", a, kHashMacReplyLen);
    if (!engine_md(type)) return fail(a, kHashMacReplyLen, kHsmUnsupportedOpcode);
    uint32_t room = output_capacity(req.view, 1, kHashMacReplyLen);
    MdCtx md;
    EngineBytes out;
    const uint8_t *data = nullptr;
    size_t len = in.left();
    in.take(len, &data);
    uint32_t rc = digest_start(type, &md);
    if (!rc) rc = digest_update(md.get(), data, len);
    if (!rc) rc = digest_finish(md.get(), is_shake(type) ? room : 0, &out);
    if (rc) return fail(a, kHashMacReplyLen, rc);
    if (out.size() > room || out.empty()) {
        fail(a, kHashMacReplyLen, kHsmBufferSmall);
        return put_be32(a.data.data() + 12, static_cast<uint32_t>(out.size()));
    }
    a.data.assign(kHashMacReplyLen, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(out.size()));
    a.data.insert(a.data.end(), out.begin(), out.end());
}

constexpr CommandRow kHashMacRows[] = {
    request_row(MSG_CLASS_CRYPTO, 0x0606, &digest_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0206, &digest_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0006, &digest_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0406, &digest_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0607, &mac_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0207, &hmac_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0007, &hmac_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0407, &hmac_operation),
    request_row(MSG_CLASS_MGMT, 277, &sha3_digest),
};

}  // namespace

CommandSpan hash_mac_commands() {
    return {kHashMacRows, sizeof kHashMacRows / sizeof kHashMacRows[0]};
}

}  // namespace hsmsim
