// Wrap (225), unwrap (226) and the host-buffer AES key wrap (227) in the
// direct build, through a capturing hook: the bytes of each request, the
// refusals that send nothing, and what the scripted answers decode into.
#include <cstring>

#include "capturing_hook.h"
#include "key_cases.h"
#include "token_flags.h"
#include "wrap_test_util.h"
#include "zym2_wrap.h"

namespace {

using namespace cases;
using namespace wraptest;

// Drives the SDK's wrap, unwrap and host-buffer calls against a hook that plays back scripted
// replies and records each request. A test queues its replies first, in the order the call will
// send its requests, then runs the call and compares the recorded inputs, output sizes and key
// handle with bytes built by the body helpers. The record and the script are shared state within a
// test: loops clear the record between rows, and must also clear the script where a refused row
// leaves replies unused. Refusals are proved by an empty record, and decoding by the caller's
// buffer and length after the call.
constexpr StatusCode kWrapRequestsBadInput = 0x4000021c;
constexpr StatusCode kTooSmall = 0x4000020e;
constexpr uint64_t kWrapping = 0x10, kKey = 0x11;
// M values above 1 need users to share the key with.
const uint16_t kUsers[3] = {1, 2, 3};

class WrapRequests : public HookTest {
  protected:
    // The attribute list of a key answered to the size query and the read.
    void answer_list(const Bytes &list) {
        // Reading a list costs two scripted replies: the first carries just the length at offset
        // 12, the second repeats that 16-byte header with the list behind it. A test that also
        // needs a wrap reply must queue it after this call, or the attribute read would consume
        // it.
        answer(reply_word(0, Layout(16).be32(12, static_cast<uint32_t>(list.size()))));
        Bytes rest = Layout(16).be32(12, static_cast<uint32_t>(list.size()));
        rest.insert(rest.end(), list.begin(), list.end());
        answer(reply_word(0, rest));
    }
    // 225's reply: the length of the wrapped key and the key.
    void answer_wrap(uint32_t word, uint32_t len, const Bytes &wrapped = {}) {
        // The length is passed apart from the bytes, so a test can have the HSM name a length it
        // doesn't deliver, such as 40 with no key behind it, or one close to 4 GiB.
        Bytes rest = Layout(16).be32(12, len);
        rest.insert(rest.end(), wrapped.begin(), wrapped.end());
        answer(reply_word(word, rest));
    }
    // Template forms read the attribute list before they wrap, so the position of a request in the
    // record depends on the path taken. Picking by opcode avoids counting those reads. The result
    // holds copies, which stay valid after the record is cleared.
    std::vector<Captured> of(uint16_t opcode) {
        std::vector<Captured> v;
        for (const Captured &c : sent())
            if (c.opcode == opcode) v.push_back(c);
        return v;
    }
};

// Declared ahead because the export test uses it before its definition further down. The default
// for iv has to stay here: C++ doesn't allow the definition to give it a second time.
Bytes buffer_body(uint32_t mechanism, uint64_t key, uint32_t wrap, uint32_t len, uint64_t iv = 0);

Bytes wrap_body(uint32_t flags, uint32_t mechanism, uint64_t wrapping = kWrapping,
                uint64_t key = kKey) {
    // The fixed 40-byte part of a 225 request, big-endian, with the wrapping key at 24 and the key
    // to be wrapped at 32. An initial value isn't part of it; where there is one, it travels as an
    // input of its own.
    return Layout(40)
        .be32(12, kMasked)
        .be32(16, flags)
        .be32(20, mechanism)
        .be64(24, wrapping)
        .be64(32, key);
}

TEST_F(WrapRequests, AesKeyWrapWithoutInitialValueSendsEightZeroBytes) {
    uint8_t out[64];
    uint32_t len = sizeof out;
    answer_wrap(0, 24, pattern(24, 1));
    ASSERT_EQ(Zym2WrapKey4(kSession, kWrapping, kKey, nullptr, 4240, 0, out, &len, 1), 0u);
    ASSERT_EQ(sent().size(), 1u);
    // The two outputs are the 20 fixed bytes of the reply and then the caller's capacity of 64 for
    // the wrapped key.
    Captured want = mgmt(225, kMasked, {wrap_body(0xFF, 4240), Bytes(8, 0)}, {20, 64});
    // A 225 request is addressed by the key being wrapped, not by the wrapping key. The 226 test
    // further down expects the opposite: there the handle is that of the unwrapping key.
    want.key_handle = kKey;
    EXPECT_EQ(sent()[0], want);
    // 40 bytes of body plus the 8 zero bytes of the initial value.
    EXPECT_EQ(sent()[0].dlen, 48);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(Bytes(out, out + 24), pattern(24, 1));
}

TEST_F(WrapRequests, RefusedBeforeAnythingIsSent) {
    uint8_t out[64];
    uint32_t len = sizeof out;
    // Just the first byte is nonzero, which is enough to differ from the zero value that 4241
    // insists on.
    const uint8_t iv[8] = {1};
    EXPECT_EQ(Zym2WrapKey4(kSession, kWrapping, kKey, nullptr, 4226, 0, out, &len, 1),
              kWrapRequestsBadInput)
        << "AES-CBC needs an initial value";
    EXPECT_EQ(Zym2WrapKey4(kSession, kWrapping, kKey, iv, 4241, 0, out, &len, 1),
              kWrapRequestsBadInput)
        << "4241 takes only the zero value";
    EXPECT_EQ(Zym2WrapKey4(kSession, kWrapping, kKey, nullptr, 4240, 0, out, nullptr, 1),
              kWrapRequestsBadInput);
    EXPECT_EQ(Zym2WrapKey5(kSession, kWrapping, kKey, nullptr, 12345, -1, 0, out, &len, 1, nullptr),
              kWrapRequestsBadInput);
    WrapParams p{};
    p.pad_type = 3;
    EXPECT_EQ(
        Zym2WrapWithTemplateExtended(kSession, 1, 1, 4225, kWrapping, kKey, out, &len, &p, nullptr),
        kWrapRequestsBadInput);
    // Starts from a fresh record so that the refusal below is due to hash_type and not to the
    // pad_type left from the call before.
    p = WrapParams{};
    p.hash_type = 3;
    EXPECT_EQ(
        Zym2WrapWithTemplateExtended(kSession, 1, 1, 4179, kWrapping, kKey, out, &len, &p, nullptr),
        kWrapRequestsBadInput);
    // One check at the end covers the whole series: no reply was queued and no call above may have
    // reached the hook.
    EXPECT_TRUE(sent().empty());
}

TEST_F(WrapRequests, RsaPkcs1IsSentAsOaepWithItsFlag) {
    // The caller passes mechanism 1 and the request names 9 with 0x2000 set in the flags. The low
    // byte carries the hash: 3 gives 0x2003, and -1, no hash chosen, gives 0xFF and so 0x20FF. The
    // body is the sole input, as no initial value goes with it.
    struct Row {
        int32_t hash;
        uint32_t flags;
    } rows[] = {{-1, 0x20FF}, {3, 0x2003}};
    for (const Row &r : rows) {
        sent().clear();
        uint8_t out[512];
        uint32_t len = sizeof out;
        answer_wrap(0, 256, pattern(256, 0));
        ASSERT_EQ(
            Zym2WrapKey5(kSession, kWrapping, kKey, nullptr, 1, r.hash, 0, out, &len, 1, nullptr),
            0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].inputs, std::vector<Bytes>{wrap_body(r.flags, 9)}) << r.hash;
    }
}

