// Start-up, registration and finalisation in the daemon build: no process
// state, no version exchange, no claim; the 146 and 147 requests are only
// built for the caller's SendTarget (handed back or written to a
// bufferevent), and the forms without a target are refused.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "zym2_api.h"

namespace {

DaemonMsgHeader daemon_build_start_header_of(const uint8_t *msg) {
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    return h;
}

// Body offset of input 0 for a request with n_in inputs and n_out outputs.
size_t input0(int n_in, int n_out) {
    // Each input or output adds a 6-byte entry ahead of the data, so input 0 starts at 108 for one
    // input and one output, and at 114 for two inputs and one output.
    return 56 + 40 + 6 * static_cast<size_t>(n_in + n_out);
}

TEST(DaemonBuildStart, RegistrationIsBuiltForTheTarget) {
    EXPECT_EQ(Zym2SDKInit(0, -1), 0u);
    EXPECT_EQ(process_id, -1);  // no process start-up in this build

    SendTarget target{SEND_TARGET_RETURN, nullptr};
    // The record goes in where the result is normally returned, so the cast below must stay paired
    // with this type: the call takes the target from it and leaves the message in target.ptr.
    AppInitTargetRecord rec{&target};
    AppInitArgs args{};
    args.dev = 1;
    std::memcpy(args.partition, "PARTITION_3", 12);
    // Size 0 asks for the default; the call writes 128 back into the caller's arguments.
    args.nonce_size = 0;
    ASSERT_EQ(Zym2AppInitWithExtNonce(&args, reinterpret_cast<AppInitResult *>(&rec)), 0u);
    EXPECT_EQ(args.nonce_size, 128);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    ASSERT_NE(msg, nullptr);
    DaemonMsgHeader h = daemon_build_start_header_of(msg);
    EXPECT_EQ(h.req_id, 0u);
    EXPECT_EQ(h.inconn, UINT64_MAX);
    EXPECT_EQ(h.opcode, 146);
    EXPECT_EQ(h.msg_type, 'V');
    // 84 bytes: 40 fixed, 12 for the two entries and a 32-byte input whose partition name starts
    // at offset 16.
    EXPECT_EQ(h.in_len, 40 + 12 + 32);
    EXPECT_EQ(h.out_len, 152);
    EXPECT_EQ(h.cli_unique_id, 0);
    const uint8_t *in = msg + input0(1, 1);
    const uint8_t want[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x80};
    EXPECT_EQ(0, std::memcmp(in, want, sizeof want));
    EXPECT_STREQ(reinterpret_cast<const char *>(in + 16), "PARTITION_3");
    std::free(msg);
    EXPECT_EQ(global_dma_mode, 0u);
}

// The target is null throughout, yet each bad argument returns its own code, so the arguments are
// checked before the target. Each value is corrected before the next is spoiled: nonce size 3
// fails and 4 passes, then dev 4 fails, then dma_mode 2. Only when all are valid does the missing
// target give 0x4000004B.
TEST(DaemonBuildStart, SameArgumentChecksAndNoTarget) {
    AppInitTargetRecord rec{nullptr};
    auto *result = reinterpret_cast<AppInitResult *>(&rec);
    AppInitArgs args{};
    args.nonce_size = 3;
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, result), 0x4000021Cu);
    args.nonce_size = 4;
    args.dev = 4;
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, result), 0x40000235u);
    args.dev = 0;
    args.dma_mode = 2;
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, result), 0x4000021Cu);
    args.dma_mode = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2AppInitWithExtNonce(&args, result), 0x4000004Bu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Passed in a NULL buffer_ev");

    // The forms that have no target to give are refused by the serialiser.
    EXPECT_EQ(Zym2Initialize(0, 0), 0x4000004Bu);
    EXPECT_EQ(Zym2InitializeNew(0, 0, "P"), 0x4000004Bu);
    EXPECT_EQ(Zym2Initialize4(0, 0, "P"), 0x4000004Bu);
    EXPECT_EQ(Zym2Shutdown(0), 0x4000004Bu);
    EXPECT_EQ(Zym2Shutdown3(0x01000000, nullptr, 1), 0x4000004Bu);
    EXPECT_EQ(Zym2Shutdown2(0x01000000), 0x4000004Bu);
}

