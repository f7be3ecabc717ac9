// Application registration and finalisation in the client build against the
// fake daemon: the exact 146 and 147 messages for each nonce size, the
// nonce rules, refusals that leave a working registration alone, released
// claims, unique info of threads that connected before registration or
// waited while it changed, adoption of the registering connection with what
// its thread left on it, and registrations and finalisations that race.
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "backend.h"
#include "byte_order.h"
#include "lock_holder.h"
#include "thread_conn.h"
#include "transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using fake::Action;
using fake::Gate;
using fake::Match;
using fake::Message;
using fake::Reply;

// An upper limit for waits that end as soon as their event happens; a passing run does not spend
// this time.
constexpr auto kAppRegistrationLong = 30s;

Match app_registration_opcode(int op) {
    Match m;
    m.opcode = op;
    return m;
}

// Runs closures on one long-lived thread, each to its end.
class Worker {
  public:
    // The loop runs on members of this object, so they must be built before the thread starts.
    // That holds because thread_ is declared last.
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        // The empty function is turned into the quit job. It has to run before the join, as the
        // loop would otherwise wait for work forever.
        run(nullptr);
        thread_.join();
    }
    // Hands over one job and blocks until it has finished, so closures may capture the caller's
    // locals by reference. It is meant for one caller at a time, since there is a single job slot.
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> g(mu_);
        job_ = fn ? std::move(fn) : [this] { quit_ = true; };
        pending_ = true;
        cv_.notify_all();
        // The worker clears pending_ after the job returns, so waking here means the job is done
        // and not merely started.
        cv_.wait(g, [&] { return !pending_; });
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> g(mu_);
        while (!quit_) {
            cv_.wait(g, [&] { return pending_; });
            // The job runs with mu_ held. A job that called run on the same worker would lock that
            // mutex a second time and hang.
            job_();
            pending_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false, quit_ = false;
    std::thread thread_;
};

// Builds the message an ordinary request must become, field by field.
struct Expected {
    DaemonMsgHeader h{};
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint16_t> outputs;
    uint16_t param1 = 0, param2 = 0, dlen = 0, rlen = 0;
    uint32_t timeout_s = 0;

    // Lays out the 56-byte header, a 40-byte request block, a 6-byte descriptor per buffer with
    // inputs first, then the input data. One 32-byte input and one output give a body of 40 + 12 +
    // 32 = 84 bytes.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> body(40);
        body[1] = static_cast<uint8_t>(inputs.size());
        body[2] = static_cast<uint8_t>(outputs.size());
        // Numbers in this block are in host order, copied with memcpy because the offsets are
        // plain positions in a byte vector.
        auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&body[at], &v, 2); };
        put16(4, param1);
        put16(6, param2);
        put16(8, dlen);
        put16(10, rlen);
        std::memcpy(&body[20], &timeout_s, 4);
        for (const auto &in : inputs) {
            // A descriptor starts with 0 for an input and 1 for an output, and has the length in
            // its last two bytes. Outputs send no data, just the room available.
            uint8_t d[6] = {0, 0, 0, 0, 0, 0};
            uint16_t len = static_cast<uint16_t>(in.size());
            std::memcpy(d + 4, &len, 2);
            body.insert(body.end(), d, d + 6);
        }
        for (uint16_t out : outputs) {
            uint8_t d[6] = {1, 0, 0, 0, 0, 0};
            std::memcpy(d + 4, &out, 2);
            body.insert(body.end(), d, d + 6);
        }
        for (const auto &in : inputs) body.insert(body.end(), in.begin(), in.end());
        // The length can be filled in once the body is built. A copy is changed because this
        // method is const and may be called again.
        DaemonMsgHeader hdr = h;
        hdr.in_len = static_cast<uint16_t>(body.size());
        std::vector<uint8_t> msg(56);
        std::memcpy(msg.data(), &hdr, 56);
        msg.insert(msg.end(), body.begin(), body.end());
        return msg;
    }
};

// Builds the 32-byte input of a registration. The nonce size sits big-endian at offset 10, so 128
// becomes 0x00 0x80, and byte 9 is set for sizes above 4. The partition name starts at offset 16,
// which leaves 16 bytes for it.
std::vector<uint8_t> app_init_input(uint16_t size, const char *partition) {
    std::vector<uint8_t> in(32, 0);
    if (size > 4) in[9] = 0x10;
    in[10] = static_cast<uint8_t>(size >> 8);
    in[11] = static_cast<uint8_t>(size);
    std::memcpy(&in[16], partition, std::strlen(partition));
    return in;
}

