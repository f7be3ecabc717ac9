// The quorum commands of a node, plain as a direct client sends them, laid
// out from the request tables: M values, tokens with their approvals, the
// list pages, the delete types, the validity settings and the limit.
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "family_fixture.h"

namespace simtest {
namespace {

// Sends the quorum commands of node 2 with bodies written field by field at fixed offsets, and
// checks the status, lengths and entries that come back. start_node() must run first: it links l_
// and logs co1 in on s_, which the helpers then use for their requests. The helpers return the
// command's status and hand lengths and data out through pointers, in several cases after a
// refusal too, so that a test can check the length a short buffer would have needed. Tokens are
// 80-byte strings that the tests pass back unchanged, or with one field altered, to the approve,
// information and delete commands.
constexpr uint32_t kTokenNotFound = 0xA9, kTokenLimit = 0xAB, kInvalidApprover = 0xD3,
                   kApproverCounted = 0xD4, kBadApproval = 0x9B, kBufferSmall = 183;

// The type has to fit the user named: 2 goes with co1 and 1 with cu1, while 2 with cu1 or 3 with
// co1 is answered as an invalid approver.
struct Approval {
    uint8_t type;
    std::string name;
};

class TokenCommands : public FamilyFixture {
  protected:
    void start_node(const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        hsmsim::NodeConfig c = family_node(2);
        // The change has to be made before start(), which takes the node's configuration.
        if (tweak) tweak(c);
        start({c});
        link(l_);
        // A failed ASSERT in link() does not leave this function, so it is checked here before l_
        // is used.
        if (HasFatalFailure()) return;
        s_ = open(l_);
        ASSERT_EQ(login(l_, s_, "co1", "co1-password", kCO), 0u);
    }

    // The first size makes the reply buffer and the others are added behind it, so `outs` needs at
    // least one entry. {16, 80} gives a 16-byte header and an 80-byte data buffer.
    TestRequest request(uint16_t opcode, const Bytes &body, std::vector<uint32_t> outs) {
        TestRequest r = bare_request(opcode, s_, outs[0]);
        for (size_t i = 1; i < outs.size(); ++i) r.out.emplace_back(outs[i], 0);
        r.in.push_back(body);
        return r;
    }

    // M is a 32-bit number at 0 and the service another at 16. The request goes out on s_, so the
    // user logged in there decides whether it is allowed.
    uint32_t set_m(uint16_t service, uint32_t m) {
        Bytes b(20, 0);
        put_be32(b.data(), m);
        put_be32(b.data() + 16, service);
        TestRequest r = request(164, b, {16});
        return plain(l_, r);
    }
    // The answer holds M as a single byte at 11. *m is written after a refusal as well, so look at
    // the status first.
    uint32_t get_m(uint16_t service, uint8_t *m) {
        Bytes b(20, 0);
        put_be32(b.data() + 16, service);
        TestRequest r = request(163, b, {16});
        uint32_t rc = plain(l_, r);
        *m = r.out[0][11];
        return rc;
    }

