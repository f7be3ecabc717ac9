// Help block texts of the key import and export commands, line by line as
// they are printed.
#include "transfer_help_texts.h"

namespace keyutil {

namespace {

// Holds the help texts of imSymKey, importPrivateKey, exportPrivateKey and exSymKey as constant
// strings. Each command has an array of syntax lines and an array of option lines, which help_text
// joins with a title into the HelpText constants at the end. Text shared by the two import
// commands is kept in two macros and one string, so an edit there changes both. The macros expand
// to several comma-separated array elements, so they work only inside an initialiser list and need
// a comma after them; without it the next literal would silently merge into the last element.
#define MVALUE_HELP_LINES                                                                 \
    "\n       -m_value \n \t \t specifies the number of users to approve for "            \
    "MANAGE_KEY/USE_KEY service",                                                         \
        "\n       -manage_key_mvalue \n \t \t specifies the number of users to approve "  \
        "for MANAGE_KEY service",                                                         \
        "\n       -use_key_mvalue \n \t \t specifies the number of users to approve for " \
        "USE_KEY service"

// Expands to four elements and ends on the -timeout text without a newline. Both import lists
// follow it with the line about polling forever, which completes the -timeout entry and has to
// stay directly behind it.
#define WAIT_HELP_LINES                                                                        \
    "\n       -min_srv specifies the number of servers the token key should atleast be "       \
    "generated on or poll till it gets generated",                                             \
        "\n                (till the time specified by -timeout option)",                      \
        "\n                if the key fails to get synced on required number of servers, "     \
        "the key will be deleted",                                                             \
        "\n       -timeout specifies the number of seconds to wait for the key to get synced " \
        "when min_srv option is used."

// Continues the -l line, so it starts with a comma and not a newline and must directly follow that
// entry. Being a pointer and not a literal, it has to be an element of its own and cannot be
// pasted onto a neighbouring string.
constexpr const char *kLabelRemark =
    ", if label contains spaces it should be written in between \" characters.";

// The parentheses mark two adjacent literals as one deliberate element and not a forgotten comma.
// Nothing ties these lines to the option list below, so an option added to one must be added to
// the other by hand.
constexpr const char *kImSymKeySyntax[] = {
    ("\nSyntax: imSymKey -h -l <label> -t <key type> -f <key file name> -w <wrapper key "
     "handle>\n"),
    "\t\t\t[-u <user-ids>] [-sess] [-id <key ID>] [-m_value <0..8>] [-parkable]\n",
    "\t\t\t[-wk <wrapping key file>][-attest] [-splittable]\n",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>][-nex]\n",
    "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]\n",
};
// Most entries open with their own newline instead of closing with one. The DES and DES3 lines
// work the other way round: DES ends with a newline, so DES3 starts without one, and the same
// holds between DES3 and AES. Moving one of them alone would join two lines or leave a gap.
constexpr const char *kImSymKeyOptionHelp[] = {
    "\nWhere: -h       displays this information",
    "\n       -l       specifies the new key's Label",
    kLabelRemark,
    "\n       -t       specifies the key type",
    "\n                (16 = GENERIC_SECRET, 21 = DES3/DES, 31 = AES)",
    "\n       -f       specifies the filename containing the key to import",
    "\n                    DES,  file size = 8 bytes (non-FIPS mode)\n",
    "                    DES3, file size = 24 bytes\n",
    "                    AES,  file size = 16, 24 and 32 bytes",
    "\n       -w       specifies the wrapper key handle, 4 for KEK",
    "\n       -u       specifies the list of users to share with (separated by ,) (optional)",
    "\n       -sess    specifies key as session key",
    "\n       -attest  performs the attestation check on the firmware response",
    "\n       -id      specifies key ID",
    "\n       -parkable",
    "\n             set the key as parkable (optional, valid only for token keys)",
    "\n       -splittable set the key as splittable (optional)",
    "\n       -wk      specifies the wrapping key if the wrapping has to be done without the HSM",
    WAIT_HELP_LINES,
    "\n                If nothing is specified, the polling will continue forever",
    "\n       -nex     set the key as non-extractable\n",
    MVALUE_HELP_LINES,
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD",
    "\n",
};

// Unlike imSymKey, this command lists no key type and no -splittable, but adds -frp and
// -always_authenticate.
constexpr const char *kImportPrivateKeySyntax[] = {
    ("\nSyntax: importPrivateKey -h -l <label> -f <private key file name> -w <wrapper key "
     "handle>\n"),
    "\t\t\t[-sess] [-id <key ID>] [-m_value <0..8>] [-parkable] [-frp]\n",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]\n",
    "\t\t\t[-u <user-ids>] [-wk <wrapping key file>][-attest][-nex]\n",
    "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]\n",
    "\t\t\t[-always_authenticate]\n",
};
// The -nex and -frp entries both end with a newline and are followed by entries that begin with
// one, which leaves a blank line after each.
constexpr const char *kImportPrivateKeyOptionHelp[] = {
    "\nWhere: -h       displays this information",
    "\n       -l       specifies the private key label",
    kLabelRemark,
    "\n       -f       specifies the filename containing the key to import",
    "\n       -w       specifies the wrapping key handle (KEK handle - 4)",
    "\n       -sess    specifies key as session key",
    "\n       -attest  performs the attestation check on the firmware response",
    "\n       -id      specifies key ID",
    "\n       -parkable",
    "\n             set the key as parkable (optional, valid only for token keys)",
    ("\n       -always_authenticate   enforce user authorization for key usage operations like "
     "sign/decrypt"),
    "\n       -u       specifies the list of users to share with (separated by ,) (optional)",
    "\n       -wk      specifies the wrapping key if the wrapping has to be done without the HSM",
    WAIT_HELP_LINES,
    "\n                If nothing is specified, the polling will continue forever",
    "\n       -nex     set the key as non-extractable\n",
    "\n       -frp  option only for customized curve (CUSTOMIZED_NID_FRP256V1).\n",
    MVALUE_HELP_LINES,
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD",
    "\n",
};

