// unWrapKeyWithSize (a wrapped key into a new key of a stated type and
// size), aesWrapUnwrap and aesUnwrapPkcs5Buffer (a host file through an AES
// key of the HSM). Unwrapped host data is key material: it is not shown and
// its file is owner-only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "commands.h"
#include "file_buffers.h"
#include "key_sync.h"
#include "key_transfer.h"
#include "readers.h"
#include "shell_state.h"
#include "transfer_help_texts.h"
#include "wrapped_key_file.h"
#include "zym2_host_tools.h"
#include "zym2_wrap.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Runs the three commands that unwrap or wrap with an HSM key and a mechanism, size or mode stated
// by the user. unWrapKeyWithSize scans an option table, settles where the 8-byte IV comes from and
// makes a new HSM key, which finish_new_key then completes. The two host-buffer commands share a
// hand-written scan and sized_buffer_call, which asks for the size, repeats the call with a buffer
// and passes the result to write_result. Whether that result is unwrapped data decides how it is
// shown and stored.
constexpr StatusCode kSizeWrapWriteFailed = 0x40000224;
constexpr StatusCode kNeedRoom = 0x4000020e;

// Adds to the shared import options what only this command takes, so the common import rows and
// finish_new_key work on the same object.
struct SizeUnwrapOptions : ImportOptions {
    uint32_t key_size = 0, modulus_bits = 0;
    // The value used when -mech is absent; the command's warning names it as NIST_AES_WRAP_PAD.
    int mech_index = 6;
    std::vector<uint8_t> iv;
    bool with_template = false, extractable = false;
};

// The cast is unchecked, so the scan must be handed a SizeUnwrapOptions, as unWrapKeyWithSize
// does.
SizeUnwrapOptions &su(void *a) {
    return *static_cast<SizeUnwrapOptions *>(a);
}

// An -i that must give 8 bytes; a wrong length names the text as typed.
bool eight_byte_iv(const char *text, std::vector<uint8_t> *iv, const char *format) {
    int rc = iv_from_text(text, iv);
    // A negative result is treated as a failed allocation and aborts the shell, while 0 is bad
    // input and refuses only this command.
    if (rc < 0) critical_out_of_memory();
    if (rc == 0) {
        std::printf("string to big number hex conversion failed");
        return false;
    }
    if (iv->size() != 8) {
        // A caller's format may leave out the text, since printf ignores surplus arguments;
        // scan_buffer_options passes one with the length alone.
        std::printf(format, static_cast<int>(iv->size()), text);
        return false;
    }
    return true;
}

int store_file(void *a, const char *v) {
    return read_limited_key_file(su(a), v, kWrapFileLimit);
}

const OptionRow kSizeUnwrapRows[] = {
    {"-f", OptKind::kValue, Occurs::kOnce, &store_file, OnBad::kEnd, kInvalidArgument},
    {"-w", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readLongIntegerArg(v, &su(a).wrapping_key); },
     OnBad::kUnseen, 0},
    {"-t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &su(a).key_type); }, OnBad::kHelp, 0},
    kImportRowLabel,
    {"-s", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &su(a).key_size); }, OnBad::kHelp, 0},
    {"-m", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         if (!readIntegerArg(v, &su(a).modulus_bits)) return 0;
         // Zero parses as a number but is refused here, since 0 is also what modulus_bits holds
         // when -m is absent.
         if (su(a).modulus_bits == 0) std::printf("\n\tmodules should not be zero");
         return su(a).modulus_bits != 0 ? 1 : 0;
     },
     OnBad::kHelp, 0},
    {"-mech", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         uint32_t index = 0;
         // The parse is tested first, so the range check sees only a value that was read. Indexes
         // 4, 5 and 6 are accepted.
         if (!readIntegerArg(v, &index) || index < 4 || index > 6) {
             std::printf("\n\tError: Invalid mechanism type (-mech) passed");
             return 0;
         }
         su(a).mech_index = static_cast<int>(index);
         return 1;
     },
     OnBad::kHelp, 0},
    {"-i", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return eight_byte_iv(v, &su(a).iv, "\nError: Invalid IV length %d %s\n") ? 1 : 0;
     },
     OnBad::kHelp, 0},
    {"-unwrap_key_with_template", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         su(a).with_template = true;
         return 1;
     },
     OnBad::kHelp, 0},
    kImportRowSess,
    {"-extractable", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         su(a).extractable = true;
         return 1;
     },
     OnBad::kHelp, 0},
    kImportRowMinSrv,
    kImportRowTimeout,
};
const OptionTable kSizeUnwrapOptions = option_table(kSizeUnwrapRows);

