// importPubKey and exportPubKey: public keys between PEM files on the host
// and public key objects on the HSMs.
#include <openssl/bio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "conventions.h"
#include "file_buffers.h"
#include "key_request_rules.h"
#include "key_tables.h"
#include "option_scan.h"
#include "pubkey_codec.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"
#include "zym2_keygen.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Status of Zym3ExportPublicKey that makes exportPubKey enlarge its buffer to the reported length
// and ask once more.
constexpr StatusCode kPubkeyBufferTooSmall = 183;
constexpr StatusCode kFileNotCreated = 0x81;
// Size of the first attempt only; a longer key is fetched by a second call, so this is not a limit
// on key size.
constexpr uint32_t kExportBufferLen = 1024;
constexpr const char *kImportSuccess = "\nPublic Key Handle: %llu \n";

constexpr const char *kImportSyntax[] = {
    "\nSyntax: importPubKey -h -l <label> -f <filename>\n",
    "\t\t\t[-sess] [-id <key ID>] [-parkable] [-frp]\n",
    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]\n",
};
constexpr const char *kImportOptions[] = {
    "\nWhere: -h       displays this information",
    "\n       -l       label for the new key",
    ", if label contains spaces it should be written in between \" characters.",
    "\n       -f       file containing the PEM encoded public key",
    "\n       -sess    specifies key as session key",
    "\n       -id      specifies key ID",
    "\n       -frp    option only for customized curve (CUSTOMIZED_NID_FRP256V1).\n",
    "\n       -parkable  set the key as parkable (optional, valid only for token keys)",
    "\n       -min_srv specifies the number of servers the token key should atleast be generated "
    "on or poll till it gets generated",
    "\n                (till the time specified by -timeout option)",
    "\n                if the key fails to get synced on required number of servers, the key will "
    "be deleted",
    "\n       -timeout specifies the number of seconds to wait for the key to get synced when "
    "min_srv option is used.",
    "\n                If nothing is specified, the polling will continue forever\n",
};
// The 3 is the hand-counted number of kImportSyntax lines and must change with that array, while
// the option count follows its array by itself.
const HelpText kImportHelp = {"\nImport a PEM encoded public key onto HSM.", kImportSyntax, 3,
                              kImportOptions, sizeof kImportOptions / sizeof kImportOptions[0]};

constexpr const char *kExportSyntax[] = {
    "\nSyntax: exportPubKey -h -k <key handle> -out <key file>\n"};
constexpr const char *kExportOptions[] = {
    "\nWhere: -h    displays this information",
    "\n       -k    specifies the public key handle",
    "\n       -out  specifies the file to write the exported public key\n",
};
// Both counts are written by hand here: 1 syntax line and 3 option lines. Adding a line to either
// array means changing its number too.
const HelpText kExportHelp = {"\nExport a public key in PEM encoded format.", kExportSyntax, 1,
                              kExportOptions, 3};

// Filled by the kImportRows callbacks during the scan and read by importPubKey and
// create_public_key afterwards. The struct frees nothing, so the texts it points to must outlive
// the command.
struct ImportArgs {
    const char *file = nullptr;
    uint8_t *file_bytes = nullptr;  // the per-command buffer list owns it
    uint32_t file_len = 0;
    const char *label = nullptr;
    const char *id = nullptr;
    bool session_key = false, frp = false, parkable = false;
    WaitOptions wait;
};

ImportArgs *import_args(void *a) {
    return static_cast<ImportArgs *>(a);
}

