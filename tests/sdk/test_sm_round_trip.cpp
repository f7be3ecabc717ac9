// The Secure Machine configuration calls of the direct build against a
// simulated node: every field read from where the node put it. (The
// conversation calls reach nodes through the daemon; see tests/daemon_sm.)
#include <cstring>

#include "direct_node_fixture.h"
#include "zym2_sm.h"

namespace {

// The node answers each configuration byte with its own offset.
uint32_t be_at(uint32_t off) {
    return (off << 24) | ((off + 1) << 16) | ((off + 2) << 8) | (off + 3);
}

class SmRoundTrip : public DirectNodeTest {};

TEST_F(SmRoundTrip, ConfigurationFieldsComeFromTheirOffsets) {
    const uint32_t s = open_session();
    SmConfigInfo info{};
    ASSERT_EQ(Zym2GetSMConfig(s, &info), 0u);
    EXPECT_EQ(info.ans17[0], 17);
    EXPECT_EQ(info.ans24_40[4], be_at(40));
    EXPECT_EQ(info.ans48, be_at(48));
    EXPECT_EQ(info.ans44, be_at(44));
    EXPECT_EQ(info.ans52_64[3], be_at(64));
    EXPECT_EQ(info.ans68, be_at(68));
    SmAppConfig app{};
    ASSERT_EQ(Zym2GetSMAppConfig(s, &app), 0u);
    EXPECT_EQ(app.b22_17, 17);
    EXPECT_EQ(app.b23_28, be_at(28));
    SmConfig cfg{};
    ASSERT_EQ(Zym2SetSMConfig(s, &cfg), 0u);
    EXPECT_EQ(cfg.ans20, be_at(20));
    EXPECT_EQ(Zym2SetSMCapability(s, 1), 0u);
    EXPECT_EQ(Zym2SetSMAppConfig(s, &app), 0u);
    SmAppCtrlArgs ctrl{};
    ctrl.handle = s;
    ASSERT_EQ(Zym2SmAppCtrl(&ctrl), 0u);
    EXPECT_EQ(ctrl.ans80, 80);
    EXPECT_EQ(ctrl.ans16[0], 16);
    uint8_t data[32] = {};
    SmAppDiagInfo diag{};
    diag.handle = s;
    diag.data = data;
    diag.data_len = sizeof data;
    ASSERT_EQ(Zym2SMAppDiagInfo(&diag), 0u);
    EXPECT_EQ(diag.ans64_120[7], (uint64_t{be_at(120)} << 32) | be_at(124));
    EXPECT_EQ(diag.ans129, 129);
    SmeDiagInfo sme{};
    sme.handle = s;
    sme.data = data;
    sme.data_len = sizeof data;
    ASSERT_EQ(Zym2SMEDiagInfo(&sme), 0u);
    EXPECT_EQ(sme.ans72, be_at(72));
    EXPECT_EQ(sme.ans81, 81);
}

}  // namespace
