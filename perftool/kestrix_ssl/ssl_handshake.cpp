// The handshake calls: full handshakes with RSA or another key exchange,
// the verify-data calls, ECDH, the Finished pair and resumption.
#include <cstring>
#include <vector>

#include "ssl_request.h"

using namespace kestrix;

namespace {

// Builds and sends the handshake requests of the TLS offload, one SslRequest per call. A call
// first runs its checks and returns on the first failure, before a request exists. It then looks
// up the cipher, sets opcode and parameter words, queues the inputs, then the outputs, and ends in
// send. The request carries no names for its buffers, so the order of the in and out calls is the
// layout. The opcode flags and Finished bits must agree with the optional buffers queued, because
// both are derived from the same null tests.
constexpr uint16_t kClassKey = 3;
constexpr uint16_t kMinorFull = 0x2000;
// Set only when a pre-master input is queued; the flag and the input must change together.
constexpr uint16_t kMinorPreMaster = 0x1000;
constexpr uint64_t kKeyHandleBit = 1ull << 49;
constexpr uint32_t kKindLengthMask = 0x3FFF;

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, while 16 and 0 stay as they are.
uint32_t round8(uint32_t n) {
    return (n + 7) / 8 * 8;
}

// Major 5 for 64..128 bytes, 3 for 129..512, 0 for a refused length.
uint16_t rsa_major(uint32_t pre_master_len) {
    // Only multiples of 8 pass: 128 gives major 5 and 136 gives major 3, but 100 is refused. The
    // callers turn the 0 into an illegal-length status, so it does not reach an opcode.
    if (pre_master_len % 8 != 0 || pre_master_len < 64 || pre_master_len > 512) return 0;
    return pre_master_len <= 128 ? 5 : 3;
}

// The checks of the handshake calls in their order; lengths first.
StatusCode handshake_checks(uint32_t request_type, const uint32_t *request_id, uint64_t context,
                            bool lengths_ok, uint32_t hash_type, uint32_t cipher) {
    // A non-zero status ends the checks, so with several bad arguments the caller sees the error
    // of the earliest check.
    if (StatusCode rc = check_type_and_context(request_type, request_id, context)) return rc;
    if (!lengths_ok) return kErrIllegalLength;
    return check_algorithms(hash_type, cipher);
}

const SslRecordState kNoState{};
const SslFinishedOut kNoFinished{};

// The record state of both directions, versions 2 and above.
void state_in(SslRequest &r, const Cipher &c, uint32_t version, const SslRecordState *s) {
    // Below version 2 no state is queued at all, not even zeros.
    if (version < 2) return;
    if (!s) s = &kNoState;
    // The version decides the layout. 1024 sends extra1, seq1 and iv1 and stops; 2048 sends both
    // directions, each with its extra field; 3072 has extra1 but no extra2; 2049 has neither extra
    // field.
    if (has_extra(version)) r.in(s->extra1, 8);
    r.in(s->seq1, 8);
    // Stream ciphers have an IV length of 0 and get no IV input, rather than an empty one.
    if (c.iv_len) r.in(s->iv1, c.iv_len);
    if (version == 1024) return;
    if (version == 2048) r.in(s->extra2, 8);
    r.in(s->seq2, 8);
    if (c.iv_len) r.in(s->iv2, c.iv_len);
}

bool all_four(const SslFinishedOut &f) {
    return f.enc_finished1 && f.enc_finished2 && f.finished1 && f.finished2;
}

// Bits 0x100/0x200/0x400 of the parameter word: the Finished outputs given.
uint16_t finished_bits(const SslFinishedOut &f) {
    // With all four pointers given the result is 0x700. Otherwise a bit marks each missing
    // encrypted output: only enc_finished1 given yields 0x200, and no outputs at all yield 0x300.
    // finished_out must pick its buffers by the same tests.
    if (all_four(f)) return 0x700;
    return static_cast<uint16_t>((f.enc_finished1 ? 0 : 0x100) | (f.enc_finished2 ? 0 : 0x200));
}

struct Lengths {
    uint32_t d;      // Finished
    uint32_t e_all;  // encrypted Finished with its IV
};

Lengths finished_lengths(const Cipher &c, uint32_t hash_type, uint32_t version) {
    const uint32_t d = finished_length(version);
    const uint32_t e = encrypted_finished_length(c, mac_length(c, hash_type), d);
    // The IV counts only above version 1. With a 16-byte block cipher and a 20-byte MAC, version
    // 1024 has d = 24, so e = 60 / 16 * 16 = 48 and e_all = 64; version 1 has d = 40 and e_all =
    // 64 without an IV.
    return {d, e + (version > 1 ? c.iv_len : 0)};
}

void finished_out(SslRequest &r, const Lengths &n, uint32_t version, const SslFinishedOut &f) {
    const bool four = all_four(f);
    // Each direction yields either its plain or its encrypted Finished. Without an encrypted
    // pointer the plain output is queued even if it is null too, so the slot stays in place.
    if (!f.enc_finished1 && !four) {
        r.out(f.finished1, n.d);
    } else {
        // The extra 8 bytes come ahead of the encrypted Finished. The null pointer drops them but
        // still reserves their room in the answer.
        if (has_extra(version)) r.out(nullptr, 8);
        r.out(f.enc_finished1, n.e_all);
    }
    if (f.enc_finished2 || four) {
        if (has_extra(version)) r.out(nullptr, 8);
        r.out(f.enc_finished2, n.e_all);
        // The plain pair follows both encrypted ones, and only when all four are wanted. With
        // three pointers given, a plain output whose encrypted partner is present is not filled.
        if (four) r.out(f.finished1, n.d).out(f.finished2, n.d);
    } else {
        r.out(f.finished2, n.d);
    }
}

// The pre-master of the other key exchanges: whole for version 1, two
// zero-padded halves up to 2048, padded to 8 above.
void pre_master_in(SslRequest &r, uint32_t version, uint32_t len, const uint8_t *pm) {
    if (version == 1) {
        r.in(pm, len);
        return;
    }
    if (version > 2048) {
        // The padded copy is handed to the request, which keeps it alive until send. The used
        // length stays the real one: 13 bytes go out as 16 with 13 marked as used.
        std::vector<uint8_t> b(round8(len), 0);
        std::memcpy(b.data(), pm, len);
        r.in_owned(std::move(b), len);
        return;
    }
    // An odd length puts the middle byte in both halves. For 5 bytes, half is 3 and padded is 8:
    // bytes 0 to 2 start the first block, bytes 2 to 4 the second, and 16 bytes are sent. Version
    // 0 takes this path as well.
    const uint32_t half = (len + 1) / 2, padded = round8(half);
    std::vector<uint8_t> b(2 * padded, 0);
    std::memcpy(b.data(), pm, half);
    std::memcpy(b.data() + padded, pm + len - half, half);
    r.in_owned(std::move(b), 2 * padded);
}

void hello_in(SslRequest &r, const SslHandshakeIn *hs) {
    const SslHandshakeIn none{};
    // Without a handshake input the randoms go out as 32 zero bytes each and the messages as an
    // empty input, which still takes its slot.
    if (!hs) hs = &none;
    r.in(hs->client_random, kRandomLen).in(hs->server_random, kRandomLen);
    r.in(hs->messages, hs->messages_len);
}

// The second parameter word from version 2 on: the key-exchange kind.
uint16_t kind_word(uint32_t version, uint32_t exchange_kind, uint32_t pre_master_len) {
    if (version < 2) return 0;
    // The length fills the low 14 bits and the kind one of the top two. 48 bytes give 0x8030 for
    // kind 0 and 0x4030 for any other kind. Callers must keep the length within kKindLengthMask.
    return static_cast<uint16_t>(pre_master_len | (exchange_kind ? 0x4000 : 0x8000));
}

// The verification calls' common end: the hello inputs, the master secret
// when asked and the verify data.
StatusCode send_verify(SslRequest &r, const SslHandshakeIn *hs, uint32_t version, uint32_t prf_hash,
                       uint8_t *verify_data, uint8_t *master_secret, uint32_t *request_id) {
    hello_in(r, hs);
    // The master secret comes before the verify data. The caller must have set kMinorMaster in the
    // opcode by the same null test.
    if (master_secret) r.out(master_secret, kMasterLen);
    r.out(verify_data, verify_length(version, prf_hash));
    return r.send(request_id);
}

StatusCode check_prf(uint32_t version, uint32_t prf_hash) {
    // Up to version 2048 the PRF hash is ignored, so any value passes. Above that its digest size
    // becomes the verify-data length and must not be 0.
    return version > 2048 && hash_length(prf_hash) == 0 ? kErrBadAlgorithm : 0;
}

}  // namespace

