// An application connection closing while another thread still works on
// its application: a thread is stopped just before a lock inside the
// window, the close runs through, and the thread goes on.
#include <thread>

#include "err_ring.h"
#include "lock_pause.h"
#include "rsrc_fixture.h"
#include "rsrc_status.h"
#include "server_callbacks.h"
#include "zym2_sessions.h"

namespace awtest {
namespace {

// A thread running `fn` that stops before its next lock of `lock`.
class PausedThread {
  public:
    template <class Fn>
    PausedThread(const void *lock, Fn fn)
        : thread_([this, lock, fn] {
              id_ = pause_before_lock(lock);
              fn();
          }) {}
    ~PausedThread() {
        if (thread_.joinable()) go_on();
    }
    bool paused() {
        while (id_ == kUnset) std::this_thread::yield();
        return wait_paused(id_);
    }
    void go_on() {
        while (id_ == kUnset) std::this_thread::yield();
        resume(id_);
        thread_.join();
    }

  private:
    static constexpr int kUnset = -2;
    std::atomic<int> id_{kUnset};
    std::thread thread_;
};

class CloseRaces : public RsrcTest {
  protected:
    // Takes the connection out of the fixture's care: the test closes it,
    // and frees the record (which outlives the close) at the end.
    AppConnCtx *detach(Connection *c) {
        for (auto it = apps_.begin(); it != apps_.end(); ++it) {
            if (it->first != c) continue;
            AppConnCtx *ctx = it->second;
            apps_.erase(it);
            closed_.push_back(c);
            return ctx;
        }
        return nullptr;
    }
    // What the close callback does with an application connection.
    static void close_registering(Connection *c, AppConnCtx *ctx) {
        pthread_mutex_lock(&c->lock);
        c->is_open = 0;
        c->owner = nullptr;
        pthread_mutex_unlock(&c->lock);
        app_conn_closed(c, ctx, 1);
    }
    void TearDown() override {
        for (Connection *c : closed_) conn_free_record(c);
        RsrcTest::TearDown();
    }
    std::vector<Connection *> closed_;

