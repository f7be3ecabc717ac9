// The checks of the AEAD and multi-part calls, in their order, with their
// codes and texts: every refusal stops the call before anything reaches
// the fake daemon. Limits that pass are sent.
#include <gtest/gtest.h>

#include "aead_cases.h"
#include "refusal_rows.h"
#include "transport_fixture.h"

namespace {

using ec::kCtx;
using ec::kKey;
using ec::kSession;

// Missing pointers, unsupported request types, bad IV lengths, zero handles and the CMAC limits
// are refused with this code, so the rows tell those cases apart by the printed text.
constexpr StatusCode kCryptoAeadChecksBadArgs = 0x40000206;
// The CCM rows expect this code for bad tag, nonce, AAD and total lengths, whereas the GCM rows
// expect the next one for data lengths.
constexpr StatusCode kCryptoAeadChecksIllegalLength = 0x40000180;
constexpr StatusCode kCryptoAeadChecksUnsupportedLength = 0x40000188;
// Expected for GCM tag lengths that are refused, for a missing CCM tag or nonce, and for unknown
// re-encryption modes.
constexpr StatusCode kInvalidInput = 0x4000021C;
// The text has no final period. The CCM2 call prints the same words with one, so its row spells
// the text out instead of using this constant.
constexpr char kMissingId[] = "null request_id pointer in non blocking request";

// Starts the transport for each test, so a refusal can be told from a request that went out by
// looking at what the daemon received.
class AeadChecks : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        start();
    }
    // The count grows with every request that reaches the daemon; a refused call has to leave it
    // unchanged.
    size_t sent() { return daemon().received().size(); }
};

// These are globals so that lambdas without captures can use them. 0x8000 is 32768 bytes, which is
// more than the longest length any row passes, 0x7FF1 or 32753.
uint8_t g_crypto_aead_checks_in[0x8000], g_crypto_aead_checks_out[0x8000], g_iv[16], g_tag[16],
    g_nonce[16];
// Passed by address as the output length, so a call may change it; the test of accepted limits
// sets it back to 64 before each call.
uint64_t g_len = 64;
uint32_t g_crypto_aead_checks_id;

// Each parameter is something a row varies. The trailing pointers default to valid globals, so
// passing nullptr for one of them makes it the only thing missing. The request id is always
// supplied, so non-blocking rows are not refused for lack of one.
StatusCode gcm_common(uint32_t type, uint16_t iv_len, uint8_t external, uint16_t length,
                      uint64_t *out_len = &g_len, uint8_t *tag = g_tag, uint8_t *iv = g_iv) {
    return Zym2EncryptAesGcmCommon(kSession, type, iv, iv_len, external, kKey, 0, nullptr, length,
                                   g_crypto_aead_checks_in, g_crypto_aead_checks_out, out_len, tag,
                                   &g_crypto_aead_checks_id);
}

// Uses request type 0, blocking, which is why the request id may be null here.
StatusCode gcm_decrypt(uint16_t iv_len, uint16_t length, uint16_t tag_len,
                       uint64_t *out_len = &g_len) {
    return Zym2DecryptAesGcmCommon(kSession, 0, g_iv, iv_len, kKey, 0, nullptr, length,
                                   g_crypto_aead_checks_in, tag_len, g_tag,
                                   g_crypto_aead_checks_out, out_len, nullptr);
}

// The rows vary one value around a good call with a 13-byte nonce, no AAD, 16 bytes of data and an
// 8-byte tag. Tags of 3, 7 and 18 bytes and nonces of 6 and 14 are refused, while tags of 4 and 16
// and nonces of 7 and 13 are sent by the last test.
StatusCode ccm(uint16_t nonce_len, uint16_t aad_len, const uint8_t *aad, uint16_t length,
               uint16_t tag_len, uint8_t *tag = g_tag, uint8_t *nonce = g_nonce) {
    return Zym2DecryptAesCCM(kSession, 0, kKey, nonce_len, nonce, aad_len, aad, length,
                             g_crypto_aead_checks_in, tag_len, tag, g_crypto_aead_checks_out,
                             nullptr);
}

