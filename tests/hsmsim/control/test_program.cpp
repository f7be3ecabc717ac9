// The hsmsim program: three nodes from a JSON file, the lines it prints, the
// control interface over its socket, a clean stop on SIGINT and SIGTERM, and
// the configuration reader's refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "child_process.h"
#include "config_json.h"
#include "control_server.h"
#include "sim_fixture.h"

// Runs the simulator program as a child process and also calls its configuration reader and
// control server directly. In the process tests a JSON file is written, the program started and
// its output read line by line; the ports it prints are the ones the clients and the control
// socket then connect to. Those lines come in a fixed order and must be read in it. The in-process
// tests feed tables of faulty configurations and control requests and look for a piece of text in
// the message or answer. Keys, certificates and the working directory come from the shared
// fixture.
extern char **environ;

namespace simtest {
namespace {

// The program as a child process with its output on pipes. Ends it on
// destruction if the test did not.
class Program : public aw::ChildProcess {
  public:
    // True means that the process was started. Whether it accepted its arguments shows later, in
    // its exit status and error text.
    bool start(const std::vector<std::string> &args) {
        return ChildProcess::start(HSMSIM_PROGRAM, args);
    }
};

// One request line to the control interface, its answer line back.
std::string control(uint16_t port, const std::string &request) {
    // Every request gets a connection of its own, which is closed after one answer line.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A failed connect comes back as ordinary text, which no caller expects as an answer, so the
    // test fails with a readable message.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return "connect failed";
    }
    std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        // The answer is read byte by byte up to the newline, waiting up to 10 seconds for each
        // byte. A timeout or a closed connection ends the loop and returns what has arrived so
        // far.
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') out += c;
    }
    close(fd);
    return out;
}

class ProgramTest : public SimFixture {
  protected:
    // The path is the same for every call, so a new configuration replaces the one before; use the
    // file before writing the next.
    std::string write_config(const std::string &text) {
        std::string path = dir_.file("hsmsim.json");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    // Control port 0 lets the system choose a free one, and the nodes name no port either, so a
    // test has to take them from the program's output. Node 5 turns TLS off for itself and the
    // others use the defaults.
    std::string three_nodes() const {
        return R"({
  "control_port": 0,
  "defaults": {
    "tls": {"cert": ")" +
               pki_.server.cert + R"(", "key": ")" + pki_.server.key + R"(", "client_ca": ")" +
               pki_.ca_cert + R"("},
    "e2e": {"cert": ")" +
               pki_.e2e_server.cert + R"(", "key": ")" + pki_.e2e_server.key +
               R"(", "owner_ca": ")" + pki_.e2e_owner_ca + R"("}
  },
  "nodes": [
    {"node_id": 3, "zone_id": 1},
    {"node_id": 4, "zone_id": 1, "partition": "PARTITION_4"},
    {"node_id": 5, "zone_id": 2, "tls": {"enabled": false}}
  ]
})";
    }
};