struct NonceCase {
    const char *name;
    uint16_t asked;  // as given in AppInitArgs
    uint16_t sent;   // as it travels
};

void PrintTo(const NonceCase &c, std::ostream *os) {
    *os << c.name;
}

class NonceSizes : public TransportTest, public testing::WithParamInterface<NonceCase> {};

// Runs a whole registration and finalisation for one nonce size and compares both messages byte
// for byte with ones built from scratch. Values returned by the first step, namely the handle, the
// nonce and the unique info, must reappear in the second.
TEST_P(NonceSizes, ExactRegistrationAndFinalisationMessages) {
    const NonceCase &c = GetParam();
    fake::Options o;
    o.validate_apps = true;
    start(o);
    // The HSM's nonce: 4 bytes for size 4, else an extended nonce.
    Action nonce;
    // A known nonce is written into the reply so it can be followed. The short form lives at
    // payload offset 4 and the extended one at offset 24; the two byte patterns differ, so reading
    // the wrong place shows.
    nonce.edit = [c](Reply &r) {
        if (c.sent == 4) {
            for (int i = 0; i < 4; ++i) r.payload[4 + i] = static_cast<uint8_t>(0xA1 + i);
        } else {
            for (int i = 0; i < c.sent; ++i) r.payload[24 + i] = static_cast<uint8_t>(i + 1);
        }
    };
    daemon().script(app_registration_opcode(146), nonce);

    AppInitArgs args{};
    args.dma_mode = 1;
    std::memcpy(args.partition, "PARTITION_7", 12);
    args.nonce_size = c.asked;
    args.teardown = 1;
    AppInitResult result{};
    ASSERT_EQ(Zym2AppInitWithExtNonce(&args, &result), 0u);
    // The size in effect is written back to the arguments, so a request for 0 reads 128
    // afterwards.
    EXPECT_EQ(args.nonce_size, c.sent);
    EXPECT_EQ(result.app_handle, 0x01000000u);
    ASSERT_EQ(result.nonce_len, c.sent);
    std::vector<uint8_t> nonce_bytes(result.nonce, result.nonce + result.nonce_len);
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(nonce_bytes[i], c.sent == 4 ? 0xA1 + i : i + 1) << i;
    EXPECT_EQ(login_nonce[0][0].length, c.sent);
    EXPECT_EQ(global_dma_mode, 1u);

    auto got = daemon().received();
    ASSERT_EQ(got.size(), 2u);  // version exchange, then registration
    Expected init;
    // The registration is the first request to carry an id, and the finalisation below uses the
    // next one, 0x40000002.
    init.h.req_id = 0x40000001;
    init.h.out_len = 152;
    init.h.opcode = 146;
    init.h.msg_type = 'V';
    init.inputs = {app_init_input(c.sent, "PARTITION_7")};
    init.outputs = {152};
    init.param1 = init.dlen = 32;
    init.param2 = init.rlen = 152;
    init.timeout_s = 120;
    EXPECT_EQ(got[1].bytes(), init.bytes());

    // The registration went out with zeros for these two header fields. The info it brought back
    // is read here because the finalisation must carry it.
    ClientUniqueInfo info{};
    ASSERT_EQ(kxm_amberward_cli_get_cli_unique_info(&info), 0);
    EXPECT_EQ(info.id, 1);
    EXPECT_NE(info.value, 0u);

    AppFinalizeArgs fin{};
    fin.app_handle = result.app_handle;
    fin.teardown = 1;
    uint8_t *reply = nullptr;
    ASSERT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &reply), 0u);
    got = daemon().received();
    ASSERT_EQ(got.size(), 3u);
    Expected finalize;
    finalize.h.req_id = 0x40000002;
    finalize.h.sess_handle = 0x01000000;
    finalize.h.out_len = 16;
    finalize.h.opcode = 147;
    finalize.h.cli_unique_id = info.id;
    finalize.h.cli_unique_value = info.value;
    finalize.h.msg_type = 'V';
    // The fixed part of a finalisation is 24 bytes with the handle at offset 16. A 4-byte nonce
    // fits in the last four bytes; a longer one travels as a second input and leaves them zero.
    std::vector<uint8_t> in0(24, 0);
    put_be32(&in0[16], 0x01000000);
    finalize.inputs = {in0};
    if (c.sent == 4) {
        std::memcpy(&in0[20], nonce_bytes.data(), 4);
        // The vector was copied into inputs above, so it must be assigned again after the nonce is
        // added.
        finalize.inputs = {in0};
    } else {
        // The extended nonce is preceded by three big-endian words: 1, 1 and its length.
        std::vector<uint8_t> tlv(12);
        put_be32(&tlv[0], 1);
        put_be32(&tlv[4], 1);
        put_be32(&tlv[8], c.sent);
        tlv.insert(tlv.end(), nonce_bytes.begin(), nonce_bytes.end());
        finalize.inputs.push_back(tlv);
    }
    finalize.outputs = {16};
    // The total of the inputs: 24 for a 4-byte nonce, 24 + 12 + 32 = 68 for 32 bytes, and 164 for
    // 128 bytes.
    finalize.param1 = finalize.dlen = static_cast<uint16_t>(24 + (c.sent == 4 ? 0 : 12 + c.sent));
    finalize.param2 = finalize.rlen = 16;
    finalize.timeout_s = 120;
    EXPECT_EQ(got[2].bytes(), finalize.bytes());

    // Torn down: the process must start again.
    EXPECT_EQ(process_id, -1);
    // Tear-down leaves the globals as they are in a process that has not started the SDK, and an
    // ordinary call is then refused with 0x40000040.
    EXPECT_EQ(ZYM1_driver_handle[0], -1);
    EXPECT_EQ(global_dma_mode, 0u);
    uint8_t pek[32];
    EXPECT_EQ(Zym2GetPEK(pek), 0x40000040u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NonceSizes,
                         testing::Values(NonceCase{"zero_means_128", 0, 128},
                                         NonceCase{"four", 4, 4}, NonceCase{"thirty_two", 32, 32}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, NonceRulesForExtendedSizes) {
    start();
    // The request is for 32 bytes throughout. A non-zero 4-byte nonce in the reply wins whatever
    // extended size is reported; without one, the reported size must be the 32 asked for, or the
    // result is 173.
    struct {
        uint16_t ext_size;
        bool nonce4;
        StatusCode rc;
        uint16_t len;
    } cases[] = {{32, false, 0, 32}, {16, true, 0, 4}, {16, false, 173, 0}, {32, true, 0, 4}};
    for (auto &c : cases) {
        Action edit;
        edit.edit = [c](Reply &r) {
            put_be16(&r.payload[20], c.ext_size);
            // One non-zero byte within payload bytes 4 to 7 is enough for the reply to count as
            // carrying a 4-byte nonce.
            if (c.nonce4) r.payload[7] = 9;
        };
        daemon().script(app_registration_opcode(146), edit);
        AppInitArgs args{};
        args.nonce_size = 32;
        AppInitResult result{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), c.rc);
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.rc == 173)
            EXPECT_NE(out.find("Received nonce-size(16) doesn't match the requested "
                               "nonce-size(32) \r\n"),
                      std::string::npos)
                << out;
        else
            EXPECT_EQ(result.nonce_len, c.len);
        // Start over for the next row: a registration is held (or a failed
        // one registered at the daemon).
        Zym2SDKCleanup();
        // -1 is the state of a process that has not started the SDK, so the start on the next line
        // begins from there.
        process_id = -1;
        ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
    }
}

