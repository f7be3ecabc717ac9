// The configuration file: each row is one file, the verdict and the line
// the reader prints; a refused file leaves nothing behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "mgmt_config.h"
#include "temp_dir.h"

// Table rows name only the fields they need.
#pragma clang diagnostic ignored "-Wmissing-field-initializers"

namespace {

using amberw::conf;

// Extra members go after the fixed ones, so an extra that names a fixed field leaves the key in
// the object twice. The owner path rows rely on this: the entry already holds "/owner.pem", and
// the 501-character row is refused only if the reader looks at the later value.
std::string server(const std::string &extra, const std::string &host = "10.0.0.1") {
    std::string s = R"({"enable": "yes", "hostname": ")" + host + R"(", "port": 2225,
        "certificate": "c.pem", "pkey": "k.pem", "CAfile": "", "CApath": "/ca",
        "owner_cert_path": "/owner.pem")";
    if (!extra.empty()) s += ", " + extra;
    return s + "}";
}

// The servers text is pasted in as it is, so a caller can pass several entries already joined by
// commas. The rest argument holds further top-level members beside "servers", such as "scard".
std::string file_of(const std::string &servers, const std::string &rest = "") {
    return "{\"servers\": [" + servers + "]" + (rest.empty() ? "" : ", " + rest) + "}";
}

// A plain letter needs no JSON escaping, so n is both the length written to the file and the
// length the reader sees.
std::string chars(size_t n) {
    return std::string(n, 'p');
}

// Fields left out at the end of a row are value-initialised: printed becomes an empty string and
// check an empty function. The loop tests both before using them, since calling an empty
// std::function would throw.
struct Row {
    const char *name;
    std::string json;
    bool accepted;
    std::string printed;  // a line the reader must print ("" = none checked)
    // Looks at the global conf as the row's own parse left it, so it has to run before the next
    // row is parsed.
    std::function<void()> check;
};

class ConfigFile : public testing::Test {
  protected:
    aw::TempDir dir_{"aw-mgmt-conf"};

