// The authorize-user operation on the fake cluster: what the one server is
// sent (checked by opening the password block and the signatures with
// OpenSSL), how its answer fills or clears the node's slot, every refusal
// before anything is sent, the reconnect on 164, and the ends by time-out
// and server loss.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "always_auth.h"
#include "always_auth_op.h"
#include "daemon_conf.h"
#include "ha_hooks.h"
#include "op_test_util.h"
#include "pswd_block.h"
#include "server_ctx.h"

namespace awtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs operation 266 against one fake server on node 3. AuthReq lays out the application's
// request, submit_on passes it to the state machine's entry on a worker connection, parse_sent
// takes apart what the server was sent, and answer plays the server's reply. The tests then
// compare the messages to the application, the node's slot and the server's login nonce. The slot
// is marked busy before the answer comes and has to be empty again after a failure, otherwise the
// node would refuse later requests. Calls to scan between rounds let time limits fire and finished
// operations go.
constexpr uint32_t kNode = 3;
constexpr uint64_t kKey = 0x2A0011;
constexpr uint64_t kCtxHandle = 0x0300000000000440ull;  // node 3 in the top byte
constexpr const char *kPassword = "correct-horse";
constexpr uint16_t kAppIndex = 7;

// Stores the value most significant byte first. The buffer must already reach past at + 3, since
// nothing here makes it grow.
void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// Reverses put64: each step moves the value up one byte and adds the next, so the first byte read
// ends on top.
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The request data as an application's SDK lays it out.
struct AuthReq {
    uint32_t flags = 0;
    uint64_t ctx = kCtxHandle;
    uint64_t key = kKey;
    std::string name = "alice";
    std::string password = kPassword;
    Bytes app_sig;
    Bytes udata;
    // Overrides of the declared lengths (-1: the real ones).
    int64_t pw_len = -1, name_len = -1, sig_len = -1, udata_len = -1;

    Bytes build() const {
        // The fixed part is 352 bytes; password, signature and user data follow it without
        // padding, in that order, so their places follow from the declared lengths alone.
        Bytes b(352, 0);
        put32(b, 8, flags);
        put64(b, 24, ctx);
        put64(b, 32, key);
        // The overrides are 64-bit and signed so that -1 can stand for the real length while
        // 0xFFFFFFFF is still a value to declare; in 32 bits the two would be the same.
        put32(b, 40, static_cast<uint32_t>(pw_len < 0 ? password.size() : pw_len));
        put32(b, 44, static_cast<uint32_t>(name_len < 0 ? name.size() : name_len));
        // At most 32 bytes are copied, because the field ends at byte 80 where the signature
        // length starts. The declared length is not cut along with it.
        std::memcpy(b.data() + 48, name.data(), std::min<size_t>(name.size(), 32));
        put32(b, 80, static_cast<uint32_t>(sig_len < 0 ? app_sig.size() : sig_len));
        put32(b, 84, static_cast<uint32_t>(udata_len < 0 ? udata.size() : udata_len));
        b.insert(b.end(), password.begin(), password.end());
        b.insert(b.end(), app_sig.begin(), app_sig.end());
        b.insert(b.end(), udata.begin(), udata.end());
        return b;
    }
};

// What the server was sent, read from the captured request.
struct SentAuth {
    uint8_t flag_byte8;
    uint8_t option_byte11;
    uint64_t ctx, key;
    std::string name;
    Bytes block, signature, udata, nonce;
};

SentAuth parse_sent(const Bytes &body) {
    SentAuth s{};
    // Bytes 1 and 2 of the body count the input and output descriptors, and the authorization data
    // starts behind them. The lengths found there are used as they stand, so the body has to be a
    // complete request.
    const size_t off = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (body[1] + body[2]);
    const uint8_t *d = body.data() + off;
    s.flag_byte8 = d[8];
    s.option_byte11 = d[11];
    s.ctx = get64(d + 24);
    s.key = get64(d + 32);
    s.name.assign(reinterpret_cast<const char *>(d + 48), be32(d + 44));
    const uint32_t pw = be32(d + 40), sig = be32(d + 80), ud = be32(d + 84);
    // The nonce has a 16-bit length at byte 88 and its data at byte 96, inside the fixed part,
    // unlike the block, signature and user data.
    const uint16_t n = static_cast<uint16_t>((d[88] << 8) | d[89]);
    s.nonce.assign(d + 96, d + 96 + n);
    // The three variable parts follow each other from byte 352, so a wrong length of one would
    // shift the ones after it.
    const uint8_t *p = d + 352;
    s.block.assign(p, p + pw);
    s.signature.assign(p + pw, p + pw + sig);
    s.udata.assign(p + pw + sig, p + pw + sig + ud);
    return s;
}

