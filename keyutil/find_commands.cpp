// findKey, findSingleKey, getKeyInfo and deleteKey: the keys that exist,
// found by criteria, checked on every member, described and deleted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "conventions.h"
#include "file_buffers.h"
#include "handle_options.h"
#include "hex_converters.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_keys.h"
#include "zym3.h"

namespace keyutil {

namespace {

constexpr StatusCode kBadClassOrType = 0x81;
// Reported by run_find when memory for the handle array cannot be had; the search itself has
// succeeded by then.
constexpr StatusCode kNoHandleArray = 0x40000101;
constexpr uint16_t kFindFromIndexAsCount = 205;
// Serves deleteKey and getKeyInfo, both in the required-option row and as an argument of
// scan_object_options. findSingleKey shows its help instead.
constexpr const char *kNoKey = "\n\tError: Key handle (-k) is missing.";

constexpr const char *kFindSyntax[] = {
    "\nSyntax: findKey -h [-c <key class>] [-t <key type>]\n\t\t [-l <key label>] [-id <key ID>] "
    "[-idx <key ID in hex>] [-parking]\n\t\t [-parkable] [-sess 0/1] [-u <user-ids>] \n\t\t [-m "
    "<modulus>] [-kcv <kcv in hex>]\n\t\t [-splittable <0/1>] [-split <0/1>]"};
constexpr const char *kFindOptions[] = {
    "\nWhere: -h     displays this information",
    "\n       -c     specifies the key class to find (optional)\n              2 = public\n      "
    "        3 = private\n              4 = secret",
    "\n       -t     specifies the key type to find (optional)\n              0  = RSA\n      "
    "        1  = DSA\n              3  = EC\n              16 = GENERIC_SECRET\n            "
    "  19 = DES\n              21 = DES3\n              31 = AES",
    "\n       -l     specifies the key label to find (optional)",
    ", if label contains spaces it should be written in between \" characters.",
    "\n       -id    specifies key ID (optional)",
    "\n       -idx   specifies key ID in Hex (optional)",
    "\n       -parking   option to search only parking keys(optional)",
    "\n       -parkable  option to search only parkable keys(optional)",
    "\n       -sess  specifies option to find only session keys(1) or only token keys(0) "
    "(optional)",
    "\n       -u     specifies the list of users shared with (separated by ,) (optional)",
    "\n       -m     specifies the hex file containing RSA modulus to match with (optional). "
    "Should be only hex digits",
    "\n       -kcv   specifies the Key Check Value to be searched for (optional)",
    "\n       -splittable <0/1> option to search(1)/drop(0) only splittable keys (optional)",
    "\n       -split  <0/1>     option to search(1)/drop(0) only keys generated through split "
    "operation (optional)",
};
// The 1 is right because the syntax pieces join into one string. The option count comes from
// sizeof, so new option lines are picked up without further change.
const HelpText kFindHelp = {
    "\nFind keys optionally matching the specified key class, key label and modulus.", kFindSyntax,
    1, kFindOptions, sizeof kFindOptions / sizeof kFindOptions[0]};

constexpr const char *kFindSingleSyntax[] = {"\nSyntax: findSingleKey -h -k <key handle>"};
constexpr const char *kFindSingleOptions[] = {
    "\nWhere: -h     displays this information",
    "\n       -k     specifies the key handle to search for"};
// Here the trailing 2 is a hand-kept count of option lines, as in the getKeyInfo and deleteKey
// help; it must follow any change to the array.
const HelpText kFindSingleHelp = {"\nChecks the existence of a key handle on all connected HSMs",
                                  kFindSingleSyntax, 1, kFindSingleOptions, 2};
constexpr const char *kKeyInfoSyntax[] = {"\nSyntax: getKeyInfo -h -k <key handle> "};
constexpr const char *kKeyInfoOptions[] = {"\nWhere: -h  displays this information",
                                           "\n       -k  specifies the key handle"};
const HelpText kKeyInfoHelp = {"\nShow key info specifying a key handle.", kKeyInfoSyntax, 1,
                               kKeyInfoOptions, 2};
constexpr const char *kDeleteSyntax[] = {"\nSyntax: deleteKey -h -k <key handle>"};
constexpr const char *kDeleteOptions[] = {"\nWhere: -h  displays this information",
                                          "\n       -k  specifies the key handle to delete"};
const HelpText kDeleteHelp = {"\nDelete a key specifying a key handle.", kDeleteSyntax, 1,
                              kDeleteOptions, 2};

// Holds the request and the storage its pointers refer to: f.attrs comes to point into users,
// label, id, kcv and modulus. A copy would still point into the original object, so it is passed
// by reference and must outlive both find calls.
struct FindOptions {
    FindKeyArgs f;
    std::string label;
    std::vector<uint8_t> id, kcv, modulus;
    uint16_t users[8] = {};
    bool id_given = false, parkable_given = false, quiet_end = false;
    FindOptions() {
        // The zeroing has to come before default_search_criteria, which would otherwise have its
        // defaults wiped. A request_id of -1 stands for no request yet.
        std::memset(&f, 0, sizeof f);
        f.session = session_handle;
        f.request_id = -1;
        default_search_criteria(&f.attrs);
    }
};
// The casts in the row callbacks are unchecked, so kFindTable may only be scanned with a
// FindOptions as its target, as findKey does.
FindOptions *find(void *a) {
    return static_cast<FindOptions *>(a);
}

// "-c" and "-t": one or two decimal digits.
int store_class_or_type(uint32_t *out, const char *v) {
    if (!isValidInteger(v)) return 0;
    *out = static_cast<uint32_t>(std::atoi(v));
    return 1;
}

// "-splittable" and "-split": digits, below 256, then 0 or 1.
int store_bit(uint8_t *out, const char *v, const char *name) {
    bool digits = v[0] != '\0' && std::strlen(v) <= 3;
    for (const char *c = v; digits && *c; ++c) digits = *c >= '0' && *c <= '9';
    // Anything that is not one to three digits becomes 256, so a single test refuses it together
    // with real numbers above 1. "001" is accepted as 1, while "2", "0001" and "x" are all
    // refused.
    const int n = digits ? std::atoi(v) : 256;
    if (n > 1) {
        std::printf("\n\tError: Invalid value provided for \"%s\" option", name);
        return 0;
    }
    *out = static_cast<uint8_t>(n);
    return 1;
}

// Stores the text of -id byte for byte, or the bytes decoded from the hex of -idx. Both rows are
// marked repeatable, so the refusal of a second one is made here: "-id a -idx 62" fails at -idx.
int store_id(FindOptions *o, const char *v, bool hex) {
    if (o->id_given) return 0;  // -id and -idx are one option
    o->id_given = true;
    if (hex) return hex_bytes(v, &o->id) ? 1 : 0;
    o->id.assign(v, v + std::strlen(v));
    return 1;
}

// Reads the modulus file through the per-command buffer list, so data must not be freed here on
// success or failure. The decoded bytes go to o->modulus, which run_find later points the request
// at.
int store_modulus_file(FindOptions *o, const char *path) {
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // Raised before the first step that can fail and lowered only after the last one, so any
    // failure leaves it set. findKey then ends without its usual result line.
    o->quiet_end = true;
    if (!readFileArg(path, &data, &len)) return 0;
    if (!modulus_file_bytes(data, len, &o->modulus)) {
        std::printf("failed to read the given file %s\n", path);
        return 0;
    }
    o->quiet_end = false;
    return 1;
}

const OptionRow kFindRows[] = {
    {"-c", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_class_or_type(&find(a)->f.attrs.key_class, v); },
     OnBad::kEnd, kBadClassOrType},
    {"-t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_class_or_type(&find(a)->f.attrs.key_type, v); },
     OnBad::kEnd, kBadClassOrType},
    {"-l", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         find(a)->label = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-id", OptKind::kValue, Occurs::kRepeatable,
     [](void *a, const char *v) { return store_id(find(a), v, false); }, OnBad::kHelp, 0},
    {"-idx", OptKind::kValue, Occurs::kRepeatable,
     [](void *a, const char *v) { return store_id(find(a), v, true); }, OnBad::kHelp, 0},
    {"-kcv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return hex_bytes(v, &find(a)->kcv) ? 1 : 0; }, OnBad::kHelp, 0},
    {"-m", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_modulus_file(find(a), v); }, OnBad::kEnd, 0},
    {"-sess", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         uint32_t n = 0;
         if (!readIntegerArg(v, &n) || n > 1) return 0;
         // The option and the field run opposite ways: "-sess 1" asks for session keys and stores
         // token 0, "-sess 0" asks for token keys and stores token 1.
         find(a)->f.attrs.token = n == 0 ? 1 : 0;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-u", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         FindOptions *o = find(a);
         // Zero means success for this reader, whereas the row callbacks return 1 for success.
         if (read_user_ids_from_string(v, o->users, &o->f.attrs.user_count) != 0) {
             std::printf("\n\tInvalid user-id(s).\r");
             return 0;
         }
         o->f.attrs.user_ids = o->users;
         return 1;
     },
     OnBad::kHelp, 0},
    // Once -parkable is given neither word is taken again.
    {"-parking", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         // The two flags are separate bits, so "-parking -parkable" gives 1 | 2 = 3. In the
         // reverse order -parking is refused, because parkable_given is already set.
         if (find(a)->parkable_given) return 0;
         find(a)->f.attrs.ext_attr1 |= 1;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-parkable", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         if (find(a)->parkable_given) return 0;
         find(a)->parkable_given = true;
         find(a)->f.attrs.ext_attr1 |= 2;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-splittable", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return store_bit(&find(a)->f.attrs.splittable, v, "splittable");
     },
     OnBad::kHelp, 0},
    {"-split", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_bit(&find(a)->f.attrs.is_split, v, "split"); },
     OnBad::kHelp, 0},
};
constexpr OptionTable kFindTable = option_table(kFindRows);

