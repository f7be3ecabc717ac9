// The dispatcher: one table maps each command word (exact, case-sensitive)
// to its handler. Words whose handlers are not in this build print the
// command list, as unknown words do.
#ifndef KEYUTIL_DISPATCHER_H
#define KEYUTIL_DISPATCHER_H

#include <cstddef>

#include "commands.h"

namespace keyutil {

struct CommandRow {
    const char *word;
    CommandHandler handler;  // null: not in this build
};

// All rows, in the command-list order of their groups.
const CommandRow *command_rows(size_t *count);
// The row of an exact word, or null.
const CommandRow *find_command(const char *word);

// Runs the line's command: 0, or 0x40000228 for `exit`. The handler's own
// status goes to *command_status (0 for help and unknown words).
StatusCode ZymUtil_main(int argc, char **argv, StatusCode *command_status);

// The command list; the argument is not used.
void Help_AllCommands(const char *program);
// The usage text for a command line the program does not know.
void print_usage();

}  // namespace keyutil

#endif
