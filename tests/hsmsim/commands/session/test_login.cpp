// Login, logout and user authorization on the simulated HSM: the password
// block under the registration's PEK (made by the independent helper), the
// failure count and the lock, the second factor, one login per session, the
// daemon's login as an e2e record that its workers act with, and the login
// nonce a user authorization must carry.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "control_server.h"
#include "family_fixture.h"

namespace simtest {
namespace {

using hsmsim::kHsmLoginFailure;
using hsmsim::kHsmNotLoggedIn;
using hsmsim::kHsmOtherUserLoggedIn;
using hsmsim::kHsmUserLocked;
using hsmsim::kHsmUserLoggedIn;

class Login : public FamilyFixture {};

// Wrong passwords count up to the partition's limit and lock the user: then
// even the right password gets 164, until the control command unlocks it.
// A right password before the limit clears the count.
TEST_F(Login, WrongPasswordsLockTheUserUntilUnlocked) {
    start({family_node(0, 3)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    EXPECT_EQ(login(l, s, "cu1", "not-the-password"), kHsmLoginFailure);
    EXPECT_EQ(login(l, s, "cu1", "not-the-password"), kHsmLoginFailure);
    EXPECT_EQ(user("cu1").failures, 2u);
    ASSERT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
    EXPECT_EQ(user("cu1").failures, 0u);
    TestRequest out = logout_request(s);
    ASSERT_EQ(plain(l, out), 0u);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(l, s, "cu1", "wrong-password"), kHsmLoginFailure);
    EXPECT_TRUE(user("cu1").locked);
    EXPECT_EQ(login(l, s, "cu1", "cu1-password"), kHsmUserLocked);
    EXPECT_EQ(login(l, s, "cu1", "wrong-password"), kHsmUserLocked);
    EXPECT_EQ(user("cu1").failures, 3u) << "a locked user counts nothing more";
    EXPECT_EQ(login(l, s, "cu2", "cu2-password"), 0u) << "other users are not locked";
    TestRequest out2 = logout_request(s);
    ASSERT_EQ(plain(l, out2), 0u);

    hsmsim::ControlServer ctl(sim_, [] {});
    std::string read = ctl.handle(R"({"cmd": "user", "node": 0, "name": "cu1"})");
    EXPECT_NE(read.find(R"("failures":3,"locked":true)"), std::string::npos) << read;
    EXPECT_EQ(read.find("password"), std::string::npos) << read;
    EXPECT_NE(
        ctl.handle(R"({"cmd": "unlock_user", "node": 0, "name": "cu1"})").find(R"("ok":true)"),
        std::string::npos);
    EXPECT_FALSE(user("cu1").locked);
    EXPECT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
}

// A block that does not open as this session's, under this registration's
// PEK and nonce, fails like a wrong password but counts no failure: nobody
// gave this session a password.
TEST_F(Login, BlocksUnderAnotherKeyIdOrNonceFail) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l), other = open(l);
    const auto &info = l.info();
    uint8_t other_pek[32];
    std::copy(info.pek, info.pek + 32, other_pek);
    other_pek[0] ^= 0x80;
    Bytes other_nonce = info.nonce;
    other_nonce[0] ^= 0x01;
    Bytes good = aw::testblock::password_block(info.pek, s, "cu1-password", info.nonce);
    struct Row {
        const char *what;
        Bytes block;
    } rows[] = {
        {"another PEK", aw::testblock::password_block(other_pek, s, "cu1-password", info.nonce)},
        {"another session's id",
         aw::testblock::password_block(info.pek, other, "cu1-password", info.nonce)},
        {"another nonce", aw::testblock::password_block(info.pek, s, "cu1-password", other_nonce)},
        {"a nonce too short",
         aw::testblock::password_block(info.pek, s, "cu1-password",
                                       Bytes(info.nonce.begin(), info.nonce.end() - 1))},
        {"cut by a block", Bytes(good.begin(), good.end() - 16)},
        {"a six-character password",
         aw::testblock::password_block(info.pek, s, "cu1-pa", info.nonce)},
    };
    for (const Row &r : rows) {
        TestRequest req = login_request(s, kCU, "cu1", r.block);
        EXPECT_EQ(plain(l, req), kHsmLoginFailure) << r.what;
    }
    EXPECT_EQ(user("cu1").failures, 0u);
    TestRequest ok = login_request(s, kCU, "cu1", good);
    EXPECT_EQ(plain(l, ok), 0u);
}

// Unknown users and users of another type fail without telling which.
TEST_F(Login, UnknownUserOrTypeFails) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    EXPECT_EQ(login(l, s, "nobody", "cu1-password"), kHsmLoginFailure);
    EXPECT_EQ(login(l, s, "co1", "co1-password", kCU), kHsmLoginFailure);
    EXPECT_EQ(user("co1").failures, 0u);
    EXPECT_EQ(login(l, s, "co1", "co1-password", 9), hsmsim::kHsmInvalidUserType);
}

