// The session, login and context calls of the direct build against a
// simulated node: each SDK call goes through the request hook as a plain
// request to the node and back into the call's outputs. Passwords travel as
// blocks made by the independent OpenSSL helper under the node's PEK.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "direct_node_fixture.h"

namespace {

using simtest::Bytes;

constexpr uint32_t kLoginFailure = hsmsim::kHsmLoginFailure;  // 163
constexpr uint32_t kUserLocked = hsmsim::kHsmUserLocked;      // 164
constexpr uint32_t kHandleMask = 0x3FFFFFFF;

class SessionRoundTrip : public DirectNodeTest {
  protected:
    void SetUp() override {
        DirectNodeTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(link_.info().nonce.size(), 4u);
    }
    StatusCode login_with(uint32_t session, const std::string &user, const Bytes &block,
                          Bytes *nonce_out = nullptr) {
        uint8_t nonce[128] = {};
        LoginArgs a{};
        a.handle = session;
        a.name = user.c_str();
        a.name_len = static_cast<uint32_t>(user.size());
        a.password = block.data();
        a.password_len = static_cast<uint32_t>(block.size());
        a.nonce = nonce;
        a.nonce_len = sizeof nonce;
        a.user_type = ZYM2_USER_CU;
        StatusCode rc = ZymLoginHSM(&a);
        if (nonce_out) nonce_out->assign(nonce, nonce + a.nonce_len);
        return rc;
    }
    StatusCode login(uint32_t session, const std::string &user, const std::string &password) {
        return login_with(session, user, block_for(session, password));
    }
};

TEST_F(SessionRoundTrip, OpenLoginContextsLogoutClose) {
    uint32_t session = open_session();
    EXPECT_EQ(session >> 30, 0u) << "device 0";
    uint32_t status = 99;
    ASSERT_EQ(Zym2GetLoginStatus(session, &status), 0u);
    EXPECT_EQ(status, 2u) << "read-write, nobody logged in";

    Bytes login_nonce;
    ASSERT_EQ(login_with(session, "cu1", block_for(session, "cu1-password"), &login_nonce), 0u);
    EXPECT_EQ(login_nonce.size(), 4u) << "as long as the registration nonce";
    ASSERT_EQ(Zym2GetLoginStatus(session, &status), 0u);
    EXPECT_EQ(status, 3u) << "a CU on a read-write session";

    uint64_t context = 0;
    ASSERT_EQ(Zym2AllocContextNew(session, &context), 0u);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(context % 1024, 0u);
    EXPECT_LT(context, uint64_t{1} << 56);

    uint8_t secret[48] = {};
    ASSERT_EQ(Zym2GeneratePremasterSecret(session, context, 3, 3, secret), 0u);
    EXPECT_EQ(secret[0], 3);
    EXPECT_EQ(secret[1], 3);
    uint8_t zero[46] = {};
    EXPECT_NE(std::memcmp(secret + 2, zero, sizeof zero), 0);

    ASSERT_EQ(Zym2FreeContextNew(session, context), 0u);
    EXPECT_EQ(Zym2FreeContextNew(session, context), hsmsim::kHsmInvalidHandle) << "gone";

    ASSERT_EQ(Zym2LogoutHSM(session, ZYM2_USER_CU), 0u);
    ASSERT_EQ(Zym2GetLoginStatus(session, &status), 0u);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(Zym2LogoutHSM2(session), hsmsim::kHsmNotLoggedIn);

    ASSERT_EQ(Zym2CloseSession(session), 0u);
    SessionInfo info{};
    EXPECT_EQ(Zym2GetSessionInfo(session, &info), hsmsim::kHsmInvalidSession);
}

TEST_F(SessionRoundTrip, OpenAndCloseCarryTheRegistrationNonce) {
    LoginNonce wrong{4, {0x0B, 0xAD, 0xBA, 0xD0}};
    uint32_t session = 0;
    OpenSessionArgs a{1, app_, 2, 0, &wrong, &session, nullptr};
    EXPECT_EQ(Zym2OpenSession6(&a), 0x8Au);
    EXPECT_EQ(session, 0u);

    session = open_session();
    EXPECT_EQ(Zym2CloseSession2(session, 0x0BADBAD0), 0x8Au);
    EXPECT_EQ(Zym2CloseSession(session), 0u) << "still open after the refused close";
}

TEST_F(SessionRoundTrip, WrongPasswordsLockTheUserUntilUnlocked) {
    uint32_t session = open_session();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(session, "cu1", "wrong-password"), kLoginFailure);
    EXPECT_TRUE(user("cu1").locked);
    EXPECT_EQ(login(session, "cu1", "cu1-password"), kUserLocked);
    EXPECT_TRUE(sim_.node(0).unlock_user("", "cu1"));
    EXPECT_EQ(login(session, "cu1", "cu1-password"), 0u);
}

