// Finding keys on the simulated HSM: paging by capacity (22), by handle
// (191) and by position (205), the search criteria of a find template, what
// a caller may find, and the list of every key (242, 206, 243) with its
// flags.
#include <algorithm>
#include <set>

#include "key_fixture.h"

namespace simtest {
namespace {

// Runs find and list requests against one simulated node on which two users, cu1 and cu2, are
// signed in before each test. A test first makes keys that differ in label, type, owner or
// lifetime, then compares the handles and counts answered with what it made. Results come back in
// two outputs: the first holds the match count at byte 16, the second the packed entries, which
// small helpers decode. Expected lists follow the order of the key numbers, so keys made one after
// another can be compared in creation order. The last test sends the find through the daemon's
// channel instead of a user's session.
class KeyFind : public KeyFixture {
  protected:
    // A fatal failure in here makes gtest skip the test body, so the tests use both sessions
    // without checking them again.
    void SetUp() override {
        start({family_node(0)});
        sign_in(cu1_);
        sign_in(cu2_, 0, "cu2");
    }
    // Each handle takes 8 big-endian bytes of the second output. An answer without that output
    // gives an empty list, and a tail shorter than 8 bytes is dropped.
    static std::vector<uint64_t> handles(const TestRequest &r) {
        std::vector<uint64_t> out;
        if (r.out.size() < 2) return out;
        for (size_t i = 0; i + 8 <= r.out[1].size(); i += 8) out.push_back(be64_at(r.out[1], i));
        return out;
    }
    // The handles a find with `t` answers, with room for 64.
    std::vector<uint64_t> found(Caller &c, const Tmpl &t, uint32_t *status = nullptr) {
        TestRequest r = find_request(22, c.session, 0, t, 64);
        uint32_t rc = run(c, r);
        if (status) *status = rc;
        std::vector<uint64_t> h = handles(r);
        // Entries beyond the reported count are cut off, while a count above 64 leaves the list as
        // long as the room allowed; only the status then tells that more matched.
        h.resize(std::min<size_t>(h.size(), be32_at(r.out[0], 16)));
        return h;
    }
    Caller cu1_, cu2_;
};

// 25 matching keys: capacity 10 gives 183, the count 25 and 10 handles in
// number order; paging by handle (191) and by position (205) returns each
// of the 25 exactly once.
TEST_F(KeyFind, PagingReturnsEveryMatchOnce) {
    std::vector<uint64_t> made;
    // The comparisons below take creation order for number order, so the keys are made one by one
    // and kept in that order.
    for (int i = 0; i < 25; ++i)
        made.push_back(
            generate(cu1_, kMechAes, Tmpl(secret_template(31, 16)).text(aid::kLabel, "page")));
    aes_key(cu1_);  // no label: no match
    Tmpl t = Tmpl().text(aid::kLabel, "page");

    TestRequest first = find_request(22, cu1_.session, 0, t, 10);
    EXPECT_EQ(run(cu1_, first), 183u);
    EXPECT_EQ(be32_at(first.out[0], 16), 25u);
    EXPECT_EQ(handles(first), std::vector<uint64_t>(made.begin(), made.begin() + 10));

    // Capacity 0 asks for the count alone: 25 matches do not fit, yet the status is 0 and not 183.
    TestRequest count = find_request(22, cu1_.session, 0, t, 0);
    EXPECT_EQ(run(cu1_, count), 0u) << "count only";
    EXPECT_EQ(be32_at(count.out[0], 16), 25u);

    for (uint16_t opcode : {191, 205}) {
        SCOPED_TRACE(opcode);
        std::vector<uint64_t> all;
        uint64_t start = 0;
        // With 25 matches the pages hold 10, 10 and 5 handles and answer 183, 183 and 0, so the
        // third round leaves the loop. The bound of five ends the test if 0 never comes.
        for (int page = 0; page < 5; ++page) {
            TestRequest r = find_request(opcode, cu1_.session, start, t, 10);
            uint32_t rc = run(cu1_, r);
            std::vector<uint64_t> got = handles(r);
            all.insert(all.end(), got.begin(), got.end());
            if (rc == 0) break;
            ASSERT_EQ(rc, 183u);
            // 205 counts matches, so its start goes 0, 10, 20. 191 takes a handle, so it resumes
            // one above the last one returned; without the + 1 that key would come twice.
            start = opcode == 205 ? start + got.size() : got.back() + 1;
        }
        EXPECT_EQ(all, made);
    }
    // Position 30 lies past the 25 matches: an empty answer with status 0, not an error.
    TestRequest past = find_request(205, cu1_.session, 30, t, 10);
    EXPECT_EQ(run(cu1_, past), 0u);
    EXPECT_EQ(be32_at(past.out[0], 16), 0u);
}

TEST_F(KeyFind, TemplatesSelectByEveryCriterion) {
    uint16_t cu2 = user_id("cu2");
    // Each key differs from the others in at least one trait a row below asks for, so a criterion
    // that was ignored would bring extra handles into the answer.
    uint64_t aes = generate(cu1_, kMechAes, Tmpl(secret_template(31, 32)).text(aid::kId, "k-1"));
    uint64_t des3 = generate(cu1_, kMechDes3, secret_template(21, 24));
    uint64_t session_key = aes_key(cu1_, 16, false);
    uint64_t shared = generate(cu1_, kMechAes, Tmpl(secret_template(31, 24)).users({cu2}));
    uint64_t parking =
        generate(cu1_, kMechAes, Tmpl(secret_template(31, 32)).ext64(aid::kExtAttr1, 1));
    auto [pub, priv] = rsa_pair(cu1_);
    // The check value and the modulus are known only once the keys exist, so they are read back
    // before the rows are built. The modulus row names no class and therefore expects both halves
    // of the pair.
    Bytes kcv = attribute(cu1_, des3, aid::kKcv), modulus = attribute(cu1_, pub, aid::kModulus);
    struct Row {
        const char *what;
        Tmpl t;
        std::vector<uint64_t> want;
    } rows[] = {
        {"3DES keys", Tmpl().num(aid::kKeyType, 21), {des3}},
        {"by id", Tmpl().text(aid::kId, "k-1"), {aes}},
        {"session keys", Tmpl().num(aid::kToken, 0), {session_key}},
        {"by check value", Tmpl().raw(aid::kKcv, kcv), {des3}},
        {"by modulus", Tmpl().raw(aid::kModulus, modulus), {pub, priv}},
        {"RSA public keys", Tmpl().num(aid::kClass, 2).num(aid::kKeyType, 0), {pub}},
        {"parking keys", Tmpl().ext64(aid::kExtAttr1, 1), {parking}},
        {"shared with cu2", Tmpl().users({cu2}), {shared}},
        {"any class and type, no token: every key",
         Tmpl().num(aid::kClass, -1).num(aid::kKeyType, -1),
         {4, aes, des3, session_key, shared, parking, pub, priv}},
        {"the owner count and M values are no criteria",
         Tmpl().num(aid::kKeyType, 21).raw(aid::kAccess, {'1', '\n'}).m_values(0, 0),
         {des3}},
    };
    for (Row &r : rows) {
        std::vector<uint64_t> want = r.want;
        // A session key carries bit 0x20000 in its handle, but finds order by the low 17 bits:
        // 0x20007 sorts as 7, before 8. Sorting whole handles would put the session key last.
        std::sort(want.begin(), want.end(),
                  [](uint64_t a, uint64_t b) { return (a & 0x1FFFF) < (b & 0x1FFFF); });
        EXPECT_EQ(found(cu1_, r.t), want) << r.what;
    }
    // An attribute the node does not know is refused with 0xAF rather than treated as a criterion
    // that matches nothing.
    uint32_t status = 0;
    found(cu1_, Tmpl().num(0x1234, 1), &status);
    EXPECT_EQ(status, 0xAFu);
    EXPECT_EQ(found(cu2_, Tmpl().num(aid::kKeyType, 31)), (std::vector<uint64_t>{4, shared}))
        << "cu2 finds the user KEK and what is shared with it";
}

// 242/206/243 list every key of the partition (or of one user) with flags:
// bit 0 tombstoned, bit 1 session key, bit 2 owned by the caller.
TEST_F(KeyFind, EveryKeyWithItsFlags) {
    uint16_t cu1 = user_id("cu1"), cu2 = user_id("cu2");
    uint64_t mine = aes_key(cu1_), session_key = aes_key(cu1_, 16, false), dead = aes_key(cu1_);
    uint64_t theirs = aes_key(cu2_);
    // The tombstone has to be set before the listing, as it supplies the one entry with bit 0.
    TestRequest ts = handle_request(45, cu1_.session, dead);
    ASSERT_EQ(run(cu1_, ts), 0u);
    // Returns the count from the first output and the entries from the second. An entry is 9
    // bytes, the 8-byte handle and then its flags; the size test covers an answer without a second
    // output.
    auto list = [&](uint16_t opcode, uint32_t start, uint16_t user, uint32_t cap,
                    uint32_t *status) {
        TestRequest r = find_all_request(opcode, cu1_.session, start, user, cap);
        *status = run(cu1_, r);
        std::vector<std::pair<uint64_t, uint8_t>> out;
        for (size_t i = 0; r.out.size() > 1 && i + 9 <= r.out[1].size(); i += 9)
            out.push_back({be64_at(r.out[1], i), r.out[1][i + 8]});
        return std::make_pair(be32_at(r.out[0], 16), out);
    };
    uint32_t status = 0;
    auto [n, entries] = list(242, 0, 0, 16, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(n, 5u) << "the user KEK, cu1's three keys and cu2's";
    // Sets leave the order of the entries out of the comparison; the count of 5 above is checked
    // separately.
    std::set<std::pair<uint64_t, uint8_t>> got(entries.begin(), entries.end());
    // The flags add up: 4 is owned by the caller, 6 = 4 + 2 an owned session key, 5 = 4 + 1 an
    // owned tombstone. The user KEK and cu2's key have 0 because cu1 asks and owns neither.
    std::set<std::pair<uint64_t, uint8_t>> want = {
        {4, 0}, {mine, 4}, {session_key, 6}, {dead, 5}, {theirs, 0}};
    EXPECT_EQ(got, want);

    auto [n2, of_cu2] = list(206, 0, cu2, 16, &status);
    EXPECT_EQ(n2, 2u) << "cu2's key and the user KEK";
    // cu1's four are the user KEK and its three keys. Skipping one leaves 3 to report, and room
    // for 2 makes the status 183.
    auto [n3, page] = list(242, 1, cu1, 2, &status);
    EXPECT_EQ(status, 183u);
    EXPECT_EQ(n3, 3u) << "from position 1 of cu1's four";
    EXPECT_EQ(page.size(), 2u);
    auto [n4, none] = list(243, 0, 0, 0, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(n4, 5u) << "count only";
    EXPECT_TRUE(none.empty());
}

// A record of the daemon finds the same keys as a plain request.
TEST_F(KeyFind, RecordsFindTheSameKeys) {
    std::vector<uint64_t> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(
            generate(cu1_, kMechAes, Tmpl(secret_template(31, 16)).text(aid::kLabel, "r")));
    Daemon d;
    daemon_login(d);
    // A fatal failure inside daemon_login returns only from that helper, so the test has to stop
    // here itself before using the worker channel.
    ASSERT_FALSE(HasFatalFailure());
    Channel &w0 = d.worker;
    std::string err;
    // Position 1 skips the first of the three matches, so the last two are expected. The session
    // argument is 0 here, where plain requests pass the caller's own.
    TestRequest r = find_request(205, 0, 1, Tmpl().text(aid::kLabel, "r"), 8);
    ASSERT_EQ(record(w0, r, &err), 0u) << err;
    EXPECT_EQ(handles(r), std::vector<uint64_t>(made.begin() + 1, made.end()));
}

}  // namespace
}  // namespace simtest
