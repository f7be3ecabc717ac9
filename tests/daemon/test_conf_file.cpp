// The daemon configuration file: one table of changes to the sample file,
// each with the reader's result, the log lines that must (and must not)
// appear, and the fields it must fill; the value readers; the early reader.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conf_test_util.h"
#include "daemon_conf.h"
#include "daemon_test_util.h"
#include "log.h"

namespace {

using awtest::drop;
using awtest::set;

// One row of the table that ConfFile::run works through. The later members have defaults, so a row
// can stop after its result when it has no lines or fields to check.
struct ConfCase {
    const char *name = "";
    // Changes made to the sample file before it is read; an empty list means the sample as it
    // stands.
    std::vector<awtest::ConfEdit> edits;
    // The value get_daemon_conf must return: 0 when the file is accepted, -1 when it is refused.
    int rc = 0;
    std::vector<std::string> logged = {};      // "{file}" stands for the configuration path
    std::vector<std::string> not_logged = {};  // must not appear
    // Looks at the filled configuration after the read. When left null, run skips it.
    std::function<void(const DaemonConf &)> check = nullptr;
};

// Works on its own copy of the line, so the table row stays as it was. The search restarts from
// the front after each replacement, so the path itself must not contain "{file}", or the loop
// would never end.
std::string replace_file(std::string s, const std::string &file) {
    for (size_t at; (at = s.find("{file}")) != std::string::npos;) s.replace(at, 6, file);
    return s;
}

// The daemon configuration is read into the global conf, which the cases share, so it has to be
// emptied between cases as well as between tests.
class ConfFile : public testing::Test {
  protected:
    // Covers the ways out that skip the release in run, such as a failed assertion, and the tests
    // that call the reader directly.
    void TearDown() override { del_daemon_conf(&conf); }

    // Writes the edited sample, reads it with the log captured, then checks the result, the log
    // lines and last the fields. It returns void because the fatal gtest assertions need that.
    void run(const ConfCase &c) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ / "daemon.conf";
        // A fatal failure here leaves only this call of run, not the calling test, so the
        // remaining rows of a table are still tried.
        ASSERT_TRUE(awtest::write_edited_conf(path, c.edits));
        // Has to exist before the read, since the lines checked below are written during it. Each
        // case opens its own capture.
        awtest::LogFile log(dir_.path());
        EXPECT_EQ(get_daemon_conf(path.c_str()), c.rc);
        std::string text = log.text();
        // Lines are searched for as parts of the log, in no particular order, so a row may give a
        // fragment such as "(range 1 - 32)".
        for (const auto &line : c.logged)
            EXPECT_NE(text.find(replace_file(line, path)), std::string::npos)
                << "missing: " << line << "\nlog:\n"
                << text;
        // A fragment rules out every line that holds it: "ERR:" in this list means that no error
        // at all was logged.
        for (const auto &line : c.not_logged)
            EXPECT_EQ(text.find(replace_file(line, path)), std::string::npos)
                << "unexpected: " << line;
        // A refused file must leave no server table behind, whichever section it failed in.
        if (c.rc != 0) {
            EXPECT_EQ(conf.zones, nullptr);
        }
        if (c.check) c.check(conf);
        // Comes after the check, which still reads the fields, and before the next case, because
        // TearDown runs once per test and not once per row.
        del_daemon_conf(&conf);
    }

    awtest::TempDir dir_;
};

// The line get_daemon_conf adds after the reader of the "client" section has failed. Rows for that
// section list it after the specific error, to show that the failure was passed up.
const std::string kGeneralFailed =
    "ERR: get_daemon_conf: Failed to read general info from cfg file\n";

