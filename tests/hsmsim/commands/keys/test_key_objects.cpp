// Attributes and ownership of stored keys on the simulated HSM: reads by
// 19/20 and 34/33 with their sizes and options, changes by 21, key
// information, sharing, deleting and tombstoning, a new owner, session keys
// that become token keys or go with their session, and the user KEK every
// partition holds under handle 4.
#include "host_crypto.h"
#include "key_fixture.h"

namespace simtest {
namespace {

// Checks what users may read, change, share, hand over and delete, by sending requests as cu1, who
// makes the keys, and as cu2, who mostly stands for somebody else. Two refusals recur: kNotFound
// when the key is not visible to the caller, kDenied when it is visible but the operation is not
// the caller's to do. Many tests run a table of requests in order against the same key, so a row
// can depend on the state an earlier one left. Follow-up reads then confirm that the accepted
// changes took hold and the refused ones did not.
constexpr uint32_t kNotFound = 0xA8, kDenied = 0xC6;

class KeyObjects : public KeyFixture {
  protected:
    void SetUp() override {
        start({family_node(0)});
        sign_in(cu1_);
        sign_in(cu2_, 0, "cu2");
    }
    // Gives only the status, which tells whether the caller sees the key. The room of 256 keeps
    // the short values read here from answering 183 instead.
    uint32_t read(Caller &c, uint64_t handle, uint32_t id) {
        TestRequest r = get_attribute_request(c.session, handle, id, 256);
        return run(c, r);
    }
    Caller cu1_, cu2_;
};

// Key type 31 is answered as the text "31", hence length 2. Room 0 asks for the length, room 2
// gets the value, and room 1 gets 183 with the needed length still reported.
TEST_F(KeyObjects, AttributeReadsTellTheirSizes) {
    uint64_t aes = aes_key(cu1_);
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status, length;
        Bytes value;
    } rows[] = {
        {"20: the length alone",
         get_attribute_request(cu1_.session, aes, aid::kKeyType, 0),
         0,
         2,
         {}},
        {"19 with room for the value",
         get_attribute_request(cu1_.session, aes, aid::kKeyType, 2),
         0,
         2,
         {'3', '1'}},
        {"19 with too little room",
         get_attribute_request(cu1_.session, aes, aid::kKeyType, 1),
         183,
         2,
         {}},
        {"an attribute the key lacks",
         get_attribute_request(cu1_.session, aes, aid::kLabel, 16),
         0,
         0,
         {}},
        {"undefined as 0xFF",
         get_attribute_request(cu1_.session, aes, aid::kLabel, 16, 0x10),
         0,
         1,
         {0xFF}},
        {"OBJ_EXT_ATTR1 as 8 bytes", get_attribute_request(cu1_.session, aes, aid::kExtAttr1, 16),
         0, 8, Bytes(8, 0)},
        {"no such attribute", get_attribute_request(cu1_.session, aes, 0x1234, 16), 0xAF, 0, {}},
        {"OBJ_ATTR_ALL is no single attribute",
         get_attribute_request(cu1_.session, aes, aid::kAll, 16),
         0xAF,
         0,
         {}},
        {"no such key",
         get_attribute_request(cu1_.session, aes + 1, aid::kClass, 16),
         kNotFound,
         0,
         {}},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(cu1_, r.req), r.status);
        // The length is checked for refused requests as well: 2 with a 183, 0 with an error. An
        // empty expected value means that the second output is not compared.
        EXPECT_EQ(be32_at(r.req.out[0], 16), r.length);
        if (!r.value.empty()) EXPECT_EQ(r.req.out[1], r.value);
    }