    // Get token: the token in *token; the length at 8 in *len.
    uint32_t get_token(uint16_t service, uint64_t key, const std::string &user, Bytes *token,
                       uint32_t flags = 0, uint32_t room = 80, uint32_t *len = nullptr) {
        Bytes b(104, 0);
        put_be32(b.data() + 8, flags);
        put_be16(b.data() + 26, service);
        put_be64(b.data() + 32, key);
        // The name field starts at 56 and the body ends at 104, so a name may take 48 bytes at
        // most. The zeros already in the body end a shorter one.
        std::memcpy(b.data() + 56, user.data(), user.size());
        TestRequest r = request(218, b, {16, room});
        uint32_t rc = plain(l_, r);
        // The length is read whatever the status is, because a refusal for a short buffer still
        // reports the size needed.
        if (len) *len = get_be32(r.out[0].data() + 8);
        // The whole buffer is copied, after a refusal too, so a failed call overwrites the token
        // the caller had in that variable.
        if (token) *token = r.out[1];
        return rc;
    }
    // This shares opcode 218 with get_token() and is told apart by the 1 at 8. The token fills
    // bytes 24 to 103, the rest of the body, and the length comes back at 12 instead of 8.
    uint32_t token_info(const Bytes &token, Bytes *entry, uint32_t room = 200,
                        uint32_t *len = nullptr) {
        Bytes b(104, 0);
        put_be32(b.data() + 8, 1);
        std::copy(token.begin(), token.end(), b.begin() + 24);
        TestRequest r = request(218, b, {16, room});
        uint32_t rc = plain(l_, r);
        uint32_t n = get_be32(r.out[0].data() + 12);
        if (len) *len = n;
        // The entry is copied on success alone. After a short buffer n is the size needed, for
        // example 84 with a room of 40, and the copy would run past the buffer.
        if (entry && rc == 0) entry->assign(r.out[1].begin(), r.out[1].begin() + n);
        return rc;
    }
    // Approve `tokens` (end to end) with the approvals; status words out.
    uint32_t approve(const Bytes *single, const Bytes &tokens, const std::vector<Approval> &list,
                     std::vector<uint32_t> *statuses, uint32_t *required = nullptr,
                     uint32_t *current = nullptr) {
        // The fixed part is 112 bytes, followed by the listed tokens and then the approvals. With
        // a single token the mode is 2 and the token sits inside the fixed part at 24; with a list
        // the mode is 3 and the tokens follow.
        Bytes b(112, 0);
        put_be32(b.data() + 8, single ? 2 : 3);
        put_be32(b.data() + 12, s_);
        if (single) std::copy(single->begin(), single->end(), b.begin() + 24);
        // The count comes from the length: 160 bytes are 2 tokens. It is 0 for a single token,
        // whose `tokens` are empty.
        put_be16(b.data() + 104, static_cast<uint16_t>(tokens.size() / 80));
        put_be16(b.data() + 106, static_cast<uint16_t>(list.size()));
        b.insert(b.end(), tokens.begin(), tokens.end());
        for (const Approval &a : list) {
            // A record is 1 byte of type, 32 of name and 256 of approval data, 289 together. The
            // name field is cleared first so that a shorter name ends in zeros.
            Bytes rec(289, 0x5C);
            rec[0] = a.type;
            std::memset(rec.data() + 1, 0, 32);
            std::memcpy(rec.data() + 1, a.name.data(), a.name.size());
            b.insert(b.end(), rec.begin(), rec.end());
        }
        // The second buffer has one 4-byte status for each approval, in the order sent, so six
        // approvals need 24 bytes.
        TestRequest r = request(219, b, {24, static_cast<uint32_t>(4 * list.size())});
        uint32_t rc = plain(l_, r);
        statuses->clear();
        for (size_t i = 0; i < list.size(); ++i)
            statuses->push_back(get_be32(r.out[1].data() + 4 * i));
        if (required) *required = get_be32(r.out[0].data() + 16);
        if (current) *current = get_be32(r.out[0].data() + 20);
        return rc;
    }
    uint32_t list(uint32_t start, uint32_t room, Bytes *entries, uint32_t *len, uint32_t *count) {
        Bytes b(24, 0);
        put_be32(b.data() + 12, s_);
        put_be32(b.data() + 20, start);
        // A room of 0 leaves the second buffer out altogether, which turns the request into a
        // question for the size.
        TestRequest r = room ? request(220, b, {20, room}) : request(220, b, {20});
        uint32_t rc = plain(l_, r);
        *len = get_be32(r.out[0].data() + 12);
        *count = get_be32(r.out[0].data() + 16);
        // When the buffer was too small the length can be greater than the room, so the copy stops
        // at whichever is less.
        if (entries && room)
            entries->assign(r.out[1].begin(), r.out[1].begin() + std::min(*len, room));
        return rc;
    }
    uint32_t remove(uint32_t flags, const Bytes &tokens) {
        Bytes b(24, 0);
        put_be32(b.data() + 8, flags);
        uint32_t n = static_cast<uint32_t>(tokens.size());
        // The byte count of the tokens is copied in the host's order, unlike the fields written
        // with put_be32. On a little-endian host 80 goes out as 50 00 00 00.
        std::memcpy(b.data() + 16, &n, 4);
        b.insert(b.end(), tokens.begin(), tokens.end());
        TestRequest r = request(222, b, {16});
        return plain(l_, r);
    }
    // The status is ignored on purpose: with tokens present, a list request without room answers
    // kBufferSmall and still gives their count.
    uint32_t listed() {
        uint32_t len = 0, count = 0;
        list(0, 0, nullptr, &len, &count);
        return count;
    }
    // Op 1 reads and op 3 sets. `which` chooses the values to set, 4 for the creation validity and
    // 8 for the approval validity, so 12 sets both. The answer carries both settings either way.
    uint32_t timeouts(uint32_t op, uint32_t which, int32_t first, int32_t second, uint32_t *c,
                      uint32_t *a) {
        Bytes b(28, 0);
        put_be32(b.data() + 8, op);
        put_be32(b.data() + 16, which);
        put_be32(b.data() + 20, static_cast<uint32_t>(first));
        put_be32(b.data() + 24, static_cast<uint32_t>(second));
        TestRequest r = request(224, b, {24});
        uint32_t rc = plain(l_, r);
        *c = get_be32(r.out[0].data() + 16);
        *a = get_be32(r.out[0].data() + 20);
        return rc;
    }

