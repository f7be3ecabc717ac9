// getAttribute, listAttributes and setAttribute: reading a key's
// attributes into a text file and turning a session key into a token key.
#include <cstdio>
#include <cstring>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "handle_options.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Both the size of the attestation buffer and the starting value of the two length arguments in
// getAttribute.
constexpr uint32_t kAttributeAttestBufferLen = 9000;
// The size-only first call in getAttribute may end with this status and still count as a success,
// since only the length is wanted from it.
constexpr StatusCode kAttributeBufferTooSmall = 183;
constexpr StatusCode kFileNotOpened = 0x40000229;
constexpr StatusCode kNotSettable = 0x40000206;
constexpr StatusCode kValueNotRead = 0x40000089;
constexpr const char *kAttributeNoObject = "\n\tError: Object handle (-o) is missing.";
constexpr const char *kNoAttribute = "\n\tError: Attribute ID (-a) is missing.";

constexpr const char *kGetSyntax[] = {
    "\nSyntax: getAttribute -h -o <object Handle> -a <attribute> -out <attribute file> [-attest] "
    "[-kcv_for_generic_secret_keys]"};
constexpr const char *kGetOptions[] = {
    "\nWhere: -h       displays this information",
    "\n       -o       specifies the object handle",
    "\n       -a       specifies the attribute to read.(512 for all attributes)",
    "\n       -out     specifies the file to write the attribute value",
    "\n       -attest  performs the attestation check on the firmware response",
    "\n       -getND   Gets not defined values as 0xFF (Optional)",
    ("\n       -kcv_for_generic_secret_keys computes and fetches KCV for generic secret keys if "
     "it is not present(Optional)"),
    "\n       (run listAttributes to see a list of all possible attribute values)",
};
const HelpText kGetHelp = {"\nGet an attribute from an object.", kGetSyntax, 1, kGetOptions,
                           sizeof kGetOptions / sizeof kGetOptions[0]};

constexpr const char *kSetSyntax[] = {
    "\nSyntax: setAttribute -h -o <object handle> -a <attribute> "};
constexpr const char *kSetOptions[] = {
    "\nWhere: -h  displays this information",
    "\n       -o  specifies the Object Handle",
    "\n       -a  specifies the Attribute to set",
    "\n           (only the following attribute's value can be modified)",
    "\n           OBJ_ATTR_TOKEN                  = 1",
};
const HelpText kSetHelp = {"\nSet an attribute value for an object.", kSetSyntax, 1, kSetOptions,
                           sizeof kSetOptions / sizeof kSetOptions[0]};

// Filled by the option rows for both getAttribute and setAttribute; setAttribute's table has only
// -o and -a, so there the other fields keep their defaults.
struct AttributeArgs {
    uint64_t object = 0;
    uint32_t attribute = 0;
    const char *out = nullptr;
    bool attest = false, undefined_ff = false, kcv = false;
};
// The rows receive their target as an untyped pointer, so a scan that uses them must be given an
// AttributeArgs.
AttributeArgs *attribute_args(void *a) {
    return static_cast<AttributeArgs *>(a);
}
// Returns 1, the accepting result of an option handler, so that a flag row can set its field and
// answer in one expression.
int set_true(bool *flag) {
    *flag = true;
    return 1;
}

// The order matters: setAttribute's table is the first two rows of this array, so -o and -a must
// stay in front. A row inserted before them would silently change which options setAttribute
// takes.
const OptionRow kGetRows[] = {
    {"-o", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_handle(&attribute_args(a)->object, v); },
     OnBad::kUnseen, 0},
    {"-a", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_u32(&attribute_args(a)->attribute, v); },
     OnBad::kUnseen, 0},
    {"-out", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_word(&attribute_args(a)->out, v); }, OnBad::kUnseen,
     0},
    {"-attest", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) { return set_true(&attribute_args(a)->attest); }, OnBad::kHelp, 0},
    {"-getND", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) { return set_true(&attribute_args(a)->undefined_ff); }, OnBad::kHelp,
     0},
    {"-kcv_for_generic_secret_keys", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) { return set_true(&attribute_args(a)->kcv); }, OnBad::kHelp, 0},
};
constexpr OptionTable kGetTable = option_table(kGetRows);
constexpr RequiredOption kGetRequired[] = {
    {"-o", kAttributeNoObject},
    {"-a", kNoAttribute},
    {"-out", "\n\tError: Attribute File (-out) is missing."}};

