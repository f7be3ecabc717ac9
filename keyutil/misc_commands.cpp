// getCert, Error2String, allocContext, freeContext and authUser.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "conventions.h"
#include "file_buffers.h"
#include "help_texts.h"
#include "option_scan.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_helpers.h"
#include "zym2_input.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Handles five shell commands that fetch a certificate into a file, translate a status code,
// allocate and free a context, and authorize a user for a key. The handlers that take options fill
// a small argument record through a table of rows, whose lambdas get the record as a void pointer.
// They then test which rows were seen and print the outcome. The library calls that need a session
// share session_handle. option_seen must be given the table that was scanned, since the seen bits
// are row positions.
constexpr uint32_t kCertBufLen = 4096;

struct GetCertArgs {
    // Points at the command's own word rather than at a copy, so it is valid only as long as the
    // words are.
    const char *file = nullptr;
    uint32_t subject = 0;
};
const OptionRow kGetCertRows[] = {
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         static_cast<GetCertArgs *>(a)->file = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // A refused number leaves the row unseen, so getCert reports -s as missing for an
         // unreadable value just as for an absent one.
         return readIntegerArg(v, &static_cast<GetCertArgs *>(a)->subject);
     },
     OnBad::kUnseen, 0},
};
constexpr OptionTable kGetCertOptions = option_table(kGetCertRows);

struct Error2StringArgs {
    StatusCode code = 0;
};
const OptionRow kError2StringRows[] = {
    {"-r", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Base 0 lets the prefix choose the radix: 0x1f, 31 and 037 all give 31.
         static_cast<Error2StringArgs *>(a)->code =
             static_cast<StatusCode>(std::strtoul(v, nullptr, 0));
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kError2StringOptions = option_table(kError2StringRows);

struct ContextArgs {
    uint64_t context = 0;
};
const OptionRow kFreeContextRows[] = {
    {"-c", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readLongIntegerArg(v, &static_cast<ContextArgs *>(a)->context);
     },
     OnBad::kUnseen, 0},
};
constexpr OptionTable kFreeContextOptions = option_table(kFreeContextRows);

// Holds the scanned options until ZymAuthorizeUser has returned. It owns name and password, so it
// is passed by reference; a copy would free the same buffers twice.
struct AuthUserArgsText {
    char *name = nullptr;
    uint32_t name_len = 0;
    char *password = nullptr;
    uint32_t password_len = 0;
    uint64_t key = 0;
    uint64_t context = 0;
    uint8_t *hash = nullptr;  // owned by the per-command buffer list
    uint32_t hash_len = 0;
    // hidden means the password is asked for at a prompt instead of coming with -p.
    bool two_factor = false, hidden = false, mauth = false, clear_token = false;
    // Runs on each return of authUser once the record exists, so refusals need no cleanup of their
    // own.
    ~AuthUserArgsText() {
        std::free(name);
        // Wiped before the free so the password does not linger in released heap memory. A plain
        // memset here could be dropped by the optimizer as a dead store.
        if (password) OPENSSL_cleanse(password, password_len);
        std::free(password);
    }
};

// Returns 1 because the scanner marks a row as seen only when its callback reports success.
int set_flag(bool *flag) {
    *flag = true;
    return 1;
}

// The first three flags may be repeated without effect. A second -clear_quorum_token, or a second
// use of an option with a value, counts as an unknown word and brings up the help.
const OptionRow kAuthUserRows[] = {
    {"-2fa", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         return set_flag(&static_cast<AuthUserArgsText *>(a)->two_factor);
     },
     OnBad::kHelp, 0},
    {"-hpswd", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) { return set_flag(&static_cast<AuthUserArgsText *>(a)->hidden); },
     OnBad::kHelp, 0},
    {"-mauth", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) { return set_flag(&static_cast<AuthUserArgsText *>(a)->mauth); },
     OnBad::kHelp, 0},
    {"-clear_quorum_token", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         return set_flag(&static_cast<AuthUserArgsText *>(a)->clear_token);
     },
     OnBad::kHelp, 0},
    {"-p", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<AuthUserArgsText *>(a);
         return readArgAsString(v, &args->password, &args->password_len);
     },
     OnBad::kHelp, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<AuthUserArgsText *>(a);
         return readArgAsString(v, &args->name, &args->name_len);
     },
     OnBad::kHelp, 0},
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readLongIntegerArg(v, &static_cast<AuthUserArgsText *>(a)->key);
     },
     OnBad::kHelp, 0},
    {"-c", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readLongIntegerArg(v, &static_cast<AuthUserArgsText *>(a)->context);
     },
     OnBad::kHelp, 0},
    {"-hash", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<AuthUserArgsText *>(a);
         if (!readFileArg(v, &args->hash, &args->hash_len)) {
             std::printf("\n\tFailed to read user data");
             // With OnBad::kHelp a 0 makes the scan ask for help, so authUser stops before it
             // prompts for a password or calls the library.
             return 0;
         }
         std::printf("args.ulUserDataLen %d\n", static_cast<int>(args->hash_len));
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kAuthUserOptions = option_table(kAuthUserRows);

// The first check that fails, or null.
const char *auth_user_refusal(const OptionTable &t, const ScanResult &r,
                              const AuthUserArgsText &a) {
    // The order of the tests decides which one message is shown when several options are wrong.
    // With only -k and -c given, the password message wins and the missing -s is not mentioned.
    const bool given_p = option_seen(t, r, "-p");
    if (!given_p && !a.hidden)
        return "\n\tError: Both Password (-p) and hide password (-hpswd) are missing.";
    if (!option_seen(t, r, "-s")) return "\n\tError: Username (-s) is missing.";
    // Together with the first test this leaves exactly one source for the password.
    if (given_p && a.hidden)
        return "\n\tError: Password (-p) is invalid with hide password (-hpswd) option.";
    if (!option_seen(t, r, "-k")) return "\n\tError: Key handle (-k) is missing.";
    if (!option_seen(t, r, "-c")) return "\n\tError: Context handle (-c) is missing.";
    if (a.mauth && a.two_factor) return "\n\tError: -mauth/-2fa options are mutually exclusive \r";
    return nullptr;
}

}  // namespace

