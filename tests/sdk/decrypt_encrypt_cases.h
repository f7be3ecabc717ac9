// Decrypt-and-encrypt requests with the bytes each must carry: one row per
// decrypt × encrypt pair of the one-shot call (32 bytes of input, output
// capacity 32) and the multi-part AES-GCM steps, written from the header
// and sub-operation tables. A side is described once (record fields it
// sets, what it adds to the header, its inputs and outputs) and the pairs
// are composed in the order the request lists them.
#ifndef DECRYPT_ENCRYPT_CASES_H
#define DECRYPT_ENCRYPT_CASES_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_cases.h"

namespace dec {

using ec::engine;
using ec::kCtx;
using ec::kCtx2;
using ec::kKey;
using ec::kKey2;

// Used for the plaintext length, the output capacity and the length words in the headers. It is a
// whole number of both AES and 3DES blocks (two of 16 bytes, four of 8), so the ECB and CBC rows
// need no padding.
constexpr uint16_t kLen = 32;

// Rows fill this struct by position, so a new member must go after the existing ones or every row
// shifts. No row sets the last member, which keeps its default.
struct Side {
    const char *name;
    std::function<void(DecryptEncryptArgs &)> fill;  // the side's record fields
    // What the side puts in the header, for a DMA mode.
    std::function<void(Layout &h, uint32_t dma)> header;
    // One-shot requests send these around the key handle of the same side. The tag list is read
    // from the decrypt side only, and goes after the data.
    std::vector<EngineInput> before_key, after_key, tag;  // inputs around the key handle
    // Read from the encrypt side only, since just that side's results come back to the host. The
    // entries stand before and after the data output.
    std::vector<EngineOutput> before_output, after_output;
    uint16_t out_capacity = kLen;  // asked for an output of capacity 32
};

// The argument records hold raw pointers into these buffers, so the buffers must outlive both the
// tables and the calls made from them.
struct Fixed {
    Bytes iv8 = pattern(8, 0x11), iv16 = pattern(16, 0x21), iv12 = pattern(12, 0x31);
    Bytes aad5 = pattern(5, 0x41), aad3 = pattern(3, 0x51), tag16 = pattern(16, 0x61);
    Bytes nonce13 = pattern(13, 0x71), tag8 = pattern(8, 0x81), input = pattern(kLen, 0x91);
    // Writable targets for the encrypt side. They are not cleared between cases, so a case must
    // not rely on finding zeros here.
    uint8_t enc_iv[16] = {}, enc_tag[16] = {}, enc_nonce[16] = {}, out[64] = {};
};

// The side tables' callbacks keep a reference to this one object. Being a function-local static,
// it stays valid after the function that built the table has returned.
inline Fixed &fixed() {
    static Fixed f;
    return f;
}

// For inputs whose used length is the whole buffer. A padded input gives the two apart instead: 5
// bytes of AAD go as 8 bytes with a used length of 5.
inline EngineInput input(const Bytes &b) {
    return {b, static_cast<uint16_t>(b.size())};
}

// Resizing appends zero bytes, so a 12-byte IV becomes 16 bytes with four zeros at the end. A size
// below the buffer's would cut it short, so n must be at least that.
inline Bytes padded(const Bytes &b, size_t n) {
    Bytes p = b;
    p.resize(n);
    return p;
}

// The shift binds tighter than the OR, so the mode lands in bit 7: 0x050E stays as it is for mode
// 0 and becomes 0x058E for mode 1. A mode above 1 would reach bit 8 and change the sub-operation
// word itself.
inline uint16_t bit(uint32_t dma, uint16_t word) {
    return static_cast<uint16_t>(word | dma << 7);
}

// The header callbacks here write only offsets 4, 6, 8, 10, 22 and 24, and those of the encrypt
// table only 5, 12, 14, 16, 18 and 20. Keeping the two sets apart is what lets any decrypt side be
// combined with any encrypt side on one header.
inline std::vector<Side> decrypt_sides() {
    Fixed &f = fixed();
    std::vector<Side> v;
    v.push_back({"3DES CBC",
                 [&f](DecryptEncryptArgs &a) {
                     // Across both tables cipher 1 is 3DES, 2 is AES and 3 is AES-CTR. Mode 0 is
                     // CBC, 2 is ECB, 3 is GCM and 4 is CCM; the CTR rows also pass mode 0, so the
                     // cipher number alone tells them from CBC.
                     a.decrypt_cipher = 1;
                     a.decrypt_mode = 0;
                     a.decrypt_iv = f.iv8.data();
                     a.decrypt_iv_length = 8;
                 },
                 [](Layout &h, uint32_t d) { h.u8(4, 8).be16(6, bit(d, 0x050E)); },
                 {input(f.iv8)},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"3DES ECB",
                 [](DecryptEncryptArgs &a) {
                     a.decrypt_cipher = 1;
                     a.decrypt_mode = 2;
                 },
                 [](Layout &h, uint32_t d) { h.be16(6, bit(d, 0x050E)).be16(8, 16); },
                 {},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"AES CBC",
                 [&f](DecryptEncryptArgs &a) {
                     a.decrypt_cipher = 2;
                     a.decrypt_mode = 0;
                     a.decrypt_iv = f.iv16.data();
                     a.decrypt_iv_length = 16;
                 },
                 [](Layout &h, uint32_t d) { h.u8(4, 16).be16(6, bit(d, 0x070E)); },
                 {input(f.iv16)},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"AES ECB",
                 [](DecryptEncryptArgs &a) {
                     a.decrypt_cipher = 2;
                     a.decrypt_mode = 2;
                 },
                 [](Layout &h, uint32_t d) { h.be16(6, bit(d, 0x070E)).be16(8, 16); },
                 {},
                 {},
                 {},
                 {},
                 {}});
    // GCM with a 12-byte IV, 5 bytes of AAD and a 16-byte tag.
    v.push_back({"AES GCM",
                 [&f](DecryptEncryptArgs &a) {
                     a.decrypt_cipher = 2;
                     a.decrypt_mode = 3;
                     a.decrypt_iv = f.iv12.data();
                     a.decrypt_iv_length = 12;
                     a.decrypt_aad = f.aad5.data();
                     a.decrypt_aad_length = 5;
                     a.decrypt_tag = f.tag16.data();
                     a.decrypt_tag_length = 16;
                 },
                 [](Layout &h, uint32_t d) {
                     // Byte 4 holds the padded IV size, 16, although the record says 12. The init
                     // step of the multi-part form puts 12 there instead.
                     h.u8(4, 16).be16(6, bit(d, 0x090E)).be16(8, kLen).be16(10, 0x38);
                     // The AAD is counted here as padded, 5 bytes rounded up to 8. Its true length
                     // travels as the first word of the 8-byte input that precedes the IV.
                     h.be16(22, 8).be16(24, 16);
                 },
                 {input(Layout(8).be16(0, 5)), input(padded(f.iv12, 16))},
                 {{padded(f.aad5, 8), 5}},
                 {input(f.tag16)},
                 {},
                 {}});
    // CCM with a 13-byte nonce, 5 bytes of AAD and an 8-byte tag: B0
    // flags 0x40 | 3 << 3 | 1.
    v.push_back({"AES CCM",
                 [&f](DecryptEncryptArgs &a) {
                     a.decrypt_cipher = 2;
                     a.decrypt_mode = 4;
                     a.decrypt_nonce = f.nonce13.data();
                     a.decrypt_nonce_length = 13;
                     a.decrypt_aad = f.aad5.data();
                     a.decrypt_aad_length = 5;
                     a.decrypt_tag = f.tag8.data();
                     a.decrypt_tag_length = 8;
                 },
                 [](Layout &h, uint32_t d) {
                     // The sub-operation word is the same as for AES CBC and ECB; the rows differ
                     // at offset 8, which CBC leaves alone, ECB sets to 16 and CCM to 32. Offset
                     // 10 has the true AAD length and offset 22 the padded one. In the B0 flags
                     // below, 3 is (8 - 2) / 2 for the tag and 1 is 15 - 13 - 1 for the length
                     // field, which the counter block repeats.
                     h.be16(6, bit(d, 0x070E)).be16(8, 32).be16(10, 5).be16(22, 8).be16(24, 8);
                 },
                 {input(Layout(16).u8(0, 0x59).put(1, f.nonce13).be16(14, kLen)),
                  input(Layout(16).u8(0, 1).put(1, f.nonce13))},
                 {{padded(f.aad5, 8), 5}},
                 {input(f.tag8)},
                 {},
                 {}});
    v.push_back({"AES-CTR",
                 [&f](DecryptEncryptArgs &a) {
                     // This word takes no DMA bit, so the header is the same for every mode.
                     a.decrypt_cipher = 3;
                     a.decrypt_mode = 0;
                     a.decrypt_iv = f.iv16.data();
                     a.decrypt_iv_length = 16;
                 },
                 [](Layout &h, uint32_t) { h.u8(4, 16).be16(6, 0x0118).be16(8, kLen); },
                 {input(f.iv16)},
                 {},
                 {},
                 {},
                 {}});
    return v;
}

// Each encrypt word is the decrypt word of the same cipher and mode less 0x0100, for example
// 0x040E against 0x050E and 0x0018 against 0x0118.
inline std::vector<Side> encrypt_sides() {
    Fixed &f = fixed();
    std::vector<Side> v;
    v.push_back({"3DES CBC",
                 [&f](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 1;
                     a.encrypt_mode = 0;
                     a.encrypt_iv = f.iv8.data();
                     a.encrypt_iv_length = 8;
                 },
                 [](Layout &h, uint32_t d) { h.u8(5, 8).be16(12, bit(d, 0x040E)); },
                 {input(f.iv8)},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"3DES ECB",
                 [](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 1;
                     a.encrypt_mode = 2;
                 },
                 [](Layout &h, uint32_t d) { h.be16(12, bit(d, 0x040E)).be16(14, 16); },
                 {},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"AES CBC",
                 [&f](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 2;
                     a.encrypt_mode = 0;
                     a.encrypt_iv = f.iv16.data();
                     a.encrypt_iv_length = 16;
                 },
                 [](Layout &h, uint32_t d) { h.u8(5, 16).be16(12, bit(d, 0x060E)); },
                 {input(f.iv16)},
                 {},
                 {},
                 {},
                 {}});
    v.push_back({"AES ECB",
                 [](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 2;
                     a.encrypt_mode = 2;
                 },
                 [](Layout &h, uint32_t d) { h.be16(12, bit(d, 0x060E)).be16(14, 16); },
                 {},
                 {},
                 {},
                 {},
                 {}});
    // GCM with an IV the HSM makes (12 bytes), 3 bytes of AAD, tag 16.
    v.push_back({"AES GCM",
                 [&f](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 2;
                     a.encrypt_mode = 3;
                     // A writable buffer, because the IV is a result here: the request sends 16
                     // zero bytes in its place and asks for 16 bytes back ahead of the data.
                     a.encrypt_iv = f.enc_iv;
                     a.encrypt_iv_length = 12;
                     a.encrypt_aad = f.aad3.data();
                     a.encrypt_aad_length = 3;
                     a.encrypt_tag = f.enc_tag;
                     a.encrypt_tag_length = 16;
                 },
                 [](Layout &h, uint32_t d) {
                     h.u8(5, 16).be16(12, bit(d, 0x080E)).be16(14, kLen).be16(16, 0x21);
                     h.be16(18, 8).be16(20, 16);
                 },
                 {input(Layout(8).be16(0, 3)), input(Bytes(16))},
                 {{padded(f.aad3, 8), 3}},
                 {},
                 {{16, 16}},
                 {{16, 16}}});
    // CCM with a 7-byte nonce, no AAD, a 4-byte tag: B0 flags 1 << 3 | 7;
    // the counter block comes back as 1 + 7 + 8 bytes.
    v.push_back(
        {"AES CCM",
         [&f](DecryptEncryptArgs &a) {
             a.encrypt_cipher = 2;
             a.encrypt_mode = 4;
             // Copied again on each fill, so whatever an earlier call left in the buffer cannot
             // change the nonce this row expects.
             std::memcpy(f.enc_nonce, f.nonce13.data(), 7);
             a.encrypt_nonce = f.enc_nonce;
             a.encrypt_nonce_length = 7;
             a.encrypt_tag = f.enc_tag;
             a.encrypt_tag_length = 4;
         },
         [](Layout &h, uint32_t d) { h.be16(12, bit(d, 0x060E)).be16(14, 32).be16(20, 4); },
         {input(Layout(16)
                    .u8(0, 0x0F)
                    .put(1, Bytes(f.nonce13.begin(), f.nonce13.begin() + 7))
                    .be16(14, kLen)),
          input(Layout(16).u8(0, 7).put(1, Bytes(f.nonce13.begin(), f.nonce13.begin() + 7)))},
         {},
         {},
         {{1, 1}, {7, 7}, {8, 8}},
         {{4, 4}}});
    v.push_back({"AES-CTR",
                 [&f](DecryptEncryptArgs &a) {
                     a.encrypt_cipher = 3;
                     a.encrypt_mode = 0;
                     a.encrypt_iv = f.iv16.data() ? const_cast<uint8_t *>(f.iv16.data()) : nullptr;
                     a.encrypt_iv_length = 16;
                 },
                 [](Layout &h, uint32_t) { h.u8(5, 16).be16(12, 0x0018).be16(14, kLen); },
                 {input(f.iv16)},
                 {},
                 {},
                 {},
                 {}});
    return v;
}

// Both members are closures run on demand, so one row can be called with different request types
// and compared with the bytes for each DMA mode.
struct PairCase {
    std::string name;
    std::function<StatusCode(uint32_t req_type, uint32_t *request_id)> call;
    std::function<EngineCapture(uint32_t dma)> expected;
};

// Must run before the side's own settings, since the multi-part steps clear key handles that it
// sets. The capacity is written again on every call, so a length left by an earlier call is not
// taken for it.
inline void fill_common(DecryptEncryptArgs &a, uint16_t *out_len) {
    Fixed &f = fixed();
    a.decrypt_key_handle = kKey;
    a.encrypt_key_handle = kKey2;
    a.session = ec::kSession;
    a.input = f.input.data();
    a.input_length = kLen;
    a.output = f.out;
    *out_len = kLen;
    a.output_length = out_len;
}

// The one-shot request of a pair: class 15, 0x0101 without the DMA bit,
// attestation 1, the decrypt key in the key-handle field.
inline std::vector<PairCase> one_shot_pairs() {
    std::vector<PairCase> v;
    // Seven decrypt sides by seven encrypt sides give 49 rows.
    for (const Side &d : decrypt_sides()) {
        for (const Side &e : encrypt_sides()) {
            // The sides are captured by value: the vectors looped over are temporaries that are
            // gone by the time a row is run.
            auto call = [d, e](uint32_t t, uint32_t *id) {
                // Static, so the pointer in the record does not dangle once the lambda returns.
                // All pairs share it, so two calls must not be in flight together.
                static uint16_t out_len;
                DecryptEncryptArgs a{};
                fill_common(a, &out_len);
                d.fill(a);
                e.fill(a);
                a.request_type = t;
                a.request_id = id;
                return Zym2DecryptAndEncrypt(&a);
            };
            auto expected = [d, e](uint32_t dma) {
                Layout h(64);
                h.be16(0, 4).be16(2, 4).be16(26, kLen).be64(32, kKey).be64(40, kKey2);
                d.header(h, dma);
                e.header(h, dma);
                EngineCapture c = engine(dma, 0x0101, 15, ec::Dma::ByteOnly).key(kKey);
                c.attest = 1;
                // The order of inputs is part of what is checked. AES GCM to AES CBC gives nine:
                // header, AAD length, IV, decrypt key, AAD, data, tag, encrypt IV and encrypt key.
                c.in(h);
                for (const EngineInput &i : d.before_key) c.in(i.bytes, i.used);
                c.key_in(kKey);
                for (const EngineInput &i : d.after_key) c.in(i.bytes, i.used);
                c.in(fixed().input);
                for (const EngineInput &i : d.tag) c.in(i.bytes, i.used);
                for (const EngineInput &i : e.before_key) c.in(i.bytes, i.used);
                c.key_in(kKey2);
                for (const EngineInput &i : e.after_key) c.in(i.bytes, i.used);
                // A two-byte output comes first in every one-shot request. With AES GCM as the
                // encrypt side the outputs are then 2, 16, 32 and 16 bytes.
                c.out(2);
                for (const EngineOutput &o : e.before_output) c.out(o.len, o.word);
                c.out(e.out_capacity);
                for (const EngineOutput &o : e.after_output) c.out(o.len, o.word);
                return c;
            };
            v.push_back({std::string(d.name) + " to " + e.name, call, expected});
        }
    }
    return v;
}

// The three steps of a multi-part AES-GCM decryption (12-byte IV, 5 bytes
// of AAD, tag 16 at final) re-encrypted with AES-CBC under a key the HSM
// makes (kind 1) or with AES-GCM on a second context (kind 2).
inline std::vector<PairCase> multipart_steps() {
    std::vector<PairCase> v;
    // The kind is not just a test label: it also goes into the header at offset 48.
    for (uint16_t kind : {1, 2}) {
        for (uint16_t step : {0x1000, 0x2000, 0x3000}) {
            auto call = [kind, step](uint32_t t, uint32_t *id) {
                Fixed &f = fixed();
                static uint16_t out_len;
                // Static for the same reason as the output length: the final step stores their
                // addresses in the record.
                static uint8_t temp_key[32], dec_iv[16], tag[16];
                static uint32_t temp_key_len, dec_iv_len;
                DecryptEncryptArgs a{};
                fill_common(a, &out_len);
                a.decrypt_cipher = 2;
                a.decrypt_mode = 3;
                a.multipart = 1;
                a.step = step;
                a.decrypt_context = kCtx;
                a.encrypt_cipher = 2;
                a.encrypt_mode = kind == 1 ? 0 : 3;
                a.encrypt_context = kind == 2 ? kCtx2 : 0;
                if (step == 0x1000) {
                    a.decrypt_iv = f.iv12.data();
                    a.decrypt_iv_length = 12;
                    a.decrypt_aad = f.aad5.data();
                    a.decrypt_aad_length = 5;
                    if (kind == 2) {
                        a.encrypt_aad = f.aad3.data();
                        a.encrypt_aad_length = 3;
                    }
                } else {
                    // Only the init step names the decrypt key; later steps are tied to it by the
                    // context. The expected header and key field are zero or unset to match.
                    a.decrypt_key_handle = 0;
                }
                // Clears the handle the common fill set. In neither kind does the request carry an
                // encrypt key handle, so offset 40 of the header stays unwritten.
                a.encrypt_key_handle = 0;
                if (step == 0x3000) {
                    a.decrypt_tag = f.tag16.data();
                    a.decrypt_tag_length = 16;
                    // The capacity offered for the key the HSM makes, which only kind 1 has. The
                    // last output of the final step must show the same number, 32 or 0.
                    temp_key_len = kind == 1 ? 32 : 0;
                    dec_iv_len = 16;
                    a.temp_key = temp_key;
                    a.temp_key_len = &temp_key_len;
                    a.dec_iv = dec_iv;
                    a.dec_iv_len = &dec_iv_len;
                    if (kind == 2) a.reencrypt_tag = tag;
                }
                a.request_type = t;
                a.request_id = id;
                return Zym2DecryptAndEncrypt(&a);
            };
            auto expected = [kind, step](uint32_t dma) {
                Fixed &f = fixed();
                bool init = step == 0x1000, final = step == 0x3000;
                uint16_t dec_p2 = init ? 0x20 : final ? 0x38 : 0x20;
                Layout h(64);
                h.be16(0, init ? 4 : 1).be16(2, 1).u8(4, init ? 12 : 0);
                // The step is ORed into the top digit of the word: an update with DMA mode 1 gives
                // 0x090E | 0x2000 | 0x80 = 0x298E.
                h.be16(6, bit(dma, 0x090E | step)).be16(8, kLen).be16(10, dec_p2);
                if (kind == 1) {
                    // Here the word has the DMA bit but no step, while kind 2 has the step but no
                    // DMA bit: for an update with mode 1, 0x068E against 0x280E.
                    h.be16(12, bit(dma, 0x060E)).be16(14, kLen);
                } else {
                    h.be16(12, 0x080E | step).be16(14, kLen).be16(16, 0x20);
                    h.be16(18, init ? 8 : 0);
                }
                // AAD length appears only at init and tag length only at final, but the data
                // length is there in all three steps, since each one carries data.
                h.be16(22, init ? 8 : 0).be16(24, final ? 16 : 0).be16(26, kLen);
                h.be64(32, init ? kKey : 0).be16(48, kind).be64(56, kind == 2 ? kCtx2 : 0);
                EngineCapture c = engine(dma, 0x0101, 15, ec::Dma::ByteOnly).ctx(kCtx);
                if (init) c.key(kKey);
                c.in(h);
                if (init) {
                    c.in(Layout(8).be16(0, 5)).in(padded(f.iv12, 16)).key_in(kKey);
                    c.in(padded(f.aad5, 8), 5);
                }
                c.in(f.input);
                if (final) c.in(f.tag16);
                // The second AAD length comes after the data, while the AAD itself follows in a
                // separate input, as on the decrypt side.
                if (kind == 2 && init) c.in(Layout(8).be16(0, 3));
                if (kind == 1) c.in({});  // the encrypt IV the record does not have
                if (kind == 2 && init) c.in(padded(f.aad3, 8), 3);
                if (kind == 2 && init) c.out(16);
                // Unlike the one-shot form, no two-byte output goes ahead of the data.
                c.out(kLen);
                if (final) {
                    if (kind == 2) c.out(16);
                    // The final step's outputs are thus 32, 16 and 32 bytes for kind 1, and 32,
                    // 16, 16 and 0 for kind 2, where the empty one is still listed.
                    c.out(16).out(kind == 1 ? 32 : 0);
                }
                return c;
            };
            static const char *kSteps[] = {"init", "update", "final"};
            v.push_back(
                {std::string("multi-part ") + kSteps[(step >> 12) - 1] +
                     (kind == 1 ? " re-encrypted with AES-CBC" : " re-encrypted with AES-GCM"),
                 call, expected});
        }
    }
    return v;
}

}  // namespace dec

#endif