// Bad arguments have to be caught before the SDK's state is touched, even with teardown set. The
// connection check at the end still succeeds, and the daemon has received no message.
TEST_F(TransportTest, ArgumentChecksTearNothingDown) {
    start();
    AppInitResult result{};
    AppInitArgs args{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2AppInitWithExtNonce(nullptr, &result), 0x4000021Cu);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid inputs passed \r\n"),
              std::string::npos);
    // One wrong value per row: device 4, DMA mode 2, and nonce sizes just outside the range of 4
    // to 128. A size of 0 is not among them because it stands for 128.
    struct {
        uint32_t dev, dma;
        uint16_t nonce;
        StatusCode rc;
    } cases[] = {{4, 0, 4, 0x40000235},
                 {0, 2, 4, 0x4000021C},
                 {0, 0, 3, 0x4000021C},
                 {0, 0, 129, 0x4000021C}};
    for (auto &c : cases) {
        args.dev = c.dev;
        args.dma_mode = c.dma;
        args.nonce_size = c.nonce;
        args.teardown = 1;
        EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), c.rc);
    }
    uint32_t handle;
    EXPECT_EQ(Zym2Initialize2(0, 0, nullptr), 0x4000021Cu);
    EXPECT_EQ(Zym2Initialize3(0, 0, nullptr, &handle), 0x4000021Cu);
    EXPECT_EQ(Zym2InitializeNew(0, 0, nullptr), 0x4000021Cu);
    EXPECT_EQ(kxm_amberward_cli_send_daemon(nullptr, CALL_CONN_CHECK, 0, nullptr, nullptr), 0u);
    EXPECT_TRUE(daemon().received().empty());
}