TEST_F(ProgramTest, ThreeNodesFromJsonServeAndStopOnSignals) {
    // A process ends with its signal, so each round starts a new one and reads new ports.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Program prog;
        ASSERT_TRUE(prog.start({write_config(three_nodes())}));
        std::map<uint32_t, uint16_t> ports;
        std::map<uint32_t, uint16_t> util_ports;
        std::regex node_line(R"(node (\d+) listening on 127\.0\.0\.1:(\d+))");
        std::regex util_line(R"(node (\d+) utility listening on 127\.0\.0\.1:(\d+))");
        std::smatch m;
        // Each node prints two lines, its own port and then its utility port, so three nodes give
        // six lines before the control line.
        for (int i = 0; i < 3; ++i) {
            std::string l = prog.line();
            ASSERT_TRUE(std::regex_match(l, m, node_line)) << l;
            // The ports are kept by the printed node id and not by position. The matches in `m`
            // point into `l`, so they must be read before `l` takes the next line.
            ports[std::stoul(m[1])] = static_cast<uint16_t>(std::stoul(m[2]));
            l = prog.line();
            ASSERT_TRUE(std::regex_match(l, m, util_line)) << l;
            util_ports[std::stoul(m[1])] = static_cast<uint16_t>(std::stoul(m[2]));
        }
        EXPECT_EQ(ports.size(), 3u);
        EXPECT_EQ(util_ports.size(), 3u);
        for (const auto &[id, port] : util_ports) EXPECT_NE(port, ports[id]) << id;
        std::string l = prog.line();
        std::regex control_line(R"(control listening on 127\.0\.0\.1:(\d+))");
        ASSERT_TRUE(std::regex_match(l, m, control_line)) << l;
        uint16_t control_port = static_cast<uint16_t>(std::stoul(m[1]));
        // This is the last line of the start, and the connections below wait for it.
        EXPECT_EQ(prog.line(), "ready");

        // A daemon-side handshake on node 3, then CLUSTER_INFO on command.
        Channel mgmt;
        std::string err;
        ASSERT_TRUE(mgmt.conn.connect(ports[3], client_tls(), &err)) << err;
        MgmtInfo info;
        ASSERT_TRUE(management_handshake(mgmt, e2e_config(), &info, &err)) << err;
        EXPECT_EQ(info.node_id, 3u);
        EXPECT_EQ(info.zone_id, 1u);
        // The answer on the control socket says that the command was carried out. The message
        // itself arrives on the management connection, read next.
        EXPECT_EQ(control(control_port, R"({"cmd": "cluster_info", "node": 3})"), R"({"ok":true})");
        auto u = mgmt.conn.recv();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->hdr.msg_type, 'U');
        // The command's default list: the other members, never node 3 itself.
        ASSERT_EQ(u->body.size(), 24u + 2 * 148);
        // The body is a 24-byte head and two 148-byte entries, 320 bytes, so the entries begin at
        // 24 and 172.
        for (int i = 0; i < 2; ++i) {
            const uint8_t *e = u->body.data() + 24 + 148 * i;
            uint32_t id = e[132];
            EXPECT_NE(id, 3u);
            // The port is at 128 with the low byte first: 90 1F is 0x1F90, or 8080. It has to be
            // the port the program printed for that id.
            EXPECT_EQ(e[128] | (e[129] << 8), ports[id]) << id;
        }
        // Node 5 speaks plain TCP.
        Channel plain;
        ClientTls none;
        // This turns off TLS alone. The handshake below still uses the end-to-end configuration,
        // which is a layer of its own.
        none.enabled = false;
        ASSERT_TRUE(plain.conn.connect(ports[5], none, &err)) << err;
        MgmtInfo info5;
        ASSERT_TRUE(management_handshake(plain, e2e_config(), &info5, &err)) << err;

        std::string obs = control(control_port, R"({"cmd": "observations", "since": 0})");
        EXPECT_NE(obs.find(R"("ok":true)"), std::string::npos) << obs;
        EXPECT_NE(obs.find(R"("kind":"received")"), std::string::npos) << obs;

        // Both management connections are still open when the signal arrives, so the stop has to
        // work with clients connected.
        prog.signal(sig);
        EXPECT_EQ(prog.line(), sig == SIGTERM ? "stopped on SIGTERM" : "stopped on SIGINT");
        std::string err_text;
        // Status 0 shows that the program ended by itself after the signal. Death by the signal
        // would not be a normal exit.
        EXPECT_EQ(prog.wait(&err_text), 0) << err_text;
        EXPECT_TRUE(mgmt.conn.wait_closed());
    }
}

