// The shared option rows and M-value rules of the key-creating commands.
#include "keygen_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conventions.h"
#include "readers.h"
#include "shell_state.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Turns the option words shared by the key-creating commands into one KeyGenOptions record, and
// prints their common refusals and help. A row's callback receives the record as a void pointer,
// stores what it read and returns 1, or 0 when the word is refused. M values pass through
// store_m_value, which notes which of them were given; m_values_exclusive reads those notes, so it
// belongs after the scan. fill_attributes also belongs there, because it copies the collected
// fields into the attribute set as they stand at that moment.
constexpr StatusCode kUnreadableNumber = 0x44400084;
// Indexed by MValueOption, so the order here must follow that enum.
constexpr const char *kMNames[kMValueOptionCount] = {"m_value", "manage_key_mvalue",
                                                     "use_key_mvalue"};

KeyGenOptions *opts(void *a) {
    return static_cast<KeyGenOptions *>(a);
}

// Decimal digits only, not empty, at most `max`.
bool digits_up_to(const char *text, uint64_t max, uint64_t *out) {
    // The null and empty tests must come before strlen. The largest uint64_t has 20 digits, so
    // longer text is refused even if it is mostly leading zeros.
    if (!text || !*text || std::strlen(text) > 20) return false;
    uint64_t v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        // Checked before the multiplication, so v * 10 + 9 can never wrap: the largest v let
        // through is 1844674407370955160, which gives at most 18446744073709551609.
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*c - '0');
    }
    // *out is written only on success, so a refused text leaves the caller's variable alone. With
    // max 255, "255" and "0255" pass and "256" does not.
    if (v > max) return false;
    *out = v;
    return true;
}

// An M value that does not convert: the command's own form.
int unreadable_m_value(KeyGenOptions *o, MValueOption which, int line) {
    // This form leaves end_status untouched, so it keeps its initial 0 unless something else has
    // set it.
    if (o->m_form == MValueForm::kSplit) {
        std::printf("\n\tFailed to read %s", kMNames[which]);
        return 0;
    }
    if (o->m_form == MValueForm::kEndQuietly) {
        std::printf("\n\tInvalid value provided for %s", kMNames[which]);
        o->end_status = 0;
        return 0;
    }
    // The type named in the message follows the limit store_m_value applied: 8 bits for
    // kUseMValue, 32 for the other two.
    std::printf("\n\tError: zt4k_str_to_uint%s failed at %s %d.\n",
                which == kUseMValue ? "8" : "32", o->command, line);
    o->end_status = kUnreadableNumber;
    // pair_ends is looked up per option. Where it is false, the 1 returned reports the word as
    // accepted, so later options are still read before the help appears.
    if (!o->pair_ends[which]) {
        // Help, and the status after it stays the conversion's.
        o->validator_refused = true;
        return 1;
    }
    return 0;
}

// Shared by the three M-value rows. kMValue fills both manage_m and use_m, while the other two
// fill one each: "-m_value 3" gives 3 and 3, but "-manage_key_mvalue 3" alone leaves use_m at its
// default of 1.
int store_m_value(void *a, const char *v, MValueOption which, int line) {
    KeyGenOptions *o = opts(a);
    uint64_t value = 0;
    if (!digits_up_to(v, which == kUseMValue ? 255 : UINT32_MAX, &value))
        return unreadable_m_value(o, which, line);
    // Set only once the text has converted, so an unreadable value does not count as given in
    // m_values_exclusive.
    o->m_given[which] = true;
    if (which != kUseMValue) o->manage_m = static_cast<uint32_t>(value);
    if (which != kManageMValue) o->use_m = static_cast<uint8_t>(value);
    // The validator gets the full value, not the byte kept in use_m, where 300 would show as 44. A
    // refusal still returns 1 and is only remembered, so the command must test validator_refused
    // after the scan.
    if (validate_m_value(static_cast<uint32_t>(value)) != 0) o->validator_refused = true;
    return 1;
}

}  // namespace

KeyGenOptions::KeyGenOptions() {
    // A bytewise clear, so KeyGenArgs has to stay a plain C structure. The non-zero defaults must
    // be set after it.
    std::memset(&rec, 0, sizeof rec);
    rec.request_id = -1;
    rec.attrs.token = 1;
    rec.attrs.extractable = 1;
}

// Everything freed here must come from malloc or be null, including template bytes that a command
// hangs on rec. This ownership is why the record cannot be copied.
KeyGenOptions::~KeyGenOptions() {
    std::free(label);
    std::free(id);
    std::free(rec.template_bytes);
    std::free(rec.private_template_bytes);
}

// Lends pointers to the record's own label, id and users instead of copying them. rec is therefore
// usable only while this object lives, and a label or id row run afterwards would free memory that
// the set still points to.
void KeyGenOptions::fill_attributes() {
    KeyAttrSet &s = rec.attrs;
    s.label = label;
    s.label_len = label_len;
    s.id = reinterpret_cast<const uint8_t *>(id);
    s.id_len = id_len;
    // With no users the pointer is null, not the address of an empty array.
    s.user_ids = user_count ? users : nullptr;
    s.user_count = user_count;
    s.manage_m_value = manage_m;
    s.use_key_m_value = use_m;
    // Overwrites the constructor's token default, so -sess takes effect only through this call.
    s.token = session_key ? 0 : 1;
    rec.session = session_handle;
}

