// getKestrixPrivKey (also getPrivKeyfile) writes a PEM private key whose
// public part is an HSM key's and whose private value is a marker pattern
// carrying the key's handle; IsValidKeyHandlefile tells such a file from a
// real RSA key and checks that its handle names a visible private key.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "key_transfer.h"
#include "private_key_file.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_keys.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Turns an HSM key handle into a PEM file and finds it again in one. getKestrixPrivKey parses its
// words, then handle_ref_pem asks the HSM for type, class and public value and picks rsa_file,
// ed25519_file or ec_file; each plants the handle with marker_bytes and writes PEM into a memory
// BIO, which goes to disk last. IsValidKeyHandlefile works the other way: it parses the file,
// takes the RSA private exponent, extracts the handle and looks for it among the private keys the
// HSM lists. The HSM calls share session_handle.
constexpr StatusCode kNotPrivateKey = 0x4000020d;
constexpr StatusCode kHandleRefNoMemory = 0x40000101;
constexpr StatusCode kHandleRefWriteFailed = 0x40000224;
// OpenSSL's number for Ed25519, which has no EC_GROUP; handle_ref_pem therefore sends it to
// ed25519_file and not to ec_file.
constexpr uint32_t kEd25519Nid = 1087;

constexpr const char *kGetKestrixSyntax[] = {
    "\nSyntax:  getKestrixPrivKey -h -k <key handle> -out <key file>\n"};
constexpr const char *kGetKestrixOptions[] = {
    "\nWhere: -h    displays this information",
    "\n       -k    specifies the RSA or ECDSA private key handle",
    "\n       -out  specifies the file to write fake private key",
};
const HelpText kGetKestrixHelp =
    help_text("\nCreates PrivateKey file for specified RSA or ECDSA private key handle.",
              kGetKestrixSyntax, kGetKestrixOptions);
constexpr const char *kIsValidSyntax[] = {"\nSyntax:  IsValidKeyHandlefile -h -f <key file>\n"};
constexpr const char *kIsValidOptions[] = {
    "\nWhere: -h  displays this information",
    "\n       -f  specifies the RSA private key file name",
};
const HelpText kIsValidHelp =
    help_text("\nChecks given key file has key handle or real key \n(supported for RSA keys only)",
              kIsValidSyntax, kIsValidOptions);

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The marker string of `len` bytes: the marker word little-endian over and
// over, with the handle little-endian at `at`..`at`+7.
std::vector<uint8_t> marker_bytes(size_t len, uint64_t handle, size_t at) {
    std::vector<uint8_t> m(len);
    // Byte i takes marker byte i mod 4, lowest first, so bytes 0, 4 and 8 are equal until the
    // handle overwrites its places.
    for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(kHandleRefMarker >> (8 * (i % 4)));
    // Handle bytes that would land past the end are dropped. With handle 0x0102 at 8, m[8] becomes
    // 0x02, m[9] 0x01 and m[10] to m[15] zero.
    for (size_t i = 0; i < 8 && at + i < len; ++i)
        m[at + i] = static_cast<uint8_t>(handle >> (8 * i));
    return m;
}

// A text attribute read as a decimal number.
StatusCode read_number(uint64_t key, uint32_t attr, uint32_t *out) {
    // Zeroed and larger than the length of 4 given to the call, so a text of four digits such as
    // "1087" still ends in a zero byte for strtoul.
    char text[16] = {};
    uint32_t len = 4;
    StatusCode st = Zym3GetAttribute(session_handle, key, attr, reinterpret_cast<uint8_t *>(text),
                                     &len, nullptr, nullptr, nullptr);
    if (st == 0) *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return st;
}

// A key from its parameters, as the provider builds it.
PkeyPtr key_from_params(const char *type, OSSL_PARAM_BLD *bld) {
    PkeyPtr key(nullptr, &EVP_PKEY_free);
    OSSL_PARAM *params = bld ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *k = nullptr;
    // Each step runs only if the one before worked, and EVP_PKEY_KEYPAIR takes in the public and
    // the private part together.
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params) == 1)
        key.reset(k);
    // Both frees accept null, so this one exit serves every outcome, a null builder included.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