// A second registration gets 0x4000021A once the first is complete; the next test covers the
// different answer given while the first is still running. Finalising makes the slot free again.
TEST_F(TransportTest, SecondRegistrationIsRefusedAndTheFirstKeepsWorking) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    uint32_t handle = 0;
    ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u);
    EXPECT_EQ(Zym2Initialize2(0, 0, &handle), 0x4000021Au);
    // The registration still serves this thread and new ones.
    EchoRequest here("main thread", handle);
    EXPECT_EQ(here.send(), 0u);
    EXPECT_EQ(here.req.status, 0u);
    std::thread([handle] {
        EchoRequest there("new thread", handle);
        EXPECT_EQ(there.send(), 0u);
        EXPECT_EQ(there.req.status, 0u);
        EXPECT_EQ(there.answer(), "new thread");
    }).join();
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
    // Finalised: registering again works.
    ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u);
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

TEST_F(TransportTest, RegistrationInProgressIsRefusedWithoutHarm) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    auto gate = std::make_shared<Gate>();
    Action slow;
    // The gate holds the daemon's answer to the registration, which keeps the first call in
    // progress for as long as the test needs.
    slow.gate = gate;
    daemon().script(app_registration_opcode(146), slow);
    uint32_t first = 0;
    // Starts as a failure value, so the check for 0 below passes only if the call has really
    // stored its result.
    StatusCode first_rc = 1;
    std::thread registering([&] { first_rc = Zym2Initialize2(0, 0, &first); });
    // Waiting until the registration has reached the daemon guarantees that the first thread holds
    // the claim before the second call is made.
    ASSERT_TRUE(gate->wait_reached(kAppRegistrationLong));
    uint32_t second = 0;
    EXPECT_EQ(Zym2Initialize2(0, 0, &second), 184u);
    // The gate must open before the join, since the registering thread is waiting for the answer
    // behind it.
    gate->open();
    registering.join();
    ASSERT_EQ(first_rc, 0u);
    EchoRequest r("after both", first);
    EXPECT_EQ(r.send(), 0u);
    EXPECT_EQ(r.req.status, 0u);
    EXPECT_EQ(Zym2Shutdown2(first), 0u);
}

TEST_F(TransportTest, FailedRegistrationReleasesItsClaim) {
    start();
    // A header-only refusal brings no unique info that would replace the claim.
    Action refused;
    refused.status = ZYM2_ERR_CRITICAL;
    refused.payload = std::vector<uint8_t>{};
    daemon().script(app_registration_opcode(146), refused);
    AppInitArgs args{};
    args.nonce_size = 4;
    args.teardown = 0;
    AppInitResult result{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), ZYM2_ERR_CRITICAL);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Zym2AppInitWithExtNonce:"), std::string::npos) << out;
    // 1073741900 is 0x4000004C in decimal, the form in which the message prints the status.
    EXPECT_NE(out.find(" error 1073741900 : AMBERWARD:"), std::string::npos) << out;
    // Without tear-down the SDK stays started, and a new attempt may run.
    EXPECT_EQ(process_id, getpid());
    ClientUniqueInfo info{};
    kxm_amberward_cli_get_cli_unique_info(&info);
    // A value of UINT64_MAX is the mark of a registration in progress. If it stayed behind after
    // the failure, the next attempt would be taken for a second one.
    EXPECT_NE(info.value, UINT64_MAX);
    // The scripted refusal was used up by the first attempt, so this one gets the daemon's normal
    // answer.
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), 0u);
}

TEST_F(TransportTest, FailedRegistrationWithTearDownStopsTheSdk) {
    start();
    Action mismatch;
    mismatch.status = ZYM2_ERR_VERSION_MISMATCH;
    Match version;
    version.operation = CALL_VERSION;
    // The failure comes from the version exchange, which runs before the registration message is
    // sent.
    daemon().script(version, mismatch);
    uint32_t handle = 0x1234;
    EXPECT_EQ(Zym2Initialize2(0, 0, &handle), ZYM2_ERR_VERSION_MISMATCH);
    // The caller's handle is written on success alone, so the value from before the call is still
    // there.
    EXPECT_EQ(handle, 0x1234u);
    EXPECT_EQ(process_id, -1);
    EXPECT_EQ(ZYM1_driver_handle[0], -1);
    uint8_t pek[32];
    EXPECT_EQ(Zym2GetPEK(pek), 0x40000040u);
}

