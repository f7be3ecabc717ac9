// Wrapped-key blobs on arbitrary bytes: decoding (header, template walk,
// token rewrite, id search, size rules) and the blob template check. The
// blob lives in a buffer of exactly its length, so any read past it, or
// past the template into the wrapped key, is caught. Input: one selector
// byte (mechanism and token flag), then the blob.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input_file.h"
#include "zym2_wrap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kMechanisms[] = {4241, 4240, 4242, 9, 310, 4180, 4231, 1};
    uint32_t mechanism = kMechanisms[data[0] % 8];
    uint8_t token = (data[0] >> 3) & 1;
    std::vector<uint8_t> blob(data + 1, data + size);
    uint32_t len = static_cast<uint32_t>(blob.size());
    uint8_t *tmpl = nullptr;
    uint32_t t_len = 0, count = 0;
    uint32_t at = decodeTemplate(blob.data(), len, token, mechanism, &tmpl, &t_len, &count);
    if (at) {
        // What decodes lies inside the blob, with at least one wrapped byte.
        if (tmpl != blob.data() + 8 || uint64_t{t_len} + 8 != at || at >= len) std::abort();
        if (validateWrappedKeyTemplate(tmpl, t_len, count) != 0) std::abort();
    }
    if (len >= 4) {
        uint32_t n = blob[0];
        validateWrappedKeyTemplate(blob.data() + 4, len - 4, n);
    }
    return 0;
}
