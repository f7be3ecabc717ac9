// An arbitrary script file read line by line: each line stays within the
// limit, holds no CR, and the reader reaches the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line_input.h"
#include "shell_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f && size == 0) return 0;
    if (!f) std::abort();
    char buf[keyutil::kLineLimit];
    size_t lines = 0;
    for (;;) {
        int end = keyutil::read_script_line(f, buf, sizeof buf);
        size_t n = std::strlen(buf);
        if (n >= keyutil::kLineLimit || std::memchr(buf, '\r', n)) std::abort();
        if (end) break;
        if (++lines > size) std::abort();  // every line consumed at least its line feed
    }
    std::fclose(f);
    return 0;
}