TEST_F(WrapRequests, TemplateFormPutsTheRebuiltTemplateInFront) {
    Bytes list = aes_key_list(true);
    Bytes tmpl = aes_template(true);
    uint32_t t = static_cast<uint32_t>(tmpl.size());

    // Exactly T + 8: refused once the template is known, 225 unsent.
    answer_list(list);
    // The blob is 8 bytes of header, T bytes of template and the wrapped key, here 40 bytes, so
    // this buffer is an exact fit for the last case. The earlier cases state a smaller len over
    // the same storage.
    std::vector<uint8_t> out(t + 8 + 40);
    uint32_t len = t + 8;
    EXPECT_EQ(Zym2WrapKey2(kSession, kWrapping, kKey, nullptr, 4241, out.data(), &len),
              kWrapRequestsBadInput);
    EXPECT_TRUE(of(225).empty());

    // Room for the template but not the key: the size of the whole blob.
    sent().clear();
    answer_list(list);
    answer_wrap(0, 40);
    // Header and template take t + 8, which leaves 16 bytes for the key, and 16 is the capacity
    // the 225 request must name. The HSM then reports 40 with a zero word, so it is the SDK that
    // has to notice the shortfall and return kTooSmall.
    len = t + 8 + 16;
    EXPECT_EQ(Zym2WrapKey2(kSession, kWrapping, kKey, nullptr, 4241, out.data(), &len), kTooSmall);
    EXPECT_EQ(len, 8 + t + 40);
    ASSERT_EQ(of(225).size(), 1u);
    EXPECT_EQ(of(225)[0].outputs, (std::vector<uint32_t>{20, 16}));

    // The blob: little-endian count and T, the template, the wrapped key.
    sent().clear();
    answer_list(list);
    answer_wrap(0, 40, pattern(40, 9));
    len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(Zym2WrapKey2(kSession, kWrapping, kKey, nullptr, 4241, out.data(), &len), 0u);
    ASSERT_EQ(len, 8 + t + 40);
    // The expected header spells out one byte of the count and two bytes of T, with zeros above
    // them. It therefore holds while the test template has fewer than 256 entries and fewer than
    // 65536 bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
              (Bytes{static_cast<uint8_t>(count_of(tmpl)), 0, 0, 0, static_cast<uint8_t>(t & 0xFF),
                     static_cast<uint8_t>(t >> 8), 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 8 + t), tmpl);
    EXPECT_EQ(Bytes(out.begin() + 8 + t, out.begin() + len), pattern(40, 9));
}

// The whole blob's size when the HSM names a wrapped length near 4 GiB:
// never less than the capacity the caller already gave.
TEST_F(WrapRequests, TemplateFormLengthNeededDoesNotWrap) {
    const uint32_t t = static_cast<uint32_t>(aes_template(true).size());
    std::vector<uint8_t> out(4096);
    // The two words take different paths to the same clamped length. An error from the HSM is
    // handed back unchanged, while a zero word with an impossible length has to be turned into
    // kTooSmall by the SDK.
    for (StatusCode word : {StatusCode{ZYM2_HSM_RESPONSE_TOO_SMALL}, StatusCode{0}}) {
        sent().clear();
        answer_list(aes_key_list(true));
        // 0xFFFFFFF0 is 16 below 2^32, so adding the 8 header bytes and a template of 8 or more
        // bytes overflows 32 bits. A wrapped sum would come out as t - 8, which tells the caller
        // that a tiny buffer is enough; the expected answer is UINT32_MAX.
        answer_wrap(word, 0xFFFFFFF0u);
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(Zym2WrapKey2(kSession, kWrapping, kKey, nullptr, 4241, out.data(), &len),
                  word ? word : kTooSmall);
        EXPECT_EQ(len, UINT32_MAX) << word;
    }
    // Just below the top the sum is exact.
    answer_list(aes_key_list(true));
    // Here 8 + t + (UINT32_MAX - 8 - t) lands exactly on UINT32_MAX, the largest total that needs
    // no clamping.
    answer_wrap(ZYM2_HSM_RESPONSE_TOO_SMALL, UINT32_MAX - 8 - t);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Zym2WrapKey2(kSession, kWrapping, kKey, nullptr, 4241, out.data(), &len),
              ZYM2_HSM_RESPONSE_TOO_SMALL);
    EXPECT_EQ(len, UINT32_MAX);
}