// The first failing check's line, or null.
const char *size_unwrap_refusal(const ScanResult &r, const SizeUnwrapOptions &o, int argc) {
    const OptionTable &t = kSizeUnwrapOptions;
    if (argc <= 3 || !option_seen(t, r, "-w"))
        return "\n\tError: wrapping key handle (-w) is missing.";
    if (!o.key_file) return "\n\tError: Key filename (-f) is missing.";
    if (!option_seen(t, r, "-t")) return "\n\tError: Key type (-t) is missing.";
    // The size rule depends on the mechanism: index 4 takes no -s, while 5 and 6 need it. Because
    // the default is 6, leaving out both -mech and -s is refused as a missing size.
    if (option_seen(t, r, "-s") && o.mech_index == 4)
        return "\n\tError: don't pass key size for ORVANE_AES_KEY_WRAP";
    if (!option_seen(t, r, "-s") && o.mech_index != 4)
        return "\n\tError: Key Size (-s) is missing for NIST_AES_WRAP_NO_PAD or NIST_AES_WRAP_PAD";
    if (!o.label) return "\n\tError: Key label (-l) is missing.";
    // Only key type 0, RSA, needs the modulus size, and only when no template is used.
    if (!o.with_template && o.key_type == 0 && !option_seen(t, r, "-m"))
        return "\n\tError: Modulus size in bits (-m) is missing for RSA key type in no template "
               "case";
    return nullptr;
}

void print_named_result(const char *name, StatusCode st) {
    std::printf("\n\t%s returned: 0x%02x %s%s\n", name, st, st == 0 ? ": " : "\n\n\t",
                Zym2ResultAsString(st));
}

// The host-buffer commands' options.
struct BufferOptions {
    uint8_t *file = nullptr;
    uint32_t file_len = 0;
    uint64_t key = 0;
    // Needed beside key, because a handle of 0 looks the same as one never given.
    bool key_given = false;
    int mode = -1;  // 1 wrap, 0 unwrap
    std::vector<uint8_t> iv;
    const char *out = nullptr;
};

// Writes a result: a wrap's bytes as the hex dump and a plain file; an
// unwrap's (key material) only counted, into an owner-only file.
StatusCode write_result(const std::vector<uint8_t> &data, bool unwrapped, const char *out) {
    if (unwrapped) {
        std::printf("result data: %u bytes", static_cast<unsigned>(data.size()));
    } else {
        std::printf("result data:");
        for (size_t i = 0; i < data.size(); ++i) {
            // Breaks the line before bytes 0, 8, 16 and so on, so 10 bytes print as a row of 8 and
            // a row of 2.
            if (i % 8 == 0) std::printf("\n");
            std::printf("%02X ", data[i]);
        }
    }
    const bool ok = unwrapped
                        ? write_owner_only(out, data.data(), data.size())
                        : WriteBinaryFile(out, data.data(), static_cast<uint32_t>(data.size()));
    if (!ok) {
        std::printf("\n\nFailed to write result into a file.");
        return kSizeWrapWriteFailed;
    }
    std::printf("\n\nresult written to file %s \n", out);
    return 0;
}

}  // namespace

