// atomicGenAndWrapSymKey and atomicGenAndWrapASymKey: a new key made on
// the HSM and, in the same request, wrapped with the user's RSA public key
// (RSA-AES, the OAEP hash from "-ht"); the wrapped bytes go to a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "atomic_wrap.h"
#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "crypto_help_texts.h"
#include "file_buffers.h"
#include "key_request_rules.h"
#include "key_tables.h"
#include "option_scan.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_derive.h"
#include "zym2_helpers.h"
#include "zym2_keygen.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Parses the options of two shell commands, has the HSM create a key or key pair and wrap it in
// one request, and stores the results in files. Both commands take the same path: an option table
// fills AtomicArgs, the checks decide between help and going on, prepare and fill_attrs build a
// zeroed KeyGenArgs, and after the call the wrapped bytes, the attestation and the attributes are
// handled before the cluster wait. The request record only borrows memory from AtomicArgs and
// Buffers, so both must outlive the call.
constexpr uint32_t kKeyBufLen = 8192, kAttrBufLen = 4500, kGenAttestLen = 952;
constexpr uint32_t kSymWrappedLen = 4096, kPairWrappedLen = 6256;
constexpr uint32_t kBlockHeader = 12;  // an attribute block's header
constexpr StatusCode kUndecodable = 0x44400084, kWrapKeyUnreadable = 0x44400115,
                     kWriteFailed = 0x40000224, kOpenFailed = 0x40000229, kOutOfBounds = 0x44400085;

// Owns label and id, which the destructor frees; the other pointers refer to the command's
// argument words. Pass it by reference, since a copy would free the two strings twice.
struct AtomicArgs {
    uint32_t key_type = 0, size = 0, modulus = 0, curve = 0, hash_type = 2;
    int32_t exponent = 0;
    char *label = nullptr, *id = nullptr;
    const char *in = nullptr, *out = nullptr, *attr_file = nullptr, *priv_attr_file = nullptr;
    uint16_t users[8] = {};
    uint8_t user_count = 0;
    uint32_t manage_m = 1, use_m = 1;
    bool session = false, parkable = false, attest = false;
    bool m_value = false, manage_given = false, use_given = false, curve_bad = false;
    bool m_value_refused = false;  // the pair's "-m_value" out of range ends the command
    StatusCode status = 0;         // 0x44400084 after an undecodable number
    WaitOptions wait;
    ~AtomicArgs() {
        std::free(label);
        std::free(id);
    }
};
// The table callbacks capture nothing, so their state arrives as the void pointer given to
// scan_options, which must be an AtomicArgs.
AtomicArgs &args_of(void *a) {
    return *static_cast<AtomicArgs *>(a);
}

// The length is dropped here; fill_attrs measures the string again.
int store_text(char **field, const char *v) {
    uint32_t len = 0;
    return readArgAsString(v, field, &len);
}

// Digits only up to `max`; else the decode line and status 0x44400084.
int m_digits(AtomicArgs &a, const char *v, uint64_t max, const char *option, uint32_t *out) {
    // The limit is tested after each digit, so n is at most 4294967295 before the next
    // multiplication and cannot overflow 64 bits. With max 255, "256" passes 2 and 25 and fails at
    // 256.
    uint64_t n = 0;
    bool ok = *v != '\0';
    for (const char *p = v; *p && ok; ++p) {
        ok = *p >= '0' && *p <= '9';
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        ok = ok && n <= max;
    }
    if (!ok) {
        std::printf("\n\tError: Not able to decode (%s) argument.", option);
        a.status = kUndecodable;
        return 0;
    }
    *out = static_cast<uint32_t>(n);
    // A number that decodes but fails the validator also gives 0, yet leaves status alone and out
    // already written; pair_m_value relies on that difference.
    return validate_m_value(*out) == 0;
}

// The body becomes a captureless lambda with p as the AtomicArgs and v as the option's value; it
// returns nonzero to accept. A comma outside parentheses in the body would split the macro
// argument.
#define ATOMIC_ROW(word, kind, occurs, body)                                                      \
    {                                                                                             \
        word, OptKind::kind, Occurs::occurs, [](void *p, const char *v) { body }, OnBad::kHelp, 0 \
    }