    PlainHsmLink l_;
    // The session the helpers act on. A test may swap another handle in to send the same commands
    // as another user.
    uint32_t s_ = 0;
};

TEST_F(TokenCommands, MValuesPerService) {
    start_node();
    // Starting from 9 makes sure that the 0 below was read from the answer.
    uint8_t m = 9;
    ASSERT_EQ(get_m(5, &m), 0u);
    EXPECT_EQ(m, 0);
    ASSERT_EQ(set_m(5, 2), 0u);
    ASSERT_EQ(get_m(5, &m), 0u);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(set_m(11, 1), hsmsim::kHsmInvalidInput);

    uint32_t cu = open(l_);
    ASSERT_EQ(login(l_, cu, "cu1", "cu1-password"), 0u);
    // From here set_m() sends on the user's session, so the same command that worked for co1 is
    // refused.
    std::swap(cu, s_);
    EXPECT_EQ(set_m(5, 1), 0xA7u) << "an officer's setting";
}

TEST_F(TokenCommands, TokensNameTheirNodeAndValidity) {
    start_node();
    ASSERT_EQ(set_m(5, 2), 0u);
    Bytes tok;
    uint32_t len = 0;
    ASSERT_EQ(get_token(5, 0x1234, "cu1", &tok, 0, 80, &len), 0u);
    EXPECT_EQ(len, 80u) << "big-endian at 8";
    // A token has its own number at 0, the service at 2, the node at 4, the key at 8, the user at
    // 32 and the two validity times in seconds at 64 and 72.
    EXPECT_NE(get_be16(tok.data()), 0);
    EXPECT_EQ(get_be16(tok.data() + 2), 5);
    EXPECT_EQ(get_be32(tok.data() + 4), 2u) << "this node's id";
    EXPECT_EQ(get_be64(tok.data() + 8), 0x1234u);
    EXPECT_STREQ(reinterpret_cast<const char *>(tok.data() + 32), "cu1");
    EXPECT_EQ(get_be64(tok.data() + 64), 600u);

    Bytes svc1;
    ASSERT_EQ(get_token(1, 0x1234, "cu1", &svc1), 0u);
    EXPECT_EQ(get_be64(svc1.data() + 8), 0u) << "only services 5 and 6 carry a key";
    EXPECT_NE(get_be16(svc1.data()), get_be16(tok.data()));

    EXPECT_EQ(get_token(5, 1, "cu1", nullptr, 0, 40, &len), kBufferSmall);
    EXPECT_EQ(len, 80u);
    EXPECT_EQ(get_token(5, 1, "nobody", nullptr), kInvalidApprover);

    Bytes entry;
    ASSERT_EQ(token_info(tok, &entry, 200, &len), 0u);
    // The entry is the 80-byte token and two 16-bit numbers, with M in the second. Approvers'
    // names would follow, 32 bytes apiece.
    ASSERT_EQ(len, 84u);
    EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 80), tok);
    EXPECT_EQ(get_be16(entry.data() + 80), 0);
    EXPECT_EQ(get_be16(entry.data() + 82), 2) << "the service's M";
    EXPECT_EQ(token_info(tok, nullptr, 40, &len), kBufferSmall);
    EXPECT_EQ(len, 84u);

    Bytes other = tok;
    // Nothing but the node id changes, from 2 to 3, so the refusal rests on that field.
    put_be32(other.data() + 4, 3);
    EXPECT_EQ(token_info(other, nullptr), kTokenNotFound) << "another node's token";
}

