// User operations of the utility's client against three simulated nodes and
// the card stand-in: login with and without the second factor, create,
// list and delete users on every node, password rules by user type, factor
// word and FIPS state, user hashes, and the crypto officer's unlock by
// challenge.
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include "hook_tap.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "ops_fixture.h"

namespace mgmttest {

namespace {

using amberw::Bytes;

constexpr uint32_t kNotAuthorized = 0xA7;

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class Users : public OpsCluster {
  protected:
    int create(int id, const char *type, const char *name, const char *password, const char *factor,
               const char *key_file = nullptr, int special = 0) {
        int rc = 0;
        last_out_ = captured([&] {
            rc = amberw::createUserCommand(server(id), type, name, password, factor, key_file,
                                           special, nullptr);
        });
        return rc;
    }
    int remove(int id, const char *type, const char *name) {
        int rc = 0;
        last_out_ = captured([&] { rc = amberw::deleteUserCommand(server(id), type, name); });
        return rc;
    }
    int logout(int id) {
        int rc = 0;
        last_out_ = captured([&] { rc = amberw::logoutHSMCommand(server(id)); });
        return rc;
    }
    std::vector<std::string> user_names(int id) {
        UserListEntry entries[32] = {};
        uint32_t count = 32, total = 0;
        EXPECT_EQ(amberw::listUsersCommand(server(id), 0, entries, &count, &total), 0);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < count; ++i) names.emplace_back(entries[i].name);
        return names;
    }
    size_t received(uint16_t opcode) {
        size_t n = 0;
        for (const auto &o : sim_->log().select(hsmsim::ObsKind::Received, MSG_CLASS_MGMT))
            n += o.header.opcode == opcode;
        return n;
    }
};

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// On every node: the officer creates a password user and a card user (whose
// card key the node keeps), both log in (the card user with the card's
// signature), and the officer deletes them.
TEST_F(Users, CreateLoginListAndDeleteOnEveryNode) {
    connect_all();
    card();
    for (int id = 0; id < 3; ++id) {
        SCOPED_TRACE(id);
        ASSERT_EQ(login(id, "CO", kCoName, kCoPassword), 0) << last_out_;
        ASSERT_EQ(create(id, "CU", "plain_user", "plain_pass1", "1fa"), 0) << last_out_;
        ASSERT_EQ(create(id, "CU", "card_user", "card_pass1", "2fa", card_pub_.c_str()), 0)
            << last_out_;
        auto names = user_names(id);
        EXPECT_TRUE(contains(names, "plain_user") && contains(names, "card_user"));
        ASSERT_EQ(logout(id), 0) << last_out_;

        ASSERT_EQ(login(id, "CU", "card_user", "card_pass1", "2fa"), 0) << last_out_;
        ASSERT_EQ(logout(id), 0) << last_out_;
        EXPECT_NE(login(id, "CU", "card_user", "card_pass1", "1fa"), 0)
            << "a card user needs its card";
        ASSERT_EQ(login(id, "CU", "plain_user", "plain_pass1"), 0) << last_out_;
        ASSERT_EQ(logout(id), 0) << last_out_;

        ASSERT_EQ(login(id, "CO", kCoName, kCoPassword), 0) << last_out_;
        EXPECT_EQ(remove(id, "CU", "plain_user"), 0) << last_out_;
        EXPECT_EQ(remove(id, "CU", "card_user"), 0) << last_out_;
        names = user_names(id);
        EXPECT_FALSE(contains(names, "plain_user") || contains(names, "card_user"));
        ASSERT_EQ(logout(id), 0) << last_out_;
    }
    EXPECT_TRUE(has(violations(), "without the second-factor block")) << violations();
}

// Login by type word, factor word and FIPS state: when the card is asked
// and what is printed.
TEST_F(Users, LoginFactorRules) {
    struct Case {
        const char *name;
        const char *type, *user, *password, *factor;
        uint8_t fips;
        int rc;  // 0, -1, or any other failure (1)
        size_t card_frames;
        const char *printed;
    } cases[] = {
        {"cu 1fa", "CU", kCuName, kCuPassword, "1fa", 2, 0, 0, ""},
        {"cu 2fa", "CU", kCuName, kCuPassword, "2fa", 2, 0, 2, ""},
        {"fips 3 forces the card", "CU", kCuName, kCuPassword, "1fa", 3, 0, 2,
         "Warning: Ignoring the option '1fa' as the partition is in fips state 3\n"},
        {"preco never asks the card", "PRECO", "no_such_preco", "pre_password1", "1fa", 3, 1, 0,
         "loginHSM failed: "},
        {"preco 2fa", "preCO", "x", "pre_password1", "2fa", 2, -1, 0,
         "loginHSM failed: 2FA is not supported for this usertype\n"},
        {"au", "AU", "x", "password1", "1fa", 2, -1, 0,
         "loginHSM failed: invalid user type, supported user types are CO/CU/PO/PRECO/preCO\n"},
        {"factor word", "CU", kCuName, kCuPassword, "2FA", 2, -1, 0,
         "loginHSM failed: invalid dual factor type specified\n"},
    };
    connect_all();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card();
        sim_->node(0).update([&](hsmsim::NodeConfig &cfg) { cfg.fips_state = c.fips; });
        server(0)->partition_info[amberw::kPartitionFipsOffset] = c.fips;
        int rc = login(0, c.type, c.user, c.password, c.factor);
        if (c.rc == 1)
            EXPECT_GT(rc, 0) << last_out_;
        else
            EXPECT_EQ(rc, c.rc) << last_out_;
        EXPECT_TRUE(has(last_out_, c.printed)) << last_out_;
        if (c.card_frames) EXPECT_TRUE(card_->wait_ends(1));
        EXPECT_EQ(card_->requests().size(), c.card_frames) << "sign and end frames";
        // The logout reconnects, which wants the cluster's FIPS state back.
        sim_->node(0).update([](hsmsim::NodeConfig &cfg) { cfg.fips_state = 2; });
        if (rc == 0) ASSERT_EQ(logout(0), 0) << last_out_;
        card_.reset();
    }
}

