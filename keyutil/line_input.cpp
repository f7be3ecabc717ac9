// Console and script line readers. The console reader's libedit form keeps
// its history in memory only: nothing typed is ever written to a file.
#include "line_input.h"

#include <editline/readline.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace keyutil {

FILE *pScriptFile = nullptr;

namespace {

// Copies a line by the console rules: CR dropped, at most limit - 1 kept.
int keep_line(const char *line, char *buf, size_t limit) {
    size_t n = 0;
    for (const char *p = line; *p; ++p) {
        if (*p == '\r') continue;
        if (n + 1 < limit) buf[n++] = *p;
    }
    if (limit) buf[n] = '\0';
    return static_cast<int>(n);
}

bool editline_ready = false;

void start_editline() {
    if (editline_ready) return;
    editline_ready = true;
    rl_readline_name = "Zym3Util";
    using_history();
    // No completion is asked for: TAB is typed as itself.
    rl_bind_key('\t', rl_insert);
}

}  // namespace

int GetConsoleString(const char *prompt, char *buf, size_t limit, bool *at_end) {
    std::printf("%s ", prompt);
    std::fflush(stdout);
    size_t n = 0;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (c == '\r') continue;
        if (n + 1 < limit) buf[n++] = static_cast<char>(c);
    }
    if (limit) buf[n] = '\0';
    if (at_end) *at_end = c == EOF;
    return static_cast<int>(n);
}

int read_console_line(const char *prompt, char *buf, size_t limit, bool *at_end) {
    if (!isatty(STDIN_FILENO)) return GetConsoleString(prompt, buf, limit, at_end);
    start_editline();
    // The prompt's leading line feed is printed here: libedit redraws its
    // prompt and would repeat it.
    const char *rest = prompt;
    while (*rest == '\n') {
        std::printf("\n");
        ++rest;
    }
    std::fflush(stdout);
    std::string shown = std::string(rest) + " ";
    char *line = readline(shown.c_str());
    *at_end = line == nullptr;
    if (!line) {
        if (limit) buf[0] = '\0';
        return 0;
    }
    int n = keep_line(line, buf, limit);
    if (n > 0) add_history(buf);
    std::free(line);
    return n;
}

int openScriptFile(const char *path) {
    pScriptFile = path ? std::fopen(path, "r") : nullptr;
    return pScriptFile ? 0 : 1;
}

void closeScriptFile() {
    if (pScriptFile) std::fclose(pScriptFile);
    pScriptFile = nullptr;
}

int read_script_line(FILE *f, char *buf, size_t limit) {
    size_t n = 0;
    int result = 1;
    int c;
    while (f && (c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            result = 0;
            break;
        }
        if (c == 0xFF) break;
        if (c == '\r') continue;
        if (n + 1 < limit) buf[n++] = static_cast<char>(c);
    }
    if (limit) buf[n] = '\0';
    return result;
}

int readLineFromScriptFile(char *buf, size_t limit) {
    return read_script_line(pScriptFile, buf, limit);
}

}  // namespace keyutil