// Outputs and the reply length are 16-bit on the wire: a larger capacity
// is named as the most that fits, never cut to its low bits.
TEST_F(WrapRequests, CapacityAbove64KibIsNamedAsTheMostTheWireHolds) {
    // The low 16 bits of 70000 are 4464, which is what a plain cut would put in the request.
    // Instead the fixed part and the key share 65535 bytes: 20 + 65515 for opcode 225 and 16 +
    // 65519 for opcode 227, so the reply length is 0xFFFF in both cases.
    std::vector<uint8_t> out(70000);
    uint32_t len = static_cast<uint32_t>(out.size());
    answer_wrap(0, 24, pattern(24, 1));
    ASSERT_EQ(Zym2WrapKey4(kSession, kWrapping, kKey, nullptr, 4240, 0, out.data(), &len, 1), 0u);
    ASSERT_EQ(of(225).size(), 1u);
    EXPECT_EQ(of(225)[0].outputs, (std::vector<uint32_t>{20, 0xFFFF - 20}));
    EXPECT_EQ(of(225)[0].rlen, 0xFFFF);
    EXPECT_EQ(len, 24u);
    len = static_cast<uint32_t>(out.size());
    const Bytes in = pattern(16, 1);
    answer(reply_word(0, Layout(12).be32(8, 24)));
    ASSERT_EQ(
        Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 16, 0, out.data(), &len, 1, 4240, nullptr),
        0u);
    ASSERT_EQ(of(227).size(), 1u);
    EXPECT_EQ(of(227)[0].outputs, (std::vector<uint32_t>{16, 0xFFFF - 16}));
    EXPECT_EQ(of(227)[0].rlen, 0xFFFF);
}

TEST_F(WrapRequests, WrapKeySendsRfc5649WithTheZeroValue) {
    answer_list(aes_key_list(true));
    answer_wrap(0, 40, pattern(40, 2));
    std::vector<uint8_t> out(4096);
    uint32_t len = static_cast<uint32_t>(out.size());
    // This short form takes neither mechanism nor initial value, so the test pins both defaults.
    // Its output is the template blob, which is why the attribute list is scripted first and len
    // counts 8 header bytes and the template besides the 40 bytes of key.
    ASSERT_EQ(Zym2WrapKey(kSession, kWrapping, kKey, out.data(), &len), 0u);
    ASSERT_EQ(of(225).size(), 1u);
    EXPECT_EQ(of(225)[0].inputs, (std::vector<Bytes>{wrap_body(0xFF, 4241), Bytes(8, 0)}));
    EXPECT_EQ(len, 8 + aes_template(true).size() + 40);
}

TEST_F(WrapRequests, ExportUnwrapsTheWrappedKeyAtOnce) {
    // The replies are queued in the order of the two steps: the 225 wrap under handle 4, then the
    // 227 unwrap of its result under the same handle. The 40 wrapped bytes are an intermediate
    // that must reappear as the second request's input; the caller sees just the 32 plain bytes.
    answer_wrap(0, 40, pattern(40, 2));
    answer(reply_word(0, [] {
        Bytes b = Layout(12).be32(8, 32);
        Bytes key = pattern(32, 0xA0);
        b.insert(b.end(), key.begin(), key.end());
        return b;
    }()));
    uint8_t out[64];
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2ExportSymmetricKey(kSession, kKey, 4, out, &len, 0), 0u);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].inputs, (std::vector<Bytes>{wrap_body(0xFF, 4241, 4), Bytes(8, 0)}));
    EXPECT_EQ(sent()[1].inputs[0], buffer_body(4241, 4, 0, 40));
    EXPECT_EQ(sent()[1].inputs[1], pattern(40, 2));
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(Bytes(out, out + 32), pattern(32, 0xA0));
}

TEST_F(WrapRequests, ExtendedHkdfWithoutSaltSendsZerosOfTheDigestsLength) {
    uint8_t out[128];
    uint32_t len = sizeof out;
    const uint8_t label[] = {'L'};
    WrapParams p{};
    p.kdf_type = 9;  // HKDF with SHA-256
    p.aes_key_size = 32;
    p.label = label;
    p.label_len = 1;
    // A zero length and no key bytes are enough here, as the test looks at the request and at the
    // return code.
    answer_wrap(0, 0);
    ASSERT_EQ(
        Zym2WrapWithTemplateExtended(kSession, 1, 1, 4179, kWrapping, kKey, out, &len, &p, nullptr),
        0u);
    ASSERT_EQ(sent().size(), 1u);
    // Variable fields are sent as a length word followed by the bytes. The caller gave no salt, so
    // 32 zeros stand in, the digest size of SHA-256, with 32 as their length. The AES key size is
    // 32 too, so two equal words sit side by side. The unused last field still appears, as an
    // empty input.
    std::vector<Bytes> want = {wrap_body(0, 4179),
                               Layout(4).be32(0, 9),
                               Layout(4).be32(0, 32),
                               Layout(4).be32(0, 32),
                               Bytes(32, 0),
                               Layout(4).be32(0, 1),
                               Bytes{'L'},
                               Bytes{}};
    EXPECT_EQ(sent()[0].inputs, want);
}

TEST_F(WrapRequests, GcmSendsTheAadAndGetsItsValueAndTagBack) {
    uint8_t out[64], iv[16] = {}, tag[16] = {};
    const uint8_t aad[3] = {1, 2, 3};
    uint32_t len = sizeof out;
    WrapParams p{};
    p.aad = aad;
    p.aad_len = 3;
    p.iv = iv;
    p.iv_len = 16;
    p.tag = tag;
    p.tag_len = 16;
    // The length at 12 counts the wrapped key alone. The initial value and the tag come between
    // the fixed part and the key, in the order of the outputs checked below: 20, 16, 16, then the
    // key's capacity.
    Bytes rest = Layout(16).be32(12, 32);
    Bytes hsm_iv = pattern(16, 0x40), hsm_tag = pattern(16, 0x60), wrapped = pattern(32, 0x80);
    for (const Bytes *b : {&hsm_iv, &hsm_tag, &wrapped})
        rest.insert(rest.end(), b->begin(), b->end());
    answer(reply_word(0, rest));
    ASSERT_EQ(Zym2WrapWithTemplateExtended(kSession, 1, 1, 4231, kWrapping, kKey, nullptr, &len, &p,
                                           nullptr),
              0u)
        << "no output buffer: the length alone";
    EXPECT_EQ(len, 32u);
    sent().clear();
    // The iv buffer is both sent and written back. Unless it is zeroed again, a value stored by
    // the length-only call could go out with the second request, which is expected to carry 16
    // zero bytes.
    std::memset(iv, 0, sizeof iv);
    answer(reply_word(0, rest));
    len = sizeof out;
    ASSERT_EQ(
        Zym2WrapWithTemplateExtended(kSession, 1, 1, 4231, kWrapping, kKey, out, &len, &p, nullptr),
        0u);
    EXPECT_EQ(sent()[0].inputs,
              (std::vector<Bytes>{wrap_body(0, 4231), Bytes(16, 0), Bytes{1, 2, 3}}));
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{20, 16, 16, 64}));
    EXPECT_EQ(Bytes(iv, iv + 16), hsm_iv);
    EXPECT_EQ(Bytes(tag, tag + 16), hsm_tag);
    EXPECT_EQ(len, 32u);
}

