// The requests of the AEAD and multi-part calls as the layout tables give
// them: AES-GCM one-shot (both generations), AES-CCM with its B0 and Ctr0,
// multi-part AES-GCM encryption and decryption (the latter as decrypt-
// and-encrypt requests), AES-CMAC and the end-to-end record submit. Rows
// are functions of global_dma_mode like those of engine_cases.h.
#ifndef AEAD_CASES_H
#define AEAD_CASES_H

#include <cstring>
#include <string>
#include <vector>

#include "decrypt_encrypt_cases.h"
#include "engine_cases.h"
#include "zym2_crypto_aead.h"

namespace aead {

using ec::Dma;
using ec::engine;
using ec::EngineCase;
using ec::kCtx;
using ec::kCtx2;
using ec::kKey;
using ec::kSession;

// Caller's buffers, static so that non-blocking rows may complete late.
// Buffers the HSM writes back into are reset from a pattern by each call.
struct Buffers {
    // Inputs that the calls and the expected captures both read, so a row compares the request
    // with the very bytes it passed. Changing a size here also changes the params, B0 and slot
    // sizes written out in the rows.
    Bytes iv16 = pattern(16, 0xB0), iv12 = pattern(12, 0xC0), aad5 = pattern(5, 0x41);
    Bytes aad8 = pattern(8, 0x51), nonce13 = pattern(13, 0x71), tag16 = pattern(16, 0x61);
    Bytes d16 = pattern(16, 0x20), d17 = pattern(17, 0x25), d20 = pattern(20, 0x30);
    Bytes d32 = pattern(32, 0x40), record = pattern(40, 0x90), prefix = pattern(8, 0xA0);
    // The iv and nonce arrays are refilled by the helpers below. The tag, prefix_out and out
    // arrays serve as plain output space shared by the rows, so their contents mean nothing from
    // one row to the next.
    uint8_t iv[16] = {}, nonce[16] = {}, tag[16] = {}, prefix_out[8] = {}, out[256] = {};
    uint64_t out_len = 0;
    // Copies all 16 pattern bytes even for rows that use a 12-byte IV. That lets a row tell
    // whether the last four bytes of the caller's block were sent or replaced by zeros.
    uint8_t *fresh_iv() {
        std::memcpy(iv, iv16.data(), 16);
        return iv;
    }
    // Fills 13 of the 16 bytes. The row with a 7-byte nonce passes the same buffer and uses its
    // first 7 bytes.
    uint8_t *fresh_nonce() {
        std::memcpy(nonce, nonce13.data(), 13);
        return nonce;
    }
    // Sets the one shared length variable and returns its address, for use directly as a call
    // argument. Setting it in each call keeps a length left by an earlier row from being taken as
    // the capacity.
    uint64_t *capacity(uint64_t n) {
        out_len = n;
        return &out_len;
    }
};

// The function-local static is built on first use and lives until the program ends, so the lambdas
// below can hold a reference to it after the function that made them has returned.
inline Buffers &buf() {
    static Buffers b;
    return b;
}

inline Bytes padded(const Bytes &b, size_t n) {
    return dec::padded(b, n);
}

// The slot is 8 bytes with the AAD length in its first two. GCM rows without AAD still expect
// aad_slot(0), so the slot is part of the request whether or not AAD follows.
inline Bytes aad_slot(uint16_t len) {
    return Layout(8).be16(0, len);
}

// The call receives the request type and the request id pointer, and the expected function
// receives the DMA mode. Rows run in both request types unless blocking_only is set.
inline EngineCase row(std::string name, std::function<StatusCode(uint32_t, uint32_t *)> call,
                      std::function<EngineCapture(uint32_t)> expected, bool blocking_only = false) {
    EngineCase c{std::move(name), std::move(call), std::move(expected)};
    c.blocking_only = blocking_only;
    return c;
}

// B0 and Ctr0 of a 13-byte nonce.
inline Bytes b0(uint8_t flags, const Bytes &nonce, uint16_t len) {
    // The offsets fit a 13-byte nonce: flags in byte 0, nonce in bytes 1 to 13, message length in
    // bytes 14 and 15. That leaves q = 2, so the low flag bits must be 1.
    return Layout(16).u8(0, flags).put(1, nonce).be16(14, len);
}
// Bytes 14 and 15 hold the counter and are not written here. The flags carry q - 1 alone, without
// the tag and AAD bits that B0 has.
inline Bytes ctr0(uint8_t flags, const Bytes &nonce) {
    return Layout(16).u8(0, flags).put(1, nonce);
}

inline std::vector<EngineCase> gcm_ccm_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    // First generation: the caller's IV block goes and comes back, param1
    // is the length alone, no attestation.
    v.push_back(row(
        "GCM encrypt, first generation",
        [&b](uint32_t t, uint32_t *id) {
            // fresh_iv() runs inside the lambda, so the pattern is restored at each call and not
            // once when the table is built. The IV block is among the outputs and would otherwise
            // carry over to the next call.
            return Zym2EncryptAesGcm(kSession, t, b.fresh_iv(), kKey, 5, b.aad5.data(), 20,
                                     b.d20.data(), b.out, b.tag, id);
        },
        [&b](uint32_t d) {
            // The order of in() and out() is part of the expectation. The 5 AAD bytes occupy an
            // 8-byte slot, and the second argument of in() keeps the real length, 5, beside the
            // padded bytes.
            return engine(d, 0x080E, 4)
                .params(20, 0x21)
                .in(aad_slot(5))
                .in(b.iv16)
                .key_in(kKey)
                .in(padded(b.aad5, 8), 5)
                .in(b.d20)
                .out(16)
                .out(20)
                .out(16)
                .key(kKey);
        }));
    v.push_back(row(
        "GCM encrypt without data: 0x8021, IV block and tag",
        [&b](uint32_t t, uint32_t *id) {
            // With neither AAD nor data, both pointers are null and both lengths 0.
            return Zym2EncryptAesGcm(kSession, t, b.fresh_iv(), kKey, 0, nullptr, 0, nullptr, b.out,
                                     b.tag, id);
        },
        [&b](uint32_t d) {
            // param2 is 0x21 with 0x8000 added for the absent data. The AAD and data buffers drop
            // out of the inputs and the ciphertext out of the outputs, leaving two 16-byte
            // outputs.
            return engine(d, 0x080E, 4)
                .params(0, 0x8021)
                .in(aad_slot(0))
                .in(b.iv16)
                .key_in(kKey)
                .out(16)
                .out(16)
                .key(kKey);
        }));
    v.push_back(row(
        "GCM decrypt, first generation, 12-byte tag: 0x30",
        [&b](uint32_t t, uint32_t *id) {
            // Decryption has no IV among its outputs, so the pattern itself is passed without a
            // fresh copy.
            return Zym2DecryptAesGcm(kSession, t, b.iv16.data(), kKey, 8, b.aad8.data(), 32,
                                     b.d32.data(), 12, b.tag16.data(), b.out, id);
        },
        [&b](uint32_t d) {
            // The decrypt rows' low param2 bits follow the tag length as 0x20 + 2 * (tag - 4): 4
            // bytes give 0x20, 12 give 0x30 and 16 give 0x38. Only the first 12 bytes of the tag
            // pattern are sent.
            return engine(d, 0x090E, 4)
                .params(32, 0x30)
                .in(aad_slot(8))
                .in(b.iv16)
                .key_in(kKey)
                .in(b.aad8)
                .in(b.d32)
                .in(Bytes(b.tag16.begin(), b.tag16.begin() + 12))
                .out(32)
                .key(kKey);
        }));
    // Second generation: the 2-byte length word first, attestation.
    auto gen2 = [](uint32_t d, uint16_t word, uint16_t p1, uint16_t p2) {
        // Sets what the second-generation rows share, namely the key and the attestation mark.
        // Each row then chains its own buffers in order, starting its outputs with the 2-byte
        // length word.
        EngineCapture c = engine(d, word, 4).params(p1, p2).key(kKey);
        c.attest = 1;
        return c;
    };
    v.push_back(row(
        "GCM2 encrypt: 12-byte IV in a 16-byte buffer, length word",
        [&b](uint32_t t, uint32_t *id) {
            // This call takes no IV length, yet all 16 bytes of the block are expected in the
            // request. The capacity of 64 is above the 20 data bytes, so it does not shorten the
            // ciphertext.
            return Zym2EncryptAesGcm2(kSession, t, b.fresh_iv(), kKey, 5, b.aad5.data(), 20,
                                      b.d20.data(), b.out, b.capacity(64), b.tag, id);
        },
        [=, &b](uint32_t d) {
            // gen2 is a local lambda and must be captured by value, since the row outlives this
            // function. Capturing b by reference is fine because it names the static buffers.
            return gen2(d, 0x080E, 20, 0x21)
                .in(aad_slot(5))
                .in(b.iv16)
                .key_in(kKey)
                .in(padded(b.aad5, 8), 5)
                .in(b.d20)
                .out(2)
                .out(16)
                .out(20)
                .out(16);
        }));
    v.push_back(row(
        "GCM3 encrypt, 16-byte IV: 0x4021, ciphertext cut to the buffer",
        [&b](uint32_t t, uint32_t *id) {
            // The capacity 0x10014 has 0x14, or 20, in its low 16 bits. The expected ciphertext
            // buffer is 20 bytes for 32 bytes of input, so this row pins down that only those low
            // bits count.
            return Zym2EncryptAesGcm3(kSession, t, b.fresh_iv(), 16, kKey, 0, nullptr, 32,
                                      b.d32.data(), b.out, b.capacity(0x10014), b.tag, id);
        },
        [=, &b](uint32_t d) {
            // param1 stays at the input length, 32, although the output is cut to 20. The 16-byte
            // IV adds 0x4000 to 0x21.
            return gen2(d, 0x080E, 32, 0x4021)
                .in(aad_slot(0))
                .in(b.iv16)
                .key_in(kKey)
                .in(b.d32)
                .out(2)
                .out(16)
                .out(20)
                .out(16);
        }));
    v.push_back(row(
        "GCM3 encrypt of AAD only, 16-byte IV: 0xC021",
        [&b](uint32_t t, uint32_t *id) {
            // Null data goes with a capacity of 0, which must not be refused when there is no
            // ciphertext to return.
            return Zym2EncryptAesGcm3(kSession, t, b.fresh_iv(), 16, kKey, 8, b.aad8.data(), 0,
                                      nullptr, b.out, b.capacity(0), b.tag, id);
        },
        [=, &b](uint32_t d) {
            // param2 combines 0x8000 for no data, 0x4000 for the 16-byte IV and 0x21, giving
            // 0xC021. AAD of 8 bytes already fills its slot and needs no padding. No ciphertext
            // output is listed, just the length word and two 16-byte buffers.
            return gen2(d, 0x080E, 0, 0xC021)
                .in(aad_slot(8))
                .in(b.iv16)
                .key_in(kKey)
                .in(b.aad8)
                .out(2)
                .out(16)
                .out(16);
        }));
    v.push_back(row(
        "GCM with an external IV: bit 15, IV in a zeroed block, IV block discarded",
        [&b](uint32_t t, uint32_t *id) {
            // The arguments after the IV are its length, 12, and the external-IV flag, 1. The
            // buffer still holds 16 pattern bytes, so sending the last four would show up as a
            // mismatch.
            return Zym2EncryptAesGcmWithExternalIV(kSession, t, b.fresh_iv(), 12, 1, kKey, 0,
                                                   nullptr, 20, b.d20.data(), b.out, b.capacity(20),
                                                   b.tag, id);
        },
        [=, &b](uint32_t d) {
            // param1 is 0x8000 | 20 = 0x8014. The IV slot is the first 12 pattern bytes padded to
            // 16, unlike the GCM2 encrypt row, where the whole caller's block goes out. The
            // 16-byte IV output is still part of the request.
            return gen2(d, 0x080E, 0x8014, 0x21)
                .in(aad_slot(0))
                .in(padded(Bytes(b.iv16.begin(), b.iv16.begin() + 12), 16))
                .key_in(kKey)
                .in(b.d20)
                .out(2)
                .out(16)
                .out(20)
                .out(16);
        },
        true));
    v.push_back(row(
        "GCM with the external-IV call but no external IV",
        [&b](uint32_t t, uint32_t *id) {
            // With the flag at 0 the request takes the same form as GCM3 with a 16-byte IV: no bit
            // 15 in param1, and 0x4000 in param2.
            return Zym2EncryptAesGcmWithExternalIV(kSession, t, b.fresh_iv(), 16, 0, kKey, 0,
                                                   nullptr, 16, b.d16.data(), b.out, b.capacity(16),
                                                   b.tag, id);
        },
        [=, &b](uint32_t d) {
            return gen2(d, 0x080E, 16, 0x4021)
                .in(aad_slot(0))
                .in(b.iv16)
                .key_in(kKey)
                .in(b.d16)
                .out(2)
                .out(16)
                .out(16)
                .out(16);
        },
        true));
    v.push_back(row(
        "GCM3 decrypt, 16-byte IV: 0x4038, length word, plaintext",
        [&b](uint32_t t, uint32_t *id) {
            // The capacity equals the data length, 32, the smallest that holds the whole
            // plaintext.
            return Zym2DecryptAesGcm3(kSession, t, b.iv16.data(), 16, kKey, 5, b.aad5.data(), 32,
                                      b.d32.data(), 16, b.tag16.data(), b.out, b.capacity(32), id);
        },
        [=, &b](uint32_t d) {
            // param2 is 0x4000 for the 16-byte IV plus 0x38 for the 16-byte tag. The tag is the
            // last input, and the length word comes before the plaintext in the outputs.
            return gen2(d, 0x090E, 32, 0x4038)
                .in(aad_slot(5))
                .in(b.iv16)
                .key_in(kKey)
                .in(padded(b.aad5, 8), 5)
                .in(b.d32)
                .in(b.tag16)
                .out(2)
                .out(32);
        }));
    v.push_back(row(
        "GCM2 decrypt, tag 12: 0x30, the IV in a zeroed block",
        [&b](uint32_t t, uint32_t *id) {
            // iv12 is exactly 12 bytes long, so the call must build the 16-byte IV slot itself and
            // not read a whole block from the caller.
            return Zym2DecryptAesGcm2(kSession, t, b.iv12.data(), kKey, 0, nullptr, 16,
                                      b.d16.data(), 12, b.tag16.data(), b.out, b.capacity(16), id);
        },
        [=, &b](uint32_t d) {
            return gen2(d, 0x090E, 16, 0x30)
                .in(aad_slot(0))
                .in(padded(b.iv12, 16))
                .key_in(kKey)
                .in(b.d16)
                .in(Bytes(b.tag16.begin(), b.tag16.begin() + 12))
                .out(2)
                .out(16);
        }));
    v.push_back(row(
        "GCM2 decrypt without a plaintext buffer: the length word alone",
        [&b](uint32_t t, uint32_t *id) {
            // The plaintext pointer is null while the capacity is still 16. The missing pointer,
            // not the capacity, removes the plaintext output.
            return Zym2DecryptAesGcm2(kSession, t, b.iv12.data(), kKey, 0, nullptr, 16,
                                      b.d16.data(), 4, b.tag16.data(), nullptr, b.capacity(16), id);
        },
        [=, &b](uint32_t d) {
            // A 4-byte tag gives the bare 0x20 in param2. param1 still holds the 16 bytes of
            // ciphertext that are sent.
            return gen2(d, 0x090E, 16, 0x20)
                .in(aad_slot(0))
                .in(padded(b.iv12, 16))
                .key_in(kKey)
                .in(b.d16)
                .in(Bytes(b.tag16.begin(), b.tag16.begin() + 4))
                .out(2);
        }));