// Fixes the values the unedited sample must give. The rows of ChangesToTheSample start from the
// same file, so a change to the sample can shift their results as well.
TEST_F(ConfFile, SampleFileAsShipped) {
    run({"sample",
         {},
         0,
         {"INF: read_e2e_client_cfg_params: e2e_ciphers is ECDHE-RSA-AES256-GCM-SHA384\n"},
         {"ERR:"},
         [](const DaemonConf &c) {
             EXPECT_STREQ(c.certificate, "/opt/hsm/certs/client.crt");
             EXPECT_EQ(c.server_ssl, 1);
             EXPECT_STREQ(c.server_ch_ssl_ciphers, "default");
             EXPECT_STREQ(c.socket_type, "UNIXSOCKET");
             EXPECT_EQ(c.tcp_port, 1111);
             EXPECT_EQ(c.workers, 4u);
             EXPECT_EQ(c.reconnect_attempts, -1);
             EXPECT_EQ(c.reconnect_interval, 5);
             EXPECT_EQ(c.command_retry_attempt_count, 3);
             EXPECT_EQ(c.command_retry_attempt_time, 10);
             EXPECT_EQ(c.daemon_id, 1);
             EXPECT_EQ(c.log_level, 3);
             // Without the "c." this is the global level of the logger: the reader sets it as well
             // as the field in the configuration.
             EXPECT_EQ(log_level, 3u);
             EXPECT_EQ(c.create_object_minimum_nodes, 1);
             EXPECT_EQ(c.nonce_size, 128);
             EXPECT_STREQ(c.logfiles_location, "/opt/logs");
             // In OpenSSL this constant is 415, the number that the "curve absent" row expects as
             // the default.
             EXPECT_EQ(c.e2e_named_curveid, NID_X9_62_prime256v1);
             EXPECT_EQ(c.loadbalance_enable, 1);
             EXPECT_EQ(c.success_rate_weight, 50);
             EXPECT_EQ(c.dualfactor_enable, 0);
             EXPECT_EQ(c.dualfactor_port, 2226);
             EXPECT_EQ(c.dualfactor_address_family, 2);
             // Reading the file creates no TLS context; the pointer stays null even though
             // server_ssl is on.
             EXPECT_EQ(c.server_ssl_ctx, nullptr);
             // The single "server" section lands in the same kind of table that a cluster file
             // fills, as one zone with one server. These checks are fatal because the following
             // lines go through the pointer.
             ASSERT_EQ(c.nzones, 1u);
             ASSERT_EQ(c.nservers, 1u);
             ASSERT_NE(c.zones, nullptr);
             EXPECT_EQ(c.zones[0].nservers, 1u);
             // A server from this file has no zone or node id. Both are -1, which cannot be
             // mistaken for an id from a cluster file, where they start at 0.
             EXPECT_EQ(c.zones[0].zoneid, -1);
             const ServerEntry &s = c.zones[0].servers[0];
             EXPECT_STREQ(s.hostname, "127.0.0.1");
             EXPECT_EQ(s.port, 2225);
             EXPECT_EQ(s.nodeid, -1);
             EXPECT_EQ(s.zoneid, -1);
             EXPECT_EQ(s.enabled, 1);
             EXPECT_EQ(s.address_family, 2u);
         }});
}