// Positions matter: kPairRows copies rows from here by index, leaving out 7 ("-m_value"), 15
// ("-s") and 16 ("-attr_file"). Add new rows at the end, or adjust the indexes there.
const OptionRow kSharedRows[] = {
    ATOMIC_ROW("-l", kValue, kOnce, (void)v; return store_text(&args_of(p).label, v);),
    ATOMIC_ROW("-id", kValue, kOnce, return store_text(&args_of(p).id, v);),
    ATOMIC_ROW("-in", kValue, kOnce, args_of(p).in = v; return 1;),
    ATOMIC_ROW("-out", kValue, kOnce, args_of(p).out = v; return 1;),
    ATOMIC_ROW("-ht", kValue, kOnce, return readIntegerArg(v, &args_of(p).hash_type);),
    ATOMIC_ROW(
        "-u", kValue, kOnce, AtomicArgs &a = args_of(p);
        if (read_user_ids_from_string(v, a.users, &a.user_count) != 0) {
            std::printf("\n\tInvalid user-id(s).\r");
            return 0;
        } return 1;),
    ATOMIC_ROW("-sess", kFlag, kRepeatable, (void)v; args_of(p).session = true; return 1;),
    ATOMIC_ROW("-m_value", kValue, kOnce, AtomicArgs &a = args_of(p); a.m_value = true;
               if (!m_digits(a, v, 4294967295u, "-m_value", &a.manage_m)) return 0;
               a.use_m = a.manage_m; return 1;),
    ATOMIC_ROW("-manage_key_mvalue", kValue, kOnce, AtomicArgs &a = args_of(p);
               a.manage_given = true;
               return m_digits(a, v, 4294967295u, "-manage_key_mvalue", &a.manage_m);),
    ATOMIC_ROW("-use_key_mvalue", kValue, kOnce, AtomicArgs &a = args_of(p); a.use_given = true;
               return m_digits(a, v, 255, "-use_key_mvalue", &a.use_m);),
    ATOMIC_ROW("-parkable", kFlag, kOnce, (void)v; args_of(p).parkable = true; return 1;),
    ATOMIC_ROW("-attest", kFlag, kRepeatable, (void)v; args_of(p).attest = true; return 1;),
    ATOMIC_ROW("-min_srv", kValue, kOnce, return store_min_srv(&args_of(p).wait, v);),
    ATOMIC_ROW("-timeout", kValue, kOnce, return store_timeout(&args_of(p).wait, v);),
    ATOMIC_ROW("-t", kValue, kOnce, return readIntegerArg(v, &args_of(p).key_type);),
    ATOMIC_ROW("-s", kValue, kOnce, return readIntegerArg(v, &args_of(p).size);),
    ATOMIC_ROW("-attr_file", kValue, kOnce, args_of(p).attr_file = v; return 1;),
};
constexpr OptionTable kSymOptions = option_table(kSharedRows);

// The pair's "-m_value": a value the M-value validator refuses ends the
// command with its range line instead of the help.
int pair_m_value(void *p, const char *v) {
    AtomicArgs &a = args_of(p);
    a.m_value = true;
    // Status is cleared for the call so that a nonzero value afterwards can only come from this
    // option; both failures return 0 from m_digits and could not be told apart otherwise.
    const StatusCode before = a.status;
    a.status = 0;
    const int stored = m_digits(a, v, 4294967295u, "-m_value", &a.manage_m);
    const bool undecodable = a.status != 0;
    // Puts back an error that an earlier option may have left.
    if (!undecodable) a.status = before;
    if (stored) {
        a.use_m = a.manage_m;
        return 1;
    }
    if (!undecodable) {
        std::printf("\n\tError: Invalid m_value.");
        std::printf("\n\tValid m_value range is 1 to %d\n", 8);
        a.m_value_refused = true;
    }
    return 0;
}

