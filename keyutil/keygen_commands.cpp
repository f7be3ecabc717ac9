// genSymKey and genPBEKey: secret keys made by the HSM's generator, from
// command-line attributes or an attribute file, or derived from a password.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "key_tables.h"
#include "keygen_options.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Sizes the reply buffer in both commands and is also the length handed to verifyAttestation, so
// the buffer and the check stay in step through this one value.
constexpr uint32_t kKeygenAttestLen = 952;
// The %llu needs an unsigned long long, so code that prints this directly must cast the 64-bit
// handle first. It is also passed down as the success format of finish_generate.
constexpr const char *kSymCreated = "\n\tSymmetric Key Created.  Key Handle: %llu\n";
constexpr const char *kKeygenLabelNote =
    ", if label contains spaces it should be written in between \" characters.";

void keygen_mvalue_help() {
    mvalue_help();
}
void print_splittable_note() {
    std::printf("\n             NOTE: minimum size of the splittable key is %d", 32);
}
// Binds the two arguments, since a help piece can only hold a function called without any.
void print_template_help() {
    print_wrap_unwrap_template_attribute_help(1, 1);
}

// The number of lines is written by hand as the 7 in kSymHelp, so adding or removing a line here
// means changing that number too.
constexpr const char *kSymSyntax[] = {
    "\nSyntax: genSymKey -h -l <label > -t <key type> -s <key size>",
    "\t\t\t[-sess] [-id <key ID>] [-nex] [-attest] [-parkable]",
    "\t\t\t[-u <user-ids>] [-m_value <0..8>] [-splittable]",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
    "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]",
    "\t\t\t[-attr_file <attribute file>]",
    "\t\t\t[-wrap_t <wrap template file>] [-unwrap_t <unwrap template file>]",
};
// Each piece pairs a text with an optional function for wording produced at run time. Either half
// may be null: most pieces are text alone, and the last is a function alone. The M-value help
// hangs on the -attest piece here, while kPbePieces hangs it on the last wait line.
const HelpPiece kSymPieces[] = {
    {"\nWhere: -h       displays this information", nullptr},
    {"\n       -l       specifies the Key Label", nullptr},
    {kKeygenLabelNote, nullptr},
    {"\n       -t       specifies the key type", nullptr},
    {"\n                (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)", nullptr},
    {"\n       -s       specifies the key size in bytes", nullptr},
    {"\n                for AES : 16, 24, 32", nullptr},
    {"\n                    3DES: 24", nullptr},
    {"\n                    GENERIC_SECRET: <= 800", nullptr},
    {"\n       -sess    specifies key as session key", nullptr},
    {"\n       -id      specifies key ID", nullptr},
    {"\n       -nex     set the key as non-extractable", nullptr},
    {"\n       -u       specifies the list of users to share with (separated by ,) (optional)",
     nullptr},
    {kWaitHelpLines[0], nullptr},
    {kWaitHelpLines[1], nullptr},
    {kWaitHelpLines[2], nullptr},
    {kWaitHelpLines[3], nullptr},
    {kWaitHelpLines[4], nullptr},
    {"\n       -attest  performs the attestation check on the firmware response\n",
     &keygen_mvalue_help},
    {"\n       -attr_file  specifies attribute file (optional)", nullptr},
    {"\n       -parkable", nullptr},
    {"\n             set the key as parkable (optional, valid only for token keys)", nullptr},
    {"\n       -splittable set the key as splittable (optional)", &print_splittable_note},
    {nullptr, &print_template_help},
};
// The piece count follows the array by itself, but the syntax line count before it does not.
const KeyHelp kSymHelp = {"\nGenerates a Symmetric  keys.", kSymSyntax, 7, kSymPieces,
                          sizeof kSymPieces / sizeof kSymPieces[0]};

