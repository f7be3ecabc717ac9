// deriveSymKey: a new secret key from a base key by a key-derivation
// function. deriveSymKeyCommon scans and checks the options into the
// record; cleanup_deriveKeyArgs frees what it allocated.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "derive_args.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_derive.h"
#include "zym2_helpers.h"
#include "zym2_keys.h"

namespace keyutil {

namespace {

// Runs the derive command from option words to printed result: deriveSymKeyCommon has
// check_options refuse bad combinations and build the mechanism word, then has convert_options
// turn the texts and the peer key file into byte buffers in the request. deriveSymKey sends the
// request, prints the outcome and verifies the attestation when one was asked for. Everything
// hangs on one DeriveScan, which owns the buffers, so whoever calls deriveSymKeyCommon must run
// the cleanup on success and on failure alike. The checks come before the conversions, so no file
// is read for a refused command.
constexpr uint32_t kPeerBufLen = 8192;
constexpr StatusCode kDeriveNoMemory = 0x40000101;
constexpr uint32_t kFrp256Curve = 65535;

bool has_hash(uint32_t m) {
    return m == 1 || m == 3 || m == 9 || m == 11 || m == 12 || m == 13;
}
bool counter_mode(uint32_t m) {
    return m == 1 || m == 2 || m == 9 || m == 13 || m == 14;
}
bool known_mechanism(uint32_t m) {
    return counter_mode(m) || m == 3 || m == 8 || m == 11 || m == 12;
}
// 10 falls in this range but known_mechanism refuses it, so the accepted ones are 8, 9 and 11 to
// 14. Each of them needs -pk.
bool is_ecdh(uint32_t m) {
    return m >= 8 && m <= 14;
}

// Every check of the scanned options, in order: true when the help is due.
bool check_options(DeriveScan &s) {
    bool help = s.help;
    auto refuse = [&help](const char *line) {
        std::printf("%s", line);
        help = true;
    };
    const uint32_t m = s.mechanism;
    if (s.seen_m_value && (s.seen_manage || s.seen_use)) {
        std::printf("\n\t Error: -m_value and -manage_key_mvalue,");
        refuse(" use_key_mvalue are mutually exclusive \r");
    }
    // Reports just the first missing option, and nothing when help is already due, for instance
    // because -k had a bad value and its line is already printed.
    if (!help) {
        if (!s.seen_k)
            refuse("\n\tError: base key handle is missing.");
        else if (!s.seen_t)
            refuse("\n\tError: Key type (-t) is missing.");
        else if (!s.seen_s)
            refuse("\n\tError: Key size (-s) is missing.");
    }
    if (!help && !s.label) refuse("\n\tError: Derived Key label (-dl) is missing.");
    if (!known_mechanism(m)) refuse("\n\tError: mechanism type is invalid");
    if (s.seen_hash && (m == 2 || m == 14))
        refuse("\n\tError: -hash_type is not valid with the given mechanism");
    if (s.args.derive.fixed_input) {
        if (m == 8 || m == 12) refuse("\n\tError: -encinfo is not valid with the given mechanism");
        if (s.pctx || s.pl || s.seen_dkm) {
            std::printf("\n\tError: -encinfo and (-pctx, -pl and -dkmc/dkmw)");
            refuse(" are mutually exclusive.");
        }
    }
    if (is_ecdh(m) && !s.pk) refuse("\n\tError: Peer's pub key is required for ECDH derive");
    if (!is_ecdh(m) && s.pk) refuse("\n\tError: Peer's pub key is not required for this derive");
    // Serves 3, 8, 11 and 12, the known mechanisms outside counter_mode, so every known mechanism
    // either needs -c or refuses it.
    auto no_counter = [&] {
        if (s.seen_c) refuse("\n\tError: Counterwidth (-c) is not valid with the given mechanism.");
        if (s.seen_co)
            refuse("\n\tError: Counteroffset (-co) is not valid with the given mechanism.");
        if (s.seen_dkm)
            refuse("\n\tError: DKM_lengthwidth (-dkmc) is not valid with the given mechanism.");
    };
    if (m == 3 || m == 11) no_counter();
    if (m == 8 || m == 12) {
        if (m == 8 && s.seen_hash)
            refuse("\n\tError: Hash Type (-hash_type) is not valid with the given mechanism.");
        // hash_type defaults to 0, a usable index, so only seen_hash can tell that the option is
        // absent.
        if (m == 12 && !s.seen_hash)
            refuse("\n\tError: Hash Type (-hash_type) is mandatory for ECDH + ANSIx9.63");
        if (m == 8 && s.pl)
            refuse(
                "\n\tError: PRF label/salt/shared info (-pl) is not valid with the given "
                "mechanism.");
        if (s.pctx)
            refuse("\n\tError: PRF ctx/info (-pctx) is not valid with the given mechanism.");
        no_counter();
    }
    if (counter_mode(m)) {
        // The upper limit is tested before the cast: 4294967304 would otherwise narrow to 8 and be
        // judged as 8.
        if (!s.seen_c)
            refuse("\n\tError: Counterwidth (-c) is missing.");
        else if (s.args.derive.counter_width > UINT32_MAX ||
                 !is_valid_counter_width(static_cast<uint32_t>(s.args.derive.counter_width)))
            refuse("\n\tError: invalid counter width(-c)");
        const uint64_t d = s.args.derive.dkm_width;
        if (s.seen_dkm && d != 8 && d != 16 && d != 32 && d != 64)
            refuse("\n\tError: invalid DKM_lengthwidth(-dkmc)");
    }
    static constexpr uint32_t kHashCodes[] = {2, 5, 6, 7, 8};
    // Bit 31 is set, the mechanism goes into bits 27 to 30 and the hash code into the low bits.
    // Mechanism 12 with hash type 1 gives 0x80000000 | 0x60000000 | 5 = 0xE0000005; mechanism 2
    // takes no hash and gives 0x90000000.
    s.args.derive.derive_mechanism = 0x80000000u | (m & 0xF) << 27;
    if (has_hash(m)) {
        // kHashCodes has five entries, so this test also guards the index. Without -hash_type the
        // index is 0 and the code is 2.
        if (s.hash_type > 4)
            refuse("\n\tError: hash type is invalid");
        else
            s.args.derive.derive_mechanism |= kHashCodes[s.hash_type];
    }
    if ((m == 13 || m == 14) && !s.mackey)
        refuse("\n\tError: Mac Key is mandatory for TWOSTEP mechanisms");
    if (m != 13 && m != 14 && s.mackey)
        refuse("\n\tError: Mac Key is not valid with the given mechanism.");
    return help;
}

// The label or context: hex digits with "-hex", else the text's bytes.
StatusCode prf_bytes(const char *text, bool hex, const char *odd, const char *failed, uint8_t **out,
                     uint32_t *out_len) {
    // An absent option, or an empty one with -hex, leaves `out` and `out_len` as the caller set
    // them. Empty text without -hex gives a buffer with length 0.
    if (!text) return 0;
    if (hex) return *text ? derive_hex_value(text, odd, failed, out, out_len) : 0;
    // "0a" becomes two bytes here, 0x30 and 0x61, but the single byte 0x0a with -hex. The
    // terminating zero is neither copied nor counted.
    const size_t len = std::strlen(text);
    *out = static_cast<uint8_t *>(std::malloc(len + 1));
    if (!*out) {
        std::printf("\n\tError: Memory allocation failed");
        return kDeriveNoMemory;
    }
    std::memcpy(*out, text, len);
    *out_len = static_cast<uint32_t>(len);
    return 0;
}

// The peer's public key from a PEM file: an EC point, uncompressed, or a
// raw X25519/X448 key.
StatusCode peer_from_pem(const char *path, uint8_t *out, uint32_t *out_len) {
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::printf("\n\tunable to openfile");
        return kInvalidArgument;
    }
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) {
        std::printf("\n\tunable to read public key from file");
        return kInvalidArgument;
    }
    StatusCode st = 0;
    size_t len = 0;
    const int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_X448) {
        // `len` goes in as the buffer's capacity and comes back as the key's size. A failure sets
        // it to 0, which the check after EVP_PKEY_free turns into kInvalidArgument.
        len = kPeerBufLen;
        if (EVP_PKEY_get_raw_public_key(key, out, &len) != 1) len = 0;
    } else if (id == EVP_PKEY_EC) {
        // The point format is set before the key is read out, so a key stored in compressed form
        // still comes out as 0x04 followed by X and Y, 65 bytes for P-256.
        char uncompressed[] = "uncompressed";
        OSSL_PARAM form[] = {OSSL_PARAM_construct_utf8_string(
                                 OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed, 0),
                             OSSL_PARAM_construct_end()};
        if (EVP_PKEY_set_params(key, form) != 1 ||
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, kPeerBufLen, &len) !=
                1) {
            std::printf("\n\tunable to retrieve EC public key from file");
            st = kInvalidArgument;
        }
    } else {
        std::printf("\n\tError: Incorrect or Invalid public key: %s\n", path);
        st = kInvalidArgument;
    }
    EVP_PKEY_free(key);
    if (st == 0 && len == 0) {
        std::printf("\n\tError: Empty file: %s\n", path);
        st = kInvalidArgument;
    }
    *out_len = static_cast<uint32_t>(len);
    return st;
}