// Prints the handles separated by commas, 15 positions to a line. number must not exceed the
// length of the array; run_find caps it.
void print_handles(const uint64_t *handles, uint32_t number) {
    // The range is zero-based and inclusive: 3 handles print as 0::2.
    std::printf("\n\tNumber of matching keys from start index %d::%d\n", 0,
                static_cast<int>(number) - 1);
    std::printf("\n\tHandles of matching keys:\n\t");
    for (uint32_t pos = 1; pos <= number; ++pos) {
        const uint64_t h = handles[pos - 1];
        if (h == 0) continue;  // neither the handle nor its line break
        // The last position takes a newline instead of a comma, and is tested before the
        // 15th-position break. Exactly 15 handles therefore end without an extra indented line,
        // while 17 print as 15 and then 2.
        if (pos == number) {
            std::printf("%llu\n", static_cast<unsigned long long>(h));
        } else {
            std::printf("%llu, ", static_cast<unsigned long long>(h));
            if (pos % 15 == 0) std::printf("\n\t");
        }
    }
}

// The shared ending of run_find: the cluster report first, then the result line, and the status
// handed back unchanged. The request id is copied to a local because report_cluster_status takes a
// pointer to an unsigned value.
StatusCode find_result(StatusCode status, FindOptions &o) {
    uint32_t request_id = static_cast<uint32_t>(o.f.request_id);
    report_cluster_status(status, &request_id);
    print_result("Zym3FindKey", status);
    return status;
}