constexpr const char *kPbeSyntax[] = {
    "\nSyntax: genPBEKey -h -l <label > -p <password> -s <salt> -c <iteration count>",
    "\t\t\t[-sess] [-nex] [-id <key ID>] [-attest] [-parkable]",
    "\t\t\t[-u <user-ids>] [-m_value <0..8>]",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
    "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]",
};
const HelpPiece kPbePieces[] = {
    {"\nWhere: -h        displays this information", nullptr},
    {"\n       -l        specifies the Key Label", nullptr},
    {kKeygenLabelNote, nullptr},
    {"\n       -p        specifies the password", nullptr},
    {"\n       -s        specifies the salt value: eg. name", nullptr},
    {"\n       -c        specifies the iteration count <= 10000: eg. 10", nullptr},
    {"\n       -sess     specifies key as session key", nullptr},
    {"\n       -id       specifies key ID", nullptr},
    {"\n       -nex      set the key as non-extractable", nullptr},
    {"\n       -u        specifies the list of users to share with (separated by ,) (optional)",
     nullptr},
    {"\n       -attest   performs the attestation check on the firmware response", nullptr},
    {"\n       -parkable set the key as parkable (optional, valid only for token keys)", nullptr},
    {kWaitHelpLines[0], nullptr},
    {kWaitHelpLines[1], nullptr},
    {kWaitHelpLines[2], nullptr},
    {kWaitHelpLines[3], nullptr},
    {kWaitHelpLines[4], &keygen_mvalue_help},
};
// The 5 must match the lines of kPbeSyntax. The piece count is computed.
const KeyHelp kPbeHelp = {"\nGenerates a PBE DES3 key.", kPbeSyntax, 5, kPbePieces,
                          sizeof kPbePieces / sizeof kPbePieces[0]};

// genSymKey's own record: the shared one and its type, size and files.
struct SymOptions : KeyGenOptions {
    uint32_t type = 0, size = 0;
    // Non-null after the scan means -attr_file was given, and that alone makes genSymKey take
    // generate_from_file instead of generate_from_options.
    char *attr_file = nullptr;
    uint32_t attr_file_len = 0;
    // Heap buffers filled by read_template. Without -wrap_t or -unwrap_t they stay null with
    // length 0, and generate_from_file passes them on in that form.
    uint8_t *wrap = nullptr, *unwrap = nullptr;
    uint32_t wrap_len = 0, unwrap_len = 0;
    bool splittable = false;
    // genPBEKey
    uint32_t iterations = 0;
    // Heap copies owned by this struct. genPBEKey puts these same pointers in the request record,
    // so the struct has to outlive the request.
    char *password = nullptr, *salt = nullptr;
    uint32_t password_len = 0, salt_len = 0;
    // Releases the option copies on every way out of a command, including the early returns after
    // the scan. The struct owns raw pointers, so pass it by reference: a copy would free the same
    // buffers a second time.
    ~SymOptions() {
        std::free(attr_file);
        std::free(wrap);
        std::free(unwrap);
        if (password) std::memset(password, 0, password_len);
        std::free(password);
        std::free(salt);
    }
};
// The cast is unchecked. It holds because both commands give scan_options the address of a whole
// SymOptions, so a row that uses this helper must not go into a table scanned with another record
// type.
SymOptions *sym(void *a) {
    return static_cast<SymOptions *>(a);
}

// Returns 1 when the template was read and 0 when it was refused. On refusal the reader's status
// is kept in end_status, which genSymKey returns when the scan has ended early. Any buffer from an
// earlier call is freed first, so a second call does not leak it.
int read_template(SymOptions *o, const char *path, uint8_t **out, uint32_t *len) {
    std::free(*out);
    *out = nullptr;
    StatusCode st = read_template_file(path, out, len);
    if (st == 0) return 1;
    std::printf("Couldn't prepare acceptable template from file \"%s\"\n", path);
    o->end_status = st;
    return 0;
}

// Replaces any earlier copy and hands back the reader's own result as the row's verdict. The
// length goes to *len beside the text.
int copy_text(const char *v, char **out, uint32_t *len) {
    std::free(*out);
    *out = nullptr;
    return readArgAsString(v, out, len);
}

const OptionRow kRowType = {
    "-t",           OptKind::kValue,
    Occurs::kOnce,  [](void *a, const char *v) { return readIntegerArg(v, &sym(a)->type); },
    OnBad::kUnseen, 0};

