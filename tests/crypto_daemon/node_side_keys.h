// Keys of known value put on a simulated node beside the daemon: a plain
// link registered as a direct client, a session logged in as the same
// crypto user, and create object (15) or key-pair generation (25) as the
// key command tables lay them out (not the SDK's builders). The daemon
// answers key creation (15, 23, 25, 226) as a cluster-wide operation whose
// handlers are not built yet, so the daemon-road tests enter their keys
// this way; they are token keys of that user, which the session the test
// logged in through the daemon uses. Failures are kept in error(). One
// thread; the link ends with it.
#ifndef NODE_SIDE_KEYS_H
#define NODE_SIDE_KEYS_H

#include <string>

#include "key_requests.h"
#include "plain_hsm_link.h"
#include "pswd_block.h"
#include "sim_types.h"
#include "test_requests.h"

namespace roadtest {

class NodeSideKeys {
  public:
    ~NodeSideKeys() { link_.close(); }

    // Connects to the node on `port`, registers, opens a session and logs
    // in as `user`; false after a failure.
    bool open(uint16_t port, const simtest::ClientTls &tls, const std::string &user,
              const std::string &password) {
        if (!link_.connect(port, tls, &error_)) return false;
        simtest::TestRequest reg = simtest::registration_request(link_.info().partition, 32);
        if (run(reg) != 0) return false;
        simtest::TestRequest op =
            simtest::open_session_request(link_.info().app_id, link_.info().nonce);
        if (run(op) != 0) return false;
        session_ = be32(op.out[0].data() + 16);
        simtest::Bytes block =
            aw::testblock::password_block(link_.info().pek, session_, password, link_.info().nonce);
        simtest::TestRequest login = simtest::login_request(session_, hsmsim::kUserCU, user, block);
        return run(login) == 0;
    }

    // Create object with template `t` and `value`: the new handle, 0 after
    // a failure.
    uint64_t create(const simtest::Tmpl &t, const simtest::Bytes &value) {
        simtest::TestRequest r = simtest::create_object_request(session_, t, value);
        if (run(r) != 0) return 0;
        return be64(r.out[0].data() + 16);
    }
    // A key pair from the generation mechanism: {public, private}.
    std::pair<uint64_t, uint64_t> generate_pair(uint32_t mechanism, const simtest::Tmpl &pub,
                                                const simtest::Tmpl &priv) {
        simtest::TestRequest r = simtest::generate_pair_request(session_, mechanism, pub, priv);
        if (run(r) != 0) return {0, 0};
        return {be64(r.out[0].data() + 16), be64(r.out[0].data() + 24)};
    }

    const std::string &error() const { return error_; }

  private:
    uint32_t run(simtest::TestRequest &r) {
        r.bind();
        uint32_t rc = r.result(link_.exchange(&r.req));
        if (rc)
            error_ = "opcode " + std::to_string(r.req.opcode) + " answered " + std::to_string(rc);
        return rc;
    }
    static uint32_t be32(const uint8_t *p) {
        return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
    static uint64_t be64(const uint8_t *p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

    aw::directhsm::PlainHsmLink link_;
    uint32_t session_ = 0;
    std::string error_;
};

}  // namespace roadtest

#endif
