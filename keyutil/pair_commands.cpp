// The key pair commands (genRSAKeyPair, genDSAKeyPair, genECCKeyPair),
// createPublicKey and listECCCurveIds.
#include <cstdio>
#include <cstring>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "hex_converters.h"
#include "key_tables.h"
#include "keygen_options.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_host_tools.h"

namespace keyutil {

namespace {

// Generates RSA, DSA and EC key pairs, creates an RSA public key from its modulus and lists the
// curve ids. The three generators differ only in their PairCommand records: pair_command scans the
// options, pair_checks judges them together, and run_pair builds both attribute sets, calls the
// library and follows up with attestation and the wait for other servers. createPublicKey fills
// the same PairOptions record but takes a shorter path of its own. The modulus checks depend on
// fipsState, which must be set beforehand.
constexpr uint32_t kPairAttestLen = 952;
// Also handed to wait_for_key_pair_sync, so it has to keep exactly two %llu fields, the public
// handle first.
constexpr const char *kPairLine =
    "\n\tZym3GenerateKeyPair:    public key handle: %llu    private key handle: %llu\n";
// Also handed to finish_single_key, so it must keep its single %llu field.
constexpr const char *kPublicCreated = "\n\tPublic Key Created.  Key Handle: %llu\n";
constexpr const char *kPairLabelNote =
    ", if label contains spaces it should be written in between \" characters.";

enum class Pair { kRsa, kDsa, kEc };

// Gives the help tables a function without parameters or result to point at; print_curves serves
// the same purpose.
void pair_mvalue_help() {
    mvalue_help();
}
void print_curves() {
    print_curve_ids();
}

constexpr const char *kRsaSyntax[] = {
    "\nSyntax: genRSAKeyPair -h -m <modulus length> -e <public exponent> -l <label>\n\t\t\t "
    "[-sess] [-nex] [-id <key ID>] [-parkable]\n\t\t\t [-u <user-ids>] [-m_value <0..8>] "
    "[-attest] [-always_authenticate]",
    "\n\t\t\t [-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
    "\n\t\t\t [-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]",
};
constexpr const char *kDsaSyntax[] = {
    "\nSyntax: genDSAKeyPair -h -m <modulus length> -l <label>",
    "\t\t\t [-sess] [-nex] [-id <key ID>] [-parkable]",
    "\t\t\t [-u <user-ids>] [-m_value <0..8>] [-attest] [-always_authenticate]",
    "\t\t\t [-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
    "\t\t\t [-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]",
};
// Borrows all but the first line from the DSA syntax, so an edit to those lines changes the help
// of both commands.
constexpr const char *kEcSyntax[] = {
    "\nSyntax: genECCKeyPair -h -i <EC curve id> -l <label>",
    kDsaSyntax[1],
    kDsaSyntax[2],
    kDsaSyntax[3],
    kDsaSyntax[4],
};

// The lines every pair help ends with, from "-nex" on.
#define PAIR_TAIL(ATTEST)                                                                        \
    {"\n       -nex      set the key as non-extractable", nullptr},                              \
        {"\n       -u        specifies the list of users to share with (separated by ,) "        \
         "(optional)",                                                                           \
         nullptr},                                                                               \
        {ATTEST, nullptr},                                                                       \
        {"\n       -always_authenticate   enforce user authorization for key usage operations "  \
         "like sign/decrypt",                                                                    \
         nullptr},                                                                               \
        {"\n       -min_srv  specifies the number of servers the token key should atleast be "   \
         "generated on or poll till it gets generated",                                          \
         nullptr},                                                                               \
        {"\n                 (till the time specified by -timeout option)", nullptr},            \
        {"\n       -timeout  specifies the number of seconds to wait for the key to get synced " \
         "when min_srv option is used.",                                                         \
         nullptr},                                                                               \
    {                                                                                            \
        "\n                 If nothing is specified, the polling will continue forever",         \
            &pair_mvalue_help                                                                    \
    }

// Used by the RSA and DSA tables. EC words this line differently, which is why PAIR_TAIL takes it
// as a parameter.
constexpr const char *kAttestLine =
    "\n       -attest   performs the attestation check on the firmware response";

const HelpPiece kRsaPieces[] = {
    {"\nWhere: -h        displays this information", nullptr},
    {"\n       -m        specifies the modulus length: eg. 2048", nullptr},
    {"\n       -e        specifies the public exponent: any odd number typically >= 65537 to 2^31 "
     "- 1",
     nullptr},
    {"\n       -l        specifies the key label", nullptr},
    {kPairLabelNote, nullptr},
    {"\n       -parkable set the key as parkable (optional, valid only for token keys)", nullptr},
    {"\n       -sess     specifies key as session key", nullptr},
    {"\n       -id       specifies key ID", nullptr},
    PAIR_TAIL(kAttestLine),
};
const HelpPiece kDsaPieces[] = {
    {"\nWhere: -h        displays this information", nullptr},
    {"\n       -m        specifies the modulus length in bits:", nullptr},
    {"\n                 Should be either 1024, 2048 or 3072", nullptr},
    {"\n       -l        specifies the key label", nullptr},
    {kPairLabelNote, nullptr},
    {"\n       -sess     specifies key as session key", nullptr},
    {"\n       -id       specifies key ID", nullptr},
    {"\n       -parkable set the key as parkable (optional, valid only for token keys)", nullptr},
    PAIR_TAIL(kAttestLine),
};
// A piece can carry text, a function or both: the last piece of the shared tail has both, and the
// final one here is a function alone that prints the curve list.
const HelpPiece kEcPieces[] = {
    {"\nWhere: -h        displays this information", nullptr},
    {"\n       -i        specifies the Curve ID", nullptr},
    {"\n       -l        specifies the key label", nullptr},
    {kPairLabelNote, nullptr},
    {"\n       -sess     specifies key as session key", nullptr},
    {"\n       -id       specifies key ID", nullptr},
    {"\n       -parkable set the key as parkable (optional, valid only for token keys)", nullptr},
    PAIR_TAIL("\n       -attest   performs the attestation check for the received firmware "
              "response"),
    {nullptr, &print_curves},
};
#undef PAIR_TAIL

// The number of syntax lines is written by hand, 3 here and 5 for DSA and EC, so it must be
// changed along with the array. The number of pieces follows from the array's size.
const KeyHelp kRsaHelp = {
    "\nGenerate RSA key pair specifying modulus length, public exponent\nand key label.",
    kRsaSyntax, 3, kRsaPieces, sizeof kRsaPieces / sizeof kRsaPieces[0]};
const KeyHelp kDsaHelp = {"\nGenerate DSA key pair specifying modulus length and key label.",
                          kDsaSyntax, 5, kDsaPieces, sizeof kDsaPieces / sizeof kDsaPieces[0]};
const KeyHelp kEcHelp = {"\nGenerate ECC key pair specifying the curve id\nand key label.",
                         kEcSyntax, 5, kEcPieces, sizeof kEcPieces / sizeof kEcPieces[0]};

// Adds what the pair and public key commands need to the common options. A field whose option a
// command does not offer stays at zero and is copied into the attributes as zero, such as
// modulus_bits for EC.
struct PairOptions : KeyGenOptions {
    uint32_t modulus_bits = 0;
    int32_t exponent = 0;
    uint32_t curve = 0;
    // Holds the number itself, whereas modulus_bits holds a size; both are given as -m, but to
    // different commands.
    std::vector<uint8_t> modulus;  // createPublicKey
};
// The cast is valid only if the scan was started with the address of a PairOptions.
PairOptions *pair(void *a) {
    return static_cast<PairOptions *>(a);
}

// An unreadable size leaves -m unseen, so pair_checks reports it as missing and does not go on to
// judge the size.
const OptionRow kRowModulusBits = {"-m",
                                   OptKind::kValue,
                                   Occurs::kOnce,
                                   [](void *a, const char *v) { return readIntegerArg(v, &pair(a)->modulus_bits); },
                                   OnBad::kUnseen,
                                   0};
const OptionRow kRowAlwaysAuth = {"-always_authenticate",
                                  OptKind::kFlag,
                                  Occurs::kOnce,
                                  [](void *a, const char *) {
                                      pair(a)->rec.attrs.always_authenticate = 1;
                                      return 1;
                                  },
                                  OnBad::kHelp,
                                  0};

// Rows are looked up by word, so their order only decides which seen bit they get. A word listed
// twice would match only its first row.
const OptionRow kRsaRows[] = {
    kRowModulusBits,
    {"-e", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // A refused exponent leaves -e unseen, which is why the message in pair_checks speaks of
         // missing or invalid input.
         return validateReadPublicExponentIntegerArg(v, &pair(a)->exponent);
     },
     OnBad::kUnseen, 0},
    kRowLabel,
    kRowId,
    kRowUsers,
    kRowSess,
    kRowNex,
    kRowAttest,
    kRowParkable,
    kRowAlwaysAuth,
    kRowMValue,
    kRowManageMValue,
    kRowUseMValue,
    kRowMinSrv,
    kRowTimeout,
};
// Offers the RSA options without -e, and has its own rows for -min_srv and -timeout so that it can
// pass its own error texts.
const OptionRow kDsaRows[] = {
    kRowModulusBits,
    kRowLabel,
    kRowId,
    kRowUsers,
    kRowSess,
    kRowNex,
    kRowAttest,
    kRowParkable,
    kRowAlwaysAuth,
    kRowMValue,
    kRowManageMValue,
    kRowUseMValue,
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         WaitOptions *w = &pair(a)->wait;
         if (!store_strict_min_srv(w, v, "\n\tError: Not able to decode core -min_srv argument."))
             return 0;
         if (w->help_due) std::printf("\n\tError: Invalid value for -min_srv.");
         // Reports success even when help_due is set. The row then counts as seen, and
         // pair_command brings up the help from the flag once the scan is over.
         return 1;
     },
     OnBad::kHelp, 0},
    {"-timeout", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return store_strict_timeout(&pair(a)->wait, v,
                                     "\n\tError: Not able to decode core -timeout argument.");
     },
     OnBad::kHelp, 0},
};
const OptionRow kEcRows[] = {
    {"-i", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         uint32_t number = 0;
         readIntegerArg(v, &number);
         // The number typed by the user is translated here and only the result is kept; 0 means
         // there is no such curve.
         const int32_t nid = get_openssl_curve_id(number);
         if (nid == 0) {
             std::printf("\n\tError: Invalid EC Curve ID.");
             print_curve_ids();
             // The row is marked OnBad::kEnd, so the scan stops at once and the curve list just
             // printed takes the place of the command's help.
             return 0;
         }
         pair(a)->curve = static_cast<uint32_t>(nid);
         return 1;
     },
     OnBad::kEnd, 0},
    kRowLabel,
    kRowId,
    kRowUsers,
    kRowSess,
    kRowNex,
    kRowAttest,
    kRowParkable,
    kRowAlwaysAuth,
    kRowMValue,
    kRowManageMValue,
    kRowUseMValue,
    kRowMinSrv,
    kRowTimeout,
};

