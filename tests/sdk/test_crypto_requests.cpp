// The crypto-engine calls of the client build as the fake daemon receives
// them: every call's request in both DMA modes, the request id written back,
// non-blocking requests, the request types above 1 refused unsent, and the
// argument checks that stop a call before anything is sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "aead_cases.h"
#include "decrypt_encrypt_cases.h"
#include "engine_cases.h"
#include "ecc_cases.h"
#include "refusal_rows.h"
#include "rsa_cases.h"
#include "transport_fixture.h"

namespace {

// The status most argument checks below expect. Refusals with a status of their own, such as
// 0x40000188 for several length limits, are written out in their rows.
constexpr StatusCode kCryptoRequestsBadArgs = 0x40000206;
// What a non-blocking call returns once its request is accepted. The outcome is then fetched by
// polling with the id the call wrote.
constexpr StatusCode kCryptoRequestsPending = 0x40000080;

// One shape for cases from several headers, so the three tests below can loop over a single list.
// The call takes the request type and the request-id pointer; expected takes the DMA mode and
// gives the capture that the sent message must equal.
struct Row {
    std::string name;
    std::function<StatusCode(uint32_t, uint32_t *)> call;
    std::function<EngineCapture(uint32_t)> expected;
    // Request type 1 must be refused with the bad-argument status and nothing sent, even when the
    // id pointer is given.
    bool blocking_only = false;
    // Type 2 goes pending like type 1 if an id pointer is given, instead of being refused as on
    // the other rows.
    bool any_nonzero_type = false;
    // Leaves the row out of both request-type tests, and out of the id comparison in the blocking
    // test.
    bool untyped = false;
};

// Builds a fresh list on each call and copies the cases into it, so a caller may loop over the
// returned temporary directly.
std::vector<Row> all_rows() {
    std::vector<Row> rows;
    // The braced list works only while the functions in it return one and the same type. A family
    // with another case type needs a loop of its own, as the decrypt-and-encrypt pairs have.
    for (auto cases :
         {ec::cipher_cases(), ec::digest_cases(), ec::mac_cases(), ec::random_cases(),
          aead::gcm_ccm_cases(), aead::multipart_cases(), aead::cmac_e2e_cases(), pk::rsa_cases(),
          pk::modexp_cases(), pk::point_cases(), pk::ecdsa_cases(), pk::eddsa_cases()})
        for (const ec::EngineCase &c : cases)
            rows.push_back(
                {c.name, c.call, c.expected, c.blocking_only, c.any_nonzero_type, c.untyped});
    // These cases carry no flags of their own, so they are all entered as blocking-only here. The
    // name prefix keeps their traces apart from those of the plain cipher cases.
    for (auto cases : {dec::one_shot_pairs(), dec::multipart_steps()})
        for (const dec::PairCase &c : cases)
            rows.push_back({"decrypt-and-encrypt " + c.name, c.call, c.expected, true, false});
    return rows;
}

// Starts the transport for each test and puts the DMA mode back afterwards. Tests judge traffic by
// comparing the daemon's message count before and after a call.
class CryptoRequests : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        start();
    }
    // The DMA mode is a global that outlives the fixture. Resetting it here also covers a test
    // body left early by a failed ASSERT, which would otherwise hand mode 1 to the next test.
    void TearDown() override {
        global_dma_mode = 0;
        TransportTest::TearDown();
    }
    // Counts the messages received so far and is not reset between rows, so a test has to take its
    // own starting count before each call.
    size_t sent() { return daemon().received().size(); }
};