// Rows defined in place use lambdas without captures, so their only way to the options is the
// `void *` argument. The word -s fills the key size here, whereas in kPbeRows the same word fills
// the salt.
const OptionRow kSymRows[] = {
    kRowType,
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &sym(a)->size); }, OnBad::kUnseen, 0},
    kRowLabel,
    kRowId,
    kRowUsers,
    kRowSess,
    kRowNex,
    kRowMValue,
    kRowManageMValue,
    kRowUseMValue,
    kRowMinSrv,
    kRowTimeout,
    kRowAttest,
    {"-attr_file", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return copy_text(v, &sym(a)->attr_file, &sym(a)->attr_file_len);
     },
     OnBad::kUnseen, 0},
    {"-wrap_t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return read_template(sym(a), v, &sym(a)->wrap, &sym(a)->wrap_len);
     },
     OnBad::kEnd, 0},
    {"-unwrap_t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return read_template(sym(a), v, &sym(a)->unwrap, &sym(a)->unwrap_len);
     },
     OnBad::kEnd, 0},
    {"-splittable", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         // Only records the request. generate_from_options acts on it after the scan, and
         // generate_from_file does not read it.
         sym(a)->splittable = true;
         return 1;
     },
     OnBad::kHelp, 0},
    kRowParkable,
};
constexpr OptionTable kSymTable = option_table(kSymRows, true);

// There are no rows for key type, size, attribute file or templates, so those SymOptions fields
// keep their defaults in genPBEKey.
const OptionRow kPbeRows[] = {
    {"-c", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &sym(a)->iterations); }, OnBad::kUnseen,
     0},
    {"-p", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return copy_text(v, &sym(a)->password, &sym(a)->password_len); },
     OnBad::kUnseen, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return copy_text(v, &sym(a)->salt, &sym(a)->salt_len); },
     OnBad::kUnseen, 0},
    kRowLabel,
    kRowId,
    kRowUsers,
    kRowSess,
    kRowNex,
    kRowMValue,
    kRowManageMValue,
    kRowUseMValue,
    kRowMinSrv,
    kRowTimeout,
    kRowAttest,
    kRowParkable,
};
constexpr OptionTable kPbeTable = option_table(kPbeRows, true);

// The session-key rules and the sharing rule; true when help is due.
bool session_rules(KeyGenOptions *o) {
    // The wait rules run first and their verdict is kept, so a command line that breaks both rules
    // still gets the sharing message as well.
    bool help = apply_wait_rules(o->session_key, &o->wait);
    if (o->session_key && o->users_given) {
        std::printf("\n\tError: sharing session keys is not allowed");
        help = true;
    }
    return help;
}

// The first required option missing, printed unless help is already due.
bool report_missing(bool help, const OptionTable &t, const ScanResult &r,
                    const char *const (*required)[2], size_t count) {
    // Each entry pairs an option word with its message, and array order decides which one is
    // reported. With -t given but neither -s nor -l, genSymKey reports the size only. When help is
    // already due the result is still true, but nothing is printed.
    for (size_t i = 0; i < count; ++i)
        if (!option_seen(t, r, required[i][0])) {
            if (!help) std::printf("%s", required[i][1]);
            return true;
        }
    return false;
}

// The attestation of a generate reply, when asked for: the command's
// status after it.
StatusCode check_generate_attestation(const KeyGenOptions &o, StatusCode status) {
    // A failed request has no reply worth checking, so its status passes through unchanged. When
    // the check fails after a successful request, the command reports kAttestationFailed even
    // though the HSM has already made the key.
    if (status != 0 || !o.attest) return status;
    return verifyAttestation(session_handle, o.rec.attestation, kKeygenAttestLen) == 0
               ? status
               : kAttestationFailed;
}

StatusCode finish_generate(KeyGenOptions &o, StatusCode status, uint64_t handle,
                           const char *success_format) {
    // The check comes before finish_single_key so that a failed attestation reaches it as the
    // status, in place of the request's success.
    status = check_generate_attestation(o, status);
    // finish_single_key takes the id by pointer and as unsigned, while the record holds it signed,
    // hence the local copy.
    uint32_t request_id = static_cast<uint32_t>(o.rec.request_id);
    return finish_single_key(status, &request_id, handle, o.wait.limits, success_format);
}

