// ECC point arithmetic (major 0x1e with the DMA bit): addition (0x001e),
// doubling (0x101e) and multiplication (0x201e, 0x241e on a Montgomery
// curve) with the caller's values, class 1, or by the private key stored
// under a handle, class 4. The calls with lengths take F-byte fields; the
// plain forms copy L-byte values into 80-byte stack buffers and are
// blocking only, since the results land there first.
#include <cstdio>
#include <cstring>

#include "ecc_curves.h"
#include "zym2_crypto_pk.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpAdd = 0x001E;
constexpr uint16_t kOpDouble = 0x101E;
constexpr uint16_t kOpMul = 0x201E;
// Both Montgomery marks apply to multiplications alone: this one is ORed into the opcode (0x201E
// becomes 0x241E), the next into param1.
constexpr uint16_t kMontgomeryMul = 0x0400;
constexpr uint16_t kMontgomeryWord = 0x40;

// Mul and MulByKey share one opcode. They differ in the request class and in whether the scalar is
// an input or a stored key.
enum class Op { Add, Double, Mul, MulByKey };

// A caller's buffer with the length the caller states for it; the memory is not owned here.
struct PointValue {
    const uint8_t *p;
    uint32_t len;
};

// One description for all four operations, so that checking and sending are written once. The
// entry points fill it by position, and several neighbours share a type: reordering fields here
// without changing each initialiser would compile and swap values silently.
struct PointCall {
    Op op;
    uint32_t session, req_type;
    int32_t curve;
    // Values an operation does not use stay empty, with a null pointer: x2 and y2 outside an
    // addition, scalar outside Op::Mul.
    PointValue prime, x1, y1, x2, y2, scalar;
    uint64_t key_handle;
    uint8_t *rx, *ry;
    uint32_t rx_len, ry_len;
    uint32_t *request_id;
};

bool low16_is(uint32_t len, uint16_t F) {
    return (len & 0xFFFF) == F;
}

// Lengths are held against F, the padded field length, and not against L: a P-224 value must be
// passed as 32 bytes, not 28, and a P-521 value as 72, not 66. They only decide whether the call
// goes ahead; the request itself is built from the curve's own L and F.
StatusCode check_lengths(const PointCall &c, uint16_t F, bool mont) {
    bool add = c.op == Op::Add;
    bool ok = low16_is(c.prime.len, F) && low16_is(c.x1.len, F) && low16_is(c.rx_len, F) &&
              (!add || low16_is(c.x2.len, F)) && (c.op != Op::Mul || c.scalar.len == F);
    // A Montgomery curve's y values are not compared, given or not.
    if (!mont)
        ok =
            ok && low16_is(c.y1.len, F) && low16_is(c.ry_len, F) && (!add || low16_is(c.y2.len, F));
    if (ok) return ZYM2_SUCCESS;
    // The two texts differ by one word, and both take F as their single argument, so either can be
    // chosen as the format.
    std::printf(c.op == Op::MulByKey ? "Passed length is not equal to expected len: %u\n"
                                     : "Passed length is not equal to the expected len: %u\n",
                F);
    return kErrBadArgs;
}

// Runs every check before a request is built, and hands back the curve entry so that the caller
// need not look it up again. *curve is null when the identifier is unknown; use it only after
// success.
StatusCode check_point_call(const PointCall &c, const Curve **curve) {
    *curve = find_curve(c.curve);
    if (!*curve) return refuse_with_text("Invalid Curve provided");
    bool mul = c.op == Op::Mul || c.op == Op::MulByKey;
    // These are needed whatever the curve. The scalar counts only for Op::Mul, because MulByKey
    // takes it from the stored key.
    bool present = c.prime.p && c.x1.p && c.rx && (c.op != Op::Mul || c.scalar.p);
    // Addition and doubling need y1 and ry on every curve, Montgomery ones included. For a
    // multiplication the decision waits for the curve test below.
    if (!mul) present = present && c.y1.p && c.ry && (c.op != Op::Add || (c.x2.p && c.y2.p));
    if (!present) return refuse_with_text("NULL prime / co-ordinates pointer in request");
    if (StatusCode rc = check_request_type(c.req_type, c.request_id, kMissingRequestIdText))
        return rc;
    bool mont = montgomery_curve(c.curve);
    // Only a multiplication can fail here, since the other operations have already proved both
    // pointers present. A Montgomery multiplication may leave out y1, ry or both.
    if (!mont && (!c.y1.p || !c.ry))
        return refuse_with_text("NULL co-ordinates pointer in request");
    return check_lengths(c, (*curve)->F, mont);
}

