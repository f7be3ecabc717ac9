// A template file of arbitrary contents read by read_template_file, then
// append_vendor_defined_attribute (and append_attribute) on the template it
// built, with a few sharing choices; the result must stay a whole template
// inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "fuzz_input_file.h"
#include "zym3_helpers.h"

namespace {

FuzzInputFile *g_file = nullptr;

struct Sharing {
    uint8_t users;
    uint8_t sessions;
    uint32_t m_value;
    uint8_t m_value2;
    uint64_t crt_len;
};

const Sharing kSharing[] = {
    {0, 0, 0, 0, 0},
    {3, 2, 2, 4, 640},
    {255, 255, 1, 1, 100000000000000ull},
};

// Entries must tile the length exactly.
void check_whole(const uint8_t *t, uint32_t len) {
    if (len > ZYM2_TEMPLATE_MAX) std::abort();
    uint32_t off = 0;
    while (off < len) {
        if (len - off < 8) std::abort();
        uint32_t n = get_be32(t + off + 4);
        if (n > len - off - 8) std::abort();
        off += 8 + n;
    }
}

void append_to(const uint8_t *built, uint32_t built_len, const Sharing &s) {
    // A copy per choice, in a buffer of exactly the size read_template_file
    // returns, so any write past it is caught.
    auto *buf = static_cast<uint8_t *>(std::malloc(ZYM3_TEMPLATE_FILE_BUFFER));
    if (!buf) std::abort();
    std::memcpy(buf, built, ZYM3_TEMPLATE_FILE_BUFFER);
    uint8_t *t = buf + ZYM2_TEMPLATE_HEADER_SIZE;
    uint32_t len = built_len - ZYM2_TEMPLATE_HEADER_SIZE;
    uint16_t users[255];
    uint32_t sessions[255];
    for (uint32_t i = 0; i < 255; ++i) {
        users[i] = static_cast<uint16_t>(i + 1);
        sessions[i] = 0xC0000000u | i;
    }
    const uint32_t before = len;
    StatusCode rc = append_vendor_defined_attribute(t, &len, users, s.users, sessions, s.sessions,
                                                    s.m_value, s.m_value2, s.crt_len);
    if (rc != 0 && len != before) std::abort();
    if (rc == 0) check_whole(t, len);
    rc = append_attribute(t, &len, OBJ_ATTR_UNWRAP_TEMPLATE, built, built_len);
    if (rc == 0) check_whole(t, len);
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    g_file = new FuzzInputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = g_file->set(data, size);
    uint8_t *built = nullptr;
    uint32_t len = 0;
    if (read_template_file(path, &built, &len) != 0) {
        if (built) std::abort();
        return 0;
    }
    if (!built) {
        if (len != 0) std::abort();
        return 0;
    }
    if (len < ZYM2_TEMPLATE_HEADER_SIZE || len > ZYM3_TEMPLATE_FILE_BUFFER ||
        get_be32(built + 8) != len)
        std::abort();
    check_whole(built + ZYM2_TEMPLATE_HEADER_SIZE, len - ZYM2_TEMPLATE_HEADER_SIZE);
    for (const Sharing &s : kSharing) append_to(built, len, s);
    std::free(built);
    return 0;
}