// One login per session: the same type again gives 159, another type 158;
// another session of the application logs in on its own.
TEST_F(Login, OneLoginPerSession) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l), t = open(l);
    ASSERT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
    EXPECT_EQ(login(l, s, "cu2", "cu2-password"), kHsmUserLoggedIn);
    EXPECT_EQ(login(l, s, "co1", "co1-password", kCO), kHsmOtherUserLoggedIn);
    EXPECT_EQ(login(l, t, "cu2", "cu2-password"), 0u);
    TestRequest out = logout_request(s);
    EXPECT_EQ(plain(l, out), 0u);
    TestRequest again = logout_request(s);
    EXPECT_EQ(plain(l, again), kHsmNotLoggedIn);
    EXPECT_EQ(login_state(l, t), 3u) << "the other session's login stays";
}

// A node in FIPS state 3, or a two-factor user, needs the 256-byte
// second-factor block (flag 0x40; a crypto user with a second factor is
// sent as type 4, which goes as type 1 with the flag).
TEST_F(Login, SecondFactorWhereRequired) {
    start({family_node(0)});
    Bytes factor(256, 0x5A);
    struct Row {
        const char *what;
        uint8_t fips;
        const char *user;
        uint32_t type;  // 4: type 1 with the flag
        bool with_factor;
        uint32_t status;
    } rows[] = {
        {"two-factor user without the block", 2, "cu2fa", kCU, false, kHsmLoginFailure},
        {"two-factor user, type 4 and no block", 2, "cu2fa", 4, false, kHsmLoginFailure},
        {"two-factor user with the block", 2, "cu2fa", 4, true, 0},
        {"FIPS 3 without the block", 3, "cu1", kCU, false, kHsmLoginFailure},
        {"FIPS 3 with the block", 3, "cu1", kCU, true, 0},
        {"FIPS 2, block not needed but sent", 2, "cu1", kCU, true, 0},
    };
    for (const Row &r : rows) {
        sim_.node(0).update([&](hsmsim::NodeConfig &c) { c.fips_state = r.fips; });
        PlainHsmLink l;
        link(l);
        ASSERT_FALSE(HasFatalFailure());
        uint32_t s = open(l);
        Bytes pw = block(l, s, std::string(r.user) + "-password");
        TestRequest req = login_request(s, r.type, r.user, pw, r.with_factor ? &factor : nullptr);
        EXPECT_EQ(plain(l, req), r.status) << r.what;
        EXPECT_EQ(user(r.user).failures, 0u) << r.what;
    }
}

// The daemon logs in on its master session with an e2e record; its
// authorized workers act with that login, and a logout on a worker ends it
// with the contexts allocated under it.
TEST_F(Login, DaemonLoginActsForItsWorkers) {
    start({family_node(0)});
    Channel mgmt, w0, w1;
    MgmtInfo info;
    handshake(mgmt, &info);
    worker(mgmt, w0, 0, info);
    worker(mgmt, w1, 1, info);
    ASSERT_FALSE(HasFatalFailure());
    std::string err;
    TestRequest before = context_request(1, 0, 0);
    EXPECT_EQ(run_e2e(w0, before, &err), kHsmNotLoggedIn) << err;

    Bytes pw = aw::testblock::password_block(info.pek, mgmt.session, "cu1-password", info.nonce);
    TestRequest in = login_request(mgmt.session, kCU, "cu1", pw);
    ASSERT_EQ(run_e2e(mgmt, in, &err), 0u) << err;
    EXPECT_EQ(returned_nonce(in).size(), info.nonce.size());

    TestRequest alloc = context_request(1, 0, 0);
    ASSERT_EQ(run_e2e(w0, alloc, &err), 0u) << err;
    uint64_t ctx = rd_be64(alloc.out[0].data() + 16);
    Bytes w1_pw = aw::testblock::password_block(info.pek, w1.session, "cu2-password", info.nonce);
    TestRequest second = login_request(w1.session, kCU, "cu2", w1_pw);
    EXPECT_EQ(run_e2e(w1, second, &err), kHsmUserLoggedIn) << "the worker acts with the master's";

    TestRequest out = logout_request(w1.session);
    ASSERT_EQ(run_e2e(w1, out, &err), 0u) << err;
    TestRequest after = context_request(1, 0, 0);
    EXPECT_EQ(run_e2e(w0, after, &err), kHsmNotLoggedIn) << err;
    TestRequest stale = context_request(2, 0, ctx);
    EXPECT_EQ(run_e2e(mgmt, stale, &err), hsmsim::kHsmInvalidHandle) << "gone with the login";
}

