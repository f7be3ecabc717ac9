// Option rows and shared checks of wrapKey and unWrapKey.
#include "wrap_options.h"

#include <cstdio>
#include <cstdlib>

#include "file_buffers.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_helpers.h"
#include "zym3_helpers.h"

namespace keyutil {

// readArgAsString fills both pointers through their addresses, and free accepts null when an
// option was not given. A memberwise copy would free them twice, so pass WrapOptions by reference,
// as the functions here do.
WrapOptions::~WrapOptions() {
    std::free(prf_label);
    std::free(salt);
}

namespace {

// The scanner carries the options as void *, so this cast is right only when the caller passed a
// WrapOptions to scan_options.
WrapOptions &w(void *a) {
    return *static_cast<WrapOptions *>(a);
}

// Nonzero means the value was read. No range is checked here: -t and -pad_type are checked after
// the scan, when the mechanism is known.
int store_u32(const char *v, uint32_t *out) {
    return readIntegerArg(v, out);
}

// Refusing numbers without a mechanism here lets later code dereference wrap_mech(o.index) without
// a null test. On refusal the index keeps its earlier value.
int store_index(void *a, const char *v) {
    uint32_t index = 0;
    if (!readIntegerArg(v, &index) || !wrap_mech(static_cast<int>(index))) return 0;
    w(a).index = static_cast<int>(index);
    return 1;
}

// -i is converted at once; no memory ends the command.
int store_iv(void *a, const char *v) {
    // Negative means no memory, 0 means the text is not valid hex, and a positive result is
    // success.
    int rc = iv_from_text(v, &w(a).iv);
    if (rc < 0) {
        std::printf("Memory allocation failure ");
        w(a).iv_no_memory = true;
        // Reports success so that running out of memory is not treated as a bad option; the
        // command reads the flag after the scan and returns its own status.
        return 1;
    }
    if (rc == 0) std::printf("string to big number hex conversion failed");
    return rc;
}

int store_aad(void *a, const char *v) {
    // The file is read during the scan, so an unreadable one counts as a bad option before the HSM
    // is asked for anything.
    return readFileArg(v, &w(a).aad, &w(a).aad_len);
}

int store_aes(void *a, const char *v) {
    uint32_t x = 0;
    // 1, 2 and 3 stand for 16, 24 and 32 bytes; make_wrap_params does the conversion and depends
    // on this range.
    if (!readIntegerArg(v, &x) || x < 1 || x > 3) return 0;
    w(a).aes = x;
    return 1;
}

int store_kdf(void *a, const char *v) {
    uint32_t x = 0;
    // The range matches the KDF list in the help, from 1 (NULL) to 11 (HKDF SHA512).
    if (!readIntegerArg(v, &x) || x < 1 || x > 11) {
        std::printf("\n\tError: Invalid kdf type.");
        return 0;
    }
    w(a).kdf = x;
    return 1;
}

// Returns 1 so that a flag's lambda can set the field and report success in one expression.
int flag(bool &f) {
    f = true;
    return 1;
}

// The rows both commands take, then each command's own.
#define SHARED_WRAP_ROWS                                                                           \
    {"-w",                                                                                         \
     OptKind::kValue,                                                                              \
     Occurs::kOnce,                                                                                \
     [](void *a, const char *v) { return readLongIntegerArg(v, &w(a).wrapping_key); },                                                               \
     OnBad::kUnseen,                                                                               \
     0},                                                                                           \
        {"-m", OptKind::kValue, Occurs::kOnce, &store_index, OnBad::kHelp, 0},                     \
        {"-t",          OptKind::kValue,                                                           \
         Occurs::kOnce, [](void *a, const char *v) { return store_u32(v, &w(a).hash); },                                            \
         OnBad::kHelp,  0},                                                                        \
        {"-noheader",   OptKind::kFlag,                                                            \
         Occurs::kOnce, [](void *a, const char *) { return flag(w(a).noheader); },                                             \
         OnBad::kHelp,  0},                                                                        \
        {"-i", OptKind::kValue, Occurs::kOnce, &store_iv, OnBad::kHelp, 0},                        \
        {"-tag_size",   OptKind::kValue,                                                           \
         Occurs::kOnce, [](void *a, const char *v) { return store_u32(v, &w(a).tag_size); },                                            \
         OnBad::kHelp,  0},                                                                        \
        {"-aad", OptKind::kValue, Occurs::kOnce, &store_aad, OnBad::kHelp, 0},                     \
        {"-pad_type",   OptKind::kValue,                                                           \
         Occurs::kOnce, [](void *a, const char *v) { return store_u32(v, &w(a).pad); },                                            \
         OnBad::kHelp,  0},                                                                        \
        {"-aes", OptKind::kValue, Occurs::kOnce, &store_aes, OnBad::kHelp, 0},                     \
        {"-kdf", OptKind::kValue, Occurs::kOnce, &store_kdf, OnBad::kHelp, 0},                     \
        {"-pl",                                                                                    \
         OptKind::kValue,                                                                          \
         Occurs::kOnce,                                                                            \
         [](void *a, const char *v) {                                                              \
             return readArgAsString(v, &w(a).prf_label, &w(a).prf_label_len);                      \
         },                                                                                        \
         OnBad::kHelp,                                                                             \
         0},                                                                                       \
    {                                                                                              \
        "-s", OptKind::kValue, Occurs::kOnce,                                                      \
            [](void *a, const char *v) { return readArgAsString(v, &w(a).salt, &w(a).salt_len); }, \
            OnBad::kHelp, 0                                                                        \
    }

// The shared macro ends without a comma, so the table supplies it. -iv_file appears in each
// command's own rows because the two commands use the file in opposite directions.
const OptionRow kWrapKeyRows[] = {
    SHARED_WRAP_ROWS,
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readLongIntegerArg(v, &w(a).key); }, OnBad::kUnseen, 0},
    {"-out", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Keeps the argv pointer without copying, so argv must outlive the options.
         w(a).out = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-iv_file", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Only the name is stored, since wrapKey creates this file after the HSM has returned the
         // IV.
         w(a).iv_file = v;
         return 1;
     },
     OnBad::kHelp, 0},
};

