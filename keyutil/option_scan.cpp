// The table-driven option scanner.
#include "option_scan.h"

#include <cstring>

namespace keyutil {

// Matches the words from slot 2 on against the table, stores values through the row's callback and
// records each success as a bit at the row's position. option_seen turns a word back into that
// position, so it needs the same table. Unknown words and missing values only set the help flag; a
// refused kEnd row stops the scan.
ScanResult scan_options(const OptionTable &table, int argc, char **argv, void *args) {
    ScanResult r;
    for (int i = 2; i < argc && !r.ended; ++i) {
        const char *w = argv[i];
        if (std::strcmp(w, "-h") == 0) {
            r.help = true;
            continue;
        }
        const OptionRow *row = nullptr;
        size_t index = 0;
        for (size_t k = 0; k < table.count; ++k)
            if (std::strcmp(w, table.rows[k].word) == 0) {
                row = &table.rows[k];
                index = k;
                break;
            }
        const uint64_t bit = uint64_t{1} << index;
        if (row && row->occurs == Occurs::kOnce && (r.seen & bit)) row = nullptr;
        if (!row) {
            r.help = true;
            if (table.unknown_takes_next) ++i;
            continue;
        }
        const char *value = nullptr;
        if (row->kind == OptKind::kValue) {
            if (i + 1 >= argc) {
                r.help = true;
                continue;
            }
            // Takes the next word whatever it looks like: in "-l -h" the value is "-h" and no help
            // is asked for.
            value = argv[++i];
        }
        if (!row->store || row->store(args, value)) {
            // Set only after a successful store, so an option whose value was refused may be given
            // again.
            r.seen |= bit;
            continue;
        }
        switch (row->on_bad) {
            case OnBad::kHelp:
                r.help = true;
                break;
            case OnBad::kUnseen:
                break;
            case OnBad::kEnd:
                r.ended = true;
                r.status = row->end_status;
                break;
        }
    }
    return r;
}

bool option_seen(const OptionTable &table, const ScanResult &r, const char *word) {
    for (size_t k = 0; k < table.count; ++k)
        if (std::strcmp(word, table.rows[k].word) == 0) return (r.seen >> k) & 1;
    return false;
}

}  // namespace keyutil
