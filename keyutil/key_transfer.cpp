// Import and export steps shared by the private and symmetric key commands.
#include "key_transfer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attest_check.h"
#include "file_buffers.h"
#include "key_sync.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"
#include "zym3.h"
#include "zym3_helpers.h"

namespace keyutil {

// Moves keys into and out of the HSM in wrapped form. For an import, the option rows fill an
// ImportOptions, the check functions decide whether help is due, fill_import_attrs copies the
// choices into the request, and import_key_bytes wraps, unwraps and ends in finish_new_key. For an
// export, scan_export_options feeds export_key_bytes, and the write functions store a result on
// disk. The texts read by the rows belong to ImportOptions and are freed here, while the request
// merely borrows them. The M-value stores and import_mvalue_exclusive share the flag
// mvalue_refused, so that check must follow each scan.
ImportOptions::~ImportOptions() {
    std::free(label);
    std::free(id);
    std::free(key_path);
    std::free(host_key_path);
}

namespace {

// Returns the rows' accepting value, so a flag row can be a single expression.
int set_flag(bool &flag) {
    flag = true;
    return 1;
}

// A refused M-value text: importPrivateKey names the conversion that failed
// (the caller's row decides whether that ends the command or asks for help),
// imSymKey names the option and ends at once with status 0.
int bad_mvalue(ImportOptions &o, const char *option, bool eight_bit, int line) {
    // imSymKey leaves held untouched, since its rows carry their own end status of 0.
    if (o.symmetric)
        std::printf("\n\tInvalid value provided for %s", option);
    else if (eight_bit) {
        std::printf("\n\tError: zt4k_str_to_uint8 failed at %s %d.\n", o.command, line);
        o.held = kBadStringOp;
    } else
        std::printf("\n\tError: zt4k_str_to_uint32 failed at %s %d.\n", o.command, line);
    return 0;
}

// Converted M values go through the range check; a refusal asks for help,
// which the handler learns from mvalue_refused.
bool mvalue_refused = false;

// The two switches choose the fields to fill: -m_value sets both, -manage_key_mvalue only the
// first. A number that fails the range check is still stored and 1 returned, so the scan goes on
// and the refusal comes up later, in import_mvalue_exclusive.
int store_mvalue(void *a, const char *v, const char *option, bool manage, bool use) {
    ImportOptions &o = import_options(a);
    uint32_t value = 0;
    if (zt4k_str_to_uint32(&value, v) != 0) return bad_mvalue(o, option, false, __LINE__);
    if (validate_m_value(value) != 0) mvalue_refused = true;
    if (manage) o.manage_m = value;
    if (use) o.use_m = static_cast<uint8_t>(value);
    return 1;
}

int store_use_mvalue(void *a, const char *v) {
    ImportOptions &o = import_options(a);
    uint32_t value = 0;
    // The size test comes before the narrowing cast: 256 is refused as a bad text instead of being
    // stored as 0, while 255 goes on to the range check.
    if (zt4k_str_to_uint32(&value, v) != 0 || value > UINT8_MAX)
        return bad_mvalue(o, "use_key_mvalue", true, __LINE__);
    if (validate_m_value(value) != 0) mvalue_refused = true;
    o.use_m = static_cast<uint8_t>(value);
    return 1;
}

}  // namespace

const OptionRow kImportRowLabel = {"-l",
                                   OptKind::kValue,
                                   Occurs::kOnce,
                                   [](void *a, const char *v) {
                                       // The row gets the options as an untyped pointer, so the
                                       // handler must have passed an ImportOptions to the scan.
                                       // The text stored here is released by the destructor.
                                       ImportOptions &o = import_options(a);
                                       return readArgAsString(v, &o.label, &o.label_len);
                                   },
                                   OnBad::kHelp,
                                   0};
const OptionRow kImportRowId = {"-id",
                                OptKind::kValue,
                                Occurs::kOnce,
                                [](void *a, const char *v) {
                                    ImportOptions &o = import_options(a);
                                    return readArgAsString(v, &o.id, &o.id_len);
                                },
                                OnBad::kHelp,
                                0};
const OptionRow kImportRowHostKey = {"-wk",
                                     OptKind::kValue,
                                     Occurs::kOnce,
                                     [](void *a, const char *v) {
                                         // The length is dropped because the path is later used as
                                         // a NUL-terminated string.
                                         uint32_t len = 0;
                                         return readArgAsString(v, &import_options(a).host_key_path,
                                                                &len);
                                     },
                                     OnBad::kHelp,
                                     0};
const OptionRow kImportRowUsers = {"-u",
                                   OptKind::kValue,
                                   Occurs::kOnce,
                                   [](void *a, const char *v) {
                                       ImportOptions &o = import_options(a);
                                       // This reader reports failure with a nonzero result, the
                                       // reverse of the other readers here, so the result is
                                       // turned round for the row.
                                       if (read_user_ids_from_string(v, o.users, &o.user_count)) {
                                           std::printf("\n\tInvalid user-id(s).\r");
                                           return 0;
                                       }
                                       return 1;
                                   },
                                   OnBad::kHelp,
                                   0};
// importPrivateKey: a bad -m_value or -manage_key_mvalue text ends the
// command with 0x44400084, a bad -use_key_mvalue holds that status and asks
// for help; imSymKey ends at once with status 0.
const OptionRow kImportRowMValue = {
    "-m_value",    OptKind::kValue,
    Occurs::kOnce, [](void *a, const char *v) { return store_mvalue(a, v, "m_value", true, true); },
    OnBad::kEnd,   kBadStringOp};
// Leaves use_m alone, so the two M values can be given separately with this row and the next.
const OptionRow kImportRowManageM = {
    "-manage_key_mvalue",
    OptKind::kValue,
    Occurs::kOnce,
    [](void *a, const char *v) { return store_mvalue(a, v, "manage_key_mvalue", true, false); },
    OnBad::kEnd,
    kBadStringOp};
const OptionRow kImportRowUseM = {"-use_key_mvalue", OptKind::kValue, Occurs::kOnce,
                                  &store_use_mvalue, OnBad::kHelp,    0};
// The imSymKey rows take word and store function from the rows above and differ in how a bad value
// ends. They must stay below those rows, because objects in one file are initialised in order of
// definition.
const OptionRow kSymRowMValue = {kImportRowMValue.word,  OptKind::kValue, Occurs::kOnce,
                                 kImportRowMValue.store, OnBad::kEnd,     0};
const OptionRow kSymRowManageM = {kImportRowManageM.word,  OptKind::kValue, Occurs::kOnce,
                                  kImportRowManageM.store, OnBad::kEnd,     0};
// The import row asks for help on a bad value; this one ends the command with status 0.
const OptionRow kSymRowUseM = {kImportRowUseM.word, OptKind::kValue, Occurs::kOnce,
                               &store_use_mvalue,   OnBad::kEnd,     0};
const OptionRow kImportRowMinSrv = {
    "-min_srv",
    OptKind::kValue,
    Occurs::kOnce,
    [](void *a, const char *v) {
        // The reader has results other than 0 and 1, and anything but 1 becomes a refusal here.
        return readMinServersArg(v, &import_options(a).min_srv) == 1 ? 1 : 0;
    },
    OnBad::kHelp,
    0};
const OptionRow kImportRowTimeout = {"-timeout",
                                     OptKind::kValue,
                                     Occurs::kOnce,
                                     [](void *a, const char *v) { return readTimeoutArg(v, &import_options(a).timeout); },
                                     OnBad::kHelp,
                                     0};
// The only repeatable row of this group; setting the flag twice changes nothing.
const OptionRow kImportRowSess = {
    "-sess",
    OptKind::kFlag,
    Occurs::kRepeatable,
    [](void *a, const char *) { return set_flag(import_options(a).sess); },
    OnBad::kHelp,
    0};
const OptionRow kImportRowAttest = {
    "-attest",     OptKind::kFlag,
    Occurs::kOnce, [](void *a, const char *) { return set_flag(import_options(a).attest); },
    OnBad::kHelp,  0};
const OptionRow kImportRowNex = {
    "-nex",        OptKind::kFlag,
    Occurs::kOnce, [](void *a, const char *) { return set_flag(import_options(a).nex); },
    OnBad::kHelp,  0};
const OptionRow kImportRowAlwaysAuth = {
    "-always_authenticate",
    OptKind::kFlag,
    Occurs::kOnce,
    [](void *a, const char *) { return set_flag(import_options(a).always_auth); },
    OnBad::kHelp,
    0};
const OptionRow kImportRowParkable = {
    "-parkable",   OptKind::kFlag,
    Occurs::kOnce, [](void *a, const char *) { return set_flag(import_options(a).parkable); },
    OnBad::kHelp,  0};

// Returns true when the help is due, either for a range refusal noted during the scan or for
// options that contradict each other.
bool import_mvalue_exclusive(const OptionTable &t, const ScanResult &r) {
    bool help = mvalue_refused;
    // Cleared as soon as it is read, since the flag outlives the command and would otherwise
    // refuse the next import in the same shell.
    mvalue_refused = false;
    if (option_seen(t, r, "-m_value") &&
        (option_seen(t, r, "-manage_key_mvalue") || option_seen(t, r, "-use_key_mvalue"))) {
        std::printf(
            "\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive \r");
        help = true;
    }
    return help;
}

// True means that the help is due. Dropping -min_srv for a session key is only an Info line and
// does not stop the command, whereas sharing a session key or giving a timeout without a minimum
// does.
bool import_session_checks(const OptionTable &t, const ScanResult &r, ImportOptions &o) {
    bool help = false;
    if (o.sess) {
        if (option_seen(t, r, "-min_srv")) {
            std::printf("\n\tInfo: Ignoring -min_srv option for session key generation.");
            // With 0 the test o.min_srv > ok in finish_new_key is false for any count, so no wait
            // follows.
            o.min_srv = 0;
        }
        // Tested for importPrivateKey only; the symmetric command gets no message from here.
        if (!o.symmetric && option_seen(t, r, "-u")) {
            std::printf("\n\tError: sharing session keys is not allowed");
            help = true;
        }
    } else if (option_seen(t, r, "-timeout") && !option_seen(t, r, "-min_srv")) {
        // A timeout limits the wait for a number of servers, so without that number it has nothing
        // to limit.
        std::printf("\n\tError: Minimum servers (-min_srv) option is missing");
        help = true;
    }
    return help;
}

bool read_host_aes_key(const char *path, uint8_t key[32], uint32_t *len) {
    *len = 0;
    // The limit of 32 is the size of the caller's buffer. Only the three AES key lengths pass, so
    // a file of 20 bytes is refused although it fits.
    if (read_file(path, key, 32, len) != 0 || (*len != 16 && *len != 24 && *len != 32)) {
        std::printf("\nInvalid file. Should be an AES key");
        return false;
    }
    return true;
}

// Copies pointers, not texts: label, id and the user list still belong to o, which must outlive
// the use of args.
void fill_import_attrs(const ImportOptions &o, KeyGenArgs &args) {
    args.session = session_handle;
    args.request_id = -1;
    KeyAttrSet &s = args.attrs;
    s.label = o.label;
    s.label_len = o.label_len;
    s.id = reinterpret_cast<const uint8_t *>(o.id);
    s.id_len = o.id_len;
    // The option says "session" and the attribute says "token", so the flag is inverted; -nex is
    // inverted the same way on the next line.
    s.token = o.sess ? 0 : 1;
    s.extractable = o.nex ? 0 : 1;
    // Without -u the list is passed as null with a count of 0, not as a pointer to an unused
    // array.
    s.user_ids = o.user_count ? o.users : nullptr;
    s.user_count = o.user_count;
    s.manage_m_value = o.manage_m;
    s.use_key_m_value = o.use_m;
    s.ext_attr1 = o.parkable ? 2 : 0;
}

// Wraps the clear bytes first, in the HSM or on the host, and then has the HSM unwrap them as a
// new key. The second step uses o.wrapping_key in both cases, so a host key file must hold the
// same AES key as that handle. Returns the first failing step's status; data stays with the
// caller.
StatusCode import_key_bytes(const ImportOptions &o, KeyGenArgs &args, const uint8_t *data,
                            uint32_t len, const ImportTail &tail) {
    static const uint8_t kZeroIv[8] = {};
    uint8_t host_key[32] = {};
    uint32_t host_key_len = 0;
    if (o.host_key_path && !read_host_aes_key(o.host_key_path, host_key, &host_key_len))
        return kHostStepFailed;
    uint8_t *wrapped = static_cast<uint8_t *>(std::calloc(1, kTransferBufferLen));
    if (!wrapped) critical_out_of_memory();
    // Goes in as the room in the buffer and comes back as the length of the wrapped key.
    uint32_t wrapped_len = kTransferBufferLen;
    StatusCode st = 0;
    if (!o.host_key_path) {
        st = Zym3ImportWrapKey(session_handle, data, len, o.wrapping_key, kZeroIv, wrapped,
                               &wrapped_len, nullptr);
        print_result("Zym3ImportWrapKey", st);
    } else if (len > kTransferBufferLen - kWrapOverhead) {
        // The padded wrap adds up to 8 bytes to the data's 8-byte multiple
        // and the room is fixed: longer data would run past it.
        OPENSSL_cleanse(host_key, sizeof host_key);
        std::printf("AES_wrap_key failed");
        st = kHostStepFailed;
    } else {
        st = wrap_key_on_host(session_handle, len, data, host_key_len, host_key, &wrapped_len,
                              wrapped, nullptr, kMechAesWrapPad);
        // Wiped as soon as the wrap is done, on success or failure. OPENSSL_cleanse is used
        // because a plain memset of a buffer that is not read again may be optimised away.
        OPENSSL_cleanse(host_key, sizeof host_key);
        if (st != 0) {
            std::printf("AES_wrap_key failed");
            // Host failures are folded into one status, so callers need not know the host
            // function's own codes.
            st = kHostStepFailed;
        }
    }
    if (st != 0) {
        std::free(wrapped);
        return st;
    }
    uint8_t *attestation = nullptr;
    // Stays 0 with a null buffer when no attestation was asked for, and finish_new_key uses that
    // null to skip the check.
    uint32_t attestation_len = o.attest ? kAttestBufferLen : 0;
    if (o.attest) {
        attestation = static_cast<uint8_t *>(std::calloc(1, kAttestBufferLen));
        if (!attestation) critical_out_of_memory();
    }
    uint32_t tmpl_len = 0, count = 0;
    // Turns args.attrs into the template bytes the unwrap needs, so fill_import_attrs must have
    // run before. The bytes are freed at the end of this function.
    st = Zym3CreateUnwrapTemplate5(&args, &tmpl_len, &count);
    print_result(tail.template_call, st);
    uint64_t handle = 0;
    if (st == 0) {
        // Starts as "no request"; finish_new_key takes it as unsigned and compares it with
        // kNoRequest.
        int32_t rid = -1;
        st = Zym3ImportUnWrapKeySeperateMVal(
            session_handle, wrapped, wrapped_len, o.wrapping_key, kZeroIv, args.template_bytes,
            args.template_len, args.template_count, &handle, attestation,
            attestation ? &attestation_len : nullptr, &rid, args.attrs.token);
        // Printed on request of the caller, and before finish_new_key so that the result line
        // precedes the handle.
        if (tail.unwrap_result_line)
            std::printf("\n\tZym3ImportUnWrapKey: 0x%02x %s%s\n", st, st == 0 ? ": " : "\n\n\t",
                        Zym2ResultAsString(st));
        st = finish_new_key(st, handle, rid, o, attestation, attestation_len, tail.success_format);
    }
    // Reached after a failed template too, so the buffers are released in one place. The whole
    // buffer is wiped, not just the first wrapped_len bytes.
    OPENSSL_cleanse(wrapped, kTransferBufferLen);
    std::free(wrapped);
    std::free(attestation);
    std::free(args.template_bytes);
    // args belongs to the caller, so the freed pointer must not stay in it.
    args.template_bytes = nullptr;
    return st;
}

// Ends a key creation in a fixed order: success line, attestation check, cluster status, then the
// sync wait if members are short. The attestation buffer is only read and stays with the caller.
StatusCode finish_new_key(StatusCode st, uint64_t handle, int32_t request_id,
                          const ImportOptions &o, const uint8_t *attestation,
                          uint32_t attestation_len, const char *success_format) {
    if (st == 0) {
        std::printf(success_format, static_cast<unsigned long long>(handle));
        // A failed check replaces the status, which is then what the cluster report gets and also
        // keeps the wait below from starting.
        if (attestation && attestation_len != 0 &&
            verifyAttestation(session_handle, attestation, attestation_len) != 0)
            st = kAttestationFailed;
    }
    uint32_t rid = static_cast<uint32_t>(request_id), ok = 0, answered = 0;
    report_cluster_status(st, &rid, &ok, &answered);
    // Without a request id there are no member counts to compare. With a minimum of 3 and ok at 2
    // the wait starts, and its result becomes the command's status.
    if (st == 0 && rid != kNoRequest && o.min_srv > ok)
        st = wait_for_key_sync(session_handle, handle, {o.min_srv, o.timeout}, ok, answered,
                               success_format);
    return st;
}

int read_limited_key_file(ImportOptions &o, const char *path, uint32_t limit) {
    if (!readFileArg(path, &o.key_file, &o.key_file_len)) return 1;
    // The limit itself is allowed: with 4096 a file of 4096 bytes passes and one of 4097 is
    // refused.
    if (o.key_file_len > limit) {
        std::printf("\n\tError: Key file %s is larger than %d bytes.\n", path,
                    static_cast<int>(limit));
        o.key_file = nullptr;
        return 0;
    }
    return 1;
}

// Reads option and value pairs from argv[2] on. False means the usage is due, for -h, an unknown
// word, a missing value or a repeated option. A value that cannot be read does not end the scan
// but is recorded in o, so the caller must check the given flags and mech_bad.
bool scan_export_options(int argc, char **argv, ExportOptions &o) {
    bool help = false;
    uint32_t seen = 0;
    static const char *const kWords[] = {"-k", "-w", "-out", "-wk"};
    for (int i = 2; i < argc; i += 2) {
        const char *w = argv[i];
        if (std::strcmp(w, "-h") == 0) {
            help = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[i + 1];
        if (std::strcmp(w, "-m") == 0) {
            uint32_t index = 0;
            // -1 stands for a text that is no number and matches neither mechanism, so it ends up
            // as bad. Since -m is handled ahead of the duplicate test it may be repeated, and
            // mech_bad reflects the last one.
            int32_t mech = readIntegerArg(v, &index) ? get_wrap_mechanism(index) : -1;
            o.mech_bad = mech != static_cast<int32_t>(kMechAesWrapPad) &&
                         mech != static_cast<int32_t>(kMechAesWrapPkcs5);
            if (!o.mech_bad) o.mechanism = static_cast<uint32_t>(mech);
            continue;
        }
        int row = -1;
        for (int k = 0; k < 4; ++k)
            if (std::strcmp(w, kWords[k]) == 0) row = k;
        // One bit per row of kWords: "-out" is row 2 and sets bit value 4, so a second "-out"
        // finds it set and is refused. An unknown word leaves row at -1, which has to be ruled out
        // before the shift.
        if (row < 0 || (seen & (1u << row))) return false;
        seen |= 1u << row;
        uint32_t v32 = 0;
        switch (row) {
            case 0:
                o.key_given = readLongIntegerArg(v, &o.key) == 1;
                break;
            case 1:
                // Commands with 32-bit handles read through v32, because the 32-bit reader cannot
                // write into the 64-bit field directly.
                if (o.wrapping_32) {
                    o.wrapping_given = readIntegerArg(v, &v32) == 1;
                    o.wrapping_key = v32;
                } else {
                    o.wrapping_given = readLongIntegerArg(v, &o.wrapping_key) == 1;
                }
                break;
            case 2:
                // Points into argv without a copy, as host_key_path does, so o must not outlive
                // the arguments.
                o.out = v;
                break;
            default:
                o.host_key_path = v;
                break;
        }
    }
    return !help;
}

// Has the HSM wrap the key and then unwraps it, in the HSM or on the host, leaving the clear key
// in plain. The caller must provide kTransferBufferLen bytes there, because that is the room
// announced to the unwrap, and is left to wipe them.
StatusCode export_key_bytes(const ExportOptions &o, const ExportClass &want, const uint8_t iv[8],
                            uint8_t *plain, uint32_t *plain_len) {
    uint8_t host_key[32] = {};
    uint32_t host_key_len = 0;
    if (o.host_key_path && !read_host_aes_key(o.host_key_path, host_key, &host_key_len))
        return kHostStepFailed;
    // One byte longer than the read allows, so the text stays NUL-terminated for strtoul even when
    // all four characters are used.
    char class_text[5] = {};
    uint32_t class_len = 4;
    // The class comes back as decimal text, so "3" is compared as 3. Only a class that was read
    // and differs refuses the export; if the read fails, the export goes on and its own status
    // decides.
    if (Zym3GetAttribute(session_handle, o.key, OBJ_ATTR_CLASS,
                         reinterpret_cast<uint8_t *>(class_text), &class_len, nullptr, nullptr,
                         nullptr) == 0 &&
        std::strtoul(class_text, nullptr, 10) != want.key_class) {
        std::printf(want.not_class_format, static_cast<int>(o.key));
        return kInvalidArgument;
    }
    uint8_t *wrapped = static_cast<uint8_t *>(std::calloc(1, kTransferBufferLen));
    if (!wrapped) critical_out_of_memory();
    uint32_t wrapped_len = kTransferBufferLen;
    StatusCode st = Zym3ExportWrapKeyWithMech(session_handle, o.wrapping_key, o.key, iv,
                                              o.mechanism, wrapped, &wrapped_len);
    print_result("Zym3ExportWrapKeyWithMech", st);
    *plain_len = kTransferBufferLen;
    // Without a host key the HSM unwraps with the same handle, mechanism and iv as the wrap. With
    // one, the host key must match o.wrapping_key.
    if (st == 0 && !o.host_key_path) {
        st = Zym3ExportUnwrapKeyWithMech(session_handle, wrapped, wrapped_len, plain, plain_len,
                                         o.wrapping_key, o.mechanism, iv, nullptr);
        print_result("Zym3ExportUnwrapKeyWithMech", st);
    } else if (st == 0) {
        st = unwrap_key_on_host(session_handle, wrapped_len, wrapped, host_key_len, host_key,
                                plain_len, plain, nullptr, o.mechanism);
        if (st != 0) {
            std::printf("AES_unwrap_key failed");
            st = kHostStepFailed;
        }
    }
    // Still all zeros when no host key file was given, so wiping it without a test is harmless.
    OPENSSL_cleanse(host_key, sizeof host_key);
    std::free(wrapped);
    return st;
}

// Mode 0600: read and write for the owner, nothing for group and others.
bool write_owner_only(const char *path, const uint8_t *data, size_t len) {
    return write_replacing(path, data, len, S_IRUSR | S_IWUSR);
}

// Writes a temporary file and renames it over path, so a reader finds either the old content or
// the complete new one. On failure the old file stays as it was and false is returned.
bool write_replacing(const char *path, const uint8_t *data, size_t len, mode_t mode) {
    // The suffix is added to the full path, so the temporary file lands in the same directory;
    // rename does not work across file systems. mkstemp replaces the six X characters in place,
    // hence the writable string.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());  // created 0600 whatever the umask
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done. With a len of 0 it
    // is skipped and an empty file results.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The mode is set while the file still has its temporary name, so path never shows up with
    // other permissions than asked for.
    bool ok = done == len && fchmod(fd, mode) == 0;
    // close stands first so that it runs even when ok is already false; its own failure counts
    // too, since a write error may be reported only then.
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path) == 0) return true;
    // Removes the partial or unrenamed file, which may hold key bytes.
    unlink(tmp.c_str());
    return false;
}

}  // namespace keyutil
