// extractMaskedObject, insertMaskedObject, parkObject and unparkObject:
// keys moved as HSM-encrypted objects and parked under a parking key.
#include <cstdio>
#include <cstring>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "file_buffers.h"
#include "handle_options.h"
#include "key_request_rules.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"
#include "zym2_keys.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Moves keys out of and into the HSM as encrypted files, either masked or parked under a parking
// key. Each command scans its words into a local ObjectOptions, stops with status 0 if the scan or
// a required option fails, and then makes one SDK call. Extract and park write the returned bytes
// to a file; insert and unpark send a file's bytes and pass the new handle to finish_single_key
// with the wait limits. Park and unpark can also have the reply's attestation verified, and a
// failure there replaces the status they had.
constexpr uint32_t kObjectBufferLen = 6000;
constexpr uint32_t kMaskedParkAttestBufferLen = 9000;
// The park reply's own fields before the object; the SDK fills the buffer
// with them and the object's bytes, nothing more.
constexpr uint32_t kParkReplyFields = 20;
// Returned when the HSM call succeeded but its result could not be saved.
constexpr StatusCode kNotWritten = 0x40000224;
// Returned when the offset and length in a park reply do not fit the bytes that came back.
constexpr StatusCode kOutsideReply = 0x44400085;
// A printf format, also handed to finish_single_key, so it must keep exactly one %llu, and callers
// cast the handle to match.
constexpr const char *kNewHandle = "\tNew Key Handle: %llu \n";
constexpr const char *kMaskedParkNoObject = "\n\tError: Object handle (-o) is missing.";
constexpr const char *kNoFile = "\n\tError: File name (-f) is missing.";

// Placed line by line into both the insert and unpark help. Adding a line here means adding it to
// both lists and raising the count in kInsertHelp.
constexpr const char *kWaitLines[] = {
    ("\n       -min_srv specifies the number of servers the key should atleast be generated on or "
     "poll till it gets generated"),
    "\n                (till the time specified by -timeout option)",
    ("\n                if the key fails to get synced on required number of servers, the key "
     "will be deleted"),
    ("\n       -timeout specifies the number of seconds to wait for the key to get synced when "
     "min_srv option is used."),
    "\n                If nothing is specified, the polling will continue forever\n",
};

constexpr const char *kExtractSyntax[] = {
    "\nSyntax: extractMaskedObject -h -o <object handle> -out <masked object file>"};
constexpr const char *kExtractOptions[] = {
    "\nWhere: -h    displays this information",
    "\n       -o    specifies the object handle to mask",
    "\n       -out  specifies the file to write the masked object",
};
const HelpText kExtractHelp = {"\nExtracts a masked object.", kExtractSyntax, 1, kExtractOptions,
                               3};

constexpr const char *kInsertSyntax[] = {
    "\nSyntax: insertMaskedObject -h -f <filename> ",
    "\t\t\t   [-min_srv <minimum number of servers>] [-timeout <number of seconds>]"};
constexpr const char *kInsertOptions[] = {
    "\nWhere: -h       displays this information",
    "\n       -f       specifies the file containing the masked key",
    kWaitLines[0],
    kWaitLines[1],
    kWaitLines[2],
    kWaitLines[3],
    kWaitLines[4],
};
// The 7 is counted by hand: two option lines plus the five wait lines.
const HelpText kInsertHelp = {"\nInserts a masked object.", kInsertSyntax, 2, kInsertOptions, 7};

constexpr const char *kParkSyntax[] = {
    "\nSyntax: parkObject -h -o <object handle> -p <parking key handle> -out <parked object "
    "file>[-auth <auth data file>] [-attest]"};
constexpr const char *kParkOptions[] = {
    "\nWhere: -h       displays this information",
    "\n       -o       specifies the object handle to mask",
    "\n       -p       specifies the handle of the parking key to be used",
    "\n       -out     specifies the file to write the parked object",
    "\n       -auth    specifies the file to write the auth data of the parked object(Optional)",
    "\n       -attest  does the attestation check for the recieved firmware response\n",
    "\n\tUser need to specify the parking key to be used for this operation. The parked object",
    ("\n\twill have the key and it's attributes, masked with parking key, along with the auth "
     "data\n\n"),
};
const HelpText kParkHelp = {"\nParks an object with the specified parking key.", kParkSyntax, 1,
                            kParkOptions, 8};