TEST_F(CryptoRequests, EveryCallSendsItsRequestInBothDmaModes) {
    for (uint32_t dma : {0u, 1u}) {
        global_dma_mode = dma;
        // The list is rebuilt after the DMA mode is set, once for each mode.
        for (const Row &r : all_rows()) {
            SCOPED_TRACE(r.name + (dma ? " (DMA mode 1)" : " (DMA mode 0)"));
            size_t before = sent();
            // A start value of all ones lets a call that leaves the id unwritten show up in the
            // comparison with the header's id below.
            uint32_t id = 0xFFFFFFFF;
            EXPECT_EQ(r.call(0, &id), 0u);
            std::vector<fake::Message> got = daemon().received();
            // Exactly one more message: a call that sent nothing and a call that sent two both
            // fail. Stopping here also keeps back() from reading an older row's message.
            ASSERT_EQ(got.size(), before + 1);
            // The expectation is built for the mode now set, because the same call may be laid out
            // differently in the two DMA modes.
            EXPECT_EQ(capture_engine(got.back()), r.expected(dma));
            if (!r.untyped)
                EXPECT_EQ(id, got.back().header.req_id) << "a blocking call writes its request id";
        }
    }
}

TEST_F(CryptoRequests, NonBlockingCallsReturnPendingWithTheirId) {
    for (const Row &r : all_rows()) {
        if (r.untyped) continue;
        SCOPED_TRACE(r.name);
        size_t before = sent();
        uint32_t id = 0;
        StatusCode rc = r.call(1, &id);
        // For these rows the refusal is the whole test: there is no pending request to wait for or
        // to poll, hence the continue.
        if (r.blocking_only) {
            EXPECT_EQ(rc, kCryptoRequestsBadArgs);
            EXPECT_EQ(sent(), before);
            continue;
        }
        EXPECT_EQ(rc, kCryptoRequestsPending);
        // A pending call can return before the daemon has recorded the message, so the test waits
        // for the count to grow. Without the wait, back() could return the previous row's message.
        ASSERT_TRUE(daemon().wait_received(before + 1, std::chrono::seconds(10)));
        fake::Message m = daemon().received().back();
        EXPECT_EQ(m.header.nonblocking, 1);
        EXPECT_EQ(id, m.header.req_id);
        // Finishes this request before the next row starts, so the following count and poll
        // concern one request at a time.
        EXPECT_EQ(poll_until_done(id), 0u);
    }
}

// A type above 1 would go pending under an id the caller may never learn,
// and into outputs that may be gone by then. The DRBG calls take any
// non-zero type as non-blocking, and then need the request-id out.
TEST_F(CryptoRequests, RequestTypesAbove1AreRefusedUnsent) {
    for (const Row &r : all_rows()) {
        if (r.untyped) continue;
        SCOPED_TRACE(r.name);
        size_t before = sent();
        uint32_t id = 0;
        // Both calls use type 2, one with an id pointer and one without. The refusal with a good
        // pointer shows that the type itself is the reason, not a missing id. Blocking-only rows
        // come through here as well.
        if (!r.any_nonzero_type) {
            EXPECT_EQ(r.call(2, &id), kCryptoRequestsBadArgs);
            EXPECT_EQ(r.call(2, nullptr), kCryptoRequestsBadArgs);
            EXPECT_EQ(sent(), before);
            continue;
        }
        // The call without an id pointer comes first and must send nothing. The starting count
        // therefore still holds for the second call, whose message is number before + 1.
        EXPECT_EQ(r.call(2, nullptr), kCryptoRequestsBadArgs);
        EXPECT_EQ(sent(), before);
        EXPECT_EQ(r.call(2, &id), kCryptoRequestsPending);
        ASSERT_TRUE(daemon().wait_received(before + 1, std::chrono::seconds(10)));
        // The header must carry 1 although the caller passed 2: the message holds a flag, not the
        // caller's number.
        EXPECT_EQ(daemon().received().back().header.nonblocking, 1);
        EXPECT_EQ(poll_until_done(id), 0u);
    }
}

