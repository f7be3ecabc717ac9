// The daemon's configuration file: every key is declared once in the section
// tables below (type, bounds, default, target field, extra check), and one
// walker reads them in order; the first failure stops the reading. Runs on
// the main thread before any other thread exists.
#include <json-c/json.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "addr_helpers.h"
#include "daemon_conf.h"
#include "e2e_codec.h"
#include "log.h"

// Turns the JSON configuration file into the global conf. get_daemon_conf parses the file;
// read_daemon_conf_json sets the defaults and runs read_section over kSections, which calls
// read_key for each row and then the section's finish step. A ReadCtx carries the record, the
// server entry and the scratch text between the rows and their checks, so row order matters where
// a check looks at an earlier field. get_logfile_location_and_daemon_id reads two keys of the
// client table on its own and reports with printf.
DaemonConf conf;
// Set by get_daemon_conf before the walk, as read_key and the e2e readers hand it on to the value
// readers.
char cfg_file[500];

namespace {

// Each kind fixes the type read_key writes through: a char array for Text, uint8_t for Bool,
// int32_t for Int, uint16_t for UShort. The field's type must match, since nothing checks the
// cast.
enum class Kind { Text, Bool, Int, UShort, Special };
enum class Target { Conf, Server, Scratch };

constexpr const char *kDefaultE2eCipher = "ECDHE-RSA-AES256-GCM-SHA384";
constexpr int kDefaultCurveNid = 415;  // prime256v1

// What one section reading works on: the record, the server section's entry,
// scratch text for keys that have no field of their own, and the name the
// section's own lines are logged under.
struct ReadCtx {
    DaemonConf *conf;
    ServerEntry server;
    // Bounds of Scratch rows must stay within this size; the present ones are 100 and 8.
    char text[1025];
    const char *func;
};

struct KeyRow {
    const char *key = nullptr;
    Kind kind = Kind::Text;
    Target target = Target::Scratch;
    size_t offset = 0;  // of the field in the target record
    size_t bound = 0;   // text: the value must be shorter than this
    int32_t min = 0, max = 0;
    // Passed on to the integer readers alone; a Text or Bool key that may be missing needs an
    // after check that returns 0.
    int optional = CFG_MANDATORY;  // integers: a missing key keeps the default, INF line
    // Runs after the read with its result; returns the row's result. Rows
    // without it fail on a failed read.
    int (*after)(ReadCtx &ctx, int rc) = nullptr;
    // Kind::Special: reads the key itself.
    int (*special)(json_object *section, ReadCtx &ctx) = nullptr;
};

// read_section logs missing under func when the section is absent, while read_daemon_conf_json
// logs failed after any error in the section. finish may be null; otherwise it runs once all rows
// have succeeded.
struct SectionDesc {
    const char *name;
    const char *func;
    const char *missing;
    const char *failed;
    const KeyRow *rows;
    size_t nrows;
    int (*finish)(ReadCtx &ctx);
};

// The field's size serves as the text bound, so a value has to leave room for its terminator.
// Integer and Bool rows get a bound too, but read_key does not use it for them.
#define CONF_FIELD(f) \
    .target = Target::Conf, .offset = offsetof(DaemonConf, f), .bound = sizeof(DaemonConf::f)
#define SERVER_FIELD(f) \
    .target = Target::Server, .offset = offsetof(ServerEntry, f), .bound = sizeof(ServerEntry::f)

// ---- checks that go beyond the value readers ----

int after_server_ssl(ReadCtx &ctx, int rc) {
    if (rc == 0 && !ctx.conf->server_ssl)
        LOG_INF_AS(ctx.func,
                   "*******Non-SSL connection to the kst-servers is an Experimental*********");
    return rc;
}

// Checked here, before the daemon detaches, so a typo is reported to the
// operator instead of stopping a daemon that seemed to start.
int after_socket_type(ReadCtx &ctx, int rc) {
    if (rc != 0) return rc;
    const char *t = ctx.conf->socket_type;
    if (std::strcmp(t, "TCPSOCKET") != 0 && std::strcmp(t, "UNIXSOCKET") != 0) {
        LOG_ERR_AS(ctx.func, "Unsupported Listen socket type");
        return -1;
    }
    return 0;
}

// An empty path means no script and passes; a named one must be readable now, or the configuration
// is refused.
int after_alert_script(ReadCtx &ctx, int rc) {
    const char *script = ctx.conf->CriticalAlertScript;
    if (rc == 0 && script[0] && access(script, R_OK) != 0) {
        LOG_ERR_AS(ctx.func, "Failed to access critical alert script %s", script);
        return -1;
    }
    return rc;
}

// Maps a word to a cumulative mask: "INFO" gives 1 | 2 = 3, so errors are kept as well. The match
// is exact, so "info" is refused. The mask does not filter anything until finish_client copies it
// to the global log_level.
int after_log_level(ReadCtx &ctx, int rc) {
    if (rc != 0) return rc;
    static const struct {
        const char *name;
        int16_t mask;
    } kLevels[] = {
        {"ERROR", AW_LOG_ERR},
        {"INFO", AW_LOG_ERR | AW_LOG_INF},
        {"DEBUG", AW_LOG_ERR | AW_LOG_INF | AW_LOG_DBG},
    };
    for (const auto &l : kLevels) {
        if (std::strcmp(ctx.text, l.name) == 0) {
            ctx.conf->log_level = l.mask;
            return 0;
        }
    }
    LOG_ERR_AS(ctx.func, "Invalid log level (log level should be ERROR/INFO/DEBUG)");
    return -1;
}

// A failed read is let through here; whether the certificate may be absent is settled by
// after_mutual_pkey, which sees both fields.
int after_mutual_cert(ReadCtx &ctx, int rc) {
    if (rc != 0) LOG_INF_AS(ctx.func, "Client certificate for mutual e2e auth is not found");
    return 0;
}

// Its row must stay after the certificate's, because both fields are compared here. Both empty or
// both filled pass; a certificate without a key, or the reverse, is refused.
int after_mutual_pkey(ReadCtx &ctx, int rc) {
    if (rc != 0) LOG_INF_AS(ctx.func, "Client pkey for mutual e2e auth is not found");
    bool has_cert = ctx.conf->e2e_mutual_auth_cert_path[0] != '\0';
    bool has_key = ctx.conf->e2e_mutual_auth_pkey[0] != '\0';
    if (has_cert != has_key) {
        LOG_ERR_AS(ctx.func,
                   "Setting one of e2e_client_cert_path/e2e_mutual_auth_pkey is not "
                   "allowed");
        return -1;
    }
    return 0;
}

// The row's range of 4 to 128 has been applied by the reader, so this adds the step: 4, 8, 16 and
// 128 pass, 12 is refused. With the key missing, the default of 128 is checked and passes.
int after_nonce_size(ReadCtx &ctx, int rc) {
    uint16_t n = ctx.conf->nonce_size;
    if (rc == 0 && n != 4 && n % 8 != 0) {
        LOG_ERR_AS(ctx.func,
                   "Invalid nonce_size passed, value should be either %d or multiple of 8 in the "
                   "range %d - %d",
                   4, 4, 128);
        return -1;
    }
    return rc;
}

int never_fails(ReadCtx &, int) {
    return 0;
}

// Any failed read, not just a missing key, switches the reuse off and lets the reading go on.
int after_3des(ReadCtx &ctx, int rc) {
    if (rc != 0) {
        ctx.conf->enable_3des_key_reuse = 0;
        LOG_INF_AS(ctx.func, "enable_3des_key_reuse not configured, using default value");
    }
    return 0;
}

// Any OpenSSL short name has an identifier (a cipher, a digest): the name
// must give an elliptic curve that the e2e session can offer for its key
// exchange, or every e2e set-up would fail once the daemon runs.
bool usable_e2e_curve(int nid) {
    if (nid == NID_undef) return false;
    // These two have no EC_GROUP in OpenSSL, so the curve test would turn them away; they go
    // straight to the probe.
    if (nid != NID_X25519 && nid != NID_X448) {
        EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
        if (!group) return false;
        EC_GROUP_free(group);
    }
    // The probe context asks the TLS library itself: a curve may exist for other EC use and still
    // be no group that TLS can offer.
    SSL_CTX *probe = SSL_CTX_new(TLS_client_method());
    bool usable = probe && SSL_CTX_set1_groups(probe, &nid, 1) == 1;
    SSL_CTX_free(probe);
    // Errors from a refused probe would otherwise stay in the thread's queue and could be mistaken
    // for those of a later TLS call.
    ERR_clear_error();
    return usable;
}

// A key that cannot be read keeps the default curve set in read_daemon_conf_json; a name that is
// present but not usable is an error. OBJ_sn2nid gives NID_undef for an unknown name, which
// usable_e2e_curve rejects first.
int read_e2e_named_curveid_param(json_object *client, ReadCtx &ctx) {
    char name[100] = {0};
    if (!cfg_readstring(client, "e2e_named_curveid", name, sizeof name, "client", cfg_file)) {
        LOG_INF("e2e_named_curveid is not configured, using default value");
        return 0;
    }
    int nid = OBJ_sn2nid(name);
    if (!usable_e2e_curve(nid)) {
        LOG_ERR("Invalid e2e_named_curveid param");
        return -1;
    }
    ctx.conf->e2e_named_curveid = nid;
    return 0;
}

// e2e_ciphers, then (both accepted suites being ECDHE) e2e_named_curveid.
int read_e2e_client_cfg_params(json_object *client, ReadCtx &ctx) {
    char suite[100] = {0};
    if (!cfg_readstring(client, "e2e_ciphers", suite, sizeof suite, "client", cfg_file)) {
        LOG_INF("e2e_ciphers is not configured, using default value");
        // suite holds the value to be judged; the default comes from the record, where
        // read_daemon_conf_json put it before any section was read.
        std::strcpy(suite, ctx.conf->e2e_ciphers);
    } else if (!suite[0]) {
        LOG_INF("empty e2e_ciphers configured, using default value");
        std::strcpy(suite, ctx.conf->e2e_ciphers);
    }
    if (!is_valid_e2e_cipher_suite(suite)) {
        LOG_ERR("Invalid e2e_ciphers configured");
        return -1;
    }
    std::strcpy(ctx.conf->e2e_ciphers, suite);
    if (is_e2e_ecdhe_cipher(suite) && read_e2e_named_curveid_param(client, ctx) != 0) return -1;
    LOG_INF("e2e_ciphers is %s", ctx.conf->e2e_ciphers);
    return 0;
}

// A failed read means IPv4, but a value that was read must be exactly "ipv4" or "ipv6". The
// results 2 and 10 are the Linux values of AF_INET and AF_INET6.
int after_df_family(ReadCtx &ctx, int rc) {
    if (rc != 0) {
        LOG_INF_AS(ctx.func, "Falling back to ipv4 address family for dual factor client");
        ctx.conf->dualfactor_address_family = 2;
        return 0;
    }
    if (std::strcmp(ctx.text, "ipv6") == 0) {
        ctx.conf->dualfactor_address_family = 10;
    } else if (std::strcmp(ctx.text, "ipv4") == 0) {
        ctx.conf->dualfactor_address_family = 2;
    } else {
        LOG_ERR_AS(ctx.func, "Unsupported address family for dualfactor client");
        return -1;
    }
    return 0;
}

int after_hostname(ReadCtx &ctx, int rc) {
    if (rc != 0) return rc;
    uint16_t family = 0;
    if (!validate_ip_and_get_addr_fam(ctx.server.hostname, sizeof ctx.server.hostname, &family)) {
        LOG_ERR_AS(ctx.func, "Invalid ip in the config file");
        return -1;
    }
    ctx.server.address_family = family;
    return 0;
}

// ---- sections ----

int finish_client(ReadCtx &ctx) {
    // From here on the configured level filters the log.
    log_level = static_cast<uint32_t>(ctx.conf->log_level);
    return 0;
}

// The configured server is a zone table of one zone with one entry.
int finish_server(ReadCtx &ctx) {
    DaemonConf &c = *ctx.conf;
    c.zones = static_cast<ZoneEntry *>(calloc(1, sizeof(ZoneEntry)));
    if (!c.zones) {
        LOG_ERR_AS(ctx.func, "Failed to allocate memory for cluster");
        return -1;
    }
    // If this fails, nzones is still 0 from the initial memset, so del_daemon_conf frees the zone
    // array alone, which is enough because servers is null.
    c.zones[0].servers = static_cast<ServerEntry *>(calloc(1, sizeof(ServerEntry)));
    if (!c.zones[0].servers) {
        LOG_ERR_AS(ctx.func, "Failed to allocate memory for zone");
        return -1;
    }
    // -1 lies outside the ranges the cluster info file accepts (0 to 31 for nodes, 0 and up for
    // zones), so this entry cannot be taken for one of those.
    ctx.server.nodeid = -1;
    ctx.server.zoneid = -1;
    ctx.server.enabled = 1;
    c.zones[0].servers[0] = ctx.server;
    c.zones[0].nservers = 1;
    c.zones[0].zoneid = -1;
    c.nservers = 1;
    c.nzones = 1;
    return 0;
}

const KeyRow kSslKeys[] = {
    {.key = "certificate", .kind = Kind::Text, CONF_FIELD(certificate)},
    {.key = "pkey", .kind = Kind::Text, CONF_FIELD(pkey)},
    {.key = "CApath", .kind = Kind::Text, CONF_FIELD(CApath)},
    {.key = "server_ssl", .kind = Kind::Bool, CONF_FIELD(server_ssl), .after = after_server_ssl},
    {.key = "server_ch_ssl_ciphers", .kind = Kind::Text, CONF_FIELD(server_ch_ssl_ciphers)},
};

// daemon_id and logfiles_location must keep their rows and key names, as
// get_logfile_location_and_daemon_id looks them up and takes its range and length limit from them.
const KeyRow kClientKeys[] = {
    {.key = "socket_type", .kind = Kind::Text, CONF_FIELD(socket_type), .after = after_socket_type},
    {.key = "CriticalAlertScript",
     .kind = Kind::Text,
     CONF_FIELD(CriticalAlertScript),
     .after = after_alert_script},
    {.key = "tcp_port", .kind = Kind::UShort, CONF_FIELD(tcp_port), .min = 1024, .max = 65535},
    {.key = "workers", .kind = Kind::Int, CONF_FIELD(workers), .min = 1, .max = 32},
    {.key = "reconnect_attempts",
     .kind = Kind::Int,
     CONF_FIELD(reconnect_attempts),
     .min = -1,
     .max = INT_MAX},
    {.key = "reconnect_interval",
     .kind = Kind::Int,
     CONF_FIELD(reconnect_interval),
     .min = 1,
     .max = INT_MAX},
    {.key = "command_retry_attempt_count",
     .kind = Kind::Int,
     CONF_FIELD(command_retry_attempt_count),
     .min = 0,
     .max = INT_MAX,
     .optional = CFG_OPTIONAL},
    {.key = "command_retry_attempt_time",
     .kind = Kind::Int,
     CONF_FIELD(command_retry_attempt_time),
     .min = 0,
     .max = INT_MAX,
     .optional = CFG_OPTIONAL},
    {.key = "zoneid", .kind = Kind::Int, CONF_FIELD(zoneid), .min = 0, .max = INT_MAX},
    {.key = "daemon_id", .kind = Kind::Int, CONF_FIELD(daemon_id), .min = 0, .max = 1024},
    {.key = "log_level",
     .kind = Kind::Text,
     .target = Target::Scratch,
     .bound = 100,
     .after = after_log_level},
    {.key = "e2e_owner_crt_path", .kind = Kind::Text, CONF_FIELD(e2e_owner_crt_path)},
    {.key = "e2e_mutual_auth_cert_path",
     .kind = Kind::Text,
     CONF_FIELD(e2e_mutual_auth_cert_path),
     .after = after_mutual_cert},
    {.key = "e2e_mutual_auth_pkey",
     .kind = Kind::Text,
     CONF_FIELD(e2e_mutual_auth_pkey),
     .after = after_mutual_pkey},
    {.key = "create_object_minimum_nodes",
     .kind = Kind::Int,
     CONF_FIELD(create_object_minimum_nodes),
     .min = 1,
     .max = 32,
     .optional = CFG_OPTIONAL},
    {.key = "nonce_size",
     .kind = Kind::UShort,
     CONF_FIELD(nonce_size),
     .min = 4,
     .max = 128,
     .optional = CFG_OPTIONAL,
     .after = after_nonce_size},
    // At most 1023 characters, as the early reader that picks the log directory.
    {.key = "logfiles_location",
     .kind = Kind::Text,
     .target = Target::Conf,
     .offset = offsetof(DaemonConf, logfiles_location),
     .bound = 1024,
     .after = never_fails},
    {.key = "enable_3des_key_reuse",
     .kind = Kind::Bool,
     CONF_FIELD(enable_3des_key_reuse),
     .after = after_3des},
    // Reads e2e_ciphers and e2e_named_curveid.
    {.key = "e2e_ciphers", .kind = Kind::Special, .special = read_e2e_client_cfg_params},
};

const KeyRow kLoadbalanceKeys[] = {
    {.key = "enable", .kind = Kind::Bool, CONF_FIELD(loadbalance_enable)},
    {.key = "prefer_same_zone", .kind = Kind::Bool, CONF_FIELD(prefer_same_zone)},
    {.key = "success_rate_weight",
     .kind = Kind::UShort,
     CONF_FIELD(success_rate_weight),
     .min = 0,
     .max = 100},
    {.key = "relative_idleness_weight",
     .kind = Kind::UShort,
     CONF_FIELD(relative_idleness_weight),
     .min = 0,
     .max = 100},
};

// These keys are read whether or not enable is set, so a dualfactor section that is switched off
// must still be complete, except for address_family, which has a fallback.
const KeyRow kDualfactorKeys[] = {
    {.key = "enable", .kind = Kind::Bool, CONF_FIELD(dualfactor_enable)},
    {.key = "port", .kind = Kind::UShort, CONF_FIELD(dualfactor_port), .min = 0, .max = 65535},
    {.key = "certificate", .kind = Kind::Text, CONF_FIELD(dualfactor_certificate)},
    {.key = "pkey", .kind = Kind::Text, CONF_FIELD(dualfactor_pkey)},
    {.key = "dualfactor_ssl", .kind = Kind::Bool, CONF_FIELD(dualfactor_ssl)},
    {.key = "dualfactor_ch_ssl_ciphers", .kind = Kind::Text, CONF_FIELD(dualfactor_ch_ssl_ciphers)},
    {.key = "address_family",
     .kind = Kind::Text,
     .target = Target::Scratch,
     .bound = 8,
     .after = after_df_family},
};

const KeyRow kServerKeys[] = {
    {.key = "hostname", .kind = Kind::Text, SERVER_FIELD(hostname), .after = after_hostname},
    {.key = "port", .kind = Kind::UShort, SERVER_FIELD(port), .min = 0, .max = 65535},
};

#define ROWS(t) t, sizeof t / sizeof t[0]
// "client" must stay at index 1, where get_logfile_location_and_daemon_id takes it. Sections run
// in this order, so entries logged while ssl and client are read still use the earlier log level,
// and those of the later sections the configured one.
const SectionDesc kSections[] = {
    {"ssl", "read_client_ssl_conf", " Key Tag ssl is missing in config file",
     "Failed to read ssl info from cfg file", ROWS(kSslKeys), nullptr},
    {"client", "read_general_cfg", "Key tag is not found for client object",
     "Failed to read general info from cfg file", ROWS(kClientKeys), finish_client},
    {"loadbalance", "read_loadbalance_cfg", " Key Tag loadbalance is missing in config file",
     "Failed to read loadbalance configuration", ROWS(kLoadbalanceKeys), nullptr},
    {"dualfactor", "read_dualfactor_cfg", " Key Tag dualfactor is missing in config file",
     "Failed to read dualfactor configuration", ROWS(kDualfactorKeys), nullptr},
    {"server", "read_server_cfg", " Key \"server\" is missing in config file",
     "Failed to read server configuration", ROWS(kServerKeys), finish_server},
};

const KeyRow *find_row(const SectionDesc &s, const char *key) {
    for (size_t i = 0; i < s.nrows; ++i)
        if (std::strcmp(s.rows[i].key, key) == 0) return &s.rows[i];
    return nullptr;
}

json_object *get_section(json_object *root, const char *name) {
    json_object *s = nullptr;
    if (!json_object_is_type(root, json_type_object) ||
        !json_object_object_get_ex(root, name, &s) || !json_object_is_type(s, json_type_object))
        return nullptr;
    return s;
}

int read_key(json_object *obj, const SectionDesc &s, const KeyRow &row, ReadCtx &ctx) {
    if (row.kind == Kind::Special) return row.special(obj, ctx);
    char *base = row.target == Target::Conf     ? reinterpret_cast<char *>(ctx.conf)
                 : row.target == Target::Server ? reinterpret_cast<char *>(&ctx.server)
                                                : nullptr;
    // log_level is a Scratch row, so "INFO" lands in ctx.text and after_log_level stores 3 in the
    // record; tcp_port has a base and is written straight to its field.
    void *field = base ? base + row.offset : ctx.text;
    int rc = -1;
    switch (row.kind) {
        case Kind::Text:
            rc = cfg_readstring(obj, row.key, static_cast<char *>(field), row.bound, s.name,
                                cfg_file)
                     ? 0
                     : -1;
            break;
        case Kind::Bool:
            rc = cfg_read_bool(obj, row.key, static_cast<uint8_t *>(field), s.name, cfg_file);
            break;
        case Kind::Int:
            rc = cfg_readint(obj, row.key, static_cast<int32_t *>(field), row.min, row.max, s.name,
                             cfg_file, row.optional);
            break;
        case Kind::UShort:
            rc = cfg_readushort(obj, row.key, static_cast<uint16_t *>(field),
                                static_cast<uint16_t>(row.min), static_cast<uint16_t>(row.max),
                                s.name, cfg_file, row.optional);
            break;
        case Kind::Special:
            break;
    }
    return row.after ? row.after(ctx, rc) : rc;
}

int read_section(json_object *root, const SectionDesc &s, ReadCtx &ctx) {
    json_object *obj = get_section(root, s.name);
    if (!obj) {
        LOG_ERR_AS(s.func, "%s", s.missing);
        return -1;
    }
    // Set before the rows are read, because their checks log under this name.
    ctx.func = s.func;
    ctx.text[0] = '\0';
    for (size_t i = 0; i < s.nrows; ++i)
        if (read_key(obj, s, s.rows[i], ctx) != 0) return -1;
    return s.finish ? s.finish(ctx) : 0;
}

}  // namespace

