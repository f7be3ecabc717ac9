// Template walks on arbitrary bytes: whole-template validation for every
// operation, nested wrap/unwrap templates, the set-attribute check, in-place
// value replacement and the user-attribute and curve template checks. The
// template lives in a buffer of exactly its length, so any read past it is
// caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "fuzz_input_file.h"
#include "key_attribute_reader.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"
#include "zym2_user_attrs.h"

namespace {

// The key the set-attribute check asks about: its class and type come from
// the input's first byte.
uint8_t g_kind = 0;

StatusCode fake_reader(uint32_t, uint64_t, uint32_t attr, uint8_t *buf, uint32_t *len) {
    if (*len < 2) return 129;
    buf[0] = static_cast<uint8_t>('0' + (attr == OBJ_ATTR_CLASS ? 2 + g_kind % 3 : g_kind % 4));
    buf[1] = '\n';
    *len = 2;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    zym2_key_attribute_reader = fake_reader;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint8_t kModes[] = {2, 4, 8, 16, 32, 64};
    g_kind = data[0];
    uint8_t mode = kModes[data[0] % sizeof kModes];
    std::vector<uint8_t> t(data + 1, data + size);
    uint32_t len = static_cast<uint32_t>(t.size());
    uint32_t count = 0;
    validate_template_from_user_ext(len, t.data(), &count, mode);
    validate_wrap_unwrap_template(OBJ_ATTR_UNWRAP_TEMPLATE, t.data(), len);
    validate_setAttribute_template(1, 2, count, t.data(), len);
    validate_user_attr_template(t.data(), len, &count);
    validate_config_pregen_cache_template(t.data(), len, &count);
    if (len >= 4) {
        // Replace the value of the id the input starts with by its last bytes.
        uint32_t id = get_be32(t.data());
        size_t n = data[0] % 16 < len ? data[0] % 16 : len;
        std::vector<uint8_t> value(t.end() - static_cast<long>(n), t.end());
        std::vector<uint8_t> copy = t;
        StatusCode rc = UpdateAttribute(copy.data(), len, id, value.data(),
                                        static_cast<uint32_t>(value.size()));
        // Only the first n value bytes of the first whole entry with that id
        // may change, and only when the call succeeded.
        size_t from = 0, to = 0;
        for (uint32_t off = 0; off + 8 <= len;) {
            uint32_t vlen = get_be32(t.data() + off + 4);
            if (vlen > len - off - 8) break;
            if (get_be32(t.data() + off) == id) {
                from = off + 8;
                to = rc == 0 ? from + n : from;
                break;
            }
            off += 8 + vlen;
        }
        for (size_t i = 0; i < len; ++i)
            if ((i < from || i >= to) && copy[i] != t[i]) std::abort();
    }
    return 0;
}
