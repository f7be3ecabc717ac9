// Fuzz target: token files as delToken reads them, and as approveToken's
// multi-token and single-token files under a fixed template. A token file
// taken holds whole 80-byte tokens; a request's tokens are 1..32 of them.
#include "quorum_files.h"
#include "quorum_ops.h"
#include "scratch_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzscratch::InFolder in_folder;
    static const std::string approval = fuzzscratch::put("approval", std::string(256, 's'));
    static const std::string both = fuzzscratch::put(
        "both",
        "Token File Path = tokens;\nMulti Token File Path = tokens;\nNumber of "
        "Approvals = 1;\nApprover Type = 2;\nApprover Name = officer;\nApproval File = "
        "approval;\n");
    const std::string tokens = fuzzscratch::put("tokens", data, size);
    amberw::ByteList out;
    if (amberw::load_token_file(tokens.c_str(), &out) == 0 && out.size() % amberw::kTokenLen != 0)
        std::abort();
    amberw::ApprovalRequest r;
    if (amberw::load_approval_request(both.c_str(), false, &r) == 0 &&
        (r.token_count < 1 || r.token_count > amberw::kMaxTokens ||
         r.tokens.size() != r.token_count * amberw::kTokenLen ||
         (!r.single.empty() && r.single.size() != amberw::kTokenLen)))
        std::abort();
    return 0;
}