// Builds the template from the attribute file, then appends the sharing and M-value attribute and
// the two key templates from the command line. Each append grows len and runs only if the one
// before it succeeded, so the request is sent only with a complete template.
StatusCode generate_from_file(SymOptions &o) {
    uint8_t *tmpl = nullptr;
    uint32_t len = 0, count = 0;
    int rc = read_attr_file(o.attr_file, &tmpl, &len, &count, PUB_EXP_AS_TEXT);
    if (rc != 0) {
        std::free(tmpl);
        // Keeps the low byte of the reader's result as the command status: -1 becomes 255.
        return static_cast<StatusCode>(rc & 0xFF);
    }
    // With no users the list is passed as null rather than as a pointer to an empty array.
    StatusCode st =
        append_vendor_defined_attribute(tmpl, &len, o.user_count ? o.users : nullptr, o.user_count,
                                        nullptr, 0, o.manage_m & 0xFF, o.use_m, 0);
    if (st != 0) {
        std::printf("\n\tError: Failed to append OBJ_ATTR_VENDOR_DEFINED attribute");
    } else if ((st = append_attribute(tmpl, &len, OBJ_ATTR_WRAP_TEMPLATE, o.wrap, o.wrap_len)) ==
                   0 &&
               (st = append_attribute(tmpl, &len, OBJ_ATTR_UNWRAP_TEMPLATE, o.unwrap,
                                      o.unwrap_len)) == 0) {
        uint64_t handle = 0;
        uint32_t request_id = kNoRequest;
        st = Zym2GenerateSymmetricKeyTemplate2(session_handle, tmpl, len, &handle,
                                               o.rec.attestation, &request_id);
        // Stored in the record because finish_generate reads the id from there, as it does for
        // requests made through ZymGenerateKey.
        o.rec.request_id = static_cast<int32_t>(request_id);
        std::printf("\n\tZym2GenerateSymmetricKeyTemplate returned: 0x%02x : %s\n", st,
                    Zym2ResultAsString(st));
        if (st == 0)
            std::printf("\n\tZym2GenerateSymmetricKeyTemplate:    key handle: %llu\n",
                        static_cast<unsigned long long>(handle));
        // The template has served its purpose once the request returns. This branch then returns,
        // so the free further down runs only when an append failed.
        std::free(tmpl);
        return finish_generate(o, st, handle, kSymCreated);
    }
    std::free(tmpl);
    return st;
}

StatusCode generate_from_options(SymOptions &o) {
    // Copies the shared options into the record first. The assignments below then set what is
    // particular to this command, and the defaults step runs over the result.
    o.fill_attributes();
    KeyAttrSet &s = o.rec.attrs;
    s.key_type = o.type;
    s.value_len = o.size;
    // A plain assignment, so it replaces any usage flags already in the set instead of adding to
    // them.
    s.usage_flags = KEY_USAGE_SIGN | KEY_USAGE_VERIFY;
    s.splittable = o.splittable ? 1 : 0;
    default_attributes_for_backward_compatibility(&s, kClassSecret);
    // A splittable key gets a second defaults pass, for which the class is set beforehand.
    if (o.splittable) {
        s.key_class = kClassSecret;
        default_attributes(&s);
        // Has to follow default_attributes, so that the defaults pass cannot overwrite the cleared
        // value.
        s.derive = 0;
    }
    StatusCode st = ZymGenerateKey(&o.rec);
    print_result("Zym3GenerateSymmetricKey", st);
    if (st == 0) std::printf(kSymCreated, static_cast<unsigned long long>(o.rec.new_handle));
    return finish_generate(o, st, o.rec.new_handle, kSymCreated);
}

}  // namespace