    // The usual two steps for a caller: room 0 yields the size n with status 0, then a request
    // with room n gets the list. One byte less gives 183 and reports n again, so the caller can
    // retry.
    TestRequest size = get_all_request(cu1_.session, aes, 0);
    ASSERT_EQ(run(cu1_, size), 0u);
    uint32_t n = be32_at(size.out[0], 16);
    TestRequest small = get_all_request(cu1_.session, aes, n - 1);
    EXPECT_EQ(run(cu1_, small), 183u);
    EXPECT_EQ(be32_at(small.out[0], 16), n);
    TestRequest exact = get_all_request(cu1_.session, aes, n);
    ASSERT_EQ(run(cu1_, exact), 0u);
    EXPECT_EQ(exact.out[1].size(), n);
    // The key has no label, so the plain list leaves the attribute out altogether, while option
    // 0x10 lists it as the single byte 0xFF.
    bool found = false;
    list_value(exact.out[1], aid::kLabel, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(list_value(attributes(cu1_, aes, 0x10), aid::kLabel), Bytes{0xFF});
    EXPECT_EQ(list_value(exact.out[1], aid::kMValues), (Bytes{0, 0}));
}

// The binary list holds numbers in their widths; 19 gives them as text and
// the exponent as its bytes.
TEST_F(KeyObjects, RsaAttributesInBothForms) {
    auto [pub, priv] = rsa_pair(cu1_, 1024);
    // 65537 is 0x010001, so the exponent is the three bytes 1, 0, 1 in both forms.
    EXPECT_EQ(attribute(cu1_, pub, aid::kPublicExponent), (Bytes{1, 0, 1}));
    EXPECT_EQ(text(cu1_, pub, aid::kModulusBits), "1024");
    EXPECT_EQ(attribute(cu1_, pub, aid::kModulus).size(), 128u);
    // A 1024-bit modulus has 128 bytes, and the five CRT values of 64 bytes each make 320.
    EXPECT_EQ(text(cu1_, priv, aid::kVendorDefined), "320") << "CRT parts: 2.5 modulus lengths";
    Bytes list = attributes(cu1_, priv);
    // In the list 1024 is the 4-byte number 0x00000400, where the single read above gave the text
    // "1024". Flags take one byte there.
    EXPECT_EQ(list_value(list, aid::kModulusBits), (Bytes{0, 0, 4, 0}));
    EXPECT_EQ(list_value(list, aid::kPublicExponent), (Bytes{1, 0, 1}));
    EXPECT_EQ(list_value(list, aid::kSign), Bytes{1});
    EXPECT_EQ(list_value(list, aid::kToken), Bytes{1});
}

TEST_F(KeyObjects, SetAttributeChangesWhatMayChange) {
    uint64_t aes = aes_key(cu1_);
    // The EC pair is here for the usage flags: encrypting does not fit its private key, nor
    // signing its public key, which gives 0xB0, a bad value, rather than 0xAE, an attribute that
    // may not change.
    auto [pub, priv] = ec_pair(cu1_);
    struct Row {
        const char *what;
        uint64_t key;
        Tmpl t;
        uint32_t status;
    } rows[] = {
        {"a label", aes, Tmpl().text(aid::kLabel, "renamed"), 0},
        {"encrypt off", aes, Tmpl().flag(aid::kEncrypt, false), 0},
        {"extractable off", aes, Tmpl().flag(aid::kExtractable, false), 0},
        {"extractable on again", aes, Tmpl().flag(aid::kExtractable, true), 0xAE},
        {"the class", aes, Tmpl().num(aid::kClass, 4), 0xAE},
        {"the key type", aes, Tmpl().num(aid::kKeyType, 21), 0xAE},
        {"the value length", aes, Tmpl().num(aid::kValueLen, 16), 0xAE},
        {"the check value", aes, Tmpl().raw(aid::kKcv, {1, 2, 3}), 0xAE},
        {"a token key back to a session key", aes, Tmpl().num(aid::kToken, 0), 0xAE},
        {"users by template", aes, Tmpl().users({2}), 0xAE},
        {"an unknown attribute", aes, Tmpl().num(0x1234, 1), 0xAF},
        {"a boolean 2", aes, Tmpl().raw(aid::kDecrypt, {'2', 0}), 0xB0},
        {"a private key that encrypts", priv, Tmpl().flag(aid::kEncrypt, true), 0xB0},
        {"a public key that signs", pub, Tmpl().flag(aid::kSign, true), 0xB0},
        {"a label and the class: neither", aes,
         Tmpl().text(aid::kLabel, "again").num(aid::kClass, 2), 0xAE},
    };
    // The order counts: extractable must be switched off before the row that tries to switch it on
    // again, since that change goes one way only.
    for (Row &r : rows) {
        TestRequest s = set_attribute_request(cu1_.session, r.key, r.t);
        EXPECT_EQ(run(cu1_, s), r.status) << r.what;
    }
    // Still "renamed" and not "again": the last row paired a new label with a forbidden class, and
    // the refusal must leave the label alone too. A node that applied attributes one by one would
    // fail here.
    EXPECT_EQ(text(cu1_, aes, aid::kLabel), "renamed");
    EXPECT_EQ(text(cu1_, aes, aid::kEncrypt), "0");
    EXPECT_EQ(text(cu1_, aes, aid::kNeverExtractable), "0") << "it was extractable once";
    TestRequest by_other = set_attribute_request(cu2_.session, aes, Tmpl().text(aid::kLabel, "x"));
    EXPECT_EQ(run(cu2_, by_other), kNotFound) << "not shared: not seen";
}

// TOKEN 1 turns a session key into a token key under the same number; it no
// longer goes with its session.
TEST_F(KeyObjects, SessionKeysBecomeTokenKeys) {
    uint64_t session_key = aes_key(cu1_, 16, false);
    // Bit 0x20000 of a handle marks a session key. Clearing it gives the handle expected after the
    // change, for example 0x20007 becomes 7.
    ASSERT_EQ(session_key & 0x20000, 0x20000u);
    TestRequest s = set_attribute_request(cu1_.session, session_key, Tmpl().num(aid::kToken, 1));
    ASSERT_EQ(run(cu1_, s), 0u);
    uint64_t token_key = session_key & ~uint64_t{0x20000};
    // A value length of 16 keeps the user KEK, a token key of 32 bytes, out of the answer, so the
    // first handle must be the converted key.
    TestRequest found =
        find_request(22, cu1_.session, 0, Tmpl().num(aid::kToken, 1).num(aid::kValueLen, 16), 8);
    ASSERT_EQ(run(cu1_, found), 0u);
    EXPECT_EQ(be64_at(found.out[1], 0), token_key);
    // This closes the session that made the key, which would have removed it had it still been a
    // session key.
    TestRequest close = close_session_request(cu1_.session, cu1_.link.info().nonce);
    ASSERT_EQ(run(cu1_, close), 0u);
    uint32_t other = open(cu1_.link);
    ASSERT_EQ(login(cu1_.link, other, "cu1", "cu1-password"), 0u);
    // The helpers send with the caller's session, so the new one has to replace the closed one
    // before text() can read.
    cu1_.session = other;
    EXPECT_EQ(text(cu1_, token_key, aid::kToken), "1");
}

// A session key serves the sessions of its registration and goes with the
// session that made it; other registrations of the same user never see it.
TEST_F(KeyObjects, SessionKeysGoWithTheirSession) {
    // A second session on the same link shares cu1's registration. It stays open when the first
    // one closes and can then ask whether the key is gone.
    uint32_t second = open(cu1_.link);
    ASSERT_EQ(login(cu1_.link, second, "cu1", "cu1-password"), 0u);
    uint64_t key = aes_key(cu1_, 32, false);
    // The same user signed in over a link of its own, so only the registration differs from cu1_.
    Caller elsewhere;
    sign_in(elsewhere);
    ASSERT_FALSE(HasFatalFailure());
    TestRequest from_second = get_attribute_request(second, key, aid::kClass, 8);
    EXPECT_EQ(run(cu1_, from_second), 0u) << "same registration, same user";
    EXPECT_EQ(read(elsewhere, key, aid::kClass), kNotFound);
    size_t before = sim_.node(0).objects().size();
    TestRequest close = close_session_request(cu1_.session, cu1_.link.info().nonce);
    ASSERT_EQ(run(cu1_, close), 0u);
    // The asking session is still logged in, so kNotFound here means the key is gone and not that
    // the session is.
    TestRequest after = get_attribute_request(second, key, aid::kClass, 8);
    EXPECT_EQ(run(cu1_, after), kNotFound);
    // One object fewer in the node's own store shows that the key was removed, not merely hidden
    // from the caller.
    EXPECT_EQ(sim_.node(0).objects().size(), before - 1);
}

TEST_F(KeyObjects, KeyInfoSharingAndMValues) {
    uint16_t cu1 = user_id("cu1"), cu2 = user_id("cu2"), fa = user_id("cu2fa");
    // Five sessions and two users make both lists longer than one entry, so the order and the
    // packing of the answer are tested as well.
    std::vector<uint32_t> sessions = {0x4001, 0x4002, 0x4003, 0x4004, 0x4005};
    Tmpl t = Tmpl().num(aid::kClass, 4).num(aid::kKeyType, 31).num(aid::kToken, 0);
    t.num(aid::kValueLen, 32).sessions(sessions).users({cu2}).m_values(2, 1);
    uint64_t key = generate(cu1_, kMechAes, t);
    TestRequest info = key_info_request(cu1_.session, key, 2);
    ASSERT_EQ(run(cu1_, info), 0u);
    const Bytes &a = info.out[0];
    EXPECT_EQ(a[16], 5) << "five sessions";
    // One byte holds two numbers, the user count in the high four bits and the manage M in the low
    // four: 2 and 2 give 0x22.
    EXPECT_EQ(a[17], (2 << 4) | 2) << "two users, manage M 2";
    // Session numbers are 4 bytes each from byte 20, so the fifth is at 36. Eight of them would
    // end at 52, where the users begin.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(be32_at(a, 20 + 4 * i), sessions[i]);
    // Users are packed two to a 4-byte word, the first in the upper 16 bits and the second in the
    // lower.
    EXPECT_EQ(be32_at(a, 52) >> 16, cu1) << "the owner first";
    EXPECT_EQ(be32_at(a, 52) & 0xFFFF, cu2);
    EXPECT_EQ(a[68], 1) << "use M in mode 2";

    // Sharing adds to the lists and does not replace them: five sessions become 6, two users
    // become 3.
    TestRequest share = share_request(cu1_.session, key, true, {0x4006}, {fa});
    ASSERT_EQ(run(cu1_, share), 0u);
    TestRequest again = key_info_request(cu1_.session, key);
    ASSERT_EQ(run(cu1_, again), 0u);
    EXPECT_EQ(again.out[0][16], 6);
    EXPECT_EQ(again.out[0][17] >> 4, 3);
    EXPECT_EQ(again.out[0][68], 0) << "mode 0 leaves the use M out";
    TestRequest unshare = share_request(cu1_.session, key, false, {}, {cu2});
    ASSERT_EQ(run(cu1_, unshare), 0u);
    TestRequest last = key_info_request(cu1_.session, key);
    ASSERT_EQ(run(cu1_, last), 0u);
    EXPECT_EQ(last.out[0][17] >> 4, 2);
    // With cu2 removed, fa moves up into the place right after the owner; the list keeps no gap.
    EXPECT_EQ(be32_at(last.out[0], 52) & 0xFFFF, fa);
}

TEST_F(KeyObjects, SharingIsTheOwnersAndLimited) {
    uint16_t cu1 = user_id("cu1"), cu2 = user_id("cu2");
    uint64_t key = aes_key(cu1_);
    // Before sharing cu2 gets kNotFound, as if the key did not exist. Once it is shared, the
    // owner-only rows below answer kDenied instead, because cu2 can now see it.
    EXPECT_EQ(read(cu2_, key, aid::kClass), kNotFound) << "before sharing";
    TestRequest share = share_request(cu1_.session, key, true, {}, {cu2});
    ASSERT_EQ(run(cu1_, share), 0u);
    EXPECT_EQ(read(cu2_, key, aid::kClass), 0u) << "after sharing";
    struct Row {
        const char *what;
        Caller *by;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"a shared user shares on", &cu2_, share_request(cu2_.session, key, true, {}, {cu1}),
         kDenied},
        {"an unknown user", &cu1_, share_request(cu1_.session, key, true, {}, {99}), 0xCE},
        {"the owner itself", &cu1_, share_request(cu1_.session, key, true, {}, {cu1}), 0xCE},
        {"nine sessions", &cu1_,
         share_request(cu1_.session, key, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}), 0xC0},
        {"a shared user deletes", &cu2_, handle_request(17, cu2_.session, key), kDenied},
        {"a shared user tombstones", &cu2_, handle_request(45, cu2_.session, key), kDenied},
        {"a shared user renames", &cu2_,
         set_attribute_request(cu2_.session, key, Tmpl().text(aid::kLabel, "x")), kDenied},
    };
    // Every row is refused, so the key stays as it was, shared with cu2 alone.
    for (Row &r : rows) EXPECT_EQ(run(*r.by, r.req), r.status) << r.what;
    TestRequest bad_list = share_request(cu1_.session, key, true, {}, {cu2});
    // "users:" fills bytes 0 to 5 of the list, so byte 6 is the first of the two zero bytes that
    // must follow. The rest of the request is one that was accepted above, which leaves this byte
    // as the cause of the 0x81.
    bad_list.in[1][6] = 1;  // "users:" not followed by two zero bytes
    EXPECT_EQ(run(cu1_, bad_list), 0x81u);
}

