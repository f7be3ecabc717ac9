// Help block texts, line by line as they are printed.
#include "help_texts.h"

namespace keyutil {

namespace {

// Builds the help blocks that the commands show when they are asked for help or refuse their
// words. Each block joins a description, a table of syntax lines and a table of option lines, and
// this helper deduces both table lengths from the array types, so that they follow every edit. A
// block stores pointers into the tables and copies no text, which works because the tables are
// static. The tables stay private to this code; the finished blocks at the end are what other code
// uses.
template <size_t S, size_t O>
constexpr HelpText help(const char *description, const char *const (&syntax)[S],
                        const char *const (&options)[O]) {
    return {description, syntax, S, options, O};
}

// The closing newline is an entry of its own, so S is 2 here although there is only one line of
// syntax.
constexpr const char *kLoginSyntax[] = {"\nSyntax: loginHSM -h -u <user type> -s <username> [-2fa]",
                                        "\n"};
constexpr const char *kLoginOptionHelp[] = {
    "\nWhere: -h  displays this information",
    "\n       -u  specifies the user type as \"CU\"",
    "\n       -s  specifies the user name",
    "\n       -2fa <optional> specifies to use dual factor auth",
};
constexpr const char *kLogoutSyntax[] = {"\nSyntax: logoutHSM -h"};
// Shared by the logoutHSM and allocContext blocks, so a change shows in both. getAuditUDD has its
// own table with different spacing.
constexpr const char *kOnlyHelp[] = {"\nWhere: -h  displays this information"};
constexpr const char *kGetCertSyntax[] = {"\nSyntax: getCert -f <cert-file> -s <cert-subject>"};
// The explanation of -s spreads over several entries. The numbers offered for it run from 1 to 64,
// each twice the one before.
constexpr const char *kGetCertOptionHelp[] = {
    "\nWhere: -h     displays this information",
    "\n       -f     specifies the certificate file name",
    "\n       -s     specifies owner of the certificate",
    "\n              (ex: KESTRIX - 1,",
    "\n\t\t   HSM - 2,",
    "\n\t\t   PARTITION_OWNER - 4,",
    "\n\t\t   PARTITION - 8,",
    "\n\t\t   PARTITION_CERT_ISSUED_BY_HSM - 16,",
    "\n\t\t   HSM_OWNER_CERT - 32,",
    "\n\t\t   HSM_CERT_ISSUED_BY_HO - 64)",
};
constexpr const char *kError2StringSyntax[] = {"\nSyntax: Error2String -h -r <response code> "};
constexpr const char *kError2StringOptionHelp[] = {
    "\nWhere: -h  displays this information",
    "\n       -r  specifies response code to be converted",
};
constexpr const char *kAllocContextSyntax[] = {"\nSyntax: allocContext -h"};
constexpr const char *kFreeContextSyntax[] = {"\nSyntax: freeContext -c <context handle> -h"};
constexpr const char *kFreeContextOptionHelp[] = {
    "\nWhere: -h  displays this information",
    "\n       -c  free given context handle in HSM",
};
// The parentheses mark two adjacent literals as one entry, split only for source width. The second
// entry begins with a blank and not a newline, as it carries on the same syntax line.
constexpr const char *kAuthUserSyntax[] = {
    ("\nSyntax: authUser -h -s <user name> (-p <password> | -hpswd) -k <key handle> -c <context "
     "handle> [-2fa] [-hash <hash_file>][-mauth]"),
    " [-clear_quorum_token]",
    "\n",
};
// Adjacent literals without a comma join into one entry: the twelve literals here make ten
// entries, with -hpswd and -clear_quorum_token taking two each. A comma put between such halves
// would raise the count and split the text.
constexpr const char *kAuthUserOptionHelp[] = {
    "\nWhere: -h  displays this information",
    "\n       -s  specifies the user name",
    "\n       -p  specifies the user password",
    "\n       -k  specifies the key handle to be authorized",
    "\n       -c  specifies the context handle used for authorization",
    "\n       -2fa  specifies to use dual factor auth (Optional)",
    "\n     -hash  specifies the file which contains hash (Optional)",
    "\n       -hpswd  specifies to enter password in hidden mode\n               and cannot be "
    "combined with (-p) (Optional)",
    "\n       -mauth  specifies the usage of client-auth as auth-factor (Optional)",
    "\n       -clear_quorum_token Use key service Quorum token of key is cleared after operation "
    "which uses the authorization(Optional)",
};
constexpr const char *kSetAuditUddSyntax[] = {
    "\nSyntax: setAuditUDD [-h -d <user-defined-data> -c <clear-on-use>]"};
constexpr const char *kSetAuditUddOptionHelp[] = {
    "\nWhere: -h   displays this information",
    "\n       -d   to specify the user defined data Max Length 32 (optional. If not specified, "
    "clears the Audit UDD)",
    "\n       -c   clear on use (optional, and should be used only with -d option) (default: "
    "FALSE)",
};
constexpr const char *kGetAuditUddSyntax[] = {"\nSyntax: getAuditUDD [-h]"};
constexpr const char *kGetAuditUddOptionHelp[] = {"\nWhere: -h   displays this information"};

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern before.
// The declarations in help_texts.h do that, so the include must stay and each new block needs its
// name there.
const HelpText kLoginHelp = help("\nLogin to the HSM providing the user type and username.",
                                 kLoginSyntax, kLoginOptionHelp);
const HelpText kLogoutHelp = help("\nLogout from the HSM.", kLogoutSyntax, kOnlyHelp);
const HelpText kGetCertHelp =
    help("\nGets Certificate from the HSM", kGetCertSyntax, kGetCertOptionHelp);
const HelpText kError2StringHelp = help("\nconvert a response code to Error String.",
                                        kError2StringSyntax, kError2StringOptionHelp);
const HelpText kAllocContextHelp = help("\nAllocates context", kAllocContextSyntax, kOnlyHelp);
const HelpText kFreeContextHelp =
    help("\nFree context", kFreeContextSyntax, kFreeContextOptionHelp);
const HelpText kAuthUserHelp =
    help("\nAuthorize user to perform sign", kAuthUserSyntax, kAuthUserOptionHelp);
const HelpText kSetAuditUddHelp = help(
    "\nSet/Clear the audit UDD(User Defined Data). This is appended to the audit log for next "
    "command.",
    kSetAuditUddSyntax, kSetAuditUddOptionHelp);
const HelpText kGetAuditUddHelp = help("\nGets UDD(User defined data) used for audit tagging.",
                                       kGetAuditUddSyntax, kGetAuditUddOptionHelp);

}  // namespace keyutil
