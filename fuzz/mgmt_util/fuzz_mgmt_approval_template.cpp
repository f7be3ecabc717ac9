// Fuzz target: approveToken's template and the files it names. The input
// is the template, then (after each "\n--\n") the contents of the files
// "multi", "single", "a0" and "a1" in the working folder; it is read in
// both modes. A request taken holds 1..32 tokens, 1..8 approvals of type
// 1 or 2 with a terminated name, and buffers of exactly those sizes.
#include <cstring>

#include "quorum_files.h"
#include "quorum_ops.h"
#include "scratch_files.h"

namespace {

void check(const amberw::ApprovalRequest &r, bool global) {
    if (r.token_count < 1 || r.token_count > amberw::kMaxTokens ||
        r.tokens.size() != r.token_count * amberw::kTokenLen)
        std::abort();
    if (r.approval_count < 1 || r.approval_count > amberw::kMaxApprovals ||
        r.approvals.size() != r.approval_count * amberw::kApprovalLen)
        std::abort();
    if (!r.single.empty() && (global || r.single.size() != amberw::kTokenLen)) std::abort();
    for (uint32_t i = 0; i < r.approval_count; ++i) {
        const uint8_t *rec = r.approvals.data() + i * amberw::kApprovalLen;
        if ((rec[0] != 1 && rec[0] != 2) || rec[32] != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzscratch::InFolder in_folder;
    std::vector<std::string> parts = fuzzscratch::split(data, size, 5);
    const std::string tmpl = fuzzscratch::put("template", parts[0]);
    fuzzscratch::put("multi", parts[1]);
    fuzzscratch::put("single", parts[2]);
    fuzzscratch::put("a0", parts[3]);
    fuzzscratch::put("a1", parts[4]);
    for (bool global : {false, true}) {
        amberw::ApprovalRequest r;
        if (amberw::load_approval_request(tmpl.c_str(), global, &r) == 0) check(r, global);
    }
    return 0;
}