TEST_F(TransportTest, ThreadThatConnectedEarlyGetsTheRegisteredInfo) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    // One lasting thread is needed here: its connection is made before the registration, and the
    // same thread must then send with the new info after it.
    Worker early;
    early.run([] {
        EchoRequest before("before registration");
        EXPECT_EQ(before.send(), 0u);
        EXPECT_EQ(before.req.status, 0x4000005Bu);  // the daemon knows no such application
    });
    uint32_t handle = 0;
    ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u);
    early.run([handle] {
        EchoRequest after("after registration", handle);
        EXPECT_EQ(after.send(), 0u);
        EXPECT_EQ(after.req.status, 0u);
        EXPECT_EQ(after.answer(), "after registration");
    });
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

TEST_F(TransportTest, RegisteringConnectionIsKeptForTheNextThread) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    uint32_t handle = 0;
    // The thread ends right after registering, which leaves its connection without an owner.
    std::thread([&] { ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u); }).join();
    // The count is taken after two connections have arrived, so that one accepted late cannot be
    // mistaken for a connection opened by the next thread.
    ASSERT_TRUE(daemon().wait_accepted(2, kAppRegistrationLong));
    size_t accepted = daemon().accepted();
    std::thread([&] {
        // Adopts the kept socket: bound to the application, no new connection.
        EchoRequest r("adopted", handle);
        EXPECT_EQ(r.send(), 0u);
        EXPECT_EQ(r.req.status, 0u);
    }).join();
    EXPECT_EQ(daemon().accepted(), accepted);
    auto got = daemon().received();
    // The last message is the echo request and the one before it is the registration, so equal ids
    // mean that both used the same connection.
    EXPECT_EQ(got.back().conn_id, got[got.size() - 2].conn_id);  // same as the 146
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

TEST_F(TransportTest, WrappersAndFinalisationForms) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    // The name has 21 characters and its field 16 bytes, of which the last must stay zero to end
    // the string.
    ASSERT_EQ(Zym2InitializeNew(0, 0, "PARTITION_NAME_LONGER"), 0u);
    // This form of the call returns no handle, so the application's handle is kept in the global
    // table.
    EXPECT_EQ(global_application_id[0], 0x01000000u);
    auto got = daemon().received();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got.back().inputs()[0][16])),
              "PARTITION_NAME_");  // cut to 15 characters

    // Finalisation checks before anything is sent.
    testing::internal::CaptureStdout();
    // Finalisation looks at the handle without its top two bits. 0x40000000 & 0x3FFFFFFF is 0,
    // which names no application.
    EXPECT_EQ(Zym2Shutdown2(0x40000000), 0x4000021Bu);  // device bits only
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Zym2Shutdown: Application is not initialized ");
    AppFinalizeArgs fin{};
    fin.app_handle = global_application_id[0];
    fin.nonblocking = 1;
    uint8_t *no_reply = nullptr;
    // A non-blocking finalisation needs a request structure to track it, and fin.req is still null
    // here. The next call fails on the nonce length, one above the limit of 128.
    EXPECT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &no_reply), 0x4000021Cu);
    fin.nonce_len = 129;
    EXPECT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &no_reply), 0x4000021Cu);

    // Non-blocking finalisation: pending, then the reply lands in the buffer.
    ApiRequest req{};
    uint8_t out[16];
    // The buffer is filled with 0xEE so that the zero read from it later must have come from the
    // reply.
    std::memset(out, 0xEE, sizeof out);
    uint8_t *reply = out;
    fin.nonce_len = 0;
    fin.req = &req;
    fin.teardown = 1;
    EXPECT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &reply), 0x40000080u);
    StatusCode st = 0x40000080;
    // Polls once per millisecond until the status is no longer pending, and gives up at the time
    // limit so that a lost answer fails the test instead of hanging it.
    for (auto until = std::chrono::steady_clock::now() + kAppRegistrationLong;
         st == 0x40000080 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms))
        st = Zym2CheckForCompletionCommon(req.req_id);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(get_be32(out), 0u);
    EXPECT_EQ(process_id, getpid());  // nothing torn down for a pending request

    // The daemon no longer knows the application: its refusal comes back.
    EXPECT_EQ(Zym2Shutdown(0), 138u);
    EXPECT_EQ(process_id, getpid());
}