// ---- 227

Bytes buffer_body(uint32_t mechanism, uint64_t key, uint32_t wrap, uint32_t len, uint64_t iv) {
    // The fixed 48-byte part of a 227 request. Unlike 225, the initial value sits inside the body,
    // as a 64-bit number at 40, so the data is the one other input. A wrap word of 1 means wrap
    // and 0 unwrap, and len is the length of the data as sent, after any host padding.
    return Layout(48)
        .be32(8, mechanism)
        .be32(12, kMasked)
        .be64(24, key)
        .be32(32, wrap)
        .be32(36, len)
        .be64(40, iv);
}

TEST_F(WrapRequests, BufferWrapLengthsOfTwentyBytes) {
    const Bytes in = pattern(20, 1);
    // Twenty bytes isn't a multiple of 8, which sets the three mechanisms apart. 4240 adds 8 and
    // gives 28. 4241 sends the 20 bytes as they are, and the result is 24 padded bytes plus 8, so
    // 32. 4242 is padded on the host with four bytes of value 4, so 24 bytes are sent and the
    // result is again 32.
    struct Row {
        uint32_t mechanism;
        Bytes sent;
        uint32_t expected;
    } rows[] = {
        {4240, in, 28},
        {4241, in, 32},
        {4242,
         [&] {
             Bytes b = in;
             b.insert(b.end(), 4, 4);
             return b;
         }(),
         32},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mechanism);
        sent().clear();
        std::vector<uint8_t> out(r.expected);
        // One byte less than needed must be caught on the host, with the needed size stored in
        // len. The second call then reuses len as it stands, just as a caller would after the
        // refusal.
        uint32_t len = r.expected - 1;
        EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 20, 0, out.data(), &len, 1,
                                           r.mechanism, nullptr),
                  kTooSmall);
        EXPECT_EQ(len, r.expected);
        EXPECT_TRUE(sent().empty()) << "one byte short sends nothing";
        answer(reply_word(0, Layout(12).be32(8, r.expected)));
        ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 20, 0, out.data(), &len, 1,
                                           r.mechanism, nullptr),
                  0u);
        ASSERT_EQ(sent().size(), 1u) << "handle 4: no attribute read";
        Captured want =
            mgmt(227, kMasked,
                 {buffer_body(r.mechanism, 4, 1, static_cast<uint32_t>(r.sent.size())), r.sent},
                 {16, r.expected});
        want.key_handle = 4;
        EXPECT_EQ(sent()[0], want);
    }
}

TEST_F(WrapRequests, BufferUnwrapRefusals) {
    uint8_t out[64];
    uint32_t len = sizeof out;
    // Wrapped data comes in blocks of 8, so 12 and 7 bytes can't be unwrapped.
    const Bytes in = pattern(12, 1);
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 12, 0, out, &len, 0, 4241, nullptr),
              kWrapRequestsBadInput);
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 7, 0, out, &len, 0, 4240, nullptr),
              kWrapRequestsBadInput);
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 8, 0, out, &len, 1, 4225, nullptr),
              kWrapRequestsBadInput);
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 8, 5, out, &len, 1, 4241, nullptr),
              kWrapRequestsBadInput)
        << "4241 takes no initial value";
    const Bytes big = pattern(8193, 0);
    // 8193 bytes would need 8200 + 8 = 8208 bytes of output. A capacity of 8300 covers that, so
    // the refusal can come only from the input's length.
    uint32_t big_len = 8300;
    std::vector<uint8_t> big_out(big_len);
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, big.data(), 8193, 0, big_out.data(), &big_len,
                                       1, 4241, nullptr),
              kWrapRequestsBadInput);
    EXPECT_TRUE(sent().empty());
}

// The host pad of 4242 works on a copy of the input: a length whose padded
// size would wrap 32 bits is refused before any copy or request.
TEST_F(WrapRequests, PkcsPadWrapOfALengthNearFourGibIsRefusedUnsent) {
    const Bytes in = pattern(8193, 1);  // the longer lengths are never read
    uint8_t out[64];
    // Padding rounds up to the next multiple of 8: 0xFFFFFFF9 + 7 and 0xFFFFFFFF + 1 both become 0
    // in 32 bits and would look like tiny inputs. 8193 is the ordinary case of too much data. The
    // result is the bad-input code and not kTooSmall, although out has only 64 bytes, so the
    // length is judged before the capacity.
    for (uint32_t n : {8193u, 0xFFFFFFF9u, 0xFFFFFFFFu}) {
        uint32_t len = sizeof out;
        EXPECT_EQ(
            Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), n, 0, out, &len, 1, 4242, nullptr),
            kWrapRequestsBadInput)
            << n;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(WrapRequests, KeyMustBeAllowedToEncryptOrDecrypt) {
    uint8_t out[64];
    uint32_t len = sizeof out;
    const Bytes in = pattern(24, 1);
    // Handle 9, unlike handle 4 in the other tests, makes the call read an attribute first with
    // opcode 19. The scripted value is the single character '0', meaning not allowed, and it is
    // appended to the queued payload behind a length of 1. Wrapping asks for the encrypt attribute
    // and fails with 285, unwrapping asks for decrypt and fails with 283; no 227 reply is
    // scripted.
    answer(reply_word(0, Layout(16).be32(12, 1)));
    log().script.back().payload.push_back('0');
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 9, in.data(), 24, 0, out, &len, 1, 4240, nullptr),
              285u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].opcode, 19);
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 32), uint32_t{OBJ_ATTR_ENCRYPT});
    answer(reply_word(0, Layout(16).be32(12, 1)));
    log().script.back().payload.push_back('0');
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 9, in.data(), 24, 0, out, &len, 0, 4240, nullptr),
              283u);
    // The record wasn't cleared, so index 1 is the attribute read of the second call.
    EXPECT_EQ(get_be32(sent()[1].inputs[0].data() + 32), uint32_t{OBJ_ATTR_DECRYPT});
}

