// Result texts and the two confirmation prompts. The prompts stop asking
// once the shell is stopping (global_run cleared by a signal or quit).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell_run.h"
#include "client_helpers.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Turns result codes into text and reads the user's answers to prompts. Both prompts read through
// read_prompt_line, which uses g_prompt_in or, while that is null, stdin. After each read they
// look at global_run before the answer, so a stopping shell gets a refusal or an abort whatever
// was typed. opt_path stands apart and maps /opt paths to another root.
FILE *g_prompt_in = nullptr;

FILE *prompt_in() {
    return g_prompt_in ? g_prompt_in : stdin;
}

}  // namespace

// buf needs keep + 1 bytes. The rest of a long line is read and dropped, so it cannot answer the
// next prompt. An empty line returns true with an empty text; false means the input ended before
// any character.
bool read_prompt_line(char *buf, size_t keep) {
    size_t n = 0;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(prompt_in())) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < keep) buf[n++] = static_cast<char>(c);
    }
    buf[n] = 0;
    return any;
}

void set_prompt_input(FILE *in) {
    g_prompt_in = in;
}

const char *result_to_string(int code) {
    switch (code) {
        case 0:
            return "success";
        case -1:
            return "invalid data or context or response";
        case -2:
            return "connection lost with peer";
        case -3:
            return "memory allocation failure";
        case -4:
            return "request or response timed out";
        case -5:
            return "unknown";
        case -7:
        case -9:
        case -10:
            return "ssl write failed";
        case -8:
            return "ssl read failed";
        case -11:
            return "E2E decrypt failed.";
        default:
            // Device statuses travel as int through the return codes and are cast back for the
            // lookup.
            return Zym2ResultAsString(static_cast<uint32_t>(code));
    }
}

bool validate_serverID_in_range(uint32_t id) {
    return id <= 31;
}

int print_message_and_read_confirmation(const char *text, const char *prompt, bool ask) {
    if (text) std::printf("%s", text);
    if (!ask) return 0;
    for (;;) {
        std::printf("%s", prompt ? prompt : "\nDo you want to continue(y/n)?");
        std::fflush(stdout);
        // Three characters are kept so that "yes" is refused instead of being cut down to "y".
        char line[4];
        bool got = read_prompt_line(line, 3);
        if (!global_run) return 1;
        if (!got) return 1;  // end of input answers "n"
        if (std::strcmp(line, "y") == 0 || std::strcmp(line, "Y") == 0) return 0;
        if (std::strcmp(line, "n") == 0 || std::strcmp(line, "N") == 0) return 1;
        std::printf("Invalid option, please type 'y' or 'n'\n");
    }
}

int read_confirmation_option(const char *prompt) {
    std::printf("%s", prompt ? prompt : "\nRetry/Ignore/Abort?(R/I/A):");
    std::fflush(stdout);
    // Nine characters are kept, one more than "rollBack", so a longer word cannot be cut into a
    // match.
    char line[10];
    bool got = read_prompt_line(line, 9);
    // A stopped shell or the end of the input can answer nothing else: the
    // caller would ask again for ever.
    if (!global_run || !got) return 'A';
    size_t n = std::strlen(line);
    // 0 means not understood. A single character is returned as typed, without a check or a change
    // of case.
    if (n == 0) return 0;
    if (n == 1) return line[0];
    if (std::strcmp(line, "Retry") == 0) return 'R';
    if (std::strcmp(line, "Ignore") == 0) return 'I';
    if (std::strcmp(line, "Abort") == 0) return 'A';
    if (std::strcmp(line, "rollBack") == 0) return 'B';
    return 0;
}

bool opt_path(const char *real_path, char *buf, size_t len) {
    const char *root = std::getenv("AW_ROOT");
    // The character after "/opt" must be a slash or the end, so "/optional" is left alone. With
    // AW_ROOT "/tmp/x", "/opt/a" becomes "/tmp/x/a".
    bool under_opt =
        std::strncmp(real_path, "/opt", 4) == 0 && (real_path[4] == '/' || real_path[4] == 0);
    int n = root && *root && under_opt ? std::snprintf(buf, len, "%s%s", root, real_path + 4)
                                       : std::snprintf(buf, len, "%s", real_path);
    return n >= 0 && static_cast<size_t>(n) < len;
}

}  // namespace amberw