    // Runs one file through the reader and hands back its return code. The printed text goes to
    // out whether the file is accepted or refused, and every call writes the same conf.json anew.
    int parse(const std::string &json, std::string *out) {
        std::string path = dir_.file("conf.json");
        // The stream is a temporary that closes at the end of this statement, so the text is
        // flushed to disk before parse_config opens the file. A named stream would still hold it
        // in its buffer.
        std::ofstream(path) << json;
        testing::internal::CaptureStdout();
        int rc = amberw::parse_config(path.c_str());
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(ConfigFile, EntriesAndTheirMessages) {
    // Rows run in this order against one global conf, so a refused row also shows that entries of
    // an accepted row before it are cleared. The first row leaves a count of 1, and the second
    // must bring it to 0.
    const Row rows[] = {
        {"disabled entry is not read", file_of(R"({"enable": "no", "port": 0})"), true, "",
         [] {
             // A disabled entry still takes a place in the list, and its port 0 is not checked; an
             // enabled entry's port must lie in 1 to 65535.
             EXPECT_EQ(conf.count, 1);
             EXPECT_EQ(conf.servers[0].enable, 0u);
         }},
        {"enabled entry without hostname", file_of(R"({"enable": "yes"})"), false,
         "\"hostname\" is missing from "},
        {"enable must be yes or no", file_of(R"({"enable": "Yes"})"), false,
         "Error server enable value should be yes/no \n "},
        {"IPv6 stored canonical", file_of(server("", "2001:0db8:0000:0000:0000:0000:0000:0001")),
         true, "", [] { EXPECT_STREQ(conf.servers[0].hostname, "2001:db8::1"); }},
        {"host name is not an address", file_of(server("", "hsm.example")), false,
         "Invalid hostname in the server config\n"},
        {"port out of range",
         file_of(R"({"enable": "yes", "hostname": "10.0.0.1", "port": 65536})"), false,
         "Invalid port number '65536' in the server config. (range 1 - 65535)\n"},
        {"nonce 4", file_of(server("\"nonce_size\": 4")), true, "",
         [] { EXPECT_EQ(conf.servers[0].nonce_size, 4); }},
        {"nonce 64", file_of(server("\"nonce_size\": 64")), true, "",
         [] { EXPECT_EQ(conf.servers[0].nonce_size, 64); }},
        {"nonce 12", file_of(server("\"nonce_size\": 12")), false,
         "Invalid nonce_size '12' in the server config, value should be either 4 or multiple of 8 "
         "in the range 4 - 128\n"},
        {"nonce 136", file_of(server("\"nonce_size\": 136")), false, "Invalid nonce_size '136'"},
        {"nonce 0", file_of(server("\"nonce_size\": 0")), false, "Invalid nonce_size '0'"},
        {"nonce default with notice", file_of(server("") + "," + server("")), true,
         "Using the default nonce size 128 for server 1\n",
         [] { EXPECT_EQ(conf.servers[1].nonce_size, 128); }},
        {"e2e suite default", file_of(server("\"e2e_ciphers\": \"default\"")), true, "",
         [] {
             // Only the suite is configured here, as "default". The curve, the enable flag and the
             // PEK push asserted below are therefore values the reader fills in by itself.
             EXPECT_STREQ(conf.servers[0].e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
             EXPECT_EQ(conf.servers[0].e2e_curve_nid, 415);
             EXPECT_EQ(conf.servers[0].e2e_enabled, 1u);
             EXPECT_EQ(conf.servers[0].pek_to_server, 1);
         }},
        {"e2e suite not accepted", file_of(server("\"e2e_ciphers\": \"AES128-SHA\"")), false,
         "Invalid e2e_ciphers configured\n"},
        {"curve by name", file_of(server("\"e2e_named_curveid\": \"secp384r1\"")), true, "",
         [] { EXPECT_EQ(conf.servers[0].e2e_curve_nid, 715); }},
        {"curve unknown", file_of(server("\"e2e_named_curveid\": \"nocurve\"")), false,
         "Invalid e2e_named_curveid configured\n"},
        {"mutual pair incomplete", file_of(server("\"e2e_mutual_auth_cert_path\": \"/m.pem\"")),
         false, "Failed to read one of e2e_mutual_auth_cert_path/e2e_mutual_auth_pkey\n"},
        {"mutual pair absent", file_of(server("")), true, ""},
        // An over-long path refuses the file instead of leaving mutual
        // authentication silently off.
        {"mutual path of 501",
         file_of(server("\"e2e_mutual_auth_cert_path\": \"" + chars(501) +
                        "\", \"e2e_mutual_auth_pkey\": \"/k\"")),
         false, "Error copying e2e_mutual_auth_cert_path\n"},
        {"mutual key of 502",
         file_of(server("\"e2e_mutual_auth_cert_path\": \"/c\", "
                        "\"e2e_mutual_auth_pkey\": \"" +
                        chars(502) + "\"")),
         false, "\"e2e_mutual_auth_pkey\" value should be less than 501 characters\n"},
        {"owner path of 500", file_of(server("\"owner_cert_path\": \"" + chars(500) + "\"")), true,
         ""},
        {"owner path of 501", file_of(server("\"owner_cert_path\": \"" + chars(501) + "\"")), false,
         "Error copying owner_cert_path\n"},
        {"owner path inside e2e_encryption",
         file_of(R"({"enable": "yes", "hostname": "10.0.0.1", "port": 1, "server_ssl": "no",
                     "e2e_encryption": {"enable": "no", "owner_cert_path": "/o2"}})"),
         true, "Ignoring E2E enable flag in the configuration file\n",
         [] { EXPECT_STREQ(conf.servers[0].owner_cert_path, "/o2"); }},
        {"plain TCP notice", file_of(R"({"enable": "yes", "hostname": "10.0.0.1", "port": 1,
                     "server_ssl": "no", "owner_cert_path": "/o"})"),
         true, "*******Non-SSL connection to the kst-servers is an Experimental*********",
         [] { EXPECT_EQ(conf.servers[0].server_ssl, 0u); }},
        {"ssl ciphers kept", file_of(server("\"ssl_ciphers\": \"ECDHE-RSA-AES128-GCM-SHA256\"")),
         true, "", [] { EXPECT_EQ(conf.servers[0].ciphers_set, 1u); }},
        {"certificate missing", file_of(R"({"enable": "yes", "hostname": "10.0.0.1", "port": 1})"),
         false, "The key tag \"certificate\" is missing from "},
        {"no servers key", "{}", false, " Key Tag servers is missing in config file"},
        {"not JSON", "{servers", false, "got corrupted.\n"},
        {"scard without port parses", file_of(server(""), R"("scard": {"enable": "yes"})"), true,
         "Falling back to ipv4 address family for dual factor client\n",
         [] {
             // An enabled scard section without a port is accepted and the port stays 0, so code
             // that uses the section cannot take a parsed port as usable.
             EXPECT_EQ(conf.scard.enable, 1u);
             EXPECT_EQ(conf.scard.port, 0);
         }},
        {"scard family", file_of(server(""), R"("scard": {"enable": "yes", "port": 9,
             "address_family": "ipx"})"),
         false, "Unsupported address_family for scard\n"},
        {"scard tls needs certificate", file_of(server(""), R"("scard": {"enable": "yes", "port": 9,
             "address_family": "ipv6", "ssl": "yes"})"),
         false, "in scard section\n"},
    };
    for (const Row &r : rows) {
        // Puts the row's name on every failure in this pass, including those raised inside its
        // check function.
        SCOPED_TRACE(r.name);
        std::string out;
        int rc = parse(r.json, &out);
        EXPECT_EQ(rc, r.accepted ? 0 : -1) << out;
        // Searched for rather than compared whole, because a file can cause further notices, such
        // as the default nonce size, around the line of interest.
        if (!r.printed.empty()) EXPECT_NE(out.find(r.printed), std::string::npos) << out;
        if (r.check) r.check();
        // An expectation rather than an assertion, so one failing row does not hide the rows after
        // it.
        if (!r.accepted) EXPECT_EQ(conf.count, 0) << "a refused file left entries";
    }
}