    // The cluster login as the cluster-wide login leaves it, `count`
    // applications logged in.
    static void cluster_login(int32_t count) {
        strcpy(glgn_info.user_name, "cu1");
        strcpy(glgn_info.password, kPassword);
        memcpy(&glgn_info.login_flags, kFlagsCu, 4);
        glgn_info.user_type = 1;
        glgn_info.app_count = count;
        glgn_info.progress = LGN_IDLE;
    }
    std::vector<uint8_t> login(Connection *c, uint32_t sess) {
        SendTarget t{SEND_TARGET_RETURN, nullptr};
        LoginArgs a{};
        a.handle = sess;
        a.name = "cu1";
        a.name_len = 3;
        a.password = reinterpret_cast<const uint8_t *>(kPassword);
        a.password_len = static_cast<uint32_t>(strlen(kPassword));
        a.target = &t;
        a.user_type = 1;
        EXPECT_EQ(ZymLoginHSM(&a), 0u);
        return answer(c, static_cast<uint8_t *>(t.ptr));
    }
    std::vector<uint8_t> logout(Connection *c, uint32_t sess) {
        SendTarget t{SEND_TARGET_RETURN, nullptr};
        EXPECT_EQ(Zym2LogoutHSMNew(sess, &t), 0u);
        return answer(c, static_cast<uint8_t *>(t.ptr));
    }
    // An application registered on `reg`, with a second connection `other`
    // and one session.
    struct TwoConnections {
        Connection *reg = nullptr;
        Connection *other = nullptr;
        uint32_t handle = 0;
        uint32_t sess = 0;
    };
    TwoConnections two_connections() {
        TwoConnections a;
        a.handle = new_app(&a.reg);
        a.other = app_conn();
        a.sess = new_session(a.handle);
        return a;
    }
    static AppSlot slot_of(uint32_t handle) {
        pthread_mutex_lock(&global_app_lock);
        const AppSlot slot = global_app[app_index_of(handle)];
        pthread_mutex_unlock(&global_app_lock);
        return slot;
    }
    static constexpr uint8_t kFlagsCu[4] = {0x10, 0, 0, 0x10};
    static constexpr const char *kPassword = "password1";
};

// An answer records its node statuses in the error ring of a connection the
// application closes meanwhile: the record stays until the write is done.
TEST_F(CloseRaces, ErrorRingWriteKeepsTheRecordOfAClosingConnection) {
    Connection *c = app_conn();
    AppConnCtx *ctx = detach(c);
    std::vector<ClusterStatusEntry> statuses(32, ClusterStatusEntry{-1, 0});
    std::atomic<uint32_t> rc{0xFFFFFFFFu};
    PausedThread writer(&ctx->lock, [&] { rc = update_app_error_state(c, statuses.data(), 9); });
    ASSERT_TRUE(writer.paused());
    pthread_mutex_lock(&c->lock);
    c->is_open = 0;
    pthread_mutex_unlock(&c->lock);
    kxm_amberward_daemon_closeconn(c, CLOSE_REASON_DESTROY);
    EXPECT_EQ(conn_getpriv(c), nullptr);
    writer.go_on();
    EXPECT_EQ(rc, 0u);
    std::vector<ClusterStatusEntry> out(32);
    EXPECT_EQ(get_app_error_state(c, out.data(), 9), 173u) << "the closed connection has no ring";
}

// De-registration from one connection while the registering connection
// closes: the application leaves the cluster login once, whichever of the
// two takes the application first.
TEST_F(CloseRaces, FinalizeAndRegisteringCloseLeaveTheLoginOnce) {
    struct Row {
        const char *name;
        bool close_first;
        uint32_t finalize_status;
    };
    const Row rows[] = {
        {"finalize first", false, 0},
        {"close first", true, RSRC_HSM_INVALID_APP_ID},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Connection *reg = nullptr;
        const uint32_t handle = new_app(&reg);
        Connection *other = app_conn();
        log_in(handle, 3);
        AppConnCtx *reg_ctx = detach(reg);
        std::vector<uint8_t> fin;
        if (r.close_first) {
            // The close has taken the application and waits for the login lock.
            PausedThread closer(&lgn_lock, [&] { close_registering(reg, reg_ctx); });
            ASSERT_TRUE(closer.paused());
            fin = finalize_app(other, handle);
            closer.go_on();
        } else {
            // The close has read its record and waits for the application table.
            PausedThread closer(&global_app_lock, [&] { close_registering(reg, reg_ctx); });
            ASSERT_TRUE(closer.paused());
            PausedThread finalizer(&lgn_lock, [&] { fin = finalize_app(other, handle); });
            ASSERT_TRUE(finalizer.paused());
            closer.go_on();
            finalizer.go_on();
        }
        ASSERT_GE(fin.size(), 4u);
        EXPECT_EQ(get_be32(fin.data()), r.finalize_status);
        EXPECT_EQ(glgn_info.app_count, 2);
        EXPECT_FALSE(is_app_id_active(app_index_of(handle)));
    }
}

// The application's only logged-in session closes on another of its
// connections while the registering connection closes: the application
// leaves the cluster login once, and with another application still logged
// in no logout starts.
TEST_F(CloseRaces, SessionCloseAndRegisteringCloseLeaveTheLoginOnce) {
    Connection *reg = nullptr;
    const uint32_t handle = new_app(&reg);
    Connection *other = app_conn();
    const uint32_t sess = new_session(handle);
    log_in(handle, 2);
    AppConnCtx *reg_ctx = detach(reg);
    std::vector<uint8_t> closed;
    {
        // The session close has seen the application logged in and waits
        // for the application table; the registering connection closes.
        PausedThread closer(&global_app_lock,
                            [&] { closed = answer(other, stand_in_message('V', 38, sess, {})); });
        ASSERT_TRUE(closer.paused());
        close_registering(reg, reg_ctx);
        closer.go_on();
    }
    ASSERT_GE(closed.size(), 4u);
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_EQ(glgn_info.progress, LGN_IDLE) << "a logout with another application logged in";
    EXPECT_EQ(glgn_info.logout_requested, 0);
    pthread_mutex_lock(&global_app_lock);
    const AppSlot slot = global_app[app_index_of(handle)];
    pthread_mutex_unlock(&global_app_lock);
    EXPECT_EQ(slot.state, 0) << "the freed application's slot is left alone";
}

// The application logs out on another of its connections while the
// registering connection closes: the logout has counted the application out
// and the close, waiting for the login lock, has taken the slot. The
// application leaves the login once and its freed slot stays free.
TEST_F(CloseRaces, LogoutAndRegisteringCloseLeaveTheLoginOnce) {
    const TwoConnections a = two_connections();
    log_in(a.handle, 3);
    AppConnCtx *reg_ctx = detach(a.reg);
    std::vector<uint8_t> out;
    {
        PausedThread logouter(&global_app_lock, [&] { out = logout(a.other, a.sess); });
        ASSERT_TRUE(logouter.paused());
        PausedThread closer(&lgn_lock, [&] { close_registering(a.reg, reg_ctx); });
        ASSERT_TRUE(closer.paused());
        logouter.go_on();
        closer.go_on();
    }
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(glgn_info.app_count, 2);
    EXPECT_EQ(glgn_info.progress, LGN_IDLE);
    EXPECT_EQ(slot_of(a.handle).state, 0) << "the freed application's slot is left alone";
}

// The application joins the login on another of its connections while the
// registering connection closes and frees the application: the freed slot
// is not logged in again and the application is not counted in.
TEST_F(CloseRaces, LoginAfterTheRegisteringCloseCountsNothing) {
    const TwoConnections a = two_connections();
    cluster_login(1);
    AppConnCtx *reg_ctx = detach(a.reg);
    std::vector<uint8_t> out;
    {
        PausedThread joiner(&global_app_lock, [&] { out = login(a.other, a.sess); });
        ASSERT_TRUE(joiner.paused());
        close_registering(a.reg, reg_ctx);
        joiner.go_on();
    }
    ASSERT_GE(out.size(), 4u);
    EXPECT_NE(get_be32(out.data()), 0u) << "a login answered for an application gone";
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_EQ(slot_of(a.handle).state, 0) << "the freed application's slot is left alone";
}

// The application logged in on another of its connections, and its
// registering connection closes (no other thread): the application, now
// gone, is counted out of the login whichever connection logged it in.
TEST_F(CloseRaces, RegisteringCloseCountsOutALoginMadeOnAnotherConnection) {
    const TwoConnections a = two_connections();
    cluster_login(1);
    std::vector<uint8_t> out = login(a.other, a.sess);
    ASSERT_GE(out.size(), 4u);
    ASSERT_EQ(get_be32(out.data()), 0u);
    ASSERT_EQ(glgn_info.app_count, 2);
    close_registering(a.reg, detach(a.reg));
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_EQ(glgn_info.progress, LGN_IDLE);
    EXPECT_EQ(slot_of(a.handle).state, 0);
}

}  // namespace
}  // namespace awtest
