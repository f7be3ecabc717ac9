// Class-2 context commands on the simulated HSM: allocation needs a login;
// handles are multiples of 1024 below 2^56 and differ between nodes; a
// context serves its own registration only and goes with its session or the
// login it was allocated under.
#include "family_fixture.h"

namespace simtest {
namespace {

using hsmsim::kHsmInvalidHandle;
using hsmsim::kHsmNotLoggedIn;

class Contexts : public FamilyFixture {
  protected:
    // A logged-in session of a fresh registration on node `node`.
    uint32_t logged_in(PlainHsmLink &l, size_t node = 0) {
        link(l, node);
        if (HasFatalFailure()) return 0;
        uint32_t s = open(l);
        EXPECT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
        return s;
    }
    uint64_t alloc(PlainHsmLink &l, uint32_t s) {
        TestRequest r = context_request(1, s, 0);
        EXPECT_EQ(plain(l, r), 0u) << "allocate";
        return rd_be64(r.out[0].data() + 16);
    }
    uint32_t free_ctx(PlainHsmLink &l, uint32_t s, uint64_t ctx) {
        TestRequest r = context_request(2, s, ctx);
        return plain(l, r);
    }
};

TEST_F(Contexts, AllocationNeedsALogin) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    TestRequest before = context_request(1, s, 0);
    EXPECT_EQ(plain(l, before), kHsmNotLoggedIn);
    EXPECT_EQ(before.reply_word(), kHsmNotLoggedIn);
    ASSERT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
    TestRequest after = context_request(1, s, 0);
    EXPECT_EQ(plain(l, after), 0u);
}

TEST_F(Contexts, HandlesAreMultiplesOf1024AndDifferBetweenNodes) {
    start({family_node(0), family_node(5)});
    PlainHsmLink a, b;
    uint32_t sa = logged_in(a, 0), sb = logged_in(b, 1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint64_t> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(alloc(a, sa));
    seen.push_back(alloc(b, sb));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NE(seen[i], 0u);
        EXPECT_EQ(seen[i] % 1024, 0u) << std::hex << seen[i];
        EXPECT_LT(seen[i], uint64_t{1} << 56) << std::hex << seen[i];
        for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
    }
    EXPECT_EQ(free_ctx(a, sa, seen.back()), kHsmInvalidHandle) << "node 5's context on node 0";
}

// Unknown and foreign contexts are refused; the low ten bits of a handle
// do not matter, as offsets into a context are added there.
TEST_F(Contexts, UnknownOrForeignContextsAreRefused) {
    start({family_node(0)});
    PlainHsmLink mine, theirs;
    uint32_t s = logged_in(mine), t = logged_in(theirs);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t ctx = alloc(mine, s), foreign = alloc(theirs, t);
    uint32_t s2 = open(mine);  // not logged in, same registration
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"free an unknown context", context_request(2, s, ctx + 1024 * 4096), kHsmInvalidHandle},
        {"free one above 2^56", context_request(2, s, ctx | (uint64_t{3} << 56)),
         kHsmInvalidHandle},
        {"free another application's", context_request(2, s, foreign), kHsmInvalidHandle},
        {"secret from another application's", premaster_request(s, foreign, 3, 1),
         kHsmInvalidHandle},
        {"secret without a login", premaster_request(s2, ctx, 3, 1), kHsmNotLoggedIn},
        {"free with an offset added", context_request(2, s2, ctx + 176), 0},
        {"free it again", context_request(2, s, ctx), kHsmInvalidHandle},
    };
    for (Row &r : rows) EXPECT_EQ(plain(mine, r.req), r.status) << r.what;
    EXPECT_EQ(free_ctx(theirs, t, foreign), 0u) << "its owner still has it";
}

// A context goes with the session that allocated it, and with the login it
// was allocated under.
TEST_F(Contexts, ClosedSessionsAndLogoutsTakeTheirContexts) {
    start({family_node(0)});
    PlainHsmLink l;
    uint32_t s = logged_in(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t keep = open(l);
    uint64_t by_login = alloc(l, s);
    TestRequest out = logout_request(s);
    ASSERT_EQ(plain(l, out), 0u);
    EXPECT_EQ(free_ctx(l, keep, by_login), kHsmInvalidHandle);

    ASSERT_EQ(login(l, s, "cu1", "cu1-password"), 0u);
    uint64_t by_session = alloc(l, s);
    TestRequest close = close_session_request(s, l.info().nonce);
    ASSERT_EQ(plain(l, close), 0u);
    EXPECT_EQ(free_ctx(l, keep, by_session), kHsmInvalidHandle);
}

// Context requests carry no body; one that does is malformed.
TEST_F(Contexts, ContextRequestsCarryNoBody) {
    start({family_node(0)});
    PlainHsmLink l;
    uint32_t s = logged_in(l);
    ASSERT_FALSE(HasFatalFailure());
    TestRequest r = context_request(1, s, 0);
    r.in.push_back(Bytes(8, 0));
    EXPECT_EQ(plain(l, r), hsmsim::kHsmInvalidInput);
    EXPECT_NE(violations().find("context request with a body"), std::string::npos);
}

}  // namespace
}  // namespace simtest
