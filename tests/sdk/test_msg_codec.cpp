// The serialiser and reply scatter: golden bytes and the layout rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg_codec.h"
#include "token_flags.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hex text to bytes. Characters that are not hex digits are dropped first, so golden strings can
// be spaced by field; "00 01" and "0001" give the same two bytes. A lone digit at the end is
// ignored, since the loop takes whole pairs.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Outcome of one serialiser call. msg is empty when the serialiser left its pointer null, as the
// refused requests here expect.
struct Built {
    StatusCode rc;
    Bytes msg;
};

// Copies the serialiser's malloc'd buffer into a vector and frees it at once, so tests can stop at
// any ASSERT without leaking. spec comes in by value and its local copy goes to the serialiser, so
// the caller's spec stays as it was.
Built build(const ApiRequest &req, SerializeSpec spec) {
    uint8_t *msg = nullptr;
    size_t len = 0;
    StatusCode rc = zym2_serialize_request(&req, &spec, &msg, &len);
    Built b{rc, msg ? Bytes(msg, msg + len) : Bytes{}};
    std::free(msg);
    return b;
}

// Reads the fixed 56-byte header by memcpy, which needs no alignment of the byte vector. The
// message must hold a full header: assert rc first where the build might be refused.
DaemonMsgHeader header_of(const Bytes &msg) {
    DaemonMsgHeader h{};
    std::memcpy(&h, msg.data(), sizeof h);
    return h;
}

SerializeSpec client_spec(const ApiRequest &req, const void *aux = nullptr) {
    return zym2_spec_client_request(0, 0, nullptr, &req, aux);
}

