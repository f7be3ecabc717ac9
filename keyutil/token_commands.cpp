// getToken, approveToken, listTokens and delToken: quorum tokens, token
// files and approval templates.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "approval_template.h"
#include "commands.h"
#include "conventions.h"
#include "crypto_help_texts.h"
#include "file_buffers.h"
#include "option_scan.h"
#include "readers.h"
#include "shell_state.h"
#include "zym2_users.h"

namespace keyutil {

namespace {

// Runs the four quorum-token commands, each ending in SDK calls on the shared session_handle.
// getToken and delToken scan argv through an option table whose callbacks fill a plain argument
// struct, then refuse bad combinations before anything is sent. approveToken takes its input from
// a template file read front to back: the header, then the token files it names, then one block
// per approver. listTokens asks twice, first for the size and then for the data. The request id is
// set to kNoRequest before each call, and the result is printed ahead of the cluster status.
constexpr uint32_t kTokenLen = 80;
// Room for 32 tokens of 80 bytes, 32 * 80 = 2560, which matches kMaxTokens; change the three
// values together.
constexpr uint32_t kTokenBufLen = 2560;
constexpr uint32_t kMaxApprovals = 8;
constexpr uint32_t kMaxTokens = 32;
constexpr uint32_t kApprovalLen = 256;
constexpr StatusCode kTokenNoMemory = static_cast<StatusCode>(-12);
constexpr StatusCode kMinusOne = static_cast<StatusCode>(-1);
constexpr StatusCode kTokenBufferTooSmall = 0x4000020e;

// The shell's reader limits for the approval template.
constexpr ApprovalTemplateLimits kShellTemplateLimits = {
    256, 32, "Field %s has incompatible value of size %zu\n"};

// unique_ptr does not run its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The two pointers refer to the argv words and are not copies, so the struct must not outlive
// argv. The numeric defaults of 0 look the same as a typed 0, which is why the checks ask
// option_seen and not the value.
struct GetTokenArgs {
    uint32_t service = 0, key = 0, flags = 0;
    const char *user = nullptr, *file = nullptr;
};
// Each callback casts its void pointer back to GetTokenArgs, so this table may only be scanned
// with that struct as the target.
const OptionRow kGetTokenRows[] = {
    {"-n", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readIntegerArg(v, &static_cast<GetTokenArgs *>(a)->service);
     },
     OnBad::kHelp, 0},
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &static_cast<GetTokenArgs *>(a)->key); },
     OnBad::kHelp, 0},
    {"-u", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         static_cast<GetTokenArgs *>(a)->user = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         static_cast<GetTokenArgs *>(a)->file = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-F", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readIntegerArg(v, &static_cast<GetTokenArgs *>(a)->flags);
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kGetTokenOptions = option_table(kGetTokenRows);

bool is_key_service(uint8_t service) {
    return service == ZYM2_SERVICE_USE_KEY || service == ZYM2_SERVICE_MANAGE_KEY;
}

// The first refusal of getToken's checks: its line ("" for none) or null.
const char *get_token_refusal(const ScanResult &r, const GetTokenArgs &a) {
    const OptionTable &t = kGetTokenOptions;
    // An empty string still counts as a refusal: it shows the help with no line above it, while
    // only null lets the command go on.
    if (r.help || !a.user || !a.file) return "";
    const uint8_t service = static_cast<uint8_t>(a.service);
    // Both branches accept the same two services, and the one without -k always refuses. So -k is
    // required in effect, and its absence is reported as a missing handle only when the service
    // itself was valid.
    if (option_seen(t, r, "-k")) {
        if (!is_key_service(service)) return "Invalid service number";
    } else {
        return is_key_service(service) ? "\n\tError: Key Handle (-k) is missing."
                                       : "Invalid service number";
    }
    // A name of 32 characters passes and one of 33 gets the help.
    if (std::strlen(a.user) > 32) return "";
    // The only value -F may carry is 4; without the option the flags go out as 0.
    if (option_seen(t, r, "-F") && a.flags != 4) return "";
    return nullptr;
}

// Turns the empty refusal line into null, so callers can pass on the result of get_token_refusal
// unchanged.
StatusCode help_with(const char *line, const HelpText &help) {
    return refuse_with_help(line && *line ? line : nullptr, help);
}

// The tokens the template names, read before any approver block.
struct TemplateTokens {
    // Holds undefined bytes until has_single is true, which is set only after a full 80-byte read.
    uint8_t single[kTokenLen];
    bool has_single = false;
    uint8_t *tokens = nullptr;  // owned
    uint32_t count = 0;
    // Frees the buffer on failed reads as well as after the SDK call. A copy of the struct would
    // free it twice, so it is handed around by pointer.
    ~TemplateTokens() { std::free(tokens); }
};

// Reads the single and the multi token file: false after its message.
bool read_template_tokens(const TemplateHeader &h, TemplateTokens *out) {
    // An empty path means the template names no single token, which is allowed; the multi token
    // file is required.
    if (h.token_path[0]) {
        File f(std::fopen(h.token_path, "rb"));
        if (!f) {
            std::printf("failed to open %s\n", h.token_path);
            return false;
        }
        if (std::fread(out->single, 1, kTokenLen, f.get()) != kTokenLen) {
            std::printf("failed to read token from %s\n", h.token_path);
            return false;
        }
        out->has_single = true;
    }
    File f(std::fopen(h.multi_path, "rb"));
    if (!f) {
        std::printf("failed to open %s\n", h.multi_path);
        return false;
    }
    // The size is found by seeking to the end, so the rewind is needed before the tokens can be
    // read.
    std::fseek(f.get(), 0, SEEK_END);
    const long size = std::ftell(f.get());
    std::rewind(f.get());
    // 160 bytes pass as two tokens, while 100 leave a remainder of 20 and are refused. An empty
    // file gets through here, since 0 % 80 is 0, and is stopped by the count check below.
    if (size < 0 || size % kTokenLen != 0) {
        std::printf("%s(): Invalid Token Size: %d\n", "approveToken", static_cast<int>(size));
        return false;
    }
    // approveToken sizes its record array by this number and passes a status array of
    // kMaxApprovals entries, so the range must be settled before it goes on.
    if (h.approvals < 1 || h.approvals > kMaxApprovals) {
        std::printf("number of approvals in the file should be between 1 to 8");
        return false;
    }
    const uint32_t count = static_cast<uint32_t>(size / kTokenLen);
    if (count < 1 || count > kMaxTokens) {
        std::printf("number of tokens in the file should be between 1 to 32");
        return false;
    }
    // The buffer belongs to out before it is filled, so the early return on a short read leaks
    // nothing.
    out->tokens = static_cast<uint8_t *>(std::calloc(count, kTokenLen));
    if (!out->tokens) critical_out_of_memory();
    if (std::fread(out->tokens, kTokenLen, count, f.get()) != count) {
        std::printf("failed to read %d tokens from %s\n", static_cast<int>(count), h.multi_path);
        return false;
    }
    out->count = count;
    // One token in the multi file: the single token stands in for it.
    if (count == 1 && out->has_single) std::memcpy(out->tokens, out->single, kTokenLen);
    return true;
}

// One approver's record from its block: false after its message.
bool approval_record(const ApproverBlock &b, ApprovalRecord *rec) {
    if (b.type == 0 || b.type > 2) {
        std::printf("Invalid User Type for %s\n", b.name);
        return false;
    }
    File f(std::fopen(b.approval_path, "rb"));
    if (!f) {
        std::printf("failed to open %s\n", b.approval_path);
        return false;
    }
    // Clearing must come before the read, which it would otherwise wipe. It also supplies the zero
    // bytes after the name, because the copy below leaves out the terminator.
    std::memset(rec, 0, sizeof *rec);
    if (std::fread(rec->approval, 1, kApprovalLen, f.get()) != kApprovalLen) {
        std::printf("failed to read approval from %s\n", b.approval_path);
        return false;
    }
    rec->approver_type = static_cast<uint8_t>(b.type);
    std::memcpy(rec->approver, b.name, std::strlen(b.name));
    return true;
}

}  // namespace

