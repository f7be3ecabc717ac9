// sign and verify: the HSM hashes the message, the shell builds the
// PKCS#1 v1.5 DigestInfo or the ECDSA-Sig-Value, the HSM applies the key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "conventions.h"
#include "crypto_help_texts.h"
#include "file_buffers.h"
#include "option_scan.h"
#include "readers.h"
#include "shell_state.h"
#include "sign_helpers.h"
#include "zym2_crypto.h"
#include "zym2_crypto_pk.h"
#include "zym2_helpers.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Signs a message file, or checks a signature over one, with a key that stays in the HSM. Both
// commands scan their options into a SignArgs, turn the -m index into a mechanism, read the key's
// type from the HSM and let get_hash_info confirm that the two fit. The HSM then hashes the
// message, and the key type and the PKCS#1 flag select ECDSA, PKCS#1 v1.5 or PSS. Signing writes
// its result to the -out file; verification reduces its outcome to good or bad in verify_result.
constexpr uint32_t kAttrKeyType = 256, kAttrModulusBits = 289;
constexpr uint32_t kPssPadding = 3;
// Block type 0: PKCS#1 v1.5 type-1 padding under the private key for a
// signature, removed under the public key on verification.
constexpr uint32_t kSignatureBlock = 0;
constexpr StatusCode kSignNoMemory = 0x40000101;
constexpr StatusCode kUndecodable = 0x44400084;

// Both option tables fill this one struct through a void pointer, so signature stays null under
// sign and out stays null under verify.
struct SignArgs {
    uint8_t *message = nullptr;  // owned by the per-command buffer list
    uint32_t message_len = 0;
    uint8_t *signature = nullptr;  // verify's -s, the same list
    uint32_t signature_len = 0;
    uint32_t key = 0;
    uint32_t index = 0;
    const char *out = nullptr;
    // Without -slen this stays 0, and 0 is then the salt length given to the PSS calls.
    int32_t salt = 0;
    // Set only after the value has parsed; the refusal of -slen for other mechanisms rests on this
    // flag and not on the value.
    bool salt_given = false;
};

int read_message(void *a, const char *v) {
    auto *args = static_cast<SignArgs *>(a);
    return readFileArg(v, &args->message, &args->message_len);
}
int read_key(void *a, const char *v) {
    return readIntegerArg(v, &static_cast<SignArgs *>(a)->key);
}
int read_index(void *a, const char *v) {
    return readIntegerArg(v, &static_cast<SignArgs *>(a)->index);
}
// Returns 0, the value by which an option callback refuses its text, so a callback can print and
// refuse in one return.
int salt_refused() {
    std::printf("\n\tInvalid salt length");
    return 0;
}

