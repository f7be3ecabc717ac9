// Threads registering applications, opening and closing sessions with
// keys and contexts, while the paced delete rounds run and answers come
// back, a node is lost, and a server's pending requests older than 894 s
// are answered under its mutex as when it closes. Under ThreadSanitizer
// any lock taken in two orders is reported; afterwards every id is either
// free or in use.
#include <thread>

#include "rsrc_fixture.h"

namespace awtest {
namespace {

class RsrcStress : public RsrcTest {
  protected:
    std::atomic<bool> stop_{false};
    std::atomic<int> registered_{0};
    std::atomic<int> deletes_sent_{0};
    std::atomic<int> walks_{0};

    void SetUp() override {
        RsrcTest::SetUp();
        log_level = 0;  // the threads' lines would only slow them down
    }

    // One application's life on its own connection, `rounds` times.
    void app_worker(Connection *conn, int rounds) {
        ServerCtx *s1 = servers_[0].s;
        for (int i = 0; i < rounds; ++i) {
            uint32_t base = 0;
            register_app(conn, nullptr, &base);
            if (base == 0) continue;
            registered_++;
            const uint32_t app = app_index_of(base);
            session_mark_privilege_app_sessions(app);
            std::vector<uint32_t> sessions;
            for (int k = 0; k < 3; ++k) {
                uint32_t sid = 0;
                if (create_session(&sid) != 0 || open_session(app, sid) != 0) continue;
                sessions.push_back(base | sid);
            }
            for (size_t k = 0; k < sessions.size(); ++k) {
                uint32_t sess = sessions[k];
                uint64_t key = (static_cast<uint64_t>(app) << 24) | (k << 18) | 0x20000;
                new_sesskey(sess, key, 1);
                new_sesskey(sess, key | 0x40000, 2);
                DaemonMsgHeader h{};
                h.inconn = reinterpret_cast<uintptr_t>(conn);
                h.app_sess_handle = sess;
                timespec t = now_ts();
                uint64_t ctx = (static_cast<uint64_t>(app) << 20) | (k << 10);
                insert_ctx_into_session_tree(&h, &ctx, 1 + (k & 1), &t);
                // A request of this application waiting on server 1.
                DaemonMsgHeader req{};
                req.msg_type = 'V';
                req.opcode = 148;
                req.inconn = h.inconn;
                req.app_sess_handle = sess;
                enqPendingReq(s1, &req, conn, nullptr);
            }
            if (!sessions.empty()) {
                clear_session_rsrcs(app, sess_index_of(sessions[0]));
                close_and_free_session(sessions[0], 1);
            }
            finalize_app(conn, base);
        }
    }

    // The periodic tick's delete rounds, and the servers' answers to them.
    void rounds() {
        while (!stop_) {
            advance_ms(51);
            send_pending_key_deletes();
            send_pending_ctx_deletes();
            for (const SentRequest &q : RequestLog::get().take()) {
                deletes_sent_++;
                ServerCtx *s = static_cast<ServerCtx *>(q.conn->owner);
                DaemonMsgHeader a = q.hdr;
                a.status = 0;
                if (a.msg_type == 'V')
                    handle_sess_key_del_response(&a, s, nullptr);
                else
                    handle_ctx_free_response(&a, s, nullptr);
            }
        }
    }

    // The close path's walk over a server's pending tree, for requests
    // that have grown older than 894 s.
    void server_closes() {
        ServerCtx *s1 = servers_[0].s;
        while (!stop_) {
            advance_ms(900 * 1000);
            pthread_mutex_lock(&s1->mutex);
            traverse_tree(
                s1->pending_root,
                [](AvlNode *n, void *) {
                    reply_to_pending_apps(reinterpret_cast<ServerPendingReq *>(n));
                },
                nullptr);
            free_tree(s1->pending_root);
            s1->pending_root = nullptr;
            pthread_mutex_unlock(&s1->mutex);
            walks_++;
            std::this_thread::yield();
        }
    }
};

TEST_F(RsrcStress, NoLockOrderInversionAndEveryIdAccountedFor) {
    add_server(1);
    add_server(2);
    constexpr int kApps = 4;
    std::vector<Connection *> conns;
    for (int i = 0; i < kApps; ++i) conns.push_back(app_conn());
    std::vector<std::thread> apps;
    for (Connection *c : conns) apps.emplace_back([this, c] { app_worker(c, 200); });
    std::thread deleter([this] { rounds(); });
    std::thread closer([this] { server_closes(); });
    std::thread loser([this] {
        while (!stop_) {
            delete_server_rsrcs(2);
            std::this_thread::yield();
        }
    });
    for (std::thread &t : apps) t.join();
    stop_ = true;
    deleter.join();
    closer.join();
    loser.join();

    EXPECT_EQ(registered_.load(), kApps * 200);
    EXPECT_GT(deletes_sent_.load(), 0);
    EXPECT_GT(walks_.load(), 0);
    uint32_t live_apps = 0, live_sessions = 0;
    for (uint32_t i = 0; i < RSRC_SLOTS; ++i) {
        live_apps += is_app_id_active(i) ? 1 : 0;
        live_sessions += is_sess_valid(i) ? 1 : 0;
    }
    EXPECT_EQ(live_apps, 0u) << "every application de-registered";
    EXPECT_EQ(id_ring_count(&app_ids_list_details) + live_apps, 1024u);
    EXPECT_EQ(id_ring_count(&session_ids_list_details) + live_sessions, 1024u);
}

}  // namespace
}  // namespace awtest