// The status is that of the fetch if it fails, otherwise that of writing the file.
StatusCode getCert(int argc, char **argv) {
    // Slots 0 and 1 hold the program and the command word, so fewer than three words means that no
    // option was given.
    if (argc < 3) {
        return refuse_with_help("\n\tCertificate file (-f) is missing ", kGetCertHelp);
    }
    GetCertArgs args;
    ScanResult r = scan_options(kGetCertOptions, argc, argv, &args);
    if (r.help) {
        return refuse_with_help(nullptr, kGetCertHelp);
    }
    if (!option_seen(kGetCertOptions, r, "-f")) {
        return refuse_with_help("\n\tCertificate file (-f) is missing ", kGetCertHelp);
    }
    if (!option_seen(kGetCertOptions, r, "-s")) {
        return refuse_with_help("\n\tCertificate Subject (-s) is missing ", kGetCertHelp);
    }
    uint8_t cert[kCertBufLen] = {};
    // Goes in as the room in cert and is read back after the call as the length to write.
    uint32_t len = kCertBufLen;
    StatusCode st = Zym3GetCert(session_handle, args.subject, cert, &len);
    if (st != 0) {
        std::printf("\n\tZym3GetCert() failed with erro code %d :%s\n", static_cast<int>(st),
                    Zym2ResultAsString(st));
        return st;
    }
    std::printf("\n\tZym3GetCert() returned %d :%s\n", 0, Zym2ResultAsString(0));
    // The clamp keeps the write inside cert whatever length was reported: 5000 would be cut to
    // 4096.
    st = write_file(args.file, cert, len > kCertBufLen ? kCertBufLen : len);
    if (st != 0) std::printf("\n\tError: Empty file: %s\n", args.file);
    return st;
}

// Needs no session handle. The code being looked up is never returned as the command's status, so
// translating an error does not count as a failure.
StatusCode Error2String(int argc, char **argv) {
    if (argc < 3) {
        return refuse_with_help("\n\tError: Response code (-r) is missing.", kError2StringHelp);
    }
    Error2StringArgs args;
    ScanResult r = scan_options(kError2StringOptions, argc, argv, &args);
    if (r.help || !option_seen(kError2StringOptions, r, "-r")) {
        return refuse_with_help(nullptr, kError2StringHelp);
    }
    std::printf("\n\tError Code %x maps to %s\n", args.code, Zym2ResultAsString(args.code));
    return 0;
}

