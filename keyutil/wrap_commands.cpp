// wrapKey and unWrapKey: a key out of the HSM into a wrapped-key file, and
// such a file back into a new key.
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attest_check.h"
#include "commands.h"
#include "file_buffers.h"
#include "key_sync.h"
#include "shell_state.h"
#include "transfer_help_texts.h"
#include "wrap_options.h"
#include "zym2_attributes.h"
#include "zym2_keys.h"
#include "zym3_helpers.h"

namespace keyutil {

namespace {

// Returned for either file write, the IV file or the wrapped key. In both cases the HSM has
// already wrapped the key successfully.
constexpr StatusCode kWrapWriteFailed = 0x40000224;

// The form checks of wrapKey's default form: every line that applies.
bool wrap_template_form_refused(const ScanResult &r, const WrapOptions &o) {
    // No early return here, so one run shows each misplaced option. printf returns the number of
    // characters written, and the > 0 test turns that into the refusal flag.
    bool bad = false;
    const OptionTable &t = kWrapKeyOptions;
    if (seen(t, r, "-i")) bad = std::printf("\n\t Error: IV can be set only with -noheader") > 0;
    if (seen(t, r, "-iv_file"))
        bad = std::printf("\n\t Error: IV_File can be passed only with -noheader") > 0;
    if (seen(t, r, "-tag_size"))
        bad = std::printf("\n\t Error: tag_size can be passed only with -noheader") > 0;
    // Index 10 hands its IV back through -iv_file, which this form refuses. Index 11 stays allowed
    // because wrapKey puts its IV into the output file.
    if (o.index == 10)
        bad = std::printf("\n\tError: AES_GCM mech is valid only with -noheader option") > 0;
    return bad;
}

// Stops at the first error, unlike the template form, and prints its warnings only once the
// refusals have passed. True means refused.
bool wrap_bare_form_refused(const ScanResult &r, const WrapOptions &o) {
    const OptionTable &t = kWrapKeyOptions;
    // The dereference relies on store_index, which accepts only numbers that wrap_mech knows.
    const WrapMech &m = *wrap_mech(o.index);
    const bool i = seen(t, r, "-i"), iv_file = seen(t, r, "-iv_file");
    if (i && !m.iv_mech) {
        std::printf(
            "\n\tError: IV option is valid only with \n\tORVANE_AES_KEY_WRAP/NIST_AES_WRAP_NO_PAD/"
            "NIST_TDEA_WRAP/AES_CBC/AES_CBC_PAD mechanisms");
        return true;
    }
    // Without a template the file carries no IV, so a random one would be lost to the user. The
    // CBC mechanisms therefore insist on -i here.
    if (!i && (o.index == 0 || o.index == 1)) {
        std::printf("\n\tError: IV is mandatory for AES_CBC and AES_CBC_PAD mechanisms \r");
        return true;
    }
    if (o.index == 10 && !iv_file) {
        std::printf("\n\tError: IV file is missing");
        return true;
    }
    if (o.index != 10 && iv_file) {
        std::printf("\n\tError: IV file is valid only with AES_GCM mech");
        return true;
    }
    if (seen(t, r, "-tag_size") && !is_gcm_index(o.index)) {
        std::printf(
            "\n\tError: -tag_size option is valid only for mech AES_GCM and ORVANE_AES_GCM  with "
            "-noheader");
        return true;
    }
    // Only a warning: the wrap goes on with the tag_size that WrapOptions started with.
    if (is_gcm_index(o.index) && !seen(t, r, "-tag_size")) {
        std::printf(
            "\n\tWarning: -tag_size option  is missing for mech AES_GCM/ORVANE_AES_GCM when "
            "-noheader is used");
        std::printf("\n\tConsidering default Tag size %u\n", kDefaultTagLen);
    }
    if (!i && !iv_file) warn_default_iv(o.index);
    return false;
}

// The IV a wrap or unwrap takes without -i: zero for NIST_AES_WRAP_PAD,
// bytes 0xA6 otherwise.
void default_iv(int index, uint8_t *iv, uint32_t len) {
    // Writes len bytes, so a mechanism's iv_len must fit the caller's 16-byte buffer. With len 8
    // and index 5 the result is A6 eight times, the value warn_default_iv prints.
    std::memset(iv, index == 6 ? 0 : 0xA6, len);
}

}  // namespace

StatusCode wrapKey(int argc, char **argv) {
    WrapOptions o;
    ScanResult r = scan_options(kWrapKeyOptions, argc, argv, &o);
    // store_iv reports success to the scanner when memory runs out, so this flag has to be tested
    // before anything relies on the options.
    if (o.iv_no_memory) return 0x40000101;
    const OptionTable &t = kWrapKeyOptions;
    if (argc <= 3 || !seen(t, r, "-w"))
        return refuse_with_help("\n\tError: wrapping Key handle (-w) is missing.", kWrapKeyHelp);
    if (!seen(t, r, "-k"))
        return refuse_with_help("\n\tError: key to be wrapped (-k) is missing.", kWrapKeyHelp);
    if (!o.out)
        return refuse_with_help("\n\tError: Wrapped Key File (-out) is missing.", kWrapKeyHelp);
    // Tested after the required options: a lone -h has argc <= 3 and is already answered by the -w
    // refusal above, which also prints the help.
    if (r.help) return refuse_with_help(nullptr, kWrapKeyHelp);
    if (o.noheader ? wrap_bare_form_refused(r, o) : wrap_template_form_refused(r, o))
        return refuse_with_help(nullptr, kWrapKeyHelp);
    // Stays 0, meaning NO_PAD, unless -pad_type is given and accepted.
    uint8_t pad_type = 0;
    if (check_shared_wrap_options(t, r, o, &pad_type))
        return refuse_with_help(nullptr, kWrapKeyHelp);
    const WrapMech &m = *wrap_mech(o.index);
    uint8_t *out = static_cast<uint8_t *>(std::calloc(1, kWrapOutputLen));
    if (!out) critical_out_of_memory();
    // Frees the output buffer on each return below, so the error paths need no cleanup of their
    // own.
    struct Free {
        uint8_t *p;
        ~Free() { std::free(p); }
    } free_out{out};
    uint8_t iv[16] = {};
    if (seen(t, r, "-i")) {
        // The length must match exactly. This also keeps the memcpy inside iv, provided iv_len is
        // at most 16.
        if (o.iv.size() != m.iv_len) {
            std::printf("\n\tError: Invalid IV length %d, Expected IV length is %d\n",
                        static_cast<int>(o.iv.size()), static_cast<int>(m.iv_len));
            return kInvalidArgument;
        }
        std::memcpy(iv, o.iv.data(), o.iv.size());
    } else if (o.index == 0 || o.index == 1) {
        // Reached only in the template form, since the bare form has already demanded -i for
        // indexes 0 and 1.
        if (RAND_bytes(iv, 16) != 1) {
            std::printf("\n\tRandom bytes get failed");
            return 0x40000200;
        }
    } else {
        default_iv(o.index, iv, m.iv_len);
    }
    if (seen(t, r, "-tag_size") && o.tag_size != 8 && o.tag_size != 12 && o.tag_size != 16) {
        std::printf("\n\tInvalid tag size %u\n", o.tag_size);
        return kInvalidArgument;
    }
    // -1 is passed for mechanisms that take no hash; only 7 and 8 replace it, with 2 (SHA1) when
    // -t is absent.
    int32_t hash = -1;
    if (o.index == 7 || o.index == 8) {
        if (!seen(t, r, "-t")) {
            std::printf("\n\tFalling back to default hash type [SHA1_TYPE] ");
            o.hash = 2;
        }
        hash = static_cast<int32_t>(o.hash);
    }
    // The attribute arrives as hex text. The zeroed 16 bytes with room for 4 characters leave a
    // terminator for strtoul.
    char class_text[16] = {};
    uint32_t class_len = 4;
    StatusCode st = Zym2GetAttribute(session_handle, o.key, OBJ_ATTR_CLASS,
                                     reinterpret_cast<uint8_t *>(class_text), &class_len);
    if (st != 0) {
        std::printf("Zym2GetAttribute returned:0x%02x : %s\n", st, Zym2ResultAsString(st));
        std::printf("GetAtrribute failed, hence unable to proceed for key wrap");
        return st;
    }
    if (std::strtoul(class_text, nullptr, 16) == KEY_CLASS_PUBLIC) {
        std::printf("Invalid key class [%x] for this operation \n", KEY_CLASS_PUBLIC);
        std::printf("Public Key wrap is not supported");
        return kInvalidArgument;
    }
    const uint32_t bare = o.noheader ? 1 : 0;
    WrapFileParts parts;
    uint8_t gcm_iv[16] = {}, tag[16] = {};
    if (m.extended) {
        // IV and tag space is taken off the capacity before the call. For index 11 with a 16-byte
        // tag, the key may use kWrapOutputLen - 16 - kGcmIvLen bytes, starting after the IV space.
        const uint32_t tag_room = is_gcm_index(o.index) ? o.tag_size : 0;
        const uint32_t at = o.index == 11 ? kGcmIvLen : 0;
        uint32_t len = kWrapOutputLen - tag_room - at;
        // p keeps pointers to gcm_iv and tag, so both must stay in scope until the parts are
        // joined.
        WrapParams p = make_wrap_params(o, pad_type, gcm_iv, tag);
        st = Zym2WrapWithTemplateExtended(session_handle, bare, 1, m.id, o.wrapping_key, o.key,
                                          out + at, &len, &p, nullptr);
        std::printf("\n\tZym2WrapWithTemplateExtended returned: 0x%02x : %s\n", st,
                    Zym2ResultAsString(st));
        parts = {gcm_iv, o.index == 11 ? kGcmIvLen : 0, out + at, len, tag, tag_room};
        // The IV is saved before the key, so a failed IV write leaves no wrapped-key file that
        // could not be decrypted.
        if (st == 0 && o.index == 10) {
            if (!WriteBinaryFile(o.iv_file, gcm_iv, kGcmIvLen)) {
                std::printf("\n\tFailed to write IV to a file.");
                return kWrapWriteFailed;
            }
            std::printf("\n\tIV written to file \"%s\" length %d\n", o.iv_file,
                        static_cast<int>(kGcmIvLen));
        }
    } else {
        // at doubles as the IV length in parts: iv_len when a template file must carry the IV, 0
        // for a bare file or a mechanism without one.
        const uint32_t at = m.iv_mech && !bare ? m.iv_len : 0;
        uint32_t len = kWrapOutputLen - at;
        st = Zym2WrapKey5(session_handle, o.wrapping_key, o.key, iv, m.id, hash, 0, out + at, &len,
                          bare, nullptr);
        std::printf("\n\tZym2WrapKey5 returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
        parts = {iv, at, out + at, len, nullptr, 0};
    }
    // Both branches meet here, so the lengths and buffers of a failed call never reach the output
    // file.
    if (st != 0) return st;
    std::printf("\n\tKey Wrapped.");
    std::vector<uint8_t> file = join_wrapped_file(o.index, o.noheader, parts);
    if (!WriteBinaryFile(o.out, file.data(), static_cast<uint32_t>(file.size()))) {
        std::printf("\n\tFailed to write Wrapped Key to a file.");
        return kWrapWriteFailed;
    }
    std::printf("\n\tWrapped Key written to file \"%s\" length %d\n", o.out,
                static_cast<int>(file.size()));
    return 0;
}

}  // namespace keyutil