TEST_F(WrapRequests, PkcsPadUnwrapTakesOffAGoodPadOnly) {
    // The plain text is 24 bytes and its last four are set to the value under test. With 4 the pad
    // is consistent and 24 - 4 = 20 bytes remain. 9 is more than a block of 8, 0 is no valid pad,
    // and 200 is more than the whole text; these three give 129 and a length of 0.
    struct Row {
        uint8_t last;
        StatusCode rc;
        uint32_t len;
    } rows[] = {{4, 0, 20}, {9, 129, 0}, {0, 129, 0}, {200, 129, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.last));
        Bytes plain = pattern(24, 0x30);
        for (int i = 0; i < 4; ++i) plain[20 + i] = r.last;
        answer(reply_word(0, [&] {
            Bytes b = Layout(12).be32(8, 24);
            b.insert(b.end(), plain.begin(), plain.end());
            return b;
        }()));
        uint8_t out[32];
        uint32_t len = sizeof out;
        const Bytes in = pattern(32, 0);
        EXPECT_EQ(
            Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 32, 0, out, &len, 0, 4242, nullptr),
            r.rc);
        EXPECT_EQ(len, r.len);
        if (r.rc) EXPECT_EQ(Bytes(out, out + 24), Bytes(24, 0)) << "a bad pad leaves nothing";
    }
}

TEST_F(WrapRequests, ReplyLengthBeyondTheBufferIsNotHandedOn) {
    uint8_t out[32];
    uint32_t len = sizeof out;
    const Bytes in = pattern(16, 1);
    // The word reports success and 32 bytes would hold the 24 that a 16-byte input needs, but the
    // reply claims 4000. The SDK must check the claimed length against the caller's capacity
    // instead of passing it on as a result.
    answer(reply_word(0, Layout(12).be32(8, 4000)));
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(kSession, 4, in.data(), 16, 0, out, &len, 1, 4240, nullptr),
              kTooSmall);
}

// ---- 226

Bytes unwrap_body(uint32_t flags, uint32_t mechanism, uint64_t key, uint32_t mode_word = 0,
                  uint32_t attrs = 0) {
    // The fixed part of a 226 request matches 225's in size and in where flags and mechanism sit,
    // but it names just one key, the unwrapping one, at 24.
    return Layout(40)
        .be32(0, attrs)
        .be32(8, mode_word)
        .be32(12, kMasked)
        .be32(16, flags)
        .be32(20, mechanism)
        .be64(24, key);
}

Bytes template_header(uint32_t count, uint32_t len) {
    // The length field counts this 12-byte header as well, so a 100-byte template is announced as
    // 112.
    return Layout(12).be32(4, count).be32(8, len + 12);
}

TEST_F(WrapRequests, RecordUnwrapOfRsaPkcs1) {
    Bytes tmpl = aes_template(true);
    Bytes wrapped = pattern(256, 3);
    KeyGenArgs a{};
    a.session = kSession;
    a.mechanism = 1;
    a.mode = 1;
    a.base_key = kWrapping;
    a.unwrap.wrapped = wrapped.data();
    a.unwrap.wrapped_len = 256;
    a.wrap_hash_type = 3;
    a.template_bytes = tmpl.data();
    a.template_len = static_cast<uint32_t>(tmpl.size());
    a.template_count = count_of(tmpl);
    // The new key's handle is a 64-bit value at offset 12 of the reply's fixed part.
    answer(reply_word(0, Layout(20).be64(12, 0x1234)));
    ASSERT_EQ(ZymUnwrapWithTemplate(&a), 0u);
    EXPECT_EQ(a.mechanism, 9u) << "the record holds what was sent";
    EXPECT_EQ(a.new_handle, 0x1234u);
    Captured want =
        mgmt(226, kMasked,
             {unwrap_body(0x2403, 9, kWrapping), Layout(4).be32(0, 256), wrapped,
              template_header(count_of(tmpl), static_cast<uint32_t>(tmpl.size())), tmpl, Bytes{}},
             {24});
    want.key_handle = kWrapping;
    EXPECT_EQ(sent()[0], want);
}

TEST_F(WrapRequests, ImportModeWrapsTheMaterialOnTheHsmFirst) {
    Bytes tmpl = aes_template(true);
    Bytes material = pattern(20, 0x50), wrapped = pattern(32, 0x70);
    KeyGenArgs a{};
    a.session = kSession;
    a.mechanism = 4241;
    // With mode 0 the bytes in unwrap.wrapped are plain key material. They are first wrapped under
    // the base key with 227, and the result is what 226 unwraps, so the 227 reply must be queued
    // first.
    a.mode = 0;
    a.base_key = 4;
    a.unwrap.wrapped = material.data();
    a.unwrap.wrapped_len = 20;
    a.template_bytes = tmpl.data();
    a.template_len = static_cast<uint32_t>(tmpl.size());
    a.template_count = count_of(tmpl);
    answer(reply_word(0, [&] {
        Bytes b = Layout(12).be32(8, 32);
        b.insert(b.end(), wrapped.begin(), wrapped.end());
        return b;
    }()));
    answer(reply_word(0, Layout(20).be64(12, 0x99)));
    ASSERT_EQ(ZymUnwrapWithTemplate(&a), 0u);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].opcode, 227);
    EXPECT_EQ(sent()[0].inputs[1], material);
    // The working buffer offers 20 + 32 = 52 bytes, but 4241 turns 20 bytes into 24 + 8 = 32. The
    // second request must carry the 32 named in the reply, not the capacity.
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{16, 52})) << "a copy of length + 32";
    EXPECT_EQ(sent()[1].opcode, 226);
    EXPECT_EQ(sent()[1].inputs[1], Bytes(Layout(4).be32(0, 32)));
    EXPECT_EQ(sent()[1].inputs[2], wrapped);
    EXPECT_EQ(sent()[1].inputs[5], Bytes(8, 0)) << "the zero value, 8 bytes";
}