constexpr const char *kUnparkSyntax[] = {
    "\nSyntax: unparkObject -h -f <filename> [-p <parking_key>] [-attest]\n\t\t\t [-min_srv "
    "<minimum number of servers>] [-timeout <number of seconds>]"};
constexpr const char *kUnparkOptions[] = {
    "\nWhere: -h  displays this information",
    "\n       -f  specifies the file containing the masked key",
    "\n       -p  specifies the handle of the parking key to be used for unpark(Optional)",
    "\n       -attest  does the attestation check for the recieved firmware response\n",
    "\n\tIf the parking key handle is not provided, the firmware would do a reverse lookup",
    "\n\tto try and find the parking key used for the operation, making use of the auth data.\n",
    "\n\tTo avoid the time latency involved in finding the parking key, specify the parking",
    "\n\tkey handle. Do note that, the operation would be successful only if the correct",
    "\n\tparking key is specified. Usage of any other key for unparking, would lead to a failure",
    kWaitLines[0],
    kWaitLines[1],
    kWaitLines[2],
    kWaitLines[3],
    kWaitLines[4],
};
// The line count is computed from the array, so lines can be added without changing it.
const HelpText kUnparkHelp = {"\nUnparks a parked object using the specified parking key.",
                              kUnparkSyntax, 1, kUnparkOptions,
                              sizeof kUnparkOptions / sizeof kUnparkOptions[0]};

// One record serves all four commands, and each row table decides which fields can be filled.
// Fields without a row keep their defaults, and a null or zero there means the option was not
// given.
struct ObjectOptions {
    uint64_t object = 0, parking_key = 0;
    const char *out = nullptr, *auth = nullptr;
    // Must not be freed by the commands, even on their early returns.
    uint8_t *file = nullptr;  // the per-command buffer list owns it
    uint32_t file_len = 0;
    bool attest = false;
    WaitOptions wait;
};
ObjectOptions *obj(void *a) {
    return static_cast<ObjectOptions *>(a);
}

// Shared by extract and park, so a change here alters both.
const OptionRow kRowObject = {
    "-o",           OptKind::kValue,
    Occurs::kOnce,  [](void *a, const char *v) { return store_handle(&obj(a)->object, v); },
    OnBad::kUnseen, 0};
const OptionRow kRowOut = {
    "-out",         OptKind::kValue,
    Occurs::kOnce,  [](void *a, const char *v) { return store_word(&obj(a)->out, v); },
    OnBad::kUnseen, 0};
const OptionRow kRowFile = {
    "-f",
    OptKind::kValue,
    Occurs::kOnce,
    [](void *a, const char *v) { return readFileArg(v, &obj(a)->file, &obj(a)->file_len); },
    OnBad::kUnseen,
    0};
// Park lists this option as required. Unpark does not, and then passes the handle on as 0.
const OptionRow kRowParkingKey = {
    "-p",           OptKind::kValue,
    Occurs::kOnce,  [](void *a, const char *v) { return store_handle(&obj(a)->parking_key, v); },
    OnBad::kUnseen, 0};
const OptionRow kRowObjAttest = {"-attest",
                                 OptKind::kFlag,
                                 Occurs::kRepeatable,
                                 [](void *a, const char *) {
                                     obj(a)->attest = true;
                                     return 1;
                                 },
                                 OnBad::kHelp,
                                 0};

const OptionRow kExtractRows[] = {kRowObject, kRowOut};
// The number of entries is passed as a literal in the scan_object_options call, so the two must
// change together; the same holds for kFileRequired and kParkRequired.
constexpr RequiredOption kExtractRequired[] = {
    {"-o", kMaskedParkNoObject}, {"-out", "\n\tError: Masked Object File (-out) is missing."}};

const OptionRow kInsertRows[] = {
    kRowFile,
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_min_srv(&obj(a)->wait, v); }, OnBad::kHelp, 0},
    {"-timeout", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_timeout(&obj(a)->wait, v); }, OnBad::kHelp, 0},
};
constexpr RequiredOption kFileRequired[] = {{"-f", kNoFile}};

const OptionRow kParkRows[] = {
    kRowObject,
    kRowParkingKey,
    kRowOut,
    {"-auth", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // The name is checked during the scan, so a bad one is refused before the HSM has parked
         // anything.
         if (!is_valid_file_name(v)) {
             std::printf("\tInvalid file name");
             return 0;
         }
         // Keeps the pointer to the argument text, not a copy, so argv must stay in place until
         // write_parked has used it.
         obj(a)->auth = v;
         return 1;
     },
     OnBad::kHelp, 0},
    kRowObjAttest,
};
constexpr RequiredOption kParkRequired[] = {
    {"-o", kMaskedParkNoObject},
    {"-p", "\n\tError: Parking key handle (-p) is missing."},
    {"-out", "\n\tError: File to write the parked object (-out) is missing."}};

