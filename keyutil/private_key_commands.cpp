// importPrivateKey and exportPrivateKey: a PEM private key file into a new
// private key (its PKCS#8 DER wrapped on the HSM or the host, unwrapped on
// the HSM), and a private key out to an owner-only PKCS#8 PEM file.
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "file_buffers.h"
#include "key_transfer.h"
#include "private_key_file.h"
#include "readers.h"
#include "shell_state.h"
#include "transfer_help_texts.h"
#include "zym2_attributes.h"
#include "zym2_keygen.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Moves a private key between a PEM file and the HSM in both directions. Import scans its options
// into an ImportOptions, turns the file into PrivateKeyFacts, copies those into the key attributes
// and passes the DER on to import_key_bytes. Export has export_key_bytes fill a heap buffer with
// plain PKCS#8 DER, which OpenSSL parses and encodes again as PEM in memory before
// write_owner_only puts it on disk. Key bytes lie unwrapped in host memory on both paths, so the
// order of wiping, freeing and returning matters.
constexpr StatusCode kPemFailed = 0x40000200;
// Fills the curve field for -frp input, whose bytes are not parsed and so give no curve number.
constexpr uint32_t kFrpCurve = 0xFFFF;

// Returns 1, as a row's handler does for an accepted argument, so that a flag row can set and
// report in one expression.
int set(bool &flag) {
    flag = true;
    return 1;
}

const OptionRow kImportPrivateKeyRows[] = {
    kImportRowLabel,
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         uint32_t len = 0;
         return readArgAsString(v, &import_options(a).key_path, &len);
     },
     OnBad::kHelp, 0},
    {"-w", OptKind::kValue, Occurs::kRepeatable,
     [](void *a, const char *v) {
         // Parsed into a local first, so text that is not a number leaves wrapping_key as it was;
         // a later good value replaces an earlier one.
         uint32_t w = 0;
         if (!readIntegerArg(v, &w)) return 0;
         import_options(a).wrapping_key = w;
         return 1;
     },
     OnBad::kUnseen, 0},
    kImportRowHostKey,
    kImportRowId,
    kImportRowUsers,
    kImportRowMValue,
    kImportRowManageM,
    kImportRowUseM,
    kImportRowMinSrv,
    kImportRowTimeout,
    kImportRowSess,
    kImportRowAttest,
    kImportRowNex,
    kImportRowParkable,
    kImportRowAlwaysAuth,
    {"-frp", OptKind::kFlag, Occurs::kOnce,
     [](void *a, const char *) { return set(import_options(a).frp); }, OnBad::kHelp, 0},
};
const OptionTable kImportPrivateKeyOptions = option_table(kImportPrivateKeyRows);

// The key data of the file: PKCS#8 DER of a PEM key, or with -frp the
// file's bytes as they are.
StatusCode private_key_data(const ImportOptions &o, PrivateKeyFacts *facts) {
    if (o.frp) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        // A file of 8192 bytes passes and one of 8193 is refused, with the same message as a
        // failed read.
        if (!readFileArg(o.key_path, &buf, &len) || len > kMaxPkcs8Der) {
            std::printf("\n\tError: Failed to read file");
            return kInvalidArgument;
        }
        // Type 3 is the EC family; the RSA and DSA fields keep their zero defaults.
        facts->key_type = 3;
        facts->curve_id = kFrpCurve;
        facts->der.assign(buf, buf + len);
        return 0;
    }
    BIO *in = BIO_new_file(o.key_path, "rb");
    if (!in) {
        std::printf("failed to open file  %s : %s\n", o.key_path, std::strerror(errno));
        return 0x40000229;
    }
    StatusCode st = read_private_key_facts(in, nullptr, facts);
    // Closed before the status is passed on, so success and failure both release the file.
    BIO_free(in);
    return st;
}

}  // namespace

