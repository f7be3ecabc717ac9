// Host key unwrap of any blob under any key and initial value, and, through
// a key wrap made here, of any plaintext, so that the pad check of
// mechanism 4242 sees every last-byte value. The output never passes its
// room (guard bytes checked), a failure leaves length 0 and no plaintext,
// and a success wraps back to the same blob.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_key_wrap.h"
#include "zym2_host_crypto.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardLen = 16;

// First byte: bits 0-1 key length (16, 24, 32, or any from the next byte),
// bit 2 mechanism 4242 (else 4241), bit 3 an initial value follows the
// key, bit 4 the rest is a plaintext to wrap with RFC 3394 first.
struct Input {
    uint32_t key_len;
    uint32_t mech;
    bool plaintext;
    const uint8_t *key;
    const uint8_t *iv;
    std::vector<uint8_t> blob;
};

bool parse(const uint8_t *data, size_t size, Input *in) {
    if (size < 2) return false;
    uint8_t mode = data[0];
    static const uint32_t kKeyLens[] = {16, 24, 32};
    in->key_len = (mode & 3) < 3 ? kKeyLens[mode & 3] : data[1] % 40u;
    in->mech = mode & 4 ? ZYM2_MECH_AES_KEY_WRAP_PKCS5 : ZYM2_MECH_AES_KEY_WRAP_PAD;
    in->plaintext = (mode & 16) != 0;
    size_t off = 2, iv_len = mode & 8 ? 8 : 0;
    if (size < off + in->key_len + iv_len) return false;
    in->key = data + off;
    off += in->key_len;
    in->iv = iv_len ? data + off : nullptr;
    off += iv_len;
    in->blob.assign(data + off, data + size);
    return true;
}

bool all_equal(const uint8_t *p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in;
    if (!parse(data, size, &in)) return 0;
    bool valid_key = in.key_len == 16 || in.key_len == 24 || in.key_len == 32;
    if (in.plaintext) {
        // Only a plaintext that RFC 3394 can wrap makes a blob of it.
        if (!valid_key || in.mech != ZYM2_MECH_AES_KEY_WRAP_PKCS5) return 0;
        std::vector<uint8_t> wrapped(in.blob.size() + 8);
        uint32_t n = 0;
        const uint8_t *iv = in.iv ? in.iv : default_kw_iv;
        if (hostcrypto::aes_kw(true, in.key, in.key_len, iv, in.blob.data(),
                               static_cast<uint32_t>(in.blob.size()), wrapped.data(),
                               &n) != ZYM2_SUCCESS)
            return 0;
        wrapped.resize(n);
        in.blob.swap(wrapped);
    }

    auto len = static_cast<uint32_t>(in.blob.size());
    std::vector<uint8_t> out(len + kGuardLen, kGuard);
    uint32_t out_len = 0xFFFF;
    StatusCode rc = unwrap_key_on_host(0, len, in.blob.data(), in.key_len, in.key, &out_len,
                                       out.data(), in.iv, in.mech);
    if (!all_equal(out.data() + len, kGuardLen, kGuard)) std::abort();
    if (rc != ZYM2_SUCCESS) {
        if (out_len != 0) std::abort();
        // What a failed pad check or a failed RFC 5649 check unwrapped is
        // wiped (a plaintext-mode blob always passes RFC 3394).
        bool sized = len % 8 == 0 && len >= 16;
        if (valid_key && in.plaintext && !all_equal(out.data(), len - 8, 0)) std::abort();
        if (valid_key && sized && in.mech == ZYM2_MECH_AES_KEY_WRAP_PAD &&
            !all_equal(out.data(), len, 0))
            std::abort();
        return 0;
    }
    if (!valid_key || out_len > len) std::abort();

    // A success is the one plaintext that wraps to this blob.
    if (out_len + (8 - out_len % 8) > ZYM2_HOST_WRAP_MAX_PADDED) return 0;
    std::vector<uint8_t> again(out_len + 16);
    uint32_t again_len = 0;
    if (wrap_key_on_host(0, out_len, out.data(), in.key_len, in.key, &again_len, again.data(),
                         in.iv, in.mech) != ZYM2_SUCCESS)
        std::abort();
    if (again_len != len || std::memcmp(again.data(), in.blob.data(), len) != 0) std::abort();
    return 0;
}
