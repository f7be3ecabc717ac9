// The daemon build's forms of the administration requests: the information
// reads the server handshake builds hand back, for a target in mode 2, the
// request the other builds send; without a target nothing is built and the
// calls that would clean up leave the SDK's state alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "request_capture.h"
#include "session_cases.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_sessions.h"

namespace {

using namespace cases;

Captured built(StatusCode rc, SendTarget &target) {
    EXPECT_EQ(rc, 0u);
    return take_built(target);
}

TEST(DaemonAdminRequests, InformationFormsHandBackTheirRequest) {
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    auto *info = reinterpret_cast<HsmInfo *>(&t);
    Captured hsm = mgmt(148, kMasked, {}, {732});
    hsm.param1 = 1;
    EXPECT_EQ(built(Zym2GetHSMInfoWithoutTempRead(kSession, info), t), hsm);
    hsm.param1 = 2;
    EXPECT_EQ(built(Zym2GetHSMInfoWithFlags(kSession, info, 2), t), hsm);
    hsm.param1 = 0;
    EXPECT_EQ(built(Zym2GetHSMInfoNew(kSession, info), t), hsm);

    uint32_t id = 77;
    auto *part = reinterpret_cast<PartitionInfo *>(&t);
    EXPECT_EQ(built(Zym2GetPartitionInfo2(kSession, "P1", 2, part, &id), t),
              mgmt(162, kMasked, {Layout(36).be32(12, kMasked).text(20, "P1")}, {264}));
    EXPECT_EQ(id, 77u) << "no request id with a target";
}

TEST(DaemonAdminRequests, WithoutTargetNothingIsBuilt) {
    testing::internal::CaptureStdout();
    ZYM1_driver_handle[0] = 0;
    process_id = 4321;
    EXPECT_EQ(Zym2ZeroizeHSM(kSession), 0x4000004bu);
    EXPECT_EQ(Zym2InitHSMDone(kSession), 0x4000004bu);
    EXPECT_EQ(Zym2ShutdownHSM(kSession), 0x4000004bu);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    EXPECT_EQ(process_id, 4321);
    ZYM1_driver_handle[0] = -1;
    process_id = -1;
    testing::internal::GetCapturedStdout();
}

}  // namespace