// Each row gives a call, the status it must return and, for some, the text it must print. Several
// rows break two rules at once, so that the status or text shows which check runs first;
// reordering the checks in the library would break those rows.
TEST_F(CryptoRequests, ChecksStopACallBeforeAnythingIsSent) {
    using namespace ec;
    // Static storage lets the captureless lambdas name these buffers. The 0x8000 bytes cover the
    // cipher rows, up to 0x7FF0 + 16. Two HMAC rows name far longer inputs and depend on the
    // refusal coming before the data is read.
    static uint8_t out[0x8000], in[0x8000], iv[16], mac[64];
    static uint64_t len64 = 16;
    // Shared by the SHA-3 rows, which pass it as the wanted hash length. Each of them sets it just
    // before its call, so no row depends on what an earlier one left behind.
    static uint16_t len16;
    static const Refusal rows[] = {
        {"non-blocking without a request id",
         [] { return Zym2EncryptAes(kSession, 1, 16, in, out, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, "null request_id pointer in non blocking request"},
        {"0x7ff1 bytes",
         [] { return Zym2EncryptAes(kSession, 0, 0x7FF1, in, out, iv, kKey, nullptr); }, 0x40000188,
         nullptr},
        {"AES decrypt of 20 bytes",
         [] { return Zym2DecryptAes(kSession, 0, 20, in, out, iv, kKey, nullptr); }, 0x40000180,
         nullptr},
        {"AES decrypt: the block rule before the length limit",
         [] { return Zym2DecryptAes(kSession, 0, 0x7FF8, in, out, iv, kKey, nullptr); }, 0x40000180,
         nullptr},
        {"AES2 decrypt of 0x7ff1 bytes",
         [] { return Zym2DecryptAes2(kSession, 0, 0x7FF1, in, out, &len64, iv, kKey, nullptr); },
         0x40000180, nullptr},
        {"AES2 encrypt: no output length before the length limit",
         [] { return Zym2EncryptAes2(kSession, 0, 0x7FF1, in, out, nullptr, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, nullptr},
        {"AES2 decrypt: the length limit before the output length",
         [] {
             // 0x7FF0 + 16 is 0x8000, a multiple of 16, so the block rule is met and the length
             // limit is what fails. The output length is null too, yet the limit's status is
             // expected, which fixes the order of the two checks.
             return Zym2DecryptAes2(kSession, 0, 0x7FF0 + 16, in, out, nullptr, iv, kKey, nullptr);
         },
         0x40000188, nullptr},
        {"3DES2 decrypt without output length",
         [] { return Zym2Decrypt3Des2(kSession, 0, 16, in, out, nullptr, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, nullptr},
        {"3DES mode 1",
         [] { return Zym2Encrypt3DesByCipherMode(kSession, 0, 16, in, out, 1, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported dsa encryption mode input\n"},
        {"AES by mode without IV in CBC: before the request-id check",
         [] {
             // Two faults at once: request type 1 with no id pointer, and mode 0 with no IV. The
             // expected text is that of the argument check, not the one about a null request_id.
             return Zym2EncryptAesByCipherMode(kSession, 1, 16, in, out, 0, nullptr, kKey, nullptr);
         },
         kCryptoRequestsBadArgs, "Invalid Arguments \n"},
        {"AES by mode without output",
         [] {
             return Zym2DecryptAesByCipherMode(kSession, 0, 16, in, nullptr, 2, nullptr, kKey,
                                               nullptr);
         },
         kCryptoRequestsBadArgs, "Invalid Arguments \n"},
        {"AES by mode 3",
         [] { return Zym2EncryptAesByCipherMode(kSession, 0, 16, in, out, 3, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported AES encryption mode input\n"},
        {"AES decrypt by mode 1",
         [] { return Zym2DecryptAesByCipherMode(kSession, 0, 16, in, out, 1, iv, kKey, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported AES decryption mode input\n"},
        {"RC4 stream on context 0",
         [] { return Zym2EncryptRc4(kSession, 0, 0, 0, 16, in, out, nullptr); }, 0x40000184,
         nullptr},
        {"RC4 key into context 0x8000000000000008",
         [] { return Zym2InitializeRc4(kSession, 0, 0x8000000000000008, kKey, nullptr); },
         0x40000184, nullptr},
        {"RC4 stream on a context not a multiple of 8",
         [] { return Zym2EncryptRc4(kSession, 0, 0x404, 0, 16, in, out, nullptr); }, 0x40000184,
         nullptr},
        {"RC4 variant 2", [] { return Zym2EncryptRc4(kSession, 0, kCtx, 2, 16, in, out, nullptr); },
         kCryptoRequestsBadArgs, nullptr},
        {"RC4 length limit before the context rule",
         [] { return Zym2EncryptRc4(kSession, 0, 0, 2, 0x7FF1, in, out, nullptr); }, 0x40000188,
         nullptr},
        {"MD5 one-shot", [] { return Zym2Hash(kSession, 0, MD5_TYPE, 16, in, out, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported hash type MD5 "},
        {"hash without digest buffer, before the request id",
         [] { return Zym2Hash(kSession, 1, SHA256_TYPE, 16, in, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "NULL message / hash pointer in request"},
        {"hash type 12", [] { return Zym2Hash(kSession, 0, 12, 16, in, out, nullptr); },
         kCryptoRequestsBadArgs, "Invalid Hash Size."},
        {"hash start on context 0",
         [] { return Zym2HashStart(kSession, 0, 0, SHA256_TYPE, 0, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "Invalid Context Handle."},
        {"hash update without data",
         [] { return Zym2HashUpdate(kSession, 0, kCtx, SHA256_TYPE, 0, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "NULL message pointer in request"},
        {"hash finish type 0",
         [] { return Zym2HashFinish(kSession, 0, kCtx, 0, 0, nullptr, out, nullptr); },
         kCryptoRequestsBadArgs, "Invalid Hash type."},
        {"SHA-3 type 7",
         [] {
             // A usable wanted length of 32, so that the unknown type 7 is what gets the call
             // refused.
             len16 = 32;
             return Zym2SHA3(kSession, 0, 7, 16, in, &len16, out, nullptr);
         },
         kCryptoRequestsBadArgs, "Unsupported hash type"},
        {"SHAKE without a hash buffer",
         [] {
             len16 = 32;
             return Zym2SHA3(kSession, 0, SHAKE_256_TYPE, 16, in, &len16, nullptr, nullptr);
         },
         kCryptoRequestsBadArgs, nullptr},
        {"SHA-3 wanted length 0",
         [] {
             len16 = 0;
             return Zym2SHA3(kSession, 0, SHAKE_128_TYPE, 16, in, &len16, out, nullptr);
         },
         kCryptoRequestsBadArgs, "zero hash_length in request"},
        {"SHA-3 message of 8001 bytes",
         [] {
             len16 = 32;
             return Zym2SHA3(kSession, 0, SHA3_256_TYPE, 8001, in, &len16, out, nullptr);
         },
         0x4000021c, "Message length 8001 exceeds limit 8000\n"},
        {"SHAKE of 8001 bytes",
         [] {
             // Here the message has just 16 bytes and the wanted output is what exceeds 8000. The
             // status is the same as for the message of 8001 bytes above.
             len16 = 8001;
             return Zym2SHA3(kSession, 0, SHAKE_128_TYPE, 16, in, &len16, out, nullptr);
         },
         0x4000021c, nullptr},
        {"SHA3-512 asked for 63 bytes",
         [] {
             // A SHA3-512 digest has 64 bytes; a request for one byte less must be refused and not
             // shortened.
             len16 = 63;
             return Zym2SHA3(kSession, 0, SHA3_512_TYPE, 16, in, &len16, out, nullptr);
         },
         kCryptoRequestsBadArgs, "Invalid Hash length."},
        {"MAC type 2", [] { return Zym2Mac(kSession, 0, 2, 3, kKey, 16, in, out, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported mac_type"},
        {"CMAC of 16001 bytes",
         [] { return Zym2Mac(kSession, 0, 1, 3, kKey, 16001, in, out, nullptr); }, 0x4000020f,
         nullptr},
        {"HMAC of more bytes than 32 bits hold",
         [] {
             // Cut to 32 bits, 0x100000010 would become 0x10, an ordinary length of 16. The row
             // passes only if the limit is checked on the full 64-bit value.
             return Zym2Mac(kSession, 0, 0, SHA256_TYPE, kKey, 0x100000010ull, in, out, nullptr);
         },
         0x40000188, nullptr},
        {"HMAC whose request outgrows its 16-bit length",
         [] {
             // The length is 65535 - 72 + 1 = 65464. With 72 more bytes the request comes to
             // 65536, one more than 16 bits can count.
             return Zym2Mac(kSession, 0, 0, SHA512_TYPE, kKey, 0xFFFF - 72 + 1, in, out, nullptr);
         },
         0x40000188, nullptr},
        {"HMAC with MD5",
         [] { return Zym2Hmac(kSession, 0, MD5_TYPE, kKey, 16, in, out, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported hash type MD5 "},
        {"MAC verify type 2",
         [] { return Zym2MacVerify(kSession, 0, 2, 3, kKey, 16, in, 16, mac, nullptr); },
         kCryptoRequestsBadArgs, "Received invalid mac type:2\n"},
        {"CMAC verify of a 17-byte MAC",
         [] { return Zym2MacVerify(kSession, 0, 1, 3, kKey, 16, in, 17, mac, nullptr); },
         kCryptoRequestsBadArgs, "Received invalid mac length. Received:17, expected:16\n"},
        {"HMAC verify: data without a MAC",
         [] { return Zym2MacVerify(kSession, 0, 0, 3, kKey, 16, in, 32, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "Error: Inputs 'mac' is NULL"},
        {"HMAC verify: H(0) and data above 16224 bytes",
         [] {
             // 16161 bytes of data plus the 64 bytes of a SHA-512 hash make 16225, one above the
             // limit of 16224. The data alone would be below it.
             return Zym2MacVerify(kSession, 0, 0, SHA512_TYPE, kKey, 16161, in, 64, mac, nullptr);
         },
         0x4000020f, nullptr},
        {"HMAC start with MD5 before the request id",
         [] { return Zym2HmacStart(kSession, 1, kCtx, kKey, MD5_TYPE, 0, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "Unsupported hash type MD5 "},
        {"HMAC start: context 0 before the hash type",
         [] { return Zym2HmacStart(kSession, 0, 0, kKey, 12, 0, nullptr, nullptr); },
         kCryptoRequestsBadArgs, "Invalid Context Handle."},
        {"HMAC update: hash type before context 0",
         [] { return Zym2HmacUpdate(kSession, 0, 0, 12, 16, in, nullptr); }, kCryptoRequestsBadArgs,
         "Invalid Hash type."},
        {"HMAC verify finish of type 3 with a 20-byte MAC",
         [] {
             // A SHA-256 MAC has 32 bytes, so a length of 20 does not fit the hash type. The data
             // is empty and its pointer null.
             return Zym2HmacVerifyFinish(kSession, 0, kCtx, SHA256_TYPE, 0, nullptr, 20, mac,
                                         nullptr);
         },
         kCryptoRequestsBadArgs, "Invalid Hash length"},
        {"HMAC finish without MAC buffer",
         [] {
             return Zym2HmacFinish(kSession, 0, kCtx, SHA256_TYPE, 0, nullptr, nullptr, nullptr);
         },
         kCryptoRequestsBadArgs, "NULL final hash pointer in request"},
        {"random, non-blocking without request id",
         [] { return Zym2Random(kSession, 1, 16, out, nullptr); }, kCryptoRequestsBadArgs, nullptr},
        {"DRBG without a record", [] { return Zym2DrbgGenerate(nullptr); }, kCryptoRequestsBadArgs,
         "Null passed as args."},
        {"DRBG reseed interval 2^48 + 1",
         [] {
             DrbgInitArgs a{};
             a.context = kCtx;
             // The shift needs a 64-bit one, since shifting a plain int by 48 is undefined. The
             // sum is 281474976710657, the number expected in the printed text.
             a.reseed_interval = (uint64_t{1} << 48) + 1;
             return Zym2DrbgInit(&a);
         },
         kCryptoRequestsBadArgs, "Invalid reseed interval received : 281474976710657\n"},
        {"DRBG nonce of 201 bytes",
         [] {
             DrbgInitArgs a{};
             a.context = kCtx;
             // The other fields except the context stay zero, and the printed text must name this
             // length as the reason.
             a.nonce_length = 201;
             return Zym2DrbgInit(&a);
         },
         kCryptoRequestsBadArgs, "Invalid nonce length received : 201\n"},
        {"DRBG reseed with 201 bytes of additional input",
         [] {
             DrbgReseedArgs a{};
             a.context = kCtx;
             a.additional_input_length = 201;
             return Zym2DrbgReseed(&a);
         },
         kCryptoRequestsBadArgs, "Invalid additional input length received : 201\n"},
        {"DRBG on context 0x8000000000000008",
         [] {
             DrbgGenerateArgs a{};
             // This handle is a multiple of 8 and not zero, so neither of those context rules
             // explains the refusal; what sets it apart is the top bit. The RC4 key row above uses
             // the same value.
             a.context = 0x8000000000000008;
             return Zym2DrbgGenerate(&a);
         },
         0x40000184, nullptr},
    };
    // The count is passed as a function, not as a number, so the helper can read it again after a
    // call.
    expect_refused_unsent(rows, [this] { return sent(); });
}

TEST_F(CryptoRequests, DecryptAndEncryptChecksStopItBeforeAnythingIsSent) {
    using namespace dec;
    // Hides the file's other Row inside this test. A row here holds an edit to a record that
    // starts out as a complete AES-CBC to AES-CBC request.
    struct Row {
        const char *name;
        std::function<void(DecryptEncryptArgs &)> change;
        StatusCode expected;
        // Null means the printed text is not compared for this row, not that nothing may be
        // printed.
        const char *printed;
    };
    static uint8_t buf[64];
    const Row rows[] = {
        {"non-blocking", [](DecryptEncryptArgs &a) { a.request_type = 1; }, kCryptoRequestsBadArgs,
         "Non-blocking operations are not supported.\n"},
        {"no output length", [](DecryptEncryptArgs &a) { a.output_length = nullptr; },
         kCryptoRequestsBadArgs, nullptr},
        {"input above 0x7ff0", [](DecryptEncryptArgs &a) { a.input_length = 0x7FF1; }, 0x40000188,
         nullptr},
        {"a length without its buffer", [](DecryptEncryptArgs &a) { a.decrypt_aad_length = 4; },
         kCryptoRequestsBadArgs, nullptr},
        {"decrypt cipher 4", [](DecryptEncryptArgs &a) { a.decrypt_cipher = 4; },
         kCryptoRequestsBadArgs, "Unsupported decryption cipher type\n"},
        {"3DES decrypt in GCM mode",
         [](DecryptEncryptArgs &a) {
             // Mode 3 is accepted as a number for AES, where it selects GCM; combined with cipher
             // 1 it must be refused with the text about the mode, not the one about the cipher.
             a.decrypt_cipher = 1;
             a.decrypt_mode = 3;
         },
         kCryptoRequestsBadArgs, "Unsupported decryption mode input\n"},
        {"AES-CBC decrypt with a 12-byte IV",
         [](DecryptEncryptArgs &a) { a.decrypt_iv_length = 12; }, kCryptoRequestsBadArgs,
         "Invalid Arguments \n"},
        {"GCM decrypt with a tag of 6 bytes",
         [](DecryptEncryptArgs &a) {
             // The IV length and tag buffer are set to fitting values, so the 6-byte tag length is
             // the part left to object to.
             a.decrypt_mode = 3;
             a.decrypt_iv_length = 12;
             a.decrypt_tag = buf;
             a.decrypt_tag_length = 6;
         },
         kCryptoRequestsBadArgs, "Invalid Arguments \n"},
        {"CCM decrypt with a 6-byte nonce",
         [](DecryptEncryptArgs &a) {
             a.decrypt_mode = 4;
             a.decrypt_nonce = buf;
             a.decrypt_nonce_length = 6;
             a.decrypt_tag = buf;
             a.decrypt_tag_length = 8;
         },
         0x40000180, nullptr},
        {"CCM decrypt with 1024 bytes of AAD",
         [](DecryptEncryptArgs &a) {
             // Static because the record keeps the pointer after this lambda has returned, and the
             // library call comes later.
             static uint8_t aad[1024];
             a.decrypt_mode = 4;
             a.decrypt_aad = aad;
             a.decrypt_aad_length = 1024;
             a.decrypt_nonce = buf;
             a.decrypt_nonce_length = 13;
             a.decrypt_tag = buf;
             a.decrypt_tag_length = 8;
         },
         0x40000180, nullptr},
        {"CCM decrypt without a tag",
         [](DecryptEncryptArgs &a) {
             // The nonce and tag length are given but no tag buffer. The status is 0x4000021c, not
             // the one for a length without its buffer seen with the AAD row above.
             a.decrypt_mode = 4;
             a.decrypt_nonce = buf;
             a.decrypt_nonce_length = 13;
             a.decrypt_tag_length = 8;
         },
         0x4000021c, nullptr},
        {"encrypt cipher 0", [](DecryptEncryptArgs &a) { a.encrypt_cipher = 0; },
         kCryptoRequestsBadArgs, "Unsupported encryption cipher\n"},
        {"AES encrypt mode 1", [](DecryptEncryptArgs &a) { a.encrypt_mode = 1; },
         kCryptoRequestsBadArgs, "Unsupported AES encryption mode input\n"},
        {"3DES encrypt in CCM mode",
         [](DecryptEncryptArgs &a) {
             a.encrypt_cipher = 1;
             a.encrypt_mode = 4;
         },
         kCryptoRequestsBadArgs, "Unsupported DES encryption mode input\n"},
        {"GCM encrypt with a tag of 12 bytes",
         [](DecryptEncryptArgs &a) {
             a.encrypt_mode = 3;
             a.encrypt_iv_length = 12;
             a.encrypt_tag = buf;
             a.encrypt_tag_length = 12;
         },
         kCryptoRequestsBadArgs, "Invalid Arguments \n"},
        {"a multi-part step 0x4000",
         [](DecryptEncryptArgs &a) {
             a.multipart = 1;
             a.step = 0x4000;
         },
         kCryptoRequestsBadArgs, "Invalid Arguments \n"},
        {"the decrypt side is checked before the encrypt side",
         [](DecryptEncryptArgs &a) {
             // Cipher 9 is unknown on both sides. The text about decryption shows that the encrypt
             // side had not been looked at yet.
             a.decrypt_cipher = 9;
             a.encrypt_cipher = 9;
         },
         kCryptoRequestsBadArgs, "Unsupported decryption cipher type\n"},
    };
    // Tested apart from the rows, since the loop below passes the address of a real record every
    // time.
    EXPECT_EQ(Zym2DecryptAndEncrypt(nullptr), kCryptoRequestsBadArgs);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixed &f = fixed();
        static uint16_t out_len;
        // The record is rebuilt for each row, so one row's edit cannot carry over into the next.
        DecryptEncryptArgs a{};  // AES-CBC to AES-CBC
        fill_common(a, &out_len);
        a.decrypt_cipher = 2;
        a.decrypt_iv = f.iv16.data();
        a.decrypt_iv_length = 16;
        a.encrypt_cipher = 2;
        a.encrypt_iv = f.enc_iv;
        a.encrypt_iv_length = 16;
        // The edit has to come last. Applied earlier, the 12-byte IV of one row would be
        // overwritten with the base value of 16 and the call would no longer be the one described.
        r.change(a);
        size_t before = sent();
        // No check stands between starting and ending the capture, so a failing row cannot leave
        // stdout redirected.
        testing::internal::CaptureStdout();
        StatusCode rc = Zym2DecryptAndEncrypt(&a);
        // Pushes out text still held in the C library's buffer, so that it reaches the capture
        // before the capture is read.
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.expected);
        if (r.printed) EXPECT_EQ(printed, r.printed);
        EXPECT_EQ(sent(), before);
    }
}

TEST(CryptoMessageClass, OnlyTheEngineClassesAreCrypto) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // All 256 class bytes are tried, and a failure prints the number of the class.
    for (int t = 0; t < 256; ++t)
        EXPECT_EQ(is_crypto_cmd(static_cast<uint8_t>(t)), t == 'W' || t == 'q') << t;
}

}  // namespace
