// Answer readers over the tool's input stream.
#include "prompt_reader.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "perf_settings.h"

namespace perftool {

// Flushes first so that a prompt without a line end shows before the read blocks. End of input is
// thrown, so callers that loop for an answer cannot spin.
int read_char() {
    std::fflush(out());
    int c = std::fgetc(in());
    if (c == EOF) throw InputEnded{};
    return c;
}

// Stops quietly at end of input; the next read_char reports it.
void discard_line() {
    int c;
    while ((c = std::fgetc(in())) != EOF && c != '\n') {
    }
}

int read_first_of_line() {
    int c = read_char();
    // If the newline itself was read, discarding would swallow the following line.
    if (c != '\n') discard_line();
    return c;
}

int read_first_alnum() {
    int c;
    while (!std::isalnum(c = read_char())) {
    }
    discard_line();
    return c;
}

std::optional<int> read_number() {
    int c;
    while (std::isspace(c = read_char())) {
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = read_char();
    }
    if (!std::isdigit(c)) {
        // Drops the rest of a bad answer so it is not taken for the next one.
        if (c != '\n') discard_line();
        return std::nullopt;
    }
    long long v = 0;
    bool too_big = false;
    while (std::isdigit(c)) {
        if (v < INT_MAX) v = v * 10 + (c - '0');
        if (v > INT_MAX) too_big = true;
        c = std::fgetc(in());
    }
    // The character after the number goes back, so a newline is still there for the next reader.
    if (c != EOF) std::ungetc(c, in());
    if (too_big) return std::nullopt;
    return static_cast<int>(negative ? -v : v);
}

std::string read_line() {
    std::string text;
    int c = read_char();
    while (c != '\n' && c != EOF) {
        text.push_back(static_cast<char>(c));
        c = std::fgetc(in());
    }
    // Strips the carriage return of a CRLF line end.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

std::optional<bool> yes_no(int c) {
    if (c == 'y' || c == 'Y') return true;
    if (c == 'n' || c == 'N') return false;
    return std::nullopt;
}

}  // namespace perftool
