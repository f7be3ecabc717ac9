// The token printers on arbitrary bytes, sizes and counts: a token file's
// bytes for Zym2PrintToken, a token list page for Zym2PrintTokenInfo2 and
// Zym2PrintTokenInfo3. The first 9 bytes choose the printer, the validity
// flag, the count and the first index; the rest is the buffer, exactly as
// long as the size the printer is told.
#include <cstdint>
#include <vector>

#include "fuzz_input_file.h"
#include "zym2_users.h"

namespace {

constexpr size_t kHead = 9;

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHead) return 0;
    const uint8_t mode = data[0];
    const uint32_t count = (uint32_t{data[1]} << 8) | data[2];
    const uint32_t first = be32(data + 3);
    std::vector<uint8_t> buf(data + kHead, data + size);
    const uint32_t len = static_cast<uint32_t>(buf.size());
    switch (mode % 4) {
        case 0:
            Zym2PrintToken(buf.data(), len, (mode >> 2) & 1);
            break;
        case 1:
            Zym2PrintTokenInfo2(buf.data(), len, count, first);
            break;
        case 2:
            Zym2PrintTokenInfo3(buf.data(), len, count, first);
            break;
        default:
            Zym2PrintTokenInfo(buf.data(), len, count);
            break;
    }
    return 0;
}