StatusCode read_peer_key(DeriveScan &s) {
    // Nine bytes for an eight-byte read: the last stays zero, so strtoul below stops inside the
    // array even when the attribute fills all eight.
    char curve[9] = {};
    uint32_t len = 8;
    StatusCode st = Zym2GetAttribute(session_handle, s.args.base_key, OBJ_ATTR_MODULUS_BITS,
                                     reinterpret_cast<uint8_t *>(curve), &len);
    if (st != 0) {
        std::printf("Zym2GetAttribute to get key type failed %d : %s \n", static_cast<int>(st),
                    Zym2ResultAsString(st));
        return st;
    }
    uint8_t *peer = static_cast<uint8_t *>(std::calloc(1, kPeerBufLen));
    if (!peer) {
        std::printf("\n\tError: Memory allocation failed");
        return kDeriveNoMemory;
    }
    // Attached before anything is read into it, so cleanup frees it on the failures below.
    s.args.derive.peer_key = peer;
    uint32_t peer_len = 0;
    // For this curve value the file's bytes are taken as they are; for others the file must be a
    // PEM public key. Text that isn't a number parses as 0 and takes the PEM route.
    if (std::strtoul(curve, nullptr, 10) == kFrp256Curve) {
        st = read_file(s.pk, peer, kPeerBufLen, &peer_len);
        if (st == 0 && peer_len == 0) st = kInvalidArgument;
        if (st != 0) std::printf("\n\tError: unable to read the file: %s\n", s.pk);
    } else {
        st = peer_from_pem(s.pk, peer, &peer_len);
    }
    s.args.derive.peer_key_len = peer_len;
    return st;
}

