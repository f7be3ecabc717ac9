// Backup and restore with the certificate-derived key: the partition and
// the smart card (the card utility's stand-in on the utility's card
// listener) authenticate each other, the backup's KBK goes to the card and
// comes back for the restore on the second cluster; the card's chain must
// come from the cluster's CA, and the partition's chain must be complete.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "attestation.h"
#include "backup_clusters_fixture.h"
#include "hook_tap.h"
#include "scard_link.h"
#include "scard_listener.h"
#include "scard_standin.h"

namespace mgmttest {
namespace {

uint16_t free_port() {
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

// The card's certificates of types 2, 8 and 16 for one EC key, issued by
// `ca` (PEM).
std::map<uint32_t, std::vector<uint8_t>> card_chain(EVP_PKEY *ca) {
    std::map<uint32_t, std::vector<uint8_t>> chain;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    for (uint32_t type : {2u, 8u, 16u}) {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), type);
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("test card"), -1, -1, 0);
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_sign(x, ca, EVP_sha256());
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        chain[type].assign(data, data + n);
        BIO_free(b);
        X509_NAME_free(name);
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return chain;
}

class BackupCard : public BackupClusters {
  protected:
    void SetUp() override {
        BackupClusters::SetUp();
        seed_keys();
    }

    // The utility on node 0 of `cluster` with its card listener (reading
    // the configuration resets the listener's settings).
    void connect_with_card(hsmsim::Simulator *cluster) {
        connect_cluster(cluster);
        amberw::scard_destroy();
        if (amberw::scard_conn.fd >= 0) close(amberw::scard_conn.fd);
        amberw::scard_conn.fd = -1;
        amberw::ScardListenerConfig &c = amberw::conf.scard;
        std::memset(&c, 0, sizeof c);
        c.enable = 1;
        c.address_family = AF_INET;
        c.port = port_ ? port_ : (port_ = free_port());
        ASSERT_EQ(amberw::scard_setup(&c), 0);
    }
    uint16_t port_ = 0;
    void TearDown() override {
        amberw::scard_end_commands();
        amberw::scard_shutdown();
        amberw::scard_destroy();
        if (amberw::scard_conn.fd >= 0) close(amberw::scard_conn.fd);
        amberw::scard_conn.fd = -1;
        std::memset(&amberw::conf.scard, 0, sizeof amberw::conf.scard);
        BackupClusters::TearDown();
    }

    // The card, its chain issued by `ca`, connected to the listener.
    std::unique_ptr<aw::scard::ScardStandin> start_card(EVP_PKEY *ca) {
        aw::scard::StandinConfig sc;
        sc.port = port_;
        sc.reconnect = true;
        sc.card_certs = card_chain(ca);
        auto card = std::make_unique<aw::scard::ScardStandin>(sc);
        std::string err;
        EXPECT_TRUE(card->start(&err)) << err;
        return card;
    }

    int backup(const std::string &dir, std::string *out) {
        int rc = 0;
        *out = captured([&] {
            rc = amberw::backup_partition(server(0), dir.c_str(), amberw::kCertAuthDerivedKey,
                                          nullptr, nullptr, nullptr, nullptr, 1);
        });
        return rc;
    }
};

TEST_F(BackupCard, TheBackupsKbkGoesToTheCardAndComesBackForTheRestore) {
    connect_with_card(sim_.get());
    auto card = start_card(hsmsim::attestation_key("").get());
    ASSERT_EQ(login("cu1", hsmsim::kUserCU), 0u);
    auto kcv_a = kcvs();
    logout();
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string dir = new_dir("card"), out;
    ASSERT_EQ(backup(dir, &out), 0) << out;
    EXPECT_TRUE(has(out, "\n\tZym2TargetKeyExchange() returned 0 :")) << out;
    EXPECT_TRUE(has(out, "Wrapped KBK size 40 \n")) << out;
    EXPECT_TRUE(has(out, "Backup success")) << out;
    hsmsim::SecretBytes kbk_a;
    sim_->node(0).edit_state([&](hsmsim::HsmState &st) { kbk_a = st.backup().kbk[0]; });
    EXPECT_EQ(card->card_kbk(), std::vector<uint8_t>(kbk_a.begin(), kbk_a.end()))
        << "the card holds the backup's KBK";

    // B holds a KBK of its own until the card's comes in.
    sim_b_->node(0).edit_state([](hsmsim::HsmState &st) { st.backup().kbk[0].assign(32, 0x99); });
    connect_with_card(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    int rc = 0;
    out = captured([&] {
        rc = amberw::restore_partition(server(0), dir.c_str(), amberw::kCertAuthDerivedKeyWithCheck,
                                       nullptr, nullptr, nullptr, 0, 0, 0);
    });
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "Restore success")) << out;
    ASSERT_EQ(login("cu1", hsmsim::kUserCU), 0u);
    EXPECT_EQ(kcvs(), kcv_a);
}

// A card whose chain another CA issued: the partition refuses it and the
// backup does not begin.
TEST_F(BackupCard, ACardChainFromAForeignCaFails) {
    connect_with_card(sim_.get());
    EVP_PKEY *foreign = EVP_EC_gen("P-256");
    auto card = start_card(foreign);
    EVP_PKEY_free(foreign);
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string dir = new_dir("card-foreign"), out;
    EXPECT_NE(backup(dir, &out), 0) << out;
    EXPECT_TRUE(has(out, "\n\tZym2ValidateCert() failed with erro code ")) << out;
    EXPECT_TRUE(has(out, "Unable to validate cert on source ")) << out;
    EXPECT_TRUE(has(out, "Cert auth with smart card failed")) << out;
    EXPECT_TRUE(dir_names(dir).empty());
}

// The partition's type-16 certificate cannot be read: the exchange fails
// after types 2 and 8 went to the card.
TEST_F(BackupCard, AMissingType16CertificateFailsAfterTypes2And8) {
    connect_with_card(sim_.get());
    auto card = start_card(hsmsim::attestation_key("").get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        // The certificate read (class 9, sub-command 4) of type 16.
        bool type16 = req->req_class == REQ_CLASS_CERT && req->opcode == 4 && req->param2 == 16;
        return type16 ? 0xE7u : rc;
    });
    std::string dir = new_dir("card-no-16"), out;
    EXPECT_NE(backup(dir, &out), 0) << out;
    EXPECT_TRUE(has(out, "Unable to get the certificate of Source ")) << out;
    std::vector<uint32_t> sent;
    for (const auto &f : card->requests())
        if (scard_frame_code(f) == 10) sent.push_back(scard_frame_arg(f));
    EXPECT_EQ(sent, (std::vector<uint32_t>{2, 8}));
}

}  // namespace
}  // namespace mgmttest