// A login answer carrying a nonce of `n` bytes in a body of `len` bytes.
Bytes nonce_answer(uint16_t n, size_t len) {
    // Made at least 18 bytes long so that the length at bytes 16 and 17 can be written, then cut
    // to the size asked for. With a len of 16 the answer ends before its own length field.
    Bytes b(std::max<size_t>(len, 18), 0);
    b[16] = static_cast<uint8_t>(n >> 8);
    b[17] = static_cast<uint8_t>(n);
    b.resize(len);
    // Each byte holds 0xC0 plus its offset in the body, so a nonce copied from the right place
    // starts with 0xC0 + 24, which is 0xD8.
    for (size_t i = 24; i < len; ++i) b[i] = static_cast<uint8_t>(0xC0 + i);
    return b;
}

class AlwaysAuthOp : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = nullptr;
    ServerCtx *srv_ = nullptr;

    // Key, application nonce and login nonce get different fill bytes, 0x5A, 0x11 and 0x22, so a
    // mix-up of the two nonces shows in the request or in the opened block.
    void SetUp() override {
        app_ = cl_.add_app(0);
        srv_ = cl_.add_server(kNode, SRV_LOGGED_IN, 1);
        pthread_mutex_lock(&srv_->mutex);
        std::memset(srv_->pek, 0x5A, sizeof srv_->pek);
        srv_->nonce_len = 8;
        std::memset(srv_->nonce, 0x11, 8);
        srv_->login_nonce_len = 8;
        std::memset(srv_->login_nonce, 0x22, 8);
        pthread_mutex_unlock(&srv_->mutex);
    }
    // conf and the slot table are global: a key path, a setting or a filled slot left behind would
    // change the next test.
    void TearDown() override {
        scan();
        conf.dualfactor_enable = 0;
        conf.e2e_mutual_auth_pkey[0] = '\0';
        for (uint32_t n = 0; n < ALWAYS_AUTH_SLOTS; ++n) clear_always_auth_slot(n);
    }

    Connection *worker() const { return cl_.worker_conn(kNode, 0); }

    // The request as the routing hands it on: on the chosen worker
    // connection. The entry's result; the header names the context after.
    int submit_on(DaemonMsgHeader *h, Bytes body, Connection *conn) {
        // The body was passed by value, so msg points to bytes that live for the whole call. A
        // null conn plays the case in which no server was chosen.
        HaEvent ev{};
        ev.header = *h;
        ev.msg = body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        ev.server_conn = conn;
        return wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
    }
    DaemonMsgHeader request(uint32_t req_id = 41) {
        DaemonMsgHeader h = app_request(app_, 266, 'V', req_id);
        // The application index sits from bit 14 up in the session handle: 7 becomes 0x1C000, and
        // the slot is later expected to hold 7 again.
        h.app_sess_handle = uint32_t{kAppIndex} << 14;
        return h;
    }
    int submit_req(DaemonMsgHeader *h, const AuthReq &r) { return submit_on(h, r.build(), worker()); }

    // Copies the slot under its read lock so the fields belong together. The copy contains the
    // lock's bytes too, and that copied lock must not be used.
    static AlwaysAuthSlot slot(uint32_t node) {
        AlwaysAuthSlot &s = globle_alw_list[node];
        pthread_rwlock_rdlock(&s.lock);
        AlwaysAuthSlot copy = s;
        pthread_rwlock_unlock(&s.lock);
        return copy;
    }
    static bool cleared(uint32_t node) {
        const AlwaysAuthSlot s = slot(node);
        return s.key_handle == 0 && s.ctx_handle == 0 && s.app_index == -1 && s.busy == 0;
    }
    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }
    // EVP_PKEY_Q_keygen takes variable arguments: a curve name for EC, a bit count for RSA,
    // nothing for ED25519. The count has to be a size_t, as no conversion happens there.
    std::string write_key(const char *alg, const char *param) {
        EVP_PKEY *k = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, alg, param)
                      : std::strcmp(alg, "RSA") == 0
                          ? EVP_PKEY_Q_keygen(nullptr, nullptr, alg, size_t{2048})
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, alg);
        const std::string path = cl_.dir() + "/mauth_" + alg + ".pem";
        FILE *f = std::fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        // The fixture now owns the key. The former pointer is overwritten without being freed, so
        // a test that calls this twice has to free key_ in between.
        key_ = k;
        return path;
    }
    // EVP_PKEY_free accepts null, so tests that made no key need no check.
    ~AlwaysAuthOp() override { EVP_PKEY_free(key_); }
    EVP_PKEY *key_ = nullptr;
};

