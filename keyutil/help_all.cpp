// The command list and the usage text, as tables of their lines; the column
// spacing and trailing blanks are part of the texts.
#include <cstdio>

#include "dispatcher.h"

namespace keyutil {

namespace {

// Prints the interactive command list and the command-line usage text from constant tables. Each
// group of commands is an array of ready-made lines; section() pairs it with a heading and its
// length, and kSections puts the groups in printing order. Help_AllCommands walks that table and
// adds the line breaks and indents, while print_usage does the same for the flat kUsage array. The
// tables are text only: a command added here becomes visible in the help, but nothing in this code
// makes it run.
struct HelpSection {
    const char *heading;  // null: entries without a heading
    const char *const *entries;
    size_t count;
};

// Entries carry no newline or indent of their own, since the printing loop puts a line break and
// three blanks before each one. The description starts after 23 characters.
constexpr const char *kFirst[] = {
    "exit                   Exits this application",
    "help                   Displays this information",
};
constexpr const char *kAudit[] = {
    "getAuditUDD            Get the audit UDD",
    "setAuditUDD            Set/Clear the audit UDD",
};
constexpr const char *kCertificate[] = {
    "getCert                Gets Partition Certificates stored on HSM",
};
constexpr const char *kAdmin[] = {
    "getHSMInfo             Gets the HSM Information",
    "getPartitionInfo       Gets the Partition Information",
    "listUsers              Lists all users of a partition   ",
    "loginHSM               Login to the HSM",
    "loginStatus            Gets the Login Information",
    "logoutHSM              Logout from the HSM",
};
constexpr const char *kContext[] = {
    "allocContext           Allocate Context",
    "authUser               Authorize User",
    "freeContext            Free Context",
};
// A description that runs over two lines takes two entries, the second padded with blanks up to
// the description column. Such pairs must stay next to each other, because the loop does not know
// that they belong together.
constexpr const char *kHelper[] = {
    "Error2String           Converts Error codes to Strings",
    "                       save key handle in fake PEM format",
    "getKestrixPrivKey       Saves an RSA private key handle",
    "                       in fake PEM format",
    "IsValidKeyHandlefile   Checks if private key file has",
    "                       an HSM key handle or a real key",
    "listAttributes         List all attributes for getAttributes",
    "listECCCurveIds        List HSM supported ECC CurveIds",
};
constexpr const char *kDerivation[] = {
    "deriveSymKey           Derive Symmetric Key",
};
constexpr const char *kAsymmetric[] = {
    "genDSAKeyPair          Generates a DSA Key Pair",
    "genECCKeyPair          Generates an ECC Key Pair",
    "genRSAKeyPair          Generates an RSA Key Pair",
};
constexpr const char *kSymmetric[] = {
    "genParkingKey          Generates a parking key",
    "genPBEKey              Generates a PBE DES3 key",
    "genSymKey              Generates a Symmetric keys",
    "splitKey               Split one symmetric key into multiple symmetric keys",
};
// The first name already fills the 23 characters of the name column, so its description starts one
// column further right, and its continuation line is indented by one blank more than the next
// command's.
constexpr const char *kImportExport[] = {
    "atomicGenAndWrapASymKey Generates Asymmetric key",
    "                        and Wraps its private key with provided public key(DER format)",
    "atomicGenAndWrapSymKey Generates Symmetric key",
    "                       and Wraps with provided public key(DER format)",
    "createPublicKey        Creates an RSA public key",
    "exportPrivateKey       Exports RSA/DSA/EC private key",
    "exportPubKey           Exports RSA/DSA/EC Public key",
    "exSymKey               Exports a Symmetric key",
    "importPrivateKey       Imports RSA/DSA/EC private key",
    "importPubKey           Imports RSA/DSA/EC Public key",
    "imSymKey               Imports a Symmetric key",
    "unWrapKey              UnWraps a key into HSM using the specified handle",
    "unWrapKeyWithSize      UnWraps a key into HSM using the key size",
    "wrapKey                Wraps a key from HSM using the specified handle",
};
constexpr const char *kKeyManagement[] = {
    "deleteKey              Delete Key",
    "findKey                Find Key",
    "findSingleKey          Find single Key",
    "getAttribute           Reads an attribute from an object",
    "getKeyInfo             Get Key Info about shared users/sessions",
    "setAttribute           Sets an attribute of an object",
};
constexpr const char *kTransfer[] = {
    "extractMaskedObject    Extracts a masked object",
    "insertMaskedObject     Inserts a masked object",
    "parkObject                         Park an object using a parking key",
    "unparkObject                       Unpark a parked object using parking key",
};
constexpr const char *kQuorum[] = {
    "approveToken           Approves an MxN service",
    "delToken               delete Token(s)",
    "getToken               Initiate an MxN service and get Token",
    "listTokens             List all Tokens in the current partition",
};
constexpr const char *kCrypto[] = {
    "aesUnwrapPkcs5Buffer   Does KW PKCS5 Pad Unwrap",
    "aesWrapUnwrap          Does NIST AES Wrap/Unwrap",
    "sign                   Generates a signature",
    "verify                 Verifies a signature",
};
// C++ has no arrays of length zero, so a section without entries of its own holds a single null,
// which the printing loop skips. It lets "Key Generation Commands" appear as a bare title above
// the asymmetric and symmetric groups.
constexpr const char *kNone[] = {nullptr};

// Taking the array by reference lets the compiler deduce N, so the count follows the table when a
// line is added or removed. Only the pointer is stored, which is fine because the tables last as
// long as the program.
template <size_t N>
constexpr HelpSection section(const char *heading, const char *const (&entries)[N]) {
    return {heading, entries, N};
}

// The order here is the order on screen. The first group has no heading, so exit and help follow
// directly under the column titles.
const HelpSection kSections[] = {
    section(nullptr, kFirst),
    section("Audit Log Commands", kAudit),
    section("Certificate Setup Commands", kCertificate),
    section("Configuration and Admin Commands", kAdmin),
    section(" Context based user authorization Commands", kContext),
    section("Helper Commands", kHelper),
    section("Key Derivation Commands", kDerivation),
    section("Key Generation Commands", kNone),
    section("Asymmetric Keys:", kAsymmetric),
    section("Symmetric Keys:", kSymmetric),
    section("Key Import/Export Commands", kImportExport),
    section("Key Management Commands", kKeyManagement),
    section("Key Transfer Commands", kTransfer),
    section("M of N commands", kQuorum),
    section("Management Crypto Commands", kCrypto),
};

// print_usage ends each entry with a line break, so the entry holding only a newline shows as two
// empty lines between the two formats.
constexpr const char *kUsage[] = {
    "\n\tError: Unknown commandline arguments. ",
    "\t\tIf you want to script a command, use the following format: ",
    "\t\t\t\"Zym3Util singlecmd <command>\" ",
    "\t\tWhere <command> is the full command you would type when ",
    "\t\tyou are using Zym3Util in the normal interactive mode.",
    "\n",
    "\t\tIf you want to script a CU authorised command,",
    "\t\tuse the following format: ",
    "\t\t\t\"Zym3Util singlecmd [loginHSM -u <CU> -s <username>] <command>\" ",
};

}  // namespace

// The argument is unnamed and has no effect: the whole list is printed whatever is passed.
void Help_AllCommands(const char *) {
    std::printf("\n");
    std::printf("\nHelp Commands Available:");
    std::printf("\n");
    std::printf("\nSyntax: <command> -h                                     \n");
    std::printf("\n");
    std::printf("\n   Command               Description");
    std::printf("\n   =======               ===========");
    std::printf("\n");
    for (const HelpSection &s : kSections) {
        // The two line breaks close the previous entry and leave an empty line above the heading.
        // As lines start with their break instead of ending with it, the last entry is closed by
        // the printf after the loop.
        if (s.heading) std::printf("\n\n\t%s", s.heading);
        for (size_t i = 0; i < s.count; ++i)
            if (s.entries[i]) std::printf("\n   %s", s.entries[i]);
    }
    std::printf("\n");
}

void print_usage() {
    // The lines go through %s and not in as the format, so a percent sign added to a text would
    // print as it stands.
    for (const char *line : kUsage) std::printf("%s\n", line);
    std::printf("\n");
}

}  // namespace keyutil
