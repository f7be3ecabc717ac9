// Operations with stored keys that go through the management class: sign
// (49), verify (50), ECDH into a context (51), public-key export (31), and
// FIPS random data (class 2, opcode 5). Stateless; any thread.
#include <cstdio>
#include <cstring>

#include "key_requests.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// Mechanism words for the RSA, DSA and ECDSA shorthands below. The general sign and verify calls
// take the mechanism from the caller instead.
constexpr uint32_t kRsaMechanism = 6;
constexpr uint32_t kDsaMechanism = 18;
constexpr uint32_t kEcdsaMechanism = 4162;
// Most bytes one random request asks for. A longer buffer is filled in pieces: 20000 bytes go out
// as 8000, 8000 and 4000.
constexpr uint32_t kFipsPiece = 8000;

}  // namespace

// All sign entry points end here. On entry *sig_len is the size of sig; on the way out
// answer_length gets it together with the length the HSM reported. A refused argument returns
// before anything is sent.
extern "C" StatusCode Zym2SignCommon(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                     uint8_t *sig, uint32_t *sig_len, uint64_t key,
                                     uint32_t mechanism, uint32_t mode) {
    if (!msg || !sig || !sig_len) return ZYM2_ERR_INVALID_INPUT;
    // The 40 are the body bytes sent ahead of the message. Taking them off the limit, rather than
    // adding them to msg_len, keeps a length near 2^32 from wrapping past the test.
    if (msg_len > kCheckedInputLimit - 40) return ZYM2_ERR_INPUT_TOO_BIG;
    // Kept apart because sig_len is also the output: the comparison after the send needs the size
    // the caller offered.
    const uint32_t capacity = *sig_len;
    uint8_t body[40], reply[16] = {};
    Body b(body);
    // The whole 64-bit handle goes into the body here, while verify writes only its low 32 bits,
    // at byte 36.
    b.flags(mode).handle(session).u32(20, msg_len).u32(28, mechanism).u64(32, key);
    Request r(kSign, session);
    StatusCode rc = r.in(b)
                        .in(msg, msg_len)
                        .out(reply, sizeof reply)
                        .out(sig, *sig_len)
                        .key(key)
                        .reply_fields(sizeof reply)
                        .send();
    // A response that was too small is not the end: its length word at reply bytes 12-15 is still
    // handed to answer_length below. Other failures leave *sig_len as it was.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    // Outputs count from 0 in the order they were added, so 1 is the signature behind the reply.
    // Adding an output before it would shift this index.
    return answer_length("signature length", rc, get_be32(reply + 12), capacity, r.delivered(1),
                         sig_len, capacity == 0);
}

// Sends mode 0. Zym2Sign2 differs only in letting the caller choose the mode.
extern "C" StatusCode Zym2Sign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                               uint32_t *sig_len, uint64_t key, uint32_t mechanism) {
    return Zym2SignCommon(session, msg, msg_len, sig, sig_len, key, mechanism, 0);
}

extern "C" StatusCode Zym2Sign2(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                uint8_t *sig, uint32_t *sig_len, uint64_t key, uint32_t mechanism,
                                uint32_t mode) {
    return Zym2SignCommon(session, msg, msg_len, sig, sig_len, key, mechanism, mode);
}

// This and the DSA and ECDSA forms fix the mechanism and send mode 1, not the 0 of Zym2Sign, so
// they are not the same as Zym2Sign with the matching mechanism.
extern "C" StatusCode Zym2RsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                  uint8_t *sig, uint32_t *sig_len, uint64_t key) {
    return Zym2SignCommon(session, msg, msg_len, sig, sig_len, key, kRsaMechanism, 1);
}

extern "C" StatusCode Zym2DsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                  uint8_t *sig, uint32_t *sig_len, uint64_t key) {
    return Zym2SignCommon(session, msg, msg_len, sig, sig_len, key, kDsaMechanism, 1);
}

extern "C" StatusCode Zym2EcdsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                    uint8_t *sig, uint32_t *sig_len, uint64_t key) {
    return Zym2SignCommon(session, msg, msg_len, sig, sig_len, key, kEcdsaMechanism, 1);
}

// The verdict is the returned status alone; the reply bytes are received but not looked at.
// Callers must treat anything other than ZYM2_SUCCESS as not verified.
extern "C" StatusCode Zym2VerifyCommon(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                       const uint8_t *sig, uint32_t sig_len, uint64_t key,
                                       uint32_t mechanism, uint32_t mode) {
    if (!msg || !sig) return ZYM2_ERR_INVALID_INPUT;
    // Each length is tested alone, then the sum with the 40-byte body in 64 bits. In 32 bits,
    // 0xFFFFFFF0 and 0x10 would add up to 0 and pass.
    if (msg_len > kCheckedInputLimit || sig_len > kCheckedInputLimit ||
        uint64_t{msg_len} + sig_len + 40 > kCheckedInputLimit)
        return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[40], reply[16] = {};
    Body b(body);
    // Signature length first, message length second, the same order in which the two are attached
    // below. Sign has its message length at byte 20, so the two layouts cannot be shared.
    b.flags(mode)
        .handle(session)
        .u32(20, sig_len)
        .u32(24, msg_len)
        .u32(28, mechanism)
        .u32(36, static_cast<uint32_t>(key));
    // The body carries only the low half of the handle; key() gets all 64 bits.
    return Request(kVerify, session)
        .in(b)
        .in(sig, sig_len)
        .in(msg, msg_len)
        .out(reply, sizeof reply)
        .key(key)
        .send();
}