TEST_F(TransportTest, InitializeSixHandsOutTheFourByteNonce) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    Action nonce;
    // Plants the four bytes at payload offset 4, where the short nonce is read from.
    nonce.edit = [](Reply &r) { std::memcpy(&r.payload[4], "\x11\x22\x33\x44", 4); };
    daemon().script(app_registration_opcode(146), nonce);
    uint32_t handle = 0;
    uint8_t n[4] = {};
    ASSERT_EQ(Zym2Initialize6(0, 0, "PARTITION_1", &handle, n), 0u);
    EXPECT_EQ(0, std::memcmp(n, "\x11\x22\x33\x44", 4));
    // The stored nonce goes back with the finalisation; a given one wins.
    const uint8_t given[4] = {9, 8, 7, 6};
    // The nonce given here differs from the one just received, so the bytes in the message show
    // which was used: offset 20 of the input holds 9, 8, 7, 6.
    EXPECT_EQ(Zym2Shutdown3(handle, given, 0), 0u);
    auto got = daemon().received();
    EXPECT_EQ(0, std::memcmp(&got.back().inputs()[0][20], given, 4));
    EXPECT_EQ(process_id, getpid());  // no tear-down asked
}

// What the registering thread leaves on its stream when it ends, and what
// the thread that adopts the stream sends then.
struct AdoptionCase {
    const char *name;
    // leave runs on the thread that registered, just before it ends; adopt runs on a later thread
    // that takes over the same connection. The cases differ in what is still due on the stream
    // between the two.
    std::function<void(EchoRequest &old_req, Gate &cut)> leave;
    std::function<void(uint32_t handle)> adopt;
};

void PrintTo(const AdoptionCase &c, std::ostream *os) {
    *os << c.name;
}

// Held answers go out before the answer to opcode 0x52; opcode 0x53 is cut
// after 20 header bytes until the gate opens.
constexpr uint16_t kHeldOp = 0x51, kReleasingOp = 0x52, kCutOp = 0x53;

// Sends the request and checks that the answer is the request's own text. Every sender uses a
// different text, so an answer that belongs to someone else would be noticed.
void expect_own_answer(EchoRequest &r, bool nonblocking = false) {
    if (nonblocking) {
        ASSERT_EQ(r.send(1), 0u);
        EXPECT_EQ(poll_until_done(r.req.req_id), 0u);
    } else {
        ASSERT_EQ(r.send(), 0u);
    }
    // After a non-blocking call the request's status field stays at pending; completion is
    // reported by polling, and the data is in the output buffer.
    EXPECT_EQ(r.req.status, nonblocking ? ZYM2_ERR_REQUEST_PENDING : 0u);
    EXPECT_EQ(r.answer(), std::string(r.in.begin(), r.in.end()));
}

const AdoptionCase kAdoptionCases[] = {
    {"non_blocking_request_pending",
     [](EchoRequest &old_req, Gate &) {
         old_req.req.opcode = kHeldOp;
         EXPECT_EQ(old_req.send(1), 0u);
     },
     [](uint32_t handle) {
         EchoRequest r("new thread's answer", handle);
         r.req.opcode = kReleasingOp;
         expect_own_answer(r, true);
     }},
    {"blocking_answer_late",
     [](EchoRequest &old_req, Gate &) {
         old_req.req.opcode = kHeldOp;
         // Shortens the SDK's second to 5 ms so that the request times out quickly. It is set back
         // to 1000 because the following requests must not time out as well.
         transport_set_second_ms(5);
         EXPECT_EQ(old_req.send(), 0x40000045u);
         transport_set_second_ms(1000);
     },
     [](uint32_t handle) {
         for (int i = 0; i < 3; ++i) {
             // The first two requests are answered while the old answer is still held back. The
             // third releases it, so the old answer arrives just ahead of the new thread's own.
             EchoRequest r("new thread's answer " + std::to_string(i), handle);
             if (i == 2) r.req.opcode = kReleasingOp;
             expect_own_answer(r);
         }
     }},
    {"answer_cut_in_its_header",
     [](EchoRequest &old_req, Gate &cut) {
         old_req.req.opcode = kCutOp;
         transport_set_second_ms(5);
         EXPECT_EQ(old_req.send(), 0x40000045u);
         transport_set_second_ms(1000);
         // Waits until the daemon has sent the first 20 header bytes and stopped, so the thread is
         // sure to end with a partly received header on its stream.
         EXPECT_TRUE(cut.wait_reached(kAppRegistrationLong));
     },
     [](uint32_t handle) {
         EchoRequest r("new thread's answer", handle);
         testing::internal::CaptureStdout();
         expect_own_answer(r);
         std::fflush(stdout);
         std::string out = testing::internal::GetCapturedStdout();
         // The adopting thread has to finish the broken header, find that its id belongs to no
         // request of its own, and skip that message. Position 0 means the notice is the first
         // thing printed.
         EXPECT_EQ(out.find("Invalid req_id in Message Header: Ignoring the Message"), 0u) << out;
     }},
};