// Index 7 gives way to the pair's own "-m_value" row. "-attr_file" has no row because
// take_attr_files removes it, with its two paths, before the scan.
const OptionRow kPairRows[] = {
    kSharedRows[0],
    kSharedRows[1],
    kSharedRows[2],
    kSharedRows[3],
    kSharedRows[4],
    kSharedRows[5],
    kSharedRows[6],
    {"-m_value", OptKind::kValue, Occurs::kOnce, &pair_m_value, OnBad::kHelp, 0},
    kSharedRows[8],
    kSharedRows[9],
    kSharedRows[10],
    kSharedRows[11],
    kSharedRows[12],
    kSharedRows[13],
    kSharedRows[14],
    ATOMIC_ROW("-m", kValue, kOnce, return readIntegerArg(v, &args_of(p).modulus);),
    ATOMIC_ROW("-e", kValue, kOnce,
               return validateReadPublicExponentIntegerArg(v, &args_of(p).exponent);),
    ATOMIC_ROW(
        "-i", kValue, kOnce, AtomicArgs &a = args_of(p); if (readIntegerArg(v, &a.curve)) return 1;
        std::printf("\n\tError: Invalid EC Curve ID %s\n", v); a.curve_bad = true; return 1;),
};
constexpr OptionTable kPairOptions = option_table(kPairRows);

// The shared-user check: a manage-key M value of 0 always fails it.
bool shared_users_ok(const AtomicArgs &a) {
    // The caller counts as one approver, so an M value of 3 needs two shared users. Zero is tested
    // first because manage_m - 1 is unsigned and would wrap.
    if ((a.m_value || a.manage_given) && (a.manage_m == 0 || a.user_count < a.manage_m - 1))
        return false;
    // Adding 1 on the left avoids that wrap. A use value that came from "-m_value" equals manage_m
    // and is already covered above.
    if (a.use_given && a.user_count + 1 < a.use_m) return false;
    return true;
}

// Passes an earlier help decision through, and prints its line even when help is already due,
// unlike missing.
bool shared_user_check(const AtomicArgs &a, bool help) {
    if (shared_users_ok(a)) return help;
    std::printf("\n\tError: Invalid shared user list");
    return true;
}

bool missing(const char *line, bool *help) {
    // Only the first problem is named: once help is due, further missing options stay silent.
    if (*help) return false;
    std::printf("%s", line);
    *help = true;
    return true;
}

// The attribute set of a new key from the options.
void fill_attrs(KeyAttrSet &s, const AtomicArgs &a) {
    // Label, id and user list are borrowed from the arguments, not copied, so they must stay alive
    // until the request has returned.
    s.label = a.label;
    s.label_len = a.label ? static_cast<uint32_t>(std::strlen(a.label)) : 0;
    s.id = reinterpret_cast<const uint8_t *>(a.id);
    s.id_len = a.id ? static_cast<uint32_t>(std::strlen(a.id)) : 0;
    s.user_ids = a.user_count ? a.users : nullptr;
    s.user_count = a.user_count;
    s.token = a.session ? 0 : 1;
    s.extractable = 0;
    s.manage_m_value = a.manage_m;
    // "-use_key_mvalue" is held to 255 by m_digits, so the cast keeps its value; one from
    // "-m_value" depends on the range validate_m_value accepts.
    s.use_key_m_value = static_cast<uint8_t>(a.use_m);
    s.ext_attr1 = a.parkable ? 2 : 0;
    s.splittable = 0xFF;
    s.is_split = 0xFF;
}

// Buffers of one request, freed with it.
struct Buffers {
    // The record gets raw pointers to these arrays and to wrapped_len and offset themselves, so
    // the object must stay in place while the record is in use. attest and attrs stay null unless
    // their option was given.
    std::unique_ptr<uint8_t[]> wrapping{new uint8_t[kKeyBufLen]()};
    std::unique_ptr<uint8_t[]> wrapped{new uint8_t[kKeyBufLen]()};
    std::unique_ptr<uint8_t[]> attest, attrs;
    uint32_t wrapping_len = 0, wrapped_len = 0, offset = 0, attrs_len = kAttrBufLen;
};

