// One table of crypto-engine calls with the request each must put on the
// wire, written from the layout tables of the calls: RC4, 3DES, AES,
// digests, SHA-3, MACs, random bytes and the DRBG. Every row is a function
// of global_dma_mode (0 or 1), which the test sets before the call; every
// call runs with the request type and request-id out the test gives.
#ifndef ENGINE_CASES_H
#define ENGINE_CASES_H

#include <openssl/sha.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_capture.h"
#include "zym2_crypto.h"

namespace ec {

constexpr uint32_t kSession = 0x81234567;  // device 2
// The handle expected on the wire is kSession with bit 31 cleared: 0x81234567 & 0x7FFFFFFF. A row
// that found kSession itself in the header would fail.
constexpr uint32_t kMasked = 0x01234567;
constexpr uint64_t kKey = 0x08000123;
constexpr uint64_t kKey2 = 0x10000456;
constexpr uint64_t kCtx = 0x0300000000000400;
constexpr uint64_t kCtx2 = 0x0300000000000800;

// Where global_dma_mode goes in a request: opcode bit 7, the DMA-mode byte.
enum class Dma { BitAndByte, ByteOnly, BitOnly, Neither };

// The engine frame of one request: masked handle, class, message class,
// timeout 10, the opcode word with its DMA bit and the DMA-mode byte.
inline EngineCapture engine(uint32_t dma, uint16_t word, uint16_t req_class,
                            Dma use = Dma::BitAndByte) {
    // The two places are decided separately because the calls differ: the ciphers and digests use
    // both, AES-CTR only the byte, plain random only the bit, and the RC4 key load neither.
    bool bit = use == Dma::BitAndByte || use == Dma::BitOnly;
    bool byte = use == Dma::BitAndByte || use == Dma::ByteOnly;
    EngineCapture c;
    // With mode 1, bit 7 turns 0x040E into 0x048E. dma must be 0 or 1, since a 2 would land in bit
    // 8 and change the operation itself.
    c.opcode = static_cast<uint16_t>(word | (bit ? dma << 7 : 0));
    c.dma = static_cast<uint8_t>(byte ? dma : 0);
    c.req_class = req_class;
    // 'W' is only the default for the other classes. The SHA-3 rows use class 0 with another type
    // and must overwrite this after the call.
    c.msg_type = req_class == 15 ? 'q' : 'W';
    c.handle = kMasked;
    return c;
}

// FIPS 180-4 H(0) as OpenSSL's own contexts start (the deprecated
// SHA*_Init calls expose the state), big-endian.
inline Bytes openssl_initial_value(uint32_t hash_type) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The full eight state words are sent even where the digest is shorter: 8 times 4 bytes for
    // SHA-224 and 8 times 8 for SHA-384, not 28 and 48.
    Layout out(hash_type == SHA224_TYPE ? 32 : 64);
    if (hash_type == SHA224_TYPE) {
        SHA256_CTX c;
        SHA224_Init(&c);
        // The state words are host integers, so they are written out in big-endian order one by
        // one. Copying the array's memory would reverse the bytes on a little-endian machine.
        for (int i = 0; i < 8; ++i) out.be32(4 * i, c.h[i]);
    } else {
        SHA512_CTX c;
        if (hash_type == SHA384_TYPE)
            SHA384_Init(&c);
        else
            SHA512_Init(&c);
        // Any type other than SHA-224 and SHA-384 ends up with the SHA-512 value, so callers must
        // pass one of the three types that have a first input of this kind.
        for (int i = 0; i < 8; ++i) out.be64(8 * i, c.h[i]);
    }
#pragma GCC diagnostic pop
    return out;
}

// call makes the request and expected says what it must look like for the DMA mode in force. Both
// are run by the test, not while the table is built, so they may refer only to objects that
// outlive the table function.
struct EngineCase {
    std::string name;
    std::function<StatusCode(uint32_t req_type, uint32_t *request_id)> call;
    std::function<EngineCapture(uint32_t dma)> expected;
    bool blocking_only = false;     // every non-zero request type is refused
    bool any_nonzero_type = false;  // every non-zero request type goes non-blocking
    bool untyped = false;           // takes neither a request type nor a request-id out
};