// Most rows change one setting, so that a failure points to one rule. Where two are changed, the
// pair is the point: both halves of the mutual authentication, or two bad values of which only the
// first may be reported.
TEST_F(ConfFile, ChangesToTheSample) {
    // Logged for sizes inside the range that break the second rule. 12 lies within 4 - 128, but 12
    // % 8 = 4, so it is refused with this line. 132 already fails the range check, so its row
    // expects this line to be missing.
    const std::string nonce_line =
        "ERR: read_general_cfg: Invalid nonce_size passed, value should be either 4 or multiple "
        "of 8 in the range 4 - 128\n";
    // The reader checks that it can access the script, so the accepted row needs a real file,
    // while the refused row names a path that does not exist.
    const std::string script = dir_ / "alert.sh";
    awtest::write_file(script, "#!/bin/sh\n");
    // One character either side of the limit: the field takes 1023 characters. A longer location
    // is logged as an error but does not fail the read; the field is just left empty.
    const std::string long_loc(1023, 'L'), too_long_loc(1024, 'L');
    // For the certificate path the limit is 499 characters, and here a longer text does refuse the
    // whole file. The strings are declared ahead of the table because some checks hold references
    // to them.
    const std::string cert499(499, 'c'), cert500(500, 'c');
    // Absent keys are treated in three ways: some fall back to a default with an INF line, such as
    // nonce_size with 128; others refuse the file, such as workers; the two mutual authentication
    // paths log errors, yet the file is accepted. A key set to null counts as a wrong value, not
    // as absent, so it is refused even where the key may be left out.
    std::vector<ConfCase> cases = {
        {"tcp_port 1023",
         {set("client", "tcp_port", "1023")},
         -1,
         {"ERR: cfg_readushort: Invalid value provided for \" tcp_port in  client \" (range 1024 - "
          "65535) \n",
          kGeneralFailed}},
        {"tcp_port 1024",
         {set("client", "tcp_port", "1024")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.tcp_port, 1024); }},
        {"dualfactor port 0",
         {set("dualfactor", "port", "0")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.dualfactor_port, 0); }},
        {"dualfactor port 65536",
         {set("dualfactor", "port", "65536")},
         -1,
         {"ERR: cfg_readushort: Invalid value provided for \" port in  dualfactor \" (range 0 - "
          "65535) \n",
          "ERR: get_daemon_conf: Failed to read dualfactor configuration\n"}},
        {"nonce 4",
         {set("client", "nonce_size", "4")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.nonce_size, 4); }},
        {"nonce 8",
         {set("client", "nonce_size", "8")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.nonce_size, 8); }},
        {"nonce 128", {set("client", "nonce_size", "128")}, 0, {}, {nonce_line}},
        {"nonce 12", {set("client", "nonce_size", "12")}, -1, {nonce_line, kGeneralFailed}},
        {"nonce 132",
         {set("client", "nonce_size", "132")},
         -1,
         {"ERR: cfg_readushort: Invalid value provided for \" nonce_size in  client \" (range 4 - "
          "128) \n"},
         {nonce_line}},
        {"nonce absent",
         {drop("client", "nonce_size")},
         0,
         {"INF: cfg_readushort: The key tag  \"nonce_size\" in \"client\" is missing from {file}, "
          "using default value 128\n"},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.nonce_size, 128); }},
        {"mutual auth cert without key",
         {set("client", "e2e_mutual_auth_cert_path", "\"/x/cert.pem\"")},
         -1,
         {"ERR: read_general_cfg: Setting one of e2e_client_cert_path/e2e_mutual_auth_pkey is not "
          "allowed\n",
          kGeneralFailed}},
        {"mutual auth key without cert",
         {set("client", "e2e_mutual_auth_pkey", "\"/x/key.pem\"")},
         -1,
         {"Setting one of e2e_client_cert_path/e2e_mutual_auth_pkey is not allowed\n"}},
        {"mutual auth both",
         {set("client", "e2e_mutual_auth_cert_path", "\"/x/c\""),
          set("client", "e2e_mutual_auth_pkey", "\"/x/k\"")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_STREQ(c.e2e_mutual_auth_pkey, "/x/k"); }},
        {"mutual auth both absent",
         {drop("client", "e2e_mutual_auth_cert_path"), drop("client", "e2e_mutual_auth_pkey")},
         0,
         {"ERR: cfg_readstring: The key tag  e2e_mutual_auth_cert_path  in  client is missing from "
          "{file}\n",
          "ERR: cfg_readstring: The key tag  e2e_mutual_auth_pkey  in  client is missing from "
          "{file}\n",
          "INF: read_general_cfg: Client certificate for mutual e2e auth is not found\n",
          "INF: read_general_cfg: Client pkey for mutual e2e auth is not found\n"}},
        {"JSON true for a boolean",
         {set("ssl", "server_ssl", "true")},
         -1,
         {"ERR: cfg_read_bool: Invalid value provided for \" server_ssl in  ssl \"  \n",
          "ERR: get_daemon_conf: Failed to read ssl info from cfg file\n"}},
        {"server_ssl no",
         {set("ssl", "server_ssl", "\"no\"")},
         0,
         {"INF: read_client_ssl_conf: *******Non-SSL connection to the kst-servers is an "
          "Experimental*********\n"}},
        {"JSON true for 3DES reuse falls back to no",
         {set("client", "enable_3des_key_reuse", "true")},
         0,
         {"ERR: cfg_read_bool: Invalid value provided for \" enable_3des_key_reuse in  client \"  "
          "\n",
          "INF: read_general_cfg: enable_3des_key_reuse not configured, using default value\n"},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.enable_3des_key_reuse, 0); }},
        {"3DES reuse yes",
         {set("client", "enable_3des_key_reuse", "\"yes\"")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.enable_3des_key_reuse, 1); }},
        {"boolean missing",
         {drop("loadbalance", "prefer_same_zone")},
         -1,
         {"ERR: cfg_read_bool: The key tag  prefer_same_zone \" in  loadbalance \" is missing from "
          "{file}\n",
          "ERR: get_daemon_conf: Failed to read loadbalance configuration\n"}},
        {"empty e2e_ciphers",
         {set("client", "e2e_ciphers", "\"\"")},
         0,
         {"INF: read_e2e_client_cfg_params: empty e2e_ciphers configured, using default value\n",
          "INF: read_e2e_client_cfg_params: e2e_ciphers is ECDHE-RSA-AES256-GCM-SHA384\n"}},
        {"e2e_ciphers absent",
         {drop("client", "e2e_ciphers")},
         0,
         {"INF: read_e2e_client_cfg_params: e2e_ciphers is not configured, using default value\n"}},
        {"CBC suite",
         {set("client", "e2e_ciphers", "\"AES128-SHA\"")},
         -1,
         {"ERR: read_e2e_client_cfg_params: Invalid e2e_ciphers configured\n", kGeneralFailed}},
        {"ECDHE CBC suite",
         {set("client", "e2e_ciphers", "\"ECDHE-RSA-AES128-SHA256\"")},
         -1,
         {"Invalid e2e_ciphers configured\n"}},
        {"AES128-GCM with secp384r1",
         {set("client", "e2e_ciphers", "\"ECDHE-RSA-AES128-GCM-SHA256\""),
          set("client", "e2e_named_curveid", "\"secp384r1\"")},
         0,
         {"INF: read_e2e_client_cfg_params: e2e_ciphers is ECDHE-RSA-AES128-GCM-SHA256\n"},
         {},
         [](const DaemonConf &c) {
             // The suite and the curve are two separate settings: the AES128 suite is accepted
             // together with the larger secp384r1 curve, and both are stored as given.
             EXPECT_STREQ(c.e2e_ciphers, "ECDHE-RSA-AES128-GCM-SHA256");
             EXPECT_EQ(c.e2e_named_curveid, NID_secp384r1);
         }},
        {"unknown curve",
         {set("client", "e2e_named_curveid", "\"curve25519x\"")},
         -1,
         {"ERR: read_e2e_named_curveid_param: Invalid e2e_named_curveid param\n", kGeneralFailed}},
        {"cipher name as curve",  // an OpenSSL short name, NID 419, but no curve
         {set("client", "e2e_named_curveid", "\"AES-128-CBC\"")},
         -1,
         {"ERR: read_e2e_named_curveid_param: Invalid e2e_named_curveid param\n", kGeneralFailed}},
        {"finite-field group as curve",
         {set("client", "e2e_named_curveid", "\"ffdhe2048\"")},
         -1,
         {"ERR: read_e2e_named_curveid_param: Invalid e2e_named_curveid param\n"}},
        {"curve TLS cannot use",
         {set("client", "e2e_named_curveid", "\"secp112r1\"")},
         -1,
         {"ERR: read_e2e_named_curveid_param: Invalid e2e_named_curveid param\n"}},
        {"X25519",
         {set("client", "e2e_named_curveid", "\"X25519\"")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.e2e_named_curveid, NID_X25519); }},
        {"curve absent",
         {drop("client", "e2e_named_curveid")},
         0,
         {"INF: read_e2e_named_curveid_param: e2e_named_curveid is not configured, using default "
          "value\n"},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.e2e_named_curveid, 415); }},
        {"host name instead of an IP",
         {set("server", "hostname", "\"hsm1.example.com\"")},
         -1,
         {"ERR: read_server_cfg: Invalid ip in the config file\n",
          "ERR: get_daemon_conf: Failed to read server configuration\n"}},
        {"IPv6 written back canonically",
         {set("server", "hostname", "\"0:0::1\"")},
         0,
         {},
         {},
         [](const DaemonConf &c) {
             // The edit wrote "0:0::1". The address is stored in canonical form, and the family is
             // found from the text: 10, which is AF_INET6 on Linux.
             EXPECT_STREQ(c.zones[0].servers[0].hostname, "::1");
             EXPECT_EQ(c.zones[0].servers[0].address_family, 10u);
         }},
        {"server port string",
         {set("server", "port", "\"2225\"")},
         -1,
         {"ERR: cfg_readushort: Invalid value provided for \" port in  server \" (range 0 - 65535) "
          "\n"}},
        // A key written as null is there with a value of the wrong type.
        {"null for an optional integer",
         {set("client", "command_retry_attempt_count", "null")},
         -1,
         {"ERR: cfg_readint: Invalid value provided for \" command_retry_attempt_count in  client "
          "\" (range 0 - 2147483647) \n",
          kGeneralFailed},
         {"is missing from"}},
        {"null for a mandatory integer",
         {set("client", "workers", "null")},
         -1,
         {"ERR: cfg_readint: Invalid value provided for \" workers in  client \" (range 1 - 32) "
          "\n"},
         {"is missing from"}},
        {"null for a text",
         {set("ssl", "certificate", "null")},
         -1,
         {"ERR: cfg_readstring: Invalid value for key certificate\n",
          "ERR: get_daemon_conf: Failed to read ssl info from cfg file\n"},
         {"is missing from"}},
        {"null for a boolean",
         {set("loadbalance", "enable", "null")},
         -1,
         {"ERR: cfg_read_bool: Invalid value provided for \" enable in  loadbalance \"  \n"},
         {"is missing from"}},
        {"null for the server port",
         {set("server", "port", "null")},
         -1,
         {"ERR: cfg_readushort: Invalid value provided for \" port in  server \" (range 0 - 65535) "
          "\n"},
         {"is missing from"}},
        {"server port missing",
         {drop("server", "port")},
         -1,
         {"ERR: cfg_readushort: The key tag  port \" server \" is missing from {file}\n"}},
        {"missing ssl",
         {drop("ssl")},
         -1,
         {"ERR: read_client_ssl_conf:  Key Tag ssl is missing in config file\n",
          "ERR: get_daemon_conf: Failed to read ssl info from cfg file\n"}},
        {"missing client",
         {drop("client")},
         -1,
         {"ERR: read_general_cfg: Key tag is not found for client object\n", kGeneralFailed}},
        {"missing loadbalance",
         {drop("loadbalance")},
         -1,
         {"ERR: read_loadbalance_cfg:  Key Tag loadbalance is missing in config file\n"}},
        {"missing dualfactor while off",
         {drop("dualfactor")},
         -1,
         {"ERR: read_dualfactor_cfg:  Key Tag dualfactor is missing in config file\n",
          "ERR: get_daemon_conf: Failed to read dualfactor configuration\n"}},
        {"missing server",
         {drop("server")},
         -1,
         {"ERR: read_server_cfg:  Key \"server\" is missing in config file\n",
          "ERR: get_daemon_conf: Failed to read server configuration\n"}},
        {"socket_type typo",
         {set("client", "socket_type", "\"TCPSOCKETS\"")},
         -1,
         {"ERR: read_general_cfg: Unsupported Listen socket type\n", kGeneralFailed}},
        {"socket_type TCP", {set("client", "socket_type", "\"TCPSOCKET\"")}, 0},
        {"socket_type too long",
         {set("client", "socket_type", "\"" + std::string(25, 'T') + "\"")},
         -1,
         {"ERR: cfg_readstring:  socket_type in  client should be less than 25 characters\n"}},
        {"log level word",
         {set("client", "log_level", "\"VERBOSE\"")},
         -1,
         {"ERR: read_general_cfg: Invalid log level (log level should be ERROR/INFO/DEBUG)\n"}},
        {"log level ERROR filters later INF lines",
         {set("client", "log_level", "\"ERROR\""), drop("dualfactor", "address_family")},
         0,
         {"INF: read_e2e_client_cfg_params: e2e_ciphers is"},
         {"Falling back to ipv4"},
         [](const DaemonConf &c) {
             // The new level applies while the rest of the file is still being read. The cipher
             // line comes before it and is logged; the address family is also dropped in this row,
             // but its INF line comes later and is filtered out.
             EXPECT_EQ(c.log_level, 1);
             EXPECT_EQ(log_level, 1u);
         }},
        {"alert script missing",
         {set("client", "CriticalAlertScript", "\"/nonexistent/alert.sh\"")},
         -1,
         {"ERR: read_general_cfg: Failed to access critical alert script /nonexistent/alert.sh\n"}},
        {"alert script readable",
         {set("client", "CriticalAlertScript", awtest::quoted(script))},
         0},
        {"workers 0",
         {set("client", "workers", "0")},
         -1,
         {"ERR: cfg_readint: Invalid value provided for \" workers in  client \" (range 1 - 32) "
          "\n"}},
        {"workers 33", {set("client", "workers", "33")}, -1, {"(range 1 - 32)"}},
        {"workers as text", {set("client", "workers", "\"4\"")}, -1, {"(range 1 - 32)"}},
        {"workers with a fraction", {set("client", "workers", "4.5")}, -1, {"(range 1 - 32)"}},
        {"workers missing",
         {drop("client", "workers")},
         -1,
         {"ERR: cfg_readint: The key tag  \"workers\" in \"client\" is missing from {file}\n"}},
        {"daemon_id 1025", {set("client", "daemon_id", "1025")}, -1, {"(range 0 - 1024)"}},
        {"reconnect_interval beyond 64 bits",
         {set("client", "reconnect_interval", "99999999999999999999")},
         -1,
         {"(range 1 - 2147483647)"}},
        {"retry count absent",
         {drop("client", "command_retry_attempt_count")},
         0,
         {"INF: cfg_readint: The key tag  \"command_retry_attempt_count\" in \"client\" is missing "
          "from {file}, using default value 0\n"}},
        {"first failure stops",
         {set("client", "tcp_port", "80"), set("client", "workers", "0")},
         -1,
         {"tcp_port in  client"},
         {"workers in  client", "loadbalance"}},
        {"address family ipv6",
         {set("dualfactor", "address_family", "\"ipv6\"")},
         0,
         {},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.dualfactor_address_family, 10); }},
        {"address family in capitals",
         {set("dualfactor", "address_family", "\"IPv6\"")},
         -1,
         {"ERR: read_dualfactor_cfg: Unsupported address family for dualfactor client\n"}},
        {"address family absent",
         {drop("dualfactor", "address_family")},
         0,
         {"INF: read_dualfactor_cfg: Falling back to ipv4 address family for dual factor client\n"},
         {},
         [](const DaemonConf &c) { EXPECT_EQ(c.dualfactor_address_family, 2); }},
        {"logfiles_location of 1023",
         {set("client", "logfiles_location", awtest::quoted(long_loc))},
         0,
         {},
         {},
         [&](const DaemonConf &c) { EXPECT_EQ(c.logfiles_location, long_loc); }},
        {"logfiles_location of 1024 never fails",
         {set("client", "logfiles_location", awtest::quoted(too_long_loc))},
         0,
         {"ERR: cfg_readstring:  logfiles_location in  client should be less than 1024 "
          "characters\n"},
         {},
         [](const DaemonConf &c) { EXPECT_STREQ(c.logfiles_location, ""); }},
        {"certificate of 499",
         {set("ssl", "certificate", awtest::quoted(cert499))},
         0,
         {},
         {},
         [&](const DaemonConf &c) { EXPECT_EQ(c.certificate, cert499); }},
        {"certificate of 500",
         {set("ssl", "certificate", awtest::quoted(cert500))},
         -1,
         {"ERR: cfg_readstring:  certificate in  ssl should be less than 500 characters\n"}},
        {"certificate not a string",
         {set("ssl", "certificate", "5")},
         -1,
         {"ERR: cfg_readstring: Invalid value for key certificate\n"}},
        {"weight 101", {set("loadbalance", "success_rate_weight", "101")}, -1, {"(range 0 - 100)"}},
        {"minimum nodes 33",
         {set("client", "create_object_minimum_nodes", "33")},
         -1,
         {"(range 1 - 32)"}},
    };
    // Failed checks in one row do not stop the loop, and the row's name is printed with each
    // failure through the trace set in run.
    for (const auto &c : cases) run(c);
}