// The wrapping key, the output and attribute buffers into the record: 0 or
// the status after its line.
StatusCode prepare(const AtomicArgs &a, uint32_t wrapped_len, Buffers *b, KeyGenArgs *r) {
    // Expects a zeroed record, because the attestation and attribute fields are written only when
    // asked for; otherwise they keep their null and zero values.
    if (a.attest) {
        b->attest.reset(new uint8_t[kGenAttestLen]());
        r->attestation = b->attest.get();
        r->attestation_len = kGenAttestLen;
    }
    r->wrap_hash_type = static_cast<uint8_t>(a.hash_type);
    // An empty file is refused like an unreadable one, before any request is sent.
    if (read_file(a.in, b->wrapping.get(), kKeyBufLen, &b->wrapping_len) != 0 ||
        b->wrapping_len == 0) {
        std::printf("Failed to read wrapping key file ");
        return kWrapKeyUnreadable;
    }
    // Announces the command's own limit, 4096 or 6256 bytes, both within the 8192 allocated. The
    // request gets this field by pointer, and write_wrapped later takes it as the length of the
    // result.
    b->wrapped_len = wrapped_len;
    r->wrap.wrapping_key = b->wrapping.get();
    r->wrap.wrapping_key_len = b->wrapping_len;
    r->wrap.wrapped_key = b->wrapped.get();
    r->wrap.wrapped_key_len = &b->wrapped_len;
    r->wrap.wrapped_key_offset = &b->offset;
    r->session = session_handle;
    if (a.attr_file) {
        r->flags = KEYGEN_RETURN_ATTRIBUTES;
        b->attrs.reset(new uint8_t[kAttrBufLen]());
        r->attr_buf = b->attrs.get();
        r->attr_buf_len = kAttrBufLen;
    }
    return 0;
}

// The wrapped key at its offset into the output file: 0, or 0x40000224
// after the line. The bytes must lie inside the output buffer.
StatusCode write_wrapped(const AtomicArgs &a, const Buffers &b) {
    // The offset is tested first so that the subtraction cannot wrap. At offset 8000 there are 192
    // bytes left, so a length of 300 is refused without touching the output file.
    if (b.offset > kKeyBufLen || b.wrapped_len > kKeyBufLen - b.offset ||
        !WriteBinaryFile(a.out, b.wrapped.get() + b.offset, b.wrapped_len)) {
        std::printf("\n\tFailed to write Wrapped Key to a file.");
        return kWriteFailed;
    }
    std::printf("\n\tWrapped Key written to file \"%s\"\n", a.out);
    return 0;
}

// One attribute block dumped to a file opened "w+": 0, or 0x40000229.
StatusCode dump_attributes(const char *path, const uint8_t *block, uint32_t len) {
    FILE *f = std::fopen(path, "w+");
    if (!f) {
        std::printf("Failed to open file\n ");
        return kOpenFailed;
    }
    dumpAttribute_utils(f, block, len, attr_type_to_name(OBJ_ATTR_ALL));
    std::fclose(f);
    return 0;
}

// Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or more
// would reach the sign bit.
uint32_t be32_at(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool mutually_exclusive(const AtomicArgs &a) {
    // Goes by which options were given, not by their values, so equal values conflict too.
    if (!a.m_value || !(a.manage_given || a.use_given)) return false;
    std::printf(
        "\n\t Error: -m_value and -manage_key_mvalue,-use_key_mvalue are mutually "
        "exclusive \r");
    return true;
}

bool sym_checks(const OptionTable &t, const ScanResult &r, AtomicArgs &a) {
    bool help = r.help || mutually_exclusive(a);
    help = shared_user_check(a, help);
    if (!option_seen(t, r, "-t")) missing("\n\tError: Key type (-t) is missing.", &help);
    if (!option_seen(t, r, "-s")) missing("\n\tError: Key size (-s) is missing.", &help);
    if (!a.label) missing("\n\tError: Key label (-l) is missing.", &help);
    if (!a.in) missing("\n\tError: WrappingKey (-in) is missing.", &help);
    if (!a.out) missing("\n\tError: WrappedKey (-out) is missing.", &help);
    if (a.session && a.user_count) {
        std::printf("\n\tError: sharing session keys is not allowed");
        help = true;
    }
    // The type is judged only when nothing else was wrong, so a missing "-t" is not reported a
    // second time as an invalid type.
    if (!help && a.key_type != kTypeGenericSecret && a.key_type != kTypeDes3 &&
        a.key_type != kTypeAes) {
        std::printf("\n\tError: Invalid Key type.");
        help = true;
    }
    // The wait rules stand on the left of the || so that they run even when help is already due.
    return apply_wait_rules(a.session, &a.wait) || help;
}

// The pair's key-type rules: RSA -m and -e, DSA -m, ECC -i, with the
// modulus rules of the pair commands.
bool pair_type_checks(const OptionTable &t, const ScanResult &r, const AtomicArgs &a) {
    // True means the help is due. A wrong mix of options, such as type 1 with "-m", "-e" and "-i",
    // returns without a line of its own; only a refused modulus reaches the message at the end.
    const bool m = option_seen(t, r, "-m"), e = option_seen(t, r, "-e"),
               i = option_seen(t, r, "-i");
    const bool fips = fipsState != 0;
    switch (a.key_type) {
        case 1:
            if (!m || !e || i) return true;
            if (rsa_modulus_ok(a.modulus, fips)) return false;
            break;
        case 2:
            if (!m || e || i) return true;
            if (dsa_modulus_ok(a.modulus, fips)) return false;
            break;
        case 3:
            return !i || m || e;
        default:
            std::printf("\n\tError: Invalid Key type.");
            return true;
    }
    std::printf("%s", modulus_refusal(fips));
    return true;
}

bool pair_checks(const OptionTable &t, const ScanResult &r, AtomicArgs &a) {
    bool help = r.help;
    // Conflicting M-value options hide the key-type checks, and these also wait for "-t" and a
    // clean scan.
    if (mutually_exclusive(a)) {
        help = true;
    } else if (!option_seen(t, r, "-t")) {
        missing("\n\tError: Key type (-t) is missing.", &help);
    } else if (!help) {
        help = pair_type_checks(t, r, a);
    }
    help = shared_user_check(a, help);
    if (!a.label) missing("\n\tError: Key label (-l) is missing.", &help);
    if (!a.in)
        missing("\n\tError: WrappingKey (-in) is missing.", &help);
    else if (!a.out)
        missing("\n\tError: WrappedKey (-out) is missing.", &help);
    // Checked only when given, as the default of 2 is within the range.
    if (option_seen(t, r, "-ht") && (a.hash_type < 2 || a.hash_type > 6)) {
        std::printf("\nIncorrect Hash Type %d", static_cast<int>(a.hash_type));
        help = true;
    }
    if (a.session && a.user_count) {
        std::printf("\n\tError: sharing session keys is not allowed");
        help = true;
    }
    return apply_wait_rules(a.session, &a.wait) || help;
}

// "-attr_file" of the pair takes two paths: taken out of the words before
// the scan; with fewer than two after it, it stays and is an unknown word.
std::vector<char *> take_attr_files(int argc, char **argv, AtomicArgs *a) {
    // Works on a copy of the pointers, so argv keeps its order while the strings stay shared. With
    // 8 words, "-attr_file" at index 5 takes the words at 6 and 7; with 7 words the bound fails
    // and it stays.
    std::vector<char *> words(argv, argv + argc);
    for (size_t i = 2; i + 2 < words.size(); ++i)
        if (std::strcmp(words[i], "-attr_file") == 0 && !a->attr_file) {
            a->attr_file = words[i + 1];
            a->priv_attr_file = words[i + 2];
            words.erase(words.begin() + static_cast<ptrdiff_t>(i),
                        words.begin() + static_cast<ptrdiff_t>(i) + 3);
            // One pair of paths is taken; a second "-attr_file" remains for the scan to meet.
            break;
        }
    return words;
}

void print_curve_list() {
    std::printf("\nThe following are the HSM supported ECC Curves");
    std::printf("\n");
    print_curve_ids();
}

// The pair's help block ends with the curve list.
void print_pair_help() {
    print_help_block(kAtomicPairHelp);
    std::printf("\n");
    print_curve_list();
}

}  // namespace