// Each callback receives the ImportArgs passed to scan_options as an untyped pointer, and returns
// 1 when it took the value or 0 when the value is bad.
const OptionRow kImportRows[] = {
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         ImportArgs *args = import_args(a);
         if (!readFileArg(v, &args->file_bytes, &args->file_len)) return 0;
         // Set only after the file could be read, so a null `file` after the scan covers an
         // unreadable file as well as an absent option. importPubKey reports both as a missing -f.
         args->file = v;
         return 1;
     },
     OnBad::kUnseen, 0},
    {"-l", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         import_args(a)->label = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-id", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         import_args(a)->id = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-sess", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         import_args(a)->session_key = true;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_min_srv(&import_args(a)->wait, v); }, OnBad::kHelp,
     0},
    {"-timeout", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return store_timeout(&import_args(a)->wait, v); }, OnBad::kHelp,
     0},
    {"-frp", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         import_args(a)->frp = true;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-parkable", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) {
         import_args(a)->parkable = true;
         return 1;
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kImportOptionTable = option_table(kImportRows);

// Prints the result line and hands the same status back, so a failing path can report and return
// in one statement.
StatusCode import_failed(StatusCode status) {
    print_result("Zym3CreatePublicKey", status);
    return status;
}

// The key values of a PEM file; with an open failure the command ends
// without a result line (*quiet).
StatusCode pem_file_values(const char *path, PubKeyValues *values, bool *quiet) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::printf("unable to openfile");
        *quiet = true;
        return kInvalidArgument;
    }
    std::vector<uint8_t> pem;
    uint8_t chunk[4096];
    // Collects the file in pieces of up to 4096 bytes until fread returns 0; a file of 10000 bytes
    // arrives as 4096, 4096 and 1808.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        pem.insert(pem.end(), chunk, chunk + n);
    std::fclose(f);
    return read_public_key_values(pem.data(), pem.size(), path, values);
}

// Shared end of both import paths. The key bytes are passed apart from `v` because on the -frp
// path they come from readFileArg and v.data stays null; `v` then supplies only the numbers.
StatusCode create_public_key(const ImportArgs &args, const uint8_t *data, uint32_t data_len,
                             const PubKeyValues &v) {
    KeyGenArgs rec;
    // Zeroes the whole record, so an attribute not set below goes out as 0 or null. It has to come
    // before the assignments, above all before request_id, whose starting value is -1 and not 0.
    std::memset(&rec, 0, sizeof rec);
    rec.session = session_handle;
    rec.request_id = -1;
    KeyAttrSet &s = rec.attrs;
    s.label = args.label;
    // Needs a non-null label; importPubKey has already refused a command without -l.
    s.label_len = static_cast<uint32_t>(std::strlen(args.label));
    if (args.id) {
        s.id = reinterpret_cast<const uint8_t *>(args.id);
        s.id_len = static_cast<uint32_t>(std::strlen(args.id));
    }
    // The option names a session key but the attribute names a token key, so the flag is inverted:
    // without -sess the key is a token key.
    s.token = args.session_key ? 0 : 1;
    // ORs in one bit, leaving the other bits of the field as they are.
    if (args.parkable) s.ext_attr1 |= 2;
    s.key_type = v.key_type;
    s.value_len = data_len;
    s.modulus_bits = v.bits;
    // Fields that do not belong to the key's type carry the zero defaults of PubKeyValues, so an
    // EC key sends bits 0 and exponent 0.
    s.public_exponent = static_cast<int32_t>(v.exponent);
    s.curve_id = v.curve_id;
    s.basic_only = 1;  // the public half: no generation mechanism, derive or templates
    rec.create.object_value = data;
    rec.create.object_value_len = data_len;
    default_attributes_for_backward_compatibility(&s, kClassPublic);
    StatusCode st = ZymCreateObject(&rec);
    // Released only after ZymCreateObject has used the record. The memset left the pointer null,
    // so the call does nothing if no template was allocated.
    std::free(rec.template_bytes);
    print_result("Zym3CreatePublicKey", st);
    if (st == 0) std::printf(kImportSuccess, static_cast<unsigned long long>(rec.new_handle));
    // If the request id was not replaced, -1 becomes 4294967295 here. finish_single_key then gets
    // the status, this id, the new handle and the wait limits, and its result is the command's.
    uint32_t request_id = static_cast<uint32_t>(rec.request_id);
    return finish_single_key(st, &request_id, rec.new_handle, args.wait.limits, kImportSuccess);
}