extern "C" StatusCode Zym2RsaServerFull(uint32_t session, uint32_t request_type, uint64_t context,
                                        const uint64_t *key_handle, uint32_t cipher,
                                        uint32_t hash_type, uint32_t version,
                                        uint32_t pre_master_len, const uint8_t *pre_master,
                                        const SslHandshakeIn *hs, const SslRecordState *state,
                                        const SslFinishedOut *fin, uint8_t *master_secret,
                                        uint32_t *request_id) {
    const uint16_t major = rsa_major(pre_master_len);
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, major != 0, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const SslFinishedOut &f = fin ? *fin : kNoFinished;
    // The major fills the low bits and the flags sit from 0x1000 up, so they combine without
    // overlap.
    uint16_t op = static_cast<uint16_t>(major | kMinorFull | (master_secret ? kMinorMaster : 0));
    SslRequest r(session, request_type, op, kClassKey, context);
    r.params(static_cast<uint16_t>(handshake_param(version, hash_type, cipher) | finished_bits(f)),
             0);
    state_in(r, c, version, state);
    // Bit 49 is set on whatever handle is given; a null pointer sends a handle with that bit
    // alone.
    r.key_in((key_handle ? *key_handle : 0) | kKeyHandleBit);
    // Here the pre-master precedes the initial hash value; Zym2OtherFull queues them the other way
    // round.
    r.in(pre_master, pre_master_len).sha2_iv_in(hash_type);
    hello_in(r, hs);
    if (master_secret) r.out(master_secret, kMasterLen);
    finished_out(r, finished_lengths(c, hash_type, version), version, f);
    return r.send(request_id);
}

