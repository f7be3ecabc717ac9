// Where command lines come from: the console (plain reads, or libedit on a
// terminal) and the script file. Both keep at most limit - 1 characters,
// drop carriage returns and read past the rest of a longer line.
#ifndef KEYUTIL_LINE_INPUT_H
#define KEYUTIL_LINE_INPUT_H

#include <cstddef>
#include <cstdio>

namespace keyutil {

extern FILE *pScriptFile;

// Prints prompt with "%s ", reads one line from standard input. Returns the
// number of characters kept (0 for an empty line and at the end of input;
// *at_end tells the two apart when given).
int GetConsoleString(const char *prompt, char *buf, size_t limit, bool *at_end = nullptr);

// Interactive line reading on a terminal: libedit with an in-memory history,
// TAB typed as itself. Prints "\n" itself and hands libedit the rest of the
// prompt. Same result rules as GetConsoleString.
int read_console_line(const char *prompt, char *buf, size_t limit, bool *at_end);

int openScriptFile(const char *path);  // 0, or 1 when it cannot be read
void closeScriptFile();
// 0 after a line feed; 1 when the line ended at the end of the file or at a
// 0xFF byte (which counts as the end of the file).
int readLineFromScriptFile(char *buf, size_t limit);
// The same over any stream (the script reader's core, for tests and fuzzing).
int read_script_line(FILE *f, char *buf, size_t limit);

}  // namespace keyutil

#endif