// Takes the parser of kImportRowUseM but sets its own reaction to a bad value, so a change to that
// parser reaches unWrapKey as well.
const OptionRow kWrapRowUseM = {"-use_key_mvalue",    OptKind::kValue, Occurs::kOnce,
                                kImportRowUseM.store, OnBad::kEnd,     kBadStringOp};

// Combines the shared rows, the file and key type options, and the kImportRow entries. A change to
// one of those entries therefore also affects this command.
const OptionRow kUnWrapKeyRows[] = {
    SHARED_WRAP_ROWS,
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return read_limited_key_file(w(a), v, kWrapFileLimit); },
     OnBad::kEnd, kInvalidArgument},
    {"-iv_file", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Unlike wrapKey, the IV is an input here, so its bytes are loaded at once and the name
         // is kept beside them.
         WrapOptions &o = w(a);
         o.iv_file = v;
         if (readFileArg(v, &o.iv_file_bytes, &o.iv_file_len)) return 1;
         std::printf("Failed to read IV from the file %s\n", v);
         return 0;
     },
     OnBad::kHelp, 0},
    {"-kt", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_u32(v, &w(a).key_type); }, OnBad::kHelp, 0},
    {"-kc", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_u32(v, &w(a).key_class); }, OnBad::kHelp, 0},
    kImportRowLabel,
    kImportRowId,
    kImportRowUsers,
    kImportRowNex,
    kImportRowMValue,
    kImportRowManageM,
    kWrapRowUseM,
    kImportRowAlwaysAuth,
    kImportRowSess,
    kImportRowAttest,
    kImportRowMinSrv,
    kImportRowTimeout,
};

}  // namespace

const OptionTable kWrapKeyOptions = option_table(kWrapKeyRows);
const OptionTable kUnWrapKeyOptions = option_table(kUnWrapKeyRows);

bool seen(const OptionTable &t, const ScanResult &r, const char *word) {
    return option_seen(t, r, word);
}

