// The option scanner every handler runs over its words (slot 2 on): one
// table per command, one row per option, saying whether it takes a value,
// how often it may come, how its value is stored and what a refused value
// does. "-h" sets the help flag; the scan goes on after a help flag.
#ifndef KEYUTIL_OPTION_SCAN_H
#define KEYUTIL_OPTION_SCAN_H

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

enum class OptKind : uint8_t { kFlag, kValue };
enum class Occurs : uint8_t { kOnce, kRepeatable };
// What a refused value does: set the help flag, leave the option unseen (so
// the missing-option check reports it), or end the command with a status.
enum class OnBad : uint8_t { kHelp, kUnseen, kEnd };

struct OptionRow {
    const char *word;
    OptKind kind;
    Occurs occurs;
    // Stores the value into the command's argument record (value is null
    // for flags): 1 stored, 0 refused. May print its own message.
    int (*store)(void *args, const char *value);
    OnBad on_bad;
    StatusCode end_status;  // for OnBad::kEnd
};

struct OptionTable {
    const OptionRow *rows;
    size_t count;
    // A second occurrence of a once option is an unknown word; an unknown
    // word asks for help and, when set, also consumes the word after it.
    bool unknown_takes_next;
};

struct ScanResult {
    bool help = false;
    bool ended = false;  // a refused value ended the command
    StatusCode status = 0;
    uint64_t seen = 0;  // bit i: row i was given (and its value stored)
};

ScanResult scan_options(const OptionTable &table, int argc, char **argv, void *args);

// Whether the row of `word` was seen.
bool option_seen(const OptionTable &table, const ScanResult &r, const char *word);

template <size_t N>
constexpr OptionTable option_table(const OptionRow (&rows)[N], bool unknown_takes_next = false) {
    static_assert(N <= 64, "one bit per row");
    return {rows, N, unknown_takes_next};
}

}  // namespace keyutil

#endif
