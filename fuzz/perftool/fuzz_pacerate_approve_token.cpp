// approveToken with this program's limits over a template: the input is
// the template text. A private folder holds what it may name:
// "tokens.bin" (0, 1, 2 or 33 tokens, or 2600 bytes, by the input's
// length), "one.tok" (one token) and "approval" (256 bytes).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "perf_settings.h"
#include "quorum_flow.h"

namespace {

void write_file(const char *path, size_t n) {
    FILE *f = std::fopen(path, "wb");
    if (!f) std::abort();
    for (size_t i = 0; i < n; ++i) std::fputc(static_cast<int>(i), f);
    std::fclose(f);
}

const std::string &folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/aw-fuzz-approve-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d || chdir(d) != 0) std::abort();
        write_file("approval", 256);
        write_file("one.tok", 80);
        return std::string(d);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = std::fopen("/dev/null", "w");
    static const size_t kTokenBytes[] = {0, 80, 160, 33 * 80, 2600};
    const std::string path = folder() + "/t.t";
    write_file("tokens.bin", kTokenBytes[size % 5]);
    FILE *t = std::fopen(path.c_str(), "wb");
    if (!t) std::abort();
    if (size) std::fwrite(data, 1, size, t);
    std::fclose(t);
    perftool::set_streams(sink, nullptr);
    // The shared reader's own lines go to standard output.
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    const char *argv[] = {"pacerate", "approveToken", "-af", path.c_str()};
    perftool::approveToken(4, argv, 0);
    return 0;
}
