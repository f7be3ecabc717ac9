// Fixture of the operation tests: the three-node cluster of MgmtCluster
// whose partitions hold a crypto officer and a crypto user, the device
// folder under a temporary AW_ROOT, the smart-card listener on a loopback
// port with a card stand-in that signs with a key the test made, and
// helpers to connect to every node and log in.
#ifndef AW_MGMT_OPS_FIXTURE_H
#define AW_MGMT_OPS_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "mgmt_cluster_fixture.h"
#include "scard_link.h"
#include "scard_listener.h"
#include "scard_standin.h"
#include "user_ops.h"

namespace mgmttest {

constexpr const char *kCoName = "co_admin", *kCoPassword = "co_password1";
constexpr const char *kCuName = "cu_user", *kCuPassword = "cu_password1";

inline uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Writes a fresh RSA-2048 key as a private and a public PEM file.
inline void write_rsa_key(const std::string &priv, const std::string &pub) {
    EVP_PKEY *k = EVP_RSA_gen(2048);
    FILE *f = std::fopen(priv.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    chmod(priv.c_str(), 0600);
    f = std::fopen(pub.c_str(), "w");
    PEM_write_PUBKEY(f, k);
    std::fclose(f);
    EVP_PKEY_free(k);
}

// A SHA-256 signature by a PEM private key (RSA PKCS#1 v1.5 or ECDSA).
inline std::vector<uint8_t> sign_sha256(const std::string &key_path, const uint8_t *data,
                                        size_t len) {
    FILE *f = std::fopen(key_path.c_str(), "r");
    EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t n = 0;
    std::vector<uint8_t> sig;
    if (k && md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
        EVP_DigestSign(md, nullptr, &n, data, len) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(md, sig.data(), &n, data, len) == 1) sig.resize(n);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return sig;
}

class OpsCluster : public MgmtCluster {
  protected:
    static hsmsim::NodeConfig ops_node_config(uint32_t id) {
        hsmsim::NodeConfig c = node_config(id);
        hsmsim::PartitionSpec p;
        p.name = c.partition;
        p.users = {{kCoName, hsmsim::kUserCO, kCoPassword, false, 0},
                   {kCuName, hsmsim::kUserCU, kCuPassword, false, 0}};
        c.partitions = {p};
        return c;
    }

    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        amberw::listen_on_loopback_only(true);
        dir_ = std::make_unique<aw::TempDir>("aw-mgmt-ops");
        pki_ = std::make_unique<aw::testpki::TestPki>(aw::testpki::write_test_pki(dir_->path()));
        card_key_ = dir_->file("card.key");
        card_pub_ = dir_->file("card.pub");
        write_rsa_key(card_key_, card_pub_);
        sim_ = std::make_unique<hsmsim::Simulator>();
        std::string err;
        ASSERT_TRUE(sim_->start({ops_node_config(0), ops_node_config(1), ops_node_config(2)}, &err))
            << err;
        amberw::ssl_library_init();
    }

    void SetUp() override {
        MgmtCluster::SetUp();
        root_ = std::make_unique<aw::TempDir>("aw-mgmt-root");
        setenv("AW_ROOT", root_->path().c_str(), 1);
        // An installed host has "/opt/hsm"; the device folder is made in it.
        ASSERT_EQ(mkdir((root_->path() + "/hsm").c_str(), 0755), 0);
    }

    // The listener's settings, as a configuration file with an "scard"
    // section gives them (reading the file replaces them).
    static void enable_card_listener() {
        amberw::ScardListenerConfig &c = amberw::conf.scard;
        std::memset(&c, 0, sizeof c);
        c.enable = 1;
        c.address_family = AF_INET;
        c.port = free_loopback_port();
        ASSERT_EQ(amberw::scard_setup(&c), 0);
    }
    void TearDown() override {
        card_.reset();
        amberw::scard_end_commands();
        amberw::scard_shutdown();
        if (amberw::scard_conn.fd >= 0) close(amberw::scard_conn.fd);
        amberw::scard_conn.fd = -1;
        MgmtCluster::TearDown();
        std::memset(&amberw::conf.scard, 0, sizeof amberw::conf.scard);
        unsetenv("AW_ROOT");
        root_.reset();
    }

    // The card utility, connecting for every batch of the utility.
    aw::scard::ScardStandin &card(aw::scard::StandinConfig sc = {}) {
        sc.port = static_cast<uint16_t>(amberw::conf.scard.port);
        sc.reconnect = true;
        if (sc.sign_key.empty()) sc.sign_key = card_key_;
        card_ = std::make_unique<aw::scard::ScardStandin>(sc);
        std::string err;
        EXPECT_TRUE(card_->start(&err)) << err;
        return *card_;
    }

    // Connects to the three nodes (node 0 configured; its members found).
    void connect_all() {
        std::string out;
        ASSERT_EQ(connect({{}}, &out), 0) << out;
        ASSERT_EQ(amberw::get_num_of_servers(), 3) << out;
        enable_card_listener();
    }

    int login(int id, const char *type, const char *name, const char *password,
              const char *factor = "1fa") {
        int rc = 0;
        last_out_ = captured(
            [&] { rc = amberw::loginHSMCommand(server(id), type, name, password, factor); });
        return rc;
    }

    static inline std::string card_key_, card_pub_;
    std::unique_ptr<aw::TempDir> root_;
    std::unique_ptr<aw::scard::ScardStandin> card_;
    std::string last_out_;
};

}  // namespace mgmttest

#endif