// Caller's buffers, static so that non-blocking rows may complete late.
struct Buffers {
    // The lengths are chosen for the rounding rules: 13 is not a multiple of 8, 20 not one of 16,
    // while 16 and 32 need no rounding in either cipher.
    Bytes iv8 = pattern(8, 0xA0), iv16 = pattern(16, 0xB0);
    Bytes d13 = pattern(13, 0x10), d16 = pattern(16, 0x20), d20 = pattern(20, 0x30);
    // 0x7FF0 is a multiple of 16, so AES encryption asks for no more than that. With the 16-byte
    // IV and the 8-byte handle dlen becomes 0x8008, which still fits its 16 bits.
    Bytes d32 = pattern(32, 0x40), big = pattern(0x7FF0, 0x01);
    Bytes mac64 = pattern(64, 0xC0), entropy = pattern(32, 0xD0), text = pattern(10, 0xE0);
    // Large enough for the biggest answer in the tables, 0x7FF0 bytes. The rows share it, so its
    // content after one row says nothing about another.
    uint8_t out[0x8000] = {};
};

inline Buffers &buf() {
    static Buffers b;
    return b;
}

inline std::vector<EngineCase> cipher_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    v.push_back(
        {"RC4 key into a context",
         [](uint32_t t, uint32_t *id) { return Zym2InitializeRc4(kSession, t, kCtx, kKey, id); },
         [](uint32_t d) {
             // The handle appears twice, as an 8-byte input and in the key_handle field. The
             // opcode stays 0x0901 in both DMA modes.
             return engine(d, 0x0901, 4, Dma::Neither).key_in(kKey).ctx(kCtx).key(kKey);
         }});
    // Context 0 is not turned away by the call: the request is expected with the context field
    // left at 0.
    v.push_back(
        {"RC4 key into context 0 is sent",
         [](uint32_t t, uint32_t *id) { return Zym2InitializeRc4(kSession, t, 0, kKey, id); },
         [](uint32_t d) { return engine(d, 0x0901, 4, Dma::Neither).key_in(kKey).key(kKey); }});
    v.push_back({"RC4 stream",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptRc4(kSession, t, kCtx, 0, 20, b.d20.data(), b.out, id);
                 },
                 [&b](uint32_t d) { return engine(d, 0x000E, 1).in(b.d20).out(20).ctx(kCtx); }});
    v.push_back({"RC4 variant 1 on a context with bit 63",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptRc4(kSession, t, 0x8000000000000010, 1, 13, b.d13.data(),
                                           b.out, id);
                 },
                 [&b](uint32_t d) {
                     // Variant 1 changes the opcode from 0x000E to 0x200E. The context must arrive
                     // with its top bit intact, unlike the session handle, whose top bit is
                     // removed.
                     return engine(d, 0x200E, 1).in(b.d13).out(13).ctx(0x8000000000000010);
                 }});

    // 3DES: IV, key handle, data; encryption asks for the length rounded to 8.
    auto des3 = [&b](uint32_t d, uint16_t word, const Bytes &data) {
        // The helper returns by value, and so do the row lambdas with their deduced return type.
        // That matters because out() returns a reference to the temporary: the copy is made before
        // the temporary is destroyed.
        return engine(d, word, 4).in(b.iv8).key_in(kKey).in(data).key(kKey);
    };
    // The output asks for 16 bytes, 13 rounded up to a multiple of 8, while its descriptor word
    // keeps the data length 13.
    v.push_back({"3DES encrypt of 13 bytes asks for 16",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Encrypt3Des(kSession, t, 13, b.d13.data(), b.out, b.iv8.data(),
                                            kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x040E, b.d13).out(16, 13); }});
    // Decryption does not round: the same 13 bytes ask for 13.
    v.push_back({"3DES decrypt of 13 bytes asks for 13",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Decrypt3Des(kSession, t, 13, b.d13.data(), b.out, b.iv8.data(),
                                            kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x050E, b.d13).out(13, 13); }});
    v.push_back({"3DES CBC encrypt",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Encrypt3DesCBC(kSession, t, 16, b.d16.data(), b.out, b.iv8.data(),
                                               kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x040E, b.d16).out(16); }});
    v.push_back({"3DES CBC decrypt",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Decrypt3DesCBC(kSession, t, 16, b.d16.data(), b.out, b.iv8.data(),
                                               kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x050E, b.d16).out(16); }});
    v.push_back({"3DES2 encrypt into 24 bytes",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint64_t len;
                     // The low half of the value is 0x18, or 24. The output takes that capacity
                     // from the caller instead of rounding the data length. The variable is static
                     // so that its address outlives the lambda, and it is set anew on each run
                     // because a static initializer runs only once.
                     len = 0x100000018;  // only the low 32 bits count
                     return Zym2Encrypt3Des2(kSession, t, 16, b.d16.data(), b.out, &len,
                                             b.iv8.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x040E, b.d16).out(24); }});
    // A null output drops the output descriptor, although len still says 16. rlen is then 0.
    v.push_back({"3DES2 decrypt without an output",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint64_t len;
                     len = 16;
                     return Zym2Decrypt3Des2(kSession, t, 16, b.d16.data(), nullptr, &len,
                                             b.iv8.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x050E, b.d16); }});
    v.push_back({"3DES by mode CBC",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Encrypt3DesByCipherMode(kSession, t, 13, b.d13.data(), b.out, 0,
                                                        b.iv8.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x040E, b.d13).out(16, 13); }});
    // Mode 2 is ECB and mode 0 CBC. The call is still given an IV, which must not reach the wire:
    // the handle becomes the first input, and param1 16 marks the mode.
    v.push_back(
        {"3DES by mode ECB: no IV, param1 16",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Encrypt3DesByCipherMode(kSession, t, 13, b.d13.data(), b.out, 2,
                                                b.iv8.data(), kKey, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x040E, 4).params(16, 0).key_in(kKey).in(b.d13).out(16, 13).key(kKey);
         }});
    v.push_back({"3DES decrypt by mode without an output",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Decrypt3DesByCipherMode(kSession, t, 16, b.d16.data(), nullptr, 0,
                                                        b.iv8.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return des3(d, 0x050E, b.d16); }});
    v.push_back(
        {"3DES ECB encrypt",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Encrypt3DesECB(kSession, t, 16, b.d16.data(), b.out, kKey, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x040E, 4).params(16, 0).key_in(kKey).in(b.d16).out(16).key(kKey);
         }});
    v.push_back(
        {"3DES ECB decrypt",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Decrypt3DesECB(kSession, t, 16, b.d16.data(), b.out, kKey, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x050E, 4).params(16, 0).key_in(kKey).in(b.d16).out(16).key(kKey);
         }});

    // AES: IV, key handle, data; encryption asks for the length rounded to 16.
    auto aes = [&b](uint32_t d, uint16_t word, const Bytes &data) {
        // Same shape as the 3DES helper with a 16-byte IV in front. The handle is always the
        // second input here; only the ECB rows, which have no IV, build their request without this
        // helper.
        return engine(d, word, 4).in(b.iv16).key_in(kKey).in(data).key(kKey);
    };
    // 20 bytes round up to 32, the next multiple of 16, while the descriptor word remains 20.
    v.push_back({"AES encrypt of 20 bytes asks for 32",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptAes(kSession, t, 20, b.d20.data(), b.out, b.iv16.data(),
                                           kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x060E, b.d20).out(32, 20); }});
    v.push_back({"AES encrypt of 0x7ff0 bytes",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptAes(kSession, t, 0x7FF0, b.big.data(), b.out, b.iv16.data(),
                                           kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x060E, b.big).out(0x7FF0); }});
    v.push_back({"AES decrypt",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2DecryptAes(kSession, t, 32, b.d32.data(), b.out, b.iv16.data(),
                                           kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x070E, b.d32).out(32); }});
    v.push_back({"AES CBC encrypt",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptAesCBC(kSession, t, 20, b.d20.data(), b.out, b.iv16.data(),
                                              kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x060E, b.d20).out(32, 20); }});
    v.push_back({"AES CBC decrypt",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2DecryptAesCBC(kSession, t, 16, b.d16.data(), b.out, b.iv16.data(),
                                              kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x070E, b.d16).out(16); }});
    // The caller's capacity of 40 is asked for as it stands, neither rounded to a block multiple
    // nor reduced to the 32 bytes that the rounding rule would give.
    v.push_back({"AES2 encrypt into 40 bytes",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint64_t len;
                     len = 40;
                     return Zym2EncryptAes2(kSession, t, 20, b.d20.data(), b.out, &len,
                                            b.iv16.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x060E, b.d20).out(40); }});
    v.push_back({"AES2 decrypt without an output",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint64_t len;
                     len = 32;
                     return Zym2DecryptAes2(kSession, t, 32, b.d32.data(), nullptr, &len,
                                            b.iv16.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x070E, b.d32); }});
    v.push_back({"AES by mode CBC: three inputs, param1 0",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptAesByCipherMode(kSession, t, 20, b.d20.data(), b.out, 0,
                                                       b.iv16.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x060E, b.d20).out(32, 20); }});
    v.push_back({"AES decrypt by mode CBC",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2DecryptAesByCipherMode(kSession, t, 32, b.d32.data(), b.out, 0,
                                                       b.iv16.data(), kKey, id);
                 },
                 [=, &b](uint32_t d) { return aes(d, 0x070E, b.d32).out(32); }});
    // Here 20 bytes ask for 20, so the rounding of the CBC rows does not apply. This also differs
    // from 3DES by mode ECB, where 13 bytes ask for 16.
    v.push_back(
        {"AES ECB encrypt: two inputs, param1 16, output of the length",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2EncryptAesECB(kSession, t, 20, b.d20.data(), b.out, kKey, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x060E, 4).params(16, 0).key_in(kKey).in(b.d20).out(20).key(kKey);
         }});
    v.push_back(
        {"AES ECB decrypt",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2DecryptAesECB(kSession, t, 32, b.d32.data(), b.out, kKey, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x070E, 4).params(16, 0).key_in(kKey).in(b.d32).out(32).key(kKey);
         }});
    v.push_back({"AES-CTR: no DMA bit, DMA-mode byte set, param1 the length",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2EncryptAesCtr(kSession, t, 20, b.d20.data(), b.out, b.iv16.data(),
                                              kKey, id);
                 },
                 [&b](uint32_t d) {
                     // ByteOnly keeps the opcode at 0x0018 in both modes. The length 20 is
                     // repeated in param1, and as a stream mode CTR asks for exactly that many
                     // bytes.
                     return engine(d, 0x0018, 4, Dma::ByteOnly)
                         .params(20, 0)
                         .in(b.iv16)
                         .key_in(kKey)
                         .in(b.d20)
                         .out(20)
                         .key(kKey);
                 }});
    // Decryption has its own opcode, 0x0118, with the same inputs. Bit 8 is the difference, as it
    // is between the encrypt and decrypt words of AES and 3DES.
    v.push_back({"AES-CTR decrypt without an output",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2DecryptAesCtr(kSession, t, 20, b.d20.data(), nullptr, b.iv16.data(),
                                              kKey, id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0118, 4, Dma::ByteOnly)
                         .params(20, 0)
                         .in(b.iv16)
                         .key_in(kKey)
                         .in(b.d20)
                         .key(kKey);
                 }});
    return v;
}