// The output file is written beside the target and renamed over it only
// when the whole key was written, so a failed export leaves any existing
// file as it was.
struct PendingFile {
    std::string target, temp;
    FILE *f = nullptr;
    bool open(const std::string &path) {
        target = path;
        // The temporary file lies in the target's directory, so the later rename stays on one file
        // system and replaces the target in a single step.
        temp = path + ".XXXXXX";
        // mkstemp replaces the six X characters inside `temp` itself, so from here on `temp` holds
        // the real name that finish() renames or removes.
        int fd = mkstemp(temp.data());
        if (fd < 0) return false;
        f = fdopen(fd, "w");
        if (!f) close(fd);
        return f != nullptr;
    }
    // Closes the file; renamed over the target when kept.
    bool finish(bool keep) {
        // fclose writes out what is still buffered, so an error such as a full disk may show only
        // here. It counts as a failure, and the target is then not replaced.
        bool ok = f && std::fclose(f) == 0;
        // Cleared so that the destructor does not close the stream a second time.
        f = nullptr;
        if (keep && ok && std::rename(temp.c_str(), target.c_str()) == 0) return true;
        std::remove(temp.c_str());
        return false;
    }
    // Covers the early returns of write_exported_key: a file still open there is closed and
    // removed, and the target stays untouched.
    ~PendingFile() {
        if (f) finish(false);
    }
};

// Attribute `id` of the key as the decimal number the HSM sends as text.
StatusCode read_number_attribute(uint64_t key, uint32_t id, uint32_t *value) {
    // One byte longer than the length offered to the HSM. The last byte therefore stays zero and
    // strtoul finds an end even after a full five-character reply.
    char text[6] = {0};
    uint32_t len = 5;
    StatusCode st = Zym3GetAttribute(session_handle, key, id, reinterpret_cast<uint8_t *>(text),
                                     &len, nullptr, nullptr, nullptr);
    // Stored only on success; after a failure the caller's variable keeps its earlier value.
    if (st == 0) *value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return st;
}

StatusCode export_result(StatusCode status) {
    print_result("Zym3ExportPubKey", status);
    return status;
}

// Writes the point octets unchanged, without PEM, and takes over the closing and renaming that
// PendingFile::finish does for the other keys.
StatusCode write_frp_point(PendingFile *out, const uint8_t *bytes, uint32_t len) {
    std::printf(
        "\n\tCannot convert FRP public key from ANSI X9.62 form to DER/PEM,\n\tas the openssl "
        "used by host software doesn't support it.\n\tWriting public key in ANSI X9.62 format "
        "directly to output file\n");
    // The stream is closed first because write_file opens the same temporary file by name. The
    // null pointer below keeps the destructor from running finish() on a file that was already
    // renamed or removed.
    std::fclose(out->f);
    out->f = nullptr;
    StatusCode st = write_file(out->temp.c_str(), bytes, len);
    if (st == 0 && std::rename(out->temp.c_str(), out->target.c_str()) != 0) st = kWriteFailed;
    if (st != 0) std::remove(out->temp.c_str());
    if (st == 0)
        std::printf("\nANSIX9.62 formatted public key is written to %s\n", out->target.c_str());
    return export_result(st);
}

// Chooses the output format from the key's own attributes, since the exported bytes arrive without
// type or curve. Each way out goes through export_result, so the result line is printed once.
StatusCode write_exported_key(uint64_t key, const char *path, const uint8_t *bytes, uint32_t len) {
    PendingFile out;
    if (!out.open(path)) return export_result(kFileNotCreated);
    uint32_t type = 0, curve = 0;
    StatusCode st = read_number_attribute(key, OBJ_ATTR_KEY_TYPE, &type);
    if (st != 0) {
        std::printf("Zym3GetAttribute to get key type failed %d : %s \n", st,
                    Zym2ResultAsString(st));
        return export_result(st);
    }
    // The curve is asked for only when the type is EC; for other types it is passed on as 0.
    if (type == kTypeEc && (st = read_number_attribute(key, 289, &curve)) != 0) {
        std::printf("Zym3GetAttribute failed %d : %s \n", st, Zym2ResultAsString(st));
        return export_result(st);
    }
    if (type == kTypeEc && curve == kCurveFrp256v1) return write_frp_point(&out, bytes, len);
    // BIO_NOCLOSE leaves the stream open when the BIO is freed, because `out` still has to close
    // it and check the outcome.
    BIO *bio = BIO_new_fp(out.f, BIO_NOCLOSE);
    st = bio ? write_public_key_pem(bio, type, curve, bytes, len) : kAllocFailed;
    // Pushes the data out before the BIO goes away. A flush error sets the status only if writing
    // had succeeded, so the first failure is the one reported.
    if (bio && BIO_flush(bio) != 1 && st == 0) st = kWriteFailed;
    BIO_free(bio);
    // finish() stands first in the condition so that it runs after a failure too and removes the
    // temporary file. Only a key that was good until then turns into a write failure.
    if (!out.finish(st == 0) && st == 0) st = kWriteFailed;
    if (st == 0) std::printf("\nPEM formatted public key is written to %s\n", path);
    return export_result(st);
}

}  // namespace

