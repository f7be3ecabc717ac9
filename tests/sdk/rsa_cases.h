// The requests of the RSA and modular-exponentiation calls as the layout
// tables give them: majors by modulus length, minors, classes 4, 7 and 1,
// parameter words, inputs and the length-prefixed outputs. Rows are
// functions of global_dma_mode like those of engine_cases.h.
#ifndef RSA_CASES_H
#define RSA_CASES_H

#include <cstring>
#include <string>
#include <vector>

#include "engine_cases.h"
#include "zym2_crypto_pk.h"

namespace pk {

using ec::engine;
using ec::EngineCase;
using ec::kCtx;
using ec::kKey;
using ec::kSession;

// Caller's buffers, static so that non-blocking rows may complete late.
struct Buffers {
    // Each input has its own length and starting value, so a request that swaps two of them, or
    // takes the wrong one, differs in size as well as in bytes.
    Bytes d20 = pattern(20, 0x30), d32 = pattern(32, 0x40), d64 = pattern(64, 0x50);
    Bytes m34 = pattern(34, 0x60), m128 = pattern(128, 0x70), m256 = pattern(256, 0x80);
    Bytes in190 = pattern(190, 0x90), in245 = pattern(245, 0xA0), e3 = {1, 0, 1};
    Bytes crt640 = pattern(640, 0x11);
    // The largest data length a row declares for `out` is 300 bytes, in the v1.5 Dec2 row, so 600
    // leaves room to spare. Raise it before adding a row with a longer output.
    uint8_t out[600] = {}, context[8] = {};
    uint16_t len16 = 0;
    uint32_t word32 = 0;
    uint64_t len64 = 0;
    // Sets the word and hands back its address in one expression, so a row can state its length
    // inside the call. The word is a member of the static buffers, so the pointer stays good after
    // the call returns. Rows share it, so each call that depends on the value sets it afresh.
    uint16_t *length16(uint16_t v) {
        len16 = v;
        return &len16;
    }
    // The same for calls that take a 64-bit length; it can hold values above 16 bits, which the
    // CRT Enc2 row needs.
    uint64_t *length64(uint64_t v) {
        len64 = v;
        return &len64;
    }
    // The output argument of context mode holds the context handle.
    uint8_t *context_handle() {
        // Eight bytes in host order. The same kCtx is expected in the request's context field, so
        // a context row checks that the handle is read from the output argument.
        std::memcpy(context, &kCtx, sizeof context);
        return context;
    }
};

// Built on first use and kept until the program ends. The rows' lambdas hold references to this
// object, so they stay usable after the function that made the table has returned.
inline Buffers &rsa_buf() {
    static Buffers b;
    return b;
}

// Pairs an SDK call with the request it must produce. `call` passes its two arguments on to the
// SDK function, `expected` receives the DMA mode. The two rows that set blocking_only are calls
// whose request expects data back although the caller supplies no output buffer.
inline EngineCase pk_row(std::string name, std::function<StatusCode(uint32_t, uint32_t *)> call,
                         std::function<EngineCapture(uint32_t)> expected,
                         bool blocking_only = false) {
    EngineCase c{std::move(name), std::move(call), std::move(expected)};
    c.blocking_only = blocking_only;
    return c;
}

// A request naming the stored key: class 4 (7 in context mode), the key
// handle first among the inputs and in the key-handle field.
inline EngineCapture keyed(uint32_t d, uint16_t word, uint16_t p1, uint16_t p2,
                           uint16_t req_class = 4) {
    // The high byte of `word` is the minor and the low byte the major: 0x0302 is minor 3, major
    // 0x02. Inputs chained afterwards follow the key, so a row that needs something in front of it
    // must start from engine() instead, as the salted PSS rows do.
    return engine(d, word, req_class).params(p1, p2).key_in(kKey).key(kKey);
}

inline EngineCapture attested(EngineCapture c) {
    // Wraps a finished request and changes this one field. The rows that use it all have the
    // 2-byte length word as their first output, but the reverse does not hold: v1.5 Dec and CrtDec
    // return that word without attestation.
    c.attest = 1;
    return c;
}

// For context mode, where a row lists no outputs yet the request still states a response length.
// The value differs by call: modulus plus 2 for v1.5 Dec, the caller's length for the Dec2 forms,
// the plain modulus length for OAEP.
inline EngineCapture with_rlen(EngineCapture c, uint16_t rlen) {
    c.rlen = rlen;
    return c;
}

// Each row gives the call first and the expected request second, and the numbers in the two must
// be changed together. Both lambdas refer to the same buffers, so the expected inputs are the very
// bytes the call was given.
inline std::vector<EngineCase> rsa_cases() {
    Buffers &b = rsa_buf();
    std::vector<EngineCase> v;
    // PKCS#1 v1.5 with the modulus length: major 0x02 above 128 bytes.
    v.push_back(pk_row(
        "v1.5 encrypt of 245 bytes under a 256-byte modulus: 0x302",
        [&b](uint32_t t, uint32_t *id) {
            // 245 is the longest v1.5 message for this modulus, as the padding takes at least 11
            // of the 256 bytes. The 1 after the key reappears as param2.
            return Zym2Pkcs1v15Enc(kSession, t, kKey, 1, 256, 245, b.in245.data(), b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0302, 256, 1).in(b.in245).out(256); }));
    // 128 is the boundary: it still gets major 0x04, while the 256-byte row above gets 0x02. Minor
    // 3 is unchanged.
    v.push_back(pk_row(
        "v1.5 encrypt under a 128-byte modulus: 0x304",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Enc(kSession, t, kKey, 0, 128, 20, b.d20.data(), b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0304, 128, 0).in(b.d20).out(128); }));
    v.push_back(pk_row(
        "v1.5 CRT encrypt under a 34-byte modulus: minor 4, major 0x04",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15CrtEnc(kSession, t, kKey, 1, 34, 20, b.d20.data(), b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0404, 34, 1).in(b.d20).out(34); }));
    // The length word is passed without being set first, since the expected size of the second
    // output is the modulus length and not the caller's value.
    v.push_back(pk_row(
        "v1.5 decrypt: the length word, then the modulus length",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Dec(kSession, t, kKey, 0, 256, b.m256.data(), b.out, 0, &b.len16,
                                   id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0102, 256, 0).in(b.m256).out(2).out(256); }));
    // The response length is 130: the 128-byte modulus plus the 2-byte length word, although
    // neither is listed as an output.
    v.push_back(pk_row(
        "v1.5 decrypt in context mode: class 7, the context, nothing back",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Dec(kSession, t, kKey, 1, 128, b.m128.data(), b.context_handle(), 1,
                                   &b.len16, id);
        },
        [&b](uint32_t d) {
            return with_rlen(keyed(d, 0x0104, 128, 1, 7).in(b.m128).ctx(kCtx), 130);
        }));
    // The length 300 differs from the modulus on purpose of the check: param1 must stay 256 while
    // the second output takes the caller's 300.
    v.push_back(pk_row(
        "v1.5 Dec2: length-prefixed, attestation",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Dec2(kSession, t, kKey, 0, 256, b.m256.data(), b.out, 0,
                                    b.length16(300), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0102, 256, 0).in(b.m256).out(2).out(300));
        }));
    // Here 77 is the whole response length. Nothing is added for the length word, unlike the 130
    // of the first decrypt in context mode.
    v.push_back(pk_row(
        "v1.5 Dec2 in context mode: rlen the length",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Dec2(kSession, t, kKey, 0, 128, b.m128.data(), b.context_handle(), 1,
                                    b.length16(77), id);
        },
        [&b](uint32_t d) {
            return with_rlen(keyed(d, 0x0104, 128, 0, 7).in(b.m128).ctx(kCtx), 77);
        }));
    v.push_back(pk_row(
        "v1.5 CRT decrypt: minor 2",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15CrtDec(kSession, t, kKey, 0, 128, b.m128.data(), b.out, 0, &b.len16,
                                      id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0204, 128, 0).in(b.m128).out(2).out(128); }));
    // The large-modulus encryption common.
    v.push_back(pk_row(
        "v1.5 sign-recover: always 0x02, CRT minor 4, the mode flag at bit 15",
        [&b](uint32_t t, uint32_t *id) {
            // No modulus length is passed, so param1 holds the flag alone and the major cannot
            // depend on a length. The 256 goes into the second output.
            return Zym2Pkcs1v15SignRecover(kSession, t, kKey, 0, 1, 1, 32, b.d32.data(), b.out,
                                           b.length64(256), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0402, 0x8000, 0).in(b.d32).out(2).out(256));
        }));
    // The empty input and the zero-length output are still expected as elements of the request.
    // The raw sign-recovery row in modexp_cases differs: there both are left out.
    v.push_back(pk_row(
        "v1.5 Enc2 without input: the probe for the modulus length",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15Enc2(kSession, t, kKey, 1, 0, nullptr, nullptr, b.length64(0), id);
        },
        [](uint32_t d) { return attested(keyed(d, 0x0302, 0, 1).in({}).out(2).out(0)); }));
    // 0x100000100 has bit 32 set above a low half of 0x0100, so the second output must be 256. A
    // length passed on whole, or one that saturates, would fail here.
    v.push_back(pk_row(
        "v1.5 CRT Enc2: the low 16 bits of the length",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15CrtEnc2(kSession, t, kKey, 1, 20, b.d20.data(), b.out,
                                       b.length64(0x100000100), id);
        },
        [&b](uint32_t d) { return attested(keyed(d, 0x0402, 0, 1).in(b.d20).out(2).out(256)); }));
    // The decrypt / recover / verify common: mode at bit 14 of param1.
    v.push_back(pk_row(
        "v1.5 verify: message, signature, two zero bytes, nothing back",
        [&b](uint32_t t, uint32_t *id) {
            // param1 is the mode and the modulus length in one word: 2 at bit 14 gives 0x8000, and
            // 256 is 0x0100, together 0x8100. A length of 0x4000 or more would run into the mode
            // bits.
            return Zym2Pkcs1v15Verify(kSession, t, 0, kKey, 256, 32, b.d32.data(), b.m256.data(),
                                      id);
        },
        [&b](uint32_t d) {
            return keyed(d, 0x0102, 0x8100, 0).in(b.d32).in(b.m256).in(Bytes(2));
        }));
    // A zero-length message leaves its element out altogether, so the signature follows the key
    // directly. param1 is 0x8000 plus 128, which is 0x8080.
    v.push_back(pk_row(
        "v1.5 verify without a message",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15DecCommon(kSession, t, kKey, 0, ZYM2_V15_VERIFY, 0, 128,
                                         b.m128.data(), 0, nullptr, 0, nullptr, nullptr, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0104, 0x8080, 0).in(b.m128).in(Bytes(2)); }));
    // Mode 1 at bit 14 is 0x4000; with 128 added, param1 is 0x4080. The word is the same 0x0204 as
    // in the CRT decrypt row, so the mode bits are what tells the two requests apart.
    v.push_back(pk_row(
        "v1.5 verify-recover, CRT: mode 1, minor 2",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15VerifyRecover(kSession, t, kKey, 1, 1, 128, b.m128.data(), b.out, 0,
                                             b.length64(128), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0204, 0x4080, 1).in(b.m128).out(2).out(128));
        }));
    // Decrypt has mode 0, so param1 is the bare 256. The 64-bit length 99 becomes the response
    // length unchanged.
    v.push_back(pk_row(
        "v1.5 CRT Dec2 in context mode",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v15CrtDec2(kSession, t, kKey, 0, 256, b.m256.data(), b.context_handle(),
                                       1, b.length64(99), id);
        },
        [&b](uint32_t d) {
            return with_rlen(keyed(d, 0x0202, 256, 0, 7).in(b.m256).ctx(kCtx), 99);
        }));

    // PKCS#1 v2.2: major 0x04 always, minor 8 with the flag.
    v.push_back(pk_row(
        "OAEP encrypt of 190 bytes, SHA-256, 256-byte modulus: 0x804, 0x800e",
        [&b](uint32_t t, uint32_t *id) {
            // param2 combines three things: the value after the key (2 here, 3 in the PSS rows) in
            // the low two bits, a hash number above it, and bit 15 for encrypt and sign. SHA-256
            // gives 3 * 4 + 2 = 14, and with bit 15 that is 0x800E; decrypt and verify leave the
            // bit clear. The 190 bytes are the OAEP maximum, 256 - 2 * 32 - 2.
            return Zym2Pkcs1v22Enc(kSession, t, kKey, 2, SHA256_TYPE, 1, 256, 190, b.in190.data(),
                                   b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0804, 256, 0x800E).in(b.in190).out(256); }));
    // The hash number of SHA-1 is 2, so param2 is 2 * 4 + 2 = 10 with bit 15 set. This form
    // receives no modulus length, hence the 0 in param1.
    v.push_back(pk_row(
        "OAEP Enc2 without the flag: param1 0",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Enc2(kSession, t, kKey, 2, SHA1_TYPE, 0, 20, b.d20.data(), b.out,
                                    b.length16(256), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0004, 0, 0x800A).in(b.d20).out(2).out(256));
        }));
    // The two outputs, 252 and 4, add up to 256, so the response as a whole stays as long as the
    // modulus.
    v.push_back(pk_row(
        "OAEP decrypt: data 4 bytes short of the input, then the 4-byte word",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Dec(kSession, t, kKey, 2, SHA256_TYPE, 1, 256, b.m256.data(), b.out,
                                   &b.word32, 0, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0804, 256, 14).in(b.m256).out(252).out(4); }));
    // The response length is 128 with nothing added, because the 4-byte word is counted inside the
    // modulus length, as in the row above.
    v.push_back(pk_row(
        "OAEP decrypt in context mode",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Dec(kSession, t, kKey, 2, SHA256_TYPE, 1, 128, b.m128.data(),
                                   b.context_handle(), &b.word32, 1, id);
        },
        [&b](uint32_t d) {
            return with_rlen(keyed(d, 0x0804, 128, 14, 7).in(b.m128).ctx(kCtx), 128);
        }));
    // The second form returns a 2-byte length word and the caller's full 256 bytes, where the
    // first form returns 252 and 4. param2 is 4 * 4 + 2 = 18.
    v.push_back(pk_row(
        "OAEP Dec2, SHA-384",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Dec2(kSession, t, kKey, 2, SHA384_TYPE, 1, 256, b.m256.data(), b.out,
                                    b.length16(256), 0, id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0804, 256, 18).in(b.m256).out(2).out(256));
        }));
    v.push_back(pk_row(
        "PSS sign of a SHA-256 digest: 0x800f",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Sign(kSession, t, kKey, 3, SHA256_TYPE, 1, 256, 32, b.d32.data(),
                                    b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0804, 256, 0x800F).in(b.d32).out(256); }));
    v.push_back(pk_row(
        "PSS sign with a salt: the salt length before the key",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22SignWithSalt(kSession, t, kKey, 3, SHA512_TYPE, 1, 64, b.d64.data(),
                                            1, 20, b.out, b.length16(256), id);
        },
        [&b](uint32_t d) {
            // Built from engine() because keyed() would put the key first. Bit 15 of param1 marks
            // the salt, and param2 is 5 * 4 + 3 = 23 with bit 15 set, 0x8017.
            EngineCapture c = engine(d, 0x0804, 4).params(0x8000, 0x8017).key(kKey);
            return attested(c.in(Layout(8).be64(0, 20)).key_in(kKey).in(b.d64).out(2).out(256));
        }));
    v.push_back(pk_row(
        "PSS Sign2 without salt or flag",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Sign2(kSession, t, kKey, 3, SHA1_TYPE, 0, 20, b.d20.data(), b.out,
                                     b.length16(128), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0004, 0, 0x800B).in(b.d20).out(2).out(128));
        }));
    // The order is the reverse of v1.5 verify, where the message comes before the signature. The
    // output has no length word in front.
    v.push_back(pk_row(
        "PSS verify: no minor, signature then digest",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Verify(kSession, t, kKey, 3, SHA256_TYPE, 256, 32, b.d32.data(),
                                      b.m256.data(), b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0004, 256, 15).in(b.m256).in(b.d32).out(256); }));
    // The request shared by the three salted verify rows, which differ in salt length and in the
    // data length after the length word. param1 is the salt bit plus the 256-byte modulus, 0x8100.
    // The rows capture this lambda by copy, since it is local and they outlive the function;
    // capturing it by reference would dangle.
    auto salted_verify = [&b](uint32_t d, uint16_t salt, uint16_t kept) {
        EngineCapture c = engine(d, 0x0004, 4).params(0x8100, 15).key(kKey);
        return attested(
            c.in(Layout(8).be64(0, salt)).key_in(kKey).in(b.m256).in(b.d32).out(2).out(kept));
    };
    v.push_back(pk_row(
        "PSS verify common with a salt",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22VerifyCommon(kSession, t, kKey, 3, SHA256_TYPE, 256, 32,
                                            b.d32.data(), 1, 32, b.m256.data(), b.out,
                                            b.length16(256), id);
        },
        [=](uint32_t d) { return salted_verify(d, 32, 256); }));
    // A null output drops the data element even though the caller's length is 128.
    v.push_back(pk_row(
        "PSS Verify2 without an output: the length word alone",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22Verify2(kSession, t, kKey, 3, SHA256_TYPE, 128, 32, b.d32.data(),
                                       b.m128.data(), nullptr, b.length16(128), id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0004, 128, 15).in(b.m128).in(b.d32).out(2));
        }));
    v.push_back(pk_row(
        "PSS verify with a salt: the signature's length kept back",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22VerifyWithSalt(kSession, t, kKey, 3, SHA256_TYPE, 256, 32,
                                              b.d32.data(), 1, 10, b.m256.data(), id);
        },
        [=](uint32_t d) { return salted_verify(d, 10, 256); }, true));
    // None of the arguments is 512: the signature length passed is 256, the figure that the row
    // above expects back.
    v.push_back(pk_row(
        "PSS verify with a salt, second form: 512 bytes kept back",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2Pkcs1v22VerifyWithSalt2(kSession, t, kKey, 3, SHA256_TYPE, 32, b.d32.data(),
                                               1, 10, b.m256.data(), 256, id);
        },
        [=](uint32_t d) { return salted_verify(d, 10, 512); }, true));
    return v;
}