// The same login sent plain (a direct client) and as an e2e record (the
// daemon) reaches the same handler: both get the same answers.
TEST_F(Login, PlainAndRecordArrivalsAgree) {
    start({family_node(0)});
    Channel mgmt;
    MgmtInfo info;
    handshake(mgmt, &info);
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    struct Row {
        const char *what;
        std::string password;
        size_t cut;  // bytes taken off the login's data
        uint32_t status;
    } rows[] = {{"wrong password", "wrong-password", 0, kHsmLoginFailure},
                {"short login", "cu1-password", 1, hsmsim::kHsmInvalidInput},
                {"right password", "cu1-password", 0, 0}};
    for (const Row &r : rows) {
        Bytes pw = aw::testblock::password_block(info.pek, mgmt.session, r.password, info.nonce);
        TestRequest record = login_request(mgmt.session, kCU, "cu1", pw);
        TestRequest direct = login_request(s, kCU, "cu1", block(l, s, r.password));
        record.in.back().resize(1 - r.cut);
        direct.in.back().resize(1 - r.cut);
        std::string err;
        EXPECT_EQ(run_e2e(mgmt, record, &err), r.status) << r.what << err;
        EXPECT_EQ(plain(l, direct), r.status) << r.what;
    }
    EXPECT_EQ(user("cu1").failures, 0u);
}

// A user authorization carries the registration's last login nonce and is
// answered with a fresh one; the old one is spent.
TEST_F(Login, AuthorizeUserTakesTheLastLoginNonce) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    auto authorize = [&](const Bytes &nonce, const std::string &password, Bytes *fresh) {
        TestRequest r = authorize_user_request(s, "cu2", block(l, s, password), 0x1234, 0, nonce);
        uint32_t rc = plain(l, r);
        if (fresh) *fresh = returned_nonce(r);
        return rc;
    };
    EXPECT_EQ(authorize(Bytes(32, 1), "cu2-password", nullptr), kHsmLoginFailure)
        << "no login nonce issued yet";
    Bytes n1, n2, n3;
    ASSERT_EQ(login(l, s, "cu1", "cu1-password", kCU, &n1), 0u);
    EXPECT_EQ(authorize(n1, "wrong-password", nullptr), kHsmLoginFailure);
    EXPECT_EQ(user("cu2").failures, 1u) << "a wrong password counts here too";
    ASSERT_EQ(authorize(n1, "cu2-password", &n2), 0u);
    EXPECT_EQ(n2.size(), n1.size());
    EXPECT_NE(n2, n1);
    EXPECT_EQ(authorize(n1, "cu2-password", nullptr), kHsmLoginFailure) << "spent";
    EXPECT_EQ(authorize(n2, "cu2-password", &n3), 0u);
    EXPECT_EQ(user("cu2").failures, 0u);
}

// An answer fault may name a command by class and opcode: the login's
// answer comes back busy once, then the login goes through.
TEST_F(Login, AnswerFaultNamesTheCommand) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 13};
    f.hsm_status = hsmsim::kHsmBusy;
    sim_.node(0).faults().add(f);
    EXPECT_EQ(login_state(l, s), 2u) << "other commands are untouched";
    EXPECT_EQ(login(l, s, "cu1", "cu1-password"), hsmsim::kHsmBusy);
    EXPECT_EQ(login(l, s, "cu1", "cu1-password"), kHsmUserLoggedIn)
        << "the busy answer hid a login that happened";
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// Signs `data` (SHA-256) with the key of a PEM file, as the smart-card
// utility or the daemon would.
Bytes sign_with(const std::string &pem, const Bytes &data) {
    FILE *f = std::fopen(pem.c_str(), "r");
    EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    Bytes sig(k ? static_cast<size_t>(EVP_PKEY_get_size(k)) : 0);
    size_t len = sig.size();
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!k || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) != 1 ||
        EVP_DigestSign(md, sig.data(), &len, data.data(), data.size()) != 1)
        ADD_FAILURE() << "cannot sign with " << pem;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    sig.resize(len);
    return sig;
}

std::string write_rsa_key(const std::string &path) {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    FILE *f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(k);
    return path;
}

class LoginSignatures : public FamilyFixture {};

