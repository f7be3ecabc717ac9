// The token printers' output, byte for byte, and how they treat entries
// that do not fit the size they are given.
#include <gtest/gtest.h>

#include <string>

#include "user_cases.h"

namespace {

using namespace users;

// Returns what call writes to stdout. gtest allows a single stdout capture at a time, so call must
// not start one of its own.
template <typename F>
std::string printed(F call) {
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(TokenPrint, OneToken) {
    struct Row {
        const char *name;
        // Must hold at least 80 bytes, because the loop passes 80 as the size whatever the
        // vector's length.
        Bytes tok;
        uint32_t with_validity;
        // Ids print in hex and key handles in decimal: 0x1F gives 1f, and 0x123456789A gives
        // 78187493530, which also shows that the handle is not cut to 32 bits. The line for a zero
        // validity has a space before its colon and no newline at its end, unlike the line for a
        // real validity.
        std::string expected;
    } rows[] = {
        {"service 1 has no key handle", token(0x1F, 1, 3, 0x55, "co1", 600), 1,
         "Token:Id:1f\nService:1\nNode:3\nUser:co1\nToken Validity: 600 sec\n"},
        {"service 5 names its key", token(7, 5, 2, 0x123456789A, "cu1", 600), 1,
         "Token:Id:7\nService:5\nNode:2\nKey Handle:78187493530\nUser:cu1\n"
         "Token Validity: 600 sec\n"},
        {"service 6, validity from the second field", token(2, 6, 0, 4, "cu1", 0, 1800), 1,
         "Token:Id:2\nService:6\nNode:0\nKey Handle:4\nUser:cu1\nToken Validity: 1800 sec\n"},
        {"no validity", token(2, 6, 1, 4, "cu1"), 1,
         "Token:Id:2\nService:6\nNode:1\nKey Handle:4\nUser:cu1\nToken Validity : 0 sec"},
        {"without the validity flag", token(2, 1, 1, 4, "cu1", 600), 0,
         "Token:Id:2\nService:1\nNode:1\nUser:cu1\n"},
        {"a user name that fills its field",
         Layout(80).put(0, token(1, 1, 0, 0, "")).put(32, Bytes(32, 'u')).be64(64, 5), 1,
         "Token:Id:1\nService:1\nNode:0\nUser:" + std::string(32, 'u') +
             "\nToken Validity: 5 sec\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(printed([&] { Zym2PrintToken(r.tok.data(), 80, r.with_validity); }), r.expected);
    }
}

// A size of 160, exactly two tokens, gets the refusal message and prints neither token. Too small
// a size or a null token prints nothing at all, not even a message.
TEST(TokenPrint, MoreOrLessThanOneToken) {
    Bytes two = token(1, 1, 0, 0, "a");
    Bytes b = token(2, 1, 0, 0, "b");
    two.insert(two.end(), b.begin(), b.end());
    EXPECT_EQ(printed([&] { Zym2PrintToken(two.data(), 160, 1); }),
              "Multi token print is not supported by Zym2PrintToken\n");
    // The buffer still holds 160 bytes here, so it is the stated size of 79, one short of a token,
    // that stops the printer.
    EXPECT_EQ(printed([&] { Zym2PrintToken(two.data(), 79, 1); }), "");
    EXPECT_EQ(printed([] { Zym2PrintToken(nullptr, 80, 1); }), "");
}

// Each entry is an 80-byte token, two 16-bit counts and 32 bytes for each approver. The first
// entry takes 84 + 2 * 32 = 148 bytes and the second, without approvers, 84, so the list is 232
// bytes long. The offsets 148 and 232 in the tests below rest on these sizes and on this order.
Bytes two_entries() {
    Bytes list = token_entry(token(1, 5, 0, 9, "cu1", 60), 2, {"co1", "co2"});
    Bytes second = token_entry(token(2, 1, 1, 0, "cu2", 60), 1, {});
    list.insert(list.end(), second.begin(), second.end());
    return list;
}

// Leaves out the heading, since the three list printers number their entries differently.
const std::string kFirst =
    "Token:Id:1\nService:5\nNode:0\nKey Handle:9\nUser:cu1\nToken Validity: 60 sec\n"
    "Required num of approvers : 2\nCurrent num of approvals : 2\n"
    "Approver-1: co1\nApprover-2: co2\n";
const std::string kSecond =
    "Token:Id:2\nService:1\nNode:1\nUser:cu2\nToken Validity: 60 sec\n"
    "Required num of approvers : 1\nCurrent num of approvals : 0\n";

TEST(TokenPrint, TokenLists) {
    Bytes list = two_entries();
    uint32_t size = static_cast<uint32_t>(list.size());
    ASSERT_EQ(size, 84u + 64 + 84);
    EXPECT_EQ(
        printed([&] { Zym2PrintTokenInfo(list.data(), size, 2); }),
        "-------- Token - 1 ----------\n" + kFirst + "-------- Token - 2 ----------\n" + kSecond);
    // The start index is added to a count from 1, so 40 gives headings 41 and 42.
    EXPECT_EQ(
        printed([&] { Zym2PrintTokenInfo2(list.data(), size, 2, 40); }),
        "-------- Token - 41 ----------\n" + kFirst + "-------- Token - 42 ----------\n" + kSecond);
    uint32_t stopped = 0;
    // This printer uses the index as it stands, so 40 gives headings 40 and 41, and it returns the
    // index after the last entry printed, 42. Its trace line shows each entry's offset and full
    // length before the entry.
    EXPECT_EQ(printed([&] { stopped = Zym2PrintTokenInfo3(list.data(), size, 2, 40); }),
              "offset: 0, len: 148, ti_size: 232, i: 40\n-------- Token - 40 ----------\n" +
                  kFirst +
                  "offset: 148, len: 84, ti_size: 232, i: 41\n-------- Token - 41 ----------\n" +
                  kSecond);
    EXPECT_EQ(stopped, 42u);
}

TEST(TokenPrint, EntriesThatDoNotFitAreNotPrinted) {
    // At 148 + 50 = 198 bytes the second entry has 50 of the 84 bytes that its token and counts
    // need.
    Bytes list = two_entries();
    // The second entry's head is cut: only the first is printed.
    EXPECT_EQ(printed([&] { Zym2PrintTokenInfo2(list.data(), 148 + 50, 2, 0); }),
              "-------- Token - 1 ----------\n" + kFirst +
                  " total size differs offset=148 and ti_size=198\n");
    uint32_t stopped = 0;
    std::string out = printed([&] { stopped = Zym2PrintTokenInfo3(list.data(), 148 + 50, 2, 0); });
    EXPECT_EQ(stopped, 1u);
    // The first entry claims more approvers than the size holds.
    Layout claims(84 + 32);
    // Both counts, 1000 and 2, are above the one approver that 116 - 84 = 32 bytes can hold.
    claims.put(0, token(1, 1, 0, 0, "cu1")).be16(80, 1000).be16(82, 2);
    Bytes c = claims;
    EXPECT_EQ(printed([&] { Zym2PrintTokenInfo2(c.data(), 116, 1, 0); }),
              " total size differs offset=0 and ti_size=116\n");
    EXPECT_EQ(printed([&] { stopped = Zym2PrintTokenInfo3(c.data(), 116, 1, 5); }),
              " total size differs offset=0 and ti_size=116\n");
    // Nothing was printed, so the start index comes back unchanged.
    EXPECT_EQ(stopped, 5u);
    // Fewer entries than the size holds: the rest is reported.
    EXPECT_EQ(printed([&] { Zym2PrintTokenInfo(list.data(), 232, 1); }),
              "-------- Token - 1 ----------\n" + kFirst +
                  " total size differs offset=148 and ti_size=232\n");
    // An approver name that fills its field is printed bounded to it.
    Layout full(84 + 32);
    // The name runs to the last byte of the 116-byte buffer with no terminator after it.
    full.put(0, token(1, 1, 0, 0, "cu1")).be16(80, 1).be16(82, 1).put(84, Bytes(32, 'z'));
    Bytes f = full;
    out = printed([&] { Zym2PrintTokenInfo(f.data(), 116, 1); });
    EXPECT_NE(out.find("Approver-1: " + std::string(32, 'z') + "\n"), std::string::npos);
}

}  // namespace
