// The cluster info file reader and the address helpers it shares with the
// server connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "addr_helpers.h"
#include "daemon_conf.h"
#include "daemon_test_util.h"

namespace {

// A cluster info file: `zones[i]` servers in zone i, hosts 10.0.<zone>.<n>.
std::string cluster_json(const std::vector<int> &zones, int version = 3) {
    std::string s = "{\"version\": " + std::to_string(version) + ", \"servers\": {\"zones\": [";
    int node = 0;
    for (size_t z = 0; z < zones.size(); ++z) {
        // The std::string in the middle is needed because two character pointers cannot be added.
        // The comma goes before each element but the first, so the JSON has no trailing comma.
        s += (z ? "," : "") + std::string("{\"Zoneid\": ") + std::to_string(z + 1) +
             ", \"server_list\": [";
        // The node counter runs on across zones, while i, and with it the port, starts again in
        // each zone.
        for (int i = 0; i < zones[z]; ++i, ++node) {
            // The modulo keeps node ids within 0 - 31. With 33 servers the last one gets 32 % 32 =
            // 0, so such a file can only fail on the number of servers and not on a node id.
            s += (i ? "," : "") + std::string("{\"hostname\": \"10.0.") + std::to_string(z) + "." +
                 std::to_string(i) + "\", \"port\": " + std::to_string(2225 + i) +
                 ", \"nodeid\": " + std::to_string(node % 32) + ", \"enabled\": \"yes\"}";
        }
        s += "]}";
    }
    return s + "]}}";
}

// Each read goes into the global c_config, so the tests share that state and depend on TearDown to
// empty it.
class ClusterConf : public testing::Test {
  protected:
    void TearDown() override { del_daemon_conf(&c_config); }
    // Writes the text over the same file each time and returns the reader's result, so a test can
    // call it repeatedly to see one configuration replace another.
    int read(const std::string &content) {
        awtest::write_file(path_, content);
        return get_cluster_conf(path_.c_str());
    }
    awtest::TempDir dir_;
    // Must stay below dir_: members are initialised in order of declaration, and the path is built
    // from the directory.
    std::string path_ = dir_ / "cluster.info";
};

TEST_F(ClusterConf, ReadsZonesAndServers) {
    awtest::LogFile log(dir_.path());
    // The values sit on the edges of what is accepted: ports 0 and 65535, node ids 0 and 31, and a
    // zone id of 0.
    ASSERT_EQ(read(R"({"version": 12, "servers": {"zones": [
        {"Zoneid": 4, "server_list": [
            {"hostname": "192.168.1.5", "port": 2225, "nodeid": 0, "enabled": "yes"},
            {"hostname": "0:0::1", "port": 0, "nodeid": 31, "enabled": "no"}]},
        {"Zoneid": 0, "server_list": [
            {"hostname": "fe80::1:2", "port": 65535, "nodeid": 7, "enabled": "yes"}]}]}})"),
              0);
    EXPECT_EQ(c_config.cluster_version, 12);
    // This check is fatal because the lines below index the zone table, which would be out of
    // bounds if fewer zones had been read.
    ASSERT_EQ(c_config.nzones, 2u);
    // The server with "enabled": "no" is counted too: two in zone 4 and one in zone 0 make 3.
    EXPECT_EQ(c_config.nservers, 3u);
    const ZoneEntry &z0 = c_config.zones[0];
    EXPECT_EQ(z0.zoneid, 4);
    ASSERT_EQ(z0.nservers, 2u);
    EXPECT_STREQ(z0.servers[0].hostname, "192.168.1.5");
    EXPECT_EQ(z0.servers[0].port, 2225);
    EXPECT_EQ(z0.servers[0].nodeid, 0);
    // The file gives no zone id on the server itself; the reader passes it down from the enclosing
    // zone.
    EXPECT_EQ(z0.servers[0].zoneid, 4);
    EXPECT_EQ(z0.servers[0].enabled, 1);
    // The family is the Linux number: 2 is AF_INET and 10, further down, is AF_INET6.
    EXPECT_EQ(z0.servers[0].address_family, 2u);
    // The file says "0:0::1"; the reader stores the canonical form of the address, not the text it
    // was given.
    EXPECT_STREQ(z0.servers[1].hostname, "::1");
    EXPECT_EQ(z0.servers[1].address_family, 10u);
    EXPECT_EQ(z0.servers[1].enabled, 0);
    EXPECT_EQ(z0.servers[1].nodeid, 31);
    EXPECT_EQ(c_config.zones[1].servers[0].zoneid, 0);
    EXPECT_EQ(c_config.zones[1].servers[0].port, 65535);
    std::string text = log.text();
    EXPECT_NE(text.find("INF: get_cluster_conf: Cluster info file contains: nservers[3], "
                        "zone_cnt[2]\n"),
              std::string::npos);
    EXPECT_NE(text.find("DBG: read_srv_cfg: zone 4 hostname 192.168.1.5 port 2225\n"),
              std::string::npos);
}

