// splitKey and genParkingKey: a secret key split into several new keys,
// and the fixed-form AES-256 key that protects parked objects.
#include <cstdio>
#include <cstring>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "key_tables.h"
#include "keygen_options.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_derive.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Each length is both the size of the attestation buffer and the length handed to the library and
// to verifyAttestation, so one constant keeps them in step. A split works with 9000 bytes, a
// single parking key with 952.
constexpr uint32_t kSplitAttestLen = 9000, kGenerateAttestLen = 952;
constexpr uint32_t kAttrBufferLen = 4500;
// This one number sizes the handle vector, goes out as the requested split count and bounds the
// loop that prints the handles, so the library is offered exactly as many slots as exist.
constexpr uint32_t kSplitHandles = 50;
constexpr StatusCode kFileNotOpened = 0x40000229;
constexpr StatusCode kOutsideReply = 0x44400085;

void split_parking_mvalue_help() {
    mvalue_help();
}
void print_split_sizes() {
    std::printf("\n             for AES: 16, 24, 32  3DES: 24, GENERIC_SECRET: <= %d", 800);
}

// The adjacent literals have no commas between them and form one string. kSplitHelp counts the
// syntax entries with a literal 1, so splitting this text into more entries means changing that
// count too.
constexpr const char *kSplitSyntax[] = {
    "\nSyntax: splitKey -h -k <handle of the key to be split> -l <label > -t <key type> -s <key "
    "size> \n\t\t\t[-sess] [-attest] [-attr <attribute file>] [-u <user-ids>] [-m_value <1..8>] "
    "\n\t\t\t[-manage_key_mvalue <1..8>] [-use_key_mvalue <1..8>]"};
// An entry with nullptr is plain text. The -s entry carries a function because its limit is
// formatted in, and the last entry uses one to bring in the shared m-value help.
const HelpPiece kSplitPieces[] = {
    {"\nWhere: -h    displays this information", nullptr},
    {"\n       -k    specifies the key handle to be split", nullptr},
    {"\n       -l    specifies the Key Label", nullptr},
    {"\n       -t    specifies the key type", nullptr},
    {"\n             (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)", nullptr},
    {"\n       -s    specifies the key size in bytes", &print_split_sizes},
    {"\n       -sess specifies key as session key", nullptr},
    {"\n       -u    specifies the list of users to share with (separated by ,) (optional)",
     nullptr},
    {"\n       -attest does the attestation check for the received firmware response", nullptr},
    {"\n       -attr retrieves attributes to file(Optional)", &split_parking_mvalue_help},
};
// The minimum split size note comes between the description and the syntax.
const KeyHelp kSplitHelp = {
    "\nSplit a Symmetric  key into multiple symmetric keys."
    "\n\nNOTE: minimum split size is 16\n",
    kSplitSyntax, 1, kSplitPieces, sizeof kSplitPieces / sizeof kSplitPieces[0]};

constexpr const char *kParkingSyntax[] = {
    "\nSyntax: genParkingKey -h -l <label > [-id <key ID>] [-attest] [-attr <attr filename>]",
    "\t\t\t   [-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
};
const HelpPiece kParkingPieces[] = {
    {"\nWhere: -h    displays this information", nullptr},
    {"\n       -l    specifies the Key Label", nullptr},
    {"\n       -id   specifies key ID", nullptr},
    {"\n       -attest   does the attestation check for the recieved firmware response", nullptr},
    {"\n       -attr  retrieves attributes (Optional)", nullptr},
    {"\n       -min_srv specifies the number of servers the key should atleast be generated on or "
     "poll till it gets generated",
     nullptr},
    {kWaitHelpLines[1], nullptr},
    {kWaitHelpLines[2], nullptr},
    {kWaitHelpLines[3], nullptr},
    {"\n\n\n", nullptr},
};
// The 2 has to be changed by hand when a syntax line is added, while the piece count follows its
// array through sizeof.
const KeyHelp kParkingHelp = {"\nGenerates a parking key.", kParkingSyntax, 2, kParkingPieces,
                              sizeof kParkingPieces / sizeof kParkingPieces[0]};