StatusCode dump_pair_attributes(const char *pub_path, const char *priv_path, const uint8_t *buf,
                                uint32_t returned) {
    // Fewer than 12 bytes cannot hold the length field, so the length becomes UINT32_MAX and the
    // next test refuses it.
    const uint32_t length = returned >= 12 ? be32_at(buf + 8) : UINT32_MAX;
    // The first comparison keeps the subtraction from wrapping. A length of 300 needs at least 312
    // returned bytes; with 700, the public block takes 312 and the private one the remaining 388
    // from offset 312.
    if (length > returned || returned - length < kBlockHeader) {
        std::printf("\n\tError: private key attributes lie outside the returned bytes");
        return kOutOfBounds;
    }
    const uint32_t at = length + kBlockHeader;
    // If the public file cannot be opened, the private one is not attempted.
    if (StatusCode st = dump_attributes(pub_path, buf, at)) return st;
    return dump_attributes(priv_path, buf + at, returned - at);
}

StatusCode atomicGenAndWrapSymKey(int argc, char **argv) {
    if (argc < 3) return refuse_with_help("\n\tError: Key type (-t) is missing.", kAtomicSymHelp);
    AtomicArgs a;
    ScanResult r = scan_options(kSymOptions, argc, argv, &a);
    if (sym_checks(kSymOptions, r, a)) {
        print_help_block(kAtomicSymHelp);
        // Status is still 0 after an ordinary usage error; it is nonzero when an M value could not
        // be decoded.
        return a.status;
    }
    KeyGenArgs req;
    // Zeroing comes before prepare and fill_attrs, which leave fields they do not need untouched.
    std::memset(&req, 0, sizeof req);
    req.request_id = -1;
    Buffers b;
    if (StatusCode st = prepare(a, kSymWrappedLen, &b, &req)) return st;
    fill_attrs(req.attrs, a);
    req.attrs.key_class = kClassSecret;
    req.attrs.key_type = a.key_type;
    req.attrs.value_len = a.size;
    default_attributes(&req.attrs);
    set_derive_attr_for_atomic_operation(&req.attrs, kClassSecret);
    StatusCode st = ZymAtomicGenAndWrapSymKey(&req);
    std::printf("\n\tZymAtomicGenAndWrapSymKey returned: 0x%02x : %s\n", st,
                Zym2ResultAsString(st));
    if (st == 0) {
        // The handle is printed before the files are written, because the key already exists on
        // the HSM and a failed write returns at once, skipping the attestation check and the
        // cluster report.
        std::printf("\n\tAtomic Symmetric Key Generated and Wrapped. Key Handle: %llu\n",
                    static_cast<unsigned long long>(req.new_handle));
        if (StatusCode w = write_wrapped(a, b)) return w;
        // A failed attestation changes the status but does not stop the command: the attributes
        // are still dumped and the new status goes to finish_single_key.
        if (a.attest && verifyAttestation(session_handle, req.attestation, req.attestation_len))
            st = kAttestationFailed;
        if (a.attr_file) {
            // The length is read back from the record after the call, so it is capped at the 4500
            // bytes allocated to keep the dump inside the buffer.
            const uint32_t got = req.attr_buf_len < kAttrBufLen ? req.attr_buf_len : kAttrBufLen;
            if (StatusCode d = dump_attributes(a.attr_file, req.attr_buf, got)) return d;
        }
    }
    uint32_t request_id = static_cast<uint32_t>(req.request_id);
    return finish_single_key(
        st, &request_id, req.new_handle, a.wait.limits,
        "\n\tAtomic Symmetric Key Generated and Wrapped.  Key Handle: %llu\n",
        "\n Atomic Sym Key Gen and wrap succesful in all servers %d present in "
        "the cluster\n");
}

}  // namespace keyutil