TEST_F(WrapRequests, PartialClusterSuccessGivesTheHandle) {
    Bytes tmpl = aes_template(true);
    Bytes wrapped = pattern(40, 1);
    Answer partial = reply_word(0, Layout(20).be64(12, 0x4242));
    // The transport status is set apart from the reply's own word, which stays 0. This status must
    // not hide the result: the key exists, so the call returns 0 and hands over its handle.
    partial.status = 0x30000081;
    answer(partial);
    uint64_t handle = 0;
    EXPECT_EQ(Zym2UnwrapWithTemplateCommon(kSession, 1, 4241, 0xFF, nullptr, 0, wrapped.data(), 40,
                                           tmpl.data(), static_cast<uint32_t>(tmpl.size()),
                                           count_of(tmpl), kWrapping, &handle, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 1),
              0u);
    EXPECT_EQ(handle, 0x4242u);
}

TEST_F(WrapRequests, AttestationMarksSessionKeysOnly) {
    Bytes tmpl = aes_template(true);
    Bytes wrapped = pattern(40, 1);
    for (uint8_t token : {0, 1}) {
        uint8_t att[300] = {};
        // The buffer has 300 bytes, yet the request names 256 for the attestation. The buffer
        // starts zeroed and the scripted reply holds no attestation, so the 0x02 at byte 21 for a
        // session key is the SDK's own mark; a token key must leave the byte at 0.
        uint32_t att_len = sizeof att;
        uint64_t handle = 0;
        answer(reply_word(0, Layout(20).be64(12, 7)));
        ASSERT_EQ(Zym2UnwrapWithTemplateCommon(kSession, 1, 4241, 0xFF, nullptr, 0, wrapped.data(),
                                               40, tmpl.data(), static_cast<uint32_t>(tmpl.size()),
                                               count_of(tmpl), kWrapping, &handle, nullptr, nullptr,
                                               att, &att_len, nullptr, token),
                  0u);
        EXPECT_EQ(att[21], token ? 0 : 0x02) << "token " << int(token);
        EXPECT_EQ(sent().back().outputs, (std::vector<uint32_t>{24, 256}));
    }
}

// A session-key unwrap refused before its message was made (or sent)
// leaves no session flags behind for the thread's next key creation.
TEST_F(WrapRequests, UnwrapRefusedUnsentLeavesNoTokenFlags) {
    kst_mgmt_request_handler_func_pointer = serialising_hook;
    const Bytes tmpl = entries({{OBJ_ATTR_CLASS, text("4")},
                                {OBJ_ATTR_KEY_TYPE, text("31")},
                                {OBJ_ATTR_VALUE_LEN, text("16")},
                                {OBJ_ATTR_TOKEN, text("0")}});
    const Bytes wrapped = pattern(24, 1);
    uint64_t h = 0;
    // Eight bytes are too few for the attestation, and this is what makes both calls fail. The
    // template asks for a session key with TOKEN "0", the case in which the flags could be left
    // changed.
    uint8_t att[8];
    uint32_t att_len = sizeof att;
    UnwrapTemplateArgs a = kwp_unwrap_args(tmpl, &h);
    a.attestation = att;
    a.attestation_len = &att_len;
    EXPECT_EQ(Zym2UnWrapWithTemplate4(kSession, wrapped.data(), 24, 4, nullptr, 8, &a), kTooSmall);
    WrapParams p{};
    // The capacity is an in/out value, so it is set again before the second call to keep the two
    // refusals independent of each other.
    att_len = sizeof att;
    EXPECT_EQ(
        Zym2UnwrapWithTemplateCommonExtended(kSession, 1, 4225, wrapped.data(), 24, tmpl.data(),
                                             static_cast<uint32_t>(tmpl.size()), 4, 4, &h, nullptr,
                                             nullptr, att, &att_len, 0, &p, nullptr),
        kTooSmall);
    // These are the values at rest. They are shared with later key creations, so a refusal on
    // either path has to leave them like this.
    EXPECT_EQ(bIsToken_op, 1);
    EXPECT_EQ(bIsTokenAndSession_op, 0);
    // A token object inserted next is told as one.
    const Bytes object = pattern(8 + 32, 2);
    // A marker unlike the expected 1, so that the check below proves the insert really stored a
    // value.
    g_serveridx = 0xEE;
    EXPECT_EQ(Zym2InsertMaskedObject(kSession, &h, object.data(),
                                     static_cast<uint32_t>(object.size()), 0),
              0u);
    EXPECT_EQ(g_serveridx, 1);
}

