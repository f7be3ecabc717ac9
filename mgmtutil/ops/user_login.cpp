// Login, create and change password: the password's transport encryption
// (the server's handshake key, else the device's PEK file; plain text on a
// zeroized partition) and the smart card's signature over the blob for
// the second factor, checked against the user's card key before a create
// or a password change is sent. The card link is closed after every
// second-factor step.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client_helpers.h"
#include "ops_common.h"
#include "scard_link.h"
#include "user_ops.h"
#include "zym2_sessions.h"
#include "zym2_status.h"
#include "zym2_user_attrs.h"

namespace amberw {

namespace {

// Turns a password into the blob the HSM receives and adds a card signature where a second factor
// is needed. Login, create and change password take the same path: type and factor words become
// codes, a Prepared is filled, and card_signature signs the finished blob, which must not change
// after that. Create and change reach the card through card_factor, which also loads the user's
// public key and checks the signature; login sends no key. The handshake key, nonce and login
// state are kept in the ServerConn.
constexpr uint32_t kCU = 1, kCO = 2, kAU = 5, kPreCO = 6;
constexpr uint8_t kFipsTwoFactor = 3, kZeroized = 255;
constexpr size_t kUserLoginBlobMax = 256, kRsaLen = 256;

// "1fa" 0, "2fa" 1, anything else -1.
int factor_word(const char *w) {
    if (w && std::strcmp(w, "1fa") == 0) return 0;
    if (w && std::strcmp(w, "2fa") == 0) return 1;
    return -1;
}

// A password blob and, for the second factor, the card's signature and
// the user's key block; wiped and freed when it goes.
struct Prepared {
    // Has 16 bytes more than the longest plain password, 272 in all, and transport_encrypt offers
    // that whole size to the encryption.
    uint8_t blob[kUserLoginBlobMax + 16] = {};
    uint32_t blob_len = 0;
    uint8_t *signature = nullptr;
    uint8_t key_block[kHsmRsaPubKeyLen] = {};
    bool has_key = false;
    // Runs on every way out of the commands, so an early return needs no cleanup of its own. The
    // signature is malloc memory owned by this object. A copy of a Prepared would free it twice,
    // which is why it is handed around by pointer.
    ~Prepared() {
        OPENSSL_cleanse(blob, sizeof blob);
        std::free(signature);
    }
};

// blob_len is the buffer's capacity on the way in and the encrypted length on the way out. The
// handshake key decides the route: one with a nonzero byte goes to encrypt_pswd2, otherwise
// encrypt_pswd is used. Both get the session's nonce by address. Returns 0 on success.
uint32_t transport_encrypt(ServerConn *s, const char *password, uint32_t len, Prepared *p) {
    p->blob_len = sizeof p->blob;
    if (!all_zero(s->handshake_key, sizeof s->handshake_key))
        return encrypt_pswd2(s->session_handle, password, len, p->blob, &p->blob_len,
                             s->handshake_key, sizeof s->handshake_key, &s->sess.nonce);
    return encrypt_pswd(s->session_handle, password, len, p->blob, &p->blob_len, &s->sess.nonce);
}

// Second factor wanted: "2fa", or any word in FIPS state 3 (with the
// warning for "1fa").
bool wants_factor(const ServerConn *s, int factor, const char *warning) {
    // State 3 overrides the word typed: "1fa" there prints the warning and still gives true. In
    // other states only "2fa" (1) gives true.
    if (partition_fips_state(s) == kFipsTwoFactor) {
        if (factor == 0) std::printf("%s\n", warning);
        return true;
    }
    return factor == 1;
}

// One card batch: the signature over the blob; NULL after the caller's
// message when the link or the card fails.
enum class CardStep { kOk, kNoLink, kNoSignature };
// Must run after the blob is final, since the signature covers exactly blob_len bytes. The end
// mark has to come before scard_shutdown, which returns at once without it. After a failed
// scard_init the shutdown also returns at once, because scard_init has done its own cleanup. On
// success p owns the signature.
CardStep card_signature(Prepared *p) {
    scard_first_command();
    CardStep step = CardStep::kOk;
    if (scard_init() != 0)
        step = CardStep::kNoLink;
    else if (!(p->signature = scard_get_signature(p->blob, p->blob_len)))
        step = CardStep::kNoSignature;
    scard_end_commands();
    scard_shutdown();
    return step;
}

}  // namespace

// Matching is exact and case-sensitive; PO, preCO and PRECO share code 6. 0 stands for null or an
// unknown word, and callers treat it as invalid.
uint32_t user_type_code(const char *w) {
    if (!w) return 0;
    if (!std::strcmp(w, "CU")) return kCU;
    if (!std::strcmp(w, "CO")) return kCO;
    if (!std::strcmp(w, "PO") || !std::strcmp(w, "preCO") || !std::strcmp(w, "PRECO"))
        return kPreCO;
    if (!std::strcmp(w, "AU")) return kAU;
    return 0;
}

// Fills out with two 256-byte big-endian fields, modulus then exponent, 512 bytes together. An
// exponent of 65537 becomes 253 zero bytes followed by 01 00 01. On success a non-null `key`
// receives the parsed key and the caller must free it; otherwise the key is freed here and *key is
// left alone. The results differ by cause: -1 for the file or the conversion, 255 for an
// unsuitable key, 253 when the numbers cannot be fetched.
int convert_rsa_pem_to_bytes(const char *pem_path, uint8_t out[kHsmRsaPubKeyLen], EVP_PKEY **key) {
    FILE *f = pem_path ? std::fopen(pem_path, "r") : nullptr;
    if (!f) {
        std::printf("Unable to open file %s\n\n", pem_path ? pem_path : "");
        return -1;
    }
    EVP_PKEY *k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!k) {
        std::printf("Invalid RSA public key\n");
        return 255;
    }
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        std::printf("EVP_PKEY_get1_RSA failed\n");
        EVP_PKEY_free(k);
        return 255;
    }
    BIGNUM *n = nullptr, *e = nullptr;
    int rc = 0;
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        std::printf("Memory allocation failed\n");
        rc = 253;
    } else if (BN_num_bytes(n) != static_cast<int>(kRsaLen) ||
               BN_num_bytes(e) > static_cast<int>(kRsaLen)) {
        std::printf("Invalid modulus length\n");
        rc = 255;
    } else if (BN_bn2binpad(n, out, kRsaLen) < 0 || BN_bn2binpad(e, out + kRsaLen, kRsaLen) < 0) {
        std::printf("Failed to convert bignumber to bin failed\n");
        rc = -1;
    }
    // BN_free accepts null, so this also covers a failure before n or e was set.
    BN_free(n);
    BN_free(e);
    if (rc != 0 || !key)
        EVP_PKEY_free(k);
    else
        *key = k;
    return rc;
}

