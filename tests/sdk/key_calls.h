// The key calls the round-trip tests share whatever road the SDK takes
// (the direct build to a node, the client build through the daemon):
// records of common keys, generation, attribute reads and the public-key
// export, each expecting success. Static helpers only.
#ifndef KEY_CALLS_H
#define KEY_CALLS_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host_crypto.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"

namespace keytrip {

using simtest::Bytes;
using simtest::HostBytes;
using simtest::HostKey;

struct KeyCalls {
    // A record of a secret key: token, extractable, with the shell's
    // default usage.
    static KeyGenArgs secret(uint32_t session, uint32_t key_type, uint32_t size,
                             const char *label = "k") {
        KeyGenArgs a{};
        a.session = session;
        KeyAttrSet &s = a.attrs;
        s.key_class = KEY_CLASS_SECRET;
        s.key_type = key_type;
        s.value_len = size;
        s.label = label;
        s.label_len = static_cast<uint32_t>(std::strlen(label));
        unset_flags(s);
        default_attributes(&s);
        return a;
    }
    // A record of a key pair; `bits` is the modulus or the curve NID.
    static KeyGenArgs pair(uint32_t session, uint32_t key_type, uint32_t bits) {
        KeyGenArgs a{};
        a.session = session;
        KeyAttrSet &pub = a.attrs;
        pub.key_type = key_type;
        pub.key_class = KEY_CLASS_PUBLIC;
        if (key_type == KEY_TYPE_EC)
            pub.curve_id = bits;
        else
            pub.modulus_bits = bits;
        pub.public_exponent = key_type == KEY_TYPE_RSA ? 65537 : 0;
        pub.label = "pub";
        pub.label_len = 3;
        pub.manage_m_value = 1;
        pub.use_key_m_value = 1;
        unset_flags(pub);
        copy_public_attr_to_priv_attr(&a);
        a.private_attrs.key_class = KEY_CLASS_PRIVATE;
        a.private_attrs.curve_id = pub.curve_id;
        a.private_attrs.label = "priv";
        a.private_attrs.label_len = 4;
        a.private_attrs.splittable = a.private_attrs.is_split = 0xFF;
        a.private_attrs.ext_attr1 = 0xFF;
        default_attributes(&pub);
        default_attributes(&a.private_attrs);
        return a;
    }
    static void unset_flags(KeyAttrSet &s) {
        s.token = 1;
        s.extractable = 1;
        s.splittable = 0xFF;
        s.is_split = 0xFF;
        s.ext_attr1 = 0xFF;
    }

    // Generates and returns the handle(s), expecting success.
    static uint64_t generate(KeyGenArgs a) {
        EXPECT_EQ(ZymGenerateKey(&a), 0u) << "type " << a.attrs.key_type;
        return a.new_handle;
    }
    static std::pair<uint64_t, uint64_t> generate_pair(KeyGenArgs a) {
        EXPECT_EQ(ZymGenerateKeyPair(&a), 0u) << "type " << a.attrs.key_type;
        return {a.new_handle, a.private_handle};
    }

    // One attribute as 19 answers it, and the whole list of 34.
    static Bytes attribute(uint32_t session, uint64_t key, uint32_t id) {
        uint8_t buf[4096];
        uint32_t len = sizeof buf;
        EXPECT_EQ(Zym2GetAttribute(session, key, id, buf, &len), 0u)
            << "attribute 0x" << std::hex << id;
        return Bytes(buf, buf + (len <= sizeof buf ? len : 0));
    }
    static std::string text_attribute(uint32_t session, uint64_t key, uint32_t id) {
        Bytes v = attribute(session, key, id);
        return std::string(v.begin(), v.end());
    }
    // 34's list: a 12-byte header, then the entries.
    static std::map<uint32_t, Bytes> attribute_list(uint32_t session, uint64_t key) {
        uint8_t buf[8192];
        uint32_t len = sizeof buf;
        std::map<uint32_t, Bytes> m;
        EXPECT_EQ(Zym2GetAllAttributes(session, key, buf, &len), 0u);
        if (len < 32 || len - 20 > sizeof buf) return m;
        uint32_t size = len - 20;
        for (uint32_t at = 12; at + 8 <= size;) {
            uint32_t id = get_be32(buf + at), n = get_be32(buf + at + 4);
            if (n > size - at - 8) break;
            m[id] = Bytes(buf + at + 8, buf + at + 8 + n);
            at += 8 + n;
        }
        return m;
    }

    // The public key as 31 exports it.
    static Bytes exported(uint32_t session, uint64_t key) {
        uint8_t buf[2048];
        uint32_t len = sizeof buf;
        EXPECT_EQ(Zym2ExportPublicKey(session, key, buf, &len), 0u);
        return Bytes(buf, buf + (len <= sizeof buf ? len : 0));
    }

    static uint32_t be32(const Bytes &b, size_t at) { return get_be32(b.data() + at); }
    static uint32_t get_be32(const uint8_t *p) {
        return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
};

}  // namespace keytrip

#endif
