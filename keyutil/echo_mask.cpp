// The table of secret-valued options.
#include "echo_mask.h"

#include <cstring>

namespace keyutil {

namespace {

struct SecretOption {
    const char *command;
    const char *option;
};

constexpr SecretOption kSecretOptions[] = {
    {"authUser", "-p"},
    {"genPBEKey", "-p"},
    {"deriveSymKey", "-mackey"},
};

}  // namespace

bool masks_next(const char *command, const char *option) {
    if (!command || !option) return false;
    for (const SecretOption &s : kSecretOptions)
        if (std::strcmp(s.command, command) == 0 && std::strcmp(s.option, option) == 0) return true;
    return false;
}

std::string mask_line(const char *line) {
    std::string out(line ? line : "");
    std::string command;
    size_t i = 0;
    bool first = true, mask = false;
    while (i < out.size()) {
        while (i < out.size() && out[i] == ' ') ++i;
        size_t start = i;
        while (i < out.size() && out[i] != ' ') ++i;
        if (start == i) break;
        std::string word = out.substr(start, i - start);
        if (mask)
            for (size_t k = start; k < i; ++k) out[k] = '*';
        // A masked word is still looked at: "-p" can be another option's
        // value, and the word after it is then the secret.
        if (first)
            command = word;
        else
            mask = masks_next(command.c_str(), word.c_str());
        first = false;
    }
    return out;
}

}  // namespace keyutil
