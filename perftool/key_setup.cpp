// Key set-up and clean-up of a test run, on the main session with blocking
// calls. Handles made are recorded in run_shared() as soon as they exist,
// so that a step that ends the run leaves them to clean_up_run.
#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "quorum_flow.h"
#include "rsa_test_keys.h"
#include "run_setup.h"
#include "tests_ecc.h"
#include "tests_mgmt.h"
#include "tests_tls.h"
#include "zym2_crypto_pk.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"
#include "zym2_wrap.h"

namespace perftool {

namespace {

// Counted as success by made(), next to 0, so a key created with this status is kept and the run
// goes on.
constexpr StatusCode kPartialSuccess = 0x30000081;
constexpr uint32_t kKek = 4, kMechAesKwp = 4241;
constexpr int32_t kExponent = 65537;

// Meant for calls that create keys. The context, signing and encryption calls here accept only 0.
bool made(StatusCode rc) {
    return rc == 0 || rc == kPartialSuccess;
}

uint32_t session() {
    return settings().main_session_handle;
}

// A null result means the table has no key of that size; static_rsa_keys then gives up before it
// creates anything.
const RsaTestKey *test_key(uint32_t bits) {
    for (const RsaTestKey &k : kRsaTestKeys)
        if (k.bits == bits) return &k;
    return nullptr;
}

// Turns the tool's curve number into the NID that key generation takes, so 2 becomes 415. 0 marks
// an unknown curve, which ec_keys refuses before it generates a key.
uint32_t curve_nid(uint32_t curve) {
    switch (curve) {
        case 1:
            return 713;  // P-224
        case 2:
            return 415;  // P-256
        case 3:
            return 715;  // P-384
        case 4:
            return 716;  // P-521
        case 34:
            return 714;  // secp256k1
        case 130:
            return 1034;  // X25519
        case 258:
            return 1087;  // Ed25519
        default:
            return 0;
    }
}

// Creates the public key from the table's modulus first, then imports the matching private key. If
// the import fails, the public handle stays in run_shared() and clean_up_run deletes it.
bool static_rsa_keys(uint32_t type, const RunParams &p) {
    RunShared &r = run_shared();
    const RsaTestKey *k = test_key(p.modulus_size);
    if (!k) return false;
    // With M-of-N on, the public key gets an M value of 2, otherwise 1. A 2048-bit modulus gives
    // 256 bytes.
    const uint32_t m_value = settings().mofn ? 2 : 1, bytes = p.modulus_size / 8;
    StatusCode rc =
        Zym2CreatePublicKey4(session(), 0, bytes, kExponent, 0, 0, nullptr, 0, nullptr, k->modulus,
                             bytes, nullptr, 0, nullptr, 0, m_value, "rsa", 3, p.token, 0, nullptr,
                             0, &r.Public, nullptr, nullptr, nullptr);
    if (!made(rc)) {
        say("\nZym2CreatePublicKey4 returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return false;
    }
    say("\nPublic Key Handle: %llu \n", static_cast<unsigned long long>(r.Public));
    // These types import modulus and exponent as one block of twice the modulus length, 512 bytes
    // for 2048 bits. The other types import the DER form with its own length.
    const bool non_crt = type == 10 || type == 11 || type == 21;
    uint8_t scratch[16] = {};
    rc = non_crt ? Zym2ImportKey(session(), 0, 2, k->modulus_and_exponent, 2 * bytes, 0, kExponent,
                                 p.modulus_size, 0, nullptr, 0, nullptr, 0, nullptr, 0, "rsa", 3,
                                 scratch, kMechAesKwp, p.token, kKek, &r.Private)
                 : Zym2ImportKey(session(), 0, 0, k->der, static_cast<uint32_t>(k->der_len),
                                 static_cast<int32_t>(bytes * 5 / 2), kExponent, p.modulus_size, 0,
                                 nullptr, 0, nullptr, 0, nullptr, 0, "rsa", 3, scratch, kMechAesKwp,
                                 p.token, kKek, &r.Private);
    if (!made(rc)) {
        // Zero means "no key" to clean_up_run, so a failed import leaves nothing there to delete.
        r.Private = 0;
        say("\nZym2ImportKey returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return false;
    }
    say("\nPrivate Key Unwrapped.  Key Handle: %llu \n",
        static_cast<unsigned long long>(r.Private));
    return true;
}

// Generates the pair straight into run_shared(). Key type 0 (RSA) uses `bits` and the fixed
// exponent; ec_keys passes type 3 with 0 bits and a curve NID, and then the exponent goes in as 0
// too.
bool key_pair(uint32_t key_type, uint32_t bits, uint32_t curve, const char *pub_label,
              const char *priv_label, const RunParams &p) {
    RunShared &r = run_shared();
    const uint16_t quorum_users[1] = {4};
    // Only RSA pairs come under the quorum: one listed user and an M value of 2. An EC pair keeps
    // M value 1 and no user list, even when M-of-N is on.
    const bool mofn = settings().mofn && key_type == 0;
    const uint32_t m_value = mofn ? 2 : 1;
    StatusCode rc = Zym2GenerateKeyPair6(
        session(), key_type, bits, key_type == 0 ? kExponent : 0, curve, 0, nullptr, 0, nullptr,
        nullptr, 0, mofn ? quorum_users : nullptr, mofn ? 1 : 0, m_value,
        static_cast<uint8_t>(m_value), pub_label, static_cast<uint32_t>(std::strlen(pub_label)),
        priv_label, static_cast<uint32_t>(std::strlen(priv_label)), p.token, 1, nullptr, 0, nullptr,
        0, &r.Public, &r.Private, nullptr, nullptr, nullptr, nullptr);
    if (made(rc)) return true;
    // Both handles are cleared together, so clean_up_run never acts on half a pair.
    r.Public = r.Private = 0;
    return false;
}

// Prepares in r.signature what the workers' operation needs as input: a signature for the verify
// test (18), a ciphertext for the decrypt tests (19, 21, 27). It needs the pair in run_shared().
// Other types make no SDK call and succeed.
bool prepare_rsa_inputs(uint32_t type, const RunParams &p) {
    RunShared &r = run_shared();
    const uint16_t m = static_cast<uint16_t>(p.modulus_size / 8);
    // The message is the first `l` bytes of Msg. The longest digest is 64 bytes, so it stays
    // within the 80 bytes there; hash type 3, for example, gives 32.
    const uint16_t l = static_cast<uint16_t>(digest_length(p.hash_type));
    const uint8_t *msg = settings().Msg;
    StatusCode rc = 0;
    const char *failed = nullptr;
    if (type == 18) {
        rc = Zym2Pkcs1v22Sign(session(), 0, r.Private, 3, p.hash_type, 1, m, l, msg, r.signature,
                              nullptr);
        failed = "Zym2Pkcs1v22Sign is failed %s \n";
    } else if (type == 19 || type == 21 || type == 20) {
        // All three types need the block type, but 20 encrypts in the test itself and so gets no
        // ciphertext here.
        r.block_type = 1;
        if (type != 20)
            rc = Zym2Pkcs1v15Enc(session(), 0, r.Public, 1, m, l, msg, r.signature, nullptr);
        failed = "Zym2Pkcs1v15Enc is failed %s \n";
    } else if (type == 27) {
        rc = Zym2Pkcs1v22Enc(session(), 0, r.Public, 2, p.hash_type, 1, m, l, msg, r.signature,
                             nullptr);
        failed = "Zym2Pkcs1v22Enc is failed %s \n";
    }
    // `failed` is null only when no call was made, and then rc is still 0, so a null format never
    // reaches say().
    if (rc) say(failed, Zym2ResultAsString(rc));
    return rc == 0;
}

// Makes the EC pair, then the base points, then the verify input. Each step uses the private
// handle of the first, and a later failure leaves the pair to clean_up_run.
bool ec_keys(uint32_t type, const RunParams &p) {
    RunShared &r = run_shared();
    // The EdDSA calls' variant word: pure Ed25519 (the SDK's variant 0).
    r.ed25519_type = ZYM2_EDDSA_PURE;
    // The curve test comes first, so an unknown curve never reaches key generation.
    if (!curve_nid(p.curve) ||
        !key_pair(3, 0, curve_nid(p.curve), "Pacerate PublicKey", "Pacerate PrivateKey", p)) {
        line("Can not generate ECC Key Pair");
        return false;
    }
    // X25519 (130) and Ed25519 (258) skip the base-point step.
    if (p.curve != 130 && p.curve != 258 && update_ecc_curve_points(r.Private, p.curve)) {
        line("PointMul failed on base points of curve");
        return false;
    }
    // Only the verify test needs a further step on the main thread. Ed25519 takes the EdDSA call,
    // which also gets the variant word set above.
    if (type != 25) return true;
    StatusCode rc = p.curve == 258 ? main_thread_eddsa_verify_init(p.curve, r.Private, p.hash_type,
                                                                   r.ed25519_type)
                                   : main_thread_ecdsa_verify_init(p.curve, r.Private, p.hash_type);
    if (rc) say("ecdsa verify init failed %d\n", static_cast<int>(rc));
    return rc == 0;
}

// A MAC key (`mac`) may sign and verify, which a secret key's default
// usages leave out.
bool symmetric_key(uint32_t key_type, uint32_t bytes, const char *label, const RunParams &p,
                   bool mac = false) {
    TemplateExtras extras{};
    // Passed to the SDK only for a MAC key; for other keys the call gets null and the default
    // usages stay.
    extras.sign = extras.verify = 1;
    StatusCode rc = Zym2GenerateSymmetricKey5(
        session(), key_type, bytes, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, label,
        static_cast<uint32_t>(std::strlen(label)), p.token, 1, mac ? &extras : nullptr,
        &run_shared().SymKey, nullptr, nullptr, nullptr, nullptr);
    if (made(rc)) return true;
    run_shared().SymKey = 0;
    if (key_type == 16)
        say("Zym2GenerateSymmetricKey5 is failed %s \n", Zym2ResultAsString(rc));
    else
        say("Can not generate symmetric key with error 0x%02x : %s \n", rc, Zym2ResultAsString(rc));
    return false;
}

// The handshake test's server key, its context and the pre-master that
// the server key's public half encrypts.
bool server_full_setup(const RunParams &p) {
    // The private half goes to key_handle, not Private, which is why clean_up_run has its own
    // branch for type 14.
    RunShared &r = run_shared();
    StatusCode rc = Zym2GenerateKeyPair6(
        session(), 0, p.modulus_size, kExponent, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
        1, 1, "PublicKey", 9, "PrivateKey", 10, p.token, 1, nullptr, 0, nullptr, 0, &r.Public,
        &r.key_handle, nullptr, nullptr, nullptr, nullptr);
    if (!made(rc)) {
        r.Public = r.key_handle = 0;
        say("\n\tZym2GenerateKeyPair6 returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return false;
    }
    rc = Zym2AllocContext(session(), 0, &r.server_context_handle);
    if (rc) {
        // Cleared so that clean_up_run does not free a context that was never allocated. The key
        // pair stays recorded and is still deleted.
        r.server_context_handle = 0;
        say("Context Allocation failed: %d %s\n", static_cast<int>(rc), Zym2ResultAsString(rc));
        return false;
    }
    // The ciphertext is as long as the modulus, and enc_premaster_secret has 512 bytes, which is
    // enough for 4096 bits.
    rc =
        Zym2Pkcs1v15Enc(session(), 0, r.Public, 1, static_cast<uint16_t>(p.modulus_size / 8),
                        sizeof kPremasterSecret, kPremasterSecret, r.enc_premaster_secret, nullptr);
    if (rc) {
        say("Pre Master Secret Encryption failed: %d %s\n", static_cast<int>(rc),
            Zym2ResultAsString(rc));
        return false;
    }
    return true;
}

// Types whose pair sits in Public and Private. A new type that calls key_pair must be added here
// too, or its keys outlive the run.
bool deletes_pair(uint32_t type) {
    return is_rsa_type(type) || (type >= 22 && type <= 25) || (type >= 38 && type <= 40);
}

}  // namespace

// Picks the key set-up by test type. False means the run cannot start; the caller still needs
// clean_up_run for handles already recorded. A type without a branch needs no key here and
// succeeds.
bool set_up_keys(uint32_t type, RunParams *p) {
    if (is_rsa_type(type)) {
        if (p->static_key) {
            if (!static_rsa_keys(type, *p)) return false;
        } else if (!key_pair(0, p->modulus_size, 0, "Zym2 Public key", "Zym2 Private Key", *p)) {
            line("Can not generate Key Pair");
            return false;
        }
        // Has to follow key creation, since it takes the private handle, and comes before the
        // inputs because type 18 signs with that key.
        if (settings().mofn) quorum_flow(settings().quorum_dir, run_shared().Private);
        return prepare_rsa_inputs(type, *p);
    }
    if (type == 24 || type == 25 || (type >= 38 && type <= 40)) return ec_keys(type, *p);
    if (type == 14) return server_full_setup(*p);
    if (type == 30) return symmetric_key(16, 32, "rc4", *p, true);
    // key_size is in bits, so 256 asks for 32 bytes. Only type 31 (CMAC) gets the MAC usages.
    if (type <= 2 || type == 31)
        return symmetric_key(31, p->key_size / 8, "KEY_TYPE_AES", *p, type == 31);
    if (type == 3) return symmetric_key(21, 24, "KEY_TYPE_DES3", *p);
    if (type == 4) return symmetric_key(18, 40, "KEY_TYPE_RC4", *p);
    return true;
}

// Must get the same type as set_up_keys, because the type decides which handles are looked at.
// Handles are zeroed once released, so a second call does not release them again.
void clean_up_run(uint32_t type) {
    RunShared &r = run_shared();
    // Skips a zero handle, so it also works after a set-up that stopped halfway.
    auto drop = [](uint64_t &handle) {
        if (handle) Zym2DeleteKey(settings().main_session_handle, handle);
        handle = 0;
    };
    if (deletes_pair(type)) {
        drop(r.Public);
        drop(r.Private);
    }
    // Matches the types for which set_up_keys calls symmetric_key.
    if (type <= 4 || type == 30 || type == 31) drop(r.SymKey);
    if (type == 14) {
        drop(r.key_handle);
        drop(r.Public);
        if (r.server_context_handle)
            Zym2FreeContext(settings().main_session_handle, 0, r.server_context_handle);
        r.server_context_handle = 0;
    }
    if (type == 14 || type == 15) free_ssl_contexts(kMaxSslContexts);
    // set_up_keys records no handle for the key generation and import tests; their keys are
    // deleted from a list instead.
    if (type == 32 || type == 33) delete_listed_keys();
}

}  // namespace perftool