// Everything that sets the three generators apart. The table points at its rows and help is a
// reference, so both must outlive the record, as the constants here do.
struct PairCommand {
    const char *name;
    uint32_t key_type;
    const OptionTable table;
    const KeyHelp &help;
    bool ends[kMValueOptionCount];  // an unreadable M value ends (else help)
    const char *missing_first;      // "-m" or "-i" missing
    const char *result_format;
};
// The true passed to option_table makes an unknown word take the next one with it. In "-x -l key"
// the -x swallows -l, so the label is not read; the help is due in any case.
const PairCommand kRsa = {"genRSAKeyPair",
                          kTypeRsa,
                          option_table(kRsaRows, true),
                          kRsaHelp,
                          {true, false, false},
                          "\n\tError: Modulus size (-m) is missing.",
                          "\n\tZym3GenerateKeyPair returned: 0x%02x %s%s\n"};
const PairCommand kDsa = {"genDSAKeyPair",
                          kTypeDsa,
                          option_table(kDsaRows, true),
                          kDsaHelp,
                          {true, true, true},
                          "\n\tError: Modulus size (-m) is missing.",
                          "\n\tZym3GenerateKeyPair: returned: 0x%02x %s%s\n"};
const PairCommand kEc = {"genECCKeyPair",
                         kTypeEc,
                         option_table(kEcRows, true),
                         kEcHelp,
                         {true, true, false},
                         "\n\tError: Curve id (-i) is missing.",
                         "\n\tZym3GenerateKeyPair returned: 0x%02x %s%s\n"};

