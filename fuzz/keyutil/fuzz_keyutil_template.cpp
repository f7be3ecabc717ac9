// An arbitrary approval template through the reader, with the shell's
// limits and with wider ones: accepted values must fit their limits and a
// block never counts more than three lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "approval_template.h"

namespace {

void read_all(std::string text, const keyutil::ApprovalTemplateLimits &limits) {
    FILE *f = fmemopen(text.data(), text.size(), "r");
    if (!f) return;
    keyutil::TemplateHeader h;
    keyutil::read_template_header(f, limits, &h);
    if (h.accepted > 3 || std::strlen(h.token_path) >= limits.path_len ||
        std::strlen(h.multi_path) >= limits.path_len)
        std::abort();
    for (int i = 0; i < 20; ++i) {
        keyutil::ApproverBlock b;
        const bool complete = keyutil::read_approver_block(f, limits, &b);
        if (b.accepted > 3 || std::strlen(b.name) >= limits.name_len ||
            std::strlen(b.approval_path) >= limits.path_len)
            std::abort();
        if (!complete) break;
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    read_all(text, {256, 32, "Field %s has incompatible value of size %zu\n"});
    read_all(text, {512, 512, "Filed %s has incompatible value of size %zu\n"});
    return 0;
}