    // CCM: param1 32, param2 the AAD length; B0 flags 0x40 with AAD,
    // ((t - 2) / 2) << 3, q - 1; Ctr0 flags q - 1.
    v.push_back(row(
        "CCM encrypt, nonce 13, tag 8, AAD: B0 0x59, the counter block split",
        [&b](uint32_t t, uint32_t *id) {
            // The argument after the tag is 0 here and 1 in the next row, where it adds 0x400 to
            // param2. The nonce comes from fresh_nonce() because a 13-byte nonce is among the
            // outputs.
            return Zym2EncryptAesCCM(kSession, t, kKey, 13, b.fresh_nonce(), 5, b.aad5.data(), 20,
                                     b.d20.data(), b.out, 8, b.tag, 0, id);
        },
        [&b](uint32_t d) {
            // The B0 flags are 0x40 for AAD, ((8 - 2) / 2) << 3 = 0x18 for the tag and 1 for q -
            // 1, together 0x59. The outputs of 1, 13 and 2 bytes add up to one 16-byte counter
            // block, returned in three pieces ahead of the ciphertext and tag.
            return engine(d, 0x060E, 4)
                .params(32, 5)
                .in(b0(0x59, b.nonce13, 20))
                .in(ctr0(1, b.nonce13))
                .key_in(kKey)
                .in(padded(b.aad5, 8), 5)
                .in(b.d20)
                .out(1)
                .out(13)
                .out(2)
                .out(20)
                .out(8)
                .key(kKey);
        },
        true));
    v.push_back(row(
        "CCM encrypt without AAD, the HSM's nonce: B0 0x19, 0x400",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EncryptAesCCM(kSession, t, kKey, 13, b.fresh_nonce(), 0, nullptr, 16,
                                     b.d16.data(), b.out, 8, b.tag, 1, id);
        },
        [&b](uint32_t d) {
            // Without AAD the 0x40 flag goes and B0 starts with 0x18 | 1 = 0x19. param2 is 0x400
            // with an AAD length of 0. The caller's nonce is still placed in B0 and Ctr0.
            return engine(d, 0x060E, 4)
                .params(32, 0x400)
                .in(b0(0x19, b.nonce13, 16))
                .in(ctr0(1, b.nonce13))
                .key_in(kKey)
                .in(b.d16)
                .out(1)
                .out(13)
                .out(2)
                .out(16)
                .out(8)
                .key(kKey);
        },
        true));
    v.push_back(row(
        "CCM2 encrypt, nonce 7, tag 16: the whole counter block",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2EncryptAesCCM2(kSession, t, kKey, 7, b.fresh_nonce(), 0, nullptr, 16,
                                      b.d16.data(), b.out, 16, b.tag, 0, id);
        },
        [&b](uint32_t d) {
            // A 7-byte nonce leaves q = 8, so B0 starts with ((16 - 2) / 2) << 3 | 7 = 0x3F and
            // Ctr0 with 7. The length field spans bytes 8 to 15, and the value 16 fits in its last
            // two, hence be16 at offset 14. The counter block comes back as one 16-byte output.
            Bytes n7(b.nonce13.begin(), b.nonce13.begin() + 7);
            return engine(d, 0x060E, 4)
                .params(32, 0)
                .in(Layout(16).u8(0, 0x3F).put(1, n7).be16(14, 16))
                .in(Layout(16).u8(0, 7).put(1, n7))
                .key_in(kKey)
                .in(b.d16)
                .out(16)
                .out(16)
                .out(16)
                .key(kKey);
        }));
    v.push_back(row(
        "CCM decrypt with AAD: B0 0x79, the tag last",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2DecryptAesCCM(kSession, t, kKey, 13, b.nonce13.data(), 8, b.aad8.data(), 32,
                                     b.d32.data(), 16, b.tag16.data(), b.out, id);
        },
        [&b](uint32_t d) {
            // The flags are 0x40 | ((16 - 2) / 2) << 3 | 1 = 0x79. Unlike encryption, no counter
            // block is returned, so the plaintext is the only output.
            return engine(d, 0x070E, 4)
                .params(32, 8)
                .in(b0(0x79, b.nonce13, 32))
                .in(ctr0(1, b.nonce13))
                .key_in(kKey)
                .in(b.aad8)
                .in(b.d32)
                .in(b.tag16)
                .out(32)
                .key(kKey);
        }));
    // The length check counts AAD that is sent; none is sent without a
    // buffer, and B0 and param2 say so.
    v.push_back(row(
        "CCM decrypt with an AAD length of 1024 and no AAD buffer",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2DecryptAesCCM(kSession, t, kKey, 13, b.nonce13.data(), 1024, nullptr, 16,
                                     b.d16.data(), 8, b.tag16.data(), b.out, id);
        },
        [&b](uint32_t d) {
            // The 1024 must leave no trace: param2 is 0, B0 is 0x19 without the 0x40 bit, and no
            // AAD buffer stands between the key and the data.
            return engine(d, 0x070E, 4)
                .params(32, 0)
                .in(b0(0x19, b.nonce13, 16))
                .in(ctr0(1, b.nonce13))
                .key_in(kKey)
                .in(b.d16)
                .in(Bytes(b.tag16.begin(), b.tag16.begin() + 8))
                .out(16)
                .key(kKey);
        }));
    return v;
}