TEST_F(TokenCommands, ApprovalsCountOncePerExistingApprover) {
    start_node([](hsmsim::NodeConfig &c) { c.refused_approvers = {"cu2"}; });
    ASSERT_EQ(set_m(5, 2), 0u);
    Bytes tok;
    ASSERT_EQ(get_token(5, 0x77, "cu1", &tok), 0u);
    std::vector<uint32_t> st;
    uint32_t required = 0, current = 0;
    // The call succeeds although five of the six approvals fail, since each gets its own status.
    // The first co1 counts, its repeat is already counted, nobody does not exist, cu1 and the last
    // co1 come with the wrong type, and cu2 is refused by the configuration.
    ASSERT_EQ(approve(&tok, {},
                      {{2, "co1"}, {2, "co1"}, {1, "nobody"}, {2, "cu1"}, {1, "cu2"}, {3, "co1"}},
                      &st, &required, &current),
              0u);
    EXPECT_EQ(st, (std::vector<uint32_t>{0, kApproverCounted, kInvalidApprover, kInvalidApprover,
                                         kBadApproval, kInvalidApprover}));
    EXPECT_EQ(required, 2u);
    EXPECT_EQ(current, 1u);

    // In a list of tokens, the one this node issued counts.
    Bytes foreign = tok;
    put_be32(foreign.data() + 4, 7);
    // The foreign token goes first, so the node has to look past it to find its own.
    Bytes both = foreign;
    both.insert(both.end(), tok.begin(), tok.end());
    ASSERT_EQ(approve(nullptr, both, {{1, "cu1"}}, &st, &required, &current), 0u);
    EXPECT_EQ(st, std::vector<uint32_t>{0});
    // The count goes on from the earlier call: co1 approved there and cu1 here, which makes 2.
    EXPECT_EQ(current, 2u);
    EXPECT_EQ(approve(nullptr, foreign, {{1, "cu1"}}, &st), kTokenNotFound);

    Bytes entry;
    uint32_t len = 0;
    ASSERT_EQ(token_info(tok, &entry, 200, &len), 0u);
    ASSERT_EQ(len, 84u + 64);
    EXPECT_STREQ(reinterpret_cast<const char *>(entry.data() + 84), "co1");
    EXPECT_STREQ(reinterpret_cast<const char *>(entry.data() + 116), "cu1");
}

TEST_F(TokenCommands, ApprovalCountsMustMatchTheBody) {
    start_node();
    Bytes tok;
    ASSERT_EQ(get_token(5, 0x77, "cu1", &tok), 0u);
    Bytes b(112, 0);
    put_be32(b.data() + 8, 2);
    std::copy(tok.begin(), tok.end(), b.begin() + 24);
    put_be16(b.data() + 106, 3);  // three approvals, one sent
    // The body ends after one record, at 401 bytes, where three would need 979. The reply room of
    // 12 bytes fits three statuses, so it is not what the refusal is about.
    b.resize(112 + 289, 0);
    TestRequest r = request(219, b, {24, 12});
    EXPECT_EQ(plain(l_, r), hsmsim::kHsmInvalidInput);
}