TEST_F(KeyObjects, DeleteTombstoneAndDeleteTombstone) {
    // Three keys for three ends: one goes through the tombstone steps, one is deleted outright,
    // and the session key shows that it cannot be tombstoned.
    uint64_t key = aes_key(cu1_), gone = aes_key(cu1_), session_key = aes_key(cu1_, 16, false);
    TestRequest del = handle_request(17, cu1_.session, gone);
    ASSERT_EQ(run(cu1_, del), 0u);
    EXPECT_EQ(read(cu1_, gone, aid::kClass), kNotFound);
    TestRequest del_again = handle_request(17, cu1_.session, gone);
    EXPECT_EQ(run(cu1_, del_again), kNotFound);

    // The rows walk one key through its life and must keep their order. While it is live, 46 finds
    // no tombstone and gives 0x102; once tombstoned, 45 and 17 no longer see it; after 46 has
    // removed it, a second 46 gives 0x102 again.
    struct Row {
        const char *what;
        uint16_t opcode;
        uint64_t key;
        uint32_t status;
    } rows[] = {
        {"delete tombstone of a live key", 46, key, 0x102},
        {"tombstone a session key", 45, session_key, 0x101},
        {"tombstone", 45, key, 0},
        {"tombstone it again", 45, key, kNotFound},
        {"delete it as a live key", 17, key, kNotFound},
        {"delete the tombstone", 46, key, 0},
        {"delete the tombstone again", 46, key, 0x102},
        {"delete the user KEK", 17, 4, kDenied},
    };
    for (const Row &r : rows) {
        TestRequest req = handle_request(r.opcode, cu1_.session, r.key);
        EXPECT_EQ(run(cu1_, req), r.status) << r.what;
    }
}