// Searches in two passes. The first call has no array and only learns the count; the second fills
// an array of that size. The criteria are wired up once and serve both calls, so the strings and
// vectors in o must not change in between.
StatusCode run_find(FindOptions &o) {
    KeyAttrSet &s = o.f.attrs;
    if (!o.label.empty()) {
        s.label = o.label.c_str();
        // The length includes the terminator: the label "abc" is sent with length 4.
        s.label_len = static_cast<uint32_t>(o.label.size()) + 1;  // with its zero byte
    }
    // Tests the flag, not emptiness, so an ID that was given but holds no bytes is still a
    // criterion. The zero byte is appended before data() is taken, since push_back may move the
    // storage. "ab" goes out as 61 62 00 with length 3, and a hex ID gets the zero byte too.
    if (o.id_given) {
        o.id.push_back(0);
        s.id = o.id.data();
        s.id_len = static_cast<uint32_t>(o.id.size());
    }
    if (!o.kcv.empty()) {
        s.kcv = o.kcv.data();
        s.kcv_len = static_cast<uint32_t>(o.kcv.size());
    }
    if (!o.modulus.empty()) {
        s.modulus = o.modulus.data();
        // This length is in bits, unlike the others: 256 modulus bytes give 2048.
        s.modulus_bits = static_cast<uint32_t>(o.modulus.size() * 8);
    }
    o.f.opcode = kFindFromIndexAsCount;
    o.f.count = 0;
    // A null array with a count of 0 marks the counting pass; both fields are set again before the
    // second call.
    o.f.handles = nullptr;
    StatusCode st = Zym3FindKeyCli(&o.f);
    if (st != 0) return find_result(st, o);
    if (!amberward_error_code(st) && o.f.request_id != -1) {
        std::printf("\n\tKey count request cluster status:");
        print_cluster_error(static_cast<uint32_t>(o.f.request_id), nullptr, nullptr);
    }
    // Cleared so that the final report cannot show the id of the counting request as if it
    // belonged to the second one.
    o.f.request_id = -1;
    // Kept apart from o.f.count because the second call may change that field, while this value
    // remains the size of the array.
    const uint32_t count = o.f.count;
    std::printf("\n\tTotal number of keys present: %u\n", count);
    // No match is a success: the status is 0 and no second call is made.
    if (count == 0) return find_result(0, o);
    std::vector<uint64_t> handles;
    try {
        // The zero fill matters: print_handles skips zero entries, so slots the second call leaves
        // unfilled are not shown as keys.
        handles.assign(static_cast<size_t>(count), 0);  // count x 8 bytes
    } catch (const std::bad_alloc &) {
        return find_result(kNoHandleArray, o);
    }
    o.f.handles = handles.data();
    o.f.count = count;
    st = Zym3FindKeyCli(&o.f);
    if (st != 0) {
        std::printf("\n\tFailed to fetch the keys with error %x : %s\n", st,
                    Zym2ResultAsString(st));
    } else if (o.f.count == 0) {
        std::printf("\n\tNo more keys are found");
        std::printf("\n");
    } else {
        // Takes the smaller count so that printing never runs past the array. With 20 slots, a
        // second count of 25 prints 20 and a count of 18 prints 18.
        print_handles(handles.data(), o.f.count < count ? o.f.count : count);
    }
    return find_result(st, o);
}