// Multi-part steps: encryption as its own requests, decryption as the
// decrypt-and-encrypt requests of dec::multipart_steps (same buffers).
inline std::vector<EngineCase> multipart_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    // Static because the argument record keeps a pointer to it after encrypt_args returns. The
    // encrypt rows share it, and each call to encrypt_args fills it again.
    static AesGcmParams params;
    // Gives the fields common to the encrypt steps, with input left null and its length 0. A row
    // changes what differs afterwards, since the helper overwrites params as a whole.
    auto encrypt_args = [&b](uint32_t t, uint32_t *id) {
        params = {b.fresh_iv(), 12, b.aad5.data(), 5, b.tag, 16};
        AesGcmMultipartArgs a{};
        a.session = kSession;
        a.request_type = t;
        a.key_handle = kKey;
        a.context = kCtx;
        a.params = &params;
        a.request_id = id;
        a.output = b.out;
        return a;
    };
    v.push_back(row(
        "GCM multi-part encrypt init: 16 zero bytes for the HSM's IV, the first part",
        [=, &b](uint32_t t, uint32_t *id) {
            AesGcmMultipartArgs a = encrypt_args(t, id);
            a.input = b.d32.data();
            a.input_length = 32;
            return Zym2EncryptAesGcmInit(&a);
        },
        [&b](uint32_t d) {
            // external_iv is 0, so the IV slot is 16 zero bytes and the caller's 12 pattern bytes
            // must not appear. Output is the 16-byte IV and then 32 bytes for the first part.
            return engine(d, 0x180E, 4)
                .params(32, 0x20)
                .in(aad_slot(5))
                .in(Bytes(16))
                .key_in(kKey)
                .in(padded(b.aad5, 8), 5)
                .in(b.d32)
                .out(16)
                .out(32)
                .ctx(kCtx)
                .key(kKey);
        },
        true));
    v.push_back(row(
        "GCM multi-part encrypt init with an external 16-byte IV and no part",
        [=, &b](uint32_t t, uint32_t *id) {
            AesGcmMultipartArgs a = encrypt_args(t, id);
            // This must follow encrypt_args, which has just set params to the 12-byte IV with AAD.
            // The record already points at params, so the new values take effect without touching
            // a.params.
            params = {b.fresh_iv(), 16, nullptr, 0, nullptr, 0};
            a.external_iv = 1;
            a.output = nullptr;
            return Zym2EncryptAesGcmInit(&a);
        },
        [&b](uint32_t d) {
            // param1 is the external-IV bit over a length of 0, and param2 adds 0x4000 for the
            // 16-byte IV to 0x20. With no part there is neither a data input nor a ciphertext
            // output.
            return engine(d, 0x180E, 4)
                .params(0x8000, 0x4020)
                .in(aad_slot(0))
                .in(b.iv16)
                .key_in(kKey)
                .out(16)
                .ctx(kCtx)
                .key(kKey);
        },
        true));
    v.push_back(row(
        "GCM multi-part encrypt update",
        [=, &b](uint32_t t, uint32_t *id) {
            AesGcmMultipartArgs a = encrypt_args(t, id);
            // An update must work without the parameter block. Its request carries the context and
            // the data, but no key, IV or AAD.
            a.params = nullptr;
            a.input = b.d32.data();
            a.input_length = 32;
            return Zym2EncryptAesGcmUpdate(&a);
        },
        [&b](uint32_t d) {
            return engine(d, 0x280E, 1).params(32, 0x20).in(b.d32).out(32).ctx(kCtx);
        },
        true));
    v.push_back(row(
        "GCM multi-part encrypt final with a 17-byte part",
        [=, &b](uint32_t t, uint32_t *id) {
            // The last part need not be a multiple of 16. Its 17 bytes come back as 17 bytes,
            // followed by the 16-byte tag.
            AesGcmMultipartArgs a = encrypt_args(t, id);
            a.input = b.d17.data();
            a.input_length = 17;
            return Zym2EncryptAesGcmFinal(&a);
        },
        [&b](uint32_t d) {
            return engine(d, 0x380E, 1).params(17, 0x20).in(b.d17).out(17).out(16).ctx(kCtx);
        },
        true));
    v.push_back(row(
        "GCM multi-part encrypt final without a part: the tag alone",
        [=](uint32_t t, uint32_t *id) {
            AesGcmMultipartArgs a = encrypt_args(t, id);
            return Zym2EncryptAesGcmFinal(&a);
        },
        [](uint32_t d) { return engine(d, 0x380E, 1).params(0, 0x20).out(16).ctx(kCtx); }, true));

    // Decryption: the same requests as the decrypt-and-encrypt rows.
    std::vector<dec::PairCase> steps = dec::multipart_steps();
    // The steps are taken as two runs of three: init, update and final for CBC re-encryption, then
    // the same for GCM. Index 4, for example, gives kind 2 and step 1, the GCM update. A
    // reordering in dec::multipart_steps would pair calls with the wrong expectations.
    for (size_t i = 0; i < steps.size(); ++i) {
        uint16_t kind = i < 3 ? 1 : 2;
        size_t step = i % 3;
        auto call = [kind, step](uint32_t t, uint32_t *id) {
            dec::Fixed &f = dec::fixed();
            // The records and outputs handed over by pointer are static so that they outlive the
            // call. The rows share them, and the parameter block and both lengths are set again
            // before use.
            static AesGcmParams p;
            static uint8_t temp_key[32], dec_iv[16], tag[16];
            static uint32_t temp_key_len, dec_iv_len;
            p = {const_cast<uint8_t *>(f.iv12.data()),  12, f.aad5.data(), 5,
                 const_cast<uint8_t *>(f.tag16.data()), 16};
            AesGcmMultipartArgs a{};
            a.session = kSession;
            a.request_type = t;
            a.context = kCtx;
            // The second context belongs to GCM re-encryption alone; CBC leaves it at 0.
            a.reencrypt_mode = kind == 1 ? ZYM2_REENCRYPT_CBC : ZYM2_REENCRYPT_GCM;
            a.reencrypt_context = kind == 2 ? kCtx2 : 0;
            a.input = f.input.data();
            a.input_length = dec::kLen;
            a.output = f.out;
            a.request_id = id;
            // Only init names the key and the AAD for re-encryption. Update passes neither these
            // nor the parameter block, and final brings the block back with its 16-byte tag.
            if (step == 0) {
                a.key_handle = kKey;
                a.params = &p;
                if (kind == 2) {
                    a.reencrypt_aad = f.aad3.data();
                    a.reencrypt_aad_length = 3;
                }
                return Zym2DecryptAesGcmInit(&a);
            }
            if (step == 1) return Zym2DecryptAesGcmUpdate(&a);
            a.params = &p;
            // CBC offers room for a 32-byte temporary key, while GCM passes length 0 and a tag
            // buffer instead. Both lengths go in by pointer and are therefore set before each
            // final.
            temp_key_len = kind == 1 ? 32 : 0;
            dec_iv_len = 16;
            a.temp_key = temp_key;
            a.temp_key_len = &temp_key_len;
            a.dec_iv = dec_iv;
            a.dec_iv_len = &dec_iv_len;
            if (kind == 2) a.reencrypt_tag = tag;
            return Zym2DecryptAesGcmFinal(&a);
        };
        v.push_back(row("GCM decryption: " + steps[i].name, call, steps[i].expected, true));
    }
    return v;
}