// Builds and sends the request for any of the four operations. The input order is fixed: x1, y1,
// then x2 and y2, the scalar or the stored key, and the prime last; the outputs are rx, then ry.
StatusCode point_common(const PointCall &c) {
    const Curve *curve;
    if (StatusCode rc = check_point_call(c, &curve)) return rc;
    const uint16_t L = curve->L, F = curve->F;
    bool mul = c.op == Op::Mul || c.op == Op::MulByKey;
    bool mont_mul = mul && montgomery_curve(c.curve);
    uint16_t word = c.op == Op::Add ? kOpAdd : c.op == Op::Double ? kOpDouble : kOpMul;
    if (mont_mul) word |= kMontgomeryMul;
    // The class follows the source of the scalar: the key class when it is stored under a handle,
    // the data class when all values come from the caller.
    EngineRequest r(word, c.op == Op::MulByKey ? kClassKey : kClassData, c.session);
    // Each value takes F bytes in the request, of which L are in use: for P-521, 72 and 66.
    r.in(c.x1.p, F, L);
    // After the checks y1 can be null only in a Montgomery multiplication. The value 1 then keeps
    // the y position filled, so the inputs behind it do not move up. A y that is given goes out as
    // it is, even on a Montgomery curve.
    if (c.y1.p)
        r.in(c.y1.p, F, L);
    else
        r.in(kFieldOne, F, 1);
    if (c.op == Op::Add) r.in(c.x2.p, F, L).in(c.y2.p, F, L);
    // The scalar is declared in use over its whole field, F and not L: on P-521 that is 72 of 72
    // bytes, where a coordinate has 66 of 72.
    if (c.op == Op::Mul) r.in(c.scalar.p, F, F);
    // The stored key takes the scalar's place between the point and the prime.
    if (c.op == Op::MulByKey) r.key_in(c.key_handle).key(c.key_handle);
    r.in(c.prime.p, F, L);
    r.out(c.rx, F, L);
    // Without ry the request has a single output, while the reply length set below stays at 2 * F.
    if (c.ry) r.out(c.ry, F, L);
    // X25519 is identifier 130, so its size class is 130 & 0xF = 2, and a multiplication sends 2 |
    // 0x40 = 0x42.
    uint16_t p1 = curve_size_word(c.curve) | (mont_mul ? kMontgomeryWord : 0);
    uint16_t p2 = curve_family_word(c.curve);
    // The family sits at bit 13 and up, and L is at most 66, so the sum cannot disturb it. For
    // brainpoolP256r1 (identifier 18) the family word is 1 << 13 = 0x2000, and adding L = 32 gives
    // 0x2020.
    if (c.op == Op::Mul) p2 = static_cast<uint16_t>(p2 + L);
    return r.params(p1, p2)
        .rlen(static_cast<uint16_t>(2 * F))
        .type(c.req_type, c.request_id)
        .send();
}

// The plain forms: L-byte values into zeroed 80-byte fields, F-byte
// results copied back L bytes each.
struct Fields {
    // The zeroing supplies the padding: a P-521 value fills 66 bytes, and the 6 up to F = 72 stay
    // zero. At 80 bytes a field holds the largest F in the curve table.
    uint8_t prime[kEccField] = {}, x1[kEccField] = {}, y1[kEccField] = {}, x2[kEccField] = {},
            y2[kEccField] = {}, scalar[kEccField] = {}, rx[kEccField] = {}, ry[kEccField] = {};
};

