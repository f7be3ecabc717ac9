// Status texts against the system's list of codes, and the classification tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "zym2_status.h"

namespace {

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

const char kGeneric[] =
    "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";

TEST(StatusTexts, EveryListedCodeHasItsExactText) {
    std::ifstream in(STATUS_TEXTS_FILE);
    ASSERT_TRUE(in) << STATUS_TEXTS_FILE;
    std::regex line_re(R"re(^(0x[0-9A-Fa-f]+|[0-9]+) "(.*)"$)re");
    std::set<StatusCode> listed;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        StatusCode code = static_cast<StatusCode>(std::stoul(m[1].str(), nullptr, 0));
        listed.insert(code);
        EXPECT_EQ(Zym2ResultAsString(code), unescape(m[2].str())) << std::hex << code;
    }
    EXPECT_EQ(listed.size(), 484u);
}

TEST(StatusTexts, UnknownCodesPrintTheirNumberAndGetTheGenericText) {
    for (StatusCode code : {4u, 5u, 11u, 0x4000004Eu, 0x44400112u, 0x12345678u}) {
        errno = 0;
        testing::internal::CaptureStdout();
        std::string text = Zym2ResultAsString(code);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(text, kGeneric);
        char expected[64];
        std::snprintf(expected, sizeof expected, "error code %x, errno 0 \n", code);
        EXPECT_EQ(printed, expected);
    }
}

TEST(StatusTexts, UnknownCodeLinePrintsTheCurrentErrno) {
    errno = ENOENT;
    testing::internal::CaptureStdout();
    Zym2ResultAsString(4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error code 4, errno 2 No such file or directory\n");
}

TEST(StatusTexts, SharedAndNewlineTexts) {
    for (StatusCode code : {0x12u, 0x13u, 0x1Au, 0x40u})
        EXPECT_STREQ(Zym2ResultAsString(code), "CSP Error: ERR_SIGNATURE_MISMATCH");
    EXPECT_STREQ(Zym2ResultAsString(0x40000045),
                 "AMBERWARD: TIMEOUT: Failed to recieve msg from the Daemon socket\n");
}

TEST(StatusClass, AmberwardErrorCode) {
    struct Row { StatusCode code; bool lost; } rows[] = {
        {0x4000003F, false}, {0x40000040, true}, {0x40000057, false},
        {0x4000005F, true},  {0x40000060, false}, {0, false}};
    for (auto r : rows) EXPECT_EQ(amberward_error_code(r.code), r.lost) << std::hex << r.code;
}

TEST(StatusClass, SmFlags) {
    for (uint32_t f = 0; f < 10; ++f)
        EXPECT_EQ(is_valid_sm_flags(f), f == 0 || f == 1 || f == 2 || f == 4) << f;
}

TEST(StatusClass, HaOps) {
    struct Row { uint8_t type; uint16_t op; uint32_t flags, mask; bool ha; } rows[] = {
        {'r', 5, 4, 0b0100, false}, {'r', 5, 4, 0b0110, true}, {'r', 5, 4, 0, true},
        {'r', 5, 0, 0, false},      {'r', 2, 0, 0, true},      {'r', 1, 0, 0b1, true},
        {'W', 23, 0, 0, false},     {'V', 23, 0, 0, true},     {'V', 17, 0, 0, false},
        {'V', 266, 0, 0, true},     {'V', 9, 0, 0, true},      {'Y', 13, 0, 0, false}};
    for (auto r : rows)
        EXPECT_EQ(is_valid_ha_op(r.type, r.op, r.flags, r.mask), r.ha)
            << r.type << " " << r.op << " " << r.flags << " " << r.mask;
}

TEST(StatusClass, ClusterPartialSuccess) {
    EXPECT_TRUE(is_valid_cluster_ha_op_response(23, 0x30000081));
    EXPECT_TRUE(is_valid_cluster_ha_op_response(241, 0x30000081));
    EXPECT_FALSE(is_valid_cluster_ha_op_response(23, 0x30000080));
    EXPECT_FALSE(is_valid_cluster_ha_op_response(17, 0x30000081));
    EXPECT_FALSE(is_valid_cluster_ha_op_response(45, 0x30000081));
}

TEST(StatusClass, ServiceNames) {
    EXPECT_STREQ(get_service_name_by_id(0), "AUDIT_MGMT");
    EXPECT_STREQ(get_service_name_by_id(5), "USE_KEY");
    EXPECT_STREQ(get_service_name_by_id(10), "USER_MGMT_EXTENDED");
    EXPECT_STREQ(get_service_name_by_id(11), "Unsupported Service id");
    EXPECT_STREQ(get_service_name_by_id(0xFFFFFFFF), "Unsupported Service id");
}

}  // namespace
