// The user calls of the direct build against one simulated node: each SDK
// call goes through the request hook as a plain request to the node and
// back. Passwords travel as blocks made by the independent OpenSSL helper
// under the node's PEK, for the session that sends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "byte_order.h"
#include "direct_node_fixture.h"
#include "zym2_users.h"

namespace {

using simtest::Bytes;

// Statuses the simulated node answers with; the SDK calls hand them back unchanged as their return
// value.
constexpr StatusCode kUserExists = 0xA6, kNotAuthorized = 0xA7, kNoSuchUser = 0xCE;

class UserRoundTrip : public DirectNodeTest {
  protected:
    // An ASSERT in the base SetUp() returns from that function only, so its failure has to be
    // checked here before a session is opened. The officer's login comes last because the tests
    // manage users through it.
    void SetUp() override {
        DirectNodeTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        officer_ = open_session();
        ASSERT_EQ(login(officer_, ZYM2_USER_TYPE_CO, "co1", "co1-password"), 0u);
    }
    // The password block is made for the session that sends it, so the helper takes the session
    // and builds a new block on each call.
    StatusCode login(uint32_t session, uint32_t type, const std::string &user,
                     const std::string &password) {
        Bytes b = block_for(session, password);
        return Zym2LoginHSM(session, type, user.c_str(), static_cast<uint32_t>(user.size()),
                            b.data(), static_cast<uint32_t>(b.size()));
    }
    StatusCode create(uint32_t session, uint32_t type, const std::string &user,
                      const std::string &password) {
        Bytes b = block_for(session, password);
        return Zym2CreateUser(session, type, user.c_str(), static_cast<uint32_t>(user.size()),
                              b.data(), static_cast<uint32_t>(b.size()));
    }

    uint32_t officer_ = 0;  // a session with co1 logged in
};

// Lists 250 users, 4 + 246, which is more than one request can return, so the second page has to
// continue where the first stopped.
TEST_F(UserRoundTrip, UsersArePagedWithTheirTotal) {
    // The partition starts with four users.
    for (int i = 0; i < 246; ++i)
        ASSERT_EQ(create(officer_, ZYM2_USER_TYPE_CU, "user_" + std::to_string(i), "password-1"),
                  0u)
            << i;
    static UserListEntry page[200];
    // count is the room on entry and the number of entries returned on exit; total is the size of
    // the whole list.
    uint32_t count = 200, total = 0;
    ASSERT_EQ(Zym2ListUsers(officer_, 0, page, &count, &total), 0u);
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(total, 250u);
    EXPECT_STREQ(page[0].name, "cu1");
    // Entries keep the node's big-endian numbers, so type and id must be converted before use.
    // Index 4 is the first user created here, after the four existing ones.
    EXPECT_EQ(get_be32(page[4].user_type), ZYM2_USER_TYPE_CU);
    EXPECT_STREQ(page[4].name, "user_0");

    // The last id of a page is the start for the next one, and that user is not repeated: 250 -
    // 200 leaves 50 entries, ending with user_245.
    uint32_t after = get_be32(page[199].user_id);
    count = 200;
    ASSERT_EQ(Zym2ListUsers(officer_, after, page, &count, &total), 0u);
    EXPECT_EQ(count, 50u);
    EXPECT_EQ(total, 250u);
    EXPECT_STREQ(page[49].name, "user_245");

    count = 0;  // only the count
    // Asking for the count alone returns status 183 and not 0, although count is filled in.
    EXPECT_EQ(Zym2ListUsers(officer_, 0, nullptr, &count, &total), 183u);
    EXPECT_EQ(count, 250u);
}

TEST_F(UserRoundTrip, CreateIsTheOfficersAndNamesAreUnique) {
    EXPECT_EQ(create(officer_, ZYM2_USER_TYPE_CU, "cu1", "password-1"), kUserExists);
    uint32_t user = open_session();
    ASSERT_EQ(login(user, ZYM2_USER_TYPE_CU, "cu1", "cu1-password"), 0u);
    EXPECT_EQ(create(user, ZYM2_USER_TYPE_CU, "cu9", "password-9"), kNotAuthorized);
    // The same name now succeeds, which shows that the refused attempt above did not create the
    // user.
    ASSERT_EQ(create(officer_, ZYM2_USER_TYPE_CU, "cu9", "password-9"), 0u);
    uint32_t other = open_session();
    EXPECT_EQ(login(other, ZYM2_USER_TYPE_CU, "cu9", "password-9"), 0u);
}

TEST_F(UserRoundTrip, ChangedPasswordLogsIn) {
    // The block is made for the officer's session, which sends it, even though the password is for
    // cu2.
    Bytes b = block_for(officer_, "cu2-new-password");
    ASSERT_EQ(Zym2ChangeUserPswd(officer_, ZYM2_USER_TYPE_CU, "cu2", 3, b.data(),
                                 static_cast<uint32_t>(b.size()), nullptr, nullptr),
              0u);
    uint32_t session = open_session();
    EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu2", "cu2-password"), hsmsim::kHsmLoginFailure);
    EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu2", "cu2-new-password"), 0u);

    // A user changes its own; not another's.
    Bytes own = block_for(session, "cu2-third-password");
    EXPECT_EQ(Zym2ChangeUserPswd(session, ZYM2_USER_TYPE_CU, "cu2", 3, own.data(),
                                 static_cast<uint32_t>(own.size()), nullptr, nullptr),
              0u);
    // The same block and session as the call before; the target user is the one difference, so the
    // refusal is about whose password it is.
    EXPECT_EQ(Zym2ChangeUserPswd(session, ZYM2_USER_TYPE_CU, "cu1", 3, own.data(),
                                 static_cast<uint32_t>(own.size()), nullptr, nullptr),
              kNotAuthorized);
}

TEST_F(UserRoundTrip, WrongPasswordsLockUntilUnlocked) {
    uint32_t session = open_session();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu1", "wrong-password"),
                  hsmsim::kHsmLoginFailure);
    // After three failures even the right password is refused, with a status of its own.
    EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu1", "cu1-password"), hsmsim::kHsmUserLocked);
    uint32_t failures = 0;
    ASSERT_EQ(Zym2GetLoginFailureCount(officer_, ZYM2_USER_TYPE_CU, "cu1", 3, &failures), 0u);
    EXPECT_EQ(failures, 3u);