// Owns attr_path, a C-heap string that the destructor frees. An implicit copy would share the
// pointer and free it twice, so pass these options by reference or pointer.
struct SplitOptions : KeyGenOptions {
    uint64_t key = 0;
    uint32_t type = 0, size = 0;
    char *attr_path = nullptr;
    uint32_t attr_path_len = 0;
    bool attr = false;
    ~SplitOptions() { std::free(attr_path); }
};
// Option rows receive their target as void*, so the cast holds only while the address passed in is
// that of a SplitOptions object.
SplitOptions *split(void *a) {
    return static_cast<SplitOptions *>(a);
}
int store_attr_path(void *a, const char *v) {
    SplitOptions *o = split(a);
    // The old path is freed and the pointer cleared before the new value is read, so a refused
    // value cannot leave a freed pointer for the destructor. The attr flag is set last and
    // therefore implies a stored path.
    std::free(o->attr_path);
    o->attr_path = nullptr;
    if (!readArgAsString(v, &o->attr_path, &o->attr_path_len)) return 0;
    o->attr = true;
    return 1;
}

// Store failures of -k, -t and -s leave the option unseen; the others end
// the scan with help.
const OptionRow kSplitRows[] = {
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readLongIntegerArg(v, &split(a)->key); }, OnBad::kUnseen,
     0},
    {"-t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &split(a)->type); }, OnBad::kUnseen, 0},
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &split(a)->size); }, OnBad::kUnseen, 0},
    kRowLabel,
    kRowUsers,
    {"-sess", OptKind::kFlag, Occurs::kOnce, kRowSess.store, OnBad::kHelp, 0},
    {"-m_value", OptKind::kValue, Occurs::kOnce, kRowMValue.store, OnBad::kHelp, 0},
    {"-manage_key_mvalue", OptKind::kValue, Occurs::kOnce, kRowManageMValue.store, OnBad::kHelp, 0},
    {"-use_key_mvalue", OptKind::kValue, Occurs::kOnce, kRowUseMValue.store, OnBad::kHelp, 0},
    kRowAttest,
    {"-attr", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         if (store_attr_path(a, v)) return 1;
         std::printf("\n\tError: Invalid value for -attr.");
         return 0;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kSplitTable = option_table(kSplitRows);

// kGo leads on to the option checks, kHelp prints the help text, and kEnd makes splitKey return 0
// without help.
enum class SplitScan { kGo, kHelp, kEnd };

// splitKey's own scan: "-h", "-id", an unknown or repeated word and most
// refused values end it with help; a validator refusal ends the command.
SplitScan scan_split(int argc, char **argv, SplitOptions *o, uint64_t *seen) {
    for (int i = 2; i < argc; ++i) {
        const char *w = argv[i];
        if (std::strcmp(w, "-id") == 0) {
            std::printf("\n\tError: ID(-id) is an invalid option for this command.");
            return SplitScan::kHelp;
        }
        size_t k = 0;
        while (k < kSplitTable.count && std::strcmp(w, kSplitRows[k].word) != 0) ++k;
        if (k == kSplitTable.count) return SplitScan::kHelp;  // "-h" too
        const OptionRow &row = kSplitRows[k];
        // Bit k stands for row k, so the table must stay within 64 rows. For -s, the third row, k
        // is 2 and the bit is 4. splitKey passes the finished mask to option_seen.
        const uint64_t bit = uint64_t{1} << k;
        // The bit is set after a value is accepted, so an option whose value was refused as
        // kUnseen may be given again, while a second use after an accepted one ends in help.
        if (row.occurs == Occurs::kOnce && (*seen & bit)) return SplitScan::kHelp;
        const char *v = nullptr;
        if (row.kind == OptKind::kValue) {
            if (i + 1 >= argc) return SplitScan::kHelp;
            // The next word is taken as the value whatever it looks like. In "-k -t 31" the word
            // -t becomes the value of -k, and 31 is then looked up as an option and ends in help.
            v = argv[++i];
        }
        if (row.store(o, v)) {
            // A store can report success and still have set validator_refused, so the flag is
            // tested here, before the option counts as seen.
            if (o->validator_refused) return SplitScan::kEnd;
            *seen |= bit;
        } else if (row.on_bad == OnBad::kHelp) {
            // A kUnseen refusal falls through and the scan goes on with the bit clear. A refused
            // -s value thus surfaces later in splitKey as a missing key size.
            return SplitScan::kHelp;
        }
    }
    return SplitScan::kGo;
}

// Dumps the attribute block at the offset the reply gives in bytes 4..5,
// refusing one that would reach past the buffer.
StatusCode dump_attributes(const char *path, const uint8_t *buf, uint32_t len, uint32_t capacity,
                           const char *before) {
    // The offset is big-endian: bytes 0x01 and 0x2C give 300. With fewer than 6 bytes there is no
    // offset to read, so it is set to the capacity and any non-zero length is then refused.
    const uint32_t offset = capacity >= 6 ? (uint32_t{buf[4]} << 8) | buf[5] : capacity;
    // The sum is taken in 64 bits so that a large length cannot wrap round. With capacity 4500 and
    // offset 300, a length of 4200 just fits and 4201 is refused. Checking before fopen matters
    // because "w+" would empty an existing file.
    if (uint64_t{offset} + len > capacity) {
        std::printf(
            "\n\tError: attributes of %u bytes at offset %u lie beyond the %u bytes "
            "returned\n",
            len, offset, capacity);
        return kOutsideReply;
    }
    FILE *f = std::fopen(path, "w+");
    if (!f) {
        std::printf("Failed to open file\n ");
        return kFileNotOpened;
    }
    if (before) std::printf("%s", before);
    StatusCode st = dumpAttribute_utils(f, buf + offset, len, attr_type_to_name(OBJ_ATTR_ALL));
    std::fclose(f);
    return st;
}

// The record in o keeps raw pointers into this function's vectors, so the reply has to be read
// before returning; afterwards those pointers dangle.
StatusCode run_split(SplitOptions &o) {
    std::vector<uint8_t> attestation(kSplitAttestLen, 0), attrs(o.attr ? kAttrBufferLen : 0, 0);
    std::vector<uint64_t> handles(kSplitHandles, 0);
    o.fill_attributes();
    KeyGenArgs &rec = o.rec;
    KeyAttrSet &s = rec.attrs;
    s.key_class = kClassSecret;
    s.key_type = o.type;
    s.value_len = o.size;
    rec.split.split_key = o.key;
    rec.split.split_count = kSplitHandles;
    rec.split.split_handles = handles.data();
    if (o.attest) {
        rec.attestation = attestation.data();
        rec.attestation_len = kSplitAttestLen;
    }
    if (o.attr) {
        rec.attr_buf = attrs.data();
        rec.attr_buf_len = kAttrBufferLen;
    }
    default_attributes(&s);
    default_attributes_for_backward_compatibility(&s, kClassSecret);
    StatusCode st = ZymSplitSecretKey(&rec);
    std::printf("\n\tZymSplitSecretKey returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    uint32_t request_id = static_cast<uint32_t>(rec.request_id);
    report_cluster_status(st, &request_id);
    // Attestation is checked before the split status is acted on, so its failure takes precedence
    // when both fail. After a successful split the new handles are still printed before
    // kAttestationFailed is returned.
    const bool attest_fails =
        o.attest && verifyAttestation(session_handle, attestation.data(), kSplitAttestLen) != 0;
    if (st != 0) return attest_fails ? kAttestationFailed : st;
    std::printf("\n\tSymmetric Keys Created.");
    // The count is read back from the record after the call, hence the second bound that keeps the
    // index inside the vector.
    for (uint32_t i = 0; i < rec.split.split_count && i < kSplitHandles; ++i) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&handles[i]);
        uint64_t h = 0;
        // Handles are held as big-endian bytes. Folding them byte by byte gives the same number on
        // any host: six zero bytes followed by 01 02 print as 258.
        for (int j = 0; j < 8; ++j) h = (h << 8) | b[j];
        std::printf("\n\tKey Handle: %llu\n", static_cast<unsigned long long>(h));
    }
    if (attest_fails) return kAttestationFailed;
    if (!o.attr) return st;
    // attr_buf_len went in as the buffer size and is read here as the data length, so the true
    // capacity is passed separately.
    return dump_attributes(o.attr_path, attrs.data(), rec.attr_buf_len, kAttrBufferLen,
                           "Dumping the attributes for first split key");
}

