// The daemon build's forms of the token and password requests: for a
// target in mode 2 each hands back the request the other builds send,
// and nothing of the answer is read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "user_cases.h"

namespace {

using namespace users;

Captured built(StatusCode rc, SendTarget &target) {
    EXPECT_EQ(rc, 0u);
    return take_built(target);
}

TEST(DaemonUserRequests, TokenFormsHandBackTheirRequest) {
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    uint8_t buf[2560];
    uint32_t len = sizeof buf, count = 5, status[2], id = 77;
    EXPECT_EQ(
        built(Zym2GetToken2(kSession, 5, 0x77, "cu1", buf, &len, 4, &t, &id), t),
        mgmt(218, kMasked, {Layout(104).be32(8, 4).be16(26, 5).be64(32, 0x77).text(56, "cu1")},
             {16, 2560}));
    EXPECT_EQ(len, sizeof buf) << "nothing is read back";
    EXPECT_EQ(id, 77u) << "no request id with a target";

    const Bytes tok = token(3, 5, 1, 0x77, "cu1");
    const Bytes recs(2 * 289, 4);
    EXPECT_EQ(built(Zym2ApproveToken3(kSession, nullptr, 1, tok.data(), 2,
                                      reinterpret_cast<const ApprovalRecord *>(recs.data()), status,
                                      &t, &id),
                    t),
              mgmt(219, kMasked,
                   {Layout(112).be32(8, 3).be32(12, kMasked).be16(104, 1).be16(106, 2), tok, recs},
                   {24, 8}));

    // With no buffer the length is still announced: each server is asked
    // for up to that many bytes.
    len = 8479;
    EXPECT_EQ(built(Zym2ListTokens4(kSession, 0, nullptr, &len, &count, &t, &id), t),
              mgmt(220, kMasked, {Layout(24).be32(12, kMasked)}, {20, 8479}));
    EXPECT_EQ(count, 5u);

    Captured del =
        mgmt(222, kMasked, {Layout(20).be32(8, 8).put(16, host32(80)), Bytes(4), tok}, {16});
    del.key_handle = 0x77;
    EXPECT_EQ(built(Zym2DeleteToken2(kSession, tok.data(), 80, 8, &t, &id), t), del);
}

TEST(DaemonUserRequests, PasswordChangeTakesATrailingTarget) {
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    const Bytes pw = pattern(10, 0x30);
    EXPECT_EQ(
        built(Zym2ChangeUserPswd2(kSession, 1, "cu1", 3, pw.data(), 10, nullptr, nullptr, &t), t),
        mgmt(9, kMasked, {user_body(0, 0x20, 1, "cu1", 10), pw}, {16}));
}

}  // namespace