extern "C" StatusCode Zym2OtherFull(uint32_t session, uint32_t request_type, uint64_t context,
                                    uint32_t cipher, uint32_t hash_type, uint32_t version,
                                    uint32_t exchange_kind, uint32_t pre_master_len,
                                    const uint8_t *pre_master, const SslHandshakeIn *hs,
                                    const SslRecordState *state, const SslFinishedOut *fin,
                                    uint8_t *master_secret, uint32_t *request_id) {
    // A null pointer or a zero length means no pre-master: the flag, the length in the second word
    // and the input are then all left out.
    const bool given = pre_master && pre_master_len;
    // From version 2 on the second word carries the length in its low 14
    // bits; a longer one would set the key-exchange kind bits.
    const bool length_ok = !given || version < 2 || pre_master_len <= kKindLengthMask;
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, length_ok, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const SslFinishedOut &f = fin ? *fin : kNoFinished;
    uint16_t op = static_cast<uint16_t>(0x0a | kMinorFull | (given ? kMinorPreMaster : 0) |
                                        (master_secret ? kMinorMaster : 0));
    SslRequest r(session, request_type, op, kClassData, context);
    r.params(static_cast<uint16_t>(handshake_param(version, hash_type, cipher) | finished_bits(f)),
             kind_word(version, exchange_kind, given ? pre_master_len : 0));
    state_in(r, c, version, state);
    r.sha2_iv_in(hash_type);
    // Must stay after the initial hash value and before the hello inputs, and be skipped whenever
    // kMinorPreMaster is clear.
    if (given) pre_master_in(r, version, pre_master_len, pre_master);
    hello_in(r, hs);
    if (master_secret) r.out(master_secret, kMasterLen);
    finished_out(r, finished_lengths(c, hash_type, version), version, f);
    return r.send(request_id);
}

extern "C" StatusCode Zym2RsaServerVerify(uint32_t session, uint32_t request_type, uint64_t context,
                                          const uint64_t *key_handle, uint32_t cipher,
                                          uint32_t hash_type, uint32_t prf_hash, uint32_t version,
                                          uint32_t pre_master_len, const uint8_t *pre_master,
                                          const SslHandshakeIn *hs, uint8_t *verify_data,
                                          uint8_t *master_secret, uint32_t *request_id) {
    const uint16_t major = rsa_major(pre_master_len);
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, major != 0, hash_type, cipher))
        return rc;
    // Runs after the common checks, so a bad context or length is reported ahead of a bad PRF
    // hash.
    if (StatusCode rc = check_prf(version, prf_hash)) return rc;
    // Without kMinorFull this is the verify form of the call: no record state goes in and no
    // Finished comes out, only verify data and, if asked, the master secret.
    uint16_t op = static_cast<uint16_t>(major | (master_secret ? kMinorMaster : 0));
    SslRequest r(session, request_type, op, kClassKey, context);
    r.params(verify_param(version, hash_type, prf_hash, cipher), 0);
    r.key_in((key_handle ? *key_handle : 0) | kKeyHandleBit).in(pre_master, pre_master_len);
    // The key and pre-master come first, then the initial hash values. Zym2OtherVerify puts those
    // values ahead of its pre-master.
    verify_ivs_in(r, version, hash_type, prf_hash);
    return send_verify(r, hs, version, prf_hash, verify_data, master_secret, request_id);
}