// Covers failures that come before any single setting is looked at: no path, text that is not JSON
// and a path that is too long. One log is kept open over the whole test, so each search is for a
// line that only its own step can produce.
TEST_F(ConfFile, PathAndFileFailures) {
    awtest::LogFile log(dir_.path());
    EXPECT_EQ(get_daemon_conf(nullptr), -1);
    EXPECT_NE(log.text().find("ERR: get_daemon_conf: cfg_file is NULL\n"), std::string::npos);

    // Both objects are left open, so the text ends before the JSON is complete.
    std::string corrupt = dir_ / "corrupt.conf";
    awtest::write_file(corrupt, "{ \"ssl\": { ");
    EXPECT_EQ(get_daemon_conf(corrupt.c_str()), -1);
    EXPECT_NE(log.text().find("ERR: get_daemon_conf: The JSON format of the file " + corrupt +
                              " is got corrupted.\n"),
              std::string::npos);

    // Paths of 499 characters are read; 500 are refused before any reading.
    std::string base = dir_.path() + "/";
    // A single file name may have at most 255 characters on common Linux file systems, so a path
    // of 499 has to be spread over nested directories.
    std::string sub = base + std::string(200, 'd');
    // mkdir creates only the last part of a path, so the outer directory must exist before the
    // inner one is made.
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    sub += "/" + std::string(200, 'e');
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Fills up to exactly 499, with 1 taken off for the slash. If sub has 422 characters, the name
    // gets 499 - 422 - 1 = 76, and 422 + 1 + 76 = 499. The temporary directory must be short
    // enough to leave room, since the subtraction is unsigned and would wrap around.
    std::string p499 = sub + "/" + std::string(499 - sub.size() - 1, 'f');
    ASSERT_EQ(p499.size(), 499u);
    ASSERT_TRUE(awtest::write_edited_conf(p499, {}));
    EXPECT_EQ(get_daemon_conf(p499.c_str()), 0);
    // The reader keeps the path in the global cfg_file, and the longest accepted one must arrive
    // there uncut.
    EXPECT_EQ(std::string(cfg_file), p499);
    // No file is created under this name. The expected line speaks of the length, which tells this
    // refusal apart from one for a file that cannot be opened.
    std::string p500 = p499 + "g";
    EXPECT_EQ(get_daemon_conf(p500.c_str()), -1);
    EXPECT_NE(log.text().find("ERR: get_daemon_conf: Size of the config file name " + p500 +
                              " should be less than 500 characters\n"),
              std::string::npos);
}

