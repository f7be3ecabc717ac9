// An arbitrary wrapped-key file through the split for every mechanism
// index, form and tag size: the parts lie inside the file, cover it, and
// join back into it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wrapped_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > keyutil::kWrapOutputLen) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    for (int index = -1; index <= keyutil::kMaxWrapIndex + 1; ++index)
        for (bool bare : {false, true})
            for (uint32_t tag : {8u, 12u, 16u}) {
                keyutil::WrapFileParts p;
                if (!keyutil::split_wrapped_file(index, bare, tag, data, len, &p)) continue;
                if (uint64_t{p.iv_len} + p.data_len + p.tag_len != len || p.data_len == 0)
                    std::abort();
                if (p.data < data || p.data + p.data_len > data + len) std::abort();
                if (p.tag && p.tag + p.tag_len != data + len) std::abort();
                auto back = keyutil::join_wrapped_file(index, bare, p);
                if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
            }
    return 0;
}
