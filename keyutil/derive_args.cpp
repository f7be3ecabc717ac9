// deriveSymKey's option scan and help block. Refused values print their
// line and ask for help; "-encinfo" and "-u" refusals also stop the scan,
// and the M-value refusals end the parse without the help.
#include "derive_args.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "readers.h"
#include "shell_state.h"

namespace keyutil {

namespace {

// Turns the command line into a DeriveScan through a table: each word from argv[2] on is looked up
// in kRows, and the row's store function writes the value into the record and returns an Act that
// tells scan_derive_options how to go on. The record starts from the constructor's defaults, and
// the seen flags let later checks tell a default from a given value. Buffers are attached to the
// record as they are made, so cleanup_deriveKeyArgs has to run after a failed scan as well as
// after a good one.
constexpr uint32_t kDeriveArgsAttestLen = 9000;
constexpr StatusCode kDeriveArgsNoMemory = 0x40000101;

// What the scan does after a store: kOk goes on, kHelp goes on with the help marked as due, kStop
// prints the help and returns kInvalidArgument, and kEnd returns the status left in `end` without
// help.
enum class Act : uint8_t { kOk, kHelp, kStop, kEnd };

// A row without takes_value gets a null `value`, and `end` is read only when the store returns
// kEnd. A row that isn't repeatable is refused on its second use.
struct DeriveRow {
    const char *word;
    bool takes_value, repeatable;
    Act (*store)(DeriveScan &s, const char *value, StatusCode *end);
};

char *copy_text(const char *v) {
    const size_t n = std::strlen(v);
    char *c = static_cast<char *>(std::malloc(n + 1));
    if (!c) critical_out_of_memory();
    std::memcpy(c, v, n + 1);
    return c;
}

Act refused(const char *line) {
    std::printf("%s", line);
    return Act::kHelp;
}

// Digits only, at most `max`: 1, else 0.
int read_digits(const char *v, uint64_t max, uint32_t *out) {
    uint64_t n = 0;
    if (!*v) return 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after every digit keeps n from wrapping, however long the text is: with max 255,
        // "256" goes 2, 25, 256 and is refused at the third digit. Leading zeros pass, so "007"
        // reads as 7.
        if (n > max) return 0;
    }
    *out = static_cast<uint32_t>(n);
    return 1;
}

// An M value: digits up to `max`, then the validator; refusals end the parse.
Act m_value(const char *v, uint64_t max, const char *unreadable, const char *invalid, uint32_t *out,
            StatusCode *end) {
    *end = kInvalidArgument;
    if (!read_digits(v, max, out)) {
        std::printf("%s", unreadable);
        return Act::kEnd;
    }
    if (validate_m_value(*out) != 0) {
        std::printf("%s", invalid);
        return Act::kEnd;
    }
    return Act::kOk;
}

// The position of a row is its bit in seen_rows, a 64-bit field, so the table can't grow past 64
// rows.
const DeriveRow kRows[] = {
    {"-k", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_k = readLongIntegerArg(v, &s.args.base_key);
         return s.seen_k ? Act::kOk : refused("\n\tError: Invalid key (-k) value");
     }},
    {"-t", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_t = readIntegerArg(v, &s.args.attrs.key_type);
         return s.seen_t ? Act::kOk : refused("\n\tError: Invalid key type (-t) value");
     }},
    {"-s", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_s = readIntegerArg(v, &s.args.attrs.value_len);
         return s.seen_s ? Act::kOk : refused("\n\tError: Invalid key size (-s) value");
     }},
    {"-dl", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.label = copy_text(v);
         // The attribute set borrows s.label, so it is valid until cleanup_deriveKeyArgs frees the
         // copy; the length leaves out the terminating zero.
         s.args.attrs.label = s.label;
         s.args.attrs.label_len = static_cast<uint32_t>(std::strlen(v));
         return Act::kOk;
     }},
    {"-c", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_c = readLongIntegerArg(v, &s.args.derive.counter_width);
         return s.seen_c ? Act::kOk : refused("\n\tError: Invalid counter width (-c) value");
     }},
    {"-co", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_co = readIntegerArg(v, &s.args.derive.counter_offset);
         return s.seen_co ? Act::kOk : refused("\n\tError: Invalid counter offset (-co) value");
     }},
    {"-dkmc", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_dkm = readLongIntegerArg(v, &s.args.derive.dkm_width);
         return s.seen_dkm ? Act::kOk : refused("\n\tError: Invalid dkmc/dkmw value");
     }},
    {"-pl", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.pl = copy_text(v);
         return Act::kOk;
     }},
    {"-pctx", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.pctx = copy_text(v);
         return Act::kOk;
     }},
    {"-hex", false, true,
     [](DeriveScan &s, const char *, StatusCode *) {
         s.hex = true;
         return Act::kOk;
     }},
    {"-encinfo", true, false,
     [](DeriveScan &s, const char *v, StatusCode *end) {
         // An odd count is caught here, ahead of derive_hex_value, because it has to print the
         // help and stop; the same refusal inside the helper would end the parse without help.
         if (std::strlen(v) % 2) {
             std::printf("\n\tError: Invalid -encinfo, invalid number of characters for HEX input");
             return Act::kStop;
         }
         uint8_t *bytes = nullptr;
         *end = derive_hex_value(v, "", "\n\tError: encinfo hex to binary conversion failed",
                                 &bytes, &s.args.derive.fixed_input_len);
         // Stored even when the conversion failed, since the helper may have allocated the buffer
         // and cleanup frees it through this field.
         s.args.derive.fixed_input = bytes;
         return *end ? Act::kEnd : Act::kOk;
     }},
    {"-mackey", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.mackey = copy_text(v);
         return Act::kOk;
     }},
    {"-sess", false, true,
     [](DeriveScan &s, const char *, StatusCode *) {
         s.args.attrs.token = 0;
         return Act::kOk;
     }},
    {"-ex", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         return readBooleanArg(v, &s.args.attrs.extractable)
                    ? Act::kOk
                    : refused("\n\tError: Invalid argument to -ex option. Provide either 0 or 1 ");
     }},
    {"-hash_type", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.seen_hash = readIntegerArg(v, &s.hash_type);
         return s.seen_hash ? Act::kOk : refused("\n\tinteger value of hash type is not passed");
     }},
    {"-m", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         return readIntegerArg(v, &s.mechanism)
                    ? Act::kOk
                    : refused("\n\tinteger value of base derive mechanism(-m) is not passed");
     }},
    {"-id", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.id = copy_text(v);
         s.args.attrs.id = reinterpret_cast<const uint8_t *>(s.id);
         s.args.attrs.id_len = static_cast<uint32_t>(std::strlen(v));
         return Act::kOk;
     }},
    {"-u", true, false,
     [](DeriveScan &s, const char *v, StatusCode *end) {
         auto *users = static_cast<uint16_t *>(std::calloc(8, sizeof(uint16_t)));
         if (!users) {
             std::printf("\n\tError: Memory allocation failed");
             *end = kDeriveArgsNoMemory;
             return Act::kEnd;
         }
         // Attached before the list is checked, so a refused list is still freed by cleanup.
         s.args.attrs.user_ids = users;
         if (!isValidIntegersList(v, ',') ||
             read_user_ids_from_string(v, users, &s.args.attrs.user_count) != 0) {
             std::printf("\n\tError: Invalid List of Users");
             return Act::kStop;
         }
         return Act::kOk;
     }},
    {"-m_value", true, false,
     [](DeriveScan &s, const char *v, StatusCode *end) {
         uint32_t m = 0;
         Act a = m_value(v, 4294967295u, "\n\tInvalid value provided for m_value",
                         "\n\tm_value validation failed", &m, end);
         s.seen_m_value = a == Act::kOk;
         // One value fills both the manage and the use field. check_options refuses it beside
         // either of the two separate options, since whichever came last would otherwise win.
         s.args.attrs.manage_m_value = m;
         s.args.attrs.use_key_m_value = static_cast<uint8_t>(m);
         return a;
     }},
    {"-manage_key_mvalue", true, false,
     [](DeriveScan &s, const char *v, StatusCode *end) {
         Act a =
             m_value(v, 4294967295u, "\n\tInvalid value provided for -manage_key_mvalue",
                     "\n\tmanage_key_mvalue validation failed", &s.args.attrs.manage_m_value, end);
         s.seen_manage = a == Act::kOk;
         return a;
     }},
    {"-use_key_mvalue", true, false,
     [](DeriveScan &s, const char *v, StatusCode *end) {
         uint32_t m = 0;
         Act a = m_value(v, 255, "\n\tInvalid value provided for use_key_mvalue",
                         "\n\tuse_key_mvalue validation failed", &m, end);
         s.seen_use = a == Act::kOk;
         s.args.attrs.use_key_m_value = static_cast<uint8_t>(m);
         return a;
     }},
    {"-pk", true, false,
     [](DeriveScan &s, const char *v, StatusCode *) {
         s.pk = copy_text(v);
         return Act::kOk;
     }},
    {"-parkable", false, false,
     [](DeriveScan &s, const char *, StatusCode *) {
         s.args.attrs.ext_attr1 = 2;
         return Act::kOk;
     }},
    {"-splittable", false, false,
     [](DeriveScan &s, const char *, StatusCode *) {
         s.args.attrs.splittable = 1;
         return Act::kOk;
     }},
    {"-attest", false, true,
     [](DeriveScan &s, const char *, StatusCode *end) {
         // A repeated -attest keeps the first buffer; allocating again would lose it.
         if (s.args.attestation) return Act::kOk;
         s.args.attestation = static_cast<uint8_t *>(std::calloc(1, kDeriveArgsAttestLen));
         if (!s.args.attestation) {
             std::printf("\n\tError: Memory allocation failed for attest data buffer");
             *end = kDeriveArgsNoMemory;
             return Act::kEnd;
         }
         s.args.attestation_len = kDeriveArgsAttestLen;
         return Act::kOk;
     }},
};