TEST_F(ClusterConf, RefusedFiles) {
    // Only lines listed in a row are looked for, so a row without this one says nothing about
    // whether it was logged.
    const std::string failed = "ERR: get_cluster_conf: Failed to read servers configuration\n";
    std::string srv = R"({"hostname": "10.0.0.1", "port": 1, "nodeid": 1, "enabled": "yes"})";
    // Puts the given text inside a single zone's server list. The text may hold several elements:
    // srv + ", 5" makes a list of one good server and one number.
    auto one_zone = [&](const std::string &server) {
        return R"({"version": 1, "servers": {"zones": [{"Zoneid": 1, "server_list": [)" + server +
               "]}]}}";
    };
    // In the expected lines "{file}" stands for the path of the cluster file. The first row has 17
    // + 16 = 33 servers, one more than the 32 that LimitsAndRepeatedReads shows to be accepted.
    struct Row {
        const char *name;
        std::string content;
        std::vector<std::string> lines;
    } rows[] = {
        {"33 servers over two zones", cluster_json({17, 16}), {failed}},
        {"corrupt",
         "{\"version\": 1,",
         {"ERR: get_cluster_conf: The JSON format of the file {file} is got corrupted.\n"}},
        {"no version",
         R"({"servers": {"zones": []}})",
         {"ERR: cfg_readint: The key tag  \"version\" in \"version\" is missing from {file}\n"}},
        {"no servers",
         R"({"version": 1})",
         {"ERR: read_cluster_cfg:  Tag servers not found in cfg file\n", failed}},
        {"zones not an array",
         R"({"version": 1, "servers": {"zones": {}}})",
         {"ERR: read_cluster_cfg:  Tag zones not found in cfg file\n", failed}},
        {"no server_list",
         R"({"version": 1, "servers": {"zones": [{"Zoneid": 1}]}})",
         {"ERR: read_zone_cfg: Failed to get servers_list cfg from config file\n", failed}},
        {"empty server_list",
         R"({"version": 1, "servers": {"zones": [{"Zoneid": 1, "server_list": []}]}})",
         {"ERR: read_zone_cfg: Failed to allocate memory for zone\n", failed}},
        {"negative Zoneid",
         R"({"version": 1, "servers": {"zones": [{"Zoneid": -1, "server_list": []}]}})",
         {"ERR: cfg_readint: Invalid value provided for \" Zoneid in  zones \" (range 0 - "
          "2147483647) \n"}},
        {"host name",
         one_zone(R"({"hostname": "hsm1", "port": 1, "nodeid": 1, "enabled": "yes"})"),
         {"ERR: read_srv_cfg: Invalid ip in the config file\n", failed}},
        {"node 32",
         one_zone(R"({"hostname": "10.0.0.1", "port": 1, "nodeid": 32, "enabled": "yes"})"),
         {"ERR: cfg_readint: Invalid value provided for \" nodeid in  zones \" (range 0 - 31) \n"}},
        {"port missing",
         one_zone(R"({"hostname": "10.0.0.1", "nodeid": 1, "enabled": "yes"})"),
         {"ERR: cfg_readushort: The key tag  port \" server \" is missing from {file}\n"}},
        {"enabled true",
         one_zone(R"({"hostname": "10.0.0.1", "port": 1, "nodeid": 1, "enabled": true})"),
         {"ERR: cfg_read_bool: Invalid value provided for \" enabled in  zones \"  \n"}},
        {"hostname missing",
         one_zone(R"({"port": 1, "nodeid": 1, "enabled": "yes"})"),
         {"ERR: cfg_readstring: The key tag  hostname  in  server_list is missing from {file}\n"}},
        {"server not an object", one_zone(srv + ", 5"), {failed}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A good file first: a refused one must not leave the earlier table.
        ASSERT_EQ(read(cluster_json({2, 1})), 0);
        // Proves there is a table to lose; without it the null check after the refused read could
        // pass on a table that was never filled.
        ASSERT_NE(c_config.zones, nullptr);
        awtest::LogFile log(dir_.path());
        EXPECT_EQ(read(r.content), -1);
        EXPECT_EQ(c_config.zones, nullptr);
        EXPECT_EQ(c_config.nzones, 0u);
        std::string text = log.text();
        // The line is taken by value because the placeholder is replaced in it, and the rows are
        // const here.
        for (std::string line : r.lines) {
            for (size_t at; (at = line.find("{file}")) != std::string::npos;)
                line.replace(at, 6, path_);
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
}

TEST_F(ClusterConf, LimitsAndRepeatedReads) {
    // 16 + 16 = 32 servers is the largest accepted total, counted over all zones.
    EXPECT_EQ(read(cluster_json({16, 16})), 0);
    EXPECT_EQ(c_config.nservers, 32u);

    // An empty zone list is a valid file, not an error: the 32 servers read before are dropped,
    // the table becomes null and the version is still stored.
    EXPECT_EQ(read(R"({"version": 5, "servers": {"zones": []}})"), 0);
    EXPECT_EQ(c_config.nzones, 0u);
    EXPECT_EQ(c_config.nservers, 0u);
    EXPECT_EQ(c_config.zones, nullptr);
    EXPECT_EQ(c_config.cluster_version, 5);

    // 12 + 8 = 20 servers are within the limit once, but a count carried over from one read to the
    // next would reach 40 on the second read and be refused.
    std::string twenty = cluster_json({12, 8}, 9);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(read(twenty), 0) << "read " << i;
        ASSERT_EQ(c_config.nservers, 20u);
        ASSERT_EQ(c_config.nzones, 2u);
        // Server 7 is the last of the eight in the second zone, so the whole table is shown to be
        // filled again on each read.
        EXPECT_STREQ(c_config.zones[1].servers[7].hostname, "10.0.1.7");
    }
}

TEST(AddrHelpers, FamiliesAndCanonicalText) {
    // The result is 1 for a valid address and 0 otherwise. Refused rows expect family 0, the value
    // set before the call, and their text unchanged, even with a trailing space.
    struct Row {
        const char *in;
        int rc;
        uint16_t family;
        const char *canonical;
    } rows[] = {
        {"127.0.0.1", 1, 2, "127.0.0.1"},
        {"0:0::1", 1, 10, "::1"},
        {"FE80:0000::0001", 1, 10, "fe80::1"},
        {"::ffff:10.0.0.1", 1, 10, "::ffff:10.0.0.1"},
        {"localhost", 0, 0, "localhost"},
        {"10.0.0", 0, 0, "10.0.0"},
        {"", 0, 0, ""},
        {"1.2.3.4 ", 0, 0, "1.2.3.4 "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        uint16_t fam = 0;
        EXPECT_EQ(get_addr_fam(r.in, &fam), r.rc);
        EXPECT_EQ(fam, r.family);
        char buf[128];
        // The validating helper writes the canonical text back into its argument, so it needs a
        // writable copy and not the literal.
        std::strcpy(buf, r.in);
        // Reset so that the family found by the first helper cannot make the check of the second
        // one pass.
        fam = 0;
        EXPECT_EQ(validate_ip_and_get_addr_fam(buf, sizeof buf, &fam), r.rc);
        EXPECT_EQ(fam, r.family);
        EXPECT_STREQ(buf, r.canonical);
        // The family pointer may be null. The buffer now holds the canonical text, so this also
        // shows that such text gives the same result when validated again.
        EXPECT_EQ(validate_ip_and_get_addr_fam(buf, sizeof buf, nullptr), r.rc);
    }
    // The canonical text must fit the caller's buffer.
    awtest::TempDir dir;
    awtest::LogFile log(dir.path());
    char small[16] = "0:0:0:0:0:0:1:2";
    // The address is valid, but a size of 4 is too small for its text, so the failure comes from
    // writing it back. The array really has 16 bytes.
    EXPECT_EQ(validate_ip_and_get_addr_fam(small, 4, nullptr), 0);
    EXPECT_NE(log.text().find("ERR: validate_ip_and_get_addr_fam: inet_ntop error failed, err: "),
              std::string::npos);
}

TEST(AddrHelpers, CompareAndPrint) {
    // Addresses are compared by value and not as text: "::1" equals its long form, yet "x" does
    // not equal "x" because it is no address. Differing families, or one such as 7, give 0 even
    // for identical text.
    struct Row {
        const char *a, *b;
        uint16_t fa, fb;
        int equal;
    } rows[] = {
        {"10.1.2.3", "10.1.2.3", 2, 2, 1},
        {"10.1.2.3", "10.1.2.4", 2, 2, 0},
        {"::1", "0:0:0:0:0:0:0:1", 10, 10, 1},
        {"::1", "::2", 10, 10, 0},
        {"10.1.2.3", "10.1.2.3", 2, 10, 0},
        {"10.1.2.3", "::1", 2, 2, 0},
        {"x", "x", 2, 2, 0},
        {"10.1.2.3", "10.1.2.3", 7, 7, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(compare_ip(r.a, r.b, r.fa, r.fb), r.equal) << r.a << " " << r.b;

    char buf[64];
    uint16_t port = 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port is stored in network byte order; the check for 2225 shows that the helper converts
    // it back to host order.
    in.sin_port = htons(2225);
    inet_pton(AF_INET, "192.0.2.9", &in.sin_addr);
    EXPECT_STREQ(
        get_port_and_hostname(reinterpret_cast<sockaddr *>(&in), buf, &port, sizeof buf, 2),
        "192.0.2.9");
    EXPECT_EQ(port, 2225);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::5", &in6.sin6_addr);
    EXPECT_STREQ(
        get_port_and_hostname(reinterpret_cast<sockaddr *>(&in6), buf, &port, sizeof buf, 10),
        "2001:db8::5");
    EXPECT_EQ(port, 443);
    // The port is set even when the text does not fit.
    port = 0;
    // Four bytes cannot hold "2001:db8::5", so the result is null, while the port still changes
    // from 0 to 443.
    EXPECT_EQ(get_port_and_hostname(reinterpret_cast<sockaddr *>(&in6), buf, &port, 4, 10),
              nullptr);
    EXPECT_EQ(port, 443);
    // The family comes from the last argument, not from the socket address: this one is a valid
    // IPv4 address, but family 1 is neither 2 nor 10.
    EXPECT_EQ(get_port_and_hostname(reinterpret_cast<sockaddr *>(&in), buf, &port, sizeof buf, 1),
              nullptr);
}

}  // namespace
