// The requests of the ECC point, ECDSA and EdDSA calls as the layout
// tables give them: F-byte fields with L meaningful bytes, the curve
// words, the length words, the value 1 for a missing Montgomery y, the
// RFC 8032 dom2 prefix. Rows are functions of global_dma_mode like those
// of engine_cases.h.
#ifndef ECC_CASES_H
#define ECC_CASES_H

#include <string>
#include <vector>

#include "rsa_cases.h"

namespace pk {

using ec::Dma;

// Values of every length a row needs; results land in `rx`, `ry`, `r`, `s`.
struct EccBuffers {
    // The values get different second arguments to pattern(), so an expectation that swaps two
    // inputs, say x and y, does not match by accident. The 32-byte set also serves the 224-bit
    // curves, where only the first 28 bytes of a coordinate are expected on the wire.
    Bytes prime32 = pattern(32, 0x10), x32 = pattern(32, 0x20), y32 = pattern(32, 0x30);
    Bytes x2_32 = pattern(32, 0x40), y2_32 = pattern(32, 0x50), k32 = pattern(32, 0x60);
    // The coordinates fill 72 bytes although the P-521 rows count 66 of them as meaningful, which
    // leaves a six-byte tail for field() to replace with zeros. k66 has no such tail: the plain
    // multiply and the ECDSA sign row hand over exactly 66 bytes.
    Bytes prime72 = pattern(72, 0x11), x72 = pattern(72, 0x21), y72 = pattern(72, 0x31);
    Bytes x2_72 = pattern(72, 0x41), y2_72 = pattern(72, 0x51), k66 = pattern(66, 0x61);
    Bytes prime24 = pattern(24, 0x12), x24 = pattern(24, 0x22), y24 = pattern(24, 0x32);
    Bytes prime56 = pattern(56, 0x13), u56 = pattern(56, 0x23);
    Bytes d20 = pattern(20, 0x70), d32 = pattern(32, 0x71), d48 = pattern(48, 0x72);
    Bytes d64 = pattern(64, 0x73), msg100 = pattern(100, 0x74), ctx3 = {'a', 'b', 'c'};
    Bytes ctx10 = pattern(10, 'A');
    // The result arrays must hold the largest field a row asks for, 72 bytes, and sig a whole
    // 64-byte signature. The verify rows read r, s and sig as inputs, so their content may change
    // between building a table and running a row.
    uint8_t rx[80] = {}, ry[80] = {}, r[80] = {}, s[80] = {}, sig[160] = {};
    uint16_t prime16 = 0;
    uint32_t prime32_len = 0;
    // Hands out the address of one shared slot, so a later call changes the value behind a pointer
    // given out before. The slot belongs to the static buffers and not to a stack frame, which
    // keeps the address valid after the row's call has returned.
    uint16_t *prime(uint16_t v) {
        prime16 = v;
        return &prime16;
    }
    // The EdDSA length query takes a 32-bit length where the other calls here take a 16-bit one,
    // hence a second slot of that width.
    uint32_t *prime_u32(uint32_t v) {
        prime32_len = v;
        return &prime32_len;
    }
};

// The one instance is built on first use and lives until the program ends. The row lambdas rely on
// that: they hold references to it and run after the function that built their table has returned.
inline EccBuffers &ecc_buf() {
    static EccBuffers b;
    return b;
}

// A field of F bytes whose first L are the value's and the rest zero.
inline Bytes field(const Bytes &value, size_t L, size_t F) {
    // The min keeps the copy inside a value shorter than L. field(x72, 66, 72) copies 66 bytes and
    // drops the last six; field(d20, 20, 24) copies all 20.
    Bytes f(value.begin(), value.begin() + static_cast<long>(std::min(L, value.size())));
    // resize() appends zeros: 66 bytes grow to 72 with six of them, 20 to 24 with four. F must not
    // be below L, or bytes of the value would be cut off here.
    f.resize(F);
    return f;
}

// The 1 goes to offset 0, so the field reads as 1 with the least significant byte first, the byte
// order of X25519 and X448 coordinates. Rows give it a used length of 1, while all F bytes still
// count in dlen.
inline Bytes one_field(size_t F) {
    return Layout(F).u8(0, 1);
}

// Eight big-endian bytes that can pack two lengths, one shifted up by 16 and the digest or message
// length below it. For example 66 << 16 | 20 is 0x00420014. Rows with a single length leave the
// upper part zero.
inline Bytes length_word(uint64_t v) {
    return Layout(8).be64(0, v);
}

// The text is 32 characters and is copied without a terminating zero. With the flag byte and the
// context-length byte that follow it, the prefix is 34 bytes plus the context, the number found in
// the upper part of the EdDSA length words.
inline const Bytes &dom2_text() {
    static const std::string text = "SigEd25519 no Ed25519 collisions";
    static const Bytes b(text.begin(), text.end());
    return b;
}

// The curve words follow from the curve number: in these rows its low four bits land in param1,
// and bits 4 and 5 add 0x2000 per step to param2. So 22, which is 0x16, gives 6 and 0x2000, and
// 34, which is 0x22, gives 2 and 0x4000. The Montgomery numbers 130 and 133, 0x82 and 0x85, give
// 0x42 and 0x45.
inline std::vector<EngineCase> point_cases() {
    EccBuffers &b = ecc_buf();
    std::vector<EngineCase> v;
    v.push_back(pk_row(
        "point add on P-256",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointAddWithLen(kSession, t, 2, b.prime32.data(), 32, b.x32.data(), 32,
                                       b.y32.data(), 32, b.x2_32.data(), 32, b.y2_32.data(), 32,
                                       b.rx, 32, b.ry, 32, id);
        },
        [&b](uint32_t d) {
            // The prime is the first value of the call but the last input on the wire. Five inputs
            // of 32 bytes make dlen 160, and two outputs make rlen 64.
            return engine(d, 0x001E, 1)
                .params(2, 0)
                .in(b.x32)
                .in(b.y32)
                .in(b.x2_32)
                .in(b.y2_32)
                .in(b.prime32)
                .out(32)
                .out(32);
        }));
    v.push_back(pk_row(
        "point add on P-521: fields of 72 bytes, 66 of them sent",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointAddcommon(kSession, t, 4, b.prime72.data(), 72, b.x72.data(), 72,
                                      b.y72.data(), 72, b.x2_72.data(), 72, b.y2_72.data(), 72,
                                      b.rx, 72, b.ry, 72, id);
        },
        [&b](uint32_t d) {
            // The used length 66 goes into the descriptors, while dlen and rlen count whole
            // fields: 5 times 72 is 360, and 2 times 72 is 144.
            return engine(d, 0x001E, 1)
                .params(4, 0)
                .in(field(b.x72, 66, 72), 66)
                .in(field(b.y72, 66, 72), 66)
                .in(field(b.x2_72, 66, 72), 66)
                .in(field(b.y2_72, 66, 72), 66)
                .in(field(b.prime72, 66, 72), 66)
                .out(72, 66)
                .out(72, 66);
        }));
    v.push_back(pk_row(
        "point double on brainpoolP160r1: F 24, L 20, family 1",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointDoubleWithLen(kSession, t, 22, b.prime24.data(), 24, b.x24.data(), 24,
                                          b.y24.data(), 24, b.rx, 24, b.ry, 24, id);
        },
        [&b](uint32_t d) {
            return engine(d, 0x101E, 1)
                .params(6, 0x2000)
                .in(field(b.x24, 20, 24), 20)
                .in(field(b.y24, 20, 24), 20)
                .in(field(b.prime24, 20, 24), 20)
                .out(24, 20)
                .out(24, 20);
        }));
    v.push_back(pk_row(
        "point double on Ed25519: the words of P-256",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointDoubleCommon(kSession, t, 258, b.prime32.data(), 32, b.x32.data(), 32,
                                         b.y32.data(), 32, b.rx, 32, b.ry, 32, id);
        },
        [&b](uint32_t d) {
            // 258 is 0x102: its low four bits are 2 and bits 4 and 5 are clear, so the curve words
            // are those of curve 2.
            return engine(d, 0x101E, 1)
                .params(2, 0)
                .in(b.x32)
                .in(b.y32)
                .in(b.prime32)
                .out(32)
                .out(32);
        }));
    v.push_back(pk_row(
        "point multiply on secp256k1: L added to the family word",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointMulWithLen(kSession, t, 34, b.prime32.data(), 32, b.k32.data(), 32,
                                       b.x32.data(), 32, b.y32.data(), 32, b.rx, 32, b.ry, 32, id);
        },
        [&b](uint32_t d) {
            // param2 is the family word 0x4000 plus L, 32. The add and double rows leave L out, so
            // a multiply cannot share their parameter words. The scalar also moves: the call takes
            // it before the point, the wire carries it after y.
            return engine(d, 0x201E, 1)
                .params(2, 0x4020)
                .in(b.x32)
                .in(b.y32)
                .in(b.k32)
                .in(b.prime32)
                .out(32)
                .out(32);
        }));
    v.push_back(pk_row(
        "X25519 multiply without y: the value 1, 0x241e, 0x42, one output",
        [&b](uint32_t t, uint32_t *id) {
            // Both y pointers are null with length 0. The missing input is replaced by the value
            // 1, while the missing result simply has no output descriptor.
            return Zym2PointMulCommon(kSession, t, 130, b.prime32.data(), 32, b.k32.data(), 32,
                                      b.x32.data(), 32, nullptr, 0, b.rx, 32, nullptr, 0, id);
        },
        [&b](uint32_t d) {
            // out(32) alone would leave rlen at 32, yet the row expects 64, the size of two
            // fields. with_rlen therefore wraps the finished chain, after out() has added its
            // share.
            return with_rlen(engine(d, 0x241E, 1)
                                 .params(0x42, 32)
                                 .in(b.x32)
                                 .in(one_field(32), 1)
                                 .in(b.k32)
                                 .in(b.prime32)
                                 .out(32),
                             64);
        }));
    v.push_back(pk_row(
        "multiply by a stored key on P-224: class 4, F 32, L 28",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointMulWithScalarOnHSMWithLen(kSession, t, 1, b.prime32.data(), 32, kKey,
                                                      b.x32.data(), 32, b.y32.data(), 32, b.rx, 32,
                                                      b.ry, 32, id);
        },
        [&b](uint32_t d) {
            // The handle takes the scalar's place between y and the prime, and it is expected
            // again in the key_handle field. param2 stays 0 because no L is added for a stored
            // key. dlen is 3 times 32 plus 8, or 104.
            return engine(d, 0x201E, 4)
                .params(1, 0)
                .in(field(b.x32, 28, 32), 28)
                .in(field(b.y32, 28, 32), 28)
                .key_in(kKey)
                .in(field(b.prime32, 28, 32), 28)
                .out(32, 28)
                .out(32, 28)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "multiply by a stored key on X448 without y: no L in param2",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointMulWithScalarOnHSMCommon(kSession, t, 133, b.prime56.data(), 56, kKey,
                                                     b.u56.data(), 56, nullptr, 0, b.rx, 56,
                                                     nullptr, 0, id);
        },
        [&b](uint32_t d) {
            // F and L are both 56 here, so no field has padding. dlen is 56 + 56 + 8 + 56 = 176,
            // and rlen again counts two fields although one output is described.
            return with_rlen(engine(d, 0x241E, 4)
                                 .params(0x45, 0)
                                 .in(b.u56)
                                 .in(one_field(56), 1)
                                 .key_in(kKey)
                                 .in(b.prime56)
                                 .out(56)
                                 .key(kKey),
                             112);
        }));
    v.push_back(pk_row(
        "multiply on the 224-bit class of family 2 (33): F 32, L 28",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointMulWithLen(kSession, t, 33, b.prime32.data(), 32, b.k32.data(), 32,
                                       b.x32.data(), 32, b.y32.data(), 32, b.rx, 32, b.ry, 32, id);
        },
        [&b](uint32_t d) {
            // The scalar keeps its 32 bytes and a used length of 32, although L is 28. The
            // coordinates and the prime are cut to 28 bytes and zero-filled. param2 comes to
            // 0x401C.
            return engine(d, 0x201E, 1)
                .params(1, 0x4000 + 28)
                .in(field(b.x32, 28, 32), 28)
                .in(field(b.y32, 28, 32), 28)
                .in(b.k32)
                .in(field(b.prime32, 28, 32), 28)
                .out(32, 28)
                .out(32, 28);
        }));
    // The plain forms: L-byte values copied into zeroed fields.
    v.push_back(pk_row(
        "plain point multiply on P-521: 66-byte values, the scalar's field sent whole",
        [&b](uint32_t t, uint32_t *id) {
            // The plain form gets no sizes, so the curve number alone has to fix both lengths: 4
            // means 66-byte values in 72-byte fields. Each buffer passed must hold at least 66
            // bytes.
            return Zym2PointMul(kSession, t, 4, b.prime72.data(), b.k66.data(), b.x72.data(),
                                b.y72.data(), b.rx, b.ry, id);
        },
        [&b](uint32_t d) {
            // The scalar differs from its neighbours in its used length, 72 instead of 66, even
            // though its last six bytes are zeros. param2 is just L, since the family word of this
            // curve is 0.
            return engine(d, 0x201E, 1)
                .params(4, 66)
                .in(field(b.x72, 66, 72), 66)
                .in(field(b.y72, 66, 72), 66)
                .in(field(b.k66, 66, 72), 72)
                .in(field(b.prime72, 66, 72), 66)
                .out(72, 66)
                .out(72, 66);
        },
        true));
    v.push_back(pk_row(
        "plain point add on P-256",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointAdd(kSession, t, 2, b.prime32.data(), b.x32.data(), b.y32.data(),
                                b.x2_32.data(), b.y2_32.data(), b.rx, b.ry, id);
        },
        [&b](uint32_t d) {
            // These are the same words and fields as for the P-256 add with lengths: on the wire
            // the two forms must not differ.
            return engine(d, 0x001E, 1)
                .params(2, 0)
                .in(b.x32)
                .in(b.y32)
                .in(b.x2_32)
                .in(b.y2_32)
                .in(b.prime32)
                .out(32)
                .out(32);
        },
        true));
    v.push_back(pk_row(
        "plain point double on brainpoolP160r1",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointDouble(kSession, t, 22, b.prime24.data(), b.x24.data(), b.y24.data(),
                                   b.rx, b.ry, id);
        },
        [&b](uint32_t d) {
            return engine(d, 0x101E, 1)
                .params(6, 0x2000)
                .in(field(b.x24, 20, 24), 20)
                .in(field(b.y24, 20, 24), 20)
                .in(field(b.prime24, 20, 24), 20)
                .out(24, 20)
                .out(24, 20);
        },
        true));
    v.push_back(pk_row(
        "plain multiply by a stored key on X25519 without y",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2PointMulWithScalarOnHSM(kSession, t, 130, b.prime32.data(), kKey,
                                               b.x32.data(), nullptr, b.rx, nullptr, id);
        },
        [&b](uint32_t d) {
            // The null y and null result y give the one-output form, as in the calls with lengths.
            // param2 is 0 because the scalar is a stored key, and rlen is 64 for one 32-byte
            // output.
            return with_rlen(engine(d, 0x241E, 4)
                                 .params(0x42, 0)
                                 .in(b.x32)
                                 .in(one_field(32), 1)
                                 .key_in(kKey)
                                 .in(b.prime32)
                                 .out(32)
                                 .key(kKey),
                             64);
        },
        true));
    return v;
}

