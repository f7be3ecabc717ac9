// The object commands' option scan and its value stores.
#include "handle_options.h"

#include <cstdio>

#include "readers.h"

namespace keyutil {

// Gates a command on its words: too few of them, a scan that ended by itself, a help request or a
// missing required option each give false, and only true lets the caller go on with what was
// stored through args.
bool scan_object_options(const OptionTable &table, int argc, char **argv, void *args,
                         const RequiredOption *required, size_t required_count,
                         const HelpText &help, const char *none, ScanResult *result) {
    if (argc <= 2) {
        refuse_with_help(none, help);
        return false;
    }
    *result = scan_options(table, argc, argv, args);
    // An ended scan prints nothing here, unlike the other ways to stop.
    if (result->ended) return false;
    if (result->help) {
        refuse_with_help(nullptr, help);
        return false;
    }
    for (size_t i = 0; i < required_count; ++i)
        if (!option_seen(table, *result, required[i].word)) {
            refuse_with_help(required[i].missing, help);
            return false;
        }
    return true;
}

int store_handle(uint64_t *out, const char *value) {
    return readLongIntegerArg(value, out);
}

int store_u32(uint32_t *out, const char *value) {
    return readIntegerArg(value, out);
}

// Keeps the pointer, so the argument text must outlive its use.
int store_word(const char **out, const char *value) {
    *out = value;
    return 1;
}

}  // namespace keyutil