// Values of 2 and above count as FIPS mode; 0, 1 and negative values do not.
bool in_fips_mode() {
    return fipsState > 1;
}

// The checks after the scan; true when the help is due.
bool pair_checks(const PairCommand &c, const ScanResult &r, PairOptions *o, bool help) {
    // Each check adds to help instead of returning, so one run can report several conflicts.
    if (m_values_exclusive(*o)) help = true;
    const char *first = c.key_type == kTypeEc ? "-i" : "-m";
    const char *missing = nullptr;
    // Only the first missing option is named: an RSA command with neither -e nor -l complains
    // about -e alone.
    if (!option_seen(c.table, r, first))
        missing = c.missing_first;
    else if (c.key_type == kTypeRsa && !option_seen(c.table, r, "-e"))
        missing = "\n\tError: Public exponant (-e) is missing or invalid input passed";
    else if (!option_seen(c.table, r, "-l"))
        missing = "\n\tError: Key label (-l) is missing.";
    if (missing) {
        // Held back when help is already due, so that asking for -h does not also produce a
        // complaint about missing options.
        if (!help) std::printf("%s", missing);
        help = true;
    }
    if (apply_wait_rules(o->session_key, &o->wait)) help = true;
    // The two options may come in either order, so the conflict can only be judged after the scan.
    if (o->session_key && o->users_given) {
        std::printf("\n\tError: sharing session keys is not allowed");
        help = true;
    }
    // EC keys have no modulus. When a required option is missing the size may still be 0, and
    // judging it would add a second, misleading message.
    if (!missing && c.key_type != kTypeEc) {
        // Read once so that the limits applied and the wording of the refusal agree.
        const bool fips = in_fips_mode();
        const bool ok = c.key_type == kTypeRsa ? rsa_modulus_ok(o->modulus_bits, fips)
                                               : dsa_modulus_ok(o->modulus_bits, fips);
        if (!ok) {
            std::printf("%s", modulus_refusal(fips));
            help = true;
        }
    }
    return help;
}

