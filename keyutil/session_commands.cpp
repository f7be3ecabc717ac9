// loginHSM and logoutHSM. The password is read only from the terminal, never
// from a word of the line, and its buffer is wiped after use.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "conventions.h"
#include "help_texts.h"
#include "option_scan.h"
#include "shell_state.h"
#include "zym2_input.h"
#include "zym3.h"

namespace keyutil {

namespace {

constexpr uint32_t kMaxPassword = 32;

// Both texts are heap copies made by readArgAsString and owned here, so each return from login
// frees them; free accepts the null of an option not given.
struct LoginArgsText {
    char *type = nullptr;
    char *name = nullptr;
    uint32_t name_len = 0;
    bool two_factor = false;
    ~LoginArgsText() {
        std::free(type);
        std::free(name);
    }
};

const OptionRow kLoginRows[] = {
    {"-2fa", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         static_cast<LoginArgsText *>(a)->two_factor = true;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-u", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // The length is dropped because the type is only compared as a C string, while the name's
         // length is kept for the login request.
         uint32_t len = 0;
         return readArgAsString(v, &static_cast<LoginArgsText *>(a)->type, &len);
     },
     OnBad::kHelp, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<LoginArgsText *>(a);
         return readArgAsString(v, &args->name, &args->name_len);
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kLoginOptions = option_table(kLoginRows);

struct UserTypeRow {
    const char *word;
    uint32_t code;
};
// Words are matched exactly, including case. PO and PRECO share one code.
constexpr UserTypeRow kUserTypes[] = {
    {"CU", ZYM2_USER_CU}, {"CO", ZYM2_USER_CO}, {"AU", 5}, {"PO", 6}, {"PRECO", 6},
};

// Two-factor login changes the code only for CU; with another type the flag has no effect. `code`
// is written only when the word is found.
bool user_type_code(const char *word, bool two_factor, uint32_t *code) {
    for (const UserTypeRow &r : kUserTypes)
        if (std::strcmp(r.word, word) == 0) {
            *code = r.code == ZYM2_USER_CU && two_factor ? ZYM2_USER_CU_2FA : r.code;
            return true;
        }
    return false;
}

}  // namespace

// Checks the options, the type and the name before prompting, so a password is not asked for on a
// command line that will be refused. The type is resolved after the scan, so -2fa may stand before
// or after -u.
StatusCode login(int argc, char **argv) {
    LoginArgsText args;
    ScanResult r = scan_options(kLoginOptions, argc, argv, &args);
    if (r.help) {
        return refuse_with_help(nullptr, kLoginHelp);
    }
    if (!args.type) {
        return refuse_with_help("\n\tError: User type (-u) is missing.", kLoginHelp);
    }
    uint32_t code = 0;
    if (!user_type_code(args.type, args.two_factor, &code)) {
        return refuse_with_help("\n\tError: Invalid user type specified.", kLoginHelp);
    }
    if (!args.name) {
        return refuse_with_help("\n\tError: Username (-s) is missing.", kLoginHelp);
    }
    // One byte more than the longest password, all zero at first, so 32 characters still leave a
    // terminator.
    char password[kMaxPassword + 1] = {};
    char *into = password;
    // Pushes out pending output so that it appears before the password prompt.
    std::fflush(stdout);
    int rc = readhiddenpassword(&into, kMaxPassword + 1, "Enter password: ");
    if (rc != 0) {
        if (rc == 3)
            std::printf("Password length is more than max len %d\n", kMaxPassword);
        else
            std::printf("Failed to read password");
        // A failed read may have left part of the password in the buffer. OPENSSL_cleanse is used
        // because a plain memset on a buffer not read again may be optimised away.
        OPENSSL_cleanse(password, sizeof password);
        // No login took place: the login prefix must not run its command.
        return kInvalidArgument;
    }
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym3LoginHSM(
        session_handle, code, args.name, args.name_len, reinterpret_cast<const uint8_t *>(password),
        static_cast<uint32_t>(strnlen(password, kMaxPassword)), &request_id);
    // Wiped straight after the call, whether or not the login succeeded, and before anything is
    // printed.
    OPENSSL_cleanse(password, sizeof password);
    print_result("Zym3LoginHSM", st);
    report_cluster_status(st, &request_id);
    return st;
}

StatusCode logout(int argc, char **) {
    // logout takes no options, so a word after the command name brings up the help and the session
    // stays logged in.
    if (argc > 2) {
        return refuse_with_help(nullptr, kLogoutHelp);
    }
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym3LogoutHSM(session_handle, &request_id);
    print_result("Zym3LogoutHSM", st);
    report_cluster_status(st, &request_id);
    return st;
}

}  // namespace keyutil
