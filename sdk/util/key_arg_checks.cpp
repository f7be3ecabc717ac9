// Argument checks the key API shares (classes, types, hash and counter
// widths, KDF types, M values), block padding and the device bits of
// session handles. Pure functions; any thread.
#include <cstdio>

#include "zym2_helpers.h"

// Tests raw integer arguments against fixed sets or ranges and keeps no state, so calls may come
// in any order. The KDF functions share one numbering: codes 7 to 11 are the ones is_HKDF_kdf
// accepts and get_hash_size_from_kdf_type maps to a digest size. The padding functions use blocks
// in which each pad byte holds the pad length.
extern "C" bool validate_key_class_arg(uint32_t key_class) {
    return key_class == 2 || key_class == 3 || key_class == 4 || key_class == 0xFFFFFFFFU;
}

extern "C" bool validate_key_type_arg(uint32_t key_type) {
    switch (key_type) {
        case 0:
        case 1:
        case 3:
        case 16:
        case 18:
        case 19:
        case 21:
        case 31:
        case 0xFFFFFFFFU:
            return true;
        default:
            return false;
    }
}

extern "C" bool is_valid_hashlen(uint32_t len) {
    // Only the low 16 bits are judged, so 0x10020 passes as 32; 0 passes too.
    switch (len & 0xFFFF) {
        case 0:
        case 16:
        case 20:
        case 28:
        case 32:
        case 48:
        case 64:
            return true;
        default:
            return false;
    }
}

extern "C" bool is_valid_counter_width(uint32_t width) {
    return width == 8 || width == 16 || width == 24 || width == 32;
}

extern "C" bool is_HKDF_kdf(uint32_t kdf) {
    return kdf >= 7 && kdf <= 11;
}

extern "C" bool is_wrap_kdf_require_salt(uint32_t kdf) {
    // Code 0 and everything above 6 count as needing a salt, including codes beyond the HKDF range
    // such as 99.
    return kdf < 1 || kdf > 6;
}

extern "C" uint32_t get_hash_size_from_kdf_type(uint32_t kdf) {
    switch (kdf) {
        case 7:
            return 20;
        case 8:
            return 28;
        case 9:
            return 32;
        case 10:
            return 48;
        case 11:
            return 64;
        default:
            return 0;
    }
}

extern "C" uint32_t validate_usekey_mvalue(uint8_t use_key, uint32_t manage_key) {
    const uint32_t kMaxUseKeyM = 8;
    // A zero USE_KEY value passes only when the low byte of manage_key is zero as well.
    if ((use_key >= 1 && use_key <= kMaxUseKeyM) || (use_key == 0 && (manage_key & 0xFF) == 0))
        return 0;
    std::printf("\n Error: Valid range for USE_KEY m_value is 1..%d \r\n", kMaxUseKeyM);
    return ZYM2_HSM_UNCLASSIFIED;
}

extern "C" uint32_t add_padding(uint8_t *buf, uint32_t n) {
    if (!buf) {
        std::printf("Null parameters are passed");
        return 0;
    }
    // n is the pad length, not the data length, and buf points to where the pad starts.
    uint8_t pad = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < pad; ++i) buf[i] = pad;
    return pad;
}

extern "C" StatusCode verify_and_remove_aes_padding(const uint8_t *data, uint32_t *len) {
    if (!data || !len) {
        std::printf("Null parameters are passed");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    // Empty input yields 0, which the range check refuses, so data[-1] is not read.
    uint32_t n = *len ? data[*len - 1] : 0;
    // The pad can never be longer than the data that carries it.
    if (n < 1 || n > 8 || n > *len) {
        std::printf("invalid aes pad data len %d\n", static_cast<int32_t>(n));
        return ZYM2_HSM_INVALID_PARAMS;
    }
    // With *len 16 and a last byte of 3, bytes 13 to 15 must all be 3 and *len becomes 13. A
    // refusal leaves *len unchanged.
    for (uint32_t i = *len - n; i < *len; ++i) {
        if (data[i] != n) {
            std::printf("invalid pad data %s\n", "verify_and_remove_aes_padding");
            return ZYM2_HSM_INVALID_PARAMS;
        }
    }
    *len -= n;
    return ZYM2_SUCCESS;
}

extern "C" void remove_dev_id_from_session_handle_list(uint32_t *handles, uint32_t count) {
    if (!handles) return;
    // Clears the top two bits: 0xC0000005 becomes 5.
    for (uint32_t i = 0; i < count; ++i) handles[i] &= 0x3FFFFFFFU;
}