// RSA: the real modulus and exponent, the marker private exponent, zero
// primes and CRT values, as PKCS#1.
StatusCode rsa_file(uint64_t handle, const std::vector<uint8_t> &modulus, BIO *out) {
    // Room for four exponent bytes, read as big-endian below: 65537 is 01 00 01 and needs three.
    uint8_t e_bytes[4] = {};
    uint32_t e_len = sizeof e_bytes;
    StatusCode st =
        Zym3GetAttribute(session_handle, handle, 290, e_bytes, &e_len, nullptr, nullptr, nullptr);
    // A refused read leaves no exponent, and a "too small" answer carries
    // the HSM's length, not what the buffer holds.
    if (st != 0 || e_len == 0 || e_len > sizeof e_bytes) {
        std::printf("\n\tFailed to get key attribute");
        return st != 0 ? st : kInvalidArgument;
    }
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), &BN_free);
    BnPtr e(BN_bin2bn(e_bytes, static_cast<int>(e_len), nullptr), &BN_free);
    if (!n || !e) {
        std::printf("\n\tBN_bin2bn failed");
        return 0x4000022b;
    }
    // As long as the modulus, with the handle at bytes 8 to 15. BN_bin2bn takes the first byte as
    // the most significant, so the offset counts from the top of the number.
    std::vector<uint8_t> marker = marker_bytes(modulus.size(), handle, 8);
    BnPtr d(BN_bin2bn(marker.data(), static_cast<int>(marker.size()), nullptr), &BN_free);
    BnPtr zero(BN_new(), &BN_free);
    if (!d || !zero) {
        std::printf("Failed to create private exponent");
        return kHandleRefNoMemory;
    }
    // The builder keeps pointers to the numbers pushed, not copies, so n, e, d and zero must live
    // until key_from_params has made the parameters.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    // PKCS#1 has a field for each of these five values, and one shared zero fills them all. After
    // a failed push the rest are skipped.
    for (const char *name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), name, zero.get());
    PkeyPtr key = ok ? key_from_params("RSA", bld.get()) : PkeyPtr(nullptr, &EVP_PKEY_free);
    if (!key) {
        std::printf("Failed to create RSA Key ");
        return kHandleRefNoMemory;
    }
    // With no cipher and no passphrase the key is written unencrypted. The traditional form gives
    // PKCS#1 here and SEC1 in ec_file.
    if (PEM_write_bio_PrivateKey_traditional(out, key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        std::printf("\n\tPEM_write_RSAPrivateKey failed");
        return kHandleRefWriteFailed;
    }
    return 0;
}

// Ed25519: the 32-byte marker key, as PKCS#8.
StatusCode ed25519_file(uint64_t handle, BIO *out) {
    // The handle sits at bytes 4 to 11. The HSM's public value is not passed in: OpenSSL derives a
    // public key from these raw bytes.
    std::vector<uint8_t> raw = marker_bytes(32, handle, 4);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
                &EVP_PKEY_free);
    if (!key) {
        std::printf("\n\tError in EVP_PKEY_new_raw_private_key");
        return kInvalidArgument;
    }
    if (PEM_write_bio_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        std::printf("\n\tError in writing private key file");
        return kHandleRefWriteFailed;
    }
    return 0;
}

// A named curve: the real point, the marker private value of the field's
// length, as SEC1 with named-curve parameters and an uncompressed point.
StatusCode ec_file(uint64_t handle, uint32_t nid, const std::vector<uint8_t> &point, BIO *out) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(static_cast<int>(nid)), &EC_GROUP_free);
    if (!group) {
        std::printf("\n\tUnable to create curve id %d\n", static_cast<int>(nid));
        return 8;
    }
    BnPtr p(BN_new(), &BN_free);
    if (!p || EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1) {
        std::printf("\n\tEC_GROUP_get_curve_GFp failed");
        return kInvalidArgument;
    }
    const size_t field = static_cast<size_t>(BN_num_bytes(p.get()));
    // The field prime takes 32 bytes for P-256 and 66 for P-521. Rounded up to whole 8-byte
    // groups, 66 becomes 72 and 32 stays 32; only the first field bytes enter the number below, so
    // the padding never reaches the file.
    std::vector<uint8_t> marker = marker_bytes((field + 7) / 8 * 8, handle, 4);
    BnPtr priv(BN_bin2bn(marker.data(), static_cast<int>(field), nullptr), &BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    // A length of 0 lets the builder measure the strings itself. The point goes in as the HSM
    // returned it, and its buffer must stay alive until the parameters are made.
    bool ok =
        priv && bld &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                        OBJ_nid2sn(static_cast<int>(nid)), 0) &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                        "uncompressed", 0) &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_ENCODING, "named_curve", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    PkeyPtr key = ok ? key_from_params("EC", bld.get()) : PkeyPtr(nullptr, &EVP_PKEY_free);
    if (!key) {
        std::printf("\n\tEC_POINT_new failed");
        return kHandleRefNoMemory;
    }
    if (PEM_write_bio_PrivateKey_traditional(out, key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        std::printf("\n\tError in writing private key file");
        return kHandleRefWriteFailed;
    }
    return 0;
}