// A tombstoned key is seen by 46 alone: reads and finds pass it by, the
// list of all keys marks it.
TEST_F(KeyObjects, TombstonedKeysAreSeenOnlyByDeleteTombstone) {
    uint64_t key = aes_key(cu1_);
    TestRequest ts = handle_request(45, cu1_.session, key);
    ASSERT_EQ(run(cu1_, ts), 0u);
    EXPECT_EQ(read(cu1_, key, aid::kClass), kNotFound);
    TestRequest find = find_request(22, cu1_.session, 0, Tmpl().num(aid::kClass, 4), 8);
    ASSERT_EQ(run(cu1_, find), 0u);
    EXPECT_EQ(be32_at(find.out[0], 16), 1u) << "only the user KEK";
    TestRequest all = find_all_request(242, cu1_.session, 0, user_id("cu1"), 8);
    ASSERT_EQ(run(cu1_, all), 0u);
    bool marked = false;
    // An entry is the 8-byte handle and a flags byte, whose bit 0 is the tombstone mark. If the
    // key were missing from the list, marked would stay false and the check below would fail.
    for (size_t i = 0; i + 9 <= all.out[1].size(); i += 9)
        if (be64_at(all.out[1], i) == key) marked = all.out[1][i + 8] & 1;
    EXPECT_TRUE(marked);
}

