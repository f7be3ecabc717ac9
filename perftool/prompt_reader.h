// Readers of the tool's answers from its input stream. Each flushes the
// output first, so that a prompt is seen before the tool waits. The end of
// input at any read throws InputEnded, which takes the tool to its
// shut-down path (a run deletes its keys first).
#ifndef PERFTOOL_PROMPT_READER_H
#define PERFTOOL_PROMPT_READER_H

#include <optional>
#include <string>

namespace perftool {

struct InputEnded {};

// One character, the line end included.
int read_char();
// Drops the rest of the current line.
void discard_line();
// The first character of a line; the rest of the line is dropped.
int read_first_of_line();
// The first letter or digit typed (anything before it is skipped); the
// rest of its line is dropped.
int read_first_alnum();
// One decimal number (leading white space, the line end included, is
// skipped); nullopt when the answer is not a number, after dropping the
// rest of its line. A number beyond the int range counts as not a number.
std::optional<int> read_number();
// One line without its line end (a line cut by the end of input counts).
std::string read_line();

// Y/N answers: true for Y, false for N, nullopt for anything else.
std::optional<bool> yes_no(int c);

}  // namespace perftool

#endif