TEST_F(AlwaysAuthOp, TheRebuiltRequestGoesToTheChosenWorkerAndSuccessFillsTheSlot) {
    AuthReq r;
    r.flags = AA_FLAG_OPTION;
    r.app_sig = Bytes(40, 0xEE);  // the application's own block is not forwarded
    r.udata = {1, 2, 3, 4, 5};
    DaemonMsgHeader h = request();
    ASSERT_EQ(submit_req(&h, r), 0);
    OpContext *ctx = ctx_of(h);
    EXPECT_TRUE(slot(kNode).busy);
    EXPECT_EQ(slot(kNode).key_handle, 0u);  // not steering anything yet

    const auto sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].conn, worker());
    EXPECT_EQ(sent[0].hdr.opcode, 266);
    EXPECT_EQ(sent[0].hdr.inconn, reinterpret_cast<uintptr_t>(app_));
    // The operation's handle travels in the header, which is how an answer is matched to the
    // operation that waits for it.
    EXPECT_EQ(sent[0].hdr.op_ctx, h.op_ctx);
    EXPECT_EQ(sent[0].hdr.req_id, 41u);
    const SentAuth s = parse_sent(sent[0].body);
    // The top byte names the node for the daemon and is taken off for the server:
    // 0x0300000000000440 is sent as 0x440. The slot keeps the full value.
    EXPECT_EQ(s.ctx, kCtxHandle & 0x00FFFFFFFFFFFFFFull);
    EXPECT_EQ(s.key, kKey);
    EXPECT_EQ(s.name, "alice");
    EXPECT_EQ(s.nonce, Bytes(8, 0x22));  // the server's login nonce
    EXPECT_EQ(s.flag_byte8, 0);
    EXPECT_EQ(s.option_byte11, 0x02);
    // Without the mutual authentication flag no signature is sent at all, although the application
    // supplied 40 bytes of one.
    EXPECT_TRUE(s.signature.empty());
    EXPECT_EQ(s.udata, r.udata);
    // The block opens under the server's PEK to the password, the worker's
    // session handle (bits 29-0) and the server's application nonce.
    uint8_t pek[32];
    std::memset(pek, 0x5A, sizeof pek);
    const Bytes clear = aw::testblock::open_block(pek, s.block);
    // The expected clear text is 13 password bytes, 4 bytes of session handle, most significant
    // first, and 8 nonce bytes, 25 in all with no separators.
    Bytes want(kPassword, kPassword + std::strlen(kPassword));
    const uint32_t id = sent[0].e2e_handle & 0x3FFFFFFF;
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(id >> (24 - 8 * i)));
    want.insert(want.end(), 8, 0x11);
    EXPECT_EQ(clear, want);

    // The answer brings a 12-byte nonce in place of the 8-byte one, so both the length and the
    // first byte show that the server's login nonce was replaced.
    ASSERT_EQ(answer(ctx, worker(), 0, nonce_answer(12, 152), 266), 0);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.status, 0u);
    EXPECT_EQ(got[0].hdr.req_id, 41u);
    EXPECT_EQ(got[0].body.size(), 152u);
    const AlwaysAuthSlot a = slot(kNode);
    EXPECT_EQ(a.key_handle, kKey);
    EXPECT_EQ(a.ctx_handle, kCtxHandle);  // kept with its node byte
    EXPECT_EQ(a.app_index, kAppIndex);
    EXPECT_TRUE(a.busy);
    EXPECT_EQ(srv_->login_nonce_len, 12u);
    EXPECT_EQ(srv_->login_nonce[0], static_cast<uint8_t>(0xC0 + 24));
    // With the key stored, the slot now steers requests; while the operation was waiting its key
    // was still 0.
    int32_t node = -1;
    EXPECT_EQ(get_always_auth_node_of_app(kAppIndex, &node, kKey), 1);
    EXPECT_EQ(node, static_cast<int32_t>(kNode));
    // A late duplicate answer changes nothing.
    EXPECT_EQ(answer(ctx, worker(), 164, nonce_answer(8, 152), 266), 0);
    // Had the 164 been taken, the application would have a second answer and the slot would be
    // empty.
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(slot(kNode).key_handle, kKey);
}