TEST_F(KeyObjects, ANewOwner) {
    uint16_t cu2 = user_id("cu2");
    uint64_t key = aes_key(cu1_);
    // The request names the key's check value beside the new owner, and the node compares the two,
    // so the real one is read first.
    Bytes kcv = attribute(cu1_, key, aid::kKcv);
    // Only the fourth row changes the owner, so the refused ones must come before it and the old
    // owner's second try after it. The wrong check value differs in the lowest bit of its third
    // byte. In the last row the old owner no longer sees the key, so the answer is kNotFound and
    // not kDenied.
    struct Row {
        const char *what;
        Caller *by;
        uint16_t owner;
        Bytes kcv;
        uint32_t status;
    } rows[] = {
        {"another user's key", &cu2_, cu2, kcv, kNotFound},
        {"an unknown owner", &cu1_, 77, kcv, 0xCE},
        {"a wrong check value", &cu1_, cu2, {kcv[0], kcv[1], uint8_t(kcv[2] ^ 1)}, 0x127},
        {"to cu2", &cu1_, cu2, kcv, 0},
        {"once more by the old owner", &cu1_, cu2, {}, kNotFound},
    };
    for (Row &r : rows) {
        TestRequest req = owner_request(r.by->session, key, r.owner, r.kcv);
        EXPECT_EQ(run(*r.by, req), r.status) << r.what;
    }
    EXPECT_EQ(read(cu2_, key, aid::kClass), 0u);
    TestRequest del = handle_request(17, cu2_.session, key);
    EXPECT_EQ(run(cu2_, del), 0u) << "the new owner deletes";
}