inline std::vector<EngineCase> cmac_e2e_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    // The CMAC calls take a record without request type or request id.
    auto cmac = [&b](uint32_t len, const uint8_t *data) {
        AesCmacArgs a{};
        a.context = kCtx;
        a.key_handle = kKey;
        a.session = kSession;
        a.input_length = len;
        a.input = data;
        a.tag = b.tag;
        a.tag_length = 16;
        return a;
    };
    // Marks the row for calls that have no place for a request type or id, which is why their
    // lambdas leave both parameters unnamed.
    auto untyped = [](EngineCase c) {
        c.untyped = true;
        return c;
    };
    // Update and final have no key to send, but the three leading slots of 16, 8 and 16 bytes stay
    // in place as zeros so that the data is always the fourth input.
    auto zeros = [](EngineCapture c) { return c.in(Bytes(16)).in(Bytes(8)).in(Bytes(16)); };
    v.push_back(untyped(row(
        "CMAC init: a zero slot, the key, the data",
        [=, &b](uint32_t, uint32_t *) {
            AesCmacArgs a = cmac(20, b.d20.data());
            return Zym2AesCmacInit(&a);
        },
        [&b](uint32_t d) {
            return engine(d, 0x0270, 4).in(Bytes(16)).key_in(kKey).in(b.d20).ctx(kCtx).key(kKey);
        })));
    v.push_back(untyped(row(
        "CMAC verify init without data: param1 1",
        [=](uint32_t, uint32_t *) {
            AesCmacArgs a = cmac(0, nullptr);
            return Zym2AesCmacVerifyInit(&a);
        },
        [](uint32_t d) {
            // The command word is that of the plain init; param1 = 1 is what marks verification.
            // With a null input the data buffer is left out altogether.
            return engine(d, 0x0270, 4).params(1, 0).in(Bytes(16)).key_in(kKey).ctx(kCtx).key(kKey);
        })));
    v.push_back(untyped(row(
        "CMAC update: three zero slots, then the data",
        [=, &b](uint32_t, uint32_t *) {
            AesCmacArgs a = cmac(17, b.d17.data());
            return Zym2AesCmacUpdate(&a);
        },
        [=, &b](uint32_t d) { return zeros(engine(d, 0x0070, 4)).in(b.d17).ctx(kCtx); })));
    v.push_back(untyped(row(
        "CMAC verify update",
        [=, &b](uint32_t, uint32_t *) {
            AesCmacArgs a = cmac(16, b.d16.data());
            return Zym2AesCmacVerifyUpdate(&a);
        },
        [=, &b](uint32_t d) {
            return zeros(engine(d, 0x0070, 4).params(1, 0)).in(b.d16).ctx(kCtx);
        })));
    v.push_back(untyped(row(
        "CMAC final: the 16-byte tag out",
        [=, &b](uint32_t, uint32_t *) {
            // The last 5 bytes of the message go in with the final call, behind the zero slots,
            // and the tag is the single output.
            AesCmacArgs a = cmac(5, b.aad5.data());
            return Zym2AesCmacFinal(&a);
        },
        [=, &b](uint32_t d) { return zeros(engine(d, 0x0470, 4)).in(b.aad5).out(16).ctx(kCtx); })));
    v.push_back(untyped(row(
        "CMAC verify final: the expected tag in the first slot, no output",
        [=, &b](uint32_t, uint32_t *) {
            AesCmacArgs a = cmac(0, nullptr);
            // For verification the tag is an input. The cast is needed because the record's tag
            // field is not const, as the other calls write through it.
            a.tag = const_cast<uint8_t *>(b.tag16.data());
            return Zym2AesCmacVerifyFinal(&a);
        },
        [&b](uint32_t d) {
            return engine(d, 0x0470, 4)
                .params(1, 0)
                .in(b.tag16)
                .in(Bytes(8))
                .in(Bytes(16))
                .ctx(kCtx);
        })));

    // The record submit: class 0xEEE0, no DMA bit, the caller's timeout.
    auto submit = [&b](uint32_t d) {
        EngineCapture c = engine(d, 0x300D, 0xEEE0, Dma::ByteOnly)
                              .params(32, 0x20A7)
                              .in(b.prefix)
                              .in(b.record)
                              .out(8)
                              .out(64);
        c.timeout_s = 30;
        return c;
    };
    v.push_back(row(
        "e2e record submit",
        [&b](uint32_t t, uint32_t *id) {
            return Zym2E2ESubmitRecord(kSession, t, b.prefix.data(), b.record.data(), 40,
                                       b.prefix_out, b.out, 64, 30, id);
        },
        submit));
    v.push_back(row(
        "e2e record submit with the two pointers kept back",
        [&b](uint32_t t, uint32_t *id) {
            // The expectation is the same as for the plain submit, so these two 4-byte buffers
            // must not add anything to the request. They are static like the other buffers passed
            // by pointer.
            static uint8_t first[4], second[4];
            return Zym2E2ESubmitRecordErr(kSession, t, b.prefix.data(), b.record.data(), 40,
                                          b.prefix_out, b.out, 64, first, second, 30, id);
        },
        submit));
    return v;
}

}  // namespace aead

#endif