// The value readers on their own: type and bound rules and the exact lines.
TEST(ConfReaders, IntegerAndShortRules) {
    awtest::TempDir dir;
    awtest::LogFile log(dir.path());
    // One key for each kind of value. "big" is 2^32 + 1, which would become 1 if cut to 16 or 32
    // bits and then pass a range check, so it must be refused before it is narrowed. "huge" does
    // not even fit in 64 bits. "f" is refused although 7.0 is a whole number.
    json_object *obj = json_tokener_parse(
        R"({"i": 7, "neg": -5, "big": 4294967297, "huge": 99999999999999999999, "s": "7",
            "f": 7.0, "b": true, "nul": null})");
    struct Row {
        const char *key;
        // Selects the reader: cfg_readushort when true, cfg_readint when false.
        bool ushort;
        // Both bounds are inclusive. A minimum above the maximum, as in the rows with 10 and 8, is
        // refused as invalid input and the value is left alone.
        int32_t min, max;
        // Matters only when the key is missing: an optional one then succeeds and keeps the
        // caller's value. It does not excuse a null or a value of the wrong type.
        int optional;
        // The two readers differ for a missing mandatory key: cfg_readint returns -2, which sets
        // it apart from a bad value with -1, while cfg_readushort returns -1 for both.
        int rc;
        int32_t value;  // after the call, starting from 11
        // Part of the log that must appear, or null when the row does not check the log.
        const char *line;
    } rows[] = {
        {"i", false, 0, 10, CFG_MANDATORY, 0, 7, nullptr},
        {"i", false, 8, 10, CFG_MANDATORY, -1, 11,
         "ERR: cfg_readint: Invalid value provided for \" i in  sec \" (range 8 - 10) \n"},
        {"i", false, 10, 8, CFG_MANDATORY, -1, 11, "ERR: cfg_readint: Invalid input.\n"},
        {"neg", false, -10, 10, CFG_MANDATORY, 0, -5, nullptr},
        {"huge", false, 0, 2147483647, CFG_MANDATORY, -1, 11, "(range 0 - 2147483647)"},
        {"s", false, 0, 10, CFG_MANDATORY, -1, 11, nullptr},
        {"f", false, 0, 10, CFG_MANDATORY, -1, 11, nullptr},
        {"b", false, 0, 10, CFG_MANDATORY, -1, 11, nullptr},
        {"nokey", false, 0, 10, CFG_MANDATORY, -2, 11,
         "ERR: cfg_readint: The key tag  \"nokey\" in \"sec\" is missing from f.json\n"},
        // null is a value of the wrong type, not a missing key, even when optional
        {"nul", false, 0, 10, CFG_OPTIONAL, -1, 11,
         "ERR: cfg_readint: Invalid value provided for \" nul in  sec \" (range 0 - 10) \n"},
        {"nul", true, 0, 10, CFG_OPTIONAL, -1, 11,
         "ERR: cfg_readushort: Invalid value provided for \" nul in  sec \" (range 0 - 10) \n"},
        {"nokey", false, 0, 20, CFG_OPTIONAL, 0, 11,
         "INF: cfg_readint: The key tag  \"nokey\" in \"sec\" is missing from f.json, using "
         "default "
         "value 11\n"},
        {"i", true, 0, 10, CFG_MANDATORY, 0, 7, nullptr},
        {"big", true, 0, 65535, CFG_MANDATORY, -1, 11,
         "ERR: cfg_readushort: Invalid value provided for \" big in  sec \" (range 0 - 65535) \n"},
        {"neg", true, 0, 65535, CFG_MANDATORY, -1, 11, nullptr},
        {"i", true, 10, 8, CFG_MANDATORY, -1, 11, "ERR: cfg_readushort: Invalid input.\n"},
        {"nokey", true, 0, 10, CFG_MANDATORY, -1, 11,
         "ERR: cfg_readushort: The key tag  nokey \" sec \" is missing from f.json\n"},
        {"nokey", true, 0, 10, CFG_OPTIONAL, 0, 11,
         "INF: cfg_readushort: The key tag  \"nokey\" in \"sec\" is missing from f.json, using "
         "default value 11\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.key) + (r.ushort ? " ushort" : " int"));
        // Several rows produce the same or similar lines, so without this a line left by an
        // earlier row could satisfy a later one.
        log.clear();
        int rc;
        // 11 shows whether the reader wrote anything, since no row reads an 11 from the JSON. It
        // is also the default for optional keys, and it is kept even where the range is 0 - 10: a
        // default is not checked against the bounds.
        int32_t value = 11;
        if (r.ushort) {
            // cfg_readushort writes through a 16-bit pointer, so it gets a variable of its own,
            // which also starts from 11 and is copied back for the common check.
            uint16_t v = 11;
            // The casts lose nothing, because the rows for this reader only use bounds from 0 to
            // 65535; the negative minimum belongs to a cfg_readint row.
            rc = cfg_readushort(obj, r.key, &v, static_cast<uint16_t>(r.min),
                                static_cast<uint16_t>(r.max), "sec", "f.json", r.optional);
            value = v;
        } else {
            rc = cfg_readint(obj, r.key, &value, r.min, r.max, "sec", "f.json", r.optional);
        }
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(value, r.value);
        if (r.line) {
            EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        }
    }
    // json-c objects are reference counted; this gives up the only reference held here and frees
    // the whole tree.
    json_object_put(obj);
}

