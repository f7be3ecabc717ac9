// The client build before the SDK is started: every exchange reports the
// daemon as unreachable, unknown call types are refused, and service
// wrappers check their arguments before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "zym2_api.h"

namespace {

TEST(ClientBuild, NothingStartedMeansNoDaemon) {
    ApiRequest req{};
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, nullptr), 0x40000040u);
    EXPECT_STREQ(zym2_sdk_build_name(), "client");
}

TEST(ClientBuild, UnknownCallTypesAreRefused) {
    ApiRequest req{};
    for (uint32_t ct : {7u, 8u, 12u, 17u})
        EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, ct, 0, nullptr, nullptr), 0x40000048u) << ct;
}

TEST(ClientBuild, AuditDataLengthIsCheckedBeforeSending) {
    AuditUddRecord rec{};
    rec.length = 33;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2SetAuditUDD(&rec), 0x4000021Cu);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid UDD length 33"),
              std::string::npos);
}

TEST(ClientBuild, AuditTlvLayout) {
    AuditUddRecord rec{};
    rec.length = 3;
    rec.data[0] = 'a';
    rec.data[1] = 'b';
    rec.data[2] = 'c';
    uint8_t *tlv = nullptr;
    ASSERT_EQ(create_AuditUDD_tlv(&rec, &tlv), 23);
    const uint8_t expected[23] = {0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c',
                                  0xDE, 0xAD, 0xDE, 0xAD, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(tlv, expected, sizeof expected));
    std::free(tlv);
}

}  // namespace