// Every accepted address, the longest canonical IPv6 text included, fits
// the server's short name, so the start-up walk never refuses it.
TEST_F(ConfigFile, LongestIpv6AddressIsAccepted) {
    std::string out;
    // The text has 45 characters, the longest form an IPv6 address can be written in: six groups
    // of four digits with their colons make 30, and the dotted part adds 15.
    const char *host = "1234:5678:9abc:def0:1234:5678:255.255.255.255";
    ASSERT_EQ(parse(file_of(server("", host)), &out), 0) << out;
    // Strictly less, because name also has to hold the terminating zero.
    EXPECT_LT(std::string(conf.servers[0].hostname).size(), sizeof conf.servers[0].name);
}

TEST_F(ConfigFile, MoreThan32ServersRefuseTheFile) {
    std::string list;
    // Disabled entries need no other fields, which keeps the list short, and they count towards
    // the limit of 32 like enabled ones.
    for (int i = 0; i < 33; ++i) list += (i ? "," : "") + std::string(R"({"enable": "no"})");
    std::string out;
    EXPECT_EQ(parse(file_of(list), &out), -1);
    EXPECT_EQ(conf.count, 0);
    // Each entry has a single member and so no comma of its own. The last comma is the separator
    // before entry 33, and cutting there leaves 32 whole entries. A second member in the entry
    // would make this cut inside an object.
    list = list.substr(0, list.rfind(','));
    // The same global conf takes the shorter list right after the refusal, so a refused file does
    // not block a later good one.
    EXPECT_EQ(parse(file_of(list), &out), 0);
    EXPECT_EQ(conf.count, 32);
}

TEST_F(ConfigFile, OverLongPathIsRefused) {
    std::string out;
    testing::internal::CaptureStdout();
    // The slash and 499 letters make 500 characters, the shortest path that is too long. No such
    // file exists either, so the return code alone would not tell the length check from a failed
    // open; the message does.
    EXPECT_EQ(amberw::parse_config(("/" + chars(499)).c_str()), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("shouldbe less than 500 characters"), std::string::npos);
}

}  // namespace