TEST_F(ProgramTest, StopsOnTheControlCommandAndRefusesBadStarts) {
    Program prog;
    ASSERT_TRUE(prog.start({write_config(three_nodes())}));
    std::string l;
    // Skips the node lines up to the first that begins with "control"; rfind with position 0 tests
    // the beginning of the line. An empty line ends the loop too, so a program that has stopped
    // printing does not keep it running.
    while (!(l = prog.line()).empty() && l.rfind("control", 0) != 0) {
    }
    // The port is what follows the last colon of the line.
    uint16_t port = static_cast<uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
    // The answer is sent before the program goes down, so the client learns that its stop was
    // accepted.
    EXPECT_EQ(control(port, R"({"cmd": "stop"})"), R"({"ok":true})");
    std::string err_text;
    EXPECT_EQ(prog.wait(&err_text), 0) << err_text;

    // Status 2 is for a wrong command line and 1 for a configuration that cannot be used.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *says;
    } rows[] = {
        {{}, 2, "Usage"},
        {{"-v"}, 2, "Usage"},
        {{dir_.file("missing.json")}, 1, "missing.json"},
        {{write_config(R"({"nodes": [{"node_id": 1}, {"node_id": 1}]})")}, 1, "used twice"},
    };
    for (const Row &r : rows) {
        Program bad;
        ASSERT_TRUE(bad.start(r.args));
        std::string text;
        // wait() hands back the error text along with the exit status, and the message is looked
        // for there.
        EXPECT_EQ(bad.wait(&text), r.status);
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
    }
}

TEST_F(ProgramTest, ConfigurationReaderRefusesByKey) {
    // `says` is the piece of the message that names the key or the rule broken. Several rows sit
    // one step past a limit: node id 32 of 31, a partition name of 16 characters of 15, a serial
    // of 34 of 33, a password of 6 where 7 is the least.
    struct Row {
        const char *text;
        const char *says;
    } rows[] = {
        {R"({"nodes": []})", "1 to 32 nodes"},
        {R"({"nodes": [{"zone_id": 1}]})", "\"node_id\" is required"},
        {R"({"nodes": [{"node_id": 32}]})", "nodes[0].node_id: 32 is outside 0..31"},
        {R"({"nodes": [{"node_id": 1, "colour": "red"}]})", "unknown key \"colour\""},
        {R"({"nodes": [{"node_id": 1, "address": "10.0.0.1"}]})", "not a loopback address"},
        {R"({"nodes": [{"node_id": 1, "partition": "SIXTEEN_CHARS_XX"}]})", "1 to 15 characters"},
        {R"({"nodes": [{"node_id": 1, "tls": {"enabled": 1}}]})",
         "tls.enabled: expected true or false"},
        {R"({"nodes": [{"node_id": 1, "faults": [{"step": "nope"}]}]})", "unknown step"},
        {R"({"nodes": [{"node_id": 1, "record_faults": [{"kind": "short", "short_len": 41}]}]})",
         "outside 1..40"},
        {R"({"nodes": [{"node_id": 1, "version": [2, 9, 7]}]})", "expected 5 numbers"},
        {R"({"control_port": 70000, "nodes": [{"node_id": 1}]})", "control_port"},
        {R"({"nodes": [{"node_id": 1})", "hsmsim.json"},
        {R"({"nodes": [{"node_id": 1, "partitions": [{"name": "P", "login_fail_limit": 21}]}]})",
         "login_fail_limit: 21 is outside 1..20"},
        {R"({"nodes": [{"node_id": 1, "partitions": [{"login_fail_limit": 3}]}]})",
         "\"name\" is required"},
        {R"({"defaults": {"partitions": [{"name": "P", "users": [{"name": "u", "type": "XX",
            "password": "1234567"}]}]}, "nodes": [{"node_id": 1}]})",
         "\"XX\" is not CU"},
        {R"({"nodes": [{"node_id": 1, "partitions": [{"name": "P", "users": [{"name": "u",
            "type": "CU", "password": "123456"}]}]}]})",
         "7 to 32 characters"},
        {R"({"nodes": [{"node_id": 1, "partitions": [{"name": "P", "users": [{"name": "u",
            "type": "CU"}]}]}]})",
         "are required"},
        {R"({"nodes": [{"node_id": 1, "partitions": [{"name": "P", "users": [
            {"name": "u", "password": "1234567"}, {"name": "u", "password": "7654321"}]}]}]})",
         "listed twice"},
        {R"({"masking_key": "00ff", "nodes": [{"node_id": 1}]})", "64 hexadecimal digits"},
        {R"({"user_kek": "zz", "nodes": [{"node_id": 1}]})", "64 hexadecimal digits"},
        {R"({"attestation_key": "/nonexistent.pem", "nodes": [{"node_id": 1}]})",
         "no RSA-2048 private key"},
        {R"({"nodes": [{"node_id": 1, "hsm_serial": "0123456789012345678901234567890123"}]})",
         "hsm_serial: longer than 33 characters"},
        {R"({"nodes": [{"node_id": 1, "token_limit": 0}]})", "token_limit: 0 is outside 1..1024"},
        {R"({"nodes": [{"node_id": 1, "refused_approvers": ["co1", 7]}]})",
         "each name must be 1 to 31 characters"},
    };
    for (const Row &r : rows) {
        // The result and the message are new for each row, so text left from the row before cannot
        // satisfy this one.
        hsmsim::ProgramConfig cfg;
        std::string err;
        // The file is written inside the loop and read at once, which is why one path can serve
        // the whole table.
        EXPECT_FALSE(hsmsim::read_program_config(write_config(r.text), &cfg, &err)) << r.text;
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
    }
}

