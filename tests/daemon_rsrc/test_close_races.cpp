// An application connection closing while another thread still works on
// its application: a thread is stopped just before a lock inside the
// window, the close runs through, and the thread goes on.
#include <thread>

#include "err_ring.h"
#include "lock_pause.h"
#include "rsrc_fixture.h"
#include "rsrc_status.h"
#include "server_callbacks.h"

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

}  // namespace
}  // namespace awtest
