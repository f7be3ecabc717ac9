// An arbitrary -i text: an accepted one gives (digits + 1) / 2 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wrapped_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<uint8_t> iv;
    int rc = keyutil::iv_from_text(text.c_str(), &iv);
    if (rc == 1 && (iv.empty() || iv.size() > (text.size() + 2) / 2)) std::abort();
    return 0;
}