TEST_F(AlwaysAuthOp, RefusalsBeforeAnythingIsSent) {
    struct Row {
        const char *name;
        AuthReq req;
        bool no_server;
        uint32_t status;
    };
    AuthReq longer_pw;
    // The password has 13 characters, so 14 reaches one byte past the end of the body.
    longer_pw.pw_len = 14;  // one byte more than the request holds
    AuthReq longer_udata;
    longer_udata.udata = {9, 9};
    longer_udata.udata_len = 3;
    AuthReq huge_sig;
    // In 32 bits 352 + 13 + 0xFFFFFFFF would wrap to 364, which is below the body's 365 bytes and
    // would pass as a fitting length.
    huge_sig.sig_len = 0xFFFFFFFF;  // no wrap-around in the sum
    AuthReq long_name;
    long_name.name = std::string(32, 'n');
    AuthReq long_pw;
    long_pw.password = std::string(32, 'p');
    AuthReq short_pw;
    short_pw.password = "abc";  // below the block's 7 characters
    // Lengths that do not fit the input give 129, and names or passwords of a refused size give
    // 0x40000206. A missing server gives 0x30000088, the same status as a server lost later on.
    const Row rows[] = {
        {"declared password beyond the input", longer_pw, false, 129},
        {"declared user data beyond the input", longer_udata, false, 129},
        {"huge signature length", huge_sig, false, 129},
        {"name of 32", long_name, false, 0x40000206},
        {"password of 32", long_pw, false, 0x40000206},
        {"password of 3", short_pw, false, 0x40000206},
        {"no server", AuthReq{}, true, 0x30000088},
    };
    uint32_t req_id = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cl_.clear_sent();
        // Each row has its own request id, so the answer found below must belong to this row.
        DaemonMsgHeader h = request(++req_id);
        EXPECT_EQ(submit_on(&h, row.req.build(), row.no_server ? nullptr : worker()), -1);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        const auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].hdr.status, row.status);
        EXPECT_EQ(got[0].hdr.req_id, req_id);
        EXPECT_TRUE(got[0].body.empty());
        // A refusal may not leave the slot busy, or the next row would be refused for that reason
        // instead of its own.
        EXPECT_TRUE(cleared(kNode));
        scan();
    }
    // Shorter than the fixed part.
    cl_.clear_sent();
    DaemonMsgHeader h = request(7);
    // 351 bytes is one less than the fixed part.
    EXPECT_EQ(submit_on(&h, Bytes(351, 0), worker()), -1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 129u);
}

TEST_F(AlwaysAuthOp, AHeldOrBusySlotRefusesWithoutTouchingIt) {
    // The same application already holds the key on another node: 537.
    AlwaysAuthSlot &other = globle_alw_list[9];
    // Node 9 has no server in this test, so its slot is filled by hand as a finished authorization
    // would leave it.
    pthread_rwlock_wrlock(&other.lock);
    other.key_handle = kKey;
    other.app_index = kAppIndex;
    other.busy = 1;
    pthread_rwlock_unlock(&other.lock);
    DaemonMsgHeader h = request(1);
    EXPECT_EQ(submit_req(&h, AuthReq{}), -1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 537u);
    EXPECT_TRUE(cleared(kNode));
    EXPECT_EQ(slot(9).key_handle, kKey);
    // Left in place, this slot would cause 537 again for the request that follows, which uses the
    // same application and key.
    clear_always_auth_slot(9);
    scan();

    // A first request holds the node's slot: a second one, for another key,
    // is refused 0x4000005d and leaves the first's slot alone.
    DaemonMsgHeader first = request(2);
    ASSERT_EQ(submit_req(&first, AuthReq{}), 0);
    AuthReq other_key;
    other_key.key = 0x3333;
    DaemonMsgHeader second = request(3);
    // The first request has no answer yet, so its slot holds no key to compare; being busy is
    // enough for the refusal.
    EXPECT_EQ(submit_req(&second, other_key), -1);
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].hdr.status, 0x4000005Du);
    EXPECT_TRUE(slot(kNode).busy);
    // A server's refusal ends the operation with -1 and empties the slot, which gives the node
    // free for the next request.
    ASSERT_EQ(answer(ctx_of(first), worker(), 163, nonce_answer(8, 152), 266), -1);
    ASSERT_EQ(answers().size(), 3u);
    EXPECT_EQ(answers()[2].hdr.status, 163u);
    EXPECT_EQ(answers()[2].body.size(), 152u);  // the server's answer travels back
    EXPECT_TRUE(cleared(kNode));
}