struct KeyOption {
    uint64_t key = 0;
};
const OptionRow kKeyRows[] = {
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_handle(&static_cast<KeyOption *>(a)->key, v); },
     OnBad::kUnseen, 0},
};
constexpr OptionTable kKeyTable = option_table(kKeyRows);
constexpr RequiredOption kKeyRequired[] = {{"-k", kNoKey}};

}  // namespace

// Every option is optional, so a bare findKey goes on to search with the default criteria.
StatusCode findKey(int argc, char **argv) {
    FindOptions o;
    ScanResult r = scan_options(kFindTable, argc, argv, &o);
    if (r.ended) {
        // Only a failed -m leaves quiet_end set, because success clears it again. Other early ends
        // print the result line with the status from the scan.
        if (o.quiet_end) return kInvalidArgument;
        print_result("Zym3FindKey", r.status);
        return r.status;
    }
    if (r.help) return refuse_with_help(nullptr, kFindHelp);
    return run_find(o);
}

// Asks for one handle with Zym3FindSingleKey, with no search criteria involved. Unlike findKey, it
// prints the result line before the cluster report.
StatusCode findSingleKey(int argc, char **argv) {
    KeyOption k;
    ScanResult r;
    if (argc > 2) r = scan_options(kKeyTable, argc, argv, &k);
    // With no words after the command the scan is skipped; the argc test comes first, so the
    // untouched r is not consulted. A scan that did not see -k shows the help as well.
    if (argc <= 2 || r.help || !option_seen(kKeyTable, r, "-k"))
        return refuse_with_help(nullptr, kFindSingleHelp);
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym3FindSingleKey(session_handle, k.key, &request_id);
    print_result("Zym3FindSingleKey", st);
    report_cluster_status(st, &request_id);
    return st;
}