TEST_F(WrapRequests, UnwrapRefusals) {
    Bytes tmpl = aes_template(true);
    Bytes wrapped = pattern(40, 1);
    uint64_t h;
    // The nonzero byte is the fourth one, so a check that looked at just the first byte would take
    // this for the zero value.
    const uint8_t iv[8] = {0, 0, 0, 1};
    // Varies the mechanism, initial value and length over otherwise good arguments, so each
    // refusal has a single cause. The wrapped buffer holds 40 bytes, so the length of 8193 must be
    // refused before the data is read.
    auto common = [&](uint32_t mech, const uint8_t *v, uint32_t len) {
        return Zym2UnwrapWithTemplateCommon(kSession, 1, mech, 0xFF, v, 8, wrapped.data(), len,
                                            tmpl.data(), static_cast<uint32_t>(tmpl.size()),
                                            count_of(tmpl), kWrapping, &h, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, 1);
    };
    EXPECT_EQ(common(4241, iv, 40), kWrapRequestsBadInput);
    EXPECT_EQ(common(4241, nullptr, 0), kWrapRequestsBadInput);
    EXPECT_EQ(common(4241, nullptr, 8193), kWrapRequestsBadInput);
    EXPECT_EQ(common(4226, nullptr, 40), kWrapRequestsBadInput);
    uint8_t attrs[16];
    int32_t negative = -1;
    EXPECT_EQ(Zym2UnwrapWithTemplateCommon(kSession, 1, 4241, 0xFF, nullptr, 0, wrapped.data(), 40,
                                           tmpl.data(), static_cast<uint32_t>(tmpl.size()),
                                           count_of(tmpl), kWrapping, &h, attrs, &negative, nullptr,
                                           nullptr, nullptr, 1),
              kWrapRequestsBadInput)
        << "a negative attribute capacity";
    WrapParams p{};
    // A salt length is set while the rest of the record stays zero, so there is no salt for it to
    // describe.
    p.salt_len = 4;
    EXPECT_EQ(Zym2UnwrapWithTemplateExtended2(kSession, 1, 4179, wrapped.data(), 40, tmpl.data(),
                                              static_cast<uint32_t>(tmpl.size()), count_of(tmpl),
                                              kWrapping, &h, nullptr, nullptr, nullptr, nullptr, 1,
                                              &p, nullptr),
              kWrapRequestsBadInput);
    p = WrapParams{};
    // Here a label is what gets refused, given together with kdf_type 1. The iv bytes merely serve
    // as a valid pointer for it.
    p.kdf_type = 1;
    p.label_len = 1;
    p.label = iv;
    EXPECT_EQ(Zym2UnwrapWithTemplateExtended(kSession, 1, 4179, wrapped.data(), 40, tmpl.data(),
                                             static_cast<uint32_t>(tmpl.size()), count_of(tmpl),
                                             kWrapping, &h, nullptr, nullptr, nullptr, nullptr, 1,
                                             &p, nullptr),
              kWrapRequestsBadInput);
    EXPECT_TRUE(sent().empty());
}

// ---- key sizes and attributes

TEST_F(WrapRequests, SizedUnwrapRows) {
    // For AES under 4241, a wrapped length n holds n - 8 padded bytes, so the key size must lie
    // from n - 15 to n - 8: 25 to 32 for n = 40. The RSA and EC rows pass far outside that range,
    // so it doesn't bind them. 4242 wants the size left at 0, 4240 wants it given, and modulus
    // bits go with RSA alone among these rows.
    struct Row {
        const char *name;
        uint32_t mechanism, key_type, size, bits, in_len;
        bool sent;
    } rows[] = {
        {"AES 32 in 40", 4241, KEY_TYPE_AES, 32, 0, 40, true},
        {"AES 24 in 40: at least 25", 4241, KEY_TYPE_AES, 24, 0, 40, false},
        {"AES 32 in 32: at most 24", 4241, KEY_TYPE_AES, 32, 0, 32, false},
        {"AES 32 in 48: at least 33", 4241, KEY_TYPE_AES, 32, 0, 48, false},
        {"4242 without size", 4242, KEY_TYPE_AES, 0, 0, 40, true},
        {"4242 with size", 4242, KEY_TYPE_AES, 16, 0, 40, false},
        {"4240 with size 0", 4240, KEY_TYPE_AES, 0, 0, 40, false},
        {"DSA with modulus bits", 4241, KEY_TYPE_DSA, 100, 2048, 1000, false},
        {"RSA with modulus bits", 4241, KEY_TYPE_RSA, 100, 2048, 1000, true},
        {"EC", 4241, KEY_TYPE_EC, 100, 0, 200, true},
        {"AES with modulus bits", 4241, KEY_TYPE_AES, 32, 256, 40, false},
        {"4226", 4226, KEY_TYPE_AES, 32, 0, 48, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        std::vector<uint8_t> in(r.in_len, 1);
        uint64_t h = 0;
        answer(reply_word(0, Layout(20).be64(12, 5)));
        StatusCode rc =
            Zym2UnWrapKeyWithSize(kSession, in.data(), r.in_len, kWrapping, nullptr, r.key_type,
                                  r.size, r.bits, 0, "k", 1, &h, 1, 1, r.mechanism, nullptr);
        if (!r.sent) {
            EXPECT_EQ(rc, kWrapRequestsBadInput);
            EXPECT_TRUE(sent().empty());
            // The reply was queued before it was known whether the row sends anything. Left in
            // place, it would answer the next row's request.
            log().script.clear();
            continue;
        }
        EXPECT_EQ(rc, 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].opcode, 226);
        const Bytes &t = sent()[0].inputs[4];
        // The template is built by the call from key type and size: class 4, a secret key, for AES
        // and class 3, a private key, for the RSA and EC rows that get this far.
        uint32_t expected_class = r.key_type == KEY_TYPE_AES ? 4 : 3;
        EXPECT_EQ(text_value(t, OBJ_ATTR_CLASS), std::to_string(expected_class));
        EXPECT_TRUE(has_attr(t, OBJ_ATTR_VALUE_LEN)) << "added when missing";
    }
}