TEST_F(ProgramTest, SampleConfigurationReadsAsDocumented) {
    hsmsim::ProgramConfig cfg;
    std::string err;
    ASSERT_TRUE(hsmsim::read_program_config(HSMSIM_SAMPLE, &cfg, &err)) << err;
    ASSERT_EQ(cfg.nodes.size(), 3u);
    EXPECT_EQ(cfg.control_port, 0);
    // The index is the position in the file, not the node id.
    EXPECT_EQ(cfg.nodes[1].cfg.zone_id, 1u);
    EXPECT_EQ(cfg.nodes[1].cfg.partition, "PARTITION_1");  // from the defaults
    EXPECT_EQ(cfg.nodes[1].faults.size(), 3u);
    EXPECT_EQ(cfg.nodes[1].faults[1].msg_type, 'U');
    EXPECT_EQ(cfg.nodes[1].faults[1].patches.size(), 1u);
    // The command is optional in a fault, so its presence is asserted before it is dereferenced
    // below.
    ASSERT_TRUE(cfg.nodes[1].faults[2].command);
    EXPECT_EQ(cfg.nodes[1].faults[2].command->msg_type, 'V');
    EXPECT_EQ(cfg.nodes[1].faults[2].command->opcode, 13);
    // Users come from the defaults to every node.
    ASSERT_EQ(cfg.nodes[2].cfg.partitions.size(), 1u);
    // The users were listed under the defaults, so finding them on the last node shows that they
    // were passed on to it.
    const hsmsim::PartitionSpec &p = cfg.nodes[2].cfg.partitions[0];
    EXPECT_EQ(p.login_fail_limit, 20u);
    ASSERT_EQ(p.users.size(), 2u);
    EXPECT_EQ(p.users[1].name, "co1");
    EXPECT_EQ(p.users[1].type, hsmsim::kUserCO);
    EXPECT_EQ(cfg.nodes[1].record_faults.size(), 2u);
    EXPECT_EQ(cfg.nodes[1].record_faults[0].hold, milliseconds(10000));
    EXPECT_EQ(cfg.nodes[1].close_after.size(), 1u);
    // The IPv6 loopback address is accepted as well; the reader refuses addresses that are not
    // loopback.
    EXPECT_EQ(cfg.nodes[2].cfg.address, "::1");
    // A key left out of the file keeps the value of a default NodeConfig, so the comparison is
    // with one of those and not with a literal.
    EXPECT_EQ(cfg.nodes[2].cfg.hsm_label, hsmsim::NodeConfig{}.hsm_label);
    EXPECT_EQ(cfg.nodes[2].cfg.hsm_serial, hsmsim::NodeConfig{}.hsm_serial);
    EXPECT_EQ(cfg.nodes[2].cfg.token_limit, 32u);
    EXPECT_TRUE(cfg.nodes[2].cfg.refused_approvers.empty());
    // The sample's cluster keys are the defaults, on every node.
    for (const hsmsim::ProgramNode &n : cfg.nodes) {
        EXPECT_EQ(n.cfg.keys.masking_key, hsmsim::default_cluster_keys().masking_key);
        EXPECT_EQ(n.cfg.keys.user_kek, hsmsim::default_cluster_keys().user_kek);
        EXPECT_EQ(n.cfg.keys.backup_key, hsmsim::default_cluster_keys().backup_key);
    }
}