// The opcodes show the steps of a digest: 0x0206 starts, 0x0006 updates and 0x0406 finishes. The
// one-shot word 0x0606 has the start and finish bits together, which is why it carries a first
// input as well as a digest output and needs no context.
inline std::vector<EngineCase> digest_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    // One-shot: initial value (types 4-6), an empty input (7-11), message;
    // the digest's descriptor word is 24.
    v.push_back({"hash type 5: SHA-512 H(0) first",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Hash(kSession, t, SHA512_TYPE, 13, b.d13.data(), b.out, id);
                 },
                 [&b](uint32_t d) {
                     // param2 is the hash type. The output length is the digest's 64 bytes, but
                     // its descriptor word is 24 whatever the digest size, so out() needs both
                     // arguments.
                     return engine(d, 0x0606, 1)
                         .params(0, 5)
                         .in(openssl_initial_value(5))
                         .in(b.d13)
                         .out(64, 24);
                 }});
    v.push_back(
        {"hash type 3: one input",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Hash(kSession, t, SHA256_TYPE, 13, b.d13.data(), b.out, id);
         },
         [&b](uint32_t d) { return engine(d, 0x0606, 1).params(0, 3).in(b.d13).out(32, 24); }});
    v.push_back({"hash type 8: an empty first input",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Hash(kSession, t, SHA3_256_TYPE, 13, b.d13.data(), b.out, id);
                 },
                 [&b](uint32_t d) {
                     // in({}) adds a descriptor of length 0 and no bytes. It is not the same as
                     // leaving the input out, which would make the message the first input.
                     return engine(d, 0x0606, 1).params(0, 8).in({}).in(b.d13).out(32, 24);
                 }});
    v.push_back({"hash type 4 of nothing",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Hash(kSession, t, SHA384_TYPE, 0, nullptr, b.out, id);
                 },
                 [](uint32_t d) {
                     // An empty message is still described in a one-shot request, as an empty
                     // second input. dlen is therefore just the 64 bytes of the initial value.
                     return engine(d, 0x0606, 1)
                         .params(0, 4)
                         .in(openssl_initial_value(4))
                         .in({})
                         .out(48, 24);
                 }});
    v.push_back({"hash start type 6 with first data",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HashStart(kSession, t, kCtx, SHA224_TYPE, 16, b.d16.data(), id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0206, 1)
                         .params(0, 6)
                         .in(openssl_initial_value(6))
                         .in(b.d16)
                         .ctx(kCtx);
                 }});
    // With no data and a type that has no initial value, the start has no inputs at all. The
    // one-shot rows instead keep an empty descriptor for missing data.
    v.push_back({"hash start type 1 is sent",
                 [](uint32_t t, uint32_t *id) {
                     return Zym2HashStart(kSession, t, kCtx, MD5_TYPE, 0, nullptr, id);
                 },
                 [](uint32_t d) { return engine(d, 0x0206, 1).params(0, 1).ctx(kCtx); }});
    v.push_back({"hash start type 11: an empty first input",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HashStart(kSession, t, kCtx, SHA3_224_TYPE, 13, b.d13.data(), id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0206, 1).params(0, 11).in({}).in(b.d13).ctx(kCtx);
                 }});
    v.push_back(
        {"hash update",
         [&b](uint32_t t, uint32_t *id) {
             // The initial value belongs to the start only: this SHA-384 update sends the data
             // alone and names the running state by its context.
             return Zym2HashUpdate(kSession, t, kCtx, SHA384_TYPE, 32, b.d32.data(), id);
         },
         [&b](uint32_t d) { return engine(d, 0x0006, 1).params(0, 4).in(b.d32).ctx(kCtx); }});
    v.push_back({"hash finish with last data",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HashFinish(kSession, t, kCtx, SHA1_TYPE, 13, b.d13.data(), b.out,
                                           id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0406, 1).params(0, 2).in(b.d13).out(20, 24).ctx(kCtx);
                 }});
    // No data means no input descriptor here, and the digest is still asked for with the
    // descriptor word 24.
    v.push_back(
        {"hash finish without data",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2HashFinish(kSession, t, kCtx, SHA512_TYPE, 0, nullptr, b.out, id);
         },
         [](uint32_t d) { return engine(d, 0x0406, 1).params(0, 5).out(64, 24).ctx(kCtx); }});

    // SHA-3 is a management request: class 0, opcode 277, 120 s, param1
    // the input length; the reply header goes nowhere.
    auto sha3 = [](uint32_t d, const Bytes &msg, uint16_t type, uint16_t len) {
        // engine() supplies the handle and the DMA byte. The type and the timeout it sets do not
        // suit a management request and are replaced in the next lines.
        EngineCapture c = engine(d, 277, 0, Dma::ByteOnly);
        c.msg_type = 'V';
        c.timeout_s = 120;
        // Four zero bytes come first, and they count in param1: a 13-byte message gives 17, an
        // empty one 4. The used lengths and output words are 0, unlike in the engine rows.
        c.in(Bytes(4), 0);
        if (!msg.empty()) c.in(msg, 0);
        return c.params(static_cast<uint16_t>(4 + msg.size()), type).out(16, 0).out(len, 0);
    };
    // The 64 bytes offered are cut to the 48 of SHA3-384. With the 16-byte reply header rlen is
    // 64.
    v.push_back({"SHA3-384 asked for 64 bytes asks for 48",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint16_t len;
                     len = 64;
                     return Zym2SHA3(kSession, t, SHA3_384_TYPE, 13, b.d13.data(), &len, b.out, id);
                 },
                 [=, &b](uint32_t d) { return sha3(d, b.d13, 9, 48); }});
    // SHAKE has no fixed digest size, so the 100 bytes asked for stay 100. The empty message adds
    // no input, which leaves dlen and param1 at 4.
    v.push_back({"SHAKE-128 of nothing asked for 100 bytes",
                 [&b](uint32_t t, uint32_t *id) {
                     static uint16_t len;
                     len = 100;
                     return Zym2SHA3(kSession, t, SHAKE_128_TYPE, 0, nullptr, &len, b.out, id);
                 },
                 [=](uint32_t d) { return sha3(d, {}, 12, 100); }});
    return v;
}

