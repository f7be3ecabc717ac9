// Hidden entry of passwords and other secrets on the terminal: echo off
// while one line is read from standard input, restored before every return;
// optional confirmation compared without an early exit. Every buffer that
// held an entry is wiped before it is freed. Caller's thread; uses standard
// input and output only.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zym2_input.h"

namespace {

// Reads secrets in layers. read_string_from_stdin collects one line in a growing heap buffer,
// readhiddenstring switches echo off around it, and the two read_and_verify functions call that
// once or twice and compare the entries. Whether *text is null on entry to readhiddenstring
// decides between handing over the heap line and copying into the caller's buffer, so callers must
// initialise it.
constexpr uint32_t kPasswordBuffer = 33;  // 32 characters and the NUL
constexpr size_t kMinConfirmedPassword = 7;

void wipe_free(char *p, size_t size) {
    if (!p) return;
    // A plain memset right before free may be optimised away; explicit_bzero is not.
    explicit_bzero(p, size);
    std::free(p);
}

void wipe_free_text(char *p) {
    if (p) wipe_free(p, std::strlen(p) + 1);
}

// Moves the line to a larger buffer and wipes the old one, so no copy of an
// entry is left in freed memory.
bool grow(char **line, size_t *size) {
    // Sizes run 64, 128, 256 and so on. realloc is avoided because it may release the old block
    // unwiped.
    size_t bigger = *size ? *size * 2 : 64;
    auto *p = static_cast<char *>(std::malloc(bigger));
    // On failure *line and *size stay as they were, so the caller can still wipe and free the old
    // line.
    if (!p) return false;
    if (*line) std::memcpy(p, *line, *size);
    wipe_free(*line, *size);
    *line = p;
    *size = bigger;
    return true;
}

bool set_terminal(const termios &t) {
    // TCSAFLUSH also drops terminal input not yet read, so text typed before echo went off is not
    // taken as the entry.
    return tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

// Ends a hidden read that failed or was refused: newline, echo back, line gone.
int abandon(const termios &saved, char *line, size_t size, int result) {
    std::printf("\n");
    std::fflush(stdout);
    set_terminal(saved);
    wipe_free(line, size);
    return result;
}

// True when the two texts agree over `positions` positions; each text stops
// advancing at its NUL, and no difference ends the loop early.
bool same_entry(const char *a, const char *b, size_t positions) {
    unsigned diff = 0;
    size_t i = 0, j = 0;
    // A length difference shows up when positions reaches the shorter text's NUL: "abc" against
    // "abcd" over 4 positions compares NUL with 'd'. Neither index moves past its NUL.
    for (size_t k = 0; k < positions; ++k) {
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[j]);
        if (a[i]) ++i;
        if (b[j]) ++j;
    }
    return diff == 0;
}

}  // namespace