// The first two rows of the get table.
constexpr OptionTable kSetTable = {kGetRows, 2, false};
constexpr RequiredOption kSetRequired[] = {{"-o", kAttributeNoObject}, {"-a", kNoAttribute}};

// Prints the result line and hands the status back, so that each way out of getAttribute after the
// option scan can report and return in one statement.
StatusCode get_result(StatusCode status) {
    print_result("Zym3GetAttribute", status);
    return status;
}

// One reply's attestation: asked for, it must be there and verify.
bool attestation_fails(const AttributeArgs &args, const uint8_t *attestation, uint32_t len) {
    // Without -attest the first operand is false, so nothing is verified and the reply is accepted
    // with a null attestation pointer.
    return args.attest && verifyAttestation(session_handle, attestation, len) != 0;
}

// Called once the value has been read and, if asked for, attested. Opening with "w+" empties an
// existing file, so a failed read or attestation leaves the old contents alone.
StatusCode write_attribute(const AttributeArgs &args, const uint8_t *value, uint32_t len) {
    FILE *f = std::fopen(args.out, "w+");
    if (!f) {
        std::printf("Failed to open file\n ");
        return get_result(kFileNotOpened);
    }
    StatusCode st = dumpAttribute_utils(f, value, len, attr_type_to_name(args.attribute));
    std::printf("Written to: %s file\n", args.out);
    std::fclose(f);
    return get_result(st);
}

// "1" for a non-zero number, "0" for zero; 0x40000089 when nothing
// readable was typed.
StatusCode read_token_value(char *value) {
    std::printf("\t\tThis attribute is defined as a boolean value.\n");
    std::printf("\t\tEnter the boolean attribute value (0 or 1):");
    // The prompt does not end in a newline, so without the flush it could stay in the output
    // buffer while fgets waits for the user.
    std::fflush(stdout);
    char line[128] = {0};
    // End of input or a read error becomes an empty line, which the number test below refuses.
    if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    bool number = n > 0;
    // Only plain digits are accepted: "-1", " 1" and "1 " are all refused, as is the empty line
    // through the starting value of number.
    for (size_t i = 0; number && i < n; ++i) number = line[i] >= '0' && line[i] <= '9';
    if (!number) {
        std::printf("\nError reading the user input value");
        return kValueNotRead;
    }
    bool nonzero = false;
    // The digits are examined one by one instead of being converted, so a long number cannot
    // overflow. "007" gives '1' and "000" gives '0'.
    for (size_t i = 0; i < n; ++i) nonzero = nonzero || line[i] != '0';
    value[0] = nonzero ? '1' : '0';
    value[1] = '\0';
    return 0;
}

}  // namespace