TEST_F(AlwaysAuthOp, A164ReconnectsTheServerAndEmptyAnswersFail) {
    DaemonMsgHeader h = request(1);
    ASSERT_EQ(submit_req(&h, AuthReq{}), 0);
    // Besides passing 164 on and clearing the slot, this answer takes the whole server down so
    // that it is connected anew.
    EXPECT_EQ(answer(ctx_of(h), worker(), 164, nonce_answer(8, 152), 266), -1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 164u);
    EXPECT_TRUE(cleared(kNode));
    EXPECT_EQ(cl_.state(kNode), SRV_DOWN);
    EXPECT_NE(cl_.log().text().find(
        "Reconnect with node 3 as always auth session is invalidated by firmware"),
              std::string::npos);
    scan();

    // Set back by hand, since no reconnect runs in this test and the second half needs a logged-in
    // server.
    cl_.set_state(kNode, SRV_LOGGED_IN);
    DaemonMsgHeader e = request(2);
    ASSERT_EQ(submit_req(&e, AuthReq{}), 0);
    // Status 0 with no body does not count as success. The application gets 0x30000080, but the
    // server stays logged in, unlike after 164.
    EXPECT_EQ(answer(ctx_of(e), worker(), 0, {}, 266), -1);
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].hdr.status, 0x30000080u);
    EXPECT_TRUE(cleared(kNode));
    EXPECT_EQ(cl_.state(kNode), SRV_LOGGED_IN);
}

// Three ways for a nonce to be unusable: 129 bytes are too many even though the body holds them,
// 40 bytes are declared with 39 present, and a body of 16 ends before the length field. The
// authorization itself succeeds in each case.
TEST_F(AlwaysAuthOp, ANonceTheAnswerCannotHoldKeepsTheOldOne) {
    const struct {
        uint16_t n;
        size_t body;
    } rows[] = {{129, 24 + 129}, {40, 24 + 39}, {0, 16}};
    uint32_t req_id = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.n);
        DaemonMsgHeader h = request(++req_id);
        ASSERT_EQ(submit_req(&h, AuthReq{}), 0);
        EXPECT_EQ(answer(ctx_of(h), worker(), 0, nonce_answer(row.n, row.body), 266), 0);
        EXPECT_EQ(answers().back().hdr.status, 0u);
        EXPECT_EQ(srv_->login_nonce_len, 8u);
        EXPECT_EQ(srv_->login_nonce[0], 0x22);
        // The success has filled the slot, and the next row's request needs it free.
        clear_always_auth_slot(kNode);
        scan();
    }
    EXPECT_NE(cl_.log().text().find("Failed to copy user nonce of node:3."), std::string::npos);
}

TEST_F(AlwaysAuthOp, TimeOutAndServerLossClearTheSlot) {
    DaemonMsgHeader h = request(1);
    ASSERT_EQ(submit_req(&h, AuthReq{}), 0);
    // The limit lies between 299 and 301 seconds: the first scan must leave the operation waiting,
    // the second must end it.
    cl_.advance_s(299);
    scan();
    EXPECT_TRUE(answers().empty());
    cl_.advance_s(2);
    scan();
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0x30000082u);
    EXPECT_TRUE(cleared(kNode));
    // Lets the finished operation go before the next one starts.
    scan();

    DaemonMsgHeader l = request(2);
    ASSERT_EQ(submit_req(&l, AuthReq{}), 0);
    ServerCtx *other = cl_.add_server(4, SRV_LOGGED_IN, 1);
    cleanup_ha_ops_to_server(other);  // not the server it waits for
    EXPECT_EQ(answers().size(), 1u);
    // The loss of the server the operation waits for ends it at once, without waiting for the time
    // limit.
    cleanup_ha_ops_to_server(srv_);
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].hdr.status, 0x30000088u);
    EXPECT_TRUE(cleared(kNode));
}