// Checks the options and the session before it opens any key file, then reads the key, fills the
// attributes and sends the bytes.
StatusCode importPrivateKey(int argc, char **argv) {
    ImportOptions o;
    o.command = "importPrivateKey";
    ScanResult r = scan_options(kImportPrivateKeyOptions, argc, argv, &o);
    if (r.ended) return r.status;
    const OptionTable &t = kImportPrivateKeyOptions;
    // The call stands left of the || so that it runs even when the scan has already asked for
    // help.
    bool help = import_mvalue_exclusive(t, r) || r.help;
    if (!help) {
        // The chain stops at the first gap: with both -w and -f absent, only the -w line is
        // printed.
        const char *line = !option_seen(t, r, "-w")
                               ? "\n\tError: wrapping Key handle (-w) is missing."
                           : !o.key_path ? "\n\tError: File name (-f) is missing."
                           : !o.label    ? "\n\tError: Key label (-l) is missing."
                                         : nullptr;
        // printf returns the number of characters written, so a printed message also turns help
        // on.
        if (line) help = std::printf("%s", line) > 0;
    }
    // Called first for the same reason as above: with help on the left, its checks would be
    // skipped after an earlier error.
    help = import_session_checks(t, r, o) || help;
    if (help) {
        print_help_block(kImportPrivateKeyHelp);
        return o.held;
    }
    uint8_t host_key[32];
    uint32_t host_key_len = 0;
    // This read only proves that the host key file is usable before the private key is touched.
    // The bytes are wiped at once, and import_key_bytes gets the options, not this buffer.
    if (o.host_key_path && !read_host_aes_key(o.host_key_path, host_key, &host_key_len))
        return kHostStepFailed;
    OPENSSL_cleanse(host_key, sizeof host_key);
    PrivateKeyFacts facts;
    StatusCode st = private_key_data(o, &facts);
    if (st != 0) {
        std::printf("\n\tZym3ImportKey returned: 0x%02x %s%s\n", st, "\n\n\t",
                    Zym2ResultAsString(st));
        // The DER can be present even on failure, because it is stored before the RSA and EC
        // details are examined.
        OPENSSL_cleanse(facts.der.data(), facts.der.size());
        return st;
    }
    KeyGenArgs args{};
    fill_import_attrs(o, args);
    KeyAttrSet &s = args.attrs;
    // A count of 1 is filled in only when neither option set it; -m_value alone suppresses this
    // default and the next one.
    if (!option_seen(t, r, "-m_value") && !option_seen(t, r, "-manage_key_mvalue"))
        s.manage_m_value = 1;
    if (!option_seen(t, r, "-m_value") && !option_seen(t, r, "-use_key_mvalue"))
        s.use_key_m_value = 1;
    s.key_class = KEY_CLASS_PRIVATE;
    s.key_type = facts.key_type;
    s.value_len = static_cast<uint32_t>(facts.der.size());
    // Facts that do not apply to the key's type are still zero, so they are copied without a look
    // at the type: an EC key gives exponent, modulus bits and DSA bits of 0.
    s.public_exponent = static_cast<int32_t>(facts.public_exponent);
    s.modulus_bits = facts.modulus_bits;
    s.prime_bits = facts.dsa_bits;
    s.curve_id = facts.curve_id;
    s.always_authenticate = o.always_auth ? 1 : 0;
    s.basic_only = 1;  // as for a public key: no generation mechanism, derive or templates
    default_attributes_for_backward_compatibility(&s, KEY_CLASS_PRIVATE);
    st = import_key_bytes(
        o, args, facts.der.data(), static_cast<uint32_t>(facts.der.size()),
        {"Zym3CreateUnwrapTemplate2", true, "\n\tPrivate Key Imported.  Key Handle: %llu \n"});
    // Wiped whatever the import returned, because the vector's destructor frees its memory without
    // clearing it.
    OPENSSL_cleanse(facts.der.data(), facts.der.size());
    return st;
}

StatusCode exportPrivateKey(int argc, char **argv) {
    constexpr const char *kMissingKey = "\n\tError: Key handle (-k) is missing.";
    if (argc < 3) return refuse_with_help(kMissingKey, kExportPrivateKeyHelp);
    ExportOptions o;
    o.wrapping_32 = true;
    if (!scan_export_options(argc, argv, o))
        return refuse_with_help(nullptr, kExportPrivateKeyHelp);
    if (!o.key_given) return refuse_with_help(kMissingKey, kExportPrivateKeyHelp);
    if (!o.wrapping_given)
        return refuse_with_help("\n\tError: Wrapping key handle (-w) is missing.",
                                kExportPrivateKeyHelp);
    if (!o.out)
        return refuse_with_help("\n\tError: Key File (-out) is missing.", kExportPrivateKeyHelp);
    // The scan only records a bad mechanism, so a missing option is reported ahead of it.
    if (o.mech_bad)
        return refuse_with_help("\n\tError: Invalid wrapping mechanism is passed",
                                kExportPrivateKeyHelp);
    uint8_t iv[8];
    // Depends on the scanned mechanism, so it must follow the scan: eight 0xA6 bytes for
    // kMechAesWrapPkcs5, eight zero bytes otherwise.
    std::memset(iv, o.mechanism == kMechAesWrapPkcs5 ? 0xA6 : 0, sizeof iv);
    uint8_t *plain = static_cast<uint8_t *>(std::calloc(1, kTransferBufferLen));
    if (!plain) critical_out_of_memory();
    // Declared right after the allocation, so each return below clears the whole buffer, not just
    // plain_len bytes, and then frees it.
    struct Wipe {
        uint8_t *p;
        ~Wipe() {
            OPENSSL_cleanse(p, kTransferBufferLen);
            std::free(p);
        }
    } wipe{plain};
    uint32_t plain_len = 0;
    StatusCode st = export_key_bytes(o, {KEY_CLASS_PRIVATE, "\n\t%d is not a private key\n"}, iv,
                                     plain, &plain_len);
    if (st != 0) return st;
    std::unique_ptr<BIO, decltype(&BIO_free)> der(BIO_new(BIO_s_mem()), &BIO_free);
    // An export of zero bytes ends here too, since BIO_write then does not return a positive
    // count.
    if (!der || BIO_write(der.get(), plain, static_cast<int>(plain_len)) <= 0) {
        std::printf("Couldn't write to mem_bio");
        return kPemFailed;
    }
    // Rebuilding the key proves that the bytes are a PKCS#8 key before a file is made. The key
    // does not depend on info, which can be freed at once, null or not.
    PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO_bio(der.get(), nullptr);
    EVP_PKEY *key = info ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
        std::printf("failed to convert to pkcs8 format\n");
        return kPemFailed;
    }
    // The PEM is made in memory and written as a new owner-only file.
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher makes this an unencrypted PEM block.
    int ok = pem && PEM_write_bio_PKCS8PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr,
                                                  nullptr) == 1;
    EVP_PKEY_free(key);
    char *text = nullptr;
    // text points into the buffer of pem and is not ours to free; it has to be wiped while pem is
    // still alive.
    long len = ok ? BIO_get_mem_data(pem.get(), &text) : 0;
    if (!ok || len <= 0 ||
        !write_owner_only(o.out, reinterpret_cast<uint8_t *>(text), static_cast<size_t>(len))) {
        if (len > 0) OPENSSL_cleanse(text, static_cast<size_t>(len));
        std::printf("failed to write to file\n");
        return kPemFailed;
    }
    OPENSSL_cleanse(text, static_cast<size_t>(len));
    std::printf("\nPEM formatted private key is written to %s\n", o.out);
    return 0;
}

}  // namespace keyutil
