// The parameter prompts of a test run, asked in a fixed order; each step
// applies to the test types its row names.
#include <initializer_list>

#include "harness.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "prompt_reader.h"
#include "run_setup.h"

namespace perftool {

namespace {

// Linear search over a short literal list. The list's storage lasts only for the call's full
// expression, so it must not be kept.
bool among(uint32_t type, std::initializer_list<uint32_t> types) {
    for (uint32_t t : types)
        if (t == type) return true;
    return false;
}

// Asks until `ok` accepts the number; `error` (a line) after each refusal.
// An answer that is not a number counts as `not_a_number` when one is
// given, else as refused.
template <typename Ok>
int ask(const char *prompt, Ok ok, const char *error, const int *not_a_number = nullptr) {
    // No retry limit: the loop ends with an accepted number, or with the InputEnded that
    // read_number throws at the end of input.
    for (;;) {
        say("%s", prompt);
        std::optional<int> v = read_number();
        // The substitute still goes through `ok`, so it must be a value that `ok` accepts.
        // Otherwise a non-numeric answer is refused like a wrong number.
        if (!v && not_a_number) v = *not_a_number;
        if (v && ok(*v)) return *v;
        // With a null `error` a refusal prints nothing extra and only the prompt comes again.
        // Callers that pass an empty prompt too wait silently for the next number.
        if (error) line(error);
    }
}

// Repeats the question until the first letter or digit of an answer is Y or N. The rest of the
// line is dropped, so "yes" is one answer and not three.
bool ask_yes(const char *prompt_line) {
    for (;;) {
        line(prompt_line);
        if (std::optional<bool> yes = yes_no(read_first_alnum())) return *yes;
    }
}

// Sets both hash_type and hash_length. Type 29 may choose from the whole table, any other caller
// only from its first six rows.
void ask_hash_type(RunParams *p, uint32_t type) {
    static const char *const kHashLines[] = {
        "    MD5_TYPE = 1",        "    SHA1_TYPE = 2",        "    SHA256_TYPE = 3 ",
        "    SHA384_TYPE = 4 ",    "    SHA512_TYPE = 5 ",     "    SHA224_TYPE = 6 ",
        "    SHA3_256_TYPE = 8 ",  "    SHA3_384_TYPE = 9 ",   "    SHA3_512_TYPE = 10 ",
        "    SHA3_224_TYPE = 11 ", "    SHAKE_128_TYPE = 12 ", "    SHAKE_256_TYPE = 13 "};
    const bool digest = type == 29;
    for (;;) {
        line(digest ? "Enter the hash type (1-6 or 8-13)" : "Enter the hash type (1-6)");
        // The first six rows are hash types 1 to 6, so the short menu is a prefix of the long one.
        // There is no row for 7, so twelve rows reach up to 13.
        for (int i = 0; i < (digest ? 12 : 6); ++i) line(kHashLines[i]);
        std::optional<int> v = read_number();
        // Must agree with the rows printed above: for type 29 the value 7 lies inside the range
        // but is refused, as it has no row.
        bool ok = v && (digest ? *v >= 1 && *v <= 13 && *v != 7 : *v >= 1 && *v <= 6);
        if (!ok) {
            line(digest ? "Error: Hash_type should be between 1 and 13, except 7"
                        : "Error: Hash_type should be between 1 and 6");
            continue;
        }
        p->hash_type = static_cast<uint32_t>(*v);
        p->hash_length = digest_length(p->hash_type);
        // Types 1 to 11 keep the fixed length from digest_length. The SHAKE types 12 and 13 have
        // an output of free length, so the typed length replaces it.
        if (*v < 12) return;
        say("Enter the hash length in bytes[1-%d]:", 8000);
        std::optional<int> n = read_number();
        if (n && *n >= 1 && *n <= 8000) {
            p->hash_length = static_cast<uint32_t>(*n);
            return;
        }
        // A refused length goes back to the hash type question, not just to the length. The
        // hash_type and hash_length set above are then overwritten by the next answer.
        line("ERROR in hash length");
    }
}

void ask_modulus(RunParams *p, uint32_t type) {
    // 1024 bits is offered only while fipsState is below 2. From 2 up the smallest accepted
    // modulus is 2048.
    if (settings().fipsState < 2)
        p->modulus_size = static_cast<uint32_t>(ask(
            "Enter mod size(1024/2048/3072/4096):",
            [](int v) { return v == 1024 || v == 2048 || v == 3072 || v == 4096; },
            "ERROR: Mod len should be 1024/2048/3072/4096"));
    else
        p->modulus_size = static_cast<uint32_t>(ask(
            "Enter server Key size(2048/3072/4096):",
            [](int v) { return v == 2048 || v == 3072 || v == 4096; },
            "ERROR: Key len should be 2048/3072/4096"));
    // Runs after the size is known. For these four types a 1024-bit modulus selects hash type 3,
    // which ask_hash_type lists as SHA256_TYPE; larger sizes leave hash_type as it was.
    if (p->modulus_size == 1024 && among(type, {17, 18, 26, 27})) p->hash_type = 3;
}

// The prompt lives in a local buffer, which is enough because `ask` returns before it goes away.
// Even the longest int fits into the 64 bytes.
int ask_packet(int max) {
    char prompt[64];
    std::snprintf(prompt, sizeof prompt, "Enter the size of the packet in bytes[1-%d]:", max);
    return ask(
        prompt, [max](int v) { return v >= 1 && v <= max; }, "ERROR in packet size");
}

}  // namespace

// Types 14 to 16 are left out on purpose of the ranges: type 14 has its own key size question in
// ask_run_params.
bool is_rsa_type(uint32_t type) {
    return (type >= 6 && type <= 13) || (type >= 17 && type <= 21) || type == 26 || type == 27;
}

// The order of the steps matters: later ones read key_type, key_size, hash_type and the local
// cipher set by earlier ones. On false, local_spawn_thread returns without clean_up_run, so no
// step here may make a key. Only type 31's packet size and type 2's lengths can give false; other
// refused answers are asked again.
bool ask_run_params(uint32_t type, uint32_t nb, RunParams *p) {
    if (among(type, {32, 33})) {
        say("Enter Key Type: \n\t\t0 - RSA\n\t\t1 - AES\n\t\t2 - 3DES\n");
        int index = ask(
            "", [](int v) { return v >= 0 && v <= 2; }, nullptr);
        // The menu index is turned into a key type code. The steps below test that code, not the
        // index: 0 leads to a modulus question, 31 to a key size question, and 21 to a fixed 192
        // bits.
        p->key_type = getKeyType(index);
    }
    if (type == 36) {
        line(
            "Enter Service Number: \n\t\t1 - BACKUP_BY_CO\n\t\t2 - CLONING\n\t\t3 - USER_MGMT\n\t\t"
            "4 - MISC_CO\n\t\t7 - SET_PARTITION_DATA\n\t\t8 - SET_ATTR_TRUSTED\n\t\t9 - "
            "SM_MGMT\n\t\t"
            "10 - USER_MGMT_EXTENDED");
        // An answer that is not a number becomes service 0, which the check accepts, so typing "x"
        // ends the question. The numbers 5 and 6 are refused and waited for again.
        const int zero = 0;
        p->service_number = static_cast<uint32_t>(ask(
            "", [](int v) { return v <= 4 || (v >= 7 && v <= 10); }, nullptr, &zero));
    }
    // Kept outside RunParams: it only steers the key size question and the choice of record_cipher
    // below.
    uint32_t cipher = 0;
    if (type == 15) {
        line("Enter Cipher Type: \n\t\t0 - AES\n\t\t1 - 3DES\n\t\t2 - AES-GCM");
        cipher = static_cast<uint32_t>(ask(
            "", [](int v) { return v >= 0 && v <= 2; }, nullptr));
    }
    if (!among(type, {5, 16, 34, 35, 36, 37, 41})) {
        p->token = ask_yes("Do you want to use Token key[y/n]") ? 1 : 0;
        if (p->token && among(type, {32, 33}) && settings().RunTime > 60) {
            settings().RunTime = 60;
            say("WARNING: Overrighting the test running time to %d Sec\n", 60);
        }
    }
    if (among(type, {0, 1, 2, 31}) || (among(type, {32, 33}) && p->key_type == 31))
        p->key_size = static_cast<uint32_t>(ask(
            "Enter the key size(128/192/256):",
            [](int v) { return v == 128 || v == 192 || v == 256; },
            "ERROR: Key len should be 128/192/256"));
    // Triple DES has one key size here, so nothing is asked. It must be set before record_cipher
    // is derived from key_size.
    if (type == 3 || (among(type, {32, 33}) && p->key_type == 21)) p->key_size = 192;
    // Cipher 1 (3DES) skips this question and leaves key_size as it was.
    if (type == 15 && cipher != 1)
        p->key_size = static_cast<uint32_t>(ask(
            "Enter the key size(128/256):", [](int v) { return v == 128 || v == 256; },
            "ERROR: Key len should be 128/256"));
    // First choice by key size: 256 gives 7, 192 gives 6, anything else 5. The lines below replace
    // it where the cipher is not plain AES.
    p->record_cipher = p->key_size == 256 ? 7 : p->key_size == 192 ? 6 : 5;
    // For type 15, 3DES takes 14 whatever the key size, and AES keeps the 5 or 7 from above.
    // AES-GCM with 256 bits goes from 7 to 6, and with 128 bits from 5 to 4.
    if (type == 15)
        p->record_cipher = cipher == 1   ? 14
                           : cipher == 2 ? (p->key_size == 256 ? 6 : 4)
                                         : p->record_cipher;
    // Type 3 has key_size 192, which gave 6 above; 14 is the same value type 15 uses for 3DES.
    if (type == 3) p->record_cipher = 14;
    if (type == 0) {
        line("Select the Mode:");
        line("\tCBC: 1");
        line("\tECB: 2");
        int mode = ask(
            "", [](int v) { return v == 1 || v == 2; },
            "ERROR: Cipher mode should either CBC or ECB ");
        // The stored value is not the menu number: CBC (1) is stored as 0, while ECB (2) stays 2.
        p->cipher_mode = mode == 1 ? 0 : 2;
    }
    if (type == 30 || type == 31) {
        line("Select MAC Operation:");
        line("\tSign: 0");
        line("\tVerify: 1");
        // An answer that is not a number counts as 0, so it selects Sign without an error line.
        const int zero = 0;
        p->mac_operation = static_cast<uint32_t>(ask(
            "", [](int v) { return v >= 0 && v <= 1; },
            "ERROR: Operation should be either Sign or Verify ", &zero));
    }
    if (is_rsa_type(type) || (among(type, {32, 33}) && p->key_type == 0)) ask_modulus(p, type);
    if (is_rsa_type(type)) {
        for (;;) {
            say("Do you want to use static key[y/n] (Make sure that KEK is available)?  ");
            std::optional<bool> yes = yes_no(read_first_alnum());
            if (!yes) continue;
            // For types 10, 11 and 21 "n" is explained and asked again, so only "y" leaves the
            // loop and static_key is 1 for them.
            if (!*yes && among(type, {10, 11, 21})) {
                line(
                    "Non-static key option is unsupported for non CRT test as HSM always "
                    "generates CRT components");
                continue;
            }
            p->static_key = *yes ? 1 : 0;
            break;
        }
    }
    if (type == 14) {
        if (settings().fipsState < 2)
            p->modulus_size = static_cast<uint32_t>(ask(
                "Enter server Key size(1024/2048/3072/4096):",
                [](int v) { return v == 1024 || v == 2048 || v == 3072 || v == 4096; },
                "ERROR: Key len should be 1024/2048/3072/4096"));
        else
            p->modulus_size = static_cast<uint32_t>(ask(
                "Enter server Key size(2048/3072/4096):",
                [](int v) { return v == 2048 || v == 3072 || v == 4096; },
                "ERROR: Key len should be 2048/3072/4096"));
    }
    if (type == 28) {
        for (;;) {
            say("Enter size (17 to 512):");
            std::optional<int> v = read_number();
            if (v && *v >= 17 && *v <= 512) {
                // This answer goes to the shared run state, not to RunParams like the others.
                run_shared().modexp_len = static_cast<uint32_t>(*v);
                break;
            }
            say("ERROR:  modexp should be in the range of 17 to 512");
        }
    }
    // Must come before the packet size question, whose limit for type 30 depends on hash_type.
    if (type == 29 || type == 30) ask_hash_type(p, type);
    if (among(type, {24, 25, 38, 39, 40})) {
        const char *prompt =
            type == 38 ? "Enter ECC CurveId (P256 - 1, P384 - 2, P256k1 - 3, P224 - 4, P521 - 5, "
                         "X25519 - 6):"
            : type <= 25
                ? "Enter ECC CurveId (P256 - 1, P384 - 2, P256k1 - 3, P224 - 4, P521 - 5, ED25519 "
                  "- 6):"
                : "Enter ECC CurveId (P256 - 1, P384 - 2, P256k1 - 3, P224 - 4, P521 - 5):";
        int answer = ask(
            prompt, [](int v) { return v >= 1 && v <= 6; },
            "ERROR: CurveId should be in the range of 1 to 6");
        // Maps the menu order to curve ids: 1 (P256) gives 2, 2 (P384) gives 3, 3 (P256k1) gives
        // 34, 4 (P224) gives 1 and 5 (P521) gives 4. Answer 6 is outside the table: 130 (X25519)
        // for type 38, 258 (ED25519) for types 24 and 25.
        static const uint32_t kCurveIds[5] = {2, 3, 34, 1, 4};
        p->curve = answer <= 5 ? kCurveIds[answer - 1] : type == 38 ? 130 : type <= 25 ? 258 : 0;
    }
    if (type == 41)
        p->run_word = ask(
            "Enter DRBG Mode (Instantiate - 1, Reseed  - 2, Generate - 3):",
            [](int v) { return v >= 1 && v <= 3; }, nullptr);
    if (among(type, {0, 1, 3, 15})) p->packet_size = static_cast<uint32_t>(ask_packet(16200));
    if (type == 30) {
        // The limit falls with the hash: types 1 to 3 allow 16200 bytes, 4 and 5 allow 16160, and
        // 6 allows 16192.
        const int max = p->hash_type <= 3 ? 16200 : p->hash_type <= 5 ? 16160 : 16192;
        p->packet_size = static_cast<uint32_t>(ask_packet(max));
    }
    if (type == 2) p->packet_size = static_cast<uint32_t>(ask_packet(14977));
    if (type == 31) {
        for (;;) {
            say("Enter the size of the packet in bytes[1-%d]:", 16000);
            std::optional<int> v = read_number();
            if (v && *v >= 1 && *v <= 16000) {
                p->packet_size = static_cast<uint32_t>(*v);
                break;
            }
            // A size from 16001 to 16200 ends the run, while other refused answers are asked
            // again. So 16100 returns false, but 0 or 20000 repeats the prompt.
            if (v && *v > 16000 && *v <= 16200) {
                say("ERROR in Data length. Max supported: %d\n", 16000);
                return false;
            }
            line("ERROR in packet size");
        }
    }
    // These lengths are asked once each: a value out of range ends the run instead of repeating
    // the question.
    if (type == 2) {
        say("Enter the nonce length in bytes[7-13]:");
        std::optional<int> n = read_number();
        if (!n || *n < 7 || *n > 13) return line("ERROR in nonce length"), false;
        p->nonce_length = static_cast<uint32_t>(*n);
        // Additional data is asked for only in blocking mode; otherwise aad_length stays as it
        // was.
        if (!nb) {
            say("Enter the aad length in bytes[0-1023]:");
            std::optional<int> a = read_number();
            if (a && (*a > 1023 || *a < 0)) return line("ERROR in aad length"), false;
            // Unlike the nonce and tag lengths, an answer that is not a number is taken here, as
            // length 0.
            p->aad_length = a ? static_cast<uint32_t>(*a) : 0;
        }
        say("Enter the tag length in bytes[4-16]:");
        std::optional<int> g = read_number();
        if (!g || *g < 4 || *g > 16) return line("ERROR in tag length"), false;
        p->tag_length = static_cast<uint32_t>(*g);
    }
    return true;
}

}  // namespace perftool
