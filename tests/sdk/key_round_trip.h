// Fixture of the key calls of the direct build against simulated nodes of
// one cluster: a plain link per node registered as a direct client, the
// request hook pointed at one of them, sessions opened and logged in with
// the SDK's own calls, and readers of what the node answers. Everything
// ends with the test; one thread.
#ifndef KEY_ROUND_TRIP_H
#define KEY_ROUND_TRIP_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "direct_hsm_hook.h"
#include "family_fixture.h"
#include "key_calls.h"
#include "zym2_sessions.h"

namespace keytrip {

class KeyRoundTrip : public simtest::FamilyFixture, public KeyCalls {
  protected:
    void SetUp() override {
        start(nodes());
        ASSERT_FALSE(HasFatalFailure());
        for (size_t i = 0; i < count_; ++i) {
            link(links_[i], i);
            ASSERT_FALSE(HasFatalFailure());
        }
        on(0);
    }
    void TearDown() override {
        aw::directhsm::install_hook(nullptr);
        for (size_t i = 0; i < count_; ++i) links_[i].close();
    }
    // Two nodes of one cluster unless a test's fixture says otherwise.
    virtual std::vector<hsmsim::NodeConfig> nodes() {
        count_ = 2;
        return {family_node(0), family_node(1)};
    }

    // Points the SDK's calls at node `n`.
    void on(size_t n) {
        aw::directhsm::install_hook(&links_[n]);
        node_ = n;
    }

    // A session of the current node's registration, logged in as `user`
    // (a user of `type`, whose password is its name and "-password").
    uint32_t session_as(const std::string &user, uint32_t type = ZYM2_USER_CU) {
        aw::directhsm::PlainHsmLink &l = links_[node_];
        LoginNonce nonce{};
        nonce.length = static_cast<uint16_t>(l.info().nonce.size());
        std::memcpy(nonce.nonce, l.info().nonce.data(), nonce.length);
        uint32_t session = 0;
        OpenSessionArgs a{1, l.info().app_id, 2, 0, &nonce, &session, nullptr};
        EXPECT_EQ(Zym2OpenSession6(&a), 0u) << "open on node " << node_;
        if (user.empty()) return session;
        Bytes block = aw::testblock::password_block(l.info().pek, session & 0x3FFFFFFF,
                                                    user + "-password", l.info().nonce);
        LoginArgs in{};
        in.handle = session;
        in.name = user.c_str();
        in.name_len = static_cast<uint32_t>(user.size());
        in.password = block.data();
        in.password_len = static_cast<uint32_t>(block.size());
        in.user_type = type;
        EXPECT_EQ(ZymLoginHSM(&in), 0u) << user;
        return session;
    }

    // Closes a session of the current node's registration with its nonce.
    StatusCode close_session(uint32_t session) {
        const Bytes &n = links_[node_].info().nonce;
        CloseSessionArgs a{};
        a.handle = session;
        std::memcpy(a.nonce, n.data(), n.size());
        a.nonce_len = static_cast<uint16_t>(n.size());
        return Zym2CloseSessionWithExtNonce(&a);
    }

    uint16_t user_id(const std::string &name) { return user(name, node_).id; }

    // The node's object of that handle (value included), or none.
    const hsmsim::ObjectListing *object(uint64_t handle) {
        objects_ = sim_.node(node_).objects();
        for (const hsmsim::ObjectListing &o : objects_)
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return &o;
        return nullptr;
    }

    size_t count_ = 2;
    size_t node_ = 0;
    aw::directhsm::PlainHsmLink links_[3];
    std::vector<hsmsim::ObjectListing> objects_;
};

}  // namespace keytrip

#endif