const OptionRow kUnparkRows[] = {
    kRowFile,
    kRowParkingKey,
    kRowObjAttest,
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Unlike insert's row, this one uses the strict reader with its own message and kEnd, so
         // a bad number ends the command instead of leading to help.
         return store_strict_min_srv(&obj(a)->wait, v, "Error reading min_srv");
     },
     OnBad::kEnd, 0},
    {"-timeout", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return store_strict_timeout(&obj(a)->wait, v, "Error reading timeout");
     },
     OnBad::kEnd, 0},
};

// The parked object: the buffer from the offset in bytes 4..5 for the
// length the reply gave, refused when that reaches past what came.
StatusCode write_parked(const ObjectOptions &o, const uint8_t *buf, uint32_t len) {
    // The offset is stored high byte first: bytes 0x00 0x14 give 20.
    const uint32_t offset = (uint32_t{buf[4]} << 8) | buf[5];
    // Summed in 64 bits so a huge len cannot wrap round to a small total.
    uint64_t filled = uint64_t{kParkReplyFields} + len;
    // The reply can never fill more than the buffer. A len of 5990 gives 6010, which is cut to
    // 6000.
    if (filled > kObjectBufferLen) filled = kObjectBufferLen;
    // With len 100, filled is 120: offset 20 ends exactly there and passes, offset 21 reaches 121
    // and is refused. This has to come before the write, which reads len bytes from buf + offset.
    if (uint64_t{offset} + len > filled) {
        std::printf(
            "\n\tError: parked object of %u bytes at offset %u lies beyond the %u bytes "
            "returned\n",
            len, offset, static_cast<uint32_t>(filled));
        return kOutsideReply;
    }
    if (!WriteBinaryFile(o.out, buf + offset, len)) {
        std::printf("\n\tFailed to write parked object to a file. ");
        return kNotWritten;
    }
    std::printf("\n\tObject was parked and written to file \"%s\" \n", o.out);
    // Reached only after the object itself is on disk, and works on the same bytes that were
    // written there.
    if (o.auth) parseTLVTuplesToFile(o.auth, buf + offset, len);
    return 0;
}

}  // namespace

StatusCode extractMaskedObject(int argc, char **argv) {
    ObjectOptions o;
    ScanResult r;
    // A false result means the scan has already dealt with the refusal, so the command only has to
    // return.
    if (!scan_object_options(option_table(kExtractRows), argc, argv, &o, kExtractRequired, 2,
                             kExtractHelp, kMaskedParkNoObject, &r))
        return 0;
    std::vector<uint8_t> buf(kObjectBufferLen);
    // Goes in as the buffer's capacity and comes back as the object's length, which is what gets
    // written.
    uint32_t len = kObjectBufferLen;
    StatusCode st = Zym3ExtractMaskedObject(session_handle, o.object, buf.data(), &len, nullptr);
    if (st == 0) {
        if (WriteBinaryFile(o.out, buf.data(), len)) {
            std::printf("\n\tObject was masked and written to file \"%s\" \n", o.out);
        } else {
            std::printf("\n\tFailed to write masked object to a file. ");
            st = kNotWritten;
        }
    }
    // Printed after the file step, so a failed write shows up here as kNotWritten even though the
    // SDK call succeeded.
    print_result("Zym3ExtractMaskedObject", st);
    return st;
}

StatusCode insertMaskedObject(int argc, char **argv) {
    ObjectOptions o;
    ScanResult r;
    if (!scan_object_options(option_table(kInsertRows), argc, argv, &o, kFileRequired, 1,
                             kInsertHelp, kNoFile, &r))
        return 0;
    uint64_t handle = 0;
    // Starts as kNoRequest so that finish_single_key has a defined value even when the insert
    // fails.
    uint32_t request_id = kNoRequest;
    StatusCode st =
        Zym3InsertMaskedObject(session_handle, &handle, o.file, o.file_len, &request_id);
    print_result("Zym3InsertMaskedObject", st);
    if (st == 0) std::printf(kNewHandle, static_cast<unsigned long long>(handle));
    // Called on failure too, with st passed in, so the command's final status is whatever
    // finish_single_key returns.
    return finish_single_key(st, &request_id, handle, o.wait.limits, kNewHandle);
}