extern "C" StatusCode Zym2Verify(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                 const uint8_t *sig, uint32_t sig_len, uint64_t key,
                                 uint32_t mechanism) {
    return Zym2VerifyCommon(session, msg, msg_len, sig, sig_len, key, mechanism, 0);
}

extern "C" StatusCode Zym2Verify2(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                  const uint8_t *sig, uint32_t sig_len, uint64_t key,
                                  uint32_t mechanism, uint32_t mode) {
    return Zym2VerifyCommon(session, msg, msg_len, sig, sig_len, key, mechanism, mode);
}

// The three shorthands use mode 1 like their sign counterparts, so a signature from Zym2RsaSign is
// checked with the same mechanism and mode.
extern "C" StatusCode Zym2RsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                    const uint8_t *sig, uint32_t sig_len, uint64_t key) {
    return Zym2VerifyCommon(session, msg, msg_len, sig, sig_len, key, kRsaMechanism, 1);
}

extern "C" StatusCode Zym2DsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                    const uint8_t *sig, uint32_t sig_len, uint64_t key) {
    return Zym2VerifyCommon(session, msg, msg_len, sig, sig_len, key, kDsaMechanism, 1);
}

extern "C" StatusCode Zym2EcdsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                                      const uint8_t *sig, uint32_t sig_len, uint64_t key) {
    return Zym2VerifyCommon(session, msg, msg_len, sig, sig_len, key, kEcdsaMechanism, 1);
}

// Only the status comes back to the caller: the reply is local and dropped, and no derived bytes
// are returned. The context is named through context(), not in the body.
extern "C" StatusCode Zym2Ecdh(uint32_t session, const uint8_t *peer_key, uint32_t peer_key_len,
                               uint64_t private_key, uint32_t param, uint64_t context) {
    if (!peer_key) return ZYM2_ERR_INVALID_INPUT;
    if (peer_key_len > kCheckedInputLimit - 32) return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[32], reply[16] = {};
    Body b(body);
    b.handle(session)
        .u32(20, param)
        .u32(24, peer_key_len)
        .u32(28, static_cast<uint32_t>(private_key));
    return Request(kEcdh, session)
        .in(b)
        .in(peer_key, peer_key_len)
        .out(reply, sizeof reply)
        .key(private_key)
        .context(context)
        .send();
}

// Call with a null buf or with *len 0 to ask for the length only. len itself is required either
// way, since the answer is written there.
extern "C" StatusCode Zym2ExportPublicKey2(uint32_t session, uint64_t key, uint8_t *buf,
                                           uint32_t *len, uint32_t *request_id) {
    if (!len) return ZYM2_ERR_INVALID_INPUT;
    // A null buf counts as no room even when *len holds a leftover value.
    const uint32_t capacity = buf ? *len : 0;
    uint8_t body[32], reply[16] = {};
    Body b(body);
    b.handle(session).u64(24, key);
    Request r(kExportPublicKey, session);
    StatusCode rc = r.in(b)
                        .out(reply, sizeof reply)
                        .out_opt(buf, *len)
                        .key(key)
                        .request_id(request_id)
                        .reply_fields(sizeof reply)
                        .send();
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    // The delivered count is asked for only when there was room for a key; otherwise 0 stands in
    // for it.
    return answer_length("public key length", rc, get_be32(reply + 12), capacity,
                         capacity ? r.delivered(1) : 0, len, capacity == 0);
}

extern "C" StatusCode Zym2ExportPublicKey(uint32_t session, uint64_t key, uint8_t *buf,
                                          uint32_t *len) {
    return Zym2ExportPublicKey2(session, key, buf, len, nullptr);
}

// Gives the whole buffer or none of it: a failure in a later piece also wipes the pieces already
// filled.
extern "C" StatusCode Zym2GenerateFipsRandom(uint32_t session, uint8_t *buf, uint32_t len) {
    if (!buf) {
        std::printf("rand can't be NULL.");
        return ZYM2_ERR_INVALID_ARGS;
    }
    uint32_t done = 0;
    // The test comes last, so a len of 0 still sends one request, for 0 bytes, and returns its
    // status.
    do {
        uint32_t piece = len - done < kFipsPiece ? len - done : kFipsPiece;
        Request r(kFipsRandom, session, REQ_CLASS_CONTEXT);
        // No reply is added ahead of the data here, so the random bytes are output 0, which is why
        // the wipe below asks for delivered(0).
        StatusCode rc = r.out(buf + done, piece).no_reply_word().whole_outputs().send();
        if (rc != ZYM2_SUCCESS) {
            // What arrived of this piece is wiped with the pieces before it.
            std::memset(buf, 0, done + r.delivered(0));
            return rc;
        }
        done += piece;
    } while (done < len);
    return ZYM2_SUCCESS;
}
