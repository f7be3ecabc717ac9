// The line tokenizer. Words are collected in a fixed buffer one longer than
// the longest word, so an over-long word is found before it overflows.
#include "tokenizer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell_state.h"

namespace keyutil {

namespace {

bool is_label_option(const char *w) {
    return w &&
           (std::strcmp(w, "-l") == 0 || std::strcmp(w, "-pl") == 0 || std::strcmp(w, "-dl") == 0);
}

void print_quote_error() {
    std::printf(
        "Invalid command line argument,\n'\"' character should be given with '\\\"'\n"
        "(OR)\nargument should be enclosed between '\"' characters");
    std::printf("\n");
}

// Stores one word; false when the line already holds the most words.
bool store(const char *word, int *count) {
    if (*count > kMaxWords) return false;
    update_token_in_vector(word, count);
    return true;
}

}  // namespace

void update_token_in_vector(const char *word, int *count) {
    size_t n = std::strlen(word);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy) critical_out_of_memory();
    std::memcpy(copy, word, n + 1);
    vector[*count] = copy;
    ++*count;
}

char **GetCommandLineArgs(const char *line, int *count) {
    char word[kMaxWordLen + 1];
    int n = 1;
    const char *p = line;
    bool refused = false;
    while (!refused) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        size_t len = 0;
        const bool quoted = *p == '"' && n > 1 && is_label_option(vector[n - 1]);
        if (quoted) {
            ++p;
            bool closed = *p == '\0';  // a lone quote at the end is an empty value
            while (*p) {
                if (*p == '\\' && p[1] == '"') {
                    if (len >= kMaxQuotedLen) break;
                    word[len++] = '"';
                    p += 2;
                    continue;
                }
                if (*p == '"') {
                    closed = true;
                    ++p;
                    break;
                }
                if (len >= kMaxQuotedLen) break;
                word[len++] = *p++;
            }
            if (!closed) {
                print_quote_error();
                refused = true;
                break;
            }
            while (*p && *p != ' ') ++p;  // text after the closing quote is dropped
        } else {
            while (*p && *p != ' ') {
                if (len == kMaxWordLen) {
                    std::printf("Error: Reached max token/argument size %d\n",
                                static_cast<int>(kMaxWordLen));
                    refused = true;
                    break;
                }
                word[len++] = *p++;
            }
            if (refused) break;
        }
        word[len] = '\0';
        if (!store(word, &n)) refused = true;
    }
    // Words stored before a refusal are freed after the command as usual.
    word_count = n;
    *count = refused ? 1 : n;
    return vector;
}

}  // namespace keyutil
