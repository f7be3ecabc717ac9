// Turns one line into words: only the blank separates, a quoted value is
// allowed only after the label options, and a refused line yields no words.
#ifndef KEYUTIL_TOKENIZER_H
#define KEYUTIL_TOKENIZER_H

namespace keyutil {

// Stores a heap copy of `word` in the slot *count names and increments it.
void update_token_in_vector(const char *word, int *count);

// Tokenizes `line` into the global vector; *count gets 1 + the number of
// words, or 1 for a refused line (its stored words stay until the next
// free_vector_words).
char **GetCommandLineArgs(const char *line, int *count);

}  // namespace keyutil

#endif