StatusCode importPubKey(int argc, char **argv) {
    if (argc < 3) return refuse_with_help("\n\tError: File name (-f) is missing.", kImportHelp);
    ImportArgs args;
    ScanResult r = scan_options(kImportOptionTable, argc, argv, &args);
    bool help = r.help;
    if (!help && (!args.file || !args.label)) {
        std::printf(!args.file ? "\n\tError: File name (-f) is missing."
                               : "\n\tError: Key label (-l) is missing.");
        help = true;
    }
    // Called even when help is already due; a true result adds a reason for help and never clears
    // an earlier one.
    if (apply_wait_rules(args.session_key, &args.wait)) help = true;
    if (help) return refuse_with_help(nullptr, kImportHelp);

    // With -frp the file is taken as the raw point, not as PEM, so type and curve are set by hand
    // here instead of being read from the file.
    if (args.frp) {
        uint8_t *point = nullptr;
        uint32_t point_len = 0;
        if (!readFileArg(args.file, &point, &point_len)) {
            std::printf("\n\tError: Failed to read file");
            return import_failed(kInvalidArgument);
        }
        PubKeyValues v;
        v.key_type = kTypeEc;
        v.curve_id = kCurveFrp256v1;
        return create_public_key(args, point, point_len, v);
    }
    PubKeyValues v;
    bool quiet = false;
    StatusCode st = pem_file_values(args.file, &v, &quiet);
    // The open failure has already printed its own message, so this return skips the result line
    // that import_failed would add.
    if (quiet) return st;
    if (st != 0) return import_failed(st);
    // `v` owns the bytes passed here and releases them when this function returns, so it must stay
    // alive through the call.
    return create_public_key(args, v.data, v.data_len, v);
}

StatusCode exportPubKey(int argc, char **argv) {
    // Returned for a refused command line in place of whatever refuse_with_help returns.
    constexpr StatusCode kHelpStatus = static_cast<StatusCode>(-1);
    if (argc < 3) {
        refuse_with_help("\n\tError: Key handle (-k) is missing.", kExportHelp);
        return kHelpStatus;
    }
    bool help = false, have_key = false;
    uint64_t key = 0;
    const char *path = nullptr;
    // Walks the words in pairs from index 2, after the command name. "-k 12 -out f" is handled at
    // 2 and 4; an unknown word, a repeat of an accepted option or an option without its value
    // leads to help.
    for (int i = 2; i < argc; i += 2) {
        const char *w = argv[i], *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(w, "-k") == 0 && !have_key && v)
            have_key = readLongIntegerArg(v, &key) == 1;
        else if (std::strcmp(w, "-out") == 0 && !path && v)
            path = v;
        else
            help = true;
    }
    if (!help && (!have_key || !path)) {
        std::printf(!have_key ? "\n\tError: Key handle (-k) is missing."
                              : "\n\tError: Key File (-out) is missing.");
        help = true;
    }
    if (help) {
        refuse_with_help(nullptr, kExportHelp);
        return kHelpStatus;
    }
    std::vector<uint8_t> buf(kExportBufferLen);
    // Goes in as the room in the buffer and comes back as a length: that of the key, or the size
    // needed when the buffer was too small.
    uint32_t len = kExportBufferLen;
    StatusCode st = Zym3ExportPublicKey(session_handle, key, buf.data(), &len, nullptr);
    if (st == kPubkeyBufferTooSmall) {
        // A needed size of 0 gives nothing to retry with, so the too-small status is kept and
        // reported below.
        if (len == 0) {
            std::printf("Invalid key buff size: %d\n", 0);
        } else {
            // resize may move the storage, so buf.data() is taken afresh for the second call. A
            // reported length of 1500 gives a buffer of 1500 bytes.
            buf.resize(len);
            st = Zym3ExportPublicKey(session_handle, key, buf.data(), &len, nullptr);
        }
    }
    if (st != 0) return export_result(st);
    return write_exported_key(key, path, buf.data(), len);
}

}  // namespace keyutil
