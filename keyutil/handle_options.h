// The option form of the commands that act on existing objects: every
// option once, flags taking one word, a refused value counting as missing,
// and the required options checked in a fixed order after the scan.
#ifndef KEYUTIL_HANDLE_OPTIONS_H
#define KEYUTIL_HANDLE_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "conventions.h"
#include "option_scan.h"

namespace keyutil {

struct RequiredOption {
    const char *word;
    const char *missing;  // printed when the option was not given
};

// With two words or fewer prints `none` (when given) and the help. Else
// scans the words; a help request prints the help, and so does the first
// required option missing, after its line. True when the command goes on.
bool scan_object_options(const OptionTable &table, int argc, char **argv, void *args,
                         const RequiredOption *required, size_t required_count,
                         const HelpText &help, const char *none, ScanResult *result);

// Value stores for option rows: a 64-bit handle, a 32-bit number, a word
// kept as typed.
int store_handle(uint64_t *out, const char *value);
int store_u32(uint32_t *out, const char *value);
int store_word(const char **out, const char *value);

}  // namespace keyutil

#endif
