// Administration calls of the client build against the fake daemon: the
// SDK clean-up that zeroisation and initialisation end run (or keep out of)
// with the process's daemon connections, also while another thread waits
// on its own exchange, and the calls that travel as other call types.
#include <atomic>
#include <future>
#include <thread>

#include "transport_fixture.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_sessions.h"

namespace {

using namespace std::chrono_literals;
using fake::Action;
using fake::Match;

constexpr uint32_t kNoDaemon = 0x40000040;

Match opcode(int op, int msg_type = 'V') {
    Match m;
    m.opcode = op;
    m.msg_type = msg_type;
    return m;
}

uint32_t register_app() {
    uint32_t app = 0;
    EXPECT_EQ(Zym2Initialize2(0, 0, &app), 0u);
    return app;
}

bool transport_code(StatusCode rc) {
    return rc >= ZYM2_ERR_DAEMON_CONN && rc <= 0x4000005E;
}

class ClientAdmin : public TransportTest {};

TEST_F(ClientAdmin, ZeroisationCleansUpByTheFlagsLowByte) {
    start();
    uint32_t app = register_app();
    size_t connections = daemon().accepted();

    // 0x100: low byte 0, nothing torn down.
    EXPECT_EQ(Zym2ZeroizeHSM2(app, 0x100), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    EchoRequest still("still connected");
    EXPECT_EQ(still.send(), 0u);
    EXPECT_EQ(daemon().accepted(), connections);

    // A refused zeroisation keeps them too.
    Action refused;
    refused.status = 0x40000087;
    daemon().script(opcode(0), refused);
    EXPECT_EQ(Zym2ZeroizeHSM2(app, 1), 0x40000087u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);

    // 1: every connection goes; later requests find no daemon.
    EXPECT_EQ(Zym2ZeroizeHSM2(app, 1), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
    EchoRequest after("after");
    EXPECT_EQ(after.send(), kNoDaemon);

    // The vendor form cleans up unless told otherwise.
    app = register_app();
    EXPECT_EQ(Zym2VendorZeroizeHSM2(app, 5, 0x200), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    EXPECT_EQ(Zym2VendorZeroizeHSM(app, 5), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), -1);

    int zeroisations = 0;
    for (const fake::Message &m : daemon().received())
        zeroisations += m.header.msg_type == 'V' && (m.header.opcode == 0 || m.header.opcode == 6);
    EXPECT_EQ(zeroisations, 5);
}

TEST_F(ClientAdmin, InitialisationEndCleansUpAndForgetsTheRegistration) {
    start();
    uint32_t app = register_app();
    EXPECT_EQ(Zym2InitHSMDone2(app, 0), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    EXPECT_NE(process_id, -1);

    EXPECT_EQ(Zym2InitHSMDone(app), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
    EXPECT_EQ(process_id, -1);
    EchoRequest after("after");
    EXPECT_EQ(after.send(), kNoDaemon);
    // The application registers again.
    register_app();
    EXPECT_EQ(Zym2GetDriverState(0), 0);
}

// The clean-up waits for an exchange another thread runs: that exchange
// ends with its answer or a transport code, never a crash, and whatever
// comes after the clean-up finds no daemon.
TEST_F(ClientAdmin, CleanUpWhileAnotherThreadWaitsOnItsRequest) {
    start();
    uint32_t app = register_app();
    auto gate = std::make_shared<fake::Gate>();
    Action held;
    held.gate = gate;
    // Its own opcode: the probes below must not take the held answer.
    daemon().script(opcode(0x42, 'W'), held);
    size_t before = daemon().received().size();

    std::promise<uint32_t> zeroised;
    std::shared_future<uint32_t> zeroise_rc = zeroised.get_future().share();
    std::atomic<uint32_t> waiting_rc{0xFFFFFFFF};
    std::atomic<uint32_t> later_rc{0xFFFFFFFF};
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
        EchoRequest r("held request");
        r.req.opcode = 0x42;
        waiting_rc = r.send();
        answered = r.answer() == "held request";
        zeroise_rc.wait();
        EchoRequest later("later");
        later_rc = later.send();
        kxm_amberward_cli_unregister_thread();
    });
    ASSERT_TRUE(daemon().wait_received(before + 1, 10s));  // the held request
    std::thread zeroiser([&] { zeroised.set_value(Zym2ZeroizeHSM(app)); });

    // Once this thread's requests find no daemon, the clean-up has taken
    // the connections and waits for the held exchange.
    StatusCode probe = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (probe == 0 && std::chrono::steady_clock::now() < until) {
        EchoRequest p("probe");
        probe = p.send();
    }
    EXPECT_EQ(probe, kNoDaemon);
    gate->open();
    zeroiser.join();
    waiter.join();

    EXPECT_EQ(zeroise_rc.get(), 0u);
    uint32_t rc = waiting_rc.load();
    EXPECT_TRUE((rc == 0 && answered) || transport_code(rc)) << std::hex << rc;
    EXPECT_EQ(later_rc.load(), kNoDaemon);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
}

TEST_F(ClientAdmin, CallsOfOtherCallTypes) {
    start();
    // The daemon's health record.
    uint8_t health[72] = {};
    EXPECT_EQ(Zym2HealthDump(0, health), 0u);
    EXPECT_EQ(health[0], 1);
    EXPECT_EQ(health[71], 72);

    // The translation travels as call type 1.
    uint8_t in[1], out[1];
    EXPECT_EQ(Zym2TranslatePartitionInfo(0, out, in), 0u);
    fake::Message m = daemon().received().back();
    EXPECT_EQ(m.header.operation, CALL_REQUEST_1);
    EXPECT_EQ(m.header.opcode, 0);
    EXPECT_EQ(m.header.msg_type, 'V');

    // No transport serves these call types.
    MultiDevInfoArgs multi{};
    EXPECT_EQ(Zym2GetMultiDevInfo(&multi), 0x40000048u);
    EXPECT_EQ(Zym2GetCoreFlag(0), 0u);
    EXPECT_EQ(Zym2ResetCoreFlag(0, 1), 0u);
}

}  // namespace
