// Reader of the configuration file: the "servers" entries and the "scard"
// object, key by key in a fixed order; the first error prints one message
// and refuses the whole file. Runs once, on the main thread, before any
// other thread exists.
#include "mgmt_config.h"

#include <json-c/json.h>
#include <openssl/objects.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "addr_helpers.h"
#include "config_keys.h"
#include "e2e_codec.h"

namespace amberw {

// Stays all zero until a whole file has been accepted, so count is 0 after a refusal.
MgmtUtilConfig conf;
char config_file[kConfigPathMax];

namespace {

constexpr int kDefaultNonce = 128;
constexpr int kDefaultCurveNid = 415;  // prime256v1
constexpr const char *kDefaultE2eSuite = "ECDHE-RSA-AES256-GCM-SHA384";

// Server keys held as plain text, in the order they are read (hostname,
// ports and the e2e keys have rules of their own).
const StringKey kTlsKeys[] = {
    {"certificate", offsetof(ServerConfig, certificate), 100,
     "The key tag \"certificate\" is missing from %s\n",
     "\"certificate\" value should be less than %d characters\n", LenArg::Int, nullptr},
    {"pkey", offsetof(ServerConfig, pkey), 100, "The key tag \"pkey\" is missing from %s\n",
     "\"pkey\" value should be less than %d characters\n", LenArg::Int, nullptr},
    {"CAfile", offsetof(ServerConfig, CAfile), 100, "The key tag \"CAfile\" is missing from %s\n",
     "\"CAfile\" value should be less than %d characters\n", LenArg::Int, nullptr},
    {"CApath", offsetof(ServerConfig, CApath), 500, "The key tag \"CApath\" is missing from %s\n",
     "\"CApath\" value should be less than %d characters\n", LenArg::Int, nullptr},
};

// The null in place of a missing-key text goes with an optional key: read_tls_keys accepts Absent
// here. The size must match the ssl_ciphers field, and LenArg must match the conversion in the
// message, here %ld with Long.
const StringKey kSslCiphers = {"ssl_ciphers",
                               offsetof(ServerConfig, ssl_ciphers),
                               5000,
                               nullptr,
                               "\"ssl_ciphers\" value should be less than %ldcharacters\n",
                               LenArg::Long,
                               nullptr};

// This key is mandatory: read_owner_cert refuses whatever is not Ok, so it carries a missing-key
// text, unlike the optional keys.
const StringKey kOwnerCertKey = {
    "owner_cert_path",
    offsetof(ServerConfig, owner_cert_path),
    501,
    "The key tag \"ownerCertificate\" for e2e verificationis missing from %s\n",
    "\"owner_cert_path\" value should be less than %ldcharacters\n",
    LenArg::Long,
    "Error copying owner_cert_path"};

// An over-long path would leave mutual authentication silently off: such a
// value refuses the file like every other over-long value.
const StringKey kMutualKeys[] = {
    {"e2e_mutual_auth_cert_path", offsetof(ServerConfig, e2e_mutual_auth_cert_path), 501, nullptr,
     "\"e2e_mutual_auth_cert_path\" value should be less than %lu characters\n", LenArg::ULong,
     "Error copying e2e_mutual_auth_cert_path"},
    {"e2e_mutual_auth_pkey", offsetof(ServerConfig, e2e_mutual_auth_pkey), 501, nullptr,
     "\"e2e_mutual_auth_pkey\" value should be less than %lu characters\n", LenArg::ULong,
     "Error copying e2e_mutual_auth_pkey"},
};

// The text is first copied into the entry and then checked there, so the check sees exactly what
// later code will use. The address family found is dropped; only the verdict matters.
bool read_hostname(json_object *entry, ServerConfig &s, const char *path) {
    const StringKey key = {"hostname",
                           offsetof(ServerConfig, hostname),
                           129,
                           "\"hostname\" is missing from %s\n",
                           "\"hostname\" value should be less than %ld characters\n",
                           LenArg::Long,
                           nullptr};
    if (read_string_key(entry, key, &s, path) != KeyRead::Ok) return false;
    uint16_t family = 0;
    if (!validate_ip_and_get_addr_fam(s.hostname, sizeof s.hostname, &family)) {
        std::printf("Invalid hostname in the server config\n");
        return false;
    }
    return true;
}

bool read_port(json_object *entry, ServerConfig &s, const char *path) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(entry, "port", &v)) {
        std::printf("Server \"port\" is missing from %s\n", path);
        return false;
    }
    // The range is tested on the 64-bit value before it is narrowed. Narrowed first, 4294967297
    // would become 1 and pass. Text that is not a number converts to 0 and is refused as well.
    int64_t port = json_object_get_int64(v);
    if (port < 1 || port > 65535) {
        std::printf("Invalid port number '%d' in the server config. (range 1 - 65535)\n",
                    static_cast<int>(port));
        return false;
    }
    s.port = static_cast<int32_t>(port);
    return true;
}

