// The daemon's local answers to sessions, session information and the login
// and logout of one application while the cluster login stays, fed with the
// messages the SDK's daemon build makes, replies read field by field.
#include "rsrc_fixture.h"
#include "zym2_sessions.h"

namespace awtest {
namespace {

// These bytes are copied into the login_flags word in this memory order, so the comparison with a
// login request does not depend on the host's byte order.
const uint8_t kFlagsCu[4] = {0x10, 0, 0, 0x10};  // the login flags word of a CU login
const char kPassword[] = "password1";

// Each helper builds one request as the SDK would, hands it to `answer` on the application's
// connection and returns the reply body. Only `open` checks its reply; the others leave that to
// the test, so refusals can be tested too.
class LocalAnswers : public OneAppTest {
  protected:
    // The message a builder hands its SendTarget.
    template <class Build>
    static uint8_t *built(Build build) {
        // SEND_TARGET_RETURN makes the builder leave the finished message in target.ptr. The check
        // is EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
        // returns a value.
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        EXPECT_EQ(build(&target), 0u);
        return static_cast<uint8_t *>(target.ptr);
    }
    // A request whose body the daemon does not read (37, 39): the header
    // and an empty request part.
    static uint8_t *bare(uint16_t opcode, uint32_t handle) {
        return stand_in_message('V', opcode, handle, {});
    }
    // Opens a session and returns its handle, the last word of the 20-byte reply. `slot` and
    // `mode` come back later as the slot and flags of the session information.
    uint32_t open(uint32_t mode, uint16_t slot = 7) {
        static LoginNonce nonce{4, {1, 2, 3, 4}};
        std::vector<uint8_t> p =
            answer(conn_, built([&](SendTarget *t) {
                       // The SendTarget travels in the uint32_t pointer member of the arguments,
                       // hence the cast; the other builders take it as it is.
                       OpenSessionArgs a{
                           slot, app_, mode, 0, &nonce, reinterpret_cast<uint32_t *>(t), nullptr};
                       return Zym2OpenSession6(&a);
                   }));
        EXPECT_EQ(p.size(), 20u);
        EXPECT_EQ(get_be32(p.data()), 0u);
        return get_be32(p.data() + 16);
    }
    std::vector<uint8_t> close(uint32_t sess) {
        return answer(conn_, built([&](SendTarget *t) {
                          CloseSessionArgs a{};
                          a.handle = sess;
                          a.nonce_len = 4;
                          a.target = t;
                          return Zym2CloseSessionWithExtNonce(&a);
                      }));
    }
    // The defaults match what `cluster_login` stores, so a test changes just the argument it wants
    // refused. `rh`, if given, receives the reply's header.
    std::vector<uint8_t> login(uint32_t sess, const char *password = kPassword, uint32_t type = 1,
                               const uint8_t *second_factor = nullptr,
                               DaemonMsgHeader *rh = nullptr) {
        return answer(conn_, built([&](SendTarget *t) {
                          LoginArgs a{};
                          a.handle = sess;
                          a.name = "cu1";
                          a.name_len = 3;
                          a.password = reinterpret_cast<const uint8_t *>(password);
                          // The length leaves out the NUL: 9 for "password1".
                          a.password_len = static_cast<uint32_t>(strlen(password));
                          a.second_factor = second_factor;
                          a.target = t;
                          a.user_type = type;
                          return ZymLoginHSM(&a);
                      }),
                      nullptr, nullptr, rh);
    }
    std::vector<uint8_t> logout(uint32_t sess) {
        return answer(conn_, built([&](SendTarget *t) { return Zym2LogoutHSMNew(sess, t); }));
    }
    // The cluster login as the cluster-wide login leaves it.
    static void cluster_login(int32_t count) {
        strcpy(glgn_info.user_name, "cu1");
        strcpy(glgn_info.password, kPassword);
        memcpy(&glgn_info.login_flags, kFlagsCu, 4);
        glgn_info.user_type = 1;
        glgn_info.app_count = count;
        glgn_info.progress = LGN_IDLE;
    }
    // The status is the first big-endian word of the body. A body too short to hold one gives
    // 0xFFFFFFFF, so an empty reply can't pass for success, which is 0.
    static uint32_t status(const std::vector<uint8_t> &p) {
        return p.size() >= 4 ? get_be32(p.data()) : 0xFFFFFFFFu;
    }
};

TEST_F(LocalAnswers, OpenCloseAndSessionInformation) {
    uint32_t a = open(6, 7);
    // The low 10 bits of a session handle are its index, enough for the 1024 ids of the ring; the
    // bits above them are the application's handle.
    EXPECT_EQ(a & ~0x3FFu, app_) << "the application's handle with the new index";
    uint32_t b = open(4, 9);
    // The expected state is 2 for flags 6 and 0 for flags 4, plus 1 while the application is
    // logged in: flags 6 logged in gives 2 + 1 = 3.
    struct Row {
        const char *name;
        uint32_t sess;
        bool logged_in;
        uint32_t state;
        uint32_t slot;
        uint32_t flags;
    } rows[] = {
        {"flags 6, logged in", a, true, 3, 7, 6},
        {"flags 6, not logged in", a, false, 2, 7, 6},
        {"flags 4, logged in", b, true, 1, 9, 4},
        {"flags 4, not logged in", b, false, 0, 9, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The marks are set directly, without a login message, so the row changes nothing but the
        // sessions' privilege.
        if (r.logged_in)
            session_mark_privilege_app_sessions(app_index_of(app_));
        else
            session_unmark_privilege_app_sessions(app_index_of(app_));
        std::vector<uint8_t> p = answer(conn_, bare(39, r.sess));
        ASSERT_EQ(p.size(), 32u);
        EXPECT_EQ(status(p), 0u);
        EXPECT_EQ(get_be32(p.data() + 16), r.slot);
        EXPECT_EQ(get_be32(p.data() + 20), r.state);
        EXPECT_EQ(get_be32(p.data() + 24), r.flags);
        // Bytes 4 to 15, between the status and the slot, must be zero.
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 16), std::vector<uint8_t>(12, 0));
    }
    session_unmark_privilege_app_sessions(app_index_of(app_));
    // A closed session's index comes back after the older free ones.
    EXPECT_EQ(status(close(a)), 0u);
    EXPECT_FALSE(is_sess_valid(a));
    uint32_t c = open(2);
    EXPECT_NE(sess_index_of(c), sess_index_of(a));
    // Three sessions are open here, b, c and the fixture's sess_, so 1021 ids are free.
    EXPECT_EQ(id_ring_count(&session_ids_list_details), 1024u - 3u);
    // Request 37 takes the application's handle and closes all its sessions at once, sess_
    // included, which fills the ring again.
    EXPECT_EQ(status(answer(conn_, bare(37, app_))), 0u);
    EXPECT_FALSE(is_sess_valid(b));
    EXPECT_FALSE(is_sess_valid(c));
    EXPECT_FALSE(is_sess_valid(sess_));
    EXPECT_EQ(id_ring_count(&session_ids_list_details), 1024u);
    // An unknown application.
    uint32_t gone = 0x01000000u | (900u << 14);
    // The two requests report an unknown application differently: 144 when closing all its
    // sessions, 129 when closing a single one.
    EXPECT_EQ(status(answer(conn_, bare(37, gone))), 144u);
    EXPECT_EQ(status(close(gone | 3)), 129u);
}

// The order of the last two rows matters: "the same credentials" logs the application in, and
// "already logged in" relies on that. Its count of 2 is this application and one other.
TEST_F(LocalAnswers, JoiningTheClusterLogin) {
    uint8_t factor[ZYM2_SECOND_FACTOR_LEN] = {};
    struct Row {
        const char *name;
        int32_t count;
        int32_t progress;
        const char *password;
        uint32_t type;
        const uint8_t *second_factor;
        uint32_t status;
    } rows[] = {
        {"a login running", 1, LGN_LOGIN_RUNNING, kPassword, 1, nullptr, 0x40000053},
        {"nobody logged in", 0, LGN_IDLE, kPassword, 1, nullptr, 0x40000053},
        {"another password", 1, LGN_IDLE, "password2", 1, nullptr, 0x40000049},
        {"another flags word", 1, LGN_IDLE, kPassword, 4, factor, 0x40000049},
        {"another user type", 1, LGN_IDLE, kPassword, 2, nullptr, 0x40000049},
        {"the same credentials", 1, LGN_IDLE, kPassword, 1, nullptr, 0},
        {"already logged in", 2, LGN_IDLE, kPassword, 1, nullptr, 159},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cluster_login(r.count);
        // This has to follow `cluster_login`, which sets progress back to idle.
        glgn_info.progress = r.progress;
        std::vector<uint8_t> p = login(sess_, r.password, r.type, r.second_factor);
        // A refused login still gets the full 152-byte body with the status inside, unlike a
        // malformed one, whose status is in the header.
        ASSERT_EQ(p.size(), 152u);
        EXPECT_EQ(status(p), r.status);
        // Only a successful join counts the application, from 1 to 2; a refusal leaves the count
        // alone.
        EXPECT_EQ(glgn_info.app_count, r.count + (r.status == 0 ? 1 : 0));
    }
    EXPECT_TRUE(is_sess_privileged(sess_, app_index_of(app_)));
    EXPECT_EQ(ctx_of(conn_)->state, 2);
    EXPECT_EQ(global_app[app_index_of(app_)].state, 2);
    EXPECT_TRUE(logged("Login/logout operation already in progress:1, opcode:0xd"));
    EXPECT_TRUE(logged("App 0 is already logged in"));
}

TEST_F(LocalAnswers, LoginBodyMustHoldThePasswordAndItsNul) {
    cluster_login(1);
    uint8_t *msg = built([&](SendTarget *t) {
        LoginArgs a{};
        a.handle = sess_;
        a.name = "cu1";
        a.name_len = 3;
        a.password = reinterpret_cast<const uint8_t *>(kPassword);
        a.password_len = 9;
        a.target = t;
        a.user_type = 1;
        return ZymLoginHSM(&a);
    });
    DaemonMsgHeader h;
    memcpy(&h, msg, sizeof h);
    // The password length word says more than the body holds.
    uint8_t *in = msg + sizeof h + HSM_REQ_PART_SIZE +
                  BUF_DESC_SIZE * (msg[sizeof h + 1] + msg[sizeof h + 2]);
    // `in` points past the header, the request part and the buffer descriptors, whose two counts
    // are bytes 1 and 2 of the request part. The word at 60 was built as 9.
    put_be32(in + 60, 600);
    DaemonMsgHeader rh{};
    std::vector<uint8_t> p = answer(conn_, msg, nullptr, nullptr, &rh);
    EXPECT_EQ(rh.status, 0x4000004Cu);
    EXPECT_TRUE(logged("Invalid input buffer"));
    // The credentials match the cluster login, so without the length check this request would have
    // joined it and raised the count to 2.
    EXPECT_EQ(glgn_info.app_count, 1);
}

TEST_F(LocalAnswers, LeavingTheClusterLogin) {
    add_server(2);
    uint32_t other_app = 0;
    Connection *other = nullptr;
    other_app = new_app(&other);
    uint32_t other_sess = new_session(other_app);
    // The count of 1 stands for the other application, which is not itself marked as logged in
    // until `log_in` below.
    cluster_login(1);
    ASSERT_EQ(status(login(sess_)), 0u);
    ASSERT_EQ(glgn_info.app_count, 2);
    // Gives the logout a key to queue for deletion.
    ASSERT_EQ(new_sesskey(sess_, 0x120000, 2), 0);
    // Logout while another application stays logged in: local, and the
    // keys go to the daemon's deletes.
    EXPECT_EQ(status(logout(sess_)), 0u);
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_FALSE(is_sess_privileged(sess_, app_index_of(app_)));
    EXPECT_EQ(queued(sess_key_trees_to_del), 1u);
    EXPECT_EQ(status(logout(sess_)), 160u) << "not logged in";
    // A session index that was never opened is answered with success, not with 160.
    EXPECT_EQ(status(logout(app_ | 1000)), 0u) << "no such session";
    // The last logged-in application's logout is the cluster's: busy here.
    log_in(other_app, 1);
    EXPECT_EQ(status(answer(other,
                            built([&](SendTarget *t) { return Zym2LogoutHSMNew(other_sess, t); }))),
              0x40000053u);
    // The refused logout must not take the application off the count.
    EXPECT_EQ(glgn_info.app_count, 1);
}

// The only session of the only logged-in application closes: its keys and
// contexts are forgotten (the cluster logout removes them), every approved
// token goes, and the logout is left pending for the periodic duty.
TEST_F(LocalAnswers, LastSessionOfLastLoggedInApplication) {
    add_server(2);
    // Fills in the credentials with nobody counted; `log_in` then makes app_ the one logged-in
    // application.
    cluster_login(0);
    log_in(app_, 1);
    ASSERT_EQ(new_sesskey(sess_, 0x120000, 2), 0);
    DaemonMsgHeader h{};
    // The context is recorded from a message header, so it must name the connection and the
    // session it belongs to.
    h.inconn = reinterpret_cast<uintptr_t>(conn_);
    h.app_sess_handle = sess_;
    uint64_t ctx = 0x4000;
    timespec t = now_ts();
    ASSERT_EQ(insert_ctx_into_session_tree(&h, &ctx, 2, &t), 0u);
    MxnApproval appr = approval(0x55, {2});
    ASSERT_EQ(new_approved_token(&appr), 0);

    EXPECT_EQ(status(close(sess_)), 0u);
    EXPECT_EQ(glgn_info.progress, LGN_LOGOUT_PENDING);
    EXPECT_EQ(glgn_info.logout_requested, 1);
    // Nothing is queued here, whereas a logout with another application still logged in queues its
    // keys.
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
    EXPECT_EQ(queued(ctx_id_trees_to_del), 0u);
    EXPECT_EQ(global_keys(), 0u);
    EXPECT_EQ(token_count, 0u);
    EXPECT_FALSE(is_sess_privileged(sess_, app_index_of(app_)));
    // The connection falls back from state 2, logged in, to 1.
    EXPECT_EQ(ctx_of(conn_)->state, 1);
}

TEST_F(LocalAnswers, MalformedOrUnknownRequests) {
    // A registration whose body is too short for its input.
    uint8_t *msg = stand_in_message('V', 146, 0, std::vector<uint8_t>(8, 0));
    DaemonMsgHeader rh{};
    // The registration is sent on a connection from `app_conn`, not on conn_, whose application is
    // already registered.
    std::vector<uint8_t> p = answer(app_conn(), msg, nullptr, nullptr, &rh);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(rh.status, 0x4000004Cu);
    EXPECT_TRUE(logged("Invalid input buffer for QP_APP_INITIALIZE"));
    p = answer(conn_, stand_in_message('V', 36, app_, std::vector<uint8_t>(20, 0)), nullptr,
               nullptr, &rh);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(rh.status, 0x4000004Cu);
    // For an unknown opcode the test relies on the empty body and the log line; the header's
    // status is not checked.
    p = answer(conn_, bare(99, app_), nullptr, nullptr, &rh);
    EXPECT_TRUE(p.empty());
    EXPECT_TRUE(logged("Invalid Option"));
}

}  // namespace
}  // namespace awtest