StatusCode getToken(int argc, char **argv) {
    GetTokenArgs args;
    ScanResult r = scan_options(kGetTokenOptions, argc, argv, &args);
    if (const char *refusal = get_token_refusal(r, args)) return help_with(refusal, kGetTokenHelp);
    // Append mode proves that the file can be written, creating it if needed, without emptying it.
    // The old content is lost only when the file is reopened with "w" after a successful request.
    File probe(std::fopen(args.file, "a"));
    if (!probe) {
        std::printf("failed to open the file %s\n", args.file);
        return 0;
    }
    probe.reset();
    uint8_t tokens[kTokenBufLen] = {};
    // Carries the buffer's capacity into the call and the length of the token data out of it.
    uint32_t len = kTokenBufLen;
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym2GetToken2(session_handle, static_cast<uint8_t>(args.service), args.key,
                                  args.user, tokens, &len, args.flags, nullptr, &request_id);
    print_result("Zym3GetToken", st);
    if (st == 0) {
        // Keeps the write and the printout inside the buffer if the reported length is larger than
        // its capacity.
        if (len > kTokenBufLen) len = kTokenBufLen;
        File out(std::fopen(args.file, "w"));
        if (!out) {
            std::printf("failed to open the file %s\n", args.file);
            return st;
        }
        const size_t written = std::fwrite(tokens, 1, len, out.get());
        if (written != len)
            std::printf("coudn't write all token info, %zu byte written of %u\n", written, len);
        Zym2PrintToken(tokens, len, 1);
    }
    report_cluster_status(st, &request_id);
    return st;
}