// A null value stays null instead of becoming a field of zeros, so the presence checks in
// point_common still notice it.
const uint8_t *copy_in(uint8_t *field, const uint8_t *value, uint16_t L) {
    if (!value) return nullptr;
    std::memcpy(field, value, L);
    return field;
}

// Takes the call by value because it redirects the pointers in it to local fields; the caller's
// description stays untouched. Then it runs the same path as the calls with lengths.
StatusCode plain_point(PointCall c) {
    // The request points into fields on this stack frame, and the results are copied out after the
    // send, so the operation must be finished before this returns.
    if (StatusCode rc = refuse_nonblocking(c.req_type, "NON_BLOCKING is not supported.")) return rc;
    // L is needed before anything can be copied, hence a lookup here as well as in
    // check_point_call. An unknown curve is therefore reported ahead of a missing pointer.
    const Curve *curve = find_curve(c.curve);
    if (!curve) return refuse_with_text("Invalid Curve provided");
    const uint16_t L = curve->L, F = curve->F;
    Fields f;
    // The two arrays run in parallel: entry i of one is copied into entry i of the other. A new
    // value must be added to both at the same position, and to the loop count.
    PointValue *values[] = {&c.prime, &c.x1, &c.y1, &c.x2, &c.y2, &c.scalar};
    uint8_t *fields[] = {f.prime, f.x1, f.y1, f.x2, f.y2, f.scalar};
    // The right side is built before the assignment, so the caller's pointer is read before it is
    // replaced. Setting the length to F makes the value pass check_lengths; a null value gets F
    // too, and the pointer checks decide about it.
    for (size_t i = 0; i < 6; ++i) *values[i] = {copy_in(fields[i], values[i]->p, L), F};
    // Keep the caller's result pointers before they are swapped for the local fields. A null one
    // stays null, so leaving out ry on a Montgomery curve works here as well.
    uint8_t *rx = c.rx, *ry = c.ry;
    c.rx = rx ? f.rx : nullptr;
    c.ry = ry ? f.ry : nullptr;
    c.rx_len = c.ry_len = F;
    StatusCode rc = point_common(c);
    // On any failure the caller's result buffers are left unwritten.
    if (rc != ZYM2_SUCCESS) return rc;
    // Only the value is copied back, not its padding: for P-521, 66 bytes of the 72.
    if (rx) std::memcpy(rx, f.rx, L);
    if (ry) std::memcpy(ry, f.ry, L);
    return rc;
}

}  // namespace

// The caller's buffers go into the request directly, each one a field of F bytes.
extern "C" StatusCode Zym2PointAddcommon(
    uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime, uint32_t prime_length,
    const uint8_t *p1x, uint32_t p1x_length, const uint8_t *p1y, uint32_t p1y_length,
    const uint8_t *p2x, uint32_t p2x_length, const uint8_t *p2y, uint32_t p2y_length, uint8_t *rx,
    uint32_t rx_length, uint8_t *ry, uint32_t ry_length, uint32_t *request_id) {
    // The empty braces stand for the scalar and the 0 for the key handle. Note the order at the
    // end: both result pointers, then both lengths, unlike the parameter list.
    return point_common({Op::Add,
                         session,
                         req_type,
                         curve,
                         {prime, prime_length},
                         {p1x, p1x_length},
                         {p1y, p1y_length},
                         {p2x, p2x_length},
                         {p2y, p2y_length},
                         {},
                         0,
                         rx,
                         ry,
                         rx_length,
                         ry_length,
                         request_id});
}