// The conversions after the checks: 0, or the status the parse ends with.
StatusCode convert_options(DeriveScan &s) {
    KeyGenDeriveArgs &d = s.args.derive;
    // The request's fields point to const bytes, so the converter fills these locals. Each is
    // stored in the request whether or not its step succeeded, because a failed hex conversion
    // leaves a buffer that cleanup must free.
    uint8_t *label = nullptr, *context = nullptr, *mac = nullptr;
    StatusCode st = prf_bytes(
        s.pl, s.hex, "\n\tError: Invalid label, invalid number of characters for HEX input",
        "\n\tError: label hex to binary conversion failed", &label, &d.prf_label_len);
    d.prf_label = label;
    if (st == 0)
        st = prf_bytes(
            s.pctx, s.hex, "\n\tError: Invalid context, invalid number of characters for HEX input",
            "\n\tError: prf Context hex to binary conversion failed", &context, &d.prf_context_len);
    d.prf_context = context;
    if (st == 0 && s.mackey) {
        // check_options only tests that -mackey was given, so an empty value is refused here.
        if (!*s.mackey) {
            std::printf("\n\tError: Invalid Mac Key");
            st = kInvalidArgument;
        } else {
            st = derive_hex_value(
                s.mackey, "\n\tError: Invalid Mac Key, invalid number of characters for HEX input",
                "\n\tError: Mac key hex to binary conversion failed", &mac, &d.mac_key_len);
        }
    }
    d.mac_key = mac;
    if (st == 0 && s.pk) st = read_peer_key(s);
    return st;
}

}  // namespace

StatusCode deriveSymKeyCommon(int argc, char **argv, DeriveScan *s) {
    StatusCode st = scan_derive_options(argc, argv, s);
    if (st != 0) return st;
    // -h ends here too, so a plain help request returns kInvalidArgument.
    if (check_options(*s)) {
        print_help_block(kDeriveSymKeyHelp);
        return kInvalidArgument;
    }
    if ((st = convert_options(*s)) != 0) return st;
    KeyGenArgs &a = s->args;
    a.derive.kdf = 1;
    a.session = session_handle;
    // Compared with 1 because 255 means the option wasn't given; a plain truth test would take
    // that for splittable.
    if (a.attrs.splittable == 1) {
        a.attrs.key_class = 4;
        default_attributes(&a.attrs);
    }
    return 0;
}

StatusCode deriveSymKey(int argc, char **argv) {
    DeriveScan s;
    StatusCode st = deriveSymKeyCommon(argc, argv, &s);
    if (st != 0) {
        cleanup_deriveKeyArgs(&s);
        return st;
    }
    KeyGenArgs &a = s.args;
    // -1 marks that no request id was assigned; the test before print_cluster_error relies on it.
    a.request_id = -1;
    default_attributes_for_backward_compatibility(&a.attrs, 4);
    st = ZymDeriveKey(&a);
    std::printf("\n\tZym2DeriveKey returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st == 0) {
        std::printf("\n\tKey is Derived successfully. Key Handle : %lu \n",
                    static_cast<unsigned long>(a.new_handle));
        // The key has already been derived and its handle printed, so kAttestationFailed doesn't
        // mean that no key exists.
        if (a.attestation &&
            verifyAttestation(session_handle, a.attestation, a.attestation_len) != 0)
            st = kAttestationFailed;
    }
    if (!amberward_error_code(st) && a.request_id != -1)
        print_cluster_error(static_cast<uint32_t>(a.request_id), nullptr, nullptr);
    cleanup_deriveKeyArgs(&s);
    return st;
}

}  // namespace keyutil