StatusCode approveToken(int argc, char **argv) {
    if (argc != 4 || std::strcmp(argv[2], "-af") != 0) return help_with(nullptr, kApproveTokenHelp);
    const char *path = argv[3];
    // This stream stays open for the whole command: each approver block is read from where the
    // header or the previous block ended.
    File f(std::fopen(path, "r"));
    if (!f) {
        std::printf("Failed to open file: %s\n", path);
        return kMinusOne;
    }
    TemplateHeader header;
    read_template_header(f.get(), kShellTemplateLimits, &header);
    TemplateTokens tokens;
    if (!read_template_tokens(header, &tokens)) return 0;
    // read_template_tokens has already limited approvals to 1 to 8, so the array is never empty
    // and never outgrows statuses.
    std::unique_ptr<ApprovalRecord[]> records(new ApprovalRecord[header.approvals]);
    for (uint32_t i = 0; i < header.approvals; ++i) {
        ApproverBlock block;
        if (!read_approver_block(f.get(), kShellTemplateLimits, &block)) {
            std::printf("Failed to read Approver Details");
            std::printf("Could only read %d/%d approvers info\n", static_cast<int>(i),
                        static_cast<int>(header.approvals));
            return 0;
        }
        if (!approval_record(block, &records[i])) return 0;
    }
    uint32_t statuses[kMaxApprovals] = {};
    uint32_t request_id = kNoRequest;
    // The single token is passed as null when the template named none. The narrowing casts lose
    // nothing, as the counts are at most 32 and 8.
    StatusCode st = Zym2ApproveToken3(session_handle, tokens.has_single ? tokens.single : nullptr,
                                      static_cast<uint16_t>(tokens.count), tokens.tokens,
                                      static_cast<uint16_t>(header.approvals), records.get(),
                                      statuses, nullptr, &request_id);
    print_result("Zym3ApproveToken", st);
    report_cluster_status(st, &request_id);
    return st;
}

StatusCode listTokens(int argc, char **) {
    if (argc > 2) {
        print_help_block(kListTokensHelp);
        return kMinusOne;
    }
    // The first call passes no buffer and serves only to learn the size and count.
    uint32_t size = 0, count = 0, request_id = kNoRequest;
    StatusCode st =
        Zym2ListTokens4(session_handle, 0, nullptr, &size, &count, nullptr, &request_id);
    // Asked without a buffer, the SDK reports a list longer than none as
    // "buffer too small" with the size and count set: the same answer as 183.
    if (st == kTokenBufferTooSmall) st = 183;
    if (st != 0 && st != 183) {
        std::printf("\n\tZym3ListTokens returned: 0x%02x %s\n", st, Zym2ResultAsString(st));
        report_cluster_status(st, &request_id);
        return st;
    }
    if (!amberward_error_code(st) && request_id != kNoRequest) {
        std::printf("\n\tToken count request cluster status:");
        print_cluster_error(request_id, nullptr, nullptr);
    }
    if (count == 0) {
        std::printf("\n\tNo tokens found");
        return st;
    }
    // A size of 0 with a count above 0 also gives a null buffer here and ends in the message
    // below.
    std::unique_ptr<uint8_t[]> buf(size ? new (std::nothrow) uint8_t[size]() : nullptr);
    if (!buf) {
        std::printf("%s(): Unable to allocate memory of size %u\n", "listTokens", size);
        return kTokenNoMemory;
    }
    // The second call overwrites size, so the allocated length is kept apart. If the list grew
    // between the calls, to 400 bytes in a buffer of 320 for example, the printout is still given
    // 320.
    const uint32_t room = size;
    // The daemon answers from the first token whatever the start, so the
    // list is never paged by index.
    request_id = kNoRequest;
    st = Zym2ListTokens4(session_handle, 0, buf.get(), &size, &count, nullptr, &request_id);
    print_result("Zym3ListTokens", st);
    if (st == 0 || st == 183) {
        if (count) {
            std::printf("\n Num of tokens : %u\n", count);
            Zym2PrintTokenInfo(buf.get(), size < room ? size : room, count);
        } else {
            std::printf("\n\tNo tokens found");
        }
    }
    report_cluster_status(st, &request_id);
    return st;
}