TEST(ConfReaders, TextAndBooleanRules) {
    awtest::TempDir dir;
    awtest::LogFile log(dir.path());
    // "Yes" and "tru" look like booleans but are not accepted as such: only the exact texts "yes"
    // and "no" are.
    json_object *obj = json_tokener_parse(R"({"t": "abcd", "yes": "yes", "no": "no", "Yes": "Yes",
                                              "tru": true, "n": 1, "nul": null})");
    // The old content shows whether a failed call has touched the buffer.
    char buf[8] = "keep";
    // The size includes the terminator: "abcd" needs 5 bytes, so 5 is just enough. On success the
    // buffer itself is returned.
    EXPECT_EQ(cfg_readstring(obj, "t", buf, 5, "sec", "f"), buf);
    EXPECT_STREQ(buf, "abcd");
    std::strcpy(buf, "keep");
    // One byte less and the text is refused as a whole; it is not cut to fit, and "keep" stays in
    // place.
    EXPECT_EQ(cfg_readstring(obj, "t", buf, 4, "sec", "f"), nullptr);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(cfg_readstring(obj, "n", buf, 8, "sec", "f"), nullptr);
    EXPECT_EQ(cfg_readstring(obj, "x", buf, 8, "sec", "f"), nullptr);
    EXPECT_EQ(cfg_readstring(obj, "nul", buf, 8, "sec", "f"), nullptr);
    // Holds after three more failures: a number, a missing key and a null.
    EXPECT_STREQ(buf, "keep");
    std::string text = log.text();
    // The number in the line is the size passed in, so a text has to be shorter than it, not equal
    // to it.
    EXPECT_NE(text.find("ERR: cfg_readstring:  t in  sec should be less than 4 characters\n"),
              std::string::npos);
    EXPECT_NE(text.find("ERR: cfg_readstring: Invalid value for key n\n"), std::string::npos);
    EXPECT_NE(text.find("ERR: cfg_readstring: The key tag  x  in  sec is missing from f\n"),
              std::string::npos);
    EXPECT_NE(text.find("ERR: cfg_readstring: Invalid value for key nul\n"), std::string::npos);
    // A null is reported as an invalid value, as the line above requires, and not also as a
    // missing key.
    EXPECT_EQ(text.find("nul  in  sec is missing"), std::string::npos);

    // Accepted texts give 0 and store 1 or 0. Each other row gives -1, whether the key is missing
    // or holds a JSON true, a number or a null.
    struct Row {
        const char *key;
        int rc;
        uint8_t value;
    } rows[] = {{"yes", 0, 1}, {"no", 0, 0}, {"Yes", -1, 9}, {"tru", -1, 9},
                {"n", -1, 9},  {"x", -1, 9}, {"nul", -1, 9}};
    for (const auto &r : rows) {
        // 9 is neither of the two values the reader stores, so a refused value that was still
        // written would show up.
        uint8_t v = 9;
        EXPECT_EQ(cfg_read_bool(obj, r.key, &v, "sec", "f"), r.rc) << r.key;
        EXPECT_EQ(v, r.value) << r.key;
    }
    json_object_put(obj);
}