// The alias is mapped before the search, so "-dkmc 8 -dkmw 16" hits the same bit twice and the
// second is refused. `index` is written only on a match.
const DeriveRow *find_row(const char *word, size_t *index) {
    // "-dkmw" is "-dkmc" by another name.
    if (std::strcmp(word, "-dkmw") == 0) word = "-dkmc";
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
        if (std::strcmp(kRows[i].word, word) == 0) {
            *index = i;
            return &kRows[i];
        }
    return nullptr;
}

}  // namespace

DeriveScan::DeriveScan() {
    // Runs after the member initialisers and clears just the request, so pointers and lengths in
    // it start at zero and cleanup can run on a scan that allocated nothing.
    std::memset(&args, 0, sizeof args);
    args.attrs.token = 1;
    args.attrs.manage_m_value = 1;
    args.attrs.use_key_m_value = 1;
    args.attrs.extractable = 255;  // not given: left out of the template
    args.attrs.splittable = 255;
    args.attrs.is_split = 255;
}

// On an odd count or a failed allocation nothing is left to free. After a failed conversion `out`
// still holds the buffer, so the caller must store it where cleanup frees it.
StatusCode derive_hex_value(const char *text, const char *odd, const char *failed, uint8_t **out,
                            uint32_t *out_len) {
    // Two digits make a byte, and one extra byte keeps the size above zero for empty text: "0a1b"
    // has 4 digits and gets a 3-byte buffer.
    const size_t len = std::strlen(text);
    if (len % 2) {
        std::printf("%s", odd);
        return kInvalidArgument;
    }
    *out = static_cast<uint8_t *>(std::calloc(1, len / 2 + 1));
    if (!*out) {
        std::printf("\n\tError: Memory allocation failed");
        return kDeriveArgsNoMemory;
    }
    const int n = hex2bin(text, static_cast<int>(len), *out);
    // `out_len` isn't set on this path. For a MAC key that leaves mac_key_len at 0, and the wipe
    // in cleanup_deriveKeyArgs, which goes by that length, would cover nothing; hence the wipe
    // here over the whole buffer.
    if (n < 0) {
        // The digits before the fault were written; a MAC key's must not
        // outlive the refusal.
        OPENSSL_cleanse(*out, len / 2 + 1);
        std::printf("%s", failed);
        return kInvalidArgument;
    }
    *out_len = static_cast<uint32_t>(n);
    return 0;
}