StatusCode unWrapKeyWithSize(int argc, char **argv) {
    SizeUnwrapOptions o;
    ScanResult r = scan_options(kSizeUnwrapOptions, argc, argv, &o);
    // A scan that ended early carries its own status, so it is returned before any help or
    // missing-option check.
    if (r.ended) return r.status;
    const OptionTable &t = kSizeUnwrapOptions;
    if (r.help) return refuse_with_help(nullptr, kUnWrapKeyWithSizeHelp);
    if (const char *line = size_unwrap_refusal(r, o, argc))
        return refuse_with_help(line, kUnWrapKeyWithSizeHelp);
    if (!option_seen(t, r, "-mech")) {
        std::printf("\n\tWarning: Mechanism for unwrap with key size is missing.");
        std::printf("\n\tNIST_AES_WRAP_PAD is the default mechanism");
    }
    const bool iv_given = option_seen(t, r, "-i");
    if (iv_given && o.with_template)
        return refuse_with_help("\n\tError: IV (-i) is not allowed when template exits",
                                kUnWrapKeyWithSizeHelp);
    // Index 6 takes no IV from the user, so the eight bytes passed to the call stay zero for it.
    if (iv_given && o.mech_index == 6)
        return refuse_with_help("\n\tError: IV (-i) is not needed for NIST_AES_WRAP_PAD mechanism",
                                kUnWrapKeyWithSizeHelp);
    if (import_session_checks(t, r, o)) return refuse_with_help(nullptr, kUnWrapKeyWithSizeHelp);
    const uint32_t mechanism = static_cast<uint32_t>(get_wrap_mechanism(o.mech_index));
    uint8_t iv[8] = {};
    uint8_t *data = o.key_file;
    uint32_t len = o.key_file_len;
    if (o.mech_index != 6 && o.with_template) {
        // With a template the file begins with the IV, and at least one byte of wrapped key must
        // follow. A 32-byte file splits into 8 bytes of IV and 24 of key.
        if (len <= 8) {
            std::printf("\n\tERROR: Insufficient key length %u\n", len);
            return kInvalidArgument;
        }
        std::memcpy(iv, data, 8);
        // Only the local pointer moves; o.key_file still marks the start of the buffer.
        data += 8;
        len -= 8;
    } else if (o.mech_index != 6) {
        std::printf("\n\tWARN template option is missing.");
        std::printf("\n\tso unwrapping key without template.");
        if (iv_given) {
            // Copying 8 bytes is in bounds because eight_byte_iv accepts no other length.
            std::memcpy(iv, o.iv.data(), 8);
        } else {
            std::printf("\n\tWarning: IV (-i) is missing.");
            std::printf("\t\t 0x%lx is considered as default IV\n", 0xA6A6A6A6A6A6A6A6ul);
            const uint64_t def = get_default_iv(mechanism);
            // Stores the default with its highest byte first: i = 0 shifts by 56 and i = 7 by 0,
            // so 0x0102030405060708 would become 01 02 up to 08.
            for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(def >> (56 - 8 * i));
        }
    }
    uint64_t handle = 0;
    int32_t rid = -1;
    StatusCode st =
        Zym3UnWrapKeyWithSize(session_handle, data, len, o.wrapping_key, iv, o.key_type, o.key_size,
                              o.modulus_bits, o.with_template ? 1 : 0, o.label, o.label_len,
                              &handle, o.sess ? 0 : 1, o.extractable ? 1 : 0, mechanism, &rid);
    print_result("Zym3UnWrapKeyWithSize", st);
    // Called after a failed unwrap as well; it receives the status and the handle, which is still
    // 0 unless the call set it.
    return finish_new_key(st, handle, rid, o, nullptr, 0,
                          "\n\tKey Unwrapped.  Key Handle: %llu \n");
}

namespace {

// The scan of both host-buffer commands; false when help is due.
bool scan_buffer_options(int argc, char **argv, bool with_mode, BufferOptions &o) {
    bool help = false;
    for (int i = 2; i < argc; ++i) {
        const char *w = argv[i];
        // Options are name and value pairs from word 2 on, so a name in last place has no value
        // and brings up help. -h is recognised only where a name is expected.
        if (std::strcmp(w, "-h") == 0 || i + 1 >= argc) {
            help = true;
            continue;
        }
        const char *v = argv[++i];
        uint32_t n = 0;
        if (std::strcmp(w, "-f") == 0 && !o.file) {
            readFileArg(v, &o.file, &o.file_len);
        } else if (std::strcmp(w, "-w") == 0 && !o.key_given) {
            // aesWrapUnwrap reads a 32-bit handle into n, aesUnwrapPkcs5Buffer a 64-bit one
            // straight into key. Text that does not parse leaves key_given false, and the command
            // then reports -w as missing.
            o.key_given =
                with_mode ? readIntegerArg(v, &n) == 1 : readLongIntegerArg(v, &o.key) == 1;
            if (with_mode) o.key = n;
        } else if (with_mode && std::strcmp(w, "-m") == 0 && o.mode < 0) {
            if (!readIntegerArg(v, &n) || n > 1) {
                std::printf("\n\tError: wrapping or unwrapping mode should be 0 or 1.");
                help = true;
            } else {
                o.mode = static_cast<int>(n);
            }
        } else if (std::strcmp(w, "-i") == 0 && o.iv.empty()) {
            if (!eight_byte_iv(v, &o.iv, "\nError: Invalid IV length %d\n")) help = true;
        } else if (std::strcmp(w, "-out") == 0 && !o.out) {
            o.out = v;
        } else {
            // Unknown names and repeated options both end here, because each branch above also
            // requires its field to be still unset. So does -m when the command has no mode.
            help = true;
        }
    }
    return !help;
}

uint64_t iv_value(const std::vector<uint8_t> &iv) {
    uint64_t v = 0;
    // memcpy keeps the memory order of the bytes, so the numeric value depends on the host: on a
    // little-endian machine the first byte becomes the lowest.
    if (iv.size() == 8) std::memcpy(&v, iv.data(), 8);  // the bytes in the order given
    return v;
}

// A host-buffer call asked for its size first (0x4000020e with the length
// it needs), then made with a buffer of that size; a result is written as
// write_result says and the command's "returned" line printed.
StatusCode sized_buffer_call(const std::function<StatusCode(uint8_t *, uint32_t *)> &call,
                             bool unwrapped, const char *out, const char *name) {
    uint32_t len = 0;
    StatusCode st = call(nullptr, &len);
    std::vector<uint8_t> result;
    if (st == kNeedRoom) {
        result.assign(len, 0);
        st = call(result.data(), &len);
        // The second call may report fewer bytes than the first asked for, such as 17 after 24,
        // and the result shrinks to that. The minimum keeps a larger report from growing it with
        // bytes the call never wrote.
        result.resize(std::min<size_t>(len, result.size()));
    }
    if (st == 0) st = write_result(result, unwrapped, out);
    OPENSSL_cleanse(result.data(), result.size());
    // Printed after the write, so a failure to store the file shows in this line and in the
    // returned status.
    print_named_result(name, st);
    return st;
}

}  // namespace

