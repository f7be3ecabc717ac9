// Helpers of the command handlers: the hidden password entry behind
// "-hpswd", the CAUTION question and numbers typed as text.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_shell.h"
#include "client_helpers.h"
#include "zym2_input.h"

namespace amberw {

namespace {

// Turns what the user types into values a handler can use: a password, a 32-bit number or a yes.
// read_password_argument takes the typed word itself or, for "-hpswd", picks the prompts and hands
// over to read_hidden_password, which checks the length and reports through print_length_message.
// Failure shows only in the return value, so callers test it before they use the output.
void print_length_message(bool short_range) {
    if (short_range)
        std::printf("Password length is not in range\n");
    else
        std::printf("Password length is not in range of min len %d and max len %d.\n", kMinPswdLen,
                    kMaxPswdLen);
}

}  // namespace

int read_hidden_password(const char *first, const char *again, bool short_range, char *out) {
    uint32_t got = 0;
    int rc = read_and_verify_hidden_passwd(out, &got, first, again);
    if (rc != 0 && rc != 3) return rc;
    // Result 3 gets the same message as a length outside the limits; other nonzero results have
    // already gone back without a message from here.
    if (rc == 3 || got < static_cast<uint32_t>(kMinPswdLen) ||
        got > static_cast<uint32_t>(kMaxPswdLen)) {
        // Wipes the refused password, so out must have room for kMaxPswdLen + 1 bytes.
        std::memset(out, 0, kMaxPswdLen + 1);
        print_length_message(short_range);
        return -1;
    }
    return 0;
}

int read_password_argument(const char *arg, PswdPrompt prompt, bool short_range, char *out) {
    if (std::strcmp(arg, "-hpswd") != 0) {
        // Cuts the word at kStringSlot - 1 characters, so out must hold kStringSlot bytes.
        std::snprintf(out, kStringSlot, "%s", arg);  // typed: used as it is
        return 0;
    }
    const char *first =
        prompt == PswdPrompt::ConfirmNew ? "Enter new password:" : "Enter password:";
    const char *again = prompt == PswdPrompt::Once         ? nullptr
                        : prompt == PswdPrompt::ConfirmNew ? "Re-enter new password:"
                                                           : "Re-enter password:";
    return read_hidden_password(first, again, short_range, out);
}

bool read_decimal_argument(const char *text, uint32_t *out) {
    if (!text || !*text) return false;
    // strtol would accept a leading space or sign, so " 5" and "+5" are refused here. *out is
    // written only on success.
    for (const char *c = text; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || static_cast<unsigned long>(v) > 4294967295UL)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool confirm_caution(const char *text) {
    if (print_message_and_read_confirmation(text, "\nDo you want to continue(y/n)?", true) == 0)
        return true;
    std::printf("Operation cancelled.\n");
    return false;
}

}  // namespace amberw
