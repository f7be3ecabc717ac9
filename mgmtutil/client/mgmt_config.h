// The management utility's configuration: up to 32 server entries and the
// smart-card listener's settings, read once from the JSON file named on the
// command line. Written before any thread starts, read-only afterwards.
#ifndef AMBERW_MGMT_CONFIG_H
#define AMBERW_MGMT_CONFIG_H

#include <cstdint>

struct json_object;

namespace amberw {

constexpr int kMaxServers = 32;
constexpr int kConfigPathMax = 500;
// Long enough for every address text the parser accepts (an IPv6 address
// in its canonical form), so that no accepted server is refused later.
constexpr int kServerNameSize = 46;

struct ServerConfig {
    char name[kServerNameSize];  // filled when the server is connected
    char hostname[129];
    char certificate[100];
    char pkey[100];
    char CAfile[100];
    char CApath[500];
    char ssl_ciphers[5000];
    uint32_t ciphers_set;
    uint32_t e2e_enabled;
    char owner_cert_path[501];
    char e2e_ciphers[100];
    int32_t e2e_curve_nid;
    char e2e_mutual_auth_cert_path[501];
    char e2e_mutual_auth_pkey[501];
    uint32_t server_ssl;
    int32_t port;
    uint32_t enable;
    uint8_t pek_to_server;
    uint16_t nonce_size;
};

struct ScardListenerConfig {
    uint32_t enable;
    int32_t port;
    uint32_t ssl;
    char certificate[100];
    char pkey[100];
    char ssl_ciphers[5000];
    uint32_t ciphers_set;
    uint16_t address_family;
};

struct MgmtUtilConfig {
    ServerConfig servers[kMaxServers];
    int32_t count;
    ScardListenerConfig scard;
};

extern MgmtUtilConfig conf;
extern char config_file[kConfigPathMax];

// Fills conf and config_file from the file; 0, or -1 after printing the
// reason (conf is then all zero: a file is never half accepted).
int parse_config(const char *path);

// 1 when a cipher value is empty or begins with "default".
int is_default_ssl_ciphers_set(json_object *value);

// 1 with family 2 (IPv4) or 10 (IPv6) for an address text of that kind.
int get_addr_type(const char *text, uint16_t *family);

}  // namespace amberw

#endif