class Adoption : public TransportTest, public testing::WithParamInterface<AdoptionCase> {};

// The daemon may still be answering the ended thread on the kept stream:
// the adopting thread goes on with its ids and receive state, gets only its
// own answers, and nothing lands in the ended thread's buffers.
TEST_P(Adoption, NextThreadGetsOnlyItsOwnAnswers) {
    fake::Options o;
    o.validate_apps = true;
    start(o);
    // The daemon is scripted for all three situations, and each case triggers the ones it needs
    // through the opcode it sends.
    Action hold;
    hold.hold = true;
    daemon().script(app_registration_opcode(kHeldOp), hold);
    Action release;
    release.release = Action::Release::Before;
    daemon().script(app_registration_opcode(kReleasingOp), release);
    auto gate = std::make_shared<Gate>();
    Action cut;
    cut.split_at = 20;
    cut.split_gate = gate;
    daemon().script(app_registration_opcode(kCutOp), cut);

    uint32_t handle = 0;
    // Lives outside the thread because a late answer may still arrive for it; its buffer must
    // remain valid to be checked at the end.
    EchoRequest old_req("old thread's answer");  // outlives its thread
    std::thread([&] {
        ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u);
        old_req.req.sess_handle = handle;
        GetParam().leave(old_req, *gate);
    }).join();
    // Lets out the rest of the cut answer before the next thread starts. For the other cases no
    // answer is waiting at this gate.
    gate->open();
    ASSERT_TRUE(daemon().wait_accepted(2, kAppRegistrationLong));
    size_t accepted = daemon().accepted();
    std::thread([&] { GetParam().adopt(handle); }).join();

    EXPECT_EQ(daemon().accepted(), accepted);  // the kept stream was adopted
    // The old request's buffer must still be zeros: its answer came too late and has to be
    // dropped, not delivered.
    EXPECT_EQ(old_req.answer(), std::string(old_req.out.size(), '\0'));
    auto got = daemon().received();
    for (const auto &m : got)
        if (m.header.opcode == 146) EXPECT_EQ(got.back().conn_id, m.conn_id);
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(LeftBehind, Adoption, testing::ValuesIn(kAdoptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two threads of a process that has not started the SDK register at once:
// one registration and one 184, every time.
TEST_F(TransportTest, TwoThreadsStartingAndRegisteringAtOnce) {
    // The daemon is started without the SDK, since starting the SDK is part of what the two
    // threads compete for.
    start_daemon();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        auto gate = std::make_shared<Gate>();
        Action slow;
        slow.gate = gate;  // the claiming thread's registration waits at the daemon
        daemon().script(app_registration_opcode(146), slow);
        std::mutex mu;
        std::condition_variable cv;
        // Both threads wait for this flag, so that their calls begin as close together as
        // possible.
        bool go = false;
        int finished = 0;
        StatusCode rc[2] = {1, 1};
        uint32_t handle[2] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> g(mu);
                    cv.wait(g, [&] { return go; });
                }
                rc[i] = Zym2Initialize2(0, 0, &handle[i]);
                std::lock_guard<std::mutex> g(mu);
                ++finished;
                cv.notify_all();
            });
        {
            std::unique_lock<std::mutex> g(mu);
            go = true;
            cv.notify_all();
            // The thread that loses is refused while the winner's registration waits at the gate,
            // so one finished thread means the two calls did overlap. The gate opens after the
            // time limit too, so a failure does not hang the joins.
            cv.wait_for(g, kAppRegistrationLong, [&] { return finished > 0; });
        }
        gate->open();
        for (auto &t : threads) t.join();
        // Either thread may win, so the two results are compared without regard to order.
        EXPECT_EQ((std::multiset<StatusCode>{rc[0], rc[1]}), (std::multiset<StatusCode>{0, 184}));
        // The winner's finalisation also stops the SDK, which puts the next run back at a process
        // that has not started it.
        EXPECT_EQ(Zym2Shutdown2(rc[0] == 0 ? handle[0] : handle[1]), 0u);
        EXPECT_EQ(process_id, -1);
    }
}