TEST_F(SessionRoundTrip, BlocksThatAreNotThisSessionsFail) {
    uint32_t session = open_session();
    uint8_t other_pek[32];
    std::memset(other_pek, 0x42, sizeof other_pek);
    const Bytes other_nonce = {1, 2, 3, 4};
    struct Row {
        const char *name;
        Bytes block;
    };
    const Row rows[] = {
        {"another PEK", aw::testblock::password_block(other_pek, session & kHandleMask,
                                                      "cu1-password", link_.info().nonce)},
        {"another id", aw::testblock::password_block(link_.info().pek, (session + 1) & kHandleMask,
                                                     "cu1-password", link_.info().nonce)},
        {"another nonce", aw::testblock::password_block(link_.info().pek, session & kHandleMask,
                                                        "cu1-password", other_nonce)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(login_with(session, "cu1", r.block), kLoginFailure);
    }
    EXPECT_EQ(login(session, "cu1", "cu1-password"), 0u);
}

TEST_F(SessionRoundTrip, OneCryptoUserPerSessionAndContextsNeedALogin) {
    uint32_t session = open_session();
    uint64_t context = 0;
    EXPECT_EQ(Zym2AllocContextNew(session, &context), hsmsim::kHsmNotLoggedIn);  // 160
    EXPECT_EQ(context, 0u);
    ASSERT_EQ(login(session, "cu1", "cu1-password"), 0u);
    EXPECT_EQ(login(session, "cu2", "cu2-password"), hsmsim::kHsmUserLoggedIn);  // 159
    EXPECT_EQ(Zym2AllocContextNew(session, &context), 0u);
}

TEST_F(SessionRoundTrip, AuthorizeUserCarriesTheLastLoginNonce) {
    uint32_t session = open_session();
    Bytes login_nonce;
    ASSERT_EQ(login_with(session, "cu1", block_for(session, "cu1-password"), &login_nonce), 0u);
    auto authorize = [&](Bytes &nonce) {
        Bytes block = block_for(session, "cu1-password");
        uint8_t buf[128] = {};
        std::memcpy(buf, nonce.data(), nonce.size());
        AuthorizeUserArgs a{};
        a.handle = session;
        a.name = "cu1";
        a.name_len = 3;
        a.password = block.data();
        a.password_len = static_cast<uint32_t>(block.size());
        a.key_handle = 0x123;
        a.nonce = buf;
        a.nonce_len = static_cast<uint16_t>(nonce.size());
        StatusCode rc = ZymAuthorizeUser(&a);
        nonce.assign(buf, buf + a.nonce_len);
        return rc;
    };
    Bytes stale = login_nonce;
    ASSERT_EQ(authorize(login_nonce), 0u);
    EXPECT_NE(login_nonce, stale) << "a fresh nonce comes back";
    EXPECT_EQ(authorize(stale), kLoginFailure) << "the nonce before the last one";
    EXPECT_EQ(authorize(login_nonce), 0u);
}

}  // namespace