StatusCode deleteKey(int argc, char **argv) {
    KeyOption k;
    ScanResult r;
    // When this returns false the command stops with status 0 and no delete request is sent. A 0
    // from deleteKey therefore does not prove that a key was deleted.
    if (!scan_object_options(kKeyTable, argc, argv, &k, kKeyRequired, 1, kDeleteHelp, kNoKey, &r))
        return 0;
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym3DeleteKey(session_handle, k.key, &request_id);
    print_result("Zym3DeleteKey", st);
    report_cluster_status(st, &request_id);
    return st;
}

// Prints the owner, the sharing users and the approval counts of one key. count, manage and use
// have meaning only after a zero status, so a failure returns before they are read.
StatusCode getKeyInfo(int argc, char **argv) {
    KeyOption k;
    ScanResult r;
    if (!scan_object_options(kKeyTable, argc, argv, &k, kKeyRequired, 1, kKeyInfoHelp, kNoKey, &r))
        return 0;
    uint16_t users[8] = {};
    // count goes in as 8, the size of users, and is read back as the number of users of the key.
    uint8_t count = 8, manage = 0, use = 0;
    StatusCode st = Zym3GetKeyInfo2(session_handle, k.key, users, &count, &manage, &use, nullptr);
    print_result("Zym3GetKey", st);
    if (st != 0) {
        std::printf("\n");
        return st;
    }
    if (count == 0) {
        std::printf("\n\tAlso, global Key, accessible by all users");
    } else {
        // The first entry is the owner and the rest are the users it is shared with. A count of 3
        // prints users[0] as owner, then "2 user(s)" and users[1] and users[2]. The loop also
        // stops at 8, the end of the array.
        std::printf("\n\tOwned by user: %d\n", users[0]);
        if (count > 1) {
            std::printf("\n\tShared with following %d user(s):", count - 1);
            for (int i = 1; i < count && i < 8; ++i) std::printf("\n\t\t %d", users[i]);
        }
    }
    // A value of 0 or 1 prints nothing, as no approval by several users is involved.
    if (manage > 1) std::printf("\n\t %d Users need to approve to manage this key", manage);
    if (use > 1) std::printf("\n\t %d Users need to approve to use this key", use);
    // Fewer users than required approvals means the quorum cannot be met: with count 2 and manage
    // 3 the warning prints. It returns at once, so the advice on sharing below is left out.
    if (count < manage) {
        std::printf("\n\t This key is unusable as M > N. Better delete this.");
        return st;
    }
    std::printf("\n");
    // The owner counts towards the quorum: with count 1 and use 3 the text asks for 2 more users.
    // The figure shown as Shared-users leaves the owner out, so it is 0 in that case.
    if (count < use) {
        std::printf("\n\t To use the key, it needs to be shared with %d more user(s),",
                    use - count);
        std::printf(" because USE_KEY_MVALUE(%d) > Shared-users(%d).", use, count - 1);
    }
    std::printf("\n");
    return st;
}

}  // namespace keyutil