// Returns 1 on refusal and 0 on success, and writes *out only on success. mechanism is the id from
// the wrap_mech entry, not the -m number. For example, pad 2 is stored for a template wrap but
// refused with -noheader, and pad 3 is refused in both.
int validate_ecb_pad_type(uint32_t mechanism, uint32_t pad, uint8_t *out, bool bare) {
    if (mechanism != wrap_mech(13)->id) {
        std::printf("\n\tError: Pad Type (-pad_type) option is valid only for AES_ECB mechanism");
        return 1;
    }
    if (pad > 2) {
        std::printf("\n\tError: Invalid Pad Type passed");
        return 1;
    }
    if (pad == 2 && bare) {
        std::printf("\n\t ZERO_PAD is not supported with -noheader option");
        return 1;
    }
    *out = static_cast<uint8_t>(pad);
    return 0;
}

// True means refused, with the message already printed; the first failing check ends it. *pad_type
// is left untouched without -pad_type, so the caller must initialise it.
bool check_shared_wrap_options(const OptionTable &t, const ScanResult &r, WrapOptions &o,
                               uint8_t *pad_type) {
    const WrapMech &m = *wrap_mech(o.index);
    if (seen(t, r, "-aad") && !is_gcm_index(o.index)) {
        std::printf("\n\tError: -aad option is valid only with mech AES_GCM and ORVANE_AES_GCM");
        return true;
    }
    if (seen(t, r, "-t")) {
        if (o.index != 7 && o.index != 8) {
            std::printf("\n\tError: Hash type (-t) option not for this mechanism.");
            return true;
        }
        // Matches the printed hash list: 2 to 6 pass, while 1 or 7 is refused.
        if (o.hash < 2 || o.hash > 6) {
            std::printf("\nIncorrect Hash Type %d", static_cast<int>(o.hash));
            return true;
        }
    }
    if (o.index == 14 && !seen(t, r, "-kdf")) {
        std::printf("\n\tError: Key Derivation Mechanism (-kdf ) is missing.");
        return true;
    }
    // Reached with index 14 only after -kdf was seen, so o.kdf holds the user's choice and not a
    // default.
    if (o.index == 14 && seen(t, r, "-s") && !is_wrap_kdf_require_salt(o.kdf)) {
        std::printf("\n\tError: salt (-s) option is not valid for this kdf.");
        return true;
    }
    if (seen(t, r, "-pad_type") && validate_ecb_pad_type(m.id, o.pad, pad_type, o.noheader))
        return true;
    return false;
}

// The result borrows the AAD, salt, label and both buffers, so o, iv16 and tag16 must outlive its
// use.
WrapParams make_wrap_params(const WrapOptions &o, uint8_t pad_type, uint8_t *iv16, uint8_t *tag16) {
    WrapParams p{};
    p.aad = o.aad;
    p.aad_len = o.aad_len;
    // For the other mechanisms iv and tag stay null from the p{} initialisation. When wrapping,
    // both buffers receive data from the HSM.
    if (is_gcm_index(o.index)) {
        p.iv = iv16;
        p.tag = tag16;
    }
    p.iv_len = static_cast<uint8_t>(wrap_mech(o.index)->iv_len);
    // The narrowing is harmless for the sizes wrapKey lets through: 8, 12 and 16.
    p.tag_len = static_cast<uint8_t>(o.tag_size);
    p.pad_type = pad_type;
    p.kdf_type = o.kdf;
    // Turns the -aes choice into bytes: 1 gives 16, 2 gives 24 and 3 gives 32.
    p.aes_key_size = 8 + 8 * o.aes;
    p.salt = reinterpret_cast<const uint8_t *>(o.salt);
    p.salt_len = o.salt_len;
    p.label = reinterpret_cast<const uint8_t *>(o.prf_label);
    p.label_len = o.prf_label_len;
    return p;
}

// Speaks only for 4, 5 and 9; other indexes pass silently. The printed values must match
// default_iv, which fills with 0xA6: eight bytes for 4 and 5, four for 9.
void warn_default_iv(int index) {
    if (index == 4 || index == 5) {
        std::printf("\n\tWarning: IV (-i) is missing.");
        std::printf("\t\t 0x%lx is considered as default IV\n", 0xA6A6A6A6A6A6A6A6ul);
    } else if (index == 9) {
        std::printf("\n\tWarning: IV (-i) is missing.");
        std::printf("\t\t 0XA6A6A6A6 is considered as default IV");
    }
}

}  // namespace keyutil