// The PEM text of the handle-reference file into `out`: 0 or the status.
StatusCode handle_ref_pem(uint64_t handle, BIO *out) {
    uint32_t type = 0, key_class = 0;
    StatusCode st = read_number(handle, OBJ_ATTR_KEY_TYPE, &type);
    if (st == 0) st = read_number(handle, OBJ_ATTR_CLASS, &key_class);
    if (st != 0) {
        std::printf("\n\tFailed to get key attribute");
        return st;
    }
    if (key_class != KEY_CLASS_PRIVATE || (type != KEY_TYPE_RSA && type != KEY_TYPE_EC)) {
        std::printf("\n\tInput key handle should be RSA/ECDSA private key handle");
        return kNotPrivateKey;
    }
    uint32_t len = 0;
    // This call passes no buffer and only learns the length; the next one fills a vector of that
    // size. The same attribute serves both types, as modulus for RSA and as point for EC.
    st = Zym3GetAttribute(session_handle, handle, 288, nullptr, &len, nullptr, nullptr, nullptr);
    if (st != 0 || len == 0) {
        std::printf("\n\tFailed to allocate memory");
        return kHandleRefNoMemory;
    }
    std::vector<uint8_t> value(len);
    st = Zym3GetAttribute(session_handle, handle, 288, value.data(), &len, nullptr, nullptr,
                          nullptr);
    if (st != 0) return st;
    value.resize(len);
    if (type == KEY_TYPE_RSA) return rsa_file(handle, value, out);
    uint32_t curve = 0;
    st = read_number(handle, 289, &curve);
    if (st != 0) return st;
    return curve == kEd25519Nid ? ed25519_file(handle, out) : ec_file(handle, curve, value, out);
}

}  // namespace

StatusCode getKestrixPrivKey(int argc, char **argv) {
    constexpr StatusCode kHelpResult = 0xFFFFFFFFu;
    const char *key_text = nullptr, *out = nullptr;
    bool help = false;
    // Options start after the command word. An unknown word, a repeated option or one without a
    // value sets help and the scan goes on; -h has no slot of its own and takes the same way.
    for (int i = 2; i < argc; ++i) {
        const char *w = argv[i];
        const char **slot = std::strcmp(w, "-k") == 0     ? &key_text
                            : std::strcmp(w, "-out") == 0 ? &out
                                                          : nullptr;
        if (!slot || *slot || i + 1 >= argc) {
            help = true;
            continue;
        }
        *slot = argv[++i];
    }
    // The handle with base detection: 0x hexadecimal, leading 0 octal.
    char *end = nullptr;
    uint64_t handle = key_text ? std::strtoull(key_text, &end, 0) : 0;
    // The whole text must be a number: "0x10" gives 16, while "12x" stops at the x and is refused,
    // as is an empty text.
    const bool key_ok = key_text && *key_text && end && *end == '\0';
    // The required options are tested before the help flag, so a lone -h prints the missing-handle
    // line above the help.
    if (argc < 3 || !key_ok) {
        refuse_with_help("\n\tError: Key handle (-k) is missing.", kGetKestrixHelp);
        return kHelpResult;
    }
    if (!out) {
        refuse_with_help("\n\tError: Key File (-out) is missing.", kGetKestrixHelp);
        return kHelpResult;
    }
    if (help) {
        refuse_with_help(nullptr, kGetKestrixHelp);
        return kHelpResult;
    }
    // The file is written only once the key has been examined, as a new
    // file renamed over the target: a wrong handle leaves an existing file
    // as it was.
    BioPtr pem(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pem) critical_out_of_memory();
    StatusCode st = handle_ref_pem(handle, pem.get());
    if (st == 0) {
        char *text = nullptr;
        // The pointer leads into the BIO's own buffer, so pem must live until the write is done.
        // An empty result counts as a failed write.
        long len = BIO_get_mem_data(pem.get(), &text);
        if (len <= 0 || !write_replacing(out, reinterpret_cast<uint8_t *>(text),
                                         static_cast<size_t>(len), 0644)) {
            std::printf("\n\tFailed to open file for writing");
            return kHelpResult;
        }
        std::printf("\n\nPrivate Key Handle is written to %s in fake PEM format\n", out);
    }
    print_result("getKestrixPrivKey", st);
    return st;
}