// This reader fetches just two settings and reports problems on standard output, so the test
// captures that and not a log file.
TEST(ConfEarlyReader, DaemonIdAndLogDirectory) {
    awtest::TempDir dir;
    // The longest location that is accepted; the next row adds one more "L" to reach 1024.
    const std::string loc1023(1023, 'L');
    struct Row {
        const char *name;
        std::string content;
        // The convention is the reverse of get_daemon_conf: 1 means success and 0 means failure.
        int rc;
        // Rows that fail expect -1, the value set before the call, so an id that is out of range
        // must not be stored.
        int daemon_id;
        // Empty when the location is absent or too long. Neither counts as a failure, and nothing
        // is printed for them.
        std::string log_dir;
        std::string printed;  // "{file}" stands for the path
    } rows[] = {
        {"good", R"({"client": {"daemon_id": 7, "logfiles_location": "/var/x"}})", 1, 7, "/var/x",
         ""},
        {"no location", R"({"client": {"daemon_id": 0}})", 1, 0, "", ""},
        {"location of 1023",
         "{\"client\": {\"daemon_id\": 2, \"logfiles_location\": \"" + loc1023 + "\"}}", 1, 2,
         loc1023, ""},
        {"location of 1024 is ignored",
         "{\"client\": {\"daemon_id\": 2, \"logfiles_location\": \"" + loc1023 + "L\"}}", 1, 2, "",
         ""},
        {"corrupt", "{\"client\": ", 0, -1, "",
         "The JSON format of the file {file} is got corrupted.\n"},
        {"no client", R"({"ssl": {}})", 0, -1, "", "Key tag is not found for client object\n"},
        {"daemon_id out of range", R"({"client": {"daemon_id": 1025}})", 0, -1, "",
         "Invalid value provided for daemon_id in {file} (range 0 - 1024)\n"},
        {"daemon_id missing", R"({"client": {}})", 0, -1, "",
         "Invalid value provided for daemon_id in {file} (range 0 - 1024)\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / "early.conf";
        awtest::write_file(path, r.content);
        // Cannot be confused with an id from the file, because the accepted range starts at 0.
        int id = -1;
        // The function is given no size, so the array must have room for the longest location,
        // 1023 characters and the terminator. Zeroing it makes an untouched buffer compare equal
        // to the empty string.
        char log_dir[1024] = {0};
        // Must be in place before the call and be ended by the matching Get call before the next
        // row starts a new capture.
        testing::internal::CaptureStdout();
        int rc = get_logfile_location_and_daemon_id(path.c_str(), &id, log_dir);
        // Ends the capture before the checks, so that their own failure messages reach the real
        // output.
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(id, r.daemon_id);
        EXPECT_EQ(std::string(log_dir), r.log_dir);
        // Compared as a whole, unlike the log lines in the other tests, so anything extra on
        // standard output fails the row, also in the successful ones.
        EXPECT_EQ(printed, replace_file(r.printed, path));
    }
}

}  // namespace
