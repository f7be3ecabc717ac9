// Key readers of the configuration file (see config_keys.h).
#include "config_keys.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

namespace amberw {

// Turns entries of a parsed json-c object into fixed fields of a configuration record and prints a
// message for a bad one. Text keys are driven by StringKey rows that give the destination offset
// and capacity, so one reader serves different records. read_scard goes through the listener's
// settings in stages: enable, then port and address family, then ssl, and after a yes to ssl the
// rows of kScardKeys. A switch that is no or absent ends the walk with success; a bad value ends
// it with false, possibly with earlier fields already written.
KeyRead read_string_key(json_object *obj, const StringKey &k, void *record, const char *path) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, k.key, &v)) {
        if (!k.missing) return KeyRead::Absent;
        std::printf(k.missing, path);
        return KeyRead::Error;
    }
    const char *text = json_object_get_string(v);
    // A JSON null is present but yields no text, so it is stored as an empty string. A number or
    // boolean arrives here as its JSON text.
    if (!text) text = "";
    size_t len = std::strlen(text);
    // The terminator needs a byte too: with size 100, a value of 99 characters fits and one of 100
    // is refused, not cut.
    if (len >= k.size) {
        if (k.exact && len == k.size) {
            std::printf("%s\n", k.exact);
        } else if (k.arg == LenArg::Int) {
            std::printf(k.too_long, static_cast<int>(k.size));
        } else if (k.arg == LenArg::Long) {
            std::printf(k.too_long, static_cast<long>(k.size));
        } else {
            std::printf(k.too_long, static_cast<unsigned long>(k.size));
        }
        return KeyRead::Error;
    }
    std::memcpy(static_cast<char *>(record) + k.offset, text, len + 1);
    return KeyRead::Ok;
}

// The comparison is case-sensitive, so "Yes", a JSON true or a null come back as Bad. Absent is
// kept apart so that the caller can choose its own default.
YesNo read_yes_no(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v)) return YesNo::Absent;
    const char *text = json_object_get_string(v);
    if (text && std::strcmp(text, "yes") == 0) return YesNo::Yes;
    if (text && std::strcmp(text, "no") == 0) return YesNo::No;
    return YesNo::Bad;
}

namespace {

const StringKey kScardKeys[] = {
    {"certificate", offsetof(ScardListenerConfig, certificate), 100,
     "The key tag \"certificate\" is missing from %s in scard section\n",
     "\"certificate\" value should be less than %d characters\n", LenArg::Int, nullptr},
    {"pkey", offsetof(ScardListenerConfig, pkey), 100,
     "The key tag \"pkey\" is missing from %s in scard section\n",
     "\"pkey\" value should be less than %d characters\n", LenArg::Int, nullptr},
    {"ssl_ciphers", offsetof(ScardListenerConfig, ssl_ciphers), 5000, nullptr,
     "\"ssl_ciphers\" value should be less than %ldcharacters\n", LenArg::Long, nullptr},
};

bool read_scard_family(json_object *scard, ScardListenerConfig &out) {
    json_object *v = nullptr;
    // The ipv4 value is stored first, so an absent key keeps 2 and only "ipv6" changes it, to 10.
    out.address_family = 2;
    if (!json_object_object_get_ex(scard, "address_family", &v)) {
        std::printf("Falling back to ipv4 address family for dual factor client\n");
        return true;
    }
    const char *text = json_object_get_string(v);
    if (text && std::strcmp(text, "ipv6") == 0) {
        out.address_family = 10;
    } else if (!text || std::strcmp(text, "ipv4") != 0) {
        std::printf("Unsupported address_family for scard\n");
        return false;
    }
    return true;
}

}  // namespace

bool read_scard(json_object *root, ScardListenerConfig &out, const char *path) {
    json_object *scard = nullptr;
    if (!json_object_object_get_ex(root, "scard", &scard)) return true;
    YesNo enable = read_yes_no(scard, "enable");
    if (enable == YesNo::Bad) {
        std::printf("Error scard enable value should be yes/no\n ");
        return false;
    }
    if (enable != YesNo::Yes) return true;
    out.enable = 1;
    json_object *port = nullptr;
    if (json_object_object_get_ex(scard, "port", &port)) {
        // Checked at 64 bits before narrowing: 4294967297 would otherwise turn into port 1. Text
        // that is not a number reads as 0 and is refused as well.
        int64_t p = json_object_get_int64(port);
        if (p < 1 || p > 65535) {
            std::printf("Invalid Port Number '%d' for scard\n", static_cast<int>(p));
            return false;
        }
        out.port = static_cast<int32_t>(p);
    }
    if (!read_scard_family(scard, out)) return false;
    YesNo ssl = read_yes_no(scard, "ssl");
    if (ssl == YesNo::Bad) {
        std::printf("Error scard ssl value should be yes/no\n");
        return false;
    }
    // Without ssl the certificate and key are not asked for, so their absence is no error.
    if (ssl != YesNo::Yes) return true;
    out.ssl = 1;
    for (const StringKey &k : kScardKeys) {
        KeyRead r = read_string_key(scard, k, &out, path);
        if (r == KeyRead::Error) return false;
        json_object *v = nullptr;
        if (r == KeyRead::Ok && std::strcmp(k.key, "ssl_ciphers") == 0 &&
            json_object_object_get_ex(scard, "ssl_ciphers", &v))
            out.ciphers_set = is_default_ssl_ciphers_set(v) ? 0 : 1;
    }
    return true;
}

}  // namespace amberw