TEST_F(TokenCommands, ListPagesFromAStartIndex) {
    start_node();
    Bytes tok;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get_token(5, 0x10 + i, "cu1", &tok), 0u);
    std::vector<uint32_t> st;
    ASSERT_EQ(approve(&tok, {}, {{2, "co1"}}, &st), 0u);  // the third: 116 bytes

    uint32_t len = 0, count = 0;
    EXPECT_EQ(list(0, 0, nullptr, &len, &count), kBufferSmall);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(len, 84u + 84 + 116) << "what all need";

    Bytes page;
    // Pages hold whole entries. Two take 168 of the 200 bytes and the third would bring it to 284,
    // so the answer has two and kBufferSmall says that more remain. The next start is 0 + 2.
    EXPECT_EQ(list(0, 200, &page, &len, &count), kBufferSmall);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(len, 168u);
    EXPECT_EQ(get_be64(page.data() + 84 + 8), 0x11u);
    ASSERT_EQ(list(2, 200, &page, &len, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(len, 116u);
    EXPECT_STREQ(reinterpret_cast<const char *>(page.data() + 84), "co1");
    // A start equal to the number of tokens is an empty last page, not an error.
    ASSERT_EQ(list(3, 200, &page, &len, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(TokenCommands, DeleteByType) {
    start_node();
    Bytes a, b, c, d;
    // Two tokens share the key 0x11 under different services and users, and one belongs to co1, so
    // that the delete types below each remove a different set.
    ASSERT_EQ(get_token(5, 0x10, "cu1", &a), 0u);
    ASSERT_EQ(get_token(5, 0x11, "cu1", &b), 0u);
    ASSERT_EQ(get_token(6, 0x11, "cu2", &c), 0u);
    ASSERT_EQ(get_token(6, 0x12, "co1", &d), 0u);
    ASSERT_EQ(listed(), 4u);

    ASSERT_EQ(remove(0, a), 0u);
    EXPECT_EQ(listed(), 3u);
    EXPECT_EQ(remove(0, a), kTokenNotFound) << "gone";
    EXPECT_EQ(remove(3, {}), hsmsim::kHsmInvalidInput);

    // Type 8 goes by the key of the given token: b and c both have 0x11, so 3 tokens become 1,
    // although c is for another service and user.
    ASSERT_EQ(remove(8, b), 0u) << "every token of b's key";
    EXPECT_EQ(listed(), 1u);
    ASSERT_EQ(remove(4, {}), 0u) << "the logged-in user's: co1's";
    EXPECT_EQ(listed(), 0u);

    ASSERT_EQ(get_token(5, 0x10, "cu1", &a), 0u);
    ASSERT_EQ(get_token(5, 0x10, "cu2", &b), 0u);
    // Type 2 clears the node's tokens whoever they belong to; neither of these two is the
    // logged-in officer's.
    ASSERT_EQ(remove(2, {}), 0u);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(TokenCommands, ValiditySettings) {
    start_node();
    uint32_t creation = 0, approval = 0;
    ASSERT_EQ(timeouts(1, 0, 0, 0, &creation, &approval), 0u);
    EXPECT_EQ(creation, 600u);
    EXPECT_EQ(approval, 600u);
    // Flag 4 selects the creation value alone, so the -1 in the second place is not used.
    ASSERT_EQ(timeouts(3, 4, 30, -1, &creation, &approval), 0u);
    EXPECT_EQ(creation, 30u);
    EXPECT_EQ(approval, 600u) << "flag 8 not given";
    EXPECT_EQ(timeouts(3, 8, 0, -1, &creation, &approval), hsmsim::kHsmInvalidInput);
    ASSERT_EQ(timeouts(3, 12, 45, 90, &creation, &approval), 0u);
    Bytes tok;
    ASSERT_EQ(get_token(5, 1, "cu1", &tok), 0u);
    // New tokens carry the settings in force when they are issued.
    EXPECT_EQ(get_be64(tok.data() + 64), 45u);
    EXPECT_EQ(get_be64(tok.data() + 72), 90u);
}

TEST_F(TokenCommands, TheLimitHoldsUnlessTimedOutTokensMakeRoom) {
    start_node([](hsmsim::NodeConfig &c) { c.token_limit = 2; });
    Bytes first, tok;
    ASSERT_EQ(get_token(5, 1, "cu1", &first), 0u);
    ASSERT_EQ(get_token(5, 2, "cu1", &tok), 0u);
    EXPECT_EQ(get_token(5, 3, "cu1", &tok), kTokenLimit);
    EXPECT_EQ(get_token(5, 3, "cu1", &tok, 4), kTokenLimit) << "none has timed out";
    // `first` has a variable of its own because the refused calls above have overwritten `tok`.
    ASSERT_EQ(remove(0, first), 0u);
    EXPECT_EQ(get_token(5, 3, "cu1", &tok, 4), 0u);

    // Past their validity (600 s), flag 4 cleans them out; without it the
    // limit holds.
    sim_.node(0).age_tokens("", std::chrono::seconds(600));
    // A timed-out token keeps its place until a request with flag 4 removes it, so the limit of 2
    // still applies here.
    EXPECT_EQ(get_token(5, 4, "cu1", &tok), kTokenLimit);
    ASSERT_EQ(get_token(5, 4, "cu1", &tok, 4), 0u);
    EXPECT_EQ(listed(), 1u) << "the two timed-out tokens went";
}

TEST_F(TokenCommands, AnswerFaultsNameTheCommand) {
    start_node();
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, 218};
    f.hsm_status = 0xC1;
    sim_.node(0).faults().add(f);
    uint8_t m = 0;
    // The fault is bound to opcode 218. get_m() sends 163, so it neither meets the fault nor uses
    // it up.
    EXPECT_EQ(get_m(5, &m), 0u) << "another command";
    Bytes tok;
    EXPECT_EQ(get_token(5, 1, "cu1", &tok), 0xC1u);
    EXPECT_EQ(get_token(5, 1, "cu1", &tok), 0u) << "once";
}

}  // namespace
}  // namespace simtest