inline std::vector<EngineCase> ecdsa_cases() {
    EccBuffers &b = ecc_buf();
    std::vector<EngineCase> v;
    // ByteOnly has to be named here, because engine() by default also sets the opcode bit: with
    // mode 1 the word would become 0x609E instead of staying 0x601E.
    auto engine_ecdsa = [](uint32_t d, uint16_t word, uint16_t req_class) {
        return engine(d, word, req_class, Dma::ByteOnly);
    };
    // The expectation copies engine_ecdsa with [=], since that lambda is a local and a reference
    // to it would dangle once the table is returned. A reference is enough for b, which names the
    // static buffers.
    v.push_back(pk_row(
        "ECDSA sign on P-256: no DMA bit, k length and digest length in the word",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSASign(kSession, t, 2, kKey, b.k32.data(), 32, b.d32.data(), 32, b.r, b.s,
                                 id);
        },
        [=, &b](uint32_t d) {
            // param1 packs L and the curve bits: 32 << 8 | 2 is 0x2002. In the length word the
            // upper 32 is the length of k and the lower 32 that of the digest.
            return engine_ecdsa(d, 0x601E, 4)
                .params(0x2002, 0)
                .in(length_word(32 << 16 | 32))
                .in(b.k32)
                .key_in(kKey)
                .in(b.d32)
                .out(32)
                .out(32)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "ECDSA sign on P-521 with a 20-byte digest: 72-byte fields, digest rounded to 24",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSASign(kSession, t, 4, kKey, b.k66.data(), 66, b.d20.data(), 20, b.r, b.s,
                                 id);
        },
        [=, &b](uint32_t d) {
            // param1 is 66 << 8 | 4, or 0x4204. The digest is padded from 20 to 24 bytes, the next
            // multiple of 8, but its used length and the length word keep 20. dlen is 8 + 72 + 8 +
            // 24 = 112.
            return engine_ecdsa(d, 0x601E, 4)
                .params(66 << 8 | 4, 0)
                .in(length_word(66 << 16 | 20))
                .in(field(b.k66, 66, 72), 66)
                .key_in(kKey)
                .in(field(b.d20, 20, 24), 20)
                .out(72, 66)
                .out(72, 66)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "ECDSA sign on FRP256v1: family word 0x6000",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSASign(kSession, t, 50, kKey, b.k32.data(), 32, b.d48.data(), 48, b.r,
                                 b.s, id);
        },
        [=, &b](uint32_t d) {
            // Curve 50 is 0x32, so the curve bits are 2 and three family steps make 0x6000. The
            // 48-byte digest is already a multiple of 8 and gets no padding.
            return engine_ecdsa(d, 0x601E, 4)
                .params(0x2002, 0x6000)
                .in(length_word(32 << 16 | 48))
                .in(b.k32)
                .key_in(kKey)
                .in(b.d48)
                .out(32)
                .out(32)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "ECDSA Sign2 probe: prime length 0 and nothing else, dlen 16, rlen 2",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSASign2(kSession, t, kKey, nullptr, b.prime(0), nullptr, 0, nullptr,
                                  nullptr, id);
        },
        [=](uint32_t d) {
            // The null k and digest keep their places as empty inputs, so the key handle is still
            // the third of four descriptors. The two 8-byte words make dlen 16, and the 2-byte
            // output is the prime length.
            return attested(engine_ecdsa(d, 0x601E, 4)
                                .in(length_word(0))
                                .in({})
                                .key_in(kKey)
                                .in({})
                                .out(2)
                                .key(kKey));
        }));
    v.push_back(pk_row(
        "ECDSA Sign2 with the key's L",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSASign2(kSession, t, kKey, b.k32.data(), b.prime(32), b.d32.data(), 32,
                                  b.r, b.s, id);
        },
        [=, &b](uint32_t d) {
            // The call names no curve, so param1 carries L alone: 32 << 8 is 0x2000. The 2-byte
            // prime length comes back ahead of the two signature halves, which makes rlen 66.
            return attested(engine_ecdsa(d, 0x601E, 4)
                                .params(0x2000, 0)
                                .in(length_word(32 << 16 | 32))
                                .in(b.k32)
                                .key_in(kKey)
                                .in(b.d32)
                                .out(2)
                                .out(32)
                                .out(32)
                                .key(kKey));
        }));
    v.push_back(pk_row(
        "ECDSA verify with a stored key: s before r, the digest length in the word",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSAVerify2(kSession, t, 32, kKey, b.d32.data(), 32, b.r, b.s, 0, id);
        },
        [=, &b](uint32_t d) {
            // b.r and b.s are copied when the expectation runs, not when the table is built,
            // because a signing row may have written to them in between. Copying them earlier
            // could compare stale bytes with what the call sent.
            return engine_ecdsa(d, 0x701E, 4)
                .params(0x2000, 0)
                .in(length_word(32))
                .in(Bytes(b.s, b.s + 32))
                .in(Bytes(b.r, b.r + 32))
                .key_in(kKey)
                .in(b.d32)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "ECDSA key check with the length query: the prime-length word back",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EcdsaGetPrimeLenAndVerify(kSession, t, b.prime(0), kKey, nullptr, 0, nullptr,
                                                 nullptr, 1, id);
        },
        [=](uint32_t d) {
            // The missing s and r take one empty input each, ahead of the key handle, and the
            // missing digest a third one after it. Leaving any of them out would shift the inputs
            // that follow.
            return attested(engine_ecdsa(d, 0x701E, 4)
                                .in(length_word(0))
                                .in({})
                                .in({})
                                .key_in(kKey)
                                .in({})
                                .out(2)
                                .key(kKey));
        }));
    v.push_back(pk_row(
        "ECDSA verify with the public point on brainpoolP256r1: class 1, curve words",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ECDSAVerify(kSession, t, 18, b.x32.data(), b.y32.data(), b.d48.data(), 48,
                                   b.k32.data(), b.x2_32.data(), id);
        },
        [=, &b](uint32_t d) {
            // k32 is passed as r and x2_32 as s, so x2_32 must come first on the wire. The public
            // point fills two inputs where a stored key would need one handle, and key_handle
            // stays 0.
            return engine_ecdsa(d, 0x701E, 1)
                .params(0x2002, 0x2000)
                .in(length_word(48))
                .in(b.x2_32)
                .in(b.k32)
                .in(b.x32)
                .in(b.y32)
                .in(b.d48);
        }));
    return v;
}