// Adds no members and has a single base, so its address also serves the row callbacks that cast to
// SplitOptions.
struct ParkingOptions : SplitOptions {};

// A refused -attr value leaves attr false, and the key is then generated without an attribute
// dump. Bad -min_srv and -timeout values are marked to end the command instead.
const OptionRow kParkingRows[] = {
    kRowLabel,
    kRowId,
    kRowAttest,
    {"-attr", OptKind::kValue, Occurs::kOnce, &store_attr_path, OnBad::kUnseen, 0},
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return store_strict_min_srv(&split(a)->wait, v, "Error reading min_srv");
     },
     OnBad::kEnd, 0},
    {"-timeout", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return store_strict_timeout(&split(a)->wait, v, "Error reading timeout");
     },
     OnBad::kEnd, 0},
};
constexpr OptionTable kParkingTable = option_table(kParkingRows, true);

}  // namespace

StatusCode splitKey(int argc, char **argv) {
    if (argc < 3) return refuse_key_help("\n\tError: Key Handle (-k) is missing.", kSplitHelp);
    SplitOptions o;
    o.command = "splitKey";
    o.m_form = MValueForm::kSplit;
    o.rec.attrs.extractable = 0;
    uint64_t seen = 0;
    const SplitScan scan = scan_split(argc, argv, &o, &seen);
    if (scan == SplitScan::kEnd) return 0;
    bool help = scan == SplitScan::kHelp;
    if (!help) {
        ScanResult r;
        r.seen = seen;
        if (m_values_exclusive(o)) {
            help = true;
        } else {
            // The order decides which message appears, since the loop stops at the first gap: with
            // just -k and -s given, -t is reported and -l is not.
            static const char *const kRequired[][2] = {
                {"-k", "\n\tError: Key Handle (-k) is missing."},
                {"-t", "\n\tError: Key type (-t) is missing."},
                {"-s", "\n\tError: Key size (-s) is missing."},
                {"-l", "\n\tError: Key label (-l) is missing."}};
            for (const auto &req : kRequired)
                if (!option_seen(kSplitTable, r, req[0])) {
                    std::printf("%s", req[1]);
                    help = true;
                    break;
                }
        }
        // This runs whatever the checks above found, so a second error line can appear before the
        // help.
        if (o.session_key && o.users_given) {
            std::printf("\n\tError: sharing session keys is not allowed");
            help = true;
        }
    }
    if (help) return refuse_key_help(nullptr, kSplitHelp);
    return run_split(o);
}