    UnlockUserArgs a{officer_, "cu1", 3, nullptr, 0, ZYM2_USER_TYPE_CU};
    ASSERT_EQ(Zym2UnlockUser(&a), 0u);
    // Looks at the node's own record instead of trusting the status. Unlocking also sets the
    // failure count back to 0, as the next call shows.
    EXPECT_FALSE(user("cu1").locked);
    ASSERT_EQ(Zym2GetLoginFailureCount(officer_, ZYM2_USER_TYPE_CU, "cu1", 3, &failures), 0u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu1", "cu1-password"), 0u);
}

TEST_F(UserRoundTrip, DeletedUsersAreGone) {
    ASSERT_EQ(Zym2DeleteUser(officer_, ZYM2_USER_TYPE_CU, "cu2", 3), 0u);
    // Asks the node directly, so the deletion is confirmed apart from the SDK's answers.
    EXPECT_FALSE(sim_.node(0).user_status("", "cu2"));
    EXPECT_EQ(Zym2DeleteUser(officer_, ZYM2_USER_TYPE_CU, "cu2", 3), kNoSuchUser);
    uint32_t count = 200, total = 0;
    static UserListEntry page[200];
    ASSERT_EQ(Zym2ListUsers(officer_, 0, page, &count, &total), 0u);
    EXPECT_EQ(total, 3u);
    uint32_t session = open_session();
    // Logging in as a deleted user gives the same status as a wrong password, not kNoSuchUser.
    EXPECT_EQ(login(session, ZYM2_USER_TYPE_CU, "cu2", "cu2-password"), hsmsim::kHsmLoginFailure);
}

TEST_F(UserRoundTrip, MValueRoundTrip) {
    // Starts at a value the node should not return, so the 0 below proves that the call wrote to
    // m.
    uint8_t m = 0xFF;
    ASSERT_EQ(Zym2GetMValue(officer_, ZYM2_SERVICE_USE_KEY, &m), 0u);
    EXPECT_EQ(m, 0);
    ASSERT_EQ(Zym2SetMValue(officer_, ZYM2_SERVICE_USE_KEY, 2), 0u);
    ASSERT_EQ(Zym2GetMValue(officer_, ZYM2_SERVICE_USE_KEY, &m), 0u);
    EXPECT_EQ(m, 2);
    ASSERT_EQ(Zym2GetMValue(officer_, ZYM2_SERVICE_MANAGE_KEY, &m), 0u);
    EXPECT_EQ(m, 0) << "per service";
}

}  // namespace
