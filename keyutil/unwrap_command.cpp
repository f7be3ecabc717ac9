// unWrapKey: a wrapped-key file back into a new key, with the file's
// template or, for a bare wrapped key, the attributes the options give.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attest_check.h"
#include "commands.h"
#include "key_sync.h"
#include "shell_state.h"
#include "transfer_help_texts.h"
#include "wrap_options.h"
#include "zym2_attributes.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Recreates a key from a wrapped-key file in one pass. The options are scanned into WrapOptions
// and checked, the IV and hash are settled, and for -noheader a template is built from the
// attribute options. The file is then split into its parts, and one of four SDK calls is chosen by
// two questions: whether the mechanism is an extended one and whether the file is bare.
// finish_new_key receives the outcome of whichever call ran. Refusals before the split cost
// nothing on the HSM except where the session checks or the template need it.
constexpr const char *kBareOnly[] = {"-kt",
                                     "-kc",
                                     "-l",
                                     "-nex",
                                     "-id",
                                     "-u",
                                     "-m_value",
                                     "-manage_key_mvalue",
                                     "-use_key_mvalue",
                                     "-i",
                                     "-iv_file",
                                     "-tag_size",
                                     "-always_authenticate"};

// Checks before anything is sent; true when help is due.
bool unwrap_refused(const ScanResult &r, WrapOptions &o) {
    const OptionTable &t = kUnWrapKeyOptions;
    // The refusals in this function print their own message, so the caller shows the help without
    // adding a line.
    if (seen(t, r, "-m_value") &&
        (seen(t, r, "-manage_key_mvalue") || seen(t, r, "-use_key_mvalue"))) {
        std::printf(
            "\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive \r");
        return true;
    }
    if (!seen(t, r, "-w")) {
        std::printf("\n\tError: wrapping key handle (-w) is missing.");
        return true;
    }
    if (!o.key_file) {
        std::printf("\n\tError: Key filename (-f) is missing.");
        return true;
    }
    if (!o.noheader) {
        // These options describe the key or the wrapping of a bare file. Without -noheader a
        // single one of them is enough for a refusal.
        for (const char *word : kBareOnly)
            if (seen(t, r, word)) {
                std::printf(
                    "\n\tError: -kt, -kc, -l, -nex, -id, -u, -m_value, \n\t-manage_key_mvalue, "
                    "-use_key_mvalue, -i, \n\t-iv_file, -tag_size, -always_authenticate options "
                    "are valid only with \n\t-noheader option");
                return true;
            }
        if (o.index == 10) {
            std::printf("\n\tError: AES_GCM mech is valid only with -noheader option");
            return true;
        }
    } else {
        const WrapMech &m = *wrap_mech(o.index);
        const bool i = seen(t, r, "-i"), iv_file = seen(t, r, "-iv_file");
        // The chain stops at the first problem, so one message is printed even when several
        // options are wrong. The missing -kt, -kc and -l are reported ahead of faults that depend
        // on the mechanism.
        const char *line = nullptr;
        if (!seen(t, r, "-kt"))
            line = "\n\tError: Key type (-kt) is missing.";
        else if (!seen(t, r, "-kc"))
            line = "\n\tError: Key class (-kc) is missing.";
        else if (!seen(t, r, "-l"))
            line = "\n\tError: Key label (-l) is missing.";
        else if (o.index == 10 && !iv_file)
            line = "\n\tError: -iv_file is missing for AES_GCM mech.";
        else if (o.index != 10 && iv_file)
            line = "\n\tError: -iv_file is valid only for AES_GCM mech.";
        else if (!i && (o.index == 0 || o.index == 1))
            line = "\n\tError: IV is mandatory for AES_CBC and AES_CBC_PAD mechanisms \r";
        else if (i && !m.iv_mech)
            line =
                "\n\tError: -i option is not needed for mech "
                "\n\tRSA_AES/RSA_OAEP/NIST_AES_WRAP_PAD/ORVANE_AES_GCM/AES_GCM/RSA_PKCS";
        else if (seen(t, r, "-tag_size") && !is_gcm_index(o.index))
            line = "\n\tError : -tag_size option is valid only for mech AES_GCM and ORVANE_AES_GCM";
        if (line) {
            std::printf("%s", line);
            return true;
        }
        // From here on there are only warnings: a missing IV or tag size falls back to a default
        // and the command continues.
        if (!i) warn_default_iv(o.index);
        if (is_gcm_index(o.index) && !seen(t, r, "-tag_size")) {
            std::printf("\n\tWarning: -tag_size is missing.");
            std::printf("\n\tFalling back to default Tag size %u\n", kDefaultTagLen);
        }
    }
    return false;
}

}  // namespace