// Pins the whole wire layout, with integers little-endian. in_len counts what follows the 56-byte
// header: 40 for the request part, 2 × 6 for the descriptors and 4 input bytes make 56. The output
// adds a descriptor and its 16 bytes to out_len, but no data. cluster_cookie travels as op_ctx.
TEST(Serialise, TypicalRequestGoldenBytes) {
    uint8_t input[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t output[16];
    ApiRequest req{};
    req.in_ptr[0] = input;
    req.in_size[0] = 4;
    req.out_ptr[0] = output;
    req.out_size[0] = 16;
    req.n_in = 1;
    req.n_out = 1;
    req.opcode = 0x91;
    req.sess_handle = 0x01004001;
    req.param1 = 4;
    req.param2 = 16;
    req.dlen = 4;
    req.rlen = 16;
    req.timeout_s = 120;
    req.context = 0x1122334455667788ULL;
    req.key_handle = 0x0A;
    req.attest = 1;
    req.param3 = 7;
    req.cluster_cookie = 0xC00C1E;
    ClientUniqueInfo cli{5, 0x0102030405060708ULL};
    SerializeSpec spec = zym2_spec_client_request(0, 0, &cli, &req, nullptr);
    // Nonzero, so that the second header word shows where the id lands.
    spec.req_id = 0x40000001;

    Built b = build(req, spec);
    ASSERT_EQ(b.rc, 0u);
    Bytes golden = from_hex(
        // status, req_id, sess_handle, app_sess_handle
        "00000000 01000040 01400001 00000000"
        // in_len 56, out_len 16, opcode 0x91, cli_unique_id 5
        "3800 1000 9100 0500"
        // cli_unique_value, inconn, op_ctx
        "0807060504030201 0000000000000000 1e0cc00000000000"
        // msg_type 'V', operation, serveridx, nonblocking, e2e_msg, daemon_flags, out_len2
        "56 00 00 00 00 00 0000"
        // request part: dma, n_in, n_out, attest, param1, param2, dlen, rlen, class, reserved
        "00 01 01 01 0400 1000 0400 1000 0000 0000"
        // param3, timeout_s, context, key_handle
        "07000000 78000000 8877665544332211 0a00000000000000"
        // input descriptor, output descriptor
        "00 00 0000 0400  01 00 0000 1000"
        // input bytes
        "deadbeef");
    EXPECT_EQ(b.msg, golden);
}

// The smallest message: 56 header bytes plus the 40-byte request part. With no buffers there are
// no descriptors, and both reply length fields stay zero.
TEST(Serialise, EmptyRequestHasOnlyTheRequestPart) {
    ApiRequest req{};
    Built b = build(req, client_spec(req));
    ASSERT_EQ(b.rc, 0u);
    ASSERT_EQ(b.msg.size(), 96u);
    DaemonMsgHeader h = header_of(b.msg);
    EXPECT_EQ(h.in_len, 40);
    EXPECT_EQ(h.out_len, 0);
    EXPECT_EQ(h.out_len2, 0);
}

// The caller's 40-byte cluster header goes in directly after the message header, at offset 56, and
// counts towards in_len: 40 + 40 = 80. The 0xAB fill shows that even the reserved bytes are
// carried as given.
TEST(Serialise, ClusterSmRequestCarriesItsHeaderUnchanged) {
    ApiRequest req{};
    req.req_class = REQ_CLASS_CLUSTER_SM;
    ClusterSmHeader sm{};
    sm.cluster_version = 0x1234;
    sm.req_flag = 4;
    sm.cluster_node_info = 6;
    std::memset(sm.reserved, 0xAB, sizeof sm.reserved);
    Built b = build(req, client_spec(req, &sm));
    ASSERT_EQ(b.rc, 0u);
    DaemonMsgHeader h = header_of(b.msg);
    EXPECT_EQ(h.in_len, 80);
    EXPECT_EQ(h.msg_type, 'r');
    EXPECT_EQ(0, std::memcmp(b.msg.data() + 56, &sm, 40));

    // This class requires the aux pointer. Without it the build prints one line, returns an error
    // and hands back no buffer.
    testing::internal::CaptureStdout();
    Built missing = build(req, client_spec(req, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cluster SM request header is null\n");
    EXPECT_EQ(missing.rc, 0x40000089u);
    EXPECT_TRUE(missing.msg.empty());
}

// in_used limits how much of an input is copied, while the slot keeps the full in_size with zeros
// behind. Zero means the whole buffer, and a value above in_size is cut to it: 10 copies 10 and
// leaves 90 zeros, 0 and 150 both copy 100.
TEST(Serialise, InUsedCopiesOnlyTheMeaningfulBytes) {
    struct Row {
        uint32_t in_used;
        size_t copied;
    } rows[] = {{10, 10}, {0, 100}, {100, 100}, {150, 100}};
    Bytes input(100, 0x5A);
    for (auto r : rows) {
        ApiRequest req{};
        req.n_in = 1;
        req.in_ptr[0] = input.data();
        req.in_size[0] = 100;
        req.in_used[0] = r.in_used;
        Built b = build(req, client_spec(req));
        ASSERT_EQ(b.rc, 0u);
        ASSERT_EQ(b.msg.size(), 56u + 40 + 6 + 100);
        const uint8_t *slot = b.msg.data() + 56 + 40 + 6;
        for (size_t i = 0; i < 100; ++i)
            ASSERT_EQ(slot[i], i < r.copied ? 0x5A : 0) << "in_used " << r.in_used << " at " << i;
        // The first descriptor sits at 56 + 40 = 96. Its aux holds in_used as the caller gave it,
        // not the clamped count, so 150 stays 150 beside a len of 100.
        BufDesc d;
        std::memcpy(&d, b.msg.data() + 96, sizeof d);
        EXPECT_EQ(d.aux, static_cast<uint16_t>(r.in_used));
        EXPECT_EQ(d.len, 100);
    }
}

// The reply length is the sum of all output sizes, split into low and high 16 bits. For 0x10000 +
// 0x2345 = 0x12345 that gives out_len 0x2345 and out_len2 1. The output pointers stay null, as
// building a request needs only the sizes.
TEST(Serialise, ReplyLengthAbove16BitsGoesToOutLen2) {
    struct Row {
        std::vector<uint32_t> outs;
        uint16_t out_len, out_len2;
    } rows[] = {
        {{0xFFFF}, 0xFFFF, 0},
        {{0x8000, 0x8000}, 0, 1},
        {{0x10000, 0x2345}, 0x2345, 1},
        {{0x30001}, 1, 3},
    };
    for (auto &r : rows) {
        ApiRequest req{};
        req.n_out = static_cast<uint16_t>(r.outs.size());
        for (size_t i = 0; i < r.outs.size(); ++i) req.out_size[i] = r.outs[i];
        Built b = build(req, client_spec(req));
        ASSERT_EQ(b.rc, 0u);
        DaemonMsgHeader h = header_of(b.msg);
        EXPECT_EQ(h.out_len, r.out_len);
        EXPECT_EQ(h.out_len2, r.out_len2);
        // The daemon build never announces the high part.
        Built d = build(req, zym2_spec_daemon(0, 0, &req));
        EXPECT_EQ(header_of(d.msg).out_len2, 0);
        EXPECT_EQ(header_of(d.msg).out_len, r.out_len);
    }
}

// Fills every descriptor slot. Input i has i + 1 bytes of value i, so a misplaced buffer shows up
// in the data as well as in the length.
TEST(Serialise, ThirtyTwoInputsAndOutputs) {
    ApiRequest req{};
    std::vector<Bytes> inputs(32);
    req.n_in = 32;
    req.n_out = 32;
    for (int i = 0; i < 32; ++i) {
        inputs[i] = Bytes(i + 1, static_cast<uint8_t>(i));
        req.in_ptr[i] = inputs[i].data();
        req.in_size[i] = i + 1;
        req.out_size[i] = 2;
        req.out_aux[i] = 0x100 + i;
    }
    Built b = build(req, client_spec(req));
    ASSERT_EQ(b.rc, 0u);
    // 1 + 2 + … + 32 = 528 data bytes, which makes in_len 40 + 384 + 528 = 952.
    size_t data = 32 * 33 / 2;
    EXPECT_EQ(header_of(b.msg).in_len, 40 + 6 * 64 + data);
    EXPECT_EQ(b.msg[56 + 1], 32);
    EXPECT_EQ(b.msg[56 + 2], 32);
    // Descriptors run through the inputs first and then the outputs, so output 31 is entry 63 of
    // 64.
    BufDesc last_out;
    std::memcpy(&last_out, b.msg.data() + 96 + 6 * 63, sizeof last_out);
    EXPECT_EQ(last_out.kind, 1);
    EXPECT_EQ(last_out.aux, 0x100 + 31);
    EXPECT_EQ(b.msg.back(), 31);

    // One more than the 32 slots must be refused with an error code.
    req.n_in = 33;
    EXPECT_EQ(build(req, client_spec(req)).rc, 0x4000021cu);
}

// in_len is a 16-bit field, so the body ends at 65535 bytes. Here 40 + 6 + 65490 = 65536 is one
// byte over; the build fails instead of letting the length wrap to zero.
TEST(Serialise, TooLargeForOneMessage) {
    Bytes big(65535 - 40 - 6 + 1);
    ApiRequest req{};
    req.n_in = 1;
    req.in_ptr[0] = big.data();
    req.in_size[0] = static_cast<uint32_t>(big.size());
    testing::internal::CaptureStdout();
    Built b = build(req, client_spec(req));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to copy inptr\n");
    EXPECT_EQ(b.rc, 0x44400085u);

    req.in_size[0] -= 1;  // exactly 65535 body bytes
    Built ok = build(req, client_spec(req));
    ASSERT_EQ(ok.rc, 0u);
    EXPECT_EQ(header_of(ok.msg).in_len, 65535);
}

TEST(Serialise, MessageClassFromRequestClass) {
    struct Row {
        uint16_t cls;
        uint8_t type;
    } rows[] = {{0, 'V'}, {1, 'W'},  {2, 'Y'},      {4, 'W'},      {7, 'W'},     {8, 'W'},
                {9, 'X'}, {15, 'q'}, {0xA001, 'r'}, {0xEEE0, 'W'}, {0xFEFF, 'W'}};
    for (auto r : rows) EXPECT_EQ(zym2_msg_type_of_class(r.cls), r.type) << r.cls;
}

// The flags are process-wide globals, and building a key-creating client request resets them. The
// order of builds therefore matters: the same keygen request gives serveridx 0 the first time and
// 1 the second.
TEST(Serialise, TokenFlagsAreConsumedByKeyCreatingRequests) {
    ApiRequest keygen{};
    keygen.opcode = 23;
    ApiRequest other{};
    other.opcode = 17;

    bIsToken_op = 0;  // the template said "session object"
    bIsTokenAndSession_op = 0;
    // Built before keygen on purpose: had this request consumed the flags, the first keygen below
    // would already see the reset values.
    EXPECT_EQ(header_of(build(other, client_spec(other)).msg).serveridx, 0);
    EXPECT_EQ(bIsToken_op, 0) << "a non-creating request leaves the flags alone";
    EXPECT_EQ(header_of(build(keygen, client_spec(keygen)).msg).serveridx, 0);
    EXPECT_EQ(header_of(build(keygen, client_spec(keygen)).msg).serveridx, 1)
        << "flags reset to token after use";

    bIsToken_op = 1;
    bIsTokenAndSession_op = 1;
    EXPECT_EQ(header_of(build(keygen, client_spec(keygen)).msg).serveridx, 3);

    for (uint16_t op : {15, 23, 24, 25, 27, 69, 130, 155, 226, 241})
        EXPECT_TRUE(zym2_opcode_takes_token_flags(op)) << op;
    EXPECT_FALSE(zym2_opcode_takes_token_flags(17));

    // Key-handle and daemon-build requests never carry token flags.
    bIsToken_op = 0;
    // The 4 is the spec's own first argument, not a token flag. Neither this build nor the daemon
    // one resets bIsToken_op, which is still 0 afterwards.
    EXPECT_EQ(header_of(build(keygen, zym2_spec_key_handle(4, nullptr, &keygen)).msg).serveridx, 4);
    EXPECT_EQ(header_of(build(keygen, zym2_spec_daemon(1, 0, &keygen)).msg).serveridx, 0);
    EXPECT_EQ(bIsToken_op, 0);
    // Puts the global back to its reset value so that later tests in this process do not inherit
    // the 0.
    bIsToken_op = 1;
}

// Compared with the client form, this one takes serveridx from the spec and leaves out
// cluster_cookie and attest, while nonblocking still goes through. With in_used applied, only two
// of the eight input bytes would be copied and the last byte would be 0 instead of 0x11.
TEST(Serialise, KeyHandleRequestForm) {
    Bytes input(8, 0x11);
    ApiRequest req{};
    req.n_in = 1;
    req.in_ptr[0] = input.data();
    req.in_size[0] = 8;
    req.in_used[0] = 2;  // not applied on key-handle requests
    req.attest = 1;
    req.cluster_cookie = 99;
    req.nonblocking = 1;
    Built b = build(req, zym2_spec_key_handle(7, nullptr, &req));
    ASSERT_EQ(b.rc, 0u);
    DaemonMsgHeader h = header_of(b.msg);
    EXPECT_EQ(h.serveridx, 7);
    EXPECT_EQ(h.op_ctx, 0u);
    EXPECT_EQ(h.operation, 0);
    EXPECT_EQ(h.nonblocking, 1);
    EXPECT_EQ(b.msg[56 + 3], 0) << "attest";
    EXPECT_EQ(b.msg.back(), 0x11) << "whole input copied";
}

// Outputs are filled in order, each taking what is left up to its capacity. A payload of 10 into
// {8, 8} delivers 8 and 2; with 20, the last 4 bytes are dropped; with 4, the later outputs get
// size 0.
TEST(Scatter, BoundedByPayloadAndOutputs) {
    struct Row {
        size_t payload;
        std::vector<uint32_t> outs;
        std::vector<uint32_t> delivered;
    } rows[] = {
        {10, {8, 8}, {8, 2}},      {16, {8, 8}, {8, 8}}, {20, {8, 8}, {8, 8}},
        {4, {8, 8, 8}, {4, 0, 0}}, {0, {8}, {0}},
    };
    for (auto &r : rows) {
        Bytes payload(r.payload);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
        std::vector<Bytes> outs;
        void *ptrs[ZYM2_MAX_BUFFERS] = {};
        uint32_t sizes[ZYM2_MAX_BUFFERS] = {};
        for (size_t i = 0; i < r.outs.size(); ++i) {
            // Growing outs moves the inner vectors but not their heap buffers, so the pointers
            // already stored in ptrs stay valid.
            outs.emplace_back(r.outs[i] + 4, 0xEE);  // guard bytes behind each output
            ptrs[i] = outs.back().data();
            sizes[i] = r.outs[i];
        }
        // sizes is passed both as the capacities and as the place for the delivered counts, so
        // each capacity must be read before its entry is overwritten.
        zym2_scatter_reply(payload.data(), payload.size(), ptrs, sizes, sizes,
                           static_cast<uint32_t>(r.outs.size()));
        size_t offset = 0;
        for (size_t i = 0; i < r.outs.size(); ++i) {
            EXPECT_EQ(sizes[i], r.delivered[i]) << "payload " << r.payload << " output " << i;
            for (uint32_t k = 0; k < r.delivered[i]; ++k)
                EXPECT_EQ(outs[i][k], payload[offset + k]);
            for (uint32_t k = r.outs[i]; k < r.outs[i] + 4; ++k) EXPECT_EQ(outs[i][k], 0xEE);
            offset += r.delivered[i];
        }
    }
}

// Status, request id and op_ctx are copied back into the request, op_ctx as cluster_cookie. The
// nonzero status does not stop delivery: the 10 payload bytes are still split 8 and 2.
TEST(Scatter, ApplyReplyFillsTheRequest) {
    uint8_t a[8], b[8];
    ApiRequest req{};
    req.n_out = 2;
    req.out_ptr[0] = a;
    req.out_ptr[1] = b;
    req.out_size[0] = 8;
    req.out_size[1] = 8;
    DaemonMsgHeader h{};
    h.status = 0xB7;
    h.req_id = 0x40000009;
    h.op_ctx = 0xFEED;
    h.out_len = 10;
    Bytes payload(10, 0x42);
    EXPECT_EQ(zym2_reply_payload_len(&h), 10u);
    zym2_apply_reply(&req, &h, payload.data(), payload.size());
    EXPECT_EQ(req.status, 0xB7u);
    EXPECT_EQ(req.req_id, 0x40000009u);
    EXPECT_EQ(req.cluster_cookie, 0xFEEDu);
    EXPECT_EQ(req.out_size[0], 8u);
    EXPECT_EQ(req.out_size[1], 2u);

    // The key-handle form keeps the cookie; its sizes, too, say what came.
    ApiRequest kh{};
    kh.n_out = 2;
    kh.out_ptr[0] = a;
    kh.out_ptr[1] = b;
    kh.out_size[0] = 8;
    kh.out_size[1] = 8;
    kh.cluster_cookie = 1;
    zym2_apply_key_handle_reply(&kh, &h, payload.data(), payload.size());
    EXPECT_EQ(kh.out_size[1], 2u);
    EXPECT_EQ(kh.cluster_cookie, 1u);
    EXPECT_EQ(kh.status, 0xB7u);
}

// At 0x10000 the low half of the length is 0 and only out_len2 shows that there is a payload. Code
// that looked at out_len alone would take this reply for an empty one.
TEST(Scatter, ReplyOfExactly64KiB) {
    Bytes big(0x10000, 0x33);
    Bytes out(0x10000);
    ApiRequest req{};
    req.n_out = 1;
    req.out_ptr[0] = out.data();
    req.out_size[0] = 0x10000;
    Built b = build(req, client_spec(req));
    // The request's own header doubles as the reply header, since both directions use the same
    // struct and the announced lengths are what the reply would carry.
    DaemonMsgHeader h = header_of(b.msg);
    ASSERT_EQ(h.out_len, 0);
    ASSERT_EQ(h.out_len2, 1);
    EXPECT_EQ(zym2_reply_payload_len(&h), 0x10000u);
    zym2_apply_reply(&req, &h, big.data(), big.size());
    EXPECT_EQ(req.out_size[0], 0x10000u);
    EXPECT_EQ(out, big);
}

// An empty successful answer delivered nothing: the sizes say so, so that a
// reader of pieces sees the end. A refusal without payload keeps them.
TEST(Scatter, EmptySuccessDeliversNothing) {
    uint8_t a[8];
    // Same empty reply under both statuses: success sets the size to 0, the refusal leaves the
    // capacity of 8 in place.
    for (uint32_t status : {0u, 0x40000087u}) {
        ApiRequest req{};
        req.n_out = 1;
        req.out_ptr[0] = a;
        req.out_size[0] = 8;
        DaemonMsgHeader h{};
        h.status = status;
        zym2_apply_reply(&req, &h, nullptr, 0);
        EXPECT_EQ(req.out_size[0], status == 0 ? 0u : 8u);
    }
}

}  // namespace