const OptionRow kSignRows[] = {
    {"-f", OptKind::kValue, Occurs::kOnce, &read_message, OnBad::kHelp, 0},
    {"-k", OptKind::kValue, Occurs::kOnce, &read_key, OnBad::kHelp, 0},
    {"-m", OptKind::kValue, Occurs::kOnce, &read_index, OnBad::kHelp, 0},
    {"-out", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Keeps the pointer, not a copy, so the argument word must outlive the command.
         static_cast<SignArgs *>(a)->out = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-slen", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<SignArgs *>(a);
         if (!readPositiveIntegerArg(v, &args->salt)) return salt_refused();
         args->salt_given = true;
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kSignOptions = option_table(kSignRows);

const OptionRow kVerifyRows[] = {
    {"-f", OptKind::kValue, Occurs::kOnce, &read_message, OnBad::kHelp, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<SignArgs *>(a);
         return readFileArg(v, &args->signature, &args->signature_len);
     },
     OnBad::kHelp, 0},
    {"-k", OptKind::kValue, Occurs::kOnce, &read_key, OnBad::kHelp, 0},
    {"-m", OptKind::kValue, Occurs::kOnce, &read_index, OnBad::kHelp, 0},
    {"-slen", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         uint32_t n = 0;
         if (!readIntegerArg(v, &n)) return salt_refused();
         auto *args = static_cast<SignArgs *>(a);
         args->salt = static_cast<int32_t>(n);
         args->salt_given = true;
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kVerifyOptions = option_table(kVerifyRows);

// A null line means that help was asked for and nothing is wrong; the status is the same either
// way.
StatusCode usage(const char *line, const HelpText &help) {
    if (line) std::printf("%s", line);
    print_help_block(help);
    return kUsageStatus;
}

// The key's type (0 RSA, 3 EC) from its decimal text.
StatusCode read_key_type(uint32_t key, uint32_t *type) {
    // The attribute arrives as decimal text. The buffer is zeroed and only 4 of its 8 bytes are
    // offered, so strtoul finds a terminator behind the digits; "3" gives type 3, EC.
    char text[8] = {};
    uint32_t len = 4;
    uint32_t request_id = kNoRequest;
    StatusCode st =
        Zym3GetAttribute(session_handle, key, kAttrKeyType, reinterpret_cast<uint8_t *>(text), &len,
                         nullptr, nullptr, &request_id);
    if (st != 0) {
        std::printf("Zym3GetAttribute to get key type failed %d : %s \n", static_cast<int>(st),
                    Zym2ResultAsString(st));
        return st;
    }
    *type = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return 0;
}

// The HSM curve id of an EC key: 0, or the status of the failure (after
// its message).
StatusCode read_curve_id(uint32_t key, int *curve_id) {
    // Asks twice: first with a null buffer to learn the length of the text, then for the text
    // itself.
    uint32_t len = 0;
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym3GetAttribute(session_handle, key, kAttrModulusBits, nullptr, &len, nullptr,
                                     nullptr, &request_id);
    // The length query may end with 0 or 183; the second request below accepts 0 alone.
    if (st != 0 && st != 183) {
        std::printf("\n\tZym3GetAttribute returned: 0x%02x \n\n\t%s\n", st, Zym2ResultAsString(st));
        return st;
    }
    // The extra zeroed character terminates the text. A reported length of 0 leaves the pointer
    // null and ends in the same branch as a failed allocation.
    std::unique_ptr<char[]> text(len ? new (std::nothrow) char[len + 1]() : nullptr);
    if (!text) {
        std::printf("Error in allocating memory for curve_id_str");
        return kSignNoMemory;
    }
    st = Zym3GetAttribute(session_handle, key, kAttrModulusBits,
                          reinterpret_cast<uint8_t *>(text.get()), &len, nullptr, nullptr,
                          &request_id);
    if (st != 0) {
        std::printf("\n\tZym3GetAttribute returned: 0x%02x \n\n\t%s\n", st, Zym2ResultAsString(st));
        return st;
    }
    // An empty text, a character other than a digit, or a value of 2^32 or more is refused. "415"
    // builds up as 4, 41, 415, OpenSSL's number for prime256v1, which get_curve_id_from_NID maps
    // to curve id 2.
    uint64_t nid = 0;
    bool digits = text[0] != '\0';
    for (const char *p = text.get(); *p && digits; ++p) {
        digits = *p >= '0' && *p <= '9';
        nid = nid * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so nid is below 2^32 before the next multiplication by ten and
        // the 64-bit value cannot overflow.
        if (nid >= (uint64_t{1} << 32)) digits = false;
    }
    if (!digits) {
        std::printf("\n\tError: Not able to decode curve id string.");
        return kUndecodable;
    }
    *curve_id = get_curve_id_from_NID(static_cast<int>(nid), fipsState);
    if (*curve_id == -1) {
        std::printf("get_curve_id_from_NID failed. cid = %d\n", *curve_id);
        return kInvalidArgument;
    }
    // get_curve_id_from_NID gives 258 for Ed25519 while the FIPS state is 0; in another state that
    // curve has already ended as -1 above.
    if (*curve_id == 258) {
        std::printf("\n\tUnsupported curve ID: ED_P256");
        return 8;
    }
    return 0;
}

// The message limit of one hash request: 0, or after its line the status.
bool message_fits(const SignArgs &a, uint32_t hash_type) {
    // Must run before hash_message, which narrows the length to 16 bits: a message of 65536 bytes
    // would be sent as length 0. For hash type 5 the limit is 65471 bytes.
    const uint32_t limit = max_message_len(hash_type);
    if (a.message_len <= limit) return true;
    std::printf("\n\tError: Message file (-f) is larger than %u bytes.", limit);
    return false;
}

// The digest buffer's size is not passed to the HSM call, so the caller must supply enough room;
// both callers give 512 bytes, and the longest digest in the mechanism table is 64.
StatusCode hash_message(const SignArgs &a, uint32_t hash_type, uint8_t *digest) {
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym2Hash(session_handle, 0, hash_type, static_cast<uint16_t>(a.message_len),
                             a.message, digest, &request_id);
    if (st != 0)
        std::printf("\n\tZym3Hash returned: 0x%02x %s%s\n", st, st == 0 ? ": " : "\n\n\t",
                    Zym2ResultAsString(st));
    return st;
}

// The bytes start uninitialised. Only the first len of them mean anything, and len stays 0 until a
// signing call has succeeded.
struct Signature {
    uint8_t bytes[kSignBufLen];
    size_t len = 0;
};

// Works in two requests: one without digest and outputs to learn the prime length, one that fills
// r and s. The raw pair is then encoded as DER, the form that ecdsa_verifies decodes.
StatusCode ecdsa_sign(uint32_t key, const uint8_t *digest, uint32_t digest_len, Signature *sig) {
    uint16_t prime_len = 0;
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym2ECDSASign2(session_handle, 0, key, nullptr, &prime_len, nullptr, 0, nullptr,
                                   nullptr, &request_id);
    // prime_len sizes what the second request writes into r and s, so it has to lie in 1..80. A
    // P-521 key needs 66 bytes.
    if (st != 183 || prime_len == 0 || prime_len > kCoordinateBufLen) {
        std::printf("Failed to get prime length.\n ");
        return st == 183 ? kInvalidArgument : st;
    }
    uint8_t r[kCoordinateBufLen] = {}, s[kCoordinateBufLen] = {};
    st = Zym2ECDSASign2(session_handle, 0, key, nullptr, &prime_len, digest, digest_len, r, s,
                        &request_id);
    if (st != 0) return st;
    const size_t n = encode_ecdsa_signature(r, s, prime_len, sig->bytes, sizeof sig->bytes);
    if (n == 0) {
        std::printf("\n\tSign convertion failed");
        return 128;
    }
    // encode_ecdsa_signature returns the needed length even when it wrote nothing for lack of
    // room, so a larger n means that sig->bytes holds no signature. P-521 needs at most 139 bytes.
    if (n > kSignBufLen) {
        std::printf("\n\tFailed to copy sign");
        return 128;
    }
    sig->len = n;
    return 0;
}

// The PKCS#1 v1.5 branch sends a DigestInfo built on the host, the PSS branch sends the bare
// digest and leaves the encoding to the HSM call.
StatusCode rsa_sign(const SignArgs &a, bool pkcs1, uint32_t hash_type, const uint8_t *digest,
                    uint32_t digest_len, Signature *sig) {
    // Filled by the request without input below. It is in bytes, and both the DigestInfo size
    // check and the salt check need it.
    uint64_t modulus_len = 0;
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym2Pkcs1v15CrtEnc2(session_handle, 0, a.key, kSignatureBlock, 0, nullptr, nullptr,
                                        &modulus_len, &request_id);
    if (st != 183) {
        std::printf("Failed to get modulus length ");
        return st;
    }
    if (pkcs1) {
        uint8_t info[kSignBufLen];
        uint32_t info_len = sizeof info;
        if (get_x509_digest(hash_type, digest_len, digest, info, &info_len,
                            static_cast<uint32_t>(modulus_len)) != 0) {
            // When room is short, get_x509_digest stores the needed length in info_len; on its
            // other failures info_len keeps its starting 512. The comparison tells the two
            // messages apart.
            std::printf(info_len > kSignBufLen ? "\n\tFailed to copy hash"
                                               : "\n\tFailed to convert hash");
            return 128;
        }
        uint64_t len = sizeof sig->bytes;
        st = Zym2Pkcs1v15CrtEnc2(session_handle, 0, a.key, kSignatureBlock, static_cast<uint16_t>(info_len), info,
                                 sig->bytes, &len, &request_id);
        // The length comes back from the HSM call, and the cap keeps write_file from reading past
        // bytes.
        if (st == 0) sig->len = len < kSignBufLen ? len : kSignBufLen;
        return st;
    }
    // Only a salt length given with -slen is checked against the modulus here; pss_verifies checks
    // the default 0 as well.
    if (a.salt_given && validate_rsa_pss_padding_inputs(
                            hash_type, static_cast<uint32_t>(modulus_len), a.salt) != 0) {
        std::printf("PSS padding length not valid");
        return kInvalidArgument;
    }
    uint16_t len = sizeof sig->bytes;
    st = Zym2Pkcs1v22SignWithSalt(session_handle, 0, a.key, kPssPadding, hash_type, 1,
                                  static_cast<uint16_t>(digest_len), digest, 1,
                                  static_cast<uint32_t>(a.salt), sig->bytes, &len, &request_id);
    if (st == 0) sig->len = len < kSignBufLen ? len : kSignBufLen;
    return st;
}

// Prints the closing line and passes the status on, so each caller can finish with a single
// return.
StatusCode end_sign(StatusCode st) {
    print_result("Zym3Sign: sign", st);
    return st;
}

// The checks of sign after the scan: the first refusal's line, or null.
const char *sign_refusal(const ScanResult &r, const SignArgs &a, bool pss) {
    // Missing options are found through option_seen, not through the values, because a key or
    // index of 0 is also what SignArgs starts with.
    const OptionTable &t = kSignOptions;
    if (!option_seen(t, r, "-f")) return "\n\tError: Message file (-f) is missing.";
    if (!option_seen(t, r, "-k")) return "\n\tError: Private Key (-k) is missing.";
    if (!option_seen(t, r, "-m")) return "\n\tError: Mechanism (-m) is missing.";
    if (!option_seen(t, r, "-out")) return "\n\tError: Signature File (-out) is missing.";
    // Has to follow the -m check: without -m, pss was worked out from index 0 and says nothing
    // about the user's choice.
    if (a.salt_given && !pss) return "\n\tSalt length (-slen) valid only for RSA PSS mechanisms";
    return nullptr;
}

// Mirrors sign_refusal with its own table, since a scan result is read against the table it was
// made with; -s takes the place of -out.
const char *verify_refusal(const ScanResult &r, const SignArgs &a, bool pss) {
    const OptionTable &t = kVerifyOptions;
    if (!option_seen(t, r, "-f")) return "\n\tError: Message file (-f) is missing.";
    if (!option_seen(t, r, "-s")) return "\n\tError: Signature file (-s) is missing.";
    if (!option_seen(t, r, "-k")) return "\n\tError: Private Key (-k) is missing.";
    if (!option_seen(t, r, "-m")) return "\n\tError: Mechanism (-m) is missing.";
    if (a.salt_given && !pss) return "\n\tSalt length (-slen) valid only for RSA PSS mechanisms";
    return nullptr;
}

// verify's checks of the key operation: true when the signature holds.
bool ecdsa_verifies(const SignArgs &a, const uint8_t *digest, uint32_t digest_len) {
    int curve_id = -1;
    if (read_curve_id(a.key, &curve_id) != 0) return false;
    // An id without a row would give 255, which decode_ecdsa_signature refuses as above its
    // 80-byte limit before it writes r or s. Each id in kCurves has a row today.
    const uint32_t len = coordinate_length(curve_id);
    uint8_t r[kCoordinateBufLen] = {}, s[kCoordinateBufLen] = {};
    if (decode_ecdsa_signature(a.signature, a.signature_len, len, r, s) != 0) {
        std::printf("\n\tInvalid signature");
        return false;
    }
    uint32_t request_id = kNoRequest;
    return Zym2ECDSAVerify2(session_handle, 0, static_cast<uint16_t>(len), a.key, digest,
                            digest_len, r, s, 0, &request_id) == 0;
}

// Lets the HSM remove the padding with the key, then compares the recovered DigestInfo with the
// digest on the host.
bool pkcs1_verifies(const SignArgs &a, uint32_t hash_type, const uint8_t *digest,
                    uint32_t digest_len) {
    uint8_t out[kSignBufLen] = {};
    uint16_t len = sizeof out;
    uint32_t request_id = kNoRequest;
    // The size test stands first, so an oversized signature never reaches the HSM call and the
    // cast to 16 bits loses nothing.
    if (a.signature_len > kSignBufLen ||
        Zym2Pkcs1v15Dec2(session_handle, 0, a.key, kSignatureBlock, static_cast<uint16_t>(a.signature_len),
                         a.signature, out, 0, &len, &request_id) != 0) {
        std::printf("\n\tFailed to verify signature");
        return false;
    }
    // The recovered length is capped so that the parser stays inside out.
    const int match = digest_info_matches(out, len < kSignBufLen ? len : kSignBufLen, hash_type,
                                          digest, digest_len);
    // Negative means that the recovered bytes did not parse as a DigestInfo, 0 that they name
    // another hash or carry another digest. Only 1 counts as verified.
    if (match < 0) {
        std::printf("\n\tFailed to convert DER key");
        return false;
    }
    if (match == 0) {
        std::printf("\n\tFailed to verify signature");
        return false;
    }
    return true;
}

bool pss_verifies(const SignArgs &a, uint32_t hash_type, const uint8_t *digest,
                  uint32_t digest_len) {
    // An RSA signature is as long as its modulus, so its length serves as the modulus length here
    // and no request like the one in rsa_sign is needed.
    if (validate_rsa_pss_padding_inputs(hash_type, a.signature_len, a.salt) != 0) {
        std::printf("PSS padding length not valid");
        return false;
    }
    uint32_t request_id = kNoRequest;
    return Zym2Pkcs1v22VerifyWithSalt2(session_handle, 0, a.key, kPssPadding, hash_type,
                                       static_cast<uint16_t>(digest_len), digest, 1,
                                       static_cast<uint32_t>(a.salt), a.signature,
                                       static_cast<uint16_t>(a.signature_len), &request_id) == 0;
}

// Gives every failure the same status, kSignatureFailed, so a failed attribute read or hash
// request looks like a bad signature to the caller. Only the lines printed earlier tell them
// apart.
StatusCode verify_result(bool good) {
    const StatusCode st = good ? 0 : kSignatureFailed;
    if (good) std::printf("\n\tSignature verifition successful");
    print_result("Zym3Verify", st);
    return st;
}

}  // namespace

StatusCode sign(int argc, char **argv) {
    SignArgs args;
    ScanResult r = scan_options(kSignOptions, argc, argv, &args);
    if (r.help) return usage(nullptr, kSignHelp);
    // Looked up before the missing-option checks because sign_refusal needs to know whether the
    // mechanism is PSS.
    const int32_t mechanism = get_sign_mechanism(args.index);
    if (argc < 3) return usage("\n\tError: Message file (-f) is missing.", kSignHelp);
    if (const char *refusal = sign_refusal(r, args, is_RSA_PSS(mechanism)))
        return usage(refusal, kSignHelp);
    uint32_t key_type = 0;
    if (StatusCode st = read_key_type(args.key, &key_type)) return end_sign(st);
    uint32_t hash_type = 0, digest_len = 0;
    int pkcs1 = 0;
    // Compares the mechanism with the key type reported by the HSM. Mechanism 4163 belongs to key
    // type 3, so with an RSA key, type 0, the command stops here before hashing.
    if (get_hash_info(mechanism, &hash_type, &digest_len, &pkcs1, key_type) != 0) {
        std::printf("\n\tUnsupported hash type/provided key not valid for signature mechanism");
        return kUsageStatus;
    }
    if (!message_fits(args, hash_type)) return end_sign(kInvalidArgument);
    uint8_t digest[kSignBufLen] = {};
    if (StatusCode st = hash_message(args, hash_type, digest)) return end_sign(st);
    Signature sig;
    StatusCode st;
    if (key_type == kKeyTypeEc) {
        int curve_id = -1;
        // The id itself is not used afterwards; the call is a gate that stops a key on an unknown
        // or unsupported curve before signing.
        st = read_curve_id(args.key, &curve_id);
        if (st == 0) st = ecdsa_sign(args.key, digest, digest_len, &sig);
    } else {
        // get_hash_info has let through only key types found in its table, RSA and EC, so this
        // branch is RSA.
        st = rsa_sign(args, pkcs1 != 0, hash_type, digest, digest_len, &sig);
    }
    if (st == 0) {
        std::printf("\n\tSignature creation successful");
        // The write's status replaces the signing status, so a failed write makes the command fail
        // even though the success line above is already out.
        st = write_file(args.out, sig.bytes, static_cast<uint32_t>(sig.len));
        if (st == 0) std::printf("\n\tsignature is written to file %s\n", args.out);
    }
    return end_sign(st);
}

StatusCode verify(int argc, char **argv) {
    SignArgs args;
    ScanResult r = scan_options(kVerifyOptions, argc, argv, &args);
    if (r.help) return usage(nullptr, kVerifyHelp);
    const int32_t mechanism = get_sign_mechanism(args.index);
    if (argc < 3) return usage("\n\tError: Message file (-f) is missing.", kVerifyHelp);
    if (const char *refusal = verify_refusal(r, args, is_RSA_PSS(mechanism)))
        return usage(refusal, kVerifyHelp);
    uint32_t key_type = 0;
    // From here on failures go through verify_result, so the detailed status is dropped; the
    // option refusals above still return kUsageStatus.
    if (read_key_type(args.key, &key_type) != 0) return verify_result(false);
    uint32_t hash_type = 0, digest_len = 0;
    int pkcs1 = 0;
    if (get_hash_info(mechanism, &hash_type, &digest_len, &pkcs1, key_type) != 0) {
        std::printf("\n\tUnsupported hash type/provided key not valid for verification mechanism");
        return verify_result(false);
    }
    if (!message_fits(args, hash_type)) return verify_result(false);
    uint8_t digest[kSignBufLen] = {};
    if (hash_message(args, hash_type, digest) != 0) return verify_result(false);
    // The key type has to be tested before the flag: ECDSA rows carry pkcs1 0 just as PSS rows do,
    // and an EC key would otherwise reach pss_verifies.
    if (key_type == kKeyTypeEc) return verify_result(ecdsa_verifies(args, digest, digest_len));
    if (pkcs1) return verify_result(pkcs1_verifies(args, hash_type, digest, digest_len));
    return verify_result(pss_verifies(args, hash_type, digest, digest_len));
}

}  // namespace keyutil