// TLS is the default: only an explicit no turns it off, and a missing server_ssl leads to the TLS
// branch. That branch makes the certificate, key and CA entries mandatory, while the no branch
// returns without reading them.
bool read_tls_keys(json_object *entry, ServerConfig &s, const char *path) {
    YesNo ssl = read_yes_no(entry, "server_ssl");
    if (ssl == YesNo::Bad) {
        std::printf("Error server_ssl value should be yes/no\n");
        return false;
    }
    if (ssl == YesNo::No) {
        std::printf(
            "\n\n*******Non-SSL connection to the kst-servers is an Experimental*********\n");
        s.server_ssl = 0;
        return true;
    }
    s.server_ssl = 1;
    // The table order decides which message is printed when several keys are wrong, as the loop
    // stops at the first one.
    for (const StringKey &k : kTlsKeys)
        if (read_string_key(entry, k, &s, path) != KeyRead::Ok) return false;
    json_object *ciphers = nullptr;
    KeyRead r = read_string_key(entry, kSslCiphers, &s, path);
    if (r == KeyRead::Error) return false;
    // ciphers_set stays 0 from the zeroed entry when the key is absent, and is also 0 for an empty
    // or default value. It is 1 only when the file names a list of its own.
    if (r == KeyRead::Ok && json_object_object_get_ex(entry, "ssl_ciphers", &ciphers))
        s.ciphers_set = is_default_ssl_ciphers_set(ciphers) ? 0 : 1;
    return true;
}

// The certificate path is looked up in the e2e_encryption object if there is one, otherwise in the
// server entry itself. There is no fallback between them: once the object exists, a path placed
// beside it is not seen.
bool read_owner_cert(json_object *entry, ServerConfig &s, const char *path) {
    json_object *e2e = nullptr, *source = entry, *flag = nullptr;
    if (json_object_object_get_ex(entry, "e2e_encryption", &e2e) &&
        json_object_is_type(e2e, json_type_object)) {
        source = e2e;
        // The flag is reported but has no effect, since e2e_enabled is set to 1 for every entry
        // that gets through this method.
        if (json_object_object_get_ex(e2e, "enable", &flag))
            std::printf("Ignoring E2E enable flag in the configuration file\n");
    }
    if (read_string_key(source, kOwnerCertKey, &s, path) != KeyRead::Ok) return false;
    s.e2e_enabled = 1;
    return true;
}