StatusCode unWrapKey(int argc, char **argv) {
    WrapOptions o;
    o.command = "unWrapKey";
    ScanResult r = scan_options(kUnWrapKeyOptions, argc, argv, &o);
    // Tested before the scan's own status, so that running out of memory for the IV gets its own
    // code.
    if (o.iv_no_memory) return 0x40000101;
    if (r.ended) return r.status;
    const OptionTable &t = kUnWrapKeyOptions;
    bool help = r.help || argc <= 3 || import_mvalue_exclusive(t, r);
    uint8_t pad_type = 0;
    // The short circuit keeps the second set of checks from adding messages after a refusal. It
    // also fills pad_type, which make_wrap_params needs later.
    if (!help) help = unwrap_refused(r, o) || check_shared_wrap_options(t, r, o, &pad_type);
    if (!help) help = import_session_checks(t, r, o);
    if (help) return refuse_with_help(nullptr, kUnWrapKeyHelp);
    const WrapMech &m = *wrap_mech(o.index);
    // Only a typed tag size is tested here, and 8, 12 and 16 pass. A wrong one returns an error
    // code without the help block.
    if (seen(t, r, "-tag_size") && o.tag_size != 8 && o.tag_size != 12 && o.tag_size != 16) {
        std::printf("\nError: Invalid Tag length %d\n", static_cast<int>(o.tag_size));
        return kInvalidArgument;
    }
    // With neither -i nor an IV file, given_iv is set to want_iv and the check passes. If the
    // mechanism wants 16 bytes and -i supplies 8, the command ends here. The copies into iv below
    // rely on this equality for their length, so it must stay ahead of them.
    const uint32_t want_iv = is_gcm_index(o.index) ? kGcmIvLen : m.iv_len;
    const uint32_t given_iv = seen(t, r, "-i")  ? static_cast<uint32_t>(o.iv.size())
                              : o.iv_file_bytes ? o.iv_file_len
                                                : want_iv;
    if (given_iv != want_iv) {
        std::printf("\n\tError: Invalid IV length %d, Expected IV length is %d\n",
                    static_cast<int>(given_iv), static_cast<int>(want_iv));
        return kInvalidArgument;
    }
    uint8_t iv[16] = {};
    if (seen(t, r, "-i"))
        std::memcpy(iv, o.iv.data(), o.iv.size());
    else if (o.iv_file_bytes)
        std::memcpy(iv, o.iv_file_bytes, o.iv_file_len);
    else
        std::memset(iv, o.index == 6 ? 0 : 0xA6, m.iv_len);
    uint8_t hash = 0;
    // Only mechanisms 7 and 8 carry a hash, which is 2 unless -t was given; for the others it
    // stays 0.
    if (o.index == 7 || o.index == 8) hash = static_cast<uint8_t>(seen(t, r, "-t") ? o.hash : 2);
    uint8_t *attestation = nullptr;
    uint32_t attestation_len = o.attest ? kAttestBufferLen : 0;
    if (o.attest) {
        attestation = static_cast<uint8_t *>(std::calloc(1, kAttestBufferLen));
        if (!attestation) critical_out_of_memory();
    }
    // Frees both buffers on every return below. It holds the address of args and not of the
    // template, because template_bytes is filled in only later.
    struct Free {
        uint8_t *p;
        KeyGenArgs *a;
        ~Free() {
            std::free(p);
            std::free(a->template_bytes);
        }
    };
    // Zeroed so that template_bytes is null until a template is built; free accepts null, which
    // covers files with a header.
    KeyGenArgs args{};
    Free release{attestation, &args};
    if (o.noheader) {
        fill_import_attrs(o, args);
        // Each value falls back to 1 unless -m_value or its own option was given. With only
        // -manage_key_mvalue 2, the manage value is left alone and the use value becomes 1.
        if (!seen(t, r, "-m_value") && !seen(t, r, "-manage_key_mvalue"))
            args.attrs.manage_m_value = 1;
        if (!seen(t, r, "-m_value") && !seen(t, r, "-use_key_mvalue"))
            args.attrs.use_key_m_value = 1;
        args.attrs.key_class = o.key_class;
        args.attrs.key_type = o.key_type;
        args.attrs.always_authenticate = o.always_auth ? 1 : 0;
        // Runs after the typed attributes and the key class are in place, and before the template
        // is built from them.
        default_attributes_for_backward_compatibility(&args.attrs, o.key_class);
        uint32_t tmpl_len = 0, count = 0;
        StatusCode st = Zym3CreateUnwrapTemplate5(&args, &tmpl_len, &count);
        print_result("Zym3CreateUnwrapTemplate2", st);
        if (st != 0) return st;
    }
    const uint32_t tag_len = is_gcm_index(o.index) ? o.tag_size : 0;
    WrapFileParts parts;
    if (!split_wrapped_file(o.index, o.noheader, tag_len, o.key_file, o.key_file_len, &parts)) {
        std::printf("\n\tERROR: Insufficient key length %u\n", o.key_file_len);
        return kInvalidArgument;
    }
    uint8_t gcm_iv[16] = {}, tag[16] = {};
    if (is_gcm_index(o.index)) {
        // Index 11 takes its IV from the file, while the other GCM mechanism uses the one prepared
        // from the options.
        std::memcpy(gcm_iv, o.index == 11 ? parts.iv : iv, kGcmIvLen);
        std::memcpy(tag, parts.tag, tag_len);
    }
    // An IV carried in the file replaces the one set above, even one typed with -i.
    if (parts.iv && !is_gcm_index(o.index)) std::memcpy(iv, parts.iv, parts.iv_len);
    WrapParams p = make_wrap_params(o, pad_type, gcm_iv, tag);
    const uint8_t token = o.sess ? 0 : 1;
    uint64_t handle = 0;
    int32_t rid = -1;
    StatusCode st = 0;
    uint8_t *data = const_cast<uint8_t *>(parts.data);
    // The two extended calls receive the IV and tag through p, while the two plain ones take iv
    // and hash directly. In both pairs the -noheader variant adds the template built above.
    if (m.extended && !o.noheader) {
        st = Zym2UnWrapKeyExtended(session_handle, o.wrapping_key, data, parts.data_len, m.id, 0,
                                   token, &handle, attestation,
                                   attestation ? &attestation_len : nullptr, &p, &rid);
        print_result("Zym2UnWrapKeyExtended", st);
    } else if (m.extended) {
        st = Zym2UnwrapWithTemplateExtended2(
            session_handle, 1, m.id, data, parts.data_len, args.template_bytes, args.template_len,
            args.template_count, o.wrapping_key, &handle, nullptr, nullptr, attestation,
            attestation ? &attestation_len : nullptr, token, &p, &rid);
        print_result("Zym2UnwrapWithTemplateExtended", st);
    } else if (!o.noheader) {
        st = Zym2UnWrapKey5(session_handle, o.wrapping_key, data, parts.data_len, iv, m.id, hash, 0,
                            token, &handle, attestation, attestation ? &attestation_len : nullptr,
                            &rid);
        print_result("Zym2UnWrapKey5", st);
    } else {
        // The struct carries the addresses of locals for the new handle, the attestation length
        // and the request id, so the results land in the same variables the other three calls
        // write to.
        UnwrapTemplateArgs b{};
        b.mechanism = m.id;
        b.hash_type = hash;
        b.tmpl = args.template_bytes;
        b.tmpl_len = args.template_len;
        b.count = args.template_count;
        b.new_handle = &handle;
        b.attestation = attestation;
        b.attestation_len = attestation ? &attestation_len : nullptr;
        b.request_id = &rid;
        b.token = token;
        st = Zym2UnWrapWithTemplate4(session_handle, data, parts.data_len, o.wrapping_key, iv,
                                     m.iv_len, &b);
        print_result("Zym2UnWrapWithTemplate2", st);
    }
    // Called on failure as well as success, with st telling which. The attestation buffer is still
    // valid during this call, as release frees it only when the function returns.
    return finish_new_key(st, handle, rid, o, attestation, attestation_len,
                          "\n\tKey Unwrapped.  Key Handle: %llu \n");
}

}  // namespace keyutil