// In these rows bit 0 of param1 separates verifying from computing, and requests that carry the
// key have bit 3 set: 8 computes and 9 verifies. A one-shot call without data and MAC adds 2,
// giving 10 and 11. Updates and finishes name a context instead of a key and use 0 and 1.
inline std::vector<EngineCase> mac_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    v.push_back({"HMAC type 4: SHA-384 H(0), key, data",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2Mac(kSession, t, 0, SHA384_TYPE, kKey, 13, b.d13.data(), b.out, id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0607, 4)
                         .params(8, 4)
                         .in(openssl_initial_value(4))
                         .key_in(kKey)
                         .in(b.d13)
                         .out(48, 24)
                         .key(kKey);
                 }});
    // The hash type passed is SHA-512, yet neither its initial value nor its 64 bytes may show.
    // param2 becomes 7 and the output is the 16 bytes of an AES block.
    v.push_back(
        {"CMAC: param2 7, 16 bytes",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Mac(kSession, t, 1, SHA512_TYPE, kKey, 32, b.d32.data(), b.out, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x0607, 4).params(8, 7).key_in(kKey).in(b.d32).out(16, 24).key(kKey);
         }});
    v.push_back(
        {"key check: neither data nor MAC",
         [](uint32_t t, uint32_t *id) {
             return Zym2Mac(kSession, t, 0, SHA256_TYPE, kKey, 0, nullptr, nullptr, id);
         },
         [](uint32_t d) { return engine(d, 0x0607, 4).params(10, 3).key_in(kKey).key(kKey); }});
    // The unknown type 12 is passed on in param2, and the output descriptor is kept with length 0.
    // Dropping the descriptor would be a different request.
    v.push_back(
        {"HMAC of an unknown hash type asks for nothing",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Mac(kSession, t, 0, 12, kKey, 13, b.d13.data(), b.out, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x0607, 4).params(8, 12).key_in(kKey).in(b.d13).out(0, 24).key(kKey);
         }});
    v.push_back(
        {"HMAC type 2",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2Hmac(kSession, t, SHA1_TYPE, kKey, 16, b.d16.data(), b.out, id);
         },
         [&b](uint32_t d) {
             return engine(d, 0x0607, 4).params(8, 2).key_in(kKey).in(b.d16).out(20, 24).key(kKey);
         }});
    v.push_back({"CMAC verify of a 12-byte MAC",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2MacVerify(kSession, t, 1, 0, kKey, 32, b.d32.data(), 12,
                                          b.mac64.data(), id);
                 },
                 [&b](uint32_t d) {
                     // The 12 bytes are padded with four zeros to a 16-byte slot. Since the slot
                     // hides the true length, an 8-byte word holding 12 goes in front of it. dlen
                     // is 8 + 16 + 8 + 32 = 64.
                     Bytes slot(b.mac64.begin(), b.mac64.begin() + 12);
                     slot.resize(16);
                     return engine(d, 0x0607, 4)
                         .params(9, 7)
                         .in(Layout(8).be64(0, 12))
                         .in(slot)
                         .key_in(kKey)
                         .in(b.d32)
                         .key(kKey);
                 }});
    v.push_back({"HMAC verify type 5: slot, H(0), key, data",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2MacVerify(kSession, t, 0, SHA512_TYPE, kKey, 13, b.d13.data(), 64,
                                          b.mac64.data(), id);
                 },
                 [&b](uint32_t d) {
                     // An HMAC verify has no length word, and its slot is 64 bytes, filled here by
                     // a SHA-512 MAC. The slot comes before the initial value, so the key handle
                     // is the third input.
                     return engine(d, 0x0607, 4)
                         .params(9, 5)
                         .in(b.mac64)
                         .in(openssl_initial_value(5))
                         .key_in(kKey)
                         .in(b.d13)
                         .key(kKey);
                 }});
    v.push_back({"HMAC verify key check",
                 [](uint32_t t, uint32_t *id) {
                     return Zym2MacVerify(kSession, t, 0, SHA256_TYPE, kKey, 0, nullptr, 0, nullptr,
                                          id);
                 },
                 [](uint32_t d) {
                     // The slot is sent as 64 zeros even though there is no MAC to check, so the
                     // key handle stays the second input.
                     return engine(d, 0x0607, 4).params(11, 3).in(Bytes(64)).key_in(kKey).key(kKey);
                 }});
    v.push_back({"HMAC start type 6",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HmacStart(kSession, t, kCtx, kKey, SHA224_TYPE, 13, b.d13.data(),
                                          id);
                 },
                 [&b](uint32_t d) {
                     return engine(d, 0x0207, 4)
                         .params(8, 6)
                         .in(openssl_initial_value(6))
                         .key_in(kKey)
                         .in(b.d13)
                         .ctx(kCtx)
                         .key(kKey);
                 }});
    v.push_back({"HMAC verify start",
                 [](uint32_t t, uint32_t *id) {
                     return Zym2HmacVerifyStart(kSession, t, kCtx, kKey, SHA256_TYPE, 0, nullptr,
                                                id);
                 },
                 [](uint32_t d) {
                     // A start without data keeps param1 at 9. Only the one-shot calls turn
                     // missing data into a key check.
                     return engine(d, 0x0207, 4).params(9, 3).key_in(kKey).ctx(kCtx).key(kKey);
                 }});
    v.push_back(
        {"HMAC update",
         [&b](uint32_t t, uint32_t *id) {
             return Zym2HmacUpdate(kSession, t, kCtx, SHA256_TYPE, 32, b.d32.data(), id);
         },
         [&b](uint32_t d) { return engine(d, 0x0007, 1).params(0, 3).in(b.d32).ctx(kCtx); }});
    // The data pointer is valid but the length is 0, and the length decides: no input is sent.
    v.push_back({"HMAC verify update of nothing",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HmacVerifyUpdate(kSession, t, kCtx, SHA256_TYPE, 0, b.d32.data(),
                                                 id);
                 },
                 [](uint32_t d) { return engine(d, 0x0007, 1).params(1, 3).ctx(kCtx); }});
    v.push_back({"HMAC finish: the MAC's descriptor word is its size",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HmacFinish(kSession, t, kCtx, SHA384_TYPE, 13, b.d13.data(), b.out,
                                           id);
                 },
                 [&b](uint32_t d) {
                     // out(48) makes the descriptor word 48 as well, where the one-shot MAC and
                     // the digest finish use 24.
                     return engine(d, 0x0407, 1).params(0, 4).in(b.d13).out(48).ctx(kCtx);
                 }});
    v.push_back({"HMAC verify finish: the expected MAC in a 64-byte slot",
                 [&b](uint32_t t, uint32_t *id) {
                     return Zym2HmacVerifyFinish(kSession, t, kCtx, SHA256_TYPE, 13, b.d13.data(),
                                                 0x120, b.mac64.data(), id);
                 },
                 [&b](uint32_t d) {
                     // The length passed is 0x120, and 32 bytes are expected to count, which is
                     // both its low byte and the size of a SHA-256 MAC. The other 32 bytes of the
                     // slot are zeros.
                     Bytes slot(b.mac64.begin(), b.mac64.begin() + 32);
                     slot.resize(64);
                     return engine(d, 0x0407, 1).params(1, 3).in(slot).in(b.d13).ctx(kCtx);
                 }});
    return v;
}