// A zeroized partition takes the password as plain text, with no key file
// anywhere; 256 characters are refused before anything is sent.
TEST_F(Users, ZeroizedPartitionTakesPlainPasswords) {
    connect_all();
    std::memset(server(0)->handshake_key, 0, sizeof server(0)->handshake_key);
    server(0)->partition_info[amberw::kPartitionFipsOffset] = 255;
    Bytes sent;
    HookTap tap([&](ApiRequest *req, uint32_t rc) {
        if (req->opcode == 13 && req->n_in > 0)
            for (uint16_t i = 0; i < req->n_in; ++i)
                sent.insert(sent.end(), static_cast<uint8_t *>(req->in_ptr[i]),
                            static_cast<uint8_t *>(req->in_ptr[i]) + req->in_size[i]);
        return rc;
    });
    login(0, "CU", kCuName, kCuPassword);
    EXPECT_TRUE(has(std::string(sent.begin(), sent.end()), kCuPassword)) << last_out_;
    sent.clear();
    const std::string long_password(256, 'p');
    EXPECT_EQ(login(0, "CU", kCuName, long_password.c_str()), -1);
    EXPECT_EQ(last_out_, "loginHSM failed: Failed to copy password\n");
    EXPECT_TRUE(sent.empty());
}

// Creation and password-change rules that stop before anything is sent.
TEST_F(Users, RefusedBeforeSending) {
    connect_all();
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    const size_t creates = received(3), changes = received(9);
    EXPECT_EQ(create(0, "AU", "app_user", "app_pass1", "2fa", card_pub_.c_str(), 1), -1);
    EXPECT_EQ(last_out_, "createUser failed: 2FA is not supported for this usertype\n");
    EXPECT_EQ(create(0, "preCO", "pre_user", "pre_pass1", "1fa"), -1);
    EXPECT_EQ(last_out_, "createUser failed: invalid user type specified\n");
    EXPECT_EQ(create(0, "CU", "card_user", "card_pass1", "2fa"), -1);
    EXPECT_EQ(last_out_, "createUser failed: smartcard public key file is missing\n");
    int rc = 0;
    last_out_ = captured([&] {
        rc = amberw::change_passwd(server(0), "CO", kCoName, std::strlen(kCoName), "new_pass1", 9,
                                   "1fa", nullptr, 1);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(last_out_, "changePswd failed: eIDAS option is valid only for PRECO usertype\n");
    const std::string name32(32, 'n');
    EXPECT_EQ(remove(0, "CU", name32.c_str()), -1);
    EXPECT_EQ(last_out_, "deleteUser failed: invalid username length\n");
    EXPECT_EQ(received(3), creates);
    EXPECT_EQ(received(9), changes);
}

// A card whose signature does not verify with the user's card key stops a
// create and a password change before they are sent.
TEST_F(Users, CardSignatureMustMatchTheCardKey) {
    connect_all();
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    const std::string other_key = dir_->file("other.key"), other_pub = dir_->file("other.pub");
    write_rsa_key(other_key, other_pub);
    card();
    const size_t creates = received(3), changes = received(9);
    EXPECT_EQ(create(0, "CU", "card_user", "card_pass1", "2fa", other_pub.c_str()), -1);
    EXPECT_EQ(last_out_.substr(last_out_.rfind("createUser")),
              "createUser failed: SmartCard signature verification failed\n");
    int rc = 0;
    last_out_ = captured([&] {
        rc = amberw::change_passwd(server(0), "CU", kCuName, std::strlen(kCuName), "new_pass1", 9,
                                   "2fa", other_pub.c_str(), 0);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(last_out_, "changePswd failed: SmartCard signature verification failed\n"))
        << last_out_;
    EXPECT_EQ(received(3), creates);
    EXPECT_EQ(received(9), changes);
    EXPECT_TRUE(card_->wait_ends(2)) << "each card step closed its link";
}

// A crypto user's delete carries the delete-user marker in the header on a
// partition without BlockDeleteUserWithKeys; an officer's never does, nor
// a crypto user's when the partition blocks it.
TEST_F(Users, DeleteMarkerInTheHeader) {
    connect_all();
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    struct Case {
        const char *type, *name;
        bool block;
        uint8_t flag;
    } cases[] = {{"CU", "cu_a", false, 1}, {"CO", "co_a", false, 0}, {"CU", "cu_b", true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(create(0, c.type, c.name, "some_pass1", "1fa"), 0) << last_out_;
        server(0)->partition_info[84] = c.block ? 2 : 0;
        ASSERT_EQ(remove(0, c.type, c.name), 0) << last_out_;
        EXPECT_EQ(server(0)->flags & 1, 0) << "the marker lasts one request";
        uint8_t seen = 0xFF;
        for (const auto &o : sim_->log().select(hsmsim::ObsKind::Received, MSG_CLASS_MGMT))
            if (o.header.opcode == 161) seen = o.header.daemon_flags & 1;
        EXPECT_EQ(seen, c.flag);
    }
}

// A page shorter than the partition's users is a full page, not a failure.
TEST_F(Users, ListWithFewerEntriesThanUsers) {
    connect_all();
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    UserListEntry entries[1] = {};
    uint32_t count = 1, total = 0;
    EXPECT_EQ(amberw::listUsersCommand(server(0), 0, entries, &count, &total), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(entries[0].name, kCoName);
    // An HSM that answers a full page with the number of users it holds:
    // the count stays within the entries given.
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        if (req->opcode == 253) amberw::put_be32(static_cast<uint8_t *>(req->out_ptr[0]) + 20, 3);
        return rc;
    });
    count = 1;
    EXPECT_EQ(amberw::listUsersCommand(server(0), 0, entries, &count, &total), 0);
    EXPECT_EQ(count, 1u);
}

// Every server's user hash goes into one file when not single; a single
// run replaces it.
TEST_F(Users, UserHashesAreAppendedAcrossServers) {
    connect_all();
    const std::string path = dir_->file("user_hash.bin");
    std::remove(path.c_str());
    for (int id = 0; id < 3; ++id) {
        ASSERT_EQ(login(id, "CO", kCoName, kCoPassword), 0) << last_out_;
        std::string out = captured(
            [&] { EXPECT_EQ(amberw::getUserHash_command(server(id), 3, path.c_str(), 0), 0); });
        EXPECT_TRUE(has(out, "getUserHash success on server " + std::to_string(id))) << out;
    }
    EXPECT_EQ(file_text(path).size(), 96u);
    std::string out =
        captured([&] { EXPECT_EQ(amberw::getUserHash_command(server(0), 3, path.c_str(), 1), 0); });
    EXPECT_EQ(out, "\t Hash dump written to file " + path + "\ngetUserHash success\n");
    EXPECT_EQ(file_text(path).size(), 32u);
}

// The officer's unlock: the challenge verifies with the node's partition
// certificate, the owner signs it, the unlock restricts the session to the
// officer's password change.
TEST_F(Users, OfficerUnlockByChallenge) {
    connect_all();
    const std::string challenge = dir_->file("challenge.bin"),
                      signature = dir_->file("hsm_sig.bin");
    std::string out = captured([&] {
        EXPECT_EQ(amberw::getChallenge_on_node(server(0), kCoName, challenge.c_str(),
                                               signature.c_str(), 1),
                  0);
    });
    EXPECT_EQ(out, "getChallenge success\n");
    const std::string text = file_text(challenge), hsm_sig = file_text(signature);
    ASSERT_EQ(text.size(), 176u);
    ASSERT_EQ(hsm_sig.size(), 256u);
    std::vector<uint8_t> cert(8600);
    uint32_t len = static_cast<uint32_t>(cert.size());
    ASSERT_EQ(amberw::getCertCommand(server(0), 8, cert.data(), &len, 0, nullptr), 0);
    BIO *b = BIO_new_mem_buf(cert.data(), static_cast<int>(len));
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(x, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x));
    EXPECT_EQ(
        EVP_DigestVerify(md, reinterpret_cast<const uint8_t *>(hsm_sig.data()), hsm_sig.size(),
                         reinterpret_cast<const uint8_t *>(text.data()), text.size()),
        1);
    EVP_MD_CTX_free(md);
    X509_free(x);

    // A signature file above 512 bytes is refused before sending.
    const std::string big = dir_->file("big_sig.bin");
    std::ofstream(big) << std::string(513, 's');
    out = captured(
        [&] { EXPECT_EQ(amberw::unlockCO_on_node(server(0), kCoName, big.c_str(), 1), -1); });
    EXPECT_EQ(out, "unlockCO failed: Invalid signature file\n");

    Bytes owner_sig = sign_sha256(pki_->e2e_owner_ca_key,
                                  reinterpret_cast<const uint8_t *>(text.data()), text.size());
    const std::string owner_file = dir_->file("owner_sig.bin");
    std::ofstream(owner_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(owner_sig.data()), owner_sig.size());
    out = captured(
        [&] { EXPECT_EQ(amberw::unlockCO_on_node(server(0), kCoName, owner_file.c_str(), 0), 0); });
    EXPECT_EQ(out,
              "unlockCO success on server 0(127.0.0.1)\nServer 0 session in restricted mode\n\n");
    EXPECT_EQ(server(0)->flags & 2, 2);

    UserListEntry entries[4];
    uint32_t count = 4, total = 0;
    captured([&] {
        EXPECT_EQ(amberw::listUsersCommand(server(0), 0, entries, &count, &total),
                  static_cast<int>(kNotAuthorized));
    });
    int rc = 0;
    out = captured([&] {
        rc = amberw::change_passwd(server(0), "CO", kCoName, std::strlen(kCoName), "fresh_pass1",
                                   11, "1fa", nullptr, 0);
    });
    EXPECT_EQ(rc, 0) << out;
}

// An answered signature length beyond the 512-byte buffer writes nothing.
TEST_F(Users, ChallengeSignatureLengthIsHeldToTheBuffer) {
    connect_all();
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        if (req->opcode == 77 && req->n_out > 0) {
            auto *rec = static_cast<uint8_t *>(req->out_ptr[0]);
            rec[192] = 0x02;  // 600 bytes, big-endian as the HSM sends it
            rec[193] = 0x58;
        }
        return rc;
    });
    const std::string challenge = dir_->file("c2.bin"), signature = dir_->file("s2.bin");
    std::remove(challenge.c_str());
    std::remove(signature.c_str());
    std::string out = captured([&] {
        EXPECT_NE(amberw::getChallenge_on_node(server(0), kCoName, challenge.c_str(),
                                               signature.c_str(), 1),
                  0);
    });
    EXPECT_TRUE(has(out, "getChallenge failed: ")) << out;
    EXPECT_NE(access(challenge.c_str(), F_OK), 0);
    EXPECT_NE(access(signature.c_str(), F_OK), 0);
}

}  // namespace

}  // namespace mgmttest