TEST_F(AlwaysAuthOp, MutualAuthenticationSignsTheBlockWithTheDaemonsKey) {
    for (const char *alg : {"EC", "RSA"}) {
        SCOPED_TRACE(alg);
        cl_.clear_sent();
        const std::string path = std::strcmp(alg, "EC") == 0 ? write_key("EC", "P-256")
                                                             : write_key("RSA", nullptr);
        std::snprintf(conf.e2e_mutual_auth_pkey, sizeof conf.e2e_mutual_auth_pkey, "%s",
                      path.c_str());
        AuthReq r;
        // With this flag the 16 bytes from the application are replaced by a signature the daemon
        // makes with the key file set above.
        r.flags = AA_FLAG_MUTUAL_AUTH;
        r.app_sig = Bytes(16, 0xAB);
        DaemonMsgHeader h = request(1);
        ASSERT_EQ(submit_req(&h, r), 0);
        const auto sent = cl_.e2e_sent();
        ASSERT_EQ(sent.size(), 1u);
        const SentAuth s = parse_sent(sent[0].body);
        EXPECT_EQ(s.flag_byte8, 0x20);
        ASSERT_FALSE(s.signature.empty());
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // The signature covers the encrypted block as sent, not the password. The private key in
        // key_ includes the public part that verification needs.
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key_), 1);
        EXPECT_EQ(EVP_DigestVerify(md, s.signature.data(), s.signature.size(), s.block.data(),
                                   s.block.size()),
                  1);
        EVP_MD_CTX_free(md);
        EXPECT_EQ(answer(ctx_of(h), worker(), 0, nonce_answer(8, 152), 266), 0);
        clear_always_auth_slot(kNode);
        // Freed and set to null here because write_key overwrites the pointer in the next round
        // and the destructor frees it once more at the end.
        EVP_PKEY_free(key_);
        key_ = nullptr;
        scan();
    }
}

TEST_F(AlwaysAuthOp, MutualAuthenticationKeyFailures) {
    AuthReq r;
    r.flags = AA_FLAG_MUTUAL_AUTH;
    const std::string missing = cl_.dir() + "/none.pem";
    // A valid key of a kind that is not accepted gives 0x4000021C, while a file that is missing or
    // holds no key gives 0x4000022A.
    const std::string ed = write_key("ED25519", nullptr);
    const std::string junk = cl_.dir() + "/junk.pem";
    FILE *f = std::fopen(junk.c_str(), "w");
    std::fputs("not a key\n", f);
    std::fclose(f);
    const struct {
        std::string path;
        uint32_t status;
    } rows[] = {{missing, 0x4000022A}, {junk, 0x4000022A}, {ed, 0x4000021C}};
    uint32_t req_id = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        std::snprintf(conf.e2e_mutual_auth_pkey, sizeof conf.e2e_mutual_auth_pkey, "%s",
                      row.path.c_str());
        DaemonMsgHeader h = request(++req_id);
        EXPECT_EQ(submit_req(&h, r), -1);
        EXPECT_EQ(answers().back().hdr.status, row.status);
        EXPECT_TRUE(cleared(kNode));
        scan();
    }
    // Checked after the loop without clearing in between, so it covers the three rows together.
    EXPECT_TRUE(cl_.e2e_sent().empty());
}

TEST_F(AlwaysAuthOp, ASecondFactorWithoutTheUtilityFailsAtOnceAndStrayFramesAreDropped) {
    conf.dualfactor_enable = 1;
    AuthReq r;
    r.flags = AA_FLAG_SECOND_FACTOR;
    DaemonMsgHeader h = request(1);
    // No utility is connected that could sign, so the request is answered with 247 at once instead
    // of waiting for the time limit.
    EXPECT_EQ(submit_req(&h, r), -1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 247u);
    EXPECT_TRUE(cleared(kNode));
    scan();

    // With the setting off the flag is not honoured: the request goes on.
    conf.dualfactor_enable = 0;
    DaemonMsgHeader g = request(2);
    ASSERT_EQ(submit_req(&g, r), 0);
    // A smart-card frame for an operation that waits for its server is
    // dropped uncounted.
    uint8_t sig[256] = {1};
    DaemonMsgHeader f{};
    f.op_ctx = g.op_ctx;
    // 0 means the operation is known and the frame was dropped. Were it counted as a reply, the
    // operation could end before its server had answered.
    EXPECT_EQ(ha_scard_reply(&f, sig, sizeof sig), 0);
    EXPECT_EQ(ctx_of(g)->reply_count, 0u);
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(answer(ctx_of(g), worker(), 0, nonce_answer(8, 152), 266), 0);
    EXPECT_EQ(answers().back().hdr.status, 0u);
}

}  // namespace
}  // namespace awtest
