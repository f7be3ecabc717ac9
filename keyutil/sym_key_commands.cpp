// imSymKey and exSymKey: a raw symmetric key file into a new secret key
// (wrapped on the HSM or on the host, unwrapped on the HSM), and a secret
// key out to a raw owner-only file.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "file_buffers.h"
#include "key_transfer.h"
#include "readers.h"
#include "shell_state.h"
#include "transfer_help_texts.h"
#include "zym2_attributes.h"
#include "zym2_keygen.h"

namespace keyutil {

namespace {

// The key file is read at once; a file the 4096-byte key buffer cannot hold
// is refused before anything is copied or sent.
int store_key_file(void *a, const char *v) {
    return read_limited_key_file(import_options(a), v, kSymKeyBufferLen);
}

const OptionRow kImSymKeyRows[] = {
    {"-t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &import_options(a).key_type); }, OnBad::kUnseen,
     0},
    kImportRowLabel,
    {"-f", OptKind::kValue, Occurs::kOnce, &store_key_file, OnBad::kEnd, kInvalidArgument},
    {"-w", OptKind::kValue, Occurs::kRepeatable,
     [](void *a, const char *v) { return readLongIntegerArg(v, &import_options(a).wrapping_key); },
     OnBad::kUnseen, 0},
    kImportRowHostKey,
    kImportRowId,
    kImportRowUsers,
    kSymRowMValue,
    kSymRowManageM,
    kSymRowUseM,
    kImportRowMinSrv,
    kImportRowTimeout,
    kImportRowSess,
    kImportRowAttest,
    kImportRowNex,
    kImportRowParkable,
    {"-splittable", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         import_options(a).splittable = true;
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kImSymKeyOptions = option_table(kImSymKeyRows);

}  // namespace

StatusCode imSymKey(int argc, char **argv) {
    ImportOptions o;
    o.command = "imSymKey";
    o.symmetric = true;
    ScanResult r = scan_options(kImSymKeyOptions, argc, argv, &o);
    if (r.ended) return r.status;
    bool help = r.help;
    help = import_mvalue_exclusive(kImSymKeyOptions, r) || help;
    if (!help) {
        const struct {
            bool given;
            const char *line;
        } required[] = {
            {option_seen(kImSymKeyOptions, r, "-t"), "\n\tError: Key type (-t) is missing."},
            {option_seen(kImSymKeyOptions, r, "-w"),
             "\n\tError: wrapping key handle (-w) is missing."},
            {option_seen(kImSymKeyOptions, r, "-l"), "\n\tError: Key label (-l) is missing."},
            {o.key_file != nullptr, "\n\tError: Key filename (-f) is missing."},
        };
        for (const auto &q : required)
            if (!q.given) {
                std::printf("%s", q.line);
                help = true;
                break;
            }
    }
    help = import_session_checks(kImSymKeyOptions, r, o) || help;
    if (help) {
        print_help_block(kImSymKeyHelp);
        return o.held;
    }
    // DES is kept as three copies of its 8 bytes unless the partition is in
    // FIPS mode, where the 8 bytes go as given (and the HSM decides).
    uint8_t des3[24];
    const uint8_t *data = o.key_file;
    uint32_t len = o.key_file_len;
    if (o.key_type == KEY_TYPE_DES3 && len == 8 && fipsState <= 1) {
        for (int i = 0; i < 3; ++i) std::memcpy(des3 + 8 * i, o.key_file, 8);
        data = des3;
        len = sizeof des3;
    }
    KeyGenArgs args{};
    fill_import_attrs(o, args);
    KeyAttrSet &s = args.attrs;
    s.key_class = KEY_CLASS_SECRET;
    s.key_type = o.key_type;
    s.value_len = len;
    s.usage_flags = KEY_USAGE_SIGN | KEY_USAGE_VERIFY;
    s.splittable = o.splittable ? 1 : 0;
    if (o.splittable) {
        default_attributes(&s);
        s.derive = 0;
    } else {
        default_attributes_for_backward_compatibility(&s, KEY_CLASS_SECRET);
    }
    StatusCode st = import_key_bytes(
        o, args, data, len,
        {"Zym3CreateUnwrapTemplate5", false, "\n\tSymmetric Key Imported.  Key Handle: %llu \n"});
    OPENSSL_cleanse(des3, sizeof des3);
    return st;
}

StatusCode exSymKey(int argc, char **argv) {
    constexpr const char *kMissingKey = "\n\tError: Handle of key to export (-k) is missing.";
    if (argc < 3) return refuse_with_help(kMissingKey, kExSymKeyHelp);
    ExportOptions o;
    if (!scan_export_options(argc, argv, o)) return refuse_with_help(nullptr, kExSymKeyHelp);
    if (!o.key_given) return refuse_with_help(kMissingKey, kExSymKeyHelp);
    if (!o.wrapping_given)
        return refuse_with_help("\n\tError: Handle of wrapping Key (-w) is missing.",
                                kExSymKeyHelp);
    if (!o.out) return refuse_with_help("\n\tError: Key File (-out) is missing.", kExSymKeyHelp);
    if (o.mech_bad)
        return refuse_with_help("\n\tError: Invalid wrapping mechanism is passed.", kExSymKeyHelp);
    // Both mechanisms take eight zero bytes at the HSM, which stand for
    // the mechanism's standard initial value there.
    static const uint8_t kZeroIv[8] = {};
    uint8_t *plain = static_cast<uint8_t *>(std::calloc(1, kTransferBufferLen));
    if (!plain) critical_out_of_memory();
    uint32_t plain_len = 0;
    StatusCode st = export_key_bytes(o, {KEY_CLASS_SECRET, "\n\t%d is not a symmetric key\n"},
                                     kZeroIv, plain, &plain_len);
    if (st == 0) {
        if (write_owner_only(o.out, plain, plain_len)) {
            std::printf("\n\nExported Symmetric Key written to file \"%s\"\n", o.out);
        } else {
            std::printf("\n\nCouldn't write to file %s\n", o.out);
            st = 0x40000224;
        }
    }
    OPENSSL_cleanse(plain, kTransferBufferLen);
    std::free(plain);
    return st;
}

}  // namespace keyutil
