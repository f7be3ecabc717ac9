// deriveSymKey's option scan over arbitrary words (the text split at
// blanks; "-pk" left out, since a peer file is read through the HSM), then
// the hex converters of "-encinfo", "-mackey" and a "-hex" label over the
// whole text. Every path frees what it allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "derive_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    std::vector<std::string> words{"Zym3Util", "deriveSymKey"};
    std::istringstream in(text);
    for (std::string w; in >> w && words.size() < 98;)
        if (w != "-pk") words.push_back(w);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    {
        keyutil::DeriveScan s;
        keyutil::scan_derive_options(static_cast<int>(argv.size()), argv.data(), &s);
        if (s.args.derive.fixed_input_len > text.size()) std::abort();
        keyutil::cleanup_deriveKeyArgs(&s);
    }
    uint8_t *out = nullptr;
    uint32_t len = 0;
    if (keyutil::derive_hex_value(text.c_str(), "odd", "failed", &out, &len) == 0 &&
        len > text.size() / 2)
        std::abort();
    std::free(out);
    return 0;
}