namespace keyutil {

StatusCode atomicGenAndWrapASymKey(int argc, char **argv) {
    if (argc < 3) {
        // Printed by hand rather than through refuse_with_help, since the pair's help also carries
        // the curve list.
        std::printf("\n\tError: Key type (-t) is missing.");
        print_pair_help();
        return 0;
    }
    AtomicArgs a;
    std::vector<char *> words = take_attr_files(argc, argv, &a);
    ScanResult r = scan_options(kPairOptions, static_cast<int>(words.size()), words.data(), &a);
    // The range line has already been printed by pair_m_value, so the command ends here, before
    // the checks could add their help.
    if (a.m_value_refused) return 0;
    // A curve_nid of 0 counts as an unknown curve. An unreadable "-i" is mapped to 0 as well, and
    // its message came from the option row, which accepts the word so the scan can go on.
    const uint32_t nid = a.curve_bad ? 0 : curve_nid(a.curve);
    if (option_seen(kPairOptions, r, "-i") && nid == 0) {
        if (!a.curve_bad) std::printf("Invalid EC Curve ID %d\n", static_cast<int>(a.curve));
        print_curve_list();
        return a.status;
    }
    if (pair_checks(kPairOptions, r, a)) {
        print_pair_help();
        return a.status;
    }
    KeyGenArgs req;
    std::memset(&req, 0, sizeof req);
    Buffers b;
    if (StatusCode st = prepare(a, kPairWrappedLen, &b, &req)) return st;
    // Indexed by the "-t" number. pair_checks lets only 1 to 3 through, so slot 0 is just a filler
    // and the index stays in bounds.
    static constexpr uint32_t kHsmTypes[] = {0, kTypeRsa, kTypeDsa, kTypeEc};
    KeyAttrSet &pub = req.attrs;
    fill_attrs(pub, a);
    pub.key_class = kClassPublic;
    pub.key_type = kHsmTypes[a.key_type];
    // Type 3 sends a curve and no modulus, the other two a modulus and no curve, even if a stray
    // value was parsed.
    pub.modulus_bits = a.key_type == 3 ? 0 : a.modulus;
    pub.public_exponent = a.exponent;
    pub.curve_id = a.key_type == 3 ? nid : 0;
    default_attributes(&pub);
    // The private set starts from zero, not from fill_attrs: the options went into the public set
    // only. The copy between the two sets comes last, once both have their class, type and
    // defaults.
    KeyAttrSet &priv = req.private_attrs;
    priv.key_class = kClassPrivate;
    priv.key_type = pub.key_type;
    priv.curve_id = pub.curve_id;
    priv.splittable = priv.is_split = 0xFF;
    default_attributes(&priv);
    set_derive_attr_for_atomic_operation(&priv, kClassPrivate);
    copy_public_attr_to_priv_attr(&req);
    StatusCode st = ZymAtomicGenAndWrapASymKey(&req);
    std::printf("\n\tZymAtomicGenAndWrapASymKey returned: 0x%02x : %s\n", st,
                Zym2ResultAsString(st));
    const char *pair_format =
        "\n\tAtomic Asymmetric Key Generated and Wrapped:    public key handle: %llu    private "
        "key handle: %llu\n";
    if (st == 0) {
        std::printf(pair_format, static_cast<unsigned long long>(req.new_handle),
                    static_cast<unsigned long long>(req.private_handle));
        if (StatusCode w = write_wrapped(a, b)) return w;
        if (a.attest && verifyAttestation(session_handle, req.attestation, req.attestation_len))
            st = kAttestationFailed;
        if (a.attr_file) {
            // Capped before the split, so the offsets dump_pair_attributes derives are checked
            // against bytes that lie inside the buffer.
            const uint32_t got = req.attr_buf_len < kAttrBufLen ? req.attr_buf_len : kAttrBufLen;
            if (StatusCode d =
                    dump_pair_attributes(a.attr_file, a.priv_attr_file, req.attr_buf, got))
                return d;
        }
    }
    uint32_t request_id = static_cast<uint32_t>(req.request_id), ok = 0, answered = 0;
    report_cluster_status(st, &request_id, &ok, &answered);
    // No wait after a failure, which includes a failed attestation, without a request to follow,
    // or when enough servers have succeeded: with min_srv 2 and ok 2 the command returns here.
    if (st != 0 || request_id == kNoRequest || a.wait.limits.min_srv <= ok) return st;
    return wait_for_key_pair_sync(
        session_handle, req.new_handle, req.private_handle, a.wait.limits, ok, answered,
        pair_format,
        "\n Atomic Asym Key generation and wrap succesful in all servers %d "
        "present in the cluster\n");
}

}  // namespace keyutil
