// Echoed command lines never show secrets: the value of each (command,
// option) pair of one table is printed as asterisks.
#ifndef KEYUTIL_ECHO_MASK_H
#define KEYUTIL_ECHO_MASK_H

#include <string>

namespace keyutil {

// The line with every secret value masked (words split at blanks, as the
// tokenizer splits them).
std::string mask_line(const char *line);
// Whether the word after words[i] is secret, for a command word `command`.
bool masks_next(const char *command, const char *option);

}  // namespace keyutil

#endif