// The verdict is in the printed text, not in the status: a real key, a known handle, an unknown
// one, a file that does not open and a failed search all return 0. The value 0xFFFFFFFF stands for
// refused words or a file that yields no RSA private key.
StatusCode IsValidKeyHandlefile(int argc, char **argv) {
    constexpr StatusCode kUnreadable = 0xFFFFFFFFu;
    const char *file = nullptr;
    bool help = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0 && !file && i + 1 < argc)
            file = argv[++i];
        else
            help = true;
    }
    if (argc < 3 || !file) {
        refuse_with_help("\n\tError: Key File (-f) is missing.", kIsValidHelp);
        return kUnreadable;
    }
    if (help) {
        refuse_with_help(nullptr, kIsValidHelp);
        return kUnreadable;
    }
    BioPtr in(BIO_new_file(file, "rb"), &BIO_free);
    if (!in) {
        std::printf("\n\n \t error in opening file %s \n\n", file);
        return 0;
    }
    // With no callback given, OpenSSL asks for the pass phrase on the terminal if the file is
    // encrypted.
    PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // Starts as null so that EVP_PKEY_get_bn_param allocates the number, which is then owned here.
    // It may be a real private exponent, hence the clearing free below.
    BIGNUM *d_raw = nullptr;
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d_raw)) {
        std::printf("\n\n: \terror in Reading private key file %s \n\n", file);
        return kUnreadable;
    }
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(d_raw, &BN_clear_free);
    uint64_t marked = 0;
    if (!handle_ref_marker(d.get(), &marked)) {
        std::printf("\n\n \tInput key file has real private key \n");
        return 0;
    }
    // Only the low 32 bits count. Listed handles are cut the same way before comparing, so
    // 0x100000005 would match 5.
    const uint32_t handle = static_cast<uint32_t>(marked);
    uint32_t count = 0;
    // This call has no handle buffer and fetches the count. The second runs only if it succeeded
    // and found keys; with none, the list stays empty and the handle is reported as invalid.
    StatusCode st =
        Zym2FindKey3(session_handle, 0, KEY_CLASS_PRIVATE, ZYM2_ANY, 255, nullptr, 0, nullptr, 0,
                     nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, &count);
    std::vector<uint64_t> handles(count);
    if (st == 0 && count != 0)
        st = Zym2FindKey3(session_handle, 0, KEY_CLASS_PRIVATE, ZYM2_ANY, 255, nullptr, 0, nullptr,
                          0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                          handles.data(), &count);
    if (st != 0) {
        std::printf("\n\n \t IsValidKeyHandlefile return  0x%02x  %s\n\n", st,
                    Zym2ResultAsString(st));
        return 0;
    }
    // The second call may report another count. With room for 5, a count of 3 cuts the list to 3,
    // and a count of 7 leaves it at 5, within what was allocated.
    handles.resize(std::min<size_t>(handles.size(), count));
    for (uint64_t h : handles)
        if (static_cast<uint32_t>(h) == handle) {
            std::printf("\n\n \tInput file has key handle: %d \n\n", static_cast<int>(handle));
            return 0;
        }
    std::printf("\n\n \tInput file has invalid key handle: %d \n", static_cast<int>(handle));
    return 0;
}

}  // namespace keyutil