TEST_F(WrapRequests, ReservedLabelsAreRefusedInAnyCase) {
    Bytes material = pattern(32, 1);
    uint64_t h;
    // The two spellings differ in case, so the comparison with the reserved words has to ignore
    // it. The refusal must come before the first step of an import, the 227 wrap of the material.
    for (const char *label : {"PRIVATE", "Public"}) {
        EXPECT_EQ(Zym2ImportKey(kSession, KEY_TYPE_AES, 0, material.data(), 32, 0, 0, 0, 0, nullptr,
                                0, nullptr, 0, nullptr, 0, label,
                                static_cast<uint32_t>(std::strlen(label)), nullptr, 4241, 1, 4, &h),
                  0x40000231u)
            << label;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(WrapRequests, MValueRows) {
    Bytes material = pattern(32, 1);
    // 0 means no M value was given and is accepted. Three users share the key, so 3 passes for
    // use, while 9 doesn't. The two values aren't symmetric: 0/3 is accepted but 2/0 is refused.
    struct Row {
        uint32_t manage;
        uint8_t use;
        bool ok;
    } rows[] = {{0, 0, true}, {2, 1, true}, {0, 3, true}, {2, 0, false}, {0, 9, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.manage) + "/" + std::to_string(r.use));
        sent().clear();
        // A refused row leaves both of its replies in the script, so it is emptied before new ones
        // are queued. An accepted row uses both, one for the 227 wrap and one for the 226 unwrap.
        log().script.clear();
        answer(reply_word(0, Layout(12).be32(8, 40)));
        answer(reply_word(0, Layout(20).be64(12, 5)));
        uint64_t h = 0;
        StatusCode rc =
            Zym2ImportKey7(kSession, KEY_TYPE_AES, 0, 4241, nullptr, material.data(), 32, 0, 0, 0,
                           0, nullptr, 0, kUsers, 3, r.manage, r.use, nullptr, 0, "k", 1, 1,
                           nullptr, 4, &h, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!r.ok) {
            EXPECT_EQ(rc, kWrapRequestsBadInput);
            EXPECT_TRUE(sent().empty());
            continue;
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(sent().size(), 2u);
    }
    // One M value serves both.
    sent().clear();
    log().script.clear();
    answer(reply_word(0, Layout(12).be32(8, 40)));
    answer(reply_word(0, Layout(20).be64(12, 5)));
    uint64_t h = 0;
    ASSERT_EQ(Zym2ImportKey6(kSession, KEY_TYPE_AES, 0, 4241, nullptr, material.data(), 32, 0, 0, 0,
                             0, nullptr, 0, kUsers, 3, 2, nullptr, 0, "k", 1, 1, nullptr, 4, &h,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    // The template is the fifth input of the 226 request. The same value 2 is stored twice in
    // different widths: four big-endian bytes for m_value and a single byte for m_value2.
    const Bytes &t = sent()[1].inputs[4];
    EXPECT_EQ(vendor_raw(t, "m_value:"), (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(vendor_raw(t, "m_value2:"), Bytes{2});
}

TEST_F(WrapRequests, FixedTypeImportsSendTheZeroValue) {
    Bytes material = pattern(32, 1);
    uint64_t h = 0;
    answer(reply_word(0, Layout(12).be32(8, 40)));
    answer(reply_word(0, Layout(20).be64(12, 5)));
    ASSERT_EQ(
        Zym2ImportSymmetricKey(kSession, 0, 0, 4, KEY_TYPE_AES, material.data(), 32, "k", 1, &h),
        0u);
    ASSERT_EQ(sent().size(), 2u);
    // The zero value takes two forms in one import: the 64-bit field at 40 of the 227 body, and 8
    // separate bytes as the last input of 226.
    EXPECT_EQ(get_be64(sent()[0].inputs[0].data() + 40), 0u);
    EXPECT_EQ(sent()[1].inputs[5], Bytes(8, 0));
    EXPECT_EQ(get_be32(sent()[1].inputs[0].data() + 20), 4241u);
    EXPECT_EQ(h, 5u);
}

// ---- GetTemplate

TEST_F(WrapRequests, TemplateOfAnAesKey) {
    answer_list(aes_key_list(true));
    uint32_t len = 0;
    int32_t count = 0;
    // The returned buffer belongs to the caller and is released with free. Length and entry count
    // come back through the pointers, and null stands for failure.
    uint8_t *t = GetTemplate(kSession, kKey, &len, &count);
    ASSERT_NE(t, nullptr);
    Bytes want = aes_template(true);
    EXPECT_EQ(Bytes(t, t + len), want);
    EXPECT_EQ(static_cast<uint32_t>(count), count_of(want));
    std::free(t);

    answer_list(aes_key_list(false));
    t = GetTemplate(kSession, kKey, &len, &count);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Bytes(t, t + len), aes_template(false)) << "SENSITIVE \"1\" after ACCESS";
    std::free(t);
}

TEST_F(WrapRequests, TemplateOfAnRsaPrivateKey) {
    answer_list(rsa_key_list());
    uint32_t len = 0;
    int32_t count = 0;
    uint8_t *t = GetTemplate(kSession, kKey, &len, &count);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Bytes(t, t + len), rsa_template());
    std::free(t);
}

TEST_F(WrapRequests, NoTemplateOfAPublicKeyOrAListWithoutClass) {
    // GetTemplate reports the reason for a null result just as text on standard output, so
    // capturing has to start before the first call.
    testing::internal::CaptureStdout();
    answer_list(attr_list({{OBJ_ATTR_CLASS, {2}}, {OBJ_ATTR_KEY_TYPE, {0}}}));
    uint32_t len = 0;
    int32_t count = 0;
    EXPECT_EQ(GetTemplate(kSession, kKey, &len, &count), nullptr);
    answer_list(attr_list({{OBJ_ATTR_KEY_TYPE, {31}}}));
    EXPECT_EQ(GetTemplate(kSession, kKey, &len, &count), nullptr);
    std::string out = captured_stdout();
    EXPECT_NE(out.find("Invalid key class for this operation 2\n"), std::string::npos);
    EXPECT_NE(out.find("key class attribute is not found in the list"), std::string::npos);
}

TEST_F(WrapRequests, TemplateListIsReadOnlyWithinWhatArrived) {
    // The list claims more than arrived and its last entry runs past it.
    Bytes list = aes_key_list(true);
    // Offset 8 of the list holds its own total size, here 500 bytes too large, while answer_list
    // still announces the true number of bytes. The walk has to stop at what arrived; trusting
    // either the total or the last entry's 4000 would read past the reply. A template is still
    // returned, and the test bounds its length without fixing its content.
    put_be32(list.data() + 8, static_cast<uint32_t>(list.size() + 500));
    Bytes bad = list;
    put_be32(bad.data() + bad.size() - 6, 4000);  // the last entry's length
    answer_list(bad);
    uint32_t len = 0;
    int32_t count = 0;
    uint8_t *t = GetTemplate(kSession, kKey, &len, &count);
    ASSERT_NE(t, nullptr);
    EXPECT_LE(len, 4096u);
    std::free(t);
}

}  // namespace