// With the smart-card utility's key configured, a second factor must be its
// signature of the password block: another key's, or another block's, fails.
TEST_F(LoginSignatures, SecondFactorsAreTheUtilitysSignatureOfTheBlock) {
    const std::string utility = write_rsa_key(dir_.file("scard.pem"));
    const std::string other = write_rsa_key(dir_.file("other.pem"));
    hsmsim::NodeConfig c = family_node(0);
    c.second_factor_key = utility;
    start({c});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    const Bytes pw = block(l, s, "cu2fa-password");
    const Bytes wrong_key = sign_with(other, pw);
    const Bytes wrong_block = sign_with(utility, block(l, s, "cu2fa-password"));
    for (const Bytes *bad : {&wrong_key, &wrong_block}) {
        TestRequest req = login_request(s, 4, "cu2fa", pw, bad);
        EXPECT_EQ(plain(l, req), kHsmLoginFailure);
    }
    EXPECT_NE(violations().find("second factor of \"cu2fa\""), std::string::npos) << violations();
    EXPECT_EQ(user("cu2fa").failures, 0u);
    const Bytes good = sign_with(utility, pw);
    TestRequest ok = login_request(s, 4, "cu2fa", pw, &good);
    Bytes nonce;
    ASSERT_EQ(plain(l, ok), 0u);
    nonce = returned_nonce(ok);

    // A user authorization's second factor is checked alike.
    const Bytes apw = block(l, s, "cu2-password");
    const Bytes asig = sign_with(utility, apw);
    TestRequest bad = authorize_user_request(s, "cu2", apw, 0x99, 0, nonce, &wrong_key);
    EXPECT_EQ(plain(l, bad), kHsmLoginFailure);
    TestRequest good_auth = authorize_user_request(s, "cu2", apw, 0x99, 0, nonce, &asig);
    EXPECT_EQ(plain(l, good_auth), 0u);
    EXPECT_EQ(count(hsmsim::ObsKind::Acted), 2u);
}

// A user authorization that announces the daemon's mutual-authentication
// signature (flag 0x20) is checked with the daemon's e2e certificate.
TEST_F(LoginSignatures, MutualAuthenticationIsCheckedWithTheDaemonsCertificate) {
    hsmsim::NodeConfig c = family_node(0);
    c.mutual_auth_cert = pki_.e2e_client.cert;
    start({c, family_node(1)});
    for (size_t node : {0u, 1u}) {
        SCOPED_TRACE(node);
        PlainHsmLink l;
        link(l, node);
        ASSERT_FALSE(HasFatalFailure());
        uint32_t s = open(l);
        Bytes nonce;
        ASSERT_EQ(login(l, s, "cu1", "cu1-password", kCU, &nonce), 0u);
        const Bytes pw = block(l, s, "cu2-password");
        const Bytes sig = sign_with(pki_.e2e_client.key, pw);
        const Bytes other = sign_with(pki_.client.key, pw);
        TestRequest forged = authorize_user_request(s, "cu2", pw, 0x77, 0, nonce, &other, 0x20);
        EXPECT_EQ(plain(l, forged), kHsmLoginFailure);
        TestRequest r = authorize_user_request(s, "cu2", pw, 0x77, 0, nonce, &sig, 0x20);
        // Node 1 has no certificate to check it with: refused.
        EXPECT_EQ(plain(l, r), node == 0 ? 0u : kHsmLoginFailure);
    }
    EXPECT_NE(violations().find("no certificate to check it with"), std::string::npos);
    EXPECT_NE(violations().find("does not verify"), std::string::npos);
}

// The daemon's critical login notice (class 18, plain, on the management
// connection) is taken without an answer and observed with its statuses.
TEST_F(LoginSignatures, TheCriticalLoginNoticeIsObservedAndNotAnswered) {
    start({family_node(0)});
    Channel mgmt;
    MgmtInfo info;
    handshake(mgmt, &info);
    ASSERT_FALSE(HasFatalFailure());
    DaemonMsgHeader h{};
    h.msg_type = 18;
    Bytes body(280, 0);
    const uint16_t opcode = 13;
    std::memcpy(body.data(), &opcode, sizeof opcode);
    for (int i = 0; i < 32; ++i) {
        const int32_t entry[2] = {i < 2 ? i : -1, i == 1 ? 163 : 0};
        std::memcpy(body.data() + 24 + 8 * i, entry, sizeof entry);
    }
    h.in_len = static_cast<uint16_t>(body.size());
    ASSERT_TRUE(mgmt.conn.send(h, body));
    ASSERT_TRUE(sim_.log().wait_for(
        [](const hsmsim::ObservationLog::Entries &e) {
            for (const auto &o : e)
                if (o.kind == hsmsim::ObsKind::Acted) return true;
            return false;
        },
        std::chrono::seconds(10)));
    const auto acted = sim_.log().select(hsmsim::ObsKind::Acted);
    ASSERT_EQ(acted.size(), 1u);
    EXPECT_EQ(acted[0].note, "critical notice: opcode 13, node 0 0x0, node 1 0xa3");
    EXPECT_FALSE(mgmt.conn.recv(std::chrono::milliseconds(200))) << "no answer";
    EXPECT_EQ(sim_.log().count(0, 18, 0).answers, 0u);
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace simtest