// Reads in two steps with the same arguments: the first call passes a null value buffer to learn
// the length, the second fills a buffer of that size. With -attest the reply of each call is
// checked separately, and the file is written only after both have passed. Bad or missing options
// end the command with status 0 before any request.
StatusCode getAttribute(int argc, char **argv) {
    AttributeArgs args;
    ScanResult r;
    if (!scan_object_options(kGetTable, argc, argv, &args, kGetRequired, 3, kGetHelp,
                             kAttributeNoObject, &r))
        return 0;
    std::vector<uint8_t> attestation(args.attest ? kAttributeAttestBufferLen : 0);
    uint8_t *att = args.attest ? attestation.data() : nullptr;
    uint32_t att_len = kAttributeAttestBufferLen, len = kAttributeAttestBufferLen;
    StatusCode st =
        Zym3GetAttributeWithFlags(session_handle, args.object, args.attribute, args.undefined_ff,
                                  nullptr, &len, att, &att_len, nullptr, args.kcv);
    // Either status leaves a usable length in len; other failures end the command here.
    if (st != 0 && st != kAttributeBufferTooSmall) return get_result(st);
    if (args.attest) {
        // A reply without attestation fails the check like a bad one.
        if (attestation_fails(args, att, att_len)) return get_result(kAttestationFailed);
        // Wipes the first reply's signature. If the second call left the buffer untouched, the
        // all-zero test in verifyAttestation would fail it instead of the old signature being
        // accepted again. The length is restored because the first call may have changed it.
        std::memset(att, 0, kAttributeAttestBufferLen);
        att_len = kAttributeAttestBufferLen;
        // Makes room for a 256-byte signature behind the value: a reported length of 40 becomes
        // 296, and the buffer below gets 297 bytes.
        len += 256;
    }
    // An empty value counts as success, and the output file is neither created nor emptied.
    if (len == 0) return get_result(0);
    // The extra zeroed byte is not included in the len passed to the SDK, so the buffer ends in a
    // zero byte even when the value fills all of len.
    std::vector<uint8_t> value(static_cast<size_t>(len) + 1, 0);
    st = Zym3GetAttributeWithFlags(session_handle, args.object, args.attribute, args.undefined_ff,
                                   value.data(), &len, att, &att_len, nullptr, args.kcv);
    if (st != 0) return get_result(st);
    if (args.attest) {
        std::printf("\n\t Verifying attestation for value");
        if (attestation_fails(args, att, att_len)) return get_result(kAttestationFailed);
    }
    return write_attribute(args, value.data(), len);
}

StatusCode listAttributes(int, char **) {
    std::printf("\n");
    std::printf("\nDescription");
    std::printf("\n===========");
    std::printf("\nThe following are all of the possible attribute values for getAttributes.");
    Zym2ListAttributes();
    std::printf("\n");
    return 0;
}

// Only OBJ_ATTR_TOKEN can be set. The user is asked for the value after the attribute has been
// accepted, and a refused attribute or unreadable input prints the result line and returns without
// sending a request.
StatusCode setAttribute(int argc, char **argv) {
    AttributeArgs args;
    ScanResult r;
    if (!scan_object_options(kSetTable, argc, argv, &args, kSetRequired, 2, kSetHelp,
                             kAttributeNoObject, &r))
        return 0;
    StatusCode st = 0;
    // Filled only when read_token_value returns 0, so it must not be read before the status test
    // below. Typing 5 stores "1", and the entry then ends in the bytes 0x31 and 0x00.
    char value[2];
    if (args.attribute != OBJ_ATTR_TOKEN) {
        std::printf("\n\tThis attribute is either not modifiable or unknown");
        st = kNotSettable;
    } else {
        st = read_token_value(value);
    }
    if (st != 0) {
        print_result("Zym3SetAttribute", st);
        return st;
    }
    // One template entry {id, length, value}, big-endian words: the token
    // attribute with its text and terminating zero byte.
    const uint8_t entry[10] = {0, 0, 0, OBJ_ATTR_TOKEN, 0, 0, 0, 2, static_cast<uint8_t>(value[0]),
                               0};
    // Starts as "no request", so if the call sends nothing and leaves it alone,
    // report_cluster_status prints no member list.
    uint32_t request_id = kNoRequest;
    st = Zym3SetAttribute(session_handle, args.object, 1, entry, sizeof entry, &request_id);
    print_result("Zym3SetAttribute", st);
    report_cluster_status(st, &request_id);
    return st;
}

}  // namespace keyutil