const OptionRow kRowLabel = {"-l",
                             OptKind::kValue,
                             Occurs::kOnce,
                             [](void *a, const char *v) {
                                 KeyGenOptions *o = opts(a);
                                 // Frees an earlier label and clears the pointer first, so a
                                 // failed read cannot leave the destructor a pointer that is
                                 // already freed.
                                 std::free(o->label);
                                 o->label = nullptr;
                                 return readArgAsString(v, &o->label, &o->label_len);
                             },
                             OnBad::kUnseen,
                             0};
const OptionRow kRowId = {"-id",
                          OptKind::kValue,
                          Occurs::kOnce,
                          [](void *a, const char *v) {
                              KeyGenOptions *o = opts(a);
                              std::free(o->id);
                              o->id = nullptr;
                              return readArgAsString(v, &o->id, &o->id_len);
                          },
                          OnBad::kUnseen,
                          0};
const OptionRow kRowUsers = {"-u",
                             OptKind::kValue,
                             Occurs::kOnce,
                             [](void *a, const char *v) {
                                 KeyGenOptions *o = opts(a);
                                 if (read_user_ids_from_string(v, o->users, &o->user_count) != 0) {
                                     std::printf("\n\tInvalid user-id(s).\r");
                                     return 0;
                                 }
                                 o->users_given = true;
                                 return 1;
                             },
                             OnBad::kHelp,
                             0};
const OptionRow kRowSess = {"-sess",
                            OptKind::kFlag,
                            Occurs::kRepeatable,
                            [](void *a, const char *) {
                                opts(a)->session_key = true;
                                return 1;
                            },
                            OnBad::kHelp,
                            0};
const OptionRow kRowNex = {"-nex",
                           OptKind::kFlag,
                           Occurs::kRepeatable,
                           [](void *a, const char *) {
                               // Written straight into rec; fill_attributes does not touch this
                               // field, so the choice survives it.
                               opts(a)->rec.attrs.extractable = 0;
                               return 1;
                           },
                           OnBad::kHelp,
                           0};
const OptionRow kRowAttest = {"-attest",
                              OptKind::kFlag,
                              Occurs::kRepeatable,
                              [](void *a, const char *) {
                                  opts(a)->attest = true;
                                  return 1;
                              },
                              OnBad::kHelp,
                              0};
const OptionRow kRowParkable = {"-parkable",
                                OptKind::kFlag,
                                Occurs::kOnce,
                                [](void *a, const char *) {
                                    // Sets one bit with OR, so other bits already in ext_attr1 are
                                    // kept.
                                    opts(a)->rec.attrs.ext_attr1 |= 2;
                                    return 1;
                                },
                                OnBad::kHelp,
                                0};
// __LINE__ ends up in the kPair message, so moving this row changes the text users see.
const OptionRow kRowMValue = {
    "-m_value",    OptKind::kValue,
    Occurs::kOnce, [](void *a, const char *v) { return store_m_value(a, v, kMValue, __LINE__); },
    OnBad::kEnd,   0};
const OptionRow kRowManageMValue = {
    "-manage_key_mvalue",
    OptKind::kValue,
    Occurs::kOnce,
    [](void *a, const char *v) { return store_m_value(a, v, kManageMValue, __LINE__); },
    OnBad::kEnd,
    0};
const OptionRow kRowUseMValue = {"-use_key_mvalue",
                                 OptKind::kValue,
                                 Occurs::kOnce,
                                 [](void *a, const char *v) { return store_m_value(a, v, kUseMValue, __LINE__); },
                                 OnBad::kEnd,
                                 0};
const OptionRow kRowMinSrv = {
    "-min_srv",    OptKind::kValue,
    Occurs::kOnce, [](void *a, const char *v) { return store_min_srv(&opts(a)->wait, v); },
    OnBad::kHelp,  0};
const OptionRow kRowTimeout = {
    "-timeout",    OptKind::kValue,
    Occurs::kOnce, [](void *a, const char *v) { return store_timeout(&opts(a)->wait, v); },
    OnBad::kHelp,  0};

// True only if -m_value came with at least one of the two specific options; those two together are
// fine.
bool m_values_exclusive(const KeyGenOptions &o) {
    if (!o.m_given[kMValue] || (!o.m_given[kManageMValue] && !o.m_given[kUseMValue])) return false;
    std::printf(
        "\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive \r");
    return true;
}

// Within a piece the text comes before the printed part, and either may be null. Text goes through
// "%s", so a percent sign in it is printed as it stands.
void print_key_help(const KeyHelp &help) {
    print_help_head(help.description, help.syntax, help.syntax_count);
    for (size_t i = 0; i < help.piece_count; ++i) {
        if (help.pieces[i].text) std::printf("%s", help.pieces[i].text);
        if (help.pieces[i].print) help.pieces[i].print();
    }
    std::printf("\n");
}

// The 0 means that a command refused with help still reports success to its caller.
StatusCode refuse_key_help(const char *line, const KeyHelp &help) {
    if (line) std::printf("%s", line);
    print_key_help(help);
    return 0;
}

const char *const kWaitHelpLines[5] = {
    ("\n       -min_srv specifies the number of servers the token key should atleast be "
     "generated on or poll till it gets generated"),
    "\n                (till the time specified by -timeout option)",
    ("\n                if the key fails to get synced on required number of servers, the key "
     "will be deleted"),
    ("\n       -timeout specifies the number of seconds to wait for the key to get synced when "
     "min_srv option is used."),
    "\n                If nothing is specified, the polling will continue forever",
};

}  // namespace keyutil