namespace {

struct DelTokenArgs {
    uint8_t *tokens = nullptr;  // owned by the per-command buffer list
    uint32_t tokens_len = 0;
    uint32_t flags = 0;
    uint64_t key = 0;
};
const OptionRow kDelTokenRows[] = {
    {"-tf", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         auto *args = static_cast<DelTokenArgs *>(a);
         return readFileArg(v, &args->tokens, &args->tokens_len);
     },
     OnBad::kHelp, 0},
    {"-f", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readIntegerArg(v, &static_cast<DelTokenArgs *>(a)->flags);
     },
     OnBad::kHelp, 0},
    {"-k", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         return readLongIntegerArg(v, &static_cast<DelTokenArgs *>(a)->key);
     },
     OnBad::kHelp, 0},
};
constexpr OptionTable kDelTokenOptions = option_table(kDelTokenRows);

}  // namespace

StatusCode delToken(int argc, char **argv) {
    // With fewer than three words no option was typed, so the help is shown without scanning.
    if (argc < 3) return help_with(nullptr, kDelTokenHelp);
    DelTokenArgs args;
    ScanResult r = scan_options(kDelTokenOptions, argc, argv, &args);
    if (r.help) return help_with(nullptr, kDelTokenHelp);
    const bool tf = option_seen(kDelTokenOptions, r, "-tf");
    const bool f = option_seen(kDelTokenOptions, r, "-f");
    const bool k = option_seen(kDelTokenOptions, r, "-k");
    // A token file must hold whole 80-byte tokens: 240 bytes are three, while 200 leave 40 over
    // and are refused.
    const bool whole_tokens = tf && args.tokens_len % kTokenLen == 0;
    if (f && args.flags != 4) return help_with("Error: Invalid flag", kDelTokenHelp);
    // The options exclude one another, since each selects a different token buffer and flag value
    // for the one SDK call.
    if (int(tf) + int(f) + int(k) > 1) {
        std::printf("Error: Invalid option");
        return help_with(tf && !whole_tokens ? "Improper token passed" : nullptr, kDelTokenHelp);
    }
    if (!tf && !f && !k) return help_with(nullptr, kDelTokenHelp);
    if (tf && !whole_tokens) return help_with("Improper token passed", kDelTokenHelp);
    uint8_t zero_token[kTokenLen] = {};
    // These defaults are the request for -f: no tokens, length 0 and flags 4. The other two
    // options replace all three values.
    const uint8_t *tokens = nullptr;
    uint32_t len = 0, flags = 4;
    // For key 0x0102 the first six bytes stay 0, i = 6 shifts by 8 and stores 0x01, and i = 7
    // shifts by 0 and stores 0x02.
    if (k) {
        // A zero token carrying only the key handle, big-endian as the HSM keeps it.
        for (int i = 0; i < 8; ++i)
            zero_token[offsetof(QuorumToken, key_handle) + i] =
                static_cast<uint8_t>(args.key >> (56 - 8 * i));
        tokens = zero_token;
        len = kTokenLen;
        flags = 8;
    } else if (tf) {
        tokens = args.tokens;
        len = args.tokens_len;
        flags = 0;
    }
    uint32_t request_id = kNoRequest;
    StatusCode st = Zym2DeleteToken2(session_handle, tokens, len, flags, nullptr, &request_id);
    print_result("Zym3DeleteToken", st);
    report_cluster_status(st, &request_id);
    return st;
}

}  // namespace keyutil
