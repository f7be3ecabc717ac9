// The approval template of approveToken and the files it names, read into
// one request before anything is sent. The template reader is the key
// shell's, with this shell's limits: paths cut to 255 characters, names of
// at most 31 characters, a longer name ending the command.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "approval_template.h"
#include "quorum_files.h"
#include "quorum_ops.h"

namespace amberw {

namespace {

constexpr size_t kApprovalNameLen = 32;
const keyutil::ApprovalTemplateLimits kLimits{
    256, kApprovalNameLen, "Filed %s has incompatible value of size %zu\n", true, true};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The size of an open file; -1 when it cannot be told.
long file_size(FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// A token file that opens and is not empty; null after the message.
File open_sized(const char *path, const char *open_failure, long *size) {
    File f(std::fopen(path, "rb"));
    if (!f) {
        std::printf(open_failure, path);
        return f;
    }
    *size = file_size(f.get());
    if (*size <= 0) {
        std::printf("Faild to get size of %s\n", path);
        f.reset();
    }
    return f;
}

// The single token of a server-mode template: 0 with the token (or none
// for a file above one token), else the command ends.
int read_single_token(const char *path, ByteList *out) {
    long size = 0;
    File f = open_sized(path, "approveToken failed: unable to open '%s'\n", &size);
    if (!f) return -1;
    if (size > static_cast<long>(kTokenLen)) return 0;  // not one token: ignored
    out->assign(kTokenLen, 0);
    if (std::fread(out->data(), 1, kTokenLen, f.get()) != kTokenLen) {
        std::printf("approveToken failed: unable to read token from '%s'\n", path);
        out->clear();
        return -1;
    }
    return 0;
}

int read_multi_tokens(const char *path, uint32_t approvals, ApprovalRequest *out) {
    long size = 0;
    File f = open_sized(path, "failed to open %s\n", &size);
    if (!f) return -1;
    if (size % kTokenLen != 0) {
        std::printf("%s(): Invalid Token Size: %ld\n", "approvetoken_cmd_end_func", size);
        return -1;
    }
    if (approvals < 1 || approvals > kMaxApprovals) {
        std::printf("number of approvals in the file should be between 1 to 8\n");
        return -1;
    }
    const long count = size / static_cast<long>(kTokenLen);
    if (count < 1 || count > static_cast<long>(kMaxTokens)) {
        std::printf("number of tokens in the file should be between 1 to 32\n");
        return -1;
    }
    out->token_count = static_cast<uint32_t>(count);
    out->tokens.assign(static_cast<size_t>(size), 0);
    if (std::fread(out->tokens.data(), kTokenLen, out->token_count, f.get()) != out->token_count) {
        std::printf("failed to read %d tokens from %s\n", static_cast<int>(count), path);
        return -1;
    }
    return 0;
}

// One approver block into its 289-byte record.
int read_approval(FILE *f, uint8_t *record) {
    keyutil::ApproverBlock b;
    if (!keyutil::read_approver_block(f, kLimits, &b)) {
        if (!b.name_refused) std::printf("Failed to read approver details\n");
        return -1;
    }
    if (b.type != 1 && b.type != 2) {
        std::printf("Invalid User Type for %s\n", b.name);
        return -1;
    }
    File approval(std::fopen(b.approval_path, "rb"));
    if (!approval) {
        std::printf("failed to open %s\n", b.approval_path);
        return -1;
    }
    record[0] = static_cast<uint8_t>(b.type);
    std::memcpy(record + 1, b.name, std::strlen(b.name));
    if (std::fread(record + 1 + kApprovalNameLen, 1, kRsaSignatureLen, approval.get()) !=
        kRsaSignatureLen) {
        std::printf("failed to read approval from %s\n", b.approval_path);
        return -1;
    }
    return 0;
}

}  // namespace

int load_approval_request(const char *path, bool global, ApprovalRequest *out) {
    *out = ApprovalRequest{};
    File f(std::fopen(path, "r"));
    if (!f) {
        std::printf("Failed to open %s\n", path);
        return -1;
    }
    keyutil::TemplateHeader h;
    keyutil::read_template_header(f.get(), kLimits, &h);
    if (h.approvals == 0 || h.multi_path[0] == '\0') {
        std::printf("approveToken failed: invalid inputs\n");
        return -1;
    }
    if (h.token_path[0] != '\0') {
        if (global) {
            std::printf("Token File Input not required for Global mode\n");
            return -1;
        }
        if (read_single_token(h.token_path, &out->single) != 0) return -1;
    }
    if (read_multi_tokens(h.multi_path, h.approvals, out) != 0) return -1;
    if (out->token_count == 1 && !out->single.empty()) {
        std::printf("using the token %s\n", h.token_path);
        out->tokens = out->single;
    }
    out->approval_count = h.approvals;
    out->approvals.assign(size_t{h.approvals} * kApprovalLen, 0);
    for (uint32_t i = 0; i < h.approvals; ++i)
        if (read_approval(f.get(), out->approvals.data() + size_t{i} * kApprovalLen) != 0)
            return -1;
    return 0;
}

}  // namespace amberw