StatusCode genParkingKey(int argc, char **argv) {
    if (argc < 3) return refuse_key_help("\n\tError: Key label (-l) is missing.", kParkingHelp);
    ParkingOptions o;
    o.command = "genParkingKey";
    ScanResult r = scan_options(kParkingTable, argc, argv, &o);
    if (r.ended) return 0;
    bool help = r.help || o.wait.help_due;
    if (!help && !option_seen(kParkingTable, r, "-l")) {
        std::printf("\n\tError: Key label (-l) is missing.");
        help = true;
    }
    // Called even when help is already due; its result can add a reason for help but not cancel
    // one.
    if (apply_wait_rules(false, &o.wait)) help = true;
    if (help) return refuse_key_help(nullptr, kParkingHelp);
    std::vector<uint8_t> attestation(o.attest ? kGenerateAttestLen : 0), attrs;
    o.fill_attributes();
    KeyGenArgs &rec = o.rec;
    KeyAttrSet &s = rec.attrs;
    // These fixed values are set after fill_attributes so that they replace whatever it put in the
    // same fields. The length is in bytes: 32 times 8 gives 256 bits.
    s.key_type = kTypeAes;
    s.value_len = 32;
    s.ext_attr1 = 1;  // the parking-key bit
    s.extractable = 0;
    if (o.attest) {
        rec.attestation = attestation.data();
        rec.attestation_len = kGenerateAttestLen;
    }
    if (o.attr) {
        // The vector gets its storage here, so data() must be taken after this line.
        attrs.assign(kAttrBufferLen, 0);
        rec.flags |= KEYGEN_RETURN_ATTRIBUTES;
        rec.attr_buf = attrs.data();
        rec.attr_buf_len = kAttrBufferLen;
    }
    default_attributes(&s);
    StatusCode st = ZymGenerateKey(&rec);
    std::printf("\n\tZymGenerateParkingKey returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st == 0)
        std::printf("\n\tParking key created.  Key handle: %llu\n",
                    static_cast<unsigned long long>(rec.new_handle));
    // Unlike in run_split, attestation is checked only after success. A failure replaces st, which
    // skips the attribute dump and reaches finish_single_key as an error.
    if (st == 0 && o.attest &&
        verifyAttestation(session_handle, attestation.data(), kGenerateAttestLen) != 0)
        st = kAttestationFailed;
    if (st == 0 && o.attr) {
        FILE *f = std::fopen(o.attr_path, "w+");
        if (!f) {
            std::printf("Failed to open file\n ");
            return kFileNotOpened;
        }
        dumpAttribute_utils(f, attrs.data(), rec.attr_buf_len, attr_type_to_name(OBJ_ATTR_ALL));
        std::fclose(f);
    }
    uint32_t request_id = static_cast<uint32_t>(rec.request_id);
    return finish_single_key(st, &request_id, rec.new_handle, o.wait.limits,
                             "\n\tSymmetric Key Created.  Key Handle: %llu\n");
}

}  // namespace keyutil