StatusCode aesWrapUnwrap(int argc, char **argv) {
    constexpr const char *kNoFile = "\n\tError: file to be wrapped/unwrapped (-f) is missing.";
    if (argc <= 3) return refuse_with_help(kNoFile, kAesWrapUnwrapHelp);
    BufferOptions o;
    if (!scan_buffer_options(argc, argv, true, o))
        return refuse_with_help(nullptr, kAesWrapUnwrapHelp);
    if (!o.file) return refuse_with_help(kNoFile, kAesWrapUnwrapHelp);
    if (!o.key_given)
        return refuse_with_help("\n\tError: Handle of wrapping Key (-w) is missing.",
                                kAesWrapUnwrapHelp);
    if (o.mode < 0)
        return refuse_with_help("\n\tError: wrapping or unwrapping mode (-m) is missing.",
                                kAesWrapUnwrapHelp);
    uint8_t iv[8] = {};
    if (!o.iv.empty()) std::memcpy(iv, o.iv.data(), 8);
    const bool wrap = o.mode == 1;
    // sized_buffer_call runs this twice, so it must leave its inputs unchanged. The two HSM calls
    // order their arguments differently: wrapping takes key and IV before the output, unwrapping
    // after it.
    auto call = [&](uint8_t *out, uint32_t *out_len) {
        return wrap ? Zym3WrapHostKey(session_handle, o.file, o.file_len, o.key, iv, out, out_len,
                                      nullptr)
                    : Zym3UnWrapHostKey(session_handle, o.file, o.file_len, out, out_len, o.key, iv,
                                        nullptr);
    };
    const char *name = wrap ? "wrapped_key" : "unwrapped_key";
    // Passing !wrap marks unwrapped output as key material for write_result. Without -out the
    // default file name follows the mode.
    return sized_buffer_call(call, !wrap, o.out ? o.out : name,
                             wrap ? "Zym3WrapHostKey" : "Zym3UnWrapHostKey");
}

StatusCode aesUnwrapPkcs5Buffer(int argc, char **argv) {
    constexpr const char *kNoFile = "\n\tError: file to be unwrapped (-f) is missing.";
    if (argc <= 3) return refuse_with_help(kNoFile, kAesUnwrapPkcs5Help);
    BufferOptions o;
    // False means that there is no -m here and that -w is read as a 64-bit handle.
    if (!scan_buffer_options(argc, argv, false, o))
        return refuse_with_help(nullptr, kAesUnwrapPkcs5Help);
    if (!o.file) return refuse_with_help(kNoFile, kAesUnwrapPkcs5Help);
    if (!o.key_given)
        return refuse_with_help("\n\tError: Handle of unwrapping Key (-w) is missing.",
                                kAesUnwrapPkcs5Help);
    if (o.iv.empty()) {
        std::printf("\n\tWarning: IV (-i) is missing.");
        std::printf("\t\t 0xA6A6A6A6A6A6A6A6 is considered as default IV");
    }
    const uint64_t iv = iv_value(o.iv);
    return sized_buffer_call(
        [&](uint8_t *out, uint32_t *len) {
            return Zym2AesWrapUnwrapBuffer4(session_handle, o.key, o.file, o.file_len, iv, out, len,
                                            0, kMechAesWrapPkcs5, nullptr);
        },
        true, o.out ? o.out : "unwrapped_key", "aesUnwrapPkcs5Buffer");
}

}  // namespace keyutil