// Checks an RSA signature with SHA-256; with no other setting OpenSSL uses PKCS#1 v1.5 padding.
// sig must point to 256 readable bytes, since no length comes with it. Returns 1 only for a match:
// a null argument, a failed allocation and an OpenSSL error all give 0, as a wrong signature does.
int verify_sc_signature(const uint8_t *data, size_t len, const uint8_t *sig, EVP_PKEY *key) {
    if (!data || !sig || !key) return 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                   EVP_DigestVerify(md.get(), sig, kRsaLen, data, len) == 1
               ? 1
               : 0;
}

int loginHSMCommand(ServerConn *s, const char *type, const char *name, const char *password,
                    const char *factor_text) {
    select_server(s);
    const uint32_t code = user_type_code(type);
    // AU has a code but cannot log in here, so it is refused together with unknown words.
    if (code == 0 || code == kAU) {
        std::printf(
            "loginHSM failed: invalid user type, supported user types are "
            "CO/CU/PO/PRECO/preCO\n");
        return -1;
    }
    const int factor = factor_word(factor_text);
    if (factor < 0) {
        std::printf("loginHSM failed: invalid dual factor type specified\n");
        return -1;
    }
    if (factor == 1 && code == kPreCO) {
        std::printf("loginHSM failed: 2FA is not supported for this usertype\n");
        return -1;
    }
    if (!name || !password) return -1;
    Prepared p;
    bool second = false;
    // Here the password itself becomes the blob, at most 255 bytes, without a terminator. The FIPS
    // state is already known to be 255, so the factor word alone decides about the card.
    if (partition_fips_state(s) == kZeroized) {
        const size_t len = strnlen(password, kUserLoginBlobMax);
        if (len >= kUserLoginBlobMax) {
            std::printf("loginHSM failed: Failed to copy password\n");
            return -1;
        }
        std::memcpy(p.blob, password, len);
        p.blob_len = static_cast<uint32_t>(len);
        second = factor == 1;
    } else {
        if (transport_encrypt(s, password,
                              static_cast<uint32_t>(strnlen(password, kUserLoginBlobMax)),
                              &p) != 0) {
            std::printf("loginHSM failed: password encryption failure\n");
            return -1;
        }
        // preCO is left out before wants_factor is asked, so state 3 neither demands a card from
        // it nor prints the warning.
        second = code != kPreCO &&
                 wants_factor(s, factor,
                              "Warning: Ignoring the option '1fa' as the partition is in fips "
                              "state 3");
    }
    if (second) {
        CardStep step = card_signature(&p);
        if (step == CardStep::kNoLink) {
            std::printf("loginHSM failed: scard initialize for dual factor failure\n");
            return -1;
        }
        if (step == CardStep::kNoSignature) {
            std::printf("loginHSM failed: unable to get signature for dual factor\n");
            return -1;
        }
    }
    // Without a second factor p.signature is still null, and that is what the call receives.
    uint32_t rc =
        Zym2LoginHSM2(s->session_handle, code, name, static_cast<uint32_t>(std::strlen(name)),
                      p.blob, p.blob_len, p.signature);
    if (rc != 0) {
        std::printf("loginHSM failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    // The session is marked only after the HSM accepted the login. snprintf cuts a long name to
    // the field and terminates it.
    s->sess.logged_in = 1;
    std::snprintf(s->sess.user_name, sizeof s->sess.user_name, "%s", name);
    std::snprintf(s->sess.user_type, sizeof s->sess.user_type, "%s", type);
    return 0;
}

namespace {

// The card key, the card's signature and its check, for create and change
// password; 0 or the operation's result after its message (prefix
// "createUser failed" or "changePswd failed").
struct FactorTexts {
    // Both callers fill this record by position, so a string moved or added here must move in
    // their lists too; the compiler would not notice two texts swapped.
    const char *no_key_file, *no_link, *no_memory, *bad_pem, *no_signature, *bad_signature;
    int no_signature_rc;
};

// The key file is read before the card is contacted, so a missing or unusable file fails at once
// instead of after the wait for the card utility. The check at the end catches a card that does
// not belong to the given key before any request is sent.
int card_factor(const char *key_file, Prepared *p, const FactorTexts &t) {
    if (!key_file) {
        std::printf("%s\n", t.no_key_file);
        return -1;
    }
    EVP_PKEY *key = nullptr;
    int rc = convert_rsa_pem_to_bytes(key_file, p->key_block, &key);
    if (rc != 0) {
        std::printf("%s\n", t.bad_pem);
        return rc;
    }
    // From here the key is freed on every return; before this line convert_rsa_pem_to_bytes has
    // already freed it on failure.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(key, EVP_PKEY_free);
    // Makes the caller pass key_block in its request; without it a null goes in.
    p->has_key = true;
    CardStep step = card_signature(p);
    if (step == CardStep::kNoLink) {
        std::printf("%s\n", t.no_link);
        return -1;
    }
    if (step == CardStep::kNoSignature) {
        std::printf("%s\n", t.no_signature);
        return t.no_signature_rc;
    }
    if (verify_sc_signature(p->blob, p->blob_len, p->signature, key) != 1) {
        std::printf("%s\n", t.bad_signature);
        return -1;
    }
    return 0;
}

}  // namespace

int createUserCommand(ServerConn *s, const char *type, const char *name, const char *password,
                      const char *factor_text, const char *sc_pubkey_file, int special_types,
                      const char *attr_file) {
    if (!s || !type || !name || !password || !factor_text) {
        std::printf("createUser failed: invalid arguments\n");
        return -1;
    }
    select_server(s);
    uint32_t code = user_type_code(type);
    // Without special_types only CU and CO remain. With it AU, preCO and PRECO are allowed as
    // well, but the word PO is turned down either way, although it shares preCO's code. Setting
    // code to 0 sends these cases to the common error below.
    if (!special_types && (code == kAU || code == kPreCO || !std::strcmp(type, "PO"))) code = 0;
    if (special_types && !std::strcmp(type, "PO")) code = 0;
    if (code == 0) {
        std::printf("createUser failed: invalid user type specified\n");
        return -1;
    }
    const int factor = factor_word(factor_text);
    if (factor < 0) {
        std::printf("createUser failed: invalid dual factor type specified\n");
        return -1;
    }
    if (factor == 1 && (code == kAU || code == kPreCO)) {
        std::printf("createUser failed: 2FA is not supported for this usertype\n");
        return -1;
    }
    uint8_t *tmpl = nullptr;
    uint32_t tmpl_len = 0;
    if (attr_file && read_user_attribute_file(attr_file, &tmpl, &tmpl_len, nullptr) != 0) {
        std::printf("\n\t Invalid template file passed\n");
        return -1;
    }
    // args only borrows the template, so it has to stay allocated until Zym2CreateUserWithArgs
    // returns. With no attr_file this holds null.
    std::unique_ptr<uint8_t, decltype(&std::free)> held_tmpl(tmpl, std::free);
    Prepared p;
    if (transport_encrypt(s, password, static_cast<uint32_t>(strnlen(password, kUserLoginBlobMax)),
                          &p) != 0) {
        std::printf("createUser failed: password encryption failed\n");
        return -1;
    }
    // Only CU and CO can need a card; for AU and preCO the FIPS state is not consulted, and "2fa"
    // was refused above.
    if ((code == kCU || code == kCO) &&
        wants_factor(s, factor,
                     "Warning: Ignoring the option '1fa' as the partition is in fips state 3")) {
        int rc = card_factor(sc_pubkey_file, &p,
                             {"createUser failed: smartcard public key file is missing",
                              "createUser failed: smart card initialize failed",
                              "createUser failed: memory allocation failure", "createUser failed",
                              "createUser failed: unable to get signature fordual factor",
                              "createUser failed: SmartCard signature verification failed", -5});
        if (rc != 0) return rc;
    }
    // The pointers lead into p and the template, which both outlive the call. Fields left at null
    // mean no key, signature or template.
    CreateUserArgs args{};
    args.handle = s->session_handle & kHandleMask;
    args.user_type = code;
    args.name = name;
    args.name_len = static_cast<uint32_t>(std::strlen(name));
    args.password = p.blob;
    args.password_len = p.blob_len;
    args.pubkey_block = p.has_key ? p.key_block : nullptr;
    args.signature_block = p.signature;
    args.attr_template = tmpl;
    args.template_len = tmpl_len;
    uint32_t rc = Zym2CreateUserWithArgs(&args);
    if (rc != 0) std::printf("createUser failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// The caller supplies both lengths, so name and password are not measured here. eidas only
// restricts the type to preCO and does not enter the request.
int change_passwd(ServerConn *s, const char *type, const char *name, uint32_t name_len,
                  const char *password, uint32_t password_len, const char *factor_text,
                  const char *sc_pubkey_file, int eidas) {
    select_server(s);
    const uint32_t code = user_type_code(type);
    if (code == 0 || code == kAU) {
        std::printf("changePswd failed: invalid user type specified\n");
        return -1;
    }
    const int factor = factor_word(factor_text);
    if (factor < 0) {
        std::printf("changePswd failed: invalid dual factor type specified\n");
        return -1;
    }
    if (eidas && code != kPreCO) {
        std::printf("changePswd failed: eIDAS option is valid only for PRECO usertype\n");
        return -1;
    }
    Prepared p;
    if (uint32_t rc = transport_encrypt(s, password, password_len, &p); rc != 0) {
        std::printf("changePswd failed: password encryption failure: %s\n", Zym2ResultAsString(rc));
        return -1;
    }
    // Asked for every type that got this far, preCO included. The blob being signed holds the new
    // password already encrypted.
    if (wants_factor(s, factor,
                     "Warning: Ignoring the option '1fa' as the partition isin fips state 3")) {
        int rc = card_factor(sc_pubkey_file, &p,
                             {"changePswd failed: smartcard public key file is missing",
                              "changePswd failed: scard initialize for dual factor failure",
                              "changePswd failed: memory allocation failure", "changePswd failed",
                              "changePswd failed: unable to get signature for dual factor",
                              "changePswd failed: SmartCard signature verification failed", -1});
        if (rc != 0) return rc;
    }
    ChangePasswordArgs args{};
    args.handle = s->session_handle;
    args.user_type = code;
    args.name = name;
    args.name_len = name_len;
    args.password = p.blob;
    args.password_len = p.blob_len;
    args.signature_block = p.signature;
    args.pubkey_block = p.has_key ? p.key_block : nullptr;
    uint32_t rc = ZymChangeUserPswd(&args);
    if (rc != 0) std::printf("changePswd failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

}  // namespace amberw
