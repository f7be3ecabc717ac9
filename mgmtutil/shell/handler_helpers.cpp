// Helpers of the command handlers: the hidden password entry behind
// "-hpswd" and the CAUTION question.
#include <cstdio>
#include <cstring>

#include "cli_shell.h"
#include "client_helpers.h"
#include "zym2_input.h"

namespace amberw {

namespace {

void print_length_message(bool short_range) {
    if (short_range)
        std::printf("Password length is not in range\n");
    else
        std::printf("Password length is not in range of min len %d and max len %d.\n", kMinPswdLen,
                    kMaxPswdLen);
}

}  // namespace

int read_password_argument(const char *arg, PswdPrompt prompt, bool short_range, char *out) {
    if (std::strcmp(arg, "-hpswd") != 0) {
        std::snprintf(out, kStringSlot, "%s", arg);  // typed: used as it is
        return 0;
    }
    const char *first =
        prompt == PswdPrompt::ConfirmNew ? "Enter new password:" : "Enter password:";
    const char *again = prompt == PswdPrompt::Once         ? nullptr
                        : prompt == PswdPrompt::ConfirmNew ? "Re-enter new password:"
                                                           : "Re-enter password:";
    uint32_t got = 0;
    int rc = read_and_verify_hidden_passwd(out, &got, first, again);
    if (rc != 0 && rc != 3) return rc;
    if (rc == 3 || got < static_cast<uint32_t>(kMinPswdLen) ||
        got > static_cast<uint32_t>(kMaxPswdLen)) {
        std::memset(out, 0, kMaxPswdLen + 1);
        print_length_message(short_range);
        return -1;
    }
    return 0;
}

bool confirm_caution(const char *text) {
    if (print_message_and_read_confirmation(text, "\nDo you want to continue(y/n)?", true) == 0)
        return true;
    std::printf("Operation cancelled.\n");
    return false;
}

}  // namespace amberw