constexpr const char *kExportPrivateKeySyntax[] = {
    "\nSyntax: exportPrivateKey -h -k <key handle> -w <wrapping key handle> -out <key file>",
    "\t\t\t [-m <wrapping mechanism>] [-wk <unwrapping key file>]",
};
// The mechanism numbers are what the user types after -m, and the note gives the default by name
// only, which is number 6 in the list. exSymKey repeats these lines in its own array, so a change
// to the mechanisms has to be made in both.
constexpr const char *kExportPrivateKeyOptionHelp[] = {
    "\nWhere: -h   displays this information",
    "\n       -k   specifies the private key handle to export",
    "\n       -w   specifies the wrapping key handle",
    "\n       -m   specifies the wrapping mechanism (Optional)",
    "\n            ORVANE_AES_KEY_WRAP - 4",
    "\n            NIST_AES_WRAP_PAD     - 6",
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD\n",
    "\n       -out specifies the file to write the exported private key",
    ("\n       -wk  specifies the unwrapping key file if the unwrapping has to be done without "
     "the HSM"),
    "\n\n",
};

constexpr const char *kExSymKeySyntax[] = {
    "\nSyntax: exSymKey -h -w <wrapping key> -k <key to export> -out <key file>",
    "                 [-m <wrapping mechanism>] [-wk <unwrapping key file>]",
};
// Here -w is listed before -k, the reverse of exportPrivateKey, though the two options mean the
// same in both commands.
constexpr const char *kExSymKeyOptionHelp[] = {
    "\nWhere: -h   displays this information",
    "\n       -w   specifies the handle of the wrapping key",
    "\n       -k   specifies the handle of the key to export:3DES/AES key handle",
    "\n       -m   specifies the wrapping mechanism (Optional)",
    "\n            ORVANE_AES_KEY_WRAP - 4",
    "\n            NIST_AES_WRAP_PAD     - 6",
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD\n",
    "\n       -out specifies the file to write the exported key",
    ("\n       -wk  specifies the unwrapping key file if the unwrapping has to be done without "
     "the HSM"),
    "\n\n",
};

}  // namespace

// A const object at namespace scope is local to its source file by default. The extern declaration
// in the included header is what makes these four visible elsewhere, so a new block needs a
// declaration there too.
const HelpText kImSymKeyHelp =
    help_text("\nImports a symmetric key.", kImSymKeySyntax, kImSymKeyOptionHelp);
// The title carries no closing newline because the first syntax line opens with one; the other
// three blocks are built the same way.
const HelpText kImportPrivateKeyHelp = help_text("\nImports RSA/DSA/EC Private Key.",
                                                 kImportPrivateKeySyntax, kImportPrivateKeyOptionHelp);
const HelpText kExportPrivateKeyHelp =
    help_text("\nExport a private key.", kExportPrivateKeySyntax, kExportPrivateKeyOptionHelp);
const HelpText kExSymKeyHelp =
    help_text("\nExports a Symmetric key", kExSymKeySyntax, kExSymKeyOptionHelp);

}  // namespace keyutil