// The same call with 16-bit lengths, which widen without loss.
extern "C" StatusCode Zym2PointAddWithLen(
    uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime, uint16_t prime_length,
    const uint8_t *p1x, uint16_t p1x_length, const uint8_t *p1y, uint16_t p1y_length,
    const uint8_t *p2x, uint16_t p2x_length, const uint8_t *p2y, uint16_t p2y_length, uint8_t *rx,
    uint16_t rx_length, uint8_t *ry, uint16_t ry_length, uint32_t *request_id) {
    return Zym2PointAddcommon(session, req_type, curve, prime, prime_length, p1x, p1x_length, p1y,
                              p1y_length, p2x, p2x_length, p2y, p2y_length, rx, rx_length, ry,
                              ry_length, request_id);
}

// Doubling uses one point, so x2, y2 and scalar stay empty.
extern "C" StatusCode Zym2PointDoubleCommon(uint32_t session, uint32_t req_type, int32_t curve,
                                            const uint8_t *prime, uint32_t prime_length,
                                            const uint8_t *px, uint32_t px_length,
                                            const uint8_t *py, uint32_t py_length, uint8_t *rx,
                                            uint32_t rx_length, uint8_t *ry, uint32_t ry_length,
                                            uint32_t *request_id) {
    return point_common({Op::Double,
                         session,
                         req_type,
                         curve,
                         {prime, prime_length},
                         {px, px_length},
                         {py, py_length},
                         {},
                         {},
                         {},
                         0,
                         rx,
                         ry,
                         rx_length,
                         ry_length,
                         request_id});
}

extern "C" StatusCode Zym2PointDoubleWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                                             const uint8_t *prime, uint16_t prime_length,
                                             const uint8_t *px, uint16_t px_length,
                                             const uint8_t *py, uint16_t py_length, uint8_t *rx,
                                             uint16_t rx_length, uint8_t *ry, uint16_t ry_length,
                                             uint32_t *request_id) {
    return Zym2PointDoubleCommon(session, req_type, curve, prime, prime_length, px, px_length, py,
                                 py_length, rx, rx_length, ry, ry_length, request_id);
}

// The scalar precedes the point in the parameters but comes last among the values in PointCall. On
// a Montgomery curve py and ry may be null.
extern "C" StatusCode Zym2PointMulCommon(uint32_t session, uint32_t req_type, int32_t curve,
                                         const uint8_t *prime, uint32_t prime_length,
                                         const uint8_t *scalar, uint32_t scalar_length,
                                         const uint8_t *px, uint32_t px_length, const uint8_t *py,
                                         uint32_t py_length, uint8_t *rx, uint32_t rx_length,
                                         uint8_t *ry, uint32_t ry_length, uint32_t *request_id) {
    return point_common({Op::Mul,
                         session,
                         req_type,
                         curve,
                         {prime, prime_length},
                         {px, px_length},
                         {py, py_length},
                         {},
                         {},
                         {scalar, scalar_length},
                         0,
                         rx,
                         ry,
                         rx_length,
                         ry_length,
                         request_id});
}

extern "C" StatusCode Zym2PointMulWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                                          const uint8_t *prime, uint16_t prime_length,
                                          const uint8_t *scalar, uint16_t scalar_length,
                                          const uint8_t *px, uint16_t px_length, const uint8_t *py,
                                          uint16_t py_length, uint8_t *rx, uint16_t rx_length,
                                          uint8_t *ry, uint16_t ry_length, uint32_t *request_id) {
    return Zym2PointMulCommon(session, req_type, curve, prime, prime_length, scalar, scalar_length,
                              px, px_length, py, py_length, rx, rx_length, ry, ry_length,
                              request_id);
}

