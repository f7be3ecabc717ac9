// setAuditUDD and getAuditUDD: the audit user-defined data that the SDK
// attaches to the shell connection's next request.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "conventions.h"
#include "help_texts.h"
#include "option_scan.h"
#include "zym2_api.h"

namespace keyutil {

namespace {

constexpr int kUddSourceLine = 12486;  // the line number the SDK's own message names

// A null data means that -d was not given, which setAuditUDD takes as a request to clear the
// stored data.
struct SetUddArgs {
    const char *data = nullptr;
    bool clear_on_use = false;
};
const OptionRow kSetUddRows[] = {
    {"-d", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // A text of exactly AUDIT_UDD_MAX bytes is accepted; a longer one is refused by returning
         // 0. This check is what keeps the memcpy in setAuditUDD inside the record.
         size_t n = std::strlen(v);
         if (n > AUDIT_UDD_MAX) {
             std::printf("%s:%d Invalid UDD length %d", "setAuditUDD", kUddSourceLine,
                         static_cast<int>(n));
             return 0;
         }
         // Keeps a pointer to the given word, not a copy, so the argument must stay in place until
         // setAuditUDD has filled its record.
         static_cast<SetUddArgs *>(a)->data = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-c", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         static_cast<SetUddArgs *>(a)->clear_on_use = true;
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kSetUddOptions = option_table(kSetUddRows);

}  // namespace

StatusCode setAuditUDD(int argc, char **argv) {
    SetUddArgs args;
    ScanResult r = scan_options(kSetUddOptions, argc, argv, &args);
    // -c qualifies the text given with -d, so on its own it is refused.
    if (r.help || (args.clear_on_use && !args.data)) {
        return refuse_with_help(nullptr, kSetAuditUddHelp);
    }
    AuditUddRecord rec;
    // Zeroing first makes the record without -d an empty one, and clears the bytes behind a short
    // text.
    std::memset(&rec, 0, sizeof rec);
    if (args.data) {
        rec.length = static_cast<uint32_t>(std::strlen(args.data));
        // The terminating zero is not copied; length alone marks the end of the text.
        std::memcpy(rec.data, args.data, rec.length);
        rec.clear_on_use = args.clear_on_use ? 1 : 0;
    } else {
        std::printf("\n\tAudit UDD will get clear.");
    }
    StatusCode st = Zym2SetAuditUDD(&rec);
    std::printf("\n\tZym2SetAuditUDD returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    return st;
}

StatusCode getAuditUDD(int argc, char **argv) {
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") != 0) {
            return refuse_with_help("Invalid argument", kGetAuditUddHelp);
        }
    // Words other than -h were refused in the loop, so any words left here are help requests.
    if (argc > 2) {
        return refuse_with_help(nullptr, kGetAuditUddHelp);
    }
    AuditUddRecord rec;
    std::memset(&rec, 0, sizeof rec);
    StatusCode st = Zym2GetAuditUDD(&rec);
    std::printf("\n\tZym2GetAuditUDD returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st == 0) {
        // One byte more than the largest text and zeroed, so after the capped copy there is still
        // a terminator for %s.
        char text[AUDIT_UDD_MAX + 1] = {};
        std::memcpy(text, rec.data, rec.length < AUDIT_UDD_MAX ? rec.length : AUDIT_UDD_MAX);
        std::printf("\tUDD string: %s\n\tclear_on_use: %d\n", text, rec.clear_on_use);
    }
    return st;
}

}  // namespace keyutil
