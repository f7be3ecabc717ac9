// Key templates in the key API's encoding for the SDK applications the
// end-to-end tests run, and an AES-256 key made with one: a token key
// (replicated to every node) or a session key. Header only.
#ifndef AW_TESTS_SDK_AES_KEY_H
#define AW_TESTS_SDK_AES_KEY_H

#include <cstdint>
#include <string>
#include <vector>

#include "zym2_keygen.h"

namespace aw {

// Template entries as the key API takes them: {id; length; value}, big-endian.
struct Tmpl {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    Tmpl &raw(uint32_t id, const std::string &v) {
        for (uint32_t w : {id, static_cast<uint32_t>(v.size())})
            for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        bytes.insert(bytes.end(), v.begin(), v.end());
        ++count;
        return *this;
    }
    Tmpl &num(uint32_t id, long v) { return raw(id, std::to_string(v) + "\n"); }
    Tmpl &flag(uint32_t id, bool v) { return raw(id, std::string(1, v ? '1' : '0') + '\0'); }
};

inline StatusCode aes_key(uint32_t session, bool token, uint64_t *handle) {
    constexpr uint32_t kMechAes = 4224;
    Tmpl t;
    t.num(0x0, 4).num(0x100, 31).num(0x1, token ? 1 : 0).raw(0x171, "1\n");
    t.flag(0x104, true).flag(0x105, true).flag(0x106, true).flag(0x107, true);
    t.flag(0x2, true).flag(0x103, true).flag(0x162, true).num(0x161, 32);
    return Zym2GenerateKeyWithTemplateCommon(
        session, kMechAes, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), t.count, handle,
        nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace aw

#endif
