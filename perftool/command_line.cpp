// Option table and parser of the command line.
#include "command_line.h"

#include <cstdlib>
#include <cstring>

namespace perftool {

// Turns argv into Settings fields by matching each word against a table whose rows say whether a
// value follows, whether a repeat is allowed and how to store it. parse_command_line checks the
// argument count, then lets the matching row's function write the field, and returns 1 at the
// first refusal. An over-long name or password is reported but leaves its field as it was, so the
// closing check for empty fields is what refuses it. The caller must therefore pass Settings with
// both texts empty.
const char *const kUsage =
    "./pacerate [-d <device id>] [--enable_rejection_stats] [-pname <partition_name>] [-udd] "
    "[-mofn] -s <username> -p <password> [--verifyOutput]";

namespace {

constexpr int kMinArgs = 4, kMaxArgs = 10;
// One less than the 32-byte text fields, which leaves room for the terminating zero that strcpy
// writes.
constexpr size_t kMaxText = 31;

// Applies a value (null for options without one): false when the value
// is refused as a wrong argument.
using Apply = bool (*)(Settings *s, char *value);

struct OptionRow {
    const char *name;
    bool takes_value;
    bool repeatable;
    Apply apply;
    // For "-s"/"-p": given again only counts when the value is already set.
    bool (*is_set)(const Settings &s);
};

bool decimal(const char *v, uint32_t *out) {
    // Nine digits at most keep the value within 32 bits: 999999999 fits, while a ten-digit number
    // could exceed 4294967295.
    if (!*v || std::strlen(v) > 9) return false;
    for (const char *p = v; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    *out = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    return true;
}

bool set_text(char (&field)[32], const char *value, const char *too_long) {
    if (std::strlen(value) > kMaxText) {
        line(too_long);
        return true;
    }
    std::strcpy(field, value);
    return true;
}

const OptionRow kOptions[] = {
    {"-d", true, false, [](Settings *s, char *v) { return decimal(v, &s->dev_id); }, nullptr},
    {"-s", true, false,
     [](Settings *s, char *v) { return set_text(s->pUserName, v, "invalid user name length"); },
     [](const Settings &s) { return s.pUserName[0] != 0; }},
    {"-p", true, false,
     [](Settings *s, char *v) {
         // The result is dropped so that the wipe follows in either case, an over-long password
         // included.
         set_text(s->pUserPswd, v, "invalid password length");
         std::memset(v, 0, std::strlen(v));
         return true;
     },
     [](const Settings &s) { return s.pUserPswd[0] != 0; }},
    {"-pname", true, false,
     [](Settings *s, char *) {
         s->pname_given = 1;
         return true;
     },
     nullptr},
    {"-udd", false, false,
     [](Settings *s, char *) {
         s->audit_data = 1;
         return true;
     },
     nullptr},
    {"-mofn", false, false,
     [](Settings *s, char *) {
         s->mofn = 1;
         return true;
     },
     nullptr},
    {"--enable_rejection_stats", false, true,
     [](Settings *s, char *) {
         s->print_rejections = 1;
         return true;
     },
     nullptr},
    {"--verifyOutput", false, true,
     [](Settings *s, char *) {
         s->testVerify = 1;
         return true;
     },
     nullptr},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

int wrong() {
    say("\nWrong arguments: The format is %s\n\n", kUsage);
    return 1;
}

}  // namespace

int parse_command_line(int argc, char **argv, Settings *s) {
    line("\nlogin as USER");
    if (argc < kMinArgs) {
        say("\nMissing arguments: The format is %s\n\n", kUsage);
        return 1;
    }
    if (argc > kMaxArgs) {
        say("\nToo many arguments: The format is %s\n\n", kUsage);
        return 1;
    }
    bool seen[kOptionCount] = {};
    for (int i = 1; i < argc; ++i) {
        size_t row = 0;
        while (row < kOptionCount && std::strcmp(argv[i], kOptions[row].name) != 0) ++row;
        if (row == kOptionCount) return wrong();
        const OptionRow &o = kOptions[row];
        // Rows with is_set ask the field, the others the seen flag: a second -udd is refused, a
        // second --verifyOutput is accepted.
        bool again = o.is_set ? o.is_set(*s) : seen[row];
        if (again && !o.repeatable) return wrong();
        seen[row] = true;
        char *value = nullptr;
        if (o.takes_value) {
            if (i + 1 >= argc) return wrong();
            // The next word is taken whatever it looks like, so "-s -p" gives the user name "-p".
            value = argv[++i];
        }
        if (!o.apply(s, value)) return wrong();
    }
    if (!s->pUserName[0] || !s->pUserPswd[0]) return wrong();
    return 0;
}

}  // namespace perftool