// Handle 4 is the partition's AES-256 user KEK: a trusted token key that
// wraps and unwraps, visible to every user, nobody's to change.
TEST_F(KeyObjects, UserKekUnderHandle4) {
    // cu2 reads the list although nobody shared the key with it. Class, type and flags are single
    // bytes in this form, the value length a 4-byte number.
    Bytes list = attributes(cu2_, 4);
    struct Row {
        uint32_t id;
        Bytes value;
    } rows[] = {
        {aid::kClass, {4}},   {aid::kKeyType, {31}},        {aid::kToken, {1}},
        {aid::kTrusted, {1}}, {aid::kEncrypt, {1}},         {aid::kDecrypt, {1}},
        {aid::kWrap, {1}},    {aid::kUnwrap, {1}},          {aid::kExtractable, {1}},
        {aid::kLocal, {1}},   {aid::kWrapWithTrusted, {1}}, {aid::kValueLen, {0, 0, 0, 32}}};
    for (const Row &r : rows) EXPECT_EQ(list_value(list, r.id), r.value) << "attribute " << r.id;
    // The KEK is the first object in the node's store, and its value must equal the user KEK of
    // the default cluster keys.
    EXPECT_EQ(sim_.node(0).objects().front().value, Bytes(hsmsim::default_cluster_keys().user_kek));
    TestRequest rename = set_attribute_request(cu1_.session, 4, Tmpl().text(aid::kLabel, "mine"));
    // The key is visible to cu1, so the refusal is kDenied and not kNotFound.
    EXPECT_EQ(run(cu1_, rename), kDenied);
}

}  // namespace
}  // namespace simtest