inline std::vector<EngineCase> random_cases() {
    Buffers &b = buf();
    std::vector<EngineCase> v;
    // This is the reverse of the DRBG rows, which share the opcode 0x0101: with mode 1 the opcode
    // here becomes 0x0181 while the DMA byte stays 0.
    v.push_back({"random: DMA bit, DMA-mode byte 0",
                 [&b](uint32_t t, uint32_t *id) { return Zym2Random(kSession, t, 24, b.out, id); },
                 [](uint32_t d) { return engine(d, 0x0101, 1, Dma::BitOnly).out(24); }});

    // The first two inputs are common to the DRBG steps: an 8-byte header and the SHA-512 initial
    // value. step goes into param2 and tells the operations apart, since the opcode does not. In
    // these rows, the step gains 0x10 when entropy is sent, as from 0x800A to 0x801A.
    auto drbg = [](uint32_t d, uint16_t step, uint64_t ctx, const Bytes &header) {
        return engine(d, 0x0101, 1, Dma::ByteOnly)
            .params(0, step)
            .ctx(ctx)
            .in(header)
            .in(openssl_initial_value(SHA512_TYPE));
    };
    EngineCase init{"DRBG instantiate with entropy, reseed interval 2^48",
                    [&b](uint32_t t, uint32_t *id) {
                        // The argument struct lives on the stack and is gone when the lambda
                        // returns. The buffers it points to are static, so a request that
                        // completes later still finds them.
                        DrbgInitArgs a{};
                        a.context = kCtx;
                        a.reseed_interval = uint64_t{1} << 48;
                        a.personalization = b.text.data();
                        a.personalization_length = 10;
                        a.entropy = b.entropy.data();
                        a.entropy_length = 32;
                        a.nonce_length = 16;
                        a.session = kSession;
                        // The field has 8 bits, so only the low byte of the request type gets
                        // through. A test type such as 0x100 would arrive as 0.
                        a.request_type = static_cast<uint8_t>(t);
                        a.request_id = id;
                        a.prediction_resistance = 1;
                        return Zym2DrbgInit(&a);
                    },
                    [=, &b](uint32_t d) {
                        // Header bytes 0 and 1 hold the personalization length 10, byte 3 the
                        // entropy length 32 and byte 7 the prediction-resistance flag. The reseed
                        // interval and the nonce length follow as 8-byte words around the entropy,
                        // and the text comes last. dlen is 8 + 64 + 8 + 32 + 8 + 10 = 130.
                        return drbg(d, 0x801A, kCtx, Layout(8).be16(0, 10).u8(3, 32).u8(7, 1))
                            .in(Layout(8).be64(0, uint64_t{1} << 48))
                            .in(b.entropy)
                            .in(Layout(8).be64(0, 16))
                            .in(b.text);
                    }};
    // The flag has to be set before push_back, which copies the row; a later change to init would
    // not reach the table. This is why the DRBG rows are named objects.
    init.any_nonzero_type = true;
    v.push_back(init);
    EngineCase init2{"DRBG instantiate with the HSM's entropy",
                     [](uint32_t t, uint32_t *id) {
                         DrbgInitArgs a{};
                         a.context = kCtx2;
                         a.reseed_interval = 1000;
                         a.entropy_length = 32;  // no buffer: not sent
                         a.nonce_length = 200;
                         a.session = kSession;
                         a.request_type = static_cast<uint8_t>(t);
                         a.request_id = id;
                         return Zym2DrbgInit(&a);
                     },
                     [=](uint32_t d) {
                         // The missing entropy buffer decides, not the length of 32: the header
                         // stays zero, no entropy input is sent and the step lacks 0x10. The nonce
                         // length 200 goes out as given.
                         return drbg(d, 0x800A, kCtx2, Bytes(8))
                             .in(Layout(8).be64(0, 1000))
                             .in(Layout(8).be64(0, 200));
                     }};
    init2.any_nonzero_type = true;
    v.push_back(init2);
    EngineCase reseed{
        "DRBG reseed with entropy and additional input",
        [&b](uint32_t t, uint32_t *id) {
            DrbgReseedArgs a{};
            a.context = kCtx;
            a.additional_input = b.text.data();
            a.additional_input_length = 10;
            a.entropy = b.entropy.data();
            a.entropy_length = 32;
            a.session = kSession;
            a.request_type = static_cast<uint8_t>(t);
            a.request_id = id;
            return Zym2DrbgReseed(&a);
        },
        [=, &b](uint32_t d) {
            // A reseed has no interval and no nonce length, so the entropy follows directly after
            // the two common inputs. The step is 0x800E plus 0x10 for the entropy.
            return drbg(d, 0x801E, kCtx, Layout(8).be16(0, 10).u8(3, 32)).in(b.entropy).in(b.text);
        }};
    reseed.any_nonzero_type = true;
    v.push_back(reseed);
    EngineCase reseed2{"DRBG reseed without entropy",
                       [](uint32_t t, uint32_t *id) {
                           DrbgReseedArgs a{};
                           a.context = kCtx;
                           a.session = kSession;
                           a.request_type = static_cast<uint8_t>(t);
                           a.request_id = id;
                           a.prediction_resistance = 1;
                           return Zym2DrbgReseed(&a);
                       },
                       [=](uint32_t d) { return drbg(d, 0x800E, kCtx, Layout(8).u8(7, 1)); }};
    reseed2.any_nonzero_type = true;
    v.push_back(reseed2);
    EngineCase generate{"DRBG generate: param1 the output length",
                        [&b](uint32_t t, uint32_t *id) {
                            DrbgGenerateArgs a{};
                            a.context = kCtx;
                            a.additional_input = b.text.data();
                            a.additional_input_length = 10;
                            a.output = b.out;
                            a.output_length = 40;
                            a.session = kSession;
                            a.request_type = static_cast<uint8_t>(t);
                            a.request_id = id;
                            return Zym2DrbgGenerate(&a);
                        },
                        [=, &b](uint32_t d) {
                            EngineCapture c =
                                drbg(d, 0x800C, kCtx, Layout(8).be16(0, 10)).in(b.text).out(40);
                            // drbg() sets param1 to 0 along with the step, so the output length
                            // has to be stored afterwards. It must equal the 40 bytes of the
                            // output descriptor.
                            c.param1 = 40;
                            return c;
                        }};
    generate.any_nonzero_type = true;
    v.push_back(generate);
    return v;
}

}  // namespace ec

#endif
