// ECDH verification: the node computes the shared secret (and, when asked,
// the public key) and runs the other-key-exchange verification on it. An
// 8-byte inner header describes that inner request.
#include <cstring>
#include <vector>

#include "ssl_request.h"

using namespace kestrix;

namespace {

// Builds and sends one request that chains ECDH scalar multiplication with the verification of a
// handshake. Zym2ECDHVerify checks its arguments before building anything, then adds the inputs in
// a fixed order: inner header, the point for the public key if wanted, the peer's point, the
// initial values, the randoms and the messages. The flag bits, the inputs and the outputs must
// agree on which optional parts are present, so a change to one needs the others.
constexpr uint16_t kMinorEcdh = 0x2000;
constexpr uint16_t kMinorEcdhPublic = 0x0800;

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    // High byte first; bits above the low 16 are dropped.
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> be64(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

// A coordinate padded to a multiple of 8, its true length as used length.
void coordinate_in(SslRequest &r, const uint8_t *xy, uint32_t len) {
    // Rounds up to whole 8-byte units: 66 becomes 72, with six zero bytes at the end, and 48 stays
    // 48. A null coordinate is sent as zeros.
    std::vector<uint8_t> b((len + 7) / 8 * 8, 0);
    if (xy) std::memcpy(b.data(), xy, len);
    r.in_owned(std::move(b), len);
}

// Point, key handle and curve value: one scalar multiplication's inputs.
void point_in(SslRequest &r, const SslEcdhIn &e, const uint8_t *x, const uint8_t *y) {
    coordinate_in(r, x, e.coord_len);
    coordinate_in(r, y, e.coord_len);
    r.key_in(e.private_key).in_owned(be64(e.curve_value), 8);
}

}  // namespace

extern "C" StatusCode Zym2ECDHVerify(uint32_t session, uint32_t request_type, uint64_t context,
                                     uint32_t cipher, uint32_t hash_type, uint32_t prf_hash,
                                     uint32_t version, const SslEcdhIn *ecdh,
                                     const SslHandshakeIn *hs, uint8_t *public_x, uint8_t *public_y,
                                     uint8_t *verify_data, uint8_t *master_secret,
                                     uint32_t *request_id) {
    if (StatusCode rc = check_type_and_context(request_type, request_id, context)) return rc;
    // The length also goes into a 16-bit header field, hence the upper limit.
    if (!ecdh || ecdh->coord_len == 0 || ecdh->coord_len > 0xffff) return kErrIllegalLength;
    if (StatusCode rc = check_algorithms(hash_type, cipher)) return rc;
    if (version > 2048 && hash_length(prf_hash) == 0) return kErrBadAlgorithm;
    const SslHandshakeIn none{};
    if (!hs) hs = &none;
    // Both pointers are needed: with just one given, no public key is requested and that buffer is
    // not written.
    const bool with_public = public_x && public_y;
    const uint16_t word = verify_param(version, hash_type, prf_hash, cipher);

    // With the public key the word is 0x15 | 0x2000 | 0x0800 = 0x2815, without it 0x2015.
    SslRequest r(session, request_type,
                 static_cast<uint16_t>(0x15 | kMinorEcdh | (with_public ? kMinorEcdhPublic : 0)), 1,
                 context);
    r.params(word, 0);
    // The inner data: what follows the scalar multiplications.
    const uint32_t inner_len =
        verify_ivs_length(version, hash_type, prf_hash) + 2 * kRandomLen + hs->messages_len;
    std::vector<uint8_t> header(8, 0);
    // The master-secret bit is set under the same condition that adds its output below.
    put16(header, 0, 0x0a | (master_secret ? kMinorMaster : 0));
    put16(header, 2, ecdh->coord_len);
    put16(header, 4, word);
    put16(header, 6, inner_len);
    r.in_owned(std::move(header), 8);
    if (with_public) point_in(r, *ecdh, ecdh->other_x, ecdh->other_y);
    point_in(r, *ecdh, ecdh->peer_x, ecdh->peer_y);
    verify_ivs_in(r, version, hash_type, prf_hash);
    r.in(hs->client_random, kRandomLen).in(hs->server_random, kRandomLen);
    r.in(hs->messages, hs->messages_len);
    if (with_public) r.out(public_x, ecdh->coord_len).out(public_y, ecdh->coord_len);
    if (master_secret) r.out(master_secret, kMasterLen);
    r.out(verify_data, verify_length(version, prf_hash));
    return r.send(request_id);
}
