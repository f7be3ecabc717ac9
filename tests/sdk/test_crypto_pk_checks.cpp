// The checks of the RSA, modular-exponentiation, ECC point, ECDSA and
// EdDSA calls, in their order, with their codes and texts: every refusal
// stops the call before anything reaches the fake daemon. Limits that
// pass are sent.
#include <gtest/gtest.h>

#include "ecc_cases.h"
#include "refusal_rows.h"
#include "transport_fixture.h"

namespace {

using ec::kKey;
using ec::kSession;

// Tests how far a call gets on its arguments alone, before the daemon is involved. Small helpers
// supply a complete call with valid defaults, and each table row changes one argument and lists
// the status and text it expects. Where a row breaks two rules at once, the expected status shows
// which check comes first. The row functions capture nothing, so they work on file-level buffers
// and static lengths. The last test takes values just inside the limits and counts one request per
// call.
constexpr StatusCode kCryptoPkChecksBadArgs = 0x40000206;
constexpr StatusCode kCryptoPkChecksIllegalLength = 0x40000180;
// Expected for ECDSA digests of 33 bytes, which no supported hash produces.
constexpr StatusCode kCryptoPkChecksUnsupportedLength = 0x40000188;
constexpr StatusCode kBlockType = 0x40000185;
// The data does not fit the modulus once padding is added, whereas kCryptoPkChecksIllegalLength
// means that a size is itself out of range.
constexpr StatusCode kTooLong = 0x4000020F;
// Given by ECDSA verification for a prime length of 81; Zym2ECDSASign2 answers the same length
// with kCryptoPkChecksBadArgs.
constexpr StatusCode kValueTooLong = 0x44400085;

// Gives each test a started fake daemon and a count of what has reached it.
class PkChecks : public TransportTest {
  protected:
    void SetUp() override {
        // The base set-up has to run before start().
        TransportTest::SetUp();
        start();
    }
    // The count covers everything received so far and is not reset between calls, so callers
    // compare it with a running total.
    size_t sent() { return daemon().received().size(); }
};

// 0x4000 is 16384 bytes, enough for the 16001-byte messages, the longest passed here. Static
// storage makes all of them zero.
uint8_t g_crypto_pk_checks_in[0x4000], g_crypto_pk_checks_out[0x4000], g_r[80], g_s[80];
// The lengths are passed by pointer and shared by several rows, so their addresses must be
// available to functions that capture nothing.
uint16_t g_len16 = 256;
uint64_t g_len64 = 256;
uint32_t g_crypto_pk_checks_id, g_word;

// Block type 1 padding needs at least 11 bytes, so a 256-byte modulus holds 245: 246 is refused
// here and 245 is sent in LimitsThatPassAreSent. The modulus itself may be 17 to 512 bytes, with
// 16 and 513 refused. The request id defaults to a valid pointer so that only the row passing null
// tests for it.
StatusCode v15_enc(uint32_t type, uint32_t block, uint16_t modulus, uint16_t length,
                   uint32_t *id = &g_crypto_pk_checks_id) {
    return Zym2Pkcs1v15Enc(kSession, type, kKey, block, modulus, length, g_crypto_pk_checks_in,
                           g_crypto_pk_checks_out, id);
}

// The mode selects decrypt, recover or verify, and the required pointers depend on it. The row
// with 3 for both block type and mode expects kBlockType, so the block type is checked first. The
// verify row passes no length and is still refused for its modulus of 600.
StatusCode v15_dec_common(uint32_t block, uint32_t mode, uint16_t modulus, const uint8_t *input,
                          uint64_t *length) {
    return Zym2Pkcs1v15DecCommon(kSession, 0, kKey, block, mode, 0, modulus, input, 0, nullptr, 0,
                                 g_crypto_pk_checks_out, length, nullptr);
}

TEST_F(PkChecks, RsaCallsRefuseBeforeSending) {
    static const Refusal rows[] = {
        {"v1.5 encrypt without a request id", [] { return v15_enc(1, 0, 256, 20, nullptr); },
         kCryptoPkChecksBadArgs, "null request_id pointer in non blocking request"},
        {"v1.5 encrypt, block type 2", [] { return v15_enc(0, 2, 256, 20); }, kBlockType, ""},
        {"v1.5 encrypt of 246 bytes under 256", [] { return v15_enc(0, 0, 256, 246); }, kTooLong,
         nullptr},
        {"v1.5 encrypt under a 16-byte modulus", [] { return v15_enc(0, 0, 16, 2); },
         kCryptoPkChecksIllegalLength, nullptr},
        {"v1.5 encrypt under a 513-byte modulus", [] { return v15_enc(0, 0, 513, 2); },
         kCryptoPkChecksIllegalLength, nullptr},
        {"v1.5 CRT encrypt under 33 bytes",
         [] {
             // CRT works with two halves of equal size, so the modulus length must be even: 33 is
             // refused, and 34 is sent in the last test.
             return Zym2Pkcs1v15CrtEnc(kSession, 0, kKey, 0, 33, 2, g_crypto_pk_checks_in,
                                       g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"v1.5 CRT encrypt under an odd 127 bytes",
         [] {
             // 127 is well inside the size range, so being odd is the only reason left for the
             // refusal.
             return Zym2Pkcs1v15CrtEnc(kSession, 0, kKey, 0, 127, 2, g_crypto_pk_checks_in,
                                       g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"v1.5 decrypt, block type 2",
         [] {
             return Zym2Pkcs1v15Dec(kSession, 0, kKey, 2, 256, g_crypto_pk_checks_in,
                                    g_crypto_pk_checks_out, 0, &g_len16, nullptr);
         },
         kBlockType, "Invalid block type"},
        {"v1.5 decrypt in context mode without the context's buffer",
         [] {
             // The last argument but two is 1, which selects context mode; the output pointer must
             // then be given, as the context is written there.
             return Zym2Pkcs1v15Dec(kSession, 0, kKey, 0, 256, g_crypto_pk_checks_in, nullptr, 1,
                                    &g_len16, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"v1.5 Dec2 without a length",
         [] {
             return Zym2Pkcs1v15Dec2(kSession, 0, kKey, 0, 256, g_crypto_pk_checks_in,
                                     g_crypto_pk_checks_out, 0, nullptr, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"v1.5 CRT decrypt under 35 bytes",
         [] {
             return Zym2Pkcs1v15CrtDec(kSession, 0, kKey, 0, 35, g_crypto_pk_checks_in,
                                       g_crypto_pk_checks_out, 0, &g_len16, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"v1.5 encrypt common, block type 2",
         [] {
             return Zym2Pkcs1v15EncCommon(kSession, 0, kKey, 2, 0, 0, 20, g_crypto_pk_checks_in,
                                          g_crypto_pk_checks_out, &g_len64, nullptr);
         },
         kBlockType, nullptr},
        {"v1.5 encrypt common without a length",
         [] {
             // This form takes no modulus length, so the caller learns the result's size only
             // through the length pointer, and a null one is refused.
             return Zym2Pkcs1v15Enc2(kSession, 0, kKey, 0, 20, g_crypto_pk_checks_in,
                                     g_crypto_pk_checks_out, nullptr, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"v1.5 sign-recover: mode 1 needs block type 0",
         [] {
             return Zym2Pkcs1v15SignRecover(kSession, 0, kKey, 1, 0, 1, 20, g_crypto_pk_checks_in,
                                            g_crypto_pk_checks_out, &g_len64, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"v1.5 decrypt common: block type before mode",
         [] { return v15_dec_common(3, 3, 256, g_crypto_pk_checks_in, &g_len64); }, kBlockType,
         "Invalid block type"},
        {"v1.5 decrypt common, mode 3",
         [] { return v15_dec_common(0, 3, 256, g_crypto_pk_checks_in, &g_len64); },
         kCryptoPkChecksBadArgs, ""},
        {"v1.5 decrypt without a length",
         [] { return v15_dec_common(0, ZYM2_V15_DECRYPT, 256, g_crypto_pk_checks_in, nullptr); },
         kCryptoPkChecksBadArgs, ""},
        {"v1.5 recover without input",
         [] { return v15_dec_common(0, ZYM2_V15_RECOVER, 256, nullptr, &g_len64); },
         kCryptoPkChecksBadArgs, ""},
        {"v1.5 verify under 600 bytes",
         [] { return v15_dec_common(0, ZYM2_V15_VERIFY, 600, g_crypto_pk_checks_in, nullptr); },
         kCryptoPkChecksIllegalLength, ""},
        {"OAEP with padding 3",
         [] {
             // OAEP calls take padding 2 and PSS calls take 3. Each family refuses the other's
             // value, as this row and the PSS rows show.
             return Zym2Pkcs1v22Enc(kSession, 0, kKey, 3, SHA256_TYPE, 1, 256, 20,
                                    g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid padding_type for RSA encryption"},
        {"OAEP of 191 bytes, SHA-256, 256-byte modulus",
         [] {
             // OAEP needs two hash lengths and two bytes: 256 - 2 * 32 - 2 = 190. So 191 bytes is
             // one too many, and 190 is sent in the last test.
             return Zym2Pkcs1v22Enc(kSession, 0, kKey, 2, SHA256_TYPE, 1, 256, 191,
                                    g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kTooLong, nullptr},
        {"OAEP Enc2 without a length",
         [] {
             return Zym2Pkcs1v22Enc2(kSession, 0, kKey, 2, SHA256_TYPE, 1, 20,
                                     g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr,
                                     nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        // Its data output is 4 bytes shorter than the input.
        {"OAEP decrypt of 3 bytes",
         [] {
             // 3 - 4 would go below zero, so the length is refused before the output size is
             // worked out. An input of 4 bytes, which leaves 0, is accepted.
             return Zym2Pkcs1v22Dec(kSession, 0, kKey, 2, SHA256_TYPE, 1, 3, g_crypto_pk_checks_in,
                                    g_crypto_pk_checks_out, &g_word, 0, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"OAEP decrypt of nothing",
         [] {
             // Input is null as well, but the expected status is the one for the length and not
             // the one for a bad pointer.
             return Zym2Pkcs1v22Dec(kSession, 0, kKey, 2, SHA256_TYPE, 1, 0, nullptr,
                                    g_crypto_pk_checks_out, &g_word, 0, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"OAEP Dec2 without a length",
         [] {
             return Zym2Pkcs1v22Dec2(kSession, 0, kKey, 2, SHA256_TYPE, 1, 256,
                                     g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr, 0,
                                     nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"PSS sign with padding 2",
         [] {
             return Zym2Pkcs1v22Sign(kSession, 0, kKey, 2, SHA256_TYPE, 1, 256, 32,
                                     g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid padding type for signing"},
        {"PSS sign of 31 bytes with SHA-256",
         [] {
             // PSS signs a finished digest, so the input must be exactly as long as the named
             // hash's output: 32 bytes for SHA-256, not 31.
             return Zym2Pkcs1v22Sign(kSession, 0, kKey, 3, SHA256_TYPE, 1, 256, 31,
                                     g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid input length"},
        {"PSS sign common without a length",
         [] {
             return Zym2Pkcs1v22Sign2(kSession, 0, kKey, 3, SHA256_TYPE, 1, 32,
                                      g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr,
                                      nullptr);
         },
         kCryptoPkChecksBadArgs, ""},
        {"PSS verify with padding 2",
         [] {
             return Zym2Pkcs1v22Verify(kSession, 0, kKey, 2, SHA256_TYPE, 256, 32,
                                       g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                       g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid padding type for verifying"},
        {"PSS verify of a 20-byte digest with SHA-256",
         [] {
             // 20 bytes is a SHA-1 digest. The hash type says SHA-256, and the length must agree
             // with that type.
             return Zym2Pkcs1v22Verify(kSession, 0, kKey, 3, SHA256_TYPE, 256, 20,
                                       g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                       g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid input length"},
        {"PSS verify common without digest",
         [] {
             // This row and the next two each drop one pointer. The status is the same for all
             // three, so only the text tells which check answered.
             return Zym2Pkcs1v22Verify2(kSession, 0, kKey, 3, SHA256_TYPE, 256, 32, nullptr,
                                        g_crypto_pk_checks_in, g_crypto_pk_checks_out, &g_len16,
                                        nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid hash data"},
        {"PSS verify common without signature",
         [] {
             return Zym2Pkcs1v22Verify2(kSession, 0, kKey, 3, SHA256_TYPE, 256, 32,
                                        g_crypto_pk_checks_in, nullptr, g_crypto_pk_checks_out,
                                        &g_len16, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid signature"},
        {"PSS verify common without a length",
         [] {
             return Zym2Pkcs1v22Verify2(kSession, 0, kKey, 3, SHA256_TYPE, 256, 32,
                                        g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                        g_crypto_pk_checks_out, nullptr, nullptr);
         },
         kCryptoPkChecksBadArgs, "null decrypt signature"},
        {"PSS salt verification, non-blocking",
         [] {
             // A valid request id is passed, so the refusal is due to the request type and not to
             // a null pointer.
             return Zym2Pkcs1v22VerifyWithSalt(kSession, 1, kKey, 3, SHA256_TYPE, 256, 32,
                                               g_crypto_pk_checks_in, 1, 10, g_crypto_pk_checks_in,
                                               &g_crypto_pk_checks_id);
         },
         kCryptoPkChecksBadArgs, "NON BLOCKING is not supported."},
        {"PSS salt verification, second form, request type 2",
         [] {
             // Type 2 is refused like type 1, so the check does not look for the value 1 alone.
             return Zym2Pkcs1v22VerifyWithSalt2(kSession, 2, kKey, 3, SHA256_TYPE, 32,
                                                g_crypto_pk_checks_in, 1, 10, g_crypto_pk_checks_in,
                                                256, &g_crypto_pk_checks_id);
         },
         kCryptoPkChecksBadArgs, "NON BLOCKING is not supported."},
        {"modexp under a 16-byte modulus",
         [] {
             // The lower limit matches v1.5 encryption, where 16 is refused and 17 is sent.
             return Zym2ModExp(kSession, 0, 16, g_crypto_pk_checks_in, 3, g_crypto_pk_checks_in, 16,
                               g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"CRT modexp under 33 bytes",
         [] {
             // 33 is above the lower limit but odd, so it cannot be split into two equal halves.
             return Zym2ModExpCrt(kSession, 0, 16, g_crypto_pk_checks_in, 3, g_crypto_pk_checks_in,
                                  33, g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksIllegalLength, nullptr},
        {"modexp common with mode word 0x1234",
         [] {
             return Zym2ModExpWithKeyOnHSMCommon(kSession, 0, kKey, 0, 0x1234, 16,
                                                 g_crypto_pk_checks_in, &g_len16,
                                                 g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, ""},
        {"modexp common without a length",
         [] {
             // The expected text keeps the spelling the library prints. Changing it here alone
             // would break the match.
             return Zym2RawRSAPubOpWithKeyOnHSM(kSession, 0, kKey, 0, 16, g_crypto_pk_checks_in,
                                                nullptr, g_crypto_pk_checks_out, nullptr);
         },
         kCryptoPkChecksBadArgs, "mod lenth can't be NULL."},
    };
    // The rows capture nothing, so access to the fixture comes through this one callable, which
    // the helper can call for a fresh count whenever it needs one.
    expect_refused_unsent(rows, [this] { return sent(); });
}

// One length serves the prime, x, y and both outputs, while the scalar has its own, so a row can
// break either. They are compared differently: 0x10020 is accepted as the shared length, since its
// low 16 bits are 32, but as the scalar length it is refused because the full value counts.
StatusCode mul(int32_t curve, uint32_t len, uint32_t scalar_len,
               const uint8_t *py = g_crypto_pk_checks_in, uint8_t *ry = g_s, uint32_t type = 0,
               uint32_t *id = nullptr) {
    return Zym2PointMulCommon(kSession, type, curve, g_crypto_pk_checks_in, len,
                              g_crypto_pk_checks_in, scalar_len, g_crypto_pk_checks_in, len, py,
                              len, g_r, len, ry, len, id);
}

// Curve numbers seen here are 1 for P-224, 2 for P-256 and 4 for P-521. The values 6, 20, 21 and
// -1 are refused locally, unlike 5, 7 and 8, which the round-trip test sends to the node and which
// are answered there as not supported.
TEST_F(PkChecks, PointCallsRefuseBeforeSending) {
    static const Refusal rows[] = {
        {"curve 6", [] { return mul(6, 32, 32); }, kCryptoPkChecksBadArgs,
         "Invalid Curve provided"},
        {"curve 20", [] { return mul(20, 32, 32); }, kCryptoPkChecksBadArgs,
         "Invalid Curve provided"},
        {"curve 21", [] { return mul(21, 32, 32); }, kCryptoPkChecksBadArgs,
         "Invalid Curve provided"},
        {"curve -1", [] { return mul(-1, 32, 32); }, kCryptoPkChecksBadArgs,
         "Invalid Curve provided"},
        {"no prime",
         [] {
             // The shared text names prime and coordinates together, so it does not tell which
             // pointer was null.
             return Zym2PointDoubleCommon(kSession, 0, 2, nullptr, 32, g_crypto_pk_checks_in, 32,
                                          g_crypto_pk_checks_in, 32, g_r, 32, g_s, 32, nullptr);
         },
         kCryptoPkChecksBadArgs, "NULL prime / co-ordinates pointer in request"},
        {"addition needs every y",
         [] {
             // Curve 130 may be multiplied with both y pointers null, as the last test shows.
             // Addition still requires them, and here the first point's y is absent.
             return Zym2PointAddcommon(kSession, 0, 130, g_crypto_pk_checks_in, 32,
                                       g_crypto_pk_checks_in, 32, nullptr, 32,
                                       g_crypto_pk_checks_in, 32, g_crypto_pk_checks_in, 32, g_r,
                                       32, g_s, 32, nullptr);
         },
         kCryptoPkChecksBadArgs, "NULL prime / co-ordinates pointer in request"},
        {"non-blocking without a request id",
         [] { return mul(2, 32, 32, g_crypto_pk_checks_in, g_s, 1); }, kCryptoPkChecksBadArgs,
         "NULL request_id pointer in non blocking request"},
        {"P-256 multiply without y", [] { return mul(2, 32, 32, nullptr); }, kCryptoPkChecksBadArgs,
         "NULL co-ordinates pointer in request"},
        {"P-256 multiply without Ry", [] { return mul(2, 32, 32, g_crypto_pk_checks_in, nullptr); },
         kCryptoPkChecksBadArgs, "NULL co-ordinates pointer in request"},
        {"P-521 with lengths of 66", [] { return mul(4, 66, 72); }, kCryptoPkChecksBadArgs,
         "Passed length is not equal to the expected len: 72\n"},
        {"the scalar length in full", [] { return mul(2, 32, 0x10020); }, kCryptoPkChecksBadArgs,
         "Passed length is not equal to the expected len: 32\n"},
        {"multiply by a stored key with a 28-byte x on P-224",
         [] {
             // Coordinates travel in fields that are a multiple of 8 bytes: 28 becomes 32 for
             // P-224, and 66 becomes 72 for P-521. So the curve's natural 28 is refused. The text
             // lacks the word "the" that the plain multiply prints, and both wordings are matched
             // as they are.
             return Zym2PointMulWithScalarOnHSMCommon(
                 kSession, 0, 1, g_crypto_pk_checks_in, 32, kKey, g_crypto_pk_checks_in, 28,
                 g_crypto_pk_checks_in, 32, g_r, 32, g_s, 32, nullptr);
         },
         kCryptoPkChecksBadArgs, "Passed length is not equal to expected len: 32\n"},
        {"plain multiply, non-blocking",
         [] {
             // The plain forms refuse non-blocking requests even with a valid id. The common form
             // accepts the type and asks only for an id.
             return Zym2PointMul(kSession, 1, 2, g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                 g_crypto_pk_checks_in, g_crypto_pk_checks_in, g_r, g_s,
                                 &g_crypto_pk_checks_id);
         },
         kCryptoPkChecksBadArgs, "NON_BLOCKING is not supported."},
        {"plain add, request type 2",
         [] {
             return Zym2PointAdd(kSession, 2, 2, g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                 g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                 g_crypto_pk_checks_in, g_r, g_s, &g_crypto_pk_checks_id);
         },
         kCryptoPkChecksBadArgs, "NON_BLOCKING is not supported."},
        {"plain double: non-blocking before the curve",
         [] {
             // Curve 6 is invalid too, but the expected text is about blocking, which fixes the
             // order of the two checks.
             return Zym2PointDouble(kSession, 1, 6, g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                    g_crypto_pk_checks_in, g_r, g_s, &g_crypto_pk_checks_id);
         },
         kCryptoPkChecksBadArgs, "NON_BLOCKING is not supported."},
        {"plain multiply by a stored key on curve 6",
         [] {
             // The request type is 0 here, so the call gets past the blocking check and is stopped
             // by the curve.
             return Zym2PointMulWithScalarOnHSM(kSession, 0, 6, g_crypto_pk_checks_in, kKey,
                                                g_crypto_pk_checks_in, g_crypto_pk_checks_in, g_r,
                                                g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid Curve provided"},
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// Separate k and digest lengths let a row spoil one at a time. The first row spoils both the curve
// and the digest length and expects the digest's status, so that check runs first.
StatusCode sign(int32_t curve, uint32_t k_len, uint32_t digest_len,
                const uint8_t *k = g_crypto_pk_checks_in, uint8_t *r = g_r) {
    return Zym2ECDSASign(kSession, 0, curve, kKey, k, k_len, g_crypto_pk_checks_in, digest_len, r,
                         g_s, nullptr);
}

// The prime length is passed by pointer because a value of 0 is a question as well as an error.
// With key_check at 0 it is refused; with key_check at 1 and no signature it is sent, as the last
// test shows.
StatusCode verify_common(uint16_t *prime, uint32_t digest_len, const uint8_t *r,
                         uint8_t key_check) {
    return Zym2EcdsaVerifyCommon(kSession, 0, prime, kKey, g_crypto_pk_checks_in, digest_len, r,
                                 g_s, key_check, 0, nullptr);
}

TEST_F(PkChecks, EcdsaCallsRefuseBeforeSending) {
    // Static, because the row functions capture nothing and need an address that outlives the
    // table's construction.
    static uint16_t zero = 0, l81 = 81, l32 = 32;
    static const Refusal rows[] = {
        {"sign: the digest length first", [] { return sign(-1, 32, 33); },
         kCryptoPkChecksUnsupportedLength, ""},
        {"sign on curve -1", [] { return sign(-1, 32, 32); }, kCryptoPkChecksBadArgs,
         "Invalid prime length provided"},
        {"sign without k", [] { return sign(2, 32, 32, nullptr); }, kCryptoPkChecksBadArgs,
         "NULL k / pHash / s pointer in request"},
        {"sign without r", [] { return sign(2, 32, 32, g_crypto_pk_checks_in, nullptr); },
         kCryptoPkChecksBadArgs, "NULL k / pHash / s pointer in request"},
        {"sign with a 31-byte k on P-256", [] { return sign(2, 31, 32); }, kCryptoPkChecksBadArgs,
         " Invalid per message random number for. Should be equal to prime_length \r\n "},
        {"Sign2 without a prime length",
         [] {
             // Null for the pointer itself is an error. The length probe passes a valid pointer to
             // 0 instead.
             return Zym2ECDSASign2(kSession, 0, kKey, g_crypto_pk_checks_in, nullptr,
                                   g_crypto_pk_checks_in, 32, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"Sign2 with prime length 81",
         [] {
             // Set again before the call, since the length can also be written through this
             // pointer. The later verify row uses the same variable.
             l81 = 81;
             return Zym2ECDSASign2(kSession, 0, kKey, g_crypto_pk_checks_in, &l81,
                                   g_crypto_pk_checks_in, 32, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"Sign2 with a 33-byte digest",
         [] {
             // The prime length is valid here, so the 33-byte digest is the only thing left to
             // refuse.
             l32 = 32;
             return Zym2ECDSASign2(kSession, 0, kKey, g_crypto_pk_checks_in, &l32,
                                   g_crypto_pk_checks_in, 33, g_r, g_s, nullptr);
         },
         kCryptoPkChecksUnsupportedLength, nullptr},
        {"verify with a 33-byte digest", [] { return verify_common(&l32, 33, g_r, 0); },
         kCryptoPkChecksUnsupportedLength, nullptr},
        {"verify without a prime length", [] { return verify_common(nullptr, 32, g_r, 0); },
         kCryptoPkChecksBadArgs, "prime_length shouldn't be NULL."},
        {"verify with prime length 0", [] { return verify_common(&zero, 32, g_r, 0); },
         kCryptoPkChecksBadArgs, "Invalid prime length provided"},
        {"verify without r", [] { return verify_common(&l32, 32, nullptr, 0); },
         kCryptoPkChecksBadArgs, "NULL prime / co-ordinates pointer in request"},
        {"verify with prime length 81", [] { return verify_common(&l81, 32, g_r, 1); },
         kValueTooLong, nullptr},
        {"verify with the point on curve 20",
         [] {
             // For a bad curve this call reports an invalid prime length, where the point calls
             // say "Invalid Curve provided" for the same number.
             return Zym2ECDSAVerify(kSession, 0, 20, g_crypto_pk_checks_in, g_crypto_pk_checks_in,
                                    g_crypto_pk_checks_in, 32, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid prime length provided"},
        {"verify with the point but no y",
         [] {
             // Bare coordinates need both x and y on a prime curve, so a null y is refused just as
             // a null r or s is.
             return Zym2ECDSAVerify(kSession, 0, 2, g_crypto_pk_checks_in, nullptr,
                                    g_crypto_pk_checks_in, 32, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "NULL prime / co-ordinates pointer in request"},
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// Variants are 0 for plain Ed25519, 1 for the prehashed form and 2 for the form with a context. A
// prime length of 0 turns the call into a length probe, which must then have neither an output nor
// a message; two rows break one of these conditions each.
StatusCode ed_sign(uint32_t variant, uint16_t msg_len, uint32_t ctx_len = 0, uint16_t prime = 32,
                   uint8_t *first = g_r) {
    static uint16_t L;
    // Written on every call, so a value left by an earlier row cannot carry over.
    L = prime;
    return Zym2EdDSASign(kSession, 0, &L, kKey, variant, g_crypto_pk_checks_in, ctx_len,
                         g_crypto_pk_checks_in, msg_len, first, nullptr, nullptr);
}

// Passes r with no separate S. Verification keeps the prime length in 32 bits, where signing uses
// 16. With prime 0 it is a probe, and a signature or a bare message length is refused.
StatusCode ed_verify(uint32_t prime, uint32_t variant, const uint8_t *msg, uint16_t msg_len,
                     const uint8_t *r, uint32_t ctx_len = 0, uint32_t type = 0) {
    static uint32_t L;
    L = prime;
    return Zym2EdDSAVerifyCommon(kSession, type, &L, kKey, variant, g_crypto_pk_checks_in, ctx_len,
                                 msg, msg_len, r, nullptr, 0, nullptr);
}

// The message and the context together may be at most 16000 bytes: 15991 + 10 = 16001 is refused,
// and 15990 + 10 = 16000 is sent in the last test. The context length counts for plain Ed25519
// too, so 16000 + 200 is refused although that variant adds no context to the hash.
TEST_F(PkChecks, EddsaCallsRefuseBeforeSending) {
    static const Refusal rows[] = {
        {"Ed25519ph sign of 32 bytes", [] { return ed_sign(1, 32); }, kCryptoPkChecksBadArgs,
         "Invalid hash length"},
        {"Ed25519 sign of 16001 bytes", [] { return ed_sign(0, 16001); },
         kCryptoPkChecksIllegalLength, "Invalid message length"},
        {"Ed25519ctx sign of 15991 bytes with a 10-byte context",
         [] { return ed_sign(2, 15991, 10); }, kCryptoPkChecksIllegalLength, nullptr},
        {"Ed25519 sign: the context counts without a prefix too",
         [] { return ed_sign(0, 16000, 200); }, kCryptoPkChecksIllegalLength, nullptr},
        {"sign without a prime length",
         [] {
             return Zym2EdDSASign(kSession, 0, nullptr, kKey, 0, nullptr, 0, g_crypto_pk_checks_in,
                                  16, g_r, nullptr, nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"sign probe with an output", [] { return ed_sign(0, 0, 0, 0); }, kCryptoPkChecksBadArgs,
         nullptr},
        {"sign probe with a message", [] { return ed_sign(0, 16, 0, 0, nullptr); },
         kCryptoPkChecksBadArgs, nullptr},
        {"verify without a prime length",
         [] {
             // The text says prime_len, while the length query further down says prime_length, so
             // the two null checks can be told apart.
             return Zym2EdDSAVerifyCommon(kSession, 0, nullptr, kKey, 0, nullptr, 0,
                                          g_crypto_pk_checks_in, 16, g_r, g_s, 0, nullptr);
         },
         kCryptoPkChecksBadArgs, "prime_len is NULL"},
        {"verify of 16001 bytes",
         [] { return ed_verify(32, 0, g_crypto_pk_checks_in, 16001, g_r); },
         kCryptoPkChecksIllegalLength, "Invalid message length"},
        {"Ed25519ctx verify of 15991 bytes with a 10-byte context",
         [] { return ed_verify(32, 2, g_crypto_pk_checks_in, 15991, g_r, 10); },
         kCryptoPkChecksIllegalLength, "Invalid message length."},
        {"verify: a message length without a message",
         [] { return ed_verify(32, 0, nullptr, 16, g_r); }, kCryptoPkChecksBadArgs,
         "\n Insufficient data \r"},
        {"verify without a signature",
         [] { return ed_verify(32, 0, g_crypto_pk_checks_in, 16, nullptr); },
         kCryptoPkChecksBadArgs, "NULL signature"},
        {"verify probe with a signature", [] { return ed_verify(0, 0, nullptr, 0, g_r); },
         kCryptoPkChecksBadArgs, "Invalid prime length"},
        {"verify probe with a bare message length",
         [] { return ed_verify(0, 0, nullptr, 16, nullptr); }, kCryptoPkChecksBadArgs,
         "\n Insufficient data \r"},
        {"verify without a request id",
         [] { return ed_verify(32, 0, g_crypto_pk_checks_in, 16, g_r, 0, 1); },
         kCryptoPkChecksBadArgs, "NULL request_id pointer in non blocking request."},
        {"verify 2: R of 32 without S",
         [] {
             // An R length of 32 means that the signature comes in two halves, so S must be
             // supplied.
             return Zym2EdDSAVerifyWithKeyOnHSM2(kSession, 0, 32, kKey, 0, nullptr, 0,
                                                 g_crypto_pk_checks_in, 16, g_r, 32, nullptr, 0,
                                                 nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"verify 2: an S length without S",
         [] {
             // An R length of 64 already holds both halves, but an S length given with a null S is
             // still refused.
             return Zym2EdDSAVerifyWithKeyOnHSM2(kSession, 0, 32, kKey, 0, nullptr, 0,
                                                 g_crypto_pk_checks_in, 16, g_r, 64, nullptr, 32,
                                                 nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"verify 2: S of 31 bytes",
         [] {
             // When S is passed separately it must be 32 bytes, so 31 is refused although both
             // pointers are valid.
             return Zym2EdDSAVerifyWithKeyOnHSM2(kSession, 0, 32, kKey, 0, nullptr, 0,
                                                 g_crypto_pk_checks_in, 16, g_r, 32, g_s, 31,
                                                 nullptr);
         },
         kCryptoPkChecksBadArgs, nullptr},
        {"length query without a prime length",
         [] {
             return Zym2EdDSAGetPrimeLenAndVerify(kSession, 0, nullptr, kKey, 0, nullptr, 0,
                                                  g_crypto_pk_checks_in, 16, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "prime_length is NULL"},
        {"verify with the key on P-256",
         [] {
             // P-256 is a known curve but not an Edwards one, so the text speaks of the curve's
             // type. The next row uses an unknown number and gets "Invalid Curve provided".
             return Zym2EdDSAVerify(kSession, 0, 2, g_crypto_pk_checks_in, 0, nullptr, 0,
                                    g_crypto_pk_checks_in, 16, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid Curve Type"},
        {"verify with the key on curve 6",
         [] {
             return Zym2EdDSAVerify(kSession, 0, 6, g_crypto_pk_checks_in, 0, nullptr, 0,
                                    g_crypto_pk_checks_in, 16, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "Invalid Curve provided"},
        {"verify with the key: no key",
         [] {
             // 258 passes both curve checks, which lets the null key be the first thing found.
             return Zym2EdDSAVerify(kSession, 0, 258, nullptr, 0, nullptr, 0, g_crypto_pk_checks_in,
                                    16, g_r, g_s, nullptr);
         },
         kCryptoPkChecksBadArgs, "NULL prime / co-ordinates pointer in request"},
        {"verify with the key: the context counts",
         [] {
             // 15991 + 10 is 16001, one over the limit. The text here has no full stop, unlike the
             // one from verification by handle.
             return Zym2EdDSAVerify(kSession, 0, 258, g_crypto_pk_checks_in, 2,
                                    g_crypto_pk_checks_in, 10, g_crypto_pk_checks_in, 15991, g_r,
                                    g_s, nullptr);
         },
         kCryptoPkChecksIllegalLength, "Invalid message length"},
    };
    expect_refused_unsent(rows, [this] { return sent(); });
}

// The sign call's limit message names the call and a line.
TEST_F(PkChecks, EddsaSignLimitNamesTheCall) {
    // Capture has to begin before the call, as the message is printed during it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ed_sign(2, 15991, 10), kCryptoPkChecksIllegalLength);
    std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the call's name.
    EXPECT_EQ(printed.rfind("Zym2EdDSASign:", 0), 0u) << printed;
    // The text between the name and these dots holds the line number, which moves when the
    // library's source is edited, so it is not compared.
    EXPECT_NE(printed.find("..Invalid message length\n"), std::string::npos) << printed;
    EXPECT_EQ(sent(), 0u);
}

// The counterpart of the refusal tables: each value lies on or just inside a limit tested above,
// and the proof of acceptance is a request at the daemon as well as a zero status.
TEST_F(PkChecks, LimitsThatPassAreSent) {
    const std::function<StatusCode()> calls[] = {
        [] { return v15_enc(0, 0, 256, 245); },
        [] { return v15_enc(0, 0, 17, 6); },
        [] { return v15_enc(0, 0, 512, 20); },
        [] {
            // 34 is even and large enough. Block type 7 is passed on as well, so this call does
            // not check the block type, unlike the plain v1.5 forms.
            return Zym2Pkcs1v15CrtEnc(kSession, 0, kKey, 7, 34, 2, g_crypto_pk_checks_in,
                                      g_crypto_pk_checks_out, nullptr);
        },
        [] {
            // The smallest accepted input: 4 - 4 leaves a data output of 0 bytes.
            return Zym2Pkcs1v22Dec(kSession, 0, kKey, 2, SHA256_TYPE, 1, 4, g_crypto_pk_checks_in,
                                   g_crypto_pk_checks_out, &g_word, 0, nullptr);
        },
        [] {
            // Exactly the limit worked out above for SHA-256 under 256 bytes, 190.
            return Zym2Pkcs1v22Enc(kSession, 0, kKey, 2, SHA256_TYPE, 1, 256, 190,
                                   g_crypto_pk_checks_in, g_crypto_pk_checks_out, nullptr);
        },
        [] { return mul(2, 0x10020, 32); },  // lengths count in their low 16 bits
        [] { return mul(130, 32, 32, nullptr, nullptr); },
        [] { return ed_sign(2, 15990, 10); },
        [] {
            uint16_t zero = 0;
            // The key-check probe: no digest, no r and a prime length of 0, all of which are
            // refused when the flag is 0.
            return verify_common(&zero, 0, nullptr, 1);
        },
    };
    size_t n = 0;
    for (const auto &call : calls) {
        SCOPED_TRACE(n);
        EXPECT_EQ(call(), 0u);
        // The total must grow by exactly one per call. This catches a call that returns 0 without
        // sending as well as one that sends twice, and it needs the daemon's list to be empty at
        // the start.
        EXPECT_EQ(sent(), ++n);
    }
}

}  // namespace