// The cluster's keys from the file reach every node: the KEK under handle
// 4 and the attestation key.
TEST_F(ProgramTest, ClusterKeysComeFromTheConfiguration) {
    // The bit count is read through variable arguments as a size_t. A plain int could be read
    // wrongly, hence the explicit type. The reader accepts RSA-2048 keys for attestation.
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_TRUE(k);
    std::string pem = dir_.file("attest.pem");
    FILE *f = std::fopen(pem.c_str(), "w");
    ASSERT_TRUE(f);
    // No cipher and no passphrase are given, so the private key is written unencrypted and can be
    // read without asking.
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    // Closing flushes the file, which has to happen before the configuration reader opens it.
    std::fclose(f);
    unsigned char *der = nullptr;
    // With `der` null, i2d_PUBKEY allocates the buffer itself. The bytes are copied into a vector
    // and the buffer is released with OPENSSL_free.
    int der_len = i2d_PUBKEY(k, &der);
    Bytes public_der(der, der + der_len);
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    // 64 hexadecimal digits make 32 bytes: 64 times '7' is 32 bytes of 0x77, and 64 times 'b' is
    // 32 bytes of 0xBB. The two differ, so a mix-up of the keys would show.
    std::string kek(64, '7'), backup(64, 'b');
    hsmsim::ProgramConfig cfg;
    std::string err;
    ASSERT_TRUE(hsmsim::read_program_config(
        write_config(R"({"user_kek": ")" + kek + R"(", "backup_key": ")" + backup +
                     R"(", "attestation_key": ")" + pem +
                     R"(", "nodes": [{"node_id": 0}, {"node_id": 1}]})"),
        &cfg, &err))
        << err;
    for (const hsmsim::ProgramNode &n : cfg.nodes)
        EXPECT_EQ(n.cfg.keys.backup_key, Bytes(32, 0xBB));
    std::vector<hsmsim::NodeConfig> nodes;
    // Nothing but the keys is taken from the file. The rest comes from the fixture's own node
    // configuration, which start() then runs.
    for (hsmsim::ProgramNode &n : cfg.nodes) {
        hsmsim::NodeConfig c = node_config(n.cfg.node_id);
        c.keys = n.cfg.keys;
        nodes.push_back(c);
    }
    start(nodes);
    for (size_t i = 0; i < 2; ++i) {
        // Both nodes must answer with the same public key, as one attestation key serves the whole
        // cluster.
        EXPECT_EQ(sim_.node(i).attestation_public_key(), public_der);
        auto objects = sim_.node(i).objects();
        ASSERT_FALSE(objects.empty());
        // The key-encryption key is the first object of a node and holds the bytes from the file,
        // 0x77 throughout.
        EXPECT_EQ(objects.front().handle, 4u);
        EXPECT_EQ(objects.front().value, Bytes(32, 0x77));
    }
}