// Takes no options, so a word after the command itself brings up the help. The printed handle is
// what the user later gives as -c; nothing here keeps it.
StatusCode allocContext(int argc, char **) {
    if (argc > 2) {
        return refuse_with_help(nullptr, kAllocContextHelp);
    }
    uint64_t context = 0;
    StatusCode st = Zym2AllocContext3(session_handle, &context);
    std::printf("\n\tZym2AllocContext3 returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st == 0) std::printf("Context handle is %llu\n", static_cast<unsigned long long>(context));
    return st;
}

StatusCode freeContext(int argc, char **argv) {
    ContextArgs args;
    ScanResult r;
    // With too few words the scan is skipped and r keeps its defaults, so help is false and
    // control reaches the missing-handle refusal below.
    if (argc >= 3) r = scan_options(kFreeContextOptions, argc, argv, &args);
    if (r.help) {
        return refuse_with_help(nullptr, kFreeContextHelp);
    }
    if (argc < 3 || !option_seen(kFreeContextOptions, r, "-c")) {
        return refuse_with_help("\n\tError: Context handle (-c) is missing.", kFreeContextHelp);
    }
    StatusCode st = Zym2FreeContext3(session_handle, args.context);
    std::printf("\n\tZym2FreeContext3 returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    return st;
}

// Takes the password from -p or from the prompt and fills one request record. The request only
// borrows its pointers, so args and the hidden buffer must both outlive the ZymAuthorizeUser call.
StatusCode authUser(int argc, char **argv) {
    if (argc < 3) {
        return refuse_with_help(
            "\n\tError: Both Password (-p) and hide password (-hpswd) are missing.", kAuthUserHelp);
    }
    AuthUserArgsText args;
    ScanResult r = scan_options(kAuthUserOptions, argc, argv, &args);
    if (r.help) {
        return refuse_with_help(nullptr, kAuthUserHelp);
    }
    if (const char *refusal = auth_user_refusal(kAuthUserOptions, r, args)) {
        return refuse_with_help(refusal, kAuthUserHelp);
    }
    // Room for the 32 characters allowed below and a terminator.
    char hidden[33] = {};
    const uint8_t *password = reinterpret_cast<const uint8_t *>(args.password);
    uint32_t password_len = args.password_len;
    if (args.hidden) {
        uint32_t len = 0;
        // Pushes out pending output so that it appears ahead of the prompt.
        std::fflush(stdout);
        int rc = read_and_verify_hidden_passwd(hidden, &len, "Enter password:", nullptr);
        // A prompted password passes with 7 to 32 characters, so 6 or 33 are refused; result 3
        // from the reader gets the same message.
        if (rc == 3 || (rc == 0 && (len < 7 || len > 32))) {
            OPENSSL_cleanse(hidden, sizeof hidden);
            std::printf("\n\tError: Password length is not in range");
            return 0;
        }
        if (rc != 0) return 0;
        password = reinterpret_cast<const uint8_t *>(hidden);
        password_len = len;
    }
    AuthorizeUserArgs a;
    // Zeroing first gives the fields not assigned below a defined value.
    std::memset(&a, 0, sizeof a);
    a.handle = session_handle;
    a.name = args.name;
    a.name_len = args.name_len;
    a.password = password;
    a.password_len = password_len;
    a.user_data = args.hash;
    a.user_data_len = args.hash_len;
    a.key_handle = args.key;
    a.context = args.context;
    // At most one of second_factor and alternate is 1 here, because auth_user_refusal turns down
    // -2fa together with -mauth.
    a.second_factor = args.two_factor ? 1 : 0;
    a.alternate = args.mauth ? 1 : 0;
    a.option = args.clear_token ? 1 : 0;
    StatusCode st = ZymAuthorizeUser(&a);
    // Wiped once the library no longer needs it. A password given with -p is wiped by the
    // destructor of args instead.
    OPENSSL_cleanse(hidden, sizeof hidden);
    print_result("ZymAuthorizeUser", st);
    return st;
}

}  // namespace keyutil