StatusCode genSymKey(int argc, char **argv) {
    // With fewer than three words there is no option to scan, so the first entry of the required
    // list is reported at once.
    if (argc < 3) return refuse_key_help("\n\tError: Key type (-t) is missing.", kSymHelp);
    SymOptions o;
    o.command = "genSymKey";
    ScanResult r = scan_options(kSymTable, argc, argv, &o);
    // A row ended the scan, for example a template file that could not be read. Its status is
    // returned as it stands, without the help text.
    if (r.ended) return o.end_status;
    // From here on problems are gathered in this flag rather than returned, so the later checks
    // can still print their own messages before the help appears once.
    bool help = r.help || o.validator_refused;
    if (m_values_exclusive(o)) help = true;
    // An attribute file lifts the need for -t, -s and -l. The M-value and session checks still
    // apply.
    if (o.attr_file) {
        std::printf(
            "\nAttribute file is provided, will ignore the attributes provided in commandline");
    } else {
        static const char *const kRequired[][2] = {{"-t", "\n\tError: Key type (-t) is missing."},
                                                   {"-s", "\n\tError: Key size (-s) is missing."},
                                                   {"-l", "\n\tError: Key label (-l) is missing."}};
        if (report_missing(help, kSymTable, r, kRequired, 3)) help = true;
    }
    if (session_rules(&o)) help = true;
    if (help) return refuse_key_help(nullptr, kSymHelp);
    // The record keeps a raw pointer into this vector, so it must stay in scope until the generate
    // call below has checked the attestation. Without -attest it is empty and the record's pointer
    // is left alone.
    std::vector<uint8_t> attestation(o.attest ? kKeygenAttestLen : 0);
    if (o.attest) {
        o.rec.attestation = attestation.data();
        o.rec.attestation_len = kKeygenAttestLen;
    }
    return o.attr_file ? generate_from_file(o) : generate_from_options(o);
}

StatusCode genPBEKey(int argc, char **argv) {
    if (argc < 3) return refuse_key_help("\n\tError: Iteration count (-c) is missing.", kPbeHelp);
    SymOptions o;
    o.command = "genPBEKey";
    // Clears the starting usage flags. Unlike generate_from_options, this command assigns none of
    // its own before the defaults step.
    o.rec.attrs.usage_flags = 0;
    ScanResult r = scan_options(kPbeTable, argc, argv, &o);
    if (r.ended) return o.end_status;
    bool help = r.help || o.validator_refused;
    if (m_values_exclusive(o)) help = true;
    static const char *const kRequired[][2] = {
        {"-c", "\n\tError: Iteration count (-c) is missing."},
        {"-p", "\n\tError: Password (-p) is missing."},
        {"-s", "\n\tError: Salt value (-s) is missing."},
        {"-l", "\n\tError: Key label (-l) is missing."}};
    // The last argument must equal the number of entries in kRequired, because the function
    // receives only a pointer to the first.
    if (report_missing(help, kPbeTable, r, kRequired, 4)) help = true;
    if (session_rules(&o)) help = true;
    if (help) return refuse_key_help(nullptr, kPbeHelp);
    std::vector<uint8_t> attestation(o.attest ? kKeygenAttestLen : 0);
    if (o.attest) {
        o.rec.attestation = attestation.data();
        o.rec.attestation_len = kKeygenAttestLen;
    }
    // The shared options go in before the defaults step, as in generate_from_options. No key type
    // or length is set here, since the command has no options for them.
    o.fill_attributes();
    default_attributes_for_backward_compatibility(&o.rec.attrs, kClassSecret);
    // The record borrows the password and salt instead of copying them. Both stay valid through
    // the request because `o` frees them only when this function returns.
    o.rec.pbe.password = reinterpret_cast<const uint8_t *>(o.password);
    o.rec.pbe.password_len = o.password_len;
    o.rec.pbe.salt = reinterpret_cast<const uint8_t *>(o.salt);
    o.rec.pbe.salt_len = o.salt_len;
    o.rec.pbe.iterations = o.iterations;
    StatusCode st = ZymGeneratePBEKey(&o.rec);
    print_result("Zym3GeneratePBEKey", st);
    if (st == 0)
        std::printf("\n\tPBE Key Created.  Key Handle: %llu\n",
                    static_cast<unsigned long long>(o.rec.new_handle));
    // The wait prints no success line of its own.
    return finish_generate(o, st, o.rec.new_handle, "");
}

}  // namespace keyutil