extern "C" ssize_t read_string_from_stdin(char **line, InputLine *rec) {
    if (!line || !rec) return -1;
    // Without a buffer, a leftover size would let the loop below write through null.
    if (!*line) rec->size = 0;
    size_t len = 0;
    int c = EOF;
    while ((c = std::getc(stdin)) != EOF) {
        // Keeps room for this character and the final NUL: a 64-byte buffer grows once len is 63.
        if (len + 2 > rec->size && !grow(line, &rec->size)) return -1;
        (*line)[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    // End of input after some characters still counts as a line; with none it is a failure. The
    // buffer stays with the caller either way.
    if (len == 0 || std::ferror(stdin)) return -1;
    (*line)[len] = '\0';
    // Taken before the newline is stripped: "ab" plus newline returns 3 while rec->length is 2.
    ssize_t read = static_cast<ssize_t>(len);
    if ((*line)[len - 1] == '\n') (*line)[--len] = '\0';
    rec->length = len;
    return read;
}

extern "C" int readhiddenstring(char **text, uint32_t max, const char *prompt) {
    if (!text || !prompt) return INPUT_INVALID;
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        std::printf("Error: Failed to get console attribute");
        return INPUT_TERMINAL_FAILURE;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (!set_terminal(quiet)) {
        std::printf("Error: Failed to set non-echo console attribute");
        return INPUT_TERMINAL_FAILURE;
    }
    std::printf("%s ", prompt);
    std::fflush(stdout);
    char *line = nullptr;
    InputLine rec{};
    if (read_string_from_stdin(&line, &rec) < 0)
        return abandon(saved, line, rec.size, INPUT_TERMINAL_FAILURE);
    if (*text) {
        // max includes the NUL, so 33 admits 32 characters; a longer entry is refused, not cut.
        if (rec.length >= max) return abandon(saved, line, rec.size, INPUT_TOO_LONG);
        size_t n = strnlen(line, rec.length);
        std::memcpy(*text, line, n);
        (*text)[n] = '\0';
    }
    std::printf("\n");
    std::fflush(stdout);
    if (!set_terminal(saved)) {
        std::printf("Error: Failed to set echo console mode");
        wipe_free(line, rec.size);
        // The caller's copy is wiped too, since the call reports failure.
        if (*text) explicit_bzero(*text, strnlen(*text, max));
        return INPUT_TERMINAL_FAILURE;
    }
    // With a null *text the caller receives the heap line and must wipe and free it; max is not
    // applied in that case.
    if (*text)
        wipe_free(line, rec.size);
    else
        *text = line;
    return INPUT_OK;
}

extern "C" int readhiddenpassword(char **text, uint32_t max, const char *prompt) {
    return readhiddenstring(text, max, prompt);
}

extern "C" int read_and_verify_hidden_passwd(char *buf, uint32_t *out_len, const char *prompt,
                                             const char *confirm_prompt) {
    if (!buf || !prompt) {
        std::printf("Invalid input");
        return INPUT_INVALID;
    }
    if (out_len) *out_len = 0;
    char *p = buf;
    // p is not null, so the entry is copied into buf, which must hold kPasswordBuffer bytes.
    int rc = readhiddenstring(&p, kPasswordBuffer, prompt);
    if (rc == INPUT_TERMINAL_FAILURE) std::printf("Failed to read password");
    if (rc != INPUT_OK) return rc;
    // Entries under 7 characters skip the second prompt and return INPUT_OK with their length.
    if (confirm_prompt && strnlen(buf, kPasswordBuffer - 1) >= kMinConfirmedPassword) {
        char again[kPasswordBuffer] = {};
        char *q = again;
        rc = readhiddenstring(&q, kPasswordBuffer, confirm_prompt);
        if (rc == INPUT_TERMINAL_FAILURE) std::printf("Failed to read confirm password");
        if (rc == INPUT_OK && !same_entry(buf, again, kPasswordBuffer)) {
            std::printf("Password Mismatch");
            rc = INPUT_MISMATCH;
        }
        // Reached whether the confirmation matched, differed or could not be read.
        explicit_bzero(again, sizeof again);
        if (rc != INPUT_OK) {
            explicit_bzero(buf, kPasswordBuffer);
            return rc;
        }
    }
    if (out_len) *out_len = static_cast<uint32_t>(std::strlen(buf));
    return INPUT_OK;
}

extern "C" int read_and_verify_hidden_string(char **text, uint32_t *out_len, const char *noun,
                                             const char *prompt, const char *confirm_prompt) {
    // *text must be null: otherwise readhiddenstring would take the copy path, where a max of 0
    // refuses every entry.
    if (!text || !prompt || !noun || *text) {
        std::printf("Invalid input");
        return INPUT_INVALID;
    }
    if (out_len) *out_len = 0;
    int rc = readhiddenstring(text, 0, prompt);
    if (rc != INPUT_OK) {
        std::printf("Failed to read %s\n", noun);
        return rc;
    }
    size_t len = std::strlen(*text);
    if (len == 0) {
        std::printf("Entered invalid %s\n", noun);
        rc = INPUT_INVALID;
    } else if (confirm_prompt) {
        char *again = nullptr;
        rc = readhiddenstring(&again, 0, confirm_prompt);
        if (rc != INPUT_OK) {
            std::printf("Failed to read %s confirmation\n", noun);
        } else if (!*again) {
            std::printf("Entered invalid %s confirmation\n", noun);
            rc = INPUT_INVALID;
        } else if (!same_entry(*text, again, len + 1)) {
            std::printf("%s Mismatch\n", noun);
            rc = INPUT_MISMATCH;
        }
        wipe_free_text(again);
    }
    if (rc != INPUT_OK) {
        // A first entry that was not confirmed is not left with the caller.
        wipe_free_text(*text);
        *text = nullptr;
        return rc;
    }
    if (out_len) *out_len = static_cast<uint32_t>(len);
    return INPUT_OK;
}