// Waits (within a generous limit) until some thread waits for `m`.
bool wait_for_a_waiter(std::mutex &m) {
    // Polls has_waiters, because a thread blocked on a mutex has no way of announcing itself.
    auto until = std::chrono::steady_clock::now() + kAppRegistrationLong;
    while (!has_waiters(m))
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(1ms);
    return true;
}

// A finalisation whose answer comes after another thread ended the SDK and
// registered anew leaves that new registration alone.
TEST_F(TransportTest, FinalisationLeavesARegistrationStartedMeanwhile) {
    start();
    uint32_t first = 0;
    ASSERT_EQ(Zym2Initialize2(0, 0, &first), 0u);
    auto gate = std::make_shared<Gate>();
    Action slow;
    slow.gate = gate;
    daemon().script(app_registration_opcode(147), slow);
    StatusCode finalised = 1;
    // This finalisation is held at the daemon until the gate opens, which leaves time to replace
    // the registration underneath it.
    std::thread finalising([&] { finalised = Zym2Shutdown2(first); });
    EXPECT_TRUE(gate->wait_reached(kAppRegistrationLong));  // its 147 is at the daemon

    uint32_t second = 0;
    {
        // Holding the start lock keeps the finalising thread from tearing down. The lock is
        // reentrant, so this thread can still stop and start the SDK while it holds it.
        std::lock_guard<ReentrantLock> start_lock(sdk_start_lock);
        gate->open();
        // Its tear-down now waits; this thread ends the SDK and registers again.
        EXPECT_TRUE(wait_for_a_waiter(sdk_start_lock.inner()));
        Zym2SDKCleanup();
        EXPECT_EQ(Zym2Initialize2(0, 0, &second), 0u);
    }
    finalising.join();
    EXPECT_EQ(finalised, 0u);
    // When the lock is released, the waiting tear-down must notice that the registration is no
    // longer its own. If it went ahead, process_id would be -1 and the device handle closed.
    EXPECT_EQ(process_id, getpid());
    EXPECT_EQ(ZYM1_driver_handle[0], 0);
    EchoRequest r("new registration", second);
    EXPECT_EQ(r.send(), 0u);
    EXPECT_EQ(Zym2Shutdown2(second), 0u);
    auto got = daemon().received();
    EXPECT_EQ(got.back().header.opcode,
              147);  // sent, not skipped as in a forked child
    // The header carries the handle without its top two bits, so the expected value is masked in
    // the same way.
    EXPECT_EQ(got.back().header.sess_handle, second & 0x3FFFFFFF);
}

// A call that waits for the thread table while the process re-attaches to a
// changed registration sends, on its new connection, the info in force when
// it gets the table.
TEST_F(TransportTest, CallWaitingForTheTableSendsTheInfoInForceWhenItGetsIt) {
    start();
    // Two different pairs, so the header of the last message tells which of them was in force when
    // it was built.
    ClientUniqueInfo before{3, 33}, after{4, 44};
    ASSERT_EQ(kxm_amberward_cli_update_interface(&before), 0);
    EchoRequest here("main thread");  // the process's first call also checks for a fork
    ASSERT_EQ(here.send(), 0u);
    std::thread caller;
    {
        // Holding the table lock stops the new thread inside its call, before it can enter itself
        // in the table.
        std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
        caller = std::thread([] {
            EchoRequest r("new thread");
            EXPECT_EQ(r.send(), 0u);
        });
        // The new info must be published while the call is already waiting; published sooner, it
        // would be found even by code that read the info before taking the lock.
        EXPECT_TRUE(wait_for_a_waiter(sync_free_cli_th_tbl_lock));
        publish_cli_unique(after);  // as a re-attachment does with the table held
    }
    caller.join();
    auto got = daemon().received();
    ASSERT_FALSE(got.empty());
    // 4 and 44 show that the info was read after the table was obtained. A copy taken before the
    // wait would have sent 3 and 33.
    EXPECT_EQ(got.back().header.cli_unique_id, 4);
    EXPECT_EQ(got.back().header.cli_unique_value, 44u);
}

}  // namespace