// Expects options that have passed pair_checks. The status is that of the generation, replaced by
// kAttestationFailed when the check of the response fails, or that of the wait if one is needed.
StatusCode run_pair(const PairCommand &c, PairOptions &o) {
    // Empty unless -attest was given. The request holds a raw pointer into it, so it must neither
    // be resized nor go away before verifyAttestation has read it.
    std::vector<uint8_t> attestation(o.attest ? kPairAttestLen : 0);
    KeyGenArgs &rec = o.rec;
    if (o.attest) {
        rec.attestation = attestation.data();
        rec.attestation_len = kPairAttestLen;
    }
    // Comes before the assignments below and before the copy to the private set, so that both
    // halves start from the scanned options.
    o.fill_attributes();
    KeyAttrSet &pub = rec.attrs;
    pub.key_type = c.key_type;
    pub.modulus_bits = o.modulus_bits;
    pub.public_exponent = o.exponent;
    pub.curve_id = o.curve;
    // The private set copies the public one's choices, then each half gets
    // its own usage defaults.
    rec.private_attrs = pub;
    // Set after the copy, so it applies to the public half alone.
    pub.basic_only = 1;
    // The copy has to come before both calls; otherwise the public defaults would be carried over
    // into the private set.
    default_attributes_for_backward_compatibility(&rec.private_attrs, kClassPrivate);
    default_attributes_for_backward_compatibility(&pub, kClassPublic);
    StatusCode st = ZymGenerateKeyPair(&rec);
    // On success the text follows on the same line after a colon; on failure it is set off by a
    // blank line and a tab.
    std::printf(c.result_format, st, st == 0 ? ": " : "\n\n\t", Zym2ResultAsString(st));
    if (st == 0) {
        std::printf(kPairLine, static_cast<unsigned long long>(rec.new_handle),
                    static_cast<unsigned long long>(rec.private_handle));
        // A failed verdict is the command's status, as in every other
        // attested command.
        if (o.attest && verifyAttestation(session_handle, attestation.data(), kPairAttestLen) != 0)
            st = kAttestationFailed;
    }
    // ok and answered are filled by the report, which runs after a failure too, and then serve as
    // the starting point of the wait.
    uint32_t request_id = static_cast<uint32_t>(rec.request_id), ok = 0, answered = 0;
    report_cluster_status(st, &request_id, &ok, &answered);
    // Waits only if the key was made and too few servers have it. With min_srv 3 and ok 2 the wait
    // begins; with ok 3 it is skipped. A failed attestation also returns here.
    if (st != 0 || o.wait.limits.min_srv <= ok) return st;
    return wait_for_key_pair_sync(session_handle, rec.new_handle, rec.private_handle, o.wait.limits,
                                  ok, answered, kPairLine);
}