// A missing key is not an error here: it gives 128 and a notice. A value that is present but out
// of range refuses the file instead of falling back to the default.
bool read_nonce_size(json_object *entry, ServerConfig &s, const char *path, int index) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(entry, "nonce_size", &v)) {
        std::printf(
            "The key tag \"nonce_size\" is missing from %s. Using the default nonce size "
            "%d for server %i\n",
            path, kDefaultNonce, index);
        s.nonce_size = kDefaultNonce;
        return true;
    }
    int64_t n = json_object_get_int64(v);
    // Accepts 4 and the multiples of 8 from 8 to 128. So 4 and 16 pass, 12 fails on the remainder
    // and 136 fails on the upper bound. What passes also fits the 16-bit field.
    if (n != 4 && (n < 8 || n > 128 || n % 8 != 0)) {
        std::printf(
            "Invalid nonce_size '%d' in the server config, value should be either %d or "
            "multiple of 8 in the range %d - %d\n",
            static_cast<int>(n), 4, 4, 128);
        return false;
    }
    s.nonce_size = static_cast<uint16_t>(n);
    return true;
}

// Settles the suite first and the curve second, because the curve key is read only for an ECDHE
// suite.
bool read_e2e_suite(json_object *entry, ServerConfig &s, const char *path) {
    const StringKey key = {"e2e_ciphers",
                           offsetof(ServerConfig, e2e_ciphers),
                           100,
                           nullptr,
                           "\"e2e_ciphers\" value should be less than %ldcharacters\n",
                           LenArg::Long,
                           nullptr};
    KeyRead r = read_string_key(entry, key, &s, path);
    if (r == KeyRead::Error) return false;
    json_object *v = nullptr;
    // An absent key, an empty value and one beginning with "default" all end in the built-in
    // suite, which overwrites whatever was copied. Only a suite named in the file goes through the
    // validity check.
    if (r == KeyRead::Absent ||
        (json_object_object_get_ex(entry, "e2e_ciphers", &v) && is_default_ssl_ciphers_set(v))) {
        std::snprintf(s.e2e_ciphers, sizeof s.e2e_ciphers, "%s", kDefaultE2eSuite);
    } else if (!is_valid_e2e_cipher_suite(s.e2e_ciphers)) {
        std::printf("Invalid e2e_ciphers configured\n");
        return false;
    }
    // Set before the early returns below, so an accepted entry has a curve even when its suite
    // does not use one or the file names none.
    s.e2e_curve_nid = kDefaultCurveNid;
    if (!is_e2e_ecdhe_cipher(s.e2e_ciphers)) return true;
    char curve[100] = {};
    // The offset is 0 because the value goes into the local buffer passed as the base, not into
    // ServerConfig. The limit of 100 must stay equal to that buffer's size.
    const StringKey curve_key = {"e2e_named_curveid",
                                 0,
                                 100,
                                 nullptr,
                                 "\"e2e_named_curveid\" value should be less than %ldcharacters\n",
                                 LenArg::Long,
                                 nullptr};
    r = read_string_key(entry, curve_key, curve, path);
    if (r == KeyRead::Error) return false;
    if (r == KeyRead::Absent) return true;
    // Expects an OpenSSL short name: "prime256v1" gives 415 and "secp384r1" gives 715, while a
    // NIST name such as "P-256" is not a short name and is refused.
    int nid = OBJ_sn2nid(curve);
    if (nid == NID_undef) {
        std::printf("Invalid e2e_named_curveid configured\n");
        return false;
    }
    s.e2e_curve_nid = nid;
    return true;
}

// Both keys may be absent, so only Error stops the loop.
bool read_mutual_auth(json_object *entry, ServerConfig &s, const char *path) {
    for (const StringKey &k : kMutualKeys)
        if (read_string_key(entry, k, &s, path) == KeyRead::Error) return false;
    // Certificate and key must be given together or not at all. An empty value counts as not
    // given, so a certificate path beside an empty key path refuses the file.
    if ((s.e2e_mutual_auth_cert_path[0] != 0) != (s.e2e_mutual_auth_pkey[0] != 0)) {
        std::printf("Failed to read one of e2e_mutual_auth_cert_path/e2e_mutual_auth_pkey\n");
        return false;
    }
    return true;
}

