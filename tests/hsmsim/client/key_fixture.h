// Fixture of the key store tests: callers logged in as crypto users on
// plain links (as a direct client), the key command records of
// key_requests.h, and the host's own OpenSSL to check what the node
// answers. Everything ends with the test.
#ifndef HSMSIM_KEY_FIXTURE_H
#define HSMSIM_KEY_FIXTURE_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "family_fixture.h"
#include "key_requests.h"

namespace simtest {

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

class KeyFixture : public FamilyFixture {
  protected:
    // A registration on a node with one session and a login on it.
    struct Caller {
        PlainHsmLink link;
        uint32_t session = 0;
    };

    void sign_in(Caller &c, size_t node = 0, const std::string &user = "cu1",
                 uint32_t type = hsmsim::kUserCU) {
        link(c.link, node);
        if (HasFatalFailure()) return;
        c.session = open(c.link);
        ASSERT_EQ(login(c.link, c.session, user, user + "-password", type), 0u) << user;
    }
    // Runs a request and cuts each output to what the answer delivered.
    static uint32_t run(Caller &c, TestRequest &r) { return delivered(r, plain(c.link, r)); }
    static uint32_t record(Channel &ch, TestRequest &r, std::string *err) {
        return delivered(r, run_e2e(ch, r, err));
    }
    static uint32_t delivered(TestRequest &r, uint32_t rc) {
        for (size_t i = 0; i < r.out.size(); ++i) r.out[i].resize(r.req.out_size[i]);
        return rc;
    }

    // The daemon's side on node `node`: a management channel logged in as
    // cu1 and one worker channel that acts with its login.
    struct Daemon {
        Channel mgmt, worker;
        MgmtInfo info;
    };
    void daemon_login(Daemon &d, size_t node = 0) {
        handshake(d.mgmt, &d.info, node);
        worker(d.mgmt, d.worker, 0, d.info, node);
        if (HasFatalFailure()) return;
        std::string err;
        Bytes pw =
            aw::testblock::password_block(d.info.pek, d.mgmt.session, "cu1-password", d.info.nonce);
        TestRequest in = login_request(d.mgmt.session, kCU, "cu1", pw);
        ASSERT_EQ(run_e2e(d.mgmt, in, &err), 0u) << err;
    }

    // Makes a key and returns its handle, asserting success.
    uint64_t generate(Caller &c, uint32_t mechanism, const Tmpl &t) {
        TestRequest r = generate_key_request(c.session, mechanism, t);
        EXPECT_EQ(run(c, r), 0u) << "generate with mechanism " << mechanism;
        return new_handle(r);
    }
    uint64_t aes_key(Caller &c, uint32_t len = 32, bool token = true) {
        return generate(c, kMechAes, secret_template(31, len, token));
    }
    // {public, private}
    std::pair<uint64_t, uint64_t> key_pair(Caller &c, uint32_t mechanism, const Tmpl &pub,
                                           const Tmpl &priv) {
        TestRequest r = generate_pair_request(c.session, mechanism, pub, priv);
        EXPECT_EQ(run(c, r), 0u) << "key pair with mechanism " << mechanism;
        return {new_handle(r), be64_at(r.out[0], 24)};
    }
    std::pair<uint64_t, uint64_t> rsa_pair(Caller &c, uint32_t bits = 1024) {
        return key_pair(c, kMechRsa, public_template(0, bits, 65537), private_template(0));
    }
    std::pair<uint64_t, uint64_t> ec_pair(Caller &c, uint32_t curve = 415) {
        return key_pair(c, kMechEc, public_template(3, curve), private_template(3));
    }

    // One attribute as 19 gives it (status 0 expected), and the list of 34.
    Bytes attribute(Caller &c, uint64_t handle, uint32_t id, uint8_t options = 0) {
        TestRequest r = get_attribute_request(c.session, handle, id, 4096, options);
        EXPECT_EQ(run(c, r), 0u) << "attribute " << id;
        return r.out.size() > 1 ? r.out[1] : Bytes{};
    }
    std::string text(Caller &c, uint64_t handle, uint32_t id) {
        Bytes v = attribute(c, handle, id);
        return std::string(v.begin(), v.end());
    }
    Bytes attributes(Caller &c, uint64_t handle, uint8_t options = 0) {
        TestRequest r = get_all_request(c.session, handle, 8192, options);
        EXPECT_EQ(run(c, r), 0u) << "attribute list";
        return r.out.size() > 1 ? r.out[1] : Bytes{};
    }

    uint16_t user_id(const std::string &name, size_t node = 0) { return user(name, node).id; }

    static EvpKey public_key_der(const Bytes &der) {
        const unsigned char *p = der.data();
        return EvpKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    }
};

}  // namespace simtest

#endif