// Shared body of the three generators. A scan that was ended and a request for help both return
// o.end_status, the value held in the options record.
StatusCode pair_command(const PairCommand &c, int argc, char **argv) {
    if (argc < 3) return refuse_key_help(c.missing_first, c.help);
    PairOptions o;
    // These settings must be in place before the scan, because the row callbacks get the options
    // record and nothing else.
    o.command = c.name;
    o.m_form = MValueForm::kPair;
    // Copies as many bytes as pair_ends holds, so c.ends must have at least as many entries.
    std::memcpy(o.pair_ends, c.ends, sizeof o.pair_ends);
    o.rec.attrs.key_type = c.key_type;
    ScanResult r = scan_options(c.table, argc, argv, &o);
    if (r.ended) return o.end_status;
    // Help may already be due from the scan, from a refused value or from the wait options.
    // Passing that in keeps pair_checks from adding a missing-option message.
    if (pair_checks(c, r, &o, r.help || o.validator_refused || o.wait.help_due)) {
        // The messages have been printed by now, so null is passed and only the help follows.
        refuse_key_help(nullptr, c.help);
        return o.end_status;
    }
    return run_pair(c, o);
}

constexpr const char *kCreateSyntax[] = {
    "\nSyntax: createPublicKey -h -m <modulus> -e <exponent> -l <label>",
    "\t\t\t[-sess] [-id <key ID>] [-parkable]",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
};
const HelpPiece kCreatePieces[] = {
    {"\nWhere: -h       displays this information", nullptr},
    {"\n       -m       specifies the modulus in hex format", nullptr},
    {"\n                ex: when modulus is extracted using \"openssl rsa -in <key file> "
     "-modulus\"",
     nullptr},
    {"\n       -e       specifies the exponent: eg. 3", nullptr},
    {"\n       -l       specifies the label", nullptr},
    {kPairLabelNote, nullptr},
    {"\n       -sess    specifies key as session key", nullptr},
    {"\n       -id      specifies key ID", nullptr},
    {"\n       -parkable  set the key as parkable (optional, valid only for token keys)", nullptr},
    {"\n                Note: For more details on the usage of this", nullptr},
    {"\n                      command, please refer Zym3Util example documentation", nullptr},
    {kWaitHelpLines[0], nullptr},
    {kWaitHelpLines[1], nullptr},
    {kWaitHelpLines[2], nullptr},
    {kWaitHelpLines[3], nullptr},
    {kWaitHelpLines[4], nullptr},
};
const KeyHelp kCreateHelp = {"\nCreates RSA public key.", kCreateSyntax, 3, kCreatePieces,
                             sizeof kCreatePieces / sizeof kCreatePieces[0]};