int read_daemon_conf_json(json_object *root, DaemonConf *out) {
    // Also clears zones without freeing it, so out must not own a zone table when this is called.
    std::memset(out, 0, sizeof *out);
    // Defaults must be in place before the sections are read: an optional key that is missing
    // leaves its field as it is here, so command_retry_attempt_count ends up 0.
    out->create_object_minimum_nodes = 1;
    out->nonce_size = 128;
    std::strcpy(out->e2e_ciphers, kDefaultE2eCipher);
    out->e2e_named_curveid = kDefaultCurveNid;
    ReadCtx ctx{};
    ctx.conf = out;
    for (const SectionDesc &s : kSections) {
        // Later sections are not read after a failure; fields read so far stay in out, and just
        // the zone table is released.
        if (read_section(root, s, ctx) != 0) {
            LOG_ERR_AS("get_daemon_conf", "%s", s.failed);
            del_daemon_conf(out);
            return -1;
        }
    }
    return 0;
}

int get_daemon_conf(const char *path) {
    if (!path) {
        LOG_ERR("cfg_file is NULL");
        return -1;
    }
    // The path and its terminator must fit, so 499 characters is the longest accepted.
    if (std::strlen(path) >= sizeof cfg_file) {
        LOG_ERR("Size of the config file name %s should be less than %d characters", path,
                static_cast<int>(sizeof cfg_file));
        return -1;
    }
    std::strcpy(cfg_file, path);
    json_object *root = json_object_from_file(path);
    if (!root) {
        LOG_ERR("The JSON format of the file %s is got corrupted.", path);
        return -1;
    }
    int rc = read_daemon_conf_json(root, &conf);
    json_object_put(root);
    return rc;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 of get_daemon_conf. log_dir needs
// room for 1024 bytes, the bound of the logfiles_location row.
int get_logfile_location_and_daemon_id(const char *path, int *daemon_id, char *log_dir) {
    json_object *root = json_object_from_file(path);
    if (!root) {
        std::printf("The JSON format of the file %s is got corrupted.\n", path);
        return 0;
    }
    const SectionDesc &client = kSections[1];
    const KeyRow *id_row = find_row(client, "daemon_id");
    const KeyRow *loc_row = find_row(client, "logfiles_location");
    int ok = 0;
    json_object *obj = get_section(root, client.name);
    int32_t id = 0;
    if (!obj) {
        // Its own line: start-up prints its verdict right after it.
        std::printf("Key tag is not found for client object\n");
    } else if (cfg_readint(obj, id_row->key, &id, id_row->min, id_row->max, client.name, path,
                           CFG_MANDATORY) != 0) {
        std::printf("Invalid value provided for daemon_id in %s (range %d - %d)\n", path,
                    id_row->min, id_row->max);
    } else {
        *daemon_id = id;
        // The result is not looked at: a missing logfiles_location still counts as success, since
        // daemon_id is the one key required here.
        cfg_readstring(obj, loc_row->key, log_dir, loc_row->bound, client.name, path);
        ok = 1;
    }
    json_object_put(root);
    return ok;
}