// The first two rows send the key material in the request, as class 1 and without a key handle.
// The others name the stored key and go through keyed().
inline std::vector<EngineCase> modexp_cases() {
    Buffers &b = rsa_buf();
    std::vector<EngineCase> v;
    // The call takes input, exponent, modulus; the request carries them in the opposite order. The
    // parameters are the lengths of modulus and exponent, and the input's length is in neither.
    v.push_back(pk_row(
        "modexp: modulus, key material, input; class 1",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ModExp(kSession, t, 32, b.d32.data(), 3, b.e3.data(), 128, b.m128.data(),
                              b.out, id);
        },
        [&b](uint32_t d) {
            return engine(d, 0x0004, 1).params(128, 3).in(b.m128).in(b.e3).in(b.d32).out(128);
        }));
    // The major follows the modulus length here too: 0x02 at 256 bytes, 0x04 at 128 in the row
    // above. The 640 bytes of key material travel as one element, with their length in param2.
    v.push_back(pk_row(
        "modexp CRT under a 256-byte modulus: 0x802",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ModExpCrt(kSession, t, 32, b.d32.data(), 640, b.crt640.data(), 256,
                                 b.m256.data(), b.out, id);
        },
        [&b](uint32_t d) {
            return engine(d, 0x0802, 1).params(256, 640).in(b.m256).in(b.crt640).in(b.d32).out(256);
        }));
    v.push_back(pk_row(
        "modexp with a stored key: param1 the output length",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2ModExpWithKeyOnHSM(kSession, t, kKey, 1, 32, b.d32.data(), 128, b.out, id);
        },
        [&b](uint32_t d) { return keyed(d, 0x0804, 128, 0).in(b.d32).out(128); }));
    // In the raw rows with a length word, param1 is made of mode bits alone. Bit 15 is common to
    // all four; the public operation adds bit 13 (0xA000), sign recovery bit 12 (0x9000), verify
    // recovery bit 11 (0x8800), and the private operation adds none.
    v.push_back(pk_row(
        "raw public operation with the flag: mode 0xa000",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2RawRSAPubOpWithKeyOnHSM(kSession, t, kKey, 1, 128, b.m128.data(),
                                               b.length16(128), b.out, id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0804, 0xA000, 0).in(b.m128).out(2).out(128));
        }));
    v.push_back(pk_row(
        "raw private operation without the flag: mode 0x8000",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2RawRSAPrivOpWithKeyOnHSM(kSession, t, kKey, 0, 128, b.m128.data(),
                                                b.length16(128), b.out, id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0004, 0x8000, 0).in(b.m128).out(2).out(128));
        }));
    // With null pointers and zero lengths the key is the sole input, and no empty elements are
    // listed.
    v.push_back(pk_row(
        "raw sign recovery without input or output: the length word alone",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2RawRSASignRecoveryWithKeyOnHSM(kSession, t, kKey, 0, 0, nullptr,
                                                      b.length16(0), nullptr, id);
        },
        [](uint32_t d) { return attested(keyed(d, 0x0004, 0x9000, 0).out(2)); }));
    v.push_back(pk_row(
        "raw verify recovery: mode 0x8800",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2RawRSAVerifyRecoveryWithKeyOnHSM(kSession, t, kKey, 1, 128, b.m128.data(),
                                                        b.length16(128), b.out, id);
        },
        [&b](uint32_t d) {
            return attested(keyed(d, 0x0804, 0x8800, 0).in(b.m128).out(2).out(128));
        }));
    return v;
}

}  // namespace pk

#endif
