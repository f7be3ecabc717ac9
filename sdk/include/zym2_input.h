/* Hidden terminal input of passwords and other secrets: one line from
 * standard input with echo off, restored before every return. Results:
 * 0 success, 1 terminal or read failure, 2 invalid input or empty entry,
 * 3 entry too long, 4 the two entries differ. Entries are wiped from every
 * buffer these functions free. */
#ifndef ZYM2_INPUT_H
#define ZYM2_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

enum {
    INPUT_OK = 0,
    INPUT_TERMINAL_FAILURE = 1,
    INPUT_INVALID = 2,
    INPUT_TOO_LONG = 3,
    INPUT_MISMATCH = 4
};

/* Line buffer state of read_string_from_stdin. */
typedef struct InputLine {
    size_t size;   /* allocated bytes of the line buffer */
    size_t length; /* characters of the last line, newline excluded */
} InputLine;

/* Reads one line into *line (grown as needed; the caller frees it):
 * characters read including the newline, or -1 at end of input or error. */
ssize_t read_string_from_stdin(char **line, InputLine *rec);

/* Prompt, hidden line. *text non-NULL: copied there when shorter than max
 * (else 3); *text NULL: the new line is handed back (caller frees). */
int readhiddenstring(char **text, uint32_t max, const char *prompt);
int readhiddenpassword(char **text, uint32_t max, const char *prompt);

/* Password of at most 32 characters into buf (33 bytes); a confirmation is
 * asked when confirm_prompt is given and the password has 7 or more. */
int read_and_verify_hidden_passwd(char *buf, uint32_t *out_len, const char *prompt,
                                  const char *confirm_prompt);
/* Any-length entry into a new buffer (*text must be NULL on entry). */
int read_and_verify_hidden_string(char **text, uint32_t *out_len, const char *noun,
                                  const char *prompt, const char *confirm_prompt);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