// These calls take the SendTarget through the pointer that otherwise receives the application
// handle, hence the casts. A real uint32_t must not be passed here, because the call would read a
// whole SendTarget from it.
TEST(DaemonBuildStart, HandleOutArgumentIsTheTarget) {
    event_base *base = event_base_new();
    bufferevent *ends[2] = {};
    ASSERT_EQ(bufferevent_pair_new(base, 0, ends), 0);
    // A new bufferevent has writing enabled but not reading, so only the receiving end needs this.
    bufferevent_enable(ends[1], EV_READ);
    SendTarget write_target{SEND_TARGET_WRITE, ends[0]};
    uint32_t *as_handle = reinterpret_cast<uint32_t *>(&write_target);
    EXPECT_EQ(Zym2Initialize3(0, 0, "PARTITION_1", as_handle), 0u);
    uint8_t nonce[4];
    EXPECT_EQ(Zym2Initialize6(0, 0, "PARTITION_2", as_handle, nonce), 0u);
    // This message is handed back instead of written, so it must not show up in the stream counted
    // below.
    SendTarget back{SEND_TARGET_RETURN, nullptr};
    EXPECT_EQ(Zym2Initialize2(0, 0, reinterpret_cast<uint32_t *>(&back)), 0u);
    ASSERT_NE(back.ptr, nullptr);
    EXPECT_EQ(daemon_build_start_header_of(static_cast<uint8_t *>(back.ptr)).opcode, 146);
    std::free(back.ptr);

    event_base_loop(base, EVLOOP_NONBLOCK);
    evbuffer *in = bufferevent_get_input(ends[1]);
    std::vector<uint8_t> got(evbuffer_get_length(in));
    evbuffer_remove(in, got.data(), got.size());
    // One registration takes 140 bytes. The two writes arrive back to back in call order, so the
    // second name starts at 140 + 108 + 16 = 264.
    size_t one = 56 + 40 + 12 + 32;
    ASSERT_EQ(got.size(), 2 * one);
    EXPECT_STREQ(reinterpret_cast<const char *>(&got[input0(1, 1) + 16]), "PARTITION_1");
    EXPECT_STREQ(reinterpret_cast<const char *>(&got[one + input0(1, 1) + 16]), "PARTITION_2");
    bufferevent_free(ends[0]);
    bufferevent_free(ends[1]);
    event_base_free(base);
}

TEST(DaemonBuildStart, FinalisationWithoutProcessChecks) {
    // The slot has to be filled before the call, because the second input is built from it. Its
    // index 5 matches the 5 placed at bit 14 of the handle below.
    login_nonce[0][5].length = 32;
    for (int i = 0; i < 32; ++i) login_nonce[0][5].nonce[i] = static_cast<uint8_t>(i);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    AppFinalizeArgs fin{};
    // Gives 0x01014000. The mask 0x3FFFC000 checked below keeps bits 14 to 29, so this handle
    // passes through it unchanged.
    fin.app_handle = 0x01000000 | (5 << 14);
    fin.teardown = 1;
    fin.target = &target;
    uint8_t *reply = nullptr;
    ASSERT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &reply), 0u);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    ASSERT_NE(msg, nullptr);
    DaemonMsgHeader h = daemon_build_start_header_of(msg);
    EXPECT_EQ(h.opcode, 147);
    EXPECT_EQ(h.sess_handle, fin.app_handle);
    // 126 bytes: 40 fixed, 18 for three entries, a first input of 24 and a second of 44, which is
    // 12 bytes ahead of the nonce plus its 32 bytes.
    EXPECT_EQ(h.in_len, 40 + 18 + 24 + 44);
    const uint8_t *in = msg + input0(2, 1);
    EXPECT_EQ(get_be32(in + 16), fin.app_handle & 0x3FFFC000u);
    EXPECT_EQ(get_be32(in + 24 + 8), 32u);  // nonce TLV as the second input
    // The last nonce byte: the second input begins at 24, its nonce 12 bytes later, and byte 31
    // was filled with the value 31.
    EXPECT_EQ(in[24 + 12 + 31], 31);
    std::free(msg);

    // Everything but the target stays as in the call that succeeded, so the refusal comes from the
    // missing target alone.
    fin.target = nullptr;
    EXPECT_EQ(Zym2AppFinalizeWithExtNonce(&fin, &reply), 0x4000004Bu);
}

TEST(DaemonBuildStart, HelpersWithoutADaemon) {
    uint8_t block[16];
    // The fill value shows which bytes the call leaves alone: the version is written from byte 8,
    // and byte 0 keeps 0xEE.
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(get_version_new(block), 0u);
    const uint8_t own[5] = {2, 9, 7, 2, 0};
    EXPECT_EQ(0, std::memcmp(block + 8, own, 5));
    EXPECT_EQ(block[0], 0xEE);
    EXPECT_EQ(Zym2CheckForCompletionCommon(3), 0x40000048u);
    ApiRequest req{};
    // This call has no parameter for a target, so even an empty request ends in the serialiser's
    // refusal.
    EXPECT_EQ(compat_ioctl(&req), 0x4000004Bu);
}

}  // namespace