// The handle replaces the scalar and its length, so there is no scalar value to check; py and ry
// follow the same rule as in Zym2PointMulCommon.
extern "C" StatusCode Zym2PointMulWithScalarOnHSMCommon(
    uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime, uint32_t prime_length,
    uint64_t key_handle, const uint8_t *px, uint32_t px_length, const uint8_t *py,
    uint32_t py_length, uint8_t *rx, uint32_t rx_length, uint8_t *ry, uint32_t ry_length,
    uint32_t *request_id) {
    return point_common({Op::MulByKey,
                         session,
                         req_type,
                         curve,
                         {prime, prime_length},
                         {px, px_length},
                         {py, py_length},
                         {},
                         {},
                         {},
                         key_handle,
                         rx,
                         ry,
                         rx_length,
                         ry_length,
                         request_id});
}

extern "C" StatusCode Zym2PointMulWithScalarOnHSMWithLen(
    uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime, uint16_t prime_length,
    uint64_t key_handle, const uint8_t *px, uint16_t px_length, const uint8_t *py,
    uint16_t py_length, uint8_t *rx, uint16_t rx_length, uint8_t *ry, uint16_t ry_length,
    uint32_t *request_id) {
    return Zym2PointMulWithScalarOnHSMCommon(session, req_type, curve, prime, prime_length,
                                             key_handle, px, px_length, py, py_length, rx,
                                             rx_length, ry, ry_length, request_id);
}

// The buffers hold L bytes each, 66 for P-521. The zero lengths are placeholders that plain_point
// overwrites with F before they are checked.
extern "C" StatusCode Zym2PointAdd(uint32_t session, uint32_t req_type, int32_t curve,
                                   const uint8_t *prime, const uint8_t *p1x, const uint8_t *p1y,
                                   const uint8_t *p2x, const uint8_t *p2y, uint8_t *rx, uint8_t *ry,
                                   uint32_t *request_id) {
    return plain_point({Op::Add,
                        session,
                        req_type,
                        curve,
                        {prime, 0},
                        {p1x, 0},
                        {p1y, 0},
                        {p2x, 0},
                        {p2y, 0},
                        {},
                        0,
                        rx,
                        ry,
                        0,
                        0,
                        request_id});
}

extern "C" StatusCode Zym2PointDouble(uint32_t session, uint32_t req_type, int32_t curve,
                                      const uint8_t *prime, const uint8_t *px, const uint8_t *py,
                                      uint8_t *rx, uint8_t *ry, uint32_t *request_id) {
    return plain_point({Op::Double,
                        session,
                        req_type,
                        curve,
                        {prime, 0},
                        {px, 0},
                        {py, 0},
                        {},
                        {},
                        {},
                        0,
                        rx,
                        ry,
                        0,
                        0,
                        request_id});
}

// On a Montgomery curve py and ry may be null here too; plain_point passes the nulls on.
extern "C" StatusCode Zym2PointMul(uint32_t session, uint32_t req_type, int32_t curve,
                                   const uint8_t *prime, const uint8_t *scalar, const uint8_t *px,
                                   const uint8_t *py, uint8_t *rx, uint8_t *ry,
                                   uint32_t *request_id) {
    return plain_point({Op::Mul,
                        session,
                        req_type,
                        curve,
                        {prime, 0},
                        {px, 0},
                        {py, 0},
                        {},
                        {},
                        {scalar, 0},
                        0,
                        rx,
                        ry,
                        0,
                        0,
                        request_id});
}

// Blocking like the other plain forms, although the scalar never passes through the local fields.
extern "C" StatusCode Zym2PointMulWithScalarOnHSM(uint32_t session, uint32_t req_type,
                                                  int32_t curve, const uint8_t *prime,
                                                  uint64_t key_handle, const uint8_t *px,
                                                  const uint8_t *py, uint8_t *rx, uint8_t *ry,
                                                  uint32_t *request_id) {
    return plain_point({Op::MulByKey,
                        session,
                        req_type,
                        curve,
                        {prime, 0},
                        {px, 0},
                        {py, 0},
                        {},
                        {},
                        {},
                        key_handle,
                        rx,
                        ry,
                        0,
                        0,
                        request_id});
}