inline std::vector<EngineCase> eddsa_cases() {
    EccBuffers &b = ecc_buf();
    std::vector<EngineCase> v;
    // The helper fills the key_handle field but adds no key input, because the length word has to
    // come before it. Each row therefore calls key_in() itself. An L of 32 gives param1 0x2000.
    auto sign = [](uint32_t d, uint16_t L) {
        return attested(engine(d, 0x681E, 4, Dma::ByteOnly).params(L << 8, 0).key(kKey));
    };
    v.push_back(pk_row(
        "Ed25519 sign: 120 zero bytes, no prefix, the signature whole",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSASign(kSession, t, b.prime(32), kKey, 0, nullptr, 0, b.msg100.data(),
                                 100, b.sig, nullptr, id);
        },
        [=, &b](uint32_t d) {
            // Without a prefix the upper part of the length word is 0. dlen is 8 + 8 + 120 + 100 =
            // 236, so the message is not padded. A null S pointer means one 64-byte output instead
            // of two halves.
            return sign(d, 32)
                .in(length_word(100))
                .key_in(kKey)
                .in(Bytes(120))
                .in(b.msg100)
                .out(2)
                .out(64);
        }));
    v.push_back(pk_row(
        "Ed25519ctx sign, 3-byte context, 100-byte message: dlen 276",
        [&b](uint32_t t, uint32_t *id) {
            // The context length passed is 0x103, but only its low byte, 3, is expected to count.
            // Taking the whole value would read far past the three bytes of ctx3.
            return Zym2EdDSASign(kSession, t, b.prime(32), kKey, 2, b.ctx3.data(), 0x103,
                                 b.msg100.data(), 100, b.r, b.s, id);
        },
        [=, &b](uint32_t d) {
            // The prefix is 32 + 1 + 1 + 3 = 37 bytes, and three zeros pad it to 40, a multiple of
            // 8. The length word holds 37, without the padding.
            return sign(d, 32)
                .in(length_word(37 << 16 | 100))
                .key_in(kKey)
                .in(Bytes(120))
                .in(dom2_text())
                .in({0})
                .in({3})
                .in(b.ctx3)
                .in(Bytes(3))
                .in(b.msg100)
                .out(2)
                .out(32)
                .out(32);
        }));
    v.push_back(pk_row(
        "Ed25519ph sign without a context: phflag 1, 6 zero bytes; S alone",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSASign(kSession, t, b.prime(32), kKey, 1, nullptr, 0, b.d64.data(), 64,
                                 nullptr, b.s, id);
        },
        [=, &b](uint32_t d) {
            // Both halves are asked for although the caller passes no buffer for R. The prefix
            // without a context is 34 bytes, so six zeros bring it to 40.
            return sign(d, 32)
                .in(length_word(34 << 16 | 64))
                .key_in(kKey)
                .in(Bytes(120))
                .in(dom2_text())
                .in({1})
                .in({0})
                .in(Bytes(6))
                .in(b.d64)
                .out(2)
                .out(32)
                .out(32);
        }));
    v.push_back(pk_row(
        "EdDSA sign probe: prime length 0 and nothing else, no prefix",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSASign(kSession, t, b.prime(0), kKey, 2, nullptr, 0, nullptr, 0, nullptr,
                                 nullptr, id);
        },
        [=](uint32_t d) {
            // Variant 2 would normally bring the dom2 prefix, as in the row with a context, but a
            // prime length of 0 leaves it out. The 120 zero bytes are still sent, so dlen is 8 + 8
            // + 120 = 136.
            return sign(d, 0).in(length_word(0)).key_in(kKey).in(Bytes(120)).in({}).out(2);
        }));
    auto verify = [](uint32_t d, uint16_t p1, uint16_t req_class) {
        return engine(d, 0x781E, req_class, Dma::ByteOnly).params(p1, 0);
    };
    v.push_back(pk_row(
        "EdDSA verify with a stored key: R and S, param1 L << 8 | 2",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSAVerifyWithKeyOnHSM(kSession, t, 32, kKey, 0, nullptr, 0,
                                               b.msg100.data(), 100, b.r, b.s, id);
        },
        [=, &b](uint32_t d) {
            // A verify carries no block of 120 zeros, unlike a sign, and asks for no output. R
            // goes before S here, the reverse of the ECDSA verify.
            return verify(d, 0x2002, 4)
                .in(length_word(100))
                .in(Bytes(b.r, b.r + 32))
                .in(Bytes(b.s, b.s + 32))
                .key_in(kKey)
                .in(b.msg100)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "Ed25519ctx verify, R holding R and S, a 10-byte context: 4 zero bytes",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSAVerifyWithKeyOnHSM2(kSession, t, 32, kKey, 2, b.ctx10.data(), 10,
                                                b.msg100.data(), 100, b.sig, 64, nullptr, 0, id);
        },
        [=, &b](uint32_t d) {
            // The prefix is 34 + 10 = 44 bytes, padded by four zeros to 48. With S null, the 64
            // bytes of sig travel as one input rather than two.
            return verify(d, 0x2002, 4)
                .in(length_word(44 << 16 | 100))
                .in(Bytes(b.sig, b.sig + 64))
                .key_in(kKey)
                .in(dom2_text())
                .in({0})
                .in({10})
                .in(b.ctx10)
                .in(Bytes(4))
                .in(b.msg100)
                .key(kKey);
        }));
    v.push_back(pk_row(
        "EdDSA length query: prime length 0, the word back",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSAGetPrimeLenAndVerify(kSession, t, b.prime_u32(0), kKey, 0, nullptr, 0,
                                                 nullptr, 0, nullptr, nullptr, id);
        },
        [=](uint32_t d) {
            // param1 keeps its 2 while L is 0. R and S together take a single empty input here,
            // whereas the ECDSA length query sends one for each.
            return attested(
                verify(d, 2, 4).in(length_word(0)).in({}).key_in(kKey).in({}).out(2).key(kKey));
        }));
    v.push_back(pk_row(
        "EdDSA verify with the public key on Ed25519: class 1",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EdDSAVerify(kSession, t, 258, b.x32.data(), 0, nullptr, 0, b.msg100.data(),
                                   100, b.r, b.s, id);
        },
        [=, &b](uint32_t d) {
            // The 32-byte public key stands where the handle would be, between S and the message,
            // and no key_handle is expected.
            return verify(d, 0x2002, 1)
                .in(length_word(100))
                .in(Bytes(b.r, b.r + 32))
                .in(Bytes(b.s, b.s + 32))
                .in(b.x32)
                .in(b.msg100);
        }));
    return v;
}

}  // namespace pk

#endif