// Here -m takes the modulus itself in hex, not a size. There are no rows for -u, -nex, -attest or
// the M values, so those words count as unknown and ask for help.
const OptionRow kCreateRows[] = {
    {"-m", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return hex_modulus(v, &pair(a)->modulus) ? 1 : 0; },
     OnBad::kUnseen, 0},
    {"-e", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Read through an unsigned local because the reader fills a uint32_t while the exponent
         // field is signed. If the number is refused, the field stays as it was.
         uint32_t e = 0;
         if (!readIntegerArg(v, &e)) return 0;
         pair(a)->exponent = static_cast<int32_t>(e);
         return 1;
     },
     OnBad::kUnseen, 0},
    kRowLabel,
    kRowId,
    kRowSess,
    kRowMinSrv,
    kRowTimeout,
    kRowParkable,
};
constexpr OptionTable kCreateTable = option_table(kCreateRows, true);

}  // namespace

StatusCode genRSAKeyPair(int argc, char **argv) {
    return pair_command(kRsa, argc, argv);
}

StatusCode genDSAKeyPair(int argc, char **argv) {
    return pair_command(kDsa, argc, argv);
}

StatusCode genECCKeyPair(int argc, char **argv) {
    return pair_command(kEc, argc, argv);
}

// Makes a single public key, so there is no private set, attestation or pair wait. The order is
// scan, checks, attributes, creation and finally the report on the other servers.
StatusCode createPublicKey(int argc, char **argv) {
    if (argc < 3) return refuse_key_help("\n\tError: Modulus (-m) is missing.", kCreateHelp);
    PairOptions o;
    o.command = "createPublicKey";
    ScanResult r = scan_options(kCreateTable, argc, argv, &o);
    bool help = r.help;
    // Listed in the order in which they are reported. The loop stops at the first one missing, so
    // at most one of these messages appears.
    static const char *const kRequired[][2] = {
        {"-m", "\n\tError: Modulus (-m) is missing."},
        {"-e", "\n\tError: Public exponant (-e) is missing."},
        {"-l", "\n\tError: Key label (-l) is missing."}};
    for (const auto &req : kRequired)
        if (!option_seen(kCreateTable, r, req[0])) {
            if (!help) std::printf("%s", req[1]);
            help = true;
            break;
        }
    if (apply_wait_rules(o.session_key, &o.wait)) help = true;
    if (help) return refuse_key_help(nullptr, kCreateHelp);
    // Comes first so that the assignments below have the last word on the fields they set.
    o.fill_attributes();
    KeyGenArgs &rec = o.rec;
    KeyAttrSet &s = rec.attrs;
    s.key_type = kTypeRsa;
    s.basic_only = 1;  // the public half
    // Both sizes follow from the number of bytes: a modulus of 256 bytes gives a value_len of 256
    // and a modulus_bits of 2048.
    s.value_len = static_cast<uint32_t>(o.modulus.size());
    s.modulus_bits = static_cast<uint32_t>(o.modulus.size() * 8);
    s.public_exponent = o.exponent;
    // This command offers no M value options, so both fields are set to 0 after fill_attributes
    // has run.
    s.manage_m_value = 0;
    s.use_key_m_value = 0;
    // The request borrows the bytes, so o.modulus must not change until ZymCreateObject has
    // returned.
    rec.create.object_value = o.modulus.data();
    rec.create.object_value_len = static_cast<uint32_t>(o.modulus.size());
    default_attributes_for_backward_compatibility(&s, kClassPublic);
    StatusCode st = ZymCreateObject(&rec);
    print_result("Zym3CreateRSAPublicKey", st);
    if (st == 0) std::printf(kPublicCreated, static_cast<unsigned long long>(rec.new_handle));
    std::printf("\n\tZym2CreatePublicKey4 returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    uint32_t request_id = static_cast<uint32_t>(rec.request_id);
    // Called after a failure as well, with st passed along; what it returns becomes the command's
    // status.
    return finish_single_key(st, &request_id, rec.new_handle, o.wait.limits, kPublicCreated);
}

// Ignores its words, so extra arguments are not refused, and needs no session handle.
StatusCode listECCCurveIds(int, char **) {
    print_curve_ids();
    return 0;
}

}  // namespace keyutil