StatusCode scan_derive_options(int argc, char **argv, DeriveScan *s) {
    for (int i = 2; i < argc; ++i) {
        const char *w = argv[i];
        if (std::strcmp(w, "-h") == 0) {
            s->help = true;
            continue;
        }
        size_t index = 0;
        const DeriveRow *row = find_row(w, &index);
        const uint64_t bit = uint64_t{1} << index;
        // A refused word doesn't consume its value: in "-k 5 -k 6" the second -k is refused, then
        // "6" is looked up as an option and refused as well.
        if (!row || (!row->repeatable && (s->seen_rows & bit)) ||
            (row->takes_value && i + 1 >= argc)) {
            std::printf("\n\tError: Invalid option %s\n", w);
            s->help = true;
            continue;
        }
        s->seen_rows |= bit;
        StatusCode end = 0;
        // The next word is taken as the value whatever it looks like, so "-k -t" hands "-t" to the
        // -k row.
        switch (row->store(*s, row->takes_value ? argv[++i] : nullptr, &end)) {
            case Act::kOk:
                break;
            case Act::kHelp:
                s->help = true;
                break;
            case Act::kStop:
                print_help_block(kDeriveSymKeyHelp);
                return kInvalidArgument;
            case Act::kEnd:
                return end;
        }
    }
    return 0;
}

// May run after any outcome of the parse, and a second call does nothing more, because free
// accepts null and the pointers are cleared below.
void cleanup_deriveKeyArgs(DeriveScan *s) {
    KeyGenDeriveArgs &d = s->args.derive;
    for (const uint8_t *p : {d.prf_label, d.prf_context, d.fixed_input, d.peer_key})
        std::free(const_cast<uint8_t *>(p));
    // The wipe comes before the free and before `d` is zeroed below, since it needs both the
    // buffer and its length.
    if (d.mac_key) OPENSSL_cleanse(const_cast<uint8_t *>(d.mac_key), d.mac_key_len);
    std::free(const_cast<uint8_t *>(d.mac_key));
    if (s->mackey) OPENSSL_cleanse(s->mackey, std::strlen(s->mackey));
    // attrs.label and attrs.id are not freed separately: they point at s->label and s->id.
    for (char *p : {s->label, s->id, s->pl, s->pctx, s->mackey, s->pk}) std::free(p);
    std::free(const_cast<uint16_t *>(s->args.attrs.user_ids));
    std::free(s->args.attestation);
    std::memset(&d, 0, sizeof d);
    s->label = s->id = s->pl = s->pctx = s->mackey = s->pk = nullptr;
    s->args.attrs.user_ids = nullptr;
    s->args.attestation = nullptr;
}

}  // namespace keyutil