// The control commands in-process: each changes its node as asked.
TEST_F(ProgramTest, ControlCommandsActOnTheirNode) {
    start_nodes(2);
    // The second argument is the action for a stop. It does nothing here, as no row asks for one
    // and the simulator belongs to the fixture.
    hsmsim::ControlServer ctl(sim_, [] {});
    // The rows run in order and build on each other. Key 1000 is refused for an unknown owner and
    // so stays free, is then accepted, and is refused as a repeat; the object rows after that look
    // for the accepted one. The overlay of record 162 is set and later cleared.
    struct Row {
        std::string request;
        bool ok;
        const char *says;
    } rows[] = {
        {R"({"cmd": "nodes"})", true, R"("node_id":1)"},
        {R"({"cmd": "set", "node": 1, "settings": {"fips_state": 7, "idleness": 3}})", true, ""},
        {R"({"cmd": "set", "node": 1, "settings": {"port": 1}})", false, "cannot change"},
        {R"({"cmd": "set", "node": 1, "settings": {"backup_completeness": ["PARTITION_1"]}})", true,
         ""},
        {R"({"cmd": "set", "node": 0, "settings": {"backup_completeness": [""]}})", false,
         "1 to 31 characters"},
        {R"({"cmd": "fault", "node": 0, "fault": {"step": "version", "header_status": 5}})", true,
         ""},
        {R"({"cmd": "record_fault", "node": 0, "fault": {"kind": "swap"}})", true, ""},
        {R"({"cmd": "liveness", "node": 0, "liveness": {"ping_delay_ms": 1}})", true, ""},
        {R"({"cmd": "close_after", "node": 0, "rule": {"messages": 0}})", false, "outside"},
        {R"({"cmd": "hang", "node": 0, "scope": "nowhere"})", false, "scope"},
        {R"({"cmd": "refuse", "node": 9, "refuse": true})", false, "node id"},
        {R"({"cmd": "launch"})", false, "unknown command"},
        {R"({"cmd": "fault", "node": 0, "fault": {"command": {"class": "V", "opcode": 70000}}})",
         false, "opcode: 70000 is outside"},
        {R"({"cmd": "user", "node": 0, "name": "nobody"})", false, "no user"},
        {R"({"cmd": "unlock_user", "node": 0})", false, "missing"},
        {R"({"cmd": "counts", "node": 1})", true, R"("counts":[)"},
        {R"({"cmd": "provision_key", "node": 1, "key": {"handle": 1000, "class": 4,
            "key_type": 31, "value": "000102030405060708090a0b0c0d0e0f", "owner": "nobody"}})",
         false, "refused with 0xCE"},
        {R"({"cmd": "provision_key", "node": 1, "key": {"handle": 1000, "class": 4,
            "key_type": 31, "value": "000102030405060708090a0b0c0d0e0f",
            "attributes": "0000000300000003616263"}})",
         true, ""},
        {R"({"cmd": "provision_key", "node": 1, "key": {"handle": 1000, "class": 4,
            "key_type": 31, "value": "00"}})",
         false, "refused with 0xAC"},
        {R"({"cmd": "provision_key", "node": 1, "key": {"handle": 1001, "value": "xy"}})", false,
         "key.value: not an even number"},
        {R"({"cmd": "objects", "node": 1})", true,
         R"("handle":1000,"class":4,"key_type":31,"token":true)"},
        {R"({"cmd": "objects", "node": 1})", true, R"("value":"000102030405060708090a0b0c0d0e0f")"},
        {R"({"cmd": "attestation_key", "node": 0})", true, R"("public_key":"30)"},
        {R"({"cmd": "info_overlay", "node": 1, "record": 148, "offset": 1, "bytes": "4243"})", true,
         ""},
        {R"({"cmd": "info_overlay", "node": 1, "record": 162, "offset": 16, "bytes": "07"})", true,
         ""},
        {R"({"cmd": "info_overlay", "node": 1, "record": 162, "clear": true})", true, ""},
        {R"({"cmd": "info_overlay", "node": 1, "record": 149, "bytes": "00"})", false,
         "148 or 162"},
        {R"({"cmd": "info_overlay", "node": 1, "record": 162, "offset": 247, "bytes": "0102"})",
         false, "inside the record"},
        {R"({"cmd": "info_overlay", "node": 1, "record": 148, "bytes": "zz"})", false,
         "hexadecimal"},
        // An offset at the top of the number range is outside, not a wrap.
        {R"({"cmd": "info_overlay", "node": 1, "record": 148, "offset": 9223372036854775807,
            "bytes": "00"})",
         false, "inside the record"},
        {R"({"cmd": "info_overlay", "node": 1})", false, R"(missing \"record\")"},
        {R"({"cmd": "resources", "node": 1})", true,
         R"("opened_sessions":0,"logged_in":0,"contexts":0,"session_objects":0)"},
        {R"(not json)", false, "JSON object"},
        // A member given as null is missing, never a crash of the program.
        {R"({"cmd": null})", false, "JSON object"},
        {R"({"cmd": "user", "node": 0, "name": null})", false, R"(missing \"name\")"},
        {R"({"cmd": "unlock_user", "node": 0, "name": null})", false, R"(missing \"name\")"},
        {R"({"cmd": "user", "node": 0, "name": 7})", false, R"(\"name\" must be a string)"},
        {R"({"cmd": "user", "node": 0, "name": "nobody", "partition": null})", false, "no user"},
        {R"({"cmd": "objects", "node": 1, "partition": null})", true, R"("handle":1000)"},
        {R"({"cmd": "objects", "node": 1, "partition": 1})", false, "must be a string"},
        {R"({"cmd": "hang", "node": 0, "scope": null})", true, ""},
        {R"({"cmd": "fault", "node": 0, "fault": null})", false, R"(missing \"fault\")"},
    };
    for (const Row &r : rows) {
        // The request goes straight to the handler, without a socket or a newline, and the answer
        // comes back as text.
        std::string out = ctl.handle(r.request);
        EXPECT_NE(out.find(r.ok ? R"("ok":true)" : R"("ok":false)"), std::string::npos)
            << r.request << " -> " << out;
        // An empty `says` is found in any answer, so those rows check the outcome alone.
        EXPECT_NE(out.find(r.says), std::string::npos) << r.request << " -> " << out;
    }
    // The values come from the accepted "set" row; the refused one that names the port has changed
    // nothing here.
    EXPECT_EQ(sim_.node(1).config().fips_state, 7);
    EXPECT_EQ(sim_.node(1).config().idleness, 3);
    EXPECT_EQ(sim_.node(1).config().backup_completeness, std::vector<std::string>{"PARTITION_1"});
    // The list with an empty name was refused, and node 0 must be left as it was, without a part
    // of it applied.
    EXPECT_TRUE(sim_.node(0).config().backup_completeness.empty());
    sim_.node(1).edit_state([](hsmsim::HsmState &st) {
        // The overlay maps byte positions to values: bytes 4243 at offset 1 become 0x42 at 1 and
        // 0x43 at 2. The refused requests for record 148, among them the one with the huge offset,
        // must add no entry.
        EXPECT_EQ(st.admin.info_overlay[148], (std::map<uint32_t, uint8_t>{{1, 0x42}, {2, 0x43}}));
        EXPECT_TRUE(st.admin.info_overlay[162].empty()) << "cleared";
    });
    // The "fault" row answered ok, and this run shows that it took effect: the version step comes
    // back with the header status 5 given there.
    HsRun run;
    auto m = raw_answer(run, "version", false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.status, 5u);
}

}  // namespace
}  // namespace simtest