extern "C" StatusCode Zym2OtherVerify(uint32_t session, uint32_t request_type, uint64_t context,
                                      uint32_t cipher, uint32_t hash_type, uint32_t prf_hash,
                                      uint32_t version, uint32_t pre_master_len,
                                      const uint8_t *pre_master, const SslHandshakeIn *hs,
                                      uint8_t *verify_data, uint8_t *master_secret,
                                      uint32_t *request_id) {
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, true, hash_type, cipher))
        return rc;
    if (StatusCode rc = check_prf(version, prf_hash)) return rc;
    const bool given = pre_master && pre_master_len;
    uint16_t op = static_cast<uint16_t>(0x0a | (given ? kMinorPreMaster : 0) |
                                        (master_secret ? kMinorMaster : 0));
    SslRequest r(session, request_type, op, kClassData, context);
    r.params(verify_param(version, hash_type, prf_hash, cipher), 0);
    verify_ivs_in(r, version, hash_type, prf_hash);
    // The layout follows the version just as in the full call, split or padded, but the second
    // parameter word stays 0 and carries no length.
    if (given) pre_master_in(r, version, pre_master_len, pre_master);
    return send_verify(r, hs, version, prf_hash, verify_data, master_secret, request_id);
}

extern "C" StatusCode Zym2FinishedFinish(uint32_t session, uint32_t request_type, uint64_t context,
                                         uint32_t cipher, uint32_t hash_type, uint32_t version,
                                         uint32_t exchange_kind, const SslRecordState *state,
                                         uint32_t messages_len, const uint8_t *messages,
                                         const SslFinishedOut *fin, uint32_t *request_id) {
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, true, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const SslFinishedOut &f = fin ? *fin : kNoFinished;
    SslRequest r(session, request_type, 0x0b, kClassData, context);
    // No pre-master takes part, so from version 2 on the second word holds the kind bit alone,
    // 0x8000 or 0x4000.
    r.params(static_cast<uint16_t>(handshake_param(version, hash_type, cipher) | finished_bits(f)),
             kind_word(version, exchange_kind, 0));
    state_in(r, c, version, state);
    // The messages are the only handshake input; unlike hello_in, no randoms go ahead of them.
    r.sha2_iv_in(hash_type).in(messages, messages_len);
    finished_out(r, finished_lengths(c, hash_type, version), version, f);
    return r.send(request_id);
}

extern "C" StatusCode Zym2Resume(uint32_t session, uint32_t request_type, uint64_t context,
                                 uint32_t cipher, uint32_t hash_type, uint32_t version,
                                 uint32_t exchange_kind, const uint8_t *master_secret,
                                 const SslRecordState *state, const SslHandshakeIn *hs,
                                 const SslFinishedOut *fin, uint32_t *request_id) {
    if (StatusCode rc =
            handshake_checks(request_type, request_id, context, true, hash_type, cipher))
        return rc;
    const Cipher c = cipher_of(cipher);
    const SslFinishedOut &f = fin ? *fin : kNoFinished;
    // The master secret is an input here, so the flag announces 48 bytes sent, not 48 bytes wanted
    // back. With a null pointer both the flag and the input are left out.
    uint16_t op = static_cast<uint16_t>(0x0c | (master_secret ? kMinorMaster : 0));
    SslRequest r(session, request_type, op, kClassData, context);
    r.params(static_cast<uint16_t>(handshake_param(version, hash_type, cipher) | finished_bits(f)),
             kind_word(version, exchange_kind, 0));
    state_in(r, c, version, state);
    if (master_secret) r.in(master_secret, kMasterLen);
    r.sha2_iv_in(hash_type);
    hello_in(r, hs);
    finished_out(r, finished_lengths(c, hash_type, version), version, f);
    return r.send(request_id);
}