StatusCode parkObject(int argc, char **argv) {
    std::vector<uint8_t> buf(kObjectBufferLen, 0);
    ObjectOptions o;
    ScanResult r;
    if (!scan_object_options(option_table(kParkRows), argc, argv, &o, kParkRequired, 3, kParkHelp,
                             kMaskedParkNoObject, &r))
        return 0;
    // Has to follow the scan, because its size depends on o.attest. Without -attest it is empty
    // and the pointer in p stays null.
    std::vector<uint8_t> attestation(o.attest ? kMaskedParkAttestBufferLen : 0, 0);
    ParkObjectArgs p;
    // Clears the fields not set below; the assignments must stay after it.
    std::memset(&p, 0, sizeof p);
    p.session = session_handle;
    p.handle = o.object;
    p.second_handle = o.parking_key;
    p.object = buf.data();
    // Capacity on the way in. After the call the same field holds the length of the parked object,
    // which write_parked needs.
    p.object_len = kObjectBufferLen;
    p.request_id = -1;
    if (o.attest) {
        p.attestation = attestation.data();
        p.attestation_len = kMaskedParkAttestBufferLen;
    }
    StatusCode st = ZymParkObject(&p);
    std::printf("\n\tZymParkObject returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    // Leaves before the buffer is read, since the offset and length mean something only in a
    // successful reply.
    if (st != 0) {
        std::printf("\n\tZymParkObject failed");
        return st;
    }
    st = write_parked(o, buf.data(), p.object_len);
    // Runs whatever write_parked returned, and after the file has been written. A failed check
    // replaces that result, so kNotWritten or kOutsideReply gives way to kAttestationFailed.
    if (o.attest && verifyAttestation(session_handle, attestation.data(), p.attestation_len) != 0) {
        std::printf("\n\tAttestation failed");
        st = kAttestationFailed;
    }
    return st;
}

StatusCode unparkObject(int argc, char **argv) {
    ObjectOptions o;
    ScanResult r;
    // More than two arguments means at least one word follows the command; otherwise there is
    // nothing to scan.
    if (argc > 2) {
        r = scan_options(option_table(kUnparkRows), argc, argv, &o);
        if (r.ended) return 0;
        // Merges the help request noted in the wait options into the scan's own, so both take the
        // same exit below.
        r.help = r.help || o.wait.help_due;
    }
    // The argc test comes first because r is filled only when a scan took place. The missing-file
    // line is printed only for a bare command; after a scan the help stands alone.
    if (argc <= 2 || r.help) return refuse_with_help(argc <= 2 ? kNoFile : nullptr, kUnparkHelp);
    // -f may be absent even when other options scanned well, so the buffer is checked before it
    // goes into p.
    if (!o.file) return refuse_with_help(kNoFile, kUnparkHelp);
    std::vector<uint8_t> attestation(o.attest ? kMaskedParkAttestBufferLen : 0, 0);
    ParkObjectArgs p;
    std::memset(&p, 0, sizeof p);
    p.session = session_handle;
    // Stays 0 without -p; as the help says, the firmware then looks for the parking key itself,
    // which takes longer.
    p.second_handle = o.parking_key;
    p.object = o.file;
    p.object_len = o.file_len;
    p.request_id = -1;
    if (o.attest) {
        p.attestation = attestation.data();
        p.attestation_len = kMaskedParkAttestBufferLen;
    }
    StatusCode st = ZymUnparkObject(&p);
    print_result("ZymUnparkObject", st);
    if (st == 0) {
        // p.handle is filled by the call. It is printed before the attestation check, so the user
        // sees the new handle even if that check fails.
        std::printf(kNewHandle, static_cast<unsigned long long>(p.handle));
        // A reply without attestation fails the check like a bad one.
        if (o.attest &&
            verifyAttestation(session_handle, attestation.data(), p.attestation_len) != 0) {
            std::printf("\n\tAttestation failed");
            st = kAttestationFailed;
        }
    }
    // Copied because finish_single_key takes a pointer to an unsigned value; a request_id still at
    // -1 becomes 0xFFFFFFFF.
    uint32_t request_id = static_cast<uint32_t>(p.request_id);
    // st may be kAttestationFailed by now, so a key that was unparked but failed its check is
    // finished as a failure.
    return finish_single_key(st, &request_id, p.handle, o.wait.limits, kNewHandle);
}

}  // namespace keyutil
