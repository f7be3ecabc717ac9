// The intake's copies of a login request hold the user's clear password:
// whichever way the login goes (refused busy, started, queued, answered
// locally, refused without a server), every copy is wiped before it is
// freed.
#include <cstring>
#include <mutex>

#include "intake_fixture.h"
#include "intake_internal.h"

namespace awtest {
namespace {

std::mutex g_mu;
std::vector<bool> g_frees;  // per freed login copy: all bytes zero

void recording_free(void *msg, size_t len) {
    const auto *p = static_cast<const uint8_t *>(msg);
    bool zero = true;
    for (size_t i = 0; i < len; ++i) zero = zero && p[i] == 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_frees.push_back(zero);
    }
    free(msg);
}

class LoginCopies : public IntakeTest {
  public:
    void SetUp() override {
        IntakeTest::SetUp();
        std::lock_guard<std::mutex> g(g_mu);
        g_frees.clear();
        intake_set_login_copy_free(recording_free);
    }
    void TearDown() override {
        intake_set_login_copy_free(nullptr);
        IntakeTest::TearDown();
    }
    static std::vector<bool> frees() {
        std::lock_guard<std::mutex> g(g_mu);
        return g_frees;
    }
    void prefer_a_server() { set_preferred(add_server(0)); }
    void login() {
        DaemonMsgHeader h{};
        std::vector<uint8_t> body = login_body(sess_, "password1", 1, &h);
        feed_raw(h, body);
        replies();
    }
};

TEST_F(LoginCopies, EveryWayALoginGoesWipesItsCopy) {
    struct Row {
        const char *name;
        std::function<void(LoginCopies &)> setup;
    } rows[] = {
        {"no preferred server", [](LoginCopies &) {}},
        {"login running: busy",
         [](LoginCopies &t) {
             t.prefer_a_server();
             glgn_info.progress = LGN_LOGIN_RUNNING;
         }},
        {"first login starts the cluster login",
         [](LoginCopies &) { glgn_info.progress = LGN_IDLE; }},
        {"queued behind it", [](LoginCopies &) {}},
        {"logged in: answered locally", [](LoginCopies &t) { t.log_in(t.handle_, 1); }},
    };
    size_t n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.setup(*this);
        login();
        const std::vector<bool> f = frees();
        ASSERT_EQ(f.size(), ++n);
        EXPECT_TRUE(f.back());
    }
    glgn_info.progress = LGN_IDLE;
}

// A user authorization carries the clear password too: its copy is wiped
// whether the intake refuses it or the routing hands it to the cluster
// operation.
TEST_F(LoginCopies, AUserAuthorizationCopyIsWipedWhereverItEnds) {
    std::vector<uint8_t> input(352 + 9, 0);
    std::memcpy(input.data() + 352, "pw-secret", 9);
    struct Row {
        const char *name;
        std::function<void(LoginCopies &)> setup;
    } rows[] = {
        {"logged in, no server", [](LoginCopies &t) { t.log_in(t.handle_, 1); }},
        {"routed to a server", [](LoginCopies &t) { t.prefer_a_server(); }},
    };
    size_t n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.setup(*this);
        feed(header('V', 266, sess_), body_of(input));
        std::vector<Reply> r = replies();
        EXPECT_EQ(r.size(), 1u);
        const std::vector<bool> f = frees();
        ASSERT_EQ(f.size(), ++n);
        EXPECT_TRUE(f.back());
    }
}

}  // namespace
}  // namespace awtest