// One element of "servers"; a disabled element is not read any further.
bool read_server(json_object *entry, ServerConfig &s, const char *path, int index) {
    YesNo enable = read_yes_no(entry, "enable");
    if (enable == YesNo::Bad) {
        std::printf("Error server enable value should be yes/no \n ");
        return false;
    }
    // A missing enable key also means disabled. The element then stays all zero yet keeps its
    // slot, so an index in conf.servers equals the position in the file.
    if (enable != YesNo::Yes) return true;
    s.enable = 1;
    s.pek_to_server = 1;
    // The chain stops at the first reader that fails, so a bad entry prints one reason. The order
    // is therefore the order in which errors are reported.
    return read_hostname(entry, s, path) && read_port(entry, s, path) &&
           read_tls_keys(entry, s, path) && read_owner_cert(entry, s, path) &&
           read_nonce_size(entry, s, path, index) && read_e2e_suite(entry, s, path) &&
           read_mutual_auth(entry, s, path);
}

bool read_servers(json_object *root, MgmtUtilConfig &out, const char *path) {
    json_object *servers = nullptr;
    if (!json_object_object_get_ex(root, "servers", &servers) ||
        !json_object_is_type(servers, json_type_array)) {
        std::printf(" Key Tag servers is missing in config file\n");
        return false;
    }
    size_t n = json_object_array_length(servers);
    // Must come before the loop, which writes to out.servers by index. A file with 33 entries is
    // refused as a whole rather than cut to 32, and disabled elements count too.
    if (n > static_cast<size_t>(kMaxServers)) {
        std::printf("Too many servers in %s: at most %d entries are supported\n", path,
                    kMaxServers);
        return false;
    }
    // Counts all elements, enabled or not, so users of conf have to test enable for each slot.
    out.count = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i)
        if (!read_server(json_object_array_get_idx(servers, i), out.servers[i], path,
                         static_cast<int>(i)))
            return false;
    return true;
}

}  // namespace

// A JSON null yields no text and is treated as default. Only the first seven characters are
// compared, so "default:x" counts as default too, while "Default" does not.
int is_default_ssl_ciphers_set(json_object *value) {
    const char *text = json_object_get_string(value);
    return !text || text[0] == 0 || std::strncmp(text, "default", 7) == 0;
}

// family may be null when only the verdict is wanted, and it is left untouched when the result is
// 0.
int get_addr_type(const char *text, uint16_t *family) {
    uint16_t f = 0;
    if (!get_addr_fam(text, &f)) return 0;
    if (family) *family = f;
    return 1;
}

int parse_config(const char *path) {
    // Cleared before the first check, so each error return below leaves conf empty.
    std::memset(&conf, 0, sizeof conf);
    // Keeping the length under the buffer size means the copy into config_file is never cut short.
    if (!path || std::strlen(path) >= static_cast<size_t>(kConfigPathMax)) {
        std::printf("Len of the config file name %s shouldbe less than %d characters\n",
                    path ? path : "", kConfigPathMax);
        return -1;
    }
    std::snprintf(config_file, sizeof config_file, "%s", path);
    json_object *root = json_object_from_file(path);
    // A file that cannot be opened or parsed gives null, and one whose top level is not an object
    // is refused with the same message.
    if (!root || !json_object_is_type(root, json_type_object)) {
        std::printf("The JSON format of the file %s got corrupted.\n", path);
        if (root) json_object_put(root);
        return -1;
    }
    // Parsed into a separate object, so that conf never holds part of a file. It is on the heap
    // because 32 entries take over 200 KB. The zeroing matters: the readers leave absent optional
    // fields untouched and later tests rely on them being 0.
    auto parsed = std::make_unique<MgmtUtilConfig>();
    std::memset(parsed.get(), 0, sizeof *parsed);
    bool ok = read_servers(root, *parsed, path) && read_scard(root, parsed->scard, path);
    // Releases the whole JSON tree. The parsed values live in the structure's own arrays, so
    // nothing in it points into the tree.
    json_object_put(root);
    if (!ok) return -1;
    conf = *parsed;
    return 0;
}

}  // namespace amberw