// A row normally breaks one condition. Rows that break two pin down the order of the checks,
// because the expected code belongs to the check that must come first.
TEST_F(AeadChecks, OneShotCallsRefuseBeforeSending) {
    static const Refusal rows[] = {
        {"GCM without a request id",
         [] {
             // Request type 1 is non-blocking and needs somewhere to store the id, so the null
             // last argument is the fault; the blocking rows pass null there without being refused
             // for it.
             return Zym2EncryptAesGcm(kSession, 1, g_iv, kKey, 0, nullptr, 16,
                                      g_crypto_aead_checks_in, g_crypto_aead_checks_out, g_tag,
                                      nullptr);
         },
         kCryptoAeadChecksBadArgs, kMissingId},
        {"GCM of 0x7ff1 bytes",
         [] {
             // 0x7FF1 is one byte more than the 0x7FF0 that the last test sends through the common
             // decrypt call.
             return Zym2EncryptAesGcm(kSession, 0, g_iv, kKey, 0, nullptr, 0x7FF1,
                                      g_crypto_aead_checks_in, g_crypto_aead_checks_out, g_tag,
                                      nullptr);
         },
         kCryptoAeadChecksUnsupportedLength, nullptr},
        {"GCM decrypt: the length before the tag",
         [] {
             // Both the data length and the 6-byte tag are bad. The expected code is the one for
             // the length, so that check has to run before the tag check.
             return Zym2DecryptAesGcm(kSession, 0, g_iv, kKey, 0, nullptr, 0x7FF1,
                                      g_crypto_aead_checks_in, 6, g_tag, g_crypto_aead_checks_out,
                                      nullptr);
         },
         kCryptoAeadChecksUnsupportedLength, nullptr},
        {"GCM decrypt with a tag of 0 bytes",
         [] {
             // The tag pointer is valid here, so the refusal rests on the length of 0 alone.
             return Zym2DecryptAesGcm(kSession, 0, g_iv, kKey, 0, nullptr, 16,
                                      g_crypto_aead_checks_in, 0, g_tag, g_crypto_aead_checks_out,
                                      nullptr);
         },
         kInvalidInput, nullptr},
        {"GCM encrypt common without output length",
         [] { return gcm_common(0, 12, 0, 16, nullptr); }, kCryptoAeadChecksBadArgs,
         "iv/output_len_ptr/tag is null"},
        {"GCM encrypt common without tag", [] { return gcm_common(0, 12, 0, 16, &g_len, nullptr); },
         kCryptoAeadChecksBadArgs, "iv/output_len_ptr/tag is null"},
        {"GCM encrypt common without IV",
         [] { return gcm_common(0, 12, 0, 16, &g_len, g_tag, nullptr); }, kCryptoAeadChecksBadArgs,
         "iv/output_len_ptr/tag is null"},
        {"GCM encrypt common: the length before the IV length",
         [] { return gcm_common(0, 13, 0, 0x7FF1); }, kCryptoAeadChecksUnsupportedLength, nullptr},
        {"GCM encrypt common with a 13-byte IV", [] { return gcm_common(0, 13, 0, 16); },
         kCryptoAeadChecksBadArgs, ""},
        {"GCM encrypt common: an external IV is blocking only",
         [] { return gcm_common(1, 12, 1, 16); }, kCryptoAeadChecksBadArgs, ""},
        {"GCM with the external-IV call, non-blocking",
         [] {
             // The IV, its length and the external flag are all acceptable in this row; only the
             // non-blocking type is wrong.
             return Zym2EncryptAesGcmWithExternalIV(
                 kSession, 1, g_iv, 12, 1, kKey, 0, nullptr, 16, g_crypto_aead_checks_in,
                 g_crypto_aead_checks_out, &g_len, g_tag, &g_crypto_aead_checks_id);
         },
         kCryptoAeadChecksBadArgs,
         "Zym2EncryptAesGcmWithExternalIV doesn't support NON_BLOCKING request_type.\n"},
        {"GCM with the external-IV call, request type 2, flag 0",
         [] {
             // Type 2 is refused with the same text as type 1. Flag 0 and a 16-byte IV show that
             // the refusal does not depend on the IV really being external.
             return Zym2EncryptAesGcmWithExternalIV(
                 kSession, 2, g_iv, 16, 0, kKey, 0, nullptr, 16, g_crypto_aead_checks_in,
                 g_crypto_aead_checks_out, &g_len, g_tag, &g_crypto_aead_checks_id);
         },
         kCryptoAeadChecksBadArgs,
         "Zym2EncryptAesGcmWithExternalIV doesn't support NON_BLOCKING request_type.\n"},
        {"GCM decrypt common without output length",
         [] { return gcm_decrypt(12, 16, 16, nullptr); }, kCryptoAeadChecksBadArgs,
         "output_data_len is null"},
        {"GCM decrypt common with an 8-byte IV", [] { return gcm_decrypt(8, 16, 16); },
         kCryptoAeadChecksBadArgs, ""},
        {"GCM decrypt common: the IV length before the tag", [] { return gcm_decrypt(8, 16, 6); },
         kCryptoAeadChecksBadArgs, ""},
        {"GCM2 decrypt with a 6-byte tag",
         [] {
             // A 6-byte tag is refused although the shorter 4-byte tag is sent by the last test,
             // so the check is not a simple minimum.
             return Zym2DecryptAesGcm2(kSession, 0, g_iv, kKey, 0, nullptr, 16,
                                       g_crypto_aead_checks_in, 6, g_tag, g_crypto_aead_checks_out,
                                       &g_len, nullptr);
         },
         kInvalidInput, nullptr},
        {"CCM encrypt is blocking only",
         [] {
             // The request id is present, so the refusal is about the request type itself and not
             // about a missing id.
             return Zym2EncryptAesCCM(kSession, 1, kKey, 13, g_nonce, 0, nullptr, 16,
                                      g_crypto_aead_checks_in, g_crypto_aead_checks_out, 8, g_tag,
                                      0, &g_crypto_aead_checks_id);
         },
         kCryptoAeadChecksBadArgs, "Non-blocking is not supported."},
        {"CCM encrypt, request type 2",
         [] {
             return Zym2EncryptAesCCM(kSession, 2, kKey, 13, g_nonce, 0, nullptr, 16,
                                      g_crypto_aead_checks_in, g_crypto_aead_checks_out, 8, g_tag,
                                      0, &g_crypto_aead_checks_id);
         },
         kCryptoAeadChecksBadArgs, "Non-blocking is not supported."},
        {"CCM2 without a request id",
         [] {
             // Unlike Zym2EncryptAesCCM, this call gets past the request type and objects only to
             // the missing id.
             return Zym2EncryptAesCCM2(kSession, 1, kKey, 13, g_nonce, 0, nullptr, 16,
                                       g_crypto_aead_checks_in, g_crypto_aead_checks_out, 8, g_tag,
                                       0, nullptr);
         },
         kCryptoAeadChecksBadArgs, "null request_id pointer in non blocking request."},
        {"CCM decrypt without a request id",
         [] {
             // Decryption objects to the id here, not to the non-blocking type as
             // Zym2EncryptAesCCM does.
             return Zym2DecryptAesCCM(kSession, 1, kKey, 13, g_nonce, 0, nullptr, 16,
                                      g_crypto_aead_checks_in, 8, g_tag, g_crypto_aead_checks_out,
                                      nullptr);
         },
         kCryptoAeadChecksBadArgs, kMissingId},
        {"CCM tag of 3 bytes", [] { return ccm(13, 0, nullptr, 16, 3); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM tag of 18 bytes", [] { return ccm(13, 0, nullptr, 16, 18); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM odd tag", [] { return ccm(13, 0, nullptr, 16, 7); }, kCryptoAeadChecksIllegalLength,
         nullptr},
        {"CCM nonce of 6 bytes", [] { return ccm(6, 0, nullptr, 16, 8); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM nonce of 14 bytes", [] { return ccm(14, 0, nullptr, 16, 8); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM with 1024 bytes of AAD", [] { return ccm(13, 1024, g_crypto_aead_checks_in, 16, 8); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM AAD and data above 16000",
         [] { return ccm(13, 1000, g_crypto_aead_checks_in, 15001, 8); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"CCM without a tag", [] { return ccm(13, 0, nullptr, 16, 8, nullptr); }, kInvalidInput,
         nullptr},
        {"CCM without a nonce", [] { return ccm(13, 0, nullptr, 16, 8, g_tag, nullptr); },
         kInvalidInput, nullptr},
        {"CCM lengths before buffers", [] { return ccm(13, 0, nullptr, 16, 3, nullptr); },
         kCryptoAeadChecksIllegalLength, nullptr},
        {"e2e submit without a record",
         [] {
             // The request id is missing as well, yet the expected text is about the arguments, so
             // the buffer pointers have to be checked before the id.
             return Zym2E2ESubmitRecord(kSession, 1, g_crypto_aead_checks_in, nullptr, 16,
                                        g_crypto_aead_checks_out, g_crypto_aead_checks_out, 16, 10,
                                        nullptr);
         },
         kCryptoAeadChecksBadArgs, "NULL argument pointer in request"},
        {"e2e submit with one pointer kept back missing",
         [] {
             // The null after g_tag is the fault. The last null is the request id, which a
             // blocking call does not need.
             return Zym2E2ESubmitRecordErr(kSession, 0, g_crypto_aead_checks_in,
                                           g_crypto_aead_checks_in, 16, g_crypto_aead_checks_out,
                                           g_crypto_aead_checks_out, 16, g_tag, nullptr, 10,
                                           nullptr);
         },
         kCryptoAeadChecksBadArgs, "NULL argument pointer in request"},
        {"e2e submit without a request id",
         [] {
             // Now every buffer is present, and the missing id is reached and reported with its
             // own text.
             return Zym2E2ESubmitRecord(kSession, 1, g_crypto_aead_checks_in,
                                        g_crypto_aead_checks_in, 16, g_crypto_aead_checks_out,
                                        g_crypto_aead_checks_out, 16, 10, nullptr);
         },
         kCryptoAeadChecksBadArgs, "NULL request_id pointer in non blocking request"},
    };
    // The count is passed as a function so that the helper can read it live instead of getting one
    // number taken before the rows ran.
    expect_refused_unsent(rows, [this] { return sent(); });
}

// A record for the multi-part rows: all fields valid for an init.
struct Multipart {
    // The fields are the IV and its length, the AAD and its length, and the tag and its length.
    // Rows edit this member directly, and the change reaches the call through a.params.
    AesGcmParams params{g_iv, 12, nullptr, 0, g_tag, 16};
    // Zeroing the record gives request type 0, blocking, and leaves the temporary key, decrypt IV
    // and re-encryption fields null, as the init steps require.
    AesGcmMultipartArgs a{};
    uint8_t temp_key[32] = {}, dec_iv[16] = {}, reencrypt_tag[16] = {};
    // Capacities of the two buffers above. The record refers to them by pointer only, so they have
    // to live as long as the call.
    uint32_t temp_key_len = 32, dec_iv_len = 16;
    Multipart() {
        a.session = kSession;
        a.key_handle = kKey;
        a.context = kCtx;
        // The record points into its own object. A copied Multipart would still point at the
        // original's params, so rows receive it by reference and change it in place.
        a.params = &params;
        a.input = g_crypto_aead_checks_in;
        // 32 is a multiple of 16; the init and update steps refuse a part of 17 bytes.
        a.input_length = 32;
        a.output = g_crypto_aead_checks_out;
    }
    // Adds the outputs that the decryption's final step demands. The init steps refuse these same
    // fields, so one decrypt init row calls this to provoke that refusal.
    void final_fields() {
        a.temp_key = temp_key;
        a.temp_key_len = &temp_key_len;
        a.dec_iv = dec_iv;
        a.dec_iv_len = &dec_iv_len;
    }
};

using Step = StatusCode (*)(AesGcmMultipartArgs *);

// Makes a row that takes a valid record, applies one change and runs the step. Both the step and
// the change are captured by value, because the row runs after this function has returned.
Refusal step_row(const char *name, Step step, std::function<void(Multipart &)> change,
                 StatusCode expected, const char *printed) {
    return {name,
            [step, change] {
                // A fresh record is built inside each call, so one row's change cannot leak into
                // the next and the internal pointers stay valid until the step returns.
                Multipart m;
                change(m);
                return step(&m.a);
            },
            expected, printed};
}

// Covers the three encryption steps in turn. The default record suits init; update wants params to
// be null, while final needs them again.
TEST_F(AeadChecks, MultipartEncryptionStepsRefuseBeforeSending) {
    // The word final is only special to C++ in certain positions, so it is allowed as a variable
    // name.
    auto init = Zym2EncryptAesGcmInit, update = Zym2EncryptAesGcmUpdate,
         final = Zym2EncryptAesGcmFinal;
    const char *init_fields =
        "temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for INIT operations.";
    const char *update_fields =
        "Params/temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for update operations.";
    // The update rows that test a later check clear params first, or they would stop at the text
    // about fields that must be null. The final rows keep params, and there a 12-byte tag is
    // refused with kInvalidInput.
    const Refusal rows[] = {
        {"init without args", [] { return Zym2EncryptAesGcmInit(nullptr); },
         kCryptoAeadChecksBadArgs, "Input args/params shouldn't be NULL."},
        step_row(
            "init without params", init, [](Multipart &m) { m.a.params = nullptr; },
            kCryptoAeadChecksBadArgs, "Input args/params shouldn't be NULL."),
        step_row(
            "init, non-blocking", init, [](Multipart &m) { m.a.request_type = 1; },
            kCryptoAeadChecksBadArgs,
            "Zym2EncryptAesGcmInit doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "init, request type 2", init, [](Multipart &m) { m.a.request_type = 2; },
            kCryptoAeadChecksBadArgs,
            "Zym2EncryptAesGcmInit doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "init: a length without its part", init, [](Multipart &m) { m.a.input = nullptr; },
            kCryptoAeadChecksBadArgs, "Input_part shouldn't be NULL with input_length 32\n"),
        step_row(
            "init with a decrypt IV buffer", init, [](Multipart &m) { m.a.dec_iv = g_iv; },
            kCryptoAeadChecksBadArgs, init_fields),
        step_row(
            "init with an 8-byte IV", init, [](Multipart &m) { m.params.iv_length = 8; },
            kCryptoAeadChecksBadArgs, ""),
        step_row(
            "init with a 17-byte part", init, [](Multipart &m) { m.a.input_length = 17; },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init with 16016 bytes", init, [](Multipart &m) { m.a.input_length = 16016; },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init with AAD rounding to 16008", init,
            [](Multipart &m) {
                m.params.aad = g_crypto_aead_checks_in;
                // AAD counts rounded up to a multiple of 8, so 16001 becomes 16008, above the
                // limit of 16000 even with no input part.
                m.params.aad_length = 16001;
                m.a.input_length = 0;
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init: part and AAD above 16000", init,
            [](Multipart &m) {
                m.params.aad = g_crypto_aead_checks_in;
                m.params.aad_length = 15985;  // 15992 rounded
                // 15992 and 16 make 16008, over the limit. With 15984 bytes of AAD, already a
                // multiple of 8, the sum is exactly 16000, and the last test sends that.
                m.a.input_length = 16;
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init without context", init, [](Multipart &m) { m.a.context = 0; },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        {"update without args", [] { return Zym2EncryptAesGcmUpdate(nullptr); },
         kCryptoAeadChecksBadArgs, "Input args shouldn't be NULL."},
        step_row(
            "update, non-blocking", update, [](Multipart &m) { m.a.request_type = 1; },
            kCryptoAeadChecksBadArgs,
            "Zym2EncryptAesGcmUpdate doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "update with params", update, [](Multipart &) {}, kCryptoAeadChecksBadArgs,
            update_fields),
        step_row(
            "update with a temporary key length", update,
            [](Multipart &m) {
                // With params still set the update would be refused with this same text, so
                // clearing them makes the key length pointer the only cause.
                m.a.params = nullptr;
                m.a.temp_key_len = &m.temp_key_len;
            },
            kCryptoAeadChecksBadArgs, update_fields),
        step_row(
            "update with a 17-byte part", update,
            [](Multipart &m) {
                // Clearing params lets the call reach the length check, where 17 is one byte more
                // than a whole 16-byte block.
                m.a.params = nullptr;
                m.a.input_length = 17;
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "update without context", update,
            [](Multipart &m) {
                m.a.params = nullptr;
                m.a.context = 0;
            },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        step_row(
            "update without output", update,
            [](Multipart &m) {
                // Context and length are valid here, so the check of the output buffer is the one
                // that is reached.
                m.a.params = nullptr;
                m.a.output = nullptr;
            },
            kCryptoAeadChecksBadArgs, "Invalid output buffer."),
        {"final without args", [] { return Zym2EncryptAesGcmFinal(nullptr); },
         kCryptoAeadChecksBadArgs, "args shouldn't be NULL."},
        step_row(
            "final, non-blocking", final, [](Multipart &m) { m.a.request_type = 1; },
            kCryptoAeadChecksBadArgs,
            "Zym2EncryptAesGcmFinal doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "final without params", final, [](Multipart &m) { m.a.params = nullptr; },
            kCryptoAeadChecksBadArgs, "Params shouldn't be NULL."),
        step_row(
            "final with 16001 bytes", final, [](Multipart &m) { m.a.input_length = 16001; },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "final without context", final, [](Multipart &m) { m.a.context = 0; },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        step_row(
            "final with a 12-byte tag", final, [](Multipart &m) { m.params.tag_length = 12; },
            kInvalidInput, nullptr),
        step_row(
            "final without output", final, [](Multipart &m) { m.a.output = nullptr; },
            kCryptoAeadChecksBadArgs, "Invalid output buffer."),
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// The decryption steps can also re-encrypt, so beyond the encryption checks these rows cover the
// mode, the second context and the re-encryption AAD and tag.
TEST_F(AeadChecks, MultipartDecryptionStepsRefuseBeforeSending) {
    auto init = Zym2DecryptAesGcmInit, update = Zym2DecryptAesGcmUpdate,
         final = Zym2DecryptAesGcmFinal;
    // Shared by an update row that sets only the length and a final row that sets only the
    // pointer: either half alone is enough for a refusal.
    const char *aad_refused = "AAD and AAD Length for re-encryption is not accepted.";
    // Switches a record to GCM re-encryption, which needs a second context besides the one for
    // decryption. In this mode the update rows leave params set and still reach the later checks;
    // with the default mode, params are refused.
    auto gcm = [](Multipart &m) {
        m.a.reencrypt_mode = ZYM2_REENCRYPT_GCM;
        m.a.reencrypt_context = ec::kCtx2;
    };
    // Completes a record for the final step with GCM re-encryption. Rows call it first and then
    // spoil one field; in the other order it would overwrite changes to the mode, the tag or the
    // buffers.
    auto for_final = [=](Multipart &m) {
        m.final_fields();
        gcm(m);
        m.a.reencrypt_tag = m.reencrypt_tag;
    };
    const Refusal rows[] = {
        {"init without args", [] { return Zym2DecryptAesGcmInit(nullptr); },
         kCryptoAeadChecksBadArgs, "Input args/params shouldn't be NULL."},
        step_row(
            "init, non-blocking", init, [](Multipart &m) { m.a.request_type = 1; },
            kCryptoAeadChecksBadArgs,
            "Zym2DecryptAesGcmInit doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "init with a temporary key", init, [](Multipart &m) { m.final_fields(); },
            kCryptoAeadChecksBadArgs,
            "temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for INIT operations."),
        step_row(
            "init with re-encryption mode 1", init, [](Multipart &m) { m.a.reencrypt_mode = 1; },
            kInvalidInput, "Encrypt mode 1 is not supported.\n"),
        step_row(
            "init with an 8-byte IV", init, [](Multipart &m) { m.params.iv_length = 8; },
            kCryptoAeadChecksBadArgs, ""),
        step_row(
            "init with a 17-byte part", init, [](Multipart &m) { m.a.input_length = 17; },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init: with GCM the re-encryption AAD counts", init,
            [=](Multipart &m) {
                // The sum is 8 bytes of AAD, 15984 of input and 16 of rounded re-encryption AAD,
                // or 16008. Without the last part it would be 15992 and within the limit of 16000.
                gcm(m);
                m.params.aad = g_crypto_aead_checks_in;
                m.params.aad_length = 8;
                m.a.input_length = 15984;
                m.a.reencrypt_aad = g_crypto_aead_checks_in;
                m.a.reencrypt_aad_length = 9;  // 16 rounded
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "init without context", init, [](Multipart &m) { m.a.context = 0; },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        step_row(
            "init with GCM and no re-encryption context", init,
            [=](Multipart &m) {
                gcm(m);
                // The decryption context is still valid, so this shows that the second context is
                // checked too, with the same text.
                m.a.reencrypt_context = 0;
            },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        {"update without args", [] { return Zym2DecryptAesGcmUpdate(nullptr); },
         kCryptoAeadChecksBadArgs, "args shouldn't be NULL."},
        step_row(
            "update, request type 2", update, [](Multipart &m) { m.a.request_type = 2; },
            kCryptoAeadChecksBadArgs,
            "Zym2DecryptAesGcmUpdate doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "update with params and CBC", update, [](Multipart &) {}, kCryptoAeadChecksBadArgs,
            "Params/temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for update "
            "operations."),
        step_row(
            "update with mode 2", update,
            [](Multipart &m) {
                // Params are cleared so that the unsupported mode is the only fault. Across the
                // steps the rows try modes 1, 2 and 4, and the printed text names the number.
                m.a.params = nullptr;
                m.a.reencrypt_mode = 2;
            },
            kInvalidInput, "Encrypt mode 2 is not supported.\n"),
        step_row(
            "update with a re-encryption AAD length", update,
            [=](Multipart &m) {
                gcm(m);
                // Only the length is set and the pointer stays null, which is still refused.
                m.a.reencrypt_aad_length = 3;
            },
            kCryptoAeadChecksBadArgs, aad_refused),
        step_row(
            "update with a 17-byte part", update,
            [=](Multipart &m) {
                gcm(m);
                m.a.input_length = 17;
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "update with GCM and no re-encryption context", update,
            [=](Multipart &m) {
                gcm(m);
                m.a.reencrypt_context = 0;
            },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        step_row(
            "update without output", update,
            [=](Multipart &m) {
                gcm(m);
                // The decryption update reports a missing output with a more general text than the
                // encryption update does.
                m.a.output = nullptr;
            },
            kCryptoAeadChecksBadArgs, "Invalid parameters passed."),
        {"final without args", [] { return Zym2DecryptAesGcmFinal(nullptr); },
         kCryptoAeadChecksBadArgs, "args/args->params is NULL."},
        step_row(
            "final without params", final,
            [=](Multipart &m) {
                // The helper runs before params is cleared, so everything else the final step
                // needs is in place.
                for_final(m);
                m.a.params = nullptr;
            },
            kCryptoAeadChecksBadArgs, "args/args->params is NULL."),
        step_row(
            "final, non-blocking", final,
            [=](Multipart &m) {
                for_final(m);
                m.a.request_type = 1;
            },
            kCryptoAeadChecksBadArgs,
            "Zym2DecryptAesGcmFinal doesn't support NON_BLOCKING req_type.\n"),
        step_row(
            "final with mode 4", final,
            [=](Multipart &m) {
                for_final(m);
                m.a.reencrypt_mode = 4;
            },
            kInvalidInput, "Encrypt mode 4 is not supported.\n"),
        step_row(
            "final without a decrypt IV buffer", final,
            [=](Multipart &m) {
                for_final(m);
                // The temporary key and its length remain set; losing any one of these outputs is
                // what this text is about.
                m.a.dec_iv = nullptr;
            },
            kCryptoAeadChecksBadArgs, "null buffers for decrypt key and decrypt IV"),
        step_row(
            "final with a re-encryption AAD", final,
            [=](Multipart &m) {
                for_final(m);
                // The pointer is set while its length stays 0, the counterpart of the update row
                // that sets only a length.
                m.a.reencrypt_aad = g_crypto_aead_checks_in;
            },
            kCryptoAeadChecksBadArgs, aad_refused),
        step_row(
            "final with 16001 bytes", final,
            [=](Multipart &m) {
                for_final(m);
                // 16001 is one byte above the limit of 16000 for a single step.
                m.a.input_length = 16001;
            },
            kCryptoAeadChecksUnsupportedLength, nullptr),
        step_row(
            "final without context", final,
            [=](Multipart &m) {
                for_final(m);
                m.a.context = 0;
            },
            kCryptoAeadChecksBadArgs, "Invalid Context Handle."),
        step_row(
            "final with CBC and a re-encryption tag", final,
            [=](Multipart &m) {
                for_final(m);
                // Only the mode changes, so the re-encryption tag set by for_final is left over,
                // and CBC must not have one.
                m.a.reencrypt_mode = ZYM2_REENCRYPT_CBC;
            },
            kCryptoAeadChecksBadArgs, "tag should be NULL for CBC case."),
        step_row(
            "final with GCM and no re-encryption tag", final,
            [=](Multipart &m) {
                for_final(m);
                // The reverse of the CBC row: with GCM the re-encryption tag has to be given.
                m.a.reencrypt_tag = nullptr;
            },
            kCryptoAeadChecksBadArgs, "NULL tag is not accepted."),
        step_row(
            "final with a 6-byte tag", final,
            [=](Multipart &m) {
                for_final(m);
                // This is the tag of the data being decrypted, not the re-encryption tag, and 6
                // bytes is refused here as in the one-shot calls.
                m.params.tag_length = 6;
            },
            kInvalidInput, nullptr),
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// One record serves every CMAC step, as it carries a key, an input and a tag together. It holds no
// pointers into itself, so returning it by value is fine.
AesCmacArgs cmac_args() {
    AesCmacArgs a{};
    a.context = kCtx;
    a.key_handle = kKey;
    a.session = kSession;
    a.input_length = 16;
    a.input = g_crypto_aead_checks_in;
    a.tag = g_tag;
    a.tag_length = 16;
    return a;
}

// Works like step_row for CMAC records. The status is fixed, because all refusals of a CMAC field
// share one code and differ only in their text.
Refusal cmac_row(const char *name, StatusCode (*step)(AesCmacArgs *),
                 std::function<void(AesCmacArgs &)> change, const char *printed) {
    return {name,
            [step, change] {
                AesCmacArgs a = cmac_args();
                change(a);
                return step(&a);
            },
            kCryptoAeadChecksBadArgs, printed};
}

// The session, context and input checks are each tried on a different step, and the tag length is
// tried on both final and verify final.
TEST_F(AeadChecks, CmacStepsRefuseBeforeSending) {
    // The row without a record is written out by hand, since cmac_row always passes one.
    const Refusal rows[] = {
        {"no record", [] { return Zym2AesCmacUpdate(nullptr); }, kCryptoAeadChecksBadArgs,
         "Input arg in NULL\n"},
        cmac_row(
            "session 0", Zym2AesCmacInit, [](AesCmacArgs &a) { a.session = 0; },
            "Invalid Session Handle.\n"),
        cmac_row(
            "context 0", Zym2AesCmacVerifyUpdate, [](AesCmacArgs &a) { a.context = 0; },
            "Invalid Context Handle.\n"),
        cmac_row(
            "a length without input", Zym2AesCmacUpdate, [](AesCmacArgs &a) { a.input = nullptr; },
            "Null Input with non-zero Input Length.\n"),
        cmac_row(
            "16001 bytes", Zym2AesCmacUpdate, [](AesCmacArgs &a) { a.input_length = 16001; },
            "Message length exceeded the limit 16000 \n"),
        cmac_row(
            "init without key", Zym2AesCmacVerifyInit, [](AesCmacArgs &a) { a.key_handle = 0; },
            "Invalid Key Handle.\n"),
        cmac_row(
            "final without tag", Zym2AesCmacFinal, [](AesCmacArgs &a) { a.tag = nullptr; },
            "NULL tag pointer in request"),
        cmac_row(
            "final with a 15-byte tag", Zym2AesCmacFinal, [](AesCmacArgs &a) { a.tag_length = 15; },
            "Unsupported tag length\n"),
        cmac_row(
            "verify final with a 15-byte tag", Zym2AesCmacVerifyFinal,
            [](AesCmacArgs &a) { a.tag_length = 15; }, "Unsupported tag length\n"),
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// The limits themselves are accepted and sent.
TEST_F(AeadChecks, LimitsThatPassAreSent) {
    // Accepted values next to the refused ones: the shortest and longest CCM nonce and tag, 1023
    // bytes of AAD where 1024 fails, and GCM decryption of 0x7FF0 bytes with a 16-byte IV and a
    // 4-byte tag.
    const std::function<StatusCode()> calls[] = {
        [] { return ccm(7, 0, nullptr, 16, 4); },
        [] { return ccm(13, 0, nullptr, 16, 16); },
        [] { return ccm(13, 1023, g_crypto_aead_checks_in, 14977, 8); },  // 16000 together
        [] { return gcm_decrypt(16, 0x7FF0, 4); },
        [] {
            Multipart m;
            m.params.aad = g_crypto_aead_checks_in;
            // 15984 is 1998 times 8, so rounding leaves it alone, and with the 16 input bytes the
            // total is exactly 16000.
            m.params.aad_length = 15984;
            m.a.input_length = 16;
            return Zym2EncryptAesGcmInit(&m.a);
        },
        [] {
            Multipart m;
            // An update with params set would be refused before its length was looked at.
            m.a.params = nullptr;
            m.a.input_length = 16000;
            return Zym2EncryptAesGcmUpdate(&m.a);
        },
        [] {
            AesCmacArgs a = cmac_args();
            // Exactly the limit named in the refusal text; the row with 16001 bytes fails.
            a.input_length = 16000;
            return Zym2AesCmacVerifyUpdate(&a);
        },
    };
    size_t n = 0;
    for (const auto &call : calls) {
        // The trace shows the index of the call counted from 0, because n is raised only at the
        // end of the pass.
        SCOPED_TRACE(n);
        // An earlier call may have written through the pointer to this length, so every call
        // starts from the same value.
        g_len = 64;
        EXPECT_EQ(call(), 0u);
        // Each call must send exactly one request. The macro evaluates its arguments once, so the
        // increment inside it is sound, and a call that sent none or two would make the later
        // comparisons fail too.
        EXPECT_EQ(sent(), ++n);
    }
}

}  // namespace
